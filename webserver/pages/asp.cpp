// Server pages: the text outside "<% %>" goes to the client as it stands,
// each block is evaluated where it stands, all blocks of a page in one engine
// instance (so variables set in one block are seen by the next).
//
// The page is read whole and scanned once; literal text is written in place
// from the buffer read. Blocks are cut out of that buffer in place too, so
// the scan never copies text. The text ends at its first zero byte: every
// step of the scan works on terminated strings.

#include "pages/asp.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

sym_fd_t websAspFunctions = -1;
int aspOpenCount = 0;

// A backslash directly followed by line ends joins the next line: it and the
// whole run of carriage returns and line feeds after it become one blank.
void joinContinuedLines(char *block)
{
    char *out = block;
    for (const char *in = block; *in != '\0';) {
        if (in[0] == '\\' && (in[1] == '\r' || in[1] == '\n')) {
            *out++ = ' ';
            in++;
            while (*in == '\r' || *in == '\n')
                in++;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// The failing block's error, written into the page, which then ends: what
// follows the block is not sent.
void writeBlockError(webs_t wp, const char *block, const char *errText)
{
    if (errText != nullptr) {
        websWrite(wp, "<h2><b>ASP Error: %s</b></h2>\n", errText);
        websWrite(wp, "<pre>%s</pre>", block);
    } else {
        websWrite(wp, "<h2><b>ASP Error</b></h2>\n%s\n", block);
    }
    websWrite(wp, "</body></html>\n");
}

// Reads the open page whole into *rbuf, terminated. 0, or -1 when the
// request was answered with an error.
int readPage(webs_t wp, const char *lpath, char **rbuf)
{
    websStatType sbuf{};
    if (websPageStat(wp, lpath, websGetRequestPath(wp), &sbuf) < 0) {
        websError(wp, 200, "Can't stat %s", lpath);
        return -1;
    }
    // The block allocator counts in int; a page that does not fit is as
    // unservable as one memory cannot hold.
    if (sbuf.size >= static_cast<unsigned long>(INT_MAX)) {
        websError(wp, 200, "Can't get memory");
        return -1;
    }
    int size = static_cast<int>(sbuf.size);
    *rbuf = static_cast<char *>(balloc(size + 1));
    if (*rbuf == nullptr) {
        websError(wp, 200, "Can't get memory");
        return -1;
    }
    int got = 0;
    while (got < size) {
        int n = websPageReadData(wp, *rbuf + got, size - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got < size) {
        websError(wp, 200, "Cant read %s", lpath);
        return -1;
    }
    (*rbuf)[size] = '\0';
    websPageClose(wp);
    return 0;
}

// The scan over the page's text, in instance eid; websAspRequest's result.
int renderPage(webs_t wp, const char *lpath, char *text, int eid)
{
    char *cp = text;
    while (*cp != '\0') {
        char *start = std::strstr(cp, "<%");
        if (start == nullptr)
            break;
        websWriteBlock(wp, cp, static_cast<int>(start - cp));

        char *block = skipWhite(start + 2);
        if (char *attr = strtokcmp(block, "language"); attr != nullptr) {
            if (char *script = strtokcmp(attr, "=javascript"); script != nullptr)
                block = script;
        }
        char *end = std::strstr(block, "%>");
        if (end == nullptr) {
            websError(wp, 200, "Unterminated script in %s: \n", lpath);
            return -1;
        }
        *end = '\0';
        cp = end + 2;

        block = skipWhite(block);
        joinContinuedLines(block);
        if (*block == '\0')
            continue;

        char *errText = nullptr;
        int rc = scriptEval(SCRIPT_KIND_EJ, block, &errText, eid);
        // A page function may have finished the request (an error page, a
        // redirect); the record is gone then, whatever the block's outcome.
        if (!websValid(wp)) {
            bfreeSafe(errText);
            return -1;
        }
        if (rc < 0) {
            writeBlockError(wp, block, errText);
            bfreeSafe(errText);
            return 0;
        }
        bfreeSafe(errText);
    }
    if (*cp != '\0')
        websWriteBlock(wp, cp, static_cast<int>(std::strlen(cp)));
    return 0;
}

} // namespace

int websAspOpen()
{
    if (++aspOpenCount == 1) {
        websAspFunctions = symOpen(128);
        websAspDefine("write", websAspWrite);
        websAspDefine("escapeHtml", websAspEscapeHtml);
    }
    return 0;
}

void websAspClose()
{
    if (--aspOpenCount <= 0) {
        if (websAspFunctions != -1) {
            symClose(websAspFunctions);
            websAspFunctions = -1;
        }
        aspOpenCount = 0;
    }
}

int websAspDefine(const char *name, websAspFunc_t fn)
{
    if (websAspFunctions == -1)
        return -1;
    return ejSetGlobalFunctionDirect(websAspFunctions, name, fn);
}

int websAspRequest(webs_t wp, const char *lpath)
{
    // The document handler has sent the status line and headers; an error
    // answered from here adds only its text.
    wp->flags |= REQF_HEADERS_SENT;

    char *rbuf = nullptr;
    int rc = -1;
    websEnsureVars(wp); // the engine's variables are the request's
    int eid = ejOpenEngine(wp->cgiVars, websAspFunctions);
    if (eid < 0) {
        websError(wp, 200, "Can't create Calvarin engine");
    } else {
        ejSetUserHandle(eid, reinterpret_cast<intptr_t>(wp));
        if (readPage(wp, lpath, &rbuf) == 0)
            rc = renderPage(wp, lpath, rbuf, eid);
    }

    if (websValid(wp))
        websPageClose(wp);
    if (eid >= 0)
        ejCloseEngine(eid);
    bfreeSafe(rbuf);
    return rc;
}

int websAspWrite(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    for (int i = 0; i < argc; i++) {
        if (i > 0 && websWriteBlock(wp, " ", 1) < 0)
            return -1;
        int len = static_cast<int>(std::strlen(argv[i]));
        if (websWriteBlock(wp, argv[i], len) < 0)
            return -1;
    }
    return 0;
}

int websAspEscapeHtml(int eid, intptr_t handle, int argc, char **argv)
{
    (void)handle;
    char *escaped = websEscapeHtml(argc > 0 ? argv[0] : "");
    if (escaped == nullptr) {
        if (ej_t *ep = ejPtr(eid); ep != nullptr)
            ejError(ep, "escapeHtml: out of memory");
        return -1;
    }
    ejSetResult(eid, escaped);
    bfree(escaped);
    return 0;
}

char *strtokcmp(char *s, const char *w)
{
    s = skipWhite(s);
    if (s == nullptr)
        return nullptr;
    size_t len = std::strlen(w);
    for (size_t i = 0; i < len; i++) {
        // A shorter s fails here at its terminator, never reading past it.
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(w[i])))
            return nullptr;
    }
    return s + len;
}

char *skipWhite(char *s)
{
    if (s == nullptr)
        return nullptr;
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s)))
        s++;
    return s;
}
