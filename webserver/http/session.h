// Sessions: what a log-in with a checked password leaves behind, so that a
// browser can prove its user with a cookie instead of sending the password
// with every request.
//
// A session holds its user, the client's address, whether it was made over
// TLS, and its creation and last-use times. Its token (128 bits of the
// system's random source, 32 lower-case hex digits) is handed out once, by
// websSessionCreate; the store keeps only a keyed hash of it, so neither a
// listing nor a memory dump gives a usable token. Sessions live in memory:
// a restart ends them all.
//
// A session ends when it has been idle longer than the idle time-out, is
// older than the lifetime, when it is ended (log-out, an administrator), and
// when its user is deleted, disabled or given a new password, whichever way
// the user model changed (a form, another API, a reload of the data file):
// every lookup after a change of the model checks the user again.
//
// Not here: the cookie (the security handler reads it, the log-in form sets
// it), the access decision, the pages.
#pragma once

#include <ctime>

constexpr int WEBS_SESSION_TOKEN_LEN = 32;             // hex digits of a token
constexpr int WEBS_SESSION_MAX_DEFAULT = 64;           // live sessions at most
constexpr int WEBS_SESSION_MAX_LIMIT = 4096;           // the most the setting takes
constexpr int WEBS_SESSION_TIMEOUT_DEFAULT = 1800;     // idle seconds
constexpr int WEBS_SESSION_TIMEOUT_MIN = 30;
constexpr int WEBS_SESSION_TIMEOUT_MAX = 86400;
constexpr int WEBS_SESSION_LIFETIME = 8 * 3600;        // seconds from creation, idle or not
constexpr char WEBS_SESSION_COOKIE[] = "EKSESSION";    // the cookie's name
constexpr int WEBS_SESSION_USER_MAX = 64;              // longer user names make no session

// What the store tells about one session; never its token.
struct websSessionInfo {
    int id;                           // > 0, unique for the life of the process
    char user[WEBS_SESSION_USER_MAX];
    char address[48];                 // the client address it was made from
    bool secure;                      // made over TLS
    time_t created;
    time_t lastUsed;
};

// Why a lookup found no live session.
enum class websSessionResult {
    Live,          // found and live; its last-use time is now
    Unknown,       // no such token (forged, ended, dropped for room, or no token)
    Malformed,     // not 32 hex digits
    Idle,          // idle past the time-out: ended now
    Expired,       // past the lifetime: ended now
    UserChanged,   // its user was deleted, disabled or given a new password: ended now
    NotSecure,     // made over TLS, offered over plain HTTP (the session stays)
};

// Settings: at most maxSessions live sessions (<= 0: the default), the idle
// time-out in seconds (clamped to WEBS_SESSION_TIMEOUT_MIN .. _MAX; <= 0:
// the default) and the absolute lifetime (<= 0: WEBS_SESSION_LIFETIME).
void websSessionConfigure(int maxSessions, int idleSeconds, int lifetimeSeconds);
int websSessionGetTimeout();
int websSessionGetMax();

// After the caller checked user's password: a new session for user, made
// from address (the client's, as the request record holds it), over TLS
// or not. Writes its token (WEBS_SESSION_TOKEN_LEN digits and a NUL) into
// token and returns its id; -1 when no token could be drawn or the user is
// not one of the model. At the cap, the session idle longest is ended
// first.
int websSessionCreate(const char *user, const char *address, bool secure, time_t now,
                      char (&token)[WEBS_SESSION_TOKEN_LEN + 1]);

// The live session of token, as offered over TLS (secure) or not. Live
// fills info (unless null) and counts as a use; the other results fill
// nothing, and those that say "ended now" have ended it.
websSessionResult websSessionFind(const char *token, bool secure, time_t now,
                                  websSessionInfo *info);

// Ends the session of token, or of id: true when there was one.
bool websSessionEnd(const char *token);
bool websSessionEndId(int id);
// Ends every session of user but the one with id keepId (0: keep none);
// returns how many ended. A user who changes their own password keeps the
// session that made the change.
int websSessionEndUser(const char *user, int keepId);
// Takes the user's current password into the session's record, so that
// the next check of the model keeps it: for the session that changed it.
void websSessionKeep(int id);

// The live sessions (expired ones are ended first), oldest first: writes
// at most max of them and returns how many there are.
int websSessionList(websSessionInfo *out, int max, time_t now);

// Ends every session (a shutdown, a test).
void websSessionClear();

// What ended a session without anyone asking, for the audit trail; the
// store calls it with the session's user and address and the reason
// ("idle", "lifetime", "user changed", "room"). Null: nothing is told.
typedef void (*websSessionEndNote_t)(const websSessionInfo &info, const char *reason);
void websSessionSetEndNote(websSessionEndNote_t note);
