// Start-up of webagent: detach, check the platform, open the allocator,
// configure the HTTP server and run the single event loop until told to stop.
//
// With no options the program behaves as the product installs it: it detaches,
// serves /var/bcp/web and reads its port from the shared settings registry.
// The options exist for running it outside a product installation and under a
// service manager; they change where things are, not how they work.

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eknidapi.h"
#include "runtime/uoxa.h"
#include "http/webs.h"
#include "users/um.h"
#include "registry.h"
#include "pages/asp.h"
#include "pages/form.h"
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
    int cgiMax = 0;     // 0: the default
    int cgiGraceMs = 0; // 0: the default
} opts;

constexpr const char *kVersion = "2.1.1";

void defaultErrorHandler(int etype, const char *msg)
{
    (void)etype;
    (void)msg;
}

void defaultTraceHandler(int level, const char *buf)
{
    (void)level;
    (void)buf;
}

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

void onStopSignal(int)
{
    finished = 1;
}

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: webagent [options]\n"
                 "  -f, --foreground      stay attached; errors and traces to standard error\n"
                 "      --trace-level N   show traces up to level N in the foreground (default 0)\n"
                 "      --web-root DIR    document directory (default /var/bcp/web)\n"
                 "      --registry FILE   settings registry (default /var/ekserver/registry.ini)\n"
                 "      --data-dir DIR    directory of umconfig.txt (default: working directory)\n"
                 "      --port N          listen on N instead of the stored port\n"
                 "      --cgi-max N       CGI programs running at once (default 64)\n"
                 "      --cgi-grace MS    SIGTERM to SIGKILL of an abandoned CGI program (default 2000)\n"
                 "      --help            show this text\n"
                 "      --version         show the version\n");
}

[[noreturn]] void badUsage(const char *fmt, const char *arg)
{
    std::fputs("webagent: ", stderr);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    usage(stderr);
    std::exit(2);
}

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
    static std::string kept[3];
    static int next = 0;
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    std::string &abs = kept[next++ % 3];
    abs = std::string(cwd) + "/" + path;
    return abs.c_str();
}

void parseOptions(int argc, char **argv)
{
    enum {
        OPT_TRACE = 256, OPT_ROOT, OPT_REGISTRY, OPT_DATA, OPT_PORT, OPT_HELP, OPT_VERSION,
        OPT_CGI_MAX, OPT_CGI_GRACE
    };
    static const option longopts[] = {
        {"foreground", no_argument, nullptr, 'f'},
        {"trace-level", required_argument, nullptr, OPT_TRACE},
        {"web-root", required_argument, nullptr, OPT_ROOT},
        {"registry", required_argument, nullptr, OPT_REGISTRY},
        {"data-dir", required_argument, nullptr, OPT_DATA},
        {"port", required_argument, nullptr, OPT_PORT},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"cgi-max", required_argument, nullptr, OPT_CGI_MAX},
        {"cgi-grace", required_argument, nullptr, OPT_CGI_GRACE},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f", longopts, nullptr)) != -1) {
        switch (c) {
        case 'f':
            opts.foreground = true;
            break;
        case OPT_TRACE:
            opts.traceLevel = parseNumber(optarg, 0, 9, "bad trace level: %s");
            break;
        case OPT_ROOT:
        {
            const char *root = absolutePath(optarg);
            size_t len = std::strlen(root);
            if (len >= sizeof rootWeb)
                badUsage("web root too long: %s", optarg);
            std::memcpy(rootWeb, root, len + 1);
        }
            break;
        case OPT_REGISTRY:
            opts.registry = absolutePath(optarg);
            break;
        case OPT_DATA:
            opts.dataDir = absolutePath(optarg);
            break;
        case OPT_PORT:
            opts.port = parseNumber(optarg, 1, 65535, "bad port: %s");
            break;
        case OPT_CGI_MAX:
            opts.cgiMax = parseNumber(optarg, 1, 100000, "bad CGI program limit: %s");
            break;
        case OPT_CGI_GRACE:
            opts.cgiGraceMs = parseNumber(optarg, 1, 3600000, "bad CGI grace period: %s");
            break;
        case OPT_HELP:
            usage(stdout);
            std::exit(0);
        case OPT_VERSION:
            std::printf("webagent (Velmora-Webs) %s\n", kVersion);
            std::exit(0);
        case ':':
            badUsage("option needs a value: %s", argv[optind - 1]);
        default:
            badUsage("unknown option: %s", argv[optind - 1]);
        }
    }
    if (optind < argc)
        badUsage("unexpected argument: %s", argv[optind]);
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
// converted from the bytes received and never read past them.
void readStoredPort()
{
    char buf[16] = {0};
    if (GetRegData(szPortNum, buf, 6) != 0)
        return;
    buf[6] = '\0';
    port = static_cast<int>(std::strtol(buf, nullptr, 10));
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

    socketOpen();

    umOpen();
    // Opening the user model resets the product directory, so it is set after.
    if (opts.dataDir != nullptr)
        basicSetProductDir(opts.dataDir);
    umRestore(const_cast<char *>("umconfig.txt"));
    // The key file is shared with umadmin; without it no password can be set
    // or checked, so the agent still serves but says why.
    if (umLoadPasswordKey() < 0)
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

    // Each setter keeps its own copy.
    websSetDefaultDir(rootWeb);
    websSetIpaddr(inet_ntoa(intaddr));
    websSetHost(host);

    websSetDefaultPage(const_cast<char *>("home.asp"));
    websSetPassword(password);

    websOpenServer(port, retries);

    websUrlHandlerDefine(const_cast<char *>("/goform"), nullptr, 0, websFormHandler, 0);
    websCgiSetMaxProcs(opts.cgiMax);
    websCgiSetGraceMs(opts.cgiGraceMs);
    if (websCgiOpen() < 0)
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "CGI: cannot make the temporary directory");
    websUrlHandlerDefine(const_cast<char *>("/cgi-bin"), nullptr, 0, websCgiHandler, 0);
    websUrlHandlerDefine(const_cast<char *>(""), nullptr, 0, websDefaultHandler, UH_LAST);
    websAspDefine("aspTest", aspTest);
    websFormDefine("formTest", formTest);
    websUrlHandlerDefine(const_cast<char *>("/"), nullptr, 0, websHomePageHandler, 0);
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

    if (!opts.foreground && daemonlize() == 0) {
        std::fputs("Error while trying to go background.\n", stderr);
        return -1;
    }
    if (opts.foreground) {
        errorSetHandler(stderrErrorHandler);
        traceSetHandler(stderrTraceHandler);
    } else {
        errorSetHandler(defaultErrorHandler);
        traceSetHandler(defaultTraceHandler);
    }
    traceSetLevel(opts.traceLevel);

    if (IsOstraneId() == 0) {
        std::fputs("This system is either not an EK system or not an EK Ostrane.\n", stdout);
        std::fflush(stdout);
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

    websCgiClose();
    umClose();
    websCloseServer();
    socketClose();
    bclose();
    return 0;
}
