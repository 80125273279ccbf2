// Fixed-width integer names shared by the maker's modules (the settings
// registry, the sensor cache service). Wire and file formats are built from
// these, so their widths are exact whatever the host's word size.
#pragma once

#include <cstdint>

typedef std::uint8_t Byte;
typedef std::uint16_t Word;
typedef std::uint32_t DWord;
typedef std::uint32_t Quad;
typedef std::uint32_t Index;
typedef int Flag;
typedef std::uint32_t ErrorType; // 0 is success
typedef void *Pointer;

// A counted buffer: the bytes and how many there are.
typedef struct _sdType_ {
    char *pb;
    Index cb;
} sdType;

static_assert(sizeof(Byte) == 1 && sizeof(Word) == 2 && sizeof(DWord) == 4);
static_assert(sizeof(Quad) == 4 && sizeof(Index) == 4 && sizeof(ErrorType) == 4);
