// Platform-management (IPMI) access library: a system object made of
// packages, each with a controller, sensors and field-replaceable units.
// Our substitute for the maker's libekipmapi.so.1; the service relies only on
// what is declared here, in this slot order.
//
// Every object handed out belongs to the library. Any operation may throw a
// CIPMExceptionExport by pointer; the library keeps that object alive, so the
// catcher never deletes it.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

// A controller's Get Device ID answer, preceded by the answer's layout
// version (9 and above: the layouts the service formats). The first five
// answer bytes are common to the older and the newer layout.
struct GLOB_GET_DEVICE_ID_RESPONSE {
    std::uint8_t bVersion;
    std::uint8_t bCompletionCode;
    std::uint8_t bDeviceId;
    std::uint8_t bDeviceRevision;    // low four bits used
    std::uint8_t bFirmwareRevision1; // major, low seven bits used
    std::uint8_t bFirmwareRevision2; // minor, two BCD digits
    std::uint8_t abRest[7];
};
static_assert(sizeof(GLOB_GET_DEVICE_ID_RESPONSE) == 13);

// Kinds of reading; select the variant of SensorReadingStruct.
enum : std::uint32_t {
    EKIPM_READING_ANALOG = 1,
    EKIPM_READING_DISCRETE = 2,
};

// One sensor reading as ReadSensor fills it in.
struct SensorReadingStruct {
    std::uint32_t ReadingType;
    std::uint32_t SensorType;
    union {
        struct {
            std::uint8_t bRawReading;
            std::uint8_t bThresholdStatus;
            std::uint32_t SensorUnitsBase;
            std::uint32_t SensorUnitsModifier;
            double rConvertedReading;
        } tAnalog;
        struct {
            std::uint16_t wStateAssertions;
        } tDiscrete;
    };
};
static_assert(sizeof(SensorReadingStruct) == 26);

// A stored sensor data record: a five-byte header, then a body whose layout
// depends on sdrVersion and recordType. 64 bytes hold the longest record.
struct Sdr {
    std::uint16_t recordId;
    std::uint8_t sdrVersion;
    std::uint8_t recordType;
    std::uint8_t recordLength;
    std::uint8_t body[59];
};
static_assert(sizeof(Sdr) == 64);

#pragma pack(pop)

// The error the library throws (by pointer).
class CIPMExceptionExport {
public:
    explicit CIPMExceptionExport(std::uint32_t errorCode);
    virtual std::uint32_t GetErrorCode() const;

private:
    std::uint32_t m_errorCode;
};

class CSensorExport {
public:
    // Fills *reading with the current reading; 0 for success.
    virtual std::uint32_t ReadSensor(SensorReadingStruct *reading) = 0;
    // The sensor's stored record, or null when it has none.
    virtual const Sdr *GetSdr() = 0;

protected:
    ~CSensorExport() = default;
};

class CIPMControllerExport {
public:
    virtual std::uint8_t GetAddress() = 0;
    virtual GLOB_GET_DEVICE_ID_RESPONSE GetDeviceId() = 0;

protected:
    ~CIPMControllerExport() = default;
};

class CIPMPackageExport {
public:
    virtual std::uint32_t GetSensorCount() = 0;
    virtual std::uint32_t GetFruCount() = 0;
    virtual CIPMControllerExport *GetController() = 0; // null when none
    virtual CSensorExport *SensorAt(std::uint32_t index) = 0;

protected:
    ~CIPMPackageExport() = default;
};

class CIPMSystemExport {
public:
    virtual std::uint32_t StartUp() = 0;
    virtual std::uint32_t GetPackageCount() = 0;
    virtual std::uint32_t GetSdrCount() = 0;
    virtual CIPMPackageExport *PackageAt(std::uint32_t index) = 0;

protected:
    ~CIPMSystemExport() = default;
};

extern "C" {
// Registration brackets the use of the library: register before the first
// system object is made, unregister after the last one is destroyed.
std::uint32_t RegisterWithAPI(void);
void UnRegisterWithAPI(void);

// A new system object, or null when none can be made.
CIPMSystemExport *CreateIPMSystem(void);
void DestroyIPMSystem(CIPMSystemExport *system);
}
