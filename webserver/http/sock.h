// Socket layer: socket records over non-blocking BSD sockets, each with an
// input, an output and a line queue, named by a socket id (sid); listening,
// accepting and connecting; one poll over all sockets per pass and the
// dispatch of its events to per-socket handlers.
//
// A sid carries the record's slot in its low 16 bits and a generation in the
// bits above, so an id kept after its socket was released (for example by
// the poll, after a peer reset) never names the connection that reuses the
// slot: every operation on it gets the bad-sid result.
//
// The loop waits in epoll(7), level-triggered, so that a pass costs what
// the ready sockets cost, not what the idle ones do: a socket is looked at
// only when its state changed (it was created, its interest changed, it did
// I/O, the kernel reported it) and it is then kept in the interest list as
// its handler mask says. Ready sockets are still processed in slot order.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "runtime/ringq.h"

// Mode bits (socket_t::flags). Only SOCK_CREATE_MASK may be passed in.
constexpr int SOCK_AT_EOF = 0x001;        // a receive returned 0 bytes
constexpr int SOCK_IS_BROADCAST = 0x004;  // datagram socket to the broadcast address
constexpr int SOCK_FLUSH_PENDING = 0x010; // a non-blocking flush left output queued
constexpr int SOCK_IS_DATAGRAM = 0x020;
constexpr int SOCK_IS_BLOCKING = 0x080;
constexpr int SOCK_IS_LISTENER = 0x100;
constexpr int SOCK_PEER_RESET = 0x400;    // a receive failed with ECONNRESET
constexpr int SOCK_CLOSING = 0x1000;      // owner gone; closes once its output is sent
constexpr int SOCK_WRITE_FAILED = 0x2000; // output abandoned: the peer stopped reading
constexpr int SOCK_CORKED = 0x4000;       // TCP_CORK set: partial segments wait for the close
constexpr int SOCK_ACCEPTED = 0x8000;     // an accepted connection: counts against the cap
// TLS (socktls.cpp): the record layer needs the other direction first, and
// the session failed (no close_notify may be sent on it).
constexpr int SOCK_TLS_READ_WANTS_WRITE = 0x10000;
constexpr int SOCK_TLS_WRITE_WANTS_READ = 0x20000;
constexpr int SOCK_TLS_FAILED = 0x40000;
constexpr int SOCK_NODELAY = 0x80000;     // TCP_NODELAY set: carries several answers
constexpr int SOCK_ANSWER_KEPT = 0x100000; // the answer being sent leaves the connection open
constexpr int SOCK_ADDR_COUNTED = 0x200000; // counted against its address's cap
constexpr int SOCK_CREATE_MASK = SOCK_IS_BROADCAST | SOCK_IS_DATAGRAM | SOCK_IS_BLOCKING |
                                 SOCK_IS_LISTENER;
static_assert(SOCK_CREATE_MASK == 0x1A4);

// Layout of a sid: slot | generation << SID_GEN_SHIFT.
constexpr int SID_SLOT_MASK = 0xFFFF;
constexpr int SID_GEN_SHIFT = 16;
constexpr int SID_GEN_MASK = 0x7FFF;

// How the CRs of a line lay (socket_t::lineCrs). Every CR is dropped from a
// line; one right before its line feed ends the line, any other is bare.
constexpr int LINE_CR_OPEN = 1;  // the collected part ends with a CR
constexpr int LINE_CR_BARE = 2;  // the collected part holds a bare CR
constexpr int LINE_LAST_BARE = 4; // the line handed out last held a bare CR

// Event bits.
constexpr int SOCK_EV_READ = 2;   // readable, or input already buffered
constexpr int SOCK_EV_WRITE = 4;  // writable
constexpr int SOCK_EV_EXCEPT = 8; // exceptional condition

// The key a client address is counted by: an IPv4 address whole, an IPv6
// one by its /64 prefix (one site, or one attacker, holds a whole /64).
// An IPv4-mapped IPv6 address counts as its IPv4 address.
struct socketAddrKey {
    uint64_t bits;  // IPv4: the address; IPv6: its first 64 bits (network order as a number)
    int family;     // AF_INET or AF_INET6; 0: no key
    bool operator==(const socketAddrKey &) const = default;
};

// Handler data is pointer-wide so that it can carry a record's address.
typedef void (*socketHandler_t)(int sid, int mask, intptr_t data);
// A negative result rejects the new connection.
typedef int (*socketAccept_t)(int sid, char *ipaddr, int port, int listenSid);

struct socket_t {
    char host[64];          // host text given at creation (at most 63 characters)
    ringq_t inBuf;          // received, not yet consumed (never wraps)
    ringq_t outBuf;         // written, not yet sent
    ringq_t lineBuf;        // the partial line of socketGets
    socketAccept_t accept;  // listener: called for each new connection
    socketHandler_t handler;
    intptr_t handler_data;
    int handlerMask;        // events the handler wants
    int sid;
    int port;
    int flags;
    int sock;               // OS descriptor, -1 while none
    int currentEvents;      // found by the poll, not yet delivered
    int saveMask;           // handlerMask saved while a flush waits; -1 if none
    int lineLimit;          // longest line socketGets collects; 0: no limit
    int lineCrs;            // LINE_*: the CRs of the line being collected
    long long closeBy;      // SOCK_CLOSING: monotonic ms after which it is dropped
    int closeMs;            // SOCK_CLOSING: how long it may go without sending
    void *tls;              // the TLS session (SSL) reads and writes go through; null: plain
    int pollFd;             // descriptor in the epoll set; -1: none, -2: epoll refused it
    int pollEvents;         // the epoll events it is registered for
    // Accepted connections (sockslot.cpp): the client's key, and the links
    // of the two lists of connections that may be closed to make room.
    socketAddrKey peerKey;
    socket_t *waitPrev, *waitNext;   // waiting for its client's request
    socket_t *stallPrev, *stallNext; // its output taken by no one
    long long waitSince;             // ms: in the waiting list since
    long long stallSince;            // ms: the peer last took output
    long long stallSent;             // the bytes the kernel had sent then; -1: unknown
    bool waiting, stalled;
    bool waitDue;                    // waits once its queued output has gone
};

// Queue sizes. The input queue never grows. The output queue starts at 2 KB
// and grows to about 44 KB, so a response is usually queued whole and the
// loop never waits for a slow reader; the bound keeps one client's memory
// small.
constexpr int SOCKET_BUFSIZ = 1024;
constexpr int SOCKET_OUT_MAX = 16384;
// Largest piece of a file socketSendFile copies into the output queue
// rather than splicing: below this a copy costs less than sendfile.
constexpr int SOCKET_COPY_MAX = 4096;

// Process-wide state.
extern socket_t **socketList;
extern int socketMax;       // one past the highest slot in use
// Highest OS descriptor given to a record while any record exists, -1 if
// none: a bound, not kept exact as records go (finding the new highest on
// every close would scan every socket).
extern int socketHighestFd;

// Slots the loop must look at on its next pass (one bit each): a socket
// whose state changed since the loop last found it quiet. A second level
// marks the words that may hold such bits, so that a walk skips thousands
// of quiet connections 4096 at a time.
extern uint64_t socketPending[(SID_SLOT_MASK + 1) / 64];
extern uint64_t socketPendingWords[(SID_SLOT_MASK + 1) / 64 / 64];
inline void socketNotePending(const socket_t *sp)
{
    int slot = sp->sid & SID_SLOT_MASK;
    socketPending[slot >> 6] |= uint64_t {1} << (slot & 63);
    socketPendingWords[slot >> 12] |= uint64_t {1} << ((slot >> 6) & 63);
}
// Takes the socket out of the epoll set, before its descriptor is closed.
void socketForgetPoll(socket_t *sp);

// ---- Records and buffered I/O ---------------------------------------------

// New record (no descriptor attached yet); its sid, or -1.
int socketAlloc(const char *host, int port, socketAccept_t accept, int flags);
// Closes the descriptor (after sending a FIN and draining what is in
// transit) and releases the record.
void socketFree(int sid);
// The record, or null with errno EBADF (negative, unknown, freed or stale).
// Inline: nearly every socket call starts here. No record has a negative
// sid, so the last test also turns those away.
socket_t *socketPtrFailed();
inline socket_t *socketPtr(int sid)
{
    int slot = sid & SID_SLOT_MASK;
    if (slot < socketMax) {
        socket_t *sp = socketList[slot];
        if (sp != nullptr && sp->sid == sid)
            return sp;
    }
    return socketPtrFailed();
}

// Up to size bytes: buffered input first, then the OS. 0 at end of input
// or when nothing is available; -1 on error.
int socketRead(int sid, char *buf, int size);
// A complete line without CR/LF in a new block (null for an empty line):
// its length, or -1. On -1 errno tells why: EWOULDBLOCK when the line is
// not complete yet (the part read stays collected), EMSGSIZE when it
// reached the socket's line limit, anything else an error.
int socketGets(int sid, char **buf);
// As socketGets, without a copy: *line is the line, NUL-terminated, where
// it lies in the socket's queues ("" for an empty line). It stays valid
// until the next read from the socket.
int socketGetLine(int sid, char **line);
// Whether the line socketGets or socketGetLine handed out last held a CR
// that was not right before its line feed (the line itself no longer shows
// it). A reader that must see lines as every other reader does refuses it.
bool socketLineHadBareCr(int sid);
// Queues bytes for sending; the count accepted (fewer when the queue is
// full and the peer slow), or -1. In line when they fit in the queue as it
// is; socketWriteQueued takes the rest of the cases.
int socketWriteQueued(int sid, const char *buf, int count);
inline int socketWrite(int sid, const char *buf, int count)
{
    socket_t *sp = socketPtr(sid);
    if (sp != nullptr && !(sp->flags & SOCK_WRITE_FAILED) &&
        ringqPutInPlace(&sp->outBuf, buf, count))
        return count;
    return socketWriteQueued(sid, buf, count);
}
int socketWriteString(int sid, const char *buf);
// As socketWrite, but when nothing is queued the bytes go to the OS at once
// from buf, and only what it does not take now is queued: a whole answer
// in one piece is not first copied into the queue. last: nothing follows
// before the connection is shut down (as socketFlushLast).
int socketWriteNow(int sid, const char *buf, int count, bool last);
// Sends what is queued as far as the OS takes it; what is left goes out
// when the socket becomes writable. 0, or -1 on error.
int socketFlush(int sid);
// As socketFlush, for the last output before the connection is shut down
// at once: the kernel may hold a final partial segment (MSG_MORE) so that
// the FIN goes out in it. Output the OS does not take now goes out with
// plain flushes, which push what was held.
int socketFlushLast(int sid);
// Sends queued output and then up to count bytes of the file fd from
// *offset (advanced), without copying through the queue; a piece of at
// most SOCKET_COPY_MAX bytes is instead read into the output queue behind
// what is queued and goes with it at the next flush. The bytes of the file
// sent or queued, 0 at the end of the file, or -1: with errno EWOULDBLOCK
// when the socket cannot take more now (write interest is then
// registered), otherwise an error.
long socketSendFile(int sid, int fd, off_t *offset, long count);
// An answer on a connection that carries further requests is complete:
// what socketSendFile held back for full segments goes out now, and later
// small answers are not delayed behind unacknowledged ones.
void socketEndResponse(int sid);
// The answer about to be sent is not the connection's last (until
// socketEndResponse): no FIN follows it, so a file goes without TCP_CORK,
// its header held with MSG_MORE alone.
void socketSetAnswerKept(int sid, bool kept);

// Bytes waiting in the line and input queues; -1 at end of input or for a
// bad sid.
int socketInputBuffered(int sid);
int socketEof(int sid);
// Free space of the output queue at its current size; -1 for a bad sid.
int socketCanWrite(int sid);
// Bytes queued for sending; -1 for a bad sid.
int socketOutputBuffered(int sid);
// Replaces each named queue (negative size: left alone) by an empty one.
void socketSetBufferSize(int sid, int in, int line, int out);
// Longest line socketGets collects before it fails with EMSGSIZE (0: none).
void socketSetLineLimit(int sid, int limit);
// Lets the output queue grow to about bytes (never below its usual bound),
// for output that is queued faster than the peer takes it.
void socketSetOutputLimit(int sid, int bytes);

void socketCreateHandler(int sid, int mask, socketHandler_t handler, intptr_t data);
void socketDeleteHandler(int sid);
void socketRegisterInterest(socket_t *sp, int mask);

// Returns the previous SOCK_IS_BLOCKING bit (0 for a bad sid).
int socketSetBlock(int sid, int on);
int socketGetBlock(int sid);
int socketGetMode(int sid);
void socketSetMode(int sid, int mode);
int socketGetPort(int sid);
int socketGetHandle(int sid);
int socketGetError();

// Low level: one receive (0 at end of input) or one send; -1 with *errCode.
int socketGetInput(int sid, char *buf, int size, int *errCode);
int socketDoOutput(socket_t *sp, const char *buf, int toWrite, int *errCode);
// Gives the record a new id (its old one turns stale) and returns it.
int socketReissue(int sid);

// The monotonic clock in milliseconds, for the loop's deadlines (closing, accept retry).
long long socketNowMs();

// ---- Connections, polling and dispatch -------------------------------------

// The first open empties the socket list. Always 0.
int socketOpen();
// Most accepted connections open at once (closing ones included); while
// they are open, or while accept finds no descriptor free, the listeners
// leave the poll. <= 0: derived from the descriptor limit by socketOpen,
// below it, so that documents and CGI files still find descriptors.
void socketSetMaxConnections(int n);
int socketGetMaxConnections();
// Called by socketFree for an accepted connection, before its record goes.
void socketConnectionClosed(socket_t *sp);
// When accept finds no descriptor free, reclaim() may close descriptors
// kept only to save work later (how many it closed); accept then tries
// again before the listeners leave the poll. Null: none.
void socketSetDescriptorReclaim(int (*reclaim)());
// The last close closes every socket, highest sid first.
void socketClose();
// A listener (host null) or a client connection; its sid, or -1.
int socketOpenConnection(const char *host, int port, socketAccept_t accept, int flags);
// The address later listeners bind: a numeric IPv4 or IPv6 address (an IPv6
// listener takes IPv6 only, so peers never show up as "::ffff:" addresses);
// null for every IPv4 address, the initial state. 0, or -1 when the text is
// no address.
int socketSetListenAddress(const char *addr);
// socketFree for a valid sid, nothing otherwise.
void socketCloseConnection(int sid);
// Closes the connection once its queued output has been sent, from the
// event loop, so that nothing waits for the peer; a peer that takes
// nothing of it for ms is dropped. The sid is no longer valid for its owner.
void socketCloseWhenSent(int sid, int ms);

// 1 when a socket (sid -1: any) is ready to be processed without waiting.
int socketReady(int sid);
// Polls the sockets (sid -1: all) for up to timeout ms; the poll result.
int socketSelect(int sid, int timeout);
// Dispatches the events of ready sockets (sid -1: all).
void socketProcess(int sid);

// Not used by the agent; kept as part of the socket layer's interface.
int socketWaitForEvent(socket_t *sp, int mask, int *errCode);
int socketDontBlock();
int socketSockBuffered(int sock);

// ---- Connection slots (sockslot.cpp) ---------------------------------------
// Two defences keep slow clients from taking every connection: a cap on the
// connections one address key holds, and, when the open connections reach
// nine tenths of the cap on all of them, closing the oldest connections
// that wait for their client to make room for the new one. A connection
// waits when its owner says so (a request not read whole yet, a kept
// connection between requests) or when its peer has taken none of its
// queued output for SOCKET_STALL_MS: the kernel's count of the bytes it
// sent into the peer's window says so, not the loop's last write, which a
// large send buffer makes rare. Accept and close cost O(1): a hash of keys to counts,
// and lists in the order connections began to wait.

constexpr int SOCKET_PER_ADDRESS_DEFAULT = 32;
// Short, because room is made one slot per stalled connection: a new client
// queued behind a crowd of fresh non-readers waits about this long for
// each slot's worth of them.
constexpr int SOCKET_STALL_MS = 250;

// The counting key of an address (false, key family 0: not IPv4 or IPv6).
bool socketAddrKeyOf(const sockaddr *sa, socketAddrKey *key);
// As socketAddrKeyOf, of a numeric address text ("10.0.0.1", "2001:db8::1").
bool socketAddrKeyParse(const char *text, socketAddrKey *key);

// Most connections open at once from one address key (0: no cap). Over
// it, a new connection is closed at once after the accept, unread.
void socketSetMaxPerAddress(int n);
int socketGetMaxPerAddress();
// Connections now counted against key (0 while no cap is set).
int socketAddressCount(const socketAddrKey &key);

// The owner's word: the connection waits for its client (true: it joins
// the waiting list at its end, once its queued output has gone, so that
// making room never cuts an answer; false: it leaves it).
void socketSetWaiting(int sid, bool waiting);
// Called for a waiting connection chosen to make room: the owner ends its
// use of sid (the layer closes the socket afterwards in any case).
void socketSetEvictHandler(void (*evict)(int sid, intptr_t data));
// Connections closed so far to make room.
long socketEvictions();
// Whether the kernel went on sending a connection's output since the loop
// last could write to it, or since the last call: a reader slower than the
// send buffer is large takes its answer without the loop seeing progress.
bool socketOutputTaken(int sid);

// Inside the layer. The peer took nothing / took some output.
void socketNoteStalled(socket_t *sp);
void socketNoteProgress(socket_t *sp);
// Counts a new connection against its key: 1 counted, 0 taken uncounted
// (no cap, or no memory for the key), -1 refused (the key is at its cap).
int socketSlotTake(const socketAddrKey &key);
// The connection's record takes what socketSlotTake gave (its result).
void socketSlotAttach(socket_t *sp, const socketAddrKey &key, int taken);
// Gives back what socketSlotTake counted, when no record came of it.
void socketSlotGiveBack(const socketAddrKey &key);
// Undoes what the slot bookkeeping holds of a connection that closes.
void socketSlotRelease(socket_t *sp);
// The monotonic ms when a waiting connection may be closed (now or
// earlier: one may now), or -1 when none waits. Stalled connections whose
// peer has taken output meanwhile go to the end of their list first.
long long socketEvictableAt();
// Closes the connection that has waited longest, if one may go now.
bool socketEvictOldest();
// Empties the bookkeeping (the layer's last close).
void socketSlotsReset();

// ---- TLS on a connection (socktls.cpp) --------------------------------------
// A connection with a TLS session reads and writes through it; everything
// above the socket layer sees plain bytes. Each call does what the record
// layer can do now and never waits: a step that needs the other direction
// (a handshake message to send while reading, a record to receive while
// writing) sets SOCK_TLS_*_WANTS_* so that the poll waits for that instead.

// Gives the accepted connection a server session of ctx (an SSL_CTX); 0 or -1.
int socketTlsAttach(int sid, void *ctx);
// 1 when the connection carries TLS.
int socketIsTls(int sid);
// As recv: bytes, 0 at the end of input, -1 with *errCode (EWOULDBLOCK: not now).
int socketTlsRecv(socket_t *sp, char *buf, int size, int *errCode);
// As send: bytes taken, or -1 with errno (EWOULDBLOCK: not now).
int socketTlsSend(socket_t *sp, const char *buf, int len);
// Decrypted bytes waiting in the session: input a read makes progress on.
int socketTlsPending(socket_t *sp);
// The file through kernel TLS where it is on; -1 with errno EINVAL when it
// is not (the caller then copies through socketWrite), EWOULDBLOCK when
// the connection cannot take more now.
long socketTlsSendFile(socket_t *sp, int fd, off_t *offset, long count);
// Sends close_notify if the connection takes it now, and frees the session.
void socketTlsFree(socket_t *sp);

// Watches a descriptor that is not a socket (a FIFO, a timer) in the same
// poll: a record whose handler reads the descriptor itself; the queues are
// not used. socketCloseConnection closes the descriptor. The sid, or -1
// (the descriptor is then left open).
int socketAttachDescriptor(int fd, int mask, socketHandler_t handler, intptr_t data);
