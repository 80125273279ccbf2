// Timed callbacks: a handle array of entries polled round-robin from the
// main loop.
//
// The poll is a linear scan that reads the clock once per occupied slot it
// visits; with a handful of entries (one per open request) that is cheaper
// than keeping them sorted. A scan that finds nothing due notes the earliest
// due time, and polls before it return at once, so that thousands of idle
// connections cost a scan per second, not one per pass of the loop.
// Resolution is one second.
#include "runtime/oxasched.h"

#include "runtime/balloc.h"
#include "runtime/handle.h"

namespace {

sched_t **sched;    // the entries, by handle
int schedMax;       // one past the highest handle in use
int schedScan;      // where the next poll starts
time_t nextDue;     // no entry is due before this (0: unknown)

time_t systemClock()
{
    return time(nullptr);
}

schedClock_t schedClock = systemClock;

// Entries of removed callbacks, kept for the next ones: a server that holds
// one connection at a time would otherwise make and release an entry per
// connection. They are blocks only while the arena they came from is open.
constexpr int SPARES = 4;
sched_t *spareEntries[SPARES];
int spareCount = 0;
int spareArena = 0;

sched_t *newEntry()
{
    if (spareArena != bArena())
        spareCount = 0;
    if (spareCount > 0)
        return spareEntries[--spareCount];
    return static_cast<sched_t *>(balloc(static_cast<int>(sizeof(sched_t))));
}

void releaseEntry(sched_t *s)
{
    if (spareArena != bArena()) {
        spareCount = 0;
        spareArena = bArena();
    }
    if (spareCount < SPARES && !bFromHeap(s))
        spareEntries[spareCount++] = s;
    else
        bfree(s);
}

// Now plus delay ms, rounded to the nearest whole second.
time_t dueTime(int delay)
{
    return schedClock() + static_cast<time_t>((static_cast<long long>(delay) + 500) / 1000);
}

sched_t *entryOf(int schedid)
{
    if (sched == nullptr || schedid < 0 || schedid >= schedMax) {
        return nullptr;
    }
    return sched[schedid];
}

} // namespace

int websSchedCallBack(int delay, schedProc_t routine, void *arg)
{
    sched_t *s = newEntry();
    if (s == nullptr)
        return -1;
    int id = hAlloc(reinterpret_cast<void ***>(&sched));
    if (id < 0) {
        releaseEntry(s);
        return -1;
    }
    sched[id] = s;
    if (id >= schedMax)
        schedMax = id + 1;
    s->routine = routine;
    s->arg = arg;
    s->schedid = id;
    s->at = dueTime(delay);
    if (s->at < nextDue)
        nextDue = s->at;
    return id;
}

void websReschedCallBack(int schedid, int delay)
{
    if (sched_t *s = entryOf(schedid)) {
        s->at = dueTime(delay);
        if (s->at < nextDue)
            nextDue = s->at;
    }
}

void websSchedSetArg(int schedid, void *arg)
{
    if (sched_t *s = entryOf(schedid))
        s->arg = arg;
}

void websUnschedCallBack(int schedid)
{
    sched_t *s = entryOf(schedid);
    if (s == nullptr) {
        return;
    }
    releaseEntry(s);
    schedMax = hFree(reinterpret_cast<void ***>(&sched), schedid);
    if (schedMax == 0) {
        schedScan = 0; // a new list is polled from its start
    }
}

int oxaSchedProcess()
{
    if (schedMax == 0 || sched == nullptr) {
        return 0;
    }
    if (schedScan >= schedMax) {
        schedScan = 0;
    }
    time_t now = schedClock();
    if (now < nextDue)
        return 0;
    time_t earliest = 0;
    int i = schedScan;
    do {
        sched_t *s = sched[i];
        if (s && s->at <= now) {
            // The callback may free its own entry (and the whole list).
            schedScan = i + 1;
            s->routine(s->arg, s->schedid);
            return 1;
        }
        if (s && (earliest == 0 || s->at < earliest))
            earliest = s->at;
        i = (i + 1) % schedMax;
    } while (i != schedScan);
    nextDue = earliest;
    return 0;
}

schedClock_t schedSetClock(schedClock_t clock)
{
    schedClock_t old = schedClock;
    schedClock = clock ? clock : systemClock;
    nextDue = 0; // due times are read on the new clock
    return old;
}
