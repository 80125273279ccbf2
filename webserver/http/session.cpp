// The session store: a small fixed table of live sessions, searched by the
// keyed hash of a token. The table is a few dozen entries, so a lookup
// walks it (each comparison in constant time); what a lookup costs is one
// keyed hash of the token offered.
//
// The store does not follow the user model's writes: it notes the model's
// change count when it last checked a session's user, and checks again
// (exists, enabled, same password) only when the count moved. So however
// the model changed (a form, another API, a reload, a file replaced on
// disk), the next use of a session of a changed user ends it, and an
// unchanged model costs one comparison.
//
// Not here: the cookie, the pages, the audit trail (told through the end
// note).

#include "http/session.h"

#include <cstring>

#include "crypto/crypto.h"
#include "runtime/uoxa.h"
#include "users/um.h"

namespace {

constexpr int HASH_LEN = EK_SHA256_LEN;
constexpr int TABLE_MAX = WEBS_SESSION_MAX_LIMIT;

struct Session {
    bool used;
    unsigned char tokenHash[HASH_LEN];
    unsigned char passStamp[HASH_LEN]; // keyed hash of the user's password when checked
    unsigned long modelChanges;        // the model's change count when checked
    websSessionInfo info;
};

Session *table = nullptr;
int tableSize = 0;
int maxSessions = WEBS_SESSION_MAX_DEFAULT;
int idleSeconds = WEBS_SESSION_TIMEOUT_DEFAULT;
int lifetimeSeconds = WEBS_SESSION_LIFETIME;
int nextId = 1;
websSessionEndNote_t endNote = nullptr;

unsigned char hashKey[HASH_LEN];
bool haveKey = false;

// The key of the hashes, drawn once per process: the tokens die with it.
bool ensureKey()
{
    if (!haveKey)
        haveKey = cryptoRandom(hashKey, sizeof hashKey);
    return haveKey;
}

// SHA-256 of the key and the text: the key is secret and fixed-length and
// only equal hashes are compared, so no MAC construction is needed, and a
// lookup costs one digest instead of an HMAC context's set-up.
bool keyedHash(const void *data, size_t len, unsigned char (&out)[HASH_LEN])
{
    if (!ensureKey())
        return false;
    const void *parts[] = {hashKey, data};
    const size_t lens[] = {sizeof hashKey, len};
    return cryptoSha256(parts, lens, 2, out);
}

// The stamp of user's password as the model holds it now; false when the
// user is gone, disabled or has no readable password.
bool passwordStamp(const char *user, unsigned char (&out)[HASH_LEN])
{
    if (!umUserExists(user) || !umGetUserEnabled(user))
        return false;
    char *clear = umGetUserPassword(user);
    if (clear == nullptr)
        return false;
    bool ok = keyedHash(clear, std::strlen(clear), out);
    explicit_bzero(clear, std::strlen(clear));
    bfree(clear);
    return ok;
}

bool ensureTable()
{
    if (table != nullptr)
        return true;
    table = static_cast<Session *>(balloc(sizeof(Session) * maxSessions));
    if (table == nullptr)
        return false;
    std::memset(table, 0, sizeof(Session) * maxSessions);
    tableSize = maxSessions;
    return true;
}

void drop(Session &s, const char *reason)
{
    websSessionInfo info = s.info;
    explicit_bzero(&s, sizeof s);
    if (reason != nullptr && endNote != nullptr)
        endNote(info, reason);
}

// Ended by time: idle past the time-out or past the lifetime.
const char *timeUp(const Session &s, time_t now)
{
    if (now - s.info.created >= lifetimeSeconds)
        return "lifetime";
    if (now - s.info.lastUsed >= idleSeconds)
        return "idle";
    return nullptr;
}

bool userStillValid(Session &s)
{
    unsigned long changes = dbChangeCount();
    if (changes == s.modelChanges)
        return true;
    unsigned char stamp[HASH_LEN];
    if (!passwordStamp(s.info.user, stamp) || !cryptoEqual(stamp, s.passStamp, HASH_LEN))
        return false;
    s.modelChanges = changes;
    return true;
}

bool isHexToken(const char *token)
{
    for (int i = 0; i < WEBS_SESSION_TOKEN_LEN; i++) {
        char c = token[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return token[WEBS_SESSION_TOKEN_LEN] == '\0';
}

Session *findByToken(const char *token)
{
    if (table == nullptr || token == nullptr || !isHexToken(token))
        return nullptr;
    unsigned char h[HASH_LEN];
    if (!keyedHash(token, WEBS_SESSION_TOKEN_LEN, h))
        return nullptr;
    for (int i = 0; i < maxSessions; i++) {
        if (table[i].used && cryptoEqual(table[i].tokenHash, h, HASH_LEN))
            return &table[i];
    }
    return nullptr;
}

} // namespace

void websSessionConfigure(int max, int idle, int lifetime)
{
    int newMax = max > 0 ? (max < TABLE_MAX ? max : TABLE_MAX) : WEBS_SESSION_MAX_DEFAULT;
    // Sessions beyond a smaller cap end now; the table is made again at
    // the new size on the next log-in.
    if (table != nullptr && newMax != tableSize) {
        for (int i = 0; i < tableSize; i++) {
            if (table[i].used)
                drop(table[i], "room");
        }
        websSessionClear();
    }
    maxSessions = newMax;
    if (idle <= 0)
        idle = WEBS_SESSION_TIMEOUT_DEFAULT;
    idleSeconds = idle < WEBS_SESSION_TIMEOUT_MIN   ? WEBS_SESSION_TIMEOUT_MIN
                  : idle > WEBS_SESSION_TIMEOUT_MAX ? WEBS_SESSION_TIMEOUT_MAX
                                                    : idle;
    lifetimeSeconds = lifetime > 0 ? lifetime : WEBS_SESSION_LIFETIME;
}

int websSessionGetTimeout()
{
    return idleSeconds;
}

int websSessionGetMax()
{
    return maxSessions;
}

int websSessionCreate(const char *user, const char *address, bool secure, time_t now,
                      char (&token)[WEBS_SESSION_TOKEN_LEN + 1])
{
    token[0] = '\0';
    if (user == nullptr || std::strlen(user) >= WEBS_SESSION_USER_MAX || !ensureTable())
        return -1;
    Session fresh {};
    if (!passwordStamp(user, fresh.passStamp))
        return -1;
    unsigned char raw[WEBS_SESSION_TOKEN_LEN / 2];
    if (!cryptoRandom(raw, sizeof raw))
        return -1;
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof raw; i++) {
        token[2 * i] = hex[raw[i] >> 4];
        token[2 * i + 1] = hex[raw[i] & 0xF];
    }
    token[WEBS_SESSION_TOKEN_LEN] = '\0';
    explicit_bzero(raw, sizeof raw);
    if (!keyedHash(token, WEBS_SESSION_TOKEN_LEN, fresh.tokenHash)) {
        explicit_bzero(token, sizeof token);
        return -1;
    }
    // A free entry, or one whose time is up, or else the one idle longest.
    Session *slot = nullptr;
    for (int i = 0; i < maxSessions && slot == nullptr; i++) {
        if (!table[i].used)
            slot = &table[i];
        else if (const char *why = timeUp(table[i], now); why != nullptr) {
            drop(table[i], why);
            slot = &table[i];
        }
    }
    if (slot == nullptr) {
        slot = &table[0];
        for (int i = 1; i < maxSessions; i++) {
            if (table[i].info.lastUsed < slot->info.lastUsed)
                slot = &table[i];
        }
        drop(*slot, "room");
    }
    fresh.used = true;
    fresh.modelChanges = dbChangeCount();
    fresh.info.id = nextId++;
    std::strncpy(fresh.info.user, user, sizeof fresh.info.user - 1);
    std::strncpy(fresh.info.address, address != nullptr ? address : "",
                 sizeof fresh.info.address - 1);
    fresh.info.secure = secure;
    fresh.info.created = now;
    fresh.info.lastUsed = now;
    *slot = fresh;
    return slot->info.id;
}

websSessionResult websSessionFind(const char *token, bool secure, time_t now,
                                  websSessionInfo *info)
{
    if (token == nullptr || !isHexToken(token))
        return websSessionResult::Malformed;
    Session *s = findByToken(token);
    if (s == nullptr)
        return websSessionResult::Unknown;
    if (const char *why = timeUp(*s, now); why != nullptr) {
        bool idle = std::strcmp(why, "idle") == 0;
        drop(*s, why);
        return idle ? websSessionResult::Idle : websSessionResult::Expired;
    }
    if (!userStillValid(*s)) {
        drop(*s, "user changed");
        return websSessionResult::UserChanged;
    }
    // A session made over TLS carries a cookie the browser kept for HTTPS
    // alone; over plain HTTP it may have been read on the way.
    if (s->info.secure && !secure)
        return websSessionResult::NotSecure;
    s->info.lastUsed = now;
    if (info != nullptr)
        *info = s->info;
    return websSessionResult::Live;
}

bool websSessionEnd(const char *token)
{
    Session *s = findByToken(token);
    if (s == nullptr)
        return false;
    drop(*s, nullptr);
    return true;
}

bool websSessionEndId(int id)
{
    for (int i = 0; table != nullptr && i < maxSessions; i++) {
        if (table[i].used && table[i].info.id == id) {
            drop(table[i], nullptr);
            return true;
        }
    }
    return false;
}

int websSessionEndUser(const char *user, int keepId)
{
    int ended = 0;
    for (int i = 0; table != nullptr && user != nullptr && i < maxSessions; i++) {
        if (table[i].used && table[i].info.id != keepId &&
            std::strcmp(table[i].info.user, user) == 0) {
            drop(table[i], "user changed");
            ended++;
        }
    }
    return ended;
}

void websSessionKeep(int id)
{
    for (int i = 0; table != nullptr && i < maxSessions; i++) {
        Session &s = table[i];
        if (!s.used || s.info.id != id)
            continue;
        unsigned char stamp[HASH_LEN];
        if (passwordStamp(s.info.user, stamp)) {
            std::memcpy(s.passStamp, stamp, HASH_LEN);
            s.modelChanges = dbChangeCount();
        }
        return;
    }
}

int websSessionList(websSessionInfo *out, int max, time_t now)
{
    int count = 0;
    for (int i = 0; table != nullptr && i < maxSessions; i++) {
        Session &s = table[i];
        if (!s.used)
            continue;
        if (const char *why = timeUp(s, now); why != nullptr) {
            drop(s, why);
            continue;
        }
        if (!userStillValid(s)) {
            drop(s, "user changed");
            continue;
        }
        // Oldest first: insertion into the part written so far.
        int at = count < max ? count : max;
        while (at > 0 && out[at - 1].created > s.info.created)
            at--;
        if (at < max) {
            int last = count < max ? count : max - 1;
            for (int j = last; j > at; j--)
                out[j] = out[j - 1];
            out[at] = s.info;
        }
        count++;
    }
    return count;
}

void websSessionClear()
{
    if (table == nullptr)
        return;
    explicit_bzero(table, sizeof(Session) * tableSize);
    bfree(table);
    table = nullptr;
    tableSize = 0;
}

void websSessionSetEndNote(websSessionEndNote_t note)
{
    endNote = note;
}
