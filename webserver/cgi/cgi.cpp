// The CGI handler and the records of running programs.
//
// The handler checks the program, builds its arguments and environment and
// starts it; from then on the record is driven by the loop: each pass (and
// each writable event of the connection) sends what the output file gained,
// a child's end finishes the request at once, and a client that goes away
// or stops taking output ends it and stops the program's whole process
// group. Process calls live in linux/cgi.cpp.
//
// The output file is bounded by what the client has not yet taken: past
// the spool bound the group is stopped (SIGSTOP) until half of it has gone
// out, and what the client has acknowledged is handed back to the file
// system, so that neither a client that reads nothing nor an endless
// program fills the disk.
//
// The environment is the agent's, never the requester's: meta-variables
// come from the agent's own values, headers only as HTTP_ names, query
// fields only under lower-case names, which no loader, interpreter or
// shell reads (nor the proxy settings of HTTP clients).

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cgi/cgi.h"

namespace {

cgiRec **cgiList = nullptr;
int cgiMax = 0;     // one past the highest handle in use
int cgiCount = 0;   // records alive
bool cgiOpened = false;
int maxProcs = CGI_DEFAULT_MAX_PROCS;
int graceMs = CGI_DEFAULT_GRACE_MS;
int maxPerAddress = CGI_DEFAULT_MAX_PER_ADDRESS;
long maxSpool = CGI_DEFAULT_MAX_SPOOL;
constexpr char STATUS_LINE[] = "HTTP/1.0 200 OK\r\n";

using Vars = std::vector<std::pair<std::string, std::string>>;

bool isIdentifier(std::string_view s)
{
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// A name that is one of exact or begins with one of prefixes.
bool isListed(std::string_view name, std::span<const std::string_view> exact,
              std::span<const std::string_view> prefixes)
{
    for (std::string_view e : exact) {
        if (name == e)
            return true;
    }
    for (std::string_view p : prefixes) {
        if (startsWith(name, p))
            return true;
    }
    return false;
}

// Names the loader, the C library or a shell acts on.
bool isDangerous(std::string_view name)
{
    static constexpr std::string_view exact[] = {
        "PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "PS4", "GCONV_PATH", "LOCPATH",
        "NLSPATH", "HOSTALIASES", "RES_OPTIONS", "TMPDIR",
    };
    static constexpr std::string_view prefixes[] = {"LD_", "BASH_FUNC_", "MALLOC_"};
    return isListed(name, exact, prefixes);
}

// Names of the CGI meta-variables, and the few that programs commonly
// trust as the server's (HTTPS, REDIRECT_STATUS, ...): only the agent sets
// them.
bool isMeta(std::string_view name)
{
    static constexpr std::string_view exact[] = {
        "AUTH_TYPE", "GATEWAY_INTERFACE", "QUERY_STRING", "REQUEST_METHOD", "SCRIPT_NAME",
        "HTTPS", "REDIRECT_STATUS", "DOCUMENT_ROOT", "SCRIPT_FILENAME", "REQUEST_URI",
    };
    static constexpr std::string_view prefixes[] = {"CONTENT_", "PATH_", "REMOTE_", "SERVER_",
                                                    "HTTP_"};
    return isListed(name, exact, prefixes);
}

// The shape of a query field that may become an environment entry:
// lower-case letters, digits and underscores, beginning with a letter.
// Loaders, interpreters and shells read upper-case names (a list of them
// can never be complete); the lower-case exceptions are the proxy settings
// HTTP clients follow and the arrays some shells tie to their search paths.
bool isFieldName(std::string_view s)
{
    if (s.empty() || s[0] < 'a' || s[0] > 'z')
        return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    static constexpr std::string_view tied[] = {"path", "cdpath", "fpath", "manpath",
                                                "module_path"};
    constexpr std::string_view proxy = "_proxy";
    if (s.size() >= proxy.size() && s.substr(s.size() - proxy.size()) == proxy)
        return false;
    return !isListed(s, tied, {});
}

void setVar(Vars &vars, std::string name, std::string value)
{
    for (auto &v : vars) {
        if (v.first == name) {
            v.second = std::move(value);
            return;
        }
    }
    vars.emplace_back(std::move(name), std::move(value));
}

// The header lines as the request carried them (the record keeps their
// text): HTTP_ variables, and the two content meta-variables. Read afresh
// because the request variables may hold a query field joined to them.
void headerVars(webs_t wp, Vars &http, std::string &clen, std::string &ctype)
{
    int len = ringqLen(&wp->header);
    if (len <= 0)
        return;
    std::string_view text(reinterpret_cast<const char *>(wp->header.servp),
                          static_cast<size_t>(len));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t i = 0;
        while (i < line.size() && (line[i] == ':' || blank(line[i])))
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ':' && !blank(line[i]))
            i++;
        if (i == start)
            continue;
        std::string name(line.substr(start, i - start));
        if (i < line.size())
            i++; // the one delimiter
        while (i < line.size() && blank(line[i]))
            i++;
        std::string value(line.substr(i));
        std::string var(name.size() + 5, '\0');
        websHeaderVar(var.data(), name.data(), name.size());
        if (var == "HTTP_CONTENT_LENGTH")
            clen = value;
        else if (var == "HTTP_CONTENT_TYPE")
            ctype = value;
        // Credentials stay with the agent; HTTP_PROXY would steer the
        // program's own HTTP clients.
        if (var == "HTTP_AUTHORIZATION" || var == "HTTP_PROXY" || !isIdentifier(var))
            continue;
        setVar(http, std::move(var), std::move(value));
    }
}

// The decoded query fields that may become environment entries; a name
// that comes again is joined to the earlier value with a blank.
void queryVars(const char *query, Vars &out)
{
    if (query == nullptr)
        return;
    std::string_view q(query);
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string piece(q.substr(0, amp));
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        std::string name = piece, value;
        size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            name = piece.substr(0, eq);
            value = piece.substr(eq + 1);
            websDecodeUrl(name.data(), name.c_str(), static_cast<int>(name.size()));
            name.resize(std::strlen(name.c_str()));
            websDecodeUrl(value.data(), value.c_str(), static_cast<int>(value.size()));
            value.resize(std::strlen(value.c_str()));
        }
        if (!isFieldName(name) || isDangerous(name) || isMeta(name))
            continue;
        bool joined = false;
        for (auto &v : out) {
            if (v.first == name) {
                v.second += " " + value;
                joined = true;
                break;
            }
        }
        if (!joined)
            out.emplace_back(std::move(name), std::move(value));
    }
}

// A growable null-terminated array of strings.
struct StrList {
    char **v = nullptr;
    int n = 0;
    int cap = 0;
    bool failed = false;

    void push(char *s)
    {
        if (s == nullptr) {
            failed = true;
            return;
        }
        if (n + 1 >= cap) {
            int ncap = cap == 0 ? 16 : cap * 2;
            auto *nv = static_cast<char **>(
                brealloc(v, ncap * static_cast<int>(sizeof(char *))));
            if (nv == nullptr) {
                failed = true;
                return;
            }
            v = nv;
            cap = ncap;
        }
        v[n++] = s;
        v[n] = nullptr;
    }
};

char *envEntry(std::string_view name, std::string_view value)
{
    size_t len = name.size() + 1 + value.size();
    if (len >= INT32_MAX)
        return nullptr;
    char *e = static_cast<char *>(balloc(static_cast<int>(len) + 1));
    if (e == nullptr)
        return nullptr;
    std::memcpy(e, name.data(), name.size());
    e[name.size()] = '=';
    std::memcpy(e + name.size() + 1, value.data(), value.size());
    e[len] = '\0';
    return e;
}

void freeEnv(char **envp)
{
    if (envp == nullptr)
        return;
    for (char **p = envp; *p != nullptr; p++)
        bfree(*p);
    bfree(envp);
}

// The child's environment, or null when memory ran out.
char **buildEnv(webs_t wp, const char *cgiPath, std::string_view name)
{
    std::string clen, ctype;
    Vars http, fields;
    headerVars(wp, http, clen, ctype);
    queryVars(wp->query, fields);
    char port[16];
    stritoa(websGetRequestPort(wp), port, sizeof port);
    const char *method = (wp->flags & REQF_POST) ? "POST" : (wp->flags & REQF_HEAD) ? "HEAD" : "GET";
    std::string script = "/cgi-bin/";
    script += name;
    auto s = [](const char *p) { return std::string_view(p != nullptr ? p : ""); };
    const std::pair<const char *, std::string_view> meta[] = {
        {"PATH", CGI_PATH},
        {"PATH_TRANSLATED", cgiPath},
        {"SCRIPT_NAME", script},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", method},
        {"QUERY_STRING", s(wp->query)},
        {"SERVER_HOST", s(websGetHost())},
        {"SERVER_NAME", s(websGetHost())},
        {"SERVER_URL", s(websGetRequestHostUrl(wp))},
        {"SERVER_PORT", port},
        {"SERVER_ADDR", s(websGetIpaddr())},
        {"SERVER_SOFTWARE", WEBS_NAME "/" WEBS_VERSION},
        {"SERVER_PROTOCOL", s(wp->protoVersion)},
        {"REMOTE_ADDR", wp->ipaddr},
        {"PATH_INFO", s(wp->path)},
    };
    StrList env;
    for (const auto &m : meta)
        env.push(envEntry(m.first, m.second));
    // Only a user the security handler verified for this request is named;
    // the name a client merely claims never reaches a program.
    if (wp->authUser != nullptr) {
        env.push(envEntry("REMOTE_USER", wp->authUser));
        if (wp->authType != nullptr)
            env.push(envEntry("AUTH_TYPE", wp->authType));
    }
    if (websRequestIsSecure(wp))
        env.push(envEntry("HTTPS", "on"));
    if (wp->flags & REQF_CLEN)
        env.push(envEntry("CONTENT_LENGTH", clen));
    if (!ctype.empty())
        env.push(envEntry("CONTENT_TYPE", ctype));
    for (const auto &v : http)
        env.push(envEntry(v.first, v.second));
    for (const auto &v : fields)
        env.push(envEntry(v.first, v.second));
    if (env.failed) {
        freeEnv(env.v);
        return nullptr;
    }
    return env.v;
}

// Arguments: the program, then the query's blank-separated words when it
// holds no "=". They point into cgiPath and *argBuf.
char **buildArgs(char *cgiPath, const char *query, char **argBuf)
{
    StrList args;
    args.push(cgiPath);
    *argBuf = nullptr;
    if (query != nullptr && *query != '\0' && std::strchr(query, '=') == nullptr) {
        char *buf = bstrdup(query);
        if (buf == nullptr) {
            bfreeSafe(args.v);
            return nullptr;
        }
        websDecodeUrl(buf, buf, static_cast<int>(std::strlen(buf)));
        *argBuf = buf;
        char *save = nullptr;
        for (char *w = strtok_r(buf, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save))
            args.push(w);
    }
    if (args.failed) {
        bfreeSafe(args.v);
        bfreeSafe(*argBuf);
        *argBuf = nullptr;
        return nullptr;
    }
    return args.v;
}

// The posted body's file goes as soon as nobody needs its name.
void dropInput(webs_t wp)
{
    if (wp->cgiStdin != nullptr) {
        unlink(wp->cgiStdin);
        bfree(wp->cgiStdin);
        wp->cgiStdin = nullptr;
    }
}

// A stopped group is continued before it is signalled to end or left to
// itself: a stopped process acts on no signal but SIGKILL.
void resume(cgiRec *c)
{
    if (c->stopped) {
        (void)websStopCgiProc(c->handle, CGI_STOP_RESUME);
        c->stopped = false;
    }
}

void freeRec(int cid)
{
    cgiRec *c = cgiList[cid];
    // What the leader left behind in its group goes on as it would have.
    resume(c);
    websCgiUnwatchOutput(c->watch);
    if (c->outFd >= 0)
        close(c->outFd);
    if (c->stdOut != nullptr) {
        unlink(c->stdOut);
        bfree(c->stdOut);
    }
    bfreeSafe(c->cgiPath);
    bfreeSafe(c->argBuf);
    bfreeSafe(c->argp);
    freeEnv(c->envp);
    cgiMax = hFree(reinterpret_cast<void ***>(&cgiList), cid);
    bfree(c);
    cgiCount--;
}

// The client is gone or stopped taking output: end its request now and
// stop the program's group, SIGKILL following after the grace period.
void abandon(int cid)
{
    cgiRec *c = cgiList[cid];
    webs_t wp = c->wp;
    c->wp = nullptr;
    socketCloseConnection(wp->sid); // nothing more is sent to this peer
    websDone(wp, 0);
    resume(c);
    // After the leader has ended the group may be gone, or left to what
    // the program started in the background.
    if (websStopCgiProc(c->handle, CGI_STOP_TERM) < 0 && c->ended) {
        freeRec(cid);
        return;
    }
    c->killAtMs = socketNowMs() + graceMs;
}

void reapAbandoned(int cid)
{
    cgiRec *c = cgiList[cid];
    if (!c->ended && websCheckCgiProc(c->handle) == 0)
        c->ended = true;
    if (!c->killSent && socketNowMs() >= c->killAtMs) {
        (void)websStopCgiProc(c->handle, CGI_STOP_KILL);
        c->killSent = true;
    }
    if (c->ended && (c->killSent || websStopCgiProc(c->handle, CGI_STOP_PROBE) < 0))
        freeRec(cid);
}

// Hands back what the client has acknowledged.
void reclaimSent(cgiRec *c, int sid)
{
    if (c->reclaimed < 0)
        return;
    long inFlight = socketOutputBuffered(sid) + websCgiInFlight(socketGetHandle(sid));
    if (c->fplacemark - inFlight > c->reclaimed)
        // -1: the file system cannot, and the bound on unsent output holds alone.
        c->reclaimed = websCgiReclaim(c->outFd, c->reclaimed, c->fplacemark - inFlight);
}

// The spool bound: the group stops while the client is more than the bound
// behind, and goes on once it has taken half of that.
void pace(cgiRec *c)
{
    long unsent = c->outSize - c->fplacemark;
    if (!c->stopped && unsent > maxSpool) {
        c->stopped = websStopCgiProc(c->handle, CGI_STOP_PAUSE) == 0;
    } else if (c->stopped && unsent <= maxSpool / 2) {
        resume(c);
    }
}

// After the end of its input a connection is no longer read: a peer that
// closed for good shows when its reset comes (or a write fails).
bool peerReset(int sid)
{
    if (socketEof(sid) != 1)
        return false;
    struct pollfd p {socketGetHandle(sid), 0, 0};
    return p.fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// One step of a record: the only place a record is finished or freed.
void progress(int cid)
{
    cgiRec *c = cgiList[cid];
    if (c->wp == nullptr) {
        reapAbandoned(cid);
        return;
    }
    webs_t wp = c->wp;
    // The socket layer drops a connection that was reset without telling us.
    if (socketPtr(wp->sid) == nullptr || peerReset(wp->sid)) {
        abandon(cid);
        return;
    }
    // Reaped before the file is looked at: then the file is complete.
    if (!c->ended && websCheckCgiProc(c->handle) == 0)
        c->ended = true;
    long before = c->fplacemark;
    if (websCgiGatherOutput(c) < 0) {
        abandon(cid);
        return;
    }
    int queued = socketOutputBuffered(wp->sid);
    long long now = socketNowMs();
    bool pending = c->fplacemark < c->outSize || queued > 0;
    if (!pending || c->fplacemark > before || queued < c->queued)
        c->progressMs = now;
    c->queued = queued;
    // A client that takes nothing for the request time-out is gone: this is
    // what ends a program stopped for it, which otherwise waits forever.
    if (pending && now - c->progressMs > websGetRequestTimeout()) {
        abandon(cid);
        return;
    }
    reclaimSent(c, wp->sid);
    pace(c);
    if (!c->ended || c->fplacemark < c->outSize)
        return;
    // What is still queued goes out from the loop once the request is done.
    if (c->fplacemark == 0)
        websError(wp, 500, "CGI generated no output");
    else
        websDone(wp, 200);
    freeRec(cid);
}

cgiRec *recOf(intptr_t data, int sid)
{
    int cid = static_cast<int>(data);
    if (cid < 0 || cid >= cgiMax || cgiList[cid] == nullptr)
        return nullptr;
    cgiRec *c = cgiList[cid];
    return (c->wp != nullptr && c->wp->sid == sid) ? c : nullptr;
}

// Events of the client's connection while its program runs: input is
// read and dropped (so that a reset is seen), writability sends more. The
// end of input is no leaving: a client that half-closed after its request
// still reads the answer; watching input ends there, and a reset that
// follows is seen by the poll of the record.
void cgiSocketEvent(int sid, int mask, intptr_t data)
{
    if (recOf(data, sid) == nullptr)
        return;
    int cid = static_cast<int>(data);
    if (mask & SOCK_EV_READ) {
        char buf[1024];
        int n = socketRead(sid, buf, sizeof buf);
        if (n < 0) {
            abandon(cid);
            return;
        }
        if (n == 0 && socketEof(sid) == 1)
            socketCreateHandler(sid, 0, cgiSocketEvent, cid);
    }
    if (mask & SOCK_EV_WRITE)
        progress(cid);
}

// A refusal carries an error status: a client or script that sees 200 takes
// the error page for the program's answer.
bool fail(webs_t wp, int code, const char *msg)
{
    dropInput(wp);
    websError(wp, code, "%s", msg);
    return true;
}

} // namespace

void websCgiSetMaxProcs(int n)
{
    maxProcs = n > 0 ? n : CGI_DEFAULT_MAX_PROCS;
}

void websCgiSetGraceMs(int ms)
{
    graceMs = ms > 0 ? ms : CGI_DEFAULT_GRACE_MS;
}

void websCgiSetMaxSpool(long bytes)
{
    maxSpool = bytes > 0 ? bytes : CGI_DEFAULT_MAX_SPOOL;
}

void websCgiSetMaxPerAddress(int n)
{
    maxPerAddress = n >= 0 ? n : CGI_DEFAULT_MAX_PER_ADDRESS;
}

bool websCgiPeerKey(const char *ipaddr, unsigned char key[CGI_PEER_KEY])
{
    // The socket layer's key, which counts connections the same way.
    std::memset(key, 0, CGI_PEER_KEY);
    socketAddrKey k;
    if (!socketAddrKeyParse(ipaddr, &k))
        return false;
    key[0] = k.family == AF_INET ? 4 : 6;
    std::memcpy(key + 1, &k.bits, sizeof k.bits);
    return true;
}

int websCgiOpen()
{
    websCgiBodyFileDefine(websGetCgiCommName);
    if (!cgiOpened)
        cgiOpened = websCgiPlatformOpen() == 0;
    return cgiOpened ? 0 : -1;
}

void websCgiClose()
{
    for (int cid = 0; cid < cgiMax; cid++) {
        cgiRec *c = cgiList[cid];
        if (c == nullptr)
            continue;
        if (c->wp != nullptr) {
            socketCloseConnection(c->wp->sid);
            websDone(c->wp, 0);
            c->wp = nullptr;
        }
        resume(c);
        (void)websStopCgiProc(c->handle, CGI_STOP_KILL);
        // A killed child ends at once; this bounds the wait regardless.
        for (int i = 0; i < 1000 && !c->ended; i++) {
            if (websCheckCgiProc(c->handle) == 0)
                c->ended = true;
            else
                usleep(1000);
        }
        freeRec(cid);
    }
    websCgiPlatformClose();
    cgiOpened = false;
}

int websCgiRunning()
{
    return cgiCount;
}

int websCgiHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                   char *query)
{
    (void)webDir;
    (void)arg;
    (void)url;
    size_t plen = std::strlen(urlPrefix);
    const char *rest = path + plen;
    if (std::strncmp(path, urlPrefix, plen) != 0 || (*rest != '\0' && *rest != '/'))
        return 0; // "/cgi-binx" is a document like any other
    websStats.cgiHits++;

    const char *nameStart = *rest == '/' ? rest + 1 : rest;
    const char *nameEnd = std::strchr(nameStart, '/');
    std::string_view name(nameStart, nameEnd != nullptr ? static_cast<size_t>(nameEnd - nameStart)
                                                        : std::strlen(nameStart));
    if (name.empty())
        return fail(wp, 404, "Missing CGI name");

    std::string full = websGetDefaultDir() != nullptr ? websGetDefaultDir() : "";
    full += "/cgi-bin/";
    full += name;
    struct stat st {};
    if (stat(full.c_str(), &st) < 0 || !S_ISREG(st.st_mode))
        return fail(wp, 404, "CGI process file does not exist");
    if (access(full.c_str(), X_OK) < 0)
        return fail(wp, 403, "CGI process file is not executable");
    if (websCgiOpen() < 0)
        return fail(wp, 500, "failed to spawn CGI task");
    if (cgiCount >= maxProcs)
        return fail(wp, 503, "Too many CGI programs are running");
    // One client may not take every program slot; abandoned programs count
    // until they are gone, as they do against the whole.
    unsigned char peer[CGI_PEER_KEY];
    bool keyed = websCgiPeerKey(wp->ipaddr, peer);
    if (keyed && maxPerAddress > 0) {
        int same = 0;
        for (int i = 0; i < cgiMax; i++) {
            if (cgiList[i] != nullptr && std::memcmp(cgiList[i]->peer, peer, sizeof peer) == 0)
                same++;
        }
        if (same >= maxPerAddress)
            return fail(wp, 503, "Too many CGI programs are running");
    }

    char *cgiPath = bstrdup(full.c_str());
    char *argBuf = nullptr;
    char **argp = cgiPath != nullptr ? buildArgs(cgiPath, query, &argBuf) : nullptr;
    char **envp = argp != nullptr ? buildEnv(wp, cgiPath, name) : nullptr;
    int outFd = -1;
    int childOut = -1;
    int watch = -1;
    pid_t pid = -1;
    const char *msg = "failed to spawn CGI task";
    int code = 500;
    if (envp != nullptr && !websCgiEnvFits(argp, envp)) {
        // Cut entries would hand the program corrupted data.
        msg = "CGI environment too large";
        code = 500;
    } else if (envp != nullptr && websCgiTakeOutput(&outFd, &childOut, &watch)) {
        std::string dir = full.substr(0, full.rfind('/'));
        pid = websLaunchCgiProc(cgiPath, argp, envp, wp->cgiStdin, childOut, dir.c_str());
        close(childOut); // the child holds its own
    }
    int cid = pid > 0 ? hAllocEntry(reinterpret_cast<void ***>(&cgiList), &cgiMax,
                                    static_cast<int>(sizeof(cgiRec)))
                      : -1;
    if (cid < 0) {
        if (pid > 0) {
            (void)websStopCgiProc(pid, CGI_STOP_KILL);
            // A killed child ends at once; this bounds the wait regardless.
            for (int i = 0; i < 1000 && websCheckCgiProc(pid) != 0; i++)
                usleep(1000);
        }
        websCgiUnwatchOutput(watch);
        if (outFd >= 0)
            close(outFd);
        freeEnv(envp);
        bfreeSafe(argp);
        bfreeSafe(argBuf);
        bfreeSafe(cgiPath);
        return fail(wp, code, msg);
    }
    dropInput(wp);

    cgiRec *c = cgiList[cid];
    cgiCount++;
    c->wp = wp;
    c->cgiPath = cgiPath;
    c->argp = argp;
    c->envp = envp;
    c->argBuf = argBuf;
    c->handle = pid;
    c->outFd = outFd;
    c->watch = watch;
    std::memcpy(c->peer, peer, sizeof peer); // zeros (no key) for text that is no address
    c->progressMs = socketNowMs();
    // A program may run as long as it likes; the stall bound watches output.
    websTimeoutCancel(wp);
    // A body that ended with the client's input leaves nothing to watch
    // for; otherwise the end of input tells that the client went away.
    int mask = socketEof(wp->sid) == 1 ? 0 : SOCK_EV_READ;
    socketCreateHandler(wp->sid, mask, cgiSocketEvent, cid);
    return 1;
}

void websCgiCleanup()
{
    for (int cid = 0; cid < cgiMax; cid++) {
        if (cgiList[cid] != nullptr)
            progress(cid);
    }
    // With nothing running, nobody waits while the next output file is made.
    if (cgiOpened && cgiCount == 0)
        websCgiMakeSpare();
}

int websCgiGatherOutput(cgiRec *cgip)
{
    webs_t wp = cgip->wp;
    struct stat st {};
    if (fstat(cgip->outFd, &st) < 0)
        return -1;
    cgip->outSize = static_cast<long>(st.st_size);
    if (cgip->outSize <= cgip->fplacemark)
        return 0;
    int sid = wp->sid;
    if (cgip->fplacemark == 0 && !(wp->flags & REQF_HEADERS_SENT)) {
        if (socketWrite(sid, STATUS_LINE, sizeof STATUS_LINE - 1) != sizeof STATUS_LINE - 1)
            return -1;
        wp->flags |= REQF_HEADERS_SENT;
    }
    while (cgip->fplacemark < cgip->outSize) {
        off_t offset = cgip->fplacemark;
        long n = socketSendFile(sid, cgip->outFd, &offset, cgip->outSize - cgip->fplacemark);
        if (n > 0) {
            cgip->fplacemark += n;
            continue;
        }
        if (n == 0)
            break; // shorter than it was a moment ago: nothing more now
        if (errno == EWOULDBLOCK)
            return 0; // the rest when the connection takes more
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        // A file system without sendfile: copy through the queue.
        char buf[4096];
        long want = cgip->outSize - cgip->fplacemark;
        ssize_t got = pread(cgip->outFd, buf, static_cast<size_t>(want < 4096 ? want : 4096),
                            cgip->fplacemark);
        if (got <= 0)
            return got < 0 ? -1 : 0;
        int put = socketWrite(sid, buf, static_cast<int>(got));
        if (put < 0)
            return -1;
        cgip->fplacemark += put;
        if (put < got)
            return 0;
    }
    // Caught up with the program: what is queued goes now, so a program
    // that writes a line at a time is read a line at a time.
    return socketFlush(sid) < 0 ? -1 : 0;
}
