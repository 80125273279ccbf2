// Values, symbol tables and handle arrays.
#include "runtime_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using ValueTest = RuntimeTest;
using SymTest = RuntimeTest;
using HandleTest = RuntimeTest;

std::vector<std::string> iterationOrder(sym_fd_t sd)
{
    std::vector<std::string> names;
    for (sym_t *sp = symFirst(sd); sp; sp = symNext(sd)) {
        names.push_back(sp->name.value.string);
    }
    return names;
}

TEST_F(ValueTest, StringValuesCopyOnlyWhenAsked)
{
    char text[] = "shared";
    value_t borrowed = valueString(text, 0);
    EXPECT_EQ(borrowed.type, string);
    EXPECT_EQ(borrowed.valid, 1);
    EXPECT_EQ(borrowed.allocated, 0);
    EXPECT_EQ(borrowed.value.string, text);
    valueFree(&borrowed);
    EXPECT_EQ(borrowed.type, undefined);
    EXPECT_EQ(borrowed.valid, 0);
    EXPECT_STREQ(text, "shared");

    value_t owned = valueString(text, VALUE_COPY);
    EXPECT_NE(owned.value.string, text);
    EXPECT_STREQ(owned.value.string, "shared");
    EXPECT_EQ(owned.allocated, 1);
    char *copy = owned.value.string;
    valueFree(&owned);
    EXPECT_EQ(owned.allocated, 0);
    char *next = bstrdup("other");
    EXPECT_EQ(next, copy); // the copy went back to its free list
    bfree(next);

    value_t n = valueInteger(-42);
    EXPECT_EQ(n.type, integer);
    EXPECT_EQ(n.value.integer, -42);
    EXPECT_EQ(n.valid, 1);
    EXPECT_EQ(n.allocated, 0);
}

// The bucket count shows in the iteration order: single-byte names c land in
// bucket c % buckets, and the two-byte name "\x7b\x01" hashes to 123 + (1 << 7)
// = 251. The first name iterated is the earliest entered one in bucket 0.
TEST_F(SymTest, BucketCountIsTheLargestPrimeNotAboveTheRequest)
{
    const struct {
        int asked, buckets;
    } cases[] = {{64, 61}, {128, 127}, {256, 251}, {1, 1}, {0, 1}, {-3, 1}, {2, 2}, {4, 3}, {9, 7}, {100, 97}};
    for (auto c : cases) {
        SCOPED_TRACE(c.asked);
        sym_fd_t sd = symOpen(c.asked);
        ASSERT_GE(sd, 0);
        for (int ch = 1; ch < 128; ch++) {
            ASSERT_NE(symEnter(sd, std::string(1, static_cast<char>(ch)).c_str(), valueInteger(ch), 0), nullptr);
        }
        symEnter(sd, "\x7b\x01", valueInteger(0), 0);
        std::string want = c.buckets <= 127 ? std::string(1, static_cast<char>(c.buckets)) : "\x7b\x01";
        sym_t *first = symFirst(sd);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::string(first->name.value.string), want);
        symClose(sd);
    }
}

// Buckets with 61: "" 0, "QUERY_STRING" 3, "A" 4, "ab" 14, "P" 19, the byte
// 0xE9 34 (counted as -23; unsigned it would be 50), "a" 36.
TEST_F(SymTest, IterationFollowsBucketsOfTheHash)
{
    sym_fd_t sd = symOpen(64);
    const char *entered[] = {"a", "\xE9", "P", "ab", "A", "QUERY_STRING", ""};
    for (const char *name : entered) {
        ASSERT_NE(symEnter(sd, name, valueInteger(0), 0), nullptr);
    }
    std::vector<std::string> want = {"", "QUERY_STRING", "A", "ab", "P", "\xE9", "a"};
    EXPECT_EQ(iterationOrder(sd), want);
    symClose(sd);
}

// Names of every length up to past two rounds of the 24-step shift rotation
// land where the byte-by-byte rule puts them.
TEST_F(SymTest, LongNamesHashByTheRotatingShift)
{
    auto bucket = [](const std::string &name, unsigned buckets) {
        unsigned sum = 0;
        for (size_t i = 0; i < name.size(); i++) {
            sum += static_cast<unsigned>(static_cast<signed char>(name[i])) << (7 * i % 24);
        }
        return sum % buckets;
    };
    sym_fd_t sd = symOpen(64);
    std::vector<std::pair<unsigned, std::string>> want;
    for (size_t len = 1; len <= 60; len++) {
        std::string name;
        for (size_t i = 0; i < len; i++) {
            name += static_cast<char>("AZaz_09\xE9\x80"[(i * 5 + len) % 9]);
        }
        ASSERT_NE(symEnter(sd, name.c_str(), valueInteger(0), 0), nullptr);
        want.emplace_back(bucket(name, 61), name);
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (const auto &w : want) {
        names.push_back(w.second);
    }
    EXPECT_EQ(iterationOrder(sd), names);
    symClose(sd);
}

TEST_F(SymTest, OneBucketChainsInEntryOrder)
{
    sym_fd_t sd = symOpen(1);
    for (const char *name : {"zeta", "alpha", "Alpha", "mid"}) {
        symEnter(sd, name, valueInteger(0), 0);
    }
    std::vector<std::string> want = {"zeta", "alpha", "Alpha", "mid"};
    EXPECT_EQ(iterationOrder(sd), want);
    symClose(sd);
}

TEST_F(SymTest, LookupIsExactAndRefusesEmptyNames)
{
    sym_fd_t sd = symOpen(64);
    symEnter(sd, "Content-Type", valueString("text/html", 0), 7);
    sym_t *sp = symLookup(sd, "Content-Type");
    ASSERT_NE(sp, nullptr);
    EXPECT_STREQ(sp->content.value.string, "text/html");
    EXPECT_EQ(sp->arg, 7);
    EXPECT_EQ(symLookup(sd, "content-type"), nullptr);
    EXPECT_EQ(symLookup(sd, "Content-Typ"), nullptr);
    EXPECT_EQ(symLookup(sd, nullptr), nullptr);
    EXPECT_EQ(symLookup(sd, ""), nullptr);

    EXPECT_EQ(symLookup(sd + 5, "Content-Type"), nullptr);
    EXPECT_EQ(symEnter(sd + 5, "x", valueInteger(1), 0), nullptr);
    EXPECT_EQ(symDelete(sd + 5, "x"), -1);
    EXPECT_EQ(symDelete(sd, "missing"), -1);
    symClose(sd);
}

TEST_F(SymTest, EnteringANameAgainReplacesAndReleasesOwnedContent)
{
    sym_fd_t sd = symOpen(64);
    sym_t *first = symEnter(sd, "user", valueString("first value", VALUE_COPY), 1);
    char *old = first->content.value.string;
    sym_t *again = symEnter(sd, "user", valueString("second", 0), 2);
    EXPECT_EQ(again, first);
    EXPECT_STREQ(again->content.value.string, "second");
    EXPECT_EQ(again->arg, 2);
    EXPECT_EQ(iterationOrder(sd).size(), 1u);
    char *reused = bstrdup("same class");
    EXPECT_EQ(reused, old); // the replaced copy was released
    bfree(reused);
    symClose(sd);
}

// A string entered with its copy in the entry's own block reads, replaces
// and iterates as any other entry, and mixes with owned contents.
TEST_F(SymTest, StringEntriesHoldTheirCopyAndReplaceCleanly)
{
    sym_fd_t sd = symOpen(64);
    char text[] = "first";
    sym_t *sp = symEnterString(sd, "QUERY_STRING", text);
    ASSERT_NE(sp, nullptr);
    text[0] = 'X';
    EXPECT_STREQ(symLookup(sd, "QUERY_STRING")->content.value.string, "first");
    EXPECT_STREQ(sp->name.value.string, "QUERY_STRING");
    const std::string longer(3000, 'v');
    EXPECT_EQ(symEnterString(sd, "QUERY_STRING", longer.c_str()), sp);
    EXPECT_EQ(std::string(sp->content.value.string), longer);
    symEnter(sd, "QUERY_STRING", valueString("owned", VALUE_COPY), 3);
    EXPECT_STREQ(sp->content.value.string, "owned");
    EXPECT_EQ(symEnterString(sd, "QUERY_STRING", ""), sp);
    EXPECT_STREQ(sp->content.value.string, "");
    EXPECT_EQ(sp->arg, 0);
    EXPECT_EQ(symEnterString(sd, "x", nullptr), nullptr);
    EXPECT_EQ(symEnterString(sd + 5, "x", "v"), nullptr);
    ASSERT_NE(symEnterString(sd, "A", "a value"), nullptr);
    std::vector<std::string> want = {"QUERY_STRING", "A"};
    EXPECT_EQ(iterationOrder(sd), want);
    EXPECT_EQ(symDelete(sd, "A"), 0);
    symClose(sd);
}

// Names given with their sum worked out at build time land where lookups and
// plain entries find them; bounded values stop at their length or at a zero
// byte; a value may be replaced by a copy of itself.
TEST_F(SymTest, NamedAndBoundedEntriesMeetPlainOnes)
{
    static_assert(symHashSum("AB") == ('A' + ('B' << 7)));
    static constexpr symName named[] = {
        symNameOf("QUERY_STRING"), symNameOf("GATEWAY_INTERFACE"), symNameOf("X"),
        symNameOf("A_NAME_LONGER_THAN_TWENTY_FOUR_BYTES_x"), symNameOf("\xe9t\xe9")};
    sym_fd_t sd = symOpen(64);
    for (const symName &n : named) {
        ASSERT_NE(symEnterStringNamed(sd, n, n.name), nullptr) << n.name;
        sym_t *sp = symLookup(sd, n.name);
        ASSERT_NE(sp, nullptr) << n.name;
        EXPECT_STREQ(sp->content.value.string, n.name);
        EXPECT_EQ(symLookupSum(sd, n.name, n.sum), sp) << n.name;
        EXPECT_EQ(symLookupSum(sd, n.name, symHashSum(n.name)), sp) << n.name;
        EXPECT_EQ(symEnterString(sd, n.name, "plain"), sp) << n.name;
        EXPECT_EQ(symEnterStringNamed(sd, n, sp->content.value.string), sp) << "own value";
        EXPECT_STREQ(sp->content.value.string, "plain");
    }
    EXPECT_EQ(iterationOrder(sd).size(), std::size(named));
    EXPECT_EQ(symEnterStringNamed(sd, named[0], nullptr), nullptr);
    EXPECT_EQ(symLookupSum(sd, "", 0), nullptr);
    EXPECT_EQ(symLookupSum(sd, "missing", symHashSum("missing")), nullptr);
    EXPECT_EQ(symEnterStringNamed(sd + 5, named[0], "v"), nullptr);

    struct {
        const char *text;
        size_t len;
        const char *want;
    } bounded[] = {{"value\r\nNext: x", 5, "value"}, {"ab\0cd", 5, "ab"}, {"", 0, ""},
                   {"whole", 99, "whole"}};
    for (const auto &b : bounded) {
        sym_t *fresh = symEnterStringN(sd, "HTTP_FRESH", b.text, b.len);
        ASSERT_NE(fresh, nullptr);
        EXPECT_STREQ(fresh->content.value.string, b.want);
        EXPECT_EQ(symEnterStringN(sd, "HTTP_FRESH", b.text, b.len), fresh) << "replaced";
        EXPECT_STREQ(fresh->content.value.string, b.want);
        EXPECT_EQ(symDelete(sd, "HTTP_FRESH"), 0);
    }
    symClose(sd);
}

// A pooled table reads, replaces, removes and iterates as a plain one, also
// once its pool is full, and gives every block back when it closes, whether
// its entries own blocks (an owned content, an entry past the pool) or not.
TEST_F(SymTest, PooledTablesBehaveAsPlainOnesAndGiveAllBack)
{
    struct Step {
        int entries;        // names n0 .. entries-1
        bool ownedValue;    // one entry takes an owned content (symEnter)
        bool replace;       // every value replaced once (an owned copy)
    } steps[] = {{0, false, false}, {5, false, false}, {5, true, false},
                 {5, false, true},  {200, false, false}, {200, false, true}};
    // The handle array of tables stays once grown.
    sym_fd_t first = symOpen(8);
    symClose(symOpen(8));
    symClose(first);
    for (const Step &st : steps) {
        long before = bInUse();
        sym_fd_t plain = symOpen(64);
        sym_fd_t pooled = symOpenPooled(64, 1024);
        for (sym_fd_t sd : {plain, pooled}) {
            for (int i = 0; i < st.entries; i++) {
                std::string name = "n" + std::to_string(i);
                ASSERT_NE(symEnterString(sd, name.c_str(), ("v" + name).c_str()), nullptr);
                if (st.replace) {
                    symEnterString(sd, name.c_str(), "replaced");
                }
            }
            if (st.ownedValue) {
                symEnter(sd, "n1", valueString("owned", VALUE_COPY), 7);
            }
            if (st.entries > 3) {
                EXPECT_EQ(symDelete(sd, "n3"), 0);
            }
        }
        EXPECT_EQ(iterationOrder(pooled), iterationOrder(plain)) << st.entries;
        for (sym_t *sp = symFirst(plain); sp; sp = symNext(plain)) {
            sym_t *other = symLookup(pooled, sp->name.value.string);
            ASSERT_NE(other, nullptr);
            EXPECT_STREQ(other->content.value.string, sp->content.value.string);
            EXPECT_EQ(other->arg, sp->arg);
        }
        symClose(plain);
        symClose(pooled);
        EXPECT_EQ(bInUse(), before) << st.entries << " entries";
    }
}

// What was looked up stays valid while the stamp stays: every change moves
// it, reads do not, and a new table on a reused handle never repeats it.
TEST_F(SymTest, StampMovesWithEveryChangeOnly)
{
    sym_fd_t sd = symOpen(64);
    std::vector<uint64_t> seen = {symStamp(sd)};
    auto changed = [&](const char *what) {
        uint64_t now = symStamp(sd);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << what;
        seen.push_back(now);
    };
    symEnter(sd, "f", valueInteger(1), 0);
    changed("added");
    symEnter(sd, "f", valueInteger(2), 0);
    changed("replaced");
    symEnterString(sd, "g", "v");
    changed("string added");
    uint64_t before = symStamp(sd);
    symLookup(sd, "f");
    symLookup(sd, "missing");
    symFirst(sd);
    symDelete(sd, "missing");
    EXPECT_EQ(symStamp(sd), before);
    symDelete(sd, "f");
    changed("removed");
    symClose(sd);
    EXPECT_EQ(symStamp(sd), 0u) << "no table";
    ASSERT_EQ(symOpen(64), sd);
    changed("reopened");
    symClose(sd);
}

TEST_F(SymTest, DeletingEachEntryAsReturnedEmptiesTheTable)
{
    sym_fd_t sd = symOpen(64);
    const int count = 300; // several entries per bucket
    for (int i = 0; i < count; i++) {
        symEnter(sd, ("var" + std::to_string(i)).c_str(), valueString("v", VALUE_COPY), 0);
    }
    std::vector<std::string> seen;
    for (sym_t *sp = symFirst(sd); sp; sp = symNext(sd)) {
        seen.emplace_back(sp->name.value.string);
        ASSERT_EQ(symDelete(sd, sp->name.value.string), 0);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(count));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(symFirst(sd), nullptr);
    symClose(sd);
}

TEST_F(SymTest, ClosedTableHandleIsReused)
{
    sym_fd_t a = symOpen(64);
    sym_fd_t b = symOpen(128);
    EXPECT_EQ(b, a + 1);
    symClose(a);
    EXPECT_EQ(symLookup(a, "x"), nullptr);
    EXPECT_EQ(symOpen(16), a);
    symClose(a);
    symClose(b);
}

TEST_F(HandleTest, GrowsBySixteenAndReusesTheLowestFreeHandle)
{
    void **list = nullptr;
    int dummy;
    for (int i = 0; i < 16; i++) {
        int h = hAlloc(&list);
        ASSERT_EQ(h, i);
        list[h] = &dummy;
    }
    EXPECT_EQ(reinterpret_cast<int *>(list)[-2], 16);
    int h = hAlloc(&list);
    EXPECT_EQ(h, 16);
    list[h] = &dummy;
    EXPECT_EQ(reinterpret_cast<int *>(list)[-2], 32);
    EXPECT_EQ(reinterpret_cast<int *>(list)[-1], 17);
    for (int i = 17; i < 32; i++) {
        EXPECT_EQ(list[i], nullptr);
    }

    EXPECT_EQ(hFree(&list, 3), 17);
    EXPECT_EQ(hFree(&list, 5), 17);
    EXPECT_EQ(hAlloc(&list), 3);
    list[3] = &dummy;
    EXPECT_EQ(hFree(&list, 16), 16);

    int max = 0;
    for (int i = 0; i < 16; i++) {
        if (list && list[i]) {
            max = hFree(&list, i);
        }
    }
    EXPECT_EQ(max, 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(HandleTest, AllocEntryGivesZeroFilledBlocksAndRaisesMax)
{
    void **list = nullptr;
    int max = 0;
    int a = hAllocEntry(&list, &max, 40);
    int b = hAllocEntry(&list, &max, 40);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    EXPECT_EQ(max, 2);
    auto *bytes = static_cast<unsigned char *>(list[b]);
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(bytes[i], 0);
    }
    bfree(list[a]);
    max = hFree(&list, a);
    EXPECT_EQ(max, 2);
    std::memset(list[b], 0xFF, 40);
    bfree(list[b]);
    max = hFree(&list, b);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(list, nullptr);

    // A reused block is zero-filled again.
    int c = hAllocEntry(&list, &max, 40);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(max, 1);
    EXPECT_EQ(static_cast<unsigned char *>(list[c])[0], 0);
    bfree(list[c]);
    hFree(&list, c);
}

// Grown to a thousand handles and mostly emptied again, from the top, the
// bottom and the middle: every free still tells the highest handle in use,
// and every allocation takes the lowest free one.
TEST_F(HandleTest, MaxAndReuseFollowAnyOrderOfFrees)
{
    void **list = nullptr;
    int dummy;
    std::set<int> used;
    std::mt19937 rng(11);
    auto lowestFree = [&] {
        int h = 0;
        while (used.count(h))
            h++;
        return h;
    };
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 1000; i++) {
            int h = hAlloc(&list);
            ASSERT_EQ(h, lowestFree());
            list[h] = &dummy;
            used.insert(h);
        }
        std::vector<int> v(used.begin(), used.end());
        if (round == 1)
            std::reverse(v.begin(), v.end()); // the top first
        else if (round != 0)
            std::shuffle(v.begin(), v.end(), rng);
        for (size_t i = 0; i + 5 < v.size(); i++) {
            used.erase(v[i]);
            ASSERT_EQ(hFree(&list, v[i]), *used.rbegin() + 1);
        }
    }
    for (int h : std::vector<int>(used.begin(), used.end())) {
        used.erase(h);
        EXPECT_EQ(hFree(&list, h), used.empty() ? 0 : *used.rbegin() + 1);
    }
    EXPECT_EQ(list, nullptr);
}

TEST_F(HandleTest, MaxFollowsTheHighestHandleInUse)
{
    void **list = nullptr;
    int dummy;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(hAlloc(&list), i);
        list[i] = &dummy;
    }
    // Each step: the handle freed, then what hFree says is one past the
    // highest handle still in use.
    struct Step {
        int handle;
        int max;
    } steps[] = {{2, 6}, {5, 5}, {4, 4}, {0, 4}, {3, 2}, {1, 0}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.handle);
        EXPECT_EQ(hFree(&list, st.handle), st.max);
    }
    EXPECT_EQ(list, nullptr);
    // Growing and shrinking again keeps the count right.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(hAlloc(&list), i);
        list[i] = &dummy;
    }
    EXPECT_EQ(hFree(&list, 19), 19);
    EXPECT_EQ(hFree(&list, 10), 19);
    ASSERT_EQ(hAlloc(&list), 10);
    list[10] = &dummy;
    for (int i = 18; i >= 0; i--)
        hFree(&list, i);
    EXPECT_EQ(list, nullptr);
}

TEST_F(HandleTest, EmptiedArraysComeBackEmptyAndNotFromAClosedArena)
{
    int dummy;
    // Arrays given up are handed out again with every slot free.
    for (int round = 0; round < 3; round++) {
        void **a = nullptr, **b = nullptr;
        for (int i = 0; i < 16; i++) {
            ASSERT_EQ(hAlloc(&a), i);
            a[i] = &dummy;
        }
        ASSERT_EQ(hAlloc(&b), 0);
        b[0] = &dummy;
        for (int i = 0; i < 16; i++)
            hFree(&a, i);
        hFree(&b, 0);
        ASSERT_EQ(a, nullptr);
        ASSERT_EQ(b, nullptr);
        ASSERT_EQ(hAlloc(&a), 0);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(a[i], nullptr) << "round " << round << " slot " << i;
        EXPECT_EQ(reinterpret_cast<int *>(a)[-2], 16);
        EXPECT_EQ(reinterpret_cast<int *>(a)[-1], 1);
        hFree(&a, 0);
    }
    // An array kept from an arena that was closed is not touched again: a
    // new array comes from the new arena (the sanitizer build sees a read
    // of the old one).
    bclose();
    ASSERT_EQ(bopen(nullptr, 61440, BA_HEAP_FALLBACK), 0);
    void **c = nullptr;
    ASSERT_EQ(hAlloc(&c), 0);
    c[0] = &dummy;
    EXPECT_EQ(hAlloc(&c), 1);
    hFree(&c, 1);
    hFree(&c, 0);
    EXPECT_EQ(c, nullptr);
}

} // namespace
