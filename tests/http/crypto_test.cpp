// The crypto module's loader and the primitives beside it: the comparison
// that takes constant time, the kernel's randomness, and SHA-256 and the
// keyed hash through the module (found beside this program in the build).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace {

std::string hex(const unsigned char *b, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 0xF];
    }
    return s;
}

TEST(CryptoTest, EqualComparesEveryByte)
{
    struct Case {
        const char *a, *b;
        size_t n;
        bool equal;
    } cases[] = {
        {"", "", 0, true},         {"abc", "abc", 3, true},  {"abc", "abd", 3, false},
        {"xbc", "abc", 3, false},  {"abc", "abd", 2, true},  {"a\0b", "a\0c", 3, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cryptoEqual(c.a, c.b, c.n), c.equal) << c.a << " / " << c.b << " / " << c.n;
}

TEST(CryptoTest, RandomFillsAndDiffers)
{
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_TRUE(cryptoRandom(a, sizeof a));
    ASSERT_TRUE(cryptoRandom(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(cryptoRandom(a, 0));
}

TEST(CryptoTest, ModuleHashesInParts)
{
    // FIPS 180-2's first example, whole and in three parts.
    unsigned char out[EK_SHA256_LEN];
    const char *text = "abc";
    const void *whole[] = {text};
    const size_t wholeLen[] = {3};
    ASSERT_TRUE(cryptoSha256(whole, wholeLen, 1, out));
    EXPECT_EQ(hex(out, sizeof out),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const void *parts[] = {"a", "", "bc"};
    const size_t lens[] = {1, 0, 2};
    unsigned char again[EK_SHA256_LEN];
    ASSERT_TRUE(cryptoSha256(parts, lens, 3, again));
    EXPECT_EQ(std::memcmp(out, again, sizeof out), 0);
    EXPECT_TRUE(cryptoIsLoaded());

    // RFC 4231's second case: HMAC-SHA256 with the key "Jefe".
    const ekCryptoApi *api = cryptoApi();
    ASSERT_NE(api, nullptr);
    void *key = api->hmacNew("Jefe", 4);
    ASSERT_NE(key, nullptr);
    const char *msg = "what do ya want for nothing?";
    const void *mparts[] = {msg, msg + 10};
    const size_t mlens[] = {10, std::strlen(msg) - 10};
    ASSERT_EQ(api->hmac(key, mparts, mlens, 2, out), 1);
    EXPECT_EQ(hex(out, sizeof out),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    api->hmacFree(key);
}

} // namespace
