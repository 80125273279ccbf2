// Error and trace reporting: texts are formatted here and handed to two
// replaceable, process-wide handlers. With no handler set (the initial
// state) the texts are discarded. Traces above the set level are discarded
// before they are formatted, so a busy path may trace at a high level for
// the price of one comparison; initially every level passes.
#pragma once

#include "runtime/fmt.h"

// Error types.
constexpr int ERROR_TYPE_LOG = 2;   // internal faults
constexpr int ERROR_TYPE_USER = 3;  // conditions an operator must see

typedef void (*errorHandler_t)(int etype, const char *msg);
typedef void (*traceHandler_t)(int level, const char *msg);

// Formats the message (at most 4095 characters); types 2 and 3 get a "\n"
// appended. file and line are accepted and not used in the text.
void error(const char *file, int line, int etype, const char *fmt, ...) FMT_PRINTF(4, 5);
// Formats the message (at most 4031 characters); no newline is added.
void trace(int level, const char *fmt, ...) FMT_PRINTF(2, 3);
// Whether a trace of this level would be handed on: lets a busy path skip
// gathering its arguments.
bool traceWanted(int level);
// Hands text unformatted to the trace handler at level 0.
void traceRaw(const char *buf);

// Text a client sent (a URL, a header, a user name, a query or form field)
// goes into a log line only escaped: every control character (below 0x20,
// and 0x7F) and the backslash become "\xHH", so the text can neither end
// the line, forge another one nor pass for an escape of ours; other bytes
// are kept as they are. Credentials (passwords, Basic tokens, Digest
// responses, nonces) never go into a log line at all, escaped or not.
//
// errEscape writes the escaped text into buf (size bytes, at least 4) and
// returns buf; "(null)" for null. A text that does not fit is cut before a
// whole character or escape and ends in "...".
const char *errEscape(char *buf, int size, const char *text);

// The escaped text of one argument, held for the length of one call:
//     trace(3, "SEC: user <%s>\n", LogText(user).str());
class LogText {
public:
    static constexpr int MAX = 256; // longer texts are cut, marked with "..."
    explicit LogText(const char *text) { errEscape(buf, sizeof buf, text); }
    const char *str() const { return buf; }

private:
    char buf[MAX];
};

// Return the previous handler. errorSetHandler(null) removes the handler;
// traceSetHandler(null) leaves it unchanged.
errorHandler_t errorSetHandler(errorHandler_t handler);
traceHandler_t traceSetHandler(traceHandler_t handler);
// Traces of a higher level than maxLevel are dropped unformatted. Returns
// the previous level.
int traceSetLevel(int maxLevel);
