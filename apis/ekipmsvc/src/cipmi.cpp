// The platform-management session. The library may throw its exception
// object by pointer from any call; InitSystem turns it into its error code
// and keeps whatever figures were gathered before it.
#include "cipmi.h"
#include "svccomn.h"

#include <cstdio>

// Holds the one library session of the process and the figures taken from it. RegisterWithIpmiApi
// has to run before InitSystem, which may be called again after a failure: the system object
// survives a failed attempt and StartUp then runs on it once more. Being static, the object is
// destroyed only after main has returned.
CIpmi gIpmiSystem;

CIpmi::~CIpmi()
{
    ReleaseData();
    UnRegisterWithAPI();
}

void CIpmi::RegisterWithIpmiApi()
{
    RegisterWithAPI();
}

ErrorType CIpmi::ReleaseData()
{
    if (pSystem != nullptr) {
        DestroyIPMSystem(pSystem);
        pSystem = nullptr;
    }
    return 0;
}

void FormatFWVersion(const GLOB_GET_DEVICE_ID_RESPONSE &id, char (&text)[20])
{
    // Revision 1 loses its top bit and prints in decimal, so 0x8C gives "12". Each half of
    // revision 2 also prints in decimal: 0x1A gives "110".
    std::snprintf(text, sizeof text, "%c.%.2d.%.1d%.1d", 'A' + (id.bDeviceRevision & 0x0F),
                  id.bFirmwareRevision1 & 0x7F, id.bFirmwareRevision2 >> 4, id.bFirmwareRevision2 & 0x0F);
}

ErrorType CIpmi::InitSystem()
{
    try {
        // An object from an earlier attempt is reused.
        if (pSystem == nullptr)
            pSystem = CreateIPMSystem();
        if (pSystem == nullptr)
            return SVC_NO_SYSTEM;
        pSystem->StartUp();

        nPackages = pSystem->GetPackageCount();
        nSDRs = pSystem->GetSdrCount();
        if (nPackages == 0 || nSDRs == 0)
            return SVC_NO_SYSTEM;

        // Sums start from zero on each attempt, or a retry would count the same packages twice.
        nFRUs = 0;
        nSensors = 0;
        for (Index i = 0; i < nPackages; ++i) {
            CIPMPackageExport *pkg = pSystem->PackageAt(i);
            // A missing package adds nothing here but still counts in nPackages.
            if (pkg == nullptr)
                continue;
            nFRUs += pkg->GetFruCount();
            nSensors += pkg->GetSensorCount();
        }

        CIPMPackageExport *first = pSystem->PackageAt(0);
        CIPMControllerExport *controller = first != nullptr ? first->GetController() : nullptr;
        // Still a success: the counts are valid, and only the version fields go unset.
        if (controller == nullptr)
            return 0;
        GLOB_GET_DEVICE_ID_RESPONSE id = controller->GetDeviceId();
        version = id.bVersion;
        if (id.bVersion >= kMinDeviceIdVersion) {
            FormatFWVersion(id, szFWVersion);
            bFWRev1 = id.bFirmwareRevision1;
            bFWRev2 = id.bFirmwareRevision2;
            bDevRev = id.bDeviceRevision;
        }
        return 0;
    } catch (CIPMExceptionExport *e) {
        return e->GetErrorCode();
    }
}
