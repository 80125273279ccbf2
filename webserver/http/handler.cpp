// The URL handler chain: one table of handlers, each registered for a URL
// prefix, kept sorted so that "first" handlers (security) run before all
// others, "last" ones (the document handler) after all others, and a longer
// prefix before a shorter one it begins with. Every complete request is
// offered to the matching handlers in that order until one takes it.
//
// Also what the families above the server register for it to call: the
// page processor, the form table's life and the CGI body file. They are
// kept here, beside the chain they resemble, so that no file of the server
// names a library above it.

#include <cstdlib>
#include <cstring>

#include "http/tls.h"
#include "http/webs.h"

namespace {

websUrlHandlerType *websUrlHandler = nullptr;
int websUrlHandlerMax = 0;
int urlHandlerOpenCount = 0;

websPageFamily pageFamily {};
websFormFamily formFamily {};
char *(*cgiBodyFile)() = nullptr;

} // namespace

void websPageFamilyDefine(const websPageFamily &family)
{
    pageFamily = family;
}

void websFormFamilyDefine(const websFormFamily &family)
{
    formFamily = family;
}

void websCgiBodyFileDefine(char *(*make)())
{
    cgiBodyFile = make;
}

const websPageFamily *websGetPageFamily()
{
    return pageFamily.request != nullptr ? &pageFamily : nullptr;
}

const websFormFamily *websGetFormFamily()
{
    return formFamily.open != nullptr ? &formFamily : nullptr;
}

char *websMakeCgiBodyFile()
{
    return cgiBodyFile != nullptr ? cgiBodyFile() : nullptr;
}

int websUrlHandlerOpen()
{
    if (++urlHandlerOpenCount == 1) {
        if (pageFamily.open != nullptr)
            pageFamily.open();
        websUrlHandler = nullptr;
        websUrlHandlerMax = 0;
    }
    return 0;
}

void websUrlHandlerClose()
{
    if (--urlHandlerOpenCount > 0)
        return;
    if (pageFamily.close != nullptr)
        pageFamily.close();
    for (int i = 0; i < websUrlHandlerMax; i++) {
        bfreeSafe(websUrlHandler[i].urlPrefix);
        bfreeSafe(websUrlHandler[i].webDir);
    }
    bfreeSafe(websUrlHandler);
    websUrlHandler = nullptr;
    websUrlHandlerMax = 0;
    urlHandlerOpenCount = 0;
}

int websUrlHandlerDefine(const char *urlPrefix, const char *webDir, int arg,
                         websUrlHandler_t handler, int flags)
{
    int n = websUrlHandlerMax + 1;
    auto *table = static_cast<websUrlHandlerType *>(
        brealloc(websUrlHandler, n * static_cast<int>(sizeof(websUrlHandlerType))));
    if (table == nullptr)
        return -1;
    websUrlHandler = table;
    websUrlHandlerType *e = &table[websUrlHandlerMax];
    std::memset(e, 0, sizeof *e);
    e->urlPrefix = bstrdup(urlPrefix != nullptr ? urlPrefix : "");
    e->len = static_cast<int>(std::strlen(e->urlPrefix));
    e->webDir = bstrdup(webDir != nullptr ? webDir : "");
    e->handler = handler;
    e->arg = arg;
    e->flags = flags;
    websUrlHandlerMax = n;
    std::qsort(websUrlHandler, static_cast<size_t>(websUrlHandlerMax), sizeof(websUrlHandlerType),
               websUrlHandlerSort);
    return 0;
}

int websUrlHandlerDelete(websUrlHandler_t handler)
{
    for (int i = 0; i < websUrlHandlerMax; i++) {
        if (websUrlHandler[i].handler == handler) {
            websUrlHandler[i].handler = nullptr;
            return 0;
        }
    }
    return -1;
}

int websUrlHandlerSort(const void *p1, const void *p2)
{
    auto *a = static_cast<const websUrlHandlerType *>(p1);
    auto *b = static_cast<const websUrlHandlerType *>(p2);
    if ((a->flags & UH_FIRST) || (b->flags & UH_LAST))
        return -1;
    if ((b->flags & UH_FIRST) || (a->flags & UH_LAST))
        return 1;
    return -std::strcmp(a->urlPrefix, b->urlPrefix);
}

int websUrlHandlerRequest(webs_t wp)
{
    socketDeleteHandler(wp->sid);
    socketSetWaiting(wp->sid, false); // read whole: it is served, not waiting
    wp->state = REQS_PROCESSING;
    websStats.handlerHits++;
    websSetRequestPath(wp, websGetDefaultDir(), nullptr);
    // A path as the request was read has no run of "/" left to condense.
    if (!wp->pathResolved)
        websCondenseMultipleChars(wp->path, '/');
    websCondenseMultipleChars(wp->url, '/');
    if (websHttpsOnlyRedirect(wp))
        return 1;

    bool envSet = false;
    for (int i = 0; i < websUrlHandlerMax; i++) {
        websUrlHandlerType *e = &websUrlHandler[i];
        const char *path = websGetRequestPath(wp);
        if (e->handler == nullptr || !strStartsWith(path, e->urlPrefix, static_cast<size_t>(e->len)))
            continue;
        if (!envSet) {
            websSetEnv(wp);
            envSet = true;
        }
        // A handler may define further handlers and so move the table; the
        // strings of an entry stay where they are.
        char *prefix = e->urlPrefix;
        unsigned serial = wp->serial;
        int rc = e->handler(wp, prefix, e->webDir, e->arg, wp->url, websGetRequestPath(wp),
                            wp->query);
        if (rc == 0 && !websStillSame(wp, serial)) {
            trace(0, "webs: handler %s called websDone, but didn't return 1\n", prefix);
            rc = 1;
        }
        if (rc != 0)
            return 1;
    }
    websError(wp, 200, "No handler for this URL %s", wp->url);
    return 0;
}

int websPublish(const char *urlPrefix, const char *path)
{
    return websUrlHandlerDefine(urlPrefix, path, 0, websPublishHandler, 0);
}

char *websGetPublishDir(const char *path, char **urlPrefix)
{
    for (int i = 0; i < websUrlHandlerMax; i++) {
        websUrlHandlerType *e = &websUrlHandler[i];
        if (e->handler == nullptr || e->len == 0)
            continue;
        if (std::strncmp(e->urlPrefix, path, e->len) == 0) {
            if (urlPrefix != nullptr)
                *urlPrefix = e->urlPrefix;
            return e->webDir;
        }
    }
    return nullptr;
}

int websPublishHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                       char *query)
{
    (void)arg;
    (void)url;
    (void)query;
    size_t len = std::strlen(urlPrefix);
    const char *rest = std::strlen(path) >= len ? path + len : "";
    // path may be the record's own string, which the setter replaces.
    char *copy = bstrdup(rest);
    websSetRequestPath(wp, webDir, copy);
    bfreeSafe(copy);
    return 0;
}

char *websCondenseMultipleChars(char *str, int cc)
{
    if (str == nullptr)
        return nullptr;
    // Most strings have no run at all: find the first, hopping from one cc
    // to the next, and rewrite only from there.
    char *src = str;
    if (cc > 0 && cc < 128) {
        while ((src = std::strchr(src, cc)) != nullptr && src[1] != cc)
            src++;
        if (src == nullptr)
            return str;
    }
    char *dst = src;
    while (*src != '\0') {
        if (*src == cc && src[1] == cc) {
            src++;
            continue;
        }
        *dst++ = *src++;
    }
    *dst = '\0';
    return str;
}
