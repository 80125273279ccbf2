// Error and trace reporting: format, hand to the installed handler, release.
// Without a handler the error text is formatted and dropped; a trace nobody
// takes is not formatted at all.
#include "runtime/errtrace.h"

#include <climits>

#include "runtime/balloc.h"

namespace {

constexpr int E_MAX_ERROR = 4096;
// The formatter grows its buffer in steps of 64 and refuses a step past the maximum, so 4048
// really ends at 63 * 64 = 4032 bytes, which is 4031 characters and the terminator. 4096 is a
// whole number of steps and is used in full.
constexpr int T_MAX_TRACE = 4048;

errorHandler_t errorHandler;
traceHandler_t traceHandler;
int traceMaxLevel = INT_MAX;

} // namespace

void error(const char *, int, int etype, const char *fmt, ...)
{
    char *msg = nullptr;
    va_list args;
    va_start(args, fmt);
    fmtValloc(&msg, E_MAX_ERROR, fmt, args);
    va_end(args);

    char *text = msg;
    if (etype == ERROR_TYPE_LOG || etype == ERROR_TYPE_USER) {
        text = nullptr;
        fmtAlloc(&text, E_MAX_ERROR, "%s\n", msg ? msg : "");
        bfreeSafe(msg);
    }
    // The handler only borrows text: the block is freed as soon as it returns, so a handler that
    // keeps the message must copy it.
    if (errorHandler && text) {
        errorHandler(etype, text);
    }
    bfreeSafe(text);
}

void trace(int level, const char *fmt, ...)
{
    if (!traceHandler || level > traceMaxLevel)
        return;
    char *buf = nullptr;
    va_list args;
    va_start(args, fmt);
    fmtValloc(&buf, T_MAX_TRACE, fmt, args);
    va_end(args);
    if (buf) {
        traceHandler(level, buf);
    }
    bfreeSafe(buf);
}

bool traceWanted(int level)
{
    return traceHandler && level <= traceMaxLevel;
}

// The block allocator reports its own failures through here, so this path must neither allocate
// nor format, or a failed allocation could lead straight into another one.
void traceRaw(const char *buf)
{
    if (traceHandler && traceMaxLevel >= 0) {
        traceHandler(0, buf);
    }
}

errorHandler_t errorSetHandler(errorHandler_t handler)
{
    errorHandler_t old = errorHandler;
    errorHandler = handler;
    return old;
}

traceHandler_t traceSetHandler(traceHandler_t handler)
{
    traceHandler_t old = traceHandler;
    if (handler) {
        traceHandler = handler;
    }
    return old;
}

int traceSetLevel(int maxLevel)
{
    int old = traceMaxLevel;
    traceMaxLevel = maxLevel;
    return old;
}
