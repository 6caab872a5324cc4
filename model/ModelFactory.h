#pragma once
// Where owners get their model wrappers. The default factory builds the real
// IpModel, PraModel and KxCoreModel. Test seam: a test derives from
// ModelFactory, overrides the creators it needs (see tests/support/FakeModels.h)
// and installs it with setModelFactory before the owner builds its models;
// setModelFactory(nullptr) restores the default.
#include "model/ModelInterfaces.h"

#include <memory>
#include <string>

struct SensorCalibration;
struct FisheyeCalibration;

class ModelFactory {
public:
    virtual ~ModelFactory() = default;

    virtual std::unique_ptr<IpModelInterface> createIpModel(bool whiteCenterEyes,
                                                            std::uint16_t filterFidMod,
                                                            bool autoExposure,
                                                            const SensorCalibration& calibration);
    virtual std::unique_ptr<PraModelInterface> createPraModel(const std::string& constellationPath,
                                                              const SensorCalibration& calibration);
    // Kavelo tracking threads.
    virtual std::unique_ptr<KxCoreModelInterface> createKxCoreModel(
        std::int32_t profile, double samplePeriodS, const SensorCalibration& calibration,
        const std::string& constellationPath, const FusionCoreSettings& settings);
    // Brenza tracker.
    virtual std::unique_ptr<KxCoreModelInterface> createFisheyeKxCoreModel(
        std::int32_t profile, double samplePeriodS, const std::string& constellationPath,
        const std::string& deviceTablePath, const FisheyeCalibration& calibration,
        const FusionCoreSettings& settings);
};

// The installed factory (the default one unless a test replaced it).
std::shared_ptr<ModelFactory> modelFactory();
void setModelFactory(std::shared_ptr<ModelFactory> factory);
