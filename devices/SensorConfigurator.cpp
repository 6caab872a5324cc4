#include "devices/SensorConfigurator.h"

#include <stdexcept>

SensorConfigurator::SensorConfigurator()
{
    throw std::runtime_error("The configuration utility is not supported in this build");
}

SensorConfigurator::~SensorConfigurator() = default;

void SensorConfigurator::run()
{
}
