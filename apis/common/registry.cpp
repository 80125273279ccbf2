// Reader and writer of the shared settings registry file (see registry.h).
// Reading is one forward scan with single-byte reads; writing copies the
// whole file into ".TMP" around the one change and swaps it in.
#include "registry.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osasem.h"

namespace {

constexpr char grgbHex[] = "0123456789ABCDEF";
constexpr Index kNoLimit = 0xFFFFFFFFu;
constexpr Index kCopyPiece = 4096;
constexpr Index kCompanionMax = REG_SPEC_MAX + 16; // path + suffix, or "/tmp/" + name + suffix

// The path in effect for GetRegData and SetRegData; empty means the default.
char gszRegistryPath[REG_SPEC_MAX];

// The rename is durable only once the directory holding it is flushed.
void SyncDirectoryOf(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    char dir[kCompanionMax];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        std::size_t len = static_cast<std::size_t>(slash - path);
        if (len >= sizeof dir)
            return;
        std::memcpy(dir, path, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

ErrorType Errno()
{
    return static_cast<ErrorType>(errno != 0 ? errno : EIO);
}

int HexValue(int digit)
{
    const char *hit = digit != 0 ? std::strchr(grgbHex, digit) : nullptr;
    return hit != nullptr ? static_cast<int>(hit - grgbHex) : 0;
}

bool IsText(const char *bytes, Index count)
{
    if (count == 0)
        return false;
    for (Index i = 0; i < count; i++) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b <= 0x7E)
            continue;
        if (b == 0 && i == count - 1)
            continue;
        return false;
    }
    return true;
}

// Names that the reader could never find again, or that would break the
// line structure of the file for every program that reads it.
bool SectionStorable(const char *section)
{
    return std::strpbrk(section, "]\r\n") == nullptr;
}

bool ValueNameStorable(const char *name)
{
    return name[0] != '[' && std::strpbrk(name, "=\r\n") == nullptr;
}

// Copies src into dest only when it fits whole.
ErrorType CopyPath(char *dest, Index size, const char *src)
{
    const std::size_t len = std::strlen(src);
    if (len >= size)
        return ENAMETOOLONG;
    std::memcpy(dest, src, len + 1);
    return 0;
}

// The backup for file systems without hard links: a byte copy with the
// original's permission bits.
ErrorType CopyToBackup(const char *from, const char *to)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Errno();
    struct stat st = {};
    int out = -1;
    if (fstat(in, &st) == 0)
        out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    ErrorType rc = out >= 0 ? 0 : Errno();
    char buffer[kCopyPiece];
    while (rc == 0) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0) {
            rc = got == 0 ? 0 : Errno();
            break;
        }
        if (write(out, buffer, static_cast<std::size_t>(got)) != got)
            rc = Errno();
    }
    if (out >= 0 && close(out) != 0 && rc == 0)
        rc = Errno();
    close(in);
    if (rc != 0)
        unlink(to);
    return rc;
}

// ParseRegKey with the bounds enforced.
[[nodiscard]] ErrorType SplitRegKey(const char *full, char (&section)[REG_SECTION_MAX], const char **valueName)
{
    if (ParseRegKey(full, section, valueName) >= REG_SECTION_MAX)
        return ENAMETOOLONG;
    if (std::strlen(*valueName) > REG_NAME_MAX)
        return ENAMETOOLONG;
    return 0;
}

} // namespace

Index ParseRegKey(const char *full, char *section, const char **valueName)
{
    const char *eq = std::strchr(full, '=');
    const std::size_t len = eq != nullptr ? static_cast<std::size_t>(eq - full) : std::strlen(full);
    if (section != nullptr) {
        const std::size_t n = len < REG_SECTION_MAX ? len : REG_SECTION_MAX - 1;
        std::memcpy(section, full, n);
        section[n] = '\0';
    }
    if (valueName != nullptr)
        *valueName = eq != nullptr ? eq + 1 : "";
    return static_cast<Index>(len);
}

ErrorType SetRegistryPath(const char *path)
{
    if (path == nullptr) {
        gszRegistryPath[0] = '\0';
        return 0;
    }
    return CopyPath(gszRegistryPath, REG_SPEC_MAX, path);
}

const char *GetRegistryPath()
{
    return gszRegistryPath[0] != '\0' ? gszRegistryPath : REG_DEFAULT_PATH;
}

CRegistry::CRegistry(const char *path)
    : hfReg(nullptr), hfTemp(nullptr), szSpec(), access(0), hSemReg(0), fSpecTooLong(0)
{
    // A cut path would name another file; remember the refusal for Open.
    if (CopyPath(szSpec, REG_SPEC_MAX, path != nullptr ? path : REG_DEFAULT_PATH) != 0)
        fSpecTooLong = 1;
}

CRegistry::~CRegistry()
{
    CloseTemp();
    Close(0);
}

// The companion's name: the path's extension (the last "." of its last
// component, unless that "." starts the component) replaced by the suffix,
// or the suffix appended when there is none. Dots in directory names do
// not count, so a companion always lands beside the registry file.
ErrorType CRegistry::CreateBackupName(const char *path, const char *suffix, char *dest, Index size)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const char *dot = std::strrchr(name, '.');
    const std::size_t stem = dot != nullptr && dot != name ? static_cast<std::size_t>(dot - path) : std::strlen(path);
    const std::size_t slen = std::strlen(suffix);
    if (stem + slen >= size)
        return ENAMETOOLONG;
    std::memcpy(dest, path, stem);
    std::memcpy(dest + stem, suffix, slen + 1);
    return 0;
}

ErrorType CRegistry::Open(Index accessMode)
{
    if (fSpecTooLong)
        return ENAMETOOLONG;
    if (accessMode == REG_ACCESS_WRITE && hSemReg == 0) {
        const char *slash = std::strrchr(szSpec, '/');
        char name[kCompanionMax];
        char lockPath[kCompanionMax];
        ErrorType rc = CreateBackupName(slash != nullptr ? slash + 1 : szSpec, "_SEM", name, sizeof name);
        if (rc == 0 && std::snprintf(lockPath, sizeof lockPath, "/tmp/%s", name) >= static_cast<int>(sizeof lockPath))
            rc = ENAMETOOLONG;
        int handle = 0;
        if (rc == 0)
            rc = OsaAccessSemaphore(lockPath, &handle);
        if (rc != 0)
            return rc;
        rc = OsaAcquireSemaphore(handle, REG_LOCK_WAIT_MS);
        if (rc != 0) {
            OsaEndSemaphoreAccess(handle);
            return rc;
        }
        hSemReg = handle;
        // No other writer is at work now: a ".TMP" is left from one that was
        // killed or failed.
        RemoveTemp();
    }
    access = accessMode;
    hfReg = std::fopen(szSpec, "rb");
    if (hfReg == nullptr && errno != ENOENT) {
        const ErrorType rc = Errno();
        Close(0);
        return rc;
    }
    return 0;
}

ErrorType CRegistry::Close(Flag holdOn)
{
    if (hfReg != nullptr) {
        std::fclose(hfReg);
        hfReg = nullptr;
    }
    access = 0;
    if (!holdOn && hSemReg != 0) {
        OsaReleaseSemaphore(hSemReg);
        OsaEndSemaphoreAccess(hSemReg);
        hSemReg = 0;
    }
    return 0;
}

ErrorType CRegistry::OpenTemp()
{
    char tempPath[kCompanionMax];
    if (fSpecTooLong)
        return ENAMETOOLONG;
    ErrorType rc = CreateBackupName(szSpec, ".TMP", tempPath, sizeof tempPath);
    if (rc != 0)
        return rc;
    if (hfTemp != nullptr)
        CloseTemp();
    // Under the writers' lock no other writer has ".TMP" open: whatever
    // bears the name was left by one that died, and goes. Opening it as it
    // is would write through a link into another file, or wait for ever on
    // a pipe. Without the lock a writer may still be busy with it.
    if (hSemReg != 0 && unlink(tempPath) != 0 && errno != ENOENT) {
        if ((errno != EISDIR && errno != EPERM) || rmdir(tempPath) != 0)
            return Errno();
    }
    const int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return Errno();
    hfTemp = fdopen(fd, "wb");
    if (hfTemp == nullptr) {
        const ErrorType rc = Errno();
        close(fd);
        return rc;
    }
    return 0;
}

ErrorType CRegistry::RemoveTemp()
{
    CloseTemp();
    char tempPath[kCompanionMax];
    if (fSpecTooLong)
        return ENAMETOOLONG;
    ErrorType rc = CreateBackupName(szSpec, ".TMP", tempPath, sizeof tempPath);
    if (rc == 0 && unlink(tempPath) != 0 && errno != ENOENT)
        rc = Errno();
    return rc;
}

ErrorType CRegistry::CloseTemp()
{
    if (hfTemp != nullptr) {
        std::fflush(hfTemp);
        std::fclose(hfTemp);
        hfTemp = nullptr;
    }
    return 0;
}

// Pushes ".TMP" through to the disk and closes it, so that the swap can
// never publish a file that a full disk or a power cut left partial.
ErrorType CRegistry::FlushTemp()
{
    if (hfTemp == nullptr)
        return ENODATA;
    ErrorType rc = 0;
    if (std::fflush(hfTemp) != 0 || fsync(fileno(hfTemp)) != 0)
        rc = Errno();
    if (std::fclose(hfTemp) != 0 && rc == 0)
        rc = Errno();
    hfTemp = nullptr;
    return rc;
}

ErrorType CRegistry::Read(int *byte)
{
    const int c = std::fgetc(hfReg);
    if (c != EOF) {
        *byte = c;
        return 0;
    }
    return std::ferror(hfReg) ? Errno() : REG_END_OF_FILE;
}

ErrorType CRegistry::Write(int byte)
{
    return std::fputc(byte, hfTemp) != EOF ? 0 : Errno();
}

// Reads up to and including the delimiter, or `max` bytes, whichever comes
// first; the last byte stored becomes the terminator (so the delimiter
// goes). A cut token leaves its rest unread. Null dest skips the bytes.
ErrorType CRegistry::ReadToDelimiter(int delimiter, char *dest, Index max, Flag *delimited)
{
    Index n = 0;
    int c = 0;
    if (delimited != nullptr)
        *delimited = 0;
    while (max == kNoLimit || n < max) {
        const ErrorType rc = Read(&c);
        if (rc != 0)
            return rc;
        if (dest != nullptr)
            dest[n] = static_cast<char>(c);
        n++;
        if (c == delimiter) {
            if (delimited != nullptr)
                *delimited = 1;
            break;
        }
    }
    if (dest != nullptr && n > 0)
        dest[n - 1] = '\0';
    return 0;
}

ErrorType CRegistry::LocateKey(const char *section, long *pos)
{
    if (hfReg == nullptr)
        return ENOENT;
    std::rewind(hfReg);
    for (;;) {
        int c = 0;
        ErrorType rc = Read(&c);
        bool match = false;
        if (rc == 0 && c == '[') {
            char name[REG_NAME_MAX + 1];
            Flag whole = 0;
            rc = ReadToDelimiter(']', name, sizeof name, &whole);
            match = rc == 0 && whole && std::strcmp(name, section) == 0;
        }
        if (rc == 0 && c != '\n')
            rc = ReadToDelimiter('\n', nullptr, kNoLimit);
        if (rc == REG_END_OF_FILE && match)
            rc = 0; // a header on the last line, without its line end
        if (rc != 0)
            return rc == REG_END_OF_FILE ? ENOENT : rc;
        if (match) {
            *pos = std::ftell(hfReg);
            return 0;
        }
    }
}

ErrorType CRegistry::LocateValue(long sectionPos, const char *valueName, long *pos)
{
    if (hfReg == nullptr)
        return ENODATA;
    if (std::fseek(hfReg, sectionPos, SEEK_SET) != 0)
        return Errno();
    for (;;) {
        int c = 0;
        ErrorType rc = Read(&c);
        if (rc == 0 && c == '[')
            return ENODATA;
        if (rc == 0 && (c == '\r' || c == '\n'))
            continue;
        char name[REG_NAME_MAX + 1];
        Flag whole = 1;
        name[0] = '\0';
        // A line starting with "=" holds the value with the empty name.
        if (rc == 0 && c != '=') {
            name[0] = static_cast<char>(c);
            rc = ReadToDelimiter('=', name + 1, REG_NAME_MAX, &whole);
        }
        if (rc == 0) {
            // A name longer than the buffer matches nothing: its rest is still unread.
            if (whole && std::strcmp(name, valueName) == 0) {
                *pos = std::ftell(hfReg);
                return 0;
            }
            rc = ReadToDelimiter('\n', nullptr, kNoLimit);
        }
        if (rc != 0)
            return rc == REG_END_OF_FILE ? ENOENT : rc;
    }
}

// "c(12)" or "b(3)": the type character, "(", up to 19 digits, ")".
ErrorType CRegistry::ReadValueHeader(ValueHeaderType *header)
{
    int c = 0;
    ErrorType rc = Read(&c);
    if (rc != 0)
        return rc;
    header->bDataType = static_cast<char>(c);
    rc = Read(&c);
    if (rc != 0)
        return rc;
    if (c != '(')
        return ENODATA;
    char digits[20];
    rc = ReadToDelimiter(')', digits, sizeof digits);
    if (rc != 0)
        return rc;
    // Leading digits only, held at the largest length: a length beyond the
    // file then simply runs into its end.
    unsigned long long length = 0;
    for (const char *d = digits; *d >= '0' && *d <= '9'; d++) {
        length = length * 10 + static_cast<unsigned>(*d - '0');
        if (length > 0xFFFFFFFFull)
            length = 0xFFFFFFFFull;
    }
    header->cbData = static_cast<Index>(length);
    return 0;
}

ErrorType CRegistry::ReadData(const ValueHeaderType &header, char *dest, Index count)
{
    for (Index i = 0; i < count; i++) {
        int hi = 0;
        ErrorType rc = Read(&hi);
        if (rc != 0)
            return rc;
        int byte = hi;
        if (header.bDataType == 'b') {
            int lo = 0;
            rc = Read(&lo);
            if (rc != 0)
                return rc;
            byte = HexValue(hi) << 4 | HexValue(lo);
        }
        if (dest != nullptr)
            dest[i] = static_cast<char>(byte);
    }
    return 0;
}

ErrorType CRegistry::ReadValue(long pos, void *dest, Index max)
{
    if (hfReg == nullptr)
        return ENODATA;
    if (std::fseek(hfReg, pos, SEEK_SET) != 0)
        return Errno();
    ValueHeaderType header = {};
    Index stored = 0;
    ErrorType rc = ReadValueHeader(&header);
    if (rc == 0) {
        const Index count = header.cbData < max ? header.cbData : max;
        rc = ReadData(header, static_cast<char *>(dest), count);
        if (rc == 0)
            stored = count;
    }
    ReadToDelimiter('\n', nullptr, kNoLimit); // the rest of the line, whatever happened
    if (rc == 0 && stored < max)
        static_cast<char *>(dest)[stored] = '\0';
    return rc;
}

ErrorType CRegistry::LocateFullKey(const char *full, long *valuePos)
{
    char section[REG_SECTION_MAX];
    const char *valueName = nullptr;
    long sectionPos = 0;
    ErrorType rc = SplitRegKey(full, section, &valueName);
    if (rc == 0)
        rc = LocateKey(section, &sectionPos);
    if (rc == 0)
        rc = LocateValue(sectionPos, valueName, valuePos);
    return rc;
}

ErrorType CRegistry::ReadValueSize(long pos, Index *size)
{
    if (hfReg == nullptr)
        return ENODATA;
    if (std::fseek(hfReg, pos, SEEK_SET) != 0)
        return Errno();
    ValueHeaderType header = {};
    const ErrorType rc = ReadValueHeader(&header);
    if (rc == 0)
        *size = header.cbData;
    return rc;
}

ErrorType CRegistry::LocateEOF(long *pos)
{
    *pos = 0;
    if (hfReg == nullptr)
        return 0;
    if (std::fseek(hfReg, 0, SEEK_END) != 0)
        return Errno();
    *pos = std::ftell(hfReg);
    return *pos >= 0 ? 0 : Errno();
}

ErrorType CRegistry::WriteValue(const char *bytes, Index count)
{
    const bool text = IsText(bytes, count);
    if (text && bytes[count - 1] == '\0')
        count--;
    if (std::fprintf(hfTemp, "%c(%u)", text ? 'c' : 'b', static_cast<unsigned>(count)) < 0)
        return Errno();
    for (Index i = 0; i < count; i++) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        ErrorType rc = text ? Write(b) : Write(grgbHex[b >> 4]);
        if (rc == 0 && !text)
            rc = Write(grgbHex[b & 0xF]);
        if (rc != 0)
            return rc;
    }
    return std::fflush(hfTemp) == 0 ? 0 : Errno();
}

ErrorType CRegistry::CopyData(FILE *to, long start, long count)
{
    if (hfReg == nullptr || count <= 0)
        return 0;
    char buffer[kCopyPiece];
    ErrorType rc = std::fseek(hfReg, start, SEEK_SET) == 0 ? 0 : Errno();
    while (rc == 0 && count > 0) {
        const std::size_t piece = count < static_cast<long>(kCopyPiece) ? static_cast<std::size_t>(count) : kCopyPiece;
        const std::size_t got = std::fread(buffer, 1, piece, hfReg);
        if (got != piece)
            rc = std::ferror(hfReg) ? Errno() : REG_END_OF_FILE;
        else if (std::fwrite(buffer, 1, piece, to) != piece)
            rc = Errno();
        count -= static_cast<long>(piece);
    }
    return rc;
}

// Leaves the registry file just past the header and data of the value at
// valuePos.
ErrorType CRegistry::SkipValue(long valuePos)
{
    ValueHeaderType header = {};
    ErrorType rc = std::fseek(hfReg, valuePos, SEEK_SET) == 0 ? ReadValueHeader(&header) : Errno();
    if (rc == 0)
        rc = ReadData(header, nullptr, header.cbData);
    return rc;
}

// Copies the registry file from `from` to its end into ".TMP" and flushes it.
ErrorType CRegistry::CopyToEnd(long from)
{
    long eof = 0;
    ErrorType rc = LocateEOF(&eof);
    if (rc == 0)
        rc = CopyData(hfTemp, from, eof - from);
    if (rc == 0 && std::fflush(hfTemp) != 0)
        rc = Errno();
    return rc;
}

ErrorType CRegistry::ReplaceValue(long valuePos, sdType data)
{
    if (hfReg == nullptr || hfTemp == nullptr)
        return ENODATA;
    ErrorType rc = CopyData(hfTemp, 0, valuePos);
    if (rc == 0)
        rc = WriteValue(data.pb, data.cb);
    // Step over the old header and data; the rest of its line stays.
    if (rc == 0)
        rc = SkipValue(valuePos);
    if (rc == 0)
        rc = CopyToEnd(std::ftell(hfReg));
    return rc;
}

ErrorType CRegistry::RemoveValue(long valuePos, const char *name)
{
    if (hfReg == nullptr || hfTemp == nullptr)
        return ENODATA;
    // The value's line starts with its name and "=", and ends after the
    // next line feed past its data (or at the end of the file).
    const long lineStart = valuePos - static_cast<long>(std::strlen(name)) - 1;
    if (lineStart < 0)
        return ENODATA;
    ErrorType rc = CopyData(hfTemp, 0, lineStart);
    if (rc == 0)
        rc = SkipValue(valuePos);
    int c = 0;
    while (rc == 0 && (c = std::fgetc(hfReg)) != EOF && c != '\n') {
    }
    if (rc == 0)
        rc = CopyToEnd(std::ftell(hfReg));
    return rc;
}

ErrorType CRegistry::AddValue(long sectionPos, const char *name, sdType data)
{
    if (hfTemp == nullptr)
        return ENODATA;
    ErrorType rc = CopyData(hfTemp, 0, sectionPos);
    // A header on the last line without its line end: the value still
    // needs a line of its own.
    if (rc == 0 && hfReg != nullptr && sectionPos > 0) {
        int last = 0;
        if (std::fseek(hfReg, sectionPos - 1, SEEK_SET) != 0)
            rc = Errno();
        else if (Read(&last) == 0 && last != '\n' && std::fputs("\r\n", hfTemp) == EOF)
            rc = Errno();
    }
    if (rc == 0 && std::fprintf(hfTemp, "%s=", name) < 0)
        rc = Errno();
    if (rc == 0)
        rc = WriteValue(data.pb, data.cb);
    if (rc == 0 && std::fputs("\r\n", hfTemp) == EOF)
        rc = Errno();
    if (rc == 0)
        rc = CopyToEnd(sectionPos);
    return rc;
}

ErrorType CRegistry::AddKeyValue(const char *section, const char *name, sdType data)
{
    if (hfTemp == nullptr)
        return ENODATA;
    long eof = 0;
    ErrorType rc = LocateEOF(&eof);
    if (rc == 0)
        rc = CopyData(hfTemp, 0, eof);
    if (rc == 0 && std::fprintf(hfTemp, "\r\n[%s]\r\n%s=", section, name) < 0)
        rc = Errno();
    if (rc == 0)
        rc = WriteValue(data.pb, data.cb);
    if (rc == 0 && std::fputs("\r\n", hfTemp) == EOF)
        rc = Errno();
    if (rc == 0 && std::fflush(hfTemp) != 0)
        rc = Errno();
    return rc;
}

// The registry path names a whole file at every moment: the current file
// gains the ".BAK" name as a second link, then ".TMP" is renamed over the
// registry in one atomic step. A file system without hard links gets a
// copy instead, which costs one more pass over the (small) file.
ErrorType CRegistry::ReplaceRegistry(Flag leaveOpen)
{
    char backPath[kCompanionMax];
    char tempPath[kCompanionMax];
    ErrorType rc = CreateBackupName(szSpec, ".BAK", backPath, sizeof backPath);
    if (rc == 0)
        rc = CreateBackupName(szSpec, ".TMP", tempPath, sizeof tempPath);
    if (rc != 0)
        return rc;
    if (unlink(backPath) != 0 && errno != ENOENT)
        return Errno();

    const Index mode = access;
    Close(1);
    rc = FlushTemp();
    if (rc != 0)
        return rc;

    bool backedUp = false;
    if (link(szSpec, backPath) == 0) {
        backedUp = true;
    } else if (errno != ENOENT) {
        rc = CopyToBackup(szSpec, backPath);
        if (rc != 0)
            return rc;
        backedUp = true;
    }
    if (std::rename(tempPath, szSpec) != 0) {
        rc = Errno();
        if (backedUp)
            unlink(backPath); // the registry is untouched; no stale twin of it
        return rc;
    }
    SyncDirectoryOf(szSpec);
    if (leaveOpen)
        return Open(mode);
    return 0;
}

ErrorType GetRegData(const char *full, Pointer dest, Index max)
{
    CRegistry reg(GetRegistryPath());
    long valuePos = 0;
    ErrorType rc = reg.Open(REG_ACCESS_READ);
    if (rc == 0)
        rc = reg.LocateFullKey(full, &valuePos);
    if (rc == 0)
        rc = reg.ReadValue(valuePos, dest, max);
    reg.Close(0);
    return rc;
}

ErrorType DeleteRegData(const char *full)
{
    const char *valueName = nullptr;
    ParseRegKey(full, nullptr, &valueName);
    CRegistry reg(GetRegistryPath());
    long valuePos = 0;
    ErrorType rc = reg.Open(REG_ACCESS_WRITE);
    if (rc == 0)
        rc = reg.LocateFullKey(full, &valuePos);
    if (rc == 0)
        rc = reg.OpenTemp();
    if (rc == 0)
        rc = reg.RemoveValue(valuePos, valueName);
    if (rc == 0)
        rc = reg.ReplaceRegistry(0);
    if (rc != 0)
        reg.RemoveTemp(); // what a failed write left is of no use to anyone
    reg.Close(0);
    return rc;
}

ErrorType SetRegData(const char *full, Pointer data, Quad count)
{
    char section[REG_SECTION_MAX];
    const char *valueName = nullptr;
    ErrorType rc = SplitRegKey(full, section, &valueName);
    if (rc != 0)
        return rc;
    if (!SectionStorable(section) || !ValueNameStorable(valueName))
        return EINVAL;
    const sdType value = {static_cast<char *>(data), count};
    CRegistry reg(GetRegistryPath());
    rc = reg.Open(REG_ACCESS_WRITE);
    if (rc == 0)
        rc = reg.OpenTemp();
    if (rc == 0) {
        long sectionPos = 0;
        long valuePos = 0;
        if (reg.LocateKey(section, &sectionPos) != 0)
            rc = reg.AddKeyValue(section, valueName, value);
        else if (reg.LocateValue(sectionPos, valueName, &valuePos) != 0)
            rc = reg.AddValue(sectionPos, valueName, value);
        else
            rc = reg.ReplaceValue(valuePos, value);
    }
    if (rc == 0)
        rc = reg.ReplaceRegistry(0);
    if (rc != 0)
        reg.RemoveTemp(); // what a failed write left is of no use to anyone
    reg.Close(0);
    return rc;
}
