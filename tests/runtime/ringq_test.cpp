// Ring queues: sizing, capacity limits, wrap, growth and in-place I/O.
#include "runtime_fixture.h"

#include <cstring>
#include <string>

namespace {

using RingqTest = RuntimeTest;

std::string drain(ringq_t *rq)
{
    std::string out(static_cast<size_t>(ringqLen(rq)), '\0');
    int n = ringqGetBlk(rq, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST_F(RingqTest, OpenSizesTheBufferAbovetheRequest)
{
    const struct {
        int initial;
        int buflen;
    } cases[] = {{0, 16}, {15, 16}, {16, 32}, {110, 128}, {512, 1024}, {1023, 1024}, {1024, 2048}, {1025, 2048}};
    for (auto c : cases) {
        SCOPED_TRACE(c.initial);
        ringq_t rq;
        ASSERT_EQ(ringqOpen(&rq, c.initial, -1), 0);
        EXPECT_EQ(rq.buflen, c.buflen);
        EXPECT_EQ(rq.increment, c.buflen);
        EXPECT_EQ(ringqLen(&rq), 0);
        EXPECT_EQ(rq.buf[0], 0);
        ringqClose(&rq);
    }
}

// Fill byte by byte until refused: what each owner's queue holds and how its
// buffer grows on the way.
TEST_F(RingqTest, CapacityAndGrowthOfTheAgentsQueues)
{
    const struct {
        int initial, maxsize, fill;
        std::vector<int> sizes; // buffer lengths seen, in order
        int stored;             // bytes accepted (fill when never refused)
    } cases[] = {
        {1024, 1024, 5000, {2048}, 2047},               // socket input
        {1025, 1025, 5000, {2048}, 2047},               // socket output
        {512, 5120, 10000, {1024, 2048, 6144}, 6143},   // request header
        {1024, -1, 12000, {2048, 4096, 12288}, 12000},  // socket line
        {110, -1, 700, {128, 256, 768}, 700},           // lexer token
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.initial);
        ringq_t rq;
        ASSERT_EQ(ringqOpen(&rq, c.initial, c.maxsize), 0);
        std::vector<int> sizes{rq.buflen};
        int stored = 0;
        while (stored < c.fill && ringqPutc(&rq, 'a' + stored % 26) == 0) {
            stored++;
            if (rq.buflen != sizes.back()) {
                sizes.push_back(rq.buflen);
            }
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(ringqLen(&rq), stored);
        std::string out = drain(&rq);
        ASSERT_EQ(static_cast<int>(out.size()), stored);
        for (int i = 0; i < stored; i++) {
            ASSERT_EQ(out[static_cast<size_t>(i)], 'a' + i % 26) << i;
        }
        ringqClose(&rq);
    }
}

TEST_F(RingqTest, WrappedDataComesOutInOrderAndIsUnwrappedByGrowth)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 0, -1), 0); // 16 bytes
    ASSERT_EQ(ringqPutBlk(&rq, "0123456789", 10), 10);
    char tmp[8];
    ASSERT_EQ(ringqGetBlk(&rq, tmp, 8), 8);
    ASSERT_EQ(ringqPutBlk(&rq, "abcdefghij", 10), 10); // wraps past the end
    EXPECT_LT(rq.endp, rq.servp);
    EXPECT_EQ(ringqGetBlkMax(&rq), 8); // the part up to the end of the buffer
    EXPECT_EQ(rq.buflen, 16);

    ASSERT_EQ(ringqPutBlk(&rq, "KLMNOP", 6), 6); // 18 bytes: must grow
    EXPECT_EQ(rq.buflen, 32);
    EXPECT_EQ(rq.servp, rq.buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rq.buf), 18), "89abcdefghijKLMNOP");
    EXPECT_EQ(drain(&rq), "89abcdefghijKLMNOP");
    ringqClose(&rq);
}

// Blocks of every size put at every read and write position of a 16-byte
// queue: whether they fit in place, reach the buffer's end, wrap or need
// growth, the queue holds what it held and then the block, with one byte
// free and the write position inside the buffer.
TEST_F(RingqTest, BlocksPutAtEveryPositionFollowWhatWasThere)
{
    const std::string block = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int start = 0; start < 16; start++) {
        for (int held = 0; held < 15; held++) {
            for (int size = 0; size <= 20; size++) {
                SCOPED_TRACE(testing::Message() << start << " " << held << " " << size);
                ringq_t rq;
                ASSERT_EQ(ringqOpen(&rq, 0, -1), 0);
                ASSERT_EQ(rq.buflen, 16);
                // Read and write positions at start, then held bytes.
                rq.servp = rq.endp = rq.buf + start;
                std::string before;
                for (int i = 0; i < held; i++) {
                    before += static_cast<char>('a' + i);
                    ASSERT_EQ(ringqPutc(&rq, 'a' + i), 0);
                }
                ASSERT_EQ(ringqPutBlk(&rq, block.data(), size), size);
                EXPECT_EQ(ringqLen(&rq), held + size);
                EXPECT_LT(ringqLen(&rq), rq.buflen);
                EXPECT_LT(rq.endp, rq.endbuf);
                EXPECT_EQ(drain(&rq), before + block.substr(0, static_cast<size_t>(size)));
                ringqClose(&rq);
            }
        }
    }
}

TEST_F(RingqTest, GetcSignExtendsAndReportsEmpty)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 16, -1), 0);
    EXPECT_EQ(ringqGetc(&rq), -1);
    ringqPutc(&rq, 0xE9);
    ringqPutc(&rq, 'A');
    EXPECT_EQ(ringqGetc(&rq), -23);
    EXPECT_EQ(ringqGetc(&rq), 'A');
    EXPECT_EQ(ringqGetc(&rq), -1);
    ringqClose(&rq);
}

TEST_F(RingqTest, InsertcAtTheStartWrapsToTheLastByte)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 0, -1), 0);
    ringqPutStr(&rq, "bc");
    ASSERT_EQ(ringqInsertc(&rq, 'a'), 0);
    EXPECT_EQ(rq.servp, rq.buf + rq.buflen - 1);
    EXPECT_EQ(drain(&rq), "abc");
    ringqClose(&rq);
}

TEST_F(RingqTest, PutStrTerminatesWithoutCounting)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 64, -1), 0);
    EXPECT_EQ(ringqPutStr(&rq, "GET / HTTP/1.0"), 14);
    EXPECT_EQ(ringqLen(&rq), 14);
    EXPECT_STREQ(reinterpret_cast<char *>(rq.servp), "GET / HTTP/1.0");
    ringqPutc(&rq, 'x');
    ringqAddNull(&rq);
    EXPECT_STREQ(reinterpret_cast<char *>(rq.servp), "GET / HTTP/1.0x");
    ringqFlush(&rq);
    EXPECT_EQ(ringqLen(&rq), 0);
    EXPECT_EQ(rq.buf[0], 0);
    ringqClose(&rq);
}

TEST_F(RingqTest, InPlaceWritesAndReadsUseTheContiguousPieces)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 1024, 1024), 0); // 2048 bytes, never grows
    EXPECT_EQ(ringqPutBlkMax(&rq), 2047);
    std::memset(rq.endp, 'x', 2000);
    ringqPutBlkAdj(&rq, 2000);
    EXPECT_EQ(ringqGetBlkMax(&rq), 2000);
    ringqGetBlkAdj(&rq, 1500);
    // Room to the end of the buffer first, then from its start.
    EXPECT_EQ(ringqPutBlkMax(&rq), 48);
    ringqPutBlkAdj(&rq, 48);
    EXPECT_EQ(rq.endp, rq.buf);
    EXPECT_EQ(ringqPutBlkMax(&rq), 1499);
    EXPECT_EQ(ringqLen(&rq), 548);
    EXPECT_TRUE(gErrors.empty());
    ringqClose(&rq);
}

TEST_F(RingqTest, OverrunningAdjustmentIsReportedAndEmptiesTheQueue)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 16, -1), 0); // 32 bytes
    ringqPutStr(&rq, "data");
    ringqPutBlkAdj(&rq, 100);
    ringqGetBlkAdj(&rq, 100);
    ASSERT_EQ(gErrors.size(), 2u);
    EXPECT_EQ(gErrors[0].code, ERROR_TYPE_LOG);
    EXPECT_EQ(gErrors[0].text, "Bad end pointer\n");
    EXPECT_EQ(gErrors[1].text, "Bad serv pointer\n");
    EXPECT_EQ(ringqLen(&rq), 0);
    EXPECT_EQ(rq.servp, rq.buf);
    ringqClose(&rq);
}

TEST_F(RingqTest, CloseIsHarmlessOnNullAndTwice)
{
    ringq_t rq;
    ASSERT_EQ(ringqOpen(&rq, 16, -1), 0);
    ringqClose(&rq);
    EXPECT_EQ(rq.buf, nullptr);
    ringqClose(&rq);
    ringqClose(nullptr);
}

} // namespace
