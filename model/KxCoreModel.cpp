#include "model/KxCoreModel.h"

#include <mutex>

namespace {

// The settings of the most recently built fusion core apply process-wide.
std::mutex activeSettingsMutex;
FusionCoreSettings activeFusionCoreSettings;

void publishSettings(const FusionCoreSettings& settings)
{
    std::lock_guard<std::mutex> lock(activeSettingsMutex);
    activeFusionCoreSettings = settings;
}

} // namespace

KxCoreModel::KxCoreModel(std::int32_t profile, double samplePeriodS, const SensorCalibration&,
                         const std::string&, const FusionCoreSettings& settings)
    : profile(profile), samplePeriod(samplePeriodS), settings(settings)
{
    publishSettings(settings);
    model.initialize();
}

KxCoreModel::KxCoreModel(std::int32_t profile, double samplePeriodS, const std::string&,
                         const std::string&, const FisheyeCalibration&,
                         const FusionCoreSettings& settings)
    : profile(profile), samplePeriod(samplePeriodS), settings(settings)
{
    publishSettings(settings);
    model.initialize();
}

KxCoreModel::~KxCoreModel() = default;

void KxCoreModel::setInputs(const ImuPacket&, const std::uint16_t*, const float*, std::uint32_t,
                            std::uint32_t)
{
}

void KxCoreModel::step()
{
    model.step();
}

// No fusion sub-model yet: the zero start outputs (tracking state 0).
void KxCoreModel::getOutputs(CoreAhrsRecord& record, CoreStateBlock& block) const
{
    record = CoreAhrsRecord{};
    block = CoreStateBlock{};
}
