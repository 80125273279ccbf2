// Health of the sensors, their packages and the whole server, decided once
// here for every view (page, JSON, metrics), with a reason in words.
//
// A sensor is ok, warning, critical or unknown. Analogue readings are judged
// by their threshold bits, discrete ones by the states they assert where the
// sensor and event/reading types are known; anything that cannot be read or
// is not understood is unknown, never ok. A roll-up is the worst of what it
// covers, unknown ranking between ok and warning: a server with an unread
// sensor is not known to be well, but nothing says it is failing either.
#pragma once

#include <string>

#include "sensors/sensorcache.h"

enum sensorHealth_t {
    SENSOR_HEALTH_OK = 0,
    SENSOR_HEALTH_WARNING = 1,
    SENSOR_HEALTH_CRITICAL = 2,
    SENSOR_HEALTH_UNKNOWN = 3,
};

struct sensorHealthInfo_t {
    sensorHealth_t health;
    std::string reason;
};

// "ok", "warning", "critical", "unknown".
const char *sensorHealthName(sensorHealth_t h);
// The worse of two healths (critical > warning > unknown > ok).
sensorHealth_t sensorHealthWorst(sensorHealth_t a, sensorHealth_t b);

// What a threshold status byte says. readableMask: the record's readable
// thresholds (bit n for threshold bit n), 0x3F when every bit counts.
sensorHealthInfo_t sensorThresholdHealth(unsigned thresholdStatus, unsigned readableMask);
// What the asserted states of a discrete sensor say, for its sensor type and
// event/reading type.
sensorHealthInfo_t sensorDiscreteHealth(unsigned sensorType, unsigned eventReadingType, unsigned assertions);
// The thresholds whose bits count for a record: a full record's mask is its
// readable-threshold mask (low byte), unless it marks none; every other
// record's mask is an event mask, and every bit counts.
unsigned sensorReadableThresholds(const PipeSDR &record);

// One cached sensor: its reading judged by its record.
sensorHealthInfo_t sensorHealthOf(const sensorEntry_t &e);

// Counts of sensors per health, and the worst of them.
struct sensorRollup_t {
    unsigned count[4] {};
    sensorHealth_t health = SENSOR_HEALTH_OK;
    std::string reason; // the summary in words ("2 critical, 1 warning, 8 ok")
};
// The sensors of one package with its own status, or of the whole snapshot
// (package < 0) with every package's status.
sensorRollup_t sensorRollup(const sensorSnapshot_t &d, long package);
// The server as the views show it: the snapshot's roll-up, or unknown with
// the failure when the service did not answer.
sensorRollup_t sensorServerHealth(const sensorView_t &v);

// The name of an entity ID of the platform-management standard ("Processor",
// "Fan / cooling device"); null when the code is not in the table.
const char *sensorEntityName(unsigned entityId);
// "Processor 1", or "entity 0x99 instance 1" for a code not in the table.
std::string sensorEntityText(unsigned entityId, unsigned instance);

// A stable name of the sensor, for URLs: "p0.s1.n03" from the package and
// sensor indexes and the record's sensor number ("p0.s1" without a record).
std::string sensorId(const sensorEntry_t &e);

// What the views show of one sensor, for views outside this library.
struct sensorFacts_t {
    const char *state = "ok"; // "ok", "failed", "missing", "no record"
    bool haveRecord = false;
    std::string name;         // the record's, unprintable bytes as "."
    unsigned entityId = 0, entityInstance = 0, sensorType = 0;
    bool analog = false;      // a converted reading in value, in unitCode's unit
    bool discrete = false;    // a discrete reading: states, no value
    double value = 0.0;
    unsigned unitCode = 0;
    sensorHealthInfo_t health {SENSOR_HEALTH_UNKNOWN, ""};
};
sensorFacts_t sensorFactsOf(const sensorEntry_t &e);
// The host's name, and the machine's identity (hex digits of
// /etc/machine-id, "" when unknown), as the JSON document gives them.
std::string sensorHostName();
std::string sensorMachineId();
