// String and number helpers, the product directory and the host name.
//
// Single-byte characters throughout: the "Uni" conversions are plain copies
// kept for the callers that convert between text read from files and the
// engine's character type.
#include "runtime/str.h"

#include "runtime/balloc.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

char *basicProdDir;     // owned block; null means "."

// Copies at most len characters into a new block of len + 1 bytes and terminates it. The text may
// end sooner, and src needs no terminator if it has len readable bytes. INT_MAX is refused because
// len + 1 would overflow.
char *copyBounded(const char *src, int len)
{
    if (len < 0 || len == INT_MAX) {
        return nullptr;
    }
    char *cp = static_cast<char *>(balloc(len + 1));
    if (cp == nullptr) {
        return nullptr;
    }
    size_t n = strnlen(src, static_cast<size_t>(len));
    std::memcpy(cp, src, n);
    cp[n] = '\0';
    return cp;
}


} // namespace

// The -1 for other characters, the terminator included, is what ends the loop in hextoi.
int hexDigitValue(int c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char *ascToUni(char *ubuf, const char *str, int nBytes)
{
    if (nBytes > 0) {
        // Exactly nBytes are written: shorter text is padded with zeros, while text of nBytes or
        // more leaves ubuf without a terminator.
        std::strncpy(ubuf, str, static_cast<size_t>(nBytes));
    }
    return ubuf;
}

char *uniToAsc(char *buf, const char *ustr, int nBytes)
{
    return ascToUni(buf, ustr, nBytes);
}

char *ballocAscToUni(const char *cp, int len)
{
    return copyBounded(cp, len);
}

char *ballocUniToAsc(const char *unip, int len)
{
    return copyBounded(unip, len);
}

unsigned int hextoi(const char *hexstring)
{
    const char *cp = hexstring;
    if (cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
        cp += 2;
    }
    unsigned int sum = 0;
    // Stops at the first character that is no hex digit: "1Fz" gives 1 * 16 + 15 = 31. Beyond
    // eight digits only the lowest 32 bits remain.
    for (int d; (d = hexDigitValue(static_cast<unsigned char>(*cp))) >= 0; cp++) {
        sum = sum * 16 + static_cast<unsigned>(d);
    }
    return sum;
}

// Without the 0x prefix text is decimal even after a leading zero, so "010" gives 10, and "-1"
// gives the largest unsigned value.
unsigned int gstrtoi(const char *s)
{
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        return hextoi(s + 2);
    }
    // strtol rather than atoi: out-of-range text saturates instead of being
    // undefined.
    return static_cast<unsigned int>(std::strtol(s, nullptr, 10));
}

// Works in place and changes ASCII letters only, whatever the locale; null is passed through.
char *strlower(char *string)
{
    if (string) {
        for (char *cp = string; *cp; cp++) {
            if (*cp >= 'A' && *cp <= 'Z') {
                *cp = static_cast<char>(*cp - 'A' + 'a');
            }
        }
    }
    return string;
}

char *strupper(char *string)
{
    if (string) {
        for (char *cp = string; *cp; cp++) {
            if (*cp >= 'a' && *cp <= 'z') {
                *cp = static_cast<char>(*cp - 'a' + 'A');
            }
        }
    }
    return string;
}

// A caller's buffer must hold width bytes, at least one, since the terminator is always written.
// With a null string the result is a new block, and a width of 0 then means 10.
char *stritoa(int n, char *string, int width)
{
    if (string == nullptr) {
        if (width == 0) {
            width = 10;
        }
        if (width < 0 || width == INT_MAX || (string = static_cast<char *>(balloc(width + 1))) == nullptr) {
            return nullptr;
        }
    }
    // At most width - 1 characters, the "-" included; the lowest digits win.
    int room = width - 1;
    bool minus = n < 0;
    // Negating as unsigned also works for the lowest int, whose positive value does not fit in
    // int.
    unsigned magnitude = minus ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    char *s = string;
    if (minus && room > 0) {
        *s++ = '-';
        room--;
    }
    char digits[16];
    int nd = 0;
    // Digits come out lowest first and stop when the room is used: -123 with width 4 leaves room
    // for two after the sign, so the result is "-23". Zero still yields one digit.
    do {
        digits[nd++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && nd < room);
    // The loop stores a digit even when there is no room, so it is dropped here.
    if (nd > room) {
        nd = room > 0 ? room : 0;
    }
    while (nd > 0) {
        *s++ = digits[--nd];
    }
    *s = '\0';
    return string;
}

int strcmpci(const char *s1, const char *s2)
{
    // A null on either side compares as equal, so callers that must tell null from text test it
    // first.
    if (s1 == nullptr || s2 == nullptr || s1 == s2) {
        return 0;
    }
    int rc;
    do {
        rc = std::tolower(static_cast<unsigned char>(*s1)) - std::tolower(static_cast<unsigned char>(*s2));
        if (*s1 == '\0') {
            break;
        }
        s1++;
        s2++;
    } while (rc == 0);
    return rc;
}

void basicSetProductDir(const char *proddir)
{
    // The old value is freed before the new one is copied, so proddir must not point into it, and
    // a pointer from basicGetProductDir is good only until the next call here.
    bfreeSafe(basicProdDir);
    basicProdDir = nullptr;
    if (proddir == nullptr) {
        return;
    }
    basicProdDir = bstrdup(proddir);
    if (basicProdDir) {
        size_t len = std::strlen(basicProdDir);
        // A single trailing slash is cut: "/srv/" becomes "/srv".
        if (len > 0 && basicProdDir[len - 1] == '/') {
            basicProdDir[len - 1] = '\0';
        }
    }
}

const char *basicGetProductDir()
{
    return basicProdDir ? basicProdDir : ".";
}

const char *basicGetAddress()
{
    return "localhost";
}
