// The audit trail: who logged in or out, failed, was locked out, whose
// session ended, and who changed which user, group or limit, from where,
// when, and with what result.
//
// Each record is kept in a ring of the last WEBS_AUDIT_RING records in
// memory (for the audit page) and handed to the sink the program set (the
// agent's: the system log with facility authpriv when detached, standard
// error in the foreground). A record follows the log rule: it never holds
// a password, a token or any other credential, and the text a client sent
// (a user name, a URL) is escaped as every log line's is.
#pragma once

#include <ctime>

constexpr int WEBS_AUDIT_RING = 512;

struct websAuditRecord {
    long seq;          // 1 for the first record of the process, and counting
    time_t when;
    char user[80];     // escaped; "-" when none is known
    char address[64];  // the client's address; "-" when none
    char action[48];   // "login", "logout", "login failed", "locked out", "user added", ...
    char detail[200];  // what changed, escaped; never a secret
    char result[64];   // "ok", or why not
};

// Records one event. user, detail and result may be client text (they are
// escaped here); address is the request record's; null counts as "-".
void websAudit(const char *user, const char *address, const char *action, const char *detail,
               const char *result);
// The sink of each record as one line (without a line end); null: none.
typedef void (*websAuditSink_t)(const char *line);
void websAuditSetSink(websAuditSink_t sink);
// The records kept, newest first: calls fn for each, at most max of them.
void websAuditEach(void (*fn)(const websAuditRecord &rec, void *ctx), void *ctx, int max);
// How many records were made since start (the ring keeps the last 512).
long websAuditCount();
// The line a record is logged as: "audit: user=... address=... ...".
void websAuditLine(const websAuditRecord &rec, char *buf, int size);
