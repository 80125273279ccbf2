// The pipe client library against hand-written bytes: the request message,
// an answer that arrives in pieces, and the decoding clients show; the
// reply pipe's directory and its owner marker.
#include "ipmiclient.h"
#include "ownedtmp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

std::string bytes(const void *p, std::size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

TEST(IpmiClient, RequestMessageBytes)
{
    RequestMessage m = MakeRequest("/tmp/ekwAbCdEf/r12", REQ_SENSOR_RECORD, 41, 2, 7);
    std::string want = std::string("/tmp/ekwAbCdEf/r12") + std::string(8, '\0') +
                       std::string("\x0c\0\0\0" "\0\0\0\0" "\x29\0\0\0" "\x02\0\0\0" "\x07\0\0\0", 20) +
                       std::string(12, '\0');
    EXPECT_EQ(bytes(&m, sizeof m), want);
    // A path of exactly 26 characters fills the field without a terminator.
    std::string path26(26, 'p');
    m = MakeRequest(path26, REQ_SYSTEM_INFO, 41, 0, 0);
    EXPECT_EQ(bytes(m.szRetPipeName, 26), path26);
}

TEST(IpmiClient, ReplyReaderAssemblesPieces)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::string answer("\x0b\0\0\0" "\x34\x12\0\0" "\x1a\0\0\0", 12);
    answer += std::string(41, '\x5a');
    CReplyReader r;
    EXPECT_EQ(r.Feed(fds[0]), CReplyReader::kPending);
    ASSERT_EQ(write(fds[1], answer.data(), 20), 20);
    EXPECT_EQ(r.Feed(fds[0]), CReplyReader::kPending);
    EXPECT_EQ(r.Got(), 20u);
    ASSERT_EQ(write(fds[1], answer.data() + 20, 33), 33);
    EXPECT_EQ(r.Feed(fds[0]), CReplyReader::kComplete);
    EXPECT_EQ(bytes(&r.Response(), sizeof(ResponseBlock)), answer);
    EXPECT_EQ(r.Response().status, 0x1234u);
    // A writer that goes away mid-answer ends it short.
    r.Reset();
    ASSERT_EQ(write(fds[1], answer.data(), 10), 10);
    close(fds[1]);
    EXPECT_EQ(r.Feed(fds[0]), CReplyReader::kEnd);
    EXPECT_EQ(r.Got(), 10u);
    close(fds[0]);
}

TEST(IpmiClient, Decoding)
{
    ResponseBlock rsp {};
    // nameTypeLength 0xc5: five bytes, the third unprintable; the rest of the
    // field is not part of the name.
    const unsigned char name[] = {'a', 'b', 0x07, 'd', '"', 'x'};
    rsp.data[24] = 0xC5;
    std::memcpy(rsp.data + 25, name, sizeof name);
    EXPECT_EQ(SensorName(DecodeRecord(rsp)), "ab.d\"");
    rsp.data[24] = 0xDF; // 31 claimed, 16 stored
    EXPECT_EQ(SensorName(DecodeRecord(rsp)).size(), 16u);

    const unsigned char analog[] = {1, 0, 0, 0, 2, 0, 0, 0, 0x2d, 0, 18, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0xc0, 0x46, 0x40}; // 45.5
    std::memcpy(rsp.data, analog, sizeof analog);
    SensorValue v = ValueOf(DecodeReading(rsp));
    EXPECT_EQ(v.kind, SensorValue::kAnalog);
    EXPECT_EQ(v.value, 45.5);
    EXPECT_STREQ(v.unit, "RPM");

    EXPECT_STREQ(StatusName(SVC_NO_CONTROLLER), "SVC_NO_CONTROLLER");
    EXPECT_STREQ(StatusName(0x1234), "library error");
    rsp.status = SVC_NO_PACKAGE;
    EXPECT_EQ(PackageSensorCount(rsp), 0u);
}

// TMPDIR for the life of the object.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string &dir)
    {
        const char *old = std::getenv("TMPDIR");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (had)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool had = false;
    std::string saved;
};

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplyPipe, ShortTmpdirHoldsItsDirectoryWithAMarker)
{
    char tmpl[] = "/tmp/XXXXXX"; // short enough for the message's 26 characters
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    {
        ScopedTmpdir env(base);
        CReplyPipe reply("ekt");
        ASSERT_TRUE(reply.Open());
        const std::string dir = reply.Path().substr(0, reply.Path().rfind('/'));
        EXPECT_EQ(dir.substr(0, base.size() + 4), base + "/ekt");
        EXPECT_EQ(Slurp(dir + "/" + kOwnerMarker), OwnerMarkerText());
        EXPECT_FALSE(OwnerGone(OwnerMarkerText()));
        // Renewed past the longest name that fits: every path fits the
        // message and none comes again.
        std::set<std::string> seen {reply.Path()};
        for (int i = 0; i < 30; i++) {
            ASSERT_TRUE(reply.Renew());
            ASSERT_TRUE(reply.Open());
            EXPECT_LE(reply.Path().size(), kReplyPathSize);
            EXPECT_TRUE(seen.insert(reply.Path()).second) << reply.Path();
        }
        reply.Discard();
        EXPECT_TRUE(std::filesystem::is_empty(base));
    }
    rmdir(base.c_str());
}

TEST(ReplyPipe, LongTmpdirFallsBackToTmp)
{
    ScopedTmpdir env("/tmp/a-temporary-directory-too-long-for-the-message");
    EXPECT_EQ(CReplyPipe::BaseDir("ekw"), "/tmp");
    ScopedTmpdir relative("relative/dir");
    EXPECT_EQ(CReplyPipe::BaseDir("ekw"), "/tmp");
}

TEST(OwnerMarker, GoneOnlyWhenTheMakerProvablyIs)
{
    const pid_t self = getpid();
    std::string mine = OwnerMarkerText();
    unsigned long long start = 0;
    char boot[64] = "";
    ASSERT_EQ(std::sscanf(mine.c_str(), "pid=%*d start=%llu boot=%63s", &start, boot), 2);

    pid_t reaped = fork();
    if (reaped == 0)
        _exit(0);
    ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
    pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    // Ended but not reaped: its pid still answers a signal.
    siginfo_t info {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

    auto marker = [&](pid_t pid, unsigned long long st, const std::string &b) {
        return "pid=" + std::to_string(pid) + " start=" + std::to_string(st) + " boot=" + b + "\n";
    };
    const struct {
        const char *what;
        std::string text;
        bool gone;
    } cases[] = {
        {"this process", mine, false},
        {"this process, no boot id known", marker(self, start, "-"), false},
        {"this pid started at another time", marker(self, start + 1, boot), true},
        {"this pid in another boot", marker(self, start, "another-boot"), true},
        {"a pid that ended", marker(reaped, 1, boot), true},
        {"a pid that ended and was not reaped", marker(zombie, 0, boot), true},
        {"no start time known", marker(self, 0, boot), false},
        {"text that is no marker", "garbage\n", false},
        {"an empty marker", "", false},
        {"pid 0", marker(0, 1, boot), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OwnerGone(c.text), c.gone);
    }
    waitpid(zombie, nullptr, 0);
}

} // namespace
