// The system served when no configuration file is named: two packages, each
// with a controller and temperature, fan and voltage sensors with analogue
// readings, and one discrete sensor; between them the records use each of the
// four stored layouts (old and new, full and compact).
#include "simmodel.h"

#include <cstring>

namespace ekipmsim {
namespace {

// Builds the default model in memory. BuiltInSimModel lists the values; Analog and Discrete pair a
// reading with a stored record, and MakeRecord lays that record out byte by byte from a table of
// offsets for its layout. The reading and the record are given separately, so the sensor type and
// unit appear twice per analogue sensor and must be kept in agreement by hand.
enum class Layout { OldFull, OldCompact, NewFull, NewCompact };

// Byte offsets from the start of the record, per layout; -1: not stored.
struct FieldOffsets {
    int entityId, entityInstance, oldEntityCode, init, type, eventType;
    int assertMask, deassertMask, readingMask, units1, sharing, oem, nameTypeLength, name;
};

// The values are matched to the fields by position, so a reordered field shifts every table. Here
// the old entity code sits at 46, the two-byte assertion mask at 15 and 16, and the three unit
// bytes at 19 to 21.
constexpr FieldOffsets kOldFull{-1, -1, 46, 11, 13, 14, 15, -1, 17, 19, -1, 45, 47, 48};
constexpr FieldOffsets kOldCompact{-1, -1, 25, 11, 15, 16, 17, -1, 19, 21, 13, 24, 26, 27};
constexpr FieldOffsets kNewFull{8, 9, -1, 10, 12, 13, 14, 16, 18, 20, -1, 46, 47, 48};
constexpr FieldOffsets kNewCompact{8, 9, -1, 10, 12, 13, 14, 16, 18, 20, 23, 30, 31, 32};

// Also filled by position. Not every layout stores every field: the old ones drop deassertMask and
// instance, and the full ones drop sharing, whatever is given here.
struct RecordSpec {
    Layout layout;
    std::uint16_t recordId;
    std::uint8_t sensorNumber;
    std::uint8_t entity;   // entity ID (new layouts) or old entity code
    std::uint8_t instance; // new layouts only
    std::uint8_t sensorType;
    std::uint8_t eventType;
    std::uint16_t assertMask, deassertMask, readingMask;
    std::uint8_t unitsBase; // sensorUnits2
    std::uint16_t sharing;
    const char *name;
};

void Put(std::uint8_t *rec, int offset, std::uint8_t v)
{
    if (offset >= 0)
        rec[offset] = v;
}

void Put16(std::uint8_t *rec, int offset, std::uint16_t v)
{
    if (offset < 0)
        return;
    // Low byte first: 0x0A80 is stored as 80 0A.
    rec[offset] = static_cast<std::uint8_t>(v & 0xFF);
    rec[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Each field goes through Put or Put16, which skip an offset of -1, so one sequence of writes
// serves all four layouts.
Sdr MakeRecord(const RecordSpec &s)
{
    const FieldOffsets *o = nullptr;
    std::uint8_t version = 0x01, type = 1;
    int length = 64;
    switch (s.layout) {
    case Layout::OldFull: o = &kOldFull, version = 0x10, type = 1, length = 64; break;
    case Layout::OldCompact: o = &kOldCompact, version = 0x90, type = 2, length = 43; break;
    case Layout::NewFull: o = &kNewFull, version = 0x01, type = 1, length = 64; break;
    case Layout::NewCompact: o = &kNewCompact, version = 0x01, type = 2, length = 48; break;
    }
    // Starts zeroed, so fields never written and the tail behind a compact record read as 0.
    std::uint8_t rec[sizeof(Sdr)] = {};
    Put16(rec, 0, s.recordId);
    rec[2] = version;
    rec[3] = type;
    // The length byte leaves out the five-byte header: 64 gives 59, 48 gives 43 and 43 gives 38.
    rec[4] = static_cast<std::uint8_t>(length - 5);
    rec[5] = 0x20; // owner: the baseboard controller
    rec[6] = 0x00;
    rec[7] = s.sensorNumber;
    // The old layouts keep one entity byte, the new ones an ID and an instance; the table's
    // oldEntityCode tells which.
    if (o->oldEntityCode >= 0) {
        Put(rec, o->oldEntityCode, s.entity);
    } else {
        Put(rec, o->entityId, s.entity);
        Put(rec, o->entityInstance, s.instance);
    }
    Put(rec, o->init, 0x7F);
    Put(rec, o->type, s.sensorType);
    Put(rec, o->eventType, s.eventType);
    Put16(rec, o->assertMask, s.assertMask);
    Put16(rec, o->deassertMask, s.deassertMask);
    Put16(rec, o->readingMask, s.readingMask);
    Put(rec, o->units1, 0x00);
    // Adding to the offset is sound only because every layout stores units1. With -1 there, this
    // would write to byte 0, the record ID.
    Put(rec, o->units1 + 1, s.unitsBase);
    Put(rec, o->units1 + 2, 0x00);
    Put16(rec, o->sharing, s.sharing);
    Put(rec, o->oem, 0x00);
    std::size_t n = std::strlen(s.name);
    // Sixteen characters end exactly at the record's end in each layout: 48 + 16 = 64, 27 + 16 =
    // 43 and 32 + 16 = 48. A longer name would run past it, in the full layouts past the array
    // too.
    if (n > 16)
        n = 16;
    // The length shares the byte with the type bits: "CPU1 Temp" has 9 characters and gives 0xC9.
    // The limit of 16 keeps the two from overlapping.
    Put(rec, o->nameTypeLength, static_cast<std::uint8_t>(0xC0 | n)); // 8-bit ASCII
    // No terminator is stored; a reader must take the length from the byte before.
    std::memcpy(rec + o->name, s.name, n);
    Sdr sdr;
    // Sdr is packed to 64 bytes, so the array maps onto it without gaps.
    std::memcpy(&sdr, rec, sizeof sdr);
    return sdr;
}

// Sensor types and unit codes of the platform-management standard.
constexpr std::uint8_t kTemperature = 0x01, kVoltage = 0x02, kFan = 0x04, kIntrusion = 0x05;
constexpr std::uint8_t kDegreesC = 1, kVolts = 4, kRpm = 18;
constexpr std::uint8_t kThresholdEvents = 0x01, kSensorSpecific = 0x6F;

// The raw byte and the converted value are given side by side and nothing derives one from the
// other: 201 simply goes with 12.06.
SimSensor Analog(std::uint8_t sensorType, std::uint8_t raw, std::uint8_t units, double value,
                 const RecordSpec &record)
{
    SimSensor s;
    s.reading.ReadingType = EKIPM_READING_ANALOG;
    s.reading.SensorType = sensorType;
    s.reading.tAnalog.bRawReading = raw;
    s.reading.tAnalog.bThresholdStatus = 0;
    s.reading.tAnalog.SensorUnitsBase = units;
    s.reading.tAnalog.SensorUnitsModifier = 0;
    s.reading.tAnalog.rConvertedReading = value;
    s.hasSdr = true;
    s.sdr = MakeRecord(record);
    return s;
}

SimSensor Discrete(std::uint8_t sensorType, std::uint16_t states, const RecordSpec &record)
{
    SimSensor s;
    s.reading.ReadingType = EKIPM_READING_DISCRETE;
    s.reading.SensorType = sensorType;
    s.reading.tDiscrete.wStateAssertions = states;
    s.hasSdr = true;
    s.sdr = MakeRecord(record);
    return s;
}

// The last two arguments are the firmware version: 0x03 and 0x52 stand for 3.52, as the minor part
// is BCD. The bytes of abRest not set below stay 0.
GLOB_GET_DEVICE_ID_RESPONSE DeviceId(std::uint8_t version, std::uint8_t devRev, std::uint8_t fw1,
                                     std::uint8_t fw2)
{
    GLOB_GET_DEVICE_ID_RESPONSE id{};
    id.bVersion = version;
    id.bCompletionCode = 0;
    id.bDeviceId = 0x20;
    id.bDeviceRevision = devRev;
    id.bFirmwareRevision1 = fw1;
    id.bFirmwareRevision2 = fw2;
    id.abRest[0] = 0x51; // standard version 1.5 (BCD)
    id.abRest[1] = 0x2F; // supported device functions
    return id;
}

} // namespace

SimModel BuiltInSimModel()
{
    // The bits of upper (7, 9 and 11) are all set in lower as well, so upper | lower is again
    // 0x7A95.
    constexpr std::uint16_t upper = 0x0A80, lower = 0x7A95;
    SimModel m;

    SimPackage p0;
    p0.hasController = true;
    p0.address = 0x20;
    p0.deviceId = DeviceId(10, 0x01, 0x03, 0x52);
    p0.fruCount = 2;
    // Record IDs run from 1 to 8 across both packages without a repeat; a sensor added here needs
    // a new one.
    p0.sensors.push_back(Analog(kTemperature, 45, kDegreesC, 45.0,
                                {Layout::NewFull, 1, 0x01, 0x03, 1, kTemperature, kThresholdEvents, upper,
                                 upper, 0x3F3F, kDegreesC, 0, "CPU1 Temp"}));
    p0.sensors.push_back(Analog(kFan, 80, kRpm, 4800.0,
                                {Layout::NewCompact, 2, 0x30, 0x1D, 1, kFan, kThresholdEvents, lower, lower,
                                 0x0000, kRpm, 0x0001, "FAN1"}));
    p0.sensors.push_back(Analog(kVoltage, 201, kVolts, 12.06,
                                {Layout::OldFull, 3, 0x40, 0x2C, 0, kVoltage, kThresholdEvents, upper | lower,
                                 0, 0x3F3F, kVolts, 0, "12V"}));
    // The record allows for state bit 0, while the reading asserts no state at all.
    p0.sensors.push_back(Discrete(kIntrusion, 0x0000,
                                  {Layout::OldCompact, 4, 0x50, 0x18, 0, kIntrusion, kSensorSpecific, 0x0001,
                                   0, 0x0001, 0, 0x0001, "Intrusion"}));
    // The package is copied into the model, so it must be complete by now.
    m.packages.push_back(p0);

    SimPackage p1;
    p1.hasController = true;
    p1.address = 0x22;
    p1.deviceId = DeviceId(9, 0x02, 0x01, 0x10);
    p1.fruCount = 1;
    p1.sensors.push_back(Analog(kTemperature, 24, kDegreesC, 24.5,
                                {Layout::NewFull, 5, 0x02, 0x07, 1, kTemperature, kThresholdEvents, upper,
                                 upper, 0x3F3F, kDegreesC, 0, "Ambient Temp"}));
    // Shares entity 0x1D with FAN1; instance 2 tells them apart.
    p1.sensors.push_back(Analog(kFan, 60, kRpm, 3600.0,
                                {Layout::NewCompact, 6, 0x31, 0x1D, 2, kFan, kThresholdEvents, lower, lower,
                                 0x0000, kRpm, 0x0001, "FAN2"}));
    p1.sensors.push_back(Analog(kVoltage, 169, kVolts, 3.31,
                                {Layout::OldFull, 7, 0x41, 0x2D, 0, kVoltage, kThresholdEvents, upper | lower,
                                 0, 0x3F3F, kVolts, 0, "3.3V"}));
    // The one analogue sensor with an old compact record, which otherwise occurs only with the
    // discrete sensor.
    p1.sensors.push_back(Analog(kVoltage, 130, kVolts, 5.02,
                                {Layout::OldCompact, 8, 0x42, 0x2E, 0, kVoltage, kThresholdEvents,
                                 upper | lower, 0, 0x3F3F, kVolts, 0x0001, "5V"}));
    m.packages.push_back(p1);
    return m;
}

} // namespace ekipmsim
