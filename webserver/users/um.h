// User model: users with passwords, groups with a privilege mask and an
// access method, and access limits that attach a method (directly or through
// a group) to a URL prefix.
//
// The three kinds are the tables "users", "groups" and "access" of the table
// database and persist in its data file ("umconfig.txt" in the product
// directory). Names and URLs compare exactly. Getters and iterators hand out
// the database's own strings (valid until that row changes), except
// umGetUserPassword and umGetAccessLimit, whose results the caller frees.
// Changes live in memory until umCommit.
//
// Passwords are stored scrambled with the installation's password key, 44
// printable characters kept in UM_KEY_FILE beside the data file (mode 0600).
// A data file reads back correctly only under the key it was written with.
#pragma once

#include "users/oxadb.h"

typedef short bool_t;

// Access method of a group or access limit.
typedef short accessMeth_t;
constexpr accessMeth_t AM_NONE = 0;    // no access at all
constexpr accessMeth_t AM_FULL = 1;    // open, no authentication
constexpr accessMeth_t AM_BASIC = 2;   // HTTP Basic
constexpr accessMeth_t AM_DIGEST = 3;  // HTTP Digest
constexpr accessMeth_t AM_INVALID = 4; // unknown group or access limit

// Group privilege bits; access decisions only ask whether the mask is non-zero.
constexpr short PRIVILEGE_READ = 1;
constexpr short PRIVILEGE_EXECUTE = 2;
constexpr short PRIVILEGE_ADMINISTRATE = 4;

// Result codes of the adding, deleting and setting operations (the DBR_*
// codes of the writes pass through).
constexpr int UMR_OK = 0;
constexpr int UMR_FAILED = -1;      // no row added or name not written
constexpr int UMR_NOT_FOUND = -2;   // no such entry; for umAddUser, no such group
constexpr int UMR_PROTECTED = -3;   // delete-protected
constexpr int UMR_EXISTS = -4;
constexpr int UMR_IN_USE = -5;      // group named by a user or an access limit
constexpr int UMR_BAD_NAME = -6;    // empty, white space or control characters
constexpr int UMR_BAD_PASSWORD = -7;

constexpr char UM_USER_TABLE[] = "users";
constexpr char UM_GROUP_TABLE[] = "groups";
constexpr char UM_ACCESS_TABLE[] = "access";
constexpr char UM_DEFAULT_FILE[] = "umconfig.txt";

// Life cycle. umOpen opens the database (which resets the product
// directory: set it after) and returns its id; umClose matches it and also
// forgets the password key. A non-empty filename replaces the data file
// name; umRestore empties the tables before loading. 0 or -1.
int umOpen();
void umClose();
int umCommit(const char *filename);
int umRestore(const char *filename);
// The reload that never opens anything: loads the data file into a fresh
// model and takes it only when the whole file loaded (DBL_WHOLE). On
// DBL_MISSING (no file) and DBL_DAMAGED (a line did not load, or the file
// cannot be read; each problem reported to problem) the model in use stays
// exactly as it was. A non-empty filename replaces the data file name.
int umReload(const char *filename, dbProblem_t problem, void *ctx);
// Empties the model and takes what of the file loads, leaving out each
// damaged line (reported) and each incomplete row: a repair. DBL_*.
int umRestoreChecked(const char *filename, dbProblem_t problem, void *ctx);

// The data file is shared with other writers (umadmin); each replaces it
// whole under the save lock of the table database. A process that keeps the
// model while others write (the agent) knows which version it holds:
// umReloadIfChanged, at most once per UM_CHECK_INTERVAL_MS, compares the
// file with that version and, when another writer replaced it, loads it
// again (UM_SYNC_RELOADED) unless the model holds unsaved changes, which it
// keeps (UM_SYNC_KEPT). 0 when nothing was to be done, -1 when the reload
// failed. umCommitChecked is such a process's save: under the lock (tried
// for at most waitMs) it saves unless the file changed since it was loaded
// or saved here while there are unsaved changes (UM_CHANGED_ON_DISK; with
// none it loads the new version first). 0 or -1 otherwise.
constexpr int UM_CHECK_INTERVAL_MS = 1000;
constexpr int UM_SYNC_RELOADED = 1;
constexpr int UM_SYNC_KEPT = 2;
constexpr int UM_CHANGED_ON_DISK = -2;
int umReloadIfChanged();
int umCommitChecked(int waitMs);
bool_t umHasUnsavedChanges();
// Which version the model holds; umRestore and umCommit call them.
void umSyncBeforeLoad();
void umSyncAfterLoad();
void umSyncAfterSave();

// Password key.
constexpr int UM_PASSWORD_KEY_LEN = 44;
constexpr char UM_KEY_FILE[] = "umconfig.key";
// Loads the key from UM_KEY_FILE in the product directory, creating the file
// from the system's random source when there is none. 0, or -1 (traced) when
// the file cannot be read or created or does not hold a key, or UM_KEY_LOST
// when there is no file but the model holds users: their passwords were
// scrambled with the missing key, so no new one is made. A key already set
// is kept. Scrambling calls it on first use.
constexpr int UM_KEY_LOST = -2;
int umLoadPasswordKey();
// True when umLoadPasswordKey would answer UM_KEY_LOST; makes no key.
bool_t umPasswordKeyLost();
// Sets the key directly: 0, or -1 when it is not 44 printable characters.
int umSetPasswordKey(const char *key);
// The key, or null when none is set.
const char *umGetPasswordKey();
// Forgets the key (umClose does), so the next use loads it again.
void umClearPasswordKey();
// Further lines of the key file hold other secrets of the installation.
// Copies line number `line` (1 is the line after the key) into buf when it
// is there and valid; otherwise make fills buf with a new one and the file
// is rewritten whole (atomically) with the key and the other lines
// unchanged. A line can only be added right after the last one. 0 or -1.
int umKeyFileSecret(int line, char *buf, int size, bool (*valid)(const char *),
                    bool (*make)(char *buf, int size));

// Users.
int umAddUser(const char *user, const char *pass, const char *group, bool_t prot, bool_t disabled);
int umDeleteUser(const char *user);
bool_t umUserExists(const char *user);
char *umGetFirstUser();
char *umGetNextUser(const char *userLast);
// A new string with the password in clear, or null (unknown user, no key).
char *umGetUserPassword(const char *user);
int umSetUserPassword(const char *user, const char *pass);
char *umGetUserGroup(const char *user);
int umSetUserGroup(const char *user, const char *group);
bool_t umGetUserEnabled(const char *user);
int umSetUserEnabled(const char *user, bool_t enabled);
bool_t umGetUserProtected(const char *user);
int umSetUserProtected(const char *user, bool_t protect);

// Groups.
int umAddGroup(const char *group, short priv, accessMeth_t am, bool_t prot, bool_t disabled);
int umDeleteGroup(const char *group);
bool_t umGroupExists(const char *group);
bool_t umGetGroupInUse(const char *group);
char *umGetFirstGroup();
char *umGetNextGroup(const char *groupLast);
accessMeth_t umGetGroupAccessMethod(const char *group);
int umSetGroupAccessMethod(const char *group, accessMeth_t am);
short umGetGroupPrivilege(const char *group);
int umSetGroupPrivilege(const char *group, short privilege);
bool_t umGetGroupEnabled(const char *group);
int umSetGroupEnabled(const char *group, bool_t enabled);
bool_t umGetGroupProtected(const char *group);
int umSetGroupProtected(const char *group, bool_t protect);

// Access limits; the name of a limit is its URL.
int umAddAccessLimit(const char *url, accessMeth_t am, short secure, const char *group);
int umDeleteAccessLimit(const char *url);
bool_t umAccessLimitExists(const char *url);
char *umGetFirstAccessLimit();
char *umGetNextAccessLimit(const char *urlLast);
accessMeth_t umGetAccessLimitMethod(const char *url);
int umSetAccessLimitMethod(const char *url, accessMeth_t am);
short umGetAccessLimitSecure(const char *url);
int umSetAccessLimitSecure(const char *url, short secure);
char *umGetAccessLimitGroup(const char *url);
int umSetAccessLimitGroup(const char *url, const char *group);

// URL decisions. umGetAccessLimit: a new string naming the most specific
// limit covering url (the url itself, then each enclosing directory with its
// trailing separator, deepest first), or null.
char *umGetAccessLimit(const char *url);
accessMeth_t umGetAccessMethodForURL(const char *url);
bool_t umUserCanAccessURL(const char *user, const char *url);
