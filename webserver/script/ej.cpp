// Script engine instances: handles, variable and function tables, the
// evaluation entry points, error recording and the helpers that script
// functions use.
//
// An instance holds a stack of variable tables in a handle array (slot 0 is
// the global table) of which only the innermost and the global one are
// visible, and a function table. Server pages open one instance per request
// on the request's variables and the shared table of page functions, so both
// tables may belong to the caller. Values are copied on every assignment,
// which keeps ownership simple at the price of allocations.
#include "script/ej.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int EJ_TABLE_SIZE = 64;
constexpr int EJ_MSG_MAX = 4096;
// Rounds that may end at the same read position before the evaluation is
// declared stuck.
constexpr int EJ_STUCK_ROUNDS = 11;

void **ejHandles;   // ej_t records
int ejMax;          // one past the highest handle in use
long stepLimit = EJ_DEFAULT_STEPS;
long memoryLimit = EJ_DEFAULT_MEMORY;

sym_fd_t tableAt(ej_t *ep, int vid)
{
    return static_cast<sym_fd_t>(reinterpret_cast<intptr_t>(ep->variables[vid])) - 1;
}

void setTableAt(ej_t *ep, int vid, sym_fd_t sd)
{
    ep->variables[vid] = reinterpret_cast<void *>(static_cast<intptr_t>(sd) + 1);
}

// A variable's value: a copy of the string, or no string at all.
value_t variableValue(const char *value)
{
    return value != nullptr ? valueString(value, VALUE_COPY) : valueString(nullptr, 0);
}

bool setVarIn(ej_t *ep, int vid, const char *var, const char *value)
{
    if (value != nullptr) {
        return symEnterString(tableAt(ep, vid), var, value) != nullptr;
    }
    return symEnter(tableAt(ep, vid), var, variableValue(value), 0) != nullptr;
}

value_t functionValue(ejfn_t fn)
{
    return valueFunction(fn);
}

// The statement loop of one evaluation.
char *evalScript(int eid, const char *script, char **emsg, int flags, ejkept_t **kept = nullptr)
{
    if (emsg != nullptr) {
        *emsg = nullptr;
    }
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return nullptr;
    }
    setstring(&ep->result, "");

    // A script function may evaluate on the same instance: keep the outer
    // evaluation's input and token.
    ejinput_t *oldInput = ep->input;
    char *oldToken = ep->token;
    int oldTid = ep->tid;
    if (kept != nullptr && *kept == nullptr) {
        *kept = ejLexNewKept(script);   // none: the script is lexed as usual
    }
    if (ejLexOpenScript(ep, script, kept != nullptr ? *kept : nullptr) < 0) {
        ep->input = oldInput;
        return nullptr;
    }

    // The statements compiled with the kept tokens run first, while they
    // can; the parser takes over where they end or one cannot run.
    const ejcompiled_t *compiled = nullptr;
    if (kept != nullptr && *kept != nullptr && flags == EJ_EXECUTE && ep->input->kept == *kept &&
        !ep->input->traceTokens) {
        compiled = ejLexKeptCompiled(*kept);
    }
    ejprogress_t progress{};
    int state = compiled != nullptr ? ejRunCompiled(ep, compiled, &progress) : 0;
    while (state != PS_END && state != PS_ERROR) {
        state = parse(ep, PS_STATEMENT, flags);
        if (state == PS_RETURN) {
            state = PS_END;
        }
        if (ejNoProgress(ep, &progress)) {
            state = PS_ERROR;
        }
    }
    if (ep->steps < 0) {
        // Whatever the unwinding recorded, and even when it ended the script
        // (a "return" reads to the end), the budget is what stopped it.
        ejError(ep, "Script ran too long");
        state = PS_ERROR;
    }

    ejLexCloseScript(ep);
    ep->input = oldInput;
    ep->token = oldToken;
    ep->tid = oldTid;
    // Kept tokens get their compiled statements once the script has run.
    if (kept != nullptr && *kept != nullptr && !ejLexKeptCompileTried(*kept)) {
        ejCompileKept(script, *kept);
    }

    if (state == PS_ERROR) {
        if (emsg != nullptr) {
            *emsg = bstrdup(ep->error);
        }
        return nullptr;
    }
    return ep->result;
}

} // namespace

// ---- Instances and blocks ------------------------------------------------

ej_t *ejPtr(int eid)
{
    if (eid < 0 || eid >= ejMax || ejHandles == nullptr || ejHandles[eid] == nullptr) {
        return nullptr;
    }
    return static_cast<ej_t *>(ejHandles[eid]);
}

int ejOpenEngine(sym_fd_t variables, sym_fd_t functions)
{
    int eid = hAllocEntry(&ejHandles, &ejMax, sizeof(ej_t));
    if (eid < 0) {
        return -1;
    }
    auto *ep = static_cast<ej_t *>(ejHandles[eid]);
    ep->eid = eid;
    ep->functions = -1;

    int vid = hAllocEntry(&ep->variables, &ep->variableMax, 0);
    sym_fd_t global = variables;
    if (vid >= 0 && variables == -1) {
        global = symOpen(EJ_TABLE_SIZE);
        ep->flags |= EJ_OWN_VARIABLES;
    }
    if (vid < 0 || global < 0) {
        goto fail;
    }
    setTableAt(ep, vid, global);

    if (functions == -1) {
        if ((ep->functions = symOpen(EJ_TABLE_SIZE)) < 0) {
            goto fail;
        }
        ep->flags |= EJ_OWN_FUNCTIONS;
    } else {
        ep->functions = functions;
    }

    ejLexOpen(ep);
    ejSetGlobalVar(eid, "null", nullptr);
    return eid;

fail:
    if (vid >= 0) {
        if (ep->variables[vid] != nullptr && (ep->flags & EJ_OWN_VARIABLES)) {
            symClose(tableAt(ep, vid));
        }
        hFree(&ep->variables, vid);
    }
    bfree(ep);
    ejMax = hFree(&ejHandles, eid);
    return -1;
}

void ejCloseEngine(int eid)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return;
    }
    clearString(&ep->error);
    clearString(&ep->result);
    ejLexClose(ep);

    // Block tables are the engine's own even on a caller's global table, so
    // blocks still open are closed too; the global table only when owned.
    for (int vid = ep->variableMax - 1; vid >= 0 && ep->variables != nullptr; vid--) {
        if (ep->variables[vid] == nullptr) {
            continue;
        }
        if (vid > 0 || (ep->flags & EJ_OWN_VARIABLES)) {
            symClose(tableAt(ep, vid));
        }
        ep->variableMax = hFree(&ep->variables, vid);
    }
    if (ep->flags & EJ_OWN_FUNCTIONS) {
        symClose(ep->functions);
    }
    ejMax = hFree(&ejHandles, ep->eid);
    bfree(ep);
}

int ejOpenBlock(int eid)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return -1;
    }
    int vid = hAllocEntry(&ep->variables, &ep->variableMax, 0);
    if (vid < 0) {
        return -1;
    }
    sym_fd_t sd = symOpen(EJ_TABLE_SIZE);
    if (sd < 0) {
        ep->variableMax = hFree(&ep->variables, vid);
        return -1;
    }
    setTableAt(ep, vid, sd);
    return vid;
}

int ejCloseBlock(int eid, int vid)
{
    // Slot 0 is the global table, not a block: closing it would leave the
    // instance without one (and may be the caller's table).
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr || vid <= 0 || vid >= ep->variableMax || ep->variables == nullptr ||
        ep->variables[vid] == nullptr) {
        return -1;
    }
    symClose(tableAt(ep, vid));
    ep->variableMax = hFree(&ep->variables, vid);
    return 0;
}

// ---- Evaluation ----------------------------------------------------------

char *ejEval(int eid, const char *script, char **emsg)
{
    return evalScript(eid, script, emsg, EJ_EXECUTE);
}

char *ejEvalKept(int eid, const char *script, ejkept_t **kept, char **emsg)
{
    return evalScript(eid, script, emsg, EJ_EXECUTE, kept);
}

void ejFreeKept(ejkept_t *kept)
{
    ejLexFreeKept(kept);
}

int ejPrepareKept(const char *script, ejkept_t **kept)
{
    if (*kept == nullptr) {
        *kept = ejLexNewKept(script);
    }
    return *kept != nullptr ? ejCompileKept(script, *kept) : -1;
}

int ejCheck(int eid, const char *script, char **emsg)
{
    return evalScript(eid, script, emsg, 0) != nullptr ? 0 : -1;
}

void ejSetStepLimit(long steps)
{
    stepLimit = steps > 0 ? steps : 1;
}

long ejGetStepLimit()
{
    return stepLimit;
}

void ejSpend(ej_t *ep, size_t n)
{
    // Running below 0 is left to the next token read, which stops the
    // evaluation; the budget is at most a long, so the charge is capped.
    long cost = static_cast<long>(std::min<size_t>(n, LONG_MAX / 2));
    if (ep->steps > 0) {
        ep->steps = ep->steps > cost ? ep->steps - cost : 0;
    }
}

void ejSetMemoryLimit(long bytes)
{
    memoryLimit = bytes > 0 ? bytes : 0;
}

long ejGetMemoryLimit()
{
    return memoryLimit;
}

bool ejMemoryTake(ej_t *ep, size_t n, size_t freed)
{
    // Sizes are below INT_MAX (the allocator's limit), so the sums fit.
    long more = static_cast<long>(n) - static_cast<long>(freed);
    if (more > 0 && ep->memory + more > memoryLimit) {
        return false;
    }
    ep->memory += more;
    return true;
}

bool ejMemoryFits(const ej_t *ep, size_t n)
{
    return ep->memory + static_cast<long>(n) <= memoryLimit;
}

void ejMemoryError(ej_t *ep)
{
    ejError(ep, "Script used too much memory");
}

int ejAssignVar(ej_t *ep, const char *var, bool local, const char *replaced, const char *value)
{
    size_t freed = replaced != nullptr ? std::strlen(replaced) : 0;
    size_t len = value != nullptr ? std::strlen(value) : 0;
    if (!ejMemoryTake(ep, len, freed)) {
        return -1;
    }
    if (!setVarIn(ep, local ? ep->variableMax - 1 : 0, var, value)) {
        // Out of memory: the table may hold either value now; count the
        // larger.
        ep->memory += static_cast<long>(freed > len ? freed - len : 0);
    }
    return 0;
}

char *ejEvalBlock(int eid, const char *script, char **emsg)
{
    int vid = ejOpenBlock(eid);
    char *rs = ejEval(eid, script, emsg);
    if (vid >= 0) {
        ejCloseBlock(eid, vid);
    }
    return rs;
}

char *ejEvalFile(int eid, const char *path, char **emsg)
{
    if (emsg != nullptr) {
        *emsg = nullptr;
    }
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ejError(ep, "Bad handle %d", eid);
        return nullptr;
    }
    struct stat sbuf;
    if (stat(path, &sbuf) < 0) {
        close(fd);
        ejError(ep, "Cant stat %s", path);
        return nullptr;
    }
    int size = sbuf.st_size < INT_MAX ? static_cast<int>(sbuf.st_size) : -1;
    auto *fileBuf = static_cast<char *>(size >= 0 ? balloc(size + 1) : nullptr);
    if (fileBuf == nullptr) {
        close(fd);
        ejError(ep, "Cant malloc %d", size);
        return nullptr;
    }
    if (read(fd, fileBuf, static_cast<size_t>(size)) != size) {
        close(fd);
        bfree(fileBuf);
        ejError(ep, "Error reading %s", path);
        return nullptr;
    }
    fileBuf[size] = '\0';
    close(fd);

    char *script = ballocAscToUni(fileBuf, size);
    bfree(fileBuf);
    if (script == nullptr) {
        ejError(ep, "Cant malloc %d", size + 1);
        return nullptr;
    }
    char *rs = ejEvalBlock(eid, script, emsg);
    bfree(script);
    return rs;
}

// ---- Result, user value, line --------------------------------------------

void ejSetResult(int eid, const char *s)
{
    ej_t *ep = ejPtr(eid);
    if (ep != nullptr) {
        setstring(&ep->result, s);
    }
}

void ejSetResultOwned(int eid, char *s)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        bfreeSafe(s);
        return;
    }
    bfreeSafe(ep->result);
    ep->result = s;
}

char *ejGetResult(int eid)
{
    ej_t *ep = ejPtr(eid);
    return ep != nullptr ? ep->result : nullptr;
}

void ejSetUserHandle(int eid, intptr_t handle)
{
    ej_t *ep = ejPtr(eid);
    if (ep != nullptr) {
        ep->userHandle = handle;
    }
}

intptr_t ejGetUserHandle(int eid)
{
    ej_t *ep = ejPtr(eid);
    return ep != nullptr ? ep->userHandle : -1;
}

int ejGetLineNumber(int eid)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr || ep->input == nullptr) {
        return -1;
    }
    return ep->input->lineNumber;
}

// ---- Variables -------------------------------------------------------------

void ejSetVar(int eid, const char *var, const char *value)
{
    ejSetLocalVar(eid, var, value);
}

void ejSetLocalVar(int eid, const char *var, const char *value)
{
    ej_t *ep = ejPtr(eid);
    if (ep != nullptr) {
        setVarIn(ep, ep->variableMax - 1, var, value);
    }
}

void ejSetGlobalVar(int eid, const char *var, const char *value)
{
    ej_t *ep = ejPtr(eid);
    if (ep != nullptr) {
        setVarIn(ep, 0, var, value);
    }
}

namespace {

template <class Lookup>
int getVar(int eid, char **value, Lookup lookup)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return -1;
    }
    int vid = ep->variableMax - 1;
    sym_t *sp = lookup(tableAt(ep, vid));
    if (sp == nullptr) {
        // With no block open the innermost table is the global one.
        if (vid == 0 || (sp = lookup(tableAt(ep, 0))) == nullptr) {
            return -1;
        }
        vid = 0;
    }
    *value = sp->content.type == string ? sp->content.value.string : nullptr;
    return vid;
}

} // namespace

int ejGetVar(int eid, const char *var, char **value)
{
    return getVar(eid, value, [var](sym_fd_t sd) { return symLookup(sd, var); });
}

int ejGetVarSum(int eid, const char *var, unsigned sum, char **value)
{
    return getVar(eid, value, [var, sum](sym_fd_t sd) { return symLookupSum(sd, var, sum); });
}

int ejGetVarOf(ej_t *ep, const char *var, unsigned sum, char **value)
{
    int vid = ep->variableMax - 1;
    sym_t *sp = symLookupSum(tableAt(ep, vid), var, sum);
    if (sp == nullptr) {
        if (vid == 0 || (sp = symLookupSum(tableAt(ep, 0), var, sum)) == nullptr) {
            return -1;
        }
        vid = 0;
    }
    *value = sp->content.type == string ? sp->content.value.string : nullptr;
    return vid;
}

sym_fd_t ejGetVariableTable(int eid)
{
    ej_t *ep = ejPtr(eid);
    return ep != nullptr ? tableAt(ep, 0) : -1;
}

// ---- Functions -------------------------------------------------------------

int ejSetGlobalFunction(int eid, const char *name, ejfn_t fn)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return -1;
    }
    return ejSetGlobalFunctionDirect(ep->functions, name, fn);
}

int ejSetGlobalFunctionDirect(sym_fd_t functions, const char *name, ejfn_t fn)
{
    return symEnter(functions, name, functionValue(fn), 0) != nullptr ? 0 : -1;
}

int ejRemoveGlobalFunction(int eid, const char *name)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return -1;
    }
    return symDelete(ep->functions, name);
}

ejfn_t ejGetGlobalFunction(int eid, const char *name)
{
    ej_t *ep = ejPtr(eid);
    if (ep == nullptr) {
        return nullptr;
    }
    return symFunctionOf<ejfn_t>(symLookup(ep->functions, name));
}

int evalFunction(ej_t *ep)
{
    ejfunc_t *fp = ep->func;
    ejfncache_t *cache = fp->cache;
    ejfn_t fn;
    if (cache != nullptr && cache->fn != nullptr && cache->table == ep->functions &&
        cache->stamp == symStamp(ep->functions)) {
        fn = reinterpret_cast<ejfn_t>(cache->fn);
    } else {
        fn = symFunctionOf<ejfn_t>(symLookup(ep->functions, fp->fname));
        if (fn != nullptr && cache != nullptr) {
            cache->table = ep->functions;
            cache->stamp = symStamp(ep->functions);
            cache->fn = reinterpret_cast<void *>(fn);
        }
    }
    if (fn == nullptr) {
        ejError(ep, "Undefined procedure %s", fp->fname);
        return -1;
    }
    return fn(ep->eid, ep->userHandle, fp->nArgs, fp->args);
}

// ---- Helpers ---------------------------------------------------------------

int ejAtoi(const char *s)
{
    long long v = std::strtoll(s, nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

int ejArgs(int argc, char **argv, const char *fmt, ...)
{
    if (argv == nullptr || fmt == nullptr) {
        return 0;
    }
    va_list vargs;
    va_start(vargs, fmt);
    int argn = 0;
    for (const char *cp = fmt; *cp != '\0' && argn < argc && argv[argn] != nullptr;) {
        if (*cp++ != '%') {
            continue;
        }
        switch (*cp) {
        case 'd':
            *va_arg(vargs, int *) = ejAtoi(argv[argn]);
            break;
        case 's':
            *va_arg(vargs, char **) = argv[argn];
            break;
        default:
            break;      // an unknown conversion skips one argument
        }
        if (*cp != '\0') {
            cp++;
        }
        argn++;
    }
    va_end(vargs);
    return argn;
}

void ejError(ej_t *ep, const char *fmt, ...)
{
    char *msg = nullptr;
    va_list args;
    va_start(args, fmt);
    fmtValloc(&msg, EJ_MSG_MAX, fmt, args);
    va_end(args);

    if (ep != nullptr && ep->input != nullptr) {
        ejinput_t *ip = ep->input;
        char *errbuf = nullptr;
        fmtAlloc(&errbuf, EJ_MSG_MAX, "%s\n At line %d, line => \n\n%s\n", msg != nullptr ? msg : "",
                 ip->lineNumber, ejLexLineText(ep));
        bfreeSafe(ep->error);
        ep->error = errbuf;
    }
    bfreeSafe(msg);
}

bool ejNoProgress(ej_t *ep, ejprogress_t *pg)
{
    const unsigned char *pos = ep->input->script.servp;
    if (pg->pos == nullptr || pos != pg->pos) {
        pg->pos = pos;
        pg->rounds = 0;
        return false;
    }
    if (pg->rounds++ < EJ_STUCK_ROUNDS) {
        return false;
    }
    ejError(ep, "Syntax error");
    return true;
}

void ejRemoveNewlines(ej_t *ep, int state)
{
    int tid;
    do {
        tid = ejLexGetToken(ep, state);
    } while (tid == TK_NEWLINE);
    ejLexPutbackToken(ep, tid, ep->token);
}

void setstringCopy(char **ptr, const char *s)
{
    // Values are set over and over (every intermediate result): the block
    // held is reused when the copy fits. s may be *ptr itself or lie in it;
    // then a fresh copy is made before the old block goes.
    const char *src = s != nullptr ? s : "";
    char *old = *ptr;
    if (old != nullptr && *src == '\0') {
        old[0] = '\0';
        return;
    }
    if (old != nullptr) {
        size_t oldLen = std::strlen(old);
        size_t len = std::strlen(src);
        if ((src < old || src > old + oldLen) && len < static_cast<size_t>(INT_MAX)) {
            auto *kept = static_cast<char *>(brealloc(old, static_cast<int>(len + 1)));
            if (kept == nullptr) {
                bfree(old);
                *ptr = nullptr;
                return;
            }
            std::memcpy(kept, src, len + 1);
            *ptr = kept;
            return;
        }
    }
    char *copy = bstrdup(s);    // before the free: s may be *ptr itself
    bfreeSafe(old);
    *ptr = copy;
}

void appendString(char **ptr, const char *s)
{
    if (s == nullptr) {
        s = "";
    }
    if (*ptr == nullptr) {
        *ptr = bstrdup(s);
        return;
    }
    if (s == *ptr) {
        // Growing the block may move it away from under s.
        char *copy = bstrdup(s);
        if (copy != nullptr) {
            appendString(ptr, copy);
            bfree(copy);
        }
        return;
    }
    size_t oldlen = std::strlen(*ptr);
    size_t len = std::strlen(s);
    if (oldlen + len + 1 > static_cast<size_t>(INT_MAX)) {
        return;
    }
    auto *grown = static_cast<char *>(brealloc(*ptr, static_cast<int>(oldlen + len + 1)));
    if (grown == nullptr) {
        return;
    }
    std::memcpy(grown + oldlen, s, len + 1);
    *ptr = grown;
}

void clearString(char **ptr)
{
    bfreeSafe(*ptr);
    *ptr = nullptr;
}
