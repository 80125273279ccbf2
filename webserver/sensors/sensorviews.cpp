// The cached sensor data as the agent shows it: HTML for the sensors page,
// a JSON document and Prometheus text. All three take their states, names
// and numbers from the same few functions here, so they never disagree.
//
// Names come from the records with unprintable bytes shown as "." (the
// client library's SensorName); what is left may still hold markup or
// quotes, so each view escapes it for its own syntax.

#include "sensors/sensorcache.h"
#include "sensors/sensorhealth.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The attribute lets the compiler check the arguments against the format string (parameter 2,
// arguments from 3 on), which it does not do for a plain variadic function.
void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the whole text would have had, not what it stored, so the
    // append below is capped at the 255 characters the buffer can hold. A negative result, a
    // formatting error, appends nothing.
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n > 0)
        out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

std::string html(const std::string &s)
{
    // Both kinds of quote are escaped, so the result fits in attribute values as well as in
    // element text. It must be applied once only: a second pass would turn "&lt;" into "&amp;lt;".
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A label value of the text exposition format: backslash, quote and line
// feed are escaped, nothing else.
std::string label(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string statusText(ErrorType code)
{
    // The result is plain text; the HTML views pass it through html() before showing it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s (0x%x)", StatusName(code), code);
    return buf;
}

// What one sensor comes to, decided once for every view.
struct Facts {
    const char *state;  // "ok", "failed", "missing", "no record"
    ErrorType code;     // the status that decided the state (0 for "ok")
    // Guards value, which stays at its initial state when the reading is not valid. haveRecord
    // does the same for record and name.
    bool haveValue;
    SensorValue value;
    bool haveRecord;
    PipeSDR record;
    std::string name;
    sensorHealthInfo_t health;
    bool haveThresholds; // an analogue reading: its threshold status byte
    // The byte as it was read, without the record's readable mask. It can therefore show a
    // crossing while health is ok, because sensorHealthOf masks that bit away.
    unsigned thresholdStatus;
};

bool libraryError(ErrorType s)
{
    // Splits the statuses that are not valid in two: SVC_NO_SENSOR means there is nothing to read,
    // and the rest count as a failure.
    return !DataValid(s) && s != SVC_NO_SENSOR;
}

Facts factsOf(const sensorEntry_t &e)
{
    // Value-initialised, so the fields that the branches below leave alone are zero, false or
    // empty rather than indeterminate.
    Facts f {};
    // haveValue depends on the reading alone. With a valid reading and a failed record the state
    // is "failed", yet the views still show the value.
    f.haveValue = DataValid(e.reading.status);
    if (f.haveValue)
        f.value = ValueOf(DecodeReading(e.reading));
    f.haveRecord = DataValid(e.record.status);
    if (f.haveRecord) {
        f.record = DecodeRecord(e.record);
        f.name = SensorName(f.record);
    }
    // The reading's status takes precedence over the record's. If the reading is missing and the
    // record failed, the state is "missing" and code holds the reading's status; only when the
    // reading is valid can the record decide.
    if (libraryError(e.reading.status)) {
        f.state = "failed";
        f.code = e.reading.status;
    } else if (e.reading.status == SVC_NO_SENSOR) {
        f.state = "missing";
        f.code = e.reading.status;
    } else if (libraryError(e.record.status)) {
        f.state = "failed";
        f.code = e.record.status;
    } else if (e.record.status == SVC_NO_SENSOR) {
        f.state = "no record";
        f.code = e.record.status;
    } else {
        f.state = "ok";
        f.code = 0;
    }
    // The health is taken from sensorHealthOf and not derived from state, so a sensor whose state
    // is "ok" can still be critical.
    f.health = sensorHealthOf(e);
    f.haveThresholds = f.haveValue && f.value.kind == SensorValue::kAnalog;
    // Read only after the kind is known to be analogue, because the byte is part of the analogue
    // form of the reading.
    if (f.haveThresholds)
        f.thresholdStatus = DecodeReading(e.reading).tAnalog.bThresholdStatus;
    return f;
}

const char *packageState(ErrorType s)
{
    if (DataValid(s))
        return "ok";
    // SVC_NO_CONTROLLER has its own word because such a package is still shown with its sensor and
    // FRU counts, unlike one that is missing or failed.
    switch (s) {
    case SVC_NO_CONTROLLER: return "no controller";
    case SVC_NO_PACKAGE: return "missing";
    default: return "failed";
    }
}

std::string firmwareRevision(const IpmiInfoType &i)
{
    char buf[16];
    // The top bit of the first byte is not part of the number. The second byte is printed in hex
    // because its digits are read as they stand: bytes 0x82 and 0x15 give "2.15".
    std::snprintf(buf, sizeof buf, "%u.%02x", i.bFWRev1 & 0x7Fu, i.bFWRev2);
    return buf;
}

std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v);
    return buf;
}

std::string seconds(long long ms)
{
    char buf[32];
    // Tenths are cut off, not rounded: 1999 ms shows as "1.9 s".
    std::snprintf(buf, sizeof buf, "%lld.%lld s", ms / 1000, (ms % 1000) / 100);
    return buf;
}

// When data of the given age was read, as RFC 3339 UTC text.
std::string readAt(long long ageMs)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The service gives an age, not a time, so the moment is counted back from the wall clock at
    // the time of the call. The sum is kept in milliseconds so that an age such as 1500 borrows
    // correctly from the seconds.
    long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - ageMs;
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    // gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
    // threads. It gives UTC, which the "Z" in the format promises.
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
    return buf;
}

} // namespace

std::string sensorNumber(double v)
{
    // The spellings "NaN", "+Inf" and "-Inf" are those of the Prometheus text format.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // to_chars writes the shortest digits that read back as the same double and ignores the
    // locale, so the decimal point is never a comma. It adds no terminating zero, hence the string
    // is built up to r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// ---- JSON ---------------------------------------------------------------------

namespace {

using ojson = nlohmann::ordered_json;

// A number as the document has always written it: integral values without
// a fraction ("12000"), others in their shortest round-trip form; no
// infinities or NaN, which JSON cannot hold.
ojson numberJson(double v)
{
    // A null pointer converts to JSON null here, so a reading of NaN or infinity shows up as
    // "value": null.
    if (!std::isfinite(v))
        return nullptr;
    // The bound is 2 to the power 53, below which a double holds every integer exactly; it also
    // keeps the cast within the range of long long. Negative zero is left out because an integer
    // would lose its sign. So 12000.0 is written 12000, while 0.5 stays as it is.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v)))
        return static_cast<long long>(v);
    return v;
}

// A field of a packed record, copied out: the library binds references,
// which a packed field cannot take.
inline unsigned long long num(unsigned long long v)
{
    return v;
}

ojson textOrNull(const std::string &s)
{
    // Tells "not known" apart from a real text: readers get null instead of an empty string.
    return s.empty() ? ojson(nullptr) : ojson(s);
}

// "health", "reason" and "counts" of a roll-up, into o.
void rollupJson(ojson &o, const sensorRollup_t &r)
{
    o["health"] = sensorHealthName(r.health);
    o["reason"] = r.reason;
    // The library reads a braced list of pairs that each begin with a string as an object, so this
    // becomes {"ok": ..., "warning": ...} and not an array of arrays.
    o["counts"] = {{"ok", r.count[SENSOR_HEALTH_OK]},
                   {"warning", r.count[SENSOR_HEALTH_WARNING]},
                   {"critical", r.count[SENSOR_HEALTH_CRITICAL]},
                   {"unknown", r.count[SENSOR_HEALTH_UNKNOWN]}};
}

// The host's name and the machine's identity, which tell servers apart.
void hostJson(ojson &o)
{
    // Like rollupJson, this writes into the caller's object, and since ojson keeps insertion order
    // the place of the call decides where the keys appear in the document.
    o["host_name"] = sensorHostName();
    o["machine_id"] = textOrNull(sensorMachineId());
}

std::string jsonText(const ojson &doc)
{
    // Names may hold bytes that are no UTF-8; they are replaced, never a
    // reason to fail the document.
    return doc.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

} // namespace

std::string sensorJson(const sensorView_t &v)
{
    ojson o = ojson::object();
    o["answered"] = v.answered;
    o["refreshing"] = v.refreshing;
    // Null covers two cases, an answer and no attempt yet; "answered" tells them apart. A failure
    // text appears only after an attempt that got no answer.
    o["error"] = v.attempted && !v.answered ? ojson(v.failure) : ojson(nullptr);
    rollupJson(o, sensorServerHealth(v));
    hostJson(o);
    // Without data the same top-level keys are still written, as nulls and empty arrays, so a
    // reader need not test whether they exist.
    if (v.data == nullptr) {
        o["age_ms"] = nullptr;
        o["read_at"] = nullptr;
        o["system"] = nullptr;
        o["packages"] = ojson::array();
        o["sensors"] = ojson::array();
        return jsonText(o) + "\n";
    }
    const sensorSnapshot_t &d = *v.data;
    // The data may come from an earlier answer when the last refresh failed. The reader sees that
    // from "answered" being false and from the age.
    o["age_ms"] = v.ageMs;
    o["read_at"] = readAt(v.ageMs);
    ErrorType ss = d.system.status;
    ojson sys = {{"status", ss}, {"status_name", StatusName(ss)}};
    // The status and its name are written in either case, but the decoded fields only when the
    // status is valid; otherwise they would be numbers with no meaning.
    if (DataValid(ss)) {
        IpmiInfoType i = DecodeSystem(d.system);
        sys["version"] = num(i.bVersion);
        sys["firmware_revision"] = firmwareRevision(i);
        // Only the low four bits are the revision; sensorSystemHtml masks the same way and has to
        // stay in step.
        sys["device_revision"] = num(i.bDevRev & 0x0Fu);
        sys["packages"] = num(i.nPackages);
        sys["sensors"] = num(i.nSensors);
        sys["frus"] = num(i.nFRUs);
    }
    o["system"] = std::move(sys);
    ojson packages = ojson::array();
    for (const sensorPackage_t &p : d.packages) {
        ErrorType s = p.info.status;
        // Decoded before the status is tested, so the fields of info may be used only inside the
        // two conditions below.
        PkgInfoType info = DecodePackage(p.info);
        ojson j = {{"package", num(p.index)}, {"state", packageState(s)}, {"status", s}, {"status_name", StatusName(s)}};
        // A package without a controller still has its counts, but its firmware and controller
        // address are given only for a valid status.
        if (DataValid(s) || s == SVC_NO_CONTROLLER) {
            j["sensors"] = num(info.nSensors);
            j["frus"] = num(info.nFRUs);
        }
        if (DataValid(s)) {
            j["firmware"] = textOrNull(FirmwareText(info));
            j["controller_address"] = num(info.bAddr);
        }
        // Each call walks all the sensors of the snapshot and picks those of this package, so the
        // work grows with packages times sensors.
        rollupJson(j, sensorRollup(d, static_cast<long>(p.index)));
        packages.push_back(std::move(j));
    }
    o["packages"] = std::move(packages);
    ojson sensors = ojson::array();
    for (const sensorEntry_t &e : d.sensors) {
        Facts f = factsOf(e);
        // "status" is the one code that decided the state, 0 for "ok", while "reading_status" and
        // "record_status" are the two raw codes it was chosen from.
        ojson j = {{"package", num(e.package)}, {"sensor", num(e.index)}, {"state", f.state}, {"status", f.code},
                   {"status_name", StatusName(f.code)}, {"reading_status", num(e.reading.status)},
                   {"record_status", num(e.record.status)}};
        j["id"] = sensorId(e);
        j["health"] = sensorHealthName(f.health.health);
        j["reason"] = f.health.reason;
        // Null means there is no threshold byte, as for a discrete sensor; 0 means there is one
        // and no threshold is crossed.
        j["threshold_status"] = f.haveThresholds ? ojson(f.thresholdStatus) : ojson(nullptr);
        if (f.haveRecord) {
            j["name"] = f.name;
            j["entity"] = num(f.record.entityId);
            j["entity_instance"] = num(f.record.entityInstance);
            j["sensor_type"] = num(f.record.sensorType);
        } else {
            j["name"] = nullptr;
            j["entity"] = nullptr;
            j["entity_instance"] = nullptr;
        }
        // "kind", "value" and "unit" are written in all four branches. The extra key depends on
        // the kind: "unit_code" for analogue, "assertions" for discrete and "reading_type" for
        // other readings.
        if (!f.haveValue) {
            j["kind"] = nullptr;
            j["value"] = nullptr;
            j["unit"] = nullptr;
        } else if (f.value.kind == SensorValue::kAnalog) {
            j["kind"] = "analog";
            j["value"] = numberJson(f.value.value);
            j["unit"] = f.value.unit;
            j["unit_code"] = num(f.value.unitCode);
        } else if (f.value.kind == SensorValue::kDiscrete) {
            j["kind"] = "discrete";
            j["value"] = nullptr;
            j["unit"] = nullptr;
            j["assertions"] = num(f.value.assertions);
        } else {
            j["kind"] = "other";
            j["value"] = nullptr;
            j["unit"] = nullptr;
            j["reading_type"] = num(f.value.readingType);
        }
        sensors.push_back(std::move(j));
    }
    o["sensors"] = std::move(sensors);
    return jsonText(o) + "\n";
}

// ---- One sensor, for other views ------------------------------------------------

sensorFacts_t sensorFactsOf(const sensorEntry_t &e)
{
    // Goes through factsOf like the views here, so callers outside get the same state and health
    // without having to decode a record themselves.
    Facts f = factsOf(e);
    sensorFacts_t out;
    out.haveRecord = f.haveRecord;
    out.name = f.name;
    // Without a record this is 0, as are the instance and the sensor type, so a caller must look
    // at haveRecord before taking 0 for a real code.
    out.entityId = f.haveRecord ? f.record.entityId : 0;
    out.entityInstance = f.haveRecord ? f.record.entityInstance : 0;
    out.sensorType = f.haveRecord ? f.record.sensorType : 0;
    // analog and discrete are both false when there is no reading or when it is of another kind.
    out.analog = f.haveValue && f.value.kind == SensorValue::kAnalog;
    out.discrete = f.haveValue && f.value.kind == SensorValue::kDiscrete;
    out.value = out.analog ? f.value.value : 0.0;
    out.unitCode = out.analog ? f.value.unitCode : 0;
    out.health = f.health;
    // The pointer stays valid after f is gone, because factsOf only ever assigns string literals
    // to state.
    out.state = f.state;
    return out;
}

std::string sensorHostName()
{
    char name[256] = "";
    // gethostname need not terminate a name it had to cut. The buffer starts out zeroed and the
    // call is given one byte less than its size, so the last byte remains a terminator.
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    return name;
}

std::string sensorMachineId()
{
    // Stays empty when the file cannot be opened or read. Only the first line is used, and
    // characters that are not hex digits are dropped.
    std::string id;
    if (std::FILE *f = std::fopen("/etc/machine-id", "r")) {
        char buf[64] = "";
        if (std::fgets(buf, sizeof buf, f) != nullptr)
            for (const char *c = buf; *c != '\0' && *c != '\n'; ++c)
                if (std::isxdigit(static_cast<unsigned char>(*c)))
                    id += *c;
        std::fclose(f);
    }
    return id;
}

// ---- Prometheus text ------------------------------------------------------------

std::string sensorMetrics(const sensorView_t &v)
{
    std::string o;
    o += "# HELP ekipmsvc_up Whether the sensor cache service answered the last refresh.\n"
         "# TYPE ekipmsvc_up gauge\n";
    appendf(o, "ekipmsvc_up %d\n", v.answered ? 1 : 0);
    o += "# HELP ekipmsvc_health Health of the server (0 ok, 1 warning, 2 critical, 3 unknown).\n"
         "# TYPE ekipmsvc_health gauge\n";
    // Written before the early return, so this gauge is present without an answer too;
    // sensorServerHealth then makes it 3, unknown.
    appendf(o, "ekipmsvc_health %d\n", static_cast<int>(sensorServerHealth(v).health));
    // Values of a service that no longer answers would read as current:
    // only the up gauge is left then.
    if (!v.answered || v.data == nullptr)
        return o;
    const sensorSnapshot_t &d = *v.data;
    o += "# HELP ekipmsvc_data_age_seconds Age of the sensor data.\n"
         "# TYPE ekipmsvc_data_age_seconds gauge\n";
    // The age comes in milliseconds and the metric is in seconds: 1500 becomes 1.5.
    o += "ekipmsvc_data_age_seconds " + sensorNumber(static_cast<double>(v.ageMs) / 1000.0) + "\n";
    o += "# HELP ekipmsvc_system_status Status code of the system information (0 when it was read).\n"
         "# TYPE ekipmsvc_system_status gauge\n";
    appendf(o, "ekipmsvc_system_status %u\n", d.system.status);

    o += "# HELP ekipmsvc_package_status Status code of the package information (0 when it was read).\n"
         "# TYPE ekipmsvc_package_status gauge\n";
    for (const sensorPackage_t &p : d.packages) {
        // The firmware is decoded only for a valid status. The label is still written otherwise,
        // with an empty value, so that the package's status code is reported when the read failed.
        std::string fw = DataValid(p.info.status) ? FirmwareText(DecodePackage(p.info)) : "";
        appendf(o, "ekipmsvc_package_status{package=\"%u\",firmware=\"%s\"} %u\n", p.index, label(fw).c_str(),
                p.info.status);
    }

    // The format wants all samples of one metric together, so the sensors are walked once for each
    // metric below. The facts are worked out once up front, and facts[k] belongs to d.sensors[k].
    std::vector<Facts> facts;
    facts.reserve(d.sensors.size());
    for (const sensorEntry_t &e : d.sensors)
        facts.push_back(factsOf(e));
    // The unit may be asked for only when the reading is analogue, as the value loop ensures; the
    // other metrics pass false.
    auto labels = [&](std::size_t k, bool unit) {
        const sensorEntry_t &e = d.sensors[k];
        const Facts &f = facts[k];
        std::string l;
        // The instance twice: a scraper renames "instance" (its own target
        // label) to "exported_instance"; "entity_instance" keeps its name.
        std::string instance = f.haveRecord ? std::to_string(f.record.entityInstance) : "";
        appendf(l, "package=\"%u\",sensor=\"%u\",name=\"%s\",entity=\"%s\",instance=\"%s\",entity_instance=\"%s\"",
                e.package, e.index, label(f.name).c_str(), f.haveRecord ? hex2(f.record.entityId).c_str() : "",
                instance.c_str(), instance.c_str());
        if (unit)
            l += ",unit=\"" + label(f.value.unit) + "\"";
        return l;
    };
    o += "# HELP ekipmsvc_sensor_value Analogue sensor reading, in its unit.\n"
         "# TYPE ekipmsvc_sensor_value gauge\n";
    // Sensors without an analogue reading get no sample here rather than a made-up 0. They still
    // appear under the status and health metrics.
    for (std::size_t k = 0; k < facts.size(); ++k)
        if (facts[k].haveValue && facts[k].value.kind == SensorValue::kAnalog)
            o += "ekipmsvc_sensor_value{" + labels(k, true) + "} " + sensorNumber(facts[k].value.value) + "\n";
    o += "# HELP ekipmsvc_sensor_state_assertions State assertion bits of a discrete sensor.\n"
         "# TYPE ekipmsvc_sensor_state_assertions gauge\n";
    for (std::size_t k = 0; k < facts.size(); ++k)
        if (facts[k].haveValue && facts[k].value.kind == SensorValue::kDiscrete)
            appendf(o, "ekipmsvc_sensor_state_assertions{%s} %u\n", labels(k, false).c_str(),
                    facts[k].value.assertions);
    o += "# HELP ekipmsvc_sensor_status Status code of the sensor's reading or record (0 when both were read).\n"
         "# TYPE ekipmsvc_sensor_status gauge\n";
    // Covers every sensor, including those that failed, so a sensor that vanishes from the value
    // metric can be explained by its code here.
    for (std::size_t k = 0; k < facts.size(); ++k)
        appendf(o, "ekipmsvc_sensor_status{%s} %u\n", labels(k, false).c_str(), facts[k].code);
    o += "# HELP ekipmsvc_sensor_health Health of the sensor (0 ok, 1 warning, 2 critical, 3 unknown).\n"
         "# TYPE ekipmsvc_sensor_health gauge\n";
    for (std::size_t k = 0; k < facts.size(); ++k)
        appendf(o, "ekipmsvc_sensor_health{%s} %d\n", labels(k, false).c_str(),
                static_cast<int>(facts[k].health.health));
    return o;
}

// ---- HTML -----------------------------------------------------------------------

std::string sensorStatusHtml(const sensorView_t &v)
{
    std::string o;
    // The order of the tests matters: before the first attempt answered is false as well, and the
    // last branch would report a failure that has not happened.
    if (!v.attempted) {
        o += "<p class=\"sensor-note\">Asking the sensor cache service&hellip; this page shows its answer "
             "at the next refresh.</p>\n";
        return o;
    }
    if (v.answered) {
        o += "<p class=\"sensor-note\">Read from the sensor cache service " + seconds(v.ageMs) + " ago.</p>\n";
        return o;
    }
    o += "<p class=\"sensor-bad\" role=\"alert\"><strong>Not answered:</strong> the sensor cache service did "
         "not answer (" + html(v.failure) + ").</p>\n";
    // After a failed refresh the page goes on showing the older data, so its age is stated next to
    // the alert.
    if (v.data != nullptr)
        o += "<p class=\"sensor-note\">The data below was read " + seconds(v.ageMs) + " ago.</p>\n";
    return o;
}

namespace {

// The health as a word in a marked span: the colour is the class's, the word
// says it without colour.
std::string healthBadge(sensorHealth_t h)
{
    // The name is one of the four fixed words of sensorHealthName, so it goes into the class and
    // the text without escaping.
    const char *name = sensorHealthName(h);
    return std::string("<span class=\"health health-") + name + "\">" + name + "</span>";
}

std::string sensorNameHtml(const sensorEntry_t &e, const Facts &f)
{
    // The record is the only source of the name, so without it a dash stands in; the package and
    // sensor numbers still tell which sensor it is.
    std::string o = f.haveRecord ? html(f.name) : std::string("&mdash;");
    appendf(o, " <small>package %u, sensor %u</small>", e.package, e.index);
    return o;
}

std::string entityHtml(const Facts &f)
{
    if (!f.haveRecord)
        return "&mdash;";
    char code[48];
    // The title keeps the raw codes, because the visible text can differ: instance 0x61 reads
    // "instance 97" here but 1 in sensorEntityText, which subtracts 0x60.
    std::snprintf(code, sizeof code, "entity 0x%02x, instance %u", f.record.entityId, f.record.entityInstance);
    return "<span title=\"" + std::string(code) + "\">" +
           html(sensorEntityText(f.record.entityId, f.record.entityInstance)) + "</span>";
}

std::string valueHtml(const Facts &f)
{
    std::string o;
    if (!f.haveValue)
        o += "&mdash;";
    else if (f.value.kind == SensorValue::kAnalog)
        o += sensorNumber(f.value.value) + (*f.value.unit ? std::string(" ") + f.value.unit : "");
    else if (f.value.kind == SensorValue::kDiscrete)
        appendf(o, "state assertions 0x%04x", f.value.assertions);
    else
        appendf(o, "reading type %u", f.value.readingType);
    return o;
}

} // namespace

std::string sensorHealthHtml(const sensorView_t &v)
{
    // Also works without data: the roll-up is then unknown, and its reason says whether the
    // service has not answered yet or failed to. That reason can hold the failure text, so it is
    // escaped below.
    sensorRollup_t r = sensorServerHealth(v);
    const char *name = sensorHealthName(r.health);
    std::string o = std::string("<p class=\"health-summary health-") + name + "\" role=\"status\">Health: " +
                    healthBadge(r.health) + " &mdash; " + html(r.reason) + "</p>\n";
    return o;
}

std::string sensorServerHtml(const sensorView_t &v)
{
    std::string o = sensorHealthHtml(v);
    if (v.data == nullptr)
        return o;
    // The worst sensors first, at most five, each with its reason.
    std::vector<std::pair<int, std::size_t>> bad;
    std::vector<Facts> facts;
    for (std::size_t k = 0; k < v.data->sensors.size(); ++k) {
        facts.push_back(factsOf(v.data->sensors[k]));
        sensorHealth_t h = facts.back().health.health;
        // This order is its own: critical 0, warning 1, unknown 2. The index k is kept with it, so
        // the sensor and its facts can be found again after sorting.
        if (h != SENSOR_HEALTH_OK)
            bad.push_back({h == SENSOR_HEALTH_CRITICAL ? 0 : h == SENSOR_HEALTH_WARNING ? 1 : 2, k});
    }
    // A stable sort keeps sensors of equal health in snapshot order. If sensors 0 to 3 are
    // unknown, critical, warning and critical, the list becomes 1, 3, 2, 0.
    std::stable_sort(bad.begin(), bad.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Cut only after sorting, so what is dropped is never worse than what stays. Cutting first
    // could lose a critical sensor that comes late in the snapshot.
    if (bad.size() > 5)
        bad.resize(5);
    if (!bad.empty()) {
        o += "<ul class=\"worst-sensors\">\n";
        // Only the index is needed now; the rank has done its work in the sort.
        for (const auto &[_, k] : bad) {
            const Facts &f = facts[k];
            o += "<li>" + healthBadge(f.health.health) + " " + sensorNameHtml(v.data->sensors[k], f) + ": " +
                 html(f.health.reason) + "</li>\n";
        }
        o += "</ul>\n";
    }
    return o;
}

std::string sensorTableHtml(const sensorView_t &v)
{
    if (v.data == nullptr)
        return "<p>No sensor data.</p>\n";
    std::string o = "<table class=\"sensors\" aria-labelledby=\"sensors\">\n"
                    "<thead><tr><th scope=\"col\">Sensor</th><th scope=\"col\">Entity</th>"
                    "<th scope=\"col\">Value</th><th scope=\"col\">Health</th></tr></thead>\n<tbody>\n";
    for (const sensorEntry_t &e : v.data->sensors) {
        // A sensor that failed or is missing still gets its row, with a dash where the value would
        // be and the reason in the last column.
        Facts f = factsOf(e);
        const char *name = sensorHealthName(f.health.health);
        // The row's id is built from sensorId, so a link to a sensor must use the same text after
        // "#sensor-", for example "sensor-p0.s1.n03".
        o += std::string("<tr class=\"health-") + name + "\" id=\"sensor-" + html(sensorId(e)) + "\">";
        // Each cell names its column, for the narrow layout that shows one
        // card a sensor.
        o += "<td data-label=\"Sensor\">" + sensorNameHtml(e, f) + "</td><td data-label=\"Entity\">" +
             entityHtml(f) + "</td><td data-label=\"Value\">" + valueHtml(f) + "</td>";
        o += "<td data-label=\"Health\">" + healthBadge(f.health.health) + " <small>" + html(f.health.reason) +
             "</small></td></tr>\n";
    }
    o += "</tbody>\n</table>\n";
    return o;
}

std::string sensorSystemHtml(const sensorView_t &v)
{
    if (v.data == nullptr)
        return "<p>No system information.</p>\n";
    const sensorSnapshot_t &d = *v.data;
    std::string o = "<table aria-labelledby=\"system\">\n";
    // The table is closed here before returning. When the system information could not be read,
    // the packages table is left out as well.
    if (!DataValid(d.system.status)) {
        o += "<tr class=\"bad\"><th scope=\"row\">State</th><td>failed: " + html(statusText(d.system.status)) +
             "</td></tr>\n</table>\n";
        return o;
    }
    IpmiInfoType i = DecodeSystem(d.system);
    appendf(o, "<tr><th scope=\"row\">Version byte</th><td>%u</td></tr>\n", i.bVersion);
    o += "<tr><th scope=\"row\">Firmware revision</th><td>" + firmwareRevision(i) + "</td></tr>\n";
    appendf(o, "<tr><th scope=\"row\">Device revision</th><td>%u</td></tr>\n", i.bDevRev & 0x0Fu);
    appendf(o, "<tr><th scope=\"row\">Packages</th><td>%u</td></tr>\n", i.nPackages);
    appendf(o, "<tr><th scope=\"row\">Sensors</th><td>%u</td></tr>\n", i.nSensors);
    // The last row also closes the system table, so a row added after it would land outside.
    appendf(o, "<tr><th scope=\"row\">FRUs</th><td>%u</td></tr>\n</table>\n", i.nFRUs);

    o += "<table class=\"sensors\" aria-label=\"Packages\">\n"
         "<thead><tr><th scope=\"col\">Package</th><th scope=\"col\">Firmware</th>"
         "<th scope=\"col\">Controller</th><th scope=\"col\">Sensors</th><th scope=\"col\">FRUs</th>"
         "<th scope=\"col\">State</th></tr></thead>\n<tbody>\n";
    for (const sensorPackage_t &p : d.packages) {
        ErrorType s = p.info.status;
        // As in sensorJson, the decoded fields are meaningful only under the right status:
        // firmware and address need ok, and the counts need ok or SVC_NO_CONTROLLER.
        PkgInfoType info = DecodePackage(p.info);
        bool ok = DataValid(s);
        bool counts = ok || s == SVC_NO_CONTROLLER;
        appendf(o, "<tr%s><td data-label=\"Package\">%u</td>", ok ? "" : " class=\"bad\"", p.index);
        // An empty text has two sources, a package that was not read and firmware that reads as
        // empty; both show as a dash.
        std::string fw = ok ? FirmwareText(info) : "";
        o += "<td data-label=\"Firmware\">" + (fw.empty() ? std::string("&mdash;") : html(fw)) + "</td>";
        o += "<td data-label=\"Controller\">" + (ok ? hex2(info.bAddr) : std::string("&mdash;")) + "</td>";
        // Both branches write two cells, so each row has the six cells that the header names.
        if (counts)
            appendf(o, "<td data-label=\"Sensors\">%u</td><td data-label=\"FRUs\">%u</td>", info.nSensors,
                    info.nFRUs);
        else
            o += "<td data-label=\"Sensors\">&mdash;</td><td data-label=\"FRUs\">&mdash;</td>";
        o += "<td data-label=\"State\">" + std::string(packageState(s));
        // Any state but "ok" is followed by the status name and code, as the word alone does not
        // say which error it was.
        if (!ok)
            o += ": " + html(statusText(s));
        o += "</td></tr>\n";
    }
    o += "</tbody>\n</table>\n";
    return o;
}
