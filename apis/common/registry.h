// The settings registry file shared by the maker's programs: a text file of
// "[section]" headers and typed values
//
//     \r\n
//     [SOFTWARE\Ekvaldt\Brindlecap]\r\n
//     portnum=c(3)280\r\n
//
// "c(n)" holds n printable bytes as they are, "b(n)" n bytes as 2n upper-case
// hexadecimal digits. A value is addressed by its full key, section name "="
// value name. The file, its ".TMP" and ".BAK" companions, the lock file
// "/tmp/<name>_SEM" and the result codes are shared with the maker's other
// programs, so all of them are kept byte for byte.
//
// Readers take no lock. A writer holds the cross-process lock (osasem.h)
// while it copies the file with its change into ".TMP", flushes that to
// disk, keeps the current file as ".BAK" (a hard link) and renames ".TMP"
// over the registry: the registry path always names a whole file, old or new.
// Every call opens, scans and closes the file; it is small and read rarely.
//
// Using it from another program:
//     char port[16];
//     if (GetRegData("SOFTWARE\\Ekvaldt\\Brindlecap=portnum", port, 6) == 0) ...
// A value as long as the maximum or longer comes back cut and unterminated,
// so ask for one byte less than the buffer when a string is wanted.
// SetRegistryPath(FILE) once at start-up points GetRegData and SetRegData at
// FILE instead of REG_DEFAULT_PATH (the lock file follows FILE's name).
#pragma once

#include <cstdio>

#include "stdtypes.h"

#define REG_DEFAULT_PATH "/var/ekserver/registry.ini"

constexpr Index REG_ACCESS_READ = 1;
constexpr Index REG_ACCESS_WRITE = 2;

constexpr Index REG_SPEC_MAX = 128;    // path buffer; paths of 128 bytes or more are refused
constexpr Index REG_SECTION_MAX = 80;  // section buffer of the callers: names up to 79 bytes
constexpr Index REG_NAME_MAX = 127;    // longest value name (and longest section name read)
constexpr DWord REG_LOCK_WAIT_MS = 5000;

// Result codes besides 0 and the C library's errno values.
constexpr ErrorType REG_END_OF_FILE = 0xFFFFFFFFu; // the file ends inside a value (also: lock not taken in time)

struct ValueHeaderType {
    char bDataType; // 'c' text, 'b' hexadecimal; anything else is read as 'c'
    Index cbData;   // length in bytes (not digits)
};

extern "C" {

// Reads the value of `full` into `dest`, at most `max` bytes, terminated
// with a 0 byte when shorter than `max`. 0; ENOENT (2) when the file, the
// section or (at the end of the file) the value is missing; ENODATA (61)
// when the value is missing before another section or its header is bad;
// REG_END_OF_FILE; ENAMETOOLONG for a section of 80 bytes or more or a
// value name longer than 127 bytes; other errno values.
ErrorType GetRegData(const char *full, Pointer dest, Index max);

// Stores `count` bytes as the value of `full`, creating the section or the
// value when missing. Besides GetRegData's codes: REG_END_OF_FILE when the
// lock is not taken within 5 s, ENOMEM, and EINVAL for a name that could not
// be read back (a section with "]", CR or LF; a value name with "=", CR or
// LF, or starting with "["). After a failure the registry is unchanged.
ErrorType SetRegData(const char *full, Pointer data, Quad count);

// Removes the value of `full`, its whole line, under the lock. GetRegData's
// codes when it is not there; REG_END_OF_FILE when the lock is not taken
// within 5 s. After a failure the registry is unchanged.
ErrorType DeleteRegData(const char *full);
// Splits `full` at its first "=": copies the section name into `section`
// (when not null; at most REG_SECTION_MAX - 1 bytes and a terminator) and
// points `*valueName` (when not null) after the "=", or at "" when there is
// none. Returns the section name's whole length, so a result of
// REG_SECTION_MAX or more means the copy was cut.
Index ParseRegKey(const char *full, char *section, const char **valueName);

// Points GetRegData and SetRegData of this process at `path`; null restores
// REG_DEFAULT_PATH. ENAMETOOLONG (and nothing changed) for 128 bytes or more.
ErrorType SetRegistryPath(const char *path);

}

// The registry path GetRegData and SetRegData use (REG_DEFAULT_PATH unless set).
const char *GetRegistryPath();

// One open of the registry file, for reading or for one locked update.
// Positions are byte offsets into the registry file.
class CRegistry {
public:
    explicit CRegistry(const char *path = nullptr); // null: REG_DEFAULT_PATH; nothing is opened
    ~CRegistry();                                   // CloseTemp, then Close(0)
    CRegistry(const CRegistry &) = delete;
    CRegistry &operator=(const CRegistry &) = delete;

    // REG_ACCESS_WRITE first takes the lock (5 s at most); then the registry
    // is opened for reading. A missing file is no error.
    [[nodiscard]] ErrorType Open(Index accessMode);
    ErrorType Close(Flag holdOn); // closes the file; unless holdOn, drops the lock
    [[nodiscard]] ErrorType OpenTemp(); // a new ".TMP"; under the lock, a stale one goes first
    ErrorType CloseTemp();
    // Closes and removes ".TMP". Writers call it with the lock held, when
    // whatever is there is provably left over: by a killed or failed write.
    ErrorType RemoveTemp();

    [[nodiscard]] ErrorType LocateKey(const char *section, long *pos);                   // pos: line after the header
    [[nodiscard]] ErrorType LocateValue(long sectionPos, const char *name, long *pos);   // pos: byte after "="
    // The value of a full key: ENAMETOOLONG for names past the bounds, then
    // LocateKey and LocateValue.
    [[nodiscard]] ErrorType LocateFullKey(const char *full, long *valuePos);
    [[nodiscard]] ErrorType ReadValue(long pos, void *dest, Index max);
    [[nodiscard]] ErrorType ReadValueSize(long pos, Index *size); // the stored length, data unread
    [[nodiscard]] ErrorType LocateEOF(long *pos);                 // file length, 0 when missing

    // Each writes the whole file with one change to ".TMP".
    [[nodiscard]] ErrorType ReplaceValue(long valuePos, sdType data);
    [[nodiscard]] ErrorType AddValue(long sectionPos, const char *name, sdType data);
    [[nodiscard]] ErrorType AddKeyValue(const char *section, const char *name, sdType data);
    // The whole file without the line of the value at valuePos named name.
    [[nodiscard]] ErrorType RemoveValue(long valuePos, const char *name);

    // Swaps ".TMP" in as the registry, keeping the current file as ".BAK";
    // with leaveOpen the new file is opened again.
    [[nodiscard]] ErrorType ReplaceRegistry(Flag leaveOpen);

private:
    ErrorType Read(int *byte);
    ErrorType Write(int byte);
    ErrorType ReadValueHeader(ValueHeaderType *header);
    ErrorType ReadToDelimiter(int delimiter, char *dest, Index max, Flag *delimited = nullptr);
    ErrorType ReadData(const ValueHeaderType &header, char *dest, Index count);
    ErrorType WriteValue(const char *bytes, Index count);
    ErrorType CopyData(FILE *to, long start, long count);
    ErrorType SkipValue(long valuePos);
    ErrorType CopyToEnd(long from);
    static ErrorType CreateBackupName(const char *path, const char *suffix, char *dest, Index size);
    ErrorType FlushTemp();

    FILE *hfReg;
    FILE *hfTemp;
    char szSpec[REG_SPEC_MAX];
    Index access;
    int hSemReg;
    Flag fSpecTooLong;
};
