#include "devices/SensorBrenza.h"

#include <stdexcept>

SensorBrenza::SensorBrenza(int)
{
    throw std::runtime_error("Brenza trackers are not supported in this build");
}

SensorBrenza::~SensorBrenza() = default;
