// The process model behind CGI: private temporary files, starting a program
// as a child in a process group of its own, checking and stopping it, and
// waking the event loop when a child ends (SIGCHLD through a socket pair
// whose reading end sits in the poll set like any connection) or writes to
// its output file (inotify, in the same poll set).
//
// The agent may run as root: every file here is made once, exclusively,
// in a directory only the agent can enter, and opened later without
// following links and without creating.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/sockios.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "ownedtmp.h"

namespace {

char *tempDir = nullptr; // the private directory, made at open
dev_t tempDev = 0;       // and which one it is: a name can be made again by anyone
ino_t tempIno = 0;
int wakeSid = -1;        // socket record of the reading end
int wakeWrite = -1;      // written by the signal handler
int watchSid = -1;       // socket record of the inotify descriptor

void onChild(int)
{
    int saved = errno;
    char c = 0;
    // A full pair already holds a wake-up; nothing is lost by dropping this one.
    (void)send(wakeWrite, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = saved;
}

// The wake-up only ends the poll; websCgiCleanup runs after every pass.
void onWake(int sid, int mask, intptr_t data)
{
    (void)mask;
    (void)data;
    int fd = socketGetHandle(sid);
    char buf[256];
    while (fd >= 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Output was written: only the poll ends; websCgiCleanup looks at the files.
void onWrite(int sid, int mask, intptr_t data)
{
    (void)mask;
    (void)data;
    int fd = socketGetHandle(sid);
    alignas(inotify_event) char buf[4096];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

// Without inotify the loop's passes still look at every file, only later.
void openWatch()
{
    if (watchSid >= 0)
        return;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    watchSid = socketAttachDescriptor(fd, SOCK_EV_READ, onWrite, 0);
    if (watchSid < 0)
        close(fd);
}

// The private directory is still the one made: removed (by a cleaner of
// the temporary directory, say) or replaced, it is made anew, under a new
// name with a new marker.
bool tempDirIntact()
{
    struct stat st {};
    return lstat(tempDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == tempDev &&
           st.st_ino == tempIno;
}

void forgetTempDir(bool remove)
{
    if (remove && tempDirIntact())
        (void)RemoveOwnedTempDir(tempDir); // every file in it is gone by now
    bfree(tempDir);
    tempDir = nullptr;
}

bool makeTempDir()
{
    if (tempDir != nullptr && tempDirIntact())
        return true;
    if (tempDir != nullptr)
        forgetTempDir(false); // whatever has its name now is not ours
    std::string made = MakeOwnedTempDir(TempBase(), "webagent-");
    struct stat st {};
    if (made.empty() || lstat(made.c_str(), &st) != 0) {
        if (!made.empty())
            (void)RemoveOwnedTempDir(made);
        return false;
    }
    tempDir = bstrdup(made.c_str());
    if (tempDir == nullptr) {
        (void)RemoveOwnedTempDir(made);
        return false;
    }
    tempDev = st.st_dev;
    tempIno = st.st_ino;
    return true;
}

bool openWake()
{
    if (wakeSid >= 0)
        return true;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return false;
    int sid = socketAttachDescriptor(fds[0], SOCK_EV_READ, onWake, 0);
    if (sid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    wakeSid = sid;
    wakeWrite = fds[1];

    struct sigaction sa {};
    sa.sa_handler = onChild;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    return true;
}

// Opens a file made by websGetCgiCommName: never a link, never a new file.
int openMade(const char *name, int mode)
{
    return open(name, mode | O_NOFOLLOW | O_CLOEXEC);
}

// What the child needs, and where it reports why it could not exec.
struct Spawn {
    const char *path;
    char **argp;
    char **envp;
    int in;
    int out;
    const char *dir;
    int err;
    int report; // close-on-exec: its closing tells the agent the exec is done
};

// In the child, which shares the agent's memory until its exec: only
// system calls, and nothing written but its own stack and Spawn::err. A
// program that cannot be run leaves its errno there and ends without
// output. Not instrumented: the sanitizers' bookkeeping of its frames
// would land in the agent's.
__attribute__((no_sanitize("address", "undefined"))) int runChild(void *arg)
{
    auto *sp = static_cast<Spawn *>(arg);
    // Dispositions: whatever the agent ignores or catches starts as
    // default. Until then every signal is held (the agent's handlers must
    // not run on the agent's memory from here).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP)
            (void)sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    if (dup2(sp->in, 0) >= 0 && dup2(sp->out, 1) >= 0) {
        // Every descriptor of the agent's is close-on-exec; this holds even
        // for one that somebody opened without the flag. The report pipe
        // stays to the exec.
        if (sp->report > 3)
            close_range(3, static_cast<unsigned>(sp->report) - 1, 0);
        close_range(static_cast<unsigned>(sp->report) + 1, ~0U, 0);
        if (chdir(sp->dir) == 0)
            execve(sp->path, sp->argp, sp->envp);
    }
    sp->err = errno != 0 ? errno : EIO;
    _exit(127);
}

// How long the loop waits for a child to reach its exec: a program starts
// in well under a millisecond, but a child stopped before its exec (a
// SIGSTOP from outside) would hold every client for as long as it stays.
constexpr int EXEC_WAIT_MS = 1000;

// Starts the program without copying the agent: the child shares the
// agent's memory until its exec, so neither the page tables of every
// mapping nor the copy-on-write faults after a fork are paid for each
// program, nor the teardown of that copy at the exec. The agent waits for
// the exec on a close-on-exec pipe, bounded: a child that does not get
// there in time is killed and reaped (its killing cannot be held off) and
// counts as a program that could not be run. Returns 0 or the errno of a
// program that cannot be run, its child already reaped.
int spawnChild(pid_t *pid, Spawn *sp)
{
    // The child's stack: part of this frame, which is not left before the
    // child has exec'd or ended.
    alignas(64) char stack[16384];
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return errno;
    if (report[1] <= 2) {
        // The child's standard input and output go there.
        int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(report[1]);
        if (moved < 0) {
            close(report[0]);
            return err;
        }
        report[1] = moved;
    }
    sp->report = report[1];
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    sp->err = 0;
    int saveErrno = errno;
    pid_t child = clone(runChild, stack + sizeof stack, CLONE_VM | SIGCHLD, sp);
    int cloneErr = errno;
    close(report[1]); // the child has its own copy until its exec
    int err = 0;
    if (child < 0) {
        err = cloneErr;
    } else {
        // Until the exec the child runs on this memory, errno included:
        // nothing here may touch it (signals stay held, so the poll is not
        // interrupted). The pipe's end, the child's copy closed, is the
        // exec or the end of the child.
        pollfd p {report[0], POLLIN, 0};
        int ready = poll(&p, 1, EXEC_WAIT_MS);
        if (ready <= 0) {
            (void)kill(child, SIGKILL);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            err = ETIMEDOUT;
        } else if (sp->err != 0) {
            // It has ended: reaped here, nobody else knows it.
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            err = sp->err;
        }
    }
    close(report[0]);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saveErrno;
    if (err != 0)
        return err;
    *pid = child;
    return 0;
}

// A program's output file, already unlinked (its descriptors and the
// watch hold it): the agent's read and write descriptor, the child's
// standard output, and the watch (-1 without one).
struct Output {
    int rw = -1;
    int wr = -1;
    int watch = -1;
};

// The one made ahead, while no program ran: making a file costs the file
// system an inode (on ext4 a search past every one freed lately), which a
// client waiting for its program's answer then does not wait for.
Output spare;

int watchName(const char *name);

bool makeOutput(Output *o)
{
    char *name = websGetCgiCommName();
    if (name == nullptr)
        return false;
    // Read and written: handing back sent blocks needs a writable descriptor.
    // No O_TRUNC: the file is new, and ext4 flushes a truncated file on close.
    o->rw = openMade(name, O_RDWR);
    o->wr = o->rw >= 0 ? openMade(name, O_WRONLY) : -1;
    o->watch = o->wr >= 0 ? watchName(name) : -1;
    unlink(name);
    bfree(name);
    if (o->wr < 0) {
        if (o->rw >= 0)
            close(o->rw);
        *o = Output {};
        return false;
    }
    return true;
}

void dropSpare()
{
    websCgiUnwatchOutput(spare.watch);
    if (spare.rw >= 0)
        close(spare.rw);
    if (spare.wr >= 0)
        close(spare.wr);
    spare = Output {};
}

} // namespace

int websCgiPlatformOpen()
{
    if (!makeTempDir() || !openWake())
        return -1;
    openWatch();
    return 0;
}

void websCgiPlatformClose()
{
    dropSpare();
    if (watchSid >= 0) {
        socketCloseConnection(watchSid);
        watchSid = -1;
    }
    if (wakeSid >= 0) {
        signal(SIGCHLD, SIG_DFL);
        socketCloseConnection(wakeSid);
        close(wakeWrite);
        wakeSid = -1;
        wakeWrite = -1;
    }
    if (tempDir != nullptr)
        forgetTempDir(true);
}

int websCgiSweepStale()
{
    return SweepStaleTempDirs(TempBase(), "webagent-");
}

char *websGetCgiCommName()
{
    if (!makeTempDir())
        return nullptr;
    char *name = nullptr;
    fmtAlloc(&name, 4096, "%s/cgiXXXXXX", tempDir);
    if (name == nullptr)
        return nullptr;
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && makeTempDir()) {
        // Removed between the look and the file: once more, in the new one.
        bfree(name);
        name = nullptr;
        fmtAlloc(&name, 4096, "%s/cgiXXXXXX", tempDir);
        fd = name != nullptr ? mkostemp(name, O_CLOEXEC) : -1;
    }
    if (fd < 0) {
        bfreeSafe(name);
        return nullptr;
    }
    close(fd);
    return name;
}

pid_t websLaunchCgiProc(const char *path, char **argp, char **envp, const char *stdIn,
                        int out, const char *dir)
{
    int in = stdIn != nullptr ? openMade(stdIn, O_RDONLY) : open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = -1;
    if (in >= 0 && out >= 0) {
        // The group exists before the spawn returns, so nobody signals a
        // group that is not there yet.
        Spawn sp{path, argp, envp, in, out, dir, 0, -1};
        int err = spawnChild(&pid, &sp);
        if (err != 0) {
            pid = -1;
            errno = err;
        }
    }
    if (in >= 0)
        close(in);
    return pid;
}

bool websCgiTakeOutput(int *rw, int *wr, int *watch)
{
    if (spare.wr < 0 && !makeOutput(&spare))
        return false;
    *rw = spare.rw;
    *wr = spare.wr;
    *watch = spare.watch;
    spare = Output {};
    return true;
}

void websCgiMakeSpare()
{
    if (spare.wr < 0 && tempDir != nullptr)
        (void)makeOutput(&spare);
}

int websCheckCgiProc(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD: somebody else reaped it; either way it is gone.
    return (r == pid || (r < 0 && errno == ECHILD)) ? 0 : 1;
}

int websStopCgiProc(pid_t pid, cgiStop how)
{
    if (pid <= 0)
        return -1;
    static constexpr int sigs[] = {0, SIGTERM, SIGKILL, SIGSTOP, SIGCONT};
    return kill(-pid, sigs[how]) == 0 ? 0 : -1;
}

namespace {

int watchName(const char *name)
{
    int fd = socketGetHandle(watchSid);
    if (fd < 0)
        return -1;
    // The watch holds the inode, so it goes on reporting once the name is gone.
    int wd = inotify_add_watch(fd, name, IN_MODIFY);
    return wd >= 0 ? wd : -1;
}

} // namespace

void websCgiUnwatchOutput(int watch)
{
    int fd = socketGetHandle(watchSid);
    if (fd >= 0 && watch >= 0)
        (void)inotify_rm_watch(fd, watch);
}

long websCgiInFlight(int fd)
{
    int n = 0;
    return fd >= 0 && ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? n : 0;
}

long websCgiReclaim(int fd, long from, long to)
{
    // Only whole page cache folios go: of one cut in part, the kernel
    // zeroes the cut part, which a receiver on this host may not have read
    // yet (sendfile hands it the cached pages themselves). A folio is
    // aligned to its size, at most a page table's reach and 2^11 pages.
    static const long unit = [] {
        long page = sysconf(_SC_PAGESIZE);
        if (page <= 0)
            page = 4096;
        int order = 0;
        while ((8L << order) < page && order < 11)
            order++;
        return page << order;
    }();
    long upTo = to / unit * unit;
    if (upTo <= from)
        return from;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, upTo - from) == 0)
        return upTo;
    return errno == EINTR ? from : -1;
}

bool websCgiEnvFits(char **argp, char **envp)
{
    // The kernel's own bounds: one string of at most 32 pages, and all of
    // them with their pointers within the argument space.
    constexpr size_t MAX_ONE = 32 * 4096;
    long argMax = sysconf(_SC_ARG_MAX);
    size_t limit = argMax > 0 ? static_cast<size_t>(argMax) : 128 * 1024;
    size_t total = 0;
    for (char **list : {argp, envp}) {
        for (char **p = list; *p != nullptr; p++) {
            size_t len = std::strlen(*p) + 1;
            if (len > MAX_ONE)
                return false;
            total += len + sizeof(char *);
        }
    }
    // Room for the program's own start-up (its name, the auxiliary vector).
    return total + 4096 <= limit;
}
