// Record conversion pieces that need no daemon: the old-entity-code table
// checked code by code against the ranges it was made from, the request
// record read from hand-written bytes, and the null-record case.
#include "ipmicachesvc.h"
#include "pipedata.h"
#include "svccomn.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct EntityRange {
    int first, last;
    Byte id;
};

// The table's source: runs of old codes, each run numbering its instances
// from 1 (except 0x01, below).
constexpr EntityRange kRanges[] = {
    {0x00, 0x00, 0x00}, {0x01, 0x04, 0x07}, {0x08, 0x0B, 0x10}, {0x10, 0x13, 0x09}, {0x18, 0x1B, 0x03},
    {0x20, 0x23, 0x08}, {0x28, 0x2B, 0x0F}, {0x2C, 0x33, 0x0A}, {0x34, 0x37, 0x15}, {0x3C, 0x3F, 0x14},
    {0x44, 0x47, 0x06}, {0x4C, 0x4F, 0x17}, {0x54, 0x57, 0x0C}, {0x5C, 0x5F, 0x16}, {0x64, 0x67, 0x0B},
    {0x6C, 0x7B, 0x04}, {0x7C, 0x83, 0x05},
};

TEST(EntityTable, EveryCodeMapsAsItsRangeSays)
{
    int listed = 0;
    for (int code = 0; code <= 0xFF; ++code) {
        Byte id = 0xEE, instance = 0xEE;
        GetEntity10(static_cast<Byte>(code), &id, &instance);
        const EntityRange *range = nullptr;
        for (const auto &r : kRanges)
            if (code >= r.first && code <= r.last)
                range = &r;
        SCOPED_TRACE(code);
        if (range == nullptr) {
            // Not in the table: nothing written.
            EXPECT_EQ(id, 0xEE);
            EXPECT_EQ(instance, 0xEE);
            continue;
        }
        ++listed;
        int expectedInstance = code == 0x00 || code == 0x01 ? 0 : code - range->first + 1;
        EXPECT_EQ(id, range->id);
        EXPECT_EQ(instance, expectedInstance);
    }
    EXPECT_EQ(listed, 85);
}

TEST(EntityTable, SpotChecks)
{
    struct {
        Byte code, id, instance;
    } cases[] = {{0x02, 0x07, 2}, {0x04, 0x07, 4}, {0x2D, 0x0A, 2}, {0x33, 0x0A, 8}, {0x7B, 0x04, 16}, {0x83, 0x05, 8}};
    for (const auto &c : cases) {
        Byte id = 0, instance = 0;
        GetEntity10(c.code, &id, &instance);
        EXPECT_EQ(id, c.id) << int(c.code);
        EXPECT_EQ(instance, c.instance) << int(c.code);
    }
}

TEST(BuildPipeSDR, NullRecordLeavesTargetUntouched)
{
    PipeSDR target;
    std::memset(&target, 0xAA, sizeof target);
    EXPECT_EQ(BuildPipeSDR(nullptr, &target), SVC_NO_SENSOR);
    const auto *b = reinterpret_cast<const Byte *>(&target);
    for (std::size_t i = 0; i < sizeof target; ++i)
        EXPECT_EQ(b[i], 0xAA) << i;
}

TEST(BuildPipeSDR, ShortestHeaderOnlyRecord)
{
    // Version 0x90, type 9: only the header is taken over.
    Sdr src;
    std::memset(&src, 0x5A, sizeof src);
    const Byte header[] = {0x34, 0x12, 0x90, 0x09, 0x3B};
    std::memcpy(&src, header, sizeof header);
    PipeSDR target;
    std::memset(&target, 0xAA, sizeof target);
    EXPECT_EQ(BuildPipeSDR(&src, &target), 0u);
    Byte expected[41] = {0x34, 0x12, 0x01, 0x11};
    EXPECT_EQ(std::memcmp(&target, expected, sizeof expected), 0);
}

TEST(RequestParser, ReadsTheRecordFieldByField)
{
    const Byte wire[32] = {
        0x0C, 0x00, 0x00, 0x00, // opCode 12
        0xFF, 0xFF, 0xFF, 0xFF, // status, ignored
        0x29, 0x00, 0x00, 0x00, // cbMaxSize 41
        0x01, 0x00, 0x00, 0x00, // iPackage 1
        0x03, 0x02, 0x00, 0x00, // iUnit 0x203
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
    };
    RequestBlock req;
    EXPECT_EQ(RequestParser(wire, sizeof wire, &req), 0u);
    EXPECT_EQ(req.opCode, 12u);
    EXPECT_EQ(req.cbMaxSize, 41u);
    EXPECT_EQ(req.iPackage, 1u);
    EXPECT_EQ(req.iUnit, 0x203u);
    EXPECT_EQ(req.params.param3, 0x0C0B0A09u);
}

} // namespace
