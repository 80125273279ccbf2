// Handle arrays: one block holding a header of four words and the slots.
//
// The owner points at slot 0; the header lies just in front of it. The search
// for the lowest free slot is linear, but starts at a slot below which none
// is free, so that with thousands of connections open a new one does not
// walk past all of them. Likewise the highest handle in use is kept, so that
// freeing one looks down only from there, over slots freed since: an array
// that once held thousands of connections does not make every later free a
// walk over all of its empty slots.
#include "runtime/handle.h"

#include "runtime/balloc.h"

#include <cstring>

namespace {

// The counts lie next to the slots; the hints in front of them.
constexpr int H_FREE = 0;   // every slot below this one is in use
constexpr int H_TOP = 1;    // no slot at or above this one is in use
constexpr int H_LEN = 2;    // slots allocated
constexpr int H_USED = 3;   // handles in use
constexpr int H_OFFSET = 4 * static_cast<int>(sizeof(int));

static_assert(H_OFFSET % alignof(void *) == 0, "slots stay pointer-aligned");

// Arrays of one step of slots, given up by their owners when their last
// handle went, all slots null: the next new arrays start from them. A
// server that holds one connection at a time would otherwise make and
// release its request and timer arrays on every connection. They are
// blocks only while the arena they came from is open.
constexpr int SPARES = 4;
void *spareBlocks[SPARES];
int spareCount = 0;
int spareArena = 0;

void *takeSpare()
{
    if (spareArena != bArena()) {
        spareCount = 0;
    }
    return spareCount > 0 ? spareBlocks[--spareCount] : nullptr;
}

bool keepSpare(void *block)
{
    if (bFromHeap(block)) {
        return false;
    }
    if (spareArena != bArena()) {
        spareCount = 0;
        spareArena = bArena();
    }
    if (spareCount >= SPARES) {
        return false;
    }
    spareBlocks[spareCount++] = block;
    return true;
}

int *headerOf(void **slots)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(slots) - H_OFFSET);
}

void **slotsOf(void *block)
{
    return reinterpret_cast<void **>(static_cast<char *>(block) + H_OFFSET);
}

int blockSize(int slots)
{
    return H_OFFSET + slots * static_cast<int>(sizeof(void *));
}

} // namespace

int hAlloc(void ***map)
{
    void **mp = *map;
    if (mp == nullptr) {
        void *block = takeSpare();
        if (block == nullptr) {
            block = balloc(blockSize(H_INCR));
            if (block == nullptr) {
                return -1;
            }
            std::memset(slotsOf(block), 0, H_INCR * sizeof(void *));
        }
        mp = slotsOf(block);
        int *hdr = headerOf(mp);
        hdr[H_LEN] = H_INCR;
        hdr[H_USED] = 0;
        hdr[H_FREE] = 0;
        hdr[H_TOP] = 0;
        *map = mp;
    }
    int *hdr = headerOf(mp);
    int len = hdr[H_LEN];

    if (hdr[H_USED] < len) {
        for (int handle = hdr[H_FREE]; handle < len; handle++) {
            if (mp[handle] == nullptr) {
                hdr[H_USED]++;
                hdr[H_FREE] = handle + 1;
                if (handle >= hdr[H_TOP]) {
                    hdr[H_TOP] = handle + 1;
                }
                return handle;
            }
        }
    }

    // All slots in use: the new handle is the first of 16 new slots.
    int handle = len;
    void *block = brealloc(hdr, blockSize(len + H_INCR));
    if (block == nullptr) {
        return -1;
    }
    mp = slotsOf(block);
    std::memset(&mp[len], 0, H_INCR * sizeof(void *));
    hdr = headerOf(mp);
    hdr[H_LEN] = len + H_INCR;
    hdr[H_USED]++;
    hdr[H_FREE] = handle + 1;
    hdr[H_TOP] = handle + 1;
    *map = mp;
    return handle;
}

int hFree(void ***map, int handle)
{
    void **mp = *map;
    if (mp == nullptr) {
        return 0;
    }
    int *hdr = headerOf(mp);
    if (handle >= 0 && handle < hdr[H_LEN]) {
        mp[handle] = nullptr;
        if (handle < hdr[H_FREE]) {
            hdr[H_FREE] = handle;
        }
        if (--hdr[H_USED] <= 0) {
            if (hdr[H_LEN] != H_INCR || !keepSpare(hdr)) {
                bfree(hdr);
            }
            *map = nullptr;
            return 0;
        }
    }
    int max = hdr[H_TOP];
    while (max > 0 && mp[max - 1] == nullptr) {
        max--;
    }
    hdr[H_TOP] = max;
    return max;
}

int hAllocEntry(void ***list, int *max, int size)
{
    int handle = hAlloc(list);
    if (handle < 0) {
        return -1;
    }
    if (size > 0) {
        void *cp = balloc(size);
        if (cp == nullptr) {
            *max = hFree(list, handle);
            return -1;
        }
        std::memset(cp, 0, static_cast<size_t>(size));
        (*list)[handle] = cp;
    }
    if (handle >= *max) {
        *max = handle + 1;
    }
    return handle;
}
