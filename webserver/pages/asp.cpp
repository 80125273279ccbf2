// Server pages: the text outside "<% %>" goes to the client as it stands,
// each block is evaluated where it stands, all blocks of a page in one engine
// instance (so variables set in one block are seen by the next).
//
// A page is read whole and split once into runs of literal text and script
// blocks; the split is kept between requests, keyed on the file's device
// and inode and checked against its size and its modification and change
// times, so a page that did not change costs one fstat and no read. Blocks
// are cut out of the page's buffer in place, so the split never copies text.
// The text ends at its first zero byte: every step of the split works on
// terminated strings.
// The blocks of a kept split also keep their tokens (ejEvalKept) once they
// ran, so a page served from the cache is not lexed again, and with them
// their straight-line statements compiled, which run without the parser.
// Blocks that only write a variable skip the engine (aspDirect_t).
//
// A change can leave both times as they were when it lands within the
// clock's tick of the previous one. A split is therefore trusted only once it
// was made a while after the page's last change; until then every request
// reads the page again.

#include "pages/asp.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

namespace {

sym_fd_t websAspFunctions = -1;
int aspOpenCount = 0;

// Blocks that only show a variable, «write(NAME);» and
// «write(escapeHtml(NAME));», are most blocks of the shipped pages. While
// "write" and "escapeHtml" are the built-ins and the variable is set, such a
// block does exactly this: the value (escaped) goes to the client in one
// write, and the budgets get back all they lent. It is then done here, at
// the cost of a look-up; in every other case (a budget that might run out,
// a missing variable, a replaced function, token tracing, a failing write)
// the engine runs the block as written.
enum aspDirect_t : unsigned char { DIRECT_NONE, DIRECT_WRITE, DIRECT_WRITE_ESCAPED };
constexpr int DIRECT_NAME_MAX = 63;

// One literal run, then the block that follows it (null: none, or empty).
struct aspSegment_t {
    const char *text;
    int len;
    const char *block;
    ejkept_t *tokens;           // the block's tokens, once it ran (kept page)
    aspDirect_t direct;         // the block's shape when it only shows a variable
    unsigned char nameLen;      // the variable: nameLen bytes at name
    unsigned nameSum;           // its symHashSum
    const char *name;
    int blockLen;
};

// A page's text split into segments. The last run has no block; a page
// whose last "<%" has no "%>" ends with the unterminated flag instead.
struct aspSplit_t {
    char *buf;                  // the page's text, blocks terminated in place
    aspSegment_t *segs;
    int nsegs;
    int cap;
    bool unterminated;
    // The cache's part: the file the text was read from.
    websFileStamp stamp;
    timespec made;              // when the text was read
    long lastUse;
    int users;                  // requests playing it now
    bool stale;                 // replaced: freed when the last user ends
};

// Bounds of the cache: a management interface has a handful of pages.
constexpr int ASP_CACHE_ENTRIES = 32;
constexpr off_t ASP_CACHE_PAGE_MAX = 256 * 1024;

aspSplit_t *aspCache[ASP_CACHE_ENTRIES];
long aspUseClock;

void freeSplit(aspSplit_t *sp)
{
    if (sp == nullptr) {
        return;
    }
    bfreeSafe(sp->buf);
    for (int i = 0; i < sp->nsegs; i++) {
        ejFreeKept(sp->segs[i].tokens);
    }
    bfreeSafe(sp->segs);
    bfree(sp);
}

bool addSegment(aspSplit_t *sp, const char *text, int len, const char *block)
{
    if (sp->nsegs == sp->cap) {
        int cap = sp->cap == 0 ? 16 : sp->cap * 2;
        if (cap > INT_MAX / static_cast<int>(sizeof(aspSegment_t))) {
            return false;
        }
        auto *grown = static_cast<aspSegment_t *>(
            brealloc(sp->segs, cap * static_cast<int>(sizeof(aspSegment_t))));
        if (grown == nullptr) {
            return false;
        }
        sp->segs = grown;
        sp->cap = cap;
    }
    sp->segs[sp->nsegs++] = {text, len, block, nullptr, DIRECT_NONE, 0, 0, nullptr, 0};
    return true;
}

// As the lexer reads names, in the "C" locale; its backslash in names is
// left to it.
bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9');
}

// The words the lexer may take for keywords: such a name is left to it.
bool isKeyword(std::string_view w)
{
    for (std::string_view k : {"if", "else", "for", "var", "return"}) {
        if (w == k)
            return true;
    }
    return false;
}

// Marks seg when its block has one of the direct shapes, written tightly
// (no blanks inside; blanks and line ends may follow the ";").
void classifyBlock(aspSegment_t &seg)
{
    std::string_view b(seg.block);
    aspDirect_t shape;
    constexpr std::string_view escaped = "write(escapeHtml(";
    constexpr std::string_view plain = "write(";
    size_t at;
    if (b.starts_with(escaped)) {
        shape = DIRECT_WRITE_ESCAPED;
        at = escaped.size();
    } else if (b.starts_with(plain)) {
        shape = DIRECT_WRITE;
        at = plain.size();
    } else {
        return;
    }
    size_t nameAt = at;
    if (at >= b.size() || !isNameStart(b[at]))
        return;
    while (at < b.size() && isNameChar(b[at]))
        at++;
    std::string_view name = b.substr(nameAt, at - nameAt);
    if (name.size() > DIRECT_NAME_MAX || isKeyword(name))
        return;
    std::string_view close = shape == DIRECT_WRITE_ESCAPED ? "));" : ");";
    if (b.substr(at, close.size()) != close)
        return;
    for (char c : b.substr(at + close.size())) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return;
    }
    seg.direct = shape;
    seg.name = seg.block + nameAt;
    seg.nameLen = static_cast<unsigned char>(name.size());
    char text[DIRECT_NAME_MAX + 1];
    std::memcpy(text, seg.name, name.size());
    text[name.size()] = '\0';
    seg.nameSum = symHashSum(text);
    seg.blockLen = static_cast<int>(b.size());
}

// A backslash directly followed by line ends joins the next line: it and the
// whole run of carriage returns and line feeds after it become one blank.
void joinContinuedLines(char *block)
{
    char *out = block;
    for (const char *in = block; *in != '\0';) {
        if (in[0] == '\\' && (in[1] == '\r' || in[1] == '\n')) {
            *out++ = ' ';
            in++;
            while (*in == '\r' || *in == '\n')
                in++;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// Splits sp->buf into segments; false when memory runs out.
bool splitPage(aspSplit_t *sp)
{
    char *cp = sp->buf;
    while (*cp != '\0') {
        char *start = std::strstr(cp, "<%");
        if (start == nullptr)
            break;
        const char *lit = cp;
        int litLen = static_cast<int>(start - cp);

        char *block = skipWhite(start + 2);
        if (char *attr = strtokcmp(block, "language"); attr != nullptr) {
            if (char *script = strtokcmp(attr, "=javascript"); script != nullptr)
                block = script;
        }
        char *end = std::strstr(block, "%>");
        if (end == nullptr) {
            sp->unterminated = true;
            return addSegment(sp, lit, litLen, nullptr);
        }
        *end = '\0';
        cp = end + 2;

        block = skipWhite(block);
        joinContinuedLines(block);
        if (!addSegment(sp, lit, litLen, *block != '\0' ? block : nullptr))
            return false;
        if (*block != '\0')
            classifyBlock(sp->segs[sp->nsegs - 1]);
    }
    if (*cp != '\0')
        return addSegment(sp, cp, static_cast<int>(std::strlen(cp)), nullptr);
    return true;
}

// The kept split of the file st describes, or null.
aspSplit_t *cachedSplit(const struct stat &st)
{
    for (aspSplit_t *sp : aspCache) {
        if (sp == nullptr || sp->stamp.dev != st.st_dev || sp->stamp.ino != st.st_ino)
            continue;
        // Read within a second of the page's change: a later change may
        // have left the same times.
        if (!websFileStampSame(sp->stamp, st) || !websFileStampSettled(sp->stamp, sp->made.tv_sec))
            return nullptr;
        return sp;
    }
    return nullptr;
}

void releaseSplit(aspSplit_t *sp)
{
    if (--sp->users <= 0 && sp->stale)
        freeSplit(sp);
}

// Keeps sp in the cache in place of an older split of the same file, or of
// the least recently used one. A split still being played is only marked.
void keepSplit(aspSplit_t *sp)
{
    int slot = -1;
    for (int i = 0; i < ASP_CACHE_ENTRIES; i++) {
        aspSplit_t *old = aspCache[i];
        if (old == nullptr) {
            if (slot < 0 || aspCache[slot] != nullptr)
                slot = i;
            continue;
        }
        if (old->stamp.dev == sp->stamp.dev && old->stamp.ino == sp->stamp.ino) {
            slot = i;
            break;
        }
        if (slot < 0 || (aspCache[slot] != nullptr && old->lastUse < aspCache[slot]->lastUse))
            slot = i;
    }
    if (aspCache[slot] != nullptr) {
        aspSplit_t *old = aspCache[slot];
        old->stale = true;
        if (old->users <= 0)
            freeSplit(old);
    }
    aspCache[slot] = sp;
}

void dropCache()
{
    for (aspSplit_t *&sp : aspCache) {
        if (sp != nullptr) {
            sp->stale = true;
            if (sp->users <= 0)
                freeSplit(sp);
            sp = nullptr;
        }
    }
}

// The failing block's error, written into the page, which then ends: what
// follows the block is not sent.
void writeBlockError(webs_t wp, const char *block, const char *errText)
{
    if (errText != nullptr) {
        websWrite(wp, "<h2><b>ASP Error: %s</b></h2>\n", errText);
        websWrite(wp, "<pre>%s</pre>", block);
    } else {
        websWrite(wp, "<h2><b>ASP Error</b></h2>\n%s\n", block);
    }
    websWrite(wp, "</body></html>\n");
}

// The split of the open page: the kept one, or one read now (and kept when
// the page qualifies). Null when the request was answered with an error.
aspSplit_t *loadPage(webs_t wp, const char *lpath, const struct stat *known)
{
    struct stat st {};
    if (known != nullptr) {
        st = *known;
    } else if ((wp->docfd >= 0 ? fstat(wp->docfd, &st) : stat(lpath, &st)) < 0) {
        websError(wp, 200, "Can't stat %s", lpath);
        return nullptr;
    }
    if (aspSplit_t *sp = cachedSplit(st); sp != nullptr) {
        websPageClose(wp);
        sp->lastUse = ++aspUseClock;
        sp->users++;
        return sp;
    }
    // Only stat'ed, and no longer the kept split: read what is there now.
    if (wp->docfd < 0 && known != nullptr) {
        if (websPageOpen(wp, lpath, lpath, O_RDONLY, 0666) < 0 || fstat(wp->docfd, &st) < 0) {
            websError(wp, 200, "Cant read %s", lpath);
            return nullptr;
        }
    }
    // The block allocator counts in int; a page that does not fit is as
    // unservable as one memory cannot hold. (A kept split always fits.)
    if (st.st_size < 0 || st.st_size >= static_cast<off_t>(INT_MAX)) {
        websError(wp, 200, "Can't get memory");
        return nullptr;
    }

    int size = static_cast<int>(st.st_size);
    auto *sp = static_cast<aspSplit_t *>(balloc(sizeof(aspSplit_t)));
    if (sp == nullptr) {
        websError(wp, 200, "Can't get memory");
        return nullptr;
    }
    std::memset(sp, 0, sizeof(*sp));
    sp->buf = static_cast<char *>(balloc(size + 1));
    if (sp->buf == nullptr) {
        freeSplit(sp);
        websError(wp, 200, "Can't get memory");
        return nullptr;
    }
    clock_gettime(CLOCK_REALTIME, &sp->made);
    int got = 0;
    while (got < size) {
        int n = websPageReadData(wp, sp->buf + got, size - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got < size) {
        freeSplit(sp);
        websError(wp, 200, "Cant read %s", lpath);
        return nullptr;
    }
    sp->buf[size] = '\0';
    websPageClose(wp);
    if (!splitPage(sp)) {
        freeSplit(sp);
        websError(wp, 200, "Can't get memory");
        return nullptr;
    }
    sp->stamp = websFileStampOf(st);
    sp->lastUse = ++aspUseClock;
    sp->users = 1;
    if (st.st_size <= ASP_CACHE_PAGE_MAX && aspOpenCount > 0)
        keepSplit(sp);
    else
        sp->stale = true;
    return sp;
}

// Whether "write" and "escapeHtml" are the built-ins, as the table of page
// functions holds them now.
bool builtinsInPlace()
{
    static uint64_t seen;
    static bool inPlace;
    uint64_t stamp = symStamp(websAspFunctions);
    if (stamp != seen) {
        seen = stamp;
        inPlace = symFunctionOf<websAspFunc_t>(symLookup(websAspFunctions, "write")) == websAspWrite &&
                  symFunctionOf<websAspFunc_t>(symLookup(websAspFunctions, "escapeHtml")) ==
                      websAspEscapeHtml;
    }
    return inPlace;
}

// Extra bytes escapeHtml's memory check counts for a character: an entity
// is at most 6 bytes.
constexpr struct entityBound_t {
    unsigned char extra[256];
    constexpr entityBound_t() : extra{}
    {
        for (unsigned char c : {'<', '>', '&', '"', '\''})
            extra[c] = 5;
    }
} entityBound;

// The bytes text's escaped form can take at most.
size_t escapedBound(const char *text)
{
    size_t bound = 0;
    for (const char *p = text; *p != '\0'; p++)
        bound += 1 + entityBound.extra[static_cast<unsigned char>(*p)];
    return bound;
}

// Runs a direct block (see aspDirect_t) when nothing can make it end
// otherwise than by writing its value: true when it is done, false when
// the engine must run it.
bool runDirect(webs_t wp, const aspSegment_t &seg, int eid)
{
    ej_t *ep = ejPtr(eid);
    if (seg.direct == DIRECT_NONE || ep == nullptr || ep->input != nullptr || ep->variableMax != 1 ||
        ep->functions != websAspFunctions || !builtinsInPlace() || traceWanted(9))
        return false;
    char name[DIRECT_NAME_MAX + 1];
    std::memcpy(name, seg.name, seg.nameLen);
    name[seg.nameLen] = '\0';
    char *value = nullptr;
    if (ejGetVarOf(ep, name, seg.nameSum, &value) < 0 || value == nullptr)
        return false;
    size_t len = std::strlen(value);
    // An evaluation spends a step per token read (a re-read included) and
    // one per 8 characters lexed and per 64 bytes copied: this bound is
    // above anything such a block can spend.
    if (ejGetStepLimit() < 4L * (seg.blockLen + 8) + static_cast<long>(len))
        return false;
    int rc;
    if (seg.direct == DIRECT_WRITE) {
        // The argument's copy is what the block holds at most.
        if (!ejMemoryFits(ep, len))
            return false;
        rc = websWriteBlock(wp, value, static_cast<int>(len));
    } else {
        // escapeHtml checks its bound while its argument's copy is held;
        // write's copy of the result is smaller than that bound.
        size_t bound = escapedBound(value);
        if (!ejMemoryFits(ep, len + bound))
            return false;
        if (bound == len) {
            rc = websWriteBlock(wp, value, static_cast<int>(len));
        } else {
            char *escaped = websEscapeHtml(value);
            if (escaped == nullptr)
                return false;
            rc = websWriteBlock(wp, escaped, static_cast<int>(std::strlen(escaped)));
            bfree(escaped);
        }
    }
    // A write fails when the connection has failed (nothing more reaches
    // the peer) or memory ran out: the engine, writing again, fails the
    // same way, or writes it once, and gives a failure its error text.
    return rc >= 0;
}

// Plays the split in instance eid; websAspRequest's result.
int renderPage(webs_t wp, const char *lpath, aspSplit_t *sp, int eid)
{
    unsigned serial = wp->serial;
    for (int i = 0; i < sp->nsegs; i++) {
        aspSegment_t &seg = sp->segs[i];
        websWriteBlock(wp, seg.text, seg.len);
        if (sp->unterminated && i == sp->nsegs - 1) {
            websError(wp, 200, "Unterminated script in %s: \n", lpath);
            return -1;
        }
        if (seg.block == nullptr || runDirect(wp, seg, eid))
            continue;

        char *errText = nullptr;
        // A kept page keeps its blocks' tokens too; a page read for this
        // request alone is lexed as it runs.
        int rc = (sp->stale ? ejEval(eid, seg.block, &errText)
                            : ejEvalKept(eid, seg.block, &seg.tokens, &errText)) != nullptr
                     ? 0
                     : -1;
        // A page function may have finished the request (an error page, a
        // redirect); the record is gone then, or holds the connection's next
        // request, whatever the block's outcome.
        if (!websStillSame(wp, serial)) {
            bfreeSafe(errText);
            return -1;
        }
        if (rc < 0) {
            writeBlockError(wp, seg.block, errText);
            bfreeSafe(errText);
            return 0;
        }
        bfreeSafe(errText);
    }
    return 0;
}

} // namespace

void websAspRegister()
{
    websPageFamilyDefine({websAspOpen, websAspClose, websAspRequest, websAspKept, websAspPlay});
}

int websAspOpen()
{
    if (++aspOpenCount == 1) {
        websAspFunctions = symOpen(128);
        websAspDefine("write", websAspWrite);
        websAspDefine("escapeHtml", websAspEscapeHtml);
    }
    return 0;
}

void websAspClose()
{
    if (--aspOpenCount <= 0) {
        if (websAspFunctions != -1) {
            symClose(websAspFunctions);
            websAspFunctions = -1;
        }
        dropCache();
        aspOpenCount = 0;
    }
}

int websAspDefine(const char *name, websAspFunc_t fn)
{
    if (websAspFunctions == -1)
        return -1;
    return ejSetGlobalFunctionDirect(websAspFunctions, name, fn);
}

bool websAspKept(const struct stat &st)
{
    return cachedSplit(st) != nullptr;
}

int websAspRequest(webs_t wp, const char *lpath)
{
    return websAspPlay(wp, lpath, nullptr);
}

int websAspPlay(webs_t wp, const char *lpath, const struct stat *st)
{
    // The document handler has sent the status line and headers; an error
    // answered from here adds only its text.
    wp->flags |= REQF_HEADERS_SENT;

    aspSplit_t *sp = nullptr;
    int rc = -1;
    unsigned serial = wp->serial;
    websEnsureVars(wp); // the engine's variables are the request's
    int eid = ejOpenEngine(wp->cgiVars, websAspFunctions);
    if (eid < 0) {
        websError(wp, 200, "Can't create Calvarin engine");
    } else {
        ejSetUserHandle(eid, reinterpret_cast<intptr_t>(wp));
        if ((sp = loadPage(wp, lpath, st)) != nullptr)
            rc = renderPage(wp, lpath, sp, eid);
    }

    if (websStillSame(wp, serial))
        websPageClose(wp);
    if (eid >= 0)
        ejCloseEngine(eid);
    if (sp != nullptr)
        releaseSplit(sp);
    return rc;
}

int websAspWrite(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    for (int i = 0; i < argc; i++) {
        if (i > 0 && websWriteBlock(wp, " ", 1) < 0)
            return -1;
        int len = static_cast<int>(std::strlen(argv[i]));
        if (websWriteBlock(wp, argv[i], len) < 0)
            return -1;
    }
    return 0;
}

int websAspEscapeHtml(int eid, intptr_t handle, int argc, char **argv)
{
    (void)handle;
    const char *text = argc > 0 ? argv[0] : "";
    // The escaped text is a value in the making: it must fit in the page's
    // memory budget before it is made. An entity is at most 6 bytes.
    size_t bound = escapedBound(text);
    if (ej_t *ep = ejPtr(eid); ep != nullptr && !ejMemoryFits(ep, bound)) {
        ejMemoryError(ep);
        return -1;
    }
    char *escaped = websEscapeHtml(text);
    if (escaped == nullptr) {
        if (ej_t *ep = ejPtr(eid); ep != nullptr)
            ejError(ep, "escapeHtml: out of memory");
        return -1;
    }
    ejSetResultOwned(eid, escaped);
    return 0;
}

char *strtokcmp(char *s, const char *w)
{
    s = skipWhite(s);
    if (s == nullptr)
        return nullptr;
    size_t len = std::strlen(w);
    for (size_t i = 0; i < len; i++) {
        // A shorter s fails here at its terminator, never reading past it.
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(w[i])))
            return nullptr;
    }
    return s + len;
}

char *skipWhite(char *s)
{
    if (s == nullptr)
        return nullptr;
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s)))
        s++;
    return s;
}
