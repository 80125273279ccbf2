// Block allocator: every dynamic string, buffer and record of the web agent.
//
// Blocks have a power-of-two usable capacity of 16 to 65536 bytes, carved
// once from one arena and then recycled through one last-in-first-out free
// list per size class. Nothing is split, merged or cleared. With
// BA_HEAP_FALLBACK, requests the arena cannot serve (and every request above
// 65536 bytes) come from the C heap. Process-wide state, no locking: the agent
// is single-threaded.
#pragma once

// Flags of bopen. BA_CALLER_BUFFER is set by the allocator itself when the
// caller supplies the arena; it is not passed in.
constexpr int BA_HEAP_FALLBACK = 0x1;
constexpr int BA_CALLER_BUFFER = 0x2;

// Header flag words. A live block carries BA_BLOCK_MAGIC (plus
// BA_BLOCK_FROM_HEAP for a heap block); bfree only accepts headers whose
// flags masked with BA_BLOCK_CHECK_MASK equal BA_BLOCK_MAGIC, so freed and
// foreign blocks are ignored.
constexpr int BA_BLOCK_MAGIC = 0x08124000;
constexpr unsigned BA_BLOCK_FROM_HEAP = 0x80000000u;
constexpr int BA_BLOCK_FREED = 0x77777777;
constexpr int BA_BLOCK_CHECK_MASK = 0x0FFFF000;

constexpr int B_SHIFT = 4;          // class 0 holds 16 bytes
constexpr int B_MAX_CLASS = 13;     // classes 0..12: 16 .. 65536 bytes
constexpr int B_DEFAULT_ARENA = 65536;

// Block header, directly in front of the caller's address. On a 64-bit host
// it is 16 bytes, so that every block stays 16-byte aligned.
struct alignas(16) bType {
    union {
        int size;       // in use: usable capacity, a power of two >= 16
        bType *next;    // on a free list: next free block of the class
    } u;
    int flags;
};
static_assert(sizeof(bType) == 16, "block header keeps blocks 16-byte aligned");

// Opens the allocator (or counts a nested open). A null buf takes bufsize
// bytes (0 means 65536) from the C heap. 0, or -1 when the arena cannot be
// obtained (the open is still counted).
int bopen(void *buf, int bufsize, int flags);
// Matches one bopen; the last one releases an arena taken from the heap.
void bclose();

// The free lists and the bytes in use, for the inline paths below.
extern bType *bQhead[B_MAX_CLASS];
extern long bInUseBytes;
void *ballocSlow(int size);
void bfreeSlow(void *mp);

// A block of capacity >= size, or null (negative size, arena exhausted
// without heap fallback, heap exhausted: the latter two trace
// "B: malloc failed\n"). Opens a 65536-byte arena without heap fallback when
// no bopen came first. Inline, as is bfree, for the common case: a
// recycled block of a class that has one (a non-empty free list implies an
// open arena).
[[nodiscard]] inline void *balloc(int size)
{
    unsigned c = static_cast<unsigned>(size - 1) >> B_SHIFT;
    if (size > 0 && c < (1u << (B_MAX_CLASS - 1))) {
        int q = c != 0 ? 32 - __builtin_clz(c) : 0;
        bType *bp = bQhead[q];
        if (bp != nullptr) {
            bQhead[q] = bp->u.next;
            int capacity = 1 << (q + B_SHIFT);
            bp->u.size = capacity;
            bp->flags = BA_BLOCK_MAGIC;
            bInUseBytes += capacity;
            return reinterpret_cast<char *>(bp) + sizeof(bType);
        }
    }
    return ballocSlow(size);
}
// Frees a block; blocks without the check pattern are ignored. mp not null.
inline void bfree(void *mp)
{
    bType *bp = reinterpret_cast<bType *>(static_cast<char *>(mp) - sizeof(bType));
    // A live arena block: the check pattern exactly, no heap bit.
    int size = bp->u.size;
    if (bp->flags != BA_BLOCK_MAGIC || size < 16 || size > (16 << (B_MAX_CLASS - 1)) ||
        (size & (size - 1)) != 0) {
        bfreeSlow(mp);
        return;
    }
    int q = __builtin_ctz(static_cast<unsigned>(size)) - B_SHIFT;
    bInUseBytes -= size;
    bp->u.next = bQhead[q];
    bQhead[q] = bp;
    bp->flags = BA_BLOCK_FREED;
}
// As bfree; null is ignored. Inline: most calls pass a field that was never
// set.
inline void bfreeSafe(void *mp)
{
    if (mp) {
        bfree(mp);
    }
}
// Whether a live block came from the C heap rather than the arena. A block
// kept aside for reuse must not be one: spares are dropped, not freed, when
// the arena they were kept under goes.
inline bool bFromHeap(const void *mp)
{
    const bType *bp = reinterpret_cast<const bType *>(static_cast<const char *>(mp) - sizeof(bType));
    return (static_cast<unsigned>(bp->flags) & BA_BLOCK_FROM_HEAP) != 0;
}
// A copy of s in a new block (null s copies ""), or null.
[[nodiscard]] char *bstrdup(const char *s);
// mp itself when its capacity is already >= newsize; else a new block with
// the old capacity copied and mp freed; null on failure (mp untouched).
[[nodiscard]] void *brealloc(void *mp, int newsize);
// Statistics hook; does nothing.
void bstats(int handle, void (*writefn)(int handle, const char *fmt, ...));
// Capacity of the blocks in use (arena and heap), in bytes: what a caller
// compares before and after some work to see whether it kept memory.
long bInUse();
// Changes with every arena opened: a block kept aside across calls is
// still a block only while this is what it was when the block was kept.
int bArena();
