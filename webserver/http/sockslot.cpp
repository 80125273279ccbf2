// Connection slots: the count of connections per client address key, and
// the lists of connections that may be closed to make room when nearly
// every slot is taken.
//
// The counts are an open-addressing hash of keys (linear probing, at most
// half full, entries removed when their count falls to zero), so an accept
// and a close each cost one probe sequence. The lists are intrusive and in
// the order their connections began to wait: the oldest is at the head,
// and joining or leaving one is a few pointer writes. Who waits for what is
// the owner's knowledge (the request state) or the layer's (output that
// does not go); this file neither reads requests nor decides when to
// accept, which eventloop.cpp does.

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <linux/tcp.h> // tcp_info with tcpi_bytes_acked
#include <netinet/in.h>

#include "runtime/balloc.h"
#include "http/sock.h"

namespace {

int perAddressMax = SOCKET_PER_ADDRESS_DEFAULT;

struct AddrCount {
    socketAddrKey key; // family 0: empty slot
    int count;
};
AddrCount *counts = nullptr;
int countCap = 0; // slots, a power of two (0: no table)
int countUsed = 0;
constexpr int COUNT_MIN = 64;

struct List {
    socket_t *head = nullptr;
    socket_t *tail = nullptr;
};
List waitList;  // waitPrev / waitNext
List stallList; // stallPrev / stallNext

void (*evictHandler)(int sid, intptr_t data) = nullptr;
long evictions = 0;

int home(const socketAddrKey &k)
{
    uint64_t v = (k.bits ^ (static_cast<uint64_t>(k.family) << 59)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<int>(v >> 40) & (countCap - 1);
}

// The slot holding key, or the empty one where it would go.
int findSlot(const socketAddrKey &k)
{
    int i = home(k);
    while (counts[i].key.family != 0 && !(counts[i].key == k))
        i = (i + 1) & (countCap - 1);
    return i;
}

bool resize(int cap)
{
    auto *table = static_cast<AddrCount *>(balloc(cap * static_cast<int>(sizeof(AddrCount))));
    if (table == nullptr)
        return false;
    std::memset(table, 0, static_cast<size_t>(cap) * sizeof(AddrCount));
    AddrCount *old = counts;
    int oldCap = countCap;
    counts = table;
    countCap = cap;
    for (int i = 0; i < oldCap; i++) {
        if (old[i].key.family != 0)
            counts[findSlot(old[i].key)] = old[i];
    }
    bfreeSafe(old);
    return true;
}

// Removes the entry in slot i, moving later entries of its run back so
// that no probe stops short of one.
void removeSlot(int i)
{
    int mask = countCap - 1;
    int gap = i;
    for (int j = (i + 1) & mask; counts[j].key.family != 0; j = (j + 1) & mask) {
        int h = home(counts[j].key);
        bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
        if (!stays) {
            counts[gap] = counts[j];
            gap = j;
        }
    }
    counts[gap] = {};
    if (--countUsed == 0) {
        bfree(counts);
        counts = nullptr;
        countCap = 0;
    } else if (countCap > COUNT_MIN && countUsed * 8 < countCap) {
        (void)resize(countCap / 2); // no memory: the larger one serves
    }
}

template <socket_t *socket_t::*Prev, socket_t *socket_t::*Next>
void append(List &l, socket_t *sp)
{
    sp->*Prev = l.tail;
    sp->*Next = nullptr;
    if (l.tail != nullptr)
        l.tail->*Next = sp;
    else
        l.head = sp;
    l.tail = sp;
}

template <socket_t *socket_t::*Prev, socket_t *socket_t::*Next>
void unlink(List &l, socket_t *sp)
{
    if (sp->*Prev != nullptr)
        (sp->*Prev)->*Next = sp->*Next;
    else
        l.head = sp->*Next;
    if (sp->*Next != nullptr)
        (sp->*Next)->*Prev = sp->*Prev;
    else
        l.tail = sp->*Prev;
    sp->*Prev = nullptr;
    sp->*Next = nullptr;
}

void leaveWaiting(socket_t *sp)
{
    if (sp->waiting) {
        unlink<&socket_t::waitPrev, &socket_t::waitNext>(waitList, sp);
        sp->waiting = false;
    }
}

void leaveStalled(socket_t *sp)
{
    if (sp->stalled) {
        unlink<&socket_t::stallPrev, &socket_t::stallNext>(stallList, sp);
        sp->stalled = false;
    }
}

uint64_t bigEndian64(const unsigned char *b)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | b[i];
    return v;
}

// The bytes of a TCP connection's output the kernel has sent once (not
// counting resent ones); -1 when the kernel does not say (not TCP). The
// kernel sends new bytes only into room the peer's window gives, so a
// peer that takes nothing leaves this still, and one that reads moves it
// even while the loop has nothing to write.
long long bytesSent(const socket_t *sp)
{
    tcp_info ti {};
    socklen_t len = sizeof ti;
    if (sp->sock < 0 || getsockopt(sp->sock, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof ti.tcpi_bytes_retrans)
        return -1;
    return static_cast<long long>(ti.tcpi_bytes_sent - ti.tcpi_bytes_retrans);
}

// Bounds the look at the stalled list's head per call: each connection
// found moving goes to the end, with a fresh time.
constexpr int STALL_CHECKS = 8;

// The stalled connection at the head, when it has taken nothing for long
// enough. Those at the head whose peer has made room since their stall
// began (the kernel sent more while the loop had nothing to write) start
// again at the end.
socket_t *stalledHead(long long now)
{
    for (int i = 0; i < STALL_CHECKS; i++) {
        socket_t *s = stallList.head;
        if (s == nullptr || now - s->stallSince < SOCKET_STALL_MS)
            return nullptr;
        long long sent = bytesSent(s);
        if (sent < 0 || s->stallSent < 0 || sent <= s->stallSent)
            return s;
        unlink<&socket_t::stallPrev, &socket_t::stallNext>(stallList, s);
        s->stallSince = now;
        s->stallSent = sent;
        append<&socket_t::stallPrev, &socket_t::stallNext>(stallList, s);
    }
    return nullptr;
}

} // namespace

bool socketAddrKeyOf(const sockaddr *sa, socketAddrKey *key)
{
    *key = {};
    if (sa == nullptr)
        return false;
    if (sa->sa_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(sa);
        key->bits = ntohl(a4->sin_addr.s_addr);
        key->family = AF_INET;
        return true;
    }
    if (sa->sa_family != AF_INET6)
        return false;
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    const unsigned char *b = a6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
        key->bits = static_cast<uint64_t>(b[12]) << 24 | static_cast<uint64_t>(b[13]) << 16 |
                    static_cast<uint64_t>(b[14]) << 8 | b[15];
        key->family = AF_INET;
        return true;
    }
    key->bits = bigEndian64(b);
    key->family = AF_INET6;
    return true;
}

bool socketAddrKeyParse(const char *text, socketAddrKey *key)
{
    *key = {};
    if (text == nullptr)
        return false;
    sockaddr_in a4 {};
    if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        return socketAddrKeyOf(reinterpret_cast<sockaddr *>(&a4), key);
    }
    sockaddr_in6 a6 {};
    if (inet_pton(AF_INET6, text, &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        return socketAddrKeyOf(reinterpret_cast<sockaddr *>(&a6), key);
    }
    return false;
}

void socketSetMaxPerAddress(int n)
{
    perAddressMax = n > 0 ? n : 0;
}

int socketGetMaxPerAddress()
{
    return perAddressMax;
}

int socketAddressCount(const socketAddrKey &key)
{
    if (countCap == 0 || key.family == 0)
        return 0;
    const AddrCount &e = counts[findSlot(key)];
    return e.key.family != 0 ? e.count : 0;
}

int socketSlotTake(const socketAddrKey &key)
{
    if (perAddressMax <= 0 || key.family == 0)
        return 0;
    if (countCap > 0) {
        AddrCount &e = counts[findSlot(key)];
        if (e.key.family != 0) {
            if (e.count >= perAddressMax)
                return -1;
            e.count++;
            return 1;
        }
    }
    // A new key. Without memory for it the connection goes uncounted: a
    // client is not turned away for the server's own shortage.
    if ((countUsed + 1) * 2 > countCap && !resize(countCap > 0 ? countCap * 2 : COUNT_MIN))
        return 0;
    counts[findSlot(key)] = {key, 1};
    countUsed++;
    return 1;
}

void socketSlotAttach(socket_t *sp, const socketAddrKey &key, int taken)
{
    sp->peerKey = key;
    if (taken > 0)
        sp->flags |= SOCK_ADDR_COUNTED;
}

void socketSlotGiveBack(const socketAddrKey &key)
{
    if (countCap == 0 || key.family == 0)
        return;
    int i = findSlot(key);
    if (counts[i].key.family != 0 && --counts[i].count <= 0)
        removeSlot(i);
}

void socketSlotRelease(socket_t *sp)
{
    leaveWaiting(sp);
    leaveStalled(sp);
    if (sp->flags & SOCK_ADDR_COUNTED) {
        sp->flags &= ~SOCK_ADDR_COUNTED;
        socketSlotGiveBack(sp->peerKey);
    }
}

void socketSetWaiting(int sid, bool waiting)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr || !(sp->flags & SOCK_ACCEPTED))
        return;
    leaveWaiting(sp);
    sp->waitDue = false;
    if (!waiting)
        return;
    if (ringqLen(&sp->outBuf) > 0) {
        sp->waitDue = true; // the flush that sends the rest makes it wait
        return;
    }
    sp->waitSince = socketNowMs();
    sp->waiting = true;
    append<&socket_t::waitPrev, &socket_t::waitNext>(waitList, sp);
}

void socketSetEvictHandler(void (*evict)(int sid, intptr_t data))
{
    evictHandler = evict;
}

long socketEvictions()
{
    return evictions;
}

void socketNoteStalled(socket_t *sp)
{
    if (sp->stalled || !(sp->flags & SOCK_ACCEPTED))
        return;
    sp->stallSince = socketNowMs();
    sp->stallSent = bytesSent(sp);
    sp->stalled = true;
    append<&socket_t::stallPrev, &socket_t::stallNext>(stallList, sp);
}

void socketNoteProgress(socket_t *sp)
{
    leaveStalled(sp);
}

bool socketOutputTaken(int sid)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr || !sp->stalled)
        return false;
    long long sent = bytesSent(sp);
    if (sent < 0 || sp->stallSent < 0 || sent <= sp->stallSent)
        return false;
    // Taking output is no stall: the count starts again, at the list's end.
    unlink<&socket_t::stallPrev, &socket_t::stallNext>(stallList, sp);
    sp->stallSince = socketNowMs();
    sp->stallSent = sent;
    append<&socket_t::stallPrev, &socket_t::stallNext>(stallList, sp);
    return true;
}

long long socketEvictableAt()
{
    long long at = -1;
    if (waitList.head != nullptr)
        at = waitList.head->waitSince;
    (void)stalledHead(socketNowMs()); // the moving ones out of the way
    if (stallList.head != nullptr) {
        long long s = stallList.head->stallSince + SOCKET_STALL_MS;
        if (at < 0 || s < at)
            at = s;
    }
    return at;
}

bool socketEvictOldest()
{
    long long now = socketNowMs();
    socket_t *w = waitList.head;
    socket_t *s = stalledHead(now);
    socket_t *victim = w;
    if (victim == nullptr || (s != nullptr && s->stallSince < w->waitSince))
        victim = s;
    if (victim == nullptr)
        return false;
    leaveWaiting(victim);
    leaveStalled(victim);
    evictions++;
    int sid = victim->sid;
    int slot = sid & SID_SLOT_MASK;
    // A closing connection has no owner left to tell. Any other has, even
    // between handlers: the owner checks that the data is still its own.
    if (!(victim->flags & SOCK_CLOSING) && evictHandler != nullptr)
        evictHandler(sid, victim->handler_data);
    // The owner may have closed it, or handed it to the loop to finish
    // sending (a new id, closing): either way it goes now.
    socket_t *left = slot < socketMax ? socketList[slot] : nullptr;
    if (left == victim && (left->sid == sid || (left->flags & SOCK_CLOSING)))
        socketFree(left->sid);
    return true;
}

void socketSlotsReset()
{
    bfreeSafe(counts);
    counts = nullptr;
    countCap = 0;
    countUsed = 0;
    waitList = {};
    stallList = {};
    evictions = 0;
}
