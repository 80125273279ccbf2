// Reading a request: the state machine driven by the connection's read
// events, the request line, the header lines (with Basic and Digest
// Authorization fields), the POST body, the request variables and URL
// decoding.
//
// A line or a body that is not complete in the input at hand is waited
// for; the request's time-out and the limits of webs.h bound the wait and
// the memory one client can take.

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "http/webs.h"

namespace {

// Body bytes taken per read; the bytes kept are the same for any size.
constexpr int BODY_BLOCK = 4096;
constexpr int BASIC_DECODE_MAX = 254;

// What most requests have in host, protocol and protoVersion: the record
// borrows these (SHARED_*) instead of copying them. Nobody writes into them.
char localHostText[] = "localhost";
char httpText[] = "http";
char http11Text[] = "HTTP/1.1";
char http10Text[] = "HTTP/1.0";

// version has len bytes (no 0 byte among them).
char *knownVersion(const char *version, size_t len)
{
    if (version == nullptr || len != 8 || std::memcmp(version, "HTTP/1.", 7) != 0)
        return nullptr;
    return version[7] == '1' ? http11Text : version[7] == '0' ? http10Text : nullptr;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The bytes that end a word of the request line (the method: NUL or a
// blank; the target and version: also a line feed) and a header name (also
// a colon): one look-up per byte in place of three or four tests.
constexpr unsigned char END_METHOD = 1, END_WORD = 2, END_NAME = 4;
constexpr std::array<unsigned char, 256> wordEnds = [] {
    std::array<unsigned char, 256> t {};
    for (unsigned char c : {'\0', ' ', '\t'})
        t[c] = END_METHOD | END_WORD | END_NAME;
    t['\n'] = END_WORD | END_NAME;
    t[':'] = END_NAME;
    return t;
}();

template <typename C> C *skipTo(C *p, unsigned char ends)
{
    while (!(wordEnds[static_cast<unsigned char>(*p)] & ends))
        p++;
    return p;
}

// value holds no NUL within len (a token, or a whole string), so the bounded
// copy takes all len bytes; lines are at most WEBS_MAX_LINE long.
void replaceField(char **field, const char *value, size_t len)
{
    char *copy = static_cast<char *>(balloc(static_cast<int>(len) + 1));
    if (copy != nullptr) {
        std::memcpy(copy, value, len);
        copy[len] = '\0';
    }
    bfreeSafe(*field);
    *field = copy;
}

void replaceField(char **field, const char *value)
{
    replaceField(field, value, std::strlen(value));
}

// A new string: a followed by sep (may be empty) and b; null on failure.
char *joinStrings(const char *a, const char *sep, const char *b)
{
    size_t la = std::strlen(a), ls = std::strlen(sep), lb = std::strlen(b);
    size_t total = la + ls + lb;
    if (total >= INT_MAX)
        return nullptr;
    char *s = static_cast<char *>(balloc(static_cast<int>(total) + 1));
    if (s == nullptr)
        return nullptr;
    std::memcpy(s, a, la);
    std::memcpy(s + la, sep, ls);
    std::memcpy(s + la + ls, b, lb);
    s[total] = '\0';
    return s;
}

// Digest credentials are auth-params: token BWS "=" BWS (token or
// quoted-string), separated by commas with optional blanks around them.
// Every value is kept whole, quoted-pair escapes undone, so a uri with a
// query or a realm with a blank reaches the check as the client hashed it.
// Parsing stops at the first malformed parameter; what came before stays.
bool isTokenChar(char c)
{
    return c > ' ' && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

void skipBlanks(const char *&p)
{
    while (isBlank(*p))
        p++;
}

void parseDigest(webs_t wp, const char *value)
{
    struct Field {
        const char *key;
        char *websRec::*field;
    };
    static constexpr Field fields[] = {
        {"username", &websRec::userName}, {"response", &websRec::digest},
        {"opaque", &websRec::opaque},     {"uri", &websRec::uri},
        {"realm", &websRec::realm},       {"nonce", &websRec::nonce},
        {"nc", &websRec::nc},             {"cnonce", &websRec::cnonce},
        {"qop", &websRec::qop},
    };
    const char *p = value;
    while (*p != '\0' && !isBlank(*p))
        p++; // the scheme word
    size_t cap = std::strlen(p) + 1;
    char *buf = static_cast<char *>(balloc(static_cast<int>(cap)));
    if (buf == nullptr)
        return;
    for (;;) {
        skipBlanks(p);
        while (*p == ',') {
            p++;
            skipBlanks(p);
        }
        if (*p == '\0')
            break;
        const char *key = p;
        while (isTokenChar(*p))
            p++;
        size_t keyLen = static_cast<size_t>(p - key);
        skipBlanks(p);
        if (keyLen == 0 || *p != '=')
            break;
        p++;
        skipBlanks(p);
        size_t len = 0;
        if (*p == '"') {
            p++;
            while (*p != '\0' && *p != '"') {
                if (*p == '\\' && p[1] != '\0')
                    p++;
                buf[len++] = *p++;
            }
            if (*p != '"')
                break; // unterminated quoted-string
            p++;
        } else {
            while (isTokenChar(*p))
                buf[len++] = *p++;
        }
        buf[len] = '\0';
        skipBlanks(p);
        if (*p != '\0' && *p != ',')
            break;
        for (const Field &f : fields) {
            if (std::strlen(f.key) == keyLen && strncasecmp(f.key, key, keyLen) == 0) {
                replaceField(&(wp->*f.field), buf, len);
                break;
            }
        }
    }
    bfree(buf);
}

void parseAuthorization(webs_t wp, char *value)
{
    size_t schemeLen = 0;
    while (std::isalpha(static_cast<unsigned char>(value[schemeLen])))
        schemeLen++;
    replaceField(&wp->authType, value, schemeLen);
    if (strcmpci(wp->authType, "basic") != 0) {
        wp->flags |= REQF_AUTH_DIGEST;
        parseDigest(wp, value);
        return;
    }
    char *creds = value;
    char *blank = std::strchr(value, ' ');
    if (blank != nullptr) {
        *blank = '\0';
        replaceField(&wp->authType, value);
        creds = blank + 1;
        while (isBlank(*creds))
            creds++;
    }
    char decoded[BASIC_DECODE_MAX + 1] = "";
    (void)websDecode64(decoded, creds, BASIC_DECODE_MAX); // goes on with what it holds
    decoded[BASIC_DECODE_MAX] = '\0';
    char *colon = std::strchr(decoded, ':');
    if (colon != nullptr) {
        *colon = '\0';
        replaceField(&wp->userName, decoded);
        replaceField(&wp->password, colon + 1);
    } else {
        replaceField(&wp->userName, "");
        replaceField(&wp->password, "");
    }
    wp->flags |= REQF_AUTH_BASIC;
}

// The largest body the request may bring: a CGI program's input file
// takes far more than a form's query. Below INT_MAX, the most a length
// can count.
long bodyLimit(webs_t wp)
{
    long limit = (wp->flags & REQF_CGI) ? websGetCgiPostLimit() : WEBS_MAX_POST;
    return limit < INT_MAX - 1 ? limit : INT_MAX - 1;
}

// ---- The management API's requests --------------------------------------------

constexpr int API_METHODS = REQF_PATCH | REQF_DELETE;

// PATCH or DELETE: their flag, else 0.
int apiMethod(const char *method, size_t len)
{
    if (len == 5 && std::memcmp(method, "PATCH", 5) == 0)
        return REQF_PATCH;
    if (len == 6 && std::memcmp(method, "DELETE", 6) == 0)
        return REQF_DELETE;
    return 0;
}

// A method taken under the API's prefix only, elsewhere: refused as any
// unknown method is, before the URL was read (the page names none). -1.
int refuseMethod(webs_t wp)
{
    websDropField(wp, &wp->rawUrl, SHARED_RAWURL);
    bfreeSafe(wp->url);
    wp->url = nullptr;
    websError(wp, 400, "Bad request type");
    return -1;
}

// A request under the API's prefix keeps its body apart; PATCH and DELETE
// are taken nowhere else. false when the method does not fit the path.
bool apiRequestFits(webs_t wp, const char *resolved)
{
    bool api = resolved != nullptr && websIsApiPath(resolved);
    if (api)
        wp->flags |= REQF_RAW_BODY;
    return api || !(wp->flags & API_METHODS);
}

// With the header read: an API request's body, of any method, is read whole
// by its Content-Length (a GET may bring one, to be read and ignored). A
// body too large or of no stated length goes to the handler unread, with
// its flag, to be refused there in the API's own terms; the connection
// cannot carry a further request then. Returns as websGetInput does.
int apiBodyBegins(webs_t wp)
{
    bool wantsBody = (wp->flags & (REQF_POST | REQF_PATCH)) != 0;
    if (!(wp->flags & REQF_CLEN)) {
        if (wantsBody)
            wp->flags |= REQF_BODY_NO_LENGTH;
    } else if (wp->clen > WEBS_MAX_POST) {
        wp->flags |= REQF_BODY_TOO_LARGE;
    } else if (wp->clen > 0) {
        wp->state = REQS_POST_CLEN;
        websSetTimeMark(wp);
        websBodyBegin(wp);
        return 0;
    }
    if (wp->flags & (REQF_BODY_NO_LENGTH | REQF_BODY_TOO_LARGE))
        wp->keep &= ~KEEP_WANTED;
    websUrlHandlerRequest(wp);
    return -1;
}

// Adds a piece of an API request's body to wp->body.
bool addRawBody(webs_t wp, const char *text, int nbytes)
{
    char *bigger = static_cast<char *>(brealloc(wp->body, wp->bodyLen + nbytes + 1));
    if (bigger == nullptr) {
        websError(wp, 503, "Insufficient memory");
        return false;
    }
    wp->body = bigger;
    std::memcpy(wp->body + wp->bodyLen, text, static_cast<size_t>(nbytes));
    wp->bodyLen += nbytes;
    wp->body[wp->bodyLen] = '\0';
    return true;
}

// Adds one piece of body to the CGI input file or to the query. false when
// the request was answered (and finished) instead.
bool addBody(webs_t wp, const char *text, int nbytes, int *cgiFd)
{
    if (wp->flags & REQF_RAW_BODY) {
        wp->bodyBytes += nbytes;
        websBodyTaken(wp, nbytes);
        return addRawBody(wp, text, nbytes);
    }
    wp->bodyBytes += nbytes;
    // A line of a body without a length came with its line end.
    websBodyTaken(wp, wp->state == REQS_POST ? nbytes + 1 : nbytes);
    if (wp->bodyBytes > bodyLimit(wp)) {
        websError(wp, 413, "Request body too large");
        return false;
    }
    if (wp->flags & REQF_CGI) {
        // The name maker made the file, privately: it is never created
        // here, nor reached through a link.
        if (*cgiFd < 0 && wp->cgiStdin != nullptr)
            *cgiFd = open(wp->cgiStdin, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (*cgiFd < 0) {
            websError(wp, 500, "Cannot store the request body");
            return false;
        }
        // A known-length body is stored exactly as read; a line-mode body
        // line by line, each with one line feed.
        bool ok = write(*cgiFd, text, static_cast<size_t>(nbytes)) == nbytes;
        if (ok && wp->state == REQS_POST)
            ok = write(*cgiFd, "\n", 1) == 1;
        if (!ok) {
            websError(wp, 500, "Cannot store the request body");
            return false;
        }
        wp->flags |= REQF_POST_DATA;
        return true;
    }
    // Body text is text: a piece ends at its first NUL byte.
    char *q;
    bool firstJoin = wp->query != nullptr && *wp->query != '\0' && !(wp->flags & REQF_POST_DATA);
    if (firstJoin)
        q = joinStrings(wp->query, "&", text);
    else if (wp->state == REQS_POST_CLEN && wp->query != nullptr)
        q = joinStrings(wp->query, "", text);
    else
        q = bstrdup(text); // a line-mode body keeps only its last line
    bfreeSafe(wp->query);
    wp->query = q;
    wp->flags |= REQF_POST_DATA;
    return true;
}

} // namespace

void websReadEvent(webs_t wp)
{
    // The request line and header must arrive within the time-out from the
    // accept, however they trickle in; only the body's reads renew the mark.
    if (wp->state != REQS_BEGIN && wp->state != REQS_HEADER)
        websSetTimeMark(wp);
    if (wp->keep & KEEP_IDLE) {
        // The next request on a kept connection: it gets the request
        // time-out from its first byte, like a new connection's.
        wp->keep &= ~KEEP_IDLE;
        websSetTimeMark(wp);
        if (wp->timeout >= 0)
            websReschedCallBack(wp->timeout, websGetRequestTimeout());
    }
    char *text = nullptr;
    int nbytes = 0;
    int cgiFd = -1;
    for (;;) {
        int rc;
        while ((rc = websGetInput(wp, &text, &nbytes)) == 0) {
        }
        if (rc < 0)
            break; // finished, handed on, or waiting: do not touch wp
        if (wp->state == REQS_BEGIN) {
            if (websParseFirst(wp, text) < 0)
                break;
            wp->state = REQS_HEADER;
        } else if (wp->state == REQS_HEADER) {
            // Readers that drop or keep a CR inside a line, or stop at a
            // NUL, would each see another header in it.
            if (socketLineHadBareCr(wp->sid) || std::strlen(text) != static_cast<size_t>(nbytes)) {
                websError(wp, 400, "Bad header line");
                break;
            }
            if (wp->header.buf == nullptr && ringqOpen(&wp->header, 512, 5120) < 0) {
                websError(wp, 503, "Insufficient memory");
                break;
            }
            ringq_t *hq = &wp->header;
            int sep = ringqLen(hq) > 0 ? 1 : 0;
            int need = sep + nbytes;
            int put = 0;
            // The line holds no NUL (checked above): nbytes is its length.
            if (ringqPutBlkMax(hq) > need) {
                // Room in one piece, with its terminator: copied at once.
                if (sep)
                    *hq->endp++ = '\n';
                std::memcpy(hq->endp, text, static_cast<size_t>(nbytes));
                hq->endp += nbytes;
                *hq->endp = '\0';
                put = need;
            } else {
                if (sep)
                    put += ringqPutc(hq, '\n') == 0 ? 1 : 0;
                put += ringqPutStr(hq, text);
            }
            if (put < need) {
                websError(wp, 400, "Request header too large");
                break;
            }
        } else if (wp->state == REQS_POST_CLEN) {
            if (!addBody(wp, text, nbytes, &cgiFd))
                break;
            wp->clen -= nbytes;
            if (wp->clen <= 0) {
                if (cgiFd >= 0) {
                    close(cgiFd);
                    cgiFd = -1;
                }
                websUrlHandlerRequest(wp);
                break;
            }
        } else if (wp->state == REQS_POST) {
            addBody(wp, text, nbytes, &cgiFd);
            break; // the next line at the next read event
        } else {
            websError(wp, 404, "Bad state");
            break;
        }
    }
    if (cgiFd >= 0)
        close(cgiFd);
}

int websGetInput(webs_t wp, char **ptext, int *pnbytes)
{
    *ptext = nullptr;
    *pnbytes = 0;
    if (wp->state == REQS_POST_CLEN && wp->clen > 0) {
        // The caller is done with a piece before it asks for the next.
        static char buf[BODY_BLOCK + 1];
        int want = wp->clen < BODY_BLOCK ? wp->clen : BODY_BLOCK;
        int n = socketRead(wp->sid, buf, want);
        if (n < 0) {
            websDone(wp, 0);
            return -1;
        }
        if (n == 0) {
            // A peer that closed before its announced body is complete
            // would otherwise keep the request waiting for ever.
            if (socketEof(wp->sid) != 0)
                websError(wp, 400, "Incomplete request body");
            return -1;
        }
        buf[n] = '\0';
        *ptext = buf;
        *pnbytes = n;
        return 1;
    }

    char *text = nullptr;
    int len = socketGetLine(wp->sid, &text);
    if (len < 0) {
        int err = errno;
        if (socketEof(wp->sid) != 0) {
            // End of input (or a connection the socket layer dropped).
            if (wp->state == REQS_POST && socketEof(wp->sid) == 1)
                websUrlHandlerRequest(wp);
            else
                websDone(wp, 0);
            return -1;
        }
        if (err == EWOULDBLOCK || err == EAGAIN)
            return -1; // the rest of the line comes with a later segment
        if (err == EMSGSIZE) {
            websError(wp, 400, "Request line or header too long");
            return -1;
        }
        websDone(wp, 0);
        return -1;
    }
    if (len == 0) {
        if (wp->state != REQS_HEADER)
            return -1;
        if (socketLineHadBareCr(wp->sid)) {
            websError(wp, 400, "Bad header line"); // a CR alone is no end of the header
            return -1;
        }
        if (websParseRequest(wp) < 0)
            return -1; // answered: the message cannot be framed
        websKeepAliveDecide(wp, wp->keepAsked);
        if (wp->flags & REQF_RAW_BODY)
            return apiBodyBegins(wp);
        if (!(wp->flags & REQF_POST)) {
            websUrlHandlerRequest(wp);
            return -1;
        }
        if (wp->flags & REQF_CLEN) {
            if (wp->clen > bodyLimit(wp)) {
                websError(wp, 413, "Request body too large");
                return -1;
            }
            if (wp->clen <= 0) {
                websUrlHandlerRequest(wp);
                return -1;
            }
            wp->state = REQS_POST_CLEN;
        } else {
            wp->state = REQS_POST;
        }
        websSetTimeMark(wp); // the body gets its own time
        websBodyBegin(wp);
        return 0;
    }
    *ptext = text;
    *pnbytes = len;
    return 1;
}

int websParseFirst(webs_t wp, char *text)
{
    char *p = text;
    while (isBlank(*p))
        p++;
    char *method = p;
    p = skipTo(p, END_METHOD);
    if (p == method) {
        websError(wp, 400, "Bad HTTP request");
        return -1;
    }
    size_t methodLen = static_cast<size_t>(p - method);
    if (*p != '\0')
        *p++ = '\0';
    if (methodLen == 4 && std::memcmp(method, "POST", 4) == 0) {
        wp->flags |= REQF_POST;
    } else if (methodLen == 4 && std::memcmp(method, "HEAD", 4) == 0) {
        wp->flags |= REQF_HEAD;
    } else if (int api = apiMethod(method, methodLen); api != 0) {
        wp->flags |= api; // kept only for the management API's paths, below
    } else if (methodLen != 3 || std::memcmp(method, "GET", 3) != 0) {
        websError(wp, 400, "Bad request type");
        return -1;
    }
    wp->varsDue |= VARS_METHOD;

    while (isBlank(*p) || *p == '\n')
        p++;
    char *url = p;
    p = skipTo(p, END_WORD);
    if (p == url) {
        websError(wp, 400, (wp->flags & API_METHODS) ? "Bad request type" : "Bad HTTP request");
        return -1;
    }
    size_t urlLen = static_cast<size_t>(p - url);
    if (*p != '\0')
        *p++ = '\0';
    while (isBlank(*p) || *p == '\n')
        p++;
    char *version = nullptr;
    size_t versionLen = 0;
    if (*p != '\0') {
        version = p;
        p = skipTo(p, END_WORD);
        versionLen = static_cast<size_t>(p - version);
        *p = '\0';
    }

    // The Digest uri is compared with the target as sent, before the chain
    // condenses url: both copies in one block, the raw one second.
    websDropField(wp, &wp->rawUrl, SHARED_RAWURL);
    bfreeSafe(wp->url);
    wp->url = static_cast<char *>(balloc(static_cast<int>(2 * urlLen + 2)));
    if (wp->url != nullptr) {
        std::memcpy(wp->url, url, urlLen);
        wp->url[urlLen] = '\0';
        wp->rawUrl = wp->url + urlLen + 1;
        std::memcpy(wp->rawUrl, url, urlLen + 1);
        wp->shared |= SHARED_RAWURL;
    }
    char *buf = nullptr, *host = nullptr, *path = nullptr, *port = nullptr, *query = nullptr,
         *proto = nullptr;
    if (urlLen >= 7 && std::memcmp(url, "http://", 7) == 0) {
        if (websUrlParse(url, &buf, &host, &path, &port, &query, &proto, nullptr, nullptr) < 0) {
            if (wp->flags & API_METHODS)
            return refuseMethod(wp);
        websError(wp, 400, "Bad URL format");
            return -1;
        }
    } else {
        // The usual target, a path with perhaps a query, is split where it
        // lies (the record has its copies), as websUrlParse splits it.
        path = url;
        query = const_cast<char *>("");
        char *cp = url;
        if (char *q = std::strchr(cp, '?'); q != nullptr) {
            *q = '\0';
            query = q + 1;
            cp = query;
        }
        if (char *anchor = std::strchr(cp, '#'); anchor != nullptr) {
            *anchor = '\0';
            if (*query == '\0')
                path = cp;
        }
    }

    // Every later decision (security, handlers, the file served) is made on
    // this one resolved path.
    char *resolved = websNormalizePath(path);
    if (!apiRequestFits(wp, resolved)) {
        bfreeSafe(resolved);
        bfreeSafe(buf);
        return refuseMethod(wp);
    }
    if (resolved == nullptr) {
        bfreeSafe(buf);
        websError(wp, 500, "Invalid URL %s", wp->url);
        return -1;
    }
    // Only what the CGI handler will run is CGI: a body anywhere else is
    // form data for the query, and stays out of a file.
    // The second byte settles most paths without a call.
    if (resolved[0] != '\0' && resolved[1] == 'c' && std::strncmp(resolved, "/cgi-bin", 8) == 0 &&
        (resolved[8] == '\0' || resolved[8] == '/')) {
        wp->flags |= REQF_CGI;
        if (wp->flags & REQF_POST) {
            bfreeSafe(wp->cgiStdin);
            wp->cgiStdin = websMakeCgiBodyFile();
        }
    }
    replaceField(&wp->query, query);
    websDropField(wp, &wp->host, SHARED_HOST);
    websDropField(wp, &wp->protocol, SHARED_PROTOCOL);
    if (buf == nullptr) {
        wp->host = localHostText;
        wp->protocol = httpText;
        wp->shared |= SHARED_HOST | SHARED_PROTOCOL;
    } else {
        replaceField(&wp->host, host);
        replaceField(&wp->protocol, proto);
    }
    bfreeSafe(wp->path);
    wp->path = resolved;
    wp->pathResolved = true;
    websDropField(wp, &wp->protoVersion, SHARED_VERSION);
    if (char *known = knownVersion(version, versionLen); known != nullptr) {
        wp->protoVersion = known;
        wp->shared |= SHARED_VERSION;
    } else {
        wp->protoVersion = version != nullptr ? bstrdup(version) : nullptr;
    }

    wp->port = socketGetPort(wp->sid);
    if (wp->port < 0)
        wp->port = port != nullptr ? static_cast<int>(std::strtol(port, nullptr, 10)) : websGetPort();

    websPathType(wp->path, wp->type, sizeof wp->type);
    const char *dot = std::strrchr(wp->path, '.');
    if (dot != nullptr && dot[1] == 'a' && std::strcmp(dot, ".asp") == 0)
        wp->flags |= REQF_ASP;
    bfreeSafe(buf);
    ringqFlush(&wp->header);
    return 0;
}

bool websIsApiPath(const char *path)
{
    constexpr size_t n = sizeof WEBS_API_PREFIX - 1;
    // Inline: it stops at the first byte that differs, most often the second.
    return strStartsWith(path, WEBS_API_PREFIX, n) && (path[n] == '\0' || path[n] == '/');
}

void websHeaderVar(char *var, const char *name, size_t nlen)
{
    std::memcpy(var, "HTTP_", 5);
    for (size_t i = 0; i < nlen; i++) {
        char c = name[i];
        var[5 + i] = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
}

namespace {

// One header line of the collected header text: the name up to its colon,
// the value from its first non-blank to the line end. The text is not
// changed, so that the variables can be made from it later.
struct HeaderLine {
    const char *name;
    size_t nameLen;
    const char *value;
    size_t valueLen;
};

// The line at *pos (advanced past it); false at the end of the text. A
// line that is no header line ("name:" with no blank before the colon)
// gives nameLen 0.
bool nextHeaderLine(const char **pos, HeaderLine *h)
{
    const char *line = *pos;
    if (line == nullptr || *line == '\0')
        return false;
    // The name ends before any line feed, so the line's end is looked for
    // only from there.
    const char *p = skipTo(line, END_NAME);
    const char *end = *p == '\n' ? p : *p == '\0' ? nullptr : std::strchr(p, '\n');
    const char *stop = end != nullptr ? end : p + std::strlen(p);
    *pos = end != nullptr ? end + 1 : stop;
    h->name = line;
    h->nameLen = (p == line || p == stop || *p != ':') ? 0 : static_cast<size_t>(p - line);
    const char *value = p < stop ? p + 1 : stop;
    while (value < stop && isBlank(*value))
        value++;
    h->value = value;
    h->valueLen = static_cast<size_t>(stop - value);
    return true;
}

template <size_t N> bool isHeader(const HeaderLine &h, const char (&lowerName)[N])
{
    // The length and the first letter settle most names.
    return N - 1 == h.nameLen && (h.name[0] | 0x20) == lowerName[0] &&
           strncasecmp(h.name, lowerName, N - 1) == 0;
}

// A variable of a fixed name, its hash worked out when the program is built.
// Called while the table is built or after it: no websEnsureVars.
#define SET_FIXED_VAR(wp, name, value)                                                             \
    do {                                                                                           \
        static constexpr symName fixedName = symNameOf(name);                                      \
        const char *fixedValue = (value);                                                          \
        symEnterStringNamed((wp)->cgiVars, fixedName, fixedValue != nullptr ? fixedValue : "");    \
    } while (0)

// The header's own variables, in the order of its lines: "HTTP_" and the
// name upper-cased with "-" as "_", and CONTENT_LENGTH and CONTENT_TYPE.
// Values are copied from the header text as far as its first zero byte.
void setHeaderVars(webs_t wp)
{
    SET_FIXED_VAR(wp, "HTTP_AUTHORIZATION", "");
    if (ringqLen(&wp->header) == 0)
        return;
    const char *pos = reinterpret_cast<const char *>(wp->header.servp);
    HeaderLine h;
    char small[128];
    while (nextHeaderLine(&pos, &h) && h.nameLen > 0) {
        if (h.valueLen >= static_cast<size_t>(INT_MAX) || h.nameLen >= static_cast<size_t>(INT_MAX) - 6)
            continue;
        char *var = h.nameLen + 6 <= sizeof small
                        ? small
                        : static_cast<char *>(balloc(static_cast<int>(h.nameLen) + 6));
        if (var != nullptr) {
            websHeaderVar(var, h.name, h.nameLen);
            var[5 + h.nameLen] = '\0';
            symEnterStringN(wp->cgiVars, var, h.value, h.valueLen);
            if (isHeader(h, "content-length"))
                symEnterStringN(wp->cgiVars, "CONTENT_LENGTH", h.value, h.valueLen);
            else if (isHeader(h, "content-type"))
                symEnterStringN(wp->cgiVars, "CONTENT_TYPE", h.value, h.valueLen);
        }
        if (var != small)
            bfreeSafe(var);
    }
}

// The variables of the chain: the CGI set and the decoded query fields.
void setChainVars(webs_t wp)
{
    SET_FIXED_VAR(wp, "QUERY_STRING", wp->query);
    SET_FIXED_VAR(wp, "GATEWAY_INTERFACE", "CGI/1.1");
    SET_FIXED_VAR(wp, "SERVER_HOST", websGetHost());
    SET_FIXED_VAR(wp, "SERVER_NAME", websGetHost());
    SET_FIXED_VAR(wp, "SERVER_URL", websGetRequestHostUrl(wp));
    SET_FIXED_VAR(wp, "REMOTE_HOST", wp->ipaddr);
    SET_FIXED_VAR(wp, "REMOTE_ADDR", wp->ipaddr);
    SET_FIXED_VAR(wp, "PATH_INFO", wp->path);
    char portText[8];
    stritoa(websGetRequestPort(wp), portText, sizeof portText);
    SET_FIXED_VAR(wp, "SERVER_PORT", portText);
    SET_FIXED_VAR(wp, "SERVER_ADDR", websGetIpaddr());
    SET_FIXED_VAR(wp, "SERVER_SOFTWARE", WEBS_NAME "/" WEBS_VERSION);
    SET_FIXED_VAR(wp, "SERVER_PROTOCOL", wp->protoVersion);
    if (websRequestIsSecure(wp))
        SET_FIXED_VAR(wp, "HTTPS", "on");

    bfreeSafe(wp->decodedQuery);
    wp->decodedQuery = bstrdup(wp->query);
    if (wp->decodedQuery == nullptr)
        return;
    char *save = nullptr;
    for (char *piece = strtok_r(wp->decodedQuery, "&", &save); piece != nullptr;
         piece = strtok_r(nullptr, "&", &save)) {
        char *name = piece;
        const char *value = "";
        char *eq = std::strchr(piece, '=');
        if (eq != nullptr) {
            *eq = '\0';
            char *v = eq + 1;
            websDecodeUrl(name, name, static_cast<int>(std::strlen(name)));
            websDecodeUrl(v, v, static_cast<int>(std::strlen(v)));
            value = v;
        }
        if (*name == '\0')
            continue;
        sym_t *sp = symLookup(wp->cgiVars, name);
        if (sp != nullptr) {
            char *joined = nullptr;
            fmtAlloc(&joined, 256, "%s %s", sp->content.value.string, value);
            websSetVar(wp, name, joined);
            bfreeSafe(joined);
        } else {
            websSetVar(wp, name, value);
        }
    }
}

const char *methodName(int flags)
{
    return (flags & REQF_POST)     ? "POST"
           : (flags & REQF_HEAD)   ? "HEAD"
           : (flags & REQF_PATCH)  ? "PATCH"
           : (flags & REQF_DELETE) ? "DELETE"
                                   : "GET";
}

} // namespace

bool websParseContentLength(const char *value, size_t len, long long *length)
{
    const char *p = value, *end = value + len;
    while (p < end && isBlank(*p))
        p++;
    while (end > p && isBlank(end[-1]))
        end--;
    if (p == end)
        return false;
    long long n = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
        if (n > WEBS_CLEN_HUGE)
            n = WEBS_CLEN_HUGE;
    }
    *length = n;
    return true;
}

int websParseRequest(webs_t wp)
{
    wp->varsDue |= VARS_HEADER;
    if (ringqLen(&wp->header) == 0)
        return 0;
    ringqAddNull(&wp->header);
    // Where the body ends must be beyond doubt: a peer (or a proxy in front
    // of us) that reads the header differently would take the rest of the
    // body for another request. Such a header is refused, not guessed at.
    // The header queue only grows from its start, so its text is one piece.
    const char *refusal = nullptr;
    const char *pos = reinterpret_cast<const char *>(wp->header.servp);
    HeaderLine h;
    while (nextHeaderLine(&pos, &h)) {
        // A line is a name directly followed by a colon. Without one (or
        // with a blank before it, or a folded line that begins with one) it
        // is no header line that every reader takes the same way.
        if (h.nameLen == 0) {
            refusal = "Bad header line";
            break;
        }
        if (isHeader(h, "user-agent")) {
            replaceField(&wp->userAgent, h.value, h.valueLen);
        } else if (isHeader(h, "authorization")) {
            char *value = ballocAscToUni(h.value, static_cast<int>(h.valueLen));
            if (value != nullptr)
                parseAuthorization(wp, value);
            bfreeSafe(value);
        } else if (isHeader(h, "content-length")) {
            long long n = 0;
            if (!websParseContentLength(h.value, h.valueLen, &n)) {
                refusal = "Bad Content-Length";
                break;
            }
            // Past INT_MAX it is larger than any body we read.
            int clen = n > INT_MAX ? INT_MAX : static_cast<int>(n);
            if ((wp->flags & REQF_CLEN) && clen != wp->clen) {
                refusal = "Conflicting Content-Length";
                break;
            }
            wp->flags |= REQF_CLEN;
            wp->clen = clen;
        } else if (isHeader(h, "transfer-encoding")) {
            refusal = "Transfer-Encoding not supported"; // a body we would misread
            break;
        } else if (isHeader(h, "connection")) {
            // Tokens separated by commas; "close" wins over "keep-alive".
            for (const char *t = h.value, *e = h.value + h.valueLen; t < e;) {
                while (t < e && (isBlank(*t) || *t == ','))
                    t++;
                const char *te = t;
                while (te < e && *te != ',' && !isBlank(*te))
                    te++;
                size_t tl = static_cast<size_t>(te - t);
                if (tl == 5 && strStartsWithCi(t, "close", 5))
                    wp->keepAsked = -1;
                else if (tl == 10 && strStartsWithCi(t, "keep-alive", 10) && wp->keepAsked == 0)
                    wp->keepAsked = 1;
                t = te;
            }
        } else if (isHeader(h, "cookie")) {
            wp->flags |= REQF_COOKIE;
            replaceField(&wp->cookie, h.value, h.valueLen);
        }
    }
    if (refusal != nullptr) {
        websError(wp, 400, "%s", refusal);
        return -1;
    }
    return 0;
}

void websSetEnv(webs_t wp)
{
    if (wp->varsDue & VARS_BUILT) {
        setChainVars(wp);
        return;
    }
    wp->varsDue |= VARS_CHAIN;
}

void websEnsureVars(webs_t wp)
{
    int due = wp->varsDue;
    if (due & VARS_BUILT)
        return;
    wp->varsDue = due | VARS_BUILT;
    // The table goes with the request: its entries share one block with
    // the buckets, which a usual request's variables fill only in part.
    if (wp->cgiVars < 0)
        wp->cgiVars = symOpenPooled(64, 4096);
    // The same variables, set in the same order, as when each was set at
    // its step of the request.
    if (due & VARS_METHOD)
        SET_FIXED_VAR(wp, "REQUEST_METHOD", methodName(wp->flags));
    if (due & VARS_HEADER)
        setHeaderVars(wp);
    if (due & VARS_CHAIN)
        setChainVars(wp);
    if ((due & VARS_LPATH) && wp->lpath != nullptr)
        SET_FIXED_VAR(wp, "PATH_TRANSLATED", wp->lpath);
}

void websSetVar(webs_t wp, const char *var, const char *value)
{
    websEnsureVars(wp);
    symEnterString(wp->cgiVars, var, value != nullptr ? value : "");
}

int websTestVar(webs_t wp, const char *var)
{
    if (var == nullptr || *var == '\0')
        return 0;
    websEnsureVars(wp);
    return symLookup(wp->cgiVars, var) != nullptr ? 1 : 0;
}

char *websGetVar(webs_t wp, const char *var, const char *defaultGetValue)
{
    websEnsureVars(wp);
    sym_t *sp = symLookup(wp->cgiVars, var);
    if (sp == nullptr)
        return const_cast<char *>(defaultGetValue);
    return sp->content.value.string != nullptr ? sp->content.value.string : const_cast<char *>("");
}

int websCompareVar(webs_t wp, const char *var, const char *value)
{
    const char *cur = websGetVar(wp, var, " __UNDEF__ ");
    if (value == nullptr)
        value = "";
    return std::strcmp(cur, value) == 0 ? 1 : 0;
}

void websDecodeUrl(char *decoded, const char *token, int len)
{
    const char *ip = token;
    char *op = decoded;
    int num = 0;
    auto hex = [](char c) { return hexDigitValue(static_cast<unsigned char>(c)); };
    while (*ip != '\0' && num < len) {
        if (*ip == '+') {
            *op++ = ' ';
            ip++;
        } else if (*ip == '%' && hex(ip[1]) >= 0 && hex(ip[2]) >= 0) {
            *op++ = static_cast<char>(hex(ip[1]) * 16 + hex(ip[2]));
            ip += 3;
        } else {
            *op++ = *ip++;
        }
        num++;
    }
    *op = '\0';
}
