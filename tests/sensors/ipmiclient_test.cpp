// The pipe client library against hand-written bytes: the request message,
// an answer that arrives in pieces, and the decoding clients show.
#include "ipmiclient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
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

} // namespace
