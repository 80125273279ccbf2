// Common names of the sensor cache service: operation and status codes of
// the pipe protocol, shared by the service and its clients.
#pragma once

#include "stdtypes.h"

// Operation codes. Any other value is accepted and answered with SVC_OK.
enum : DWord {
    REQ_SYSTEM_INFO = 1,
    REQ_PACKAGE_INFO = 2,
    REQ_SENSOR_READING = 11,
    REQ_SENSOR_RECORD = 12,
};

// Status codes. Any other non-zero status is an error code of the
// platform-management library. Data is valid with SVC_OK or
// SVC_DATA_TRUNCATED.
enum : ErrorType {
    SVC_OK = 0,
    SVC_DATA_TRUNCATED = 0x100012,
    SVC_NO_SYSTEM = 0x100102,
    SVC_NO_CONTROLLER = 0x100103,
    SVC_NO_SENSOR = 0x100201,
    SVC_NO_PACKAGE = 0x100202,
};

// Where the service listens unless told otherwise.
constexpr const char kDefaultRequestPipe[] = "/var/bcp/tmp/pipe.in";
