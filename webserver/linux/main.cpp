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
// start-up that could not serve anything is refused with one line and
// status 1 instead of answering every request with an error.

#include <arpa/inet.h>
#include <getopt.h>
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

#include "eklog.h"
#include "eknidapi.h"
#include "runtime/uoxa.h"
#include "http/tls.h"
#include "http/webs.h"
#include "http/sock.h"
#include "users/um.h"
#include "registry.h"
#include "pages/asp.h"
#include "pages/form.h"
#include "sensors/sensorcache.h"
#include "users/umui.h"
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
    int cgiMax = 0;     // 0: the default
    int cgiGraceMs = 0; // 0: the default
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

// One line that says why the agent cannot start: on standard error, which
// the caller still sees before the agent detaches, and in the log as well.
void refuse(const char *fmt, const char *a, const char *b)
{
    char line[1024];
    std::snprintf(line, sizeof line, fmt, a, b);
    if (LogToSyslog())
        std::fprintf(stderr, "webagent: %s\n", line);
    LogPrintf(LOG_PRI_ERR, "webagent: %s", line);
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
    return true;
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
     "                        most requests on one connection (default 100)\n",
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
     "      --lockout-failures N refused logins from one address that lock it out\n"
     "                           (default 10) ...\n",
     [](const char *v) {
         opts.lockoutFailures = parseNumber(v, 1, 1000000, "bad lockout failures: %s");
     }},
    {"lockout-seconds", true,
     "      --lockout-seconds S  ... within S seconds, for S seconds (default 60)\n",
     [](const char *v) {
         opts.lockoutSeconds = parseNumber(v, 1, 86400, "bad lockout seconds: %s");
     }},
    {"cgi-max", true, "      --cgi-max N       CGI programs running at once (default 64)\n",
     [](const char *v) { opts.cgiMax = parseNumber(v, 1, 100000, "bad CGI program limit: %s"); }},
    {"cgi-grace", true,
     "      --cgi-grace MS    SIGTERM to SIGKILL of an abandoned CGI program (default 2000)\n",
     [](const char *v) {
         opts.cgiGraceMs = parseNumber(v, 1, 3600000, "bad CGI grace period: %s");
     }},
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

[[noreturn]] void badUsage(const char *fmt, const char *arg)
{
    std::fputs("webagent: ", stderr);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    usage(stderr);
    std::exit(2);
}

void parseOptions(int argc, char **argv)
{
    option longopts[OPTION_COUNT + 1] = {};
    for (int i = 0; i < OPTION_COUNT; i++)
        longopts[i] = {OPTIONS[i].name, OPTIONS[i].takesValue ? required_argument : no_argument,
                       nullptr, OPTION_CODE + i};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f", longopts, nullptr)) != -1) {
        if (c == 'f')
            c = OPTION_CODE;
        if (c >= OPTION_CODE && c < OPTION_CODE + OPTION_COUNT) {
            OPTIONS[c - OPTION_CODE].apply(optarg);
            continue;
        }
        if (c == ':')
            badUsage("option needs a value: %s", argv[optind - 1]);
        badUsage("unknown option: %s", argv[optind - 1]);
    }
    if (optind < argc)
        badUsage("unexpected argument: %s", argv[optind]);
    if (opts.tlsPort == 0 && (opts.tlsCert != nullptr || opts.tlsKey != nullptr || opts.httpsOnly))
        badUsage("%s needs --tls-port", opts.httpsOnly ? "--https-only" : "--tls-cert/--tls-key");
    if (opts.tlsKey != nullptr && opts.tlsCert == nullptr)
        badUsage("--tls-key needs --tls-cert%s", "");
}

// Detach from the terminal. The parent exits at once with status 0, so the
// launching shell never sees a start-up failure; only the child returns.
int daemonlize()
{
    pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid > 0)
        std::exit(0);
    setsid();
    if (chdir("/") != 0) {
        // "/" always exists; nothing sensible to do otherwise.
    }
    umask(0);
    for (int fd = 0; fd < 100; fd++)
        close(fd);
    // Standard streams point at /dev/null rather than staying closed, so a
    // stray write to them can never land in a client's connection that
    // happened to take descriptor 0, 1 or 2.
    int null = open("/dev/null", O_RDWR);
    if (null == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    return 1;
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
    umRestore(const_cast<char *>("umconfig.txt"));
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

    if (opts.requestTimeout > 0)
        websSetRequestTimeout(opts.requestTimeout * 1000);
    if (opts.outputLimit > 0)
        websSetOutputLimit(opts.outputLimit);
    websSetKeepAlive(opts.keepAlive ? 1 : 0, opts.keepIdle * 1000, opts.keepRequests);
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

    websUrlHandlerDefine(const_cast<char *>(""), nullptr, 0, websSecurityHandler, UH_FIRST);
    websUrlHandlerDefine(const_cast<char *>("/goform"), nullptr, 0, websFormHandler, 0);
    websCgiSetMaxProcs(opts.cgiMax);
    websCgiSetGraceMs(opts.cgiGraceMs);
    if (websCgiOpen() < 0)
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "CGI: cannot make the temporary directory");
    websUrlHandlerDefine(const_cast<char *>("/cgi-bin"), nullptr, 0, websCgiHandler, 0);
    websUrlHandlerDefine(const_cast<char *>(""), nullptr, 0, websDefaultHandler, UH_LAST);
    websAspDefine("aspTest", aspTest);
    websFormDefine("formTest", formTest);
    formDefineUserMgmt();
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
    websUrlHandlerDefine("/api/sensors", nullptr, 0, sensorApiHandler, 0);
    websUrlHandlerDefine("/metrics", nullptr, 0, sensorMetricsHandler, 0);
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
        return 1;

    if (!opts.foreground && daemonlize() == 0) {
        std::fputs("Error while trying to go background.\n", stderr);
        LogWrite(LOG_PRI_ERR, "webagent: Error while trying to go background.");
        return -1;
    }

    if (IsOstraneId() == 0) {
        std::fputs("This system is either not an EK system or not an EK Ostrane.\n", stdout);
        std::fflush(stdout);
        LogWrite(LOG_PRI_ERR, "webagent: This system is either not an EK system or not an EK Ostrane.");
        return -1;
    }

    bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK);
    signal(SIGPIPE, SIG_IGN);
    installStopSignals();

    if (initWebs() < 0)
        return -1;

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
    socketClose();
    bclose();
    return 0;
}
