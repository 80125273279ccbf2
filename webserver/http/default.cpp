// The document handler, last in the handler chain: maps the request path
// onto the request's document directory, redirects directories to their
// default page, hands server pages to the page processor and streams every
// other file from the connection's write events. Also the default directory
// and page, and the page access used by the server-page processor.
//
// A file goes to the socket with sendfile as far as the peer takes it per
// event; what it does not take is sent at the next writable event, so one
// large download never holds the loop. Documents are read by offset only
// (sendfile, pread): a kept descriptor is shared by every transfer of its
// file, and none may move the position under another.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/webs.h"

namespace {

char *websDefaultDir = nullptr;
char *websDefaultPage = nullptr;

constexpr int COPY_BLOCK = 16384;

// Small documents are kept in memory between requests, so that a hit costs
// one stat of the path in place of open, fstat, read and close. An entry is
// only used while the file's device, inode, mode, size and nanosecond
// modification and change times are all as they were when it was read, and
// only files whose change time lies a second before the read are kept: a
// rewrite in the same clock tick as the one before the read could otherwise
// leave every time as it was.
constexpr int DOC_CACHE_SLOTS = 16;
constexpr long DOC_CACHE_MAX = SOCKET_COPY_MAX;

// An entry also keeps the answer's header in front of the bytes, made for
// one second of the clock, one type and one connection line: a hit on a
// kept connection is then one copy into the output queue, and the header
// is formatted again only when one of the three changes.
struct DocEntry {
    std::string lpath;
    std::string reply; // the header (headLen bytes), then the file's bytes
    size_t headLen = 0;
    time_t headAt = -1;    // the second the header's Date line names
    std::string headType;  // the Content-type it names
    const char *headConn = nullptr; // the connection line it ends with
    websFileStamp stamp {};
    unsigned hash = 0;

    void drop()
    {
        lpath.clear();
        reply.clear();
        reply.shrink_to_fit();
        headLen = 0;
        headAt = -1;
        headConn = nullptr;
    }
};

DocEntry docCache[DOC_CACHE_SLOTS];
int docCacheNext; // the slot the next new entry takes

// A local path's hash, eight bytes a step: it is taken of every path a
// document request asks for.
unsigned pathHash(const char *s, size_t len)
{
    uint64_t h = 0xCBF29CE484222325ULL ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, sizeof w);
        h = (h ^ w) * 0x100000001B3ULL;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s + i, len - i);
    h = (h ^ tail) * 0x100000001B3ULL;
    h ^= h >> 32;
    return static_cast<unsigned>(h);
}

unsigned pathHash(const char *s)
{
    return pathHash(s, std::strlen(s));
}

// Whether the file the stamp describes had been left alone for a second
// by now: only such a file is kept.
bool settledNow(const websFileStamp &stamp)
{
    timespec now {};
    return clock_gettime(CLOCK_REALTIME, &now) == 0 && websFileStampSettled(stamp, now.tv_sec);
}

// The kept copy of lpath (whose pathHash is h) when the file is still the
// one that was read, with its stat in *st; null (and the entry dropped)
// otherwise.
DocEntry *docCacheFind(const char *lpath, unsigned h, struct stat *st)
{
    for (DocEntry &e : docCache) {
        if (e.hash != h || e.lpath.empty() || std::strcmp(e.lpath.c_str(), lpath) != 0)
            continue;
        if (stat(lpath, st) == 0 && websFileStampSame(e.stamp, *st))
            return &e;
        e.drop();
        return nullptr;
    }
    return nullptr;
}

// Keeps a copy of the open document fd (stat st) when it is small and has
// not changed for a second; the copy, or null.
DocEntry *docCacheFill(const char *lpath, int fd, const struct stat &st)
{
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > DOC_CACHE_MAX)
        return nullptr;
    websFileStamp stamp = websFileStampOf(st);
    if (!settledNow(stamp))
        return nullptr;
    char buf[DOC_CACHE_MAX];
    ssize_t n;
    do {
        n = pread(fd, buf, static_cast<size_t>(st.st_size), 0);
    } while (n < 0 && errno == EINTR);
    if (n != st.st_size)
        return nullptr;
    unsigned h = pathHash(lpath);
    DocEntry *slot = nullptr;
    for (DocEntry &e : docCache) {
        if (e.hash == h && e.lpath == lpath) {
            slot = &e;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &docCache[docCacheNext];
        docCacheNext = (docCacheNext + 1) % DOC_CACHE_SLOTS;
    }
    slot->drop();
    try {
        slot->lpath = lpath;
        slot->reply.assign(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        slot->drop();
        return nullptr;
    }
    slot->hash = h;
    slot->stamp = stamp;
    return slot;
}

// Larger documents keep their open descriptor instead: a hit costs the same
// one stat of the path in place of open, fstat and close, checked against
// the same stamp and settling rule. A use count keeps an entry's descriptor
// open while transfers still read it after the entry left the table (file
// changed, slot taken); the last of them closes it. Descriptors unused for
// a few seconds are closed, so a deleted file's space is not held, and the
// kept ones are the first to go when descriptors run out.
constexpr int FD_CACHE_SLOTS = 16;
constexpr int FD_CACHE_IDLE_MS = 5000;

struct FdEntry {
    std::string lpath; // empty: not found by path (free, or left the table in use)
    unsigned hash = 0;
    int fd = -1;
    int users = 0; // transfers reading fd now
    time_t lastUse = 0;
    websFileStamp stamp {};

    // Out of the table; the descriptor stays open for its users.
    void unlist()
    {
        lpath.clear();
        hash = 0;
        if (users == 0 && fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

FdEntry fdCache[FD_CACHE_SLOTS];
int fdCacheCap = -1; // descriptors the table may hold; -1 until first needed
int fdCacheSweepId = -1;

// The kept descriptors come out of what connections leave of the
// descriptor limit: a quarter of that reserve, at most the table's size,
// none when the connection cap leaves no reserve.
int fdCacheLimit()
{
    if (fdCacheCap >= 0)
        return fdCacheCap;
    rlimit rl {};
    long cap = FD_CACHE_SLOTS;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        long limit = rl.rlim_cur > (1L << 24) ? (1L << 24) : static_cast<long>(rl.rlim_cur);
        long conns = socketGetMaxConnections();
        cap = (conns > 0 ? limit - conns : limit / 4) / 4;
    }
    fdCacheCap = cap < 0 ? 0 : cap > FD_CACHE_SLOTS ? FD_CACHE_SLOTS : static_cast<int>(cap);
    return fdCacheCap;
}

// Closes the unused kept descriptors (all, or those idle since before
// `before`); how many it closed.
int fdCacheDropIdle(time_t before)
{
    int closed = 0;
    for (FdEntry &e : fdCache) {
        if (e.fd >= 0 && e.users == 0 && e.lastUse < before) {
            e.unlist();
            closed++;
        }
    }
    return closed;
}

// Out of descriptors: every unused kept one goes.
int fdCacheReclaim()
{
    return fdCacheDropIdle(LONG_MAX);
}

void fdCacheSweep(void *arg, int schedid)
{
    (void)arg;
    fdCacheDropIdle(time(nullptr) - FD_CACHE_IDLE_MS / 1000 + 1);
    for (const FdEntry &e : fdCache) {
        if (e.fd >= 0) {
            websReschedCallBack(schedid, FD_CACHE_IDLE_MS);
            return;
        }
    }
    websUnschedCallBack(schedid);
    fdCacheSweepId = -1;
}

FdEntry *fdCacheOf(int fd)
{
    if (fd < 0)
        return nullptr;
    for (FdEntry &e : fdCache) {
        if (e.fd == fd)
            return &e;
    }
    return nullptr;
}

// The kept descriptor of lpath, taken for this request (docfd), when its
// file is still the one it was opened on, with its stat in *st; null (and
// the entry out of the table) otherwise.
FdEntry *fdCacheFind(webs_t wp, const char *lpath, unsigned h, struct stat *st)
{
    for (FdEntry &e : fdCache) {
        if (e.hash != h || e.lpath.empty() || std::strcmp(e.lpath.c_str(), lpath) != 0)
            continue;
        if (stat(lpath, st) != 0 || !websFileStampSame(e.stamp, *st)) {
            e.unlist();
            return nullptr;
        }
        e.users++;
        e.lastUse = time(nullptr);
        wp->docfd = e.fd;
        return &e;
    }
    return nullptr;
}

// Keeps the request's open document (stat st) when it is too big for a
// copy, settled, and a slot or an unused entry is free; the entry then owns
// docfd and this request is its first user.
void fdCacheKeep(webs_t wp, const char *lpath, const struct stat &st)
{
    if (!S_ISREG(st.st_mode) || st.st_size <= DOC_CACHE_MAX || fdCacheLimit() == 0)
        return;
    websFileStamp stamp = websFileStampOf(st);
    if (!settledNow(stamp))
        return;
    FdEntry *unused = nullptr; // a free slot
    FdEntry *idle = nullptr;   // else the entry unused for longest
    int held = 0;
    for (FdEntry &e : fdCache) {
        if (e.fd < 0) {
            if (unused == nullptr)
                unused = &e;
            continue;
        }
        held++;
        if (e.users == 0 && (idle == nullptr || e.lastUse < idle->lastUse))
            idle = &e;
    }
    FdEntry *slot = unused != nullptr && held < fdCacheCap ? unused : idle;
    if (slot == nullptr)
        return; // every kept descriptor is in use: this one closes as usual
    slot->unlist();
    try {
        slot->lpath = lpath;
    } catch (const std::bad_alloc &) {
        return;
    }
    slot->hash = pathHash(lpath);
    slot->fd = wp->docfd;
    slot->users = 1;
    slot->lastUse = time(nullptr);
    slot->stamp = stamp;
    if (fdCacheSweepId < 0)
        fdCacheSweepId = websSchedCallBack(FD_CACHE_IDLE_MS, fdCacheSweep, nullptr);
    socketSetDescriptorReclaim(fdCacheReclaim); // a connection comes before a kept descriptor
}

// Opens the document; out of descriptors, the unused kept ones go first.
int openDocument(webs_t wp, const char *lpath, const char *path)
{
    if (websPageOpen(wp, lpath, path, O_RDONLY, 0666) >= 0)
        return wp->docfd;
    if ((errno == EMFILE || errno == ENFILE) && fdCacheReclaim() > 0)
        return websPageOpen(wp, lpath, path, O_RDONLY, 0666);
    return -1;
}

// Besides controls, blanks and non-ASCII bytes, what a decoded path must
// have encoded to stand in a URL as that same path.
constexpr char PATH_RESERVED[] = "\"#%<>?\\^`{|}";

// A response header built in place. Its parts are short and bounded (dates,
// the type of at most 63 characters), so it always fits.
struct HeaderText {
    char text[512];
    int len = 0;

    void add(const char *a, const char *b = "", const char *c = "")
    {
        put(a);
        put(b);
        put(c);
    }

    void put(const char *s)
    {
        if (*s == '\0')
            return;
        size_t n = std::strlen(s);
        if (n > sizeof text - static_cast<size_t>(len))
            n = sizeof text - static_cast<size_t>(len);
        std::memcpy(text + len, s, n);
        len += static_cast<int>(n);
    }
};

// The document handler's response header: for a page (REQF_ASP in flags)
// or a file of sbuf's size and time, dated now. Sets the request's byte
// count when the header names a length.
void docHeader(HeaderText &h, webs_t wp, int flags, const websStatType &sbuf, time_t now)
{
    h.add("HTTP/1.0 200 OK\r\n");
    char date[64];
    websStatType at {};
    at.mtime = now;
    if (websDateText(&at, date))
        h.add("Date: ", date, "\r\n");
    h.add("Server: " WEBS_NAME "\r\n");
    long length = 0;
    if (flags & REQF_ASP) {
        // A page a session proved its user for is not kept at all: after
        // log-out the back button must not show it again.
        h.add((wp->flags & REQF_SESSION) ? "Pragma: no-cache\r\nCache-Control: no-store\r\n"
                                         : "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
    } else {
        char modified[64];
        if (websDateText(&sbuf, modified))
            h.add("Last-modified: ", modified, "\r\n");
        length = sbuf.size > INT_MAX ? INT_MAX : static_cast<long>(sbuf.size);
    }
    // A kept connection needs every document's length, an empty one's too.
    if (length != 0 || (!(flags & REQF_ASP) && (wp->keep & KEEP_WANTED))) {
        char digits[16];
        stritoa(static_cast<int>(length), digits, sizeof digits);
        h.add("Content-length: ", digits, "\r\n");
        websSetRequestBytes(wp, static_cast<int>(length));
    }
    h.add("Content-type: ", websGetRequestType(wp), "\r\n");
    if (!(flags & REQF_ASP))
        h.add(websKeepAliveHeader(wp)); // a page's is added with its length
    h.add("\r\n");
}

void sendDocument(webs_t wp, bool later);

void streamDocument(webs_t wp)
{
    websSetRequestSocketHandler(wp, SOCK_EV_WRITE, websDefaultWriteEvent);
    socketSetAnswerKept(wp->sid, (wp->keep & KEEP_WANTED) != 0);
    // The connection is almost always writable already: start now rather
    // than one poll later. What it does not take goes at writable events.
    sendDocument(wp, false);
}

// Answers from a kept document: the header made for this second, type and
// connection line (or the one kept with the entry), and the bytes behind
// it, in one write. Only a queue at its bound leaves a rest; the body's
// rest then comes from the file itself.
void sendCached(webs_t wp, DocEntry &e, int flags, const char *lpath, const char *path)
{
    time_t now = time(nullptr);
    const char *type = websGetRequestType(wp);
    const char *conn = websKeepAliveHeader(wp);
    int size = static_cast<int>(e.reply.size() - e.headLen);
    if (e.headLen == 0 || e.headAt != now || e.headConn != conn ||
        std::strcmp(e.headType.c_str(), type) != 0) {
        HeaderText h;
        websStatType sbuf {};
        sbuf.size = static_cast<unsigned long>(size);
        sbuf.mtime = e.stamp.mtim.tv_sec;
        docHeader(h, wp, flags, sbuf, now);
        try {
            e.reply.replace(0, e.headLen, h.text, static_cast<size_t>(h.len));
            e.headType = type;
        } catch (const std::bad_alloc &) {
            e.drop();
            websPageClose(wp);
            wp->keep &= ~KEEP_WANTED;
            websError(wp, 503, "Insufficient memory");
            return;
        }
        e.headLen = static_cast<size_t>(h.len);
        e.headAt = now;
        e.headConn = conn;
    }
    websSetRequestBytes(wp, size);
    wp->flags |= REQF_HEADERS_SENT;
    websSetTimeMark(wp);
    int head = static_cast<int>(e.headLen);
    int total = (flags & REQF_HEAD) ? head : head + size;
    int n = socketWriteNow(wp->sid, e.reply.data(), total, !(wp->keep & KEEP_WANTED));
    if (n >= 0 && n < head) {
        // The rest of the header goes as any header would, past the bound.
        if (websWriteBlock(wp, e.reply.data() + n, head - n) < 0)
            n = -1;
        else
            n = head;
    }
    if (n < 0 || n >= total) {
        wp->written = n < 0 ? 0 : n - head;
        if (n < 0)
            wp->keep &= ~KEEP_WANTED;
        websDone(wp, 200);
        return;
    }
    wp->written = n - head;
    if (websPageOpen(wp, lpath, path, O_RDONLY, 0666) < 0) {
        wp->keep &= ~KEEP_WANTED;
        websDone(wp, 200);
        return;
    }
    streamDocument(wp);
}

// Streams with pread and write where sendfile cannot be used for the file.
// false on a failure that ends the request.
bool copyDocument(webs_t wp, int bytes, int *written, bool *blocked)
{
    char *buf = static_cast<char *>(balloc(COPY_BLOCK));
    if (buf == nullptr) {
        websError(wp, 200, "Can't get memory");
        return false;
    }
    bool ok = true;
    *blocked = false;
    while (*written < bytes) {
        int want = bytes - *written < COPY_BLOCK ? bytes - *written : COPY_BLOCK;
        ssize_t n;
        do {
            n = pread(wp->docfd, buf, static_cast<size_t>(want), *written);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            *written = bytes;
            break;
        }
        int taken = websWriteDataNonBlock(wp, buf, static_cast<int>(n));
        if (taken < 0) {
            ok = false;
            break;
        }
        *written += taken;
        if (taken < n) {
            *blocked = true; // the rest is read again at the next event
            break;
        }
    }
    bfree(buf);
    return ok;
}

} // namespace

websFileStamp websFileStampOf(const struct stat &st)
{
    websFileStamp s {};
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.mtim = st.st_mtim;
    s.ctim = st.st_ctim;
    return s;
}

bool websFileStampSame(const websFileStamp &s, const struct stat &st)
{
    auto same = [](const timespec &a, const timespec &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return s.dev == st.st_dev && s.ino == st.st_ino && s.mode == st.st_mode &&
           s.size == st.st_size && same(s.mtim, st.st_mtim) && same(s.ctim, st.st_ctim);
}

bool websFileStampSettled(const websFileStamp &s, time_t at)
{
    return s.ctim.tv_sec + 1 < at && s.mtim.tv_sec + 1 < at;
}

void websSetDefaultDir(const char *dir)
{
    char *old = websDefaultDir;
    websDefaultDir = bstrdup(dir);
    bfreeSafe(old);
}

char *websGetDefaultDir()
{
    return websDefaultDir;
}

void websSetDefaultPage(const char *page)
{
    char *old = websDefaultPage;
    websDefaultPage = bstrdup(page);
    bfreeSafe(old);
}

char *websGetDefaultPage()
{
    return websDefaultPage;
}

void websDefaultClose()
{
    bfreeSafe(websDefaultDir);
    bfreeSafe(websDefaultPage);
    websDefaultDir = nullptr;
    websDefaultPage = nullptr;
    for (DocEntry &e : docCache) {
        e = DocEntry {};
    }
    docCacheNext = 0;
    // A descriptor still in use is closed by its last user.
    for (FdEntry &e : fdCache) {
        e.unlist();
        e.lastUse = 0;
    }
    websUnschedCallBack(fdCacheSweepId);
    fdCacheSweepId = -1;
    fdCacheCap = -1;
    socketSetDescriptorReclaim(nullptr);
}

int websValidateUrl(webs_t wp, const char *path)
{
    const char *dir = websGetRequestDir(wp);
    if (*dir == '\0')
        return -1;
    // The path was decoded once when the request was read; it is not
    // decoded again, so "%252e" stays a name. "." and ".." are resolved
    // here too for paths a handler set.
    if (path == wp->path && wp->pathResolved && path[0] == '/') {
        // Resolved when the request was read: its segments are all kept,
        // so the local path is the directory, the path, no trailing "/".
        size_t dirLen = std::strlen(dir), pathLen = std::strlen(path);
        if (path[pathLen - 1] == '/')
            pathLen--;
        char small[1024];
        size_t total = dirLen + pathLen;
        char *lpath = total < sizeof small ? small : static_cast<char *>(balloc(static_cast<int>(total) + 1));
        if (lpath == nullptr)
            return -1;
        std::memcpy(lpath, dir, dirLen);
        std::memcpy(lpath + dirLen, path, pathLen);
        lpath[total] = '\0';
        websSetRequestLpath(wp, lpath);
        if (lpath != small)
            bfree(lpath);
        return 0;
    }
    websPathSegment kept[WEBS_MAX_PATH_SEGMENTS];
    size_t keptLen = 0;
    int nkept = websPathSegments(path, kept, &keptLen, nullptr);
    if (nkept < 0)
        return -1;
    size_t dirLen = std::strlen(dir);
    size_t total = dirLen + keptLen;
    if (nkept == 0 && std::strspn(path, "/") != std::strlen(path))
        return -1;
    char small[1024];
    char *lpath = total < sizeof small ? small : static_cast<char *>(balloc(static_cast<int>(total) + 1));
    if (lpath == nullptr)
        return -1;
    char *op = lpath;
    std::memcpy(op, dir, dirLen);
    op += dirLen;
    for (int i = 0; i < nkept; i++) {
        *op++ = '/';
        std::memcpy(op, kept[i].text, kept[i].len);
        op += kept[i].len;
    }
    *op = '\0';
    websSetRequestLpath(wp, lpath);
    if (lpath != small)
        bfree(lpath);
    return 0;
}

int websDefaultHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                       char *query)
{
    (void)urlPrefix;
    (void)webDir;
    (void)arg;
    (void)query;
    int flags = websGetRequestFlags(wp);
    if (websValidateUrl(wp, path) < 0) {
        websError(wp, 500, "Invalid URL %s", url);
        return 1;
    }
    // A path that goes on past a document's name ("x.asp/", "x.asp/." or a
    // trailing backslash) names a directory or nothing: a document's bytes
    // are served for its own name alone, typed and processed by it.
    size_t pathLen = std::strlen(path);
    char last = pathLen > 0 ? path[pathLen - 1] : '\0';
    bool dirOnly = last == '/' || last == '\\' ||
                   (last == '.' && (pathLen == 1 || path[pathLen - 2] == '/'));
    // Without a page processor a page is a document that cannot be opened:
    // its text is never sent as it stands.
    const websPageFamily *pages = websGetPageFamily();
    if ((flags & REQF_ASP) && !dirOnly && pages == nullptr) {
        websError(wp, 400, "Cannot open URL <b>%s</b>", url);
        return 1;
    }
    char *lpath = websGetRequestLpath(wp);
    size_t llen = std::strlen(lpath);
    if (llen > 0 && (lpath[llen - 1] == '/' || lpath[llen - 1] == '\\'))
        lpath[--llen] = '\0';

    // Opened first: the open document tells whether it is a directory, so
    // a file costs no separate look-up.
    bool isDir = false;
    bool haveStat = false;
    struct stat st {};
    DocEntry *cached = nullptr;
    bool kept = false;
    if (!(flags & REQF_ASP) && !dirOnly) {
        unsigned h = pathHash(lpath, llen); // llen: lpath's length, known here
        cached = docCacheFind(lpath, h, &st);
        kept = cached == nullptr && fdCacheFind(wp, lpath, h, &st) != nullptr;
    }
    // A page with a kept split is played from it: one stat, and no open.
    bool keptPage = false;
    if (cached != nullptr || kept) {
        haveStat = true;
    } else if ((flags & REQF_ASP) && !dirOnly && pages->kept != nullptr && pages->play != nullptr &&
               stat(lpath, &st) == 0 && S_ISREG(st.st_mode) && pages->kept(st)) {
        haveStat = keptPage = true;
    } else if (openDocument(wp, lpath, path) >= 0) {
        haveStat = fstat(wp->docfd, &st) == 0;
        isDir = haveStat && S_ISDIR(st.st_mode);
        if (!isDir && dirOnly) {
            websError(wp, 400, "Cannot open URL <b>%s</b>", url);
            return 1;
        }
        if (haveStat && !isDir && !(flags & REQF_ASP)) {
            if (!(flags & REQF_HEAD) && (cached = docCacheFill(lpath, wp->docfd, st)) != nullptr)
                websPageClose(wp); // sent from the copy
            else
                fdCacheKeep(wp, lpath, st);
        }
    } else {
        // Out of descriptors the document may well exist: say "try again"
        // rather than that it is missing.
        if (errno == EMFILE || errno == ENFILE) {
            websError(wp, 503, "Too many open files");
            return 1;
        }
        isDir = websPageIsDirectory(lpath) != 0;
        if (!isDir) {
            websError(wp, 400, "Cannot open URL <b>%s</b>", url);
            return 1;
        }
    }
    if (isDir) {
        websPageClose(wp);
        char *dirPath = bstrdup(path);
        if (dirPath == nullptr) {
            websError(wp, 503, "Insufficient memory");
            return 1;
        }
        size_t plen = std::strlen(dirPath);
        if (plen > 0 && (dirPath[plen - 1] == '/' || dirPath[plen - 1] == '\\'))
            dirPath[plen - 1] = '\0';
        const char *page = websGetDefaultPage() != nullptr ? websGetDefaultPage() : "";
        // The path is decoded text; the Location header needs it as a URL.
        char *encoded = websUrlEscape(dirPath, PATH_RESERVED);
        bfree(dirPath);
        if (encoded == nullptr) {
            websError(wp, 503, "Insufficient memory");
            return 1;
        }
        char *target = nullptr;
        fmtAlloc(&target, static_cast<int>(std::strlen(encoded) + std::strlen(page)) + 2, "%s/%s",
                 encoded, page);
        bfree(encoded);
        websRedirect(wp, target != nullptr ? target : "/");
        bfreeSafe(target);
        return 1;
    }
    websStatType sbuf {};
    if (haveStat) {
        sbuf.size = static_cast<unsigned long>(st.st_size);
        sbuf.mtime = st.st_mtime;
    } else if (websPageStat(wp, lpath, path, &sbuf) < 0) {
        websError(wp, 400, "Cannot stat page for URL <b>%s</b>", url);
        return 1;
    }
    websStats.localHits++;
    if ((wp->keep & KEEP_HOLD) && !(flags & REQF_ASP)) {
        // A document's length is its file's: it is sent, not held.
        wp->keep &= ~KEEP_HOLD;
        if (wp->heldLen > 0)
            websWriteBlock(wp, wp->held, wp->heldLen);
        wp->heldLen = 0;
    }

    if (cached != nullptr) {
        sendCached(wp, *cached, flags, lpath, path);
        return 1;
    }

    // The header is put together here and queued in one write: the
    // formatter costs more per line than the copying.
    HeaderText h;
    docHeader(h, wp, flags, sbuf, time(nullptr));
    websWriteBlock(wp, h.text, h.len);
    wp->flags |= REQF_HEADERS_SENT;

    if (flags & REQF_HEAD) {
        websDone(wp, 200);
        return 1;
    }
    if (flags & REQF_ASP) {
        // The page may finish the request itself (an error page, a
        // redirect), and a kept connection's record then holds the next.
        unsigned serial = wp->serial;
        int rc = keptPage ? pages->play(wp, lpath, &st) : pages->request(wp, lpath);
        if (rc >= 0 && websStillSame(wp, serial))
            websDone(wp, 200);
        return 1;
    }
    streamDocument(wp);
    return 1;
}

namespace {

// Whether the kept descriptor's file is no longer the version its stamp
// says. Renamed away or deleted, its bytes are as they were and only its
// change time moved; so does a rewrite whose times were put back, which
// leaves the file under its name. The path tells the two apart.
bool keptFileChanged(webs_t wp, const websFileStamp &stamp)
{
    struct stat st {};
    if (fstat(wp->docfd, &st) != 0)
        return true;
    if (websFileStampSame(stamp, st))
        return false;
    if (st.st_size != stamp.size || st.st_mode != stamp.mode ||
        st.st_mtim.tv_sec != stamp.mtim.tv_sec || st.st_mtim.tv_nsec != stamp.mtim.tv_nsec)
        return true;
    struct stat named {};
    const char *lpath = websGetRequestLpath(wp);
    return lpath == nullptr ||
           (stat(lpath, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino);
}

// Sends what the connection takes of the document. A transfer that outlives
// its first event (`later`) reads a file that may have changed meanwhile: a
// kept descriptor's file must still be the version the header announced, or
// the answer ends short with the connection rather than mix old and new
// bytes. A file opened for one request is not checked: its stamp is not
// kept, and it may not have settled.
void sendDocument(webs_t wp, bool later)
{
    websSetTimeMark(wp);
    unsigned serial = wp->serial;
    int bytes = wp->numbytes;
    int written = wp->written;
    bool failed = false;
    if (later) {
        if (const FdEntry *e = fdCacheOf(wp->docfd); e != nullptr && keptFileChanged(wp, e->stamp))
            failed = true;
    }
    while (!failed && written < bytes) {
        off_t offset = written;
        long n = socketSendFile(wp->sid, wp->docfd, &offset, bytes - written);
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            written = bytes; // the file ended early: nothing more to send
            wp->keep &= ~KEEP_WANTED; // fewer bytes than announced: only a close ends it
            break;
        }
        if (errno == EWOULDBLOCK) {
            wp->written = written;
            return; // the rest at the next writable event
        }
        if (errno == EINVAL || errno == ENOSYS) {
            bool blocked = false;
            if (!copyDocument(wp, bytes, &written, &blocked)) {
                failed = true;
                break;
            }
            if (blocked) {
                wp->written = written;
                return;
            }
            continue;
        }
        failed = true; // a read error or a dead connection ends the request
        break;
    }
    if (!websStillSame(wp, serial))
        return; // answered already (no memory for the copy)
    // What is still queued goes out from the loop once the request is done.
    wp->written = written;
    if (failed)
        wp->keep &= ~KEEP_WANTED;
    if (failed || written >= bytes)
        websDone(wp, 200);
}

} // namespace

void websDefaultWriteEvent(webs_t wp)
{
    sendDocument(wp, true);
}

int websPageOpen(webs_t wp, const char *lpath, const char *path, int mode, int perm)
{
    (void)path;
    wp->docfd = open(lpath, mode | O_CLOEXEC, perm);
    return wp->docfd;
}

void websPageClose(webs_t wp)
{
    if (wp->docfd < 0)
        return;
    if (FdEntry *e = fdCacheOf(wp->docfd); e != nullptr) {
        // A kept descriptor: the last user of one out of the table closes it.
        if (e->users > 0)
            e->users--;
        if (e->users == 0 && e->lpath.empty()) {
            close(e->fd);
            e->fd = -1;
        }
    } else {
        close(wp->docfd);
    }
    wp->docfd = -1;
}

int websPageStat(webs_t wp, const char *lpath, const char *path, websStatType *sbuf)
{
    (void)path;
    // The open document is the file itself: no second path lookup.
    struct stat s {};
    if ((wp->docfd >= 0 ? fstat(wp->docfd, &s) : stat(lpath, &s)) < 0)
        return -1;
    sbuf->size = static_cast<unsigned long>(s.st_size);
    sbuf->isDir = S_ISDIR(s.st_mode) ? 1 : 0;
    sbuf->mtime = s.st_mtime;
    return 0;
}

int websPageIsDirectory(const char *lpath)
{
    struct stat s {};
    if (stat(lpath, &s) < 0)
        return 0;
    return S_ISDIR(s.st_mode) ? 1 : 0;
}

int websPageReadData(webs_t wp, char *buf, int nBytes)
{
    ssize_t n;
    do {
        n = read(wp->docfd, buf, static_cast<size_t>(nBytes));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

void websPageSeek(webs_t wp, long offset)
{
    (void)lseek(wp->docfd, offset, SEEK_CUR);
}
