// Block allocator: size classes, reuse, the arena edge, the check pattern,
// the heap fallback and the failure without it.
#include "runtime_fixture.h"

#include <cstdint>
#include <cstring>

namespace {

using BallocTest = RuntimeTest;

TEST_F(BallocTest, SizeClassesArePowersOfTwoOfAtLeast16)
{
    struct Case {
        int request;
        int capacity;
        bool heap;
    };
    const Case cases[] = {
        {0, 16, false},        {1, 16, false},       {16, 16, false},
        {17, 32, false},       {32, 32, false},      {33, 64, false},
        {1000, 1024, false},   {1024, 1024, false},  {1025, 2048, false},
        {32768, 32768, false}, {65536, 65536, true}, // class 12 never fits a 61440-byte arena
        {65537, 131072, true}, {200000, 262144, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        void *p = balloc(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(capacityOf(p), c.capacity);
        EXPECT_EQ(fromHeap(p), c.heap);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        std::memset(p, 0xAB, static_cast<size_t>(c.capacity));
        bfree(p);
    }
}

TEST_F(BallocTest, NegativeSizeFailsSilently)
{
    EXPECT_EQ(balloc(-1), nullptr);
    EXPECT_TRUE(gTraces.empty());
}

TEST_F(BallocTest, FreedBlockIsReusedLastInFirstOutWithinItsClass)
{
    void *a = balloc(100);
    void *b = balloc(100);
    bfree(a);
    bfree(b);
    void *other = balloc(20); // another class: served from the arena
    EXPECT_NE(other, a);
    EXPECT_NE(other, b);
    EXPECT_EQ(balloc(128), b);
    EXPECT_EQ(balloc(65), a);
}

TEST_F(BallocTest, DoubleFreeIsIgnored)
{
    void *a = balloc(40);
    bfree(a);
    bfree(a);
    // Pushed once only: two requests get two different blocks.
    void *x = balloc(40);
    void *y = balloc(40);
    EXPECT_EQ(x, a);
    EXPECT_NE(y, a);
}

TEST_F(BallocTest, ForeignAndNullBlocksAreIgnored)
{
    alignas(16) unsigned char foreign[64] = {};
    bfree(foreign + sizeof(bType));
    bfreeSafe(nullptr);
    void *p = balloc(16);
    EXPECT_NE(p, foreign + sizeof(bType));
}

TEST_F(BallocTest, BstrdupCopiesAndTreatsNullAsEmpty)
{
    char *s = bstrdup("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    char *e = bstrdup(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    bfree(s);
    bfree(e);
}

TEST_F(BallocTest, BreallocKeepsFitsAndGrowsWithCopy)
{
    char *p = static_cast<char *>(balloc(20)); // capacity 32
    std::strcpy(p, "abc");
    EXPECT_EQ(brealloc(p, 32), p);
    char *q = static_cast<char *>(brealloc(p, 33));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(capacityOf(q), 64);
    EXPECT_STREQ(q, "abc");
    bfree(q);

    void *n = brealloc(nullptr, 10);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(capacityOf(n), 16);
    bfree(n);
}

// An arena of exactly two 32-byte blocks' worth (48 bytes each with the
// header): the second request would use the last byte, so it comes from the
// heap and the arena keeps its remainder.
class SmallArenaTest : public ::testing::Test {
protected:
    static constexpr int kBlock = 32 + static_cast<int>(sizeof(bType));
    alignas(16) unsigned char arena[2 * kBlock];

    void TearDown() override
    {
        bclose();
        traceSetHandler(captureTrace);
    }
};

TEST_F(SmallArenaTest, ExactRemainderIsNotServedFromTheArena)
{
    ASSERT_EQ(bopen(arena, sizeof(arena), BA_HEAP_FALLBACK), 0);
    void *first = balloc(32);
    EXPECT_EQ(first, arena + sizeof(bType));
    void *second = balloc(32);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(fromHeap(second));
    void *small = balloc(16); // 32 bytes still fit in the 48 left
    EXPECT_EQ(small, arena + kBlock + sizeof(bType));
    bfree(second);
}

TEST_F(SmallArenaTest, WithoutFallbackExhaustionFailsAndTraces)
{
    gTraces.clear();
    traceSetHandler(captureTrace);
    ASSERT_EQ(bopen(arena, sizeof(arena), 0), 0);
    ASSERT_NE(balloc(32), nullptr);
    EXPECT_EQ(balloc(32), nullptr);
    EXPECT_EQ(balloc(100000), nullptr); // large requests need the heap
    ASSERT_EQ(gTraces.size(), 2u);
    EXPECT_EQ(gTraces[0].code, 0);
    EXPECT_EQ(gTraces[0].text, "B: malloc failed\n");
}

TEST_F(SmallArenaTest, FailedEnlargementLeavesTheBlockValid)
{
    ASSERT_EQ(bopen(arena, sizeof(arena), 0), 0);
    char *p = static_cast<char *>(balloc(10));
    std::strcpy(p, "keep");
    EXPECT_EQ(brealloc(p, 5000), nullptr);
    EXPECT_STREQ(p, "keep");
    bfree(p);
    EXPECT_EQ(balloc(16), p);
}

TEST_F(SmallArenaTest, NestedOpenKeepsTheArena)
{
    ASSERT_EQ(bopen(arena, sizeof(arena), BA_HEAP_FALLBACK), 0);
    void *p = balloc(16);
    ASSERT_EQ(bopen(nullptr, 0, BA_HEAP_FALLBACK), 0);
    bclose();
    bfree(p);
    EXPECT_EQ(balloc(16), p); // the arena survived the inner close
}

TEST(BallocImplicitOpen, FirstAllocationOpensA65536ByteArenaWithoutFallback)
{
    gTraces.clear();
    traceSetHandler(captureTrace);
    // 4096-byte blocks occupy 4112 bytes: 15 fit into 65536.
    int served = 0;
    while (served < 20 && balloc(4096) != nullptr) {
        served++;
    }
    EXPECT_EQ(served, 15);
    ASSERT_FALSE(gTraces.empty());
    EXPECT_EQ(gTraces.back().text, "B: malloc failed\n");
    bclose();
}

} // namespace
