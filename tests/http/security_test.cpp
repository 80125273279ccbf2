// The pure pieces of access security: Base64 both ways, MD5 as text, the
// Digest response against the published example, the server password, the
// address a lockout counts by, and the decoder's report of a bad character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/webs.h"

namespace {

// Checks Base64, MD5 as hex text, the Digest response and the stored server password against fixed
// expected values. Results that the tested functions allocate go through take, which copies the
// text and frees the block, so a single expression can compare them. The Digest tests share a
// request record that their fixture fills and frees around each test.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "(null)";
    bfreeSafe(s);
    return out;
}

TEST(Base64, Decodes)
{
    struct Case {
        const char *in;
        int rc;
        const char *out;
    } cases[] = {
        {"", 0, ""},
        {"=abc", 0, ""},
        {"YWJj", 0, "abc"},          // four characters, three bytes
        {"YWI=", 0, "ab"},           // three and "="
        {"YQ==", 0, "a"},            // two and "=="
        {"YWI", 0, "ab"},            // unpadded final groups
        {"YQ", 0, "a"},
        {"YWJjZA==ignored", 0, "abcd"},
        {"Pz8+Pi8v", 0, "?\?>>//"},   // "+" and "/" are 62 and 63
        {"Y*Jj", -1, ""},            // bad character in the first group
        {"YWJjY*==", -1, "abc"},     // the groups before it stay
    };
    for (const Case &c : cases) {
        // Starting from junk shows that the output is ended even when nothing is decoded: "Y*Jj"
        // fails in its first group and must still leave "".
        char out[64] = "junk";
        EXPECT_EQ(websDecode64(out, c.in, sizeof out), c.rc) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // The input encodes 16 characters, which need 17 bytes with the ending zero. The error text
    // has 14, so it fits.
    char small[16];
    EXPECT_EQ(websDecode64(small, "YWJjZGVmZ2hpamtsbW5vcA==", sizeof small), -1);
    EXPECT_STREQ(small, "String too big");
}

TEST(Base64, EncodesAndRoundTrips)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                 {"user:pw", "dXNlcjpwdw=="}, {"?\?>>//", "Pz8+Pi8v"}};
    for (const Case &c : cases) {
        char out[64];
        websEncode64(out, c.in, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
        char back[64];
        EXPECT_EQ(websDecode64(back, out, sizeof back), 0);
        EXPECT_STREQ(back, c.in);
    }
}

TEST(Md5, HexOfRfc1321Vectors)
{
    EXPECT_EQ(websMD5(""), nullptr);
    EXPECT_EQ(websMD5(nullptr), nullptr);
    EXPECT_EQ(take(websMD5("a")), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(take(websMD5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
    const unsigned char bytes[] = {'a', 'b', 'c', 0, 'd'};
    EXPECT_EQ(take(websMD5binary(bytes, 3)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(take(websMD5binary(bytes, 0)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(take(websMD5("abcdefghijklmnopqrstuvwxyz")), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(take(websMD5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(take(websMD5("1234567890123456789012345678901234567890"
                           "1234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

// Texts of "a" around the block and padding boundaries (55 and 56 bytes
// need one and two final blocks); the digests are from another MD5.
TEST(Md5, BlockAndPaddingBoundaries)
{
    struct Case {
        int n;
        const char *md5;
    } cases[] = {{55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
                 {57, "652b906d60af96844ebd21b674f35e93"}, {63, "b06521f39153d618550606be297466d5"},
                 {64, "014842d480b571495a4a0363793f7367"}, {65, "c743a45e0d2e6a95cb859adae0248435"},
                 {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
                 {128, "e510683b3f5ffe4093d021808bc6ff70"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"}};
    std::string text(1000, 'a');
    for (const Case &c : cases)
        EXPECT_EQ(take(websMD5binary(reinterpret_cast<const unsigned char *>(text.data()), c.n)),
                  c.md5) << c.n;
}

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing the record leaves qop, nc and cnonce null, so TearDown can pass them to
        // bfreeSafe in tests that never set them.
        rec = websRec {};
        rec.cgiVars = symOpen(64);
        symEnter(rec.cgiVars, "REQUEST_METHOD", valueString("GET", VALUE_COPY), 0);
        // The fields are heap copies because TearDown frees them; a test that replaces one must
        // free the old text first.
        rec.userName = bstrdup("Mufasa");
        rec.realm = bstrdup("testrealm@host.com");
        rec.password = bstrdup("Circle Of Life");
        rec.nonce = bstrdup("dcd98b7102dd2f0e8b11d0f600bfb0c093");
        rec.uri = bstrdup("/dir/index.html");
    }
    void TearDown() override
    {
        for (char *s : {rec.userName, rec.realm, rec.password, rec.nonce, rec.uri, rec.qop, rec.nc,
                        rec.cnonce})
            bfreeSafe(s);
        symClose(rec.cgiVars);
    }
    websRec rec;
};

// The published example: with qop the six-part text, without it three parts.
TEST_F(DigestTest, ResponseOfThePublishedExample)
{
    rec.qop = bstrdup("auth");
    rec.nc = bstrdup("00000001");
    rec.cnonce = bstrdup("0a4f113b");
    EXPECT_EQ(take(websCalcDigest(&rec)), "6629fae49393a05397450978507c4ef1");
    bfreeSafe(rec.qop);
    // Without this, TearDown would free qop a second time. nc and cnonce stay set, so qop alone
    // selects the three-part form.
    rec.qop = nullptr;
    EXPECT_EQ(take(websCalcDigest(&rec)), "670fd8c2df070c60b045671b8b24ff02");
}

// Fields are hashed whole: a uri longer than any fixed text buffer.
TEST_F(DigestTest, LongUriIsHashedWhole)
{
    std::string uri = "/dir/index.html?" + std::string(400, 'q');
    bfreeSafe(rec.uri);
    rec.uri = bstrdup(uri.c_str());
    std::string ha1 = take(websMD5("Mufasa:testrealm@host.com:Circle Of Life"));
    std::string ha2 = take(websMD5(("GET:" + uri).c_str()));
    // With qop null the expected text is ha1, nonce and ha2 joined by colons; the uri inside ha2
    // has 416 characters.
    std::string want = take(websMD5((ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2).c_str()));
    EXPECT_EQ(take(websCalcDigest(&rec)), want);
}

TEST(ServerPassword, KeepsAtMost31Characters)
{
    websSetPassword("0123456789012345678901234567890123456789");
    EXPECT_EQ(take(websGetPassword()), "0123456789012345678901234567890");
    // Clearing must give back empty text, not null, which take would turn into "(null)".
    websSetPassword("");
    EXPECT_EQ(take(websGetPassword()), "");
}

TEST(Lockout, CountsIpv4WholeAndIpv6ByItsSlash64)
{
    struct Case {
        const char *in;
        const char *key;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"203.0.113.254", "203.0.113.254"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // an IPv4 client on a dual-stack socket
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64"},
        // 39 characters, the longest text of an IPv6 address.
        {"2001:0db8:abcd:ef01:2345:6789:abcd:ef01", "2001:db8:abcd:ef01::/64"},
        {"2001:db8:abcd:ef02:2345:6789:abcd:ef01", "2001:db8:abcd:ef02::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char key[WEBS_LOCKOUT_ADDRESS_MAX];
        EXPECT_STREQ(websLockoutAddress(c.in, key, sizeof key), c.key) << c.in;
    }
    // Every address of one /64 is one client; the next /64 another.
    char a[WEBS_LOCKOUT_ADDRESS_MAX], b[WEBS_LOCKOUT_ADDRESS_MAX];
    for (int i = 0; i < 38; i++) {
        std::string addr = "2001:db8:0:7:" + std::to_string(1000 + i) + ":aaaa:bbbb:" +
                           std::to_string(i);
        EXPECT_STREQ(websLockoutAddress(addr.c_str(), a, sizeof a), "2001:db8:0:7::/64") << addr;
    }
    EXPECT_STRNE(websLockoutAddress("2001:db8:0:7::1", a, sizeof a),
                 websLockoutAddress("2001:db8:0:8::1", b, sizeof b));
}

std::vector<std::string> gErrorTexts;

void keepError(int, const char *msg)
{
    gErrorTexts.emplace_back(msg);
}

TEST(Base64, BadCharacterIsReportedByPositionOnly)
{
    errorHandler_t old = errorSetHandler(keepError);
    gErrorTexts.clear();
    char out[64];
    // A token with the blank some clients leave behind it.
    EXPECT_EQ(websDecode64(out, "YWxpY2U6d29uZGVyLWxhbmQx ", sizeof out), -1);
    errorSetHandler(old);
    ASSERT_EQ(gErrorTexts.size(), 1u);
    EXPECT_EQ(gErrorTexts[0], "Bad string: character 24 is outside the alphabet\n");
    EXPECT_EQ(gErrorTexts[0].find("YWxp"), std::string::npos);
}

} // namespace
