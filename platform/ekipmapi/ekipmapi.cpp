// Simulated platform-management library. It serves a fixed system: the one
// named by EKIPM_SIM_CONFIG, or the built-in one. EKIPM_SIM_TRACE names a
// file to which the session calls (registration, creation, start-up,
// destruction) are appended one per line, so tests can check their order.
//
// All state hangs off the system object, so nothing is left to the order of
// static destruction: the service destroys its system from a static
// destructor of its own.
#include "ekipmapi.h"
#include "simmodel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ekipmsim {
namespace {

// Turns a SimModel into a tree of objects behind the library's interfaces. The system owns its
// packages, and each package owns its sensors and its optional controller. CreateIPMSystem builds
// the tree by copying a local model; the caller then descends with PackageAt and SensorAt, which
// lend plain pointers that die with the system. Faults asked for by the model come out as error
// codes or as thrown pointers to exception objects stored in the tree.
void Trace(const char *call)
{
    const char *path = std::getenv("EKIPM_SIM_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    // The file is opened and closed for each call, so no descriptor is kept between calls.
    // O_APPEND puts each line at the end, even when several processes share the file.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string line = std::string(call) + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

class SimSensorObject final : public CSensorExport {
public:
    // The exception is built up front from the sensor's code, whatever the mode, so a throw needs
    // no allocation and leaves nothing to free.
    explicit SimSensorObject(const SimSensor &s) : m_sensor(s), m_exception(s.code) {}

    std::uint32_t ReadSensor(SensorReadingStruct *reading) override
    {
        switch (m_sensor.mode) {
        case ReadingMode::Error: return m_sensor.code;
        // This throws the address of a member, valid until the system is destroyed. As the method
        // is not const, the thrown type is CIPMExceptionExport *; a pointer to const would not
        // match a handler for that type.
        case ReadingMode::Throw: throw &m_exception;
        case ReadingMode::Value: break;
        }
        // A null reading is accepted and still counts as success. In the two fault modes *reading
        // stays untouched.
        if (reading != nullptr)
            std::memcpy(reading, &m_sensor.reading, sizeof *reading);
        return 0;
    }

    const Sdr *GetSdr() override { return m_sensor.hasSdr ? &m_sensor.sdr : nullptr; }

private:
    SimSensor m_sensor;
    CIPMExceptionExport m_exception;
};

class SimControllerObject final : public CIPMControllerExport {
public:
    explicit SimControllerObject(const SimPackage &p) : m_address(p.address), m_deviceId(p.deviceId) {}
    std::uint8_t GetAddress() override { return m_address; }
    GLOB_GET_DEVICE_ID_RESPONSE GetDeviceId() override { return m_deviceId; }

private:
    std::uint8_t m_address;
    GLOB_GET_DEVICE_ID_RESPONSE m_deviceId;
};

class SimPackageObject final : public CIPMPackageExport {
public:
    explicit SimPackageObject(const SimPackage &p) : m_fruCount(p.fruCount)
    {
        if (p.hasController)
            m_controller = std::make_unique<SimControllerObject>(p);
        for (const auto &s : p.sensors)
            m_sensors.push_back(std::make_unique<SimSensorObject>(s));
    }

    std::uint32_t GetSensorCount() override { return static_cast<std::uint32_t>(m_sensors.size()); }
    std::uint32_t GetFruCount() override { return m_fruCount; }
    CIPMControllerExport *GetController() override { return m_controller.get(); }
    CSensorExport *SensorAt(std::uint32_t index) override
    {
        return index < m_sensors.size() ? m_sensors[index].get() : nullptr;
    }

private:
    std::uint32_t m_fruCount;
    std::unique_ptr<SimControllerObject> m_controller;
    std::vector<std::unique_ptr<SimSensorObject>> m_sensors;
};

class SimSystemObject final : public CIPMSystemExport {
public:
    // The flag is kept apart from the code, so a model that asks for error 0 still throws.
    explicit SimSystemObject(const SimModel &m)
        : m_throwOnStartUp(m.throwOnStartUp.has_value()), m_startUpError(m.throwOnStartUp.value_or(0))
    {
        std::uint32_t withRecord = 0;
        for (const auto &p : m.packages) {
            m_packages.push_back(std::make_unique<SimPackageObject>(p));
            for (const auto &s : p.sensors)
                withRecord += s.hasSdr ? 1 : 0;
        }
        // Unless the model sets a count, this is the number of sensors with a record over all
        // packages: 4 and 4 give 8. A set count wins even when it disagrees with the sensors.
        m_sdrCount = m.sdrCount.value_or(withRecord);
    }
    ~SimSystemObject() = default;

    std::uint32_t StartUp() override
    {
        // Traced before the throw, so a failed start-up also leaves its line.
        Trace("StartUp");
        if (m_throwOnStartUp)
            throw &m_startUpError;
        return 0;
    }
    std::uint32_t GetPackageCount() override { return static_cast<std::uint32_t>(m_packages.size()); }
    std::uint32_t GetSdrCount() override { return m_sdrCount; }
    CIPMPackageExport *PackageAt(std::uint32_t index) override
    {
        return index < m_packages.size() ? m_packages[index].get() : nullptr;
    }

private:
    bool m_throwOnStartUp;
    CIPMExceptionExport m_startUpError;
    std::uint32_t m_sdrCount = 0;
    std::vector<std::unique_ptr<SimPackageObject>> m_packages;
};

} // namespace
} // namespace ekipmsim

CIPMExceptionExport::CIPMExceptionExport(std::uint32_t errorCode) : m_errorCode(errorCode) {}

std::uint32_t CIPMExceptionExport::GetErrorCode() const
{
    return m_errorCode;
}

extern "C" std::uint32_t RegisterWithAPI(void)
{
    ekipmsim::Trace("RegisterWithAPI");
    return 0;
}

extern "C" void UnRegisterWithAPI(void)
{
    ekipmsim::Trace("UnRegisterWithAPI");
}

// The configuration is read afresh for every system object, so a fault in it
// is reported on every attempt and no object is made.
extern "C" CIPMSystemExport *CreateIPMSystem(void)
{
    using namespace ekipmsim;
    Trace("CreateIPMSystem");
    SimModel model;
    const char *config = std::getenv("EKIPM_SIM_CONFIG");
    if (config != nullptr && *config != '\0') {
        std::string error;
        // A failed load may leave the model half filled; it is local and is dropped here.
        if (!LoadSimModel(config, &model, &error)) {
            std::fprintf(stderr, "ekipmapi: %s\n", error.c_str());
            return nullptr;
        }
    } else {
        model = BuiltInSimModel();
    }
    return new SimSystemObject(model);
}

extern "C" void DestroyIPMSystem(CIPMSystemExport *system)
{
    ekipmsim::Trace("DestroyIPMSystem");
    // The interface's destructor is protected and not virtual, so the delete must go through the
    // concrete type. It frees every package, sensor and exception handed out; a null pointer is
    // traced and otherwise does nothing.
    delete static_cast<ekipmsim::SimSystemObject *>(system);
}
