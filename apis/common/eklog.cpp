// Sender of the daemons' log lines; see eklog.h.
#include "eklog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The facility sits above the three severity bits, so 24 | 3 (an error) gives a record that starts
// with "<27>".
constexpr int kFacilityDaemon = 3 << 3;

std::string g_ident = "ekagent";
std::string g_socket;      // empty: standard error
// Opened by the first SendRecord and kept for later ones; -1 means none is open.
int g_fd = -1;

void SendRecord(int priority, const char *line, std::size_t len, int facility = kFacilityDaemon)
{
    if (g_fd < 0) {
        g_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_fd < 0)
            return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // With addr zeroed, copying at most one byte less than the array keeps the path terminated; a
    // longer path is cut.
    std::strncpy(addr.sun_path, g_socket.c_str(), sizeof addr.sun_path - 1);

    // RFC 3164 layout, which every local log daemon reads:
    // "<PRI>Mmm dd hh:mm:ss IDENT[PID]: text"
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char head[128];
    int n = std::snprintf(head, sizeof head, "<%d>%s %s[%d]: ", facility | priority, stamp,
                          g_ident.c_str(), static_cast<int>(::getpid()));
    if (n < 0)
        return;
    // snprintf returns the length it wanted, not what it stored: with n at 150, head holds only
    // 127 characters, and no more may be read from it.
    std::string record(head, static_cast<std::size_t>(n) < sizeof head ? n : sizeof head - 1);
    record.append(line, len);
    // A log daemon that is away or slow loses the line; the daemon goes on.
    (void)::sendto(g_fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr *>(&addr), sizeof addr);
}

} // namespace

void LogOpen(const char *ident, const char *socketPath)
{
    if (ident != nullptr)
        g_ident = ident;
    g_socket = socketPath != nullptr ? socketPath : "";
    if (g_fd >= 0) {
        ::close(g_fd);
        g_fd = -1;
    }
}

bool LogToSyslog()
{
    return !g_socket.empty();
}

void LogWrite(int priority, const char *text)
{
    if (text == nullptr || *text == '\0')
        return;
    if (g_socket.empty()) {
        std::fputs(text, stderr);
        // The empty text was turned away above, so the index cannot fall before the start.
        if (text[std::strlen(text) - 1] != '\n')
            std::fputc('\n', stderr);
        std::fflush(stderr);
        return;
    }
    // With ident "ekagent", "ekagent: up" is sent as "up". Only the start of the text is checked,
    // so later lines keep such a prefix.
    const std::string prefix = g_ident + ": ";
    if (std::strncmp(text, prefix.c_str(), prefix.size()) == 0)
        text += prefix.size();
    // One record per line, blank lines skipped: "a\n\nb" sends "a" and "b".
    while (*text != '\0') {
        const char *end = std::strchr(text, '\n');
        std::size_t len = end != nullptr ? static_cast<std::size_t>(end - text) : std::strlen(text);
        if (len > 0)
            SendRecord(priority, text, len);
        text += len;
        if (*text == '\n')
            text++;
    }
}

void LogWriteAuth(int priority, const char *line)
{
    if (line == nullptr || *line == '\0')
        return;
    if (g_socket.empty()) {
        LogWrite(priority, line);
        return;
    }
    // One record: the caller's line holds no line end of its own.
    std::size_t len = std::strcspn(line, "\n");
    // What follows the first line feed is dropped. Unlike in LogWrite, a leading "IDENT: " stays.
    if (len > 0)
        SendRecord(priority, line, len, LOG_FACILITY_AUTHPRIV);
}

void LogPrintf(int priority, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    // Output beyond 4095 characters is cut, still terminated.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LogWrite(priority, buf);
}
