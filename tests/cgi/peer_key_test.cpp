// The key by which running CGI programs are counted per client address:
// an IPv4 address whole, an IPv6 address by its /64 prefix.
#include <gtest/gtest.h>

#include <cstring>

#include "cgi/cgi.h"

namespace {

struct Key {
    unsigned char k[CGI_PEER_KEY];
    bool ok;
};

Key keyOf(const char *addr)
{
    Key key {};
    key.ok = websCgiPeerKey(addr, key.k);
    return key;
}

bool same(const char *a, const char *b)
{
    Key x = keyOf(a), y = keyOf(b);
    return x.ok && y.ok && std::memcmp(x.k, y.k, CGI_PEER_KEY) == 0;
}

TEST(CgiPeerKey, CountsIpv4WholeAndIpv6ByPrefix)
{
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.1.2.3", "10.1.2.4", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        // A dual-stack listener's IPv4 peer is that IPv4 address.
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        // The families never meet.
        {"0.0.0.1", "::1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(same(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(CgiPeerKey, RefusesTextThatIsNoAddress)
{
    for (const char *text : {"", "localhost", "1.2.3", "1.2.3.4.5", "::g", "1.2.3.4 "})
        EXPECT_FALSE(keyOf(text).ok) << text;
}

} // namespace
