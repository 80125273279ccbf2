// Request handling. Each operation fills its payload in a local copy that is
// written back into the response's data when the operation ends, on every
// path, a library exception included; so a partly filled payload reaches the
// client exactly as far as it got.
#include "ipmicachesvc.h"
#include "cipmi.h"
#include "svccomn.h"

#include <cstring>

namespace {

// Turns one request record into one answer. RequestHandler picks the operation by opCode; the
// operation sets cbData first, then looks up its library object through GetPackage or GetSensor,
// fills a PayloadWriter and returns a status. RequestHandler stores that status last, after
// turning exceptions into codes and cutting cbData to the client's limit. The writer's destructor
// does the copy back, so the payload is in the response before the status is final.
template <class Payload>
class PayloadWriter {
public:
    // Loading the present bytes first means that fields an operation never sets go back unchanged;
    // they are zero when the caller cleared data.
    explicit PayloadWriter(Byte *data) : m_data(data) { std::memcpy(&value, data, sizeof value); }
    ~PayloadWriter() { std::memcpy(m_data, &value, sizeof value); }
    PayloadWriter(const PayloadWriter &) = delete;
    PayloadWriter &operator=(const PayloadWriter &) = delete;

    Payload value;

private:
    Byte *m_data;
};

// The writer copies sizeof(Payload) bytes both ways without a check, so a new payload type needs
// its own assertion here.
static_assert(sizeof(IpmiInfoType) <= kResponseDataSize && sizeof(PkgInfoType) <= kResponseDataSize);
static_assert(sizeof(SensorReadingStruct) <= kResponseDataSize && sizeof(PipeSDR) <= kResponseDataSize);

ErrorType SystemInfo(ResponseBlock *rsp)
{
    rsp->cbData = sizeof(IpmiInfoType);
    PayloadWriter<IpmiInfoType> info(rsp->data);
    info.value.bVersion = static_cast<Byte>(gIpmiSystem.version & 0xFF);
    info.value.bFWRev1 = gIpmiSystem.bFWRev1;
    info.value.bFWRev2 = gIpmiSystem.bFWRev2;
    info.value.bDevRev = gIpmiSystem.bDevRev;
    info.value.nPackages = gIpmiSystem.nPackages;
    info.value.nSensors = gIpmiSystem.nSensors;
    info.value.nFRUs = gIpmiSystem.nFRUs;
    return SVC_OK;
}

ErrorType PackageInfo(const RequestBlock &req, ResponseBlock *rsp)
{
    // Set before the lookups, so an answer with SVC_NO_PACKAGE or SVC_NO_CONTROLLER still reports
    // the full payload size.
    rsp->cbData = sizeof(PkgInfoType);
    PayloadWriter<PkgInfoType> info(rsp->data);
    CIPMPackageExport *pkg = GetPackage(req.iPackage);
    if (pkg == nullptr)
        return SVC_NO_PACKAGE;
    info.value.nSensors = pkg->GetSensorCount();
    info.value.nFRUs = pkg->GetFruCount();

    CIPMControllerExport *controller = pkg->GetController();
    // The two counts set above still reach the client along with this error.
    if (controller == nullptr)
        return SVC_NO_CONTROLLER;
    info.value.bAddr = controller->GetAddress();
    GLOB_GET_DEVICE_ID_RESPONSE id = controller->GetDeviceId();
    if (id.bVersion >= kMinDeviceIdVersion)
        FormatFWVersion(id, info.value.szFWVersion);
    return SVC_OK;
}

ErrorType SensorReading(const RequestBlock &req, ResponseBlock *rsp)
{
    rsp->cbData = sizeof(SensorReadingStruct);
    CSensorExport *sensor = GetSensor(req.iPackage, req.iUnit);
    if (sensor == nullptr)
        return SVC_NO_SENSOR;
    // Created only once the sensor is found; without one, data stays as the caller left it.
    PayloadWriter<SensorReadingStruct> reading(rsp->data);
    // The return value is evaluated before the writer is destroyed, so what ReadSensor stored in
    // the local copy is included in the copy back.
    return sensor->ReadSensor(&reading.value);
}

ErrorType SensorRecord(const RequestBlock &req, ResponseBlock *rsp)
{
    rsp->cbData = sizeof(PipeSDR);
    CSensorExport *sensor = GetSensor(req.iPackage, req.iUnit);
    if (sensor == nullptr)
        return SVC_NO_SENSOR;
    PayloadWriter<PipeSDR> record(rsp->data);
    return BuildPipeSDR(sensor->GetSdr(), &record.value);
}

} // namespace

ErrorType RequestParser(const void *pReceived, Index cbReceived, RequestBlock *pRequest)
{
    (void)cbReceived;
    // Copies a full record whatever cbReceived says, so the source buffer must hold at least
    // sizeof(RequestBlock) bytes.
    std::memcpy(pRequest, pReceived, sizeof *pRequest);
    return 0;
}

CIPMPackageExport *GetPackage(Index iPackage)
{
    CIPMSystemExport *system = gIpmiSystem.GetSystem();
    // The system pointer is null until InitSystem has created the object; the index is passed on
    // without a range check.
    return system != nullptr ? system->PackageAt(iPackage) : nullptr;
}

CSensorExport *GetSensor(Index iPackage, Index iUnit)
{
    CIPMPackageExport *pkg = GetPackage(iPackage);
    return pkg != nullptr ? pkg->SensorAt(iUnit) : nullptr;
}

void RequestHandler(RequestBlock request, ResponseBlock *pResponse)
{
    if (pResponse == nullptr)
        return;
    ErrorType status = SVC_OK;
    try {
        switch (request.opCode) {
        case REQ_SYSTEM_INFO: status = SystemInfo(pResponse); break;
        case REQ_PACKAGE_INFO: status = PackageInfo(request, pResponse); break;
        case REQ_SENSOR_READING: status = SensorReading(request, pResponse); break;
        case REQ_SENSOR_RECORD: status = SensorRecord(request, pResponse); break;
        default: break; // accepted, answered with SVC_OK and nothing else set
        }
    } catch (CIPMExceptionExport *e) {
        // cbData keeps the size the operation set before the throw.
        status = e->GetErrorCode();
    }
    // Only a successful answer is cut: with a 40-byte payload and cbMaxSize 16, cbData becomes 16
    // while the bytes in data stay untouched. An error status is kept instead of being replaced by
    // SVC_DATA_TRUNCATED, and its cbData may exceed the limit.
    if (status == SVC_OK && request.cbMaxSize < pResponse->cbData) {
        status = SVC_DATA_TRUNCATED;
        pResponse->cbData = request.cbMaxSize;
    }
    pResponse->status = status;
}
