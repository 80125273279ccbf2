// Health of sensors, packages and the server: the tables of threshold bits,
// discrete states and entity names of the platform-management standard, and
// the roll-ups. See sensorhealth.h for the rules.

#include "sensors/sensorhealth.h"

#include <cstdio>
#include <iterator>

namespace {

// Unknown has no short name because no table entry uses it: the functions below add it themselves
// when a read fails or a code is not in the tables.
constexpr sensorHealth_t OK = SENSOR_HEALTH_OK, WARN = SENSOR_HEALTH_WARNING, CRIT = SENSOR_HEALTH_CRITICAL;

// Rank for "worst of": unknown sits between ok and warning.
int rank(sensorHealth_t h)
{
    // The enum's own values cannot be compared for severity, since SENSOR_HEALTH_UNKNOWN is 3
    // there, above critical at 2.
    switch (h) {
    case SENSOR_HEALTH_OK: return 0;
    case SENSOR_HEALTH_UNKNOWN: return 1;
    case SENSOR_HEALTH_WARNING: return 2;
    case SENSOR_HEALTH_CRITICAL: return 3;
    }
    // A value outside the enum ranks like unknown, so it never outranks a warning or a critical.
    return 1;
}

// ---- Discrete states ----------------------------------------------------------

struct State {
    sensorHealth_t health;
    const char *name;
};

// A row matches on the event/reading type, and on the sensor type as well unless that is kAnyType.
// The states pointer refers to one of the constant arrays below, so a row owns nothing.
struct StateTable {
    unsigned eventReadingType; // 0x6F: sensor-specific, then sensorType counts
    unsigned sensorType;
    const State *states;       // by state offset (bit number)
    unsigned count;
};

// The position in the array is the bit number, so entries must not be reordered, dropped or
// inserted in the middle: assertion bit 4 here is "LAN leash lost". The same holds for the State
// tables that follow.
constexpr State kPhysicalSecurity[] = {
    {WARN, "general chassis intrusion"}, {WARN, "drive bay intrusion"}, {WARN, "I/O card area intrusion"},
    {WARN, "processor area intrusion"},  {WARN, "LAN leash lost"},      {WARN, "unauthorized dock"},
    {WARN, "fan area intrusion"},
};
// Presence is an ok entry, so bit 7 alone leaves the sensor ok, while bits 0 and 7 together
// (0x0081) give critical with "internal error, presence detected".
constexpr State kProcessor[] = {
    {CRIT, "internal error"},
    {CRIT, "thermal trip"},
    {CRIT, "BIST failure"},
    {CRIT, "hang in POST"},
    {CRIT, "start-up failure"},
    {CRIT, "configuration error"},
    {CRIT, "uncorrectable CPU-complex error"},
    {OK, "presence detected"},
    {WARN, "processor disabled"},
    {OK, "terminator presence detected"},
    {WARN, "automatically throttled"},
    {CRIT, "uncorrectable machine check"},
    {WARN, "correctable machine check"},
};
constexpr State kPowerSupply[] = {
    {OK, "presence detected"},
    {CRIT, "power supply failure"},
    {WARN, "predictive failure"},
    {CRIT, "input lost"},
    {CRIT, "input lost or out of range"},
    {WARN, "input out of range"},
    {CRIT, "configuration error"},
    {OK, "inactive (standby)"},
};
constexpr State kPredictiveFailure[] = {{OK, "predictive failure deasserted"}, {WARN, "predictive failure"}};
// The health is that of the state entered, not of the one left: coming down to non-critical from
// something worse (bit 4) is still a warning.
constexpr State kSeverity[] = {
    {OK, "transition to OK"},
    {WARN, "transition to non-critical"},
    {CRIT, "transition to critical"},
    {CRIT, "transition to non-recoverable"},
    {WARN, "transition to non-critical from more severe"},
    {CRIT, "transition to critical from non-recoverable"},
    {CRIT, "non-recoverable"},
    {WARN, "monitor"},
    {OK, "informational"},
};
// Here bit 0 is the bad one: assertions 0x0001 give a warning and 0x0002 give ok.
constexpr State kPresence[] = {{WARN, "device absent"}, {OK, "device present"}};
constexpr State kRedundancy[] = {
    {OK, "fully redundant"},
    {CRIT, "redundancy lost"},
    {WARN, "redundancy degraded"},
    {WARN, "non-redundant, sufficient resources"},
    {WARN, "non-redundant, sufficient resources after insufficient"},
    {CRIT, "non-redundant, insufficient resources"},
    {WARN, "redundancy degraded from fully redundant"},
    {WARN, "redundancy degraded from non-redundant"},
};

constexpr unsigned kSensorSpecific = 0x6F;
// One more than a byte can hold, so it cannot be mistaken for a sensor type that fits in a byte.
constexpr unsigned kAnyType = 0x100;

// std::size ties each count to its array, so a longer state table needs no second edit. No two
// rows match the same pair of types, so their order does not matter; a new row that overlaps
// another would make it matter, as the first match wins.
constexpr StateTable kStateTables[] = {
    {kSensorSpecific, 0x05, kPhysicalSecurity, std::size(kPhysicalSecurity)},
    {kSensorSpecific, 0x07, kProcessor, std::size(kProcessor)},
    {kSensorSpecific, 0x08, kPowerSupply, std::size(kPowerSupply)},
    {0x04, kAnyType, kPredictiveFailure, std::size(kPredictiveFailure)},
    {0x07, kAnyType, kSeverity, std::size(kSeverity)},
    {0x08, kAnyType, kPresence, std::size(kPresence)},
    {0x0B, kAnyType, kRedundancy, std::size(kRedundancy)},
};

// The same sensor type can lead to different tables: sensor type 0x07 with event type 0x6F finds
// the processor states, with event type 0x07 the severity ones. Null tells sensorDiscreteHealth
// that the bits have no known meaning.
const StateTable *stateTable(unsigned sensorType, unsigned eventReadingType)
{
    for (const StateTable &t : kStateTables)
        if (t.eventReadingType == eventReadingType && (t.sensorType == kAnyType || t.sensorType == sensorType))
            return &t;
    return nullptr;
}

std::string hexText(unsigned v, int width)
{
    // The width counts the digits after "0x" and is a minimum: 0x81 with width 4 becomes "0x0081",
    // and a longer value is not cut.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

// ---- Entities -----------------------------------------------------------------

constexpr const char *kEntities[] = {
    "Unspecified", "Other", "Unknown", "Processor", "Disk or disk bay", "Peripheral bay",
    "System management module", "System board", "Memory module", "Processor module", "Power supply",
    "Add-in card", "Front panel board", "Back panel board", "Power system board", "Drive backplane",
    "System internal expansion board", "Other system board", "Processor board", "Power unit",
    "Power module", "Power management board", "Chassis back panel board", "System chassis", "Sub-chassis",
    "Other chassis board", "Disk drive bay", "Peripheral bay", "Device bay", "Fan", "Cooling unit",
    "Cable", "Memory device", "System management software", "System firmware", "Operating system",
    "System bus", "Group", "Remote management device", "External environment", "Battery",
    "Processing blade", "Connectivity switch", "Processor/memory module", "I/O module",
    "Processor/I/O module", "Management controller firmware", "IPMI channel", "PCI bus",
    "PCI Express bus", "SCSI bus", "SATA/SAS bus", "Processor front-side bus", "Real-time clock",
    nullptr, "Air inlet", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "Air inlet", "Processor", "Baseboard",
};

} // namespace

const char *sensorHealthName(sensorHealth_t h)
{
    switch (h) {
    case SENSOR_HEALTH_OK: return "ok";
    case SENSOR_HEALTH_WARNING: return "warning";
    case SENSOR_HEALTH_CRITICAL: return "critical";
    case SENSOR_HEALTH_UNKNOWN: return "unknown";
    }
    return "unknown";
}

sensorHealth_t sensorHealthWorst(sensorHealth_t a, sensorHealth_t b)
{
    // On a tie a is kept. The roll-ups start from ok and fold each health in through here, so the
    // result does not depend on the order of the sensors.
    return rank(b) > rank(a) ? b : a;
}

sensorHealthInfo_t sensorThresholdHealth(unsigned thresholdStatus, unsigned readableMask)
{
    // Bits 0 to 5: lower non-critical, critical, non-recoverable, then the
    // same three upper thresholds. Each side names its most severe crossing.
    static constexpr const char *kLevel[] = {"non-critical", "critical", "non-recoverable"};
    // The mask removes crossings of thresholds the record does not mark as readable, and 0x3F
    // removes the two top bits. Status 0xC3 with mask 0x3E leaves 0x02, the lower critical bit
    // alone.
    unsigned bits = thresholdStatus & readableMask & 0x3Fu;
    sensorHealthInfo_t r {SENSOR_HEALTH_OK, "within its thresholds"};
    std::string reason;
    for (int side = 0; side < 2; ++side) {
        // Side 0 takes bits 0 to 2 and side 1 bits 3 to 5, each shifted down to the same three-bit
        // form so that one test serves both.
        unsigned s = (bits >> (3 * side)) & 7u;
        if (s == 0)
            continue;
        // The highest bit set decides. Status 0x03 gives s = 3 and "below lower critical"; status
        // 0x08 gives s = 1 on side 1 and the warning "above upper non-critical".
        int worst = s & 4u ? 2 : s & 2u ? 1 : 0;
        r.health = sensorHealthWorst(r.health, worst == 0 ? WARN : CRIT);
        if (!reason.empty())
            reason += ", ";
        reason += side == 0 ? "below lower " : "above upper ";
        reason += kLevel[worst];
    }
    if (!reason.empty())
        r.reason = reason;
    return r;
}

sensorHealthInfo_t sensorDiscreteHealth(unsigned sensorType, unsigned eventReadingType, unsigned assertions)
{
    const StateTable *t = stateTable(sensorType, eventReadingType);
    assertions &= 0x7FFFu; // bit 15 is reserved
    // The missing table is tested before the empty bits, so a sensor of an unknown type stays
    // unknown even when it asserts nothing.
    if (t == nullptr)
        return {SENSOR_HEALTH_UNKNOWN, "states " + hexText(assertions, 4) + " of sensor type " + hexText(sensorType, 2) +
                                           ", event type " + hexText(eventReadingType, 2) + " not interpreted"};
    if (assertions == 0)
        return {SENSOR_HEALTH_OK, "no state asserted"};
    sensorHealthInfo_t r {SENSOR_HEALTH_OK, ""};
    for (unsigned bit = 0; bit < 15; ++bit) {
        if (!(assertions & (1u << bit)))
            continue;
        if (!r.reason.empty())
            r.reason += ", ";
        // Bits past the end of the table have no entry to read. They lift ok to unknown but leave
        // a warning or critical standing: for kPresence, assertions 0x0006 give unknown with
        // "device present, state 2 not interpreted".
        if (bit < t->count) {
            r.health = sensorHealthWorst(r.health, t->states[bit].health);
            r.reason += t->states[bit].name;
        } else {
            r.health = sensorHealthWorst(r.health, SENSOR_HEALTH_UNKNOWN);
            r.reason += "state " + std::to_string(bit) + " not interpreted";
        }
    }
    return r;
}

unsigned sensorReadableThresholds(const PipeSDR &record)
{
    // Only a full record carries a readable-threshold mask, and only full
    // records have no record sharing; an old full record's event mask reads
    // the same way, marking the thresholds it reports.
    unsigned readable = record.eventReadingMask & 0x3Fu;
    // A zero mask taken literally would hide every crossing and make the reading ok whatever its
    // status byte says, so it counts as all six bits.
    if (record.sensorRecordSharing != 0 || readable == 0)
        return 0x3Fu;
    return readable;
}

sensorHealthInfo_t sensorHealthOf(const sensorEntry_t &e)
{
    auto failure = [](const char *what, ErrorType s) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s: %s (0x%x)", what, StatusName(s), s);
        return sensorHealthInfo_t {SENSOR_HEALTH_UNKNOWN, buf};
    };
    // The reading is tested before the record, so when both failed the reason speaks of the
    // reading.
    if (!DataValid(e.reading.status))
        return failure(e.reading.status == SVC_NO_SENSOR ? "missing" : "reading failed", e.reading.status);
    // A good reading is still unknown without its record, because the record holds the threshold
    // mask and the sensor types that the two judging functions need.
    if (!DataValid(e.record.status))
        return failure(e.record.status == SVC_NO_SENSOR ? "no record" : "record failed", e.record.status);
    SensorReadingStruct reading = DecodeReading(e.reading);
    PipeSDR record = DecodeRecord(e.record);
    SensorValue v = ValueOf(reading);
    switch (v.kind) {
    case SensorValue::kAnalog:
        return sensorThresholdHealth(reading.tAnalog.bThresholdStatus, sensorReadableThresholds(record));
    case SensorValue::kDiscrete:
        return sensorDiscreteHealth(record.sensorType, record.eventReadingBaseType, v.assertions);
    case SensorValue::kOther:
        break;
    }
    return {SENSOR_HEALTH_UNKNOWN, "reading type " + std::to_string(v.readingType) + " not interpreted"};
}

namespace {

void count(sensorRollup_t &r, sensorHealth_t h)
{
    // The enum value is the array index, so count[] must have a slot for every value of
    // sensorHealth_t, 0 to 3 now.
    r.count[h] += 1;
    r.health = sensorHealthWorst(r.health, h);
}

void summarise(sensorRollup_t &r)
{
    // Most severe first, which is not the enum's order, so that the summary opens with what
    // matters: "2 critical, 1 warning, 8 ok".
    static constexpr sensorHealth_t kOrder[] = {SENSOR_HEALTH_CRITICAL, SENSOR_HEALTH_WARNING,
                                                SENSOR_HEALTH_UNKNOWN, SENSOR_HEALTH_OK};
    r.reason.clear();
    for (sensorHealth_t h : kOrder) {
        if (r.count[h] == 0)
            continue;
        if (!r.reason.empty())
            r.reason += ", ";
        r.reason += std::to_string(r.count[h]) + " " + sensorHealthName(h);
    }
    if (r.reason.empty())
        r.reason = "no sensors";
}

} // namespace

sensorRollup_t sensorRollup(const sensorSnapshot_t &d, long package)
{
    sensorRollup_t r;
    // The sign is tested before the cast, which would turn -1 into a huge index that matches
    // nothing.
    for (const sensorEntry_t &e : d.sensors)
        if (package < 0 || e.package == static_cast<DWord>(package))
            count(r, sensorHealthOf(e).health);
    // The reason is written before the package statuses are looked at, so it speaks of sensors
    // alone: eight ok sensors in a package that could not be read give health unknown with the
    // reason "8 ok". SVC_NO_CONTROLLER does not lower the health.
    summarise(r);
    // A package's own status counts as well, but not as a sensor: a package
    // that could not be read makes its roll-up unknown at least.
    for (const sensorPackage_t &p : d.packages)
        if ((package < 0 || p.index == static_cast<DWord>(package)) && !DataValid(p.info.status) &&
            p.info.status != SVC_NO_CONTROLLER)
            r.health = sensorHealthWorst(r.health, SENSOR_HEALTH_UNKNOWN);
    // The system status belongs to the whole snapshot, so it is not held against a single package.
    if (package < 0 && !DataValid(d.system.status))
        r.health = sensorHealthWorst(r.health, SENSOR_HEALTH_UNKNOWN);
    return r;
}

sensorRollup_t sensorServerHealth(const sensorView_t &v)
{
    if (v.data != nullptr && v.answered)
        return sensorRollup(*v.data, -1);
    sensorRollup_t r;
    r.health = SENSOR_HEALTH_UNKNOWN;
    // Data from an earlier answer is rolled up only for its counts. Its health is overwritten,
    // since even an old critical says nothing about the server now, and its reason is replaced
    // below.
    if (v.data != nullptr) {
        r = sensorRollup(*v.data, -1);
        r.health = SENSOR_HEALTH_UNKNOWN;
    }
    if (!v.attempted)
        r.reason = "the sensor cache service has not answered yet";
    else
        r.reason = std::string("the sensor cache service did not answer (") + v.failure + ")";
    return r;
}

const char *sensorEntityName(unsigned entityId)
{
    // The position in kEntities is the entity ID, and the gaps inside the table are null just like
    // the codes past its end, so callers must test the result.
    return entityId < std::size(kEntities) ? kEntities[entityId] : nullptr;
}

std::string sensorEntityText(unsigned entityId, unsigned instance)
{
    // Entity 3 with instance 0x61 gives "Processor 1"; entity 0x99 lies past the table and gives
    // its code and the instance unchanged.
    const char *name = sensorEntityName(entityId);
    if (name == nullptr)
        return "entity " + hexText(entityId, 2) + " instance " + std::to_string(instance);
    // Instances from 0x60 up are relative to their controller.
    return std::string(name) + " " + std::to_string(instance >= 0x60 ? instance - 0x60 : instance);
}

std::string sensorId(const sensorEntry_t &e)
{
    char buf[48];
    // The sensor number comes from the record, so the ID has no ".n" part while the record cannot
    // be read, and gains it once it can.
    if (DataValid(e.record.status))
        std::snprintf(buf, sizeof buf, "p%u.s%u.n%02x", e.package, e.index, DecodeRecord(e.record).sensorNumber);
    else
        std::snprintf(buf, sizeof buf, "p%u.s%u", e.package, e.index);
    return buf;
}
