// URLs: splitting a request URL into its parts with fixed defaults, and
// resolving a request path into the one path that every handler sees and
// the document handler serves.
//
// Splitting decodes nothing. Resolving decodes the path exactly once, so an
// encoded ".." or "/" counts as such, while "%252e" stays the literal
// "%2e" and is never decoded a second time.

#include <climits>
#include <cstring>

#include "http/webs.h"

const char *htmExt = ".htm";

int websUrlParse(const char *url, char **pbuf, char **phost, char **ppath, char **pport,
                 char **pquery, char **pproto, char **ptag, char **pext)
{
    size_t ulen = std::strlen(url);
    if (ulen > (1u << 28))
        return -1;
    // The copy of the URL, then room for a copy of the host, then an 11-byte
    // area for the port text.
    int len = static_cast<int>(ulen) * 2 + 13;
    char *buf = static_cast<char *>(balloc(len));
    if (buf == nullptr)
        return -1;
    std::memcpy(buf, url, ulen + 1);
    char *hostbuf = buf + ulen + 1;
    char *portbuf = buf + len - 11;
    int defaultPort = websGetPort();
    if (defaultPort >= 0 && defaultPort <= 999999999) {
        // Every request passes here: the digits directly, not through fmt.
        char digits[10];
        int nd = 0;
        unsigned v = static_cast<unsigned>(defaultPort);
        do {
            digits[nd++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = 0; i < nd; i++)
            portbuf[i] = digits[nd - 1 - i];
        portbuf[nd] = '\0';
    } else {
        fmtStatic(portbuf, 11, "%d", defaultPort);
    }

    char *host = const_cast<char *>("localhost");
    char *port = portbuf;
    char *path = const_cast<char *>("/");
    char *proto = const_cast<char *>("http");
    char *query = const_cast<char *>("");
    char *ext = const_cast<char *>(htmExt);
    char *cp = buf;

    if (std::strncmp(cp, "http://", 7) == 0) {
        cp[4] = '\0';
        proto = cp;
        host = cp + 7;
        cp = host;
        for (char *h = host; *h != '\0' && *h != '/'; h++) {
            if (*h == ':') {
                *h = '\0';
                port = h + 1;
                cp = port;
            }
        }
        char *slash = std::strchr(cp, '/');
        if (slash != nullptr) {
            *slash = '\0';
            size_t hlen = strnlen(host, ulen);
            std::memmove(hostbuf, host, hlen);
            hostbuf[hlen] = '\0';
            host = hostbuf;
            if (port != portbuf) {
                size_t plen = strnlen(port, 10);
                std::memmove(portbuf, port, plen);
                portbuf[plen] = '\0';
                port = portbuf;
            }
            *slash = '/';
            path = slash;
            cp = slash;
        }
    } else {
        path = cp;
    }

    char *q = std::strchr(cp, '?');
    if (q != nullptr) {
        *q = '\0';
        path = cp;
        query = q + 1;
        cp = query;
    }
    char *anchor = std::strchr(cp, '#');
    if (anchor != nullptr) {
        *anchor = '\0';
        if (*query == '\0')
            path = cp;
    }
    if (pext != nullptr) {
        char *dot = std::strrchr(path, '.');
        if (dot != nullptr && std::strchr(dot, '/') == nullptr)
            ext = dot;
    }

    if (phost != nullptr)
        *phost = host;
    if (ppath != nullptr)
        *ppath = path;
    if (pport != nullptr)
        *pport = port;
    if (pquery != nullptr)
        *pquery = query;
    if (pproto != nullptr)
        *pproto = proto;
    if (ptag != nullptr)
        *ptag = const_cast<char *>("");
    if (pext != nullptr)
        *pext = ext;
    *pbuf = buf;
    return 0;
}

int websPathSegments(const char *path, websPathSegment (&kept)[WEBS_MAX_PATH_SEGMENTS],
                     size_t *keptLen, bool *endsInDot)
{
    int nkept = 0;
    size_t total = 0;
    bool dot = false;
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        const char *seg = p;
        while (*p != '\0' && *p != '/')
            p++;
        size_t len = static_cast<size_t>(p - seg);
        dot = false;
        if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            if (nkept > 0)
                total -= kept[--nkept].len + 1;
            dot = true;
        } else if (len == 1 && seg[0] == '.') {
            dot = true;
        } else {
            if (nkept >= WEBS_MAX_PATH_SEGMENTS)
                return -1;
            kept[nkept++] = {seg, len};
            total += len + 1;
        }
    }
    *keptLen = total;
    if (endsInDot != nullptr)
        *endsInDot = dot;
    return nkept;
}

namespace {

// Length of a path that already is its own normal form: "/" first, no
// '%' or '+' to decode, no empty, "." or ".." segment (no "//" and no "/."
// at all), within the segment cap. -1 for any other path.
long alreadyNormal(const char *p)
{
    if (*p != '/')
        return -1;
    int slashes = 0;
    const char *s = p;
    for (; *s != '\0'; s++) {
        char c = *s;
        if (c == '%' || c == '+')
            return -1;
        if (c == '/') {
            if (s[1] == '/' || s[1] == '.' || ++slashes > WEBS_MAX_PATH_SEGMENTS)
                return -1;
        }
    }
    return s - p < INT_MAX ? s - p : -1;
}

} // namespace

char *websNormalizePath(const char *rawPath)
{
    // Most request paths are plain ("/index.html"): one pass proves it.
    if (long n = alreadyNormal(rawPath); n >= 0) {
        auto *copy = static_cast<char *>(balloc(static_cast<int>(n) + 1));
        if (copy != nullptr)
            std::memcpy(copy, rawPath, static_cast<size_t>(n) + 1);
        return copy;
    }
    // A NUL byte would cut the path short of what the checks saw. It can
    // only be encoded from the first '%' or '+' on.
    const char *coded = std::strpbrk(rawPath, "%+");
    if (coded != nullptr && std::strstr(coded, "%00") != nullptr)
        return nullptr;
    size_t rawLen = std::strlen(rawPath);
    if (rawLen >= INT_MAX)
        return nullptr;
    // Decoding never lengthens: a short path is decoded on the stack. One
    // without a '%' or '+' decodes to itself.
    char small[512];
    char *copy = const_cast<char *>(rawPath);
    size_t decodedLen = rawLen;
    if (coded != nullptr) {
        copy = rawLen < sizeof small ? small : static_cast<char *>(balloc(static_cast<int>(rawLen) + 1));
        if (copy == nullptr)
            return nullptr;
        websDecodeUrl(copy, rawPath, static_cast<int>(rawLen));
        decodedLen = std::strlen(copy);
    }
    // An encoded slash at the end ends the path as a plain one does.
    bool endsInSlash = decodedLen > 0 && copy[decodedLen - 1] == '/';

    websPathSegment kept[WEBS_MAX_PATH_SEGMENTS];
    bool trailingSlash = false;
    size_t total = 0;
    int nkept = websPathSegments(copy, kept, &total, &trailingSlash);
    bool refused = nkept < 0;
    char *result = nullptr;
    if (!refused && nkept == 0) {
        // Only the root itself may resolve to nothing: "/..", "/." and
        // "a/.." name no document.
        if (*rawPath == '\0')
            result = bstrdup("");
        else if (std::strspn(rawPath, "/") == rawLen)
            result = bstrdup("/");
    } else if (!refused) {
        if (endsInSlash)
            trailingSlash = true;
        result = static_cast<char *>(balloc(static_cast<int>(total) + 2));
        if (result != nullptr) {
            char *op = result;
            for (int i = 0; i < nkept; i++) {
                *op++ = '/';
                std::memcpy(op, kept[i].text, kept[i].len);
                op += kept[i].len;
            }
            if (trailingSlash)
                *op++ = '/';
            *op = '\0';
        }
    }
    if (copy != small && copy != rawPath)
        bfree(copy);
    return result;
}

char *websUrlEscape(const char *text, const char *also)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto mustEscape = [also](unsigned char c) {
        return c <= ' ' || c >= 0x7F || (c != '\0' && std::strchr(also, c) != nullptr);
    };
    size_t len = 0;
    for (const char *p = text; *p != '\0'; p++)
        len += mustEscape(static_cast<unsigned char>(*p)) ? 3 : 1;
    if (len >= (1u << 28))
        return nullptr;
    char *out = static_cast<char *>(balloc(static_cast<int>(len) + 1));
    if (out == nullptr)
        return nullptr;
    char *op = out;
    for (const char *p = text; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (mustEscape(c)) {
            *op++ = '%';
            *op++ = hex[c >> 4];
            *op++ = hex[c & 0xF];
        } else {
            *op++ = *p;
        }
    }
    *op = '\0';
    return out;
}
