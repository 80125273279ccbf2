// Server state, the listener and the request records: opening and closing
// the server, accepting connections, routing their socket events, the
// per-request inactivity time-out and the accessors of a request.
//
// Reading requests is request.cpp; answering them is response.cpp.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "http/webs.h"

websStatsType websStats {};
sym_fd_t websMime = -1;
webs_t *webs = nullptr;
int websMax = 0;

namespace {

int websPort = 0;
char websHost[64] = "";
char websIpaddr[64] = "";
char *websHostUrl = nullptr;
char *websIpaddrUrl = nullptr;
char websRealm[64] = WEBS_DEFAULT_REALM;
int websListenSock = -1;
int websOpenCount = 0;
long websCgiPostLimit = WEBS_DEFAULT_CGI_POST;
int websRequestTimeout = WEBS_TIMEOUT;
long websOutputLimit = WEBS_DEFAULT_OUTPUT;
bool keepAliveOn = false;
int keepAliveIdleMs = WEBS_KEEP_IDLE;
int keepAliveMax = WEBS_KEEP_REQUESTS;
int keepAliveMaxTls = WEBS_KEEP_REQUESTS_TLS;
int minBodyRate = WEBS_MIN_BODY_RATE;

void copyBounded(char *dst, int size, const char *src)
{
    if (src == nullptr)
        src = "";
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void replaceString(char **field, const char *value)
{
    char *old = *field;
    *field = value != nullptr ? bstrdup(value) : nullptr;
    bfreeSafe(old);
}

// The records alive, by address, for websValid: it is asked of pointers
// that may have been freed, so it must not read the record, and it is
// asked several times per request, so it must not walk every connection.
// Open addressing with linear probing, at most half full; the table
// shrinks as connections close and goes when the last one does.
webs_t *liveSet = nullptr;
int liveCap = 0; // slots, a power of two (0: no table)
int liveCount = 0;
constexpr int LIVE_MIN = 64;

int liveHome(webs_t wp)
{
    auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(wp));
    return static_cast<int>(((v >> 4) * 0x9E3779B97F4A7C15ULL) >> 40) & (liveCap - 1);
}

// The slot holding wp, or the empty one where it would go.
int liveSlot(webs_t wp)
{
    int i = liveHome(wp);
    while (liveSet[i] != nullptr && liveSet[i] != wp)
        i = (i + 1) & (liveCap - 1);
    return i;
}

bool liveResize(int cap)
{
    auto *set = static_cast<webs_t *>(balloc(cap * static_cast<int>(sizeof(webs_t))));
    if (set == nullptr)
        return false;
    std::memset(set, 0, static_cast<size_t>(cap) * sizeof(webs_t));
    webs_t *old = liveSet;
    int oldCap = liveCap;
    liveSet = set;
    liveCap = cap;
    for (int i = 0; i < oldCap; i++) {
        if (old[i] != nullptr)
            liveSet[liveSlot(old[i])] = old[i];
    }
    bfreeSafe(old);
    return true;
}

bool liveAdd(webs_t wp)
{
    if ((liveCount + 1) * 2 > liveCap && !liveResize(liveCap > 0 ? liveCap * 2 : LIVE_MIN))
        return false;
    liveSet[liveSlot(wp)] = wp;
    liveCount++;
    return true;
}

void liveRemove(webs_t wp)
{
    if (liveCap == 0)
        return;
    int i = liveSlot(wp);
    if (liveSet[i] == nullptr)
        return;
    // Close the gap: an entry further on moves into it unless its home lies
    // between the gap and itself, so that no probe stops short of an entry.
    int mask = liveCap - 1;
    int gap = i;
    for (int j = (i + 1) & mask; liveSet[j] != nullptr; j = (j + 1) & mask) {
        int home = liveHome(liveSet[j]);
        bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
        if (!stays) {
            liveSet[gap] = liveSet[j];
            gap = j;
        }
    }
    liveSet[gap] = nullptr;
    if (--liveCount == 0) {
        bfree(liveSet);
        liveSet = nullptr;
        liveCap = 0;
    } else if (liveCap > LIVE_MIN && liveCount * 8 < liveCap) {
        (void)liveResize(liveCap / 2); // no memory: the larger one serves
    }
}

} // namespace

const char *websGetRequestAuthUser(webs_t wp)
{
    return wp->authUser;
}

int websOpenServer(int port, int retries)
{
    if (++websOpenCount > 1)
        return websPort;
    webs = nullptr;
    websMax = 0;
    websMime = symOpen(256);
    for (const websMimeType *mt = websMimeList; mt->type != nullptr; mt++)
        symEnter(websMime, mt->ext, valueString(mt->type, 0), 0);
    websUrlHandlerOpen();
    if (const websFormFamily *forms = websGetFormFamily(); forms != nullptr)
        forms->open();
    socketSetEvictHandler(websEvict);
    return websOpenListen(port, retries);
}

void websCloseServer()
{
    if (--websOpenCount > 0)
        return;
    websCloseListen();
    for (int wid = websMax - 1; wid >= 0 && webs != nullptr; wid--) {
        webs_t wp = webs[wid];
        if (wp == nullptr)
            continue;
        socketCloseConnection(wp->sid);
        websFree(wp);
    }
    symClose(websMime);
    websMime = -1;
    const websFormFamily *forms = websGetFormFamily();
    if (forms != nullptr && forms->close != nullptr)
        forms->close();
    websUrlHandlerClose();
    websOpenCount = 0;
}

int websOpenListen(int port, int retries)
{
    int orig = port;
    for (int i = 0; i <= retries; i++, port++) {
        websListenSock = socketOpenConnection(nullptr, port, websAccept, 0);
        if (websListenSock >= 0)
            break;
    }
    if (websListenSock < 0) {
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "Couldn't open a socket on ports %d - %d",
              orig, port - 1);
        return -1;
    }
    websPort = port;
    bfreeSafe(websHostUrl);
    bfreeSafe(websIpaddrUrl);
    websHostUrl = nullptr;
    websIpaddrUrl = nullptr;
    if (port == 80) {
        websHostUrl = bstrdup(websHost);
        if (std::strchr(websIpaddr, ':'))
            fmtAlloc(&websIpaddrUrl, 4176, "[%s]", websIpaddr);
        else
            websIpaddrUrl = bstrdup(websIpaddr);
    } else {
        fmtAlloc(&websHostUrl, 4176, "%s:%d", websHost, port);
        // An IPv6 literal is bracketed in a URL, where a colon is the port's.
        fmtAlloc(&websIpaddrUrl, 4176, std::strchr(websIpaddr, ':') ? "[%s]:%d" : "%s:%d",
                 websIpaddr, port);
    }
    trace(0, "webs: Listening for HTTP requests at address %s\n",
          websIpaddrUrl != nullptr ? websIpaddrUrl : "");
    return port;
}

void websCloseListen()
{
    if (websListenSock >= 0) {
        socketCloseConnection(websListenSock);
        websListenSock = -1;
    }
    bfreeSafe(websHostUrl);
    bfreeSafe(websIpaddrUrl);
    websHostUrl = nullptr;
    websIpaddrUrl = nullptr;
}

int websAccept(int sid, char *ipaddr, int port, int listenSid)
{
    (void)port;
    int wid = websAlloc(sid);
    if (wid < 0)
        return -1;
    webs_t wp = webs[wid];
    wp->listenSid = listenSid;
    copyBounded(wp->ipaddr, sizeof wp->ipaddr, ipaddr);
    if (socketIsTls(sid))
        wp->flags |= REQF_SECURE;
    // No line or header line of a request may grow without bound.
    socketSetLineLimit(sid, WEBS_MAX_LINE);
    socketCreateHandler(sid, SOCK_EV_READ, websSocketEvent, reinterpret_cast<intptr_t>(wp));
    // The time counts from the accept: a peer that never sends a byte, or
    // sends its request line and header a byte at a time, times out like
    // any other (reading does not renew the mark before the header is in).
    websSetTimeMark(wp);
    wp->timeout = websSchedCallBack(websRequestTimeout, websTimeout, wp);
    // Until its request is read whole it may be closed to make room.
    socketSetWaiting(sid, true);
    trace(8, "webs: accept request\n");
    return 0;
}

void websEvict(int sid, intptr_t iwp)
{
    webs_t wp = reinterpret_cast<webs_t>(iwp);
    if (!websValid(wp) || wp->sid != sid)
        return;
    // Said now and then, not per connection: the administrator learns
    // that slots run short, an attacker cannot fill the log.
    static long long saidAt = -1;
    long long now = socketNowMs();
    if (saidAt < 0 || now - saidAt >= 60000) {
        saidAt = now;
        trace(0, "webs: connections near their cap (%d): closing those that wait longest "
              "for their client (%ld so far)\n", socketGetMaxConnections(), socketEvictions());
    }
    websDone(wp, 0);
}

void websSocketEvent(int sid, int mask, intptr_t iwp)
{
    webs_t wp = reinterpret_cast<webs_t>(iwp);
    if (!websValid(wp) || wp->sid != sid)
        return;
    unsigned serial = wp->serial;
    if (mask & SOCK_EV_READ)
        websReadEvent(wp);
    // A write event was the finished request's, not the next one's.
    if ((mask & SOCK_EV_WRITE) && websStillSame(wp, serial) && wp->writeSocket != nullptr)
        wp->writeSocket(wp);
}

namespace {

// Serials of requests; never 0, so that a zeroed record holds none.
unsigned requestSerial = 0;

unsigned nextSerial()
{
    if (++requestSerial == 0)
        requestSerial = 1;
    return requestSerial;
}

// A record's state before its first byte of request: what websAlloc gives,
// on a record zeroed but for what the caller keeps.
void beginRecord(webs_t wp)
{
    wp->serial = nextSerial();
    wp->state = REQS_BEGIN;
    wp->docfd = -1;
    wp->timeout = -1;
    if (keepAliveOn)
        wp->keep = KEEP_HOLD;
    // The header queue is made with the first header line, the variables
    // when first needed: a new connection holds neither.
    wp->cgiVars = -1;
}

// Frees what the request owns, but the header queue and the held answer's
// buffer; none of the fields is cleared.
void releaseRequest(webs_t wp)
{
    // The body file of a CGI request lives exactly as long as its request,
    // however that ends.
    if (wp->cgiStdin != nullptr)
        (void)unlink(wp->cgiStdin);
    bfreeSafe(wp->path);
    bfreeSafe(wp->url);
    websDropField(wp, &wp->host, SHARED_HOST);
    bfreeSafe(wp->lpath);
    bfreeSafe(wp->query);
    bfreeSafe(wp->decodedQuery);
    bfreeSafe(wp->authType);
    bfreeSafe(wp->password);
    bfreeSafe(wp->userName);
    bfreeSafe(wp->cookie);
    bfreeSafe(wp->userAgent);
    websDropField(wp, &wp->dir, SHARED_DIR);
    websDropField(wp, &wp->protocol, SHARED_PROTOCOL);
    websDropField(wp, &wp->protoVersion, SHARED_VERSION);
    bfreeSafe(wp->cgiStdin);
    bfreeSafe(wp->realm);
    bfreeSafe(wp->nonce);
    bfreeSafe(wp->digest);
    bfreeSafe(wp->uri);
    bfreeSafe(wp->opaque);
    bfreeSafe(wp->nc);
    bfreeSafe(wp->cnonce);
    bfreeSafe(wp->qop);
    websDropField(wp, &wp->rawUrl, SHARED_RAWURL);
    bfreeSafe(wp->authUser);
    bfreeSafe(wp->body);
    if (wp->cgiVars >= 0)
        symClose(wp->cgiVars);
}

// Buffers a kept connection holds on to between requests: those of an
// ordinary request, not what one large header or answer grew them to.
constexpr int KEEP_HEADER_BUF = 1024;
constexpr int KEEP_HELD_BUF = 4096;

} // namespace

int websAlloc(int sid)
{
    int wid = hAllocEntry(reinterpret_cast<void ***>(&webs), &websMax,
                          static_cast<int>(sizeof(websRec)));
    if (wid < 0)
        return -1;
    webs_t wp = webs[wid];
    if (!liveAdd(wp)) {
        websMax = hFree(reinterpret_cast<void ***>(&webs), wid);
        bfree(wp);
        return -1;
    }
    wp->sid = sid;
    wp->wid = wid;
    wp->listenSid = -1;
    beginRecord(wp);
    return wid;
}

void websFree(webs_t wp)
{
    if (wp == nullptr)
        return;
    // A record freed while it still waits (the server closing with clients
    // connected) takes its time-out with it.
    if (wp->timeout >= 0) {
        websUnschedCallBack(wp->timeout);
        wp->timeout = -1;
    }
    // The record goes with its strings: nothing is cleared.
    releaseRequest(wp);
    bfreeSafe(wp->held);
    if (wp->header.buf != nullptr)
        ringqClose(&wp->header);
    liveRemove(wp);
    websMax = hFree(reinterpret_cast<void ***>(&webs), wp->wid);
    bfree(wp);
}

void websDropField(webs_t wp, char **field, int bit)
{
    if (!(wp->shared & bit))
        bfreeSafe(*field);
    wp->shared &= ~bit;
    *field = nullptr;
}

int websValid(webs_t wp)
{
    return wp != nullptr && liveCap > 0 && liveSet[liveSlot(wp)] == wp ? 1 : 0;
}

bool websStillSame(webs_t wp, unsigned serial)
{
    // The serial is read only once the record is known to be live.
    return websValid(wp) && wp->serial == serial;
}

namespace {

constexpr int BODY_SLOTS = WEBS_BODY_WINDOW + 1;

// Moves the body's per-second counts on to `second`, emptying the slots of
// the seconds passed since.
void bodyAdvance(webs_t wp, long long second)
{
    long long gap = second - wp->bodySecond;
    if (gap <= 0)
        return;
    if (gap > BODY_SLOTS)
        gap = BODY_SLOTS;
    for (long long s = second - gap + 1; s <= second; s++)
        wp->bodyIn[s % BODY_SLOTS] = 0;
    wp->bodySecond = second;
}

// The body phase's time-out: a grace of the request time-out from the
// body's start, then a check each second that the last WEBS_BODY_WINDOW
// seconds (or all since the start, when fewer) brought the minimum rate.
// The counts cover whole seconds, the current one included, so the span
// summed is never shorter than the one asked of: a client that keeps the
// rate is never cut.
void bodyTimeout(webs_t wp, int id)
{
    long long now = socketNowMs();
    long long since = now - wp->bodyStartMs;
    if (since < websRequestTimeout) {
        websReschedCallBack(id, static_cast<int>(websRequestTimeout - since));
        return;
    }
    bodyAdvance(wp, now / 1000);
    long long got = 0;
    for (int n : wp->bodyIn)
        got += n;
    long long span = since < WEBS_BODY_WINDOW * 1000LL ? since : WEBS_BODY_WINDOW * 1000LL;
    if (got * 1000 >= minBodyRate * span) {
        websReschedCallBack(id, 1000);
        return;
    }
    websStats.timeouts++;
    websUnschedCallBack(id);
    wp->timeout = -1;
    trace(3, "webs: a request body arrived too slowly\n");
    websError(wp, 408, "Request body too slow");
}

} // namespace

void websBodyBegin(webs_t wp)
{
    wp->bodyStartMs = socketNowMs();
    wp->bodySecond = wp->bodyStartMs / 1000;
    std::memset(wp->bodyIn, 0, sizeof wp->bodyIn);
    // The time-out's next look is at the grace's end.
    if (wp->timeout >= 0 && minBodyRate > 0)
        websReschedCallBack(wp->timeout, websRequestTimeout);
}

void websBodyTaken(webs_t wp, int nbytes)
{
    long long second = socketNowMs() / 1000;
    bodyAdvance(wp, second);
    int &slot = wp->bodyIn[second % BODY_SLOTS];
    slot = nbytes > INT_MAX - slot ? INT_MAX : slot + nbytes;
}

void websSetMinBodyRate(int bytesPerSecond)
{
    minBodyRate = bytesPerSecond >= 0 ? bytesPerSecond : WEBS_MIN_BODY_RATE;
}

int websGetMinBodyRate()
{
    return minBodyRate;
}

void websTimeout(void *arg, int id)
{
    webs_t wp = static_cast<webs_t>(arg);
    if (!websValid(wp))
        return;
    if (minBodyRate > 0 && (wp->state == REQS_POST_CLEN || wp->state == REQS_POST)) {
        bodyTimeout(wp, id);
        return;
    }
    // Seconds are compared before they become milliseconds, so a mark far in
    // the past cannot overflow into a small number.
    int seconds = websGetTimeSinceMark(wp);
    int elapsed = seconds >= websRequestTimeout / 1000 ? websRequestTimeout : seconds * 1000;
    if (wp->keep & KEEP_IDLE) {
        // A kept connection that brought no further request in its time.
        wp->timeout = -1;
        websUnschedCallBack(id);
        websDone(wp, 0);
        return;
    }
    // A peer still taking the answer is not idle, though the kernel's send
    // buffer gave the loop nothing to write for all that time.
    if (elapsed >= websRequestTimeout && socketOutputTaken(wp->sid)) {
        websSetTimeMark(wp);
        elapsed = 0;
    }
    if (elapsed >= websRequestTimeout) {
        websStats.timeouts++;
        websUnschedCallBack(id);
        wp->timeout = -1;
        websDone(wp, 404);
    } else {
        websReschedCallBack(id, websRequestTimeout - elapsed);
    }
}

void websTimeoutCancel(webs_t wp)
{
    if (wp->timeout >= 0) {
        websUnschedCallBack(wp->timeout);
        wp->timeout = -1;
    }
}

void websSetTimeMark(webs_t wp)
{
    wp->timestamp = time(nullptr);
}

int websGetTimeSinceMark(webs_t wp)
{
    return static_cast<int>(time(nullptr) - wp->timestamp);
}

bool websDateText(const websStatType *sbuf, char *text)
{
    time_t t = sbuf != nullptr ? sbuf->mtime : time(nullptr);
    // Formatting a date is most of the work of a small response's header;
    // a response asks for the same two (now and its file's time) over and
    // over. The local time zone is read once per process, so a time always
    // yields the same text.
    struct CachedDate {
        time_t t;
        bool valid;
        char text[64];
    };
    static CachedDate cache[2];
    static int nextSlot = 0;
    for (const CachedDate &c : cache) {
        if (c.valid && c.t == t) {
            std::memcpy(text, c.text, sizeof c.text);
            return true;
        }
    }
    char buf[64];
    if (ctime_r(&t, buf) == nullptr)
        return false;
    char *nl = std::strchr(buf, '\n');
    if (nl != nullptr)
        *nl = '\0';
    CachedDate &c = cache[nextSlot];
    nextSlot = (nextSlot + 1) % 2;
    c.t = t;
    c.valid = true;
    std::memcpy(c.text, buf, sizeof c.text);
    std::memcpy(text, buf, sizeof buf);
    return true;
}

char *websGetDateString(websStatType *sbuf)
{
    char text[64];
    return websDateText(sbuf, text) ? bstrdup(text) : nullptr;
}

void websSetRealm(const char *realmName)
{
    copyBounded(websRealm, sizeof websRealm, realmName);
}

char *websGetRealm()
{
    return websRealm;
}

char *websGetHost()
{
    return websHost;
}

char *websGetIpaddrUrl()
{
    return websIpaddrUrl;
}

char *websGetHostUrl()
{
    return websHostUrl;
}

int websGetPort()
{
    return websPort;
}

void websSetHost(const char *host)
{
    copyBounded(websHost, sizeof websHost, host);
}

void websSetIpaddr(const char *ipaddr)
{
    copyBounded(websIpaddr, sizeof websIpaddr, ipaddr);
}

void websSetHostUrl(const char *url)
{
    replaceString(&websHostUrl, url);
}

// The server's address text, for the request variables.
char *websGetIpaddr()
{
    return websIpaddr;
}

int websGetRequestBytes(webs_t wp)
{
    return wp->numbytes;
}

char *websGetRequestDir(webs_t wp)
{
    return wp->dir != nullptr ? wp->dir : const_cast<char *>("");
}

int websGetRequestFlags(webs_t wp)
{
    return wp->flags;
}

char *websGetRequestIpaddr(webs_t wp)
{
    return wp->ipaddr;
}

char *websGetRequestLpath(webs_t wp)
{
    return wp->lpath;
}

char *websGetRequestPath(webs_t wp)
{
    return wp->path != nullptr ? wp->path : const_cast<char *>("");
}

char *websGetRequestPassword(webs_t wp)
{
    return wp->password;
}

char *websGetRequestType(webs_t wp)
{
    return wp->type;
}

char *websGetRequestUserName(webs_t wp)
{
    return wp->userName;
}

int websGetRequestWritten(webs_t wp)
{
    return wp->written;
}

void websSetRequestBytes(webs_t wp, int bytes)
{
    wp->numbytes = bytes;
}

void websSetRequestFlags(webs_t wp, int flags)
{
    wp->flags = flags;
}

void websSetRequestWritten(webs_t wp, int written)
{
    wp->written = written;
}

void websSetRequestLpath(webs_t wp, const char *lpath)
{
    replaceString(&wp->lpath, lpath);
    // Before the chain's variables it goes in at once, as it always did.
    if ((wp->varsDue & VARS_BUILT) || !(wp->varsDue & VARS_CHAIN))
        websSetVar(wp, "PATH_TRANSLATED", wp->lpath);
    else
        wp->varsDue |= VARS_LPATH;
}

void websSetRequestPath(webs_t wp, const char *dir, const char *path)
{
    if (dir != nullptr && dir == websGetDefaultDir()) {
        websDropField(wp, &wp->dir, SHARED_DIR);
        wp->dir = const_cast<char *>(dir);
        wp->shared |= SHARED_DIR;
    } else if (dir != nullptr) {
        // dir may be the record's own string.
        char *copy = bstrdup(dir);
        websDropField(wp, &wp->dir, SHARED_DIR);
        wp->dir = copy;
    }
    if (path != nullptr) {
        replaceString(&wp->path, path);
        wp->pathResolved = false;
        // Once the chain's variables are due they take PATH_INFO from the
        // path as it is when they are made.
        if ((wp->varsDue & VARS_BUILT) || !(wp->varsDue & VARS_CHAIN))
            websSetVar(wp, "PATH_INFO", wp->path);
    }
}

void websSetRequestSocketHandler(webs_t wp, int mask, websWriteSocket_t fn)
{
    (void)mask;
    wp->writeSocket = fn;
    socketCreateHandler(wp->sid, SOCK_EV_WRITE, websSocketEvent, reinterpret_cast<intptr_t>(wp));
}

void websSetCgiPostLimit(long bytes)
{
    websCgiPostLimit = bytes > 0 ? bytes : WEBS_DEFAULT_CGI_POST;
}

long websGetCgiPostLimit()
{
    return websCgiPostLimit;
}

void websSetRequestTimeout(int ms)
{
    websRequestTimeout = ms > 0 ? ms : WEBS_TIMEOUT;
}

int websGetRequestTimeout()
{
    return websRequestTimeout;
}

void websSetOutputLimit(long bytes)
{
    websOutputLimit = bytes > 0 ? bytes : WEBS_DEFAULT_OUTPUT;
}

long websGetOutputLimit()
{
    return websOutputLimit;
}

void websSetKeepAlive(int on, int idleMs, int maxRequests)
{
    keepAliveOn = on != 0;
    keepAliveIdleMs = idleMs > 0 ? idleMs : WEBS_KEEP_IDLE;
    keepAliveMax = maxRequests > 0 ? maxRequests : WEBS_KEEP_REQUESTS;
    // A cap that was asked for holds over TLS as well.
    keepAliveMaxTls = maxRequests > 0 ? maxRequests : WEBS_KEEP_REQUESTS_TLS;
}

int websGetKeepAlive()
{
    return keepAliveOn ? 1 : 0;
}

const char *websKeepAliveHeader(webs_t wp)
{
    if (!keepAliveOn)
        return "";
    if (!(wp->keep & KEEP_WANTED))
        return "Connection: close\r\n";
    // Said to HTTP/1.1 clients too: the agent's own status lines read
    // HTTP/1.0, and such an answer is otherwise taken for a closing one.
    return "Connection: keep-alive\r\n";
}

void websKeepAliveDecide(webs_t wp, int asked)
{
    if (!keepAliveOn)
        return;
    const char *v = wp->protoVersion != nullptr ? wp->protoVersion : "";
    // One pass over the version: the prefix match stops at a short string's
    // terminator, so nothing past it is read.
    bool http1x = strStartsWith(v, "HTTP/1.", 7) && v[7] != '\0' && v[8] == '\0';
    bool http11 = http1x && v[7] == '1';
    bool http10 = http1x && v[7] == '0';
    bool wants = (http11 && asked >= 0) || (http10 && asked > 0);
    // A CGI answer's length is the program's business, and a body without
    // a length ends only with the connection.
    bool framed = !(wp->flags & REQF_CGI) && (!(wp->flags & REQF_POST) || (wp->flags & REQF_CLEN));
    if (wp->flags & REQF_CGI)
        wp->keep &= ~KEEP_HOLD;
    int cap = (wp->flags & REQF_SECURE) ? keepAliveMaxTls : keepAliveMax;
    if (wants && framed && wp->requests + 1 < cap)
        wp->keep |= KEEP_WANTED | (http10 ? KEEP_HTTP10 : 0);
}

bool websKeepConnection(webs_t wp)
{
    int sid = wp->sid;
    if (socketFlush(sid) < 0 || (socketGetMode(sid) & SOCK_WRITE_FAILED) || socketEof(sid) != 0)
        return false;
    socketEndResponse(sid);
    // The record stays, emptied, for the next request: what belongs to the
    // connection is kept, and so are the buffers of an ordinary request.
    releaseRequest(wp);
    ringq_t header = wp->header;
    if (header.buf != nullptr && header.buflen > KEEP_HEADER_BUF) {
        ringqClose(&header);
        header = ringq_t {};
    } else if (header.buf != nullptr) {
        ringqFlush(&header);
    }
    char *held = wp->held;
    int heldCap = wp->heldCap;
    if (heldCap > KEEP_HELD_BUF) {
        bfree(held);
        held = nullptr;
        heldCap = 0;
    }
    char ipaddr[sizeof wp->ipaddr];
    std::memcpy(ipaddr, wp->ipaddr, sizeof ipaddr);
    int wid = wp->wid, listenSid = wp->listenSid, timeout = wp->timeout;
    int secure = wp->flags & REQF_SECURE; // the connection's, not the request's
    int requests = wp->requests + 1;
    std::memset(static_cast<void *>(wp), 0, sizeof *wp);
    wp->sid = sid;
    wp->wid = wid;
    wp->listenSid = listenSid;
    std::memcpy(wp->ipaddr, ipaddr, sizeof ipaddr);
    wp->header = header;
    wp->held = held;
    wp->heldCap = heldCap;
    beginRecord(wp);
    wp->flags = secure;
    wp->requests = requests;
    wp->keep |= KEEP_IDLE;
    // The request's time-out entry becomes the idle limit of the next.
    wp->timeout = timeout;
    socketCreateHandler(sid, SOCK_EV_READ, websSocketEvent, reinterpret_cast<intptr_t>(wp));
    socketSetWaiting(sid, true); // from now on, for the next request
    websSetTimeMark(wp);
    if (wp->timeout >= 0)
        websReschedCallBack(wp->timeout, keepAliveIdleMs);
    else
        wp->timeout = websSchedCallBack(keepAliveIdleMs, websTimeout, wp);
    return true;
}
