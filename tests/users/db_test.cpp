// Table database: row bookkeeping, cell checks and their order, and the data
// file byte for byte (expected files are written out by hand).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "db_fixture.h"
#include "users/oxadb.h"

namespace {

// The name and type arrays pair up by index, so users has three string columns followed by two
// integer ones, and both arrays must be as long as the count in the schema below. Their order is
// also the order of the cells in a saved row: name, password, group, prot, disable. Changing it
// changes the expected file texts.
char *usersCols[] = {const_cast<char *>("name"), const_cast<char *>("password"),
                     const_cast<char *>("group"), const_cast<char *>("prot"),
                     const_cast<char *>("disable")};
int usersTypes[] = {DB_COLUMN_STRING, DB_COLUMN_STRING, DB_COLUMN_STRING, DB_COLUMN_INT,
                    DB_COLUMN_INT};
char *groupsCols[] = {const_cast<char *>("name"), const_cast<char *>("priv"),
                      const_cast<char *>("method"), const_cast<char *>("prot"),
                      const_cast<char *>("disable")};
int groupsTypes[] = {DB_COLUMN_STRING, DB_COLUMN_INT, DB_COLUMN_INT, DB_COLUMN_INT, DB_COLUMN_INT};
char *accessCols[] = {const_cast<char *>("name"), const_cast<char *>("method"),
                      const_cast<char *>("secure"), const_cast<char *>("group")};
int accessTypes[] = {DB_COLUMN_STRING, DB_COLUMN_INT, DB_COLUMN_INT, DB_COLUMN_STRING};

// These three objects are shared by all tests in the process, and SetUp registers them again each
// time. The tests count on them still describing tables without rows.
dbTable_t usersSchema = {const_cast<char *>("users"), 5, usersCols, usersTypes, 0, nullptr};
dbTable_t groupsSchema = {const_cast<char *>("groups"), 5, groupsCols, groupsTypes, 0, nullptr};
dbTable_t accessSchema = {const_cast<char *>("access"), 4, accessCols, accessTypes, 0, nullptr};

class DbTest : public ProductDirTest {
protected:
    // The order matters. The allocator must be open before the store is, and makeDir must follow
    // dbOpen, which resets the product directory to ".". With the two swapped, saves would land in
    // the working directory instead of the private one.
    void SetUp() override
    {
        openAllocator();
        ASSERT_EQ(dbOpen("users", "um.xml", nullptr, 0), 0);
        makeDir();
        // Registration order gives the table ids the tests use (users 0, groups 1, access 2) and
        // the order of the TABLE lines in a saved file.
        ASSERT_EQ(dbRegisterDBSchema(&usersSchema), 0);
        ASSERT_EQ(dbRegisterDBSchema(&groupsSchema), 0);
        ASSERT_EQ(dbRegisterDBSchema(&accessSchema), 0);
    }
    // dbClose must come before bclose, because the product directory is a block of the allocator.
    // removeDir works from the fixture's own string, so it does not need the store any more.
    void TearDown() override
    {
        dbClose(0);
        removeDir();
        bclose();
    }

    // Adds a row with only its name set and returns its number. The other strings stay without a
    // value and save as "(null)", and the integers save as 0. The checks do not stop the test,
    // since the fatal kind cannot be used in a function that returns a value.
    int addUser(const char *name)
    {
        int row = dbAddRow(0, "users");
        EXPECT_GE(row, 0);
        EXPECT_EQ(dbWriteStr(0, "users", "name", row, name), DBR_OK);
        return row;
    }

    std::string str(const char *table, const char *column, int row)
    {
        char *s = nullptr;
        if (dbReadStr(0, table, column, row, &s) != DBR_OK)
            return "<fail>";
        return s == nullptr ? "<none>" : s;
    }

    int num(const char *table, const char *column, int row)
    {
        // The result code is ignored here, so a read that fails shows up as this value, which no
        // test stores.
        int v = -12345;
        dbReadInt(0, table, column, row, &v);
        return v;
    }

    // Replaces the data file, then loads it on top of whatever the tables hold. A test that wants
    // only the file's rows must call dbZero first or start empty.
    int load(const std::string &bytes)
    {
        writeFile(path("umconfig.txt"), bytes);
        return dbLoad(0, "umconfig.txt", 0);
    }

    // The file is read back even if the save failed, and would then show the old contents. The
    // failed check still marks the test.
    std::string saved()
    {
        EXPECT_EQ(dbSave(0, "umconfig.txt", 0), 0);
        return readFile(path("umconfig.txt"));
    }
};

TEST_F(DbTest, OpenResetsTheProductDirectory)
{
    EXPECT_STREQ(basicGetProductDir(), dir.c_str());
    // Opening again drops the registered tables as well as the directory, so users has no id and
    // id 0 has no name.
    dbOpen(nullptr, nullptr, nullptr, 0);
    EXPECT_STREQ(basicGetProductDir(), ".");
    EXPECT_EQ(dbGetTableId(0, "users"), -1);
    EXPECT_EQ(dbGetTableName(0, 0), nullptr);
}

// The product directory is a block: closing the store drops it, so it does
// not outlive the allocator and get freed into the next arena.
TEST_F(DbTest, CloseDropsTheProductDirectoryBeforeTheAllocatorCloses)
{
    dbClose(0);
    bclose();
    ASSERT_EQ(bopen(nullptr, 61440, BA_HEAP_FALLBACK), 0);
    EXPECT_STREQ(basicGetProductDir(), ".");
    // Had the old block been freed into the new arena, the allocator could hand the same memory
    // out twice. A second string of equal length, allocated right after the directory is set, must
    // therefore get another address and leave the directory's text intact.
    basicSetProductDir(dir.c_str());
    char *other = bstrdup(dir.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, basicGetProductDir());
    EXPECT_STREQ(basicGetProductDir(), dir.c_str());
    bfree(other);
}

TEST_F(DbTest, TablesAreFoundByExactName)
{
    EXPECT_EQ(dbGetTableId(0, "users"), 0);
    EXPECT_EQ(dbGetTableId(0, "access"), 2);
    EXPECT_EQ(dbGetTableId(0, "Users"), -1);
    EXPECT_STREQ(dbGetTableName(0, 1), "groups");
    // Ids 0 to 2 are taken, so 3 is the first past the end and -1 the first before the start. Both
    // give a null name.
    EXPECT_EQ(dbGetTableName(0, 3), nullptr);
    EXPECT_EQ(dbGetTableName(0, -1), nullptr);
    EXPECT_EQ(dbGetTableNrow(0, "nope"), -1);
    EXPECT_TRUE(traced("DB: Registering database table <groups>\n"));
}

TEST_F(DbTest, EmptyStoreSavesOnlyTheTableLines)
{
    EXPECT_EQ(saved(), "TABLE=users\nTABLE=groups\nTABLE=access\n");
}

// prot, disable and secure are never written here but are expected as 0, so this also checks that
// a new row starts its integers at zero.
TEST_F(DbTest, WorkedExampleSavesLineForLine)
{
    int u = addUser("operator");
    dbWriteStr(0, "users", "password", u, "15");
    dbWriteStr(0, "users", "group", u, "managers");
    int g = dbAddRow(0, "groups");
    dbWriteStr(0, "groups", "name", g, "managers");
    dbWriteInt(0, "groups", "priv", g, 7);
    dbWriteInt(0, "groups", "method", g, 3);
    int a = dbAddRow(0, "access");
    dbWriteStr(0, "access", "name", a, "/");
    dbWriteInt(0, "access", "method", a, 3);
    dbWriteStr(0, "access", "group", a, "managers");
    EXPECT_EQ(saved(), workedExample);
}

// The text can come back byte for byte because its rows are numbered from 0 without gaps and every
// string cell has a value. Gaps would be closed by the load.
TEST_F(DbTest, WorkedExampleLoadsAndSavesBackUnchanged)
{
    ASSERT_EQ(load(workedExample), 0);
    EXPECT_EQ(str("users", "name", 0), "operator");
    EXPECT_EQ(str("users", "password", 0), "15");
    EXPECT_EQ(num("groups", "priv", 0), 7);
    EXPECT_EQ(str("access", "group", 0), "managers");
    EXPECT_EQ(saved(), workedExample);
}

TEST_F(DbTest, DeletedRowsLeaveGapsThatAReloadCloses)
{
    addUser("a");
    addUser("b");
    addUser("c");
    EXPECT_EQ(dbDeleteRow(0, "users", 0), 0);
    EXPECT_EQ(dbDeleteRow(0, "users", 1), 0);
    // The count is the highest row in use plus one, not the number of live rows: only c is left,
    // in row 2, so it is still 3. The save writes that number, and the load then puts c in row 0.
    EXPECT_EQ(dbGetTableNrow(0, "users"), 3);
    EXPECT_EQ(saved(), "TABLE=users\nROW=2\nname=c\npassword=(null)\ngroup=(null)\nprot=0\n"
                       "disable=0\nTABLE=groups\nTABLE=access\n");
    // A load adds to the tables, so without this c would still be in row 2 beside the loaded copy.
    dbZero(0);
    ASSERT_EQ(dbLoad(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 1);
    EXPECT_EQ(str("users", "name", 0), "c");
    // "(null)" is text now, not a missing string.
    EXPECT_EQ(str("users", "group", 0), "(null)");
}

TEST_F(DbTest, AddTakesTheLowestHole)
{
    addUser("a");
    addUser("b");
    dbDeleteRow(0, "users", 0);
    // Rows 0 and 1 existed and 0 was deleted, so the first add reuses 0. The second finds no hole
    // and extends the table with row 2.
    EXPECT_EQ(dbAddRow(0, "users"), 0);
    EXPECT_EQ(dbAddRow(0, "users"), 2);
    EXPECT_TRUE(traced("DB: Adding a row to table <users>\n"));
}

TEST_F(DbTest, DeleteKeepsRowCountAtHighestInUse)
{
    addUser("a");
    addUser("b");
    addUser("c");
    EXPECT_EQ(dbDeleteRow(0, "users", 1), 0);
    EXPECT_EQ(dbDeleteRow(0, "users", 1), 0); // an empty slot below nRows
    EXPECT_EQ(dbGetTableNrow(0, "users"), 3);
    // The empty row is reported although no place for the value is given, so that check comes
    // before anything is stored.
    EXPECT_EQ(dbReadStr(0, "users", "name", 1, nullptr), DBR_ROW_EMPTY);
    // Row 1 is already empty, so deleting row 2 trims both and the count falls from 3 to 1.
    // Deleting row 0 then leaves 0, which puts row 0 itself out of range for the next delete.
    EXPECT_EQ(dbDeleteRow(0, "users", 2), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 1);
    EXPECT_EQ(dbDeleteRow(0, "users", 0), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 0);
    EXPECT_EQ(dbDeleteRow(0, "users", 0), DBR_FAILED);
    EXPECT_EQ(dbDeleteRow(0, "users", -1), DBR_FAILED);
    EXPECT_EQ(dbDeleteRow(0, "nope", 0), DBR_NO_TABLE);
    EXPECT_TRUE(traced("DB: Unable to delete row <-1> from table <users>\n"));
    EXPECT_TRUE(traced("DB: Deleted row <2> from table <users>\n"));
}

TEST_F(DbTest, SetRowCountOnlyGrows)
{
    addUser("a");
    addUser("b");
    // Asking for fewer rows than there are is not an error: the call returns 0, leaves a trace and
    // keeps both rows.
    EXPECT_EQ(dbSetTableNrow(0, "users", 1), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 2);
    EXPECT_TRUE(traced("DB: Ignoring row set to <1> in table <users>\n"));
    dbDeleteRow(0, "users", 0);
    EXPECT_EQ(dbSetTableNrow(0, "users", 4), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 4);
    EXPECT_EQ(str("users", "name", 0), "<none>"); // the hole was filled with an empty row
    EXPECT_EQ(str("users", "name", 1), "b");
    EXPECT_EQ(dbSetTableNrow(0, "nope", 4), DBR_NO_TABLE);
}

TEST_F(DbTest, ResultCodesComeInTheirOrder)
{
    addUser("a");
    addUser("b");
    dbDeleteRow(0, "users", 0);
    int v = 99;
    char *s = nullptr;
    struct Case {
        const char *table, *column;
        int row, readInt, writeInt, writeStr;
    } cases[] = {
        {"nope", "zzz", 9, DBR_NO_TABLE, DBR_NO_TABLE, DBR_NO_TABLE},
        {"users", "zzz", 9, DBR_NO_ROW, DBR_NO_COLUMN, DBR_NO_COLUMN},
        {"users", "prot", 9, DBR_NO_ROW, DBR_NO_ROW, DBR_WRONG_TYPE},
        {"users", "zzz", 0, DBR_NO_COLUMN, DBR_NO_COLUMN, DBR_NO_COLUMN},
        {"users", "name", -1, DBR_NO_ROW, DBR_NO_ROW, DBR_NO_ROW},
        {"users", "name", 0, DBR_ROW_EMPTY, DBR_ROW_EMPTY, DBR_ROW_EMPTY},
        {"users", "prot", 0, DBR_ROW_EMPTY, DBR_ROW_EMPTY, DBR_WRONG_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column + "#" + std::to_string(c.row));
        EXPECT_EQ(dbReadInt(0, c.table, c.column, c.row, &v), c.readInt);
        EXPECT_EQ(dbReadStr(0, c.table, c.column, c.row, &s), c.readInt);
        EXPECT_EQ(dbWriteInt(0, c.table, c.column, c.row, 5), c.writeInt);
        EXPECT_EQ(dbWriteStr(0, c.table, c.column, c.row, "x"), c.writeStr);
        // By index, resolved once, the reads answer as by name.
        int tid = dbGetTableId(0, c.table);
        int col = dbGetColumnId(0, tid, c.column);
        EXPECT_EQ(dbReadIntById(0, tid, col, c.row, &v), c.readInt);
        EXPECT_EQ(dbReadStrById(0, tid, col, c.row, &s), c.readInt);
    }
    EXPECT_EQ(v, 99); // untouched by every failure
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(str("users", "name", 1), "b");
}

TEST_F(DbTest, ReadsByIndexMatchReadsByName)
{
    addUser("a");
    addUser("b");
    int tid = dbGetTableId(0, "users");
    int name = dbGetColumnId(0, tid, "name"), prot = dbGetColumnId(0, tid, "prot");
    ASSERT_GE(name, 0);
    ASSERT_GE(prot, 0);
    EXPECT_EQ(dbGetColumnId(0, tid, "zzz"), -1);
    EXPECT_EQ(dbGetColumnId(0, -1, "name"), -1);
    EXPECT_EQ(dbSearchKeyById(0, tid, "b", 1), dbSearchKey(0, "users", "b", 1));
    EXPECT_EQ(dbSearchKeyById(0, tid, "bx", 1), 1); // the len bytes, not the text
    EXPECT_EQ(dbSearchKeyById(0, tid, "c", 1), DBR_FAILED);
    EXPECT_EQ(dbSearchKeyById(0, 99, "a", 1), DBR_NO_TABLE);
    ASSERT_EQ(dbWriteInt(0, "users", "prot", 1, 7), DBR_OK);
    int v = 0;
    char *s = nullptr;
    EXPECT_EQ(dbReadIntById(0, tid, prot, 1, &v), DBR_OK);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(dbReadStrById(0, tid, name, 1, &s), DBR_OK);
    EXPECT_STREQ(s, "b");
    // Registering a table is what may move the indexes; the count says so.
    unsigned long before = dbSchemaCount();
    dbTable_t extra = {const_cast<char *>("extra"), 0, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(dbRegisterDBSchema(&extra), 0);
    EXPECT_NE(dbSchemaCount(), before);
}

TEST_F(DbTest, StringWriteCopiesAndMissingStoresEmpty)
{
    int r = addUser("a");
    char buf[] = "grp";
    dbWriteStr(0, "users", "group", r, buf);
    buf[0] = 'X';
    EXPECT_EQ(str("users", "group", r), "grp");
    EXPECT_EQ(dbWriteStr(0, "users", "group", r, nullptr), DBR_OK);
    EXPECT_EQ(str("users", "group", r), "");
}

TEST_F(DbTest, SearchFindsLowestExactStringMatch)
{
    addUser("a");
    addUser("b");
    addUser("b");
    dbWriteInt(0, "users", "prot", 1, 7);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "b", 0), 1);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "B", 0), DBR_FAILED);
    EXPECT_EQ(dbSearchStr(0, "users", "name", nullptr, 0), DBR_FAILED);
    // Row 1 does hold 7 in prot, but a string search never matches an integer column. That is
    // reported as not found, unlike an unknown column, which has its own code.
    EXPECT_EQ(dbSearchStr(0, "users", "prot", "7", 0), DBR_FAILED);
    EXPECT_EQ(dbSearchStr(0, "users", "group", "x", 0), DBR_FAILED); // no strings in it
    EXPECT_EQ(dbSearchStr(0, "users", "zzz", "b", 0), DBR_NO_COLUMN);
    EXPECT_TRUE(traced("DB: Unable to find column <zzz> in table <users>\n"));
    EXPECT_EQ(dbSearchStr(0, "nope", "name", "b", 0), DBR_NO_TABLE);
    // With the lower match gone, the search passes over the hole and finds the second b in row 2.
    dbDeleteRow(0, "users", 1);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "b", 0), 2);
}

// A row whose name is missing or empty is left out of the file but keeps its slot in memory, so
// the third row is still written as ROW=2.
TEST_F(DbTest, RowsWithoutKeyAreNotSaved)
{
    dbAddRow(0, "users");      // no name at all
    addUser("");               // empty name
    int r = addUser("kept");
    EXPECT_EQ(r, 2);
    EXPECT_EQ(saved(), "TABLE=users\nROW=2\nname=kept\npassword=(null)\ngroup=(null)\nprot=0\n"
                       "disable=0\nTABLE=groups\nTABLE=access\n");
}

TEST_F(DbTest, IntegersSaveAsSignedDecimal)
{
    int r = dbAddRow(0, "groups");
    dbWriteStr(0, "groups", "name", r, "g");
    dbWriteInt(0, "groups", "priv", r, -1);
    dbWriteInt(0, "groups", "method", r, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, and the minus sign would be
    // applied only after the literal.
    dbWriteInt(0, "groups", "prot", r, -2147483647 - 1);
    EXPECT_EQ(saved(), "TABLE=users\nTABLE=groups\nROW=0\nname=g\npriv=-1\nmethod=2147483647\n"
                       "prot=-2147483648\ndisable=0\nTABLE=access\n");
}

TEST_F(DbTest, LoadAppendsToWhatTheTablesHold)
{
    addUser("first");
    // The number in a ROW line does not choose the slot: ROW=7 goes to row 1, the next one free
    // after "first".
    ASSERT_EQ(load("TABLE=users\nROW=7\nname=second\n"), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 2);
    EXPECT_EQ(str("users", "name", 1), "second");
    EXPECT_TRUE(traced("DB: About to read data file <" + path("umconfig.txt") + ">\n"));
}

// Lines as the parser sees them: CR LF ends, keys and values with blanks,
// extra "=", repeated keys, numbers in other forms.
TEST_F(DbTest, LineParsing)
{
    // Blanks before a key or a value are skipped, but those after a key belong to it, so "name =
    // dropped" names no column and bob's line sets the name. Only the first "=" splits, giving
    // "a=b". 0x10 is read as hexadecimal, "abc" gives 0, and of two prot lines the later one wins.
    // The line without "=" is passed over, and the load still returns 0.
    ASSERT_EQ(load("TABLE=users\r\n"
                   "ROW=0\r\n"
                   "name= alice\r\n"
                   "group=a=b\r\n"
                   "password=pw  \r\n"
                   "prot=0x10\r\n"
                   "disable=abc\r\n"
                   "ROW=1\n"
                   "name = dropped\n"
                   "  name=bob\n"
                   "prot=1\n"
                   "prot=2\n"
                   "disable=-3\n"
                   "group=x\ry\r\n"
                   "no equals sign\n"),
              0);
    EXPECT_EQ(str("users", "name", 0), "alice");
    EXPECT_EQ(str("users", "group", 0), "a=b");
    EXPECT_EQ(str("users", "password", 0), "pw  "); // trailing blanks are kept
    EXPECT_EQ(num("users", "prot", 0), 16);
    EXPECT_EQ(num("users", "disable", 0), 0);
    EXPECT_EQ(str("users", "name", 1), "bob");
    EXPECT_EQ(num("users", "prot", 1), 2);
    EXPECT_EQ(num("users", "disable", 1), -3);
    // Cut at the last CR; the CR left inside would end the line when saved.
    EXPECT_EQ(str("users", "group", 1), "<none>");
    EXPECT_TRUE(traced("DB: Failed to crack line no equals sign\n"));
}

TEST_F(DbTest, SectionsAndRowsThatDoNotFit)
{
    // The first name has no table and the lines under the unknown table are skipped. Key lines
    // ahead of the first ROW line in users, groups and access find no row to fill, as each table
    // is still empty there. ROW=5 follows row 0 and so becomes row 1. None of this makes the load
    // fail.
    ASSERT_EQ(load("name=before-any-table\n"
                   "TABLE=unknown\n"
                   "ROW=0\n"
                   "name=lost\n"
                   "TABLE=users\n"
                   "name=before-first-row\n"
                   "ROW=0\n"
                   "name=u0\n"
                   "ROW=5\n"
                   "name=u1\n"
                   "TABLE=groups\n"
                   "name=dropped-g\n"
                   "ROW=0\n"
                   "name=g0\n"
                   "TABLE=access\n"
                   "name=dropped-a\n"),
              0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 2);
    EXPECT_EQ(str("users", "name", 0), "u0");
    EXPECT_EQ(str("users", "name", 1), "u1");
    // Key lines before a section's first ROW line use the previous section's
    // row number, which exists in neither groups nor access here.
    EXPECT_EQ(dbGetTableNrow(0, "groups"), 1);
    EXPECT_EQ(str("groups", "name", 0), "g0");
    EXPECT_EQ(dbGetTableNrow(0, "access"), 0);
}

TEST_F(DbTest, KeyLinesBeforeRowFillThePreviousRowNumber)
{
    // One current row number serves the whole file. It is 1 after g1, but ROW=0 of access sets it
    // back to 0, so the late name line changes g0. A number remembered for each table would have
    // renamed g1 instead.
    ASSERT_EQ(load("TABLE=groups\nROW=0\nname=g0\nROW=1\nname=g1\n"
                   "TABLE=access\nROW=0\nname=a0\n"
                   "TABLE=groups\nname=renamed\n"),
              0);
    // The last ROW line made row 0 of access current; groups has a row 0.
    EXPECT_EQ(str("groups", "name", 0), "renamed");
    EXPECT_EQ(str("groups", "name", 1), "g1");
}

TEST_F(DbTest, FilesWithoutLines)
{
    // A file of blank lines has bytes to read and counts as a successful load of nothing. A file
    // of zero bytes and a missing one both return -1 and differ only in their trace.
    EXPECT_EQ(load("\n\n\n"), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 0);
    EXPECT_EQ(load(""), -1);
    EXPECT_TRUE(traced("DB: Persistent data file is empty.\n"));
    EXPECT_EQ(dbLoad(0, "missing.txt", 0), -1);
    EXPECT_TRUE(traced("DB: Failed to stat persistent data file.\n"));
}

TEST_F(DbTest, StringsThatWouldForgeLinesAreRefused)
{
    int r = addUser("alice");
    dbWriteStr(0, "users", "group", r, "staff");
    // Values go into the file as they are, so the first of these would come back as an extra user
    // called mallory. The refusal happens at the write, which keeps the earlier value "staff" in
    // the cell.
    for (const char *bad : {"x\nTABLE=users\nROW=9\nname=mallory", "x\r", "\n", "a\rb"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dbWriteStr(0, "users", "group", r, bad), DBR_FAILED);
        EXPECT_EQ(str("users", "group", r), "staff");
    }
    // Other control characters cannot end a line and are kept: scrambled
    // passwords are made of them.
    EXPECT_EQ(dbWriteStr(0, "users", "password", r, "\x01\x1f\x7f"), DBR_OK);
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    dbZero(0);
    ASSERT_EQ(dbLoad(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 1);
    EXPECT_EQ(str("users", "password", 0), "\x01\x1f\x7f");
}

// The formatter makes lines of at most 4095 characters; a value whose line
// would be longer is refused instead of being cut and losing its LF.
TEST_F(DbTest, OverLongCellsAreRefusedAndTheLongestFitsWhole)
{
    int r = addUser("alice");
    // The limit covers the whole line, so it depends on the column name. "group=" and the LF take
    // 7 characters, which leaves 4095 - 7 = 4088 for the value; one more is refused.
    std::string longest(4095 - std::string("group=\n").size(), 'g');
    EXPECT_EQ(dbWriteStr(0, "users", "group", r, (longest + "g").c_str()), DBR_FAILED);
    EXPECT_EQ(str("users", "group", r), "<none>");
    ASSERT_EQ(dbWriteStr(0, "users", "group", r, longest.c_str()), DBR_OK);
    EXPECT_EQ(saved(), "TABLE=users\nROW=0\nname=alice\npassword=(null)\ngroup=" + longest +
                           "\nprot=0\ndisable=0\nTABLE=groups\nTABLE=access\n");
    dbZero(0);
    ASSERT_EQ(dbLoad(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(str("users", "group", 0), longest);
    // The line after the longest one is still read on its own, so the long line kept its LF.
    EXPECT_EQ(num("users", "prot", 0), 0);
}

// A file from a writer that cut a long line: the cut line runs into the
// next one, whose key is then part of the value.
TEST_F(DbTest, ACutLineRunsIntoTheNext)
{
    std::string value(5000, 'v');
    // There is no LF after the value, so the password is 5000 characters plus "group=staff", 5011
    // in all, and is over the limit. Only that cell is lost: the row stays current and takes
    // prot=1.
    ASSERT_EQ(load("TABLE=users\nROW=0\nname=alice\npassword=" + value + "group=staff\nprot=1\n"),
              0);
    // Too long to store: the cell stays empty; the swallowed group is gone.
    EXPECT_EQ(str("users", "password", 0), "<none>");
    EXPECT_EQ(str("users", "group", 0), "<none>");
    EXPECT_EQ(num("users", "prot", 0), 1);
}

TEST_F(DbTest, SaveIsPrivateEvenWithAnOpenUmask)
{
    addUser("alice");
    // A leftover temporary file that everyone may write must not pass its mode on. The mode given
    // when a file is created has no effect on one that already exists.
    writeFile(path("data.tmp"), "stale");
    chmod(path("data.tmp").c_str(), 0666);
    // With no bits masked, 0600 can only come from the save itself. The mask belongs to the whole
    // process, so it is put back before the assertion, which could leave the test early.
    mode_t old = umask(0);
    int rc = dbSave(0, "umconfig.txt", 0);
    umask(old);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(fileMode(path("umconfig.txt")), 0600u);
    EXPECT_FALSE(fileExists(path("data.tmp")));
}

// What a load leaves out is counted and reported, and the next save keeps
// the old file, so a hand-edited or damaged file is never silently cut down.
TEST_F(DbTest, ALoadThatDropsLinesSaysSoAndTheNextSaveKeepsTheOldFile)
{
    // The number in a ROW line is checked although it does not choose the slot: 65535 is accepted
    // and bob goes to row 1, while 99999999, -1 and 1x are refused. After a refused ROW line no
    // row is current, so its name line is dropped too instead of overwriting alice.
    const std::string damaged = "no equals sign\n"        // 1 dropped
                                "TABLE=users\r\n"
                                "\r\n"                     // blank: not counted
                                "ROW=0\n"
                                "name=alice\n"
                                "password=pw\n"
                                "group=staff\n"
                                "colour=blue\n"            // 2 unknown column
                                "ROW=99999999\n"           // 3 impossible row number
                                "name=ghost\n"             // 4 its lines have no row
                                "ROW=-1\n"                 // 5
                                "name=ghost2\n"            // 6
                                "ROW=1x\n"                 // 7
                                "ROW=65535\n"
                                "name=bob\n"
                                "TABLE=unknown\n"          // 8
                                "ROW=0\n"                  // 9
                                "name=lost\n";             // 10
    ASSERT_EQ(load(damaged), 0);
    EXPECT_EQ(dbLoadDropped(0), 10);
    EXPECT_TRUE(traced("WARNING: 10 lines of " + path("umconfig.txt") +
                       " did not load; the next save keeps the old file as " +
                       path("umconfig.txt") + ".bak\n"));
    // The warning is the last trace of the load, after those for the single lines, because it
    // needs the final count.
    EXPECT_EQ(gTraces.back().level, 0);
    EXPECT_TRUE(traced("DB: Line 8 of <" + path("umconfig.txt") + "> did not load\n"));
    ASSERT_EQ(dbGetTableNrow(0, "users"), 2);
    EXPECT_EQ(str("users", "name", 0), "alice");
    EXPECT_EQ(str("users", "name", 1), "bob");

    const std::string expected = "TABLE=users\nROW=0\nname=alice\npassword=pw\ngroup=staff\n"
                                 "prot=0\ndisable=0\nROW=1\nname=bob\npassword=(null)\n"
                                 "group=(null)\nprot=0\ndisable=0\nTABLE=groups\nTABLE=access\n";
    EXPECT_EQ(saved(), expected);
    EXPECT_EQ(readFile(path("umconfig.txt.bak")), damaged);
    // Only the first save keeps it; a clean load arms nothing.
    writeFile(path("umconfig.txt.bak"), "older");
    EXPECT_EQ(saved(), expected);
    EXPECT_EQ(readFile(path("umconfig.txt.bak")), "older");
    dbZero(0);
    ASSERT_EQ(dbLoad(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(dbLoadDropped(0), 0);
    EXPECT_EQ(saved(), expected);
    EXPECT_EQ(readFile(path("umconfig.txt.bak")), "older");
}

TEST_F(DbTest, AnOldFileThatCannotBeKeptFailsTheSave)
{
    const std::string damaged = "TABLE=users\nROW=0\nname=alice\nbroken\n";
    ASSERT_EQ(load(damaged), 0);
    // A file cannot be renamed onto a directory that is not empty, so the old file cannot be moved
    // to its backup name. The save must then give up before it touches umconfig.txt.
    std::filesystem::create_directories(path("umconfig.txt.bak/sub"));
    EXPECT_EQ(dbSave(0, "umconfig.txt", 0), -1);
    EXPECT_TRUE(traced("WARNING: Failed to keep " + path("umconfig.txt") + " as " +
                       path("umconfig.txt.bak") + "\n"));
    EXPECT_EQ(readFile(path("umconfig.txt")), damaged);
    // Saving elsewhere replaces nothing of it and needs no copy.
    ASSERT_EQ(dbSave(0, "other.txt", 0), 0);
    std::filesystem::remove_all(path("umconfig.txt.bak"));
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(readFile(path("umconfig.txt.bak")), damaged);
}

// A file that is there but cannot be read loads nothing; the save that
// follows must not quietly replace it. (Too big to read: a sparse file, so
// that the test holds for root as well.)
TEST_F(DbTest, AnUnreadableFileIsKeptByTheNextSave)
{
    writeFile(path("umconfig.txt"), workedExample);
    std::filesystem::resize_file(path("umconfig.txt"), 3ull << 30);
    EXPECT_EQ(dbLoad(0, "umconfig.txt", 0), -1);
    EXPECT_TRUE(traced("WARNING: " + path("umconfig.txt") +
                       " could not be read; the next save keeps it as " +
                       path("umconfig.txt") + ".bak\n"));
    addUser("alice");
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(std::filesystem::file_size(path("umconfig.txt.bak")), 3ull << 30);
    // These 24 characters end at the first letter of the name. That is enough to tell the new file
    // (alice) from the old one, whose name starts with "o".
    EXPECT_EQ(readFile(path("umconfig.txt")).substr(0, 24), "TABLE=users\nROW=0\nname=a");
}

TEST_F(DbTest, FailedOpenOfTheTemporaryFileKeepsTheOldFile)
{
    writeFile(path("umconfig.txt"), workedExample);
    std::filesystem::create_directory(path("data.tmp"));
    addUser("alice");
    EXPECT_EQ(dbSave(0, "umconfig.txt", 0), -1);
    EXPECT_TRUE(traced("WARNING: Failed to open file " + path("data.tmp") + ": Is a directory\n"));
    EXPECT_EQ(readFile(path("umconfig.txt")), workedExample);
}

TEST_F(DbTest, FailedRenameReportsFailure)
{
    std::filesystem::create_directories(path("umconfig.txt/sub"));
    addUser("alice");
    EXPECT_EQ(dbSave(0, "umconfig.txt", 0), -1);
    EXPECT_TRUE(traced("WARNING: Failed to rename " + path("data.tmp") + " to " +
                       path("umconfig.txt") + ": Is a directory\n"));
    EXPECT_EQ(dbSaveError(), EISDIR);
    // The tables still hold the new data; a temporary file left behind
    // would only be a leftover for the next save to deal with.
    EXPECT_FALSE(fileExists(path("data.tmp")));
}

// A disk that fills up during the save: writes come back short, then fail.
// The save must report it and leave the old file as it was.
TEST_F(DbTest, WriteFailureMidwayKeepsTheOldFile)
{
    writeFile(path("umconfig.txt"), workedExample);
    for (int i = 0; i < 200; i++)
        addUser(("user-with-a-longish-name-" + std::to_string(i)).c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        gTraces.clear();
        bool failed = dbSave(0, "umconfig.txt", 0) == -1;
        bool why = dbSaveError() == EFBIG &&
                   traced("WARNING: Failed to write to file " + path("data.tmp") +
                          ": File too large\n");
        _exit(!failed ? 1 : !why ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "save reported success";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the failure did not say why";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(path("umconfig.txt")), workedExample);
    EXPECT_FALSE(fileExists(path("data.tmp"))) << "the failed save left its partial file";
}

// What a killed save left under the temporary name is gone after the next
// save, and never written through: a link there must not redirect the new
// data into another file.
TEST_F(DbTest, StaleTemporaryFileIsReplacedNotWrittenThrough)
{
    struct Case {
        const char *name;
        bool symlink;
    } cases[] = {{"stale file", false}, {"link to another file", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("victim"), "victim");
        std::filesystem::remove(path("data.tmp"));
        if (c.symlink)
            std::filesystem::create_symlink(path("victim"), path("data.tmp"));
        else
            writeFile(path("data.tmp"), "TABLE=users\nROW=0\nname=half");
        addUser(c.symlink ? "bob" : "alice");
        ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
        EXPECT_FALSE(std::filesystem::is_symlink(path("umconfig.txt")));
        EXPECT_EQ(readFile(path("victim")), "victim");
        EXPECT_NE(readFile(path("umconfig.txt")).find(c.symlink ? "name=bob" : "name=alice"),
                  std::string::npos);
        EXPECT_FALSE(fileExists(path("data.tmp")));
        EXPECT_FALSE(std::filesystem::is_symlink(path("data.tmp")));
    }
}

// Another process holding the save lock: a save waits for it a bounded
// time, then fails and says why, the file untouched; once it is released
// the save goes through.
TEST_F(DbTest, SaveLockOfAnotherProcessBoundsTheWait)
{
    writeFile(path("umconfig.txt"), workedExample);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        char b = dbLockData(0) == 0 ? 'y' : 'n';
        if (write(ready[1], &b, 1) != 1)
            _exit(1);
        ssize_t n = read(release[0], &b, 1); // until the parent closes its end
        (void)n;
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 'y');

    EXPECT_EQ(dbLockData(0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    addUser("alice");
    EXPECT_EQ(dbSave(0, "umconfig.txt", 0), -1);
    EXPECT_EQ(dbSaveError(), EWOULDBLOCK);
    EXPECT_TRUE(traced("WARNING: Failed to lock " + path("data.lock") +
                       ": another save held it for 1000 ms\n"));
    EXPECT_EQ(readFile(path("umconfig.txt")), workedExample);

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(ready[0]);
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(dbSaveError(), 0);
    EXPECT_NE(readFile(path("umconfig.txt")).find("name=alice"), std::string::npos);
}

// A lock the caller holds is used by the save, not taken again, and stays
// held until the caller lets it go.
TEST_F(DbTest, SaveUnderTheCallersLock)
{
    ASSERT_EQ(dbLockData(0), 0);
    EXPECT_TRUE(dbDataLocked());
    ASSERT_EQ(dbLockData(0), 0); // counted, not blocked by itself
    addUser("alice");
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    EXPECT_TRUE(dbDataLocked());
    dbUnlockData();
    EXPECT_TRUE(dbDataLocked());
    dbUnlockData();
    EXPECT_FALSE(dbDataLocked());
}

// The stamp tells each saved version from the one before, and the change
// count moves with every change of the tables.
TEST_F(DbTest, StampsAndChangeCount)
{
    EXPECT_FALSE(dbFileStamp("umconfig.txt").exists);
    unsigned long before = dbChangeCount();
    addUser("alice");
    EXPECT_NE(dbChangeCount(), before);
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    dbStamp_t first = dbFileStamp("umconfig.txt");
    ASSERT_TRUE(first.exists);
    EXPECT_TRUE(dbSameStamp(first, dbLastSaveStamp()));
    unsigned long saved = dbChangeCount();
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(dbChangeCount(), saved);
    dbStamp_t second = dbFileStamp("umconfig.txt");
    EXPECT_FALSE(dbSameStamp(first, second)); // a new file, though the same bytes
    EXPECT_TRUE(dbSameStamp(second, dbLastSaveStamp()));
}

TEST_F(DbTest, LongProductDirectoryIsUsedWhole)
{
    // The directory is 16 + 1 + 120 + 1 + 120 = 258 characters long, too much for a 256-byte
    // buffer, while each part stays within the usual limit of 255 for one name.
    std::string deep = dir + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    std::filesystem::create_directories(deep);
    basicSetProductDir(deep.c_str());
    addUser("alice");
    ASSERT_EQ(dbSave(0, "umconfig.txt", 0), 0);
    EXPECT_TRUE(fileExists(deep + "/umconfig.txt"));
    dbZero(0);
    ASSERT_EQ(dbLoad(0, "umconfig.txt", 0), 0);
    EXPECT_EQ(str("users", "name", 0), "alice");
}

TEST_F(DbTest, ZeroEmptiesEveryTable)
{
    addUser("a");
    int g = dbAddRow(0, "groups");
    dbWriteStr(0, "groups", "name", g, "g");
    dbZero(0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 0);
    EXPECT_EQ(dbGetTableNrow(0, "groups"), 0);
    // Only the rows go: the tables stay registered under their ids, and new rows count from 0
    // again.
    EXPECT_EQ(dbGetTableId(0, "groups"), 1);
    EXPECT_EQ(dbAddRow(0, "users"), 0);
}

TEST_F(DbTest, DuplicateAndColumnlessTables)
{
    // A second table of the same name is accepted, but lookups by name stop at the first. It can
    // still be seen in the saved file, which has a second TABLE=users line.
    dbTable_t dup = {const_cast<char *>("users"), 1, usersCols, usersTypes, 0, nullptr};
    EXPECT_EQ(dbRegisterDBSchema(&dup), 0);
    EXPECT_EQ(dbGetTableId(0, "users"), 0); // the first one
    dbTable_t none = {const_cast<char *>("empty"), 0, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(dbRegisterDBSchema(&none), 0);
    // Rows can be added to a table without columns and are numbered as usual. They have no key, so
    // the save writes only the TABLE line.
    EXPECT_EQ(dbAddRow(0, "empty"), 0);
    EXPECT_EQ(dbAddRow(0, "empty"), 1);
    EXPECT_EQ(saved(), "TABLE=users\nTABLE=groups\nTABLE=access\nTABLE=users\nTABLE=empty\n");
}

} // namespace

namespace {

using namespace std::string_literals;

struct Found {
    int line;
    std::string reason;
};

void collect(void *ctx, int line, const char *reason)
{
    static_cast<std::vector<Found> *>(ctx)->push_back({line, reason});
}

class CheckedLoadTest : public DbTest {
protected:
    std::vector<Found> found;

    int checked(const std::string &bytes)
    {
        found.clear();
        writeFile(path("umconfig.txt"), bytes);
        return dbLoadChecked(0, "umconfig.txt", collect, &found);
    }

    int reload(const std::string &bytes)
    {
        found.clear();
        writeFile(path("umconfig.txt"), bytes);
        return dbReload(0, "umconfig.txt", collect, &found);
    }
};

} // namespace

// Each kind of damage, with the line it is reported at and what of the file
// is still taken in.
TEST_F(CheckedLoadTest, EachKindOfDamageIsReportedAtItsLine)
{
    const std::string tail = "TABLE=groups\nTABLE=access\n";
    struct Case {
        std::string text;
        std::vector<int> lines; // every line reported, in report order
        std::string reason;     // part of the first report
        int users;              // rows of users taken in
    } cases[] = {
        {workedExample, {}, "", 1},
        {"TABLE=users\r\nROW=0\r\nname=a\r\npassword=p\r\ngroup=g\r\nprot=0x10\r\ndisable=-1\r\n"
         "\n\n" + tail, {}, "", 1},
        {"TABLE=users\nno equals\n" + tail, {2}, "has no \"=\"", 0},
        {"name=x\nTABLE=users\n" + tail, {1}, "in no known table", 0},
        {"TABLE=colours\nROW=0\nname=red\nTABLE=users\n" + tail, {1, 2, 3}, "unknown table", 0},
        {"TABLE=users\nname=early\n" + tail, {2}, "belongs to no row", 0},
        {"TABLE=users\nROW=0\nname=a\npassword=p\ngroup=g\nprot=0\ndisable=0\ncolour=x\n" + tail,
         {8}, "unknown column", 1},
        {"TABLE=users\nROW=0\nname=a\npassword=p\ngroup=g\nprot=1x\ndisable=0\n" + tail,
         {6, 2}, "not a number", 0},
        {"TABLE=users\nROW=0\nname=a\npassword=p\ngroup=g\nprot=99999999999\ndisable=0\n" + tail,
         {6, 2}, "not a number", 0},
        {"TABLE=users\nROW=0\nname=a\npassword=p\ngroup=g\nprot=0\n" + tail, {2},
         "lacks one of its column lines", 0},
        // A name of blanks reads back empty: no damage, and never saved.
        {"TABLE=users\nROW=0\nname= \npassword=p\ngroup=g\nprot=0\ndisable=0\n" + tail, {}, "",
         1},
        {"TABLE=users\nROW=x\nname=a\n" + tail, {2, 3}, "impossible row number", 0},
        {"TABLE=users\n" + tail + "TABLE=access", {4}, "cut short", 0},
        {"TABLE=users\nTABLE=groups\n", {3}, "ends before the table \"access\"", 0},
        {"TABLE=users\nRO\0W=0\nname=a\n"s + tail, {2, 3}, "NUL byte", 0},
        // The NUL takes the groups line with it.
        {"TABLE=users\n\0"s + tail, {2, 4}, "NUL byte", 0},
        {"\0"s, {1, 2, 2, 2}, "NUL byte", 0},
        {"", {0}, "empty", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        dbZero(0);
        EXPECT_EQ(checked(c.text), c.lines.empty() ? DBL_WHOLE : DBL_DAMAGED);
        std::vector<int> lines;
        for (const Found &f : found)
            lines.push_back(f.line);
        EXPECT_EQ(lines, c.lines);
        if (!found.empty()) {
            EXPECT_NE(found.front().reason.find(c.reason), std::string::npos) << found.front().reason;
        }
        EXPECT_EQ(dbGetTableNrow(0, "users"), c.users);
        EXPECT_EQ(dbLoadDropped(0), static_cast<int>(c.lines.size()));
    }
}

// A damaged ROW line ends its row: the lines after it must not overwrite
// the row before.
TEST_F(CheckedLoadTest, LinesAfterADamagedRowLineGoToNoRow)
{
    std::string text = "TABLE=users\nROW=0\nname=a\npassword=p\ngroup=g\nprot=0\ndisable=0\n"
                       "ROW=1";
    text += '\0';
    text += "\nname=b\npassword=q\ngroup=g\nprot=0\ndisable=1\nTABLE=groups\nTABLE=access\n";
    EXPECT_EQ(checked(text), DBL_DAMAGED);
    ASSERT_EQ(dbGetTableNrow(0, "users"), 1);
    EXPECT_EQ(str("users", "name", 0), "a");
    EXPECT_EQ(num("users", "disable", 0), 0);
    EXPECT_EQ(found.size(), 6u);
}

TEST_F(CheckedLoadTest, WhatCannotBeReadIsDamageAndNoFileIsMissing)
{
    found.clear();
    EXPECT_EQ(dbLoadChecked(0, "umconfig.txt", collect, &found), DBL_MISSING);
    EXPECT_TRUE(found.empty());
    std::filesystem::create_directory(path("umconfig.txt"));
    EXPECT_EQ(dbLoadChecked(0, "umconfig.txt", collect, &found), DBL_DAMAGED);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].line, 0);
    EXPECT_EQ(found[0].reason, "it is a directory");
    std::filesystem::remove(path("umconfig.txt"));
    ASSERT_EQ(mkfifo(path("umconfig.txt").c_str(), 0600), 0);
    found.clear();
    EXPECT_EQ(dbLoadChecked(0, "umconfig.txt", collect, &found), DBL_DAMAGED);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, "it is not a regular file");
    std::filesystem::remove(path("umconfig.txt"));
    std::filesystem::create_symlink(path("nowhere"), path("umconfig.txt"));
    found.clear();
    EXPECT_EQ(dbLoadChecked(0, "umconfig.txt", collect, &found), DBL_DAMAGED);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, "it is a symbolic link to nothing");
}

// Whatever the store holds, its saved file loads whole again.
TEST_F(CheckedLoadTest, ASavedFileLoadsWhole)
{
    ASSERT_EQ(checked(workedExample), DBL_WHOLE);
    int r = addUser("second");
    dbWriteStr(0, "users", "password", r, "\x01\x1f=x");
    dbDeleteRow(0, "users", 0);
    addUser(""); // not saved
    std::string text = saved();
    dbZero(0);
    EXPECT_EQ(checked(text), DBL_WHOLE) << (found.empty() ? "" : found[0].reason);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 1);
    EXPECT_EQ(str("users", "password", 0), "\x01\x1f=x");
}

TEST_F(CheckedLoadTest, AReloadTakesTheFileOnlyWhenItLoadedWhole)
{
    ASSERT_EQ(checked(workedExample), DBL_WHOLE);
    const std::string before = saved();
    const std::string damaged[] = {
        "TABLE=users\nROW=0\nname=intruder\npassword=x\ngroup=managers\nprot=0\ndisable=0\n"
        "TABLE=groups\nTABLE=access\nbroken\n",
        std::string(workedExample) + std::string("\0", 1),
        "",
    };
    for (const std::string &text : damaged) {
        SCOPED_TRACE(text);
        EXPECT_EQ(reload(text), DBL_DAMAGED);
        EXPECT_FALSE(found.empty());
        EXPECT_EQ(str("users", "name", 0), "operator");
        EXPECT_EQ(dbGetTableNrow(0, "access"), 1);
    }
    std::filesystem::remove(path("umconfig.txt"));
    found.clear();
    EXPECT_EQ(dbReload(0, "umconfig.txt", collect, &found), DBL_MISSING);
    EXPECT_EQ(str("users", "name", 0), "operator");
    // The damaged file was not loaded, so the next save keeps it first.
    writeFile(path("umconfig.txt"), "TABLE=users\nbroken\n");
    EXPECT_EQ(dbReload(0, "umconfig.txt", collect, &found), DBL_DAMAGED);
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(readFile(path("umconfig.txt.bak")), "TABLE=users\nbroken\n");
    // A whole file replaces every table.
    EXPECT_EQ(reload("TABLE=users\nROW=3\nname=new\npassword=p\ngroup=g\nprot=0\ndisable=0\n"
                     "TABLE=groups\nTABLE=access\n"), DBL_WHOLE);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 1);
    EXPECT_EQ(str("users", "name", 0), "new");
    EXPECT_EQ(dbGetTableNrow(0, "groups"), 0);
    EXPECT_EQ(dbGetTableNrow(0, "access"), 0);
}

// The plain load reads the file to its length: a NUL spoils its line only.
TEST_F(DbTest, APlainLoadReadsPastANulByte)
{
    std::string text = "TABLE=users\nROW=0\nname=a\nbro";
    text += '\0';
    text += "ken\nROW=1\nname=b\n";
    ASSERT_EQ(load(text), 0);
    EXPECT_EQ(dbGetTableNrow(0, "users"), 2);
    EXPECT_EQ(str("users", "name", 1), "b");
    EXPECT_EQ(dbLoadDropped(0), 1);
}

namespace {

// What a scan of the key column finds: the lowest row holding the key.
int scanKey(const char *key)
{
    int n = dbGetTableNrow(0, "users");
    for (int row = 0; row < n; row++) {
        char *s = nullptr;
        if (dbReadStr(0, "users", "name", row, &s) == DBR_OK && s != nullptr &&
            std::strcmp(s, key) == 0)
            return row;
    }
    return DBR_FAILED;
}

} // namespace

// The key index must answer exactly as the scan it replaces, through adds,
// renames, deletes (which shift probe sequences back), duplicate keys,
// zeroing and reloads.
TEST_F(DbTest, KeySearchAgreesWithAScanThroughEveryChange)
{
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
    char key[32];
    for (int step = 0; step < 6000; step++) {
        unsigned op = next() % 10;
        int n = dbGetTableNrow(0, "users");
        fmtStatic(key, sizeof key, "k%d", static_cast<int>(next() % 300));
        if (op < 4 || n == 0) {
            addUser(key);
        } else if (op < 6) {
            dbWriteStr(0, "users", "name", static_cast<int>(next()) % n, key);
        } else if (op < 9) {
            dbDeleteRow(0, "users", static_cast<int>(next()) % n);
        } else if (step % 1000 == 999) {
            dbZero(0);
        }
        fmtStatic(key, sizeof key, "k%d", static_cast<int>(next() % 300));
        ASSERT_EQ(dbSearchStr(0, "users", "name", key, 0), scanKey(key)) << "step " << step;
        ASSERT_EQ(dbSearchKey(0, "users", key, std::strlen(key)), scanKey(key)) << "step " << step;
    }
}

TEST_F(DbTest, KeySearchTakesTheLowestOfDuplicatesAndExactLengths)
{
    addUser("/a/");
    int second = addUser("/a/b");
    addUser("/a/b");
    EXPECT_EQ(dbSearchStr(0, "users", "name", "/a/b", 0), second);
    // A prefix of the text is a key of its own length only.
    EXPECT_EQ(dbSearchKey(0, "users", "/a/b/c", 3), 0);
    EXPECT_EQ(dbSearchKey(0, "users", "/a/b/c", 4), second);
    EXPECT_EQ(dbSearchKey(0, "users", "/a/b/c", 2), DBR_FAILED);
    EXPECT_EQ(dbSearchKey(0, "none", "/a/", 3), DBR_NO_TABLE);
    std::uint64_t lengths = dbKeyLengths(0, "users");
    EXPECT_EQ(lengths, (std::uint64_t{1} << 3) | (std::uint64_t{1} << 4));
    dbDeleteRow(0, "users", 0);
    EXPECT_EQ(dbKeyLengths(0, "users"), std::uint64_t{1} << 4);
    EXPECT_EQ(dbKeyLengths(0, "groups"), 0u);
}

TEST_F(DbTest, KeySearchFollowsAReload)
{
    addUser("old");
    ASSERT_EQ(dbSearchStr(0, "users", "name", "old", 0), 0);
    writeFile(path("umconfig.txt"), "TABLE=users\nROW=0\nname=a\npassword=x\ngroup=g\nprot=0\n"
                                    "disable=0\nROW=1\nname=new\npassword=x\ngroup=g\nprot=0\n"
                                    "disable=0\nTABLE=groups\nTABLE=access\n");
    ASSERT_EQ(dbReload(0, "umconfig.txt", nullptr, nullptr), DBL_WHOLE);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "old", 0), DBR_FAILED);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "new", 0), 1);
    // A reload that does not take keeps the rows, and their keys are found.
    writeFile(path("umconfig.txt"), "TABLE=users\nROW=0\nname=x\n");
    ASSERT_EQ(dbReload(0, "umconfig.txt", nullptr, nullptr), DBL_DAMAGED);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "new", 0), 1);
    EXPECT_EQ(dbSearchStr(0, "users", "name", "x", 0), DBR_FAILED);
}
