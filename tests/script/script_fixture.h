// Shared fixture of the script engine tests: a fresh engine on its own
// tables, and an allocator whose every block comes from the C heap, so that
// the sanitizers see each block's lifetime (the arena would hide a block used
// after being freed, or one never freed).
#pragma once

#include "script/ej.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What a script function saw, call by call.
inline std::vector<std::vector<std::string>> gCalls;

// Records its arguments and sets no result.
inline int recFn(int, intptr_t, int argc, char **argv)
{
    gCalls.emplace_back(argv, argv + argc);
    return 0;
}

// Sets the concatenation of its arguments as its value.
inline int catFn(int eid, intptr_t, int argc, char **argv)
{
    std::string s;
    for (int i = 0; i < argc; i++) {
        s += argv[i];
    }
    ejSetResult(eid, s.c_str());
    return 0;
}

// Fails without a message of its own.
inline int failFn(int, intptr_t, int, char **)
{
    return -1;
}

// Fails with its own message.
inline int boomFn(int eid, intptr_t, int, char **)
{
    ejError(ejPtr(eid), "boom");
    return -1;
}

// Evaluates its first argument on the same instance (nested evaluation).
inline int evalFn(int eid, intptr_t, int argc, char **argv)
{
    if (argc < 1) {
        return -1;
    }
    std::string script = argv[0];    // argv belongs to the outer call
    char *r = ejEval(eid, script.c_str(), nullptr);
    if (r == nullptr) {
        return -1;
    }
    std::string value = r;
    ejSetResult(eid, value.c_str());
    return 0;
}

// The message part of an error text (before "\n At line").
inline std::string messageOf(const std::string &error)
{
    size_t at = error.find("\n At line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

class ScriptTest : public ::testing::Test {
protected:
    // A caller-supplied arena too small for any block: everything comes from
    // the heap.
    alignas(16) char tinyArena[16];
    int eid = -1;

    void SetUp() override
    {
        ASSERT_EQ(bopen(tinyArena, sizeof(tinyArena), BA_HEAP_FALLBACK), 0);
        gCalls.clear();
        openEngine();
    }

    // A fresh instance on its own tables, with the test functions.
    void openEngine()
    {
        eid = ejOpenEngine(-1, -1);
        ASSERT_GE(eid, 0);
        ejSetGlobalFunction(eid, "rec", recFn);
        ejSetGlobalFunction(eid, "cat", catFn);
        ejSetGlobalFunction(eid, "fail", failFn);
        ejSetGlobalFunction(eid, "boom", boomFn);
        ejSetGlobalFunction(eid, "eval", evalFn);
    }

    void TearDown() override
    {
        ejCloseEngine(eid);
        bclose();
    }

    ej_t *ep() { return ejPtr(eid); }

    struct Outcome {
        bool ok;
        std::string result;     // on success
        std::string error;      // the whole error text, on failure
    };

    Outcome eval(const std::string &script)
    {
        char *emsg = nullptr;
        char *r = ejEval(eid, script.c_str(), &emsg);
        Outcome o{r != nullptr, r != nullptr ? r : "", emsg != nullptr ? emsg : ""};
        bfreeSafe(emsg);
        return o;
    }

    // The variable as the engine sees it: "<undefined>", "<none>" for a
    // variable without a value, else its value.
    std::string var(const char *name)
    {
        char *value = nullptr;
        if (ejGetVar(eid, name, &value) < 0) {
            return "<undefined>";
        }
        return value != nullptr ? value : "<none>";
    }
};
