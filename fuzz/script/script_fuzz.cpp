// libFuzzer target for the script engine: evaluates arbitrary text, then
// checks it with execution off, in a fresh instance with a few functions
// (one with a value, one without, one failing, one evaluating its argument
// on the same instance).
#include "script/ej.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern long ejFuzzPassesLeft;

namespace {

constexpr long PASSES_PER_INPUT = 256;

int catFn(int eid, intptr_t, int argc, char **argv)
{
    std::string s;
    for (int i = 0; i < argc && s.size() < 4096; i++) {
        s += argv[i];
    }
    ejSetResult(eid, s.c_str());
    return 0;
}

int recFn(int, intptr_t, int, char **)
{
    return 0;
}

int failFn(int eid, intptr_t, int argc, char **)
{
    if (argc > 1) {
        ejError(ejPtr(eid), "failed");
    }
    return -1;
}

int evalFn(int eid, intptr_t, int argc, char **argv)
{
    if (argc < 1) {
        return -1;
    }
    std::string script = argv[0];
    char *emsg = nullptr;
    char *r = ejEval(eid, script.c_str(), &emsg);
    bfreeSafe(emsg);
    return r != nullptr ? 0 : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every block from the heap, so that the sanitizers see each one.
    alignas(16) static char tinyArena[16];
    static bool opened = bopen(tinyArena, sizeof(tinyArena), BA_HEAP_FALLBACK) == 0;
    if (!opened) {
        return 0;
    }
    std::string script(reinterpret_cast<const char *>(data), size);

    int eid = ejOpenEngine(-1, -1);
    if (eid < 0) {
        return 0;
    }
    ejSetGlobalFunction(eid, "cat", catFn);
    ejSetGlobalFunction(eid, "rec", recFn);
    ejSetGlobalFunction(eid, "fail", failFn);
    ejSetGlobalFunction(eid, "eval", evalFn);
    ejSetGlobalVar(eid, "QUERY_STRING", "a=1&b=2");

    char *emsg = nullptr;
    ejFuzzPassesLeft = PASSES_PER_INPUT;
    ejEval(eid, script.c_str(), &emsg);
    bfreeSafe(emsg);
    emsg = nullptr;
    ejFuzzPassesLeft = PASSES_PER_INPUT;
    ejCheck(eid, script.c_str(), &emsg);
    bfreeSafe(emsg);
    ejCloseEngine(eid);
    return 0;
}
