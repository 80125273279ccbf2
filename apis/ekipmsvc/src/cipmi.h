// The session with the platform-management library: registration, the
// system object, and the figures the system-information request reports,
// gathered once at start-up. One static object, gIpmiSystem; its destructor
// releases the system object and then ends the registration.
#pragma once

#include "ekipmapi.h"
#include "stdtypes.h"

class CIpmi {
public:
    CIpmi() = default;
    ~CIpmi();
    CIpmi(const CIpmi &) = delete;
    CIpmi &operator=(const CIpmi &) = delete;

    void RegisterWithIpmiApi();
    // Creates the system object unless one exists and gathers the figures;
    // 0, SVC_NO_SYSTEM, or the code of a library exception.
    ErrorType InitSystem();
    ErrorType ReleaseData();

    CIPMSystemExport *GetSystem() const { return pSystem; }
    const char *GetVersion() const { return szFWVersion; }

    // Figures read by the request handler; stay as gathered at start-up.
    Quad nPackages = 0;
    Quad nSDRs = 0;
    Quad nFRUs = 0;
    Quad nSensors = 0;
    Quad version = 0; // version byte of package 0's Get Device ID answer
    Byte bFWRev1 = 0;
    Byte bFWRev2 = 0;
    Byte bDevRev = 0;

private:
    CIPMSystemExport *pSystem = nullptr;
    char szFWVersion[20] = {};
};

extern CIpmi gIpmiSystem;

// Answers with a version byte below this carry no usable revisions.
constexpr Byte kMinDeviceIdVersion = 9;

// "B.03.52" from device revision 1, firmware revisions 0x03 and 0x52.
void FormatFWVersion(const GLOB_GET_DEVICE_ID_RESPONSE &id, char (&text)[20]);
