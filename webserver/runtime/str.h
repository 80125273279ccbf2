// String and number helpers, the product directory and the local host name.
//
// The agent uses single-byte characters throughout: the "Uni" conversions are
// plain copies. strnlen is the C library's.
#pragma once

#include <cstring>

// Bounded copies of nBytes, padded with 0 bytes like strncpy (so not
// terminated when the source is that long). Return the destination.
char *ascToUni(char *ubuf, const char *str, int nBytes);
char *uniToAsc(char *buf, const char *ustr, int nBytes);
// A new block of len + 1 bytes holding the source up to len bytes (stopping
// at a 0 byte), terminated; null when out of memory.
[[nodiscard]] char *ballocAscToUni(const char *cp, int len);
[[nodiscard]] char *ballocUniToAsc(const char *unip, int len);

// Value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(int c);
// Hexadecimal value, optional "0x"/"0X" prefix, up to the first non-digit;
// wraps at 32 bits.
unsigned int hextoi(const char *hexstring);
// hextoi for "0x..." strings, else decimal conversion (white space and a
// sign allowed).
unsigned int gstrtoi(const char *s);
// In place, ASCII letters only; null stays null.
char *strlower(char *string);
char *strupper(char *string);
// Decimal text of n in string (or, when null, in a new block of width + 1
// bytes; width 0 means 10). At most width - 1 characters: the lowest digits
// are kept. Returns the buffer (null when the block cannot be had).
char *stritoa(int n, char *string, int width);
// Case-insensitive comparison; a null on either side, or the same pointer
// twice, compares equal.
int strcmpci(const char *s1, const char *s2);
// strncmp(s, prefix, len) == 0 and strncasecmp(s, lower, len) == 0 (lower
// in lower case) for a prefix of len bytes (a 0 byte in it only last, to
// match a whole string), in line: on
// the request path the prefixes are short and most differ within a byte or
// two, so a call per comparison costs more than the comparing.
inline bool strStartsWith(const char *s, const char *prefix, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (s[i] != prefix[i])
            return false;
    }
    return true;
}
inline bool strStartsWithCi(const char *s, const char *lower, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// The product directory (where the data files live): an own copy, one
// trailing "/" removed. "." until set.
void basicSetProductDir(const char *proddir);
const char *basicGetProductDir();
// The constant host name "localhost".
const char *basicGetAddress();
