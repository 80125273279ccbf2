// Base64 (the standard alphabet with "=" padding), as Basic credentials
// carry their user name and password. A general encoding, so it sits with
// the other string helpers below the server.

#include <cstring>

#include "runtime/base64.h"
#include "runtime/errtrace.h"

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c)
{
    const char *p = c != '\0' ? std::strchr(B64, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - B64) : -1;
}

} // namespace

int websDecode64(char *outbuf, const char *string, int outlen)
{
    *outbuf = '\0';
    int have = 0;
    const char *p = string;
    while (*p != '\0' && *p != '=') {
        unsigned long bits = 0;
        int n = 0;
        for (; n < 4 && *p != '\0' && *p != '='; n++, p++) {
            int v = b64Value(*p);
            if (v < 0) {
                // The text is a credential: only where it went wrong is told.
                error(__FILE__, __LINE__, ERROR_TYPE_LOG,
                      "Bad string: character %d is outside the alphabet",
                      static_cast<int>(p - string));
                return -1;
            }
            bits |= static_cast<unsigned long>(v) << (18 - 6 * n);
        }
        int bytes = n > 0 ? n - 1 : 0;
        if (have + bytes + 1 > outlen) {
            std::memcpy(outbuf, "String too big", 15);
            return -1;
        }
        for (int i = 0; i < bytes; i++)
            outbuf[have++] = static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
        outbuf[have] = '\0';
    }
    return 0;
}

void websEncode64(char *outbuf, const char *string, int outlen)
{
    int out = 0;
    auto put = [&](char c) {
        if (out < outlen - 1)
            outbuf[out++] = c;
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(string);
    while (*p != '\0') {
        int k = 0;
        unsigned long bits = 0;
        for (; k < 3 && p[k] != '\0'; k++)
            bits |= static_cast<unsigned long>(p[k]) << (16 - 8 * k);
        for (int i = 0; i <= k; i++)
            put(B64[(bits >> (18 - 6 * i)) & 0x3F]);
        for (int i = k; i < 3; i++)
            put('=');
        p += k;
    }
    if (outlen > 0)
        outbuf[out] = '\0';
}
