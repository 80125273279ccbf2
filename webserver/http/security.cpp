// Access security: the security handler that decides for every request
// whether its URL is protected and whether its credentials satisfy the
// protection, the Digest arithmetic (response, nonce, opaque value), MD5 as
// text, Base64, and the server password.
//
// A Digest response is taken only as proof for this request: the realm is
// ours, the nonce is one we issued and still fresh, the uri is the request
// target, and qop is there, so that each nc counts once per nonce. Nonces
// carry their own issue time and a keyed hash, so checking one needs no
// table; only the nc windows of recent nonces are kept, in a bounded table. Credentials are
// checked before rights, and every refusal of credentials looks the same to
// the client. Guessing one user's password from one address is slowed by
// a short lockout of that user at that address.
//
// Not here: parsing the Authorization header (request.cpp), writing the
// challenge (response.cpp), the user model (um.cpp).

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "users/um.h"
#include "http/webs.h"

namespace {

constexpr int SEC_TRACE = 3;

// The digests, fetched once: an implicit fetch on every use costs more
// than the hashing of a few short texts.
const EVP_MD *digestMd(const char *name, const EVP_MD *&cache)
{
    if (cache == nullptr)
        cache = EVP_MD_fetch(nullptr, name, nullptr);
    return cache;
}

const EVP_MD *md5Md()
{
    static const EVP_MD *md = nullptr;
    return digestMd("MD5", md);
}

const EVP_MD *sha256Md()
{
    static const EVP_MD *md = nullptr;
    return digestMd("SHA2-256", md);
}
constexpr int MD5_HEX = 32;

// The one text of every refusal of credentials, so that the answer does
// not tell which user names exist; the traces keep the distinction.
constexpr char MSG_REFUSED[] = "Access Denied\nUnknown User or Wrong Password";

char websPassword[32] = "";

// ---- Settings ---------------------------------------------------------------

int nonceLifetime = 300;     // seconds a nonce is accepted
int lockoutFailures = 10;    // failed attempts that lock an address out ...
int lockoutSeconds = 60;     // ... within this window, and for this long

// Installation secrets, from further lines of the password key file.
constexpr int NONCE_SECRET_LEN = 23;
constexpr int OPAQUE_LEN = 32;
char websNonceSecret[NONCE_SECRET_LEN + 1];
char websDigestOpaque[OPAQUE_LEN + 1];
bool secretsLoaded = false;

bool randomBytes(unsigned char *buf, size_t len)
{
    size_t have = 0;
    while (have < len) {
        ssize_t n = getrandom(buf + have, len - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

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
        if (!randomBytes(bytes, sizeof bytes))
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
    if (size <= OPAQUE_LEN || !randomBytes(bytes, sizeof bytes))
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

// The keyed hash starts from a context set up once with the secret; each
// nonce copies it, which spares the fetch and key set-up of a one-shot HMAC.
EVP_MAC_CTX *nonceMacTemplate()
{
    static EVP_MAC_CTX *ctx = nullptr;
    if (ctx != nullptr)
        return ctx;
    loadSecrets();
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA2-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c != nullptr &&
        EVP_MAC_init(c, reinterpret_cast<const unsigned char *>(websNonceSecret),
                     NONCE_SECRET_LEN, params) != 1) {
        EVP_MAC_CTX_free(c);
        c = nullptr;
    }
    ctx = c;
    return ctx;
}

void nonceMac(const char *head16, const char *realm, char *out16)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = 0;
    EVP_MAC_CTX *ctx = nonceMacTemplate() != nullptr ? EVP_MAC_CTX_dup(nonceMacTemplate()) : nullptr;
    bool ok = ctx != nullptr &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(head16), 16) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(":"), 1) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(realm),
                             std::strlen(realm)) == 1 &&
              EVP_MAC_final(ctx, mac, &macLen, sizeof mac) == 1 && macLen >= 8;
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
        std::memset(mac, 0, sizeof mac); // matches no nonce of ours with a real MAC
        mac[0] = 1;
    }
    toHex(mac, 8, out16);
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

// Whether nonce is one of ours (and its issue time), still fresh or stale.
NonceState checkNonce(const char *nonce, time_t now, time_t *issued)
{
    if (nonce == nullptr || std::strlen(nonce) != NONCE_LEN)
        return NonceState::Forged;
    uint32_t t = 0, serial = 0;
    if (!hexField(nonce, 8, &t) || !hexField(nonce + 8, 8, &serial))
        return NonceState::Forged;
    char mac[17];
    nonceMac(nonce, websGetRealm(), mac);
    if (CRYPTO_memcmp(mac, nonce + 16, 16) != 0)
        return NonceState::Forged;
    *issued = static_cast<time_t>(t);
    // The clock may step back a little; a nonce from the future is stale.
    long long age = static_cast<long long>(static_cast<uint32_t>(now)) - t;
    if (age < -2 || age > nonceLifetime)
        return NonceState::Stale;
    return NonceState::Fresh;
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

enum class NcResult { Ok, Replayed };

void startNcTable(time_t now)
{
    if (!ncStarted) {
        ncForgottenUpTo = static_cast<time_t>(static_cast<uint32_t>(now)) - 1;
        ncStarted = true;
    }
}

NcResult recordNc(const char *nonce, time_t issued, uint32_t nc, time_t now)
{
    startNcTable(now);
    NcEntry *entry = nullptr;
    NcEntry *freeSlot = nullptr;
    NcEntry *oldest = nullptr;
    for (NcEntry &e : ncTable) {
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

// ---- Failed logins per address and user name --------------------------------

// Failures are counted per client address and user name, so that someone
// guessing (or mistyping) behind a shared address locks out that name
// only, not everyone there. Names of no user share one count per address:
// made-up names would otherwise each take an entry and push a real user's
// count out of the bounded table between guesses. A locked entry is taken
// over only when every entry is locked.
constexpr int LOCKOUT_TABLE_SIZE = 256;
constexpr int LOCKOUT_USER_MAX = 64; // longer names count by their first 63 characters

struct FailEntry {
    char addr[WEBS_LOCKOUT_ADDRESS_MAX]; // "" for a free entry
    char user[LOCKOUT_USER_MAX];         // "" for the names of no user
    time_t windowStart;
    time_t lockedUntil;
    time_t lastSeen;
    int failures;
};

FailEntry failTable[LOCKOUT_TABLE_SIZE];

struct FailKey {
    char addr[WEBS_LOCKOUT_ADDRESS_MAX];
    char user[LOCKOUT_USER_MAX];
};

FailKey failKey(const char *ipaddr, const char *user, bool known)
{
    FailKey k {};
    websLockoutAddress(ipaddr, k.addr, sizeof k.addr);
    if (known) {
        std::strncpy(k.user, user, sizeof k.user - 1);
        k.user[sizeof k.user - 1] = '\0';
    }
    return k;
}

// An entry that still matters: locked, or counting within its window.
bool liveEntry(const FailEntry &e, time_t now)
{
    return e.addr[0] != '\0' &&
           (e.lockedUntil > now || (e.failures > 0 && now - e.windowStart < lockoutSeconds));
}

FailEntry *failEntry(const FailKey &k, bool create, time_t now)
{
    FailEntry *victim = nullptr;
    for (FailEntry &e : failTable) {
        if (e.addr[0] != '\0' && std::strcmp(e.addr, k.addr) == 0 &&
            std::strcmp(e.user, k.user) == 0)
            return &e;
        if (!create)
            continue;
        // Best a free or spent entry, then the unlocked one seen longest ago.
        auto rank = [now](const FailEntry &x) {
            return !liveEntry(x, now) ? 0 : x.lockedUntil <= now ? 1 : 2;
        };
        if (victim == nullptr || rank(e) < rank(*victim) ||
            (rank(e) == rank(*victim) && e.lastSeen < victim->lastSeen))
            victim = &e;
    }
    if (!create)
        return nullptr;
    std::memset(victim, 0, sizeof *victim);
    std::memcpy(victim->addr, k.addr, sizeof victim->addr);
    std::memcpy(victim->user, k.user, sizeof victim->user);
    return victim;
}

bool lockedOut(const FailKey &k, time_t now)
{
    FailEntry *e = failEntry(k, false, now);
    return e != nullptr && e->lockedUntil > now;
}

void countFailure(const FailKey &k, time_t now)
{
    FailEntry *e = failEntry(k, true, now);
    e->lastSeen = now;
    if (e->failures == 0 || now - e->windowStart >= lockoutSeconds) {
        e->windowStart = now;
        e->failures = 0;
    }
    if (++e->failures >= lockoutFailures) {
        e->lockedUntil = now + lockoutSeconds;
        e->failures = 0;
        if (k.user[0] != '\0')
            trace(1, "SEC: user <%s> from %s locked out for %d s after %d failed logins\n",
                  LogText(k.user).str(), k.addr, lockoutSeconds, lockoutFailures);
        else
            trace(1, "SEC: unknown users from %s locked out for %d s after %d failed logins\n",
                  k.addr, lockoutSeconds, lockoutFailures);
    }
}

// ---- Helpers ------------------------------------------------------------------

// "a:b:c" of the parts, a missing one as "(null)"; never cut, since the
// client hashes its fields whole.
char *joinParts(std::initializer_list<const char *> parts)
{
    size_t len = 0;
    for (const char *p : parts)
        len += std::strlen(p != nullptr ? p : "(null)") + 1;
    char *out = static_cast<char *>(balloc(static_cast<int>(len) + 1));
    if (out == nullptr)
        return nullptr;
    char *op = out;
    bool first = true;
    for (const char *p : parts) {
        if (!first)
            *op++ = ':';
        first = false;
        const char *s = p != nullptr ? p : "(null)";
        size_t l = std::strlen(s);
        std::memcpy(op, s, l);
        op += l;
    }
    *op = '\0';
    return out;
}

char *md5Parts(std::initializer_list<const char *> parts)
{
    char *text = joinParts(parts);
    char *hash = text != nullptr ? websMD5(text) : nullptr;
    bfreeSafe(text);
    return hash;
}

// Compares two secrets in time that depends on neither: both are hashed
// first, so not even their lengths show.
bool sameSecret(const char *a, const char *b)
{
    unsigned char ha[32], hb[32];
    unsigned int la = 0, lb = 0;
    if (EVP_Digest(a, std::strlen(a), ha, &la, sha256Md(), nullptr) != 1 ||
        EVP_Digest(b, std::strlen(b), hb, &lb, sha256Md(), nullptr) != 1)
        return false;
    return CRYPTO_memcmp(ha, hb, sizeof ha) == 0;
}

// What will run for path: "/goform/NAME" or "/cgi-bin/NAME", the name found
// as the form handler finds it (the segment after the path's second "/",
// within its first 253 characters), matched on the same plain prefix as
// the handler chain. A new string, or null when path runs neither.
char *runTarget(const char *path)
{
    static constexpr const char *prefixes[] = {"/goform", "/cgi-bin"};
    if (path[0] != '/' || (path[1] != 'g' && path[1] != 'c'))
        return nullptr; // neither, as most paths show at once
    for (const char *prefix : prefixes) {
        if (std::strncmp(path, prefix, std::strlen(prefix)) != 0)
            continue;
        char buf[254];
        std::strncpy(buf, path, sizeof buf - 1);
        buf[sizeof buf - 1] = '\0';
        char *name = buf[0] != '\0' ? std::strchr(&buf[1], '/') : nullptr;
        if (name == nullptr)
            return nullptr;
        name++;
        if (char *rest = std::strchr(name, '/'); rest != nullptr)
            *rest = '\0';
        char *target = nullptr;
        fmtAlloc(&target, 512, "%s/%s", prefix, name);
        return target;
    }
    return nullptr;
}

// Refused: the header is no proof for this request (no response, no qop,
// another realm, nonce or uri), so no password was tried and nothing
// counts; Failed: a password or response did not prove the user, which
// counts towards a lockout.
enum class Verdict { Ok, Refused, Failed, Stale };

// The Digest proof of this request, for a user who exists (known) or not.
// *why says what failed, for the trace.
Verdict checkDigest(webs_t wp, const char *user, bool known, time_t now, const char **why)
{
    if (wp->digest == nullptr || *wp->digest == '\0') {
        *why = "no response";
        return Verdict::Refused;
    }
    if (wp->realm == nullptr || std::strcmp(wp->realm, websGetRealm()) != 0) {
        *why = "foreign realm";
        return Verdict::Refused;
    }
    time_t issued = 0;
    NonceState ns = checkNonce(wp->nonce, now, &issued);
    if (ns == NonceState::Forged) {
        *why = "nonce not issued here";
        return Verdict::Refused;
    }
    if (wp->uri == nullptr || wp->rawUrl == nullptr || std::strcmp(wp->uri, wp->rawUrl) != 0) {
        *why = "uri is not the request target";
        return Verdict::Refused;
    }
    if (wp->opaque != nullptr) {
        loadSecrets();
        if (std::strcmp(wp->opaque, websDigestOpaque) != 0) {
            *why = "wrong opaque value";
            return Verdict::Refused;
        }
    }
    // Without qop a response carries no nc, so nothing tells its replay from
    // the first use: the challenge always offers qop, and clients send it.
    uint32_t nc = 0;
    if (wp->qop == nullptr) {
        *why = "no qop";
        return Verdict::Refused;
    }
    if (strcmpci(wp->qop, "auth") != 0 || wp->cnonce == nullptr || wp->nc == nullptr ||
        std::strlen(wp->nc) != 8 || !hexField(wp->nc, 8, &nc, false) || nc == 0) {
        *why = "bad qop, nc or cnonce";
        return Verdict::Refused;
    }
    if (!known) {
        *why = "unknown user";
        return Verdict::Failed;
    }
    char *pass = umGetUserPassword(user);
    if (pass == nullptr) {
        *why = "no password";
        return Verdict::Failed;
    }
    bfreeSafe(wp->password);
    wp->password = pass;
    char *expected = websCalcDigest(wp);
    bool match = expected != nullptr && std::strlen(wp->digest) == MD5_HEX &&
                 CRYPTO_memcmp(expected, wp->digest, MD5_HEX) == 0;
    bfreeSafe(expected);
    if (!match) {
        *why = "wrong response";
        return Verdict::Failed;
    }
    // The response proves the password; only now may the client be told to
    // retry with a new nonce without asking the person again.
    if (ns == NonceState::Stale) {
        *why = "stale nonce";
        return Verdict::Stale;
    }
    if (recordNc(wp->nonce, issued, nc, now) == NcResult::Replayed) {
        *why = "nc already seen";
        return Verdict::Stale;
    }
    return Verdict::Ok;
}

void challenge(webs_t wp, bool digest, bool stale, const char *msg)
{
    if (digest)
        wp->flags |= REQF_AUTH_DIGEST;
    if (stale)
        wp->flags |= REQF_AUTH_STALE;
    websStats.errors++;
    websAuthError(wp, 401, msg);
}

} // namespace

// ---- Security handler -------------------------------------------------------

int websSecurityHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                        char *query)
{
    (void)urlPrefix;
    (void)webDir;
    (void)arg;
    (void)url;
    (void)query;
    // The limit of the path and, for a form or CGI program, the limit of
    // what runs: a request passes only when it satisfies both.
    char *limits[2] = {umGetAccessLimit(path), nullptr};
    if (char *target = runTarget(path); target != nullptr) {
        limits[1] = umGetAccessLimit(target);
        bfree(target);
        if (limits[1] != nullptr && limits[0] != nullptr && std::strcmp(limits[0], limits[1]) == 0) {
            bfree(limits[1]);
            limits[1] = nullptr;
        }
    }
    if (limits[0] == nullptr && limits[1] != nullptr) {
        limits[0] = limits[1];
        limits[1] = nullptr;
    }
    if (limits[0] == nullptr)
        return 0;

    bool noAccess = false, wantDigest = false, open = true;
    for (char *limit : limits) {
        if (limit == nullptr)
            continue;
        accessMeth_t am = umGetAccessMethodForURL(limit);
        noAccess |= am == AM_NONE;
        wantDigest |= am == AM_DIGEST;
        open &= am == AM_FULL;
    }
    int rc = 1;
    time_t now = time(nullptr);
    const char *user = websGetRequestUserName(wp);
    const char *why = nullptr;

    if (noAccess) {
        websStats.access++;
        websError(wp, 400, "Page Not Found");
    } else if (user != nullptr && *user != '\0') {
        const char *pass = websGetRequestPassword(wp);
        bool known = umUserExists(user) != 0;
        FailKey key = failKey(wp->ipaddr, user, known);
        if (lockedOut(key, now)) {
            challenge(wp, wantDigest, false, MSG_REFUSED);
        } else if (!(wp->flags & REQF_AUTH_DIGEST) && (pass == nullptr || *pass == '\0')) {
            // A user name alone (Basic with an empty password) proves
            // nothing and guesses nothing.
            challenge(wp, wantDigest, false, "Access to this document requires a password");
        } else {
            Verdict v = Verdict::Failed;
            if (wp->flags & REQF_AUTH_DIGEST) {
                v = checkDigest(wp, user, known, now, &why);
            } else if (!known) {
                why = "unknown user";
            } else {
                char *clear = umGetUserPassword(user);
                v = clear != nullptr && sameSecret(pass, clear) ? Verdict::Ok : Verdict::Failed;
                if (clear != nullptr) {
                    explicit_bzero(clear, std::strlen(clear));
                    bfree(clear);
                }
                if (v != Verdict::Ok)
                    why = "wrong password";
            }
            // The user name and path are the client's text: escaped, so that
            // they cannot forge a line of the log.
            if (v == Verdict::Stale) {
                trace(SEC_TRACE, "SEC: %s for user <%s> at <%s>: new challenge\n", why,
                      LogText(user).str(), LogText(path).str());
                challenge(wp, true, true, "Access to this document requires a password");
            } else if (v == Verdict::Refused || v == Verdict::Failed) {
                if (!known)
                    trace(SEC_TRACE, "SEC: Unknown user <%s> attempted to access <%s>: %s\n",
                          LogText(user).str(), LogText(path).str(), why);
                else
                    trace(SEC_TRACE,
                          "SEC: Password fail for user <%s> attempt to access <%s>: %s\n",
                          LogText(user).str(), LogText(path).str(), why);
                if (v == Verdict::Failed)
                    countFailure(key, now);
                challenge(wp, wantDigest, false, MSG_REFUSED);
            } else {
                bool allowed = true;
                for (char *limit : limits) {
                    if (limit != nullptr && !umUserCanAccessURL(user, limit))
                        allowed = false;
                }
                if (!allowed) {
                    websStats.access++;
                    websAuthError(wp, 403, "Access Denied\nProhibited User");
                } else {
                    bfreeSafe(wp->authUser);
                    wp->authUser = bstrdup(user);
                    rc = 0;
                }
            }
        }
    } else if (open) {
        rc = 0;
    } else {
        challenge(wp, wantDigest, false, "Access to this document requires a User ID");
    }
    for (char *limit : limits)
        bfreeSafe(limit);
    return rc;
}

void websSecurityDelete()
{
    websUrlHandlerDelete(websSecurityHandler);
}

void websSetNonceLifetime(int seconds)
{
    nonceLifetime = seconds > 0 ? seconds : 300;
}

void websSetAuthLockout(int failures, int seconds)
{
    lockoutFailures = failures > 0 ? failures : 10;
    lockoutSeconds = seconds > 0 ? seconds : 60;
}

const char *websLockoutAddress(const char *ipaddr, char *key, int size)
{
    if (size <= 0)
        return key;
    key[0] = '\0';
    if (ipaddr == nullptr)
        return key;
    // A zone ("fe80::1%eth0") names the interface, not the client.
    char text[WEBS_LOCKOUT_ADDRESS_MAX];
    std::strncpy(text, ipaddr, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    if (char *zone = std::strchr(text, '%'); zone != nullptr)
        *zone = '\0';
    in6_addr a6 {};
    if (std::strchr(text, ':') == nullptr || inet_pton(AF_INET6, text, &a6) != 1) {
        fmtStatic(key, size, "%s", ipaddr);
        return key;
    }
    char out[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        if (inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out) != nullptr)
            fmtStatic(key, size, "%s", out);
        return key;
    }
    std::memset(&a6.s6_addr[8], 0, 8);
    if (inet_ntop(AF_INET6, &a6, out, sizeof out) != nullptr)
        fmtStatic(key, size, "%s/64", out);
    return key;
}

// ---- Digest arithmetic ------------------------------------------------------

char *websCalcDigest(webs_t wp)
{
    char *ha1 = md5Parts({wp->userName, wp->realm, wp->password});
    // The method of the request line, which a query field named
    // REQUEST_METHOD would otherwise extend.
    const char *method = (wp->flags & REQF_POST)   ? "POST"
                         : (wp->flags & REQF_HEAD) ? "HEAD"
                                                   : websGetVar(wp, "REQUEST_METHOD", nullptr);
    if (method != nullptr && std::strchr(method, ' ') != nullptr)
        method = "GET";
    char *ha2 = md5Parts({method, wp->uri});
    char *response = nullptr;
    if (ha1 != nullptr && ha2 != nullptr) {
        if (wp->qop != nullptr)
            response = md5Parts({ha1, wp->nonce, wp->nc, wp->cnonce, wp->qop, ha2});
        else
            response = md5Parts({ha1, wp->nonce, ha2});
    }
    bfreeSafe(ha1);
    bfreeSafe(ha2);
    return response;
}

char *websCalcNonce(webs_t wp)
{
    (void)wp; // the nonce is bound to our realm, not to what a client claims
    if (!nonceSerialSet) {
        unsigned char b[4];
        if (randomBytes(b, sizeof b))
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
    nonceMac(nonce, websGetRealm(), nonce + 16);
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
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (length < 0 ||
        EVP_Digest(buf, static_cast<size_t>(length), md, &mdLen, md5Md(), nullptr) != 1 ||
        mdLen != 16)
        return nullptr;
    char *out = static_cast<char *>(balloc(MD5_HEX + 1));
    if (out != nullptr)
        toHex(md, 16, out);
    return out;
}

char *websMD5(const char *string)
{
    if (string == nullptr || *string == '\0')
        return nullptr;
    return websMD5binary(reinterpret_cast<const unsigned char *>(string),
                         static_cast<int>(std::strlen(string)));
}

// ---- Base64 -------------------------------------------------------------------

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c)
{
    const char *p = c != '\0' ? std::strchr(B64, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - B64) : -1;
}

} // namespace

int websDecode64(char *outbuf, const char *string, int outlen)
{
    *outbuf = '\0';
    int have = 0;
    const char *p = string;
    while (*p != '\0' && *p != '=') {
        unsigned long bits = 0;
        int n = 0;
        for (; n < 4 && *p != '\0' && *p != '='; n++, p++) {
            int v = b64Value(*p);
            if (v < 0) {
                // The text is a credential: only where it went wrong is told.
                error(__FILE__, __LINE__, ERROR_TYPE_LOG,
                      "Bad string: character %d is outside the alphabet",
                      static_cast<int>(p - string));
                return -1;
            }
            bits |= static_cast<unsigned long>(v) << (18 - 6 * n);
        }
        int bytes = n > 0 ? n - 1 : 0;
        if (have + bytes + 1 > outlen) {
            std::memcpy(outbuf, "String too big", 15);
            return -1;
        }
        for (int i = 0; i < bytes; i++)
            outbuf[have++] = static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
        outbuf[have] = '\0';
    }
    return 0;
}

void websEncode64(char *outbuf, const char *string, int outlen)
{
    int out = 0;
    auto put = [&](char c) {
        if (out < outlen - 1)
            outbuf[out++] = c;
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(string);
    while (*p != '\0') {
        int k = 0;
        unsigned long bits = 0;
        for (; k < 3 && p[k] != '\0'; k++)
            bits |= static_cast<unsigned long>(p[k]) << (16 - 8 * k);
        for (int i = 0; i <= k; i++)
            put(B64[(bits >> (18 - 6 * i)) & 0x3F]);
        for (int i = k; i < 3; i++)
            put('=');
        p += k;
    }
    if (outlen > 0)
        outbuf[out] = '\0';
}

// ---- Server password ------------------------------------------------------------

void websSetPassword(const char *password)
{
    std::strncpy(websPassword, password != nullptr ? password : "", sizeof websPassword - 1);
    websPassword[sizeof websPassword - 1] = '\0';
}

char *websGetPassword()
{
    return bstrdup(websPassword);
}
