// User model: the "users", "groups" and "access" tables and the decisions
// made from them (which access limit covers a URL, which method applies,
// whether a user may use it).
//
// Not here: authentication itself (the security handler), the management
// forms, and the password key file (umkey.cpp).

#include "users/um.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/uoxa.h"

namespace {

// The names traced here may come from a form: always through LogText.
constexpr int UM_TRACE = 3;

// Column names, as they appear in the data file.
constexpr char COL_NAME[] = "name";
constexpr char COL_PASSWORD[] = "password";
constexpr char COL_GROUP[] = "group";
constexpr char COL_PROT[] = "prot";
constexpr char COL_DISABLE[] = "disable";
constexpr char COL_PRIV[] = "priv";
constexpr char COL_METHOD[] = "method";
constexpr char COL_SECURE[] = "secure";

// The order here is also the order of a row's lines in the data file, and each name pairs with the
// type at the same index below. The casts are needed because dbTable_t holds non-const pointers.
char *userColumnNames[] = {const_cast<char *>(COL_NAME), const_cast<char *>(COL_PASSWORD),
                           const_cast<char *>(COL_GROUP), const_cast<char *>(COL_PROT),
                           const_cast<char *>(COL_DISABLE)};
int userColumnTypes[] = {DB_COLUMN_STRING, DB_COLUMN_STRING, DB_COLUMN_STRING, DB_COLUMN_INT,
                         DB_COLUMN_INT};
// Only a description: dbRegisterDBSchema copies it into a table of the store, so nRows stays 0 and
// rows stays null here. The count 5 must match the length of both arrays, or registering would
// miss columns or read past them.
dbTable_t userTable = {const_cast<char *>(UM_USER_TABLE), 5, userColumnNames, userColumnTypes,
                       0, nullptr};

char *groupColumnNames[] = {const_cast<char *>(COL_NAME), const_cast<char *>(COL_PRIV),
                            const_cast<char *>(COL_METHOD), const_cast<char *>(COL_PROT),
                            const_cast<char *>(COL_DISABLE)};
int groupColumnTypes[] = {DB_COLUMN_STRING, DB_COLUMN_INT, DB_COLUMN_INT, DB_COLUMN_INT,
                          DB_COLUMN_INT};
dbTable_t groupTable = {const_cast<char *>(UM_GROUP_TABLE), 5, groupColumnNames,
                        groupColumnTypes, 0, nullptr};

char *accessColumnNames[] = {const_cast<char *>(COL_NAME), const_cast<char *>(COL_METHOD),
                             const_cast<char *>(COL_SECURE), const_cast<char *>(COL_GROUP)};
int accessColumnTypes[] = {DB_COLUMN_STRING, DB_COLUMN_INT, DB_COLUMN_INT, DB_COLUMN_STRING};
dbTable_t accessTable = {const_cast<char *>(UM_ACCESS_TABLE), 4, accessColumnNames,
                         accessColumnTypes, 0, nullptr};

int didUM = -1;               // -1 while the model is closed
char *saveFilename = nullptr; // data file name, relative to the product directory
// umOpen calls not yet matched by umClose; the first open creates the store and the last close
// frees it.
int umOpenCount = 0;

// The range from tab to CR takes in the codes 9 to 13, so line feed, vertical tab and form feed
// count too.
bool isWhite(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A name is present, not empty, and holds no white space or other control
// character (a CR or LF would also break its data-file line). Bytes from
// 0x80 up are ordinary characters.
bool umCheckName(const char *name)
{
    if (name == nullptr || *name == '\0')
        return false;
    // The bytes are read as unsigned because a signed char from 0x80 up would be negative, fall
    // below the space and be refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        if (*p <= ' ' || *p == 0x7F)
            return false;
    }
    return true;
}

// Scrambles (or unscrambles: it is its own inverse for valid names) in
// place. A character whose XOR with the key would be NUL or white space is
// left as it is, so the scrambled text stays one data-file token. Returns
// the length, or -1 when there is no password key.
int umEncryptString(char *s)
{
    if (umLoadPasswordKey() < 0)
        return -1;
    const char *key = umGetPasswordKey();
    int keyLen = static_cast<int>(std::strlen(key));
    int i = 0;
    for (; s[i] != '\0'; i++) {
        // With a key byte 'k' (0x6B), 'A' (0x41) becomes '*' (0x2A), and a second pass turns it
        // back. 'a' (0x61) would become a line feed (0x0A), so it stays 'a', and the second pass
        // leaves it alone for the same reason. Text that already holds white space would not come
        // back, which is why passwords go through umCheckName when a user is added.
        char x = static_cast<char>(s[i] ^ key[i % keyLen]);
        if (x != '\0' && !isWhite(x))
            s[i] = x;
    }
    return i;
}

// The tables' and columns' indexes, resolved by name once for every
// registration of the tables: every request reads several cells, and
// finding each table and column by its name again cost more than the
// reads.
enum Col { C_NAME, C_PASSWORD, C_GROUP, C_PROT, C_DISABLE, C_PRIV, C_METHOD, C_SECURE, C_COUNT };
constexpr const char *COLUMNS[C_COUNT] = {COL_NAME,    COL_PASSWORD, COL_GROUP,  COL_PROT,
                                          COL_DISABLE, COL_PRIV,     COL_METHOD, COL_SECURE};

struct Resolved {
    const char *table;
    int tid;
    int col[C_COUNT];
};

Resolved resolved[] = {{UM_USER_TABLE, -1, {}}, {UM_GROUP_TABLE, -1, {}},
                       {UM_ACCESS_TABLE, -1, {}}};
unsigned long resolvedAt = 0;
bool resolvedSet = false;

const Resolved &ids(const char *table)
{
    if (!resolvedSet || dbSchemaCount() != resolvedAt) {
        for (Resolved &r : resolved) {
            r.tid = dbGetTableId(didUM, r.table);
            for (int c = 0; c < C_COUNT; c++)
                r.col[c] = dbGetColumnId(didUM, r.tid, COLUMNS[c]);
        }
        resolvedAt = dbSchemaCount();
        resolvedSet = true;
    }
    // The callers name the tables by these constants; another text is
    // looked for by name.
    for (const Resolved &r : resolved) {
        if (r.table == table)
            return r;
    }
    static Resolved other;
    other = {table, dbGetTableId(didUM, table), {}};
    for (int c = 0; c < C_COUNT; c++)
        other.col[c] = dbGetColumnId(didUM, other.tid, COLUMNS[c]);
    return other;
}

// The row found last in each table, while the tables are unchanged: a
// request asks for its user, group and limit several times over, and one
// compare with that row's key costs less than a search.
struct LastRow {
    int tid = -1;
    int row = -1;
    unsigned long at = 0;
};
LastRow lastRows[3];

// Lowest row whose key is the len bytes at key, as dbSearchKey finds it.
int searchKey(int tid, const char *key, std::size_t len)
{
    LastRow &last = lastRows[static_cast<unsigned>(tid) % 3];
    unsigned long now = dbChangeCount();
    if (last.tid == tid && last.row >= 0 && last.at == now) {
        char *k = nullptr;
        if (dbReadStrById(didUM, tid, 0, last.row, &k) == DBR_OK && k != nullptr &&
            std::strncmp(k, key, len) == 0 && k[len] == '\0')
            return last.row;
    }
    int row = dbSearchKeyById(didUM, tid, key, len);
    if (row >= 0)
        last = {tid, row, now};
    return row;
}

// The row of the named entry, through the key index of the table.
int findRow(const char *table, const char *name)
{
    if (name == nullptr)
        return DBR_FAILED;
    return searchKey(ids(table).tid, name, std::strlen(name));
}

bool exists(const char *table, const char *name)
{
    return findRow(table, name) >= 0;
}

// The row's integer cell, or dflt when there is no such row (row < 0).
int readIntAt(const char *table, int row, Col column, int dflt)
{
    int value = dflt;
    const Resolved &r = ids(table);
    if (row < 0 || dbReadIntById(didUM, r.tid, r.col[column], row, &value) != DBR_OK)
        value = dflt;
    return value;
}

int readInt(const char *table, const char *name, Col column, int dflt)
{
    return readIntAt(table, findRow(table, name), column, dflt);
}

// The row exists and is not disabled (an unreadable disable cell counts as
// enabled).
bool rowEnabledAt(const char *table, int row)
{
    if (row < 0)
        return false;
    int disabled = 0;
    const Resolved &r = ids(table);
    return dbReadIntById(didUM, r.tid, r.col[C_DISABLE], row, &disabled) != DBR_OK ||
           disabled == 0;
}

bool rowEnabled(const char *table, const char *name)
{
    return rowEnabledAt(table, findRow(table, name));
}

char *readStrAt(const char *table, int row, Col column)
{
    char *value = nullptr;
    const Resolved &r = ids(table);
    if (row < 0 || dbReadStrById(didUM, r.tid, r.col[column], row, &value) != DBR_OK)
        value = nullptr;
    return value;
}

char *readStr(const char *table, const char *name, Col column)
{
    return readStrAt(table, findRow(table, name), column);
}

// Returns UMR_NOT_FOUND for a missing row and otherwise passes on the DBR_* code of the write, so
// callers can meet codes of both families.
int writeInt(const char *table, const char *name, const char *column, int value)
{
    int row = findRow(table, name);
    if (row < 0)
        return UMR_NOT_FOUND;
    return dbWriteInt(didUM, table, column, row, value);
}

// As writeInt, but the store can also refuse the value: a string with a CR or LF, or one too long
// for its line, gives DBR_FAILED and the old cell stays. A null value is stored as "".
int writeStr(const char *table, const char *name, const char *column, const char *value)
{
    int row = findRow(table, name);
    if (row < 0)
        return UMR_NOT_FOUND;
    return dbWriteStr(didUM, table, column, row, value);
}

// One cell of a new row: its column, and the value by the column's type.
struct NewCell {
    const char *column;
    bool isString;
    // Borrowed: the store makes its own copy, so the string has to last only for the addRow call.
    const char *s;
    int i;
};

// Adds a row holding the cells; a row that cannot be written whole is taken
// out again, so no half-made entry is left behind.
int addRow(const char *table, const NewCell *cells, int n)
{
    // The index may be that of a hole left by a delete. If row 1 of three was deleted, the new
    // entry lands in row 1 and a walk meets it before row 2, so row order is not the order of
    // adding.
    int row = dbAddRow(didUM, table);
    if (row < 0)
        return UMR_FAILED;
    for (int c = 0; c < n; c++) {
        int rc = cells[c].isString
                     ? dbWriteStr(didUM, table, cells[c].column, row, cells[c].s)
                     : dbWriteInt(didUM, table, cells[c].column, row, cells[c].i);
        if (rc != DBR_OK) {
            dbDeleteRow(didUM, table, row);
            return UMR_FAILED;
        }
    }
    return UMR_OK;
}

// First key of the table in row order (rows without a key are passed over).
char *umGetFirstRowData(const char *table)
{
    // A missing table gives -1 and the loop does not run. Holes count in n, but their reads fail
    // and they are passed over.
    int n = dbGetTableNrow(didUM, table);
    for (int row = 0; row < n; row++) {
        char *key = nullptr;
        if (dbReadStr(didUM, table, COL_NAME, row, &key) == DBR_OK && key != nullptr && *key)
            return key;
    }
    return nullptr;
}

// The first other key after the row whose key is last; none when last is gone.
char *umGetNextRowData(const char *table, const char *last)
{
    if (last == nullptr)
        return nullptr;
    // The position is looked up again from the key at each step. A caller that deletes while
    // walking must therefore fetch the next key before it deletes the current one.
    int row = findRow(table, last);
    if (row < 0)
        return nullptr;
    int n = dbGetTableNrow(didUM, table);
    for (row++; row < n; row++) {
        char *key = nullptr;
        // Keys equal to last are skipped because findRow finds the first of them. With "x" in rows
        // 0 and 1, a step from "x" would otherwise return "x" from row 1, and the next step would
        // start at row 0 again.
        if (dbReadStr(didUM, table, COL_NAME, row, &key) == DBR_OK && key != nullptr && *key &&
            std::strcmp(key, last) != 0)
            return key;
    }
    return nullptr;
}

// A new scrambled copy of pass, or null.
char *scrambledCopy(const char *pass)
{
    // The same call serves both directions: umAddUser passes plain text to scramble,
    // umGetUserPassword passes stored text to unscramble. The caller frees the result with bfree.
    char *copy = bstrdup(pass);
    if (copy != nullptr && umEncryptString(copy) < 0) {
        bfree(copy);
        copy = nullptr;
    }
    return copy;
}

void setSaveFilename(const char *filename)
{
    if (filename == nullptr || *filename == '\0')
        return;
    // The copy is made before the old name is freed, so the old name stays in force when memory
    // runs out, and passing saveFilename itself would also work.
    char *copy = bstrdup(filename);
    if (copy == nullptr)
        return;
    bfreeSafe(saveFilename);
    saveFilename = copy;
}

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// A new string of the first len characters of s, or null.
char *copyPrefix(const char *s, std::size_t len)
{
    char *name = static_cast<char *>(balloc(static_cast<int>(len) + 1));
    if (name != nullptr) {
        std::memcpy(name, s, len);
        name[len] = '\0';
    }
    return name;
}

} // namespace

// ---- Life cycle -----------------------------------------------------------

int umOpen()
{
    // Nested opens only raise the count and return the id already in use.
    if (++umOpenCount != 1)
        return didUM;
    if (didUM == -1) {
        // The tables start without rows; umRestore fills them. The order of the three
        // registrations below is the order of the tables in the data file.
        didUM = dbOpen(UM_USER_TABLE, "um.xml", nullptr, 0);
        dbRegisterDBSchema(&userTable);
        dbRegisterDBSchema(&groupTable);
        dbRegisterDBSchema(&accessTable);
    }
    // A name already set by umRestore or umCommit before the open is kept.
    if (saveFilename == nullptr)
        saveFilename = bstrdup(UM_DEFAULT_FILE);
    return didUM;
}

void umClose()
{
    // After two opens, the first close lowers the count to 1 and leaves the model working; the
    // second frees it. Nothing is saved here, so changes not yet passed to umCommit are lost.
    if (--umOpenCount > 0)
        return;
    // An unmatched close must not leave the count below 0, or the next open
    // would not open the database.
    umOpenCount = 0;
    if (didUM != -1) {
        dbClose(didUM);
        didUM = -1;
    }
    bfreeSafe(saveFilename);
    saveFilename = nullptr;
    umClearPasswordKey();
}

int umCommit(const char *filename)
{
    setSaveFilename(filename);
    trace(UM_TRACE, "UM: Writing User Configuration to file <%s>\n",
          saveFilename ? saveFilename : "(null)");
    if (saveFilename == nullptr)
        return -1;
    int rc = dbSave(didUM, saveFilename, 0);
    if (rc == 0)
        umSyncAfterSave();
    return rc;
}

int umRestore(const char *filename)
{
    setSaveFilename(filename);
    trace(UM_TRACE, "UM: Loading User Configuration from file <%s>\n",
          saveFilename ? saveFilename : "(null)");
    dbZero(didUM);
    if (saveFilename == nullptr)
        return -1;
    umSyncBeforeLoad();
    int rc = dbLoad(didUM, saveFilename, 0);
    umSyncAfterLoad();
    return rc;
}

int umReload(const char *filename, dbProblem_t problem, void *ctx)
{
    setSaveFilename(filename);
    trace(UM_TRACE, "UM: Reloading User Configuration from file <%s>\n",
          saveFilename ? saveFilename : "(null)");
    if (saveFilename == nullptr || didUM == -1)
        return DBL_MISSING;
    // The stamp follows only a load that was taken: after a refused one the
    // tables in use are not the file's.
    umSyncBeforeLoad();
    int rc = dbReload(didUM, saveFilename, problem, ctx);
    if (rc != DBL_DAMAGED)
        umSyncAfterLoad();
    return rc;
}

int umRestoreChecked(const char *filename, dbProblem_t problem, void *ctx)
{
    setSaveFilename(filename);
    dbZero(didUM);
    if (saveFilename == nullptr || didUM == -1)
        return DBL_MISSING;
    umSyncBeforeLoad();
    int rc = dbLoadChecked(didUM, saveFilename, problem, ctx);
    umSyncAfterLoad();
    return rc;
}

// ---- Users ------------------------------------------------------------------

int umAddUser(const char *user, const char *pass, const char *group, bool_t prot, bool_t disabled)
{
    trace(UM_TRACE, "UM: Adding User <%s>\n", LogText(user).str());
    if (umUserExists(user))
        return UMR_EXISTS;
    if (!umCheckName(user))
        return UMR_BAD_NAME;
    if (!umCheckName(pass))
        return UMR_BAD_PASSWORD;
    if (!umGroupExists(group))
        return UMR_NOT_FOUND;
    char *password = scrambledCopy(pass);
    if (password == nullptr)
        return UMR_FAILED;
    const NewCell cells[] = {{COL_NAME, true, user, 0},
                             {COL_PASSWORD, true, password, 0},
                             {COL_GROUP, true, group, 0},
                             {COL_PROT, false, nullptr, prot},
                             {COL_DISABLE, false, nullptr, disabled}};
    int rc = addRow(UM_USER_TABLE, cells, 5);
    bfree(password);
    return rc;
}

int umDeleteUser(const char *user)
{
    trace(UM_TRACE, "UM: Deleting User <%s>\n", LogText(user).str());
    if (umGetUserProtected(user))
        return UMR_PROTECTED;
    int row = findRow(UM_USER_TABLE, user);
    if (row < 0)
        return UMR_NOT_FOUND;
    return dbDeleteRow(didUM, UM_USER_TABLE, row);
}

bool_t umUserExists(const char *user)
{
    return exists(UM_USER_TABLE, user);
}

char *umGetFirstUser()
{
    return umGetFirstRowData(UM_USER_TABLE);
}

char *umGetNextUser(const char *userLast)
{
    return umGetNextRowData(UM_USER_TABLE, userLast);
}

char *umGetUserPassword(const char *user)
{
    const char *stored = readStr(UM_USER_TABLE, user, C_PASSWORD);
    if (stored == nullptr)
        return nullptr;
    return scrambledCopy(stored);
}

int umSetUserPassword(const char *user, const char *pass)
{
    trace(UM_TRACE, "UM: Attempting to change the password for user <%s>\n",
          LogText(user).str());
    int row = findRow(UM_USER_TABLE, user);
    if (row < 0)
        return UMR_NOT_FOUND;
    char *password = scrambledCopy(pass);
    if (password == nullptr)
        return UMR_FAILED;
    int rc = dbWriteStr(didUM, UM_USER_TABLE, COL_PASSWORD, row, password);
    bfree(password);
    return rc;
}

char *umGetUserGroup(const char *user)
{
    return readStr(UM_USER_TABLE, user, C_GROUP);
}

int umSetUserGroup(const char *user, const char *group)
{
    return writeStr(UM_USER_TABLE, user, COL_GROUP, group);
}

bool_t umGetUserEnabled(const char *user)
{
    return rowEnabled(UM_USER_TABLE, user);
}

int umSetUserEnabled(const char *user, bool_t enabled)
{
    // The column holds the opposite of the argument: enabled 0 stores 1, and any other value
    // stores 0.
    return writeInt(UM_USER_TABLE, user, COL_DISABLE, enabled == 0 ? 1 : 0);
}

bool_t umGetUserProtected(const char *user)
{
    return static_cast<short>(readInt(UM_USER_TABLE, user, C_PROT, 0));
}

int umSetUserProtected(const char *user, bool_t protect)
{
    return writeInt(UM_USER_TABLE, user, COL_PROT, protect);
}

// ---- Groups -----------------------------------------------------------------

int umAddGroup(const char *group, short priv, accessMeth_t am, bool_t prot, bool_t disabled)
{
    trace(UM_TRACE, "UM: Adding group <%s>\n", LogText(group).str());
    if (umGroupExists(group))
        return UMR_EXISTS;
    if (!umCheckName(group))
        return UMR_BAD_NAME;
    const NewCell cells[] = {{COL_NAME, true, group, 0},
                             {COL_PRIV, false, nullptr, priv},
                             {COL_METHOD, false, nullptr, am},
                             {COL_PROT, false, nullptr, prot},
                             {COL_DISABLE, false, nullptr, disabled}};
    return addRow(UM_GROUP_TABLE, cells, 5);
}

int umDeleteGroup(const char *group)
{
    trace(UM_TRACE, "UM: Deleting Group <%s>\n", LogText(group).str());
    if (umGetGroupInUse(group))
        return UMR_IN_USE;
    if (umGetGroupProtected(group))
        return UMR_PROTECTED;
    int row = findRow(UM_GROUP_TABLE, group);
    if (row < 0)
        return UMR_NOT_FOUND;
    return dbDeleteRow(didUM, UM_GROUP_TABLE, row);
}

bool_t umGroupExists(const char *group)
{
    return exists(UM_GROUP_TABLE, group);
}

bool_t umGetGroupInUse(const char *group)
{
    // Both tables refer to groups by name. Deleting a group still named by a user would shut that
    // user out, since umUserCanAccessURL requires the group to exist and be enabled.
    return dbSearchStr(didUM, UM_USER_TABLE, COL_GROUP, group, 0) >= 0 ||
           dbSearchStr(didUM, UM_ACCESS_TABLE, COL_GROUP, group, 0) >= 0;
}

char *umGetFirstGroup()
{
    return umGetFirstRowData(UM_GROUP_TABLE);
}

char *umGetNextGroup(const char *groupLast)
{
    return umGetNextRowData(UM_GROUP_TABLE, groupLast);
}

accessMeth_t umGetGroupAccessMethod(const char *group)
{
    return static_cast<accessMeth_t>(readInt(UM_GROUP_TABLE, group, C_METHOD, AM_INVALID));
}

int umSetGroupAccessMethod(const char *group, accessMeth_t am)
{
    return writeInt(UM_GROUP_TABLE, group, COL_METHOD, am);
}

short umGetGroupPrivilege(const char *group)
{
    return static_cast<short>(readInt(UM_GROUP_TABLE, group, C_PRIV, -1));
}

int umSetGroupPrivilege(const char *group, short privilege)
{
    return writeInt(UM_GROUP_TABLE, group, COL_PRIV, privilege);
}

bool_t umGetGroupEnabled(const char *group)
{
    return rowEnabled(UM_GROUP_TABLE, group);
}

int umSetGroupEnabled(const char *group, bool_t enabled)
{
    return writeInt(UM_GROUP_TABLE, group, COL_DISABLE, enabled == 0 ? 1 : 0);
}

bool_t umGetGroupProtected(const char *group)
{
    return static_cast<short>(readInt(UM_GROUP_TABLE, group, C_PROT, 0));
}

int umSetGroupProtected(const char *group, bool_t protect)
{
    return writeInt(UM_GROUP_TABLE, group, COL_PROT, protect);
}

// ---- Access limits ----------------------------------------------------------

int umAddAccessLimit(const char *url, accessMeth_t am, short secure, const char *group)
{
    trace(UM_TRACE, "UM: Adding Access Limit for <%s>\n", LogText(url).str());
    if (umAccessLimitExists(url))
        return UMR_EXISTS;
    const NewCell cells[] = {{COL_NAME, true, url, 0},
                             {COL_METHOD, false, nullptr, am},
                             {COL_SECURE, false, nullptr, secure},
                             {COL_GROUP, true, group, 0}};
    return addRow(UM_ACCESS_TABLE, cells, 4);
}

int umDeleteAccessLimit(const char *url)
{
    trace(UM_TRACE, "UM: Deleting Access Limit for <%s>\n", LogText(url).str());
    int row = findRow(UM_ACCESS_TABLE, url);
    if (row < 0)
        return UMR_NOT_FOUND;
    return dbDeleteRow(didUM, UM_ACCESS_TABLE, row);
}

bool_t umAccessLimitExists(const char *url)
{
    return exists(UM_ACCESS_TABLE, url);
}

char *umGetFirstAccessLimit()
{
    return umGetFirstRowData(UM_ACCESS_TABLE);
}

char *umGetNextAccessLimit(const char *urlLast)
{
    return umGetNextRowData(UM_ACCESS_TABLE, urlLast);
}

accessMeth_t umGetAccessLimitMethod(const char *url)
{
    return static_cast<accessMeth_t>(readInt(UM_ACCESS_TABLE, url, C_METHOD, AM_INVALID));
}

int umSetAccessLimitMethod(const char *url, accessMeth_t am)
{
    return writeInt(UM_ACCESS_TABLE, url, COL_METHOD, am);
}

short umGetAccessLimitSecure(const char *url)
{
    return static_cast<short>(readInt(UM_ACCESS_TABLE, url, C_SECURE, -1));
}

int umSetAccessLimitSecure(const char *url, short secure)
{
    return writeInt(UM_ACCESS_TABLE, url, COL_SECURE, secure);
}

char *umGetAccessLimitGroup(const char *url)
{
    return readStr(UM_ACCESS_TABLE, url, C_GROUP);
}

int umSetAccessLimitGroup(const char *url, const char *group)
{
    return writeStr(UM_ACCESS_TABLE, url, COL_GROUP, group);
}

// ---- URL decisions ----------------------------------------------------------

char *umGetAccessLimit(const char *url)
{
    if (url == nullptr || *url == '\0')
        return nullptr;
    // Every request asks, and most URLs are covered by no limit: a name is
    // looked up only when some limit has its length, and nothing is copied
    // until one is found. The lengths change only with the tables, which
    // count their changes.
    static unsigned long lengthsAt = 0;
    static std::uint64_t lengths = 0;
    static bool lengthsSet = false;
    if (!lengthsSet || dbChangeCount() != lengthsAt) {
        lengths = dbKeyLengths(didUM, UM_ACCESS_TABLE);
        lengthsAt = dbChangeCount();
        lengthsSet = true;
    }
    if (lengths == 0)
        return nullptr;
    // Resolved only for a search: most URLs need none.
    auto access = [] { return ids(UM_ACCESS_TABLE).tid; };
    std::size_t len = std::strlen(url);
    // The names tried are the URL, then each prefix that ends in a run of
    // separators (deepest first). Only lengths that some limit has need a
    // look: below 63 the set bits name them, and each is one test of the
    // two characters around it. A long URL where limits of 63 characters
    // and more exist is walked level by level instead.
    if (len < 64 || (lengths >> 63) == 0) {
        if ((lengths >> (len < 63 ? len : 63) & 1) != 0 &&
            searchKey(access(), url, len) >= 0)
            return copyPrefix(url, len);
        std::uint64_t below = lengths & ((std::uint64_t{1} << (len < 63 ? len : 63)) - 1);
        while (below != 0) {
            std::size_t k = 63 - static_cast<std::size_t>(__builtin_clzll(below));
            below &= ~(std::uint64_t{1} << k);
            if (k > 0 && isSeparator(url[k - 1]) && !isSeparator(url[k]) &&
                searchKey(access(), url, k) >= 0)
                return copyPrefix(url, k);
        }
        return nullptr;
    }
    while (len > 0) {
        if (searchKey(access(), url, len) >= 0)
            return copyPrefix(url, len);
        // Up one level: drop trailing separators, then the last component,
        // keeping the separator before it ("/a/b/" -> "/a/").
        while (len > 0 && isSeparator(url[len - 1]))
            len--;
        while (len > 0 && !isSeparator(url[len - 1]))
            len--;
    }
    return nullptr;
}

// Each entry is looked up once and its cells read from its row.
accessMeth_t umGetAccessMethodForURL(const char *url)
{
    char *limit = umGetAccessLimit(url);
    if (limit == nullptr)
        return AM_FULL;
    int row = findRow(UM_ACCESS_TABLE, limit);
    const char *group = readStrAt(UM_ACCESS_TABLE, row, C_GROUP);
    accessMeth_t am = group != nullptr && *group != '\0'
                          ? static_cast<accessMeth_t>(readInt(UM_GROUP_TABLE, group, C_METHOD,
                                                              AM_INVALID))
                          : static_cast<accessMeth_t>(readIntAt(UM_ACCESS_TABLE, row, C_METHOD,
                                                                AM_INVALID));
    bfree(limit);
    return am;
}

bool_t umUserCanAccessURL(const char *user, const char *url)
{
    int userRow = findRow(UM_USER_TABLE, user);
    if (!rowEnabledAt(UM_USER_TABLE, userRow))
        return 0;
    const char *group = readStrAt(UM_USER_TABLE, userRow, C_GROUP);
    // An unknown group reads privilege -1 and passes this step; it fails
    // the next one.
    int groupRow = findRow(UM_GROUP_TABLE, group);
    if (static_cast<short>(readIntAt(UM_GROUP_TABLE, groupRow, C_PRIV, -1)) == 0 ||
        !rowEnabledAt(UM_GROUP_TABLE, groupRow) ||
        readIntAt(UM_GROUP_TABLE, groupRow, C_METHOD, AM_INVALID) == AM_NONE)
        return 0;
    char *limit = umGetAccessLimit(url);
    if (limit == nullptr)
        return 1;
    int limitRow = findRow(UM_ACCESS_TABLE, limit);
    bool_t ok = readIntAt(UM_ACCESS_TABLE, limitRow, C_METHOD, AM_INVALID) != AM_NONE;
    const char *limitGroup = readStrAt(UM_ACCESS_TABLE, limitRow, C_GROUP);
    if (ok && limitGroup != nullptr && *limitGroup != '\0')
        ok = group != nullptr && std::strcmp(limitGroup, group) == 0;
    bfree(limit);
    return ok;
}

// ---- The data file shared with other writers ---------------------------------

namespace {

// The version of the data file that the tables were last read from or
// written to, and the table change count at that moment.
dbStamp_t umDiskStamp = {};
dbStamp_t umLoadingStamp = {};
dbStamp_t umWarnedStamp = {};
unsigned long umSyncedChanges = 0;
long long umLastCheckMs = -1;

long long umMonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes the file's new version into the tables. The one place the watch
// loads the file: a whole-or-nothing reload belongs here.
// Whole or not at all: a file another writer left that does not load keeps
// the tables in use.
int umReloadFromDisk()
{
    return umReload(nullptr, nullptr, nullptr) == DBL_WHOLE ? 0 : -1;
}

// Unsaved changes and a file another writer replaced: neither may win
// silently, so the tables are kept and Save refuses; said once a version.
void umWarnChangedOnDisk(const dbStamp_t &now)
{
    if (dbSameStamp(now, umWarnedStamp))
        return;
    umWarnedStamp = now;
    trace(0, "WARNING: %s/%s changed on disk while changes made here are unsaved; they are "
             "kept, and Save is refused until the file is loaded again\n",
          basicGetProductDir(), saveFilename != nullptr ? saveFilename : UM_DEFAULT_FILE);
}

} // namespace

void umSyncBeforeLoad()
{
    umLoadingStamp = saveFilename != nullptr ? dbFileStamp(saveFilename) : dbStamp_t{};
}

void umSyncAfterLoad()
{
    // The stamp was taken before the read: a version that replaced the file
    // meanwhile counts as a change still to take.
    umDiskStamp = umLoadingStamp;
    umSyncedChanges = dbChangeCount();
}

void umSyncAfterSave()
{
    umDiskStamp = dbLastSaveStamp();
    umSyncedChanges = dbChangeCount();
}

bool_t umHasUnsavedChanges()
{
    return dbChangeCount() != umSyncedChanges;
}

int umReloadIfChanged()
{
    if (didUM == -1 || saveFilename == nullptr)
        return 0;
    long long nowMs = umMonotonicMs();
    if (umLastCheckMs >= 0 && nowMs - umLastCheckMs < UM_CHECK_INTERVAL_MS)
        return 0;
    umLastCheckMs = nowMs;
    dbStamp_t now = dbFileStamp(saveFilename);
    // A file that went away, or is empty, is no version to take: loading
    // nothing would drop every access limit.
    if (!now.exists || now.size == 0 || dbSameStamp(now, umDiskStamp))
        return 0;
    if (umHasUnsavedChanges()) {
        umWarnChangedOnDisk(now);
        return UM_SYNC_KEPT;
    }
    if (umReloadFromDisk() != 0) {
        trace(0, "WARNING: %s/%s changed on disk and could not be loaded\n",
              basicGetProductDir(), saveFilename);
        return -1;
    }
    trace(0, "UM: %s/%s changed on disk; loaded it again\n", basicGetProductDir(), saveFilename);
    return UM_SYNC_RELOADED;
}

int umCommitChecked(int waitMs)
{
    if (saveFilename == nullptr)
        return -1;
    if (dbLockData(waitMs) < 0) {
        dbTraceLockFailure(errno, waitMs);
        return -1;
    }
    int rc = 0;
    dbStamp_t now = dbFileStamp(saveFilename);
    if (now.exists && now.size > 0 && !dbSameStamp(now, umDiskStamp)) {
        if (umHasUnsavedChanges()) {
            umWarnChangedOnDisk(now);
            rc = UM_CHANGED_ON_DISK;
        } else if (umReloadFromDisk() != 0) {
            rc = -1;
        }
    }
    if (rc == 0)
        rc = umCommit(nullptr);
    dbUnlockData();
    return rc;
}
