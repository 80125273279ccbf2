// The management API's documents: each resource's JSON from the sensor
// cache, the health model, the user model and the server's settings.

#include "redfish/redfish.h"
#include "redfish/redfishint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http/audit.h"
#include "http/session.h"
#include "http/tls.h"
#include "sensors/sensorcache.h"
#include "sensors/sensorhealth.h"
#include "users/um.h"
#include "users/oxadb.h"

namespace {

// Answers requests by turning the path's segments into a document or an error. rfGetDocument picks
// a builder by the segments, and the builder fills the caller's rfReply, going through rfError
// when it must refuse. rfAllowed runs the same builders with an administrator as caller to learn
// whether a path exists. The account writes check the request first, change the shared user model,
// then save it, and put the old values back when the save fails. The one variable kept between
// requests is the manager's version text; the rest is read anew from the sensor view, user model,
// session store and audit ring.
constexpr char REGISTRY[] = "Base.1.22.";
constexpr char ROOT[] = "/redfish/v1";
constexpr char SYSTEM_ID[] = "system";
constexpr char MANAGER_ID[] = "agent";

// ---- Base registry messages ---------------------------------------------------------

struct Message {
    // Matched exactly by messageOf and appended to REGISTRY for the MessageId, so "Created" is
    // sent as "Base.1.22.Created".
    const char *key;
    const char *text; // %1, %2 ... stand for the arguments
    const char *severity;
    const char *resolution;
};

// The first row is also what messageOf gives for a key it does not find, so GeneralError has to
// stay first.
constexpr Message MESSAGES[] = {
    {"GeneralError", "A general error has occurred. See Resolution for information on how to resolve the error.",
     "Critical", "None."},
    {"InternalError", "The request failed due to an internal service error.  The service is still operational.",
     "Critical", "Resubmit the request.  If the problem persists, consider resetting the service."},
    {"ResourceNotFound", "The requested resource of type %1 named '%2' was not found.", "Critical",
     "Provide a valid resource identifier and resubmit the request."},
    {"NoValidSession", "There is no valid session established with the implementation.", "Critical",
     "Establish a session before attempting any operations."},
    {"InsufficientPrivilege", "There are insufficient privileges for the account or credentials associated with "
                              "the current session to perform the requested operation.",
     "Critical", "Either abandon the operation or change the associated access rights and resubmit the request."},
    {"MalformedJSON", "The request body submitted was malformed JSON and could not be parsed by the receiving "
                      "service.",
     "Critical", "Ensure that the request body is valid JSON and resubmit the request."},
    {"PropertyUnknown", "The property %1 is not in the list of valid properties for the resource.", "Warning",
     "Remove the unknown property from the request body and resubmit the request if the operation failed."},
    {"PropertyValueNotInList", "The value '%1' for the property %2 is not in the list of acceptable values.",
     "Warning", "Choose a value from the enumeration list that the implementation can support and resubmit the "
                "request if the operation failed."},
    {"PropertyValueTypeError", "The value '%1' for the property %2 is not a type that the property can accept.",
     "Warning", "Correct the value for the property in the request body and resubmit the request if the "
                "operation failed."},
    {"PropertyNotWritable", "The property %1 is a read-only property and cannot be assigned a value.", "Warning",
     "Remove the property from the request body and resubmit the request if the operation failed."},
    {"OperationNotAllowed", "The HTTP method is not allowed on this resource.", "Critical",
     "None."},
    {"QueryParameterUnsupported", "Query parameter '%1' is not supported.", "Warning",
     "Correct or remove the query parameter and resubmit the request."},
    {"PropertyMissing", "The property %1 is a required property and must be included in the request.", "Warning",
     "Ensure that the property is in the request body and has a valid value and resubmit the request if the "
     "operation failed."},
    {"ResourceAlreadyExists", "The requested resource of type %1 with the property %2 with the value '%3' already "
                              "exists.",
     "Critical", "Do not repeat the create operation as the resource has already been created."},
    {"Created", "The resource was created successfully.", "OK", "None."},
    {"NoOperation", "The request body submitted contain no data to act upon and no changes to the resource took "
                    "place.",
     "Warning", "Add properties in the JSON object and resubmit the request."},
};

// A key missing from the table is no failure: the caller gets the GeneralError row, and rfError
// then sends that code with an empty list of extended messages. A misspelt key therefore shows up
// as a vague reply, not as a crash.
const Message &messageOf(const char *key)
{
    for (const Message &m : MESSAGES)
        if (std::strcmp(m.key, key) == 0)
            return m;
    return MESSAGES[0];
}

// Puts the arguments into a message text. Argument text is copied as it is and not scanned again,
// so a "%2" inside a user's value stays literal. A placeholder without an argument becomes
// nothing.
std::string filled(const char *text, const std::vector<std::string> &args)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        // At the last character p[1] is the terminating null, which fails the digit test, so a
        // lone % at the end is copied as text.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            // Placeholders count from 1 and the vector from 0: "%1" takes args[0]. One digit is
            // read, so "%10" would be args[0] followed by a 0.
            std::size_t k = static_cast<std::size_t>(p[1] - '1');
            out += k < args.size() ? args[k] : "";
            // Steps onto the digit; the loop's own increment then steps past it.
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The arguments go out twice, filled into the text and raw in MessageArgs, so a client can build
// its own wording. property is null when no body property is at fault; otherwise "Password"
// becomes the JSON pointer "/Password".
rjson messageObject(const char *key, const std::vector<std::string> &args, const char *property)
{
    const Message &m = messageOf(key);
    rjson o = {{"MessageId", std::string(REGISTRY) + m.key}, {"Message", filled(m.text, args)},
               {"MessageArgs", args}, {"MessageSeverity", m.severity}, {"Resolution", m.resolution}};
    if (property != nullptr)
        o["RelatedProperties"] = rjson::array({std::string("/") + property});
    return o;
}

// ---- Links and common pieces -------------------------------------------------------

rjson link(const std::string &id)
{
    return {{"@odata.id", id}};
}

// members holds last path segments, not whole paths: id "/redfish/v1/Chassis" and member "p0" link
// to "/redfish/v1/Chassis/p0". type is the bare schema name, doubled here into
// "#SensorCollection.SensorCollection". The count comes from the same vector as the links, so the
// two cannot disagree.
rjson collection(const std::string &id, const char *type, const char *name, const std::vector<std::string> &members)
{
    rjson m = rjson::array();
    for (const std::string &x : members)
        m.push_back(link(id + "/" + x));
    return {{"@odata.id", id}, {"@odata.type", std::string("#") + type + "." + type}, {"Name", name},
            {"Members", m}, {"Members@odata.count", members.size()}};
}

// The four properties a resource document starts with; builders add theirs to the object returned.
// Unlike in collection, type comes complete, with its # and version.
rjson resource(const std::string &id, const char *type, const std::string &last, const std::string &name)
{
    return {{"@odata.id", id}, {"@odata.type", type}, {"Id", last}, {"Name", name}};
}

// Health as the standard writes it; unknown is no health at all.
rjson healthJson(sensorHealth_t h)
{
    switch (h) {
    case SENSOR_HEALTH_OK: return "OK";
    case SENSOR_HEALTH_WARNING: return "Warning";
    case SENSOR_HEALTH_CRITICAL: return "Critical";
    default: return nullptr;
    }
}

// An Id must be a plain path segment; a name of any other character is
// written in hex, behind a prefix no plain name here has.
std::string accountId(const char *user)
{
    // An empty name does not count as plain either, so it gets the bare prefix as its Id instead
    // of an empty path segment.
    bool plain = *user != '\0';
    // The cast matters for names with bytes above 127: where char is signed they are negative, and
    // isalnum is undefined for those.
    for (const char *p = user; *p != '\0'; p++)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '.' && *p != '-')
            plain = false;
    // A plain name that starts with the prefix is encoded as well, or it could equal another
    // user's Id. User "a b" gets "_x612062", and a user really called "_x612062" gets
    // "_x5f78363132303632".
    if (plain && std::strncmp(user, "_x", 2) != 0)
        return user;
    std::string id = "_x";
    // Two hex digits and the terminating null.
    char hex[3];
    for (const char *p = user; *p != '\0'; p++) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*p));
        id += hex;
    }
    return id;
}

// The user whose Id is id; null when there is none.
const char *userOfId(const std::string &id)
{
    // The Id is not decoded: each user's Id is made again and compared, so accountId alone defines
    // the mapping. The pointer returned is the user model's own string; callers that go on to
    // change the model copy it first.
    for (const char *u = umGetFirstUser(); u != nullptr; u = umGetNextUser(u))
        if (accountId(u) == id)
            return u;
    return nullptr;
}

// The package index as a path segment, index 0 giving "p0". packageOfId finds a package by making
// this text again, so "p00" matches nothing.
std::string packageId(DWord index)
{
    return "p" + std::to_string(index);
}

const sensorPackage_t *packageOfId(const sensorSnapshot_t &d, const std::string &id)
{
    // The result points into the snapshot passed in, so it must not be used after that snapshot is
    // gone.
    for (const sensorPackage_t &p : d.packages)
        if (packageId(p.index) == id)
            return &p;
    return nullptr;
}

// The reading type and UCUM unit of a unit code, and the reading in it.
struct Reading {
    // Stays null for a unit code that readingOf does not list. The value is then passed on
    // unconverted, and the sensor document shows null for both type and unit.
    const char *type = nullptr;
    const char *units = nullptr;
    double value = 0;
};

Reading readingOf(const sensorFacts_t &f)
{
    Reading r;
    r.value = f.value;
    switch (f.unitCode) {
    case 1: r.type = "Temperature", r.units = "Cel"; break;
    // The unit is reported as Cel, so the value has to be converted along with it: 212 becomes
    // (212 - 32) * 5 / 9 = 100.
    case 2: r.type = "Temperature", r.units = "Cel", r.value = (f.value - 32.0) * 5.0 / 9.0; break;
    case 4: r.type = "Voltage", r.units = "V"; break;
    case 5: r.type = "Current", r.units = "A"; break;
    case 6: r.type = "Power", r.units = "W"; break;
    case 18: r.type = "Rotational", r.units = "{rev}/min"; break;
    default: break;
    }
    return r;
}

// A null char pointer must not reach the JSON string constructor, which would read through it; it
// becomes a JSON null here.
rjson optional(const char *s)
{
    return s != nullptr ? rjson(s) : rjson(nullptr);
}

std::string chassisPath(const std::string &id)
{
    return std::string(ROOT) + "/Chassis/" + id;
}

// Builds one sensor's document from the facts derived from its cache entry. The path is made from
// the package index and the sensor's Id, the same two values chassisDocuments looks it up by, so
// the document's own link leads back to it.
rjson sensorDocument(const sensorEntry_t &e)
{
    sensorFacts_t f = sensorFactsOf(e);
    std::string id = sensorId(e);
    std::string path = chassisPath(packageId(e.package)) + "/Sensors/" + id;
    // A sensor without a record, or with an empty name in it, is shown under its Id, so Name is
    // not sent empty.
    rjson o = resource(path, "#Sensor.v1_12_0.Sensor", id, f.haveRecord && !f.name.empty() ? f.name : id);
    if (f.analog) {
        Reading r = readingOf(f);
        o["ReadingType"] = optional(r.type);
        o["ReadingUnits"] = optional(r.units);
        // JSON has no way to write NaN or infinity, so such a reading goes out as null.
        o["Reading"] = std::isfinite(r.value) ? rjson(r.value) : rjson(nullptr);
    } else {
        // A sensor that is not analog has no number to show: the type is null, and Reading and
        // ReadingUnits are left out altogether.
        o["ReadingType"] = nullptr;
    }
    // State says whether the sensor can be read, Health what the reading means; they come from
    // different facts. Any state text other than "missing" and "failed" counts as Enabled.
    const char *state = std::strcmp(f.state, "missing") == 0  ? "Absent"
                        : std::strcmp(f.state, "failed") == 0 ? "UnavailableOffline"
                                                               : "Enabled";
    o["Status"] = {{"State", state}, {"Health", healthJson(f.health.health)}};
    return o;
}

rjson chassisDocument(const sensorSnapshot_t &d, const sensorPackage_t &p)
{
    std::string id = packageId(p.index);
    std::string path = chassisPath(id);
    rjson o = resource(path, "#Chassis.v1_28_0.Chassis", id, "Package " + std::to_string(p.index));
    o["ChassisType"] = "Module";
    // Tested in order: valid data or SVC_NO_CONTROLLER is Enabled, SVC_NO_PACKAGE is Absent, and
    // whatever status remains is UnavailableOffline. A status code added later lands in that last
    // group unless it is named here.
    const char *state = DataValid(p.info.status) || p.info.status == SVC_NO_CONTROLLER ? "Enabled"
                        : p.info.status == SVC_NO_PACKAGE                            ? "Absent"
                                                                                      : "UnavailableOffline";
    // The chassis gives a rollup over its package and no Health of its own.
    o["Status"] = {{"State", state}, {"HealthRollup", healthJson(sensorRollup(d, static_cast<long>(p.index)).health)}};
    o["Sensors"] = link(path + "/Sensors");
    o["Links"] = {{"ComputerSystems", rjson::array({link(std::string(ROOT) + "/Systems/" + SYSTEM_ID)})},
                  {"ManagedBy", rjson::array({link(std::string(ROOT) + "/Managers/" + MANAGER_ID)})}};
    return o;
}

// Without sensor data the list is empty, so the chassis collection is still served, with a count
// of 0, and so is the system document, with no chassis links.
std::vector<std::string> chassisIds(const sensorView_t &v)
{
    std::vector<std::string> ids;
    if (v.data != nullptr)
        for (const sensorPackage_t &p : v.data->packages)
            ids.push_back(packageId(p.index));
    return ids;
}

// The machine's identity as a UUID, when it has one of 32 hex digits.
rjson machineUuid()
{
    // The 32 characters are cut 8-4-4-4-12: "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89ab-cdef-0123-456789abcdef". An identity of another length gives null, and
    // systemDocument then leaves the UUID out.
    std::string id = sensorMachineId();
    if (id.size() != 32)
        return nullptr;
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20);
}

rjson systemDocument(const sensorView_t &v)
{
    std::string path = std::string(ROOT) + "/Systems/" + SYSTEM_ID;
    rjson o = resource(path, "#ComputerSystem.v1_27_0.ComputerSystem", SYSTEM_ID, "This server");
    o["SystemType"] = "Physical";
    o["HostName"] = sensorHostName();
    if (rjson u = machineUuid(); !u.is_null())
        o["UUID"] = u;
    // One value fills both Health and HealthRollup, so the two agree.
    rjson health = healthJson(sensorServerHealth(v).health);
    o["Status"] = {{"State", "Enabled"}, {"Health", health}, {"HealthRollup", health}};
    rjson chassis = rjson::array();
    for (const std::string &id : chassisIds(v))
        chassis.push_back(link(chassisPath(id)));
    o["Links"] = {{"Chassis", chassis}, {"ManagedBy", rjson::array({link(std::string(ROOT) + "/Managers/" + MANAGER_ID)})}};
    // The agent neither resets the server nor steers its boot: both empty,
    // for clients that expect them present.
    o["Boot"] = rjson::object();
    o["Actions"] = rjson::object();
    return o;
}

// Local time with its offset from UTC, unlike timeText, which writes UTC. offset may be null;
// otherwise it receives the offset part alone.
std::string dateTimeNow(std::string *offset)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    // For a zone five and a half hours ahead %z writes "+0530". The colon goes in two characters
    // before the end, making "+05:30", and those last six characters are what the offset is cut
    // from.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = buf;
    // +HHMM as +HH:MM
    if (s.size() >= 5)
        s.insert(s.size() - 2, ":");
    if (offset != nullptr)
        *offset = s.substr(s.size() - 6);
    return s;
}

// Empty until redfishSetVersion is called. It is read whenever the manager's document is built, so
// a new value shows in the next one.
std::string managerVersion;

rjson managerDocument()
{
    std::string path = std::string(ROOT) + "/Managers/" + MANAGER_ID;
    rjson o = resource(path, "#Manager.v1_24_0.Manager", MANAGER_ID, "The web agent");
    o["ManagerType"] = "Service";
    o["FirmwareVersion"] = managerVersion;
    o["ServiceEntryPointUUID"] = redfishServiceUuid();
    std::string offset;
    // Time and offset come from one call, so they cannot fall on different sides of a clock
    // change.
    o["DateTime"] = dateTimeNow(&offset);
    o["DateTimeLocalOffset"] = offset;
    o["Status"] = {{"State", "Enabled"}, {"Health", "OK"}};
    o["NetworkProtocol"] = link(path + "/NetworkProtocol");
    o["LogServices"] = link(path + "/LogServices");
    o["Links"] = {{"ManagerForServers", rjson::array({link(std::string(ROOT) + "/Systems/" + SYSTEM_ID)})}};
    return o;
}

rjson networkDocument()
{
    std::string path = std::string(ROOT) + "/Managers/" + MANAGER_ID + "/NetworkProtocol";
    rjson o = resource(path, "#ManagerNetworkProtocol.v1_12_0.ManagerNetworkProtocol", "NetworkProtocol",
                       "The agent's network services");
    o["HostName"] = sensorHostName();
    // A port of 0 or below means that protocol is not served: ProtocolEnabled is then false and
    // Port null, rather than a number no client could use.
    int http = websGetPort();
    int https = websGetTlsPort();
    o["HTTP"] = {{"ProtocolEnabled", http > 0}, {"Port", http > 0 ? rjson(http) : rjson(nullptr)}};
    o["HTTPS"] = {{"ProtocolEnabled", https > 0}, {"Port", https > 0 ? rjson(https) : rjson(nullptr)}};
    return o;
}

// ---- Roles and accounts ---------------------------------------------------------------

constexpr const char *ROLE_IDS[] = {"Administrator", "Operator", "ReadOnly"};

// These lists are what the role documents tell a client. The checks below on what a caller may do
// test the role itself, so a change here alters what is told and not what is allowed. Each role's
// list contains the whole list of the role after it.
rjson privilegesOf(rfRole r)
{
    switch (r) {
    case RF_ROLE_ADMIN:
        return {"Login", "ConfigureManager", "ConfigureUsers", "ConfigureComponents", "ConfigureSelf"};
    case RF_ROLE_OPERATOR: return {"Login", "ConfigureComponents", "ConfigureSelf"};
    default: return {"Login", "ConfigureSelf"};
    }
}

rjson roleDocument(rfRole r)
{
    std::string id = rfRoleId(r);
    rjson o = resource(std::string(ROOT) + "/AccountService/Roles/" + id, "#Role.v1_3_3.Role", id, id + " role");
    o["RoleId"] = id;
    o["IsPredefined"] = true;
    o["AssignedPrivileges"] = privilegesOf(r);
    o["OemPrivileges"] = rjson::array();
    return o;
}

// user must exist in the model. A user whose group gives no role still has a document, with a null
// RoleId and without the link to a role.
rjson accountDocument(const char *user)
{
    std::string id = accountId(user);
    rjson o = resource(std::string(ROOT) + "/AccountService/Accounts/" + id, "#ManagerAccount.v1_14_1.ManagerAccount",
                       id, "User account");
    rfRole role = rfRoleOfUser(user);
    o["UserName"] = user;
    o["RoleId"] = role == RF_ROLE_NONE ? rjson(nullptr) : rjson(rfRoleId(role));
    // Enabled is the account's own switch in the user model; Locked is the log-in lockout after
    // failures. Either can be set without the other, and rfPatch changes them by different calls.
    o["Enabled"] = umGetUserEnabled(user) != 0;
    o["Locked"] = websUserLockedOut(user);
    // The property is present but carries null, whoever asks.
    o["Password"] = nullptr;
    o["AccountTypes"] = {"Redfish"};
    if (role != RF_ROLE_NONE)
        o["Links"] = {{"Role", link(std::string(ROOT) + "/AccountService/Roles/" + rfRoleId(role))}};
    return o;
}

// An administrator sees every account, anyone else their own. The null test lets a caller without
// a name through to a plain refusal instead of a comparison with null.
bool canSeeAccount(const rfCaller &c, const char *user)
{
    return c.role == RF_ROLE_ADMIN || (c.user != nullptr && std::strcmp(c.user, user) == 0);
}

// ---- The documents that never change -------------------------------------------------

rjson rootDocument()
{
    // The service root's own address ends in a slash, here, in the OData document and in the
    // version document; the resources below it have none.
    rjson o = resource(std::string(ROOT) + "/", "#ServiceRoot.v1_20_0.ServiceRoot", "RootService", "Root Service");
    o["RedfishVersion"] = "1.20.0";
    o["UUID"] = redfishServiceUuid();
    o["Product"] = WEBS_NAME;
    o["Systems"] = link(std::string(ROOT) + "/Systems");
    o["Chassis"] = link(std::string(ROOT) + "/Chassis");
    o["Managers"] = link(std::string(ROOT) + "/Managers");
    o["AccountService"] = link(std::string(ROOT) + "/AccountService");
    o["SessionService"] = link(std::string(ROOT) + "/SessionService");
    // No link is given to what is not served (no EventService).
    o["Links"] = {{"ManagerProvidingService", link(std::string(ROOT) + "/Managers/" + MANAGER_ID)},
                  {"Sessions", link(std::string(ROOT) + "/SessionService/Sessions")}};
    return o;
}

rjson odataDocument()
{
    rjson v = rjson::array();
    // Each entry is marked a singleton, the collections included, and they all go into the one
    // array returned as "value".
    auto add = [&v](const char *name, const std::string &url) {
        v.push_back({{"name", name}, {"kind", "Singleton"}, {"url", url}});
    };
    add("Service", std::string(ROOT) + "/");
    add("Systems", std::string(ROOT) + "/Systems");
    add("Chassis", std::string(ROOT) + "/Chassis");
    add("Managers", std::string(ROOT) + "/Managers");
    add("AccountService", std::string(ROOT) + "/AccountService");
    add("SessionService", std::string(ROOT) + "/SessionService");
    add("Sessions", std::string(ROOT) + "/SessionService/Sessions");
    return {{"@odata.context", std::string(ROOT) + "/$metadata"}, {"value", v}};
}

// The table repeats the versions written in the @odata.type of the resource documents. They are
// separate literals, so a version raised in one place must be raised in the other, or the
// documents name a type that is not listed here.
std::string metadataDocument()
{
    // Each schema the documents name: a versioned one by its bare and its
    // versioned namespace, a collection by its bare one.
    static constexpr const char *schemas[][2] = {
        {"ServiceRoot", "v1_20_0"}, {"ChassisCollection", nullptr}, {"Chassis", "v1_28_0"},
        {"SensorCollection", nullptr}, {"Sensor", "v1_12_0"}, {"ComputerSystemCollection", nullptr},
        {"ComputerSystem", "v1_27_0"}, {"ManagerCollection", nullptr}, {"Manager", "v1_24_0"},
        {"ManagerNetworkProtocol", "v1_12_0"}, {"AccountService", "v1_18_1"},
        {"ManagerAccountCollection", nullptr}, {"ManagerAccount", "v1_14_1"}, {"RoleCollection", nullptr},
        {"Role", "v1_3_3"}, {"SessionService", "v1_2_0"}, {"SessionCollection", nullptr},
        {"Session", "v1_8_0"}, {"LogServiceCollection", nullptr}, {"LogService", "v1_9_0"},
        {"LogEntryCollection", nullptr}, {"LogEntry", "v1_21_0"}, {"Resource", "v1_23_0"},
        {"Message", "v1_3_0"},
    };
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
    for (const auto &s : schemas) {
        x += std::string("  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/") + s[0] + "_v1.xml\">\n";
        x += std::string("    <edmx:Include Namespace=\"") + s[0] + "\"/>\n";
        // A collection has no version and gets one Include line. "Sensor" with "v1_12_0" gets two,
        // for "Sensor" and for "Sensor.v1_12_0".
        if (s[1] != nullptr)
            x += std::string("    <edmx:Include Namespace=\"") + s[0] + "." + s[1] + "\"/>\n";
        x += "  </edmx:Reference>\n";
    }
    x += "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/RedfishExtensions_v1.xml\">\n"
         "    <edmx:Include Namespace=\"RedfishExtensions.v1_0_0\" Alias=\"Redfish\"/>\n"
         "  </edmx:Reference>\n"
         "  <edmx:DataServices>\n"
         "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"Service\">\n"
         "      <EntityContainer Name=\"Service\" Extends=\"ServiceRoot.v1_19_0.ServiceContainer\"/>\n"
         "    </Schema>\n"
         "  </edmx:DataServices>\n"
         "</edmx:Edmx>\n";
    return x;
}

// Returns nothing, so that the builders can write "return notFound(...)" and leave in one
// statement. type and id become %1 and %2 of the message.
void notFound(rfReply &r, const char *type, const std::string &id)
{
    rfError(r, 404, "ResourceNotFound", {type, id});
}

// Chassis/..., with the sensor view.
void chassisDocuments(const std::vector<std::string> &s, rfReply &r)
{
    // One view serves the whole request, so the package found and the sensors listed come from the
    // same snapshot. The segment count tells the level: 2 the collection, 3 a chassis, 4 its
    // sensors, 5 one sensor.
    sensorView_t v = sensorGetView();
    if (s.size() == 2) {
        r.doc = collection(std::string(ROOT) + "/Chassis", "ChassisCollection", "Chassis Collection", chassisIds(v));
        return;
    }
    // Without sensor data no chassis is found and the request ends as a 404, so the code below may
    // use v.data without testing it.
    const sensorPackage_t *p = v.data != nullptr ? packageOfId(*v.data, s[2]) : nullptr;
    if (p == nullptr)
        return notFound(r, "Chassis", s[2]);
    if (s.size() == 3) {
        r.doc = chassisDocument(*v.data, *p);
        return;
    }
    // Deeper paths are refused here, which leaves exactly four or five segments for the loop.
    if (s[3] != "Sensors" || s.size() > 5)
        return notFound(r, "Resource", s.back());
    std::vector<std::string> ids;
    // One loop does both jobs. With five segments it returns at the matching sensor; with four it
    // gathers the package's Ids.
    for (const sensorEntry_t &e : v.data->sensors) {
        if (e.package != p->index)
            continue;
        if (s.size() == 5 && sensorId(e) == s[4]) {
            r.doc = sensorDocument(e);
            return;
        }
        ids.push_back(sensorId(e));
    }
    // Reached with five segments, this means that no sensor of the package matched, even if
    // another package has one with that Id.
    if (s.size() == 5)
        return notFound(r, "Sensor", s[4]);
    r.doc = collection(chassisPath(s[2]) + "/Sensors", "SensorCollection", "Sensors", ids);
}

// Relies on rfGetDocument for at least two segments; after the first return there are three or
// more, so s[2] exists.
void accountDocuments(const std::vector<std::string> &s, const rfCaller &c, rfReply &r)
{
    std::string base = std::string(ROOT) + "/AccountService";
    if (s.size() == 2) {
        r.doc = resource(base, "#AccountService.v1_18_1.AccountService", "AccountService", "Account Service");
        r.doc["ServiceEnabled"] = true;
        r.doc["LocalAccountAuth"] = "Enabled";
        r.doc["Accounts"] = link(base + "/Accounts");
        r.doc["Roles"] = link(base + "/Roles");
        return;
    }
    if (s[2] == "Roles") {
        if (s.size() == 3) {
            r.doc = collection(base + "/Roles", "RoleCollection", "Roles", {ROLE_IDS[0], ROLE_IDS[1], ROLE_IDS[2]});
            return;
        }
        // The index doubles as the role's enum value, so ROLE_IDS must keep the order of rfRole,
        // with the administrator at 0. A path with more than four segments matches none and ends
        // as not found.
        for (int k = 0; k < 3; k++)
            if (s.size() == 4 && s[3] == ROLE_IDS[k]) {
                r.doc = roleDocument(static_cast<rfRole>(k));
                return;
            }
        return notFound(r, "Role", s.back());
    }
    if (s[2] != "Accounts")
        return notFound(r, "Resource", s.back());
    if (s.size() == 3) {
        std::vector<std::string> ids;
        for (const char *u = umGetFirstUser(); u != nullptr; u = umGetNextUser(u))
            ids.push_back(accountId(u));
        r.doc = collection(base + "/Accounts", "ManagerAccountCollection", "Accounts", ids);
        return;
    }
    // A path longer than an account's gives null as well, and so the same 404 as an unknown Id.
    const char *user = s.size() == 4 ? userOfId(s[3]) : nullptr;
    if (user == nullptr)
        return notFound(r, "ManagerAccount", s.back());
    if (!canSeeAccount(c, user))
        return rfError(r, 403, "InsufficientPrivilege");
    r.doc = accountDocument(user);
}

// ---- Sessions ----------------------------------------------------------------------

std::string sessionsPath()
{
    // The session documents and rfSessionPath both build on this path, so the links in the
    // collection and the address of a single session stay alike.
    std::string path = ROOT;
    path.append("/SessionService/Sessions");
    return path;
}

// The sessions the caller may see: an administrator's every one, anyone
// else's their own.
std::vector<websSessionInfo> visibleSessions(const rfCaller &c)
{
    // The extra element keeps the buffer from being empty when the store's maximum is 0.
    std::vector<websSessionInfo> all(static_cast<std::size_t>(websSessionGetMax()) + 1);
    int n = websSessionList(all.data(), static_cast<int>(all.size()), time(nullptr));
    // The count returned is held to the buffer's size before resize, so that no blank entries are
    // added past those written.
    all.resize(static_cast<std::size_t>(std::min(n, static_cast<int>(all.size()))));
    std::vector<websSessionInfo> seen;
    for (const websSessionInfo &i : all)
        if (c.role == RF_ROLE_ADMIN || (c.user != nullptr && std::strcmp(c.user, i.user) == 0))
            seen.push_back(i);
    return seen;
}

void sessionDocuments(const std::vector<std::string> &s, const rfCaller &c, rfReply &r)
{
    std::string base = std::string(ROOT) + "/SessionService";
    if (s.size() == 2) {
        r.doc = resource(base, "#SessionService.v1_2_0.SessionService", "SessionService", "Session Service");
        r.doc["ServiceEnabled"] = true;
        r.doc["SessionTimeout"] = websSessionGetTimeout();
        r.doc["Sessions"] = link(sessionsPath());
        return;
    }
    // Session paths have at most four segments. The sessions are fetched after this test, so a bad
    // path costs no walk through the store.
    if (s[2] != "Sessions" || s.size() > 4)
        return notFound(r, "Resource", s.back());
    std::vector<websSessionInfo> seen = visibleSessions(c);
    if (s.size() == 3) {
        std::vector<std::string> ids;
        for (const websSessionInfo &i : seen)
            ids.push_back(std::to_string(i.id));
        r.doc = collection(sessionsPath(), "SessionCollection", "Session Collection", ids);
        return;
    }
    // The search runs over the sessions the caller may see, so someone else's session is answered
    // as not found, the same as one that does not exist. The Ids are compared as text: "07" does
    // not find session 7.
    for (const websSessionInfo &i : seen)
        if (std::to_string(i.id) == s[3]) {
            r.doc = rfSessionDocument(i);
            return;
        }
    notFound(r, "Session", s[3]);
}

// Tests the shape of the path alone; the last segment may be any text. rfAllowed checks that the
// session exists.
bool isSession(const std::vector<std::string> &s)
{
    return s.size() == 4 && s[0] == "v1" && s[1] == "SessionService" && s[2] == "Sessions";
}

// ---- The audit log --------------------------------------------------------------------

std::string timeText(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

rjson entryDocument(const std::string &base, const websAuditRecord &rec)
{
    // The record's sequence number serves as its Id, so its address does not shift as newer
    // records arrive.
    std::string id = std::to_string(rec.seq);
    rjson o = resource(base + "/" + id, "#LogEntry.v1_21_0.LogEntry", id, "Audit record " + id);
    o["EntryType"] = "Oem";
    o["OemRecordFormat"] = "Audit";
    o["Created"] = timeText(rec.when);
    // Any result other than exactly "ok" is a Warning. The writes below record "not saved",
    // "failed" and "protected" besides "ok".
    bool ok = std::strcmp(rec.result, "ok") == 0;
    o["Severity"] = ok ? "OK" : "Warning";
    // Action, detail and result in one line. A saved change of a user op1's Enabled reads "user
    // changed: op1: Enabled (management API) (ok)".
    o["Message"] = std::string(rec.action) + ": " + rec.detail + " (" + rec.result + ")";
    o["MessageArgs"] = {rec.user, rec.address, rec.action, rec.detail, rec.result};
    return o;
}

// The audit trail holds who changed what: an administrator's to read.
void logDocuments(const std::vector<std::string> &s, const rfCaller &c, rfReply &r)
{
    std::string base = std::string(ROOT) + "/Managers/" + MANAGER_ID + "/LogServices";
    // Called with at least four segments, "v1", "Managers", the manager's Id and "LogServices";
    // then come "Audit", "Entries" and a sequence number, seven at most.
    if (s.size() == 4) {
        r.doc = collection(base, "LogServiceCollection", "Log Service Collection", {"Audit"});
        return;
    }
    if (s[4] != "Audit" || s.size() > 7)
        return notFound(r, "LogService", s.back());
    // Placed after the collection of log services, so a caller who may not read the trail can
    // still see that it exists. All that follows is for administrators.
    if (c.role != RF_ROLE_ADMIN)
        return rfError(r, 403, "InsufficientPrivilege");
    if (s.size() == 5) {
        r.doc = resource(base + "/Audit", "#LogService.v1_9_0.LogService", "Audit", "Audit trail");
        r.doc["ServiceEnabled"] = true;
        r.doc["MaxNumberOfRecords"] = WEBS_AUDIT_RING;
        r.doc["OverWritePolicy"] = "WrapsWhenFull";
        r.doc["LogEntryType"] = "OEM";
        r.doc["DateTime"] = dateTimeNow(nullptr);
        r.doc["Entries"] = link(base + "/Audit/Entries");
        return;
    }
    if (s[5] != "Entries")
        return notFound(r, "Resource", s.back());
    // websAuditEach takes a plain function and a void pointer, so the lambda can capture nothing
    // and its state travels in this struct. want is null when the whole log is asked for;
    // otherwise members stays empty and found takes the one match.
    struct Collect {
        std::string base;
        const std::string *want;
        rjson members = rjson::array();
        rjson found;
    } col{base + "/Audit/Entries", s.size() == 7 ? &s[6] : nullptr, rjson::array(), nullptr};
    websAuditEach(
        [](const websAuditRecord &rec, void *ctx) {
            auto *k = static_cast<Collect *>(ctx);
            if (k->want == nullptr)
                k->members.push_back(entryDocument(k->base, rec));
            else if (std::to_string(rec.seq) == *k->want)
                k->found = entryDocument(k->base, rec);
        },
        &col, WEBS_AUDIT_RING);
    if (col.want != nullptr) {
        // found is still null when no record in the ring has that number, be it already
        // overwritten or never written.
        if (col.found.is_null())
            return notFound(r, "LogEntry", s[6]);
        r.doc = col.found;
        return;
    }
    // Oldest first, as a log reads; each member whole, since a client
    // reading a log wants the records, not 512 more requests.
    std::reverse(col.members.begin(), col.members.end());
    std::size_t n = col.members.size();
    // Written out here because collection() would make each member a link, while these are whole
    // entries.
    r.doc = {{"@odata.id", col.base}, {"@odata.type", "#LogEntryCollection.LogEntryCollection"},
             {"Name", "Audit records"}, {"Members", col.members}, {"Members@odata.count", n}};
}

// Tests the shape of the path and not whether the account exists; userOfId answers that.
bool isAccount(const std::vector<std::string> &s)
{
    return s.size() == 4 && s[0] == "v1" && s[1] == "AccountService" && s[2] == "Accounts";
}

} // namespace

// ---- Shared with the handler -----------------------------------------------------------

std::string rfSessionPath(int id)
{
    return sessionsPath() + "/" + std::to_string(id);
}

rjson rfSessionDocument(const websSessionInfo &info)
{
    std::string id = std::to_string(info.id);
    rjson o = resource(rfSessionPath(info.id), "#Session.v1_8_0.Session", id, "User session " + id);
    o["UserName"] = info.user;
    o["Password"] = nullptr;
    o["CreatedTime"] = timeText(info.created);
    o["ClientOriginIPAddress"] = info.address;
    return o;
}

// A user's role is that of their group, and each doubt ends in no role: an unknown user, a missing
// or disabled group, access method AM_NONE, or no privilege. The user's own enabled switch is not
// looked at here; accountDocument reports it separately.
rfRole rfRoleOfUser(const char *user)
{
    if (user == nullptr || !umUserExists(user))
        return RF_ROLE_NONE;
    const char *group = umGetUserGroup(user);
    if (group == nullptr || !umGroupExists(group) || !umGetGroupEnabled(group) ||
        umGetGroupAccessMethod(group) == AM_NONE)
        return RF_ROLE_NONE;
    short priv = umGetGroupPrivilege(group);
    if (priv <= 0)
        return RF_ROLE_NONE;
    // The strongest privilege wins, so the order matters: a group with both PRIVILEGE_ADMINISTRATE
    // and PRIVILEGE_EXECUTE is an administrator's. Any other privilege gives read-only.
    if (priv & PRIVILEGE_ADMINISTRATE)
        return RF_ROLE_ADMIN;
    if (priv & PRIVILEGE_EXECUTE)
        return RF_ROLE_OPERATOR;
    return RF_ROLE_READONLY;
}

const char *rfRoleId(rfRole r)
{
    // The range test keeps RF_ROLE_NONE from being used as an index; it gives "", which
    // accountDocument avoids by testing for no role first.
    return r >= RF_ROLE_ADMIN && r <= RF_ROLE_READONLY ? ROLE_IDS[r] : "";
}

// Turns whatever the reply held into an error: text prepared earlier is dropped, the type goes
// back to JSON and the ETag is turned off. It can thus be called at any point of a builder, and
// nothing half made goes out with the error.
void rfError(rfReply &r, int status, const char *key, const std::vector<std::string> &args, const char *property)
{
    const Message &m = messageOf(key);
    r.status = status;
    r.etag = false;
    r.text.clear();
    r.type = "application/json;charset=utf-8";
    rjson info = rjson::array();
    // The registry keeps GeneralError out of the messages: it is the code alone.
    if (std::strcmp(m.key, "GeneralError") != 0)
        info.push_back(messageObject(key, args, property));
    r.doc = {{"error", {{"code", std::string(REGISTRY) + m.key}, {"message", filled(m.text, args)},
                        {"@Message.ExtendedInfo", info}}}};
}

std::string rfText(const rjson &doc)
{
    // Compact output, with UTF-8 left unescaped. The replace handler matters for names from
    // outside: by default dump throws on a byte sequence that is not valid UTF-8, while here the
    // bad bytes become the replacement character and the document is still sent.
    return doc.dump(-1, ' ', false, rjson::error_handler_t::replace);
}

// Derives the tag from the text itself, so equal text gives an equal tag without anything being
// stored. A document that holds the current time, like the manager's, gets a new tag as the clock
// moves.
std::string rfEtag(const std::string &text)
{
    unsigned long long h = 1469598103934665603ULL;
    // Read as unsigned char so that a byte above 127 changes just the low eight bits; a negative
    // char would be widened with its sign and flip all the upper bits too.
    for (unsigned char c : text) {
        h ^= c;
        // Meant to overflow: unsigned arithmetic wraps around, and multiplying after each byte
        // makes the order of the bytes count.
        h *= 1099511628211ULL;
    }
    // Room for the two quotes that an ETag needs, sixteen hex digits and the terminating null, 19
    // in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"%016llx\"", h);
    return buf;
}

// Gives the methods for a path as one list, or "" when there is nothing at that path. The paths
// that take writes are tested first, since the general rule at the end would give them GET and
// HEAD alone.
std::string rfAllowed(const std::vector<std::string> &s)
{
    // The read-only resources take GET and HEAD; an account its PATCH and
    // DELETE, the sessions the log-in POST, a session its DELETE.
    if (isAccount(s))
        return userOfId(s[3]) != nullptr ? "GET, HEAD, PATCH, DELETE" : "";
    if (s.size() == 3 && s[0] == "v1" && s[1] == "SessionService" && s[2] == "Sessions")
        return "GET, HEAD, POST";
    if (isSession(s)) {
        // An administrator is made up for the lookup, so that any user's session is found. This
        // settles what exists, not what the real caller may do. sessionDocuments leaves the status
        // alone on success, so the test for 200 needs a new rfReply to start with that value.
        rfCaller admin;
        admin.role = RF_ROLE_ADMIN;
        rfReply r;
        sessionDocuments(s, admin, r);
        return r.status == 200 ? "GET, HEAD, DELETE" : "";
    }
    if (s.size() == 3 && s[0] == "v1" && s[1] == "AccountService" && s[2] == "Accounts")
        return "GET, HEAD, POST";
    // Existence is learned by building the document and throwing it away, so this list cannot
    // drift from what GET serves. As administrator the lookup is not stopped by a 403, which would
    // otherwise count as existing.
    rfReply r;
    rfCaller admin;
    admin.role = RF_ROLE_ADMIN;
    rfGetDocument(s, admin, r);
    return r.status == 404 ? "" : "GET, HEAD";
}

// s is the path below "/redfish", split at the slashes: empty for "/redfish" itself, {"v1"} for
// the service root. The builders called from here index s[1], and s[2] after their own size test,
// so they depend on the sizes checked in this function.
void rfGetDocument(const std::vector<std::string> &s, const rfCaller &c, rfReply &r)
{
    r.status = 200;
    if (s.empty()) {
        r.doc = {{"v1", "/redfish/v1/"}};
        return;
    }
    if (s[0] != "v1")
        return notFound(r, "Resource", s.back());
    if (s.size() == 1) {
        r.doc = rootDocument();
        return;
    }
    const std::string &top = s[1];
    if (s.size() == 2 && top == "odata") {
        r.doc = odataDocument();
        return;
    }
    // The one document that is not JSON: it goes out as text with its own type, and r.doc is left
    // alone.
    if (s.size() == 2 && top == "$metadata") {
        r.text = metadataDocument();
        r.type = "application/xml";
        return;
    }
    if (top == "Chassis")
        return chassisDocuments(s, r);
    if (top == "Systems") {
        if (s.size() == 2)
            r.doc = collection(std::string(ROOT) + "/Systems", "ComputerSystemCollection", "Computer System Collection",
                               {SYSTEM_ID});
        else if (s.size() == 3 && s[2] == SYSTEM_ID)
            r.doc = systemDocument(sensorGetView());
        else
            notFound(r, "ComputerSystem", s.back());
        return;
    }
    // NetworkProtocol needs exactly four segments, while LogServices passes on any longer path
    // too, as logDocuments judges the rest itself.
    if (top == "Managers") {
        if (s.size() == 2)
            r.doc = collection(std::string(ROOT) + "/Managers", "ManagerCollection", "Manager Collection", {MANAGER_ID});
        else if (s.size() == 3 && s[2] == MANAGER_ID)
            r.doc = managerDocument();
        else if (s.size() == 4 && s[2] == MANAGER_ID && s[3] == "NetworkProtocol")
            r.doc = networkDocument();
        else if (s.size() >= 4 && s[2] == MANAGER_ID && s[3] == "LogServices")
            logDocuments(s, c, r);
        else
            notFound(r, "Manager", s.back());
        return;
    }
    if (top == "AccountService")
        return accountDocuments(s, c, r);
    if (top == "SessionService")
        return sessionDocuments(s, c, r);
    notFound(r, "Resource", s.back());
}

// ---- Account writes -------------------------------------------------------------------
//
// Through the user model, as the forms write, and saved at once with the
// locked save. A write that cannot be saved is undone and refused. The
// model is shared with the forms: changes they hold unsaved stay in it and
// are saved with the write (neither is lost); when another writer changed
// the file meanwhile the save refuses, and so does the write.

namespace {

// The first enabled group that gives exactly the role; null when none does.
const char *groupOfRole(rfRole role)
{
    // Applies the same tests as rfRoleOfUser, and the two must stay in step: a user put into the
    // group found here has to read back with the role that was asked for. When several groups give
    // the role, the model's order decides.
    for (const char *g = umGetFirstGroup(); g != nullptr; g = umGetNextGroup(g)) {
        if (!umGetGroupEnabled(g) || umGetGroupAccessMethod(g) == AM_NONE)
            continue;
        short priv = umGetGroupPrivilege(g);
        rfRole r = priv <= 0 ? RF_ROLE_NONE
                   : (priv & PRIVILEGE_ADMINISTRATE) ? RF_ROLE_ADMIN
                   : (priv & PRIVILEGE_EXECUTE) ? RF_ROLE_OPERATOR
                                                : RF_ROLE_READONLY;
        if (r == role)
            return g;
    }
    return nullptr;
}

// Exact and case-sensitive. RF_ROLE_NONE stands for an unknown name, which the callers report as a
// value not in the list.
rfRole roleOfId(const std::string &id)
{
    for (int k = 0; k < 3; k++)
        if (id == ROLE_IDS[k])
            return static_cast<rfRole>(k);
    return RF_ROLE_NONE;
}

// False means that the change is still in the shared model but not saved, so the caller has to
// undo it before it answers.
bool saved()
{
    return umCommitChecked(DB_SAVE_WAIT_MS) == 0;
}

void notSaved(rfReply &r)
{
    rfError(r, 500, "InternalError");
}

// A value as it appears in an error message: a string without its JSON quotes, anything else as
// JSON, so 5 gives "5". A password must not be passed here; the callers write "(hidden)" in its
// place.
std::string shown(const rjson &v)
{
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// One record of an account write, as the forms make theirs.
void audited(const rfCaller &c, const char *action, const std::string &detail, const char *result)
{
    websAudit(c.user, c.address, action, (detail + " (management API)").c_str(), result);
}

} // namespace

// Changes one account. body must be a JSON object, because it.key() throws for other kinds. The
// first property found wrong ends the request with nothing changed, and a save that fails puts the
// account back as it was.
void rfPatch(const std::vector<std::string> &s, const rfCaller &c, const rjson &body, rfReply &r)
{
    const char *user = isAccount(s) ? userOfId(s[3]) : nullptr;
    if (user == nullptr)
        return notFound(r, "ManagerAccount", s.back());
    std::string name = user; // the model's string may move as rows change
    bool self = c.user != nullptr && name == c.user;
    bool admin = c.role == RF_ROLE_ADMIN;
    if (body.empty())
        return rfError(r, 400, "NoOperation");
    // Everything is checked before anything changes.
    const char *group = nullptr;
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string &key = it.key();
        const rjson &v = it.value();
        bool known = key == "Password" || key == "Enabled" || key == "RoleId" || key == "Locked";
        if (!known) {
            static const char *readOnly[] = {"Id", "Name", "UserName", "AccountTypes", "Links", "Description",
                                             "@odata.id", "@odata.type", "@odata.etag"};
            // A property that exists but cannot be written is told apart from one that is unknown,
            // so a client sending back a document it has read learns which kind of mistake it
            // made.
            for (const char *ro : readOnly)
                if (key == ro)
                    return rfError(r, 400, "PropertyNotWritable", {key}, key.c_str());
            return rfError(r, 400, "PropertyUnknown", {key}, key.c_str());
        }
        // Tested for each property, so one that is not permitted refuses the whole request: a user
        // who sends their own Password together with Enabled changes neither.
        if (!admin && !(self && key == "Password"))
            return rfError(r, 403, "InsufficientPrivilege");
        // The reply names the property but shows "(hidden)" for the value, so a rejected password
        // is not sent back.
        if (key == "Password" && (!v.is_string() || v.get<std::string>().empty()))
            return rfError(r, 400, "PropertyValueTypeError", {"(hidden)", key}, key.c_str());
        if ((key == "Enabled" || key == "Locked") && !v.is_boolean())
            return rfError(r, 400, "PropertyValueTypeError", {shown(v), key}, key.c_str());
        // A lockout can be lifted but not imposed through here: false is accepted, true is
        // refused.
        if (key == "Locked" && v.get<bool>())
            return rfError(r, 400, "PropertyValueNotInList", {"true", key}, key.c_str());
        if (key == "RoleId") {
            if (!v.is_string())
                return rfError(r, 400, "PropertyValueTypeError", {shown(v), key}, key.c_str());
            rfRole role = roleOfId(v.get<std::string>());
            // A role no enabled group provides is refused just like an unknown name, since there
            // would be no group to put the user into.
            group = role == RF_ROLE_NONE ? nullptr : groupOfRole(role);
            if (group == nullptr)
                return rfError(r, 400, "PropertyValueNotInList", {v.get<std::string>(), key}, key.c_str());
        }
    }
    // The old values, to undo a write that cannot be saved.
    char *oldPass = umGetUserPassword(name.c_str());
    bool oldEnabled = umGetUserEnabled(name.c_str()) != 0;
    std::string oldGroup = umGetUserGroup(name.c_str()) != nullptr ? umGetUserGroup(name.c_str()) : "";
    bool ok = true;
    // With &= each change asked for is tried even after one has failed. That does no harm, because
    // a single failure leads to the undo below, which restores password, enabled switch and group
    // together.
    if (body.contains("Password"))
        ok &= umSetUserPassword(name.c_str(), body["Password"].get<std::string>().c_str()) == UMR_OK;
    if (body.contains("Enabled"))
        ok &= umSetUserEnabled(name.c_str(), body["Enabled"].get<bool>() ? 1 : 0) == UMR_OK;
    if (group != nullptr)
        ok &= umSetUserGroup(name.c_str(), group) == UMR_OK;
    // The audit detail names the properties sent and not their values, as in "op1: Enabled", so a
    // new password does not reach the log.
    std::string what = name + ":";
    for (auto it = body.begin(); it != body.end(); ++it)
        what += " " + it.key();
    // The save is not attempted when a change was refused, so a half-applied set is not written to
    // the file.
    if (!ok || !saved()) {
        audited(c, "user changed", what, "not saved");
        if (oldPass != nullptr)
            umSetUserPassword(name.c_str(), oldPass);
        // Restored whether or not the request named it; setting a value to what it already was
        // changes nothing.
        umSetUserEnabled(name.c_str(), oldEnabled ? 1 : 0);
        umSetUserGroup(name.c_str(), oldGroup.c_str());
        if (oldPass != nullptr) {
            // Unlike a memset just before the release, explicit_bzero is not removed by the
            // optimiser.
            explicit_bzero(oldPass, std::strlen(oldPass));
            bfree(oldPass);
        }
        return notSaved(r);
    }
    if (oldPass != nullptr) {
        explicit_bzero(oldPass, std::strlen(oldPass));
        bfree(oldPass);
    }
    // Done after the save, so a write that failed leaves the lockout in place. The checks above
    // let just false through, so the property being present is enough.
    if (body.contains("Locked"))
        websClearUserLockout(name.c_str());
    audited(c, "user changed", what, "ok");
    r.status = 200;
    // Read back from the model, so the client sees what was stored and not an echo of its request.
    r.doc = accountDocument(name.c_str());
}

// Creates an account. The path is not looked at, so the caller must route here the POSTs meant for
// the accounts; rfAllowed also grants POST on the sessions, which is the log-in.
void rfPost(const std::vector<std::string> &s, const rfCaller &c, const rjson &body, rfReply &r)
{
    (void)s;
    if (c.role != RF_ROLE_ADMIN)
        return rfError(r, 403, "InsufficientPrivilege");
    // After this loop the three required properties are known to be present and strings, so the
    // get calls below cannot throw.
    for (const char *key : {"UserName", "Password", "RoleId"}) {
        if (!body.contains(key))
            return rfError(r, 400, "PropertyMissing", {key}, key);
        if (!body[key].is_string())
            return rfError(r, 400, "PropertyValueTypeError", {std::strcmp(key, "Password") == 0 ? "(hidden)" : shown(body[key]), key}, key);
    }
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "UserName" && it.key() != "Password" && it.key() != "RoleId" && it.key() != "Enabled")
            return rfError(r, 400, "PropertyUnknown", {it.key()}, it.key().c_str());
    if (body.contains("Enabled") && !body["Enabled"].is_boolean())
        return rfError(r, 400, "PropertyValueTypeError", {shown(body["Enabled"]), "Enabled"}, "Enabled");
    std::string name = body["UserName"].get<std::string>();
    std::string roleId = body["RoleId"].get<std::string>();
    rfRole role = roleOfId(roleId);
    const char *group = role == RF_ROLE_NONE ? nullptr : groupOfRole(role);
    if (group == nullptr)
        return rfError(r, 400, "PropertyValueNotInList", {roleId, "RoleId"}, "RoleId");
    // Asked before adding, so that a name already taken gets a 409 naming it and the existing
    // account is not touched.
    if (umUserExists(name.c_str()))
        return rfError(r, 409, "ResourceAlreadyExists", {"ManagerAccount", "UserName", name}, "UserName");
    // An account is enabled unless the request says otherwise.
    bool enabled = !body.contains("Enabled") || body["Enabled"].get<bool>();
    // The last argument is the reverse of enabled: a request with Enabled false passes 1. The same
    // holds where rfDelete adds a user back.
    int rc = umAddUser(name.c_str(), body["Password"].get<std::string>().c_str(), group, 0, enabled ? 0 : 1);
    // The rules for names and passwords are the user model's own. Its refusals become a 400
    // against the property concerned, and again the password itself is not shown.
    if (rc == UMR_BAD_NAME)
        return rfError(r, 400, "PropertyValueTypeError", {name, "UserName"}, "UserName");
    if (rc == UMR_BAD_PASSWORD)
        return rfError(r, 400, "PropertyValueTypeError", {"(hidden)", "Password"}, "Password");
    if (rc != UMR_OK) {
        audited(c, "user added", name, "failed");
        return notSaved(r);
    }
    if (!saved()) {
        // Takes the new user out of the shared model again; left in, it would be saved along with
        // the next write.
        umDeleteUser(name.c_str());
        audited(c, "user added", name, "not saved");
        return notSaved(r);
    }
    audited(c, "user added", name + " as " + roleId, "ok");
    r.status = 201;
    r.doc = accountDocument(name.c_str());
    // Taken from the document just built, so a name that needs the hex form has the same encoded
    // Id in both places.
    r.location = r.doc["@odata.id"].get<std::string>();
}

// Ends a session or deletes an account, by the shape of the path. Success is a 204 with an empty
// document. In the session branch the user model is not touched, so there is nothing to save or
// undo.
void rfDelete(const std::vector<std::string> &s, const rfCaller &c, rfReply &r)
{
    if (isSession(s)) {
        // The handler found it among those the caller may see.
        std::string detail = "session " + s[3] + " (management API)";
        // A false return is answered as not found, so a session that ended between the handler's
        // lookup and this call gives a 404 and no audit record.
        if (!websSessionEndId(std::atoi(s[3].c_str())))
            return notFound(r, "Session", s[3]);
        // A caller ending the session they are using is recorded as a log-out; ending any other is
        // "session ended".
        websAudit(c.user, c.address, c.session == std::atoi(s[3].c_str()) ? "logout" : "session ended",
                  detail.c_str(), "ok");
        r.status = 204;
        r.doc = nullptr;
        return;
    }
    const char *user = isAccount(s) ? userOfId(s[3]) : nullptr;
    if (user == nullptr)
        return notFound(r, "ManagerAccount", s.back());
    if (c.role != RF_ROLE_ADMIN)
        return rfError(r, 403, "InsufficientPrivilege");
    // Name, password, group and enabled switch are all copied before the deletion, because they
    // cannot be read from the model afterwards and the undo has to rebuild the user from them.
    std::string name = user;
    char *pass = umGetUserPassword(name.c_str());
    std::string group = umGetUserGroup(name.c_str()) != nullptr ? umGetUserGroup(name.c_str()) : "";
    bool enabled = umGetUserEnabled(name.c_str()) != 0;
    int rc = umDeleteUser(name.c_str());
    if (rc == UMR_PROTECTED) {
        audited(c, "user deleted", name, "protected");
        // GeneralError gives a reply without extended messages, so the reason is written over its
        // general text in the next statement.
        rfError(r, 400, "GeneralError");
        r.doc["error"]["message"] = "The account is protected from deletion.";
    } else if (rc != UMR_OK) {
        audited(c, "user deleted", name, "failed");
        notSaved(r);
    } else if (!saved()) {
        // The save failed, so the user is added back from the copies; a user without a password or
        // group is given empty strings.
        umAddUser(name.c_str(), pass != nullptr ? pass : "", group.c_str(), 0, enabled ? 0 : 1);
        audited(c, "user deleted", name, "not saved");
        notSaved(r);
    } else {
        audited(c, "user deleted", name, "ok");
        r.status = 204;
        r.doc = nullptr;
    }
    // The branches above set the reply and do not return, so each outcome comes through here and
    // the copied password is wiped before it is freed.
    if (pass != nullptr) {
        explicit_bzero(pass, std::strlen(pass));
        bfree(pass);
    }
}

void redfishSetVersion(const char *version)
{
    // A null pointer is taken as an empty version, since a std::string must not be assigned from
    // null.
    managerVersion = version != nullptr ? version : "";
}
