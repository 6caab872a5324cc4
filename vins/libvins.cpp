// Wrapper of the visual-inertial estimator. Until the estimator is built in,
// every operation but the declination accepts its input and produces
// nothing: no state, no tracking image.
#include "vins/libvins.h"

#include "vins/MagneticDeclination.h"

#include <mutex>
#include <utility>

libvins::libvins() = default;
libvins::~libvins() = default;

void libvins::init(const std::string&, const SensorCalibration&, bool, bool, bool) {}

void libvins::reset() {}

void libvins::addImu(const double*, const double*, double, std::uint32_t) {}

bool libvins::getState(VinsState&)
{
    return false;
}

double libvins::getMagneticDeclination(double latitudeDeg, double longitudeDeg, double decimalYear)
{
    return geomag::magneticDeclination(latitudeDeg, longitudeDeg, decimalYear, 0.0);
}

void libvins::addPraPose(const double*, const double*, const double*, const double*, double,
                         std::uint32_t)
{
}

void libvins::addGps(const double*, const double*, double, std::uint32_t, double, double, double)
{
}

void libvins::addImage(const std::uint8_t*, double, std::uint32_t, int) {}

bool libvins::getTrackingImage(std::uint8_t*, std::uint32_t*, int)
{
    return false;
}

namespace {

std::mutex factoryMutex;
LibvinsFactory installedFactory;

} // namespace

std::unique_ptr<libvins> createLibvins()
{
    LibvinsFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = installedFactory;
    }
    if (factory)
        return factory();
    return std::make_unique<libvins>();
}

void setLibvinsFactory(LibvinsFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    installedFactory = std::move(factory);
}
