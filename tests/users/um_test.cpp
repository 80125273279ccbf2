// User model: result codes and their order, name checks, scrambling,
// access-limit search, access decisions, and the files it keeps.

#include <cstdio>

#include "db_fixture.h"
#include "users/um.h"

namespace {

// A key whose first characters make the scrambling easy to follow by hand.
const char KEY[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqr";
// sizeof counts the terminating NUL, hence the minus one: 26 capitals and the 18 letters a to r
// make 44. A change of the key length stops the build here, not in a puzzling test failure.
static_assert(sizeof KEY - 1 == UM_PASSWORD_KEY_LEN);

// workedExample holds "pw" under KEY: 'p'^'A' = '1', 'w'^'B' = '5'.

class UmTest : public ProductDirTest {
protected:
    // The allocator is opened before the model, and the product directory comes after umOpen;
    // tests that reopen the model set that directory again. Setting KEY by hand makes the
    // scrambled bytes predictable and keeps the tests from making a key file of their own.
    void SetUp() override
    {
        openAllocator();
        ASSERT_EQ(umOpen(), 0);
        makeDir();
        ASSERT_EQ(umSetPasswordKey(KEY), 0);
    }
    // Closes in reverse, so that the model goes while the allocator is still open. Tests that
    // close the model themselves open it again, so that this umClose has an open to match.
    void TearDown() override
    {
        umClose();
        removeDir();
        bclose();
    }

    std::string password(const char *user)
    {
        char *p = umGetUserPassword(user);
        std::string s = p ? p : "<none>";
        bfreeSafe(p);
        return s;
    }

    // Gives the name of the limit that governs the URL, not its method. Like the password, the
    // name comes as a block the caller frees.
    std::string limitFor(const char *url)
    {
        char *p = umGetAccessLimit(url);
        std::string s = p ? p : "<none>";
        bfreeSafe(p);
        return s;
    }

    std::string dataFile() { return readFile(path(UM_DEFAULT_FILE)); }
};

TEST_F(UmTest, WorkedExampleIsWrittenLineForLine)
{
    ASSERT_EQ(umAddGroup("managers", 7, AM_DIGEST, 0, 0), UMR_OK);
    ASSERT_EQ(umAddUser("operator", "pw", "managers", 0, 0), UMR_OK);
    ASSERT_EQ(umAddAccessLimit("/", AM_DIGEST, 0, "managers"), UMR_OK);
    // With an empty umask the mode checked below can only come from the commit itself; a umask of
    // 077 would hide a file created too open. The result is kept in rc and asserted after the
    // umask is put back, since a failing ASSERT leaves the function at once and would pass the
    // empty umask on to later tests.
    mode_t old = umask(0);
    int rc = umCommit(nullptr);
    umask(old);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(dataFile(), workedExample);
    EXPECT_EQ(fileMode(path(UM_DEFAULT_FILE)), 0600u);
    EXPECT_TRUE(traced("UM: Writing User Configuration to file <umconfig.txt>\n"));
}

// The save of a process that keeps the model while others write the file:
// another writer's version is never overwritten by unsaved changes made
// here, and is taken first when there are none.
TEST_F(UmTest, CheckedCommitRespectsAnotherWritersVersion)
{
    // Builds exactly the bytes a commit writes for these groups, empty tables included. A file
    // made here can therefore be loaded, saved and compared byte for byte. The method numbers are
    // the stored constants: 3 is AM_DIGEST and 2 is AM_BASIC.
    auto groups = [](const std::string &more) {
        return "TABLE=users\nTABLE=groups\nROW=0\nname=managers\npriv=7\nmethod=3\nprot=0\n"
               "disable=0\n" + more + "TABLE=access\n";
    };
    const std::string theirs = groups("ROW=1\nname=theirs\npriv=1\nmethod=2\nprot=0\ndisable=0\n");
    const std::string later = groups("ROW=1\nname=later\npriv=1\nmethod=2\nprot=0\ndisable=0\n");
    // Swaps the file by rename, so the data file is replaced whole by a different file and is
    // never seen half written. An ASSERT inside a lambda leaves only the lambda; the test itself
    // would go on.
    auto replace = [&](const std::string &bytes) {
        writeFile(path("new"), bytes);
        ASSERT_EQ(std::rename(path("new").c_str(), path(UM_DEFAULT_FILE).c_str()), 0);
    };
    ASSERT_EQ(umAddGroup("managers", 7, AM_DIGEST, 0, 0), UMR_OK);
    ASSERT_EQ(umCommitChecked(0), 0);
    EXPECT_EQ(dataFile(), groups(""));
    EXPECT_FALSE(umHasUnsavedChanges());

    // Unsaved changes here and their version there: refused, both kept.
    replace(theirs);
    ASSERT_EQ(umAddGroup("mine", 1, AM_BASIC, 0, 0), UMR_OK);
    EXPECT_TRUE(umHasUnsavedChanges());
    // The refusal has to leave both sides as they were: the file keeps their bytes, the model
    // keeps the group "mine", and the data lock is released on this path too, or the next save
    // would find it held.
    EXPECT_EQ(umCommitChecked(0), UM_CHANGED_ON_DISK);
    EXPECT_EQ(dataFile(), theirs);
    EXPECT_TRUE(umGroupExists("mine"));
    EXPECT_FALSE(dbDataLocked());

    // Loaded again, the model holds their version and may save.
    ASSERT_EQ(umRestore(nullptr), 0);
    EXPECT_FALSE(umHasUnsavedChanges());
    EXPECT_FALSE(umGroupExists("mine"));
    ASSERT_EQ(umCommitChecked(0), 0);
    EXPECT_EQ(dataFile(), theirs);

    // Nothing unsaved: a newer version of theirs is taken, then written.
    replace(later);
    // "theirs" is in memory but not in the newer file. Since nothing is unsaved, the model is
    // reloaded before it is written, which is why "theirs" disappears and the other writer's bytes
    // come out unchanged.
    EXPECT_EQ(umCommitChecked(0), 0);
    EXPECT_TRUE(umGroupExists("later"));
    EXPECT_FALSE(umGroupExists("theirs"));
    EXPECT_EQ(dataFile(), later);
}

TEST_F(UmTest, WorkedExampleIsReadBack)
{
    writeFile(path(UM_DEFAULT_FILE), workedExample);
    ASSERT_EQ(umRestore("umconfig.txt"), 0);
    EXPECT_EQ(password("operator"), "pw");
    EXPECT_STREQ(umGetUserGroup("operator"), "managers");
    EXPECT_TRUE(umGetUserEnabled("operator"));
    EXPECT_EQ(umGetGroupPrivilege("managers"), 7);
    EXPECT_EQ(umGetGroupAccessMethod("managers"), AM_DIGEST);
    EXPECT_STREQ(umGetAccessLimitGroup("/"), "managers");
    // No limit is set on /x.asp itself, so the search ends at "/". That limit names managers, and
    // the method comes from the group.
    EXPECT_EQ(umGetAccessMethodForURL("/x.asp"), AM_DIGEST);
    EXPECT_TRUE(umUserCanAccessURL("operator", "/x.asp"));
    EXPECT_TRUE(traced("UM: Loading User Configuration from file <umconfig.txt>\n"));
}

TEST_F(UmTest, RestoreReplacesMemoryAndAMissingFileLeavesItEmpty)
{
    umAddGroup("g", 1, AM_FULL, 0, 0);
    umAddUser("u", "pw", "g", 0, 0);
    umAddAccessLimit("/", AM_BASIC, 0, "");
    // The load reports failure, yet the tables are emptied all the same: the old users, groups and
    // limits do not survive a file that cannot be read. Other tests use umRestore with a missing
    // name as a quick way to clear the model.
    EXPECT_EQ(umRestore("missing.txt"), -1);
    EXPECT_EQ(umGetFirstUser(), nullptr);
    EXPECT_EQ(umGetFirstGroup(), nullptr);
    EXPECT_EQ(umGetFirstAccessLimit(), nullptr);
    EXPECT_EQ(umGetAccessMethodForURL("/"), AM_FULL);
    // The new name sticks for the next commit.
    ASSERT_EQ(umAddGroup("h", 1, AM_FULL, 0, 0), UMR_OK);
    // An empty name, like a null one, means the file name in use. That is now missing.txt, because
    // the failed load had already recorded it.
    ASSERT_EQ(umCommit(""), 0);
    EXPECT_TRUE(fileExists(path("missing.txt")));
}

TEST_F(UmTest, ScramblingByHand)
{
    umAddGroup("g", 1, AM_FULL, 0, 0);
    // 'a'^'A' is a blank and '!'^'!' would be NUL: those stay. '!'^'B' = 'c',
    // 'A'^'C' = 0x02. 'K'^'A' would be LF: stays.
    ASSERT_EQ(umAddUser("u1", "a!A", "g", 0, 0), UMR_OK);
    ASSERT_EQ(umAddUser("u2", "K", "g", 0, 0), UMR_OK);
    ASSERT_EQ(umAddUser("u3", "AB", "g", 0, 0), UMR_OK);
    ASSERT_EQ(umCommit(nullptr), 0);
    std::string file = dataFile();
    // The key moves on with every character, also with one that is kept. The 'a' stays but still
    // uses up 'A', so '!' meets 'B' (0x21 ^ 0x42 = 0x63, 'c') and 'A' meets 'C' (0x41 ^ 0x43 =
    // 0x02).
    EXPECT_NE(file.find("name=u1\npassword=ac\x02\n"), std::string::npos);
    // A line feed in the value would end the password line early in the file: 'K' ^ 'A' is 0x4B ^
    // 0x41 = 0x0A, so 'K' is stored as it is.
    EXPECT_NE(file.find("name=u2\npassword=K\n"), std::string::npos);
    // Each character equals its key character, so both results would be NUL and cut the string
    // short. Both stay, and the password is stored in plain form.
    EXPECT_NE(file.find("name=u3\npassword=AB\n"), std::string::npos);
}

TEST_F(UmTest, ScramblingRoundTrips)
{
    umAddGroup("g", 1, AM_FULL, 0, 0);
    std::string everyPrintable;
    // Runs over the 94 printable characters other than the blank. The loop ends at 127, which a
    // signed char still holds, so c does not overflow.
    for (char c = '!'; c <= '~'; c++)
        everyPrintable += c;
    // The list covers the edges of the scrambling: KEY gives NUL at every position, the 94 and 188
    // character strings run past the 44 characters of the key, and the high bytes test for trouble
    // with signed characters.
    const std::string passwords[] = {
        "pw", "a!A", "K", "AB", KEY, everyPrintable, everyPrintable + everyPrintable,
        "\xe9\xff\x80", "0123456789012345678901234567890123456789012345678901234567890",
    };
    int n = 0;
    for (const std::string &pw : passwords) {
        std::string user = "u" + std::to_string(n++);
        SCOPED_TRACE(pw);
        ASSERT_EQ(umAddUser(user.c_str(), pw.c_str(), "g", 0, 0), UMR_OK);
        EXPECT_EQ(password(user.c_str()), pw);
    }
    // And through the file.
    ASSERT_EQ(umCommit(nullptr), 0);
    ASSERT_EQ(umRestore(nullptr), 0);
    // The counter starts again so that u0, u1 and so on meet the same passwords in the same order
    // as in the first loop.
    n = 0;
    for (const std::string &pw : passwords)
        EXPECT_EQ(password(("u" + std::to_string(n++)).c_str()), pw);
    ASSERT_EQ(umSetUserPassword("u0", "changed"), UMR_OK);
    EXPECT_EQ(password("u0"), "changed");
    EXPECT_EQ(umSetUserPassword("nobody", "x"), UMR_NOT_FOUND);
    EXPECT_TRUE(traced("UM: Attempting to change the password for user <u0>\n"));
}

TEST_F(UmTest, AddUserChecksInOrder)
{
    ASSERT_EQ(umAddGroup("staff", 1, AM_BASIC, 0, 0), UMR_OK);
    ASSERT_EQ(umAddUser("alice", "pw", "staff", 0, 0), UMR_OK);
    // The first rows break several rules at once, and the expected code shows which check comes
    // first: existing name, then bad name, then bad password, then unknown group. The order of the
    // rows matters too. "bob" is refused seven times before he is accepted, so a refusal that left
    // a row behind would turn the last try into UMR_EXISTS.
    struct Case {
        const char *user, *pass, *group;
        int expected;
    } cases[] = {
        {"alice", "bad pass", "nogroup", UMR_EXISTS},
        {"", "pw", "staff", UMR_BAD_NAME},
        {nullptr, "pw", "staff", UMR_BAD_NAME},
        {"a b", "bad pass", "nogroup", UMR_BAD_NAME},
        {"a\tb", "pw", "staff", UMR_BAD_NAME},
        {"a\nTABLE=users", "pw", "staff", UMR_BAD_NAME},
        {"a\rb", "pw", "staff", UMR_BAD_NAME},
        {"a\x01", "pw", "staff", UMR_BAD_NAME},
        {"a\x1b[2J", "pw", "staff", UMR_BAD_NAME},
        {"a\x7f", "pw", "staff", UMR_BAD_NAME},
        {"bob", "bad pass", "nogroup", UMR_BAD_PASSWORD},
        {"bob", "", "staff", UMR_BAD_PASSWORD},
        {"bob", nullptr, "staff", UMR_BAD_PASSWORD},
        {"bob", "p\nw", "staff", UMR_BAD_PASSWORD},
        {"bob", "pw", "nogroup", UMR_NOT_FOUND},
        {"bob", "pw", "Staff", UMR_NOT_FOUND},
        {"bob", "pw", nullptr, UMR_NOT_FOUND},
        {"b\xe9\xff", "pw", "staff", UMR_OK},
        {"bob", "pw", "staff", UMR_OK},
        {"Bob", "pw", "staff", UMR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        EXPECT_EQ(umAddUser(c.user, c.pass, c.group, 0, 0), c.expected);
    }
    // The four rows are alice, the name with high bytes, bob and Bob. Names are compared by case,
    // and bytes above 0x7F are allowed while 0x7F itself is not.
    EXPECT_EQ(dbGetTableNrow(0, UM_USER_TABLE), 4);
    EXPECT_TRUE(traced("UM: Adding User <alice>\n"));
}

TEST_F(UmTest, AddGroupAndAccessLimitChecks)
{
    EXPECT_EQ(umAddGroup("g", 1, AM_FULL, 0, 0), UMR_OK);
    EXPECT_EQ(umAddGroup("g", 1, AM_FULL, 0, 0), UMR_EXISTS);
    EXPECT_EQ(umAddGroup("", 1, AM_FULL, 0, 0), UMR_BAD_NAME);
    EXPECT_EQ(umAddGroup("a b", 1, AM_FULL, 0, 0), UMR_BAD_NAME);
    EXPECT_EQ(umAddGroup("a\n", 1, AM_FULL, 0, 0), UMR_BAD_NAME);
    EXPECT_TRUE(traced("UM: Adding group <g>\n"));
    // URLs are not name-checked, and the group need not exist.
    EXPECT_EQ(umAddAccessLimit("/a b/", AM_BASIC, 1, "nosuch"), UMR_OK);
    EXPECT_EQ(umAddAccessLimit("/a b/", AM_FULL, 0, ""), UMR_EXISTS);
    EXPECT_EQ(umAddAccessLimit("/A b/", AM_FULL, 0, nullptr), UMR_OK);
    // A null group is stored as an empty one, so readers get "" for a limit without a group and
    // null only for an unknown limit.
    EXPECT_STREQ(umGetAccessLimitGroup("/A b/"), "");
    EXPECT_TRUE(traced("UM: Adding Access Limit for </a b/>\n"));
}

TEST_F(UmTest, DeletionChecksInOrder)
{
    // The last two arguments are the protected flag and the disabled flag. "used" breaks two rules
    // so that the result below shows which is checked first.
    umAddGroup("used", 1, AM_FULL, 1, 0); // protected and in use
    umAddGroup("prot", 1, AM_FULL, 1, 0);
    umAddGroup("bylimit", 1, AM_FULL, 0, 0);
    umAddGroup("free", 1, AM_FULL, 0, 0);
    umAddUser("keeper", "pw", "used", 1, 0);
    umAddUser("plain", "pw", "used", 0, 0);
    umAddAccessLimit("/x/", AM_BASIC, 0, "bylimit");
    // A group is in use when a user belongs to it or when an access limit names it; either one
    // blocks its deletion.
    EXPECT_TRUE(umGetGroupInUse("used"));
    EXPECT_TRUE(umGetGroupInUse("bylimit"));
    EXPECT_FALSE(umGetGroupInUse("free"));
    // Being in use is reported before protection, so a caller that sees UMR_IN_USE cannot conclude
    // that the group is unprotected.
    EXPECT_EQ(umDeleteGroup("used"), UMR_IN_USE);
    EXPECT_EQ(umDeleteGroup("bylimit"), UMR_IN_USE);
    EXPECT_EQ(umDeleteGroup("prot"), UMR_PROTECTED);
    EXPECT_EQ(umDeleteGroup("nosuch"), UMR_NOT_FOUND);
    EXPECT_EQ(umDeleteGroup("free"), UMR_OK);
    EXPECT_FALSE(umGroupExists("free"));
    EXPECT_EQ(umDeleteUser("keeper"), UMR_PROTECTED);
    EXPECT_EQ(umDeleteUser("nosuch"), UMR_NOT_FOUND);
    EXPECT_EQ(umDeleteUser("plain"), UMR_OK);
    EXPECT_FALSE(umUserExists("plain"));
    // The name must match exactly. "/x" and "/x/" are different limits, and no separator is added
    // or dropped.
    EXPECT_EQ(umDeleteAccessLimit("/x"), UMR_NOT_FOUND);
    EXPECT_EQ(umDeleteAccessLimit("/x/"), UMR_OK);
    // The deletions of "used" and "keeper" were refused, yet they are traced: the trace line
    // records the attempt, not its success.
    EXPECT_TRUE(traced("UM: Deleting Group <used>\n"));
    EXPECT_TRUE(traced("UM: Deleting User <keeper>\n"));
    EXPECT_TRUE(traced("UM: Deleting Access Limit for </x/>\n"));
}

TEST_F(UmTest, UnknownNamesGiveDefaults)
{
    // The value for an unknown group is -1, not 0. A check that only refuses privilege 0 lets it
    // pass, so the access decision needs its own check that the group exists.
    EXPECT_EQ(umGetGroupPrivilege("x"), -1);
    EXPECT_EQ(umGetGroupAccessMethod("x"), AM_INVALID);
    EXPECT_EQ(umGetAccessLimitMethod("x"), AM_INVALID);
    EXPECT_EQ(umGetAccessLimitSecure("x"), -1);
    EXPECT_EQ(umGetAccessLimitGroup("x"), nullptr);
    EXPECT_FALSE(umGetUserEnabled("x"));
    EXPECT_FALSE(umGetGroupEnabled("x"));
    EXPECT_EQ(umGetUserProtected("x"), 0);
    EXPECT_EQ(umGetGroupProtected("x"), 0);
    EXPECT_EQ(umGetUserGroup("x"), nullptr);
    EXPECT_EQ(umGetUserPassword("x"), nullptr);
    // The setters are all called while the list is built, before the first comparison. None may
    // create the missing row; they only report it.
    for (int rc : {umSetUserGroup("x", "g"), umSetUserEnabled("x", 1), umSetUserProtected("x", 1),
                   umSetGroupAccessMethod("x", AM_FULL), umSetGroupPrivilege("x", 1),
                   umSetGroupEnabled("x", 1), umSetGroupProtected("x", 1),
                   umSetAccessLimitMethod("x", AM_FULL), umSetAccessLimitSecure("x", 1),
                   umSetAccessLimitGroup("x", "g")})
        EXPECT_EQ(rc, UMR_NOT_FOUND);
}

TEST_F(UmTest, SettersAndSixteenBitValues)
{
    umAddGroup("g", 1, AM_FULL, 0, 0);
    umAddUser("u", "pw", "g", 0, 0);
    umAddAccessLimit("/", AM_BASIC, 0, "");
    int big = 0x1FFFF; // as a 16-bit value: -1
    // The cast keeps the low 16 bits: 0x1FFFF becomes 0xFFFF, which is -1 as a short.
    EXPECT_EQ(umSetGroupPrivilege("g", static_cast<short>(big)), DBR_OK);
    EXPECT_EQ(umSetUserEnabled("u", 0), DBR_OK);
    EXPECT_EQ(umSetUserProtected("u", 5), DBR_OK);
    EXPECT_EQ(umSetGroupEnabled("g", 0), DBR_OK);
    EXPECT_EQ(umSetAccessLimitSecure("/", -2), DBR_OK);
    EXPECT_EQ(umSetAccessLimitGroup("/", "g"), DBR_OK);
    EXPECT_EQ(umSetUserGroup("u", "elsewhere"), DBR_OK); // not checked
    ASSERT_EQ(umCommit(nullptr), 0);
    // The enabled setters store the opposite flag, so enabling with 0 appears as disable=1. The
    // other numbers are kept as given: 5 is not reduced to 1, and -2 is written with its sign.
    EXPECT_EQ(dataFile(), "TABLE=users\nROW=0\nname=u\npassword=15\ngroup=elsewhere\nprot=5\n"
                          "disable=1\nTABLE=groups\nROW=0\nname=g\npriv=-1\nmethod=1\nprot=0\n"
                          "disable=1\nTABLE=access\nROW=0\nname=/\nmethod=2\nsecure=-2\n"
                          "group=g\n");
    // Values read back keep their low 16 bits, sign-extended.
    writeFile(path(UM_DEFAULT_FILE), "TABLE=users\nROW=0\nname=u\nprot=65537\ndisable=65536\n"
                                     "TABLE=groups\nROW=0\nname=g\npriv=65535\n"
                                     "TABLE=access\nROW=0\nname=/\nsecure=98304\n");
    ASSERT_EQ(umRestore(nullptr), 0);
    // 65537 is 0x10001, whose low 16 bits are 1. In the same way 65535 gives -1, and 98304, which
    // is 0x18000, gives -32768.
    EXPECT_EQ(umGetUserProtected("u"), 1);
    EXPECT_FALSE(umGetUserEnabled("u"));
    EXPECT_EQ(umGetGroupPrivilege("g"), -1);
    EXPECT_EQ(umGetAccessLimitSecure("/"), -32768);
}

// The names tried for a URL, deepest first: with limits on the k-th name
// and every later one, the k-th is found.
TEST_F(UmTest, AccessLimitSearchOrder)
{
    const std::string deep = "/" + std::string(70, 'd') + "/";  // a limit past 63 characters
    const std::string wide = "/" + std::string(62, 'e') + "/";  // a URL of 64 characters
    // The whole URL is tried first. Each further name drops the last part and keeps the separators
    // before it, as a whole run: "//a///b//" is followed by "//a///" and then "//", never by
    // "//a//" or "/". Backslashes separate as slashes do, and a URL without separators has only
    // itself to try.
    struct Case {
        std::string url;
        std::vector<std::string> tried;
    } cases[] = {
        {deep + "x.asp", {deep + "x.asp", deep, "/"}},
        {wide, {wide, "/"}},
        {wide + "f", {wide + "f", wide, "/"}},
        {"//a///b//", {"//a///b//", "//a///", "//"}},
        {"/admin/users/list.asp", {"/admin/users/list.asp", "/admin/users/", "/admin/", "/"}},
        {"/admin/", {"/admin/", "/"}},
        {"/admin", {"/admin", "/"}},
        {"/a//b", {"/a//b", "/a//", "/"}},
        {"\\docs\\a.asp", {"\\docs\\a.asp", "\\docs\\", "\\"}},
        {"page.asp", {"page.asp"}},
    };
    for (const Case &c : cases) {
        for (std::size_t k = 0; k < c.tried.size(); k++) {
            SCOPED_TRACE(c.url + " from " + c.tried[k]);
            // No file of this name exists, so the failed load empties the tables and each round
            // starts without limits.
            umRestore("none");
            // Decoys that must never match.
            umAddAccessLimit("/admin/users", AM_BASIC, 0, "");
            umAddAccessLimit("/a/", AM_BASIC, 0, "");
            umAddAccessLimit("docs", AM_BASIC, 0, "");
            // Limits are added from the k-th name on. With k = 1 for "/admin/" only "/" has a
            // limit, so the search must pass over the missing full name and go on to the shorter
            // one.
            for (std::size_t j = k; j < c.tried.size(); j++)
                umAddAccessLimit(c.tried[j].c_str(), AM_BASIC, 0, "");
            EXPECT_EQ(limitFor(c.url.c_str()), c.tried[k]);
        }
        umRestore("none");
        EXPECT_EQ(limitFor(c.url.c_str()), "<none>");
    }
    EXPECT_EQ(limitFor(""), "<none>");
    EXPECT_EQ(limitFor(nullptr), "<none>");
}

TEST_F(UmTest, AccessMethodForURL)
{
    umAddGroup("digest", 1, AM_DIGEST, 0, 0);
    umAddAccessLimit("/", AM_BASIC, 0, "");
    // The limit's own method is AM_NONE, but it names a group, so the method for the URL is that
    // group's AM_DIGEST.
    umAddAccessLimit("/admin/", AM_NONE, 0, "digest"); // the group's method wins
    umAddAccessLimit("/lost/", AM_BASIC, 0, "nosuch");
    EXPECT_EQ(limitFor("/admin/x.asp"), "/admin/");
    EXPECT_EQ(umGetAccessMethodForURL("/admin/x.asp"), AM_DIGEST);
    EXPECT_EQ(limitFor("/index.asp"), "/");
    EXPECT_EQ(umGetAccessMethodForURL("/index.asp"), AM_BASIC);
    // The search only shortens the URL and does not add a separator, so "/admin" misses the limit
    // on "/admin/" and falls through to "/".
    EXPECT_EQ(limitFor("/admin"), "/");
    // The limit is found but its group is not, and the method of an unknown group is AM_INVALID.
    // The limit's own AM_BASIC is not used as a substitute.
    EXPECT_EQ(umGetAccessMethodForURL("/lost/a"), AM_INVALID);
    umDeleteAccessLimit("/");
    EXPECT_EQ(umGetAccessMethodForURL("/index.asp"), AM_FULL);
}

// Each case fails at one step of the decision (or passes them all).
TEST_F(UmTest, UserCanAccessURLStepByStep)
{
    umAddGroup("ok", 1, AM_BASIC, 0, 0);
    umAddGroup("other", 4, AM_DIGEST, 0, 0);
    umAddGroup("nopriv", 0, AM_BASIC, 0, 0);
    umAddGroup("off", 1, AM_BASIC, 0, 1);
    umAddGroup("none", 1, AM_NONE, 0, 0);
    umAddUser("member", "pw", "ok", 0, 0);
    umAddUser("outsider", "pw", "other", 0, 0);
    umAddUser("disabled", "pw", "ok", 0, 1);
    umAddUser("u-nopriv", "pw", "nopriv", 0, 0);
    umAddUser("u-off", "pw", "off", 0, 0);
    umAddUser("u-none", "pw", "none", 0, 0);
    umAddUser("u-lost", "pw", "ok", 0, 0);
    // umAddUser refuses an unknown group, while umSetUserGroup does not look. Adding the user to a
    // real group and moving it afterwards is how this test gets a user without a valid group.
    umSetUserGroup("u-lost", "vanished");
    umAddAccessLimit("/any/", AM_BASIC, 0, "");
    umAddAccessLimit("/ok/", AM_BASIC, 0, "ok");
    umAddAccessLimit("/closed/", AM_NONE, 0, "ok"); // own method, though it names a group
    // No limit covers /open.asp, so its refusals come from the user or the group alone. The
    // /closed/, /ok/ and /any/ rows use users that pass those steps, so only the limit decides.
    struct Case {
        const char *user, *url;
        bool allowed;
    } cases[] = {
        {"nobody", "/open.asp", false},    // 1. unknown user
        {"disabled", "/open.asp", false},  // 2. disabled user
        {"u-nopriv", "/open.asp", false},  // 3. privilege 0
        {"u-lost", "/open.asp", false},    // 4. unknown group (privilege -1 passes 3)
        {"u-off", "/open.asp", false},     // 4. disabled group
        {"u-none", "/open.asp", false},    // 5. group method AM_NONE
        {"member", "/open.asp", true},     // 6. no access limit
        {"outsider", "/open.asp", true},
        {"member", "/closed/a", false},    // 7. limit's own method AM_NONE
        {"outsider", "/ok/a", false},      // 8. limit for another group
        {"member", "/ok/a", true},
        {"member", "/any/a", true},        // empty group admits every group
        {"outsider", "/any/a", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.url);
        EXPECT_EQ(umUserCanAccessURL(c.user, c.url), c.allowed ? 1 : 0);
    }
}

// The same names asked for again and again, with the tables changed in
// between: every answer is the tables' as they are now.
TEST_F(UmTest, RepeatedLookUpsFollowEveryChange)
{
    umAddGroup("g", 1, AM_BASIC, 0, 0);
    umAddGroup("h", 1, AM_DIGEST, 0, 0);
    umAddUser("a", "pw1", "g", 0, 0);
    umAddUser("b", "pw2", "g", 0, 0);
    umAddAccessLimit("/p/", AM_BASIC, 0, "g");
    auto password = [](const char *user) {
        char *p = umGetUserPassword(user);
        std::string s = p != nullptr ? p : "<none>";
        bfreeSafe(p);
        return s;
    };
    EXPECT_EQ(password("a"), "pw1");
    EXPECT_EQ(umUserCanAccessURL("a", "/p/x"), 1);
    umSetUserGroup("a", "h");
    EXPECT_EQ(umUserCanAccessURL("a", "/p/x"), 0); // the limit names g
    EXPECT_EQ(umGetAccessMethodForURL("/p/x"), AM_BASIC);
    // Moving the limit to h changes two answers at once: the method becomes that of h, AM_DIGEST,
    // and user a, now a member of h, is let in again.
    umSetAccessLimitGroup("/p/", "h");
    EXPECT_EQ(umGetAccessMethodForURL("/p/x"), AM_DIGEST);
    EXPECT_EQ(umUserCanAccessURL("a", "/p/x"), 1);
    // A user deleted and made again lands in another row.
    umDeleteUser("a");
    EXPECT_FALSE(umUserExists("a"));
    EXPECT_EQ(password("a"), "<none>");
    umAddUser("c", "pw3", "g", 0, 0); // takes the hole
    umAddUser("a", "pw4", "g", 0, 0);
    EXPECT_EQ(password("a"), "pw4");
    EXPECT_EQ(password("c"), "pw3");
    // The new user a belongs to g, while the limit still names h. Membership from before the
    // deletion must not carry over.
    EXPECT_EQ(umUserCanAccessURL("a", "/p/x"), 0);
    umDeleteAccessLimit("/p/");
    EXPECT_EQ(umGetAccessMethodForURL("/p/x"), AM_FULL);
    EXPECT_EQ(umUserCanAccessURL("a", "/p/x"), 1);
}

TEST_F(UmTest, IterationFollowsRowOrder)
{
    umAddGroup("g", 1, AM_FULL, 0, 0);
    for (const char *u : {"c", "a", "b", "d"})
        umAddUser(u, "pw", "g", 0, 0);
    umDeleteUser("a");
    std::vector<std::string> seen;
    // Each step looks up the name it is given and goes on from that row; no position is kept
    // between calls. A caller that wants to delete the current user has to fetch the next one
    // first, since a deleted name gives null.
    for (char *u = umGetFirstUser(); u != nullptr; u = umGetNextUser(u))
        seen.push_back(u);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "d"}));
    // A user added now takes the hole and is listed in its place.
    umAddUser("e", "pw", "g", 0, 0);
    EXPECT_STREQ(umGetNextUser("c"), "e");
    EXPECT_EQ(umGetNextUser("a"), nullptr); // gone
    EXPECT_EQ(umGetNextUser("d"), nullptr); // last
    EXPECT_STREQ(umGetFirstGroup(), "g");
    EXPECT_EQ(umGetNextGroup("g"), nullptr);
    umAddAccessLimit("/b", AM_FULL, 0, "");
    umAddAccessLimit("/a", AM_FULL, 0, "");
    // The limits come out in the order they were added, "/b" before "/a"; they are not sorted.
    EXPECT_STREQ(umGetFirstAccessLimit(), "/b");
    EXPECT_STREQ(umGetNextAccessLimit("/b"), "/a");
}

TEST_F(UmTest, IterationSkipsEmptyAndRepeatedKeys)
{
    writeFile(path(UM_DEFAULT_FILE), "TABLE=users\nROW=0\nname=x\nROW=1\nname=\nROW=2\n"
                                     "ROW=3\nname=x\nROW=4\nname=y\n");
    ASSERT_EQ(umRestore(nullptr), 0);
    EXPECT_STREQ(umGetFirstUser(), "x");
    // Rows 1 and 2 have no usable name, and row 3 repeats "x". The step goes by name, so returning
    // the second "x" would lead back to the first one and the usual loop would never end.
    EXPECT_STREQ(umGetNextUser("x"), "y");
}

TEST_F(UmTest, OpenAndCloseAreCounted)
{
    umAddGroup("g", 1, AM_FULL, 0, 0);
    EXPECT_EQ(umOpen(), 0);
    // Two opens are outstanding, so this close only lowers the count, and the tables stay. The
    // next one brings it to zero, and the groups and the key are dropped.
    umClose();
    EXPECT_TRUE(umGroupExists("g"));
    umClose(); // the fixture's open
    EXPECT_FALSE(umGroupExists("g"));
    EXPECT_EQ(umGetPasswordKey(), nullptr);
    // The count must not fall below zero. At -1 the next umOpen would only bring it back to zero
    // and not set the model up.
    umClose(); // unmatched: the next open must still open
    EXPECT_EQ(umOpen(), 0);
    EXPECT_EQ(umAddGroup("g", 1, AM_FULL, 0, 0), UMR_OK);
    // The model was fully closed in between, so the product directory is set again before the
    // commit writes there.
    basicSetProductDir(dir.c_str());
    ASSERT_EQ(umCommit(nullptr), 0);
    EXPECT_TRUE(fileExists(path(UM_DEFAULT_FILE)));
}

// Nothing in the data file is escaped: values holding a line end would be
// new lines, and so new users, on the next load.
TEST_F(UmTest, ValuesCannotForgeLines)
{
    // Written out unchecked, this one name would spread over several lines and add a user in row
    // 9. Its password line is even valid: 15 is "pw" under KEY.
    const char forged[] = "/x\nTABLE=users\nROW=9\nname=mallory\npassword=15\ngroup=g";
    umAddGroup("g", 1, AM_FULL, 0, 0);
    umAddUser("alice", "pw", "g", 0, 0);
    EXPECT_EQ(umAddAccessLimit(forged, AM_FULL, 0, ""), UMR_FAILED);
    EXPECT_EQ(umAddAccessLimit("/y", AM_FULL, 0, "g\r\nTABLE=users"), UMR_FAILED);
    // Both limits were refused because of a line end, the first in the name and the second in the
    // group. The count shows that a refusal in a later field also removes the row begun for it.
    EXPECT_EQ(dbGetTableNrow(0, UM_ACCESS_TABLE), 0); // no half-made rows left
    EXPECT_EQ(umSetUserGroup("alice", "g\nname=mallory"), DBR_FAILED);
    // The unknown limit is reported, not the bad value, so the row is looked up before the value
    // is judged.
    EXPECT_EQ(umSetAccessLimitGroup("/nope", "x\n"), UMR_NOT_FOUND);
    EXPECT_EQ(password("alice"), "pw");
    ASSERT_EQ(umCommit(nullptr), 0);
    ASSERT_EQ(umRestore(nullptr), 0);
    EXPECT_FALSE(umUserExists("mallory"));
    EXPECT_STREQ(umGetUserGroup("alice"), "g");
}

// Starts each test without a key in memory, so the first use has to go to the key file. The key is
// cleared after the base set-up because that is where KEY is set.
class UmKeyTest : public UmTest {
protected:
    void SetUp() override
    {
        UmTest::SetUp();
        umClearPasswordKey();
    }
    std::string keyFile() { return path(UM_KEY_FILE); }
};

TEST_F(UmKeyTest, KeyIsMadeOnFirstUseAndKeptPrivate)
{
    EXPECT_FALSE(fileExists(keyFile()));
    umAddGroup("g", 1, AM_FULL, 0, 0);
    EXPECT_FALSE(fileExists(keyFile())); // nothing scrambled yet
    mode_t old = umask(0);
    int rc = umAddUser("u", "secret", "g", 0, 0);
    umask(old);
    ASSERT_EQ(rc, UMR_OK);
    std::string key = readFile(keyFile());
    // The file holds the 44 key characters and one line feed.
    ASSERT_EQ(key.size(), 45u);
    EXPECT_EQ(key.back(), '\n');
    for (char c : key.substr(0, 44))
        EXPECT_TRUE(c > ' ' && c <= '~') << int(c);
    EXPECT_EQ(fileMode(keyFile()), 0600u);
    EXPECT_EQ(std::string(umGetPasswordKey()), key.substr(0, 44));
    // Another run reads the same key and so the same password.
    ASSERT_EQ(umCommit(nullptr), 0);
    // This is the last close, so the key in memory is gone, and the password below can only be
    // read with the key from the file.
    umClose();
    umOpen();
    basicSetProductDir(dir.c_str());
    ASSERT_EQ(umRestore(nullptr), 0);
    EXPECT_EQ(password("u"), "secret");
    EXPECT_EQ(readFile(keyFile()), key);
}

TEST_F(UmKeyTest, KeysDifferBetweenInstallations)
{
    ASSERT_EQ(umLoadPasswordKey(), 0);
    std::string first = umGetPasswordKey();
    // Both copies have to go: with the file left in place the same key would be read back, and
    // with the key still in memory no new one would be needed. No users are stored, so making a
    // new key is allowed.
    std::filesystem::remove(keyFile());
    umClearPasswordKey();
    ASSERT_EQ(umLoadPasswordKey(), 0);
    EXPECT_NE(first, umGetPasswordKey());
}

TEST_F(UmKeyTest, DataReadsBackOnlyUnderItsKey)
{
    umSetPasswordKey(KEY);
    umAddGroup("g", 1, AM_FULL, 0, 0);
    umAddUser("u", "secret", "g", 0, 0);
    ASSERT_EQ(umCommit(nullptr), 0);
    umSetPasswordKey("ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkji");
    ASSERT_EQ(umRestore(nullptr), 0);
    // A wrong key is not noticed. The password comes out as other characters, without an error,
    // which is why a lost key is treated with such care.
    EXPECT_NE(password("u"), "secret");
    umSetPasswordKey(KEY);
    // No reload is needed. The table holds the scrambled text, and each request unscrambles it
    // with the key set at that moment.
    EXPECT_EQ(password("u"), "secret");
}

// Users whose key file went missing (a data file moved without it): a new
// key would garble every stored password, so none is made.
TEST_F(UmKeyTest, NoNewKeyIsMadeForStoredUsers)
{
    writeFile(path(UM_DEFAULT_FILE), workedExample);
    ASSERT_EQ(umRestore(nullptr), 0);
    // The key counts as lost when users are stored and no key file is there. The question is
    // answered from the disk: once the file is back the answer is false, even before the key is
    // loaded.
    EXPECT_TRUE(umPasswordKeyLost());
    EXPECT_EQ(umLoadPasswordKey(), UM_KEY_LOST);
    EXPECT_EQ(umGetPasswordKey(), nullptr);
    EXPECT_EQ(password("operator"), "<none>");
    EXPECT_EQ(umSetUserPassword("operator", "new"), UMR_FAILED);
    EXPECT_EQ(umAddUser("u", "pw", "managers", 0, 0), UMR_FAILED);
    EXPECT_FALSE(fileExists(keyFile()));
    // Its key back, everything reads as before.
    writeFile(keyFile(), std::string(KEY) + "\n");
    EXPECT_FALSE(umPasswordKeyLost());
    ASSERT_EQ(umLoadPasswordKey(), 0);
    EXPECT_EQ(password("operator"), "pw");
    // Groups and access limits alone hold no password: a fresh key is made.
    umClearPasswordKey();
    std::remove(keyFile().c_str());
    // This was the only user. With it gone no stored password depends on the old key, so a new one
    // can do no harm. The deletion itself needs no key.
    ASSERT_EQ(umDeleteUser("operator"), UMR_OK);
    EXPECT_FALSE(umPasswordKeyLost());
    ASSERT_EQ(umLoadPasswordKey(), 0);
    EXPECT_TRUE(fileExists(keyFile()));
}

TEST_F(UmKeyTest, ABadKeyFileIsRefusedAndKept)
{
    // In turn: too short, one character too long, the right length but not printable, and empty. A
    // bad file is left as it is, since overwriting it would destroy what may still be repaired by
    // hand.
    const std::string bad[] = {"short\n", std::string(45, 'k') + "\n", std::string(44, '\x01'),
                               ""};
    for (const std::string &content : bad) {
        writeFile(keyFile(), content);
        EXPECT_EQ(umLoadPasswordKey(), -1);
        EXPECT_EQ(umGetPasswordKey(), nullptr);
        EXPECT_EQ(readFile(keyFile()), content);
    }
    // Without a key nothing is scrambled, so nothing is stored.
    umAddGroup("g", 1, AM_FULL, 0, 0);
    // The empty key file of the last round is still there, so no key can be loaded. The user is
    // refused and leaves no row behind.
    EXPECT_EQ(umAddUser("u", "pw", "g", 0, 0), UMR_FAILED);
    EXPECT_EQ(dbGetTableNrow(0, UM_USER_TABLE), 0);
}

TEST_F(UmKeyTest, AKeyFileIsReadWithOrWithoutItsLineEnd)
{
    for (const char *end : {"", "\n", "\r\n"}) {
        writeFile(keyFile(), std::string(KEY) + end);
        chmod(keyFile().c_str(), 0644);
        // A key still in memory from the round before would make the load prove nothing about this
        // line end.
        umClearPasswordKey();
        ASSERT_EQ(umLoadPasswordKey(), 0);
        EXPECT_STREQ(umGetPasswordKey(), KEY);
        EXPECT_EQ(fileMode(keyFile()), 0600u); // a copied key file is made private
    }
}

TEST_F(UmKeyTest, SetKeyWantsFortyFourPrintableCharacters)
{
    EXPECT_EQ(umSetPasswordKey(nullptr), -1);
    EXPECT_EQ(umSetPasswordKey("short"), -1);
    std::string tab(KEY);
    // The length stays 44, so only the check of the characters can refuse this key.
    tab[3] = '\t';
    EXPECT_EQ(umSetPasswordKey(tab.c_str()), -1);
    EXPECT_EQ(umGetPasswordKey(), nullptr);
    EXPECT_EQ(umSetPasswordKey(KEY), 0);
    EXPECT_STREQ(umGetPasswordKey(), KEY);
}

} // namespace

namespace {
// Both tests are needed: strspn alone would accept "abcdef1", whose first six characters are
// letters, and strlen alone would accept "BADBAD".
bool sixLetters(const char *s)
{
    return std::strlen(s) == 6 && std::strspn(s, "abcdefghijklmnopqrstuvwxyz") == 6;
}
bool makeSix(char *buf, int size)
{
    // Six letters and the NUL need seven bytes. The fixed answer "secret" lets the tests tell a
    // line that was made from one that was read.
    if (size < 7)
        return false;
    std::strcpy(buf, "secret");
    return true;
}
} // namespace

// Further lines of the key file hold other secrets; adding one rewrites the
// file whole with the key line as it was.
TEST_F(UmKeyTest, SecretLinesFollowTheKey)
{
    writeFile(keyFile(), std::string(KEY) + "\n");
    char buf[16];
    ASSERT_EQ(umKeyFileSecret(1, buf, sizeof buf, sixLetters, makeSix), 0);
    EXPECT_STREQ(buf, "secret");
    EXPECT_EQ(readFile(keyFile()), std::string(KEY) + "\nsecret\n");
    EXPECT_EQ(fileMode(keyFile()), 0600u);
    // A line that is there and valid is read, not made again.
    writeFile(keyFile(), std::string(KEY) + "\nabcdef\n");
    ASSERT_EQ(umKeyFileSecret(1, buf, sizeof buf, sixLetters, makeSix), 0);
    EXPECT_STREQ(buf, "abcdef");
    // An invalid line is replaced; the lines after it stay.
    writeFile(keyFile(), std::string(KEY) + "\nBAD\nzzzzzz\n");
    ASSERT_EQ(umKeyFileSecret(1, buf, sizeof buf, sixLetters, makeSix), 0);
    EXPECT_EQ(readFile(keyFile()), std::string(KEY) + "\nsecret\nzzzzzz\n");
    ASSERT_EQ(umKeyFileSecret(2, buf, sizeof buf, sixLetters, makeSix), 0);
    EXPECT_STREQ(buf, "zzzzzz");
    // The key still reads from the longer file.
    umClearPasswordKey();
    ASSERT_EQ(umLoadPasswordKey(), 0);
    EXPECT_STREQ(umGetPasswordKey(), KEY);
    // Lines are added only right after the last one.
    EXPECT_EQ(umKeyFileSecret(5, buf, sizeof buf, sixLetters, makeSix), -1);
}
