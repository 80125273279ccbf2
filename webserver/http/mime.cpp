// MIME types: the extension table loaded into the server's websMime table
// when the server opens, and the type of a URL or a resolved path.

#include <cstring>

#include "http/webs.h"

// Both lookups reduce their input to an extension and pass it to storeType, which searches
// websMime in lower case and copies the type found, or text/plain, into the caller's buffer.
const websMimeType websMimeList[] = {
    {"application/java", ".class"},
    {"application/java", ".jar"},
    {"text/html", ".asp"},
    {"text/html", ".htm"},
    {"text/html", ".html"},
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"text/css", ".css"},
    {"text/javascript", ".js"},
    {"text/plain", ".txt"},
    {nullptr, nullptr},
};

namespace {

constexpr const char *DEFAULT_TYPE = "text/plain";

char *storeType(const char *ext, char *buf, int charCnt)
{
    if (charCnt <= 0)
        return buf;
    // The table holds only websMimeList, whichever time it was opened: the
    // type found for an extension stays the same while it is open, so the
    // last extension asked (as given) and its type are kept.
    static char lastExt[16];
    static const char *lastType = nullptr;
    const char *type = DEFAULT_TYPE;
    if (websMime >= 0 && lastType != nullptr && std::strcmp(ext, lastExt) == 0) {
        type = lastType;
    } else {
        char lower[64];
        size_t len = std::strlen(ext);
        if (len < sizeof lower) {
            std::memcpy(lower, ext, len + 1);
            strlower(lower);
            sym_t *sp = symLookup(websMime, lower);
            if (sp != nullptr && sp->content.value.string != nullptr)
                type = sp->content.value.string;
        }
        if (websMime >= 0 && len < sizeof lastExt) {
            std::memcpy(lastExt, ext, len + 1);
            lastType = type;
        }
    }
    size_t n = strnlen(type, static_cast<size_t>(charCnt - 1));
    std::memcpy(buf, type, n);
    buf[n] = '\0';
    return buf;
}

} // namespace

char *websUrlType(const char *url, char *buf, int charCnt)
{
    char *ubuf = nullptr, *ext = nullptr;
    if (url == nullptr || *url == '\0' ||
        websUrlParse(url, &ubuf, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ext) < 0)
        return storeType("", buf, charCnt);
    storeType(ext, buf, charCnt);
    bfree(ubuf);
    return buf;
}

char *websPathType(const char *path, char *buf, int charCnt)
{
    const char *dot = path != nullptr ? std::strrchr(path, '.') : nullptr;
    // A slash after the last dot means the dot belongs to a directory: "/a.b/readme" yields
    // ".b/readme", so htmExt is used, as for a null path.
    if (dot == nullptr || std::strchr(dot, '/') != nullptr)
        dot = htmExt;
    return storeType(dot, buf, charCnt);
}
