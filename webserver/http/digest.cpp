// Digest authentication: the expected response of a request, the nonces
// (issue time, serial and a keyed hash, so checking one needs no table),
// the opaque value and the installation secrets they come from, the nc
// windows of recent nonces, and MD5 as text.
//
// A Digest response is taken only as proof for this request: the realm is
// ours, the nonce is one we issued and still fresh, the uri is the request
// target, and qop is there, so that each nc counts once per nonce.
//
// Not here: the decision what a request needs and the lockout
// (security.cpp), parsing the Authorization header (request.cpp), writing
// the challenge (response.cpp).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <initializer_list>

#include "crypto/crypto.h"
#include "http/digest.h"
#include "users/um.h"

namespace {

constexpr int MD5_HEX = 32;

// ---- MD5 (RFC 1321) -----------------------------------------------------------

// Written out rather than called through the library's generic digest
// interface: a Digest check hashes three short texts, and the set-up and
// dispatch of a generic context cost more than the hashing itself.
struct Md5 {
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    uint64_t length = 0; // bytes
    unsigned char buf[64];
    size_t have = 0;
};

// The sines table: T[i] is the integer part of 2^32 |sin(i + 1)|.
constexpr uint32_t MD5_T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The word of the block each step takes.
constexpr unsigned char MD5_K[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
    5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
    0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};

constexpr uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr uint32_t md5F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t md5G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t md5H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t md5I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One round: 16 steps of a = b + ((a + f(b, c, d) + X[k] + T[i]) <<< s),
// the four words taking turns, with the round's four shifts.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int S0, int S1, int S2, int S3>
void md5Round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *m, int first)
{
    for (int i = first; i < first + 16; i += 4) {
        a = b + rotl(a + F(b, c, d) + m[MD5_K[i]] + MD5_T[i], S0);
        d = a + rotl(d + F(a, b, c) + m[MD5_K[i + 1]] + MD5_T[i + 1], S1);
        c = d + rotl(c + F(d, a, b) + m[MD5_K[i + 2]] + MD5_T[i + 2], S2);
        b = c + rotl(b + F(c, d, a) + m[MD5_K[i + 3]] + MD5_T[i + 3], S3);
    }
}

void md5Block(uint32_t state[4], const unsigned char *block)
{
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    md5Round<md5F, 7, 12, 17, 22>(a, b, c, d, m, 0);
    md5Round<md5G, 5, 9, 14, 20>(a, b, c, d, m, 16);
    md5Round<md5H, 4, 11, 16, 23>(a, b, c, d, m, 32);
    md5Round<md5I, 6, 10, 15, 21>(a, b, c, d, m, 48);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5Update(Md5 &h, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    h.length += len;
    if (h.have > 0) {
        size_t take = std::min(len, sizeof h.buf - h.have);
        std::memcpy(h.buf + h.have, p, take);
        h.have += take;
        p += take;
        len -= take;
        if (h.have < sizeof h.buf)
            return;
        md5Block(h.state, h.buf);
        h.have = 0;
    }
    for (; len >= 64; p += 64, len -= 64)
        md5Block(h.state, p);
    std::memcpy(h.buf, p, len);
    h.have = len;
}

void toHex(const unsigned char *bytes, size_t n, char *out);

// The digest as 32 hex digits and a terminator in out.
void md5Final(Md5 &h, char *out)
{
    uint64_t bits = h.length * 8;
    static constexpr unsigned char pad[64] = {0x80};
    md5Update(h, pad, h.have < 56 ? 56 - h.have : 120 - h.have);
    unsigned char tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = static_cast<unsigned char>(bits >> (8 * i));
    md5Update(h, tail, sizeof tail);
    unsigned char md[16];
    for (int i = 0; i < 16; i++)
        md[i] = static_cast<unsigned char>(h.state[i / 4] >> (8 * (i % 4)));
    toHex(md, sizeof md, out);
}

// ---- Settings ---------------------------------------------------------------

int nonceLifetime = 300;     // seconds a nonce is accepted

// Installation secrets, from further lines of the password key file.
constexpr int NONCE_SECRET_LEN = 23;
constexpr int OPAQUE_LEN = 32;
char websNonceSecret[NONCE_SECRET_LEN + 1];
char websDigestOpaque[OPAQUE_LEN + 1];
bool secretsLoaded = false;

bool validNonceSecret(const char *s)
{
    if (std::strlen(s) != NONCE_SECRET_LEN)
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p < 'a' || *p > 'z')
            return false;
    }
    return true;
}

// 23 letters, each from a byte below the largest multiple of 26.
bool makeNonceSecret(char *buf, int size)
{
    if (size <= NONCE_SECRET_LEN)
        return false;
    int have = 0;
    while (have < NONCE_SECRET_LEN) {
        unsigned char bytes[32];
        if (!cryptoRandom(bytes, sizeof bytes))
            return false;
        for (unsigned char b : bytes) {
            if (have < NONCE_SECRET_LEN && b < 26 * 9)
                buf[have++] = static_cast<char>('a' + b % 26);
        }
    }
    buf[NONCE_SECRET_LEN] = '\0';
    return true;
}

bool validOpaque(const char *s)
{
    if (std::strlen(s) != OPAQUE_LEN)
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    }
    return true;
}

void toHex(const unsigned char *bytes, size_t n, char *out)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out[2 * n] = '\0';
}

bool makeOpaque(char *buf, int size)
{
    unsigned char bytes[OPAQUE_LEN / 2];
    if (size <= OPAQUE_LEN || !cryptoRandom(bytes, sizeof bytes))
        return false;
    toHex(bytes, sizeof bytes, buf);
    return true;
}

// Loaded on first use. Without a key file that can be written the secrets
// live for this run only: nonces and the opaque value then change with
// each start, which costs clients one more challenge and nothing else.
void loadSecrets()
{
    if (secretsLoaded)
        return;
    if (umKeyFileSecret(1, websNonceSecret, sizeof websNonceSecret, validNonceSecret,
                        makeNonceSecret) < 0 ||
        umKeyFileSecret(2, websDigestOpaque, sizeof websDigestOpaque, validOpaque,
                        makeOpaque) < 0) {
        trace(1, "SEC: cannot keep the Digest secrets in the key file; they last for this run\n");
        if (!makeNonceSecret(websNonceSecret, sizeof websNonceSecret) ||
            !makeOpaque(websDigestOpaque, sizeof websDigestOpaque)) {
            error(__FILE__, __LINE__, ERROR_TYPE_USER, "SEC: no random source for the secrets");
            std::abort(); // a guessable nonce secret would let anyone forge nonces
        }
    }
    secretsLoaded = true;
}

// ---- Nonces -----------------------------------------------------------------

// A nonce is 32 hex digits: 8 of the issue time, 8 of a serial that makes
// each challenge's nonce its own, and 16 of an HMAC over both and the realm
// under the nonce secret.
constexpr int NONCE_LEN = 32;
uint32_t nonceSerial = 0;
bool nonceSerialSet = false;

// The keyed hash starts from a key set up once in the crypto module; each
// nonce copies it, which spares the fetch and key set-up of a one-shot HMAC.
void *nonceMacKey()
{
    static void *key = nullptr;
    if (key != nullptr)
        return key;
    loadSecrets();
    const ekCryptoApi *api = cryptoApi();
    key = api != nullptr ? api->hmacNew(websNonceSecret, NONCE_SECRET_LEN) : nullptr;
    return key;
}

// False when no MAC could be made (no crypto module): out16 then holds one
// that matches no nonce, and no offered nonce may be taken.
bool nonceMac(const char *head16, const char *realm, char *out16)
{
    unsigned char mac[EK_SHA256_LEN];
    void *key = nonceMacKey();
    const void *parts[] = {head16, ":", realm};
    const size_t lens[] = {16, 1, std::strlen(realm)};
    bool ok = key != nullptr && cryptoApi()->hmac(key, parts, lens, 3, mac) == 1;
    if (!ok) {
        std::memset(mac, 0, sizeof mac); // matches no nonce of ours with a real MAC
        mac[0] = 1;
    }
    toHex(mac, 8, out16);
    return ok;
}

// n hex digits of s; lower case only where we wrote them ourselves.
bool hexField(const char *s, int n, uint32_t *value, bool lowerOnly = true)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        int d = hexDigitValue(static_cast<unsigned char>(s[i]));
        if (d < 0 || (lowerOnly && s[i] >= 'A' && s[i] <= 'F'))
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

enum class NonceState { Fresh, Stale, Forged };

// Fresh or stale by the issue time of a nonce of ours. The clock may step
// back a little; a nonce from the future is stale.
NonceState nonceAge(uint32_t t, time_t now)
{
    long long age = static_cast<long long>(static_cast<uint32_t>(now)) - t;
    if (age < -2 || age > nonceLifetime)
        return NonceState::Stale;
    return NonceState::Fresh;
}

// Whether nonce is one of ours (and its issue time), still fresh or stale.
NonceState checkNonce(const char *nonce, time_t now, time_t *issued)
{
    if (nonce == nullptr || std::strlen(nonce) != NONCE_LEN)
        return NonceState::Forged;
    uint32_t t = 0, serial = 0;
    if (!hexField(nonce, 8, &t) || !hexField(nonce + 8, 8, &serial))
        return NonceState::Forged;
    char mac[17];
    if (!nonceMac(nonce, websGetRealm(), mac) || !cryptoEqual(mac, nonce + 16, 16))
        return NonceState::Forged;
    *issued = static_cast<time_t>(t);
    return nonceAge(t, now);
}

// ---- Seen nc values per nonce -----------------------------------------------

// Each connection carries one request, so a browser's parallel requests
// with one nonce may arrive in any order: per nonce the highest nc and a
// window of the 64 below it are kept. The table is bounded; when a nonce
// that was in use has to leave it, every nonce issued up to its time and
// not in the table is refused as stale, so dropping an entry never lets a
// replay through. Nonces issued before this process started are refused
// the same way: their nc values are unknown here.
constexpr int NC_TABLE_SIZE = 256;
constexpr int NC_WINDOW = 64;

struct NcEntry {
    char nonce[NONCE_LEN + 1];
    time_t issued;
    uint32_t maxNc;
    uint64_t window; // bit i: maxNc - i seen
};

NcEntry ncTable[NC_TABLE_SIZE];
time_t ncForgottenUpTo = 0;
bool ncStarted = false;

// An entry is made only for a nonce whose keyed hash was checked, so a
// nonce found here needs no second check: each nonce is hashed once, and
// the requests that follow with it cost a look-up. The hint maps two digits
// of the nonce's hash part to the entry that last took them; on a miss (or
// two nonces sharing the digits) the table is scanned.
int16_t ncHint[256];
bool ncHintSet = false;

int16_t *hints()
{
    if (!ncHintSet) {
        for (int16_t &h : ncHint)
            h = -1;
        ncHintSet = true;
    }
    return ncHint;
}

int hintOf(const char *nonce)
{
    int hi = hexDigitValue(static_cast<unsigned char>(nonce[16]));
    int lo = hexDigitValue(static_cast<unsigned char>(nonce[17]));
    return (hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo);
}

// The entry of nonce (32 characters), or null.
NcEntry *findNc(const char *nonce)
{
    int h = hintOf(nonce);
    if (hints()[h] >= 0) {
        NcEntry &e = ncTable[ncHint[h]];
        if (e.nonce[0] != '\0' && std::memcmp(e.nonce, nonce, NONCE_LEN + 1) == 0)
            return &e;
    }
    for (NcEntry &e : ncTable) {
        if (e.nonce[0] != '\0' && std::memcmp(e.nonce, nonce, NONCE_LEN + 1) == 0) {
            ncHint[h] = static_cast<int16_t>(&e - ncTable);
            return &e;
        }
    }
    return nullptr;
}

enum class NcResult { Ok, Replayed };

void startNcTable(time_t now)
{
    if (!ncStarted) {
        ncForgottenUpTo = static_cast<time_t>(static_cast<uint32_t>(now)) - 1;
        ncStarted = true;
    }
}

// Marks nc seen for the nonce; entry is its entry when the caller found one.
NcResult recordNc(const char *nonce, time_t issued, uint32_t nc, time_t now, NcEntry *entry)
{
    startNcTable(now);
    NcEntry *freeSlot = nullptr;
    NcEntry *oldest = nullptr;
    // A new nonce: expired entries are cleared on the way, and the free or
    // oldest one is taken.
    for (int i = 0; entry == nullptr && i < NC_TABLE_SIZE; i++) {
        NcEntry &e = ncTable[i];
        if (e.nonce[0] != '\0' && e.issued + nonceLifetime + 2 < static_cast<uint32_t>(now))
            e.nonce[0] = '\0'; // expired: its nonce is refused as stale anyway
        if (e.nonce[0] == '\0') {
            if (freeSlot == nullptr)
                freeSlot = &e;
            continue;
        }
        if (std::strcmp(e.nonce, nonce) == 0)
            entry = &e;
        if (oldest == nullptr || e.issued < oldest->issued)
            oldest = &e;
    }
    if (entry == nullptr) {
        if (issued <= ncForgottenUpTo)
            return NcResult::Replayed;
        if (freeSlot == nullptr) {
            if (oldest->issued > ncForgottenUpTo)
                ncForgottenUpTo = oldest->issued;
            freeSlot = oldest;
            if (issued <= ncForgottenUpTo)
                return NcResult::Replayed;
        }
        entry = freeSlot;
        std::memcpy(entry->nonce, nonce, NONCE_LEN + 1);
        hints()[hintOf(nonce)] = static_cast<int16_t>(entry - ncTable);
        entry->issued = issued;
        entry->maxNc = 0;
        entry->window = 0;
    }
    if (nc > entry->maxNc) {
        uint32_t shift = nc - entry->maxNc;
        entry->window = shift >= NC_WINDOW ? 0 : entry->window << shift;
        entry->window |= 1;
        entry->maxNc = nc;
        return NcResult::Ok;
    }
    uint32_t back = entry->maxNc - nc;
    if (back >= NC_WINDOW || (entry->window & (uint64_t{1} << back)) != 0)
        return NcResult::Replayed;
    entry->window |= uint64_t{1} << back;
    return NcResult::Ok;
}

// ---- Helpers ------------------------------------------------------------------

// MD5 of "a:b:c" of the parts, a missing one as "(null)", into out (33
// bytes); never cut, since the client hashes its fields whole. The parts
// are hashed where they lie, without joining them first.
void md5Parts(std::initializer_list<const char *> parts, char *out)
{
    // Joined on the stack when they fit (they do, but for a long uri),
    // so that the hash sees one text.
    char text[512];
    size_t len = 0;
    bool fits = true;
    bool first = true;
    for (const char *p : parts) {
        const char *s = p != nullptr ? p : "(null)";
        size_t l = std::strlen(s);
        if (len + l + 1 > sizeof text) {
            fits = false;
            break;
        }
        if (!first)
            text[len++] = ':';
        first = false;
        std::memcpy(text + len, s, l);
        len += l;
    }
    Md5 h;
    if (fits) {
        md5Update(h, text, len);
    } else {
        first = true;
        for (const char *p : parts) {
            if (!first)
                md5Update(h, ":", 1);
            first = false;
            const char *s = p != nullptr ? p : "(null)";
            md5Update(h, s, std::strlen(s));
        }
    }
    md5Final(h, out);
}

} // namespace

// ---- Digest check -------------------------------------------------------------

websVerdict websCheckDigest(webs_t wp, const char *user, bool known, time_t now, const char **why)
{
    if (wp->digest == nullptr || *wp->digest == '\0') {
        *why = "no response";
        return websVerdict::Refused;
    }
    if (wp->realm == nullptr || std::strcmp(wp->realm, websGetRealm()) != 0) {
        *why = "foreign realm";
        return websVerdict::Refused;
    }
    time_t issued = 0;
    NcEntry *seen = wp->nonce != nullptr && std::strlen(wp->nonce) == NONCE_LEN
                        ? findNc(wp->nonce) : nullptr;
    NonceState ns;
    if (seen != nullptr) {
        issued = seen->issued;
        ns = nonceAge(static_cast<uint32_t>(issued), now);
    } else {
        ns = checkNonce(wp->nonce, now, &issued);
    }
    if (ns == NonceState::Forged) {
        *why = "nonce not issued here";
        return websVerdict::Refused;
    }
    if (wp->uri == nullptr || wp->rawUrl == nullptr || std::strcmp(wp->uri, wp->rawUrl) != 0) {
        *why = "uri is not the request target";
        return websVerdict::Refused;
    }
    if (wp->opaque != nullptr) {
        loadSecrets();
        if (std::strcmp(wp->opaque, websDigestOpaque) != 0) {
            *why = "wrong opaque value";
            return websVerdict::Refused;
        }
    }
    // Without qop a response carries no nc, so nothing tells its replay from
    // the first use: the challenge always offers qop, and clients send it.
    uint32_t nc = 0;
    if (wp->qop == nullptr) {
        *why = "no qop";
        return websVerdict::Refused;
    }
    if (strcmpci(wp->qop, "auth") != 0 || wp->cnonce == nullptr || wp->nc == nullptr ||
        std::strlen(wp->nc) != 8 || !hexField(wp->nc, 8, &nc, false) || nc == 0) {
        *why = "bad qop, nc or cnonce";
        return websVerdict::Refused;
    }
    if (!known) {
        *why = "unknown user";
        return websVerdict::Failed;
    }
    char *pass = umGetUserPassword(user);
    if (pass == nullptr) {
        *why = "no password";
        return websVerdict::Failed;
    }
    bfreeSafe(wp->password);
    wp->password = pass;
    char *expected = websCalcDigest(wp);
    bool match = expected != nullptr && std::strlen(wp->digest) == MD5_HEX &&
                 cryptoEqual(expected, wp->digest, MD5_HEX);
    bfreeSafe(expected);
    if (!match) {
        *why = "wrong response";
        return websVerdict::Failed;
    }
    // The response proves the password; only now may the client be told to
    // retry with a new nonce without asking the person again.
    if (ns == NonceState::Stale) {
        *why = "stale nonce";
        return websVerdict::Stale;
    }
    if (recordNc(wp->nonce, issued, nc, now, seen) == NcResult::Replayed) {
        *why = "nc already seen";
        return websVerdict::Stale;
    }
    return websVerdict::Ok;
}

void websSetNonceLifetime(int seconds)
{
    nonceLifetime = seconds > 0 ? seconds : 300;
}

// ---- Digest arithmetic ------------------------------------------------------

char *websCalcDigest(webs_t wp)
{
    char ha1[MD5_HEX + 1], ha2[MD5_HEX + 1];
    md5Parts({wp->userName, wp->realm, wp->password}, ha1);
    // The method of the request line, which a query field named
    // REQUEST_METHOD would otherwise extend. Until the request variables
    // are built that variable is the request line's method, and building
    // them for this alone would cost more than the whole check.
    bool lineMethod = !(wp->varsDue & VARS_BUILT) && (wp->varsDue & VARS_METHOD);
    const char *method = (wp->flags & REQF_POST)   ? "POST"
                         : (wp->flags & REQF_HEAD) ? "HEAD"
                         : lineMethod              ? "GET"
                                                   : websGetVar(wp, "REQUEST_METHOD", nullptr);
    if (method != nullptr && std::strchr(method, ' ') != nullptr)
        method = "GET";
    md5Parts({method, wp->uri}, ha2);
    char *response = static_cast<char *>(balloc(MD5_HEX + 1));
    if (response == nullptr)
        return nullptr;
    if (wp->qop != nullptr)
        md5Parts({ha1, wp->nonce, wp->nc, wp->cnonce, wp->qop, ha2}, response);
    else
        md5Parts({ha1, wp->nonce, ha2}, response);
    return response;
}

char *websCalcNonce(webs_t wp)
{
    (void)wp; // the nonce is bound to our realm, not to what a client claims
    if (!nonceSerialSet) {
        unsigned char b[4];
        if (cryptoRandom(b, sizeof b))
            std::memcpy(&nonceSerial, b, sizeof b);
        nonceSerialSet = true;
    }
    char *nonce = static_cast<char *>(balloc(NONCE_LEN + 1));
    if (nonce == nullptr)
        return nullptr;
    time_t now = time(nullptr);
    startNcTable(now); // nonces of an earlier run are older than this
    fmtStatic(nonce, NONCE_LEN + 1, "%08x%08x", static_cast<unsigned>(now),
              static_cast<unsigned>(nonceSerial++));
    (void)nonceMac(nonce, websGetRealm(), nonce + 16);
    return nonce;
}

char *websCalcOpaque(webs_t wp)
{
    (void)wp;
    loadSecrets();
    return bstrdup(websDigestOpaque);
}

// ---- MD5 text -----------------------------------------------------------------

char *websMD5binary(const unsigned char *buf, int length)
{
    if (length < 0)
        return nullptr;
    char *out = static_cast<char *>(balloc(MD5_HEX + 1));
    if (out == nullptr)
        return nullptr;
    Md5 h;
    md5Update(h, buf, static_cast<size_t>(length));
    md5Final(h, out);
    return out;
}

char *websMD5(const char *string)
{
    if (string == nullptr || *string == '\0')
        return nullptr;
    return websMD5binary(reinterpret_cast<const unsigned char *>(string),
                         static_cast<int>(std::strlen(string)));
}
