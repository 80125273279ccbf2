// Ring queues: circular byte buffers that grow geometrically.
//
// Growth moves the stored bytes to the start of a larger block, so data never
// wraps right after a growth; the increment quadruples each time, so a queue
// reaches a large size in few copies.
#include "runtime/ringq.h"

#include "runtime/balloc.h"
#include "runtime/errtrace.h"

#include <cstring>

namespace {

// Largest buffer or increment handed out; keeps sizes within int.
constexpr int RINGQ_LARGEST = 1 << 30;

// The smallest power of two strictly above n, at least 16; -1 beyond range.
int getBinBlockSize(int n)
{
    if (n < 16) {
        return 16;
    }
    if (n >= RINGQ_LARGEST) {
        return -1;
    }
    // For n of 16 or more the shift count is the number of significant bits, so the result is the
    // next power of two above n: 16 has 5 bits and gives 32, 1000 has 10 and gives 1024.
    return 1 << (32 - __builtin_clz(static_cast<unsigned>(n)));
}

// A false return leaves the queue as it was, with its stored bytes still readable. A closed queue
// has no buffer and is refused here, which is how the put functions come to fail on it.
bool ringqGrow(ringq_t *rq)
{
    if (rq->buf == nullptr) {
        return false;
    }
    if (rq->maxsize >= 0 && rq->buflen >= rq->maxsize) {
        return false;
    }
    // Comparing against the difference keeps the sum below from overflowing int.
    if (rq->buflen > RINGQ_LARGEST - rq->increment) {
        return false;
    }
    int newlen = rq->buflen + rq->increment;
    auto *newbuf = static_cast<unsigned char *>(balloc(newlen));
    if (newbuf == nullptr) {
        return false;
    }
    // The length is taken first because ringqGetBlk moves servp as it copies. The copy also joins
    // the two pieces of wrapped data in reading order, so the old block can go only afterwards.
    int len = ringqLen(rq);
    ringqGetBlk(rq, newbuf, len);
    bfree(rq->buf);

    rq->buflen = newlen;
    rq->buf = rq->servp = newbuf;
    rq->endp = newbuf + len;
    rq->endbuf = newbuf + newlen;
    // The next step is the buffer size for twice the increment: four times it.
    if (rq->increment < RINGQ_LARGEST / 4) {
        // A queue opened at 16 bytes thus grows to 32, 96 and 352, by steps of 16, 64 and 256.
        // Sizes after a growth need not be powers of two, so positions wrap by comparison, not by
        // a mask.
        rq->increment = getBinBlockSize(rq->increment * 2);
    }
    return true;
}

// Moves a position by size bytes, wrapping once; false when it would land
// outside the buffer.
bool advance(ringq_t *rq, unsigned char **pos, int size)
{
    long off = static_cast<long>(*pos - rq->buf) + size;
    // Landing exactly on endbuf counts as a wrap: with buflen 16, a step of 4 from offset 12 gives
    // offset 0. Only the buffer's bounds are checked, so callers must keep size within
    // ringqPutBlkMax or ringqGetBlkMax.
    if (off >= rq->buflen) {
        off -= rq->buflen;
    }
    if (off < 0 || off >= rq->buflen) {
        return false;
    }
    *pos = rq->buf + off;
    return true;
}

} // namespace

int ringqOpen(ringq_t *rq, int increment, int maxsize)
{
    // Clearing first makes a failed open look like a closed queue, with null pointers and length
    // 0.
    std::memset(rq, 0, sizeof(*rq));
    int size = getBinBlockSize(increment);
    if (size < 0) {
        return -1;
    }
    rq->buf = static_cast<unsigned char *>(balloc(size));
    if (rq->buf == nullptr) {
        return -1;
    }
    rq->buflen = rq->increment = size;
    rq->maxsize = maxsize;
    rq->endbuf = rq->buf + size;
    rq->servp = rq->endp = rq->buf;
    *rq->servp = '\0';
    return 0;
}

void ringqClose(ringq_t *rq)
{
    if (rq == nullptr) {
        return;
    }
    if (rq->buf) {
        bfree(rq->buf);
    }
    rq->buf = rq->servp = rq->endp = rq->endbuf = nullptr;
    rq->buflen = 0;
}

int ringqGetc(ringq_t *rq)
{
    if (rq->servp == rq->endp) {
        return -1;
    }
    int c = static_cast<signed char>(*rq->servp++);
    if (rq->servp >= rq->endbuf) {
        rq->servp = rq->buf;
    }
    return c;
}

int ringqPutc(ringq_t *rq, int c)
{
    // endp never rests on endbuf, so a result of 0 means the queue is full, not that the write
    // position is at the end.
    if (ringqPutBlkMax(rq) <= 0 && !ringqGrow(rq)) {
        return -1;
    }
    *rq->endp++ = static_cast<unsigned char>(c);
    if (rq->endp >= rq->endbuf) {
        rq->endp = rq->buf;
    }
    return 0;
}

int ringqInsertc(ringq_t *rq, int c)
{
    if (ringqPutBlkMax(rq) <= 0 && !ringqGrow(rq)) {
        return -1;
    }
    // At the start of the buffer the byte goes into the last position instead. An insert that had
    // to grow comes this way too, as growth puts servp at the start.
    if (rq->servp <= rq->buf) {
        rq->servp = rq->endbuf;
    }
    *--rq->servp = static_cast<unsigned char>(c);
    return 0;
}

int ringqPutStr(ringq_t *rq, const char *str)
{
    size_t len = std::strlen(str);
    int rc = ringqPutBlk(rq, str, len > RINGQ_LARGEST ? RINGQ_LARGEST : static_cast<int>(len));
    // The terminator is written even after a short append; the byte kept free gives it room.
    ringqAddNull(rq);
    return rc;
}

void ringqAddNull(ringq_t *rq)
{
    if (rq->endp) {
        *rq->endp = '\0';
    }
}

// Copies one contiguous piece at a time and grows only when no room is left. With buflen 16, servp
// at 5 and endp at 12, eight bytes go in as 4 up to the end and 4 from the start. If growth fails,
// the pieces already copied stay and the count returned is short.
int ringqPutBlkGrow(ringq_t *rq, const void *buf, int size)
{
    auto *src = static_cast<const unsigned char *>(buf);
    int bytesPut = 0;
    while (size > 0) {
        int n = ringqPutBlkMax(rq);
        if (n > size) {
            n = size;
        }
        if (n <= 0) {
            if (!ringqGrow(rq)) {
                break;
            }
            continue;
        }
        std::memcpy(rq->endp, src, static_cast<size_t>(n));
        src += n;
        size -= n;
        bytesPut += n;
        rq->endp += n;
        if (rq->endp >= rq->endbuf) {
            rq->endp = rq->buf;
        }
    }
    return bytesPut;
}

int ringqGetBlk(ringq_t *rq, void *buf, int size)
{
    auto *dst = static_cast<unsigned char *>(buf);
    int bytesRead = 0;
    while (size > 0) {
        int n = ringqGetBlkMax(rq);
        if (n > size) {
            n = size;
        }
        if (n <= 0) {
            break;
        }
        std::memcpy(dst, rq->servp, static_cast<size_t>(n));
        dst += n;
        size -= n;
        bytesRead += n;
        rq->servp += n;
        if (rq->servp >= rq->endbuf) {
            rq->servp = rq->buf;
        }
    }
    return bytesRead;
}

int ringqPutBlkMax(ringq_t *rq)
{
    int space;
    if (rq->servp > rq->endp) {
        space = static_cast<int>(rq->servp - rq->endp) - 1;
    } else {
        // One byte is held back because servp equal to endp has to mean empty; a full queue would
        // otherwise look the same.
        space = rq->buflen - static_cast<int>(rq->endp - rq->servp) - 1;
    }
    int toEnd = static_cast<int>(rq->endbuf - rq->endp);
    return space < toEnd ? space : toEnd;
}

int ringqGetBlkMax(ringq_t *rq)
{
    int len = ringqLen(rq);
    int toEnd = static_cast<int>(rq->endbuf - rq->servp);
    return len < toEnd ? len : toEnd;
}

void ringqPutBlkAdj(ringq_t *rq, int size)
{
    // A position outside the buffer cannot be used, so the queue is emptied and whatever it stored
    // is lost.
    if (!advance(rq, &rq->endp, size)) {
        error(__FILE__, __LINE__, ERROR_TYPE_LOG, "Bad end pointer");
        ringqFlush(rq);
    }
}

void ringqGetBlkAdj(ringq_t *rq, int size)
{
    if (!advance(rq, &rq->servp, size)) {
        error(__FILE__, __LINE__, ERROR_TYPE_LOG, "Bad serv pointer");
        ringqFlush(rq);
    }
}

void ringqFlush(ringq_t *rq)
{
    rq->servp = rq->endp = rq->buf;
    if (rq->servp) {
        *rq->servp = '\0';
    }
}
