// Access security: the security handler that decides for every request
// whether its URL is protected and whether its credentials satisfy the
// protection, the lockout of repeated failures, and the server password;
// and what a session's cookie proves there, the login page's redirect, and
// the password check of the log-in form.
//
// Credentials are checked before rights, and every refusal of credentials
// looks the same to the client. Guessing one user's password from one
// address is slowed by a short lockout of that user at that address.
//
// Not here: the session store (session.cpp), the audit trail (audit.cpp),
// the Digest check and arithmetic (digest.cpp), Base64
// (runtime/base64.cpp), parsing the Authorization header (request.cpp),
// writing the challenge (response.cpp), the user model (um.cpp).

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "users/um.h"
#include "http/audit.h"
#include "crypto/crypto.h"
#include "http/digest.h"
#include "http/session.h"
#include "http/webs.h"

namespace {

constexpr int SEC_TRACE = 3;

// The one text of every refusal of credentials, so that the answer does
// not tell which user names exist; the traces keep the distinction.
constexpr char MSG_REFUSED[] = "Access Denied\nUnknown User or Wrong Password";

char websPassword[32] = "";

// ---- Settings ---------------------------------------------------------------

int lockoutFailures = 10;    // failed attempts that lock an address out ...
int lockoutSeconds = 60;     // ... within this window, and for this long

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

// Which keys may have an entry, by a hash of the key: a login of a key whose
// bit is clear (every good login, as long as few fail) skips the scan of the
// table. A bit is never cleared, so a set one only costs a scan.
bool failMaybe[LOCKOUT_TABLE_SIZE];
bool anyFailure = false; // until the first failure, no key is even formed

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

unsigned failHash(const FailKey &k)
{
    unsigned h = 2166136261u;
    for (const char *p = k.addr; *p != '\0'; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    h = (h ^ 0xFF) * 16777619u;
    for (const char *p = k.user; *p != '\0'; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h % LOCKOUT_TABLE_SIZE;
}

FailEntry *failEntry(const FailKey &k, bool create, time_t now)
{
    unsigned h = failHash(k);
    if (!create && !failMaybe[h])
        return nullptr;
    failMaybe[h] = true;
    anyFailure = true;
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

// Seconds the pair stays locked out (0: it is not).
int lockedFor(const FailKey &k, time_t now)
{
    FailEntry *e = failEntry(k, false, now);
    return e != nullptr && e->lockedUntil > now ? static_cast<int>(e->lockedUntil - now) : 0;
}

// The refusal of a locked-out pair says so, to a browser and to a script.
void refuseLocked(webs_t wp, const FailKey &k, bool digest, time_t now)
{
    int left = lockedFor(k, now);
    trace(SEC_TRACE, "SEC: user <%s> from %s refused: locked out for %d s more\n",
          k.user[0] != '\0' ? LogText(k.user).str() : "(unknown users)", k.addr, left);
    char msg[160];
    fmtStatic(msg, sizeof msg, "Access Denied\n%s", websLockoutText(left));
    if (digest)
        wp->flags |= REQF_AUTH_DIGEST;
    websStats.errors++;
    websAuthError(wp, 401, msg);
}

// via: how the password came ("Basic", "Digest", "log-in form"), for the
// audit trail.
void countFailure(const FailKey &k, time_t now, const char *via)
{
    FailEntry *e = failEntry(k, true, now);
    e->lastSeen = now;
    if (e->failures == 0 || now - e->windowStart >= lockoutSeconds) {
        e->windowStart = now;
        e->failures = 0;
    }
    websAudit(k.user[0] != '\0' ? k.user : "(unknown user)", k.addr, "login failed", via,
              "wrong password");
    if (++e->failures >= lockoutFailures) {
        e->lockedUntil = now + lockoutSeconds;
        e->failures = 0;
        char detail[64];
        fmtStatic(detail, sizeof detail, "for %d s after %d failed logins", lockoutSeconds,
                  lockoutFailures);
        websAudit(k.user[0] != '\0' ? k.user : "(unknown users)", k.addr, "locked out", detail,
                  "refused");
        if (k.user[0] != '\0')
            trace(1, "SEC: user <%s> from %s locked out for %d s after %d failed logins\n",
                  LogText(k.user).str(), k.addr, lockoutSeconds, lockoutFailures);
        else
            trace(1, "SEC: unknown users from %s locked out for %d s after %d failed logins\n",
                  k.addr, lockoutSeconds, lockoutFailures);
    }
}

// ---- Helpers ------------------------------------------------------------------

// Compares two secrets in time that does not depend on where they differ.
// Secrets that fit are compared padded to one fixed length, lengths
// included, with no early exit (hashing them cost more than the rest of
// the check); longer ones are hashed first.
bool sameSecret(const char *a, const char *b)
{
    constexpr std::size_t PAD = 128;
    std::size_t la0 = std::strlen(a), lb0 = std::strlen(b);
    if (la0 < PAD && lb0 < PAD) {
        unsigned char pa[PAD + sizeof(std::size_t)] = {}, pb[PAD + sizeof(std::size_t)] = {};
        std::memcpy(pa, a, la0);
        std::memcpy(pb, b, lb0);
        std::memcpy(pa + PAD, &la0, sizeof la0);
        std::memcpy(pb + PAD, &lb0, sizeof lb0);
        bool same = cryptoEqual(pa, pb, sizeof pa);
        explicit_bzero(pa, sizeof pa);
        explicit_bzero(pb, sizeof pb);
        return same;
    }
    // Without the crypto module no hash: refused (fail closed).
    unsigned char ha[EK_SHA256_LEN], hb[EK_SHA256_LEN];
    const void *pa[] = {a}, *pb[] = {b};
    if (!cryptoSha256(pa, &la0, 1, ha) || !cryptoSha256(pb, &lb0, 1, hb))
        return false;
    return cryptoEqual(ha, hb, sizeof ha);
}

// Whether pass is the user's stored password; the clear copy is wiped as
// soon as it was compared.
bool isUserPassword(const char *user, const char *pass)
{
    char *clear = umGetUserPassword(user);
    bool ok = clear != nullptr && sameSecret(pass, clear);
    if (clear != nullptr) {
        explicit_bzero(clear, std::strlen(clear));
        bfree(clear);
    }
    return ok;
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

void challenge(webs_t wp, bool digest, bool stale, const char *msg)
{
    if (digest)
        wp->flags |= REQF_AUTH_DIGEST;
    if (stale)
        wp->flags |= REQF_AUTH_STALE;
    websStats.errors++;
    websAuthError(wp, 401, msg);
}

using Verdict = websVerdict;

// ---- Sessions and the login page ----------------------------------------------

bool loginPage = false;

// The rights check every proof of a user is followed by: 1 when answered
// (403), 0 when the request goes on as user's.
int grantUser(webs_t wp, char *const (&limits)[2], const char *user)
{
    for (char *limit : limits) {
        if (limit != nullptr && !umUserCanAccessURL(user, limit)) {
            websStats.access++;
            websAuthError(wp, 403, "Access Denied\nProhibited User");
            return 1;
        }
    }
    bfreeSafe(wp->authUser);
    wp->authUser = bstrdup(user);
    return 0;
}

// A browser asking for a page: a GET or HEAD whose Accept lists text/html.
bool browserPageRequest(webs_t wp)
{
    if (wp->flags & REQF_POST)
        return false;
    const char *accept = websGetVar(wp, "HTTP_ACCEPT", nullptr);
    return accept != nullptr && std::strstr(accept, "text/html") != nullptr;
}

// 303 to the login page, with the URL asked for to come back to.
void redirectToLogin(webs_t wp)
{
    const char *target = wp->rawUrl != nullptr ? wp->rawUrl : websGetRequestPath(wp);
    if (!websLocalPath(target))
        target = "/";
    // Percent-encoded whole, so that it stays one field of the query.
    char *next = websUrlEscape(target, "&=?#%+;");
    char *location = nullptr;
    fmtAlloc(&location, 8192, "/login.asp?next=%s", next != nullptr ? next : "%2F");
    bfreeSafe(next);
    websStats.redirects++;
    websSeeOther(wp, location != nullptr ? location : "/login.asp", nullptr);
    bfreeSafe(location);
}

// For a request without credentials to a URL a Basic or Digest limit
// covers: a live session's cookie proves its user (the rights check
// follows), and with the login page on a browser's page request goes
// there. true when decided (*rc set), false for the challenge as before.
bool sessionOrLogin(webs_t wp, char *const (&limits)[2], time_t now, int *rc)
{
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    if (websSessionCookie(wp, token)) {
        websSessionInfo info {};
        websSessionResult r = websSessionFind(token, websRequestIsSecure(wp) != 0, now, &info);
        explicit_bzero(token, sizeof token);
        if (r == websSessionResult::Live) {
            *rc = grantUser(wp, limits, info.user);
            if (*rc == 0)
                wp->flags |= REQF_SESSION;
            return true;
        }
        trace(SEC_TRACE, "SEC: session cookie from %s refused at <%s>: %s\n", wp->ipaddr,
              LogText(websGetRequestPath(wp)).str(), websSessionResultText(r));
    }
    if (loginPage && browserPageRequest(wp)) {
        redirectToLogin(wp);
        *rc = 1;
        return true;
    }
    return false;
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
        FailKey key {};
        bool keyMade = anyFailure;
        if (keyMade)
            key = failKey(wp->ipaddr, user, known);
        if (keyMade && lockedOut(key, now)) {
            refuseLocked(wp, key, wantDigest, now);
        } else if (!(wp->flags & REQF_AUTH_DIGEST) && (pass == nullptr || *pass == '\0')) {
            // A user name alone (Basic with an empty password) proves
            // nothing and guesses nothing.
            challenge(wp, wantDigest, false, "Access to this document requires a password");
        } else {
            Verdict v = Verdict::Failed;
            if (wp->flags & REQF_AUTH_DIGEST) {
                v = websCheckDigest(wp, user, known, now, &why);
            } else if (!known) {
                why = "unknown user";
            } else {
                v = isUserPassword(user, pass) ? Verdict::Ok : Verdict::Failed;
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
                    countFailure(keyMade ? key : failKey(wp->ipaddr, user, known), now,
                                 (wp->flags & REQF_AUTH_DIGEST) ? "Digest" : "Basic");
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
    } else if (sessionOrLogin(wp, limits, now, &rc)) {
        // a session proved its user, or the browser goes to the login page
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

// ---- Basic credentials for a handler of its own ---------------------------------

websBasicResult websCheckBasic(webs_t wp)
{
    if (!(wp->flags & REQF_AUTH_BASIC))
        return WEBS_BASIC_NONE;
    const char *user = websGetRequestUserName(wp);
    const char *pass = websGetRequestPassword(wp);
    if (user == nullptr || *user == '\0')
        return WEBS_BASIC_NONE;
    time_t now = time(nullptr);
    bool known = umUserExists(user) != 0;
    FailKey key = failKey(wp->ipaddr, user, known);
    if (lockedOut(key, now))
        return WEBS_BASIC_REFUSED;
    if (pass == nullptr || *pass == '\0')
        return WEBS_BASIC_REFUSED; // a name alone proves nothing and guesses nothing
    bool ok = known && isUserPassword(user, pass);
    if (!ok) {
        trace(SEC_TRACE, "SEC: %s <%s> refused at <%s>\n", known ? "wrong password for user" : "unknown user",
              LogText(user).str(), LogText(websGetRequestPath(wp)).str());
        countFailure(key, now, "management API");
        return WEBS_BASIC_REFUSED;
    }
    bfreeSafe(wp->authUser);
    wp->authUser = bstrdup(user);
    return WEBS_BASIC_OK;
}

bool websUserLockedOut(const char *user)
{
    if (user == nullptr || *user == '\0')
        return false;
    time_t now = time(nullptr);
    for (const FailEntry &e : failTable)
        if (e.addr[0] != '\0' && std::strcmp(e.user, user) == 0 && e.lockedUntil > now)
            return true;
    return false;
}

void websClearUserLockout(const char *user)
{
    if (user == nullptr || *user == '\0')
        return;
    for (FailEntry &e : failTable)
        if (e.addr[0] != '\0' && std::strcmp(e.user, user) == 0)
            std::memset(&e, 0, sizeof e);
}

// ---- Sessions, log-in and the login page ------------------------------------------

void websSetLoginPage(int on)
{
    loginPage = on != 0;
}

int websGetLoginPage()
{
    return loginPage ? 1 : 0;
}

const char *websLockoutText(int seconds)
{
    static char text[128];
    fmtStatic(text, sizeof text,
              "Too many failed attempts from your address; try again in %d seconds", seconds);
    return text;
}

websLoginResult websCheckLogin(webs_t wp, const char *user, const char *pass, int *lockedSeconds,
                               const char *via)
{
    *lockedSeconds = 0;
    if (user == nullptr || *user == '\0' || pass == nullptr || *pass == '\0')
        return websLoginResult::Missing;
    time_t now = time(nullptr);
    bool known = umUserExists(user) != 0;
    FailKey key = failKey(wp->ipaddr, user, known);
    if (lockedOut(key, now)) {
        *lockedSeconds = lockedFor(key, now);
        trace(SEC_TRACE, "SEC: log-in of user <%s> from %s refused: locked out for %d s more\n",
              LogText(key.user[0] != '\0' ? key.user : user).str(), key.addr, *lockedSeconds);
        websAudit(user, wp->ipaddr, "login refused", "address and user name locked out",
                  "locked out");
        return websLoginResult::LockedOut;
    }
    bool ok = known && umGetUserEnabled(user) && isUserPassword(user, pass);
    if (!ok) {
        trace(SEC_TRACE, "SEC: log-in failed for user <%s> from %s\n", LogText(user).str(),
              wp->ipaddr);
        countFailure(key, now, via != nullptr ? via : "log-in form");
        if (lockedOut(key, now)) {
            *lockedSeconds = lockedFor(key, now);
            return websLoginResult::LockedOut;
        }
        return websLoginResult::Wrong;
    }
    return websLoginResult::Ok;
}

bool websSessionCookie(webs_t wp, char (&token)[WEBS_SESSION_TOKEN_LEN + 1])
{
    token[0] = '\0';
    const char *c = wp->cookie;
    if (c == nullptr)
        return false;
    size_t nameLen = std::strlen(WEBS_SESSION_COOKIE);
    while (*c != '\0') {
        while (*c == ' ' || *c == ';' || *c == '\t')
            c++;
        const char *end = std::strchr(c, ';');
        size_t len = end != nullptr ? static_cast<size_t>(end - c) : std::strlen(c);
        if (len > nameLen && std::strncmp(c, WEBS_SESSION_COOKIE, nameLen) == 0 && c[nameLen] == '=') {
            const char *v = c + nameLen + 1;
            size_t vlen = len - nameLen - 1;
            while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t'))
                vlen--;
            // Anything but a token's length cannot be one: the store says
            // which of the rest it knows.
            // Longer than any token: never one.
            if (vlen > WEBS_SESSION_TOKEN_LEN) {
                token[0] = 'x';
                token[1] = '\0';
                return true;
            }
            std::memcpy(token, v, vlen);
            token[vlen] = '\0';
            return true;
        }
        if (end == nullptr)
            break;
        c = end + 1;
    }
    return false;
}

const char *websSessionResultText(websSessionResult r)
{
    switch (r) {
    case websSessionResult::Live:
        return "live";
    case websSessionResult::Unknown:
        return "no such session";
    case websSessionResult::Malformed:
        return "not a session token";
    case websSessionResult::Idle:
        return "idle past the time-out";
    case websSessionResult::Expired:
        return "past its lifetime";
    case websSessionResult::UserChanged:
        return "its user was changed";
    case websSessionResult::NotSecure:
        return "made over TLS, offered over plain HTTP";
    }
    return "refused";
}

bool websLocalPath(const char *url)
{
    // One "/", then no second "/" or "\\" that a browser would read as
    // another host's; no control character or blank.
    if (url == nullptr || url[0] != '/' || url[1] == '/' || url[1] == '\\')
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p != '\0'; p++) {
        if (*p <= 0x20 || *p == 0x7F || *p == '\\')
            return false;
    }
    return true;
}

void websSeeOther(webs_t wp, const char *location, const char *setCookie)
{
    // The location is a local path the caller checked; it goes into a
    // header line, so it is escaped all the same.
    char *loc = websUrlEscape(location, "\"'<>");
    wp->flags |= REQF_HEADERS_SENT;
    websWrite(wp, "HTTP/1.1 303 See Other\r\n");
    websWrite(wp, "Server: %s\r\n", WEBS_NAME);
    websWrite(wp, "Cache-Control: no-store\r\n");
    if (setCookie != nullptr)
        websWrite(wp, "Set-Cookie: %s\r\n", setCookie);
    websWrite(wp, "Location: %s\r\n", loc != nullptr ? loc : "/");
    websWrite(wp, "Content-Type: text/html\r\n\r\n");
    if (!(wp->flags & REQF_HEAD))
        websWrite(wp, "<html><body><a href=\"%s\">Continue</a></body></html>\r\n",
                  loc != nullptr ? loc : "/");
    bfreeSafe(loc);
    websDone(wp, 303);
}
