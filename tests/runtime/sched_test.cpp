// Timed callbacks: rounding of delays, round-robin polling, persistence until
// removed, handle reuse. The scheduler reads a clock the test controls.
#include "runtime_fixture.h"

#include <vector>

namespace {

// The scheduler's current time in whole seconds. Tests set it by hand, so a delay of a minute
// passes without waiting.
time_t fakeNow;

time_t fakeClock()
{
    return fakeNow;
}

// Callbacks in the order they ran. An entry made by record is tag * 100 + handle, so tag 2 on
// handle 1 shows as 201.
std::vector<int> fired;

// The tag is read when the callback fires, so the int behind arg must outlive the scheduled entry.
void record(void *arg, int id)
{
    fired.push_back(*static_cast<int *>(arg) * 100 + id);
}

void recordOnce(void *arg, int id)
{
    record(arg, id);
    websUnschedCallBack(id);
}

void removeSelf(void *, int id)
{
    fired.push_back(id);
    websUnschedCallBack(id);
}

class SchedTest : public RuntimeTest {
protected:
    std::vector<int> ids;

    void SetUp() override
    {
        RuntimeTest::SetUp();
        fakeNow = 1000000;
        fired.clear();
        schedSetClock(fakeClock);
    }
    void TearDown() override
    {
        // Entries persist until removed, and later tests expect handles to start at 0. Handles a
        // test has already removed are ignored here. The base TearDown comes last because it
        // closes the arena.
        for (int id : ids) {
            websUnschedCallBack(id);
        }
        schedSetClock(nullptr);
        RuntimeTest::TearDown();
    }
    int schedule(int delay, int *tag)
    {
        int id = websSchedCallBack(delay, record, tag);
        ids.push_back(id);
        return id;
    }
};

TEST_F(SchedTest, DelaysRoundToTheNearestSecond)
{
    const struct {
        int delay;
        int seconds;
    } cases[] = {{0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {60000, 60}, {-400, 0}, {-600, 0}, {-1600, -1}};
    // The expected seconds equal (delay + 500) / 1000 with C++ division truncating toward zero:
    // 1499 gives 1999 / 1000 = 1, -600 gives -100 / 1000 = 0, and -1600 gives -1100 / 1000 = -1.
    for (auto c : cases) {
        SCOPED_TRACE(c.delay);
        fakeNow = 1000000;
        fired.clear();
        int tag = 1;
        int id = websSchedCallBack(c.delay, record, &tag);
        ASSERT_GE(id, 0);
        // One second short of due must run nothing. For -1600 this puts the clock two seconds
        // before the time of scheduling.
        fakeNow = 1000000 + c.seconds - 1;
        EXPECT_EQ(oxaSchedProcess(), 0);
        EXPECT_TRUE(fired.empty());
        fakeNow = 1000000 + c.seconds;
        EXPECT_EQ(oxaSchedProcess(), 1); // tells the loop not to sleep
        EXPECT_EQ(fired.size(), 1u);
        // Firing did not remove the entry, and tag goes out of scope at the end of this pass.
        websUnschedCallBack(id);
    }
}

TEST_F(SchedTest, DueEntriesRunOnePerPollInSlotOrder)
{
    int tags[3] = {1, 2, 3};
    for (int &tag : tags) {
        schedule(0, &tag);
    }
    for (int i = 0; i < 7; i++) {
        oxaSchedProcess();
    }
    // Nothing removed them, so each keeps firing, round-robin.
    std::vector<int> want = {100, 201, 302, 100, 201, 302, 100};
    EXPECT_EQ(fired, want);
}

TEST_F(SchedTest, PollSkipsEntriesNotYetDue)
{
    int early = 1, late = 2;
    // The later entry takes slot 0 and the earlier one slot 1, so they record as 200 and 101.
    schedule(5000, &late);
    schedule(1000, &early);
    fakeNow += 1;
    oxaSchedProcess();
    oxaSchedProcess();
    EXPECT_EQ(fired, (std::vector<int>{101, 101}));
    // Both are due now. The last run was slot 1, so the search wraps to slot 0 and 200 comes
    // before 101.
    fakeNow += 4;
    oxaSchedProcess();
    oxaSchedProcess();
    EXPECT_EQ(fired, (std::vector<int>{101, 101, 200, 101}));
}

TEST_F(SchedTest, RescheduleMovesTheDueTime)
{
    int tag = 1;
    int id = schedule(0, &tag);
    oxaSchedProcess();
    websReschedCallBack(id, 60000);
    oxaSchedProcess();
    fakeNow += 59;
    oxaSchedProcess();
    EXPECT_EQ(fired.size(), 1u);
    fakeNow += 1;
    oxaSchedProcess();
    EXPECT_EQ(fired.size(), 2u);
    // Handles below zero or past the end must be ignored.
    websReschedCallBack(-1, 0);
    websReschedCallBack(id + 40, 0);
}

TEST_F(SchedTest, UnknownHandlesAreIgnoredAndHandlesAreReusedLowestFirst)
{
    int tag = 1;
    int a = websSchedCallBack(0, record, &tag);
    int b = websSchedCallBack(0, record, &tag);
    int c = websSchedCallBack(0, record, &tag);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    websUnschedCallBack(-1);
    websUnschedCallBack(b);
    // Removing a handle twice must not disturb its neighbours; slot 1 is simply the lowest free
    // one afterwards.
    websUnschedCallBack(b);
    websUnschedCallBack(99);
    EXPECT_EQ(websSchedCallBack(0, record, &tag), 1);
    websUnschedCallBack(0);
    websUnschedCallBack(1);
    websUnschedCallBack(2);
    oxaSchedProcess(); // the list is gone: nothing to run
    EXPECT_TRUE(fired.empty());
    // A new list starts again at handle 0.
    ids.push_back(websSchedCallBack(0, record, &tag));
    EXPECT_EQ(ids.back(), 0);
}

TEST_F(SchedTest, CallbackMayRemoveItsOwnEntry)
{
    // The callback removes its entry while the poll is still running it, and the next poll must
    // still reach the second entry.
    int first = websSchedCallBack(0, removeSelf, nullptr);
    int second = websSchedCallBack(0, removeSelf, nullptr);
    oxaSchedProcess();
    oxaSchedProcess();
    oxaSchedProcess();
    EXPECT_EQ(fired, (std::vector<int>{first, second}));
    EXPECT_EQ(websSchedCallBack(0, removeSelf, nullptr), 0);
    oxaSchedProcess();
}

TEST_F(SchedTest, EntriesMadeAgainCarryOnlyTheirOwnCallback)
{
    // More entries than are kept for reuse go and come back, also from an
    // arena opened after the old one closed (the sanitizer build sees any
    // use of a block of the closed one).
    int oldTag = 1, newTag = 2;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // All entries are gone by now, so the arena can be swapped with none live.
        if (round == 2) {
            bclose();
            ASSERT_EQ(bopen(nullptr, 61440, BA_HEAP_FALLBACK), 0);
        }
        std::vector<int> made;
        for (int i = 0; i < 6; i++)
            made.push_back(websSchedCallBack(9000, record, &oldTag));
        for (int id : made)
            websUnschedCallBack(id);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(websSchedCallBack(i < 3 ? 0 : 4000, recordOnce, &newTag), i);
        // Eight polls for three due entries: a repeat firing, or a leftover old tag recording 100
        // to 105, would show.
        for (int i = 0; i < 8; i++)
            oxaSchedProcess();
        EXPECT_EQ(fired, (std::vector<int>{200, 201, 202}));
        fakeNow += 4;
        fired.clear();
        for (int i = 0; i < 8; i++)
            oxaSchedProcess();
        EXPECT_EQ(fired, (std::vector<int>{203, 204, 205}));
        fired.clear();
    }
}

} // namespace
