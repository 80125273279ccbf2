// The socket layer over socket pairs: lines in pieces, end of input, line
// limits, stale ids, output to a peer that does not read, and closing once
// the output is sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "http/sock.h"
#include "runtime/uoxa.h"

namespace {

// What the peer fd receives until the server side closes, the loop running
// meanwhile so that queued output goes out (about 20 s at most).
std::string readToClose(int fd)
{
    std::string got;
    char buf[65536];
    for (int i = 0; i < 2000; i++) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0)
            break; // closed after everything was sent
        if (r > 0)
            got.append(buf, static_cast<size_t>(r));
        if (socketReady(-1) || socketSelect(-1, 10) > 0)
            socketProcess(-1);
    }
    return got;
}

class SocketPair : public ::testing::Test {
protected:
    int sid = -1;
    int peer = -1;

    void SetUp() override
    {
        socketOpen();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sid = socketAlloc("localhost", 80, nullptr, 0);
        ASSERT_GE(sid, 0);
        socketPtr(sid)->sock = sv[0];
        socketSetBlock(sid, 0);
        peer = sv[1];
    }

    void TearDown() override
    {
        socketCloseConnection(sid);
        if (peer >= 0)
            close(peer);
        socketClose();
    }

    void send(const std::string &s)
    {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    // socketGets as a string; "<none>" for -1.
    std::string gets(int *err = nullptr)
    {
        char *line = nullptr;
        int n = socketGets(sid, &line);
        if (err != nullptr)
            *err = errno;
        if (n < 0)
            return "<none>";
        std::string s = line != nullptr ? line : "";
        EXPECT_EQ(static_cast<int>(s.size()), n);
        bfreeSafe(line);
        return s;
    }
};

TEST_F(SocketPair, LinesWholeSplitAndWithCarriageReturns)
{
    send("GET / HTTP/1.0\r\nrest");
    EXPECT_EQ(gets(), "GET / HTTP/1.0");
    EXPECT_EQ(socketInputBuffered(sid), 4); // "rest" stays queued
    int err = 0;
    EXPECT_EQ(gets(&err), "<none>");
    EXPECT_EQ(err, EWOULDBLOCK); // not complete yet: kept for the next call
    send("-of-line\n\r\na\rb\n");
    EXPECT_EQ(gets(), "rest-of-line");
    EXPECT_EQ(gets(), "");
    EXPECT_EQ(gets(), "ab");
}

TEST_F(SocketPair, LinesTakenWhereTheyLie)
{
    // Each case: pieces sent one by one, each followed by reads until no
    // complete line is left; the lines in the order read.
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {{"ab\r\ncd\n"}, {"ab", "cd"}},
        {{"a", "b\r", "\nc\rd\r\n"}, {"ab", "cd"}},
        // A line collected over reads, then one in place, then another
        // collected: nothing of the first is left in the third.
        {{"xyz", "w\nq\n", "long", "er\r\n"}, {"xyzw", "q", "longer"}},
        {{"\r\n\n", "\r", "\n"}, {"", "", ""}},
    };
    // Many lines collected over reads, more than the line queue holds at
    // once: each starts afresh.
    Case many;
    const std::string tail(50, 'z');
    for (int i = 0; i < 30; i++) {
        std::string head(100, static_cast<char>('a' + i % 26));
        many.pieces.push_back(head);
        many.pieces.push_back(tail + "\n");
        many.lines.push_back(head + tail);
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(many);
    for (const Case &c : all) {
        std::vector<std::string> got;
        for (const std::string &piece : c.pieces) {
            send(piece);
            char *line = nullptr;
            int n;
            while ((n = socketGetLine(sid, &line)) >= 0) {
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(std::strlen(line), static_cast<size_t>(n));
                got.emplace_back(line, static_cast<size_t>(n));
            }
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
        EXPECT_EQ(got, c.lines);
    }
    // A whole line is handed out inside the input queue, with no block of
    // its own.
    send("GET / HTTP/1.0\r\nHost: x\r\n");
    char *line = nullptr;
    ASSERT_EQ(socketGetLine(sid, &line), 14);
    ringq_t *in = &socketPtr(sid)->inBuf;
    EXPECT_TRUE(reinterpret_cast<unsigned char *>(line) >= in->buf &&
                reinterpret_cast<unsigned char *>(line) < in->endbuf);
    EXPECT_STREQ(line, "GET / HTTP/1.0");
    ASSERT_EQ(socketGetLine(sid, &line), 7);
    EXPECT_STREQ(line, "Host: x");
}

TEST_F(SocketPair, PeerClosesAfterAnUnterminatedLine)
{
    send("abc");
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(gets(), "abc");
    EXPECT_EQ(gets(), "<none>");
    EXPECT_EQ(socketEof(sid), 1);
    EXPECT_EQ(socketInputBuffered(sid), -1);
    char c;
    EXPECT_EQ(socketRead(sid, &c, 1), 0);
}

TEST_F(SocketPair, LineLimitStopsCollecting)
{
    socketSetLineLimit(sid, 10);
    send(std::string(50, 'x'));
    int err = 0;
    EXPECT_EQ(gets(&err), "<none>");
    EXPECT_EQ(err, EMSGSIZE);
    socketSetLineLimit(sid, 0);
    send("\n");
    EXPECT_EQ(gets(), std::string(50, 'x'));
}

TEST_F(SocketPair, NextConnectionsStartCleanOnReusedRecords)
{
    // Each connection leaves input unread and output unsent; the ones
    // after it (on records and buffers kept from it, and on new ones once
    // no more are kept) see and send only their own bytes.
    int prevPeer = peer;
    int prevSid = sid;
    int keeper = socketAlloc(nullptr, 0, nullptr, 0); // as a listener would, keeps the layer open
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(write(prevPeer, "stale input\n", 12), 12);
        char c;
        ASSERT_EQ(socketRead(prevSid, &c, 1), 1);
        ASSERT_EQ(socketWrite(prevSid, "stale output", 12), 12);
        socketSetLineLimit(prevSid, 3);
        socketFree(prevSid);
        close(prevPeer);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int next = socketAlloc(nullptr, 81, nullptr, 0);
        ASSERT_GE(next, 0);
        socketPtr(next)->sock = sv[0];
        socketSetBlock(next, 0);
        EXPECT_EQ(socketInputBuffered(next), 0);
        EXPECT_EQ(socketOutputBuffered(next), 0);
        EXPECT_EQ(socketGetMode(next), 0);
        EXPECT_EQ(socketPtr(next)->host[0], '\0');
        EXPECT_EQ(socketGetPort(next), 81);
        ASSERT_EQ(write(sv[1], "fresh line\n", 11), 11);
        char *line = nullptr;
        ASSERT_EQ(socketGetLine(next, &line), 10); // no line limit carried over
        EXPECT_STREQ(line, "fresh line");
        ASSERT_EQ(socketWrite(next, "b", 1), 1);
        ASSERT_EQ(socketFlush(next), 0);
        char buf[64];
        EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 1);
        EXPECT_EQ(buf[0], 'b');
        prevSid = next;
        prevPeer = sv[1];
    }
    socketFree(keeper);
    sid = prevSid;
    peer = prevPeer;
}

TEST_F(SocketPair, StaleIdNeverReachesTheSlotsNextSocket)
{
    int old = sid;
    socketFree(sid);
    EXPECT_EQ(socketPtr(old), nullptr);
    sid = socketAlloc(nullptr, 0, nullptr, 0);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(sid & 0xFFFF, old & 0xFFFF); // same slot, lowest first
    EXPECT_NE(sid, old);
    EXPECT_EQ(socketPtr(old), nullptr);
    EXPECT_EQ(socketWrite(old, "x", 1), -1);
    EXPECT_EQ(socketEof(old), -1);
    socketCloseConnection(old); // harmless
    EXPECT_NE(socketPtr(sid), nullptr);
}

TEST_F(SocketPair, HostTextIsCut)
{
    int s = socketAlloc(std::string(100, 'h').c_str(), 1, nullptr, 0x7FF);
    EXPECT_EQ(std::strlen(socketPtr(s)->host), 63u);
    EXPECT_EQ(socketGetMode(s), 0x1A4 & 0x7FF);
    socketFree(s);
}

TEST_F(SocketPair, OutputToAPeerThatDoesNotRead)
{
    int sz = 4096;
    setsockopt(socketGetHandle(sid), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    socketCreateHandler(sid, SOCK_EV_READ, nullptr, 0);
    std::string big(1 << 20, 'z');
    int n = socketWrite(sid, big.data(), static_cast<int>(big.size()));
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
    EXPECT_TRUE(socketGetMode(sid) & SOCK_FLUSH_PENDING);
    EXPECT_EQ(socketPtr(sid)->handlerMask, SOCK_EV_READ | SOCK_EV_WRITE);
    // The peer reads everything; the loop completes the flush and restores
    // the saved mask.
    std::string got;
    char buf[65536];
    for (int i = 0; i < 2000 && static_cast<int>(got.size()) < n; i++) {
        ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0)
            got.append(buf, static_cast<size_t>(r));
        if (socketSelect(-1, 10) > 0)
            socketProcess(-1);
    }
    EXPECT_EQ(static_cast<int>(got.size()), n);
    EXPECT_FALSE(socketGetMode(sid) & SOCK_FLUSH_PENDING);
    EXPECT_EQ(socketPtr(sid)->handlerMask, SOCK_EV_READ);
}

TEST_F(SocketPair, CloseWhenSentFinishesFromTheLoop)
{
    int sz = 4096;
    setsockopt(socketGetHandle(sid), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    std::string big(30000, 'q');
    ASSERT_EQ(socketWrite(sid, big.data(), static_cast<int>(big.size())), 30000);
    int old = sid;
    socketCloseWhenSent(sid, 10000);
    EXPECT_EQ(socketPtr(old), nullptr); // no longer the owner's
    sid = -1;
    EXPECT_EQ(readToClose(peer), big);
    EXPECT_EQ(socketMax, 0);
}

TEST(SocketLayer, WrittenAtOnceOrQueuedTheBytesArriveInOrder)
{
    // What the OS does not take at once is queued behind, and bytes queued
    // before go first; the peer sees one stream either way.
    struct Case {
        bool queuedBefore, last;
        int sndbuf;
    } cases[] = {{false, false, 4096}, {false, true, 4096}, {true, false, 4096},
                 {true, true, 4096},   {false, true, 1 << 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.queuedBefore << c.last << c.sndbuf);
        socketOpen();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int sid = socketAlloc("localhost", 80, nullptr, 0);
        socketPtr(sid)->sock = sv[0];
        socketSetBlock(sid, 0);
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf);
        std::string want;
        if (c.queuedBefore) {
            ASSERT_EQ(socketWriteString(sid, "head "), 5);
            want += "head ";
        }
        std::string big(30000, 'q');
        for (size_t i = 0; i < big.size(); i += 7)
            big[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(socketWriteNow(sid, big.data(), static_cast<int>(big.size()), c.last), 30000);
        want += big;
        if (!c.last) {
            ASSERT_EQ(socketWriteString(sid, " tail"), 5);
            want += " tail";
        }
        socketCloseWhenSent(sid, 10000);
        EXPECT_EQ(readToClose(sv[1]), want);
        EXPECT_EQ(socketMax, 0);
        close(sv[1]);
        socketClose();
    }
}

TEST_F(SocketPair, CloseWhenSentDropsAPeerThatNeverReads)
{
    int sz = 4096;
    setsockopt(socketGetHandle(sid), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    std::string big(30000, 'q');
    ASSERT_EQ(socketWrite(sid, big.data(), static_cast<int>(big.size())), 30000);
    socketCloseWhenSent(sid, 100);
    sid = -1;
    usleep(150000);
    socketReady(-1);
    EXPECT_EQ(socketMax, 0);
}

TEST(SocketLayer, ListenerRebindsAndRejectedConnectionsVanish)
{
    socketOpen();
    int l = socketOpenConnection(nullptr, 0, [](int, char *, int, int) { return -1; }, 0);
    ASSERT_GE(l, 0);
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    getsockname(socketGetHandle(l), reinterpret_cast<sockaddr *>(&addr), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    for (int i = 0; i < 100 && socketSelect(-1, 50) <= 0; i++) {
    }
    socketProcess(-1);
    EXPECT_EQ(socketMax, (l & 0xFFFF) + 1); // only the listener is left
    char b;
    EXPECT_EQ(recv(c, &b, 1, 0), 0);
    close(c);
    int port = ntohs(addr.sin_port);
    socketCloseConnection(l);
    int again = socketOpenConnection(nullptr, port, nullptr, 0);
    EXPECT_GE(again, 0);
    socketCloseConnection(again);
    EXPECT_EQ(socketOpenConnection(nullptr, 70000, nullptr, 0), -1);
    socketClose();
}

// Thousands of quiet records (no descriptor, as an idle connection looks to
// the loop) around three connections: each pass dispatches just the ones
// with input, lowest slot first, however far apart they lie.
// Served in the order the wait hands them out, not by slot: for sockets
// that were quiet before, the order their input came in.
TEST(SocketLayer, ReadySocketsAmongThousandsOfQuietOnesInArrivalOrder)
{
    socketOpen();
    std::vector<int> quiet;
    for (int i = 0; i < 9000; i++)
        quiet.push_back(socketAlloc(nullptr, 0, nullptr, 0));
    ASSERT_EQ(quiet.back() & 0xFFFF, 8999);
    static std::vector<int> order;
    order.clear();
    const int slots[] = {8300, 100, 4200};
    int peers[3], sids[3];
    for (int k = 0; k < 3; k++) {
        socketFree(quiet[slots[k]]);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sids[k] = socketAlloc(nullptr, 0, nullptr, 0);
        ASSERT_EQ(sids[k] & 0xFFFF, slots[k]);
        socketPtr(sids[k])->sock = sv[0];
        socketSetBlock(sids[k], 0);
        peers[k] = sv[1];
        socketCreateHandler(sids[k], SOCK_EV_READ, [](int sid, int, intptr_t) {
            char buf[64];
            while (socketRead(sid, buf, sizeof buf) > 0) {
            }
            order.push_back(sid & 0xFFFF);
        }, 0);
    }
    auto pass = [] {
        order.clear();
        if (socketReady(-1) || socketSelect(-1, 200) > 0)
            socketProcess(-1);
        return order;
    };
    EXPECT_EQ(pass(), std::vector<int> {}); // nothing to read yet
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(write(peers[k], "x", 1), 1);
    EXPECT_EQ(pass(), (std::vector<int> {8300, 100, 4200}));
    ASSERT_EQ(write(peers[0], "y", 1), 1);
    EXPECT_EQ(pass(), std::vector<int> {8300});
    ASSERT_EQ(write(peers[2], "z", 1), 1);
    ASSERT_EQ(write(peers[1], "z", 1), 1);
    EXPECT_EQ(pass(), (std::vector<int> {4200, 100}));
    for (int p : peers)
        close(p);
    socketClose();
    EXPECT_EQ(socketMax, 0);
}

// The key a client address is counted by: IPv4 whole, IPv6 by its /64, an
// IPv4-mapped address as its IPv4 one; what is no address has none.
TEST(SocketAddrKey, IPv4WholeIPv6ByItsSlash64)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"127.0.0.2", "127.0.0.3", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8::1", "2001:db9::1", false},
        {"fe80::1", "fe80::2", true},
        {"::1", "::2", true},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
        {"::1", "0.0.0.1", false}, // the same bits, another family
        {"::", "0.0.0.0", false},
    };
    for (const Case &c : cases) {
        socketAddrKey ka, kb;
        ASSERT_TRUE(socketAddrKeyParse(c.a, &ka)) << c.a;
        ASSERT_TRUE(socketAddrKeyParse(c.b, &kb)) << c.b;
        EXPECT_EQ(ka == kb, c.same) << c.a << " / " << c.b;
    }
    for (const char *bad : {"", "10.0.0", "10.0.0.256", "2001:db8::1::2", "host", "1.2.3.4 "}) {
        socketAddrKey k {1, AF_INET};
        EXPECT_FALSE(socketAddrKeyParse(bad, &k)) << bad;
        EXPECT_EQ(k.family, 0) << bad;
    }
    socketAddrKey none {1, AF_INET};
    EXPECT_FALSE(socketAddrKeyParse(nullptr, &none));
    // From a socket address as accept gives it, the same keys.
    sockaddr_in6 a6 {};
    a6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1:2:3:4:5:6", &a6.sin6_addr), 1);
    socketAddrKey k6, t6;
    ASSERT_TRUE(socketAddrKeyOf(reinterpret_cast<sockaddr *>(&a6), &k6));
    ASSERT_TRUE(socketAddrKeyParse("2001:db8:1:2::", &t6));
    EXPECT_EQ(k6, t6);
    EXPECT_EQ(k6.bits, 0x20010db800010002ULL);
    sockaddr_in a4 {};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(0x7F000002);
    socketAddrKey k4;
    ASSERT_TRUE(socketAddrKeyOf(reinterpret_cast<sockaddr *>(&a4), &k4));
    EXPECT_EQ(k4.bits, 0x7F000002ULL);
    EXPECT_EQ(k4.family, AF_INET);
}

// Connections of the loop's listener from the loopback address: the cap per
// address closes those over it, and from nine tenths of the cap on all
// connections each new one closes the one that has waited longest.
class Slots : public ::testing::Test {
protected:
    int listener = -1;
    sockaddr_in addr {};
    std::vector<int> clients;
    static inline std::vector<int> accepted, evicted;

    void SetUp() override
    {
        accepted.clear();
        evicted.clear();
        socketSetMaxConnections(10);
        socketOpen();
        socketSetEvictHandler([](int sid, intptr_t) { evicted.push_back(sid); });
        listener = socketOpenConnection(nullptr, 0, [](int sid, char *, int, int) {
            accepted.push_back(sid);
            socketCreateHandler(sid, SOCK_EV_READ, [](int, int, intptr_t) {}, 0);
            socketSetWaiting(sid, true);
            return 0;
        }, 0);
        ASSERT_GE(listener, 0);
        socklen_t len = sizeof addr;
        getsockname(socketGetHandle(listener), reinterpret_cast<sockaddr *>(&addr), &len);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    void TearDown() override
    {
        for (int c : clients)
            close(c);
        socketSetEvictHandler(nullptr);
        socketSetMaxPerAddress(SOCKET_PER_ADDRESS_DEFAULT);
        socketClose();
        socketSetMaxConnections(0);
    }

    // A new client, once the loop has taken it (or closed it); rcvbuf > 0:
    // with that small a receive buffer.
    int client(int rcvbuf = 0)
    {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        clients.push_back(c);
        for (int i = 0; i < 20; i++) {
            if (socketReady(-1) || socketSelect(-1, 10) > 0)
                socketProcess(-1);
        }
        return c;
    }

    // Nine clients with small receive buffers, none of them waiting.
    void busyClients()
    {
        socketSetMaxPerAddress(0);
        for (int i = 0; i < 9; i++)
            client(4096);
        ASSERT_EQ(accepted.size(), 9u);
        for (int sid : accepted)
            socketSetWaiting(sid, false);
    }

    // Writes to sid until its peer's buffers are full and output is queued.
    static void fillOutput(int sid)
    {
        static char big[65536];
        for (int i = 0; i < 200 && !socketPtr(sid)->stalled; i++) {
            (void)socketWrite(sid, big, sizeof big);
            (void)socketFlush(sid);
        }
        ASSERT_TRUE(socketPtr(sid)->stalled);
        ASSERT_GT(socketOutputBuffered(sid), 0);
    }

    static bool closedByServer(int c)
    {
        char b;
        return recv(c, &b, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(Slots, ConnectionsOverTheAddressCapAreClosedAtOnce)
{
    socketSetMaxPerAddress(2);
    socketAddrKey lo;
    ASSERT_TRUE(socketAddrKeyParse("127.0.0.1", &lo));
    int a = client(), b = client();
    EXPECT_EQ(socketAddressCount(lo), 2);
    int c = client();
    EXPECT_EQ(accepted.size(), 2u);
    EXPECT_TRUE(closedByServer(c));
    EXPECT_FALSE(closedByServer(a));
    EXPECT_FALSE(closedByServer(b));
    socketCloseConnection(accepted[0]);
    EXPECT_EQ(socketAddressCount(lo), 1);
    client();
    EXPECT_EQ(accepted.size(), 3u);
    EXPECT_EQ(socketAddressCount(lo), 2);
}

TEST_F(Slots, OldestWaitingConnectionMakesRoom)
{
    socketSetMaxPerAddress(0);
    for (int i = 0; i < 9; i++)
        client();
    ASSERT_EQ(accepted.size(), 9u);
    EXPECT_TRUE(evicted.empty());
    // The oldest is served, so no longer waits: the second goes first.
    socketSetWaiting(accepted[0], false);
    client();
    ASSERT_EQ(evicted, std::vector<int> {accepted[1]});
    EXPECT_EQ(socketPtr(accepted[1]), nullptr);
    EXPECT_TRUE(closedByServer(clients[1]));
    EXPECT_FALSE(closedByServer(clients[0]));
    // A connection that waits again goes to the end of the line.
    socketSetWaiting(accepted[2], true);
    client();
    EXPECT_EQ(evicted.back(), accepted[3]);
    EXPECT_FALSE(closedByServer(clients[2]));
    EXPECT_EQ(socketEvictions(), 2);
}

// Output the peer takes nothing of makes a connection room to make, once
// it has stalled for SOCKET_STALL_MS; a peer that took some meanwhile, as
// the kernel's count of bytes sent shows, goes to the end of the line.
TEST_F(Slots, StalledOutputMakesRoomUnlessThePeerTakesSome)
{
    ASSERT_NO_FATAL_FAILURE(busyClients());
    // Two answers too large for the kernel's buffers, the first the older.
    for (int k = 0; k < 2; k++) {
        ASSERT_NO_FATAL_FAILURE(fillOutput(accepted[k]));
        usleep(20000);
    }
    usleep((SOCKET_STALL_MS + 100) * 1000);
    // The first peer takes what has come; the kernel sends it more from
    // what is queued, without the loop.
    char buf[65536];
    ssize_t took = 0, r;
    while ((r = recv(clients[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        took += r;
    ASSERT_GT(took, 0);
    usleep(50000);
    client();
    ASSERT_EQ(evicted, std::vector<int> {accepted[1]});
    EXPECT_NE(socketPtr(accepted[0]), nullptr);
}

// A connection that waits again while its last answer is still queued (a
// kept one) joins the waiting only once the answer has gone: making room
// never cuts an answer.
TEST_F(Slots, WaitingBeginsOnceTheAnswerHasGone)
{
    ASSERT_NO_FATAL_FAILURE(busyClients());
    ASSERT_NO_FATAL_FAILURE(fillOutput(accepted[0]));
    socketSetWaiting(accepted[0], true);
    socketSetWaiting(accepted[1], true);
    client();
    ASSERT_EQ(evicted, std::vector<int> {accepted[1]});
    socketSetWaiting(accepted.back(), false); // the newcomer is served
    // The peer takes everything; the loop sends the rest, and then it waits.
    char buf[65536];
    for (int i = 0; i < 400 && socketOutputBuffered(accepted[0]) > 0; i++) {
        while (recv(clients[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        if (socketReady(-1) || socketSelect(-1, 5) > 0)
            socketProcess(-1);
    }
    ASSERT_EQ(socketOutputBuffered(accepted[0]), 0);
    client();
    EXPECT_EQ(evicted.back(), accepted[0]);
}

} // namespace
