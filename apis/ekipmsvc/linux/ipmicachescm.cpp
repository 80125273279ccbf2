// Process start-up of the sensor cache service `ekipmsvc`: detach, check the
// platform, create the request pipe, open the platform-management session
// (three attempts) and serve requests one at a time until SIGTERM or SIGINT.
//
// Stopping: the signal handler only raises a flag and writes a byte to a
// self-pipe that the request loop polls beside the request pipe, so a signal
// arriving at any moment ends the loop; main then removes the request pipe,
// and the session object's destructor releases the system object and ends
// the registration, in that order.
//
// A service that cannot start says why in one line on standard error (and
// in the system log when detached) and exits with status 255, so a service
// manager or a shell sees the failure; detached, the parent waits until the
// service serves or has failed and exits with its status.
#include "cipmi.h"
#include "cpipe.h"
#include "ekdaemon.h"
#include "eklog.h"
#include "eknidapi.h"
#include "ipmicachesvc.h"
#include "pipedata.h"
#include "svccomn.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef EK_VERSION
#define EK_VERSION "unknown"
#endif

namespace {

constexpr int kInitAttempts = 3;
// Every start-up refusal ends with this status.
constexpr int kRefused = 255;

volatile std::sig_atomic_t g_stop = 0;
int g_wakePipe[2] = {-1, -1};

void OnStopSignal(int)
{
    g_stop = 1;
    if (g_wakePipe[1] >= 0) {
        ssize_t n = ::write(g_wakePipe[1], "x", 1);
        (void)n;
    }
}

bool InstallStopHandlers()
{
    if (::pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// fork; the parent waits for the child's outcome (without running the
// child's exit-time destructors); the child starts its own session at "/"
// with mask 0, its standard descriptors on /dev/null, so nothing printed
// later (by us or by the library) can land in one of our pipes.
bool daemon()
{
    return DaemonDetach("ekipmsvc");
}

void ServiceStart(CIpmiPipe &pipe)
{
    ResponseBlock response{}; // one buffer, reused from round to round
    pipe.SetWakeFd(g_wakePipe[0]);
    while (!g_stop) {
        Flag fError = 0;
        if (!pipe.IsConnected()) {
            pipe.ConnectPipe(&fError);
            if (fError != 0)
                continue;
        }
        Byte received[sizeof(RequestBlock)];
        Index cbReceived = 0;
        pipe.Read(received, sizeof received, &cbReceived, &fError);
        if (fError != 0)
            continue; // dropped, no answer

        RequestBlock request;
        RequestParser(received, cbReceived, &request);
        response.opCode = request.opCode;
        // No answer carries leftovers of an earlier one.
        response.cbData = 0;
        std::memset(response.data, 0, sizeof response.data);
        RequestHandler(request, &response);

        Index cbWritten = 0;
        pipe.Write(&response, sizeof response, &cbWritten, &fError);
    }
}

// Start-up failures are one line each, on standard error (after detaching,
// the waiting parent prints it) and in the log as well when detached.
void Refuse(const std::string &why)
{
    const std::string line = "ekipmsvc: " + why;
    if (DaemonParentWaits())
        DaemonFailed(kRefused, line.c_str());
    else if (LogToSyslog())
        std::fprintf(stderr, "%s\n", line.c_str());
    LogWrite(LOG_PRI_ERR, line.c_str());
}

// Why the request pipe could not be made at `path`.
std::string PipeProblem(const char *path, int err)
{
    struct stat st;
    if (::lstat(path, &st) == 0 && !S_ISFIFO(st.st_mode))
        return std::string("cannot use ") + path + " as the request pipe: it exists and is not a pipe";
    return std::string("cannot create the request pipe ") + path + ": " + std::strerror(err);
}

// The directory the request pipe goes into must exist and take new entries;
// checked before detaching, so that the caller gets the status.
bool PipeDirectoryUsable(const std::string &pipePath)
{
    std::string copy = pipePath;
    std::string dir = ::dirname(copy.data());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        Refuse("pipe directory " + dir + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        Refuse("pipe directory " + dir + ": not a directory");
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        Refuse("pipe directory " + dir + ": cannot be written: " + std::strerror(errno));
        return false;
    }
    return true;
}

// false when start-up failed (and was reported); true after a stop signal.
bool RunService(CIpmiPipe &pipe, const char *path)
{
    errno = 0;
    if (pipe.InitPipe() != 0) {
        Refuse(PipeProblem(path, errno));
        return false;
    }
    gIpmiSystem.RegisterWithIpmiApi();
    ErrorType status = SVC_NO_SYSTEM;
    for (int attempt = 0; attempt < kInitAttempts && status != 0 && !g_stop; ++attempt)
        status = gIpmiSystem.InitSystem();
    if (g_stop)
        return true;
    if (status != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%X", status);
        Refuse("no platform-management session after " + std::to_string(kInitAttempts) +
               " attempts (last result " + code + ")");
        return false;
    }
    // The pipe is open for reading before the line is written: a client that
    // waits for it would otherwise find no reader and be refused (ENXIO).
    Flag fError = 0;
    pipe.ConnectPipe(&fError);
    LogPrintf(LOG_PRI_INFO, "ekipmsvc: serving requests on %s", path);
    DaemonReady();
    ServiceStart(pipe);
    return true;
}

// Only ever removes a pipe: a path that turned out to be something else was
// never ours.
void RemoveRequestPipe(const char *path)
{
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISFIFO(st.st_mode))
        ::unlink(path);
}

struct Options {
    bool foreground = false;
    std::string pipe = kDefaultRequestPipe;
    std::string logSocket = LOG_DEFAULT_SOCKET;
};

void Usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: ekipmsvc [-f|--foreground] [--pipe PATH] [--log-socket PATH]\n"
                 "       ekipmsvc --help | --version\n"
                 "  -f, --foreground   stay attached; messages to standard error\n"
                 "  --pipe PATH        request pipe (default %s)\n"
                 "  --log-socket PATH  system log socket used when detached (default %s)\n",
                 kDefaultRequestPipe, LOG_DEFAULT_SOCKET);
}

int UsageError(const std::string &message)
{
    std::fprintf(stderr, "ekipmsvc: %s\nTry 'ekipmsvc --help'\n", message.c_str());
    return 2;
}

// -1 to go on; otherwise the exit status.
int ParseOptions(int argc, char **argv, Options *opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-f" || arg == "--foreground") {
            opt->foreground = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("ekipmsvc %s\n", EK_VERSION);
            return 0;
        } else if (arg == "--pipe" || arg.rfind("--pipe=", 0) == 0 || arg == "--log-socket" ||
                   arg.rfind("--log-socket=", 0) == 0) {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            std::string value;
            if (eq == std::string::npos) {
                if (i + 1 >= argc)
                    return UsageError("option " + name + " needs a path");
                value = argv[++i];
            } else {
                value = arg.substr(eq + 1);
            }
            if (value.empty())
                return UsageError("option " + name + " needs a path");
            (name == "--pipe" ? opt->pipe : opt->logSocket) = value;
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else {
            return UsageError("unexpected argument '" + arg + "'");
        }
    }
    // The daemon works from "/", so a relative path is taken from here.
    if (opt->pipe[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return UsageError("cannot resolve pipe path '" + opt->pipe + "'");
        opt->pipe = std::string(cwd) + "/" + opt->pipe;
    }
    if (opt->pipe.size() >= PATH_MAX)
        return UsageError("pipe path too long");
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    int rc = ParseOptions(argc, argv, &opt);
    if (rc >= 0)
        return rc;

    LogOpen("ekipmsvc", opt.foreground ? nullptr : opt.logSocket.c_str());
    if (!PipeDirectoryUsable(opt.pipe))
        return kRefused;

    if (!opt.foreground && !daemon()) {
        Refuse(std::string("cannot detach: ") + std::strerror(errno));
        return kRefused;
    }

    if (!IsOstraneId()) {
        Refuse("This system is either not an EK system or not an EK Ostrane.");
        return kRefused;
    }

    if (!InstallStopHandlers()) {
        Refuse(std::string("cannot install the stop handlers: ") + std::strerror(errno));
        return kRefused;
    }

    CIpmiPipe pipe(opt.pipe.c_str());
    const bool served = RunService(pipe, opt.pipe.c_str());
    pipe.DisconnectPipe();
    RemoveRequestPipe(opt.pipe.c_str());
    return served ? 0 : kRefused;
}
