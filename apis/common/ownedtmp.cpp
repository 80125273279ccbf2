// Temporary directories with an owner marker (see ownedtmp.h).
//
// Everything below the base directory is reached relative to descriptors
// opened without following links, so a name swapped for a link between a
// look and a removal leads nowhere.
#include "ownedtmp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRandomChars = 6; // what mkdtemp puts in place of the X's

std::string ReadSmall(int dirFd, const char *path, int extraFlags)
{
    const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (fd < 0)
        return "";
    char buf[512];
    ssize_t n = -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string BootId()
{
    std::string id = ReadSmall(AT_FDCWD, "/proc/sys/kernel/random/boot_id", 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id.find_first_of(" \t\n") == std::string::npos ? id : std::string();
}

// State (field 3) and start time in clock ticks since boot (field 22) of
// /proc/PID/stat; false when there is no such entry. The name before them
// is in parentheses and may hold anything, so fields count from the last ")".
bool ProcessStat(pid_t pid, char *state, unsigned long long *start)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const std::string text = ReadSmall(AT_FDCWD, path, 0);
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return false;
    const char *p = text.c_str() + paren + 1;
    for (int field = 3; field <= 22; field++) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return false;
        if (field == 3)
            *state = *p;
        if (field == 22) {
            *start = std::strtoull(p, nullptr, 10);
            return true;
        }
        while (*p != ' ' && *p != '\0')
            p++;
    }
    return false;
}

bool MatchesPattern(const char *name, const char *prefix)
{
    const std::size_t plen = std::strlen(prefix);
    if (std::strncmp(name, prefix, plen) != 0 || std::strlen(name) != plen + kRandomChars)
        return false;
    for (const char *p = name + plen; *p != '\0'; p++) {
        const bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// The names in a directory other than "." and "..".
bool ListNames(int dirFd, std::vector<std::string> *names)
{
    const int fd = dup(dirFd);
    if (fd < 0)
        return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    rewinddir(d);
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

// Empties a stale directory of its files and FIFOs, the marker last, so
// that a sweep cut short leaves a directory the next one still recognises.
bool EmptyStale(int dirFd)
{
    std::vector<std::string> names;
    if (!ListNames(dirFd, &names))
        return false;
    for (const std::string &n : names) {
        struct stat st {};
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            return false; // not ours to guess about
    }
    for (const std::string &n : names) {
        if (n != kOwnerMarker && unlinkat(dirFd, n.c_str(), 0) != 0 && errno != ENOENT)
            return false;
    }
    return unlinkat(dirFd, kOwnerMarker, 0) == 0 || errno == ENOENT;
}

} // namespace

std::string TempBase()
{
    const char *base = std::getenv("TMPDIR");
    return base != nullptr && *base == '/' ? base : "/tmp";
}

std::string OwnerMarkerText()
{
    char state = '?';
    unsigned long long start = 0;
    const pid_t self = getpid();
    if (!ProcessStat(self, &state, &start))
        start = 0;
    const std::string boot = BootId();
    char text[128];
    std::snprintf(text, sizeof text, "pid=%d start=%llu boot=%s\n", static_cast<int>(self), start,
                  boot.empty() ? "-" : boot.c_str());
    return text;
}

bool OwnerGone(const std::string &marker)
{
    int pid = 0;
    unsigned long long start = 0;
    char boot[64] = "";
    if (std::sscanf(marker.c_str(), "pid=%d start=%llu boot=%63s", &pid, &start, boot) != 3 || pid <= 0)
        return false;
    const std::string now = BootId();
    if (std::strcmp(boot, "-") != 0 && !now.empty() && now != boot)
        return true; // made before the machine last started
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    char state = '?';
    unsigned long long started = 0;
    if (!ProcessStat(pid, &state, &started))
        return false; // alive as far as can be told
    if (state == 'Z' || state == 'X')
        return true;
    return start != 0 && started != start; // the pid now belongs to another process
}

std::string MakeOwnedTempDir(const std::string &base, const char *prefix)
{
    std::string path = base + "/" + prefix + "XXXXXX";
    // mkdtemp makes it new, with mode 0700, whatever the umask.
    if (mkdtemp(path.data()) == nullptr)
        return "";
    const std::string text = OwnerMarkerText();
    const int fd = open((path + "/" + kOwnerMarker).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok) {
        const int err = errno;
        RemoveOwnedTempDir(path);
        errno = err;
        return "";
    }
    return path;
}

bool RemoveOwnedTempDir(const std::string &dir)
{
    if (unlink((dir + "/" + kOwnerMarker).c_str()) != 0 && errno != ENOENT)
        return false;
    return rmdir(dir.c_str()) == 0;
}

int SweepStaleTempDirs(const std::string &base, const char *prefix)
{
    const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0)
        return 0;
    std::vector<std::string> names;
    ListNames(baseFd, &names);
    const uid_t me = geteuid();
    int removed = 0;
    for (const std::string &name : names) {
        if (!MatchesPattern(name.c_str(), prefix))
            continue;
        const int dirFd = openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0)
            continue; // a link, or no directory
        struct stat st {};
        bool stale = fstat(dirFd, &st) == 0 && st.st_uid == me;
        if (stale) {
            struct stat mst {};
            stale = fstatat(dirFd, kOwnerMarker, &mst, AT_SYMLINK_NOFOLLOW) == 0 && mst.st_uid == me &&
                    OwnerGone(ReadSmall(dirFd, kOwnerMarker, O_NOFOLLOW));
        }
        if (stale && EmptyStale(dirFd) && unlinkat(baseFd, name.c_str(), AT_REMOVEDIR) == 0)
            removed++;
        close(dirFd);
    }
    close(baseFd);
    return removed;
}
