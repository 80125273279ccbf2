// User management from the browser: the forms that add, delete and show
// users, groups and access limits and save or reload the data file, and
// the page functions that write the selection lists of the management
// pages.
//
//   umui.cpp   the nine forms, the five list functions, "greeting"
//
// The forms that change anything act only for a POST from a page of this
// server, and none of them answers while no Basic or Digest limit covers
// it: an open user management would let anyone add an administrator.
#pragma once

#include "http/webs.h"

// Registers the page functions MakeGroupList, MakeUserList,
// MakeAccessLimitList, MakeAccessMethodList, MakePrivilegeList and
// greeting, then the forms AddUser, DeleteUser, DisplayUser, AddGroup,
// DeleteGroup, AddAccessLimit, DeleteAccessLimit, SaveUserManagement and
// LoadUserManagement.
void formDefineUserMgmt();

// "<body><h2>" and "</h2></body>": the frame of a form's message.
void websMsgStart(webs_t wp);
void websMsgEnd(webs_t wp);
