// Error and trace reporting: format, hand to the installed handler, release.
// Without a handler the error text is formatted and dropped; a trace nobody
// takes is not formatted at all.
#include "runtime/errtrace.h"

#include <climits>
#include <cstring>

#include "runtime/balloc.h"

namespace {

constexpr int E_MAX_ERROR = 4096;
// Not a multiple of 64, so the formatter's 64-byte steps stop at 63 * 64 = 4032 bytes: 4031
// characters and the terminator.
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
        // A second block is built from msg, so msg is released only after it has been read; text
        // then owns the one block left for the release at the end.
        text = nullptr;
        fmtAlloc(&text, E_MAX_ERROR, "%s\n", msg ? msg : "");
        bfreeSafe(msg);
    }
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

namespace {

bool needsEscape(unsigned char c)
{
    // The parameter is unsigned so that bytes from 0x80 up compare as large values and pass
    // unescaped; as negative chars they would fall below 0x20.
    return c < 0x20 || c == 0x7F || c == '\\';
}

} // namespace

const char *errEscape(char *buf, int size, const char *text)
{
    if (text == nullptr)
        text = "(null)";
    static constexpr char digits[] = "0123456789abcdef";
    static constexpr char cut[] = "...";
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    // The full escaped length is measured first, because the room to reserve for the mark must be
    // known before the first byte is written.
    long whole = 0;
    for (const unsigned char *p = in; *p != '\0'; p++)
        whole += needsEscape(*p) ? 4 : 1;
    // A text that does not fit keeps room for the mark that says so.
    int limit = whole < size ? size - 1 : size - static_cast<int>(sizeof cut);
    int len = 0;
    for (const unsigned char *p = in; *p != '\0'; p++) {
        bool escape = needsEscape(*p);
        // With size 8 and the text "ab", newline, "cd", whole is 2 + 4 + 2 = 8, so limit is 4; the
        // escape would reach 6, and the result is "ab...".
        if (len + (escape ? 4 : 1) > limit)
            break;
        if (escape) {
            buf[len++] = '\\';
            buf[len++] = 'x';
            buf[len++] = digits[*p >> 4];
            buf[len++] = digits[*p & 0xF];
        } else {
            buf[len++] = static_cast<char>(*p);
        }
    }
    if (whole >= size) {
        std::memcpy(buf + len, cut, sizeof cut - 1);
        len += static_cast<int>(sizeof cut) - 1;
    }
    buf[len] = '\0';
    return buf;
}

bool traceWanted(int level)
{
    return traceHandler && level <= traceMaxLevel;
}

void traceRaw(const char *buf)
{
    // Raw text counts as level 0, so only a negative maximum level silences it.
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
    // Once set, a handler can be replaced but not removed here; traceSetLevel is the way to quiet
    // it.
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
