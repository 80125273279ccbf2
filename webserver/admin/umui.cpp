// The user-management forms and the page functions of the management
// pages. Each form writes one bare page whose message is fixed text with
// the posted name, group or URL in it; the lists are selection lists of
// the stored names. Every name that came from a request or from the data
// file is escaped on its way into the HTML.
//
// Not here: the access decision (the security handler) and the user model.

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

const char *var(webs_t wp, const char *name)
{
    return websGetVar(wp, name, "");
}

bool confirmed(webs_t wp)
{
    return strcmpci(var(wp, "ok"), "ok") == 0;
}

bool enabledBox(webs_t wp)
{
    return std::strcmp(var(wp, "enabled"), "on") == 0;
}

accessMeth_t methodOf(webs_t wp)
{
    const char *m = var(wp, "method");
    return *m == '\0' ? AM_FULL : static_cast<accessMeth_t>(std::strtol(m, nullptr, 10));
}

// "1 4" -> 5: the values of a multiple selection, joined by blanks.
short privilegeOf(webs_t wp)
{
    long mask = 0;
    const char *p = var(wp, "privilege");
    while (*p != '\0') {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        mask |= v;
        p = end != p ? end : p + 1;
        while (*p != '\0' && *p != ' ')
            p++;
    }
    return static_cast<short>(mask & 0xFFFF);
}

// ---- Who may post ---------------------------------------------------------------

// "host:port" of an origin or referer ("http://host:port/..."), or null.
bool authorityOf(const char *url, char *out, size_t size)
{
    const char *p = std::strstr(url, "://");
    if (p == nullptr)
        return false;
    p += 3;
    size_t len = std::strcspn(p, "/?#");
    if (len == 0 || len >= size)
        return false;
    std::memcpy(out, p, len);
    out[len] = '\0';
    return true;
}

// host and "host:80" are one authority for plain HTTP.
bool sameAuthority(const char *a, const char *b)
{
    auto bare = [](const char *s) {
        size_t len = std::strlen(s);
        if (len > 3 && std::strcmp(s + len - 3, ":80") == 0)
            len -= 3;
        return len;
    };
    size_t la = bare(a), lb = bare(b);
    return la == lb && strncasecmp(a, b, la) == 0;
}

// A page of another site can make a logged-in browser post here, but the
// browser names that page's origin. Requests that name none (curl,
// scripts) are the administrator's own tools.
bool sameOrigin(webs_t wp)
{
    const char *origin = websGetVar(wp, "HTTP_ORIGIN", nullptr);
    const char *source = origin != nullptr ? origin : websGetVar(wp, "HTTP_REFERER", nullptr);
    if (source == nullptr)
        return true;
    char authority[256];
    if (!authorityOf(source, authority, sizeof authority))
        return false;
    const char *host = websGetVar(wp, "HTTP_HOST", nullptr);
    if (host != nullptr)
        return sameAuthority(authority, host);
    // An HTTP/1.0 client may name no host: the page must then be one of the
    // agent's own URLs, by its host name or by the address it listens on.
    const char *own = websGetRequestHostUrl(wp);
    const char *ownAddress = websRequestIsSecure(wp) ? nullptr : websGetIpaddrUrl();
    return (own != nullptr && sameAuthority(authority, own)) ||
           (ownAddress != nullptr && sameAuthority(authority, ownAddress));
}

bool protectedMethod(accessMeth_t am)
{
    return am == AM_BASIC || am == AM_DIGEST;
}

// Until a Basic or Digest limit covers it, user management answers no one:
// an open one would list the users and let anyone add an administrator.
void refuseUnprotected(webs_t wp, const char *what)
{
    websError(wp, 403,
              "User management is closed until it is protected: no access limit with "
              "Basic or Digest access covers this %s. Provision an administrator and "
              "the limits with <code>umadmin init</code>, then log in.", what);
}

// Whether the form may run for this request; otherwise it has been answered.
bool formAllowed(webs_t wp, const char *name, bool changes)
{
    char *target = nullptr;
    fmtAlloc(&target, 512, "/goform/%s", name);
    bool covered = target != nullptr && (protectedMethod(umGetAccessMethodForURL(target)) ||
                                         protectedMethod(umGetAccessMethodForURL(websGetRequestPath(wp))));
    bfreeSafe(target);
    if (!covered) {
        refuseUnprotected(wp, "form");
        return false;
    }
    if (changes && !(websGetRequestFlags(wp) & REQF_POST)) {
        websError(wp, 405, "This form changes users only when posted; a GET changes nothing.");
        return false;
    }
    if (changes && !sameOrigin(wp)) {
        websError(wp, 403, "This form takes posts only from pages of this server.");
        return false;
    }
    return true;
}

// The common frame: head, message, end, done with 200.
void startMessage(webs_t wp)
{
    websHeader(wp);
    websMsgStart(wp);
}

void endMessage(webs_t wp)
{
    websMsgEnd(wp);
    websFooter(wp);
    websDone(wp, 200);
}

// A confirmed change goes into the audit trail with its result; what was
// changed is named, never a password.
void audit(webs_t wp, const char *action, const char *what, bool ok)
{
    if (confirmed(wp))
        websAudit(websGetRequestAuthUser(wp), wp->ipaddr, action, what, ok ? "ok" : "refused");
}

// ---- Forms ----------------------------------------------------------------------

void formAddUser(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    const char *user = var(wp, "user");
    const char *pass = var(wp, "password");
    Escaped euser(user);
    startMessage(wp);
    if (!confirmed(wp)) {
        websWrite(wp, "Add User Cancelled");
    } else if (std::strcmp(pass, var(wp, "passconf")) != 0) {
        websWrite(wp, "Confirmation Password did not match.");
    } else {
        int rc = umAddUser(user, pass, var(wp, "group"), 0, enabledBox(wp) ? 0 : 1);
        audit(wp, "user added", user, rc == UMR_OK);
        if (rc == UMR_OK) {
            websWrite(wp, "User, \"%s\" was successfully added.", euser.get());
        } else {
            const char *reason = rc == UMR_BAD_NAME       ? "Invalid user name."
                                 : rc == UMR_BAD_PASSWORD ? "Invalid password."
                                 : rc == UMR_EXISTS       ? "User already exists."
                                 : rc == UMR_NOT_FOUND    ? "Invalid or unselected group."
                                                          : "Error writing user record.";
            websWrite(wp, "Unable to add user, \"%s\".  %s", euser.get(), reason);
        }
    }
    endMessage(wp);
}

void formDeleteUser(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    const char *user = var(wp, "user");
    Escaped euser(user);
    startMessage(wp);
    if (!confirmed(wp))
        websWrite(wp, "Delete User Cancelled");
    else if (!umUserExists(user))
        websWrite(wp, "ERROR: User \"%s\" not found", euser.get());
    else if (umGetUserProtected(user))
        websWrite(wp, "ERROR: User, \"%s\" is delete-protected.", euser.get());
    else if (umDeleteUser(user) != 0)
        websWrite(wp, "ERROR: Unable to delete user, \"%s\" ", euser.get());
    else
        websWrite(wp, "User, \"%s\" was successfully deleted.", euser.get());
    bool deleted = confirmed(wp) && !umUserExists(user) && *user != '\0';
    audit(wp, "user deleted", user, deleted);
    if (deleted)
        websSessionEndUser(user, 0);
    endMessage(wp);
}

void formDisplayUser(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, false))
        return;
    const char *user = var(wp, "user");
    Escaped euser(user);
    websHeader(wp);
    websWrite(wp, "<body>");
    if (!confirmed(wp)) {
        websWrite(wp, "Display User Cancelled");
    } else if (!umUserExists(user)) {
        websWrite(wp, "ERROR: User <b>%s</b> not found.\n", euser.get());
    } else {
        Escaped egroup(umGetUserGroup(user));
        websWrite(wp, "<h2>User ID: <b>%s</b></h2>\n", euser.get());
        websWrite(wp, "<h3>User Group: <b>%s</b></h3>\n", egroup.get());
        websWrite(wp, "<h3>Enabled: <b>%d</b></h3>\n", umGetUserEnabled(user) ? 1 : 0);
    }
    websWrite(wp, "</body>\n");
    websFooter(wp);
    websDone(wp, 200);
}

void formAddGroup(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    const char *group = var(wp, "group");
    Escaped egroup(group);
    startMessage(wp);
    if (!confirmed(wp)) {
        websWrite(wp, "Add Group Cancelled.");
    } else if (*group == '\0') {
        websWrite(wp, "No Group Name was entered.");
    } else if (umGroupExists(group)) {
        websWrite(wp, "ERROR: Group, \"%s\" already exists.", egroup.get());
    } else {
        int rc = umAddGroup(group, privilegeOf(wp), methodOf(wp), 0, enabledBox(wp) ? 0 : 1);
        audit(wp, "group added", group, rc == UMR_OK);
        if (rc == UMR_OK)
            websWrite(wp, "Group, \"%s\" was successfully added.", egroup.get());
        else
            websWrite(wp, "Unable to add group, \"%s\", code: %d ", egroup.get(), rc);
    }
    endMessage(wp);
}

void formDeleteGroup(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    const char *group = var(wp, "group");
    Escaped egroup(group);
    startMessage(wp);
    if (!confirmed(wp))
        websWrite(wp, "Delete Group Cancelled.");
    else if (*group == '\0')
        websWrite(wp, "ERROR: No group was selected.");
    else if (umGetGroupProtected(group))
        websWrite(wp, "ERROR: Group, \"%s\" is delete-protected.", egroup.get());
    else if (umGetGroupInUse(group))
        websWrite(wp, "ERROR: Group, \"%s\" is being used.", egroup.get());
    else if (umDeleteGroup(group) != 0)
        websWrite(wp, "ERROR: Unable to delete group, \"%s\" ", egroup.get());
    else
        websWrite(wp, "Group, \"%s\" was successfully deleted.", egroup.get());
    audit(wp, "group deleted", group, *group != '\0' && !umGroupExists(group));
    endMessage(wp);
}

void formAddAccessLimit(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    const char *url = var(wp, "url");
    Escaped eurl(url);
    startMessage(wp);
    if (!confirmed(wp)) {
        websWrite(wp, "Add Access Limit Cancelled.");
    } else if (*url == '\0') {
        websWrite(wp, "ERROR:  No URL was entered.");
    } else if (umAccessLimitExists(url)) {
        websWrite(wp, "ERROR:  An Access Limit for [%s] already exists.", eurl.get());
    } else {
        const char *secure = var(wp, "secure");
        short sec = *secure == '\0' ? 0 : static_cast<short>(std::strtol(secure, nullptr, 10) & 0xFFFF);
        bool added = umAddAccessLimit(url, methodOf(wp), sec, var(wp, "group")) == UMR_OK;
        audit(wp, "limit added", url, added);
        if (!added)
            websWrite(wp, "Unable to add Access Limit for [%s]", eurl.get());
        else
            websWrite(wp, "Access limit for [%s], was successfully added.", eurl.get());
    }
    endMessage(wp);
}

void formDeleteAccessLimit(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    const char *url = var(wp, "url");
    Escaped eurl(url);
    startMessage(wp);
    if (!confirmed(wp))
        websWrite(wp, "Delete Access Limit Cancelled");
    else if (umDeleteAccessLimit(url) != 0)
        websWrite(wp, "ERROR: Unable to delete Access Limit for [%s]", eurl.get());
    else
        websWrite(wp, "Access Limit for [%s], was successfully deleted.", eurl.get());
    audit(wp, "limit deleted", url, !umAccessLimitExists(url));
    endMessage(wp);
}

void formSaveUserManagement(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    startMessage(wp);
    // The agent must not sit on the lock for long: a short try, then the
    // failure message (the log says why).
    int rc = confirmed(wp) ? umCommitChecked(DB_SAVE_WAIT_MS) : 0;
    audit(wp, "saved", "user configuration", rc == 0);
    if (!confirmed(wp))
        websWrite(wp, "Save Cancelled.");
    else if (rc == UM_CHANGED_ON_DISK)
        websWrite(wp, "ERROR: Unable to save user configuration: the data file changed on disk "
                      "since it was loaded. Load the user configuration first, then make the "
                      "changes again.");
    else if (rc != 0)
        websWrite(wp, "ERROR: Unable to save user configuration.");
    else
        websWrite(wp, "User configuration was saved successfully.");
    endMessage(wp);
}

// A refused reload says why in the log, once, by its first problem.
void reloadProblem(void *ctx, int line, const char *reason)
{
    bool *said = static_cast<bool *>(ctx);
    if (*said)
        return;
    *said = true;
    if (line == 0)
        error(__FILE__, __LINE__, ERROR_TYPE_LOG,
              "UM: the data file cannot be read (%s); the user configuration in use is kept",
              reason);
    else
        error(__FILE__, __LINE__, ERROR_TYPE_LOG,
              "UM: line %d of the data file did not load (%s); the user configuration in use "
              "is kept", line, reason);
}

void formLoadUserManagement(webs_t wp, char *path, char *query)
{
    (void)query;
    if (!formAllowed(wp, path, true))
        return;
    startMessage(wp);
    bool said = false;
    int rc = confirmed(wp) ? umReload(nullptr, reloadProblem, &said) : DBL_WHOLE;
    audit(wp, "reloaded", "user configuration", rc == DBL_WHOLE);
    if (!confirmed(wp))
        websWrite(wp, "Load Cancelled.");
    else if (rc != DBL_WHOLE)
        websWrite(wp, "ERROR: Unable to load user configuration.");
    else
        websWrite(wp, "User configuration was re-loaded successfully.");
    endMessage(wp);
}

// The management pages list the users, groups and limits: closed like the
// forms until a protecting limit covers them. With one, the security
// handler has already asked for credentials, and the page is served.
int umPagesHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                   char *query)
{
    (void)urlPrefix;
    (void)webDir;
    (void)arg;
    (void)url;
    (void)query;
    if (protectedMethod(umGetAccessMethodForURL(path)))
        return 0;
    refuseUnprotected(wp, "page");
    return 1;
}

// ---- Page functions ---------------------------------------------------------------

// One option per name, "<OPTION VALUE=\"%s\">%s\n", then "</SELECT>"; the
// count of those bytes (the opening tag and fixed options are not counted).
int nameList(webs_t wp, const char *opening, const char *fixed, char *(*first)(),
             char *(*next)(const char *))
{
    int nBytes = websWrite(wp, "%s", opening);
    if (fixed != nullptr)
        nBytes = websWrite(wp, "%s", fixed);
    int total = 0;
    for (char *name = first(); name != nullptr && nBytes > 0; name = next(name)) {
        Escaped ename(name);
        nBytes = websWrite(wp, "<OPTION VALUE=\"%s\">%s\n", ename.get(), ename.get());
        total += nBytes;
    }
    total += websWrite(wp, "</SELECT>");
    return total;
}

int aspGenerateUserList(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return nameList(reinterpret_cast<webs_t>(handle),
                    "<SELECT NAME=\"user\" SIZE=\"3\" TITLE=\"Select a User\">", nullptr,
                    umGetFirstUser, umGetNextUser);
}

int aspGenerateGroupList(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return nameList(reinterpret_cast<webs_t>(handle),
                    "<SELECT NAME=\"group\" SIZE=\"3\" TITLE=\"Select a Group\">",
                    "<OPTION VALUE=\"\">[NONE]\n", umGetFirstGroup, umGetNextGroup);
}

int aspGenerateAccessLimitList(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return nameList(reinterpret_cast<webs_t>(handle),
                    "<SELECT NAME=\"url\" SIZE=\"3\" TITLE=\"Select a URL\">", nullptr,
                    umGetFirstAccessLimit, umGetNextAccessLimit);
}

int aspGenerateAccessMethodList(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    int n = websWrite(wp, "<SELECT NAME=\"method\" SIZE=\"3\" TITLE=\"Select a Method\">");
    n += websWrite(wp, "<OPTION VALUE=\"%d\">FULL ACCESS\n", AM_FULL);
    n += websWrite(wp, "<OPTION VALUE=\"%d\">BASIC ACCESS\n", AM_BASIC);
    n += websWrite(wp, "<OPTION VALUE=\"%d\" SELECTED>DIGEST ACCESS\n", AM_DIGEST);
    n += websWrite(wp, "<OPTION VALUE=\"%d\">NO ACCESS\n", AM_NONE);
    n += websWrite(wp, "</SELECT>");
    return n;
}

int aspGeneratePrivilegeList(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    int n = websWrite(wp, "<SELECT NAME=\"privilege\" SIZE=\"3\" ");
    n += websWrite(wp, "MULTIPLE TITLE=\"Choose Privileges\">");
    n += websWrite(wp, "<OPTION VALUE=\"%d\">READ\n", PRIVILEGE_READ);
    n += websWrite(wp, "<OPTION VALUE=\"%d\">EXECUTE\n", PRIVILEGE_EXECUTE);
    n += websWrite(wp, "<OPTION VALUE=\"%d\">ADMINISTRATE\n", PRIVILEGE_ADMINISTRATE);
    n += websWrite(wp, "</SELECT>");
    return n;
}

// "greeting": "Welcome, NAME" for the user the security handler verified
// for this request, plain "Welcome" otherwise. The name comes from the
// request record, which no query field or header can set.
int aspGreeting(int eid, intptr_t handle, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    const char *user = websGetRequestAuthUser(wp);
    if (user == nullptr)
        return websWrite(wp, "Welcome");
    Escaped euser(user);
    return websWrite(wp, "Welcome, %s", euser.get());
}

} // namespace

void websMsgStart(webs_t wp)
{
    websWrite(wp, "<body><h2>");
}

void websMsgEnd(webs_t wp)
{
    websWrite(wp, "</h2></body>");
}

bool umFormAllowed(webs_t wp, const char *name, bool changes)
{
    return formAllowed(wp, name, changes);
}

bool umFormSameOrigin(webs_t wp)
{
    return sameOrigin(wp);
}

void formDefineUserMgmt()
{
    websAspDefine("MakeGroupList", aspGenerateGroupList);
    websAspDefine("MakeUserList", aspGenerateUserList);
    websAspDefine("MakeAccessLimitList", aspGenerateAccessLimitList);
    websAspDefine("MakeAccessMethodList", aspGenerateAccessMethodList);
    websAspDefine("MakePrivilegeList", aspGeneratePrivilegeList);
    websAspDefine("greeting", aspGreeting);

    websFormDefine("AddUser", formAddUser);
    websFormDefine("DeleteUser", formDeleteUser);
    websFormDefine("DisplayUser", formDisplayUser);
    websFormDefine("AddGroup", formAddGroup);
    websFormDefine("DeleteGroup", formDeleteGroup);
    websFormDefine("AddAccessLimit", formAddAccessLimit);
    websFormDefine("DeleteAccessLimit", formDeleteAccessLimit);
    websFormDefine("SaveUserManagement", formSaveUserManagement);
    websFormDefine("LoadUserManagement", formLoadUserManagement);

    websUrlHandlerDefine(UM_PAGES_PREFIX, nullptr, 0, umPagesHandler, 0);
}
