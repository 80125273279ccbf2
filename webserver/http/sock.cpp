// Socket records and buffered I/O: creation and release of records, reading
// blocks and CR/LF-terminated lines through the input and line queues,
// writing and flushing through the output queue, and the accessors.
//
// Opening, accepting, polling and dispatching live in eventloop.cpp.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/balloc.h"
#include "runtime/handle.h"
#include "http/sock.h"

socket_t **socketList = nullptr;
int socketMax = 0;
int socketHighestFd = -1;
uint64_t socketPending[(SID_SLOT_MASK + 1) / 64];
uint64_t socketPendingWords[(SID_SLOT_MASK + 1) / 64 / 64];

namespace {

// The generation changes with every record, so a stale sid stops matching
// its slot's record. After 32768 records the generations repeat, so a stale
// id would have to outlive that many connections on the same slot to alias.
int socketGeneration = 0;

int newSid(int slot)
{
    socketGeneration = (socketGeneration + 1) & SID_GEN_MASK;
    return slot | (socketGeneration << SID_GEN_SHIFT);
}

// Resume from the poll once the peer makes room: the handler's own mask is
// kept and restored when the output has gone.
void awaitWritable(socket_t *sp)
{
    socketNoteStalled(sp);
    if (sp->saveMask < 0) {
        sp->saveMask = sp->handlerMask;
        socketRegisterInterest(sp, sp->handlerMask | SOCK_EV_WRITE);
    }
}

// Sends the queued output as far as the OS takes it. sendFlags carries
// MSG_MORE when more data follows at once (a file after its header), so
// that the header does not go out as a segment of its own.
int flushQueue(socket_t *sp, int sendFlags)
{
    if (sp->flags & SOCK_WRITE_FAILED) {
        errno = EPIPE;
        return -1;
    }
    if (!(sp->flags & SOCK_IS_BLOCKING))
        sp->flags |= SOCK_FLUSH_PENDING;
    socketNotePending(sp); // a TLS step may now wait for the other direction
    int len;
    while ((len = ringqGetBlkMax(&sp->outBuf)) > 0) {
        int n;
        if (sp->flags & SOCK_IS_DATAGRAM) {
            int err = 0;
            n = socketDoOutput(sp, reinterpret_cast<char *>(sp->outBuf.servp), len, &err);
            if (n < 0)
                errno = err;
        } else if (sp->tls != nullptr) {
            n = socketTlsSend(sp, reinterpret_cast<char *>(sp->outBuf.servp), len);
        } else {
            n = static_cast<int>(send(sp->sock, sp->outBuf.servp, len, MSG_NOSIGNAL | sendFlags));
            if (n == 0) {
                n = -1;
                errno = EWOULDBLOCK;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EWOULDBLOCK || errno == EAGAIN) {
                awaitWritable(sp);
                return 0;
            }
            return -1;
        }
        ringqGetBlkAdj(&sp->outBuf, n);
        if (sp->stalled && n > 0)
            socketNoteProgress(sp);
    }
    ringqFlush(&sp->outBuf);
    if (sp->saveMask >= 0) {
        socketRegisterInterest(sp, sp->saveMask);
        sp->saveMask = -1;
    }
    sp->flags &= ~SOCK_FLUSH_PENDING;
    if (sp->waitDue)
        socketSetWaiting(sp->sid, true);
    return 0;
}

// The queues' buffers, made when first needed. false: no memory.
bool haveInput(socket_t *sp)
{
    return sp->inBuf.buf != nullptr || ringqOpen(&sp->inBuf, SOCKET_BUFSIZ, SOCKET_BUFSIZ) == 0;
}

bool haveOutput(socket_t *sp)
{
    if (sp->outBuf.buf != nullptr)
        return true;
    int maxsize = sp->outBuf.maxsize; // a bound set before the first output
    if (ringqOpen(&sp->outBuf, SOCKET_BUFSIZ + 1, SOCKET_OUT_MAX) < 0)
        return false;
    if (maxsize > SOCKET_OUT_MAX)
        sp->outBuf.maxsize = maxsize;
    return true;
}

// Records of closed connections, with their input and output buffers while
// those are still of their first size, kept for the next connections: a
// server that takes one connection after another would otherwise make and
// release a record and two buffers for each. Few, since they hold memory
// that no connection uses, and blocks only while their arena is open.
constexpr int SPARE_SOCKETS = 4;
constexpr int FIRST_BUFFER = 2 * SOCKET_BUFSIZ; // what ringqOpen gives SOCKET_BUFSIZ
socket_t *spareSockets[SPARE_SOCKETS];
int spareSocketCount = 0;
int spareSocketArena = 0;

bool firstSize(const ringq_t *q)
{
    return q->buf != nullptr && q->buflen == FIRST_BUFFER && q->increment == FIRST_BUFFER;
}

// A zero-filled record, with empty buffers when a spare had them; null
// when out of memory.
socket_t *newRecord()
{
    if (spareSocketArena != bArena())
        spareSocketCount = 0;
    if (spareSocketCount == 0) {
        auto *sp = static_cast<socket_t *>(balloc(static_cast<int>(sizeof(socket_t))));
        if (sp != nullptr)
            std::memset(sp, 0, sizeof *sp);
        return sp;
    }
    socket_t *sp = spareSockets[--spareSocketCount];
    ringq_t in = sp->inBuf, out = sp->outBuf;
    std::memset(sp, 0, sizeof *sp);
    if (in.buf != nullptr) {
        sp->inBuf = in;
        sp->inBuf.maxsize = SOCKET_BUFSIZ;
        ringqFlush(&sp->inBuf);
    }
    if (out.buf != nullptr) {
        sp->outBuf = out;
        sp->outBuf.maxsize = SOCKET_OUT_MAX;
        ringqFlush(&sp->outBuf);
    }
    return sp;
}

// With no socket left the layer is closing: the spares go too, before the
// allocator's arena can go with the buffers they hold.
void dropSpareRecords()
{
    if (spareSocketArena == bArena()) {
        while (spareSocketCount > 0) {
            socket_t *sp = spareSockets[--spareSocketCount];
            ringqClose(&sp->inBuf);
            ringqClose(&sp->outBuf);
            bfree(sp);
        }
    }
    spareSocketCount = 0;
}

// Releases a record whose descriptor is closed: kept as a spare when there
// is room, with the buffers that are of their first size.
void releaseRecord(socket_t *sp)
{
    ringqClose(&sp->lineBuf);
    if (spareSocketArena != bArena()) {
        spareSocketCount = 0;
        spareSocketArena = bArena();
    }
    bool keep = spareSocketCount < SPARE_SOCKETS;
    if (!keep || !firstSize(&sp->inBuf))
        ringqClose(&sp->inBuf);
    if (!keep || !firstSize(&sp->outBuf))
        ringqClose(&sp->outBuf);
    if (!keep) {
        bfree(sp);
        return;
    }
    sp->sid = -1; // no id names it while it waits
    spareSockets[spareSocketCount++] = sp;
}

// One receive into the empty input queue: the bytes received; 0 when
// nothing came (errno 0 at the end of input, EWOULDBLOCK when nothing is
// there now); -1 on an error. A blocking socket waits for its bytes.
int fillInput(socket_t *sp)
{
    // Refilled only when empty, so the input queue never wraps.
    if (!haveInput(sp)) {
        errno = ENOMEM;
        return -1;
    }
    ringqFlush(&sp->inBuf);
    int room = ringqPutBlkMax(&sp->inBuf);
    if (room <= 0) {
        errno = EWOULDBLOCK;
        return 0;
    }
    for (;;) {
        int errCode = 0;
        int n = socketGetInput(sp->sid, reinterpret_cast<char *>(sp->inBuf.endp), room, &errCode);
        if (n > 0) {
            ringqPutBlkAdj(&sp->inBuf, n);
            return n;
        }
        if (n == 0) {
            errno = 0;
            return 0;
        }
        if (errCode == EINTR)
            continue;
        if (errCode == EWOULDBLOCK || errCode == EAGAIN) {
            if (sp->flags & SOCK_IS_BLOCKING)
                continue;
            ringqClose(&sp->inBuf); // idle: it holds no buffer
            errno = errCode;
            return 0;
        }
        errno = errCode;
        return -1;
    }
}

// Drops the CRs of [p, nl) in place; the length left. *bare: a CR stood
// anywhere but right before nl.
int dropCRs(unsigned char *p, unsigned char *nl, bool *bare)
{
    auto *cr = static_cast<unsigned char *>(std::memchr(p, '\r', static_cast<size_t>(nl - p)));
    *bare = cr != nullptr && cr + 1 != nl;
    if (cr == nullptr)
        return static_cast<int>(nl - p);
    unsigned char *op = cr;
    for (unsigned char *q = cr; q < nl; q++) {
        if (*q != '\r')
            *op++ = *q;
    }
    return static_cast<int>(op - p);
}

} // namespace

int socketAlloc(const char *host, int port, socketAccept_t accept, int flags)
{
    socket_t *sp = newRecord();
    if (sp == nullptr)
        return -1;
    int slot = hAllocEntry(reinterpret_cast<void ***>(&socketList), &socketMax, 0);
    if (slot < 0 || slot > SID_SLOT_MASK) {
        // Out of memory, or the id has no room for the slot: refuse
        // rather than alias.
        releaseRecord(sp);
        if (slot >= 0)
            socketMax = hFree(reinterpret_cast<void ***>(&socketList), slot);
        return -1;
    }
    socketList[slot] = sp;
    sp->sid = newSid(slot);
    sp->accept = accept;
    sp->port = port;
    sp->sock = -1;
    sp->saveMask = -1;
    sp->pollFd = -1;
    socketNotePending(sp);
    if (host != nullptr) // the record is zero-filled: the copy is terminated
        std::memcpy(sp->host, host, strnlen(host, sizeof sp->host - 1));
    sp->flags = flags & SOCK_CREATE_MASK;
    // The queues get their buffers when first used (the line queue when a
    // line first spans two reads), so that an idle connection holds little.
    return sp->sid;
}

void socketFree(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return;
    sp->handlerMask = 0;
    int fd = sp->sock;
    bool accepted = (sp->flags & SOCK_ACCEPTED) != 0;
    if (sp->tls != nullptr)
        socketTlsFree(sp);
    socketForgetPoll(sp);
    if (fd >= 0) {
        if (sp->flags & SOCK_IS_BLOCKING)
            socketSetBlock(sid, 0);
        // Send our FIN, then take what the peer still has in transit, so
        // that closing with unread input does not reset the connection
        // before the peer has read our answer. Bounded: a peer that keeps
        // sending cannot hold us here.
        if (shutdown(fd, SHUT_WR) >= 0) {
            char buf[1024];
            for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, 0) > 0; i++) {
            }
        }
        close(fd);
    }
    if (accepted)
        socketConnectionClosed(sp);
    int slot = sid & SID_SLOT_MASK;
    releaseRecord(sp);
    socketMax = hFree(reinterpret_cast<void ***>(&socketList), slot);
    if (socketMax == 0) {
        socketHighestFd = -1;
        dropSpareRecords();
    }
}

int socketReissue(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    sp->sid = newSid(sid & SID_SLOT_MASK);
    return sp->sid;
}

socket_t *socketPtrFailed()
{
    errno = EBADF;
    return nullptr;
}

int socketGetInput(int sid, char *buf, int size, int *errCode)
{
    *errCode = 0;
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    if (sp->flags & SOCK_AT_EOF)
        return 0;
    // What the receive finds (input, its end, a reset, a TLS step) is for
    // the loop to see.
    socketNotePending(sp);
    ssize_t n;
    if (sp->tls != nullptr) {
        n = socketTlsRecv(sp, buf, size, errCode);
        if (n < 0 && *errCode == ECONNRESET)
            sp->flags |= SOCK_PEER_RESET;
        return static_cast<int>(n);
    }
    if (sp->flags & SOCK_IS_DATAGRAM) {
        sockaddr_in from {};
        socklen_t fromlen = sizeof from;
        n = recvfrom(sp->sock, buf, size, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    } else {
        n = recv(sp->sock, buf, size, 0);
    }
    if (n < 0) {
        if (errno == ECONNRESET)
            sp->flags |= SOCK_PEER_RESET;
        *errCode = errno;
        return -1;
    }
    return static_cast<int>(n);
}

int socketRead(int sid, char *buf, int size)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    if (sp->flags & SOCK_AT_EOF)
        return 0;
    int bytesRead = 0;
    while (bytesRead < size) {
        int len = ringqLen(&sp->inBuf);
        if (len > 0) {
            if (len > size - bytesRead)
                len = size - bytesRead;
            bytesRead += ringqGetBlk(&sp->inBuf, buf + bytesRead, len);
            continue;
        }
        if ((sp->flags & SOCK_IS_BLOCKING) && bytesRead > 0)
            break;
        int n = fillInput(sp);
        if (n < 0)
            return -1;
        if (n == 0) {
            if (errno == 0 && bytesRead == 0)
                sp->flags |= SOCK_AT_EOF;
            return bytesRead;
        }
    }
    return bytesRead;
}

int socketGetLine(int sid, char **line)
{
    *line = nullptr;
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    ringq_t *lq = &sp->lineBuf;
    for (;;) {
        if (ringqLen(&sp->inBuf) == 0) {
            int n = (sp->flags & SOCK_AT_EOF) ? 0 : fillInput(sp);
            if (n < 0)
                return -1;
            if (n == 0) {
                if (!(sp->flags & SOCK_AT_EOF) && errno == 0)
                    sp->flags |= SOCK_AT_EOF;
                if (ringqLen(lq) > 0 && (sp->flags & SOCK_AT_EOF))
                    break; // the peer's last line ends with the input
                errno = (sp->flags & SOCK_AT_EOF) ? 0 : EWOULDBLOCK;
                return -1;
            }
        }
        // Scan the contiguous input (it never wraps) for the line end.
        unsigned char *p = sp->inBuf.servp;
        unsigned char *end = sp->inBuf.endp;
        if (ringqLen(lq) == 0) {
            // Usually the whole line is in the input: it is handed out
            // where it lies, its CRs squeezed out and a NUL on its end.
            auto *nl = static_cast<unsigned char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl != nullptr) {
                int limit = sp->lineLimit;
                bool fits = limit <= 0 || nl - p <= limit;
                if (!fits) {
                    int len = 0;
                    for (unsigned char *q = p; q < nl; q++)
                        len += *q != '\r' ? 1 : 0;
                    fits = len <= limit;
                }
                if (fits) {
                    bool bare;
                    int len = dropCRs(p, nl, &bare);
                    // A CR left open by an earlier read is bare unless this
                    // line feed follows it at once.
                    if ((sp->lineCrs & LINE_CR_BARE) || ((sp->lineCrs & LINE_CR_OPEN) && nl != p))
                        bare = true;
                    sp->lineCrs = bare ? LINE_LAST_BARE : 0;
                    p[len] = '\0';
                    sp->inBuf.servp = nl + 1; // before endp, which never wraps
                    *line = reinterpret_cast<char *>(p);
                    return len;
                }
            }
            // The line handed out last, if any, is done with.
            if (lq->buf != nullptr)
                ringqFlush(lq);
        }
        if (lq->buf == nullptr && ringqOpen(lq, SOCKET_BUFSIZ, -1) < 0) {
            errno = ENOMEM;
            return -1;
        }
        bool complete = false;
        while (p < end) {
            unsigned char c = *p++;
            if (c == '\n') {
                complete = true;
                break;
            }
            if (c == '\r') {
                if (sp->lineCrs & LINE_CR_OPEN)
                    sp->lineCrs |= LINE_CR_BARE;
                sp->lineCrs |= LINE_CR_OPEN;
                continue;
            }
            if (sp->lineCrs & LINE_CR_OPEN)
                sp->lineCrs = (sp->lineCrs & ~LINE_CR_OPEN) | LINE_CR_BARE;
            if (sp->lineLimit > 0 && ringqLen(lq) >= sp->lineLimit) {
                ringqGetBlkAdj(&sp->inBuf, static_cast<int>(p - 1 - sp->inBuf.servp));
                errno = EMSGSIZE;
                return -1;
            }
            (void)ringqPutc(lq, c); // out of memory: the byte is lost
        }
        ringqGetBlkAdj(&sp->inBuf, static_cast<int>(p - sp->inBuf.servp));
        if (complete)
            break;
    }
    // The line collected over several reads: handed out from the line
    // queue, which counts as empty again but keeps the bytes until the
    // next line is collected.
    int len = ringqLen(lq);
    sp->lineCrs = (sp->lineCrs & LINE_CR_BARE) ? LINE_LAST_BARE : 0;
    ringqAddNull(lq);
    *line = reinterpret_cast<char *>(lq->servp);
    ringqGetBlkAdj(lq, len);
    return len;
}

bool socketLineHadBareCr(int sid)
{
    socket_t *sp = socketPtr(sid);
    return sp != nullptr && (sp->lineCrs & LINE_LAST_BARE) != 0;
}

int socketGets(int sid, char **buf)
{
    char *line;
    int len = socketGetLine(sid, &line);
    *buf = nullptr;
    if (len > 0) {
        char *copy = static_cast<char *>(balloc(len + 1));
        if (copy == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(copy, line, static_cast<size_t>(len) + 1);
        *buf = copy;
    }
    return len;
}

int socketWriteQueued(int sid, const char *buf, int count)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    if (sp->flags & SOCK_WRITE_FAILED) {
        errno = EPIPE;
        return -1;
    }
    if (!haveOutput(sp)) {
        errno = ENOMEM;
        return -1;
    }
    int written = 0;
    while (written < count) {
        // Appends what fits, growing the queue up to its bound.
        int n = ringqPutBlk(&sp->outBuf, buf + written, count - written);
        written += n;
        if (written >= count)
            break;
        if (flushQueue(sp, 0) < 0)
            return -1;
        if (ringqPutBlkMax(&sp->outBuf) <= 0 && !(sp->flags & SOCK_IS_BLOCKING))
            return written;
    }
    return written;
}

int socketWriteNow(int sid, const char *buf, int count, bool last)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    // Datagrams, TLS and blocking sockets take the queue's own way; queued
    // bytes must go first.
    if (count <= 0 || sp->sock < 0 || sp->tls != nullptr || ringqLen(&sp->outBuf) > 0 ||
        (sp->flags & (SOCK_WRITE_FAILED | SOCK_IS_DATAGRAM | SOCK_IS_BLOCKING)))
        return socketWrite(sid, buf, count);
    int n;
    do {
        n = static_cast<int>(send(sp->sock, buf, static_cast<size_t>(count),
                                  MSG_NOSIGNAL | (last ? MSG_MORE : 0)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EWOULDBLOCK && errno != EAGAIN)
            return socketWrite(sid, buf, count); // the flush meets the error as usual
        n = 0;
    }
    if (n >= count)
        return count;
    int rest = socketWrite(sid, buf + n, count - n);
    if (rest < 0)
        return n > 0 ? n : -1;
    return n + rest;
}

int socketWriteString(int sid, const char *buf)
{
    return socketWrite(sid, buf, static_cast<int>(std::strlen(buf)));
}

int socketFlush(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    return flushQueue(sp, 0);
}

int socketFlushLast(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    return flushQueue(sp, MSG_MORE);
}

long socketSendFile(int sid, int fd, off_t *offset, long count)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    if (count > 0 && count <= SOCKET_COPY_MAX && !(sp->flags & SOCK_IS_DATAGRAM)) {
        if (sp->flags & SOCK_WRITE_FAILED) {
            errno = EPIPE;
            return -1;
        }
        // A small piece is read behind the queued output and goes out with
        // it at the next flush, usually the closing one, whose segment then
        // carries the FIN too: one copy in place of a splice, and one
        // segment fewer. A queue at its bound takes the sendfile path.
        if (!haveOutput(sp)) {
            errno = ENOMEM;
            return -1;
        }
        char buf[SOCKET_COPY_MAX];
        ssize_t n;
        do {
            n = pread(fd, buf, static_cast<size_t>(count), *offset);
        } while (n < 0 && errno == EINTR);
        if (n == 0)
            return 0;
        if (n > 0) {
            int queued = ringqPutBlk(&sp->outBuf, buf, static_cast<int>(n));
            if (queued > 0) {
                *offset += queued;
                return queued;
            }
        }
    }
    // An answer that leaves the connection open has no FIN to wait for: the
    // header's MSG_MORE puts it in the file's first segment, and one pass
    // of sendfile (a pipe's 64 KiB) holds all but its last. Past that its
    // passes end in short segments.
    bool uncorked = (sp->flags & SOCK_ANSWER_KEPT) && count <= 65536;
    if (count > 0 && !(sp->flags & SOCK_CORKED) && !uncorked && sp->tls == nullptr) {
        // Full segments only from here to the close, whose FIN then goes
        // in the file's last segment rather than one of its own.
        int one = 1;
        if (setsockopt(sp->sock, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0)
            sp->flags |= SOCK_CORKED;
    }
    if (ringqLen(&sp->outBuf) > 0) {
        if (flushQueue(sp, count > 0 ? MSG_MORE : 0) < 0)
            return -1;
        if (ringqLen(&sp->outBuf) > 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
    if (count <= 0)
        return 0;
    if (sp->tls != nullptr) {
        socketNotePending(sp);
        long n = socketTlsSendFile(sp, fd, offset, count);
        if (n > 0 && sp->stalled)
            socketNoteProgress(sp);
        if (n < 0 && errno == EWOULDBLOCK) {
            awaitWritable(sp);
            sp->flags |= SOCK_FLUSH_PENDING;
        }
        return n;
    }
    for (;;) {
        ssize_t n = sendfile(sp->sock, fd, offset, static_cast<size_t>(count));
        // A file the connection does not take in one call goes on corked,
        // as on a closing connection: its pieces would each end in a
        // short segment otherwise.
        if (n < count && (sp->flags & SOCK_ANSWER_KEPT) && (n >= 0 || errno == EAGAIN))
            sp->flags &= ~SOCK_ANSWER_KEPT;
        if (n > 0 && sp->stalled)
            socketNoteProgress(sp);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
            awaitWritable(sp);
            sp->flags |= SOCK_FLUSH_PENDING;
            errno = EWOULDBLOCK;
        }
        return -1;
    }
}

void socketEndResponse(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr || sp->sock < 0 || (sp->flags & SOCK_IS_DATAGRAM))
        return;
    int zero = 0, one = 1;
    sp->flags &= ~SOCK_ANSWER_KEPT;
    if (sp->flags & SOCK_CORKED) {
        (void)setsockopt(sp->sock, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
        sp->flags &= ~SOCK_CORKED;
    }
    if (!(sp->flags & SOCK_NODELAY)) {
        (void)setsockopt(sp->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sp->flags |= SOCK_NODELAY;
    }
}

void socketSetAnswerKept(int sid, bool kept)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return;
    if (kept)
        sp->flags |= SOCK_ANSWER_KEPT;
    else
        sp->flags &= ~SOCK_ANSWER_KEPT;
}

int socketDoOutput(socket_t *sp, const char *buf, int toWrite, int *errCode)
{
    *errCode = 0;
    ssize_t n;
    if (sp->flags & SOCK_IS_BROADCAST) {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sp->port));
        to.sin_addr.s_addr = INADDR_BROADCAST;
        n = sendto(sp->sock, buf, toWrite, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else if (sp->flags & SOCK_IS_DATAGRAM) {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sp->port));
        to.sin_addr.s_addr = inet_addr(sp->host);
        n = sendto(sp->sock, buf, toWrite, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else if (sp->tls != nullptr) {
        socketNotePending(sp);
        n = socketTlsSend(sp, buf, toWrite);
    } else {
        n = send(sp->sock, buf, toWrite, MSG_NOSIGNAL);
    }
    if (n < 0) {
        *errCode = errno;
        return -1;
    }
    if (n == 0 && toWrite > 0) {
        *errCode = EWOULDBLOCK;
        return -1;
    }
    return static_cast<int>(n);
}

int socketInputBuffered(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr || (sp->flags & SOCK_AT_EOF))
        return -1;
    return ringqLen(&sp->lineBuf) + ringqLen(&sp->inBuf);
}

int socketEof(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    return (sp->flags & SOCK_AT_EOF) ? 1 : 0;
}

int socketCanWrite(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    if (sp->outBuf.buf == nullptr)
        return SOCKET_BUFSIZ; // what the queue takes when it is made
    return sp->outBuf.buflen - 1 - ringqLen(&sp->outBuf);
}

int socketOutputBuffered(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    return ringqLen(&sp->outBuf);
}

void socketSetBufferSize(int sid, int in, int line, int out)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return;
    if (in >= 0) {
        ringqClose(&sp->inBuf);
        (void)ringqOpen(&sp->inBuf, in + 1, in + 1);
    }
    if (line >= 0) {
        ringqClose(&sp->lineBuf);
        (void)ringqOpen(&sp->lineBuf, line + 1, line + 1);
    }
    if (out >= 0) {
        ringqClose(&sp->outBuf);
        (void)ringqOpen(&sp->outBuf, out + 1, out + 1);
    }
}

void socketSetLineLimit(int sid, int limit)
{
    socket_t *sp = socketPtr(sid);
    if (sp != nullptr)
        sp->lineLimit = limit > 0 ? limit : 0;
}

void socketSetOutputLimit(int sid, int bytes)
{
    socket_t *sp = socketPtr(sid);
    if (sp != nullptr)
        sp->outBuf.maxsize = bytes > SOCKET_OUT_MAX ? bytes : SOCKET_OUT_MAX;
}

// While a flush waits for writability the new mask is what it restores.
void socketCreateHandler(int sid, int mask, socketHandler_t handler, intptr_t data)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return;
    sp->handler = handler;
    sp->handler_data = data;
    if (sp->saveMask >= 0) {
        sp->saveMask = mask;
        mask |= SOCK_EV_WRITE;
    }
    socketRegisterInterest(sp, mask);
}

void socketDeleteHandler(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return;
    sp->handler = nullptr;
    if (sp->saveMask >= 0) {
        sp->saveMask = 0;
        socketRegisterInterest(sp, SOCK_EV_WRITE);
        return;
    }
    socketRegisterInterest(sp, 0);
}

void socketRegisterInterest(socket_t *sp, int mask)
{
    sp->handlerMask = mask;
    socketNotePending(sp);
}

int socketSetBlock(int sid, int on)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return 0;
    int old = sp->flags & SOCK_IS_BLOCKING;
    if (on)
        sp->flags |= SOCK_IS_BLOCKING;
    else
        sp->flags &= ~SOCK_IS_BLOCKING;
    if (sp->sock >= 0) {
        int fl = fcntl(sp->sock, F_GETFL);
        if (fl >= 0) {
            int want = on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
            if (want != fl)
                (void)fcntl(sp->sock, F_SETFL, want);
        }
    }
    return old;
}

int socketGetBlock(int sid)
{
    socket_t *sp = socketPtr(sid);
    return sp == nullptr ? 0 : (sp->flags & SOCK_IS_BLOCKING);
}

int socketGetMode(int sid)
{
    socket_t *sp = socketPtr(sid);
    return sp == nullptr ? 0 : sp->flags;
}

void socketSetMode(int sid, int mode)
{
    socket_t *sp = socketPtr(sid);
    if (sp != nullptr) {
        sp->flags = mode;
        socketNotePending(sp);
    }
}

int socketGetPort(int sid)
{
    socket_t *sp = socketPtr(sid);
    return sp == nullptr ? -1 : sp->port;
}

int socketGetHandle(int sid)
{
    socket_t *sp = socketPtr(sid);
    return sp == nullptr ? -1 : sp->sock;
}

int socketGetError()
{
    return errno;
}

