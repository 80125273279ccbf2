// Detaching daemons that report their start; see ekdaemon.h.
//
// The pipe carries one status byte, then (for a failure) the line. Its
// write end is the only descriptor the child keeps besides its standard
// streams, which point at /dev/null; it is close-on-exec, so no program the
// daemon runs can hold the parent back.
#include "ekdaemon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The readiness datagram to the service manager's socket: a path, or an
// abstract name written with a leading '@'. Sent by hand rather than
// through the manager's client library, which with its own dependencies
// would load seven shared libraries into every daemon (their relocated
// data alone is resident memory) for this one message.
void NotifyReady(const char *where)
{
    size_t len = std::strlen(where);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (len < 2 || len >= sizeof addr.sun_path || (where[0] != '/' && where[0] != '@'))
        return;
    std::memcpy(addr.sun_path, where, len);
    if (where[0] == '@')
        addr.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    static const char msg[] = "READY=1";
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    (void)::sendto(fd, msg, sizeof msg - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), size);
    ::close(fd);
}

int g_report = -1; // write end of the pipe to the waiting parent

void WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

[[noreturn]] void ParentWaits(int fd, const char *program)
{
    std::string got;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got.empty()) {
        std::fprintf(stderr, "%s: the daemon ended before it served\n", program);
        ::_exit(255);
    }
    const int status = static_cast<unsigned char>(got[0]);
    if (got.size() > 1)
        WriteAll(2, got.data() + 1, got.size() - 1);
    ::_exit(status);
}

void Report(const char *bytes, size_t n)
{
    if (g_report < 0)
        return;
    WriteAll(g_report, bytes, n);
    ::close(g_report);
    g_report = -1;
}

} // namespace

bool DaemonDetach(const char *program)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid > 0) {
        ::close(fds[1]);
        ParentWaits(fds[0], program);
    }
    ::close(fds[0]);
    ::setsid();
    if (::chdir("/") != 0) {
        // "/" always exists; nothing sensible to do otherwise.
    }
    ::umask(0);
    // The report pipe moves above the range closed below.
    int report = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 100);
    ::close(fds[1]);
    for (int fd = 0; fd < 100; fd++)
        ::close(fd);
    g_report = report;
    // Standard streams point at /dev/null rather than staying closed, so a
    // stray write to them can never land in a client's connection that
    // happened to take descriptor 0, 1 or 2.
    int null = ::open("/dev/null", O_RDWR);
    if (null == 0) {
        ::dup2(0, 1);
        ::dup2(0, 2);
    }
    return true;
}

bool DaemonParentWaits()
{
    return g_report >= 0;
}

void DaemonReady()
{
    Report("", 1);
    // Unset afterwards, so that programs the daemon runs never speak for it.
    if (const char *where = std::getenv("NOTIFY_SOCKET"); where != nullptr) {
        NotifyReady(where);
        ::unsetenv("NOTIFY_SOCKET");
    }
}

void DaemonFailed(int status, const char *line)
{
    std::string msg(1, static_cast<char>(status));
    msg += line;
    if (msg.back() != '\n')
        msg += '\n';
    Report(msg.data(), msg.size());
}
