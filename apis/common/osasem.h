// Cross-process semaphore of the maker's programs: an exclusive fcntl record
// lock over the whole of a lock file. The lock belongs to the process, is
// advisory, and vanishes when the holder closes the file or exits, so a
// crashed writer never leaves it stuck.
//
// What it does not do: exclude threads of one process (a second acquisition
// in the holder succeeds at once, and closing any descriptor of the lock file
// drops the lock), or block in the kernel; waiting is by polling with
// sleeps, so a waiter never hangs longer than the wait it asked for.
#pragma once

#include "stdtypes.h"

// Results besides 0 and errno values.
constexpr ErrorType OSA_SEM_FAILED = 0xFFFFFFFFu;   // not taken in time, or unlock failed
constexpr ErrorType OSA_SEM_WAIT_TOO_LONG = 99999;  // the wait asked for is refused
constexpr DWord OSA_SEM_MAX_WAIT = 3604426;         // first refused wait, in ms

// How a wait is spent: `attempts` tries, each followed by `pauseMs` of sleep.
// Waits below 100 ms count as 100 ms; the pause is a twentieth of the wait
// but at most 2 s, so there are never fewer than 20 attempts.
struct OsaWaitPlan {
    DWord pauseMs;
    DWord attempts;
};

constexpr OsaWaitPlan OsaPlanWait(DWord waitMs)
{
    if (waitMs < 100)
        waitMs = 100;
    DWord pause = waitMs / 20;
    if (pause > 2000)
        pause = 2000;
    return OsaWaitPlan{pause, waitMs / pause};
}

extern "C" {

// Opens (creating with mode 0600 when missing) the lock file; the handle is
// its descriptor + 1, so 0 can mean "no handle". 0 or errno.
ErrorType OsaAccessSemaphore(const char *path, int *handle);

// Closes the handle's descriptor, which also drops a lock still held. 0 or errno.
ErrorType OsaEndSemaphoreAccess(int handle);

// Takes the lock within about `waitMs` milliseconds: 0, OSA_SEM_FAILED when
// every attempt found it held, OSA_SEM_WAIT_TOO_LONG for waits of
// OSA_SEM_MAX_WAIT or more (refused before the file is touched).
ErrorType OsaAcquireSemaphore(int handle, DWord waitMs);

// Drops the lock: 0, or OSA_SEM_FAILED when the unlock call fails.
ErrorType OsaReleaseSemaphore(int handle);

}
