// Ring queues: growable circular byte buffers embedded in their owners
// (socket input, output and line queues, request header text, lexer text and
// token).
//
// One byte always stays free, so a queue holds at most buflen - 1 bytes, and
// a 0 byte can sit at the write position without touching stored data. The
// queue grows by an increment that quadruples each time, checked against
// maxsize before growing (so one step may pass it).
#pragma once

#include <cstring>

struct ringq_t {
    unsigned char *buf;     // start of the buffer (a block); null when none
    unsigned char *servp;   // read position
    unsigned char *endp;    // write position
    unsigned char *endbuf;  // buf + buflen
    int buflen;
    int maxsize;            // growth limit; negative means none
    int increment;          // what the next growth adds to buflen
};

// Buffer of the smallest power of two above increment (at least 16); both
// buflen and increment get that size. 0, or -1 with buf null.
int ringqOpen(ringq_t *rq, int increment, int maxsize);
// Releases the buffer; a null queue or one without buffer is harmless.
void ringqClose(ringq_t *rq);
// Bytes stored. Inline: the socket and request code ask it at every step.
inline int ringqLen(ringq_t *rq)
{
    if (rq->servp > rq->endp) {
        return static_cast<int>(rq->endp - rq->servp) + rq->buflen;
    }
    return static_cast<int>(rq->endp - rq->servp);
}

// Next byte as a signed 8-bit value widened to int, or -1 when empty (0xFF
// reads as -1 too: test ringqLen first when that matters).
int ringqGetc(ringq_t *rq);
// Append one byte (no terminator). 0, or -1 when full and unable to grow.
int ringqPutc(ringq_t *rq, int c);
// Put one byte in front of the read position. 0 or -1.
int ringqInsertc(ringq_t *rq, int c);
// Append str without its terminator, then write an uncounted 0 byte.
// Returns the bytes appended.
int ringqPutStr(ringq_t *rq, const char *str);
// Write an uncounted 0 byte at the write position.
void ringqAddNull(ringq_t *rq);

// ringqPutBlk when the bytes do not fit in place: grows the queue as needed.
int ringqPutBlkGrow(ringq_t *rq, const void *buf, int size);
// Append size bytes, growing as needed; returns the bytes appended. In line
// for the commonest case, a page's many small pieces of output:
// ringqPutInPlace appends them when they fit before the read position (one
// byte left free) or before the buffer's end, so the write position needs
// no wrap, and says whether it did.
inline bool ringqPutInPlace(ringq_t *rq, const void *buf, int size)
{
    unsigned char *end = rq->endp;
    if (size > 0 && end != nullptr && (rq->servp > end ? rq->servp : rq->endbuf) - end > size) {
        std::memcpy(end, buf, static_cast<size_t>(size));
        rq->endp = end + size;
        return true;
    }
    return false;
}
inline int ringqPutBlk(ringq_t *rq, const void *buf, int size)
{
    return ringqPutInPlace(rq, buf, size) ? size : ringqPutBlkGrow(rq, buf, size);
}
// Remove up to size bytes into buf; returns the bytes removed.
int ringqGetBlk(ringq_t *rq, void *buf, int size);

// In-place I/O: room (data) in one contiguous piece at endp (servp), and the
// matching adjustments after the caller wrote (consumed) that many bytes.
int ringqPutBlkMax(ringq_t *rq);
int ringqGetBlkMax(ringq_t *rq);
void ringqPutBlkAdj(ringq_t *rq, int size);
void ringqGetBlkAdj(ringq_t *rq, int size);

// Empty the queue, keeping its buffer.
void ringqFlush(ringq_t *rq);
