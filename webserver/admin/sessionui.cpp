// Sessions from the browser: the log-in and log-out forms, the change of
// one's own password, the user-management tables with their actions, and
// the audit page's table.
//
// Log-in and log-out need no access limit (they prove or end a session,
// never use one), but keep POST only and the Origin check; every other
// form here is closed, like the user-management forms, until a Basic or
// Digest limit covers it. Every change is recorded in the audit trail,
// never with a password in it.
//
// Not here: the session store (http/session.cpp), the cookie's check (the
// security handler), the older user-management forms (umui.cpp).

#include "admin/umui.h"

#include <cstdlib>
#include <cstring>

#include "http/audit.h"
#include "admin/escaped.h"
#include "http/session.h"
#include "pages/asp.h"
#include "pages/form.h"
#include "users/um.h"

namespace {

// Compared with strlen, so it counts bytes. The refusal text in formChangePassword spells the
// number out, and the two must change together.
constexpr int MIN_PASSWORD = 8;

// The empty default makes a missing field read like an empty one, so the forms can pass the result
// to strcmp and strlen without a null test.
const char *var(webs_t wp, const char *name)
{
    return websGetVar(wp, name, "");
}

// POST only, from a page of this server: the rule of every changing form.
bool postedHere(webs_t wp)
{
    // Each refusal here sends its own complete answer, so a caller that gets false must return
    // without writing anything more.
    if (!(websGetRequestFlags(wp) & REQF_POST)) {
        websError(wp, 405, "This form changes users only when posted; a GET changes nothing.");
        return false;
    }
    // A post that carries neither an Origin nor a Referer passes this check, which is how
    // command-line tools can use the forms.
    if (!umFormSameOrigin(wp)) {
        websError(wp, 403, "This form takes posts only from pages of this server.");
        return false;
    }
    return true;
}

// The bare answer page of a form, its result marked for the page's script
// (and its style) to tell a refusal from a success.
void answer(webs_t wp, bool ok, const char *fmt, const char *a = "", const char *b = "")
{
    // The HTTP status is 200 for a refusal as well, so data-result is the one machine-readable
    // sign of how the form went.
    websHeader(wp);
    websWrite(wp, "<body><h2 data-result=\"%s\">", ok ? "ok" : "error");
    // fmt is used as a format, so it must be fixed text with at most two %s. Nothing is escaped
    // here: callers pass names through Escaped first.
    websWrite(wp, fmt, a, b);
    websWrite(wp, "</h2></body>");
    websFooter(wp);
    websDone(wp, 200);
}

// The session the request's cookie names, when it is live.
bool requestSession(webs_t wp, websSessionInfo *info)
{
    // One byte more than the token for the terminating null.
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    if (!websSessionCookie(wp, token))
        return false;
    // Only Live counts. A result of any other kind is treated the same as having no cookie at all.
    bool live = websSessionFind(token, websRequestIsSecure(wp) != 0, time(nullptr), info) ==
                websSessionResult::Live;
    // The token alone is enough to use the session. A plain memset on a buffer about to go out of
    // scope may be optimised away; explicit_bzero is not.
    explicit_bzero(token, sizeof token);
    return live;
}

// Builds the Set-Cookie value for both log-in and log-out. With clear set, Max-Age=0 makes the
// browser drop the cookie at once; without it no lifetime is given, so the cookie lasts as long as
// the browser's own session. Name and Path must be the same in both cases, or the log-out would
// leave the old cookie in place. Secure is added only for a request that came over TLS, because a
// browser would not send such a cookie back over plain HTTP.
void cookieLine(webs_t wp, const char *value, bool clear, char *buf, int size)
{
    fmtStatic(buf, size, "%s=%s; Path=/; HttpOnly; SameSite=Strict%s%s", WEBS_SESSION_COOKIE,
              value, clear ? "; Max-Age=0" : "", websRequestIsSecure(wp) ? "; Secure" : "");
}

// "/login.asp?error=WHY" with the fields to fill again, each encoded.
void backToLogin(webs_t wp, const char *why, int wait, const char *user, const char *next,
                 const char *cookie)
{
    // Unescaped, an & or # in a name would end its field early and spill the rest into the next
    // one.
    char *euser = websUrlEscape(user != nullptr ? user : "", "&=?#%+;\"'<>");
    char *enext = websUrlEscape(next != nullptr ? next : "", "&=?#%+;\"'<>");
    char *location = nullptr;
    // why goes in unencoded, so it must be one of the fixed words aspLoginMessage knows. A failed
    // escape leaves its field empty, and a failed format falls back to the bare log-in page, so
    // the browser is redirected either way.
    fmtAlloc(&location, 4096, "/login.asp?error=%s&wait=%d&user=%s&next=%s", why, wait,
             euser != nullptr ? euser : "", enext != nullptr ? enext : "");
    websSeeOther(wp, location != nullptr ? location : "/login.asp", cookie);
    // websSeeOther has been given the location, so the strings are released only after it returns.
    bfreeSafe(location);
    bfreeSafe(euser);
    bfreeSafe(enext);
}

// ---- Log-in and log-out ----------------------------------------------------------

void formLogin(webs_t wp, char *path, char *query)
{
    (void)path;
    (void)query;
    if (!postedHere(wp))
        return;
    const char *user = var(wp, "user");
    const char *pass = var(wp, "password");
    const char *next = var(wp, "next");
    int wait = 0;
    // wait is used only with LockedOut. Whatever is not returned on below goes on to create a
    // session, so a new refusing result needs a branch of its own here.
    websLoginResult r = websCheckLogin(wp, user, pass, &wait);
    // The user name and next travel back in the redirect so the form can be filled again; the
    // password is left out of it.
    if (r == websLoginResult::Missing) {
        backToLogin(wp, "missing", 0, user, next, nullptr);
        return;
    }
    if (r == websLoginResult::LockedOut) {
        backToLogin(wp, "locked", wait, user, next, nullptr);
        return;
    }
    if (r == websLoginResult::Wrong) {
        backToLogin(wp, "wrong", 0, user, next, nullptr);
        return;
    }
    char token[WEBS_SESSION_TOKEN_LEN + 1];
    int id = websSessionCreate(user, wp->ipaddr, websRequestIsSecure(wp) != 0, time(nullptr),
                               token);
    // A negative id means no session was made even though the password was right, so this is
    // recorded here and shown as "failed" rather than "wrong".
    if (id < 0) {
        websAudit(user, wp->ipaddr, "login", "log-in form", "no session could be made");
        backToLogin(wp, "failed", 0, user, next, nullptr);
        return;
    }
    char detail[64];
    // The trail names the session by its number, for example "session 7 over TLS", and never by
    // its token.
    fmtStatic(detail, sizeof detail, "session %d%s", id, websRequestIsSecure(wp) ? " over TLS" : "");
    websAudit(user, wp->ipaddr, "login", detail, "ok");
    char cookie[160];
    cookieLine(wp, token, false, cookie, sizeof cookie);
    // From here the cookie line holds the only copy this function still needs. That buffer
    // contains the token too, so it is wiped in turn once the redirect has used it.
    explicit_bzero(token, sizeof token);
    // next is request text. Without the local-path test, a crafted log-in link could send the user
    // on to another site after a successful log-in.
    websSeeOther(wp, websLocalPath(next) ? next : "/home.asp", cookie);
    explicit_bzero(cookie, sizeof cookie);
}

// Logging out works without a live session too: the cookie is still cleared and the browser still
// goes to the log-in page, but then there is no session to end and nothing is recorded.
void formLogout(webs_t wp, char *path, char *query)
{
    (void)path;
    (void)query;
    if (!postedHere(wp))
        return;
    websSessionInfo info {};
    if (requestSession(wp, &info)) {
        websSessionEndId(info.id);
        char detail[32];
        fmtStatic(detail, sizeof detail, "session %d", info.id);
        websAudit(info.user, wp->ipaddr, "logout", detail, "ok");
    }
    char cookie[160];
    cookieLine(wp, "", true, cookie, sizeof cookie);
    // "out" is looked up by aspLoginMessage like the error codes, but its row there is marked as a
    // success.
    websSeeOther(wp, "/login.asp?error=out", cookie);
}

// ---- One's own password --------------------------------------------------------------

void formChangePassword(webs_t wp, char *path, char *query)
{
    (void)query;
    // path is the form's name, from which the "/goform/NAME" URL is built to look for a protecting
    // limit. On false the refusal has already been sent.
    if (!umFormAllowed(wp, path, true))
        return;
    // The account comes from the verified request and not from a posted field, so the form cannot
    // be aimed at another user. It is null when nobody was verified, which is tested before the
    // name is used.
    const char *user = websGetRequestAuthUser(wp);
    const char *old = var(wp, "old");
    const char *pass = var(wp, "password");
    int wait = 0;
    if (user == nullptr) {
        answer(wp, false, "Log in to change your password.");
        return;
    }
    Escaped euser(user);
    // The new password is checked before the old one is tried, so a mistyped confirmation or a
    // short password does not use up a log-in attempt.
    if (std::strcmp(pass, var(wp, "passconf")) != 0) {
        answer(wp, false, "The new password and its confirmation do not match.");
        return;
    }
    if (std::strlen(pass) < MIN_PASSWORD) {
        answer(wp, false, "The new password must have at least 8 characters.");
        return;
    }
    // This is the same check the log-in form uses, so a lockout holds here as well and the form
    // gives no way round it for guessing the old password.
    websLoginResult r = websCheckLogin(wp, user, old, &wait, "password form");
    if (r == websLoginResult::LockedOut) {
        answer(wp, false, "%s", websLockoutText(wait));
        return;
    }
    if (r != websLoginResult::Ok) {
        answer(wp, false, "The old password is wrong.");
        return;
    }
    // The session that makes the change stays (found before the change,
    // which would end it); every other one of the user ends, as a new
    // password is meant to end them.
    websSessionInfo info {};
    // 0 stands for no session to keep, as when the request was verified by Basic or Digest
    // credentials and carries no live cookie. All sessions of the user then end.
    int keep = requestSession(wp, &info) ? info.id : 0;
    if (umSetUserPassword(user, pass) != UMR_OK) {
        websAudit(user, wp->ipaddr, "password changed", "own password", "refused");
        answer(wp, false, "Unable to change the password: the new one is not valid.");
        return;
    }
    // Reached only after the new password was accepted; a refused one returns above without
    // touching a session.
    if (keep != 0)
        websSessionKeep(keep);
    websSessionEndUser(user, keep);
    // The wait for the data file is bounded, so a save can fail while the change itself stands;
    // nothing is rolled back. The trail then says "ok, not saved", and the page is marked as an
    // error so that the user sees something is left to do.
    int saved = umCommitChecked(DB_SAVE_WAIT_MS);
    websAudit(user, wp->ipaddr, "password changed", "own password",
              saved == 0 ? "ok, saved" : "ok, not saved");
    if (saved == 0)
        answer(wp, true, "Password of \"%s\" was changed and saved.", euser.get());
    else
        answer(wp, false, "Password of \"%s\" was changed but could not be saved; save the "
                          "user configuration.", euser.get());
}

// ---- Actions of the users table ----------------------------------------------------------

void formSetUserEnabled(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!umFormAllowed(wp, path, true))
        return;
    const char *user = var(wp, "user");
    // Anything but "1" means disable, a missing field included.
    bool enable = std::strcmp(var(wp, "enabled"), "1") == 0;
    Escaped euser(user);
    const char *who = websGetRequestAuthUser(wp);
    if (!umUserExists(user)) {
        // The trail gets the name as posted, since auditRow escapes it on display; the escaped
        // copy is for the answer page only. who is the one acting, user the one acted on.
        websAudit(who, wp->ipaddr, enable ? "user enabled" : "user disabled", user, "no such user");
        answer(wp, false, "ERROR: User \"%s\" not found", euser.get());
        return;
    }
    if (umSetUserEnabled(user, enable ? 1 : 0) != UMR_OK) {
        websAudit(who, wp->ipaddr, enable ? "user enabled" : "user disabled", user, "failed");
        answer(wp, false, "ERROR: Unable to change user \"%s\".", euser.get());
        return;
    }
    // Without this a disabled user could go on working in a session already open. The 0 spares
    // none, not even the caller's own when they disable themselves.
    if (!enable)
        websSessionEndUser(user, 0);
    websAudit(who, wp->ipaddr, enable ? "user enabled" : "user disabled", user, "ok");
    // Both formats take one %s, so they can share the argument.
    answer(wp, true, enable ? "User \"%s\" was enabled." : "User \"%s\" was disabled.",
           euser.get());
}

void formSetUserGroup(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!umFormAllowed(wp, path, true))
        return;
    const char *user = var(wp, "user");
    const char *group = var(wp, "group");
    Escaped euser(user), egroup(group);
    const char *who = websGetRequestAuthUser(wp);
    char detail[160];
    // Built before the checks so that refused attempts are recorded with the same detail as
    // successful ones.
    fmtStatic(detail, sizeof detail, "%s to group %s", user, group);
    if (!umUserExists(user)) {
        websAudit(who, wp->ipaddr, "user group changed", detail, "no such user");
        answer(wp, false, "ERROR: User \"%s\" not found", euser.get());
        return;
    }
    // An empty group is valid and skips the lookup: it is what the [NONE] option of groupOptions
    // posts, to leave the user without a group.
    if (*group != '\0' && !umGroupExists(group)) {
        websAudit(who, wp->ipaddr, "user group changed", detail, "no such group");
        answer(wp, false, "ERROR: Group \"%s\" not found", egroup.get());
        return;
    }
    if (umSetUserGroup(user, group) != UMR_OK) {
        websAudit(who, wp->ipaddr, "user group changed", detail, "failed");
        answer(wp, false, "ERROR: Unable to change user \"%s\".", euser.get());
        return;
    }
    websAudit(who, wp->ipaddr, "user group changed", detail, "ok");
    answer(wp, true, "User \"%s\" is now in group \"%s\".", euser.get(), egroup.get());
}

void formResetPassword(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!umFormAllowed(wp, path, true))
        return;
    const char *user = var(wp, "user");
    const char *pass = var(wp, "password");
    Escaped euser(user);
    const char *who = websGetRequestAuthUser(wp);
    if (!umUserExists(user)) {
        websAudit(who, wp->ipaddr, "password reset", user, "no such user");
        answer(wp, false, "ERROR: User \"%s\" not found", euser.get());
        return;
    }
    // A mismatch is answered without an audit record, as no change has been attempted yet.
    if (std::strcmp(pass, var(wp, "passconf")) != 0) {
        answer(wp, false, "Confirmation Password did not match.");
        return;
    }
    // A reset is not the user's own change: every session of theirs ends,
    // but the administrator's own when they reset themselves.
    websSessionInfo info {};
    // The tests run left to right: who must be non-null before strcmp, and the cookie is looked up
    // only when the names are equal. If "admin" resets "ann", keep is 0 and all of ann's sessions
    // end; if "admin" resets "admin", the session in use is kept. It is found before the password
    // changes, as in formChangePassword.
    int keep = who != nullptr && std::strcmp(who, user) == 0 && requestSession(wp, &info) ? info.id : 0;
    if (umSetUserPassword(user, pass) != UMR_OK) {
        websAudit(who, wp->ipaddr, "password reset", user, "invalid password");
        answer(wp, false, "Unable to reset the password of \"%s\".  Invalid password.",
               euser.get());
        return;
    }
    if (keep != 0)
        websSessionKeep(keep);
    websSessionEndUser(user, keep);
    websAudit(who, wp->ipaddr, "password reset", user, "ok");
    answer(wp, true, "Password of \"%s\" was reset.", euser.get());
}

// ---- Page functions ------------------------------------------------------------------------

webs_t request(intptr_t handle)
{
    // Page functions receive the request as an integer; this turns it back into the pointer.
    return reinterpret_cast<webs_t>(handle);
}

// "currentUser": the verified user's name, escaped; "" when none.
int aspCurrentUser(int, intptr_t handle, int, char **)
{
    webs_t wp = request(handle);
    // With no verified user the name is null, which Escaped turns into an empty string.
    Escaped e(websGetRequestAuthUser(wp));
    return websWrite(wp, "%s", e.get());
}

// "loginMessage": what the last log-in or log-out said, by its fixed code.
int aspLoginMessage(int, intptr_t handle, int, char **)
{
    webs_t wp = request(handle);
    const char *why = var(wp, "error");
    // Handled apart from the table because its text depends on the waiting time.
    if (std::strcmp(why, "locked") == 0) {
        // wait comes from the URL and can be anything. Text that is no number reads as 0, and 0 or
        // less is shown as 1, so "wait=abc" gives the message for 1.
        int wait = static_cast<int>(std::strtol(var(wp, "wait"), nullptr, 10));
        return websWrite(wp, "<p class=\"output error\" role=\"alert\">%s.</p>",
                         websLockoutText(wait > 0 ? wait : 1));
    }
    // The codes must match the words passed to backToLogin and the "out" of formLogout. The code
    // from the URL only selects a row and is not printed itself, so a link cannot put its own
    // words on the log-in page.
    static constexpr struct {
        const char *code, *cls, *text;
    } messages[] = {
        {"wrong", "error", "Wrong user name or password."},
        {"missing", "error", "Enter your user name and password."},
        {"failed", "error", "The log-in could not be completed; try again."},
        {"out", "ok", "You have logged out."},
    };
    for (const auto &m : messages) {
        if (std::strcmp(why, m.code) == 0)
            return websWrite(wp, "<p class=\"output %s\" role=\"%s\">%s</p>", m.cls,
                             std::strcmp(m.cls, "error") == 0 ? "alert" : "status", m.text);
    }
    // With an unknown code or none, as on a first visit, the page shows no message.
    return 0;
}

// "loginField": the escaped value of the field named by the argument
// ("user", or "next" when it is a local path).
int aspLoginField(int eid, intptr_t handle, int argc, char **argv)
{
    webs_t wp = request(handle);
    (void)eid;
    if (argc < 1 || argv[0] == nullptr)
        return 0;
    const char *value = var(wp, argv[0]);
    // Replaces a foreign target before it reaches the form. formLogin tests next again, because
    // what is posted need not be what was shown here.
    if (std::strcmp(argv[0], "next") == 0 && !websLocalPath(value))
        value = "/home.asp";
    Escaped e(value);
    return websWrite(wp, "%s", e.get());
}

// Writes the options of the group selection in a user's row. The empty value of [NONE] is what
// formSetUserGroup takes as no group. When selected is null or names no stored group, no option is
// marked and the browser shows [NONE], the first one.
void groupOptions(webs_t wp, const char *selected)
{
    websWrite(wp, "<option value=\"\">[NONE]</option>");
    for (char *g = umGetFirstGroup(); g != nullptr; g = umGetNextGroup(g)) {
        Escaped eg(g);
        // The comparison uses the raw names; the escaped copy would fail to match for a group with
        // an & in its name.
        websWrite(wp, "<option value=\"%s\"%s>%s</option>", eg.get(),
                  selected != nullptr && std::strcmp(g, selected) == 0 ? " selected" : "",
                  eg.get());
    }
}

// "UserTable": one row per user with its group, whether enabled, and the
// actions on it.
int aspUserTable(int, intptr_t handle, int, char **)
{
    webs_t wp = request(handle);
    websWrite(wp, "<table class=\"um-table\" data-um-table=\"users\" aria-labelledby=\"user-table\">"
                  "<thead><tr><th scope=\"col\">User</th><th scope=\"col\">Group</th>"
                  "<th scope=\"col\">Enabled</th><th scope=\"col\">Actions</th></tr></thead><tbody>");
    for (char *u = umGetFirstUser(); u != nullptr; u = umGetNextUser(u)) {
        Escaped eu(u);
        // May be null or empty for a user without a group; both Escaped and groupOptions accept
        // that.
        const char *group = umGetUserGroup(u);
        Escaped eg(group);
        bool enabled = umGetUserEnabled(u) != 0;
        websWrite(wp, "<tr data-user=\"%s\"><th scope=\"row\">%s</th><td>%s</td><td>%s</td><td>",
                  eu.get(), eu.get(), eg.get(), enabled ? "yes" : "no");
        // The hidden "enabled" field carries the state wanted, not the present one: the row of an
        // enabled user posts 0 and its button says Disable.
        websWrite(wp, "<form method=\"post\" action=\"/goform/SetUserEnabled\" data-um "
                      "data-um-action=\"%s\" class=\"inline\">"
                      "<input type=\"hidden\" name=\"user\" value=\"%s\">"
                      "<input type=\"hidden\" name=\"enabled\" value=\"%d\">"
                      "<button type=\"submit\">%s</button>"
                      "<span class=\"output\" role=\"status\" hidden></span></form>",
                  enabled ? "disable" : "enable", eu.get(), enabled ? 0 : 1,
                  enabled ? "Disable" : "Enable");
        websWrite(wp, "<form method=\"post\" action=\"/goform/SetUserGroup\" data-um "
                      "data-um-action=\"group\" class=\"inline\">"
                      "<input type=\"hidden\" name=\"user\" value=\"%s\">"
                      "<label>Group <select name=\"group\">", eu.get());
        groupOptions(wp, group);
        websWrite(wp, "</select></label><button type=\"submit\">Change group</button>"
                      "<span class=\"output\" role=\"status\" hidden></span></form>");
        // The field names are those formResetPassword reads. The required attributes only help in
        // the browser; the form handler still does its own checks on what arrives.
        websWrite(wp, "<form method=\"post\" action=\"/goform/ResetPassword\" data-um "
                      "data-um-action=\"reset\" class=\"inline\">"
                      "<input type=\"hidden\" name=\"user\" value=\"%s\">"
                      "<label>New password <input type=\"password\" name=\"password\" "
                      "autocomplete=\"new-password\" required></label>"
                      "<label>Again <input type=\"password\" name=\"passconf\" "
                      "autocomplete=\"new-password\" required></label>"
                      "<button type=\"submit\">Reset password</button>"
                      "<span class=\"output\" role=\"status\" hidden></span></form>",
                  eu.get());
        websWrite(wp, "</td></tr>\n");
    }
    return websWrite(wp, "</tbody></table>");
}

// Returns fixed text that needs no escaping. Values outside the four named methods get the default
// wording.
const char *methodName(accessMeth_t am)
{
    switch (am) {
    case AM_NONE:
        return "no access";
    case AM_FULL:
        return "full access";
    case AM_BASIC:
        return "Basic";
    case AM_DIGEST:
        return "Digest";
    default:
        return "(none: the group's)";
    }
}

// "GroupTable": each group's method, privileges and whether enabled.
int aspGroupTable(int, intptr_t handle, int, char **)
{
    webs_t wp = request(handle);
    websWrite(wp, "<table class=\"um-table\" data-um-table=\"groups\" aria-labelledby=\"group-table\">"
                  "<thead><tr><th scope=\"col\">Group</th><th scope=\"col\">Method</th>"
                  "<th scope=\"col\">Privileges</th><th scope=\"col\">Enabled</th></tr></thead><tbody>");
    for (char *g = umGetFirstGroup(); g != nullptr; g = umGetNextGroup(g)) {
        Escaped eg(g);
        short p = umGetGroupPrivilege(g);
        char privs[64];
        // Each set bit adds its word and a blank, so read plus administrate gives "read
        // administrate " and 0 gives "none". All three together take 26 characters, well within
        // the buffer; a longer list of privileges needs a new count.
        fmtStatic(privs, sizeof privs, "%s%s%s%s", (p & PRIVILEGE_READ) ? "read " : "",
                  (p & PRIVILEGE_EXECUTE) ? "execute " : "",
                  (p & PRIVILEGE_ADMINISTRATE) ? "administrate " : "", p == 0 ? "none" : "");
        websWrite(wp, "<tr><th scope=\"row\">%s</th><td>%s</td><td>%s</td><td>%s</td></tr>\n",
                  eg.get(), methodName(umGetGroupAccessMethod(g)), privs,
                  umGetGroupEnabled(g) ? "yes" : "no");
    }
    return websWrite(wp, "</tbody></table>");
}

// "LimitTable": each access limit's URL, method and group.
int aspLimitTable(int, intptr_t handle, int, char **)
{
    webs_t wp = request(handle);
    websWrite(wp, "<table class=\"um-table\" data-um-table=\"limits\" aria-labelledby=\"limit-table\">"
                  "<thead><tr><th scope=\"col\">URL</th><th scope=\"col\">Method</th>"
                  "<th scope=\"col\">Group</th></tr></thead><tbody>");
    for (char *l = umGetFirstAccessLimit(); l != nullptr; l = umGetNextAccessLimit(l)) {
        Escaped el(l);
        const char *group = umGetAccessLimitGroup(l);
        // A limit without a group is spelled out, as an empty cell would not tell the reader that
        // any user passes.
        Escaped eg(group != nullptr && *group != '\0' ? group : "(any user)");
        accessMeth_t am = umGetAccessLimitMethod(l);
        websWrite(wp, "<tr><th scope=\"row\"><code>%s</code></th><td>%s</td><td>%s</td></tr>\n",
                  el.get(), methodName(am), eg.get());
    }
    return websWrite(wp, "</tbody></table>");
}

// Called by websAuditEach for each record; ctx is the request that aspAuditTable passed along.
void auditRow(const websAuditRecord &r, void *ctx)
{
    webs_t wp = static_cast<webs_t>(ctx);
    char when[32] = "";
    tm t {};
    // If the time cannot be converted, when stays empty and the row is still written with a blank
    // time. The fixed "UTC" holds because gmtime_r does not apply the local zone.
    if (gmtime_r(&r.when, &t) != nullptr)
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &t);
    // Records can hold request text, such as the unknown user name of a refused change, so every
    // text field is escaped here.
    Escaped eu(r.user), ea(r.address), ec(r.action), ed(r.detail), er(r.result);
    websWrite(wp, "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
              when, eu.get(), ea.get(), ec.get(), ed.get(), er.get());
}

// "AuditTable": the audit ring, newest first.
int aspAuditTable(int, intptr_t handle, int, char **)
{
    webs_t wp = request(handle);
    websWrite(wp, "<p>%ld records since the agent started; the last %d are kept.</p>",
              websAuditCount(), WEBS_AUDIT_RING);
    websWrite(wp, "<table class=\"um-table\" data-um-table=\"audit\" aria-labelledby=\"audit-table\">"
                  "<thead><tr><th scope=\"col\">Time</th><th scope=\"col\">User</th>"
                  "<th scope=\"col\">Address</th><th scope=\"col\">Event</th>"
                  "<th scope=\"col\">What</th><th scope=\"col\">Result</th></tr></thead><tbody>");
    // The ring's size is the limit, so all the records still held can be listed; the total above
    // the table may be larger.
    websAuditEach(auditRow, wp, WEBS_AUDIT_RING);
    return websWrite(wp, "</tbody></table>");
}

// What ended a session without a request: for the trail.
void sessionEnded(const websSessionInfo &info, const char *reason)
{
    char detail[64];
    // There is no request to take an address from, so the record uses the one stored with the
    // session.
    fmtStatic(detail, sizeof detail, "session %d", info.id);
    websAudit(info.user, info.address, "session ended", detail, reason);
}

} // namespace

// Ties the names used in pages and URLs to the functions above. A form name is the last part of
// its /goform/ URL, so renaming SetUserEnabled, SetUserGroup or ResetPassword means changing the
// action in aspUserTable too.
void formDefineSessions()
{
    websAspDefine("currentUser", aspCurrentUser);
    websAspDefine("loginMessage", aspLoginMessage);
    websAspDefine("loginField", aspLoginField);
    websAspDefine("UserTable", aspUserTable);
    websAspDefine("GroupTable", aspGroupTable);
    websAspDefine("LimitTable", aspLimitTable);
    websAspDefine("AuditTable", aspAuditTable);

    websFormDefine("Login", formLogin);
    websFormDefine("Logout", formLogout);
    websFormDefine("ChangePassword", formChangePassword);
    websFormDefine("SetUserEnabled", formSetUserEnabled);
    websFormDefine("SetUserGroup", formSetUserGroup);
    websFormDefine("ResetPassword", formResetPassword);

    // Without this hook, sessions that end outside a request would leave no entry in the trail;
    // formLogout writes its own.
    websSessionSetEndNote(sessionEnded);
}
