// The HTTP server: the request record and the server interface.
//
//   webs.cpp      server state, listener, request records, accept, socket
//                 events, inactivity time-out, accessors
//   request.cpp   the request state machine, request line and header
//                 parsing, request variables, URL decoding
//   response.cpp  responses, error pages, redirects, output, websDone
//   url.cpp       splitting URLs, resolving request paths
//   mime.cpp      the MIME table and the type of a URL
//   handler.cpp   the URL handler chain, and what the libraries above
//                 the server register for it to call
//   default.cpp   the document handler, default directory and page, page
//                 access
//   security.cpp  the security handler, the lockout, the server password,
//                 the session cookie's check and the login page's redirect
//   session.cpp   the session store (session.h)
//   audit.cpp     the audit trail (audit.h)
//   digest.cpp    the Digest check and arithmetic, nonces, the opaque
//                 value, MD5 text
//
// One record per connection: it lives from the accept to the websDone that
// closes the connection (or the time-out, which ends in websDone too). A
// kept connection reuses it, buffers included, for its next request, which
// gets a new serial. Code that may run after a request was finished (write
// callbacks, the handler chain, server pages, a deferred answer) saves the
// serial and checks websStillSame before touching the record again:
// websValid alone would take the next request for the one it served.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/stat.h>

#include "http/sock.h"
#include "runtime/uoxa.h"

// ---- Banner and limits ------------------------------------------------------

#define WEBS_NAME "Velmora-Webs"
#define WEBS_VERSION "2.1.1"
#define WEBS_DEFAULT_REALM "Velmora"

constexpr int WEBS_TIMEOUT = 60000;          // default request time-out, ms
constexpr int WEBS_MAX_LINE = 8192;          // request line or one header line
constexpr int WEBS_MAX_POST = 65536;         // body joined to the query
constexpr long WEBS_DEFAULT_CGI_POST = 16L * 1024 * 1024; // body of a CGI request
constexpr long WEBS_DEFAULT_OUTPUT = 8L * 1024 * 1024; // page output queued per connection
constexpr int WEBS_CLOSE_MS = 10000;         // how long a closed request's output may take
constexpr int WEBS_MAX_PATH_SEGMENTS = 64;
constexpr int WEBS_KEEP_IDLE = 5000;         // default idle limit of a kept connection, ms
constexpr int WEBS_KEEP_REQUESTS = 100;      // default cap on requests per connection
// The same over TLS: a new connection there costs a full handshake, as
// much work as fifty kept requests, so a cap of 100 would spend a third
// of the server on handshakes; the idle limit still ends it.
constexpr int WEBS_KEEP_REQUESTS_TLS = 10000;
constexpr int WEBS_HOLD_MAX = 262144;        // most of an answer held for its length
constexpr int WEBS_MIN_BODY_RATE = 500;      // default bytes a second a body must keep up
constexpr int WEBS_BODY_WINDOW = 10;         // seconds the body rate is measured over

// ---- Request flags and states -----------------------------------------------

constexpr int REQF_COOKIE = 0x8;
constexpr int REQF_POST = 0x20;
constexpr int REQF_ASP = 0x100;
constexpr int REQF_HEAD = 0x200;
constexpr int REQF_CLEN = 0x400;
constexpr int REQF_POST_DATA = 0x2000;
constexpr int REQF_CGI = 0x4000;
constexpr int REQF_AUTH_BASIC = 0x10000;
constexpr int REQF_AUTH_DIGEST = 0x20000;
constexpr int REQF_HEADERS_SENT = 0x40000;
constexpr int REQF_SECURE = 0x80000; // came in over the TLS listener (http/tls.h)
constexpr int REQF_AUTH_STALE = 0x100000;  // the Digest challenge says stale="TRUE"
// The management API's requests (paths under WEBS_API_PREFIX): two more
// methods, and a body kept whole in wp->body instead of joined to the query.
constexpr int REQF_PATCH = 0x200000;
constexpr int REQF_DELETE = 0x400000;
constexpr int REQF_RAW_BODY = 0x800000;
constexpr int REQF_BODY_TOO_LARGE = 0x1000000; // past WEBS_MAX_POST: handed on unread, to refuse
constexpr int REQF_BODY_NO_LENGTH = 0x2000000; // a body without Content-Length: likewise
#define WEBS_API_PREFIX "/redfish"
constexpr int REQF_SESSION = 0x4000000;    // a session cookie proved authUser

constexpr int REQS_BEGIN = 1;       // waiting for the request line
constexpr int REQS_HEADER = 2;      // reading header lines
constexpr int REQS_POST = 4;        // POST body of unknown length, line by line
constexpr int REQS_POST_CLEN = 8;   // POST body of known length
constexpr int REQS_PROCESSING = 16; // in the handler chain; no more input

// ---- Records ----------------------------------------------------------------

struct websStatsType {
    long errors;
    long redirects;
    long net_requests;
    long activeNetRequests;
    long activeBrowserRequests;
    long timeouts;
    long access;
    long localHits;
    long remoteHits;
    long formHits;
    long cgiHits;
    long handlerHits;
};

struct websStatType {
    unsigned long size;
    int isDir;
    time_t mtime;
};

struct websRec;
typedef websRec *webs_t;
typedef void (*websWriteSocket_t)(webs_t wp);

// Strings are blocks owned by the record (null when absent), but for those
// that borrow a string (SHARED_*).
struct websRec {
    ringq_t header;         // raw header lines joined with "\n" (at most 6143 bytes)
    time_t since;           // not used
    sym_fd_t cgiVars;       // the request variables
    sym_fd_t cgiQuery;      // not used
    time_t timestamp;       // last read or document write event, seconds
    int timeout;            // time-out callback id; -1 when none
    char ipaddr[48];        // client address, dotted or IPv6 text
    char type[64];          // MIME type of the path
    char *dir;              // document directory of this request
    char *path;             // the request path, decoded once, "." and ".." resolved
    char *url;              // the URL as received (runs of "/" condensed by the chain)
    char *host;
    char *lpath;            // local file of the document
    char *query;            // query string, with a posted form body joined
    char *decodedQuery;
    char *authType;
    char *password;
    char *userName;
    char *cookie;
    char *userAgent;
    char *protocol;
    char *protoVersion;
    int sid;                // the connection (stale once the socket layer dropped it)
    int listenSid;
    int port;
    int state;
    int flags;
    int code;               // not used
    int clen;               // announced body length, counted down
    int wid;                // index in the record array
    char *cgiStdin;         // file that receives a CGI request's body; removed by websFree
    int docfd;              // open document; -1 when none
    int numbytes;           // document bytes to send
    int written;            // document bytes sent
    websWriteSocket_t writeSocket;
    char *realm;            // Digest fields, as the client sent them
    char *nonce;
    char *digest;           // the "response" field
    char *uri;
    char *opaque;
    char *nc;
    char *cnonce;
    char *qop;
    long bodyBytes;         // body bytes taken so far, against the caps
    char *rawUrl;           // the request target exactly as in the request line
    char *authUser;         // the user the security handler verified; null when none
    int varsDue;            // VARS_*: the request variables made so far or still due
    int keep;               // KEEP_*: persistent connections (--keep-alive)
    int requests;           // requests answered before this one on the connection
    int keepAsked;          // the Connection header: 1 keep-alive, -1 close, 0 neither
    char *held;             // KEEP_HOLD: the answer so far, sent at websDone
    int heldLen;
    int heldCap;
    int shared;             // SHARED_*: fields that point at strings the record does not own
    bool pathResolved;      // path is still websNormalizePath's: no ".", "..", "//" in it
    long long bodyStartMs;  // monotonic ms the body began to be read
    long long bodySecond;   // the monotonic second bodyIn's newest slot counts
    int bodyIn[WEBS_BODY_WINDOW + 1]; // body bytes taken per second, by second modulo the size
    char *body;             // REQF_RAW_BODY: the body as received (NUL after it), or null
    int bodyLen;
    unsigned serial;        // the request the record holds now: new for each one
};

// Fields whose usual value is a string every request has alike: the record
// points at it instead of holding a copy, and websFree leaves it alone. The
// default directory is set at start-up and lives until websDefaultClose.
constexpr int SHARED_DIR = 0x1;      // dir is websGetDefaultDir()
constexpr int SHARED_HOST = 0x2;     // host is a constant
constexpr int SHARED_PROTOCOL = 0x4; // protocol is a constant
constexpr int SHARED_VERSION = 0x8;  // protoVersion is a constant
constexpr int SHARED_RAWURL = 0x10;  // rawUrl lies in url's block, after url's text

// Persistent connections, when the server offers them: a request may keep
// its connection when the client asks for it (HTTP/1.1 unless "Connection:
// close", HTTP/1.0 with "Connection: keep-alive"), within the cap on
// requests, and when its answer's length is known. An answer whose header
// is not the document handler's own is held whole until websDone, which
// gives it its Content-length.
constexpr int KEEP_WANTED = 0x1; // the connection may carry a further request
constexpr int KEEP_HOLD = 0x2;   // output collected in held
constexpr int KEEP_CLOSE = 0x4;  // this answer is the last: it says so
constexpr int KEEP_IDLE = 0x8;   // a kept connection waiting for its next request
constexpr int KEEP_HTTP10 = 0x10;

// The request variables are made when something first reads or writes them
// (websEnsureVars), not at each step of the request: a document that no one
// asks about never pays for them. The steps only note what is due.
constexpr int VARS_METHOD = 0x1; // REQUEST_METHOD
constexpr int VARS_HEADER = 0x2; // HTTP_AUTHORIZATION, the header's variables
constexpr int VARS_CHAIN = 0x4;  // the CGI set and the query fields (websSetEnv)
constexpr int VARS_LPATH = 0x8;  // PATH_TRANSLATED
constexpr int VARS_BUILT = 0x100;

// URL handler: 1 when it took the request, 0 to pass it on (unfinished).
typedef int (*websUrlHandler_t)(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url,
                                char *path, char *query);

constexpr int UH_FIRST = 1;
constexpr int UH_LAST = 2;

struct websUrlHandlerType {
    websUrlHandler_t handler; // null: deleted entry
    char *webDir;
    char *urlPrefix;
    int len;
    int arg;
    int flags;
};

struct websErrorType {
    int code;
    const char *msg;
};

struct websMimeType {
    const char *type;
    const char *ext;
};

// ---- Server state -----------------------------------------------------------

extern websStatsType websStats;
extern sym_fd_t websMime;
extern webs_t *webs;
extern int websMax;
extern const websMimeType websMimeList[];
extern const websErrorType websErrors[];
extern const char *htmExt;

// ---- Server, listener, records (webs.cpp) -----------------------------------

// The listening port, or -1 (the server then stays open without listener).
int websOpenServer(int port, int retries);
void websCloseServer();
int websOpenListen(int port, int retries);
void websCloseListen();
int websAccept(int sid, char *ipaddr, int port, int listenSid);
// The socket layer closes the connection to make room: its request ends.
void websEvict(int sid, intptr_t iwp);
void websSocketEvent(int sid, int mask, intptr_t iwp);

int websAlloc(int sid);
// Frees the record and what it owns; not the connection.
void websFree(webs_t wp);
// Frees *field unless it borrows its string (bit in wp->shared); null after.
void websDropField(webs_t wp, char **field, int bit);
// 1 when wp is a live record.
int websValid(webs_t wp);
// wp is a live record that still holds the request whose wp->serial was
// saved: not finished, and not reused for a later request since.
bool websStillSame(webs_t wp, unsigned serial);
void websTimeout(void *arg, int id);
void websTimeoutCancel(webs_t wp);
void websSetTimeMark(webs_t wp);
int websGetTimeSinceMark(webs_t wp);
// ctime layout without the newline (null sbuf: now); a new string or null.
char *websGetDateString(websStatType *sbuf);
// As websGetDateString, into text (at least 64 bytes); false when the time
// has no text.
bool websDateText(const websStatType *sbuf, char *text);
void websSetRealm(const char *realmName);
char *websGetRealm();

char *websGetHost();
char *websGetIpaddrUrl();
char *websGetHostUrl();
char *websGetIpaddr();
int websGetPort();
void websSetHost(const char *host);
void websSetIpaddr(const char *ipaddr);
void websSetHostUrl(const char *url);

int websGetRequestBytes(webs_t wp);
char *websGetRequestDir(webs_t wp);
int websGetRequestFlags(webs_t wp);
char *websGetRequestIpaddr(webs_t wp);
char *websGetRequestLpath(webs_t wp);
char *websGetRequestPath(webs_t wp);
char *websGetRequestPassword(webs_t wp);
char *websGetRequestType(webs_t wp);
char *websGetRequestUserName(webs_t wp);
int websGetRequestWritten(webs_t wp);
void websSetRequestBytes(webs_t wp, int bytes);
void websSetRequestFlags(webs_t wp, int flags);
void websSetRequestWritten(webs_t wp, int written);
void websSetRequestLpath(webs_t wp, const char *lpath);
void websSetRequestPath(webs_t wp, const char *dir, const char *path);
void websSetRequestSocketHandler(webs_t wp, int mask, websWriteSocket_t fn);

// Largest body a CGI request may post (to its input file); <= 0 restores
// the default.
void websSetCgiPostLimit(long bytes);
long websGetCgiPostLimit();
// The request time-out in ms: the request line and header must be complete
// within it from the accept, and a later phase may not stay idle longer.
// <= 0 restores the default.
void websSetRequestTimeout(int ms);
int websGetRequestTimeout();
// The least a request body must arrive at, in bytes a second over the last
// WEBS_BODY_WINDOW seconds, once the request time-out has passed since the
// body began; a slower body ends with 408. 0: no minimum (the body is then
// only bounded by the request time-out of idleness); < 0 restores the default.
void websSetMinBodyRate(int bytesPerSecond);
int websGetMinBodyRate();
// The body of the request begins (its time starts now); nbytes of it were
// taken.
void websBodyBegin(webs_t wp);
void websBodyTaken(webs_t wp, int nbytes);
// Most output a connection may have queued and not yet sent; past it that
// connection is dropped. <= 0 restores the default.
void websSetOutputLimit(long bytes);
long websGetOutputLimit();

// The listener a request came in on (webstls.cpp): "https" or "http", its
// host[:port] (as websGetHostUrl) and its port. A request over TLS names the
// TLS listener; any other the HTTP one.
int websRequestIsSecure(webs_t wp);
const char *websGetRequestScheme(webs_t wp);
char *websGetRequestHostUrl(webs_t wp);
int websGetRequestPort(webs_t wp);
// Persistent connections: off by default (each connection carries one
// request). idleMs: how long a kept connection may wait for its next
// request; maxRequests: most requests per connection (<= 0: defaults).
void websSetKeepAlive(int on, int idleMs, int maxRequests);
int websGetKeepAlive();
// The header lines a keep-alive server adds to an answer of known length
// (Content-length is the caller's), as one text; "" when it adds none.
const char *websKeepAliveHeader(webs_t wp);
// With the header parsed: whether the request may keep its connection.
// asked: what the client's Connection header said (1 keep-alive, -1 close,
// 0 nothing).
void websKeepAliveDecide(webs_t wp, int asked);
// From websDone: makes wp, emptied and with a new serial, wait for the next
// request on its connection. false when the connection cannot be kept (wp
// is then untouched).
bool websKeepConnection(webs_t wp);

// ---- Request reading and variables (request.cpp) ----------------------------

void websReadEvent(webs_t wp);
// The next line or piece of body: 1 with *ptext (the request's own
// storage, valid until the next call) and its length, 0 to call again, -1
// when the request was finished, handed on or waits for more input.
int websGetInput(webs_t wp, char **ptext, int *pnbytes);
int websParseFirst(webs_t wp, char *text);
// 0, or -1 when the header cannot frame the message (answered with 400).
int websParseRequest(webs_t wp);
// A Content-Length value of len bytes: one or more decimal digits, with
// blanks (space, tab) around them. false when it is anything else; else
// true with *length, which stops growing at WEBS_CLEN_HUGE.
constexpr long long WEBS_CLEN_HUGE = 1LL << 53;
bool websParseContentLength(const char *value, size_t len, long long *length);
// The variable a header line becomes, as the request variables and CGI
// programs see it: "HTTP_", then the name in capitals with each '-' a '_'.
// Writes nlen + 5 bytes to var, without a terminating NUL.
void websHeaderVar(char *var, const char *name, size_t nlen);
// Notes that the chain's variables are due (sets them at once when the
// table is made already).
void websSetEnv(webs_t wp);
// Makes the request variables that are due, in the order the request's
// steps noted them. The accessors below call it; code that opens or
// iterates wp->cgiVars itself (the page engine, a CGI environment) must
// call it first.
void websEnsureVars(webs_t wp);
void websSetVar(webs_t wp, const char *var, const char *value);
int websTestVar(webs_t wp, const char *var);
char *websGetVar(webs_t wp, const char *var, const char *defaultGetValue);
int websCompareVar(webs_t wp, const char *var, const char *value);
// path is WEBS_API_PREFIX or below it.
bool websIsApiPath(const char *path);
// decoded may be token itself.
void websDecodeUrl(char *decoded, const char *token, int len);

// ---- Responses and output (response.cpp) ------------------------------------

void websResponse(webs_t wp, int code, const char *message, const char *redirect);
// The format is the handler's own HTML; the text of every %s argument is
// escaped, since it is usually request text.
void websError(webs_t wp, int code, const char *fmt, ...) FMT_PRINTF(3, 4);
// A refused login or access (401, 403): the error page, or for a client
// that asked for JSON (an Accept of application/json, or a path below
// "/api/") the same status and challenge with a body {"error": message}.
void websAuthError(webs_t wp, int code, const char *message);
void websRedirect(webs_t wp, const char *url);
const char *websErrorMsg(int code);
int websWrite(webs_t wp, const char *fmt, ...) FMT_PRINTF(2, 3);
int websWriteBlock(webs_t wp, const char *buf, int nChars);
int websWriteDataNonBlock(webs_t wp, const char *buf, int nChars);
void websDone(webs_t wp, int code);
// A new string: text with < > & " ' replaced by entities (null: null).
char *websEscapeHtml(const char *text);
// The len bytes of value are a host (DNS name, IPv4 address or bracketed
// IPv6 literal) and at most a port: fit for a URL in a header line.
bool websHostAndPortValid(const char *value, size_t len);

// ---- URLs and MIME types (url.cpp, mime.cpp) --------------------------------

int websUrlParse(const char *url, char **pbuf, char **phost, char **ppath, char **pport,
                 char **pquery, char **pproto, char **ptag, char **pext);
char *websUrlType(const char *url, char *buf, int charCnt);
// The type of a resolved request path by its extension ("text/plain" when
// unknown; ".htm" when it has none).
char *websPathType(const char *path, char *buf, int charCnt);
// The request path as every handler sees it and the document handler
// serves it: decoded once, empty, "." and ".." segments resolved (".." at
// the top dropped), a trailing "/" kept. A new string, or null when the
// path is not acceptable (decodes to a NUL byte, more than 64 segments, or
// resolves to nothing though it is neither "/" nor empty).
char *websNormalizePath(const char *rawPath);
// One segment of a path, read in place.
struct websPathSegment {
    const char *text;
    size_t len;
};
// Splits path into the segments it resolves to: "." is dropped, ".." drops
// the one before it (nothing at the top), and empty segments (runs of "/")
// count for nothing. Returns how many were kept, or -1 when more than
// WEBS_MAX_PATH_SEGMENTS would be. *keptLen gets the length of the kept
// segments with one "/" each; *endsInDot (unless null) whether the last
// segment read was "." or "..".
int websPathSegments(const char *path, websPathSegment (&kept)[WEBS_MAX_PATH_SEGMENTS],
                     size_t *keptLen, bool *endsInDot);
// A new string: text with every control character, blank and byte above
// 0x7E percent-encoded, and every character of also as well; null on
// failure. What it returns can stand in a header line.
char *websUrlEscape(const char *text, const char *also);

// ---- URL handler chain (handler.cpp) ----------------------------------------

int websUrlHandlerOpen();
void websUrlHandlerClose();
int websUrlHandlerDefine(const char *urlPrefix, const char *webDir, int arg,
                         websUrlHandler_t handler, int flags);
int websUrlHandlerDelete(websUrlHandler_t handler);
int websUrlHandlerSort(const void *a, const void *b);
int websUrlHandlerRequest(webs_t wp);
int websPublish(const char *urlPrefix, const char *path);
char *websGetPublishDir(const char *path, char **urlPrefix);
int websPublishHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                       char *query);
char *websCondenseMultipleChars(char *str, int cc);

// ---- Document handler and page access (default.cpp) -------------------------

void websSetDefaultDir(const char *dir);
char *websGetDefaultDir();
void websSetDefaultPage(const char *page);
char *websGetDefaultPage();
void websDefaultClose();
int websDefaultHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                       char *query);
int websValidateUrl(webs_t wp, const char *path);
void websDefaultWriteEvent(webs_t wp);

int websPageOpen(webs_t wp, const char *lpath, const char *path, int mode, int perm);
void websPageClose(webs_t wp);
int websPageStat(webs_t wp, const char *lpath, const char *path, websStatType *sbuf);

// What a cache of file contents keeps of the file it read (document copies,
// page splits): the copy is the file's while all of these are unchanged.
struct websFileStamp {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    timespec mtim;
    timespec ctim;
};
websFileStamp websFileStampOf(const struct stat &st);
// st is the same file in the same version as the stamp.
bool websFileStampSame(const websFileStamp &stamp, const struct stat &st);
// The file had been left alone for more than a second at `at`: a rewrite
// within the clock's tick before it could otherwise leave every time as
// it was, so only a settled stamp may vouch for a copy.
bool websFileStampSettled(const websFileStamp &stamp, time_t at);
int websPageIsDirectory(const char *lpath);
int websPageReadData(webs_t wp, char *buf, int nBytes);
void websPageSeek(webs_t wp, long offset);

// ---- Access security (security.cpp, digest.cpp) -----------------------------

// URL handler for every URL (prefix "", UH_FIRST): finds the access limits
// of the path and of what it runs ("/goform/NAME", "/cgi-bin/NAME"),
// checks the credentials (Basic, or a Digest response fresh for this
// request), then the user's rights. 1 when it answered the request.
int websSecurityHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                        char *query);
void websSecurityDelete();
// New strings: the expected Digest response; a nonce (32 hex digits: issue
// time, serial, keyed hash); the opaque value of the installation.
char *websCalcDigest(webs_t wp);
char *websCalcNonce(webs_t wp);
char *websCalcOpaque(webs_t wp);
// New strings of 32 lower-case hex digits; websMD5 of null or "" is null.
char *websMD5(const char *string);
char *websMD5binary(const unsigned char *buf, int length);
// At most 31 characters; no access decision reads it.
void websSetPassword(const char *password);
char *websGetPassword();
// Seconds a nonce is accepted (default 300).
void websSetNonceLifetime(int seconds);
// After `failures` failed logins of one user name from one address within
// `seconds`, that pair is refused without a check for `seconds` (10 and
// 60). A failure is a password or Digest response that did not prove the
// user (names of no user count together, per address); a request without
// credentials, or a Digest header without a response, is none.
void websSetAuthLockout(int failures, int seconds);
// The part of a client address a lockout counts by, written into key
// (size bytes, at least WEBS_LOCKOUT_ADDRESS_MAX for any address): an IPv4
// address whole, an IPv4-mapped IPv6 address as IPv4, any other IPv6
// address by its /64 prefix ("2001:db8:1:2::/64"), since one client holds
// a whole /64. Text that is no address is kept as it is. Returns key.
constexpr int WEBS_LOCKOUT_ADDRESS_MAX = 64;
const char *websLockoutAddress(const char *ipaddr, char *key, int size);

// The Basic credentials of the request, checked as the security handler
// checks them (the lockout per address and user name included), for a
// handler that authenticates whatever the access limits say. OK also makes
// the user the request's verified one (websGetRequestAuthUser); REFUSED
// counts towards the lockout as the security handler's refusals do.
enum websBasicResult { WEBS_BASIC_NONE, WEBS_BASIC_OK, WEBS_BASIC_REFUSED };
websBasicResult websCheckBasic(webs_t wp);
// The lockout holds the user name now, from any address; and its end.
bool websUserLockedOut(const char *user);
void websClearUserLockout(const char *user);

// The user whose credentials the security handler verified for this
// request, or null. Only the handler sets it; no header or field can.
const char *websGetRequestAuthUser(webs_t wp);

// ---- Sessions and the login page (security.cpp; the store is session.h) -----

// With the login page on, a browser's page request (a GET or HEAD whose
// Accept lists text/html) without credentials or a live session, to a URL
// a Basic or Digest limit covers, is answered 303 to
// /login.asp?next=URL; every other such request gets the challenge.
void websSetLoginPage(int on);
int websGetLoginPage();
// A password check for the log-in form, with the lockout of Basic and
// Digest: a refused password counts as a failure of (address, user name).
// *lockedSeconds gets how long the pair stays locked out (0 when it is not).
// A failure goes into the audit trail, with via saying which form it was.
enum class websLoginResult { Ok, Wrong, LockedOut, Missing };
websLoginResult websCheckLogin(webs_t wp, const char *user, const char *pass, int *lockedSeconds,
                               const char *via = "log-in form");
// "Too many failed attempts from your address; try again in N seconds"
// (a static text, until the next call).
const char *websLockoutText(int seconds);
// The session cookie's value (at most the token's length; anything longer
// is given as "x", no token): false when the request carries none.
bool websSessionCookie(webs_t wp, char (&token)[33]);
enum class websSessionResult;
const char *websSessionResultText(websSessionResult r);
// url is a path of this server: one "/" first, no "//" or "/\\" a browser
// would take for another host, no blank, control character or backslash.
bool websLocalPath(const char *url);
// Answers 303 See Other to location (a local path), with a Set-Cookie
// line of setCookie unless null, and not to be stored.
void websSeeOther(webs_t wp, const char *location, const char *setCookie);

// ---- Registered by the families above the server (handler.cpp) --------------
// The server names nothing of the server-page, form and CGI libraries: each
// hands the server what it calls, as handlers are handed to the chain. A
// family never registered is absent: its open and close do not run, a
// server page is refused as a document that cannot be opened, and a CGI
// post gets no body file.

// The page processor (pages/asp.cpp): opened with the handler chain and
// closed with it; request renders a page the document handler opened,
// kept tells whether a page of that stat can be played without an open,
// and play renders it so (st null: as request).
struct websPageFamily {
    int (*open)();
    void (*close)();
    int (*request)(webs_t wp, const char *lpath);
    bool (*kept)(const struct stat &st);
    int (*play)(webs_t wp, const char *lpath, const struct stat *st);
};
// The form table's life (pages/form.cpp): opened and closed with the server.
struct websFormFamily {
    void (*open)();
    void (*close)();
};
// Each replaces what was registered before; to take effect from the start
// they come before websOpenServer.
void websPageFamilyDefine(const websPageFamily &family);
void websFormFamilyDefine(const websFormFamily &family);
// The CGI family's maker of a request body's file name (a new string, or
// null), registered by its open.
void websCgiBodyFileDefine(char *(*make)());
// What was registered, or null.
const websPageFamily *websGetPageFamily();
const websFormFamily *websGetFormFamily();
// A new name for a CGI request's body file; null when none can be made or
// no CGI family registered.
char *websMakeCgiBodyFile();
