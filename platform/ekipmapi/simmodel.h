// The fixed system the simulated library serves: plain records built either
// from a configuration file (simconfig.cpp) or from the built-in description
// (simbuiltin.cpp). The objects of ekipmapi.cpp only read them.
#pragma once

#include "ekipmapi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ekipmsim {

enum class ReadingMode { Value, Error, Throw };

struct SimSensor {
    ReadingMode mode = ReadingMode::Value;
    SensorReadingStruct reading{}; // ReadingMode::Value
    std::uint32_t code = 0;        // the error returned or thrown
    bool hasSdr = false;
    Sdr sdr{};
};

struct SimPackage {
    bool hasController = false;
    std::uint8_t address = 0;
    GLOB_GET_DEVICE_ID_RESPONSE deviceId{};
    std::uint32_t fruCount = 0;
    std::vector<SimSensor> sensors;
};

struct SimModel {
    std::optional<std::uint32_t> sdrCount; // default: sensors with a record
    std::optional<std::uint32_t> throwOnStartUp;
    std::vector<SimPackage> packages;
};

// Parses the configuration file; on a malformed line fills *error with a
// message naming the file and the line and returns false.
bool LoadSimModel(const std::string &path, SimModel *model, std::string *error);

// Two packages with controllers and a handful of sensors, records in each of
// the four layouts.
SimModel BuiltInSimModel();

} // namespace ekipmsim
