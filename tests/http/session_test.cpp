// The session store with the clock in the test's hand: idle time-out,
// lifetime, the cap and which session it drops, tokens that are no token,
// TLS sessions offered over plain HTTP, and the user model's changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/session.h"
#include "runtime/uoxa.h"
#include "users/um.h"

namespace {

// 44 characters, A to Z and then a to r. umSetPasswordKey must accept it before SetUp adds the
// users.
const char KEY[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqr";

std::vector<std::string> ended; // "user reason" of each end note

// Each test gets a fresh heap, user model and empty store. Times are plain numbers passed into the
// calls, so no test sleeps: 1000 is simply the second at which most sessions begin.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(bopen(nullptr, 61440, BA_HEAP_FALLBACK), 0);
        ASSERT_EQ(umOpen(), 0);
        ASSERT_EQ(umSetPasswordKey(KEY), 0);
        ASSERT_EQ(umAddGroup("staff", 1, AM_DIGEST, 0, 0), UMR_OK);
        ASSERT_EQ(umAddUser("alice", "alice-pw", "staff", 0, 0), UMR_OK);
        ASSERT_EQ(umAddUser("bob", "bob-pw", "staff", 0, 0), UMR_OK);
        // Room for 4 sessions, 60 s idle, 600 s of life; the times and counts in the tests below
        // are worked out from these three.
        websSessionConfigure(4, 60, 600);
        ended.clear();
        // The lambda captures nothing, so the notes go to the file-level list, which must be
        // cleared for each test.
        websSessionSetEndNote([](const websSessionInfo &info, const char *reason) {
            ended.push_back(std::string(info.user) + " " + reason);
        });
    }
    void TearDown() override
    {
        // The note goes first, so that clearing the store can't add to the list. The rest is
        // undone in the reverse order of SetUp.
        websSessionSetEndNote(nullptr);
        websSessionClear();
        websSessionConfigure(0, 0, 0);
        umClose();
        bclose();
    }

    // If no session is made, the test is marked failed but runs on. EXPECT is used because ASSERT
    // can't return from a function with a value.
    std::string make(const char *user, time_t now, bool secure = false)
    {
        char token[WEBS_SESSION_TOKEN_LEN + 1];
        EXPECT_GT(websSessionCreate(user, "127.0.0.1", secure, now, token), 0);
        return token;
    }

    // Not a mere look: a Live result also counts as a use at that time, and a session found past a
    // limit is ended.
    websSessionResult find(const std::string &token, time_t now, bool secure = false)
    {
        return websSessionFind(token.c_str(), secure, now, nullptr);
    }
};

TEST_F(SessionTest, TokensAre32HexDigitsAndEachIsNew)
{
    // Same user and same second, so the tokens can't be built from those alone.
    std::string a = make("alice", 1000), b = make("alice", 1000);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    websSessionInfo info {};
    ASSERT_EQ(websSessionFind(a.c_str(), false, 1001, &info), websSessionResult::Live);
    EXPECT_STREQ(info.user, "alice");
    EXPECT_STREQ(info.address, "127.0.0.1");
    EXPECT_EQ(info.created, 1000);
    // The find itself moved this on from 1000, and the copy handed out already shows it.
    EXPECT_EQ(info.lastUsed, 1001);
}

TEST_F(SessionTest, Outcomes)
{
    // Length and alphabet are judged before the store is searched: 31 or 33 characters or capitals
    // are Malformed, while 32 zeros are well formed and merely Unknown.
    std::string t = make("alice", 1000);
    struct Case {
        const char *name;
        std::string token;
        websSessionResult want;
    } cases[] = {
        {"fresh", t, websSessionResult::Live},
        {"truncated", t.substr(0, 31), websSessionResult::Malformed},
        {"longer", t + "0", websSessionResult::Malformed},
        {"upper case", std::string(32, 'A'), websSessionResult::Malformed},
        {"forged", std::string(32, '0'), websSessionResult::Unknown},
        {"empty", "", websSessionResult::Malformed},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find(c.token, 1001), c.want) << c.name;
    EXPECT_EQ(websSessionFind(nullptr, false, 1001, nullptr), websSessionResult::Malformed);
}

TEST_F(SessionTest, IdleTimeOutAndLifetime)
{
    std::string idle = make("alice", 1000), busy = make("alice", 1000);
    // Used every 50 s: never idle for the 60 s time-out ...
    for (time_t now = 1050; now < 1600; now += 50)
        ASSERT_EQ(find(busy, now), websSessionResult::Live) << now;
    // 1060 - 1000 is exactly the time-out, so the limit itself already counts as idle.
    EXPECT_EQ(find(idle, 1060), websSessionResult::Idle);
    EXPECT_EQ(find(idle, 1061), websSessionResult::Unknown); // it ended
    // ... but not longer than the lifetime.
    EXPECT_EQ(find(busy, 1600), websSessionResult::Expired);
    EXPECT_EQ((std::vector<std::string>{"alice idle", "alice lifetime"}), ended);
}

TEST_F(SessionTest, TheCapDropsTheSessionIdleLongest)
{
    std::vector<std::string> t;
    for (int i = 0; i < 4; i++)
        t.push_back(make("alice", 1000 + i));
    ASSERT_EQ(find(t[0], 1010), websSessionResult::Live); // t[1] is now idle longest
    // Last uses are now 1010, 1001, 1002 and 1003. The store is full, so the fifth session pushes
    // out the one of 1001, whoever owns it.
    std::string fifth = make("bob", 1011);
    EXPECT_EQ(find(t[1], 1012), websSessionResult::Unknown);
    for (const std::string &x : {t[0], t[2], t[3], fifth})
        EXPECT_EQ(find(x, 1012), websSessionResult::Live);
    EXPECT_EQ((std::vector<std::string>{"alice room"}), ended);
    websSessionInfo list[8];
    ASSERT_EQ(websSessionList(list, 8, 1013), 4);
    EXPECT_STREQ(list[3].user, "bob"); // oldest first
}

TEST_F(SessionTest, TlsSessionsAreRefusedOverPlainHttp)
{
    std::string t = make("alice", 1000, true);
    // The refusal must not end the session, or anyone sending the token over plain HTTP could log
    // the user out; the next find shows it still live.
    EXPECT_EQ(find(t, 1001, false), websSessionResult::NotSecure);
    EXPECT_EQ(find(t, 1002, true), websSessionResult::Live);
    std::string plain = make("alice", 1000, false);
    EXPECT_EQ(find(plain, 1001, true), websSessionResult::Live);
}

TEST_F(SessionTest, ChangesOfTheUserEndItsSessions)
{
    struct Case {
        const char *name;
        void (*change)();
    } cases[] = {
        {"disabled", [] { umSetUserEnabled("alice", 0); }},
        {"new password", [] { umSetUserPassword("alice", "other-pw"); }},
        {"deleted", [] { umDeleteUser("alice"); }},
    };
    for (const Case &c : cases) {
        std::string a = make("alice", 1000), b = make("bob", 1000);
        c.change();
        // The change is noticed when the token is next offered, and the answer differs from
        // Unknown.
        EXPECT_EQ(find(a, 1001), websSessionResult::UserChanged) << c.name;
        EXPECT_EQ(find(b, 1001), websSessionResult::Live) << c.name;
        // Puts alice back enabled and with her first password for the next case; after "deleted"
        // there is no row left to remove. Bob's sessions are not ended and pile up, one a round,
        // towards the cap of 4.
        umDeleteUser("alice");
        umAddUser("alice", "alice-pw", "staff", 0, 0);
    }
    // Changes of other rows leave a session alone.
    std::string a = make("alice", 1000);
    umSetUserPassword("bob", "bob-new-pw");
    umSetGroupPrivilege("staff", 3);
    EXPECT_EQ(find(a, 1001), websSessionResult::Live);
}

TEST_F(SessionTest, TheSessionThatChangedThePasswordStays)
{
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    int id = websSessionCreate("alice", "127.0.0.1", false, 1000, token);
    std::string mine = token, other = make("alice", 1000);
    umSetUserPassword("alice", "alice-new-pw");
    // Must follow the password change: without it the session would be answered with UserChanged,
    // as in the test above.
    websSessionKeep(id);
    // The count leaves out the spared id, so only the other session is ended; being gone, it is
    // then Unknown.
    EXPECT_EQ(websSessionEndUser("alice", id), 1);
    EXPECT_EQ(find(mine, 1001), websSessionResult::Live);
    EXPECT_EQ(find(other, 1001), websSessionResult::Unknown);
}

TEST_F(SessionTest, NoSessionForAnUnknownOrDisabledUser)
{
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    EXPECT_EQ(websSessionCreate("nobody", "127.0.0.1", false, 1000, token), -1);
    umSetUserEnabled("bob", 0);
    EXPECT_EQ(websSessionCreate("bob", "127.0.0.1", false, 1000, token), -1);
    // A refused create leaves an empty token, which a find would call Malformed.
    EXPECT_STREQ(token, "");
}

TEST_F(SessionTest, EndingByTokenAndId)
{
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    int id = websSessionCreate("alice", "127.0.0.1", false, 1000, token);
    std::string t = token, u = make("alice", 1000);
    EXPECT_TRUE(websSessionEnd(t.c_str()));
    EXPECT_FALSE(websSessionEnd(t.c_str()));
    // Token and id name the same session, so once it has ended by one the other finds nothing.
    EXPECT_FALSE(websSessionEndId(id));
    EXPECT_EQ(find(u, 1001), websSessionResult::Live);
    EXPECT_TRUE(ended.empty()); // asked-for ends are the caller's to record
}

} // namespace
