// Connections, polling and event dispatch: opening the layer, listeners and
// client sockets, accepting, one poll over every socket per pass, and the
// delivery of the events found to each socket's handler.
//
// The loop's poll is epoll(7), level-triggered: each pass brings the epoll
// set up to date for the sockets marked pending (socketNotePending) and
// waits; a socket that is quiet leaves the pending set and costs nothing
// until the kernel or its own I/O marks it again. Dispatch serves first
// the sockets the wait found, in the order the set handed them out (for
// those quiet before, the order their events came in), then walks the
// pending set in slot order for the rest (input already read, closing
// sockets). Answering in arrival order sends to one client's connections
// in a row: a client busy with the first answer takes the next without
// being woken again, where slot order spreads the answers over every
// client and wakes each of them for nearly every one (at 256 connections,
// two fifths of the rate). A wait on one socket is a poll(2) of its
// descriptor alone.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/balloc.h"
#include "http/sock.h"

namespace {

int socketOpenCount = 0;

// The epoll set (-1 until the first poll of all sockets) and the events one
// wait takes; more ready than that are fetched by further waits that do
// not block.
int epollFd = -1;
int epollCount = 0; // descriptors in the set
constexpr int EPOLL_BATCH = 256;
epoll_event epollEvents[EPOLL_BATCH];
// The slots the last wait found ready, in the order the set handed them
// out, for socketProcess; past the bound the rest are served in slot order.
constexpr int ARRIVAL_MAX = 1024;
int arrivalSlots[ARRIVAL_MAX];
int arrivalCount = 0;

// Accepted connections now open, and the cap on them (0 until socketOpen
// derives it or a caller sets it).
int connectionCount = 0;
int connectionMax = 0;
// The most connections open since the heap was last trimmed: once half of
// them (and at least TRIM_MIN) have closed, the free pages their records
// and queues held go back to the system; and once more when the last one
// closes, so that what the last few held goes back too.
int connectionPeak = 0;
constexpr int TRIM_MIN = 64;
bool connectionMaxSet = false;
// accept found no descriptor free: the listeners stay out of the poll
// until a socket is released or, for descriptors freed elsewhere (a
// document, a CGI file), until this monotonic time.
bool descriptorsExhausted = false;
long long acceptRetryAt = 0;
int (*descriptorReclaim)() = nullptr;
constexpr int ACCEPT_RETRY_MS = 1000;
// Descriptors kept back from connections for the rest of the agent: its
// standard streams, listener, documents, data and CGI files.
constexpr int DESCRIPTOR_RESERVE = 8;

constexpr int LISTEN_BACKLOG = 1024;
// Connections taken per readable event of a listener: enough to drain a
// burst, few enough that established connections are not starved.
constexpr int ACCEPTS_PER_EVENT = 32;

// Where listeners bind; family AF_UNSPEC: every IPv4 address.
sockaddr_in6 listenAddr6 {};
in_addr listenAddr4 {};
int listenFamily = AF_UNSPEC;

void noteFd(int fd)
{
    if (fd > socketHighestFd)
        socketHighestFd = fd;
}

// Range of slots an operation covers: all for sid -1, else the sid's own.
bool slotRange(int sid, int *lo, int *hi)
{
    if (sid < 0) {
        *lo = 0;
        *hi = socketMax;
        return true;
    }
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return false;
    *lo = sid & SID_SLOT_MASK;
    *hi = *lo + 1;
    return true;
}

void dispatch(socket_t *sp);

// Input that a read can make progress on: unconsumed bytes, or the end of
// input (-1). A partial line already taken into the line queue is not: it
// waits for more bytes in the poll like any idle connection. Nor is a
// partial TLS record: only bytes the session has decrypted count.
int readyInput(socket_t *sp)
{
    if (sp->flags & SOCK_AT_EOF)
        return -1;
    int n = ringqLen(&sp->inBuf);
    if (n == 0 && sp->tls != nullptr)
        n = socketTlsPending(sp);
    return n;
}

// The address as inet_ntop writes it, without its formatted printing (a
// noticeable part of an accept). out holds INET_ADDRSTRLEN bytes.
void dottedQuad(in_addr a, char *out)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    for (int i = 0; i < 4; i++) {
        unsigned v = b[i];
        if (v >= 100)
            *out++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *out++ = static_cast<char>('0' + v / 10 % 10);
        *out++ = static_cast<char>('0' + v % 10);
        *out++ = i < 3 ? '.' : '\0';
    }
}

// Open connections from which on each new one makes room by closing the
// connection that has waited longest: nine tenths of the cap, so that a
// new client finds a slot whatever the slow ones do.
int evictionThreshold()
{
    return connectionMax > 0 ? connectionMax - connectionMax / 10 : 0;
}

// Whether the listeners may take connections now. A listener left readable
// while nothing can be accepted would make every poll return at once.
bool acceptAllowed()
{
    if (connectionMax > 0 && connectionCount >= connectionMax) {
        long long at = socketEvictableAt();
        if (at < 0 || at > socketNowMs())
            return false; // nothing to make room with (yet)
    }
    if (descriptorsExhausted && socketNowMs() < acceptRetryAt)
        return false;
    descriptorsExhausted = false;
    return true;
}

void acceptConnections(socket_t *lp)
{
    for (int i = 0; i < ACCEPTS_PER_EVENT; i++) {
        if (!acceptAllowed())
            return; // the rest wait in the backlog
        sockaddr_storage addr {};
        socklen_t len = sizeof addr;
        int flags = SOCK_CLOEXEC | ((lp->flags & SOCK_IS_BLOCKING) ? 0 : SOCK_NONBLOCK);
        int fd = accept4(lp->sock, reinterpret_cast<sockaddr *>(&addr), &len, flags);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && descriptorReclaim != nullptr &&
            descriptorReclaim() > 0) {
            len = sizeof addr;
            fd = accept4(lp->sock, reinterpret_cast<sockaddr *>(&addr), &len, flags);
        }
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                descriptorsExhausted = true;
                acceptRetryAt = socketNowMs() + ACCEPT_RETRY_MS;
            }
            return;
        }
        socketAddrKey key;
        (void)socketAddrKeyOf(reinterpret_cast<sockaddr *>(&addr), &key);
        int taken = socketSlotTake(key);
        if (taken < 0) {
            // Over its address's cap: closed unread, before it costs a
            // record or makes anyone else's connection go.
            close(fd);
            continue;
        }
        int nsid = socketAlloc(lp->host, lp->port, lp->accept, lp->flags);
        socket_t *np = socketPtr(nsid);
        if (np == nullptr) {
            if (taken > 0)
                socketSlotGiveBack(key);
            close(fd);
            return;
        }
        np->sock = fd;
        np->flags &= ~SOCK_IS_LISTENER;
        np->flags |= SOCK_ACCEPTED;
        socketSlotAttach(np, key, taken);
        int threshold = evictionThreshold();
        if (threshold > 0 && connectionCount >= threshold)
            (void)socketEvictOldest();
        if (++connectionCount > connectionPeak)
            connectionPeak = connectionCount;
        noteFd(fd);
        if (lp->accept != nullptr) {
            char ipaddr[INET6_ADDRSTRLEN];
            int peerPort;
            if (addr.ss_family == AF_INET6) {
                const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
                inet_ntop(AF_INET6, &a6->sin6_addr, ipaddr, sizeof ipaddr);
                peerPort = ntohs(a6->sin6_port);
            } else {
                const auto *a4 = reinterpret_cast<const sockaddr_in *>(&addr);
                dottedQuad(a4->sin_addr, ipaddr);
                peerPort = ntohs(a4->sin_port);
            }
            if (lp->accept(nsid, ipaddr, peerPort, lp->sid) < 0) {
                socketFree(nsid);
            } else if (socketPtr(nsid) == np && np->handler != nullptr &&
                       (np->handlerMask & SOCK_EV_READ)) {
                // A client usually sends its request with the connection:
                // reading at once saves a poll pass per connection, and a
                // request not there yet costs one receive that finds
                // nothing and is waited for as usual.
                np->currentEvents |= SOCK_EV_READ;
                dispatch(np);
            }
        }
        // The callback may have closed the listener.
        if (socketPtr(lp->sid) != lp)
            return;
    }
}

void dispatch(socket_t *sp)
{
    int sid = sp->sid;
    if ((sp->currentEvents & SOCK_EV_READ) && (sp->flags & SOCK_IS_LISTENER)) {
        sp->currentEvents = 0;
        acceptConnections(sp);
        return;
    }
    if (!(sp->currentEvents & SOCK_EV_READ) && (sp->handlerMask & SOCK_EV_READ) &&
        readyInput(sp) != 0)
        sp->currentEvents |= SOCK_EV_READ;

    if ((sp->currentEvents & SOCK_EV_WRITE) && (sp->flags & SOCK_FLUSH_PENDING)) {
        int before = socketOutputBuffered(sid);
        if (before > 0) {
            if (socketFlush(sid) < 0 && (sp->flags & SOCK_CLOSING)) {
                socketFree(sid);
                return;
            }
            // A peer that keeps taking its answer, however slowly, keeps
            // its time; only one that takes nothing is dropped.
            if ((sp->flags & SOCK_CLOSING) && socketOutputBuffered(sid) < before)
                sp->closeBy = socketNowMs() + sp->closeMs;
        } else {
            sp->flags &= ~SOCK_FLUSH_PENDING;
        }
    }
    if (sp->flags & SOCK_CLOSING) {
        // Owned by nobody: it only waits for its output to go.
        if (socketOutputBuffered(sid) <= 0)
            socketFree(sid);
        else
            sp->currentEvents = 0;
        return;
    }
    int events = sp->currentEvents & sp->handlerMask;
    if (sp->handler != nullptr && events != 0) {
        sp->handler(sid, events, sp->handler_data);
        // The handler may have closed the socket, and its slot may already
        // hold another connection.
        if (socketPtr(sid) == sp)
            sp->currentEvents = 0;
    }
}

} // namespace

long long socketNowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void socketSetMaxConnections(int n)
{
    connectionMaxSet = n > 0;
    connectionMax = n > 0 ? n : 0;
}

int socketGetMaxConnections()
{
    return connectionMax;
}

void socketSetDescriptorReclaim(int (*reclaim)())
{
    descriptorReclaim = reclaim;
}

void socketConnectionClosed(socket_t *sp)
{
    socketSlotRelease(sp);
    if (connectionCount > 0)
        connectionCount--;
    descriptorsExhausted = false; // a descriptor is free again
    if (connectionPeak - connectionCount >= TRIM_MIN &&
        (connectionCount <= connectionPeak / 2 || connectionCount == 0)) {
        (void)malloc_trim(0);
        connectionPeak = connectionCount;
    }
}

int socketOpen()
{
    if (++socketOpenCount > 1)
        return 0;
    socketList = nullptr;
    socketMax = 0;
    socketHighestFd = -1;
    connectionCount = 0;
    connectionPeak = 0;
    descriptorsExhausted = false;
    socketSlotsReset();
    // Every connection is a descriptor: take the whole allowance the
    // system grants, not the conservative default soft limit.
    rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &rl);
            (void)getrlimit(RLIMIT_NOFILE, &rl);
        }
        // Connections get the allowance less a reserve: a quarter, and at
        // least a few descriptors.
        if (!connectionMaxSet && rl.rlim_cur != RLIM_INFINITY) {
            long limit = rl.rlim_cur > (1L << 24) ? (1L << 24) : static_cast<long>(rl.rlim_cur);
            long reserve = limit / 4 > DESCRIPTOR_RESERVE ? limit / 4 : DESCRIPTOR_RESERVE;
            connectionMax = limit - reserve > 1 ? static_cast<int>(limit - reserve) : 1;
        }
    }
    return 0;
}

void socketClose()
{
    if (--socketOpenCount > 0)
        return;
    for (int i = socketMax - 1; i >= 0; i--) {
        if (socketList != nullptr && socketList[i] != nullptr)
            socketFree(socketList[i]->sid);
    }
    if (epollFd >= 0)
        close(epollFd);
    epollFd = -1;
    epollCount = 0;
    std::memset(socketPending, 0, sizeof socketPending);
    std::memset(socketPendingWords, 0, sizeof socketPendingWords);
    socketSlotsReset();
    socketOpenCount = 0;
}

int socketSetListenAddress(const char *addr)
{
    if (addr == nullptr) {
        listenFamily = AF_UNSPEC;
        return 0;
    }
    if (inet_pton(AF_INET, addr, &listenAddr4) == 1) {
        listenFamily = AF_INET;
        return 0;
    }
    listenAddr6 = {};
    if (inet_pton(AF_INET6, addr, &listenAddr6.sin6_addr) == 1) {
        listenAddr6.sin6_family = AF_INET6;
        listenFamily = AF_INET6;
        return 0;
    }
    return -1;
}

int socketOpenConnection(const char *host, int port, socketAccept_t accept, int flags)
{
    if (port > 65535)
        return -1;
    int sid = socketAlloc(host, port, accept, flags);
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = INADDR_ANY;
    if (host != nullptr) {
        in_addr_t a = inet_addr(host);
        if (a == INADDR_NONE) {
            hostent *hp = gethostbyname(host);
            if (hp == nullptr || hp->h_addr_list[0] == nullptr) {
                socketFree(sid);
                errno = ENXIO;
                return -1;
            }
            std::memcpy(&a, hp->h_addr_list[0], sizeof a);
        }
        addr.sin_addr.s_addr = a;
    }

    if (sp->flags & SOCK_IS_BROADCAST)
        sp->flags |= SOCK_IS_DATAGRAM;
    bool datagram = (sp->flags & SOCK_IS_DATAGRAM) != 0;
    if (host == nullptr && listenFamily == AF_INET)
        addr.sin_addr = listenAddr4;
    bool listen6 = host == nullptr && !datagram && listenFamily == AF_INET6;
    sockaddr_in6 addr6 = listenAddr6;
    addr6.sin6_port = addr.sin_port;
    sp->sock = socket(listen6 ? AF_INET6 : AF_INET,
                      (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (sp->sock < 0) {
        int err = errno;
        socketFree(sid);
        errno = err;
        return -1;
    }
    noteFd(sp->sock);
    int one = 1;
    if (sp->flags & SOCK_IS_BROADCAST) {
        if (setsockopt(sp->sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
            int err = errno;
            socketFree(sid);
            errno = err;
            return -1;
        }
    }

    if (host != nullptr) {
        if (!datagram) {
            int wasBlocking = socketSetBlock(sid, 1);
            if (connect(sp->sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
                int err = errno;
                socketFree(sid);
                errno = err;
                return -1;
            }
            if (!wasBlocking)
                sp->flags &= ~SOCK_IS_BLOCKING;
        }
    } else {
        (void)setsockopt(sp->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listen6)
            (void)setsockopt(sp->sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        int bound = listen6 ? bind(sp->sock, reinterpret_cast<sockaddr *>(&addr6), sizeof addr6)
                            : bind(sp->sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        if (bound < 0 ||
            (!datagram && listen(sp->sock, LISTEN_BACKLOG) < 0)) {
            int err = errno;
            socketFree(sid);
            errno = err;
            return -1;
        }
        if (!datagram)
            sp->flags |= SOCK_IS_LISTENER;
        socketRegisterInterest(sp, sp->handlerMask | SOCK_EV_READ);
    }
    socketSetBlock(sid, (flags & SOCK_IS_BLOCKING) ? 1 : 0);
    return sid;
}

void socketCloseConnection(int sid)
{
    if (socketPtr(sid) != nullptr)
        socketFree(sid);
}

void socketCloseWhenSent(int sid, int ms)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return;
    sp->handler = nullptr;
    socketSetWaiting(sid, false); // it waits for nothing but its output now
    if (sp->flags & SOCK_IS_BLOCKING)
        socketSetBlock(sid, 0);
    if (sp->sock < 0 || socketFlushLast(sid) < 0 || socketOutputBuffered(sid) <= 0) {
        socketFree(sid);
        return;
    }
    // Hand the rest to the loop. The record takes a new id, so that the
    // owner's old one is stale from here on.
    socketReissue(sid);
    sp->flags |= SOCK_CLOSING;
    sp->closeMs = ms;
    sp->closeBy = socketNowMs() + ms;
    sp->saveMask = -1;
    socketRegisterInterest(sp, SOCK_EV_WRITE);
    sp->currentEvents = 0;
}

namespace {

// Events of one socket as poll would wait for them; 0: not polled.
int wantedEvents(socket_t *sp, bool acceptOpen)
{
    if (sp->sock < 0 || sp->handlerMask == 0)
        return 0;
    if ((sp->flags & SOCK_IS_LISTENER) && !acceptOpen)
        return 0;
    int ev = 0;
    if (sp->handlerMask & SOCK_EV_READ)
        ev |= EPOLLIN;
    if (sp->handlerMask & SOCK_EV_WRITE)
        ev |= EPOLLOUT;
    if (sp->handlerMask & SOCK_EV_EXCEPT)
        ev |= EPOLLPRI;
    if ((sp->flags & SOCK_TLS_READ_WANTS_WRITE) && (sp->handlerMask & SOCK_EV_READ))
        ev |= EPOLLOUT;
    if ((sp->flags & SOCK_TLS_WRITE_WANTS_READ) && (sp->handlerMask & SOCK_EV_WRITE))
        ev |= EPOLLIN;
    return ev;
}

// Brings the socket's entry in the epoll set to ev (0: no entry).
void syncPoll(socket_t *sp, int ev)
{
    if (sp->pollFd >= 0 && (ev == 0 || sp->pollFd != sp->sock)) {
        (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, sp->pollFd, nullptr);
        sp->pollFd = -1;
        epollCount--;
    }
    if (sp->pollFd == -2 && (ev == 0 || sp->sock < 0))
        sp->pollFd = -1;
    if (ev == 0 || sp->pollFd == -2 || (sp->pollFd >= 0 && sp->pollEvents == ev))
        return;
    epoll_event e {};
    e.events = static_cast<uint32_t>(ev);
    e.data.u64 = static_cast<uint64_t>(sp->sid & SID_SLOT_MASK) |
                 static_cast<uint64_t>(static_cast<unsigned>(sp->sock)) << 32;
    int op = sp->pollFd >= 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollFd, op, sp->sock, &e) == 0) {
        if (op == EPOLL_CTL_ADD)
            epollCount++;
        sp->pollFd = sp->sock;
        sp->pollEvents = ev;
    } else if (errno == EPERM) {
        // A descriptor epoll cannot watch (a regular file) is always ready,
        // as poll reports it.
        sp->pollFd = -2;
        sp->pollEvents = ev;
    }
}

// Events found for a socket, as its handler asks for them.
void noteEvents(socket_t *sp, unsigned rev)
{
    // An error or hang-up makes a socket readable and writable, as select
    // reports it: the next receive or send tells what happened.
    if ((rev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && (sp->handlerMask & SOCK_EV_READ))
        sp->currentEvents |= SOCK_EV_READ;
    if ((rev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (sp->handlerMask & SOCK_EV_WRITE))
        sp->currentEvents |= SOCK_EV_WRITE;
    if (rev & EPOLLPRI)
        sp->currentEvents |= SOCK_EV_EXCEPT;
    // A TLS step waiting for the other direction resumes as the direction
    // its owner asked for.
    if ((rev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (sp->flags & SOCK_TLS_READ_WANTS_WRITE) &&
        (sp->handlerMask & SOCK_EV_READ))
        sp->currentEvents |= SOCK_EV_READ;
    if ((rev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && (sp->flags & SOCK_TLS_WRITE_WANTS_READ) &&
        (sp->handlerMask & SOCK_EV_WRITE))
        sp->currentEvents |= SOCK_EV_WRITE;
}

// The pending slot after slot `after` (-1: the first), or -1. Slots marked
// while a walk goes on are found by it when they lie ahead.
int nextPending(int after)
{
    constexpr int summaryWords =
        static_cast<int>(sizeof socketPendingWords / sizeof socketPendingWords[0]);
    int slot = after + 1;
    if (slot >= socketMax)
        return -1;
    int w = slot >> 6;
    uint64_t bits = socketPending[w] & (~uint64_t {0} << (slot & 63));
    while (bits == 0) {
        // The next word the second level marks; a mark whose word has
        // been emptied since goes on the way.
        w++;
        int s = w >> 6;
        if (s >= summaryWords || w << 6 >= socketMax)
            return -1;
        uint64_t marks = socketPendingWords[s] & (~uint64_t {0} << (w & 63));
        while (marks == 0) {
            if (++s >= summaryWords || s << 12 >= socketMax)
                return -1;
            marks = socketPendingWords[s];
        }
        w = (s << 6) + __builtin_ctzll(marks);
        bits = socketPending[w];
        if (bits == 0)
            socketPendingWords[s] &= ~(uint64_t {1} << (w & 63));
    }
    slot = (w << 6) + __builtin_ctzll(bits);
    return slot < socketMax ? slot : -1;
}

void clearPending(int slot)
{
    socketPending[slot >> 6] &= ~(uint64_t {1} << (slot & 63));
    if (socketPending[slot >> 6] == 0)
        socketPendingWords[slot >> 12] &= ~(uint64_t {1} << ((slot >> 6) & 63));
}

// The poll's time-out, shortened so that a listener kept out of the poll
// comes back when accepting may succeed again: after exhausted descriptors,
// at the retry time; with every slot taken, when a waiting connection may
// be closed to make room.
int acceptWaitBound(int timeout)
{
    long long at = -1;
    if (descriptorsExhausted)
        at = acceptRetryAt;
    else if (connectionMax > 0 && connectionCount >= connectionMax)
        at = socketEvictableAt();
    if (at < 0)
        return timeout;
    long long wait = at - socketNowMs();
    if (wait < 0)
        wait = 0;
    return timeout < 0 || wait < timeout ? static_cast<int>(wait) : timeout;
}

// The poll of one socket's descriptor alone.
int selectOne(socket_t *sp, int timeout)
{
    bool acceptOpen = acceptAllowed();
    if ((sp->flags & SOCK_IS_LISTENER) && !acceptOpen && sp->handlerMask != 0 && sp->sock >= 0)
        timeout = acceptWaitBound(timeout);
    int ev = wantedEvents(sp, acceptOpen);
    pollfd pfd {sp->sock, 0, 0};
    if (ev & EPOLLIN)
        pfd.events |= POLLIN;
    if (ev & EPOLLOUT)
        pfd.events |= POLLOUT;
    if (ev & EPOLLPRI)
        pfd.events |= POLLPRI;
    if ((sp->handlerMask & SOCK_EV_READ) && ev != 0 && readyInput(sp) > 0)
        timeout = 0;
    int n = poll(&pfd, ev != 0 ? 1 : 0, timeout);
    if (n <= 0)
        return n;
    unsigned rev = 0;
    if (pfd.revents & POLLIN)
        rev |= EPOLLIN;
    if (pfd.revents & POLLOUT)
        rev |= EPOLLOUT;
    if (pfd.revents & POLLPRI)
        rev |= EPOLLPRI;
    if (pfd.revents & (POLLERR | POLLNVAL))
        rev |= EPOLLERR;
    if (pfd.revents & POLLHUP)
        rev |= EPOLLHUP;
    noteEvents(sp, rev);
    if (!(sp->currentEvents & SOCK_EV_READ) && (sp->handlerMask & SOCK_EV_READ) &&
        readyInput(sp) > 0)
        sp->currentEvents |= SOCK_EV_READ;
    socketNotePending(sp);
    return n;
}

// Whether one socket has events for its handler: 1, 0, or -1 when it was
// closed here for a reset (which ends a walk). now: the clock, read when a
// closing socket needs it (-1: not yet).
int readyOne(socket_t *sp, long long *now)
{
    if (sp->flags & SOCK_PEER_RESET) {
        socketCloseConnection(sp->sid);
        return -1;
    }
    if (sp->flags & SOCK_CLOSING) {
        if (*now < 0)
            *now = socketNowMs();
        if (*now >= sp->closeBy) {
            socketFree(sp->sid); // the peer never took its answer
            return 0;
        }
    }
    if (sp->currentEvents & sp->handlerMask)
        return 1;
    if (sp->handlerMask & SOCK_EV_READ) {
        int input = readyInput(sp);
        if (input > 0 && !(wantedEvents(sp, true) & EPOLLOUT)) {
            // A pipelined request already read, on a socket that waits
            // for nothing else: served now, without a poll that could only
            // say what is known. One that also waits to write is polled,
            // so that its write event is not passed over.
            sp->currentEvents |= SOCK_EV_READ;
            return 1;
        }
        if (input != 0) {
            socketSelect(sp->sid, 0);
            return 1;
        }
    }
    return 0;
}

} // namespace

int socketReady(int sid)
{
    int lo, hi;
    if (!slotRange(sid, &lo, &hi))
        return 0;
    long long now = -1;
    // All sockets: only the pending ones can be ready.
    for (int i = sid < 0 ? nextPending(-1) : lo; i >= 0 && i < hi && i < socketMax;
         i = sid < 0 ? nextPending(i) : hi) {
        socket_t *sp = socketList[i];
        if (sp == nullptr)
            continue;
        int ready = readyOne(sp, &now);
        if (ready != 0)
            return ready > 0 ? 1 : 0;
    }
    return 0;
}

int socketSelect(int sid, int timeout)
{
    if (sid >= 0) {
        socket_t *sp = socketPtr(sid);
        return sp == nullptr ? -1 : selectOne(sp, timeout);
    }
    if (epollFd < 0) {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0)
            return -1;
    }
    bool acceptOpen = acceptAllowed();
    int alwaysReady = 0;
    for (int i = nextPending(-1); i >= 0; i = nextPending(i)) {
        socket_t *sp = socketList[i];
        if (sp == nullptr) {
            clearPending(i);
            continue;
        }
        int ev = wantedEvents(sp, acceptOpen);
        if ((sp->flags & SOCK_IS_LISTENER) && sp->sock >= 0 && sp->handlerMask != 0 &&
            !acceptOpen)
            timeout = acceptWaitBound(timeout); // back in the poll once accepting may succeed
        syncPoll(sp, ev);
        int input = readyInput(sp);
        if (ev != 0 && (sp->handlerMask & SOCK_EV_READ) && input > 0)
            timeout = 0;
        if (ev != 0 && sp->pollFd == -2) {
            alwaysReady++;
            timeout = 0;
            continue;
        }
        // Listeners stay pending: whether they may accept changes with
        // the connections of others.
        if (input == 0 && sp->currentEvents == 0 &&
            !(sp->flags & (SOCK_PEER_RESET | SOCK_CLOSING | SOCK_IS_LISTENER)))
            clearPending(i);
    }
    arrivalCount = 0;
    int nEvents = epoll_wait(epollFd, epollEvents, EPOLL_BATCH, timeout);
    if (nEvents < 0)
        return nEvents;
    // Level-triggered, a full batch is followed by the next ones: the set
    // hands out its ready descriptors in turn, so as many batches as it can
    // hold ready descriptors see each of them.
    for (int got = nEvents, batches = 1;; batches++) {
        for (int k = 0; k < got; k++) {
            int slot = static_cast<int>(epollEvents[k].data.u64 & 0xFFFFFFFFu);
            int fd = static_cast<int>(epollEvents[k].data.u64 >> 32);
            socket_t *sp = slot < socketMax ? socketList[slot] : nullptr;
            if (sp == nullptr || sp->pollFd != fd)
                continue;
            noteEvents(sp, epollEvents[k].events);
            socketNotePending(sp);
            if (arrivalCount < ARRIVAL_MAX)
                arrivalSlots[arrivalCount++] = slot;
        }
        if (got < EPOLL_BATCH || batches * EPOLL_BATCH >= epollCount)
            break;
        got = epoll_wait(epollFd, epollEvents, EPOLL_BATCH, 0);
        if (got <= 0)
            break;
        nEvents += got;
    }
    nEvents += alwaysReady;
    if (nEvents == 0)
        return 0;
    for (int i = nextPending(-1); i >= 0; i = nextPending(i)) {
        socket_t *sp = socketList[i];
        if (sp == nullptr)
            continue;
        if (sp->pollFd == -2 && sp->sock >= 0)
            noteEvents(sp, EPOLLIN | EPOLLOUT);
        // Cheapest test first: most sockets have no input waiting.
        if ((sp->handlerMask & SOCK_EV_READ) && !(sp->currentEvents & SOCK_EV_READ) &&
            readyInput(sp) > 0 && wantedEvents(sp, acceptOpen) != 0)
            sp->currentEvents |= SOCK_EV_READ;
    }
    return nEvents;
}

void socketProcess(int sid)
{
    int lo, hi;
    if (!slotRange(sid, &lo, &hi))
        return;
    if (sid < 0) {
        // A slot may have been freed or taken by another socket since the
        // wait: what is there now is asked afresh, as the walk asks it.
        for (int k = 0; k < arrivalCount; k++) {
            socket_t *sp = arrivalSlots[k] < socketMax ? socketList[arrivalSlots[k]] : nullptr;
            long long now = -1;
            if (sp != nullptr && readyOne(sp, &now) > 0)
                dispatch(sp);
        }
        arrivalCount = 0;
    }
    for (int i = sid < 0 ? nextPending(-1) : lo; i >= 0 && i < hi && i < socketMax;
         i = sid < 0 ? nextPending(i) : hi) {
        socket_t *sp = socketList[i];
        if (sp == nullptr)
            continue;
        long long now = -1; // a handler may take a while: read afresh
        if (readyOne(sp, &now) > 0)
            dispatch(sp);
    }
}

void socketForgetPoll(socket_t *sp)
{
    if (sp->pollFd >= 0 && epollFd >= 0) {
        (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, sp->pollFd, nullptr);
        epollCount--;
    }
    sp->pollFd = -1;
}

int socketWaitForEvent(socket_t *sp, int mask, int *errCode)
{
    int sid = sp->sid;
    int saved = sp->handlerMask;
    sp->handlerMask |= mask;
    for (;;) {
        if (socketSelect(sid, 1000) <= 0) {
            if (socketPtr(sid) == sp)
                socketRegisterInterest(sp, saved);
            *errCode = EAGAIN;
            return 0;
        }
        if (socketPtr(sid) != sp) {
            *errCode = EBADF;
            return -1;
        }
        if (sp->currentEvents & SOCK_EV_EXCEPT) {
            socketRegisterInterest(sp, saved);
            return -1;
        }
        if (sp->currentEvents & mask) {
            socketRegisterInterest(sp, saved);
            return 1;
        }
    }
}

int socketDontBlock()
{
    for (int i = 0; i < socketMax; i++) {
        socket_t *sp = socketList[i];
        if (sp != nullptr && (sp->handlerMask & SOCK_EV_READ) && socketInputBuffered(sp->sid) > 0)
            return 1;
    }
    return 0;
}

int socketSockBuffered(int sock)
{
    for (int i = 0; i < socketMax; i++) {
        socket_t *sp = socketList[i];
        if (sp != nullptr && sp->sock == sock)
            return socketInputBuffered(sp->sid);
    }
    return 0;
}

int socketAttachDescriptor(int fd, int mask, socketHandler_t handler, intptr_t data)
{
    int sid = socketAlloc(nullptr, 0, nullptr, 0);
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr)
        return -1;
    sp->sock = fd;
    noteFd(fd);
    socketCreateHandler(sid, mask, handler, data);
    return sid;
}
