// Start-up of webagent: detach, check the platform, open the allocator,
// configure the HTTP server and run the single event loop until told to stop.
//
// With no options the program behaves as the product installs it: it detaches,
// serves /var/bcp/web and reads its port from the shared settings registry.
// The options exist for running it outside a product installation and under a
// service manager; they change where things are, not how they work.
//
// Detached, errors and the start-up summary go to the system log; in the
// foreground (as the service units run it) to standard error only. A
// start-up that could not serve anything is refused with one line
// ("webagent: ...") on standard error and status 255 instead of answering
// every request with an error; so is a data file that does not load whole,
// instead of serving with fewer access limits than it holds. Detached, the
// parent waits for the child's outcome and exits with it.

#include <arpa/inet.h>
#include <getopt.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ekdaemon.h"
#include "eklog.h"
#include "eknidapi.h"
#include "runtime/uoxa.h"
#include "crypto/crypto.h"
#include "http/tls.h"
#include "http/webs.h"
#include "http/audit.h"
#include "http/session.h"
#include "http/sock.h"
#include "users/um.h"
#include "registry.h"
#include "pages/asp.h"
#include "pages/form.h"
#include "sensors/sensorcache.h"
#include "redfish/redfish.h"
#include "admin/umui.h"
#include "cgi/cgi.h"

namespace {

// Process-wide start-up settings.
char rootWeb[128] = "/var/bcp/web";
char password[] = "";
int port = 280;
int retries = 5;
char szPortNum[] = "SOFTWARE\\Ekvaldt\\Brindlecap=portnum";
volatile sig_atomic_t finished = 0;

// Command-line settings; none of them is set in a product installation.
struct Options {
    bool foreground = false;
    int traceLevel = 0;
    int port = -1; // -1: take the stored port
    const char *registry = nullptr;
    const char *dataDir = nullptr;
    int requestTimeout = 0; // seconds; 0: the server's default
    long outputLimit = 0;   // bytes; 0: the server's default
    int minBodyRate = -1;   // bytes a second; -1: the server's default
    int maxConnections = 0; // 0: derived from the descriptor limit
    int maxPerAddress = SOCKET_PER_ADDRESS_DEFAULT; // 0: no cap
    const char *sensorPipe = nullptr; // null: the service's product path
    int sensorCacheMs = SENSOR_LIFETIME_MS;
    int sensorWaitMs = SENSOR_WAIT_MS;
    const char *address = nullptr; // null: every IPv4 address
    const char *logSocket = LOG_DEFAULT_SOCKET;
    int tlsPort = 0;                 // 0: no TLS listener
    const char *tlsCert = nullptr;   // null: the agent's own certificate
    const char *tlsKey = nullptr;    // null: in the certificate file
    bool httpsOnly = false;
    int nonceLifetime = 300;  // seconds a Digest nonce is accepted
    int lockoutFailures = 10; // refused credentials from one address ...
    int lockoutSeconds = 60;  // ... within this window lock it out this long
    bool loginPage = false;   // browsers' page requests without credentials go to /login.asp
    int maxSessions = WEBS_SESSION_MAX_DEFAULT;
    int sessionTimeout = WEBS_SESSION_TIMEOUT_DEFAULT; // idle seconds
    int cgiMax = 0;     // 0: the default
    int cgiGraceMs = 0; // 0: the default
    long cgiMaxSpool = 0;      // 0: the default
    int cgiMaxPerAddress = -1; // -1: the default; 0: no cap
    bool keepAlive = false;
    int keepIdle = 0;     // seconds; 0: the server's default
    int keepRequests = 0; // 0: the server's default
} opts;

constexpr const char *kVersion = "2.1.1";

// Foreground sinks: the same texts, written to standard error.
void stderrErrorHandler(int etype, const char *msg)
{
    (void)etype;
    if (msg == nullptr || *msg == '\0')
        return;
    std::fputs(msg, stderr);
    if (msg[std::strlen(msg) - 1] != '\n')
        std::fputc('\n', stderr);
}

void stderrTraceHandler(int level, const char *buf)
{
    (void)level; // the level was checked before the text was formatted
    if (buf != nullptr)
        std::fputs(buf, stderr);
}

// Detached sinks: the system log. Errors are errors; a trace of level 0 is
// what the agent says by default (the start-up summary), deeper ones are
// diagnostics.
void syslogErrorHandler(int etype, const char *msg)
{
    (void)etype;
    LogWrite(LOG_PRI_ERR, msg);
}

void syslogTraceHandler(int level, const char *buf)
{
    LogWrite(level == 0 ? LOG_PRI_INFO : LOG_PRI_DEBUG, buf);
}

// The audit trail: authpriv in the system log when detached, standard
// error in the foreground, beside the other messages.
void auditSink(const char *line)
{
    char buf[700];
    std::snprintf(buf, sizeof buf, "webagent: %s", line);
    LogWriteAuth(LOG_PRI_NOTICE, LogToSyslog() ? line : buf);
}

void setupLogging()
{
    LogOpen("webagent", opts.foreground ? nullptr : opts.logSocket);
    if (opts.foreground) {
        errorSetHandler(stderrErrorHandler);
        traceSetHandler(stderrTraceHandler);
    } else {
        errorSetHandler(syslogErrorHandler);
        traceSetHandler(syslogTraceHandler);
    }
    traceSetLevel(opts.traceLevel);
}

// Every start-up refusal ends with this status, whatever refused it.
constexpr int EXIT_REFUSED = 255;

// One line that says why the agent cannot start: on standard error, which
// the caller still sees before the agent detaches (after it, the waiting
// parent prints it), and in the system log as well when detached.
void refuse(const char *fmt, const char *a, const char *b)
{
    char text[1024];
    std::snprintf(text, sizeof text, fmt, a, b);
    char line[1100];
    std::snprintf(line, sizeof line, "webagent: %s", text);
    if (DaemonParentWaits())
        DaemonFailed(EXIT_REFUSED, line);
    else if (LogToSyslog())
        std::fprintf(stderr, "%s\n", line);
    LogWrite(LOG_PRI_ERR, line);
}

// What is said while the agent starts (errors and traces) is held until it
// serves: a start that fails is refused with the error that stopped it, in
// one line, rather than the library's lines and the refusal both; a start
// that succeeds passes everything on to the log as it came.
struct HeldLine {
    int level; // a trace's level; HELD_ERROR for an error
    std::string text;
};
constexpr int HELD_ERROR = -1;
std::vector<HeldLine> startupHeld;
std::string startupLastError;

void startupErrorHandler(int etype, const char *msg)
{
    (void)etype;
    if (msg == nullptr || *msg == '\0')
        return;
    startupHeld.push_back({HELD_ERROR, msg});
    startupLastError = msg;
}

void startupTraceHandler(int level, const char *buf)
{
    if (buf != nullptr)
        startupHeld.push_back({level, buf});
}

void startupHold()
{
    errorSetHandler(startupErrorHandler);
    traceSetHandler(startupTraceHandler);
}

void startupPass()
{
    setupLogging();
    errorHandler_t onError = opts.foreground ? stderrErrorHandler : syslogErrorHandler;
    traceHandler_t onTrace = opts.foreground ? stderrTraceHandler : syslogTraceHandler;
    for (const HeldLine &h : startupHeld) {
        if (h.level == HELD_ERROR)
            onError(ERROR_TYPE_USER, h.text.c_str());
        else
            onTrace(h.level, h.text.c_str());
    }
    startupHeld.clear();
}

// The last error held, without the library's own prefix and line end, as
// the reason of the refusal.
[[noreturn]] void refuseStart(const char *fallback)
{
    std::string why = startupLastError.empty() ? fallback : startupLastError;
    for (const char *prefix : {"webs: ", "UM: "})
        if (why.rfind(prefix, 0) == 0)
            why.erase(0, std::strlen(prefix));
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    refuse("%s%s", why.c_str(), "");
    std::exit(EXIT_REFUSED);
}

// What cannot work is refused before the agent detaches, so a service
// manager or a shell gets the status: a web root that is missing, not a
// directory or not readable; a data directory that is missing.
bool startupChecks()
{
    struct stat st;
    if (stat(rootWeb, &st) != 0) {
        refuse("web root %s: %s", rootWeb, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        refuse("web root %s: %s", rootWeb, "not a directory");
        return false;
    }
    if (access(rootWeb, R_OK | X_OK) != 0) {
        refuse("web root %s: cannot be read: %s", rootWeb, std::strerror(errno));
        return false;
    }
    if (opts.dataDir != nullptr) {
        if (stat(opts.dataDir, &st) != 0) {
            refuse("data directory %s: %s", opts.dataDir, std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            refuse("data directory %s: %s", opts.dataDir, "not a directory");
            return false;
        }
    }
    if (opts.address != nullptr && socketSetListenAddress(opts.address) < 0) {
        refuse("listen address %s: %s", opts.address, "not an IPv4 or IPv6 address");
        return false;
    }
    // HTTPS needs the crypto module from the start; without a TLS port it is
    // loaded when first needed, and its absence only said.
    char module[PATH_MAX + 64];
    if (!cryptoFind(module, sizeof module)) {
        if (opts.tlsPort > 0) {
            refuse("cannot load the crypto module %s: %s", module, std::strerror(ENOENT));
            return false;
        }
        error(__FILE__, __LINE__, ERROR_TYPE_LOG,
              "webagent: no crypto module %s: Digest, session and long-password logins are refused",
              module);
    }
    return true;
}

// The first damage a checked load of the data file reported.
struct FirstProblem {
    int line = -1;
    char reason[160] = "";
};

void keepFirstProblem(void *ctx, int line, const char *reason)
{
    auto *first = static_cast<FirstProblem *>(ctx);
    if (first->line >= 0 && first->line <= line)
        return;
    first->line = line;
    std::snprintf(first->reason, sizeof first->reason, "%s", reason);
}

// Loads the data file whole into the open user model; false (said in one
// line) when any of it did not load. The agent never runs with less
// protection than the file holds: a limit that did not load would leave its
// pages open. No file at all is a fresh installation and loads nothing.
bool loadDataFile()
{
    FirstProblem first;
    if (umReload(UM_DEFAULT_FILE, keepFirstProblem, &first) != DBL_DAMAGED)
        return true;
    const char *dir = basicGetProductDir();
    char path[PATH_MAX + 32];
    std::snprintf(path, sizeof path, "%s/%s", dir, UM_DEFAULT_FILE);
    char why[1024];
    if (first.line == 0)
        std::snprintf(why, sizeof why, "cannot be read: %s; put it right or move it aside "
                      "(umadmin --data-dir %s check says what is wrong)", first.reason, dir);
    else
        std::snprintf(why, sizeof why, "line %d did not load: %s; umadmin --data-dir %s check "
                      "lists every such line, umadmin --data-dir %s repair drops them and keeps "
                      "the old file as %s.bak", first.line, first.reason, dir, dir, UM_DEFAULT_FILE);
    refuse("data file %s: %s", path, why);
    return false;
}

// Before detaching, so the caller gets the status: the data file where the
// daemon will read it (detached, relative to "/").
bool dataFileCheck()
{
    bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK);
    umOpen();
    basicSetProductDir(opts.dataDir != nullptr ? opts.dataDir : opts.foreground ? "." : "/");
    bool ok = loadDataFile();
    umClose();
    bclose();
    return ok;
}

// Said once, at the default level: where the agent listens (the address
// really bound and the port really taken) and which files it serves from.
void logStartupSummary(int firstPort)
{
    int taken = websGetPort();
    const char *addr = opts.address != nullptr ? opts.address : "0.0.0.0";
    bool v6 = std::strchr(addr, ':') != nullptr;
    char busy[64] = "";
    if (taken != firstPort)
        std::snprintf(busy, sizeof busy, " (port %d was busy)", firstPort);
    trace(0, "webagent: listening on %s%s%s:%d%s\n", v6 ? "[" : "", addr, v6 ? "]" : "", taken,
          busy);
    trace(0, "webagent: web root %s, data file %s/umconfig.txt, registry %s\n", rootWeb,
          basicGetProductDir(), GetRegistryPath());
}

void onStopSignal(int)
{
    finished = 1;
}

// Says what is wrong, shows the usage text and ends with status 2.
[[noreturn]] void badUsage(const char *fmt, const char *arg);

int parseNumber(const char *text, long lo, long hi, const char *what)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < lo || v > hi)
        badUsage(what, text);
    return static_cast<int>(v);
}

// Paths given on the command line are made absolute while the working
// directory is still the caller's: the daemon changes it to "/".
const char *absolutePath(const char *path)
{
    // A deque keeps earlier strings in place as it grows, however many
    // path options (or repeats of one) come.
    static std::deque<std::string> kept;
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    kept.push_back(std::string(cwd) + "/" + path);
    return kept.back().c_str();
}

// Every option in one place: its name, whether it takes a value, its lines
// of the usage text (in the order shown) and what it sets.
struct OptionSpec {
    const char *name;
    bool takesValue;
    const char *help;
    void (*apply)(const char *value);
};

void setWebRoot(const char *value)
{
    const char *root = absolutePath(value);
    size_t len = std::strlen(root);
    if (len >= sizeof rootWeb)
        badUsage("web root too long: %s", value);
    std::memcpy(rootWeb, root, len + 1);
}

// The options that only show or end: after the table, which they print.
[[noreturn]] void showHelp(const char *);
[[noreturn]] void showVersion(const char *);
// Reads long options from a file; after the table, which it searches.
void readConfig(const char *path);

constexpr OptionSpec OPTIONS[] = {
    {"foreground", false,
     "  -f, --foreground      stay attached; errors and traces to standard error\n",
     [](const char *) { opts.foreground = true; }},
    {"trace-level", true,
     "      --trace-level N   show traces up to level N in the foreground (default 0)\n",
     [](const char *v) { opts.traceLevel = parseNumber(v, 0, 9, "bad trace level: %s"); }},
    {"web-root", true, "      --web-root DIR    document directory (default /var/bcp/web)\n",
     setWebRoot},
    {"registry", true,
     "      --registry FILE   settings registry (default /var/ekserver/registry.ini)\n",
     [](const char *v) { opts.registry = absolutePath(v); }},
    {"data-dir", true,
     "      --data-dir DIR    directory of umconfig.txt (default: working directory)\n",
     [](const char *v) { opts.dataDir = absolutePath(v); }},
    {"port", true, "      --port N          listen on N instead of the stored port\n",
     [](const char *v) { opts.port = parseNumber(v, 1, 65535, "bad port: %s"); }},
    {"request-timeout", true,
     "      --request-timeout SECONDS\n"
     "                        time for a request's line and header from the accept,\n"
     "                        and most idle time later on (default 60)\n",
     [](const char *v) {
         opts.requestTimeout = parseNumber(v, 1, 86400, "bad request time-out: %s");
     }},
    {"min-body-rate", true,
     "      --min-body-rate BYTES\n"
     "                        once --request-timeout has passed since a request's\n"
     "                        body began, the least it must arrive at, in bytes a\n"
     "                        second over the last 10 s, or it ends with 408\n"
     "                        (default 500; 0: no minimum)\n",
     [](const char *v) {
         opts.minBodyRate = parseNumber(v, 0, 1 << 30, "bad minimum body rate: %s");
     }},
    {"max-output", true,
     "      --max-output BYTES\n"
     "                        most output queued for one connection whose client\n"
     "                        reads slower than a page writes; past it that\n"
     "                        connection is dropped (default 8388608)\n",
     [](const char *v) {
         opts.outputLimit = parseNumber(v, 65536, 1L << 30, "bad output bound: %s");
     }},
    {"keep-alive", false,
     "      --keep-alive      let clients send further requests on a connection\n"
     "                        (default: one request per connection)\n",
     [](const char *) { opts.keepAlive = true; }},
    {"keep-alive-idle", true,
     "      --keep-alive-idle SECONDS\n"
     "                        how long a kept connection may wait for its next\n"
     "                        request (default 5)\n",
     [](const char *v) {
         opts.keepIdle = parseNumber(v, 1, 3600, "bad keep-alive idle time: %s");
     }},
    {"keep-alive-requests", true,
     "      --keep-alive-requests N\n"
     "                        most requests on one connection (default 100, and\n"
     "                        10000 over TLS, where a new connection costs a\n"
     "                        full handshake)\n",
     [](const char *v) {
         opts.keepRequests = parseNumber(v, 1, 1 << 24, "bad keep-alive request count: %s");
     }},
    {"max-connections", true,
     "      --max-connections N\n"
     "                        most connections open at once (default: derived from\n"
     "                        the descriptor limit, below it); from nine tenths\n"
     "                        of it on, each new one closes the connection that\n"
     "                        has waited longest for its client\n",
     [](const char *v) {
         opts.maxConnections = parseNumber(v, 1, 1 << 24, "bad connection count: %s");
     }},
    {"max-connections-per-address", true,
     "      --max-connections-per-address N\n"
     "                        most connections open at once from one client address\n"
     "                        (an IPv6 /64 counts as one); further ones are closed\n"
     "                        at once (default 32; 0: no cap)\n",
     [](const char *v) {
         opts.maxPerAddress = parseNumber(v, 0, 1 << 24, "bad per-address connection count: %s");
     }},
    {"sensor-pipe", true,
     "      --sensor-pipe PATH  request pipe of ekipmsvc (default /var/bcp/tmp/pipe.in)\n",
     [](const char *v) {
         if (*v == '\0')
             badUsage("empty sensor pipe path%s", "");
         opts.sensorPipe = absolutePath(v);
     }},
    {"sensor-cache-ms", true,
     "      --sensor-cache-ms N keep the service's answers N ms (default 2000)\n",
     [](const char *v) {
         opts.sensorCacheMs = parseNumber(v, 0, 3600000, "bad sensor cache time: %s");
     }},
    {"sensor-wait-ms", true,
     "      --sensor-wait-ms N  longest wait for the service, per request (default 300)\n",
     [](const char *v) {
         opts.sensorWaitMs = parseNumber(v, 1, SENSOR_WAIT_MAX_MS, "bad sensor wait: %s");
     }},
    {"script-steps", true,
     "      --script-steps N  budget of one page script in steps (default 12000000)\n",
     [](const char *v) { ejSetStepLimit(parseNumber(v, 1, INT_MAX, "bad script steps: %s")); }},
    {"script-memory", true,
     "      --script-memory BYTES\n"
     "                        memory budget of one page's scripts (default 16777216)\n",
     [](const char *v) {
         ejSetMemoryLimit(parseNumber(v, 1, INT_MAX, "bad script memory: %s"));
     }},
    {"address", true, "      --address ADDR    listen on ADDR only (default 0.0.0.0; IPv6 too)\n",
     [](const char *v) { opts.address = v; }},
    {"log-socket", true,
     "      --log-socket PATH system log socket when detached (default /dev/log)\n",
     [](const char *v) {
         if (*v == '\0')
             badUsage("option needs a value: %s", "--log-socket");
         opts.logSocket = absolutePath(v);
     }},
    {"tls-port", true, "      --tls-port N      also serve HTTPS on N (default: no HTTPS)\n",
     [](const char *v) { opts.tlsPort = parseNumber(v, 1, 65535, "bad TLS port: %s"); }},
    {"tls-cert", true,
     "      --tls-cert FILE   PEM certificate, a chain accepted (default: a self-signed\n"
     "                        one made on first start in the data directory)\n",
     [](const char *v) { opts.tlsCert = absolutePath(v); }},
    {"tls-key", true,
     "      --tls-key FILE    PEM key of the certificate (default: in --tls-cert)\n",
     [](const char *v) { opts.tlsKey = absolutePath(v); }},
    {"https-only", false,
     "      --https-only      answer every plain HTTP request with a redirect to HTTPS\n",
     [](const char *) { opts.httpsOnly = true; }},
    {"nonce-lifetime", true,
     "      --nonce-lifetime S   seconds a Digest nonce is accepted (default 300)\n",
     [](const char *v) {
         opts.nonceLifetime = parseNumber(v, 1, 86400, "bad nonce lifetime: %s");
     }},
    {"lockout-failures", true,
     "      --lockout-failures N failed logins of one user from one address that\n"
     "                           lock that user out there (default 10) ...\n",
     [](const char *v) {
         opts.lockoutFailures = parseNumber(v, 1, 1000000, "bad lockout failures: %s");
     }},
    {"lockout-seconds", true,
     "      --lockout-seconds S  ... within S seconds, for S seconds (default 60)\n",
     [](const char *v) {
         opts.lockoutSeconds = parseNumber(v, 1, 86400, "bad lockout seconds: %s");
     }},
    {"login-page", false,
     "      --login-page      send a browser's page request without credentials to a\n"
     "                        URL a Basic or Digest limit covers to /login.asp\n",
     [](const char *) { opts.loginPage = true; }},
    {"max-sessions", true,
     "      --max-sessions N  live log-in sessions at most (default 64)\n",
     [](const char *v) {
         opts.maxSessions = parseNumber(v, 1, WEBS_SESSION_MAX_LIMIT, "bad session limit: %s");
     }},
    {"session-timeout", true,
     "      --session-timeout S  seconds a session may stay idle, 30 to 86400\n"
     "                           (default 1800)\n",
     [](const char *v) {
         opts.sessionTimeout = parseNumber(v, WEBS_SESSION_TIMEOUT_MIN, WEBS_SESSION_TIMEOUT_MAX,
                                           "bad session time-out: %s");
     }},
    {"cgi-max", true, "      --cgi-max N       CGI programs running at once (default 64)\n",
     [](const char *v) { opts.cgiMax = parseNumber(v, 1, 100000, "bad CGI program limit: %s"); }},
    {"cgi-grace", true,
     "      --cgi-grace MS    SIGTERM to SIGKILL of an abandoned CGI program (default 2000)\n",
     [](const char *v) {
         opts.cgiGraceMs = parseNumber(v, 1, 3600000, "bad CGI grace period: %s");
     }},
    {"cgi-max-spool", true,
     "      --cgi-max-spool BYTES\n"
     "                        output of a CGI program not yet sent past which the\n"
     "                        program is stopped until its client takes half of it\n"
     "                        (default 8388608)\n",
     [](const char *v) {
         opts.cgiMaxSpool = parseNumber(v, 65536, 1L << 30, "bad CGI spool bound: %s");
     }},
    {"cgi-max-per-address", true,
     "      --cgi-max-per-address N\n"
     "                        CGI programs running at once for one client address\n"
     "                        (an IPv6 /64); 0 for no cap (default 8)\n",
     [](const char *v) {
         opts.cgiMaxPerAddress = parseNumber(v, 0, 100000, "bad CGI per-address limit: %s");
     }},
    {"config", true,
     "      --config FILE     read options from FILE, one a line (\"name value\", or\n"
     "                        \"name\" for a switch; # starts a comment); the\n"
     "                        command line wins over it\n",
     readConfig},
    {"help", false, "      --help            show this text\n", showHelp},
    {"version", false, "      --version         show the version\n", showVersion},
};
constexpr int OPTION_COUNT = static_cast<int>(sizeof OPTIONS / sizeof OPTIONS[0]);
// getopt_long's code of OPTIONS[i] is OPTION_CODE + i; -f is the first.
constexpr int OPTION_CODE = 256;
static_assert(OPTIONS[0].name[0] == 'f' && !OPTIONS[0].takesValue);

void usage(FILE *out)
{
    std::fputs("usage: webagent [options]\n", out);
    for (const OptionSpec &o : OPTIONS)
        std::fputs(o.help, out);
}

void showHelp(const char *)
{
    usage(stdout);
    std::exit(0);
}

void showVersion(const char *)
{
    std::printf("webagent (Velmora-Webs) %s\n", kVersion);
    std::exit(0);
}

// Where the option being read came from, when not the command line: the
// configuration file and its line, named in front of a bad value.
const char *configFile = nullptr;
int configLine = 0;

[[noreturn]] void badUsage(const char *fmt, const char *arg)
{
    std::fputs("webagent: ", stderr);
    if (configFile != nullptr)
        std::fprintf(stderr, "%s:%d: ", configFile, configLine);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    // A usage error is one line and where to read more, not the whole text;
    // a file's line needs no pointer to the options.
    if (configFile == nullptr)
        std::fputs("Try 'webagent --help'\n", stderr);
    std::exit(2);
}

// The configuration file's lines: "name value" or "name" for a switch, the
// long options without their dashes; "#" starts a comment. Each value goes
// through the option's own check, and a bad one names the file and line.
// Paths in it are taken from the working directory, as on the command line.
void readConfig(const char *path)
{
    // Options keep pointers to their values for the life of the process.
    static std::deque<std::string> values;
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "webagent: cannot read the configuration file %s: %s\n", path,
                     std::strerror(errno));
        std::exit(2);
    }
    configFile = path;
    configLine = 0;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        configLine++;
        std::string line(buf);
        if (!line.empty() && line.back() != '\n' && !std::feof(f))
            badUsage("line too long%s", "");
        line = line.substr(0, line.find('#'));
        const char *blank = " \t\r\n";
        size_t start = line.find_first_not_of(blank);
        if (start == std::string::npos)
            continue;
        size_t end = line.find_last_not_of(blank);
        line = line.substr(start, end - start + 1);
        size_t gap = line.find_first_of(blank);
        std::string name = line.substr(0, gap);
        std::string value;
        if (gap != std::string::npos)
            value = line.substr(line.find_first_not_of(blank, gap));
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &o : OPTIONS)
            if (name == o.name)
                spec = &o;
        // Options that end the program or read another file have no place
        // in one.
        if (spec == nullptr || spec->apply == readConfig || spec->apply == showHelp ||
            spec->apply == showVersion)
            badUsage("unknown option: %s", name.c_str());
        if (spec->takesValue && value.empty())
            badUsage("option needs a value: %s", name.c_str());
        if (!spec->takesValue && !value.empty())
            badUsage("option takes no value: %s", name.c_str());
        values.push_back(value);
        spec->apply(spec->takesValue ? values.back().c_str() : nullptr);
    }
    std::fclose(f);
    configFile = nullptr;
}

void parseOptions(int argc, char **argv)
{
    option longopts[OPTION_COUNT + 1] = {};
    for (int i = 0; i < OPTION_COUNT; i++)
        longopts[i] = {OPTIONS[i].name, OPTIONS[i].takesValue ? required_argument : no_argument,
                       nullptr, OPTION_CODE + i};
    opterr = 0;
    // Two passes: the configuration file first, then every other option, so
    // that the command line wins over the file.
    for (int pass = 0; pass < 2; pass++) {
        optind = 0; // glibc: start the scan afresh
        int c;
        while ((c = getopt_long(argc, argv, ":f", longopts, nullptr)) != -1) {
            if (c == 'f')
                c = OPTION_CODE;
            if (c >= OPTION_CODE && c < OPTION_CODE + OPTION_COUNT) {
                const OptionSpec &o = OPTIONS[c - OPTION_CODE];
                if ((pass == 0) == (o.apply == readConfig))
                    o.apply(optarg);
                continue;
            }
            if (c == ':')
                badUsage("option needs a value: %s", argv[optind - 1]);
            badUsage("unknown option: %s", argv[optind - 1]);
        }
    }
    if (optind < argc)
        badUsage("unexpected argument: %s", argv[optind]);
    if (opts.tlsPort == 0 && (opts.tlsCert != nullptr || opts.tlsKey != nullptr || opts.httpsOnly))
        badUsage("%s needs --tls-port", opts.httpsOnly ? "--https-only" : "--tls-cert/--tls-key");
    if (opts.tlsKey != nullptr && opts.tlsCert == nullptr)
        badUsage("--tls-key needs --tls-cert%s", "");
}

// Detach from the terminal. The parent waits until the child serves or
// has failed and exits with its status, so the launching shell sees a
// start-up failure; only the child returns.
int daemonlize()
{
    return DaemonDetach("webagent") ? 1 : 0;
}

// Stored port: at most 6 bytes, not necessarily terminated, so the digits are
// converted from the bytes received and never read past them. Anything but a
// port number from 1 to 65535 counts as no stored port: listening on a port
// the system picks at random, or failing on one out of range, helps no one.
void readStoredPort()
{
    char buf[16] = {0};
    if (GetRegData(szPortNum, buf, 6) != 0)
        return;
    buf[6] = '\0';
    long value = 0;
    bool digits = buf[0] != '\0';
    for (const char *p = buf; *p != '\0' && digits; p++) {
        if (*p < '0' || *p > '9')
            digits = false;
        else
            value = value * 10 + (*p - '0');
    }
    if (digits && value >= 1 && value <= 65535) {
        port = static_cast<int>(value);
        return;
    }
    // Shown as text, whatever bytes were stored.
    char shown[sizeof buf];
    int n = 0;
    for (const char *p = buf; *p != '\0'; p++)
        shown[n++] = (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    shown[n] = '\0';
    trace(0, "webs: stored port \"%s\" is not a port number from 1 to 65535; using %d\n", shown,
          port);
}

// Home page: only the bare site root is redirected to the default page.
int websHomePageHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url,
                        char *path, char *query)
{
    (void)urlPrefix;
    (void)webDir;
    (void)arg;
    (void)path;
    (void)query;
    if (*url == '\0' || std::strcmp(url, "/") == 0) {
        websRedirect(wp, const_cast<char *>("home.asp"));
        return 1;
    }
    return 0;
}

// Demo page function: «aspTest(name, address)». The values usually come from
// the request, so they are written as text, never as markup.
int aspTest(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    char *name = nullptr;
    char *address = nullptr;
    if (ejArgs(argc, argv, "%s %s", &name, &address) < 2) {
        websError(wp, 400, "Insufficient args\n");
        return -1;
    }
    char *ename = websEscapeHtml(name);
    char *eaddress = websEscapeHtml(address);
    int rc = -1;
    if (ename != nullptr && eaddress != nullptr)
        rc = websWrite(wp, "Name: %s, Address %s", ename, eaddress);
    bfreeSafe(ename);
    bfreeSafe(eaddress);
    return rc;
}

// Demo form procedure: echoes the posted "name" and "address", as text.
void formTest(webs_t wp, char *path, char *query)
{
    (void)path;
    (void)query;
    char *ename = websEscapeHtml(websGetVar(wp, "name", "Ada Example"));
    char *eaddress = websEscapeHtml(websGetVar(wp, "address", "12 Harbour Lane"));
    websHeader(wp);
    websWrite(wp, "<body><h2>Name: %s, Address: %s</h2>\n", ename != nullptr ? ename : "",
              eaddress != nullptr ? eaddress : "");
    websFooter(wp);
    bfreeSafe(ename);
    bfreeSafe(eaddress);
    websDone(wp, 200);
}

// Every request's access decision reads the user model, whose file umadmin
// may have replaced since; before it, the model takes such a new version.
int securityHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                    char *query)
{
    if (umReloadIfChanged() == UM_SYNC_RELOADED)
        websAudit(nullptr, nullptr, "reloaded", "data file changed on disk", "ok");
    // The management API authenticates every request itself, whatever the
    // access limits say, and answers in its own terms.
    if (websIsApiPath(path))
        return 0;
    return websSecurityHandler(wp, urlPrefix, webDir, arg, url, path, query);
}

int initWebs()
{
    if (opts.port > 0)
        port = opts.port;
    else
        readStoredPort();

    if (opts.maxConnections > 0)
        socketSetMaxConnections(opts.maxConnections);
    socketSetMaxPerAddress(opts.maxPerAddress);
    socketOpen();

    umOpen();
    // Opening the user model resets the product directory, so it is set after.
    if (opts.dataDir != nullptr)
        basicSetProductDir(opts.dataDir);
    if (!loadDataFile()) {
        umClose();
        socketClose();
        return -1;
    }
    // The key file is shared with umadmin; without it no password can be set
    // or checked, so the agent still serves but says why. Users stored
    // without their key are another matter: a new key would garble every
    // password for good, so the agent does not start.
    int keyRc = umLoadPasswordKey();
    if (keyRc == UM_KEY_LOST) {
        error(__FILE__, __LINE__, ERROR_TYPE_USER,
              "UM: %s/%s holds users but its password key file %s/%s is missing; "
              "restore the key file beside it", basicGetProductDir(), UM_DEFAULT_FILE,
              basicGetProductDir(), UM_KEY_FILE);
        return -1;
    }
    if (keyRc < 0)
        error(__FILE__, __LINE__, ERROR_TYPE_USER,
              "UM: cannot read or create the password key file %s/%s", basicGetProductDir(),
              UM_KEY_FILE);

    char host[128];
    if (gethostname(host, sizeof host) < 0) {
        error(__FILE__, __LINE__, ERROR_TYPE_LOG, "Can't get hostname");
        return -1;
    }
    host[sizeof host - 1] = '\0';
    hostent *hp = gethostbyname(host);
    if (hp == nullptr || hp->h_addr_list[0] == nullptr) {
        error(__FILE__, __LINE__, ERROR_TYPE_LOG, "Can't get host address");
        return -1;
    }
    in_addr intaddr;
    std::memcpy(&intaddr, hp->h_addr_list[0], sizeof intaddr);

    // Each setter keeps its own copy. A listen address given names the
    // server in its URLs instead of the host's first address.
    websSetDefaultDir(rootWeb);
    websSetIpaddr(opts.address != nullptr ? opts.address : inet_ntoa(intaddr));
    websSetHost(host);

    websSetDefaultPage(const_cast<char *>("home.asp"));
    websSetPassword(password);
    websSetNonceLifetime(opts.nonceLifetime);
    websSetAuthLockout(opts.lockoutFailures, opts.lockoutSeconds);
    websSetLoginPage(opts.loginPage ? 1 : 0);
    websSessionConfigure(opts.maxSessions, opts.sessionTimeout, WEBS_SESSION_LIFETIME);
    websAuditSetSink(auditSink);

    if (opts.requestTimeout > 0)
        websSetRequestTimeout(opts.requestTimeout * 1000);
    if (opts.outputLimit > 0)
        websSetOutputLimit(opts.outputLimit);
    if (opts.minBodyRate >= 0)
        websSetMinBodyRate(opts.minBodyRate);
    websSetKeepAlive(opts.keepAlive ? 1 : 0, opts.keepIdle * 1000, opts.keepRequests);
    // What agents killed before they could clean up left in the temporary
    // directory (only directories whose maker is gone), before anyone is
    // served.
    int stale = websCgiSweepStale() + sensorSweepStale();
    if (stale > 0)
        error(__FILE__, __LINE__, ERROR_TYPE_LOG,
              "webagent: removed %d temporary directories left by earlier runs", stale);
    // The page and form families open and close with the server.
    websAspRegister();
    websFormRegister();
    // Listening on no port serves no one: say so (websOpenListen has) and
    // end with a failure status rather than run on without a socket.
    if (websOpenServer(port, retries) < 0) {
        websCloseServer();
        umClose();
        socketClose();
        return -1;
    }
    // HTTPS beside HTTP; a certificate that cannot be used ends start-up.
    if (opts.tlsPort > 0) {
        websTlsConfig tls;
        tls.port = opts.tlsPort;
        tls.certFile = opts.tlsCert;
        tls.keyFile = opts.tlsKey;
        tls.dataDir = basicGetProductDir();
        tls.address = opts.address;
        if (websOpenTls(&tls) < 0) {
            websCloseServer();
            umClose();
            socketClose();
            return -1;
        }
        websSetHttpsOnly(opts.httpsOnly ? 1 : 0);
    }
    logStartupSummary(port);

    websUrlHandlerDefine(const_cast<char *>(""), nullptr, 0, securityHandler, UH_FIRST);
    websUrlHandlerDefine(const_cast<char *>("/goform"), nullptr, 0, websFormHandler, 0);
    websCgiSetMaxProcs(opts.cgiMax);
    websCgiSetGraceMs(opts.cgiGraceMs);
    websCgiSetMaxSpool(opts.cgiMaxSpool);
    websCgiSetMaxPerAddress(opts.cgiMaxPerAddress);
    if (websCgiOpen() < 0)
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "CGI: cannot make the temporary directory");
    websUrlHandlerDefine(const_cast<char *>("/cgi-bin"), nullptr, 0, websCgiHandler, 0);
    websUrlHandlerDefine(const_cast<char *>(""), nullptr, 0, websDefaultHandler, UH_LAST);
    websAspDefine("aspTest", aspTest);
    websFormDefine("formTest", formTest);
    formDefineUserMgmt();
    formDefineSessions();
    websUrlHandlerDefine(const_cast<char *>("/"), nullptr, 0, websHomePageHandler, 0);

    // The sensor views: page functions read the cache, the two URLs may
    // wait for it within the bound.
    if (opts.sensorPipe != nullptr)
        sensorSetPipe(opts.sensorPipe);
    sensorSetLifetime(opts.sensorCacheMs);
    sensorSetWaitBound(opts.sensorWaitMs);
    websAspDefine("sensorStatus", sensorStatusAsp);
    websAspDefine("sensorTable", sensorTableAsp);
    websAspDefine("systemInfo", systemInfoAsp);
    websAspDefine("sensorHealth", sensorHealthAsp);
    websAspDefine("serverHealth", serverHealthAsp);
    websUrlHandlerDefine("/sensors.asp", nullptr, 0, sensorPageHandler, 0);
    websUrlHandlerDefine("/home.asp", nullptr, 0, sensorPageHandler, 0);
    websUrlHandlerDefine("/api/sensors", nullptr, 0, sensorApiHandler, 0);
    websUrlHandlerDefine("/metrics", nullptr, 0, sensorMetricsHandler, 0);

    // The management API, with the service's UUID kept in the data directory.
    redfishConfig rf;
    rf.dataDir = basicGetProductDir();
    rf.version = kVersion;
    if (redfishOpen(rf) < 0)
        return -1;
    websUrlHandlerDefine(WEBS_API_PREFIX, nullptr, 0, redfishHandler, 0);
    return 0;
}

void installStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the wait in select must end on a signal
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    parseOptions(argc, argv);
    if (opts.registry != nullptr && SetRegistryPath(opts.registry) != 0)
        badUsage("registry path too long: %s", opts.registry);

    setupLogging();
    if (!startupChecks())
        return EXIT_REFUSED;
    if (!dataFileCheck())
        return EXIT_REFUSED;

    if (!opts.foreground && daemonlize() == 0) {
        refuse("cannot go to the background: %s%s", std::strerror(errno), "");
        return EXIT_REFUSED;
    }

    if (IsOstraneId() == 0) {
        refuse("%s%s", "This system is either not an EK system or not an EK Ostrane.", "");
        return EXIT_REFUSED;
    }

    // Blocks of a MiB or more (a page script's long strings) are mapped
    // for themselves, so that the system gets them back once they are
    // freed; the C library would otherwise raise that bound after the
    // first such block and keep the memory of later ones.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK);
    signal(SIGPIPE, SIG_IGN);
    installStopSignals();

    startupHold();
    if (initWebs() < 0)
        refuseStart("cannot start");
    startupPass();
    DaemonReady();
    // What start-up allocated for itself (options, the data file's parse,
    // the registrations' scratch) is free now: its pages go back to the
    // system rather than idle in the heap.
    (void)malloc_trim(0);

    // One due callback runs per pass; while callbacks keep coming due (a
    // crowd of idle connections timing out together) the loop polls without
    // waiting, so each still ends on time instead of one per second.
    int callbackRan = 0;
    while (!finished) {
        if (socketReady(-1) || socketSelect(-1, callbackRan ? 0 : 1000) > 0)
            socketProcess(-1);
        websCgiCleanup();
        callbackRan = oxaSchedProcess();
    }

    sensorClose();
    websCgiClose();
    umClose();
    websCloseTls();
    websCloseServer();
    // The document cache holds a timed callback and kept descriptors: it
    // goes before the socket layer and the allocator it uses.
    websDefaultClose();
    socketClose();
    bclose();
    return 0;
}
