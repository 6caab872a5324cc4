/*
 * Builds the model wrappers behind their interfaces and keeps the one factory that owners share.
 * Owners call modelFactory and then one of the creators, each of which returns a new wrapper owned
 * by the caller. The installed factory is guarded by a mutex and created on first use.
 */
#include "model/ModelFactory.h"

#include "model/IpModel.h"
#include "model/KxCoreModel.h"
#include "model/PraModel.h"

#include <mutex>
#include <utility>

std::unique_ptr<IpModelInterface> ModelFactory::createIpModel(bool whiteCenterEyes,
                                                              std::uint16_t filterFidMod,
                                                              bool autoExposure,
                                                              const SensorCalibration& calibration)
{
    return std::make_unique<IpModel>(whiteCenterEyes, filterFidMod, autoExposure, calibration);
}

std::unique_ptr<PraModelInterface> ModelFactory::createPraModel(const std::string& constellationPath,
                                                                const SensorCalibration& calibration)
{
    return std::make_unique<PraModel>(constellationPath, calibration);
}

std::unique_ptr<KxCoreModelInterface> ModelFactory::createKxCoreModel(
    std::int32_t profile, double samplePeriodS, const SensorCalibration& calibration,
    const std::string& constellationPath, const FusionCoreSettings& settings)
{
    return std::make_unique<KxCoreModel>(profile, samplePeriodS, calibration, constellationPath,
                                         settings);
}

std::unique_ptr<KxCoreModelInterface> ModelFactory::createFisheyeKxCoreModel(
    std::int32_t profile, double samplePeriodS, const std::string& constellationPath,
    const std::string& deviceTablePath, const FisheyeCalibration& calibration,
    const FusionCoreSettings& settings)
{
    // Argument order selects the constructor: with the path ahead of the calibration, this is the
    // overload that also loads a device table.
    return std::make_unique<KxCoreModel>(profile, samplePeriodS, constellationPath,
                                         deviceTablePath, calibration, settings);
}

namespace {

std::mutex factoryMutex;
std::shared_ptr<ModelFactory> installedFactory;

} // namespace

std::shared_ptr<ModelFactory> modelFactory()
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    // Tested under the lock, so simultaneous first callers share one factory. After
    // setModelFactory(nullptr) the next call lands here and builds a new default.
    if (!installedFactory)
        installedFactory = std::make_shared<ModelFactory>();
    return installedFactory;
}

void setModelFactory(std::shared_ptr<ModelFactory> factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    // Callers holding the old pointer keep that factory alive. If none does, it is destroyed here
    // with the mutex held, so its destructor must not call modelFactory.
    installedFactory = std::move(factory);
}
