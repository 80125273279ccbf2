// Block allocator: power-of-two blocks carved from one arena, recycled per
// size class, with an optional fall back to the C heap.
//
// Constant time everywhere: a class computation by shifting, a push or pop on
// a singly linked list, or a pointer bump in the arena. The price is up to
// half a block of internal waste plus the header, and arena blocks never
// change class.
#include "runtime/balloc.h"

#include "runtime/errtrace.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int HDR = static_cast<int>(sizeof(bType));
constexpr int LARGEST_CLASS = B_MAX_CLASS - 1;
// Above this a capacity (1 << (q + 4)) no longer fits the int size field.
constexpr int LARGEST_HEAP_CLASS = 30 - B_SHIFT;

char *bFreeBuf;
char *bFreeNext;
int bFreeSize;
int bFreeLeft;
int bFlags;
int bopenCount;
int bArenaSerial;

// The class of a request of n bytes: the number of significant bits of
// (n - 1) >> 4, so that 16 << q is the smallest power of two >= n (and >= 16).
int ballocGetSize(int n)
{
    if (n <= 0) {
        return 0;
    }
    unsigned c = static_cast<unsigned>(n - 1) >> B_SHIFT;
    return c != 0 ? 32 - __builtin_clz(c) : 0;
}

bool isLive(const bType *bp)
{
    return (bp->flags & BA_BLOCK_CHECK_MASK) == BA_BLOCK_MAGIC;
}

bType *header(void *mp)
{
    return reinterpret_cast<bType *>(static_cast<char *>(mp) - HDR);
}

void *failed()
{
    traceRaw("B: malloc failed\n");
    return nullptr;
}

} // namespace

bType *bQhead[B_MAX_CLASS];
long bInUseBytes;

int bopen(void *buf, int bufsize, int flags)
{
    if (++bopenCount > 1) {
        // Only the first open owns the arena: whether bclose may release it
        // stays as that open decided.
        bFlags = flags | (bFlags & BA_CALLER_BUFFER);
        return 0;
    }
    bFlags = flags;
    if (buf == nullptr) {
        if (bufsize == 0) {
            bufsize = B_DEFAULT_ARENA;
        }
        if (bufsize < 0 || (buf = std::malloc(static_cast<size_t>(bufsize))) == nullptr) {
            return -1;
        }
    } else {
        bFlags |= BA_CALLER_BUFFER;
        // Blocks are 16-byte aligned only if the arena is.
        auto addr = reinterpret_cast<std::uintptr_t>(buf);
        int skip = static_cast<int>((HDR - addr % HDR) % HDR);
        buf = static_cast<char *>(buf) + skip;
        bufsize = bufsize > skip ? bufsize - skip : 0;
    }
    bFreeBuf = bFreeNext = static_cast<char *>(buf);
    bFreeSize = bFreeLeft = bufsize;
    std::memset(bQhead, 0, sizeof(bQhead));
    bArenaSerial++;
    return 0;
}

void bclose()
{
    if (--bopenCount > 0) {
        return;
    }
    if (!(bFlags & BA_CALLER_BUFFER)) {
        std::free(bFreeBuf);
    }
    bopenCount = 0;
    // Nothing may be allocated from a released arena; a later balloc opens a
    // fresh one.
    bFreeBuf = bFreeNext = nullptr;
    bFreeSize = bFreeLeft = 0;
    std::memset(bQhead, 0, sizeof(bQhead));
}

void *ballocSlow(int size)
{
    if (bFreeBuf == nullptr && bopen(nullptr, B_DEFAULT_ARENA, 0) < 0) {
        return nullptr;
    }
    if (size < 0) {
        return nullptr;
    }
    int q = ballocGetSize(size);
    if (q > LARGEST_HEAP_CLASS) {
        return failed();
    }
    int capacity = 1 << (q + B_SHIFT);
    int memSize = capacity + HDR;
    bType *bp;
    int flags = BA_BLOCK_MAGIC;

    if (q <= LARGEST_CLASS && bQhead[q] != nullptr) {
        bp = bQhead[q];
        bQhead[q] = bp->u.next;
    } else if (q <= LARGEST_CLASS && bFreeLeft > memSize) {
        bp = reinterpret_cast<bType *>(bFreeNext);
        bFreeNext += memSize;
        bFreeLeft -= memSize;
    } else {
        if (!(bFlags & BA_HEAP_FALLBACK)) {
            return failed();
        }
        bp = static_cast<bType *>(std::malloc(static_cast<size_t>(memSize)));
        if (bp == nullptr) {
            return failed();
        }
        flags = static_cast<int>(BA_BLOCK_MAGIC | BA_BLOCK_FROM_HEAP);
    }
    bp->u.size = capacity;
    bp->flags = flags;
    bInUseBytes += capacity;
    return reinterpret_cast<char *>(bp) + HDR;
}

void bfreeSlow(void *mp)
{
    bType *bp = header(mp);
    if (!isLive(bp)) {
        return;
    }
    int q = ballocGetSize(bp->u.size);
    bInUseBytes -= bp->u.size;
    if (static_cast<unsigned>(bp->flags) & BA_BLOCK_FROM_HEAP) {
        std::free(bp);
        return;
    }
    if (q > LARGEST_CLASS) {
        return;
    }
    bp->u.next = bQhead[q];
    bQhead[q] = bp;
    bp->flags = BA_BLOCK_FREED;
}

char *bstrdup(const char *s)
{
    if (s == nullptr) {
        s = "";
    }
    size_t len = std::strlen(s) + 1;
    if (len > INT_MAX) {
        return nullptr;
    }
    char *cp = static_cast<char *>(balloc(static_cast<int>(len)));
    if (cp) {
        std::memcpy(cp, s, len);
    }
    return cp;
}

void *brealloc(void *mp, int newsize)
{
    if (mp == nullptr) {
        return balloc(newsize);
    }
    bType *bp = header(mp);
    if (bp->u.size >= newsize) {
        return mp;
    }
    void *newbuf = balloc(newsize);
    if (newbuf) {
        std::memcpy(newbuf, mp, static_cast<size_t>(bp->u.size));
        bfree(mp);
    }
    return newbuf;
}

void bstats(int, void (*)(int, const char *, ...))
{
}

long bInUse()
{
    return bInUseBytes;
}

int bArena()
{
    return bArenaSerial;
}
