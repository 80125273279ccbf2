// Table database: a small in-memory store of registered tables with fixed,
// typed columns, kept in one line-oriented text data file.
//
// There is one store per process; the database id that every operation takes
// is accepted and ignored. Rows are addressed by index and never move: a
// delete leaves a hole that the next add fills. Tables and columns are found
// by a scan (there are a handful); a row is found by its key (the first
// column) through a hash index kept in step with every write, so that a
// table of tens of thousands of users costs each look-up no more than a
// table of three; a search of any other column scans the rows.
//
// Data file: one "key=value\n" line per item, nothing escaped, no header and
// no end marker:
//     TABLE=<name>                      every table, in registration order
//     ROW=<index>                       every row whose key cell is non-empty
//     <column>=<value>                  every column of that row, in order
// Integer cells are "%d"; a string cell that holds no string is "(null)".
// Because nothing is escaped, cell strings holding CR or LF are refused, and
// so is a cell too long for its line to be written whole.
#pragma once

#include <cstddef>
#include <cstdint>

// Column type codes; every code other than DB_COLUMN_STRING is an integer.
constexpr int DB_COLUMN_INT = 0;
constexpr int DB_COLUMN_STRING = 1;

// Result codes; 0 and positive values are successful results.
constexpr int DBR_OK = 0;
constexpr int DBR_FAILED = -1;     // not found (search), bad index (delete), no row added, bad cell string
constexpr int DBR_NO_COLUMN = -2;
constexpr int DBR_NO_ROW = -4;     // index below 0 or not below nRows
constexpr int DBR_ROW_EMPTY = -5;
constexpr int DBR_NO_TABLE = -6;
constexpr int DBR_WRONG_TYPE = -8; // string written to a non-string column

// Longest line the saver formats; a line holds "column=value\n".
constexpr int DB_LINE_MAX = 4096;

// Rows a table can hold (row indexes 0 to DB_MAX_ROWS - 1), far beyond the few
// dozen of any real table. A "ROW" line whose number is not a decimal below
// it did not come from a saved store, and its row is not loaded.
constexpr int DB_MAX_ROWS = 65536;

// A cell holds an int or a pointer to a block-allocator string, by the type
// of its column; wide enough for a pointer on this host.
typedef std::intptr_t dbCell_t;

// One registered table; also how a caller describes a table to register.
struct dbTable_t {
    char *name;           // compared case-sensitively
    int nColumns;
    char **columnNames;   // nColumns names, in column order
    int *columnTypes;     // nColumns DB_COLUMN_* codes
    int nRows;            // one past the highest row slot in use; 0 when none
    void **rows;          // handle array; slot i is a dbCell_t[nColumns] or null
};

// Store life cycle. dbOpen empties the table list and resets the product
// directory; it returns the database id 0. Its arguments have no effect.
// dbClose frees every table and resets the product directory as well, so
// nothing of the store is left for the allocator's close.
int dbOpen(const char *tablename, const char *filename, int (*gettime)(int did), int flags);
void dbClose(int did);
// Copies the description into a new table with no rows; 0, or -1 when out of
// memory. A duplicate name is not refused; lookups find the first.
int dbRegisterDBSchema(dbTable_t *pTableRegister);
// Removes every row of every table; the tables stay registered.
void dbZero(int did);

// Tables.
int dbGetTableId(int did, const char *tablename);          // index or -1
char *dbGetTableName(int did, int tid);                    // store's copy or null
int dbGetTableNrow(int did, const char *tablename);        // nRows or -1
int dbSetTableNrow(int did, const char *tablename, int nNewRows); // grows only

// Rows.
int dbAddRow(int did, const char *tablename);              // new index or DBR_*
int dbDeleteRow(int did, const char *tablename, int row);
// Lowest row whose string cell in colName equals value exactly.
int dbSearchStr(int did, const char *tablename, const char *colName, const char *value, int flags);
// Lowest row whose key (first column) is exactly the len bytes at key (which
// need not be terminated there); DBR_FAILED or DBR_NO_TABLE.
int dbSearchKey(int did, const char *tablename, const char *key, std::size_t len);
// Which key lengths the table holds: bit i for a key of i bytes, bit 63 for
// 63 and more (all bits when that cannot be told). A caller trying many
// candidate keys skips those of lengths that no key has.
std::uint64_t dbKeyLengths(int did, const char *tablename);

// Cells. Checks, in order: read NO_TABLE, NO_ROW, NO_COLUMN, ROW_EMPTY;
// write NO_TABLE, NO_COLUMN, [WRONG_TYPE for strings], NO_ROW, ROW_EMPTY.
// dbReadStr hands out the store's own string, valid until that row changes.
int dbReadInt(int did, const char *table, const char *column, int row, int *returnValue);
int dbReadStr(int did, const char *table, const char *column, int row, char **returnValue);
int dbWriteInt(int did, const char *table, const char *column, int row, int iData);
// Stores a copy of s (null stores ""). A string holding CR or LF, or one too
// long for its data-file line, is refused with DBR_FAILED, the cell unchanged.
int dbWriteStr(int did, const char *table, const char *column, int row, const char *s);

// "dir/name" in the product directory as a new block, or null when it cannot
// be formed whole (a cut path would name some other file).
[[nodiscard]] char *dbProductPath(const char *name);

// Data file, named relative to the product directory. dbSave writes
// "data.tmp" (mode 0600), flushes it and renames it over the file, so the old
// file stays until the new one is complete. dbLoad adds the file's rows to
// what the tables hold. 0 or -1.
//
// A load that leaves anything of the file out (lines it cannot apply, a row
// under an impossible number, or a file that is there but cannot be read)
// says so in a level-0 trace, and the next successful save of that file first
// keeps the old one as "<filename>.bak"; when it cannot be kept, the save
// fails and the old file stays.
//
// Every save, of whichever process, runs under the exclusive lock of
// DB_LOCK_FILE in the product directory, held from removing a stale
// "data.tmp" to the rename; dbSave takes it itself unless the caller holds it
// (dbLockData), waiting at most DB_SAVE_WAIT_MS. A failed save removes its
// temporary file and traces at level 0 which file failed and the system's
// reason; dbSaveError gives that reason's errno.
int dbSave(int did, const char *filename, int flags);
int dbLoad(int did, const char *filename, int flags);
// Lines with content that the last dbLoad (or checked load) did not take in.
int dbLoadDropped(int did);

// ---- Savers of several processes ---------------------------------------------

// The lock file beside the data files; it guards the one "data.tmp" they share.
constexpr char DB_LOCK_FILE[] = "data.lock";
constexpr char DB_TEMP_FILE[] = "data.tmp";
constexpr int DB_SAVE_WAIT_MS = 1000;

// Takes the save lock of the product directory, trying for at most waitMs
// (0: once). 0, or -1 with errno set (EWOULDBLOCK: another process kept it
// that long). A lock already held by this process is kept and counts once:
// one dbUnlockData releases it.
int dbLockData(int waitMs);
void dbUnlockData();
bool dbDataLocked();
// errno of the last dbSave that failed; 0 after one that succeeded.
int dbSaveError();
// Traces (level 0) that the lock could not be had, and records err as the
// save's error.
void dbTraceLockFailure(int err, int waitMs);

// What tells one version of a data file from another: the file is replaced
// by a rename, so a new version is a new inode, and the size and mtime
// (nanoseconds) tell a rewrite in place.
struct dbStamp_t {
    bool exists;
    unsigned long long dev, ino;
    long long size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
};
// The same reads by index, for a caller that resolved its table and column
// names once (dbGetTableId, dbGetColumnId) and does not pay for the name
// searches on every read. The indexes hold while dbSchemaCount stays the
// same (tables are registered or closed); the checks and results are those
// of the reads by name.
int dbGetColumnId(int did, int tid, const char *colName);  // index or -1
unsigned long dbSchemaCount();
int dbSearchKeyById(int did, int tid, const char *key, std::size_t len);
int dbReadIntById(int did, int tid, int column, int row, int *returnValue);
int dbReadStrById(int did, int tid, int column, int row, char **returnValue);

// The stamp of the data file filename as it is now (exists false when there
// is none or it cannot be looked at).
dbStamp_t dbFileStamp(const char *filename);
bool dbSameStamp(const dbStamp_t &a, const dbStamp_t &b);
// The stamp of the file that the last successful dbSave published.
dbStamp_t dbLastSaveStamp();

// Counts every change of the tables (rows added, deleted or written, tables
// emptied), loads included; a caller compares two counts to know whether
// anything changed in between.
unsigned long dbChangeCount();

// Checked loading: what protects an installation is taken whole or not at
// all. The file is read to its length, and a line counts as damage when it
// holds a NUL byte, has no "=" (blank lines are no damage), lies in no
// known table or before its section's first ROW line, names an unknown
// column, has a ROW number or an integer value the saver cannot have
// written, holds a value that cannot be stored, or is the last line and has
// no LF. A row that lacks a column line is damage (reported at
// its ROW line) and is left out; so is a file that ends before the section
// of a registered table. A file that is there but cannot be read (not a
// regular file, no permission, empty) is damage of the whole file.
//
// The problem callback hears of each damaged line with its number (1 for
// the first line; 0 for the file as a whole) and a short reason; the calls
// come in file order except that a row's own damage comes when the row ends.
typedef void (*dbProblem_t)(void *ctx, int line, const char *reason);
constexpr int DBL_WHOLE = 0;    // every line of the file loaded
constexpr int DBL_MISSING = -1; // there is no such file; nothing was loaded
constexpr int DBL_DAMAGED = -2; // something did not load (reported)
// Adds what loads of the file to what the tables hold, leaving out what does
// not (a repair takes this). After damage the next save of that file keeps
// the old one as "<filename>.bak". DBL_*.
int dbLoadChecked(int did, const char *filename, dbProblem_t problem, void *ctx);
// Loads the whole file into empty tables and takes them only when it loaded
// whole (DBL_WHOLE); on DBL_MISSING or DBL_DAMAGED every table keeps the
// rows it held, untouched.
int dbReload(int did, const char *filename, dbProblem_t problem, void *ctx);
