// The installation's password key: 44 printable characters that scramble
// the passwords in the data file, kept in UM_KEY_FILE in the product
// directory and made from the system's random source on first use.
//
// The key file is the one secret of the data file: it is created 0600, and
// an existing one is never replaced, since passwords saved under it could
// not be read back under another. For the same reason no new key is made
// while the model holds users: their passwords were scrambled with a key
// that has gone missing (a data file moved without it), and a new one would
// turn every one of them into garbage on the next save. Both the agent and
// umadmin go through here so that they agree on the key.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "users/um.h"
#include "runtime/uoxa.h"

namespace {

char umPasswordKey[UM_PASSWORD_KEY_LEN + 1];
bool umPasswordKeySet = false;

// Key characters: printable, without the blank, so that the file holds one
// plain token. 94 characters.
constexpr char KEY_FIRST = '!';
constexpr char KEY_LAST = '~';
constexpr int KEY_CHARS = KEY_LAST - KEY_FIRST + 1;

bool validKey(const char *key, std::size_t len)
{
    if (len != UM_PASSWORD_KEY_LEN)
        return false;
    for (std::size_t i = 0; i < len; i++) {
        if (key[i] < ' ' || key[i] > '~')
            return false;
    }
    return true;
}

// Fills key with UM_PASSWORD_KEY_LEN random key characters. Bytes are
// rejected above the largest multiple of KEY_CHARS, so every character is
// equally likely.
bool makeKey(char *key)
{
    int have = 0;
    while (have < UM_PASSWORD_KEY_LEN) {
        unsigned char bytes[64];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t i = 0; i < n && have < UM_PASSWORD_KEY_LEN; i++) {
            if (bytes[i] < 256 / KEY_CHARS * KEY_CHARS)
                key[have++] = static_cast<char>(KEY_FIRST + bytes[i] % KEY_CHARS);
        }
    }
    key[UM_PASSWORD_KEY_LEN] = '\0';
    return true;
}

// 1 when the key was read from path, 0 when there is no such file, -1 when
// the file cannot be read or does not hold a key.
int readKeyFile(const char *path, char *key)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        trace(1, "WARNING: Failed to open password key file %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // The key is the first line; further lines hold other secrets of the
    // installation (umKeyFileSecret) and are not read here.
    char buf[UM_PASSWORD_KEY_LEN + 4];
    std::size_t len = 0;
    while (len < sizeof buf) {
        ssize_t n = read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
    }
    // A copied key file may have come in with the copier's wider mode.
    struct stat sb;
    if (fstat(fd, &sb) == 0 && (sb.st_mode & 077) != 0 && sb.st_uid == geteuid())
        fchmod(fd, 0600);
    close(fd);
    if (const void *nl = std::memchr(buf, '\n', len); nl != nullptr)
        len = static_cast<std::size_t>(static_cast<const char *>(nl) - buf);
    if (len > 0 && buf[len - 1] == '\r')
        len--;
    int result = -1;
    if (validKey(buf, len)) {
        std::memcpy(key, buf, len);
        key[len] = '\0';
        result = 1;
    } else {
        trace(1, "WARNING: Password key file %s does not hold a key\n", path);
    }
    explicit_bzero(buf, sizeof buf);
    return result;
}

// Creates the key file with a new key. The file appears whole or not at all
// (written under a temporary name, then linked into place), so a concurrent
// reader never sees half a key; when another process got there first, its
// key wins. 1 when created, 0 when the file now exists, -1 on failure.
int createKeyFile(const char *path, char *key)
{
    char *tmp = nullptr;
    fmtAlloc(&tmp, 4096, "%s.XXXXXX", path);
    if (tmp == nullptr)
        return -1;
    int result = -1;
    int fd = mkstemp(tmp);
    if (fd < 0) {
        trace(1, "WARNING: Failed to create password key file %s: %s\n", path, std::strerror(errno));
        bfree(tmp);
        return -1;
    }
    char line[UM_PASSWORD_KEY_LEN + 2];
    if (makeKey(line)) {
        line[UM_PASSWORD_KEY_LEN] = '\n';
        bool written = write(fd, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1) &&
                       fsync(fd) == 0;
        if (close(fd) == 0 && written) {
            if (link(tmp, path) == 0)
                result = 1;
            else if (errno == EEXIST)
                result = 0;
        }
        fd = -1;
    }
    if (fd >= 0)
        close(fd);
    if (result < 0)
        trace(1, "WARNING: Failed to create password key file %s: %s\n", path, std::strerror(errno));
    unlink(tmp);
    bfree(tmp);
    if (result == 1) {
        std::memcpy(key, line, UM_PASSWORD_KEY_LEN);
        key[UM_PASSWORD_KEY_LEN] = '\0';
    }
    explicit_bzero(line, sizeof line);
    return result;
}

bool keyFileMissing(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) < 0 && errno == ENOENT;
}

} // namespace

int umSetPasswordKey(const char *key)
{
    if (key == nullptr || !validKey(key, std::strlen(key)))
        return -1;
    std::memcpy(umPasswordKey, key, UM_PASSWORD_KEY_LEN + 1);
    umPasswordKeySet = true;
    return 0;
}

const char *umGetPasswordKey()
{
    return umPasswordKeySet ? umPasswordKey : nullptr;
}

void umClearPasswordKey()
{
    explicit_bzero(umPasswordKey, sizeof umPasswordKey);
    umPasswordKeySet = false;
}

bool_t umPasswordKeyLost()
{
    if (umPasswordKeySet || umGetFirstUser() == nullptr)
        return 0;
    char *path = dbProductPath(UM_KEY_FILE);
    bool lost = path != nullptr && keyFileMissing(path);
    bfreeSafe(path);
    return lost;
}

int umLoadPasswordKey()
{
    if (umPasswordKeySet)
        return 0;
    char *path = dbProductPath(UM_KEY_FILE);
    if (path == nullptr)
        return -1;
    int rc = readKeyFile(path, umPasswordKey);
    if (rc == 0 && umGetFirstUser() != nullptr) {
        trace(1, "WARNING: Password key file %s is missing while users are stored\n", path);
        bfree(path);
        return UM_KEY_LOST;
    }
    if (rc == 0) {
        rc = createKeyFile(path, umPasswordKey);
        if (rc == 0)
            rc = readKeyFile(path, umPasswordKey);
    }
    bfree(path);
    if (rc <= 0)
        return -1;
    umPasswordKeySet = true;
    return 0;
}

namespace {

constexpr std::size_t KEY_FILE_MAX = 4096;
constexpr int KEY_FILE_LINES = 8;

// Replaces path whole with text: written under a temporary name beside it,
// synced, then renamed over it, so a reader sees the old file or the new.
bool rewriteFile(const char *path, const char *text, std::size_t len)
{
    char *tmp = nullptr;
    fmtAlloc(&tmp, 4096, "%s.XXXXXX", path);
    if (tmp == nullptr)
        return false;
    int fd = mkstemp(tmp);
    bool ok = fd >= 0 && write(fd, text, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok && rename(tmp, path) != 0)
        ok = false;
    if (!ok) {
        trace(1, "WARNING: Failed to rewrite password key file %s: %s\n", path, std::strerror(errno));
        if (fd >= 0)
            unlink(tmp);
    }
    bfree(tmp);
    return ok;
}

} // namespace

int umKeyFileSecret(int line, char *buf, int size, bool (*valid)(const char *),
                    bool (*make)(char *buf, int size))
{
    if (line < 1 || line >= KEY_FILE_LINES || buf == nullptr || size <= 1 || umLoadPasswordKey() < 0)
        return -1;
    char *path = dbProductPath(UM_KEY_FILE);
    if (path == nullptr)
        return -1;
    char text[KEY_FILE_MAX + 1];
    std::size_t len = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        for (ssize_t n; len < KEY_FILE_MAX && (n = read(fd, text + len, KEY_FILE_MAX - len)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            len += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    text[len] = '\0';
    // Lines without their ends; the first must be the key in use, since the
    // file is rewritten from what was read.
    char *lines[KEY_FILE_LINES] = {};
    int count = 0;
    for (char *p = text; *p != '\0' && count < KEY_FILE_LINES;) {
        lines[count++] = p;
        char *nl = std::strchr(p, '\n');
        if (nl == nullptr)
            break;
        *nl = '\0';
        if (nl > p && nl[-1] == '\r')
            nl[-1] = '\0';
        p = nl + 1;
    }
    int rc = -1;
    if (count == 0 || std::strcmp(lines[0], umPasswordKey) != 0) {
        trace(1, "WARNING: Password key file %s changed under us\n", path);
    } else if (line < count && valid(lines[line])) {
        if (static_cast<int>(std::strlen(lines[line])) < size) {
            std::memcpy(buf, lines[line], std::strlen(lines[line]) + 1);
            rc = 0;
        }
    } else if (line <= count && make(buf, size) && valid(buf)) {
        // The secret is new or was not valid: the file is written anew with
        // the key and the other lines as they were.
        char *out = nullptr;
        int msize = -1;
        int n = line < count ? count : line + 1;
        for (int i = 0; i < n; i++)
            msize = fmtRealloc(&out, static_cast<int>(KEY_FILE_MAX), msize, "%s\n",
                               i == line ? buf : lines[i]);
        if (out != nullptr && rewriteFile(path, out, std::strlen(out)))
            rc = 0;
        if (out != nullptr) {
            explicit_bzero(out, std::strlen(out));
            bfree(out);
        }
    }
    explicit_bzero(text, sizeof text);
    bfree(path);
    return rc;
}
