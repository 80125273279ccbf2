// User management from the browser: the forms that add, delete and show
// users, groups and access limits and save or reload the data file, and
// the page functions that write the selection lists of the management
// pages.
//
//   umui.cpp   the nine forms, the five list functions, "greeting"
//
// The forms that change anything act only for a POST from a page of this
// server, and none of them, nor a management page under /um/, answers
// while no Basic or Digest limit covers it: an open user management would
// list the users and let anyone add an administrator.
#pragma once

#include "http/webs.h"

// Registers the page functions MakeGroupList, MakeUserList,
// MakeAccessLimitList, MakeAccessMethodList, MakePrivilegeList and
// greeting, then the forms AddUser, DeleteUser, DisplayUser, AddGroup,
// DeleteGroup, AddAccessLimit, DeleteAccessLimit, SaveUserManagement and
// LoadUserManagement; and the handler that answers the management pages
// under UM_PAGES_PREFIX with 403 while no Basic or Digest limit covers them.
void formDefineUserMgmt();
constexpr char UM_PAGES_PREFIX[] = "/um/";

// "<body><h2>" and "</h2></body>": the frame of a form's message.
void websMsgStart(webs_t wp);
void websMsgEnd(webs_t wp);

// The forms' gate, for the other admin files: whether the form `name` may
// run for this request (a Basic or Digest limit covers it; when it changes
// something, POST from a page of this server), else it has been answered;
// and the Origin check alone.
bool umFormAllowed(webs_t wp, const char *name, bool changes);
bool umFormSameOrigin(webs_t wp);

// Sessions from the browser (sessionui.cpp): the page functions
// currentUser, loginMessage, loginField, UserTable, GroupTable, LimitTable
// and AuditTable; the forms Login and Logout (POST and the Origin check,
// no limit needed), ChangePassword, SetUserEnabled, SetUserGroup and
// ResetPassword (closed until a Basic or Digest limit covers them); and
// the audit note of sessions that end by themselves.
void formDefineSessions();
