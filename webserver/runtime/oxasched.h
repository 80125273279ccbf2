// Timed callbacks, polled from the main loop, and the script dispatcher.
//
// Delays are rounded to whole seconds. An entry stays registered until it is
// removed: once due it fires on every poll until it is rescheduled or
// unscheduled. A poll runs at most one due callback, round-robin over slots;
// it is a linear scan of the list.
#pragma once

#include <ctime>

typedef void (*schedProc_t)(void *arg, int schedid);

struct sched_t {
    schedProc_t routine;
    void *arg;
    time_t at;          // due time, seconds since the epoch
    int schedid;        // the entry's own handle
};

// Handle of the new entry, due in delay ms (rounded to the nearest second),
// or -1 when out of memory.
int websSchedCallBack(int delay, schedProc_t routine, void *arg);
// Moves the entry's due time to now plus delay ms. Unknown handles and -1
// are ignored.
void websReschedCallBack(int schedid, int delay);
// Gives the entry a new argument for its routine (the owner of a time-out
// passes it on); its due time stays. Unknown handles and -1 are ignored.
void websSchedSetArg(int schedid, void *arg);
// Removes the entry. Unknown handles and -1 are ignored.
void websUnschedCallBack(int schedid);
// Runs at most one due callback; 1 when it ran one (others may be due too, so
// the caller should not sleep before the next poll), else 0.
int oxaSchedProcess();

// The clock the scheduler reads (time() by default); tests replace it.
// Returns the previous clock. A null clock restores time().
typedef time_t (*schedClock_t)();
schedClock_t schedSetClock(schedClock_t clock);

// Script kinds of scriptEval.
constexpr int SCRIPT_KIND_EJ = 2;

// Evaluates script in script engine eid (only SCRIPT_KIND_EJ is served).
// 0 when the evaluation produced a result, else -1; a failed evaluation
// hands a new error text (owned by the caller) back through *result. Other
// kinds give -1 and leave *result alone. Lives with the script engine.
int scriptEval(int kind, const char *script, char **result, int eid);
