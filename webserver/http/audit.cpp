// The audit trail's ring and its sink. The ring is fixed: 512 records of a
// few hundred bytes, written in place, so recording costs no allocation.

#include "http/audit.h"

#include <cstring>

#include "runtime/uoxa.h"

namespace {

// Turns each event into a record in the slot the running count selects, then hands it as one line
// to the sink, if set. Walking the trail counts back from that same total.
websAuditRecord ring[WEBS_AUDIT_RING];
long made = 0;
websAuditSink_t sink = nullptr;

void put(char *dst, int size, const char *text)
{
    if (text == nullptr || *text == '\0') {
        fmtStatic(dst, size, "-");
        return;
    }
    errEscape(dst, size, text);
}

} // namespace

void websAudit(const char *user, const char *address, const char *action, const char *detail,
               const char *result)
{
    websAuditRecord &r = ring[made % WEBS_AUDIT_RING];
    std::memset(&r, 0, sizeof r);
    // The slot was picked before this increment, so record n sits at (n - 1) % 512: record 513
    // overwrites record 1.
    r.seq = ++made;
    r.when = time(nullptr);
    put(r.user, sizeof r.user, user);
    put(r.address, sizeof r.address, address);
    put(r.action, sizeof r.action, action);
    put(r.detail, sizeof r.detail, detail);
    put(r.result, sizeof r.result, result);
    if (sink != nullptr) {
        // Full fields total at most 451 characters, leaving room for the labels; the text lives
        // only until the sink returns.
        char line[640];
        websAuditLine(r, line, sizeof line);
        sink(line);
    }
}

void websAuditLine(const websAuditRecord &r, char *buf, int size)
{
    fmtStatic(buf, size, "audit: %s user=%s address=%s detail=%s result=%s", r.action, r.user,
              r.address, r.detail, r.result);
}

void websAuditSetSink(websAuditSink_t s)
{
    sink = s;
}

void websAuditEach(void (*fn)(const websAuditRecord &rec, void *ctx), void *ctx, int max)
{
    // With 600 made, oldest is 88: the walk covers 600 down to 89, the 512 still held.
    long oldest = made > WEBS_AUDIT_RING ? made - WEBS_AUDIT_RING : 0;
    for (long seq = made; seq > oldest && max > 0; seq--, max--)
        fn(ring[(seq - 1) % WEBS_AUDIT_RING], ctx);
}

long websAuditCount()
{
    return made;
}
