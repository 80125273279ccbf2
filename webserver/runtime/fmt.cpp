// The formatting engine: printf-style conversions written character by
// character straight into the output buffer, which (in growable mode) is a
// block enlarged 64 bytes at a time up to the caller's maximum.
//
// No intermediate buffer and no measuring pass; the price is one bounds check
// per character and a copy of the text on each 64-byte growth.
#include "runtime/fmt.h"

#include "runtime/balloc.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr int STR_REALLOC = 0x1;    // the buffer is a block we may enlarge
constexpr int STR_INC = 64;         // growth step of a growable buffer

enum flag : int {
    flag_none = 0,
    flag_minus = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_hash = 8,
    flag_zero = 16,
    flag_short = 32,
    flag_long = 64,
};

// Output state for both modes. A growable buffer starts with s null and size 0 and may grow up to
// max; a fixed one has the caller's array and size, no flags, and max unused. count stays below
// size once there is a buffer, which keeps a byte for the terminator.
struct strbuf_t {
    char *s;
    int size;
    int max;
    int count;
    int flags;
    bool full;  // a character was dropped: every later one is dropped too
};

// Stores one character; false once the buffer takes no more. A 0 character
// is written but not counted, so the next character overwrites it.
bool put_char(strbuf_t *buf, char c)
{
    if (buf->full) {
        return false;
    }
    // The last byte is reserved for the terminator: with size 64 the characters 0 to 62 fit, and
    // the 64th one triggers growth or, in a fixed buffer, is dropped.
    if (buf->count >= buf->size - 1) {
        if (!(buf->flags & STR_REALLOC)) {
            buf->full = true;
            return false;
        }
        int newsize = buf->size + STR_INC;
        // The first step is allowed whatever max says, so a maximum of 10 still yields a 64-byte
        // buffer and up to 63 characters. Later steps must fit max entirely.
        if (newsize > buf->max && newsize > STR_INC) {
            buf->full = true;
            return false;
        }
        // brealloc returns the same block while its power-of-two capacity suffices, so going from
        // 192 to 256 bytes copies nothing. On failure the old block is untouched, and the text so
        // far survives as a truncated result.
        void *grown = buf->s ? brealloc(buf->s, newsize) : balloc(newsize);
        if (grown == nullptr) {
            buf->full = true;
            return false;
        }
        buf->s = static_cast<char *>(grown);
        buf->size = newsize;
    }
    buf->s[buf->count] = c;
    if (c != '\0') {
        buf->count++;
    }
    return true;
}

void put_pad(strbuf_t *buf, char c, int n)
{
    // A negative n writes nothing, so callers pass width minus length without checking which is
    // larger.
    while (n-- > 0 && put_char(buf, c)) {
    }
}

void put_string(strbuf_t *buf, const char *s, int len, int width, int prec, int f)
{
    if (prec >= 0 && prec < len) {
        len = prec;
    }
    int pad = width - len;
    if (!(f & flag_minus)) {
        put_pad(buf, ' ', pad);
    }
    for (int i = 0; i < len && put_char(buf, s[i]); i++) {
    }
    if (f & flag_minus) {
        put_pad(buf, ' ', pad);
    }
}

// Digits of value in base; prefix is "-", "+", " ", "0", "0x" or "0X".
void put_number(strbuf_t *buf, unsigned long long value, int base, bool upper, const char *prefix,
                int width, int prec, int f)
{
    const char *digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Octal is the longest case: a 64-bit value needs 22 digits, so 24 are enough for every base
    // used here.
    char digits[24];
    int ndigits = 0;
    // Digits come out lowest first and are written back to front below. The test at the end makes
    // 0 produce one digit.
    do {
        digits[ndigits++] = digitSet[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value);

    // Precision is a minimum digit count, and its zeros count towards the width. "%8.5d" with -42
    // has 2 digits, 3 zeros and a 1-character prefix, leaving 2 blanks: "  -00042".
    int zeros = prec > ndigits ? prec - ndigits : 0;
    int prefixLen = static_cast<int>(std::strlen(prefix));
    int pad = width - ndigits - zeros - prefixLen;

    // Zero padding goes between the prefix and the digits ("-0042"), where
    // it keeps the value readable.
    if (!(f & flag_minus) && !(f & flag_zero)) {
        put_pad(buf, ' ', pad);
    }
    for (const char *cp = prefix; *cp; cp++) {
        put_char(buf, *cp);
    }
    if (!(f & flag_minus) && (f & flag_zero)) {
        put_pad(buf, '0', pad);
    }
    put_pad(buf, '0', zeros);
    while (ndigits > 0 && put_char(buf, digits[--ndigits])) {
    }
    if (f & flag_minus) {
        put_pad(buf, ' ', pad);
    }
}

// Decimal digits at *fmt, stopping short of overflow.
int get_number(const char **fmt)
{
    int n = 0;
    while (**fmt >= '0' && **fmt <= '9') {
        // Once n exceeds 214748363 another digit might not fit an int, so further digits are
        // skipped but still consumed; otherwise they would be read as the conversion character.
        if (n <= (INT_MAX - 9) / 10) {
            n = n * 10 + (**fmt - '0');
        }
        (*fmt)++;
    }
    return n;
}

// Reads each conversion in the fixed order flags, width, precision, length letter, conversion
// character, taking arguments as it meets them. It goes on to the end of fmt even when the buffer
// is full, since dropping characters is put_char's job.
void dsnprintf(strbuf_t *buf, const char *fmt, va_list arg)
{
    while (*fmt) {
        char c = *fmt++;
        if (c != '%') {
            put_char(buf, c);
            continue;
        }
        if (*fmt == '\0') {
            break;
        }
        if (*fmt == '%') {
            put_char(buf, '%');
            fmt++;
            continue;
        }

        int f = flag_none;
        for (;; fmt++) {
            if (*fmt == '-') {
                f |= flag_minus;
            } else if (*fmt == '+') {
                f |= flag_plus;
            } else if (*fmt == ' ') {
                f |= flag_space;
            } else if (*fmt == '#') {
                f |= flag_hash;
            } else if (*fmt == '0') {
                f |= flag_zero;
            } else {
                break;
            }
        }

        int width = 0;
        if (*fmt == '*') {
            fmt++;
            width = va_arg(arg, int);
            // A negative "*" width means left alignment with the positive width. INT_MIN has no
            // positive counterpart in an int, so it becomes INT_MAX.
            if (width < 0) {
                f |= flag_minus;
                width = width == INT_MIN ? INT_MAX : -width;
            }
        } else {
            width = get_number(&fmt);
        }

        int prec = -1;
        if (*fmt == '.') {
            fmt++;
            if (*fmt == '*') {
                fmt++;
                prec = va_arg(arg, int);
                // A negative "*" precision counts as 0, so a string prints nothing; leaving the
                // precision out keeps -1 and prints it whole.
                if (prec < 0) {
                    prec = 0;
                }
            } else {
                prec = get_number(&fmt);
            }
            // Zero padding gives way to an explicit precision: "%08.3d" with 5 is padded with
            // blanks to "     005".
            f &= ~flag_zero;
        }

        // At most one length letter is consumed; whatever follows it is taken as the conversion
        // character.
        if (*fmt == 'h') {
            f |= flag_short;
            fmt++;
        } else if (*fmt == 'l') {
            f |= flag_long;
            fmt++;
        }

        c = *fmt;
        if (c == '\0') {
            break;
        }
        fmt++;
        switch (c) {
        case 'd':
        case 'i': {
            long long value;
            if (f & flag_long) {
                value = va_arg(arg, long);
            } else {
                // A short arrives promoted to int, so it is fetched as int and narrowed
                // afterwards: 65535 under "%hd" prints -1.
                value = va_arg(arg, int);
                if (f & flag_short) {
                    value = static_cast<short>(value);
                }
            }
            const char *prefix = "";
            unsigned long long magnitude;
            if (value < 0) {
                prefix = "-";
                // Negating in unsigned arithmetic also works for the most negative value, whose
                // magnitude does not fit the signed type.
                magnitude = 0ULL - static_cast<unsigned long long>(value);
            } else {
                magnitude = static_cast<unsigned long long>(value);
                if (f & flag_plus) {
                    prefix = "+";
                } else if (f & flag_space) {
                    prefix = " ";
                }
            }
            put_number(buf, magnitude, 10, false, prefix, width, prec, f);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long value;
            if (f & flag_long) {
                value = va_arg(arg, unsigned long);
            } else {
                value = va_arg(arg, unsigned int);
                if (f & flag_short) {
                    value = static_cast<unsigned short>(value);
                }
            }
            int base = c == 'o' ? 8 : c == 'u' ? 10 : 16;
            const char *prefix = "";
            if ((f & flag_hash) && value != 0) {
                prefix = c == 'o' ? "0" : c == 'x' ? "0x" : c == 'X' ? "0X" : "";
            }
            put_number(buf, value, base, c == 'X', prefix, width, prec, f);
            break;
        }
        case 'p': {
            auto value = reinterpret_cast<std::uintptr_t>(va_arg(arg, void *));
            put_number(buf, value, 16, false, "0x", width, prec, f);
            break;
        }
        case 'c':
            // Width and precision are not applied to a character.
            put_char(buf, static_cast<char>(va_arg(arg, int)));
            break;
        case 's':
        case 'S': {
            const char *s = va_arg(arg, const char *);
            int len;
            if (s == nullptr) {
                // The substitute text still obeys width and precision, so "%.3s" with null prints
                // "(nu".
                s = "(null)";
                len = 6;
            } else if (f & flag_hash) {
                // Length-prefixed: the first byte (signed) is the length.
                len = static_cast<signed char>(*s);
                s++;
                if (len < 0) {
                    len = 0;
                }
            } else {
                // With a precision, no more than prec bytes are examined, so the argument need not
                // be terminated if it has at least that many.
                len = static_cast<int>(prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : std::strlen(s));
            }
            put_string(buf, s, len, width, prec, f);
            break;
        }
        // Stores the characters kept so far, not those a larger buffer would have held; when
        // fmtRealloc appends, the text already present is included.
        case 'n':
            if (f & flag_short) {
                *va_arg(arg, short *) = static_cast<short>(buf->count);
            } else if (f & flag_long) {
                *va_arg(arg, long *) = buf->count;
            } else {
                *va_arg(arg, int *) = buf->count;
            }
            break;
        default:
            // An unknown conversion prints its own character and takes no argument.
            put_char(buf, c);
            break;
        }
    }
}

// Terminates the result; a growable result always exists, even when empty.
void finish(strbuf_t *buf)
{
    if (buf->s == nullptr) {
        // Storing a 0 character obtains the first block without raising count. If an allocation
        // has already failed, full is set, this does nothing and the caller receives null.
        put_char(buf, '\0');
    }
    if (buf->s) {
        buf->s[buf->count] = '\0';
    }
}

} // namespace

// The caller owns the resulting block and releases it with bfree or bfreeSafe; *s is null when no
// memory was available.
int fmtValloc(char **s, int n, const char *fmt, va_list arg)
{
    strbuf_t buf{};
    buf.max = n;
    buf.flags = STR_REALLOC;
    dsnprintf(&buf, fmt, arg);
    finish(&buf);
    *s = buf.s;
    return buf.count;
}

int fmtAlloc(char **s, int n, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int rc = fmtValloc(s, n, fmt, arg);
    va_end(arg);
    return rc;
}

int fmtStatic(char *buf, int bufsize, const char *fmt, ...)
{
    if (bufsize <= 0) {
        return -1;
    }
    // With no flags set, put_char cannot replace the caller's array. The result is the count
    // stored, not the length needed: 20 characters into 8 bytes return 7.
    strbuf_t sbuf{};
    sbuf.s = buf;
    sbuf.size = bufsize;
    va_list arg;
    va_start(arg, fmt);
    dsnprintf(&sbuf, fmt, arg);
    va_end(arg);
    sbuf.s[sbuf.count] = '\0';
    return sbuf.count;
}

// Appends to the text in *s, which must be an allocator block since growth may move and free it;
// other copies of the pointer are then stale. The returned size is what the next call passes as
// msize.
int fmtRealloc(char **s, int n, int msize, const char *fmt, ...)
{
    strbuf_t buf{};
    buf.max = n;
    buf.flags = STR_REALLOC;
    // A negative msize starts a new text, and because it is tested first, *s is not read in that
    // case.
    if (msize >= 0 && *s != nullptr) {
        buf.s = *s;
        buf.size = msize;
        // Appending starts at the old terminator. The search stops at msize - 1, so count stays
        // inside the buffer even when no terminator is found.
        buf.count = static_cast<int>(strnlen(*s, msize > 0 ? static_cast<size_t>(msize - 1) : 0));
    }
    va_list arg;
    va_start(arg, fmt);
    dsnprintf(&buf, fmt, arg);
    va_end(arg);
    finish(&buf);
    *s = buf.s;
    return buf.size;
}
