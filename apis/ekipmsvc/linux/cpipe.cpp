// Named-pipe transport of the sensor cache service.
//
// The reply path comes from the client's message, so it is trusted for
// nothing: it is opened without blocking and only when it is a pipe, so a
// message naming a regular file or a device cannot make the service write
// into it or hang on it.
//
// The request pipe is read without blocking, so the service polls only when
// no message is waiting: with a queue of clients every round is one read,
// one open, one write and one close.
#include "cpipe.h"
#include "pipedata.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Asks for the file type alone. A stat that reports the times marks the
// inode's change time as seen, and the kernel then gives the next write into
// the pipe a fine-grained time stamp: the inode is written back (a journal
// transaction on ext4) on every answer instead of once per clock tick.
bool IsFifo(int dirFd, const char *path, int flags)
{
    struct statx stx;
    if (::statx(dirFd, path, flags, STATX_TYPE, &stx) != 0)
        return false;
    return (stx.stx_mask & STATX_TYPE) != 0 && S_ISFIFO(stx.stx_mode);
}

} // namespace

CIpmiPipe::CIpmiPipe(const char *pszPipeName)
{
    std::memset(szPipeName, 0, sizeof szPipeName);
    std::memset(szRetPipeName, 0, sizeof szRetPipeName);
    std::memset(szKnownPipes, 0, sizeof szKnownPipes);
    std::strncpy(szPipeName, pszPipeName, sizeof szPipeName - 1);
}

CIpmiPipe::~CIpmiPipe()
{
    CloseRetPipe();
    DisconnectPipe();
}

ErrorType CIpmiPipe::InitPipe()
{
    // Exactly 0700 whatever creation mask the service inherited.
    mode_t mask = ::umask(0);
    int rc = ::mkfifo(szPipeName, 0700);
    int err = errno;
    ::umask(mask);
    if (rc == 0)
        return 0;
    if (err != EEXIST)
        return 1;
    // An existing pipe is used as it is; anything else at the path is not a
    // pipe we could serve from.
    struct stat st;
    if (::stat(szPipeName, &st) != 0 || !S_ISFIFO(st.st_mode))
        return 1;
    return 0;
}

ErrorType CIpmiPipe::ConnectPipe(Flag *pfError)
{
    *pfError = 1;
    int fd;
    while ((fd = ::open(szPipeName, O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO)
        ::sleep(1);
    if (fd < 0)
        return 0;
    // Left non-blocking: Read polls when no message is waiting.
    hNamedPipe = fd;
    *pfError = 0;
    return 0;
}

Flag CIpmiPipe::WaitMessage()
{
    int wakeFd = hWakeFd;
    struct pollfd fds[2] = {{hNamedPipe, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
    if (n <= 0)
        return 0;
    if (wakeFd >= 0 && (fds[1].revents & POLLIN))
        return 0;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

ErrorType CIpmiPipe::Read(void *pBuffer, Index cbSize, Index *pcbRead, Flag *pfError)
{
    *pfError = 1;
    *pcbRead = 0;
    CloseRetPipe();
    if (cbSize != sizeof(RequestBlock))
        return 0;
    RequestMessage msg;
    ssize_t n = ::read(hNamedPipe, &msg, sizeof msg);
    if (n < 0 && errno == EAGAIN) {
        if (!WaitMessage())
            return 0; // woken to stop, or interrupted
        n = ::read(hNamedPipe, &msg, sizeof msg);
        if (n < 0 && errno == EAGAIN)
            return 0;
    }
    if (n <= 0) {
        if (n == 0 || errno != EINTR)
            DisconnectPipe();
        return 0;
    }
    // A message arrives whole (one atomic write); anything shorter would hand
    // on bytes the client never sent.
    if (static_cast<std::size_t>(n) < sizeof msg)
        return 0;

    std::memcpy(szRetPipeName, msg.szRetPipeName, kReplyPathSize);
    szRetPipeName[kReplyPathSize] = '\0';

    // A path is looked at before it is opened the first time it comes, and
    // again after it failed; a path that opened as a pipe a moment ago is
    // opened straight away (it could have been swapped just as well between
    // a look and the open).
    bool known = IsKnownPipe(szRetPipeName);
    if (!known && !IsFifo(AT_FDCWD, szRetPipeName, 0))
        return 0;
    int fd = ::open(szRetPipeName, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        ForgetPipe(szRetPipeName);
        return 0;
    }
    // What was opened is what gets written to: only a pipe answers the
    // pipe-size query (and it costs less than a stat).
    if (::fcntl(fd, F_GETPIPE_SZ) < 0) {
        ForgetPipe(szRetPipeName);
        ::close(fd);
        return 0;
    }
    if (!known)
        RememberPipe(szRetPipeName);
    hRetPipe = fd;

    std::memcpy(pBuffer, &msg.request, cbSize);
    *pcbRead = static_cast<Index>(n - kReplyPathSize);
    *pfError = 0;
    return 0;
}

// The reply pipe stays non-blocking: a client that never reads its answers
// fills its own pipe and loses its answers, instead of stopping the service
// for everyone else.
ErrorType CIpmiPipe::Write(const void *pData, Index cbSize, Index *pcbWritten, Flag *pfError)
{
    *pfError = 1;
    *pcbWritten = 0;
    if (hRetPipe < 0)
        return 0;
    ssize_t n = ::write(hRetPipe, pData, cbSize);
    if (n >= 0) {
        *pcbWritten = static_cast<Index>(n);
        *pfError = 0;
    }
    CloseRetPipe();
    return 0;
}

void CIpmiPipe::DisconnectPipe()
{
    if (hNamedPipe >= 0) {
        ::close(hNamedPipe);
        hNamedPipe = -1;
    }
}

bool CIpmiPipe::IsKnownPipe(const char *path) const
{
    static_assert(sizeof szKnownPipes[0] == kReplyPathSize + 1);
    for (const auto &known : szKnownPipes)
        if (known[0] != '\0' && std::strcmp(known, path) == 0)
            return true;
    return false;
}

void CIpmiPipe::RememberPipe(const char *path)
{
    std::strcpy(szKnownPipes[iNextKnown], path);
    iNextKnown = (iNextKnown + 1) % kKnownPipes;
}

void CIpmiPipe::ForgetPipe(const char *path)
{
    for (auto &known : szKnownPipes)
        if (std::strcmp(known, path) == 0)
            known[0] = '\0';
}

void CIpmiPipe::CloseRetPipe()
{
    if (hRetPipe >= 0) {
        ::close(hRetPipe);
        hRetPipe = -1;
    }
}
