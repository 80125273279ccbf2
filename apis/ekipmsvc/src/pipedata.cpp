// Conversion of stored sensor records into the pipe layout. The four stored
// layouts differ only in where each field sits, so the conversion is one
// table of source offsets per layout and one copy loop; the old layouts'
// single entity code is the one field that needs a lookup.
#include "pipedata.h"
#include "svccomn.h"

#include <cstring>

// Old entity code -> entity ID and instance, rows in code order. 0x01 maps to
// instance 0, unlike the rest of its group.
const EntityTableEntryStruct gEntityConvertTable[kEntityTableRows] = {
    {0x00, 0x00, 0},
    {0x01, 0x07, 0}, {0x02, 0x07, 2}, {0x03, 0x07, 3}, {0x04, 0x07, 4},
    {0x08, 0x10, 1}, {0x09, 0x10, 2}, {0x0A, 0x10, 3}, {0x0B, 0x10, 4},
    {0x10, 0x09, 1}, {0x11, 0x09, 2}, {0x12, 0x09, 3}, {0x13, 0x09, 4},
    {0x18, 0x03, 1}, {0x19, 0x03, 2}, {0x1A, 0x03, 3}, {0x1B, 0x03, 4},
    {0x20, 0x08, 1}, {0x21, 0x08, 2}, {0x22, 0x08, 3}, {0x23, 0x08, 4},
    {0x28, 0x0F, 1}, {0x29, 0x0F, 2}, {0x2A, 0x0F, 3}, {0x2B, 0x0F, 4},
    {0x2C, 0x0A, 1}, {0x2D, 0x0A, 2}, {0x2E, 0x0A, 3}, {0x2F, 0x0A, 4},
    {0x30, 0x0A, 5}, {0x31, 0x0A, 6}, {0x32, 0x0A, 7}, {0x33, 0x0A, 8},
    {0x34, 0x15, 1}, {0x35, 0x15, 2}, {0x36, 0x15, 3}, {0x37, 0x15, 4},
    {0x3C, 0x14, 1}, {0x3D, 0x14, 2}, {0x3E, 0x14, 3}, {0x3F, 0x14, 4},
    {0x44, 0x06, 1}, {0x45, 0x06, 2}, {0x46, 0x06, 3}, {0x47, 0x06, 4},
    {0x4C, 0x17, 1}, {0x4D, 0x17, 2}, {0x4E, 0x17, 3}, {0x4F, 0x17, 4},
    {0x54, 0x0C, 1}, {0x55, 0x0C, 2}, {0x56, 0x0C, 3}, {0x57, 0x0C, 4},
    {0x5C, 0x16, 1}, {0x5D, 0x16, 2}, {0x5E, 0x16, 3}, {0x5F, 0x16, 4},
    {0x64, 0x0B, 1}, {0x65, 0x0B, 2}, {0x66, 0x0B, 3}, {0x67, 0x0B, 4},
    {0x6C, 0x04, 1}, {0x6D, 0x04, 2}, {0x6E, 0x04, 3}, {0x6F, 0x04, 4},
    {0x70, 0x04, 5}, {0x71, 0x04, 6}, {0x72, 0x04, 7}, {0x73, 0x04, 8},
    {0x74, 0x04, 9}, {0x75, 0x04, 10}, {0x76, 0x04, 11}, {0x77, 0x04, 12},
    {0x78, 0x04, 13}, {0x79, 0x04, 14}, {0x7A, 0x04, 15}, {0x7B, 0x04, 16},
    {0x7C, 0x05, 1}, {0x7D, 0x05, 2}, {0x7E, 0x05, 3}, {0x7F, 0x05, 4},
    {0x80, 0x05, 5}, {0x81, 0x05, 6}, {0x82, 0x05, 7}, {0x83, 0x05, 8},
};

// A linear search over 85 rows: cheaper to read than a sparse index and
// run once per old-layout record.
void GetEntity10(Byte entityId09, Byte *pEntityId10, Byte *pEntityInstance10)
{
    for (const auto &row : gEntityConvertTable) {
        if (row.entityId09 != entityId09)
            continue;
        *pEntityId10 = row.entityId10;
        *pEntityInstance10 = row.entityInstance10;
        return;
    }
}

namespace {

enum Layout { kOldFull, kOldCompact, kNewFull, kNewCompact, kLayouts };

constexpr int kAbsent = -1;

// A target field and where it sits in each stored layout (byte offsets from
// the start of the record, header included).
struct FieldMap {
    std::size_t target;
    std::size_t size;
    int source[kLayouts];
};

constexpr FieldMap kFieldMaps[] = {
    //                                              old full  old compact  new full  new compact
    {offsetof(PipeSDR, sensorOwnerId), 1,          {5,        5,           5,        5}},
    {offsetof(PipeSDR, sensorOwnerLUN), 1,         {6,        6,           6,        6}},
    {offsetof(PipeSDR, sensorNumber), 1,           {7,        7,           7,        7}},
    {offsetof(PipeSDR, entityId), 1,               {kAbsent,  kAbsent,     8,        8}},
    {offsetof(PipeSDR, entityInstance), 1,         {kAbsent,  kAbsent,     9,        9}},
    {offsetof(PipeSDR, sensorInitialization), 1,   {11,       11,          10,       10}},
    {offsetof(PipeSDR, sensorType), 1,             {13,       15,          12,       12}},
    {offsetof(PipeSDR, eventReadingBaseType), 1,   {14,       16,          13,       13}},
    // Old layouts: the event trigger mask.
    {offsetof(PipeSDR, eventAssertionMask), 2,     {15,       17,          14,       14}},
    {offsetof(PipeSDR, eventDeassertionMask), 2,   {kAbsent,  kAbsent,     16,       16}},
    // New full: the settable/readable threshold mask.
    {offsetof(PipeSDR, eventReadingMask), 2,       {17,       19,          18,       18}},
    {offsetof(PipeSDR, sensorUnits1), 1,           {19,       21,          20,       20}},
    {offsetof(PipeSDR, sensorUnits2), 1,           {20,       22,          21,       21}},
    {offsetof(PipeSDR, sensorUnits3), 1,           {21,       23,          22,       22}},
    {offsetof(PipeSDR, sensorRecordSharing), 2,    {kAbsent,  13,          kAbsent,  23}},
    {offsetof(PipeSDR, oem), 1,                    {45,       24,          46,       30}},
    {offsetof(PipeSDR, nameTypeLength), 1,         {47,       26,          47,       31}},
    {offsetof(PipeSDR, name), 16,                  {48,       27,          48,       32}},
};

// Where the old layouts keep their single entity code.
constexpr int kOldEntityCode[kLayouts] = {46, 25, kAbsent, kAbsent};

constexpr bool FieldsFitRecord()
{
    for (const auto &f : kFieldMaps)
        for (int s : f.source)
            if (s != kAbsent && static_cast<std::size_t>(s) + f.size > sizeof(Sdr))
                return false;
    return true;
}
static_assert(FieldsFitRecord(), "a field map reads beyond the stored record");

// The stored layout of a record, or kLayouts when it is none we convert.
Layout LayoutOf(const Sdr &sdr)
{
    bool oldLayout = sdr.sdrVersion == 0x10 || sdr.sdrVersion == 0x90;
    bool newLayout = sdr.sdrVersion == 0x01;
    if (!oldLayout && !newLayout)
        return kLayouts;
    if (sdr.recordType == 1)
        return oldLayout ? kOldFull : kNewFull;
    if (sdr.recordType == 2)
        return oldLayout ? kOldCompact : kNewCompact;
    return kLayouts;
}

} // namespace

ErrorType BuildPipeSDR(const Sdr *pSource, PipeSDR *pTarget)
{
    if (pSource == nullptr)
        return SVC_NO_SENSOR;
    std::memset(pTarget, 0, sizeof *pTarget);
    pTarget->recordLength = 17;
    pTarget->recordId = pSource->recordId;
    pTarget->sdrVersion = 1;

    Layout layout = LayoutOf(*pSource);
    if (layout == kLayouts)
        return 0;

    const auto *src = reinterpret_cast<const Byte *>(pSource);
    auto *dst = reinterpret_cast<Byte *>(pTarget);
    for (const auto &f : kFieldMaps) {
        int from = f.source[layout];
        if (from != kAbsent)
            std::memcpy(dst + f.target, src + from, f.size);
    }
    if (kOldEntityCode[layout] != kAbsent) {
        Byte id = 0, instance = 0;
        GetEntity10(src[kOldEntityCode[layout]], &id, &instance);
        pTarget->entityId = id;
        pTarget->entityInstance = instance;
    }
    return 0;
}
