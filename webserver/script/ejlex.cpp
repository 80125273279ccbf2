// Script lexer: one token per call out of the script text of an evaluation.
//
// The script sits in a ring queue and is read one byte at a time with one
// character of look-ahead (more inside escapes). The token text is built in a
// second queue that is emptied for every token, so nothing is allocated per
// token except the copy kept for a pushed-back token. Saving a read position
// records the queue pointers only: during an evaluation the script queue just
// gives out bytes and takes back, at the same place, bytes it just gave out,
// so a loop runs again by a pointer reset, not a copy of its text.
//
// Operators are handed out as one character holding the operator's code, not
// their spelling; the evaluator reads the code directly.
#include "script/ej.h"

#include <cctype>
#include <climits>

namespace {

constexpr int TOKEN_INITIAL = 110;
constexpr int SCRIPT_INITIAL = 1023;
constexpr int LINE_GROWTH = 110;
// Characters of the current line kept for error texts: as many as the error
// text (at most 4096 bytes with its message) can show.
constexpr int LINE_KEEP = 4096;
constexpr int LINE_COUNT_MAX = 2 * LINE_KEEP;

// Token storage while no input exists.
char emptyToken[1];

} // namespace

// What one token read from one position did: the lexer read the script from
// start to end (and perhaps the character at end, giving it back), counting
// charsRead characters. Its effect on the line tracking follows from the
// text it read over: newlines line ends, then a tail of tail characters that
// ends the line text; a line end read and given back leaves the line text
// empty (clearsLine).
struct ejkeptToken_t {
    char *text;
    int end;
    int tid;
    int charsRead;
    int newlines;
    int tail;
    bool clearsLine;
};

struct ejkept_t {
    int len;                // length of the script
    int *index;             // per position and lexer state class (plain,
                            // statement): the token's index + 1, or 0
    ejkeptToken_t *toks;
    int ntoks;
    int cap;
    long textLeft;          // token text bytes that may still be kept
    long bytes;             // memory it holds
    int users;              // evaluations reading it now
    ejcompiled_t *compiled; // its statements compiled, or null
    bool compileTried;
};

namespace {

// Scripts of which tokens are kept; a management page's blocks are far
// smaller.
constexpr int KEPT_SCRIPT_MAX = 65536;
// Memory all kept tokens together may hold; past it scripts are lexed as
// they run.
constexpr long KEPT_BYTES_MAX = 4L * 1024 * 1024;
long keptBytes;

// Keeps the head of the current line for error texts; the slow part of
// inputGetc, out of its way.
[[gnu::noinline]] void lineAppend(ejinput_t *ip, int c)
{
    // A loop on one line reads the same text on every pass and the line goes
    // on growing; an error text never shows more than its head, so only that
    // is kept. The column still counts on a little, so that a push-back past
    // the kept head leaves the head alone.
    if (ip->lineColumn >= LINE_KEEP) {
        if (ip->lineColumn < LINE_COUNT_MAX) {
            ip->lineColumn++;
        }
        return;
    }
    auto *grown = static_cast<char *>(brealloc(ip->line, ip->lineLength + LINE_GROWTH));
    if (grown == nullptr) {
        return;             // the line text only serves error messages
    }
    ip->line = grown;
    ip->lineLength += LINE_GROWTH;
    ip->line[ip->lineColumn++] = static_cast<char>(c);
    ip->line[ip->lineColumn] = '\0';
}

// Bytes 0x80-0xFF are masked to 0..255 so that they are ordinary characters
// (UTF-8 text in literals works); -1 is the end of input. The script queue
// is read in place: this runs for every character of every pass.
inline int inputGetc(ej_t *ep)
{
    ejinput_t *ip = ep->input;
    ringq_t *q = &ip->script;
    if (q->servp == q->endp) {
        return -1;
    }
    int c = *q->servp++;
    if (q->servp >= q->endbuf) {
        q->servp = q->buf;
    }
    ip->charsRead++;
    if (c == '\n') {
        if (ip->lineNumber < INT_MAX) {
            ip->lineNumber++;
        }
        ip->lineColumn = 0;
        if (ip->line != nullptr) {
            ip->line[0] = '\0';
        }
        return c;
    }
    if (ip->lineColumn + 2 < ip->lineLength && ip->lineColumn < LINE_KEEP) {
        ip->line[ip->lineColumn++] = static_cast<char>(c);
        ip->line[ip->lineColumn] = '\0';
        return c;
    }
    lineAppend(ip, c);
    return c;
}

// Puts the queue's own block back in place of the caller's text.
void ownQueue(ejinput_t *ip)
{
    if (ip->scriptInPlace) {
        ip->script = ip->ownScript;
        ip->scriptInPlace = false;
    }
}

void inputPutback(ej_t *ep, int c)
{
    ejinput_t *ip = ep->input;
    if (c < 0) {
        return;
    }
    ringq_t *q = &ip->script;
    if (ip->scriptInPlace) [[likely]] {
        // Only the character just read is ever given back, and it is still
        // there: the caller's text is not written.
        if (q->servp > q->buf) {
            q->servp--;
        }
    } else if (q->servp > q->buf && q->servp <= q->endp && q->endp - q->servp < q->buflen - 1) {
        // Room in front of the read position, as ringqInsertc finds it.
        *--q->servp = static_cast<unsigned char>(c);
    } else {
        ringqInsertc(q, c);
    }
    if (c == '\n') {
        ip->lineNumber--;
    } else if (ip->lineColumn > 0 && --ip->lineColumn < LINE_KEEP) {
        ip->line[ip->lineColumn] = '\0';
    }
}

[[gnu::noinline]] int tokenAddCharSlow(ej_t *ep, int c)
{
    ringq_t *tokq = &ep->input->tokbuf;
    if (ringqPutc(tokq, static_cast<char>(c)) < 0) {
        ejError(ep, "Token too big");
        return -1;
    }
    ringqAddNull(tokq);
    ep->token = reinterpret_cast<char *>(tokq->servp);
    return 0;
}

// The token queue is emptied for every token and only written, so its text
// runs from servp without wrapping; while two bytes are free before the
// buffer's end the byte and its terminator go straight in.
inline int tokenAddChar(ej_t *ep, int c)
{
    ringq_t *tokq = &ep->input->tokbuf;
    if (tokq->servp <= tokq->endp && tokq->endp + 1 < tokq->endbuf) {
        *tokq->endp++ = static_cast<unsigned char>(c);
        *tokq->endp = '\0';
        ep->token = reinterpret_cast<char *>(tokq->servp);
        return 0;
    }
    return tokenAddCharSlow(ep, c);
}

// Up to maxDigits digits in base; the first non-digit is pushed back.
int charConvert(ej_t *ep, int base, int maxDigits)
{
    int num = 0;
    for (int i = 0; i < maxDigits; i++) {
        int c = inputGetc(ep);
        if (c < 0) {
            break;
        }
        int d = hexDigitValue(c);
        if (d < 0 || d >= base) {
            inputPutback(ep, c);
            break;
        }
        num = num * base + d;
    }
    return num;
}

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

// Letters and digits of the "C" locale, "$", "_" and the backslash.
constexpr struct nameChars_t {
    bool is[256];
    constexpr nameChars_t() : is{}
    {
        for (int c = 0; c < 256; c++) {
            is[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '$' || c == '_' || c == '\\';
        }
    }
} nameChars;

bool isNameChar(int c)
{
    return c >= 0 && c < 256 && nameChars.is[c];
}

struct keyword_t {
    const char *name;
    int tid;
};

constexpr keyword_t keywords[] = {
    {"if", TK_IF}, {"else", TK_ELSE}, {"var", TK_VAR}, {"for", TK_FOR}, {"return", TK_RETURN},
};

// Two-character operators that begin with one of "+-<>=!/".
struct pair_t {
    char first;
    char second;
    int tid;
    int code;
};

constexpr pair_t pairs[] = {
    {'+', '+', TK_STEP, OP_INC},       {'-', '-', TK_STEP, OP_DEC},
    {'<', '<', TK_OPERATOR, OP_SHL},   {'<', '=', TK_OPERATOR, OP_LESS_EQ},
    {'>', '>', TK_OPERATOR, OP_SHR},   {'>', '=', TK_OPERATOR, OP_GREATER_EQ},
    {'=', '=', TK_OPERATOR, OP_EQ},    {'!', '=', TK_OPERATOR, OP_NOT_EQ},
};

// The same characters on their own ("=" alone is the assignment).
struct single_t {
    char c;
    int tid;
    int code;
};

constexpr single_t singles[] = {
    {'+', TK_OPERATOR, OP_PLUS},    {'-', TK_OPERATOR, OP_MINUS},
    {'<', TK_OPERATOR, OP_LESS},    {'>', TK_OPERATOR, OP_GREATER},
    {'/', TK_OPERATOR, OP_DIV},     {'!', TK_OPERATOR, OP_NOT},
    {'=', TK_ASSIGN, 0},
};

// Token whose text is a single code character; code 0 gives an empty text.
int codeToken(ej_t *ep, int tid, int code)
{
    if (code != 0 && tokenAddChar(ep, code) < 0) {
        return TK_ERROR;
    }
    return tid;
}

// Skips a comment after "//" (style '/') or "/*" (style '*'). A "*" takes the
// character after it out of the scan. 0, or -1 at the end of input.
int skipComment(ej_t *ep, int style)
{
    for (;;) {
        int c = inputGetc(ep);
        if (c < 0) {
            return -1;
        }
        if (c == '\n' && style == '/') {
            return 0;
        }
        if (c == '*') {
            c = inputGetc(ep);
            if (c < 0) {
                return -1;
            }
            if ((style == '/' && c == '\n') || (style == '*' && c == '/')) {
                return 0;
            }
        }
    }
}

int stringLiteral(ej_t *ep, int quote)
{
    int c = inputGetc(ep);
    if (c < 0) {
        ejError(ep, "Syntax Error");
        return TK_ERROR;
    }
    while (c != quote) {
        if (c == '\\') {
            c = inputGetc(ep);
            if (isDigit(c)) {
                inputPutback(ep, c);
                c = charConvert(ep, 8, 3) & 0xFF;
            } else {
                switch (c) {
                case 'n': c = '\n'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'x': c = charConvert(ep, 16, 2); break;
                case 'u': {
                    // Two groups combined with 16, not 256: the language's own.
                    int high = charConvert(ep, 16, 2);
                    c = (high * 16 + charConvert(ep, 16, 2)) & 0xFF;
                    break;
                }
                case '\'':
                case '"':
                case '\\':
                    break;
                default:
                    ejError(ep, "Invalid Escape Sequence");
                    return TK_ERROR;
                }
            }
        }
        if (tokenAddChar(ep, c) < 0) {
            return TK_ERROR;
        }
        if ((c = inputGetc(ep)) < 0) {
            ejError(ep, "Unmatched Quote");
            return TK_ERROR;
        }
    }
    return TK_LITERAL;
}

int number(ej_t *ep, int c)
{
    do {
        if (tokenAddChar(ep, c) < 0) {
            return TK_ERROR;
        }
        c = inputGetc(ep);
    } while (isDigit(c));
    inputPutback(ep, c);
    return TK_LITERAL;
}

int name(ej_t *ep, int state, int c)
{
    // A backslash is part of a name but never of its text.
    for (;;) {
        if (c != '\\' && tokenAddChar(ep, c) < 0) {
            break;
        }
        c = inputGetc(ep);
        if (!isNameChar(c)) {
            break;
        }
    }
    int first = static_cast<unsigned char>(ep->token[0]);
    if (!std::isalpha(first) && first != '$' && first != '_') {
        ejError(ep, "Invalid identifier %s", ep->token);
        return TK_ERROR;
    }
    if (state == PS_STATEMENT) {
        for (const keyword_t &k : keywords) {
            if (k.name[0] != ep->token[0] || std::strcmp(ep->token, k.name) != 0) {
                continue;
            }
            // The character after the keyword is consumed, except that
            // "return" gives back a ";" or "(" so that "return;" and
            // "return(x)" work. "if(x)" loses its "(".
            if (k.tid == TK_RETURN && (c == ';' || c == '(')) {
                inputPutback(ep, c);
            }
            return k.tid;
        }
    }
    // Blanks and line feeds after a name are skipped without a TK_NEWLINE:
    // the lookahead decides between a call and a plain name.
    while (isBlank(c) || c == '\n') {
        c = inputGetc(ep);
    }
    inputPutback(ep, c);
    return c == '(' ? TK_CALL : TK_NAME;
}

// The lexer proper: a token read from the script text.
int scanToken(ej_t *ep, int state)
{
    int c = inputGetc(ep);
    if (c < 0) {
        return TK_END;
    }
    for (;;) {
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
            do {
                c = inputGetc(ep);
            } while (isBlank(c));
            if (c < 0) {
                return TK_END;
            }
            continue;

        case '\n':
            return TK_NEWLINE;

        case '(': return codeToken(ep, TK_OPEN_PAREN, c);
        case ')': return codeToken(ep, TK_CLOSE_PAREN, c);
        case '{': return codeToken(ep, TK_OPEN_BRACE, c);
        case '}': return codeToken(ep, TK_CLOSE_BRACE, c);
        case ';': return codeToken(ep, TK_SEMICOLON, c);
        case ',': return codeToken(ep, TK_COMMA, c);
        case '*': return codeToken(ep, TK_OPERATOR, OP_MUL);
        case '%': return codeToken(ep, TK_OPERATOR, OP_MOD);

        case '+':
        case '-':
        case '<':
        case '>':
        case '=':
        case '!':
        case '/': {
            int d = inputGetc(ep);
            if (d < 0) {
                ejError(ep, "Syntax Error");
                return TK_ERROR;
            }
            if (c == '/' && (d == '/' || d == '*')) {
                if (skipComment(ep, d) < 0) {
                    ejError(ep, "Syntax Error");
                    return TK_ERROR;
                }
                if ((c = inputGetc(ep)) < 0) {
                    return TK_END;
                }
                continue;
            }
            for (const pair_t &p : pairs) {
                if (p.first == c && p.second == d) {
                    return codeToken(ep, p.tid, p.code);
                }
            }
            inputPutback(ep, d);
            for (const single_t &s : singles) {
                if (s.c == c) {
                    return codeToken(ep, s.tid, s.code);
                }
            }
            return TK_ERROR;    // not reached: every case character is listed
        }

        case '&':
        case '|':
            // The character after a lone "&" or "|" is not given back.
            if (inputGetc(ep) != c) {
                ejError(ep, "Syntax Error");
                return TK_ERROR;
            }
            return codeToken(ep, TK_LOGIC, c == '&' ? LOGIC_AND : LOGIC_OR);

        case '"':
        case '\'':
            return stringLiteral(ep, c);

        default:
            if (isDigit(c)) {
                return number(ep, c);
            }
            return name(ep, state, c);
        }
    }
}


int stateClass(int state)
{
    return state == PS_STATEMENT ? 1 : 0;
}

// Copies the line text that replayed tokens left in the script into line
// (which they made large enough).
[[gnu::noinline]] void copyLine(ejinput_t *ip)
{
    size_t n = static_cast<size_t>(ip->lineColumn - ip->lineBase);
    std::memcpy(ip->line + ip->lineBase, ip->lineFrom, n);
    ip->line[ip->lineColumn] = '\0';
    ip->lineFrom = nullptr;
}

inline void settleLine(ejinput_t *ip)
{
    if (ip->lineFrom != nullptr) {
        copyLine(ip);
    }
}

// Makes room for need bytes of line text; false out of memory.
[[gnu::noinline, gnu::cold]] bool growLine(ejinput_t *ip, int need)
{
    auto *grown = static_cast<char *>(brealloc(ip->line, need + LINE_GROWTH));
    if (grown == nullptr) {
        return false;
    }
    ip->line = grown;
    ip->lineLength = need + LINE_GROWTH;
    return true;
}

// replayToken for a token that crosses or clears a line.
[[gnu::noinline]] int replayLines(ej_t *ep, const ejkeptToken_t &t, const unsigned char *from)
{
    ejinput_t *ip = ep->input;
    ringq_t *q = &ip->script;
    int col = t.newlines > 0 ? 0 : ip->lineColumn;
    // The lexer may look one character past the token.
    int need = col + t.tail + 3;
    if (need >= LINE_KEEP || (t.newlines > 0 && ip->lineNumber > INT_MAX - 2 - t.newlines)) {
        return 0;
    }
    if (need > ip->lineLength && !growLine(ip, need)) {
        return 0;
    }
    // The line text is left in the script; it is copied out only when
    // something reads it or the lexer goes on from here.
    if (t.clearsLine) {
        ip->lineFrom = nullptr;
        ip->line[0] = '\0';
        col = 0;
    } else if (t.newlines > 0) {
        ip->lineFrom = from;
        ip->lineBase = 0;
        col = t.tail;
    } else {
        if (ip->lineFrom == nullptr || ip->lineFrom + (ip->lineColumn - ip->lineBase) != from) {
            settleLine(ip);
            ip->lineFrom = from;
            ip->lineBase = ip->lineColumn;
        }
        col = ip->lineColumn + t.tail;
    }
    ip->lineColumn = col;
    ip->lineNumber += t.newlines;
    ip->charsRead += t.charsRead;
    q->servp = q->buf + t.end;
    ep->token = t.text;
    ip->tokenKept = true;
    return t.tid;
}

// Applies the kept token read from the current position in this state, as
// the lexer would have read it; its id, or 0 when none is kept or it cannot
// be applied here (the line text near its limit, the line count near its
// end, memory): then the lexer reads it. Inline for a token within one line,
// the commonest.
inline int replayToken(ej_t *ep, int state)
{
    ejinput_t *ip = ep->input;
    ejkept_t *kp = ip->kept;
    ringq_t *q = &ip->script;
    long off = q->servp - q->buf;
    if (off < 0 || off > kp->len) {
        return 0;
    }
    int k = kp->index[stateClass(state) * (kp->len + 1) + off];
    if (k == 0) {
        return 0;
    }
    const ejkeptToken_t &t = kp->toks[k - 1];
    const unsigned char *from = q->buf + t.end - t.tail;
    if (t.newlines != 0 || t.clearsLine) [[unlikely]] {
        return replayLines(ep, t, from);
    }
    // The line goes on by the token's text, which follows on what the line
    // already left in the script unless the read position jumped.
    int col = ip->lineColumn + t.tail;
    if (col + 3 >= LINE_KEEP || (col + 3 > ip->lineLength && !growLine(ip, col + 3))) {
        return 0;
    }
    if (ip->lineFrom == nullptr || ip->lineFrom + (ip->lineColumn - ip->lineBase) != from) {
        settleLine(ip);
        ip->lineFrom = from;
        ip->lineBase = ip->lineColumn;
    }
    ip->lineColumn = col;
    ip->charsRead += t.charsRead;
    q->servp = q->buf + t.end;
    ep->token = t.text;
    ip->tokenKept = true;
    return t.tid;
}

// Keeps what the lexer just did from position start (line number and column
// before it given), when the line tracking shows exactly the effect that
// replayToken will reproduce; anything else is simply not kept.
void keepToken(ej_t *ep, int state, long start, int line0, int col0, int tid)
{
    ejinput_t *ip = ep->input;
    ejkept_t *kp = ip->kept;
    ringq_t *q = &ip->script;
    long end = q->servp - q->buf;
    if (tid == TK_ERROR || start < 0 || end < start || end > kp->len || ip->line == nullptr ||
        col0 >= LINE_KEEP || ip->lineColumn + 3 >= LINE_KEEP) {
        return;
    }
    int *slot = &kp->index[stateClass(state) * (kp->len + 1) + start];
    if (*slot != 0 || keptBytes > KEPT_BYTES_MAX) {
        return;
    }
    int newlines = 0;
    long lastNl = -1;
    for (long i = start; i < end; i++) {
        if (q->buf[i] == '\n') {
            newlines++;
            lastNl = i;
        }
    }
    int tail = static_cast<int>(newlines > 0 ? end - lastNl - 1 : end - start);
    int expect = (newlines > 0 ? 0 : col0) + tail;
    bool clears = ip->lineColumn == 0 && expect != 0;
    if (ip->lineNumber - line0 != newlines || (ip->lineColumn != expect && !clears) ||
        (clears && (end >= kp->len || q->buf[end] != '\n')) || expect + 3 >= LINE_KEEP) {
        return;
    }
    size_t textLen = std::strlen(ep->token);
    if (static_cast<long>(textLen) + 1 > kp->textLeft) {
        return;
    }
    // The text comes after the look-up of its call, in one block.
    int blockLen = static_cast<int>(sizeof(ejfncache_t) + textLen + 1);
    if (kp->ntoks == kp->cap) {
        int cap = kp->cap == 0 ? 16 : kp->cap * 2;
        auto *grown = static_cast<ejkeptToken_t *>(
            brealloc(kp->toks, cap * static_cast<int>(sizeof(ejkeptToken_t))));
        if (grown == nullptr) {
            return;
        }
        long more = static_cast<long>(cap - kp->cap) * static_cast<long>(sizeof(ejkeptToken_t));
        kp->bytes += more;
        keptBytes += more;
        kp->toks = grown;
        kp->cap = cap;
    }
    auto *cache = static_cast<ejfncache_t *>(balloc(blockLen));
    if (cache == nullptr) {
        return;
    }
    char *text = reinterpret_cast<char *>(cache + 1);
    std::memcpy(text, ep->token, textLen + 1);
    *cache = {-1, symHashSum(text), 0, nullptr};
    kp->textLeft -= static_cast<long>(textLen) + 1;
    kp->bytes += blockLen;
    keptBytes += blockLen;
    kp->toks[kp->ntoks] = {text, static_cast<int>(end), tid, ip->charsRead, newlines, tail, clears};
    *slot = ++kp->ntoks;
    // From here on the token text is the kept one.
    ep->token = text;
    ip->tokenKept = true;
}

// The next token: the pushed-back one, a kept one, or one the lexer reads
// (and keeps, when the script's tokens are kept).
int getLexicalToken(ej_t *ep, int state)
{
    ejinput_t *ip = ep->input;
    int pushed = ip->putBackTokenId;
    // Kept texts first: they need neither the token queue nor a copy.
    if (pushed > 0 && ip->putBackKept != nullptr) {
        ip->putBackTokenId = 0;
        ep->token = const_cast<char *>(ip->putBackKept);
        ip->tokenKept = true;
        return pushed;
    }
    if (pushed <= 0 && ip->kept != nullptr) {
        int tid = replayToken(ep, state);
        if (tid != 0) {
            return tid;
        }
    }

    ringq_t *tokq = &ip->tokbuf;
    ep->tid = TK_ERROR;
    // ringqFlush, in line: this runs for every token.
    tokq->servp = tokq->endp = tokq->buf;
    if (tokq->buf != nullptr) {
        *tokq->buf = '\0';
        ep->token = reinterpret_cast<char *>(tokq->buf);
    } else {
        ep->token = emptyToken;
    }

    ip->tokenKept = false;
    settleLine(ip);             // the lexer reads on from here
    if (pushed > 0) {
        int tid = pushed;
        ip->putBackTokenId = 0;
        // The text copy stays until the next push-back or the script's end.
        if (ip->putBackToken != nullptr && tokq->buf != nullptr) {
            size_t len = std::strlen(ip->putBackToken);
            if (len + 1 < static_cast<size_t>(tokq->buflen)) {
                // The emptied queue takes it in one piece, terminator
                // included, as ringqPutStr would put it.
                std::memcpy(tokq->buf, ip->putBackToken, len + 1);
                tokq->endp = tokq->buf + len;
            } else {
                ringqPutStr(tokq, ip->putBackToken);
            }
            ep->token = reinterpret_cast<char *>(tokq->servp);
        }
        return tid;
    }
    if (ip->kept == nullptr) {
        return scanToken(ep, state);
    }
    long start = ip->script.servp - ip->script.buf;
    int line0 = ip->lineNumber;
    int col0 = ip->lineColumn;
    int tid = scanToken(ep, state);
    keepToken(ep, state, start, line0, col0, tid);
    return tid;
}

// Makes the push-back text a copy of s, in the block already held when it
// fits (a token is pushed back about once per token read). Out of memory it
// holds no text, and the token comes back empty.
void keepPutBack(ejinput_t *ip, const char *s)
{
    size_t need = std::strlen(s != nullptr ? s : "") + 1;
    if (ip->putBackToken != nullptr && s >= ip->putBackToken &&
        s < ip->putBackToken + ip->putBackSize) {
        // Its own text, or a tail of it: it fits where it is.
        std::memmove(ip->putBackToken, s, need);
        return;
    }
    if (ip->putBackToken == nullptr || need > static_cast<size_t>(ip->putBackSize)) {
        bfreeSafe(ip->putBackToken);
        ip->putBackToken = nullptr;
        ip->putBackSize = 0;
        if (need > static_cast<size_t>(INT_MAX)) {
            return;
        }
        ip->putBackToken = static_cast<char *>(balloc(static_cast<int>(need)));
        if (ip->putBackToken == nullptr) {
            return;
        }
        ip->putBackSize = static_cast<int>(need);
    }
    std::memcpy(ip->putBackToken, s != nullptr ? s : "", need);
}

// Queues of an ended input kept for the next evaluation while they stay this
// small; a larger script's input is released.
constexpr int SPARE_SCRIPT_MAX = 16384;
constexpr int SPARE_TOKEN_MAX = 4096;

void freeInput(ejinput_t *ip)
{
    ownQueue(ip);
    bfreeSafe(ip->putBackToken);
    bfreeSafe(ip->line);
    ringqClose(&ip->tokbuf);
    ringqClose(&ip->script);
    bfree(ip);
}

[[gnu::noinline, gnu::cold]] void traceToken(const ej_t *ep)
{
    trace(9, "ejGetToken: %d, \"%s\"\n", ep->tid, ep->token);
}

} // namespace

int ejLexOpen(ej_t *)
{
    return 0;
}

void ejLexClose(ej_t *ep)
{
    if (ep->spareInput != nullptr) {
        freeInput(ep->spareInput);
        ep->spareInput = nullptr;
    }
}

ejkept_t *ejLexNewKept(const char *script)
{
    size_t len = std::strlen(script != nullptr ? script : "");
    long indexBytes = 2L * (static_cast<long>(len) + 1) * static_cast<long>(sizeof(int));
    if (len > static_cast<size_t>(KEPT_SCRIPT_MAX) || keptBytes + indexBytes > KEPT_BYTES_MAX) {
        return nullptr;
    }
    auto *kp = static_cast<ejkept_t *>(balloc(sizeof(ejkept_t)));
    if (kp == nullptr) {
        return nullptr;
    }
    std::memset(kp, 0, sizeof(*kp));
    kp->len = static_cast<int>(len);
    kp->index = static_cast<int *>(balloc(static_cast<int>(indexBytes)));
    if (kp->index == nullptr) {
        bfree(kp);
        return nullptr;
    }
    std::memset(kp->index, 0, static_cast<size_t>(indexBytes));
    // Texts are never longer than what the lexer read for them.
    kp->textLeft = 4L * kp->len + 4096;
    kp->bytes = static_cast<long>(sizeof(ejkept_t)) + indexBytes;
    keptBytes += kp->bytes;
    return kp;
}

void ejLexFreeKept(ejkept_t *kp)
{
    if (kp == nullptr) {
        return;
    }
    ejFreeCompiled(kp->compiled);
    for (int i = 0; i < kp->ntoks; i++) {
        bfree(ejLexKeptCache(kp->toks[i].text));
    }
    bfreeSafe(kp->toks);
    bfree(kp->index);
    keptBytes -= kp->bytes;
    bfree(kp);
}

int ejLexOpenScript(ej_t *ep, const char *script, ejkept_t *kept)
{
    const char *text = script != nullptr ? script : "";
    ejinput_t *ip = ep->spareInput;
    if (ip != nullptr) {
        // An earlier evaluation's input, emptied: its blocks serve again.
        ep->spareInput = nullptr;
        ringqFlush(&ip->tokbuf);
        ip->putBackTokenId = 0;
        ip->putBackKept = nullptr;
        ip->tokenKept = false;
        ip->lineColumn = 0;
        ip->lineFrom = nullptr;
        ip->charsRead = 0;
        if (ip->line != nullptr) {
            ip->line[0] = '\0';
        }
    } else {
        ip = static_cast<ejinput_t *>(balloc(sizeof(ejinput_t)));
        if (ip == nullptr) {
            return -1;
        }
        std::memset(ip, 0, sizeof(ejinput_t));
        if (ringqOpen(&ip->tokbuf, TOKEN_INITIAL, -1) < 0) {
            bfree(ip);
            return -1;
        }
        if (ringqOpen(&ip->script, SCRIPT_INITIAL, -1) < 0) {
            ringqClose(&ip->tokbuf);
            bfree(ip);
            return -1;
        }
    }
    size_t len = std::strlen(text);
    ip->lineNumber = 1;
    ip->kept = nullptr;
    if (kept != nullptr && kept->users == 0 && len == static_cast<size_t>(kept->len)) {
        // Kept tokens come with a text that stays as it is while it runs:
        // it is read where it lies.
        ip->ownScript = ip->script;
        ip->scriptInPlace = true;
        ringq_t *q = &ip->script;
        q->buf = q->servp = reinterpret_cast<unsigned char *>(const_cast<char *>(text));
        q->endp = q->buf + len;
        q->endbuf = q->endp + 1;
        q->buflen = static_cast<int>(len) + 1;
        q->maxsize = q->buflen;
    } else if (ringqFlush(&ip->script), ringqPutStr(&ip->script, text) != static_cast<int>(len)) {
        freeInput(ip);
        return -1;
    }
    // Kept tokens are positions in the script: they serve while the queue
    // holds it in one piece from its start. One evaluation at a time uses
    // them (a page function may evaluate the same text again inside).
    if (kept != nullptr && kept->users == 0 && ip->script.servp == ip->script.buf &&
        ip->script.endp - ip->script.servp == kept->len) {
        ip->kept = kept;
        kept->users++;
    }
    ip->traceTokens = traceWanted(9);
    // A fresh budget for an evaluation of its own; one nested in a script
    // function goes on with the budget of the one around it.
    if (ep->input == nullptr) {
        ep->steps = ejGetStepLimit();
    }
    ep->input = ip;
    ep->token = emptyToken;
    return 0;
}

const char *ejLexLineText(ej_t *ep)
{
    ejinput_t *ip = ep->input;
    if (ip == nullptr || ip->line == nullptr) {
        return "";
    }
    settleLine(ip);
    return ip->line;
}

void ejLexCloseScript(ej_t *ep)
{
    ejinput_t *ip = ep->input;
    if (ip == nullptr) {
        return;
    }
    ip->putBackTokenId = 0;
    ip->putBackKept = nullptr;
    ip->tokenKept = false;
    if (ip->kept != nullptr) {
        ip->kept->users--;
        ip->kept = nullptr;
    }
    ep->token = emptyToken;     // it pointed into the token queue
    ownQueue(ip);
    if (ep->spareInput == nullptr && ip->script.buflen <= SPARE_SCRIPT_MAX &&
        ip->tokbuf.buflen <= SPARE_TOKEN_MAX && ip->script.buf != nullptr &&
        ip->tokbuf.buf != nullptr) {
        ep->spareInput = ip;
        return;
    }
    freeInput(ip);
}

void ejLexSaveInputState(ej_t *ep, ejinput_t *state)
{
    ejinput_t *ip = ep->input;
    bfreeSafe(state->putBackToken);
    *state = *ip;
    // The text counts only while a token is pushed back: the next push-back
    // replaces it before it is read again.
    // A kept text needs no copy.
    state->putBackToken =
        ip->putBackTokenId > 0 && ip->putBackKept == nullptr && ip->putBackToken != nullptr
            ? bstrdup(ip->putBackToken)
            : nullptr;
    state->putBackSize =
        state->putBackToken != nullptr ? static_cast<int>(std::strlen(state->putBackToken)) + 1 : 0;
}

void ejLexRestoreInputState(ej_t *ep, ejinput_t *state)
{
    // Only the read position and the push-back come back; the token queue
    // and the line tracking are not part of a position.
    ejinput_t *ip = ep->input;
    ip->script.servp = state->script.servp;
    ip->script.endp = state->script.endp;
    ip->putBackTokenId = state->putBackTokenId;
    ip->putBackKept = state->putBackTokenId > 0 ? state->putBackKept : nullptr;
    if (ip->putBackKept != nullptr) {
        return;
    }
    if (state->putBackToken != nullptr) {
        keepPutBack(ip, state->putBackToken);
    } else if (state->putBackTokenId > 0) {
        // Pushed back without a text (memory ran out): it comes back empty.
        bfreeSafe(ip->putBackToken);
        ip->putBackToken = nullptr;
        ip->putBackSize = 0;
    }
}

void ejLexFreeInputState(ej_t *, ejinput_t *state)
{
    bfreeSafe(state->putBackToken);
    state->putBackToken = nullptr;
    state->putBackSize = 0;
    state->putBackTokenId = 0;
    state->putBackKept = nullptr;
}

int ejLexReplay(ej_t *ep, int state)
{
    int tid = replayToken(ep, state);
    if (tid == 0) {
        return 0;
    }
    ep->steps--;
    ep->tid = tid;
    int chars = ep->input->charsRead;
    ep->input->charsRead = 0;
    if (chars >= EJ_STEP_CHARS) [[unlikely]] {
        ejSpend(ep, static_cast<size_t>(chars / EJ_STEP_CHARS));
    }
    return tid;
}

int ejLexReadToken(ej_t *ep, int state)
{
    if (ep->steps <= 0) {
        // Past the budget every read fails, so every loop of the parser
        // unwinds; the evaluation then reports the budget (ejEval).
        ep->steps = -1;
        ep->tid = TK_ERROR;
        ep->token = emptyToken;
        return TK_ERROR;
    }
    ep->steps--;
    ep->tid = getLexicalToken(ep, state);
    if (ep->input->charsRead >= EJ_STEP_CHARS) {
        ejSpend(ep, static_cast<size_t>(ep->input->charsRead / EJ_STEP_CHARS));
    }
    ep->input->charsRead = 0;
    if (ep->input->traceTokens) [[unlikely]] {
        traceToken(ep);
    }
    return ep->tid;
}

void ejLexPutbackText(ej_t *ep, const char *string)
{
    ejinput_t *ip = ep->input;
    ip->putBackKept = nullptr;
    keepPutBack(ip, string);
}

bool ejLexCapture(ej_t *ep, ejlexstate_t *st)
{
    ejinput_t *ip = ep->input;
    ringq_t *q = &ip->script;
    if (!ip->scriptInPlace) {
        return false;
    }
    long pos = q->servp - q->buf;
    const char *text = ejLexLineText(ep);
    int col = ip->lineColumn;
    // The line text must be what the script holds before the read position
    // (a line feed read and given back leaves it empty), short of the head
    // kept for error texts.
    if (col < 0 || col + 8 >= LINE_KEEP || std::strlen(text) != static_cast<size_t>(col) ||
        pos < col || pos > q->endp - q->buf ||
        (col > 0 && std::memcmp(q->buf + pos - col, text, static_cast<size_t>(col)) != 0)) {
        return false;
    }
    st->pos = static_cast<int>(pos);
    st->lineNumber = ip->lineNumber;
    st->lineStart = static_cast<int>(pos) - col;
    st->lineColumn = col;
    st->pbId = ip->putBackTokenId;
    st->pbText = nullptr;
    if (ip->putBackTokenId > 0) {
        st->pbText = ip->putBackKept != nullptr  ? ip->putBackKept
                     : ip->putBackToken != nullptr ? ip->putBackToken
                                                   : "";
    }
    st->tid = ep->tid;
    st->token = ep->token;
    return true;
}

void ejLexApplyLine(ejinput_t *ip, const ejlexstate_t *st)
{
    int col = st->lineColumn;
    if (col > 0 && growLine(ip, col + 3)) {
        ip->lineFrom = ip->script.buf + st->lineStart;
        ip->lineBase = 0;
        ip->lineColumn = col;
        return;
    }
    ip->lineFrom = nullptr;
    ip->lineColumn = 0;
    if (ip->line != nullptr) {
        ip->line[0] = '\0';
    }
}

ejcompiled_t *ejLexKeptCompiled(const ejkept_t *kept)
{
    return kept->compiled;
}

bool ejLexKeptCompileTried(const ejkept_t *kept)
{
    return kept->compileTried;
}

void ejLexKeptSetCompiled(ejkept_t *kept, ejcompiled_t *compiled)
{
    ejFreeCompiled(kept->compiled);
    kept->compiled = compiled;
    kept->compileTried = true;
}
