// Cross-process semaphore over fcntl whole-file record locks (see osasem.h).
#include "osasem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// select() on no descriptors: a sleep with millisecond resolution that
// needs no signal and touches no timer of the process.
void Sleep(int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Non-blocking lock request over the whole file: offset 0, length 0 runs to
// the end of the file and beyond, so growth of the file stays covered.
int SetWholeFileLock(int fd, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl);
}

} // namespace

ErrorType OsaAccessSemaphore(const char *path, int *handle)
{
    // Close-on-exec: a program started by the holder has no use for the lock file.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return static_cast<ErrorType>(errno);
    *handle = fd + 1;
    return 0;
}

ErrorType OsaEndSemaphoreAccess(int handle)
{
    if (close(handle - 1) != 0)
        return static_cast<ErrorType>(errno);
    return 0;
}

ErrorType OsaAcquireSemaphore(int handle, DWord waitMs)
{
    if (waitMs >= OSA_SEM_MAX_WAIT)
        return OSA_SEM_WAIT_TOO_LONG;
    const OsaWaitPlan plan = OsaPlanWait(waitMs);
    for (DWord attempt = 0; attempt < plan.attempts; attempt++) {
        if (SetWholeFileLock(handle - 1, F_WRLCK) == 0)
            return 0;
        Sleep(static_cast<int>(plan.pauseMs));
    }
    return OSA_SEM_FAILED;
}

ErrorType OsaReleaseSemaphore(int handle)
{
    return SetWholeFileLock(handle - 1, F_UNLCK) == 0 ? 0 : OSA_SEM_FAILED;
}
