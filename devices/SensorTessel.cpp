#include "devices/SensorTessel.h"

#include <stdexcept>

SensorTessel::SensorTessel(int)
{
    throw std::runtime_error("Kavelo trackers are not supported in this build");
}

SensorTessel::~SensorTessel() = default;
