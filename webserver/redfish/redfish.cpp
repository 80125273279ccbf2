// The management API's handler: everything of the protocol that is the
// same for every resource. The documents are redfishdoc.cpp's.

#include "redfish/redfish.h"
#include "redfish/redfishint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "http/audit.h"
#include "http/session.h"
#include "http/tls.h"
#include "sensors/sensorcache.h"
#include "users/um.h"

namespace {

constexpr char UUID_FILE[] = "redfish-uuid";
constexpr int MAX_JSON_DEPTH = 32; // far beyond any document of ours

char serviceUuid[37] = "";

// ---- The service's UUID ----------------------------------------------------------

bool uuidText(const char *text)
{
    static constexpr int groups[] = {8, 4, 4, 4, 12};
    const char *p = text;
    for (int g = 0; g < 5; g++) {
        for (int i = 0; i < groups[g]; i++, p++)
            if (!std::isxdigit(static_cast<unsigned char>(*p)))
                return false;
        if (g < 4 && *p++ != '-')
            return false;
    }
    return *p == '\0' || *p == '\n';
}

bool readUuid(const std::string &file)
{
    std::FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[64] = "";
    bool ok = std::fgets(buf, sizeof buf, f) != nullptr && uuidText(buf);
    std::fclose(f);
    if (ok) {
        std::memcpy(serviceUuid, buf, 36);
        serviceUuid[36] = '\0';
    }
    return ok;
}

// A random (version 4) UUID, written privately: a new file in one step, so
// that a half-written one is never read.
bool makeUuid(const std::string &file)
{
    unsigned char b[16];
    if (!cryptoRandom(b, sizeof b))
        return false;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    std::string tmp = file + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string line = std::string(text) + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        (void)unlink(tmp.c_str());
        return false;
    }
    std::memcpy(serviceUuid, text, 36);
    serviceUuid[36] = '\0';
    return true;
}

// ---- Answers ---------------------------------------------------------------------

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

void send(webs_t wp, rfReply &r)
{
    std::string body;
    if (r.status != 304 && r.status != 204 && r.status != 308) {
        if (!r.text.empty())
            body = r.text;
        else if (!r.doc.is_null())
            body = rfText(r.doc);
    }
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nServer: " WEBS_NAME "\r\n";
    if (char *date = websGetDateString(nullptr); date != nullptr) {
        h += "Date: ";
        h += date;
        h += "\r\n";
        bfree(date);
    }
    h += "OData-Version: 4.0\r\nCache-Control: no-cache\r\n";
    if (!body.empty())
        h += std::string("Content-Type: ") + r.type + "\r\n";
    if (r.status == 200 && r.etag && !body.empty())
        h += "ETag: " + rfEtag(body) + "\r\n";
    if ((r.status == 200 || r.status == 405) && !r.allow.empty())
        h += "Allow: " + r.allow + "\r\n";
    if (r.status == 401)
        h += "WWW-Authenticate: Basic realm=\"Redfish\"\r\n";
    if (!r.location.empty())
        h += "Location: " + r.location + "\r\n";
    if (!r.token.empty())
        h += "X-Auth-Token: " + r.token + "\r\n";
    h += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!(wp->flags & REQF_HEAD))
        h += body;
    wp->flags |= REQF_HEADERS_SENT;
    websWriteBlock(wp, h.data(), static_cast<int>(h.size()));
    websDone(wp, r.status);
}

void sendError(webs_t wp, int status, const char *key, const std::vector<std::string> &args = {})
{
    rfReply r;
    rfError(r, status, key, args);
    send(wp, r);
}

// An error whose message says more than the registry's text for its key.
void sendErrorSaying(webs_t wp, int status, const char *key, const char *message)
{
    rfReply r;
    rfError(r, status, key);
    r.doc["error"]["message"] = message;
    send(wp, r);
}

// ---- The request -------------------------------------------------------------------

// The segments of the path below "/redfish", empty ones (a trailing "/")
// dropped: "/redfish/v1/" and "/redfish/v1" are both {"v1"}.
std::vector<std::string> segmentsOf(const char *path)
{
    std::vector<std::string> segs;
    const char *p = path + sizeof WEBS_API_PREFIX - 1;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        const char *start = p;
        while (*p != '\0' && *p != '/')
            p++;
        if (p > start)
            segs.emplace_back(start, static_cast<std::size_t>(p - start));
    }
    return segs;
}

bool isSessions(const std::vector<std::string> &segs)
{
    return (segs.size() == 3 || (segs.size() == 4 && segs[3] == "Members")) && segs[0] == "v1" &&
           segs[1] == "SessionService" && segs[2] == "Sessions";
}

// The four documents anyone may read, and the log-in (a POST to the
// sessions, or to their Members).
bool isPublic(const std::vector<std::string> &segs, bool post)
{
    if (segs.empty())
        return true;
    if (segs[0] != "v1")
        return false;
    if (post && isSessions(segs))
        return true;
    return segs.size() == 1 || (segs.size() == 2 && (segs[1] == "odata" || segs[1] == "$metadata"));
}

const char *methodOf(webs_t wp)
{
    int f = wp->flags;
    return (f & REQF_POST) ? "POST" : (f & REQF_PATCH) ? "PATCH" : (f & REQF_DELETE) ? "DELETE"
           : (f & REQF_HEAD) ? "HEAD" : "GET";
}

bool allows(const std::string &allow, const char *method)
{
    std::size_t n = std::strlen(method);
    for (std::size_t at = allow.find(method); at != std::string::npos; at = allow.find(method, at + 1))
        if ((at == 0 || allow[at - 1] == ' ') && (at + n == allow.size() || allow[at + n] == ','))
            return true;
    return false;
}

// A query parameter of the OData system ("$expand", ...): none is supported.
// Others are ignored.
const char *systemQueryParameter(const char *query)
{
    static std::string name;
    for (const char *p = query; p != nullptr && *p != '\0';) {
        const char *end = std::strchr(p, '&');
        std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (*p == '$' || (len >= 3 && std::strncmp(p, "%24", 3) == 0)) {
            std::size_t eq = std::string(p, len).find('=');
            name.assign(p, eq == std::string::npos ? len : eq);
            return name.c_str();
        }
        p = end != nullptr ? end + 1 : nullptr;
    }
    return nullptr;
}

// Nesting deeper than any document of ours is refused before parsing.
bool tooDeep(const char *text, int len)
{
    int depth = 0;
    bool inString = false;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > MAX_JSON_DEPTH)
                return true;
        } else if (c == '}' || c == ']') {
            depth--;
        }
    }
    return false;
}

// The session the request's X-Auth-Token proved (0: none); set by the
// handler before the documents run, which are never re-entered.
int requestSession = 0;

rfCaller callerOf(webs_t wp)
{
    rfCaller c;
    c.address = wp->ipaddr;
    c.session = requestSession;
    c.user = websGetRequestAuthUser(wp);
    if (c.user != nullptr)
        c.role = rfRoleOfUser(c.user);
    return c;
}

// GET and HEAD, with fresh sensor data where the document shows it.
void answerGet(webs_t wp)
{
    std::vector<std::string> segs = segmentsOf(websGetRequestPath(wp));
    rfReply r;
    rfGetDocument(segs, callerOf(wp), r);
    r.allow = rfAllowed(segs);
    if (r.status == 200 && r.etag && r.text.empty()) {
        const char *none = websGetVar(wp, "HTTP_IF_NONE_MATCH", nullptr);
        if (none != nullptr && rfEtag(rfText(r.doc)) == none)
            r.status = 304;
    }
    send(wp, r);
}

bool showsSensors(const std::vector<std::string> &segs)
{
    return segs.size() >= 2 && (segs[1] == "Chassis" || segs[1] == "Systems");
}

// POST, PATCH and DELETE: the body parsed (not for DELETE), the
// precondition judged against what the caller would read now (not for a
// POST, which makes something new).
// The request's body as a JSON object; false (the error sent) when it is
// not JSON, not an object, nested too deep or holds a NUL.
bool readBody(webs_t wp, rjson &body)
{
    const char *ctype = websGetVar(wp, "HTTP_CONTENT_TYPE", nullptr);
    if (ctype != nullptr && *ctype != '\0' && strncasecmp(ctype, "application/json", 16) != 0) {
        sendError(wp, 415, "GeneralError");
        return false;
    }
    const char *text = wp->body != nullptr ? wp->body : "";
    if (tooDeep(text, wp->bodyLen) || std::strlen(text) != static_cast<std::size_t>(wp->bodyLen)) {
        sendError(wp, 400, "MalformedJSON");
        return false;
    }
    body = rjson::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(wp, 400, "MalformedJSON");
        return false;
    }
    return true;
}

void answerWrite(webs_t wp, const std::vector<std::string> &segs, const rfCaller &c)
{
    bool del = (wp->flags & REQF_DELETE) != 0;
    rjson body;
    if (!del && !readBody(wp, body))
        return;
    if (!(wp->flags & REQF_POST)) {
        rfReply now;
        rfGetDocument(segs, c, now);
        if (now.status != 200) {
            send(wp, now);
            return;
        }
        const char *match = websGetVar(wp, "HTTP_IF_MATCH", nullptr);
        if (match != nullptr && std::strcmp(match, "*") != 0 && rfEtag(rfText(now.doc)) != match) {
            sendError(wp, 412, "GeneralError");
            return;
        }
    }
    rfReply r;
    if (wp->flags & REQF_POST)
        rfPost(segs, c, body, r);
    else if (wp->flags & REQF_PATCH)
        rfPatch(segs, c, body, r);
    else
        rfDelete(segs, c, r);
    send(wp, r);
}

// The log-in: a POST of UserName and Password to the sessions. The
// password is checked as the log-in form checks it (the lockout counts a
// wrong one); the answer carries the token in X-Auth-Token and sets no
// cookie.
void login(webs_t wp)
{
    rjson body;
    if (!readBody(wp, body))
        return;
    for (const char *key : {"UserName", "Password"}) {
        rfReply r;
        if (!body.contains(key))
            rfError(r, 400, "PropertyMissing", {key}, key);
        else if (!body[key].is_string())
            rfError(r, 400, "PropertyValueTypeError", {std::strcmp(key, "Password") == 0 ? "(hidden)" : body[key].dump(), key}, key);
        else
            continue;
        send(wp, r);
        return;
    }
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "UserName" && it.key() != "Password" && it.key() != "Context") {
            rfReply r;
            rfError(r, 400, "PropertyUnknown", {it.key()}, it.key().c_str());
            send(wp, r);
            return;
        }
    std::string user = body["UserName"].get<std::string>();
    std::string pass = body["Password"].get<std::string>();
    int wait = 0;
    websLoginResult lr = websCheckLogin(wp, user.c_str(), pass.c_str(), &wait, "management API log-in");
    explicit_bzero(pass.data(), pass.size());
    body["Password"] = "";
    if (lr != websLoginResult::Ok || rfRoleOfUser(user.c_str()) == RF_ROLE_NONE) {
        if (lr == websLoginResult::Ok)
            websAudit(user.c_str(), wp->ipaddr, "login", "management API", "no role");
        sendError(wp, 401, "NoValidSession");
        return;
    }
    bool secure = websRequestIsSecure(wp) != 0;
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    int id = websSessionCreate(user.c_str(), wp->ipaddr, secure, time(nullptr), token);
    if (id < 0) {
        websAudit(user.c_str(), wp->ipaddr, "login", "management API", "no session could be made");
        sendError(wp, 503, "InternalError");
        return;
    }
    std::string detail = "session " + std::to_string(id) + " (management API" + (secure ? ", over TLS)" : ")");
    websAudit(user.c_str(), wp->ipaddr, "login", detail.c_str(), "ok");
    websSessionInfo info {};
    websSessionFind(token, secure, time(nullptr), &info);
    rfReply r;
    r.status = 201;
    r.doc = rfSessionDocument(info);
    r.location = rfSessionPath(id);
    r.token = token;
    explicit_bzero(token, sizeof token);
    send(wp, r);
    explicit_bzero(r.token.data(), r.token.size());
}

// The resource's methods, then the method itself.
void dispatch(webs_t wp)
{
    std::vector<std::string> segs = segmentsOf(websGetRequestPath(wp));
    if ((wp->flags & REQF_POST) && isSessions(segs)) {
        login(wp);
        return;
    }
    std::string allow = rfAllowed(segs);
    if (allow.empty()) {
        std::string id = segs.empty() ? "" : segs.back();
        sendError(wp, 404, "ResourceNotFound", {"Resource", id});
        return;
    }
    if (!allows(allow, methodOf(wp))) {
        rfReply r;
        rfError(r, 405, "OperationNotAllowed");
        r.allow = allow;
        send(wp, r);
        return;
    }
    if (wp->flags & (REQF_POST | REQF_PATCH | REQF_DELETE))
        answerWrite(wp, segs, callerOf(wp));
    else
        answerGet(wp);
}

} // namespace

int redfishOpen(const redfishConfig &cfg)
{
    redfishSetVersion(cfg.version);
    std::string dir = cfg.dataDir != nullptr && *cfg.dataDir != '\0' ? cfg.dataDir : ".";
    std::string file = dir + "/" + UUID_FILE;
    if (readUuid(file) || makeUuid(file))
        return 0;
    error(__FILE__, __LINE__, ERROR_TYPE_USER, "management API: cannot read or make %s", file.c_str());
    return -1;
}

const char *redfishServiceUuid()
{
    return serviceUuid;
}

int redfishHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path, char *query)
{
    (void)urlPrefix;
    (void)webDir;
    (void)arg;
    (void)url;
    if (!websIsApiPath(path))
        return 0;
    // Credentials go over TLS only, while the agent has a TLS port: the
    // same request there, method and body kept (unlike a 302).
    if (!websRequestIsSecure(wp) && websGetTlsPort() > 0) {
        rfReply r;
        char *target = websTlsTarget(wp);
        if (target == nullptr) {
            sendError(wp, 503, "InternalError");
            return 1;
        }
        r.status = 308;
        r.location = target;
        bfree(target);
        send(wp, r);
        return 1;
    }
    if (wp->flags & REQF_BODY_TOO_LARGE) {
        sendErrorSaying(wp, 413, "GeneralError", "The request body is larger than 65536 bytes.");
        return 1;
    }
    if (wp->flags & REQF_BODY_NO_LENGTH) {
        sendErrorSaying(wp, 411, "GeneralError", "A request body needs a Content-Length.");
        return 1;
    }
    const char *odata = websGetVar(wp, "HTTP_ODATA_VERSION", nullptr);
    if (odata != nullptr && std::strcmp(odata, "4.0") != 0) {
        sendError(wp, 412, "GeneralError");
        return 1;
    }
    std::vector<std::string> segs = segmentsOf(path);
    requestSession = 0;
    if (!isPublic(segs, (wp->flags & REQF_POST) != 0)) {
        // An X-Auth-Token, else Basic; the pages' session cookie never
        // counts here. A token made over TLS is refused over plain HTTP.
        const char *token = websGetVar(wp, "HTTP_X_AUTH_TOKEN", nullptr);
        if (token != nullptr && *token != '\0') {
            websSessionInfo info {};
            if (websSessionFind(token, websRequestIsSecure(wp) != 0, time(nullptr), &info) !=
                    websSessionResult::Live ||
                !umGetUserEnabled(info.user)) {
                sendError(wp, 401, "NoValidSession");
                return 1;
            }
            bfreeSafe(wp->authUser);
            wp->authUser = bstrdup(info.user);
            requestSession = info.id;
        } else if (websCheckBasic(wp) != WEBS_BASIC_OK || !umGetUserEnabled(websGetRequestAuthUser(wp))) {
            sendError(wp, 401, "NoValidSession");
            return 1;
        }
        if (rfRoleOfUser(websGetRequestAuthUser(wp)) == RF_ROLE_NONE) {
            sendError(wp, 403, "InsufficientPrivilege");
            return 1;
        }
    }
    if (const char *name = systemQueryParameter(query); name != nullptr) {
        sendError(wp, 501, "QueryParameterUnsupported", {name});
        return 1;
    }
    // What is there, and what it takes, is known once the sensor data is.
    if (showsSensors(segs))
        sensorWaitFresh(wp, dispatch);
    else
        dispatch(wp);
    return 1;
}
