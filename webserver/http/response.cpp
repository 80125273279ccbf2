// Answering a request: the standard response header, error pages,
// redirects, the status texts, formatted and block output, and websDone,
// the one way a request ends.
//
// Output is queued on the connection and sent as the peer takes it, never
// waited for: what a slow peer has not taken yet stays queued (up to the
// connection's output bound), and a finished request's last output is sent
// from the event loop, so one client that stops reading never holds up the
// others.

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <string>

#include "http/webs.h"

const websErrorType websErrors[] = {
    {200, "Data follows"},
    {204, "No Content"},
    {301, "Redirect"},
    {302, "Redirect"},
    {304, "User local copy"},
    {400, "Page not found"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Site or Page Not Found"},
    {405, "Access Denied"},
    {408, "Request Timeout"},
    {413, "Request Entity Too Large"},
    {500, "Web Error"},
    {501, "Not Implemented"},
    {503, "Site Temporarily Unavailable. Try again."},
    {0, nullptr},
};

namespace {

constexpr int WRITE_MAX = 1000;
constexpr int REDIRECT_MAX = 4176;

// Formats like fmtValloc, but escapes the text of every %s argument: the
// format is the caller's own HTML, the strings are usually request text.
char *formatEscaped(int max, const char *fmt, va_list args)
{
    char *out = nullptr;
    int msize = -1;
    const char *p = fmt;
    while (*p != '\0') {
        const char *start = p;
        if (*p != '%') {
            while (*p != '\0' && *p != '%')
                p++;
            char *lit = ballocAscToUni(start, static_cast<int>(p - start));
            if (lit != nullptr) {
                msize = fmtRealloc(&out, max, msize, "%s", lit);
                bfree(lit);
            }
            continue;
        }
        // One conversion: flags, width, precision, length, conversion.
        p++;
        int stars[2];
        int nstars = 0;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr)
            p++;
        // A width or precision: a "*" (taken from the arguments) or digits.
        auto number = [&] {
            if (*p == '*') {
                stars[nstars++] = va_arg(args, int);
                p++;
            }
            while (*p >= '0' && *p <= '9')
                p++;
        };
        number();
        if (*p == '.') {
            p++;
            number();
        }
        if (*p == 'h' || *p == 'l')
            p++;
        if (*p == '\0')
            break; // a "%" that ends the format ends the formatting
        char conv = *p++;
        char spec[32];
        int speclen = static_cast<int>(p - start);
        if (speclen >= static_cast<int>(sizeof spec))
            continue;
        std::memcpy(spec, start, static_cast<size_t>(speclen));
        spec[speclen] = '\0';
        char *piece = nullptr;
        auto emit = [&](auto arg) {
            if (nstars == 2)
                fmtAlloc(&piece, max, spec, stars[0], stars[1], arg);
            else if (nstars == 1)
                fmtAlloc(&piece, max, spec, stars[0], arg);
            else
                fmtAlloc(&piece, max, spec, arg);
        };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"
        switch (conv) {
        case 'd':
        case 'i':
        case 'c':
            emit(va_arg(args, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            emit(va_arg(args, unsigned));
            break;
        case 'p':
            emit(va_arg(args, void *));
            break;
        case 's':
        case 'S': {
            const char *s = va_arg(args, const char *);
            char *esc = websEscapeHtml(s);
            emit(static_cast<const char *>(esc));
            bfreeSafe(esc);
            break;
        }
        case 'n':
            (void)va_arg(args, void *); // writes nothing back here
            break;
        case '%':
            piece = bstrdup("%");
            break;
        default:
            piece = ballocAscToUni(&conv, 1);
            break;
        }
#pragma GCC diagnostic pop
        if (piece != nullptr) {
            msize = fmtRealloc(&out, max, msize, "%s", piece);
            bfree(piece);
        }
    }
    if (out == nullptr)
        fmtAlloc(&out, max, "%s", "");
    return out;
}

} // namespace

// A Host value names a host (a DNS name, an IPv4 address or a bracketed
// IPv6 literal) and at most a port; anything else is no host of ours and
// must not reach a header line.
bool websHostAndPortValid(const char *value, size_t len)
{
    const char *end = value + len;
    const char *p = value;
    if (*p == '[') {
        p++;
        while (p < end && (std::isxdigit(static_cast<unsigned char>(*p)) || *p == ':' || *p == '.'))
            p++;
        if (p == end || *p != ']' || p == value + 1)
            return false;
        p++;
    } else {
        while (p < end && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' ||
                           *p == '.' || *p == '_'))
            p++;
        if (p == value)
            return false;
    }
    if (p == end)
        return true;
    if (*p++ != ':')
        return false;
    long port = 0;
    int digits = 0;
    for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); p++) {
        port = port * 10 + (*p - '0');
        if (++digits > 5)
            return false;
    }
    return p == end && port <= 65535;
}

namespace {

// Collects output of a held answer; false when it would pass the bound.
bool holdOutput(webs_t wp, const char *buf, int nChars)
{
    if (wp->heldLen + static_cast<long>(nChars) > WEBS_HOLD_MAX)
        return false;
    if (wp->heldLen + nChars > wp->heldCap) {
        int cap = wp->heldCap > 0 ? wp->heldCap : 2048;
        while (cap < wp->heldLen + nChars)
            cap *= 2;
        char *bigger = static_cast<char *>(brealloc(wp->held, cap));
        if (bigger == nullptr)
            return false;
        wp->held = bigger;
        wp->heldCap = cap;
    }
    std::memcpy(wp->held + wp->heldLen, buf, static_cast<size_t>(nChars));
    wp->heldLen += nChars;
    return true;
}

// Sends the held answer and ends holding. complete: the answer is whole,
// so its length is known. The header (whoever wrote it, with CR/LF or
// bare LF line ends) gets the lines of a keep-alive server before its
// blank line: the Content-length when it has none, and the Connection
// line. True when the connection may carry a further request.
bool releaseHeld(webs_t wp, bool complete)
{
    wp->keep &= ~KEEP_HOLD;
    if (!complete)
        wp->keep &= ~KEEP_WANTED;
    const char *h = wp->held;
    int len = wp->heldLen;
    int blank = -1; // offset of the blank line that ends the header
    for (int i = 0; i + 1 < len; i++) {
        if (h[i] != '\n')
            continue;
        if (h[i + 1] == '\n') {
            blank = i + 1;
            break;
        }
        if (i + 2 < len && h[i + 1] == '\r' && h[i + 2] == '\n') {
            blank = i + 1;
            break;
        }
    }
    if (blank < 0) {
        wp->keep &= ~KEEP_WANTED; // no header of ours to frame it: it closes
        if (len > 0)
            (void)websWriteBlock(wp, h, len);
        return false;
    }
    int bodyStart = blank + (h[blank] == '\r' ? 2 : 1);
    bool hasLength = false;
    for (int i = 0; i + 16 <= blank; i++) {
        if ((i == 0 || h[i - 1] == '\n') && strncasecmp(h + i, "content-length:", 15) == 0) {
            hasLength = true;
            break;
        }
    }
    if (!hasLength && !complete)
        wp->keep &= ~KEEP_WANTED;
    char extra[96];
    int elen = 0;
    if (!hasLength && complete) {
        char digits[16];
        stritoa(len - bodyStart, digits, sizeof digits);
        elen = fmtStatic(extra, sizeof extra, "Content-length: %s\r\n", digits);
    }
    const char *conn = websKeepAliveHeader(wp);
    size_t clen = std::strlen(conn);
    std::memcpy(extra + elen, conn, clen);
    elen += static_cast<int>(clen);
    if (websWriteBlock(wp, h, blank) < 0 || websWriteBlock(wp, extra, elen) < 0 ||
        websWriteBlock(wp, h + blank, len - blank) < 0)
        return false;
    return (wp->keep & KEEP_WANTED) != 0;
}

} // namespace

char *websEscapeHtml(const char *text)
{
    if (text == nullptr)
        return nullptr;
    // Extra bytes each character's entity takes over the character itself;
    // 0 for the characters that stand as they are. One table look-up per
    // byte measures the text, and most texts need no entity at all.
    static constexpr struct Growth {
        unsigned char extra[256];
        constexpr Growth() : extra{}
        {
            extra[static_cast<unsigned char>('<')] = 3;  // &lt;
            extra[static_cast<unsigned char>('>')] = 3;  // &gt;
            extra[static_cast<unsigned char>('&')] = 4;  // &amp;
            extra[static_cast<unsigned char>('"')] = 5;  // &quot;
            extra[static_cast<unsigned char>('\'')] = 4; // &#39;
        }
    } growth;
    size_t len = 0;
    size_t extra = 0;
    for (const char *p = text; *p != '\0'; p++, len++)
        extra += growth.extra[static_cast<unsigned char>(*p)];
    char *out = static_cast<char *>(balloc(static_cast<int>(len + extra) + 1));
    if (out == nullptr)
        return nullptr;
    if (extra == 0) {
        std::memcpy(out, text, len + 1);
        return out;
    }
    char *op = out;
    for (const char *p = text; *p != '\0'; p++) {
        const char *e;
        switch (*p) {
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        case '&': e = "&amp;"; break;
        case '"': e = "&quot;"; break;
        case '\'': e = "&#39;"; break;
        default: *op++ = *p; continue;
        }
        size_t l = std::strlen(e);
        std::memcpy(op, e, l);
        op += l;
    }
    *op = '\0';
    return out;
}

const char *websErrorMsg(int code)
{
    for (const websErrorType *ep = websErrors; ep->code != 0; ep++) {
        if (ep->code == code)
            return ep->msg;
    }
    return "";
}

namespace {

void respond(webs_t wp, int code, const char *type, const char *message, const char *redirect);

} // namespace

void websResponse(webs_t wp, int code, const char *message, const char *redirect)
{
    respond(wp, code, "text/html", message, redirect);
}

namespace {

void respond(webs_t wp, int code, const char *type, const char *message, const char *redirect)
{
    if (!(wp->flags & REQF_HEADERS_SENT)) {
        wp->flags |= REQF_HEADERS_SENT;
        websWrite(wp, redirect != nullptr ? "HTTP/1.0 %d %s\r\n" : "HTTP/1.1 %d %s\r\n", code,
                  websErrorMsg(code));
        websWrite(wp, "Server: %s\r\n", WEBS_NAME);
        char *date = websGetDateString(nullptr);
        if (date != nullptr) {
            websWrite(wp, "Date: %s\r\n", date);
            bfree(date);
        }
        // The agent answers 405 only to a GET of a form that changes
        // something, and those take POST alone.
        if (code == 405)
            websWrite(wp, "Allow: POST\r\n");
        if (code == 401) {
            char *nonce = nullptr, *opaque = nullptr;
            if (wp->flags & REQF_AUTH_DIGEST) {
                nonce = websCalcNonce(wp);
                opaque = websCalcOpaque(wp);
            }
            if (nonce != nullptr && opaque != nullptr) {
                websWrite(wp,
                          "WWW-Authenticate: Digest realm=\"%s\", domain=\"%s\",qop=\"%s\", "
                          "nonce=\"%s\", opaque=\"%s\",algorithm=\"%s\", stale=\"%s\"\r\n",
                          websGetRealm(), websGetRequestHostUrl(wp), "auth", nonce, opaque, "MD5",
                          (wp->flags & REQF_AUTH_STALE) ? "TRUE" : "FALSE");
            } else {
                websWrite(wp, "WWW-Authenticate: Basic realm=\"%s\"\r\n", websGetRealm());
            }
            bfreeSafe(nonce);
            bfreeSafe(opaque);
        }
        websWrite(wp, "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
        websWrite(wp, "Content-Type: %s\r\n", type);
        if (redirect != nullptr) {
            // Written whole: a cut Location line would lose its line end.
            websWrite(wp, "Location: ");
            websWriteBlock(wp, redirect, static_cast<int>(std::strlen(redirect)));
            websWrite(wp, "\r\n");
        }
        websWrite(wp, "\r\n");
    }
    if (!(wp->flags & REQF_HEAD) && message != nullptr && *message != '\0') {
        websWriteBlock(wp, message, static_cast<int>(std::strlen(message)));
        websWrite(wp, "\r\n");
    }
    websDone(wp, code);
}

// A JSON string of text: quote, backslash and control characters escaped.
std::string jsonString(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

// A client of the machine-readable URLs reads JSON, also when refused.
bool wantsJson(webs_t wp)
{
    const char *accept = websGetVar(wp, "HTTP_ACCEPT", nullptr);
    const char *path = websGetRequestPath(wp);
    return (accept != nullptr && std::strstr(accept, "application/json") != nullptr) ||
           (path != nullptr && std::strncmp(path, "/api/", 5) == 0);
}

} // namespace

void websAuthError(webs_t wp, int code, const char *message)
{
    if (!wantsJson(wp)) {
        websError(wp, code, "%s", message);
        return;
    }
    websStats.errors++;
    std::string body = "{\"error\": " + jsonString(message) + "}";
    respond(wp, code, "application/json", body.c_str(), nullptr);
}

void websError(webs_t wp, int code, const char *fmt, ...)
{
    websStats.errors++;
    va_list args;
    va_start(args, fmt);
    char *userMsg = formatEscaped(WRITE_MAX, fmt, args);
    va_end(args);
    char *url = websEscapeHtml(wp->url);
    char *page = nullptr;
    fmtAlloc(&page, WRITE_MAX,
             "<html><head><title>Document Error: %s</title></head>\r\n"
             "\t\t<body><h2>Access Error: %s</h2>\r\n"
             "\t\twhen trying to obtain <b>%s</b><br><p>%s</p></body></html>\r\n",
             websErrorMsg(code), websErrorMsg(code), url, userMsg);
    websResponse(wp, code, page, nullptr);
    bfreeSafe(page);
    bfreeSafe(url);
    bfreeSafe(userMsg);
}

void websRedirect(webs_t wp, const char *url)
{
    websStats.redirects++;
    char *absolute = nullptr;
    if (std::strstr(url, "http://") == nullptr && std::strstr(url, "https://") == nullptr) {
        if (*url == '/')
            url++;
        // The blanks that may follow a header value are not part of it.
        const char *host = websGetVar(wp, "HTTP_HOST", nullptr);
        size_t hostLen = host != nullptr ? std::strlen(host) : 0;
        while (hostLen > 0 && (host[hostLen - 1] == ' ' || host[hostLen - 1] == '\t'))
            hostLen--;
        if (host == nullptr || !websHostAndPortValid(host, hostLen)) {
            host = websGetRequestHostUrl(wp);
            hostLen = host != nullptr ? std::strlen(host) : 0;
        }
        fmtAlloc(&absolute, REDIRECT_MAX, "%s://%.*s/%s", websGetRequestScheme(wp),
                 static_cast<int>(hostLen), host != nullptr ? host : "", url);
        url = absolute != nullptr ? absolute : url;
    }
    // The URL goes into a header line: no control character may reach it.
    char *location = websUrlEscape(url, "");
    if (location == nullptr) {
        bfreeSafe(absolute);
        websError(wp, 503, "Insufficient memory");
        return;
    }
    url = location;
    char *escaped = websEscapeHtml(url);
    char *page = nullptr;
    fmtAlloc(&page, REDIRECT_MAX,
             "<html><head></head><body>\r\n"
             "\t\tThis document has moved to a new <a href=\"%s\">location</a>.\r\n"
             "\t\tPlease update your documents to reflect the new location.\r\n"
             "\t\t</body></html>\r\n",
             escaped);
    websResponse(wp, 302, page, url);
    bfreeSafe(page);
    bfreeSafe(escaped);
    bfreeSafe(location);
    bfreeSafe(absolute);
}

int websWrite(webs_t wp, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *buf = nullptr;
    int len = fmtValloc(&buf, WRITE_MAX, fmt, args);
    va_end(args);
    if (buf == nullptr)
        return 0;
    int rc = websWriteBlock(wp, buf, len);
    bfree(buf);
    return rc;
}

int websWriteBlock(webs_t wp, const char *buf, int nChars)
{
    if (wp->keep & KEEP_HOLD) {
        if (holdOutput(wp, buf, nChars))
            return nChars;
        // Too long to hold: it goes out as it comes and ends the connection.
        releaseHeld(wp, false);
    }
    int done = socketWrite(wp->sid, buf, nChars);
    if (done < 0)
        return -1;
    if (done >= nChars)
        return nChars;
    // The peer takes less than the page writes. Nothing waits for it here,
    // on the loop's thread: the rest is queued for the loop to send, within
    // the connection's bound, past which this connection alone is dropped.
    long queued = socketOutputBuffered(wp->sid);
    long limit = websGetOutputLimit();
    if (queued < 0 || queued + (nChars - done) > limit) {
        trace(2, "webs: dropping a connection whose peer does not take its output\n");
        socketSetMode(wp->sid, socketGetMode(wp->sid) | SOCK_WRITE_FAILED);
        errno = ENOBUFS;
        return -1;
    }
    socketSetOutputLimit(wp->sid, limit > INT_MAX - 1 ? INT_MAX - 1 : static_cast<int>(limit) + 1);
    int n = socketWrite(wp->sid, buf + done, nChars - done);
    if (n < 0)
        return -1;
    if (done + n < nChars) {
        socketSetMode(wp->sid, socketGetMode(wp->sid) | SOCK_WRITE_FAILED);
        errno = ENOMEM;
        return -1;
    }
    return nChars;
}

int websWriteDataNonBlock(webs_t wp, const char *buf, int nChars)
{
    int n = socketWrite(wp->sid, buf, nChars);
    if (socketFlush(wp->sid) < 0)
        return -1;
    return n;
}

void websDone(webs_t wp, int code)
{
    // A request answered before its handler ran was refused, and may leave
    // body bytes unread: they must never be taken for the next request.
    if (wp->state != REQS_PROCESSING)
        wp->keep &= ~KEEP_WANTED;
    bool keep = (wp->keep & KEEP_WANTED) != 0;
    if (wp->keep & KEEP_HOLD)
        keep = releaseHeld(wp, code != 0);
    socketDeleteHandler(wp->sid);
    websPageClose(wp);
    if (keep && code != 0 && websKeepConnection(wp))
        return; // wp, emptied, waits for the next request, with the time-out
    websTimeoutCancel(wp);
    // The rest of the answer goes out from the event loop; the record is
    // gone from here on.
    socketCloseWhenSent(wp->sid, WEBS_CLOSE_MS);
    websFree(wp);
}
