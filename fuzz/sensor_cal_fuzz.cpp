// Kavelo calibration reader ("SensorCal.xml") on an arbitrary file.
#include "calibration/CalUtil.h"

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = kxfuzz::writeFile("SensorCal.xml", data, size);
    SensorCalibration calibration;
    try {
        CalUtil::readSensorCal(path, calibration);
    } catch (const CalUtil::ParserException&) {
        // The reader's own failure; anything else escapes and is reported.
    }
    return 0;
}
