// libFuzzer target for the script engine: evaluates arbitrary text, then
// checks it with execution off, in a fresh instance with a few functions
// (one with a value, one without, one failing, one evaluating its argument
// on the same instance, one changing the function table, one recording an
// error and succeeding). The text is evaluated twice more, parsed and from
// its compiled statements, under a step budget, a memory budget and a
// nesting depth the input picks; any difference in what the two leave
// aborts.
#include "script/ej.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern long ejFuzzPassesLeft;

namespace {

constexpr long PASSES_PER_INPUT = 256;

void note(int eid, const char *fn, int argc, char **argv);

int catFn(int eid, intptr_t, int argc, char **argv)
{
    note(eid, "cat", argc, argv);
    std::string s;
    for (int i = 0; i < argc && s.size() < 4096; i++) {
        s += argv[i];
    }
    ejSetResult(eid, s.c_str());
    return 0;
}

int recFn(int eid, intptr_t, int argc, char **argv)
{
    note(eid, "rec", argc, argv);
    return 0;
}

int failFn(int eid, intptr_t, int argc, char **argv)
{
    note(eid, "fail", argc, argv);
    if (argc > 1) {
        ejError(ejPtr(eid), "failed");
    }
    return -1;
}

std::vector<std::string> gLog;

// What a call saw of the instance.
void note(int eid, const char *fn, int argc, char **argv)
{
    ej_t *ep = ejPtr(eid);
    std::string s = fn;
    for (int i = 0; i < argc; i++) {
        s += std::string("|") + argv[i];
    }
    s += " r=" + std::string(ep->result != nullptr ? ep->result : "<null>") +
         " l=" + std::to_string(ejGetLineNumber(eid)) + " t=" + std::to_string(ep->tid) + ":" +
         ep->token + " d=" + std::to_string(ejParseDepth()) + " s=" + std::to_string(ep->steps) +
         " m=" + std::to_string(ep->memory);
    gLog.push_back(s);
}

int redefineFn(int eid, intptr_t, int argc, char **argv)
{
    note(eid, "redefine", argc, argv);
    ejRemoveGlobalFunction(eid, "cat");
    ejSetGlobalFunction(eid, "later", recFn);
    return 0;
}

int warnFn(int eid, intptr_t, int argc, char **argv)
{
    note(eid, "warn", argc, argv);
    ejError(ejPtr(eid), "warned");
    gLog.push_back(ejPtr(eid)->error);
    return 0;
}

int evalFn(int eid, intptr_t, int argc, char **argv)
{
    note(eid, "eval", argc, argv);
    if (argc < 1) {
        return -1;
    }
    std::string script = argv[0];
    char *emsg = nullptr;
    char *r = ejEval(eid, script.c_str(), &emsg);
    bfreeSafe(emsg);
    return r != nullptr ? 0 : -1;
}

int openEngine()
{
    int eid = ejOpenEngine(-1, -1);
    if (eid < 0) {
        return -1;
    }
    ejSetGlobalFunction(eid, "cat", catFn);
    ejSetGlobalFunction(eid, "rec", recFn);
    ejSetGlobalFunction(eid, "fail", failFn);
    ejSetGlobalFunction(eid, "eval", evalFn);
    ejSetGlobalFunction(eid, "redefine", redefineFn);
    ejSetGlobalFunction(eid, "warn", warnFn);
    ejSetGlobalVar(eid, "QUERY_STRING", "a=1&b=2");
    ejSetGlobalVar(eid, "big", std::string(300, 'b').c_str());
    return eid;
}

// Everything an evaluation leaves, as text.
std::string evaluate(const std::string &script, ejkept_t **kept, long limit, long memory, int depth)
{
    int eid = openEngine();
    if (eid < 0) {
        abort();
    }
    gLog.clear();
    ejSetStepLimit(limit);
    ejSetMemoryLimit(memory);
    ejParseDepth() = depth;
    ejFuzzPassesLeft = PASSES_PER_INPUT;
    char *emsg = nullptr;
    char *r = kept != nullptr ? ejEvalKept(eid, script.c_str(), kept, &emsg)
                              : ejEval(eid, script.c_str(), &emsg);
    ej_t *ep = ejPtr(eid);
    std::string out = r != nullptr ? "ok " + std::string(r) : "failed";
    out += "\nemsg " + std::string(emsg != nullptr ? emsg : "<none>");
    out += "\nerror " + std::string(ep->error != nullptr ? ep->error : "<none>");
    out += "\nresult " + std::string(ep->result != nullptr ? ep->result : "<null>");
    out += "\nsteps " + std::to_string(ep->steps) + " memory " + std::to_string(ep->memory) +
           " depth " + std::to_string(ejParseDepth());
    sym_fd_t sd = ejGetVariableTable(eid);
    std::vector<std::string> vars;
    for (sym_t *sp = symFirst(sd); sp != nullptr; sp = symNext(sd)) {
        const char *v = sp->content.type == string ? sp->content.value.string : nullptr;
        vars.push_back(std::string(sp->name.value.string) + "=" + (v != nullptr ? v : "<none>"));
    }
    std::sort(vars.begin(), vars.end());
    // Every string an evaluation takes from the memory budget is given back
    // when it goes, except the variables' values: what the instance holds is
    // what its variables hold beyond the values it started with.
    long held = -(7 + 300);
    for (sym_t *sp = symFirst(sd); sp != nullptr; sp = symNext(sd)) {
        if (sp->content.type == string && sp->content.value.string != nullptr) {
            held += static_cast<long>(std::strlen(sp->content.value.string));
        }
    }
    if (ep->memory != held || ep->memory > memory) {
        fprintf(stderr, "memory held %ld, counted %ld, budget %ld\n", held, ep->memory, memory);
        abort();
    }
    for (const auto &v : vars) {
        out += "\nvar " + v;
    }
    for (const auto &l : gLog) {
        out += "\ncall " + l;
    }
    bfreeSafe(emsg);
    ejCloseEngine(eid);
    ejParseDepth() = 0;
    ejSetStepLimit(EJ_DEFAULT_STEPS);
    ejSetMemoryLimit(EJ_DEFAULT_MEMORY);
    return out;
}

// The script parsed and from its compiled statements must leave the same.
void compareWays(const std::string &script)
{
    size_t h = std::hash<std::string>{}(script);
    long limit = h % 3 == 0 ? EJ_DEFAULT_STEPS : 1 + static_cast<long>((h >> 4) % 400);
    int depth = h % 5 == 0 ? EJ_MAX_NESTING - static_cast<int>((h >> 12) % 16) : 0;
    // Memory budgets small enough for the strings an input makes to reach.
    long memory = h % 7 < 3 ? EJ_DEFAULT_MEMORY : static_cast<long>((h >> 20) % 2048);
    ejkept_t *kept = nullptr;
    if (ejPrepareKept(script.c_str(), &kept) < 0) {
        return;
    }
    std::string parsed = evaluate(script, nullptr, limit, memory, depth);
    std::string compiled = evaluate(script, &kept, limit, memory, depth);
    ejFreeKept(kept);
    if (parsed != compiled) {
        fprintf(stderr,
                "compiled statements differ (budget %ld, memory %ld, depth %d)\n--- parsed\n%s\n"
                "--- compiled\n%s\n",
                limit, memory, depth, parsed.c_str(), compiled.c_str());
        abort();
    }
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
    compareWays(script);
    return 0;
}
