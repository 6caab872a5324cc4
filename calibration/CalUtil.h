#pragma once
// Readers of the per-device XML calibration files. Plain functions on the
// caller's thread; any problem ends the reading with a ParserException and
// leaves the record filled up to the failing key.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "calibration/Calibration.h"

namespace CalUtil {

class ParserException : public std::runtime_error {
public:
    explicit ParserException(const std::string& message) : std::runtime_error(message) {}
};

void readSensorCal(const std::string& filePath, SensorCalibration& calibration);
// The same from the file's bytes; sourceName stands for the file in the
// parser's texts ("<sourceName>(<line>): <what>").
void readSensorCalText(const std::string& text, const std::string& sourceName, SensorCalibration& calibration);
void readFisheyeCal(const std::string& filePath, FisheyeCalibration& calibration);

// Typed getters by dotted path ("root.calibration.fc").
void getString(const boost::property_tree::ptree& tree, const std::string& path, std::string& value);
void getInt(const boost::property_tree::ptree& tree, const std::string& path, std::int32_t& value);
void getDouble(const boost::property_tree::ptree& tree, const std::string& path, double& value);
// Space-separated numbers into the slots in order; a shorter list leaves the
// remaining slots as they were, elements beyond the last slot are ignored.
void getDoubleArray(const boost::property_tree::ptree& tree, const std::string& path, std::span<double> values);

} // namespace CalUtil
