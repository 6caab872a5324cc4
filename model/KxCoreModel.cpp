#include "model/KxCoreModel.h"

#include "model/PseFile.h"

#include <mutex>
#include <utility>

namespace {

// Published by every constructor, as the configuration of the most recently
// built fusion core; no fusion core reads it (each reads its own settings).
std::mutex activeSettingsMutex;
FusionCoreSettings activeFusionCoreSettings;

void publishSettings(const FusionCoreSettings& settings)
{
    std::lock_guard<std::mutex> lock(activeSettingsMutex);
    activeFusionCoreSettings = settings;
}

} // namespace

KxCoreModel::KxCoreModel(std::int32_t profile, double samplePeriodS,
                         const SensorCalibration& calibration,
                         const std::string& constellationPath, const FusionCoreSettings& settings)
    : profile(profile), samplePeriod(samplePeriodS), settings(settings)
{
    setCalibration(calibration);
    loadConstellation(constellationPath);
    start();
}

KxCoreModel::KxCoreModel(std::int32_t profile, double samplePeriodS,
                         const std::string& constellationPath, const std::string& deviceTablePath,
                         const FisheyeCalibration& calibration, const FusionCoreSettings& settings)
    : profile(profile), samplePeriod(samplePeriodS), settings(settings)
{
    setFisheyeCalibration(calibration);
    loadConstellation(constellationPath);
    loadDeviceTable(deviceTablePath);
    start();
}

KxCoreModel::~KxCoreModel() = default;

void KxCoreModel::start()
{
    publishSettings(settings);
    model.inputs().enables = {.enableFusion = 1, .enableImage = 0, .enableInertial = 0, .enablePra = 0};
    model.initialize();
}

void KxCoreModel::loadDeviceTable(const std::string& path)
{
    DeviceTable& table = model.inputs().deviceTable;
    readPseFile(path, table.values, DeviceTable::records);
}

void KxCoreModel::setInputs(const ImuPacket&, const std::uint16_t*, const float*, std::uint32_t,
                            std::uint32_t)
{
}

void KxCoreModel::step()
{
    model.step();
}

void KxCoreModel::getOutputs(CoreAhrsRecord& record, CoreStateBlock& block) const
{
    record = model.outputs().core.record;
    block = model.outputs().core.block;
}
