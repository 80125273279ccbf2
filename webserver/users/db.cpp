// Table database: the registered tables, their rows and cells, and the text
// data file they are saved to and loaded from.
//
// Not here: what the tables mean (the user model registers and reads them).

#include "users/oxadb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/uoxa.h"

namespace {

// The table list, in registration order (also the order in the data file).
void **dbListTables = nullptr;
int dbMaxTables = 0;

// Every change of the tables, for dbChangeCount.
unsigned long dbChanges = 0;

// Every change of the table list or its columns, for dbSchemaCount.
unsigned long dbSchemas = 0;

dbTable_t *tableAt(int tid)
{
    if (tid < 0 || tid >= dbMaxTables || dbListTables == nullptr)
        return nullptr;
    return static_cast<dbTable_t *>(dbListTables[tid]);
}

dbTable_t *tableNamed(const char *tablename)
{
    return tableAt(dbGetTableId(0, tablename));
}

dbCell_t *rowAt(const dbTable_t *t, int row)
{
    if (row < 0 || row >= t->nRows || t->rows == nullptr)
        return nullptr;
    return static_cast<dbCell_t *>(t->rows[row]);
}

int columnIndex(const dbTable_t *t, const char *colName)
{
    if (colName == nullptr)
        return -1;
    for (int c = 0; c < t->nColumns; c++) {
        if (t->columnNames[c][0] == colName[0] && std::strcmp(t->columnNames[c], colName) == 0)
            return c;
    }
    return -1;
}

bool isStringColumn(const dbTable_t *t, int c)
{
    return t->columnTypes[c] == DB_COLUMN_STRING;
}

char *cellString(dbCell_t cell)
{
    return reinterpret_cast<char *>(cell);
}

void freeRow(const dbTable_t *t, dbCell_t *cells)
{
    for (int c = 0; c < t->nColumns; c++) {
        if (isStringColumn(t, c))
            bfreeSafe(cellString(cells[c]));
    }
    bfree(cells);
}

// The row's key: its first cell, when that is a string column.
const char *rowKey(const dbTable_t *t, const dbCell_t *cells)
{
    if (t->nColumns < 1 || !isStringColumn(t, 0))
        return nullptr;
    return cellString(cells[0]);
}

// ---- Key index ----------------------------------------------------------------

// Every look-up of a row by its key (a user, group or limit by name) goes
// through a hash of the key column, so that listing, checking and loading n
// rows costs n look-ups rather than n scans. Open addressing with linear
// probing and deletion by backward shift; a key may be in several rows, and
// a search takes the lowest. The index of a table is built by its first
// search and dropped with its rows; when memory runs out it is dropped, and
// searches scan the rows as before until the next one builds it again.
struct KeySlot {
    int row;       // -1: empty
    unsigned hash;
};

struct KeyIndex {
    KeySlot *slots;
    int mask;                  // slots - 1; a power of two
    int used;
    int lengthCount[64];       // keys of each length, the last for 63 and more
    std::uint64_t lengths;     // bit i: lengthCount[i] > 0
};

constexpr int DB_INDEXED_TABLES = 16;
KeyIndex *keyIndexes[DB_INDEXED_TABLES];

unsigned keyHash(const char *s, std::size_t len)
{
    unsigned h = 2166136261u;
    for (std::size_t i = 0; i < len; i++)
        h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
    return h;
}

int lengthBucket(std::size_t len)
{
    return len < 63 ? static_cast<int>(len) : 63;
}

void dropIndex(int tid)
{
    if (tid < 0 || tid >= DB_INDEXED_TABLES || keyIndexes[tid] == nullptr)
        return;
    bfreeSafe(keyIndexes[tid]->slots);
    bfree(keyIndexes[tid]);
    keyIndexes[tid] = nullptr;
}

void dropAllIndexes()
{
    for (int tid = 0; tid < DB_INDEXED_TABLES; tid++)
        dropIndex(tid);
}

KeySlot *newSlots(int n)
{
    auto *slots = static_cast<KeySlot *>(balloc(n * static_cast<int>(sizeof(KeySlot))));
    if (slots != nullptr) {
        for (int i = 0; i < n; i++)
            slots[i].row = -1;
    }
    return slots;
}

void placeSlot(KeyIndex *ix, int row, unsigned hash)
{
    int i = static_cast<int>(hash) & ix->mask;
    while (ix->slots[i].row >= 0)
        i = (i + 1) & ix->mask;
    ix->slots[i] = {row, hash};
}

// Adds row under key; false when the index could not grow.
bool indexPut(KeyIndex *ix, int row, const char *key)
{
    if ((ix->used + 1) * 2 > ix->mask + 1) {
        int n = (ix->mask + 1) * 2;
        KeySlot *slots = newSlots(n);
        if (slots == nullptr)
            return false;
        KeySlot *old = ix->slots;
        int oldN = ix->mask + 1;
        ix->slots = slots;
        ix->mask = n - 1;
        for (int i = 0; i < oldN; i++) {
            if (old[i].row >= 0)
                placeSlot(ix, old[i].row, old[i].hash);
        }
        bfree(old);
    }
    std::size_t len = std::strlen(key);
    placeSlot(ix, row, keyHash(key, len));
    ix->used++;
    if (ix->lengthCount[lengthBucket(len)]++ == 0)
        ix->lengths |= std::uint64_t{1} << lengthBucket(len);
    return true;
}

// Takes row (whose key is key) out; the slots after it move back so that
// no probe sequence is broken.
void indexRemove(KeyIndex *ix, int row, const char *key)
{
    std::size_t len = std::strlen(key);
    unsigned hash = keyHash(key, len);
    int i = static_cast<int>(hash) & ix->mask;
    while (ix->slots[i].row >= 0 && ix->slots[i].row != row)
        i = (i + 1) & ix->mask;
    if (ix->slots[i].row < 0)
        return;
    ix->used--;
    if (--ix->lengthCount[lengthBucket(len)] == 0)
        ix->lengths &= ~(std::uint64_t{1} << lengthBucket(len));
    for (int j = (i + 1) & ix->mask; ix->slots[j].row >= 0; j = (j + 1) & ix->mask) {
        int home = static_cast<int>(ix->slots[j].hash) & ix->mask;
        // The entry at j may fill the hole at i unless its home lies
        // cyclically in (i, j].
        bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            ix->slots[i] = ix->slots[j];
            i = j;
        }
    }
    ix->slots[i].row = -1;
}

// The table's index, built when it has none; null when the table has no
// string key column or memory runs out.
KeyIndex *indexOf(int tid, const dbTable_t *t)
{
    if (tid < 0 || tid >= DB_INDEXED_TABLES)
        return nullptr;
    if (keyIndexes[tid] != nullptr)
        return keyIndexes[tid];
    if (t->nColumns < 1 || !isStringColumn(t, 0))
        return nullptr;
    auto *ix = static_cast<KeyIndex *>(balloc(static_cast<int>(sizeof(KeyIndex))));
    if (ix == nullptr)
        return nullptr;
    std::memset(ix, 0, sizeof *ix);
    int n = 16;
    while (n < t->nRows * 2 + 2)
        n *= 2;
    ix->slots = newSlots(n);
    ix->mask = n - 1;
    bool ok = ix->slots != nullptr;
    for (int row = 0; ok && row < t->nRows; row++) {
        const dbCell_t *cells = rowAt(t, row);
        const char *key = cells != nullptr ? rowKey(t, cells) : nullptr;
        if (key != nullptr)
            ok = indexPut(ix, row, key);
    }
    keyIndexes[tid] = ix;
    if (!ok) {
        dropIndex(tid);
        return nullptr;
    }
    return ix;
}

// The index of the table if it has one now (never built here).
KeyIndex *liveIndex(int tid)
{
    return tid >= 0 && tid < DB_INDEXED_TABLES ? keyIndexes[tid] : nullptr;
}

// Lowest row whose key is the len bytes at key, or DBR_FAILED.
int indexFind(const KeyIndex *ix, const dbTable_t *t, const char *key, std::size_t len)
{
    if ((ix->lengths & (std::uint64_t{1} << lengthBucket(len))) == 0)
        return DBR_FAILED;
    unsigned hash = keyHash(key, len);
    int best = DBR_FAILED;
    for (int i = static_cast<int>(hash) & ix->mask; ix->slots[i].row >= 0; i = (i + 1) & ix->mask) {
        const KeySlot &s = ix->slots[i];
        if (s.hash != hash || (best >= 0 && s.row > best))
            continue;
        const char *k = rowKey(t, rowAt(t, s.row));
        if (std::strncmp(k, key, len) == 0 && k[len] == '\0')
            best = s.row;
    }
    return best;
}

// Frees every row of the table; it keeps its columns.
void zeroTable(dbTable_t *t)
{
    for (int row = 0; row < t->nRows; row++) {
        dbCell_t *cells = rowAt(t, row);
        if (cells == nullptr)
            continue;
        freeRow(t, cells);
        hFree(&t->rows, row);
    }
    t->rows = nullptr;
    t->nRows = 0;
}

void freeTable(dbTable_t *t)
{
    bfreeSafe(t->name);
    if (t->columnNames != nullptr) {
        for (int c = 0; c < t->nColumns; c++)
            bfreeSafe(t->columnNames[c]);
        bfree(t->columnNames);
    }
    bfreeSafe(t->columnTypes);
    bfree(t);
}

// A cell string must not break its "column=value\n" line: nothing in the
// file is escaped, so a CR or LF would end the line early and let the rest
// of the value pose as further lines, and a line longer than the saver's
// formatter allows would lose its LF and swallow the next line on reload.
bool cellStringFits(const char *column, const char *s)
{
    std::size_t len = 0;
    for (const char *p = s; *p != '\0'; p++, len++) {
        if (*p == '\n' || *p == '\r')
            return false;
    }
    return std::strlen(column) + 1 + len + 1 <= static_cast<std::size_t>(DB_LINE_MAX - 1);
}

// Writes all of buf; a short count is retried, so only an error fails.
bool writeAll(int fd, const char *buf, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Lines of a save are gathered and written a buffer at a time: a table of
// tens of thousands of users is hundreds of thousands of lines, and one
// write each cost more than the rest of the save.
constexpr std::size_t SAVE_BUFFER = 65536;
static_assert(DB_LINE_MAX < SAVE_BUFFER, "a line always fits the buffer");
char *saveBuf = nullptr; // null: each line is written at once
std::size_t saveUsed = 0;

bool flushSave(int fd)
{
    bool ok = saveUsed == 0 || writeAll(fd, saveBuf, saveUsed);
    saveUsed = 0;
    return ok;
}

// Formats and writes one "key=value\n" line. The byte count taken, or -1
// when the line could not be formatted whole or written.
int dbWriteKeyValue(int fd, const char *key, const char *value)
{
    char *line = nullptr;
    int len = fmtAlloc(&line, DB_LINE_MAX, "%s=%s\n", key, value);
    if (line == nullptr)
        return -1;
    int result = -1;
    if (len > 0 && line[len - 1] == '\n') {
        auto n = static_cast<std::size_t>(len);
        bool ok;
        if (saveBuf == nullptr) {
            ok = writeAll(fd, line, n);
        } else {
            ok = saveUsed + n <= SAVE_BUFFER || flushSave(fd);
            if (ok) {
                std::memcpy(saveBuf + saveUsed, line, n); // a line is below the buffer's size
                saveUsed += n;
            }
        }
        if (ok)
            result = len;
    }
    bfree(line);
    return result;
}

// Writes one table section; false when any line failed.
bool saveTable(int fd, const dbTable_t *t)
{
    if (dbWriteKeyValue(fd, "TABLE", t->name) < 0)
        return false;
    for (int row = 0; row < t->nRows; row++) {
        const dbCell_t *cells = rowAt(t, row);
        if (cells == nullptr)
            continue;
        const char *key = rowKey(t, cells);
        if (key == nullptr || *key == '\0')
            continue;
        char number[24];
        fmtStatic(number, sizeof number, "%d", row);
        if (dbWriteKeyValue(fd, "ROW", number) < 0)
            return false;
        for (int c = 0; c < t->nColumns; c++) {
            int n;
            if (isStringColumn(t, c)) {
                const char *s = cellString(cells[c]);
                n = dbWriteKeyValue(fd, t->columnNames[c], s != nullptr ? s : "(null)");
            } else {
                fmtStatic(number, sizeof number, "%d", static_cast<int>(cells[c]));
                n = dbWriteKeyValue(fd, t->columnNames[c], number);
            }
            if (n < 0)
                return false;
        }
    }
    return true;
}

// The rename is only durable once the directory itself is flushed.
void syncProductDir()
{
    int fd = open(basicGetProductDir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// Skips leading C-locale white space.
char *trim(char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    return s;
}

// Splits a line at its first "=" into key and value, each without leading
// white space. Text from the last CR on is dropped. False when there is no "=".
bool crack(char *line, char **key, char **value)
{
    char *cr = std::strrchr(line, '\r');
    if (cr != nullptr)
        *cr = '\0';
    char *eq = std::strchr(line, '=');
    if (eq == nullptr)
        return false;
    *eq = '\0';
    *key = trim(line);
    *value = trim(eq + 1);
    return true;
}

// Where the loader is: the section's table (the first registered under its
// name, as every lookup by that name finds) and the row that key lines fill.
// A checked load also follows what a saved file always has: every table's
// section, a ROW line before a section's key lines, and every column of a
// row; a row that lacks one is taken out again when it ends.
struct LoadState {
    dbTable_t *table = nullptr;
    int row = -1;
    int dropped = 0; // lines with content that were not taken in
    bool checked = false;
    dbProblem_t problem = nullptr;
    void *ctx = nullptr;
    bool rowInSection = false; // a ROW line came since the TABLE line
    int lineNo = 0;            // the line being applied
    int rowLine = 0;           // line of the current row's ROW line
    std::uint64_t columnsSeen = 0;
    std::uint64_t tablesSeen = 0;
};

bool blankLine(const char *line)
{
    return *trim(const_cast<char *>(line)) == '\0';
}

// A row number the saver can have written: plain decimal digits (blanks may
// follow) below DB_MAX_ROWS. The loader numbers rows itself, but a row under
// any other number did not come from a saved store.
bool plausibleRowNumber(const char *value)
{
    long n = 0;
    const char *p = value;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        if (n >= DB_MAX_ROWS)
            return false;
    }
    return p != value && blankLine(p);
}

// An integer cell as the saver writes it ("%d"), or in the hexadecimal form
// the loader also reads; blanks may follow. Anything else would load as some
// number the file never held.
bool plainInteger(const char *value)
{
    const char *p = value;
    unsigned long long n = 0;
    int digits = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2; std::isxdigit(static_cast<unsigned char>(*p)) && digits <= 8; p++, digits++)
            ;
        return digits >= 1 && digits <= 8 && blankLine(p);
    }
    bool negative = *p == '-';
    if (negative)
        p++;
    for (; *p >= '0' && *p <= '9' && digits <= 10; p++, digits++)
        n = n * 10 + static_cast<unsigned>(*p - '0');
    unsigned long long most = negative ? 2147483648ULL : 2147483647ULL;
    return digits >= 1 && digits <= 10 && n <= most && blankLine(p);
}

void report(LoadState &st, int line, const char *reason)
{
    st.dropped++;
    if (st.problem != nullptr)
        st.problem(st.ctx, line, reason);
}

// A checked load keeps a row only when the file gave it every column:
// anything less is not what was saved.
void endRow(LoadState &st)
{
    if (!st.checked || st.table == nullptr || st.row < 0 || st.rowLine == 0)
        return;
    const dbTable_t *t = st.table;
    std::uint64_t all = t->nColumns >= 64 ? ~0ULL : (1ULL << t->nColumns) - 1;
    // (An empty name is no damage: a key of blanks reads back empty, and
    // such a row is never saved again.)
    if ((st.columnsSeen & all) != all) {
        dbDeleteRow(0, t->name, st.row);
        report(st, st.rowLine, "the row lacks one of its column lines (repair leaves the row out)");
    }
    st.rowLine = 0;
    st.columnsSeen = 0;
}

// Applies one line; the reason it was not taken in, or null.
const char *loadLine(LoadState &st, char *line)
{
    char *key = nullptr;
    char *value = nullptr;
    if (!crack(line, &key, &value)) {
        trace(5, "DB: Failed to crack line %s\n", LogText(line).str());
        return blankLine(line) ? nullptr : "the line has no \"=\"";
    }
    if (std::strcmp(key, "TABLE") == 0) {
        endRow(st);
        st.table = tableNamed(value);
        st.rowInSection = false;
        if (st.table == nullptr)
            return "the line names an unknown table";
        int tid = dbGetTableId(0, value);
        if (tid < 64)
            st.tablesSeen |= 1ULL << tid;
        return nullptr;
    }
    if (std::strcmp(key, "ROW") == 0) {
        endRow(st);
        if (st.table == nullptr)
            return "the ROW line is in no known table";
        // The lines of a refused row have no row to go to.
        if (!plausibleRowNumber(value)) {
            st.row = -1;
            return "the ROW line has an impossible row number";
        }
        int n = st.table->nRows;
        if (dbSetTableNrow(0, st.table->name, n + 1) != 0)
            return "the row could not be added (out of memory)";
        st.row = n;
        st.rowInSection = true;
        st.rowLine = st.lineNo;
        st.columnsSeen = 0;
        return nullptr;
    }
    if (st.table == nullptr)
        return "the line is in no known table";
    if (st.row == -1 || (st.checked && !st.rowInSection))
        return "the line belongs to no row: no good ROW line of its table comes before it";
    int c = columnIndex(st.table, key);
    if (c < 0)
        return "the line names an unknown column";
    bool ok;
    if (isStringColumn(st.table, c)) {
        ok = dbWriteStr(0, st.table->name, key, st.row, value) == DBR_OK;
        if (!ok)
            return "the value cannot be stored (it holds a CR or is too long)";
    } else {
        if (st.checked && !plainInteger(value))
            return "the value is not a number";
        ok = dbWriteInt(0, st.table->name, key, st.row, static_cast<int>(gstrtoi(value))) == DBR_OK;
        if (!ok)
            return "the value cannot be stored";
    }
    if (c < 64)
        st.columnsSeen |= 1ULL << c;
    return nullptr;
}

// What the last load could not take in, and the data file whose old copy the
// next save therefore keeps as "<name>.bak".
int dbLoadDroppedLines = 0;
char *dbKeepOldFile = nullptr;

void setKeepOldFile(const char *filename)
{
    bfreeSafe(dbKeepOldFile);
    dbKeepOldFile = filename != nullptr ? bstrdup(filename) : nullptr;
}

// What reading the data file gave: its bytes (a new terminated block, which
// may hold NULs before its end) or why there are none.
struct FileText {
    char *buf = nullptr;
    std::size_t len = 0;
    bool missing = false; // no file of that name: a fresh installation
    bool empty = false;
    const char *why = nullptr; // set whenever buf is null
};

// Reads the whole file, to its length, into a new block (traced on failure).
// Only a regular file is read, and it is opened without waiting, so that a
// FIFO put in its place cannot stop the loop.
FileText readDataFile(const char *path)
{
    FileText f;
    struct stat sb;
    if (stat(path, &sb) < 0) {
        trace(3, "DB: Failed to stat persistent data file.\n");
        struct stat lsb;
        if (errno != ENOENT)
            f.why = std::strerror(errno);
        else if (lstat(path, &lsb) == 0)
            f.why = "it is a symbolic link to nothing";
        else
            f.missing = true;
        if (f.missing)
            f.why = "there is no such file";
        return f;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        trace(3, "DB: No persistent data file present.\n");
        f.why = std::strerror(errno);
        return f;
    }
    if (fstat(fd, &sb) < 0) {
        f.why = std::strerror(errno);
    } else if (!S_ISREG(sb.st_mode)) {
        f.why = S_ISDIR(sb.st_mode) ? "it is a directory" : "it is not a regular file";
    } else if (sb.st_size <= 0) {
        trace(3, "DB: Persistent data file is empty.\n");
        f.empty = true;
        f.why = "the file is empty";
    } else if (sb.st_size >= INT_MAX) {
        // The buffer size is an int; nothing of that size is a data file.
        f.why = "the file is too large to be a data file";
    } else {
        f.buf = static_cast<char *>(balloc(static_cast<int>(sb.st_size) + 1));
        if (f.buf == nullptr)
            f.why = "out of memory";
    }
    if (f.buf != nullptr) {
        std::size_t want = static_cast<std::size_t>(sb.st_size);
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = read(fd, f.buf + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                f.why = std::strerror(errno);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got < want) {
            if (f.why == nullptr)
                f.why = "the file became shorter while it was read";
            bfree(f.buf);
            f.buf = nullptr;
        } else {
            f.buf[want] = '\0';
            f.len = want;
        }
    }
    if (f.buf == nullptr && !f.empty)
        trace(3, "DB: Persistent data read failed.\n");
    close(fd);
    return f;
}

// Copies the file at from to a new file at to (mode 0600); false on failure.
bool copyFile(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[4096];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = writeAll(out, buf, static_cast<std::size_t>(n));
    }
    if (out >= 0 && (fsync(out) < 0 || close(out) < 0))
        ok = false;
    close(in);
    return ok;
}

// Keeps the data file filename as "<filename>.bak" before a save replaces
// it: a hard link where the file system allows one, else a copy. 0 when kept
// (or there is no old file), -1 (traced) when it could not be kept.
int keepOldFile(const char *filename)
{
    char *path = dbProductPath(filename);
    char *bak = nullptr;
    if (path != nullptr)
        fmtAlloc(&bak, PATH_MAX, "%s.bak", path);
    int result = -1;
    if (bak != nullptr && std::strlen(bak) == std::strlen(path) + 4) {
        struct stat sb;
        if (lstat(path, &sb) < 0 && errno == ENOENT) {
            result = 0;
        } else {
            if (unlink(bak) < 0 && errno != ENOENT)
                trace(3, "DB: Failed to remove %s\n", bak);
            if (link(path, bak) == 0 || copyFile(path, bak))
                result = 0;
        }
    }
    if (result < 0)
        trace(1, "WARNING: Failed to keep %s as %s\n", path ? path : filename,
              bak ? bak : "(null)");
    bfreeSafe(bak);
    bfreeSafe(path);
    return result;
}

} // namespace

char *dbProductPath(const char *name)
{
    if (name == nullptr)
        return nullptr;
    const char *dir = basicGetProductDir();
    char *path = nullptr;
    int len = fmtAlloc(&path, PATH_MAX, "%s/%s", dir, name);
    if (path != nullptr && static_cast<std::size_t>(len) == std::strlen(dir) + 1 + std::strlen(name))
        return path;
    bfreeSafe(path);
    return nullptr;
}

int dbOpen(const char *tablename, const char *filename, int (*gettime)(int did), int flags)
{
    (void)tablename;
    (void)filename;
    (void)gettime;
    (void)flags;
    dbClose(0);
    basicSetProductDir(".");
    return 0;
}

void dbClose(int did)
{
    dbZero(did);
    dropAllIndexes();
    for (int tid = 0; tid < dbMaxTables; tid++) {
        dbTable_t *t = tableAt(tid);
        if (t == nullptr)
            continue;
        freeTable(t);
        hFree(&dbListTables, tid);
    }
    dbListTables = nullptr;
    dbMaxTables = 0;
    dbSchemas++;
    dbLoadDroppedLines = 0;
    setKeepOldFile(nullptr);
    // The product directory is a block too; dropped with the store that
    // reset it, it cannot outlive the allocator and be freed into the next
    // arena.
    basicSetProductDir(nullptr);
}

int dbRegisterDBSchema(dbTable_t *pTableRegister)
{
    if (pTableRegister == nullptr)
        return -1;
    trace(4, "DB: Registering database table <%s>\n", pTableRegister->name);
    dbSchemas++;
    int tid = hAllocEntry(&dbListTables, &dbMaxTables, sizeof(dbTable_t));
    if (tid < 0)
        return -1;
    dbTable_t *t = static_cast<dbTable_t *>(dbListTables[tid]);
    dropIndex(tid);
    int n = pTableRegister->nColumns;
    t->name = bstrdup(pTableRegister->name);
    t->nColumns = n;
    bool ok = t->name != nullptr;
    if (ok && n > 0) {
        t->columnNames = static_cast<char **>(balloc(n * static_cast<int>(sizeof(char *))));
        t->columnTypes = static_cast<int *>(balloc(n * static_cast<int>(sizeof(int))));
        ok = t->columnNames != nullptr && t->columnTypes != nullptr;
        if (t->columnNames != nullptr)
            std::memset(t->columnNames, 0, n * sizeof(char *));
        for (int c = 0; ok && c < n; c++) {
            t->columnNames[c] = bstrdup(pTableRegister->columnNames[c]);
            t->columnTypes[c] = pTableRegister->columnTypes[c];
            ok = t->columnNames[c] != nullptr;
        }
    }
    if (!ok) {
        freeTable(t);
        dbMaxTables = hFree(&dbListTables, tid);
        return -1;
    }
    return 0;
}

void dbZero(int did)
{
    (void)did;
    for (int tid = 0; tid < dbMaxTables; tid++) {
        dbTable_t *t = tableAt(tid);
        if (t != nullptr)
            zeroTable(t);
        dropIndex(tid);
    }
    dbChanges++;
}

int dbGetTableId(int did, const char *tablename)
{
    (void)did;
    if (tablename == nullptr)
        return -1;
    for (int tid = 0; tid < dbMaxTables; tid++) {
        dbTable_t *t = tableAt(tid);
        if (t != nullptr && t->name[0] == tablename[0] && std::strcmp(t->name, tablename) == 0)
            return tid;
    }
    return -1;
}

char *dbGetTableName(int did, int tid)
{
    (void)did;
    dbTable_t *t = tableAt(tid);
    return t == nullptr ? nullptr : t->name;
}

int dbGetTableNrow(int did, const char *tablename)
{
    (void)did;
    dbTable_t *t = tableNamed(tablename);
    return t == nullptr ? -1 : t->nRows;
}

int dbSetTableNrow(int did, const char *tablename, int nNewRows)
{
    dbTable_t *t = tableNamed(tablename);
    if (t == nullptr)
        return DBR_NO_TABLE;
    if (t->nRows >= nNewRows) {
        trace(4, "DB: Ignoring row set to <%d> in table <%s>\n", nNewRows, tablename);
        return 0;
    }
    trace(4, "DB: Setting rows to <%d> in table <%s>\n", nNewRows, tablename);
    while (t->nRows < nNewRows) {
        if (dbAddRow(did, tablename) < 0)
            return DBR_FAILED;
    }
    return 0;
}

int dbAddRow(int did, const char *tablename)
{
    (void)did;
    dbTable_t *t = tableNamed(tablename);
    if (t == nullptr)
        return DBR_NO_TABLE;
    trace(5, "DB: Adding a row to table <%s>\n", tablename);
    // A row of a table without columns still needs a block: an empty slot
    // would read as a hole and be handed out again.
    int cells = t->nColumns > 0 ? t->nColumns : 1;
    int row = hAllocEntry(&t->rows, &t->nRows, cells * static_cast<int>(sizeof(dbCell_t)));
    if (row < 0)
        return DBR_FAILED;
    // No saved row number may reach DB_MAX_ROWS, or the loader would refuse it.
    if (row >= DB_MAX_ROWS) {
        dbDeleteRow(did, tablename, row);
        return DBR_FAILED;
    }
    dbChanges++;
    return row;
}

int dbDeleteRow(int did, const char *tablename, int row)
{
    (void)did;
    int tid = dbGetTableId(0, tablename);
    dbTable_t *t = tableAt(tid);
    if (t == nullptr)
        return DBR_NO_TABLE;
    if (row < 0 || row >= t->nRows) {
        trace(3, "DB: Unable to delete row <%d> from table <%s>\n", row, tablename);
        return DBR_FAILED;
    }
    dbCell_t *cells = rowAt(t, row);
    if (cells == nullptr)
        return 0;
    if (KeyIndex *ix = liveIndex(tid); ix != nullptr && rowKey(t, cells) != nullptr)
        indexRemove(ix, row, rowKey(t, cells));
    freeRow(t, cells);
    t->nRows = hFree(&t->rows, row);
    dbChanges++;
    trace(5, "DB: Deleted row <%d> from table <%s>\n", row, tablename);
    return 0;
}

int dbSearchStr(int did, const char *tablename, const char *colName, const char *value, int flags)
{
    (void)did;
    (void)flags;
    int tid = dbGetTableId(0, tablename);
    dbTable_t *t = tableAt(tid);
    if (t == nullptr)
        return DBR_NO_TABLE;
    int c = columnIndex(t, colName);
    if (c < 0) {
        trace(3, "DB: Unable to find column <%s> in table <%s>\n", colName ? colName : "(null)",
              tablename);
        return DBR_NO_COLUMN;
    }
    if (!isStringColumn(t, c) || value == nullptr)
        return DBR_FAILED;
    if (c == 0) {
        if (const KeyIndex *ix = indexOf(tid, t); ix != nullptr)
            return indexFind(ix, t, value, std::strlen(value));
    }
    for (int row = 0; row < t->nRows; row++) {
        const dbCell_t *cells = rowAt(t, row);
        if (cells == nullptr)
            continue;
        const char *s = cellString(cells[c]);
        if (s != nullptr && std::strcmp(s, value) == 0)
            return row;
    }
    return DBR_FAILED;
}

int dbSearchKey(int did, const char *tablename, const char *key, std::size_t len)
{
    return dbSearchKeyById(did, dbGetTableId(0, tablename), key, len);
}

int dbSearchKeyById(int did, int tid, const char *key, std::size_t len)
{
    (void)did;
    dbTable_t *t = tableAt(tid);
    if (t == nullptr)
        return DBR_NO_TABLE;
    if (key == nullptr)
        return DBR_FAILED;
    if (const KeyIndex *ix = indexOf(tid, t); ix != nullptr)
        return indexFind(ix, t, key, len);
    if (t->nColumns < 1 || !isStringColumn(t, 0))
        return DBR_FAILED;
    for (int row = 0; row < t->nRows; row++) {
        const dbCell_t *cells = rowAt(t, row);
        const char *k = cells != nullptr ? rowKey(t, cells) : nullptr;
        if (k != nullptr && std::strncmp(k, key, len) == 0 && k[len] == '\0')
            return row;
    }
    return DBR_FAILED;
}

std::uint64_t dbKeyLengths(int did, const char *tablename)
{
    (void)did;
    int tid = dbGetTableId(0, tablename);
    dbTable_t *t = tableAt(tid);
    if (t == nullptr || t->nRows == 0)
        return 0;
    const KeyIndex *ix = indexOf(tid, t);
    return ix != nullptr ? ix->lengths : ~std::uint64_t{0};
}

namespace {

// The read checks, in their order; the cell on success.
int readCellAt(int tid, int c, int row, dbCell_t **cell)
{
    dbTable_t *t = tableAt(tid);
    if (t == nullptr)
        return DBR_NO_TABLE;
    if (row < 0 || row >= t->nRows)
        return DBR_NO_ROW;
    if (c < 0 || c >= t->nColumns)
        return DBR_NO_COLUMN;
    dbCell_t *cells = rowAt(t, row);
    if (cells == nullptr)
        return DBR_ROW_EMPTY;
    *cell = &cells[c];
    return DBR_OK;
}

// The write checks, in their order; the cell on success.
int writeCell(const char *table, const char *column, int row, bool asString, dbCell_t **cell,
              int *tidOut = nullptr, int *colOut = nullptr)
{
    int tid = dbGetTableId(0, table);
    dbTable_t *t = tableAt(tid);
    if (t == nullptr)
        return DBR_NO_TABLE;
    int c = columnIndex(t, column);
    if (tidOut != nullptr)
        *tidOut = tid;
    if (colOut != nullptr)
        *colOut = c;
    if (c < 0)
        return DBR_NO_COLUMN;
    if (asString && !isStringColumn(t, c))
        return DBR_WRONG_TYPE;
    if (row < 0 || row >= t->nRows)
        return DBR_NO_ROW;
    dbCell_t *cells = rowAt(t, row);
    if (cells == nullptr)
        return DBR_ROW_EMPTY;
    *cell = &cells[c];
    return DBR_OK;
}

} // namespace

// By name: the same reads once the names are resolved (an unknown name is
// -1, refused by the read in the order of its result codes).
int dbReadInt(int did, const char *table, const char *column, int row, int *returnValue)
{
    int tid = dbGetTableId(did, table);
    return dbReadIntById(did, tid, dbGetColumnId(did, tid, column), row, returnValue);
}

int dbReadStr(int did, const char *table, const char *column, int row, char **returnValue)
{
    int tid = dbGetTableId(did, table);
    return dbReadStrById(did, tid, dbGetColumnId(did, tid, column), row, returnValue);
}

int dbGetColumnId(int did, int tid, const char *colName)
{
    (void)did;
    const dbTable_t *t = tableAt(tid);
    return t == nullptr ? -1 : columnIndex(t, colName);
}

unsigned long dbSchemaCount()
{
    return dbSchemas;
}

int dbReadIntById(int did, int tid, int column, int row, int *returnValue)
{
    (void)did;
    dbCell_t *cell = nullptr;
    int rc = readCellAt(tid, column, row, &cell);
    if (rc == DBR_OK)
        *returnValue = static_cast<int>(*cell);
    return rc;
}

int dbReadStrById(int did, int tid, int column, int row, char **returnValue)
{
    (void)did;
    dbCell_t *cell = nullptr;
    int rc = readCellAt(tid, column, row, &cell);
    if (rc == DBR_OK)
        *returnValue = cellString(*cell);
    return rc;
}

int dbWriteInt(int did, const char *table, const char *column, int row, int iData)
{
    (void)did;
    dbCell_t *cell = nullptr;
    int tid = -1, c = -1;
    int rc = writeCell(table, column, row, false, &cell, &tid, &c);
    if (rc == DBR_OK) {
        // An integer in the key cell leaves no key to find the row by.
        if (c == 0 && liveIndex(tid) != nullptr)
            dropIndex(tid);
        *cell = iData;
        dbChanges++;
    }
    return rc;
}

int dbWriteStr(int did, const char *table, const char *column, int row, const char *s)
{
    (void)did;
    dbCell_t *cell = nullptr;
    int tid = -1, c = -1;
    int rc = writeCell(table, column, row, true, &cell, &tid, &c);
    if (rc != DBR_OK)
        return rc;
    if (s == nullptr)
        s = "";
    if (!cellStringFits(column, s))
        return DBR_FAILED;
    char *copy = bstrdup(s);
    if (copy == nullptr)
        return DBR_FAILED;
    KeyIndex *ix = c == 0 ? liveIndex(tid) : nullptr;
    if (ix != nullptr && cellString(*cell) != nullptr)
        indexRemove(ix, row, cellString(*cell));
    bfreeSafe(cellString(*cell));
    *cell = reinterpret_cast<dbCell_t>(copy);
    if (ix != nullptr && !indexPut(ix, row, copy))
        dropIndex(tid);
    dbChanges++;
    return DBR_OK;
}

namespace {

// The save lock: the open lock file and how often this process took it.
int dbLockFd = -1;
int dbLockDepth = 0;
int dbLastSaveErrno = 0;
dbStamp_t dbSavedStamp = {};

dbStamp_t stampOf(const struct stat &sb)
{
    dbStamp_t st = {};
    st.exists = true;
    st.dev = static_cast<unsigned long long>(sb.st_dev);
    st.ino = static_cast<unsigned long long>(sb.st_ino);
    st.size = static_cast<long long>(sb.st_size);
    st.mtimeSec = static_cast<long long>(sb.st_mtim.tv_sec);
    st.mtimeNsec = static_cast<long long>(sb.st_mtim.tv_nsec);
    st.ctimeSec = static_cast<long long>(sb.st_ctim.tv_sec);
    st.ctimeNsec = static_cast<long long>(sb.st_ctim.tv_nsec);
    return st;
}

long long monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One try at the whole-file write lock; true when taken, false with errno.
bool tryLock(int fd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// A save that failed: what failed, on which file, and why, where the
// operator reads it (level 0 reaches the agent's log by default).
void saveFailed(const char *what, const char *file, int err)
{
    dbLastSaveErrno = err != 0 ? err : EIO;
    trace(0, "WARNING: Failed to %s %s: %s\n", what, file, std::strerror(dbLastSaveErrno));
}

// Removes a temporary file that a killed or failed save left: with the lock
// held no other save is writing it. 0, or the errno of something that is not
// a file of ours standing in its place (the save cannot open its file then).
int removeStaleTemp(const char *tmpFile)
{
    if (unlink(tmpFile) == 0) {
        trace(3, "DB: Removed the stale %s\n", tmpFile);
        return 0;
    }
    return errno == ENOENT ? 0 : errno;
}

// Writes the store into the open temporary file and pushes it to the disk;
// false with errno.
bool writeStore(int fd)
{
    // Without a buffer (no memory) the lines go out one by one.
    saveBuf = static_cast<char *>(balloc(static_cast<int>(SAVE_BUFFER)));
    saveUsed = 0;
    bool ok = true;
    for (int tid = 0; ok && tid < dbMaxTables; tid++) {
        const dbTable_t *t = tableAt(tid);
        errno = 0;
        if (t != nullptr && !saveTable(fd, t)) {
            if (errno == 0)
                errno = EINVAL; // a line that could not be formatted whole
            ok = false;
        }
    }
    if (ok && !flushSave(fd))
        ok = false;
    int err = errno;
    bfreeSafe(saveBuf);
    saveBuf = nullptr;
    saveUsed = 0;
    errno = err;
    // The new file must be on disk before it replaces the old one.
    return ok && fsync(fd) == 0;
}

int saveLocked(const char *filename)
{
    char *tmpFile = dbProductPath(DB_TEMP_FILE);
    if (tmpFile == nullptr) {
        char *shown = nullptr;
        fmtAlloc(&shown, PATH_MAX, "%s/%s", basicGetProductDir(), DB_TEMP_FILE);
        saveFailed("open file", shown != nullptr ? shown : DB_TEMP_FILE, ENAMETOOLONG);
        bfreeSafe(shown);
        return -1;
    }
    if (int err = removeStaleTemp(tmpFile); err != 0) {
        saveFailed("open file", tmpFile, err);
        bfree(tmpFile);
        return -1;
    }
    // Private: the scrambled passwords in it are recoverable, and the daemon
    // runs with a umask of 0. A new file, never one found in its place.
    int fd = open(tmpFile, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        saveFailed("open file", tmpFile, errno);
        bfree(tmpFile);
        return -1;
    }

    int result = 0;
    if (!writeStore(fd)) {
        saveFailed("write to file", tmpFile, errno);
        result = -1;
    }
    if (close(fd) < 0 && result == 0) {
        saveFailed("write to file", tmpFile, errno);
        result = -1;
    }

    bool keepOld = result == 0 && dbKeepOldFile != nullptr && filename != nullptr &&
                   std::strcmp(dbKeepOldFile, filename) == 0;
    if (keepOld && keepOldFile(filename) < 0) {
        dbLastSaveErrno = errno != 0 ? errno : EIO;
        result = -1;
    }

    if (result == 0) {
        char *path = dbProductPath(filename);
        // rename replaces the old file in one step, so either the old or the
        // new data file is there, whatever happens.
        if (path == nullptr) {
            saveFailed("rename", tmpFile, ENAMETOOLONG);
            result = -1;
        } else if (rename(tmpFile, path) < 0) {
            int err = errno;
            char *what = nullptr;
            fmtAlloc(&what, PATH_MAX + 16, "rename %s to", tmpFile);
            saveFailed(what != nullptr ? what : "rename", path, err);
            bfreeSafe(what);
            result = -1;
        } else {
            syncProductDir();
            // The rename changed the file's ctime; under the lock the file
            // there now is this save's.
            struct stat sb;
            dbSavedStamp = stat(path, &sb) == 0 ? stampOf(sb) : dbStamp_t{};
            if (keepOld)
                setKeepOldFile(nullptr);
        }
        bfreeSafe(path);
    }
    // What a failed save wrote is of no use: the tables still hold it all.
    if (result != 0)
        unlink(tmpFile);
    else
        dbLastSaveErrno = 0;
    bfree(tmpFile);
    return result;
}

} // namespace

int dbLockData(int waitMs)
{
    if (dbLockDepth > 0) {
        dbLockDepth++;
        return 0;
    }
    char *path = dbProductPath(DB_LOCK_FILE);
    if (path == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int err = errno;
    bfree(path);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    // Short naps while another saver holds it: its hold is one save.
    long long deadline = monotonicMs() + (waitMs > 0 ? waitMs : 0);
    useconds_t nap = 1000;
    for (;;) {
        if (tryLock(fd)) {
            dbLockFd = fd;
            dbLockDepth = 1;
            return 0;
        }
        err = errno;
        bool busy = err == EAGAIN || err == EACCES;
        if (!busy || monotonicMs() >= deadline) {
            close(fd);
            errno = busy ? EWOULDBLOCK : err;
            return -1;
        }
        usleep(nap);
        if (nap < 20000)
            nap *= 2;
    }
}

void dbUnlockData()
{
    if (dbLockDepth == 0 || --dbLockDepth > 0)
        return;
    // Closing the file releases the lock.
    close(dbLockFd);
    dbLockFd = -1;
}

bool dbDataLocked()
{
    return dbLockDepth > 0;
}

void dbTraceLockFailure(int err, int waitMs)
{
    char *lock = dbProductPath(DB_LOCK_FILE);
    const char *shown = lock != nullptr ? lock : DB_LOCK_FILE;
    if (err == EWOULDBLOCK) {
        dbLastSaveErrno = err;
        trace(0, "WARNING: Failed to lock %s: another save held it for %d ms\n", shown, waitMs);
    } else {
        saveFailed("lock", shown, err);
    }
    bfreeSafe(lock);
}

int dbSaveError()
{
    return dbLastSaveErrno;
}

dbStamp_t dbFileStamp(const char *filename)
{
    dbStamp_t st = {};
    char *path = dbProductPath(filename);
    struct stat sb;
    if (path != nullptr && stat(path, &sb) == 0)
        st = stampOf(sb);
    bfreeSafe(path);
    return st;
}

bool dbSameStamp(const dbStamp_t &a, const dbStamp_t &b)
{
    if (!a.exists || !b.exists)
        return a.exists == b.exists;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeSec == b.mtimeSec &&
           a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec && a.ctimeNsec == b.ctimeNsec;
}

dbStamp_t dbLastSaveStamp()
{
    return dbSavedStamp;
}

unsigned long dbChangeCount()
{
    return dbChanges;
}

int dbSave(int did, const char *filename, int flags)
{
    (void)did;
    (void)flags;
    trace(5, "DB: About to save database to file\n");
    bool took = !dbDataLocked();
    if (took && dbLockData(DB_SAVE_WAIT_MS) < 0) {
        dbTraceLockFailure(errno, DB_SAVE_WAIT_MS);
        return -1;
    }
    int result = saveLocked(filename);
    if (took)
        dbUnlockData();
    return result;
}

namespace {

// Whether text (a damaged line, as far as it reads) may have been a line of
// the given key: it begins with the key or with the start of it.
bool mayBeKey(const char *text, const char *key)
{
    const char *t = trim(const_cast<char *>(text));
    std::size_t n = std::strlen(key);
    return std::strncmp(t, key, std::min(std::strlen(t), n)) == 0;
}

// After a damaged line that may have been a TABLE or ROW line, the lines that
// follow cannot be placed: they belong to no row (or no table) rather than
// to the one before, which they would otherwise overwrite.
void spoilContext(LoadState &st, const char *line)
{
    if (mayBeKey(line, "TABLE")) {
        endRow(st);
        st.table = nullptr;
        st.row = -1;
    } else if (mayBeKey(line, "ROW")) {
        endRow(st);
        st.row = -1;
    }
}

// Applies the text line by line: lines end at LF, the text at its length;
// a NUL anywhere spoils its line. The count of lines not taken in.
int loadText(LoadState &st, const char *path, char *text, std::size_t len)
{
    int lineNo = 0;
    char *p = text;
    char *end = text + len;
    while (p < end) {
        char *lf = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        char *stop = lf != nullptr ? lf : end;
        *stop = '\0';
        if (stop > p) {
            lineNo++;
            const char *why = nullptr;
            if (std::memchr(p, '\0', static_cast<std::size_t>(stop - p)) != nullptr)
                why = "the line holds a NUL byte";
            else if (st.checked && lf == nullptr)
                why = "the line is cut short: the file ends inside it";
            else {
                st.lineNo = lineNo;
                why = loadLine(st, p);
            }
            if (why != nullptr && st.checked)
                spoilContext(st, p);
            if (why != nullptr) {
                trace(3, "DB: Line %d of <%s> did not load\n", lineNo, path);
                report(st, lineNo, why);
            }
        }
        p = stop + 1;
    }
    endRow(st);
    // A saved file names every table, even one without rows: a file that
    // ends before one did not come whole from a save.
    for (int tid = 0; st.checked && tid < dbMaxTables && tid < 64; tid++) {
        const dbTable_t *t = tableAt(tid);
        if (t == nullptr || (st.tablesSeen & (1ULL << tid)) != 0)
            continue;
        char reason[160];
        fmtStatic(reason, sizeof reason, "the file ends before the table \"%s\"", t->name);
        report(st, lineNo + 1, reason);
    }
    return st.dropped;
}

// Forms the path and reads the file; null (with f.why set) when there is
// nothing to load.
char *openDataFile(const char *filename, FileText *f)
{
    char *path = dbProductPath(filename);
    if (path == nullptr) {
        trace(3, "DB: Failed to stat persistent data file.\n");
        f->why = "the path is too long";
        return nullptr;
    }
    trace(4, "DB: About to read data file <%s>\n", path);
    *f = readDataFile(path);
    return path;
}

} // namespace

int dbLoad(int did, const char *filename, int flags)
{
    (void)did;
    (void)flags;
    dbLoadDroppedLines = 0;
    setKeepOldFile(nullptr);
    FileText f;
    char *path = openDataFile(filename, &f);
    if (f.buf == nullptr) {
        // Nothing of it is in memory, so the next save would replace it.
        if (path != nullptr && !f.missing && !f.empty) {
            trace(0, "WARNING: %s could not be read; the next save keeps it as %s.bak\n", path,
                  path);
            setKeepOldFile(filename);
        }
        bfreeSafe(path);
        return -1;
    }

    LoadState st;
    loadText(st, path, f.buf, f.len);
    bfree(f.buf);
    // The next save would lose what was dropped; the old file is kept then.
    dbLoadDroppedLines = st.dropped;
    if (st.dropped > 0) {
        trace(0, "WARNING: %d line%s of %s did not load; the next save keeps the old file as %s.bak\n",
              st.dropped, st.dropped == 1 ? "" : "s", path, path);
        setKeepOldFile(filename);
    }
    bfree(path);
    return 0;
}

int dbLoadChecked(int did, const char *filename, dbProblem_t problem, void *ctx)
{
    (void)did;
    dbLoadDroppedLines = 0;
    setKeepOldFile(nullptr);
    FileText f;
    char *path = openDataFile(filename, &f);
    if (f.buf == nullptr) {
        bfreeSafe(path);
        if (f.missing)
            return DBL_MISSING;
        if (problem != nullptr)
            problem(ctx, 0, f.why);
        // Whatever replaces it later keeps it.
        setKeepOldFile(filename);
        dbLoadDroppedLines = 1;
        return DBL_DAMAGED;
    }
    LoadState st;
    st.checked = true;
    st.problem = problem;
    st.ctx = ctx;
    loadText(st, path, f.buf, f.len);
    bfree(f.buf);
    bfree(path);
    dbLoadDroppedLines = st.dropped;
    if (st.dropped == 0)
        return DBL_WHOLE;
    setKeepOldFile(filename);
    return DBL_DAMAGED;
}

namespace {

struct HeldRows {
    void **rows;
    int nRows;
};

} // namespace

int dbReload(int did, const char *filename, dbProblem_t problem, void *ctx)
{
    // The rows in use are set aside, the file loads into empty tables, and
    // one of the two sets is freed at the end: the tables never hold a mix.
    int n = dbMaxTables;
    // The rows change sides below: every index is built again on its next search.
    dropAllIndexes();
    auto *held = static_cast<HeldRows *>(balloc(static_cast<int>(sizeof(HeldRows)) * (n > 0 ? n : 1)));
    if (held == nullptr) {
        if (problem != nullptr)
            problem(ctx, 0, "out of memory");
        return DBL_DAMAGED;
    }
    for (int tid = 0; tid < n; tid++) {
        dbTable_t *t = tableAt(tid);
        held[tid] = {nullptr, 0};
        if (t == nullptr)
            continue;
        held[tid] = {t->rows, t->nRows};
        t->rows = nullptr;
        t->nRows = 0;
    }
    int rc = dbLoadChecked(did, filename, problem, ctx);
    for (int tid = 0; tid < n; tid++) {
        dbTable_t *t = tableAt(tid);
        if (t == nullptr)
            continue;
        if (rc == DBL_WHOLE) {
            dbTable_t old = *t;
            old.rows = held[tid].rows;
            old.nRows = held[tid].nRows;
            zeroTable(&old);
        } else {
            zeroTable(t);
            t->rows = held[tid].rows;
            t->nRows = held[tid].nRows;
        }
    }
    bfree(held);
    dropAllIndexes();
    return rc;
}

int dbLoadDropped(int did)
{
    (void)did;
    return dbLoadDroppedLines;
}
