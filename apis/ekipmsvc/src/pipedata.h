// The pipe records: the request message, the response block and its
// payloads, packed and in native byte order (client and service share the
// machine). These are the contract with the clients, so every size and
// offset is pinned below.
//
// Also the conversion of the library's stored sensor records into the one
// record layout clients see, and the table of old entity codes it uses.
#pragma once

#include "ekipmapi.h"
#include "stdtypes.h"

#include <cstddef>

#pragma pack(push, 1)

struct ParamsType {
    DWord param1, param2, param3;
};

struct RequestBlock {
    DWord opCode;
    DWord status;    // not used by the service
    DWord cbMaxSize; // the largest data size the client accepts
    DWord iPackage;
    DWord iUnit;
    ParamsType params; // not used by the service
};

constexpr std::size_t kResponseDataSize = 41;

struct ResponseBlock {
    DWord opCode; // copy of the request's
    ErrorType status;
    DWord cbData; // meaningful bytes of data
    Byte data[kResponseDataSize];
};

// Framing on the request pipe: the reply pipe's path (zero-terminated when
// shorter than the field), then the request record, in one write.
constexpr std::size_t kReplyPathSize = 26;
constexpr std::size_t kRequestMessageSize = kReplyPathSize + sizeof(RequestBlock);

struct RequestMessage {
    char szRetPipeName[kReplyPathSize];
    RequestBlock request;
};

// REQ_SYSTEM_INFO payload.
struct IpmiInfoType {
    Byte bVersion;
    Byte bFWRev1;
    Byte bFWRev2;
    Byte bDevRev;
    DWord nPackages;
    DWord nSensors;
    DWord nFRUs;
};

// REQ_PACKAGE_INFO payload.
struct PkgInfoType {
    DWord nSensors;
    DWord nFRUs;
    char szFWVersion[20];
    Byte bAddr;
};

// REQ_SENSOR_RECORD payload: every stored layout normalised to this one.
struct PipeSDR {
    Word recordId;
    Byte sdrVersion;   // always 1
    Byte recordLength; // always 17
    Byte sensorOwnerId;
    Byte sensorOwnerLUN;
    Byte sensorNumber;
    Byte entityId;
    Byte entityInstance;
    Byte sensorInitialization;
    Byte sensorType;
    Byte eventReadingBaseType;
    Word eventAssertionMask;
    Word eventDeassertionMask;
    Word eventReadingMask;
    Byte sensorUnits1;
    Byte sensorUnits2;
    Byte sensorUnits3;
    Word sensorRecordSharing;
    Byte oem;
    Byte nameTypeLength;
    Byte name[16];
};

// One row of the old-entity-code table.
struct EntityTableEntryStruct {
    Byte entityId09;
    Byte entityId10;
    Byte entityInstance10;
};

#pragma pack(pop)

static_assert(sizeof(ParamsType) == 12);
static_assert(sizeof(RequestBlock) == 32);
static_assert(offsetof(RequestBlock, opCode) == 0 && offsetof(RequestBlock, status) == 4);
static_assert(offsetof(RequestBlock, cbMaxSize) == 8 && offsetof(RequestBlock, iPackage) == 12);
static_assert(offsetof(RequestBlock, iUnit) == 16 && offsetof(RequestBlock, params) == 20);

static_assert(sizeof(ResponseBlock) == 53);
static_assert(offsetof(ResponseBlock, status) == 4 && offsetof(ResponseBlock, cbData) == 8);
static_assert(offsetof(ResponseBlock, data) == 12);

static_assert(sizeof(RequestMessage) == 58 && kRequestMessageSize == 58);
static_assert(offsetof(RequestMessage, request) == 26);

static_assert(sizeof(IpmiInfoType) == 16);
static_assert(offsetof(IpmiInfoType, bDevRev) == 3 && offsetof(IpmiInfoType, nPackages) == 4);
static_assert(offsetof(IpmiInfoType, nSensors) == 8 && offsetof(IpmiInfoType, nFRUs) == 12);

static_assert(sizeof(PkgInfoType) == 29);
static_assert(offsetof(PkgInfoType, nFRUs) == 4 && offsetof(PkgInfoType, szFWVersion) == 8);
static_assert(offsetof(PkgInfoType, bAddr) == 28);

static_assert(sizeof(SensorReadingStruct) == 26);
static_assert(offsetof(SensorReadingStruct, SensorType) == 4);
static_assert(offsetof(SensorReadingStruct, tAnalog) == 8 && offsetof(SensorReadingStruct, tDiscrete) == 8);

static_assert(sizeof(PipeSDR) == 41 && sizeof(PipeSDR) <= kResponseDataSize);
static_assert(offsetof(PipeSDR, sdrVersion) == 2 && offsetof(PipeSDR, recordLength) == 3);
static_assert(offsetof(PipeSDR, sensorOwnerId) == 4 && offsetof(PipeSDR, sensorNumber) == 6);
static_assert(offsetof(PipeSDR, entityId) == 7 && offsetof(PipeSDR, entityInstance) == 8);
static_assert(offsetof(PipeSDR, sensorInitialization) == 9 && offsetof(PipeSDR, sensorType) == 10);
static_assert(offsetof(PipeSDR, eventReadingBaseType) == 11);
static_assert(offsetof(PipeSDR, eventAssertionMask) == 12 && offsetof(PipeSDR, eventDeassertionMask) == 14);
static_assert(offsetof(PipeSDR, eventReadingMask) == 16 && offsetof(PipeSDR, sensorUnits1) == 18);
static_assert(offsetof(PipeSDR, sensorUnits3) == 20 && offsetof(PipeSDR, sensorRecordSharing) == 21);
static_assert(offsetof(PipeSDR, oem) == 23 && offsetof(PipeSDR, nameTypeLength) == 24);
static_assert(offsetof(PipeSDR, name) == 25);

static_assert(sizeof(EntityTableEntryStruct) == 3);

// Old entity codes in code order, one row per code.
constexpr std::size_t kEntityTableRows = 85;
extern const EntityTableEntryStruct gEntityConvertTable[kEntityTableRows];

// Writes the entity ID and instance of an old entity code; a code missing
// from the table writes nothing.
void GetEntity10(Byte entityId09, Byte *pEntityId10, Byte *pEntityInstance10);

// Converts a stored record (null: SVC_NO_SENSOR, target untouched). Records
// of an unknown version or type convert to the header alone, with result 0.
ErrorType BuildPipeSDR(const Sdr *pSource, PipeSDR *pTarget);
