// Registry file reads and writes against hand-written file bytes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "registry.h"

namespace fs = std::filesystem;

namespace {

// Checks the registry functions against exact bytes on disk: Spit writes a file, GetRegData or
// SetRegData works on it, and Slurp reads back what is there. A key is "section=name", and a value
// is stored as name=type(count)data, where c is text and b is hex digits. The fixture points the
// process-wide registry path at a file in a private directory and restores the default afterwards.
// Besides the registry, a write involves a ".TMP" file, a ".BAK" file with the earlier content and
// a lock file in /tmp, and the tests follow these too. The last tests cover key splitting and path
// limits without the fixture.
const char kPortKey[] = "SOFTWARE\\Ekvaldt\\Brindlecap=portnum";
// Exactly what writing "280" under kPortKey to a new file must produce, including the empty line
// ahead of the header. It also serves as the starting content of other tests.
const std::string kPortFile = std::string("\r\n[SOFTWARE\\Ekvaldt\\Brindlecap]\r\n") + "portnum=c(3)280\r\n";

// A missing file reads as an empty string, so tests that care check for existence separately.
// Binary mode keeps line ends as they are.
std::string Slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream is closed when the statement ends, so the bytes are on disk
// before the next call.
void Spit(const fs::path &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// A private directory whose file name is unique on the machine, so that
// its lock file "/tmp/<name>_SEM" is this test's alone.
class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "ekregXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        name = dir.filename().string();
        // Only the name is set: the file itself does not exist until a test creates it. Its stem
        // equals the directory's unique name, which is what the lock file is named after.
        path = dir / (name + ".ini");
        ASSERT_EQ(SetRegistryPath(path.c_str()), 0u);
    }
    // The path is global to the process, so it goes back to the default for later tests. The lock
    // file lies outside the directory and has to be removed on its own.
    void TearDown() override
    {
        SetRegistryPath(nullptr);
        fs::remove_all(dir);
        fs::remove(fs::path("/tmp") / (name + "_SEM"));
    }
    // The suffix takes the place of ".ini", so ".BAK" gives name + ".BAK" in the same directory.
    fs::path Companion(const char *suffix) const { return dir / (name + suffix); }

    fs::path dir;
    std::string name;
    fs::path path;
};

struct ReadCase {
    const char *what;
    std::string file;
    std::string key;
    // The room offered to GetRegData. A terminator is written only if the value is shorter:
    // "123456" with 7 gets one, with 6 it does not, and with 4 it is cut to "1234".
    Index max;
    ErrorType rc;
    std::string expect; // bytes at the destination, terminator included when there is one
};

TEST_F(RegistryFile, ReadsValuesAndResultCodes)
{
    const std::string s = "[S]\r\n";
    // One byte over the limit for names. The row using it asks for the first 127 bytes, so a
    // reader that cut long names would wrongly find a match.
    const std::string longName(128, 'a');
    // The code for a missing value depends on what follows: ENODATA when another section begins,
    // ENOENT when the file ends first.
    const ReadCase cases[] = {
        {"port example", kPortFile, kPortKey, 6, 0, std::string("280\0", 4)},
        {"no such section", kPortFile, "OTHER=portnum", 6, ENOENT, ""},
        {"value missing, another section follows", "[S]\r\nx=c(1)1\r\n[T]\r\nv=c(1)2\r\n", "S=v", 6, ENODATA, ""},
        {"value missing at end of file", "[S]\r\nx=c(1)1\r\n", "S=v", 6, ENOENT, ""},
        {"exactly the maximum: cut, no terminator", s + "v=c(6)123456\r\n", "S=v", 6, 0, "123456"},
        {"one byte more than the value: terminated", s + "v=c(6)123456\r\n", "S=v", 7, 0, std::string("123456\0", 7)},
        {"longer than the maximum", s + "v=c(6)123456\r\n", "S=v", 4, 0, "1234"},
        {"binary", s + "v=b(2)01AB\r\n", "S=v", 6, 0, std::string("\x01\xAB\0", 3)},
        {"lower-case digits count as 0", s + "v=b(2)01ab\r\n", "S=v", 6, 0, std::string("\x01\x00\0", 3)},
        {"other type characters read as text", s + "v=x(2)hi\r\n", "S=v", 6, 0, std::string("hi\0", 3)},
        {"header without (", s + "v=c3)abc\r\n", "S=v", 6, ENODATA, ""},
        {"file ends inside the value", s + "v=c(5)ab", "S=v", 6, 0xFFFFFFFFu, ""},
        {"rest of the line ignored", s + "v=c(3)abc;note\r\n", "S=v", 6, 0, std::string("abc\0", 4)},
        {"no line end after the value", s + "v=c(3)abc", "S=v", 6, 0, std::string("abc\0", 4)},
        {"LF-only lines", "[S]\nv=c(1)z\n", "S=v", 6, 0, std::string("z\0", 2)},
        {"lines before the first header skipped", "v=c(1)x\r\n[S]\r\nv=c(1)y\r\n", "S=v", 6, 0, std::string("y\0", 2)},
        {"later value of the same section", s + "a=c(1)x\r\n\r\nv=c(1)y\r\n", "S=v", 6, 0, std::string("y\0", 2)},
        {"sections compared exactly", "[s]\r\nv=c(1)x\r\n", "S=v", 6, ENOENT, ""},
        {"trailing space does not match", s + "v =c(1)x\r\n", "S=v", 6, ENOENT, ""},
        {"trailing space matches itself", s + "v =c(1)x\r\n", "S=v ", 6, 0, std::string("x\0", 2)},
        {"empty value name", s + "=c(1)e\r\n", "S", 6, 0, std::string("e\0", 2)},
        {"name longer than 127 bytes matches nothing", s + longName + "=c(1)x\r\n", "S=" + longName.substr(0, 127), 6,
         ENOENT, ""},
        {"header on the last line", "[S]", "S=v", 6, ENOENT, ""},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        Spit(path, c.file);
        char buf[16];
        // Fills the buffer with a marker so that a write past the value shows up. In the port
        // example "280" and its terminator take bytes 0 to 3, and byte 4 must still be '#'.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(GetRegData(c.key.c_str(), buf, c.max), c.rc);
        // The buffer's contents are checked only after success; for an error just the code counts.
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buf, c.expect.size()), c.expect);
            EXPECT_EQ(buf[c.expect.size()], '#') << "wrote past the value";
        }
    }
}

TEST_F(RegistryFile, MissingFileGivesENOENT)
{
    char buf[8];
    // No file was created, so ENOENT here stands for the file and not for a missing section.
    EXPECT_EQ(GetRegData(kPortKey, buf, 6), static_cast<ErrorType>(ENOENT));
}

struct WriteCase {
    const char *what;
    // Says whether the file is there before the write, and so also whether a ".BAK" must be there
    // after it.
    bool exists;
    std::string before;
    std::string key;
    std::string data;
    std::string after;
};

TEST_F(RegistryFile, WritesFileBytesAndReadsThemBack)
{
    const std::string s = "[S]\r\n";
    // A new value goes directly below its section's header, ahead of the older ones, and a new
    // section goes to the end after an empty line. Text is chosen when all bytes lie between ' '
    // and '~', apart from one final 0 byte: "280\0" is stored as c(3)280, while 0x7F becomes
    // b(1)7F.
    const WriteCase cases[] = {
        {"new file: empty line, header, value", false, "", kPortKey, std::string("280\0", 4), kPortFile},
        {"binary value first in its section", true, s + "a=c(1)x\r\n", "S=v", "\x01\xAB",
         s + "v=b(2)01AB\r\na=c(1)x\r\n"},
        {"replace keeps the rest of its line and other lines", true,
         "; top\r\n" + s + "a=c(1)x ; note\r\nb=c(1)y\r\n\r\n[T]\r\na=c(1)z\r\n", "S=a", "long",
         "; top\r\n" + s + "a=c(4)long ; note\r\nb=c(1)y\r\n\r\n[T]\r\na=c(1)z\r\n"},
        {"replace binary by text", true, s + "a=b(3)000102\r\n", "S=a", "ok", s + "a=c(2)ok\r\n"},
        {"new section appended", true, kPortFile, "T=v", "q", kPortFile + "\r\n[T]\r\nv=c(1)q\r\n"},
        {"empty data is binary", true, s, "S=v", "", s + "v=b(0)\r\n"},
        {"inner 0 byte makes it binary", true, s, "S=v", std::string("a\0b", 3), s + "v=b(3)610062\r\n"},
        {"non-ASCII byte makes it binary", true, s, "S=v", "\x7F", s + "v=b(1)7F\r\n"},
        {"all printable ASCII is text", true, s, "S=v", " ~", s + "v=c(2) ~\r\n"},
        {"header on the last line gets its line end", true, "[S]", "S=v", "q", "[S]\r\nv=c(1)q\r\n"},
        {"empty value name", true, s, "S", "e", s + "=c(1)e\r\n"},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        // A backup left by the row before would spoil the check that a new file gets none.
        fs::remove(Companion(".BAK"));
        if (c.exists)
            Spit(path, c.before);
        // The length comes from the string's size, so 0 bytes inside the data are passed on.
        ASSERT_EQ(SetRegData(c.key.c_str(), const_cast<char *>(c.data.data()), static_cast<Quad>(c.data.size())), 0u);
        EXPECT_EQ(Slurp(path), c.after);
        EXPECT_EQ(fs::exists(Companion(".BAK")), c.exists);
        if (c.exists) {
            EXPECT_EQ(Slurp(Companion(".BAK")), c.before);
        }
        // The temporary file must be gone once the write has succeeded.
        EXPECT_FALSE(fs::exists(Companion(".TMP")));

        std::string stored = c.data;
        // True when the only 0 byte is the last one: "280\0" has it at index 3 of 4, so "280" is
        // expected back. "a\0b" does not end in 0 and stays whole. The empty case is tested first
        // because back() needs at least one character.
        if (!stored.empty() && stored.back() == '\0' && c.data.find('\0') == c.data.size() - 1)
            stored.pop_back(); // a text value's terminator is not stored
        char buf[32];
        ASSERT_EQ(GetRegData(c.key.c_str(), buf, sizeof buf), 0u);
        // One byte more than the value is compared, since buf is larger than each value here and a
        // terminator must follow, for binary data too.
        EXPECT_EQ(std::string(buf, stored.size() + 1), stored + '\0');
    }
}

TEST_F(RegistryFile, LongestNamesWorkAndLongerAreRefused)
{
    const std::string section79(79, 's');
    const std::string name127(127, 'n');
    // The longest key allowed: 79 bytes of section and 127 of value name.
    const std::string fits = section79 + "=" + name127;
    ASSERT_EQ(SetRegData(fits.c_str(), const_cast<char *>("v"), 1), 0u);
    EXPECT_EQ(Slurp(path), "\r\n[" + section79 + "]\r\n" + name127 + "=c(1)v\r\n");
    char buf[4];
    EXPECT_EQ(GetRegData(fits.c_str(), buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "v");

    const std::string before = Slurp(path);
    // Each key breaks one limit by a single byte while its other part is within bounds, so both
    // limits are tested apart. Reading must refuse them just as writing does.
    for (const std::string &key : {std::string(80, 's') + "=n", section79 + "=" + std::string(128, 'n')}) {
        EXPECT_EQ(SetRegData(key.c_str(), const_cast<char *>("v"), 1), static_cast<ErrorType>(ENAMETOOLONG));
        EXPECT_EQ(GetRegData(key.c_str(), buf, sizeof buf), static_cast<ErrorType>(ENAMETOOLONG));
    }
    // A refused write must leave the file as it was.
    EXPECT_EQ(Slurp(path), before);
}

TEST_F(RegistryFile, NamesThatCannotBeReadBackAreRefused)
{
    Spit(path, kPortFile);
    // Each name would be read back as something else. A ']' ends the header early, "[x" at the
    // start of a line looks like a header, and a line feed splits the line. "S=a=b" is split at
    // the first '=', so its value name is "a=b", and the stored line would be found under "a".
    for (const char *key : {"a]b=v", "a\nb=v", "S=a=b", "S=[x", "S=a\r\nb", "S=a\nb"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(SetRegData(key, const_cast<char *>("v"), 1), static_cast<ErrorType>(EINVAL));
    }
    EXPECT_EQ(Slurp(path), kPortFile);
    // The refusal comes before any backup is made.
    EXPECT_FALSE(fs::exists(Companion(".BAK")));
}

TEST_F(RegistryFile, WriteTakesLockFileAndLeavesItBehind)
{
    const fs::path lock = fs::path("/tmp") / (name + "_SEM");
    // With no mask in force, the mode found below is the one the code asked for and not one
    // narrowed by the environment.
    const mode_t old = umask(0);
    ASSERT_EQ(SetRegData(kPortKey, const_cast<char *>("280"), 3), 0u);
    umask(old);
    struct stat st = {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryFile, CompanionsStayBesideTheFile)
{
    // Dots in directory names are no extension; a name without one gets the suffix appended.
    const fs::path sub = dir / "ek.d";
    fs::create_directory(sub);
    const struct {
        const char *file;
        const char *bak;
    } cases[] = {{"plain", "plain.BAK"}, {"two.dots.ini", "two.dots.BAK"}, {".hidden", ".hidden.BAK"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = sub / c.file;
        ASSERT_EQ(SetRegistryPath(p.c_str()), 0u);
        ASSERT_EQ(SetRegData("S=v", const_cast<char *>("1"), 1), 0u);
        // The first write creates the file and the second one replaces it, so the backup must hold
        // the value 1 and the file the value 2.
        ASSERT_EQ(SetRegData("S=v", const_cast<char *>("2"), 1), 0u);
        EXPECT_EQ(Slurp(sub / c.bak), "\r\n[S]\r\nv=c(1)1\r\n");
        EXPECT_EQ(Slurp(p), "\r\n[S]\r\nv=c(1)2\r\n");
    }
    // Cutting at the last dot of the whole path, here the one in "ek.d", would have put the
    // companions at these names.
    EXPECT_FALSE(fs::exists(dir / "ek.BAK"));
    EXPECT_FALSE(fs::exists(dir / "ek.TMP"));
    // TearDown removes only the lock named after the fixture's file, so the locks of these names
    // are removed here.
    for (const char *lock : {"plain_SEM", "two.dots_SEM", ".hidden_SEM"})
        fs::remove(fs::path("/tmp") / lock);
}

TEST_F(RegistryFile, FailedSwapLeavesRegistryAlone)
{
    // The registry's name is taken by a non-empty directory: the rename
    // fails, nothing is lost and no stale ".BAK" stays.
    fs::create_directory(path);
    Spit(path / "keep", "x");
    EXPECT_NE(SetRegData("S=v", const_cast<char *>("1"), 1), 0u);
    EXPECT_TRUE(fs::exists(path / "keep"));
    EXPECT_FALSE(fs::exists(Companion(".BAK")));
}

TEST_F(RegistryFile, StaleTempFileNeitherBlocksNorMisleadsTheNextWrite)
{
    // What a writer that was killed mid-write (or anybody else) may leave
    // under the ".TMP" name. The next writer holds the lock, so the name is
    // provably stale: the write succeeds, the registry is a plain file
    // with the new value, and nothing the old name pointed to is touched.
    const fs::path victim = dir / "victim";
    const struct {
        const char *what;
        // A plain function pointer; the lambdas below capture nothing and so convert to it. The
        // victim is passed to all of them, though only the two link cases use it.
        void (*make)(const fs::path &tmp, const fs::path &victim);
    } cases[] = {
        {"a torn copy", [](const fs::path &tmp, const fs::path &) { Spit(tmp, "\r\n[S]\r\nv=c(9)tor"); }},
        {"a read-only file",
         [](const fs::path &tmp, const fs::path &) {
             Spit(tmp, "old");
             fs::permissions(tmp, fs::perms::owner_read);
         }},
        {"a link to another file", [](const fs::path &tmp, const fs::path &v) { fs::create_symlink(v, tmp); }},
        {"a second name of another file", [](const fs::path &tmp, const fs::path &v) { fs::create_hard_link(v, tmp); }},
        {"a FIFO", [](const fs::path &tmp, const fs::path &) { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }},
        {"an empty directory", [](const fs::path &tmp, const fs::path &) { fs::create_directory(tmp); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Spit(path, kPortFile);
        // Written anew for each row, so the check further down compares with known bytes.
        Spit(victim, "victim's own bytes");
        c.make(Companion(".TMP"), victim);
        // Opening a FIFO for writing would wait for a reader that never comes.
        alarm(20);
        ASSERT_EQ(SetRegData("S=v", const_cast<char *>("1"), 1), 0u);
        // Cancels the timer; otherwise its signal could end the process during a later row.
        alarm(0);
        // symlink_status does not follow links, so a registry that had become a link would be
        // caught.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        // With the hard-link case, a count of 2 would mean that the registry still shares its
        // content with the victim.
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        EXPECT_EQ(Slurp(path), kPortFile + "\r\n[S]\r\nv=c(1)1\r\n");
        EXPECT_EQ(Slurp(victim), "victim's own bytes");
        // Looks at the name itself, so even a link that leads nowhere would count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Companion(".TMP"))));
        fs::remove(Companion(".BAK"));
    }
}

TEST_F(RegistryFile, TempFileInUseOutsideTheLockIsLeftAlone)
{
    // A writer that does not hold the lock cannot know whose ".TMP" it
    // sees: it refuses rather than write into it.
    Spit(Companion(".TMP"), "someone's");
    // Uses the class directly, without the lock that a SetRegData call takes.
    CRegistry reg(path.c_str());
    // Open is expected to succeed although no registry file was created, so the refusal below
    // comes from OpenTemp.
    ASSERT_EQ(reg.Open(REG_ACCESS_READ), 0u);
    EXPECT_EQ(reg.OpenTemp(), static_cast<ErrorType>(EEXIST));
    EXPECT_EQ(Slurp(Companion(".TMP")), "someone's");
}

TEST(RegistryKey, ParseRegKeySplitsAtFirstEquals)
{
    const struct {
        const char *full;
        // The length of the section: the position of the first '=', or the whole length if there
        // is none. For the first row that is 8 + 1 + 7 + 1 + 10 = 27.
        Index length;
        const char *section;
        const char *value;
    } cases[] = {
        {"SOFTWARE\\Ekvaldt\\Brindlecap=portnum", 27, "SOFTWARE\\Ekvaldt\\Brindlecap", "portnum"},
        {"S", 1, "S", ""},
        {"=v", 0, "", "v"},
        {"a=b=c", 1, "a", "b=c"},
        {"", 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.full);
        char section[REG_SECTION_MAX];
        const char *value = nullptr;
        EXPECT_EQ(ParseRegKey(c.full, section, &value), c.length);
        EXPECT_STREQ(section, c.section);
        // Without an '=' the value name is an empty string, not null.
        EXPECT_STREQ(value, c.value);
        // Both outputs are optional; the length is the same without them.
        EXPECT_EQ(ParseRegKey(c.full, nullptr, nullptr), c.length);
    }
}

TEST(RegistryKey, ParseRegKeyNeverWritesPastTheSectionBuffer)
{
    const std::string full = std::string(100, 'x') + "=v";
    // Eight spare bytes behind the section's space show a write that runs over.
    char buf[REG_SECTION_MAX + 8];
    std::memset(buf, '#', sizeof buf);
    // The full length is returned, not the shortened one, so a caller can tell that the section
    // was cut.
    EXPECT_EQ(ParseRegKey(full.c_str(), buf, nullptr), 100u);
    EXPECT_EQ(std::strlen(buf), REG_SECTION_MAX - 1);
    // The terminator takes the last byte of the allowed space, so the next byte must still hold
    // the marker.
    EXPECT_EQ(buf[REG_SECTION_MAX], '#');
}

TEST(RegistryPath, TooLongPathIsRefusedAndDefaultRestored)
{
    const std::string fits(127, 'p');
    EXPECT_EQ(SetRegistryPath(fits.c_str()), 0u);
    EXPECT_EQ(GetRegistryPath(), fits);
    EXPECT_EQ(SetRegistryPath(std::string(128, 'p').c_str()), static_cast<ErrorType>(ENAMETOOLONG));
    // A refused path leaves the one set before in force.
    EXPECT_EQ(GetRegistryPath(), fits);
    EXPECT_EQ(SetRegistryPath(nullptr), 0u);
    EXPECT_STREQ(GetRegistryPath(), "/var/ekserver/registry.ini");

    CRegistry reg(std::string(200, 'p').c_str());
    // A constructor returns no code, so a path that is too long is reported by Open.
    EXPECT_EQ(reg.Open(REG_ACCESS_READ), static_cast<ErrorType>(ENAMETOOLONG));
}

} // namespace
