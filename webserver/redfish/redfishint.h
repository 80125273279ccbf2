// What the management API's handler and its documents share.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/webs.h"

using rjson = nlohmann::ordered_json;

// The roles, from the privileges of the caller's group (redfishdoc.cpp).
enum rfRole { RF_ROLE_NONE = -1, RF_ROLE_ADMIN = 0, RF_ROLE_OPERATOR = 1, RF_ROLE_READONLY = 2 };
rfRole rfRoleOfUser(const char *user);
const char *rfRoleId(rfRole r);

// Who asks: null user for the public documents.
struct rfCaller {
    const char *user = nullptr;
    rfRole role = RF_ROLE_NONE;
    const char *address = nullptr; // the client's, for the audit trail
    int session = 0;               // the session the request came with (0: Basic)
};

// An answer: a status with a JSON document, or the text of another type.
struct rfReply {
    int status = 200;
    rjson doc;
    std::string text;               // when type is not JSON
    const char *type = "application/json;charset=utf-8";
    std::string allow = "GET, HEAD"; // the methods the resource takes
    std::string location;
    std::string token;               // X-Auth-Token of a log-in
    bool etag = true;                // the document's ETag goes with it
};

// A Base registry message as the answer ("ResourceNotFound", ...): its
// status, and the error object with the message's arguments.
void rfError(rfReply &r, int status, const char *key, const std::vector<std::string> &args = {},
             const char *property = nullptr);

// The path's segments below "/redfish" ("" for the root's trailing "/").
// What the caller may see at them (GET, HEAD): r.status 200 with the
// document, or an error.
void rfGetDocument(const std::vector<std::string> &segs, const rfCaller &c, rfReply &r);
// The methods the resource at segs takes ("" when there is none there).
std::string rfAllowed(const std::vector<std::string> &segs);
// A session's Id and document (its token never shows).
std::string rfSessionPath(int id);
rjson rfSessionDocument(const struct websSessionInfo &info);
// The writes, of accounts: a PATCH of one, a POST to their collection (a
// new one), a DELETE; with the parsed body, r gets the answer.
void rfPatch(const std::vector<std::string> &segs, const rfCaller &c, const rjson &body, rfReply &r);
void rfPost(const std::vector<std::string> &segs, const rfCaller &c, const rjson &body, rfReply &r);
void rfDelete(const std::vector<std::string> &segs, const rfCaller &c, rfReply &r);
// A document's ETag: a hash of its text, quoted.
std::string rfEtag(const std::string &text);
// The JSON text of a document (bytes that are no UTF-8 replaced).
std::string rfText(const rjson &doc);
// The manager's firmware version (redfishOpen's).
void redfishSetVersion(const char *version);
