#pragma once
// Model wrapper that runs only the fusion sub-model: fuses the IMU samples of
// one tracker with its fiducial detections. Built, stepped and read by one
// thread.
#include "model/Model.h"
#include "model/ModelInterfaces.h"

#include <string>

struct SensorCalibration;
struct FisheyeCalibration;

class KxCoreModel : public Model, public KxCoreModelInterface {
public:
    // Kavelo tracking threads.
    KxCoreModel(std::int32_t profile, double samplePeriodS, const SensorCalibration& calibration,
                const std::string& constellationPath, const FusionCoreSettings& settings);
    // Brenza tracker.
    KxCoreModel(std::int32_t profile, double samplePeriodS, const std::string& constellationPath,
                const std::string& deviceTablePath, const FisheyeCalibration& calibration,
                const FusionCoreSettings& settings);
    ~KxCoreModel() override;

    // One IMU sample's inputs: dt from the 8-bit counters (the first sample
    // takes the sample period; equal counters count 256 periods), increments,
    // ticks and the observations. Without detections (observationTick 0 or a
    // null array) the observation inputs are zero.
    void setInputs(const ImuPacket& imu, const std::uint16_t* ids, const float* points,
                   std::uint32_t observationTick, std::uint32_t syncValue) override;
    void step() override;
    // CoreAhrsRecord and CoreStateBlock as the last step left them.
    void getOutputs(CoreAhrsRecord& record, CoreStateBlock& block) const override;
    const FusionCoreSettings& getSettings() const override { return settings; }
    const ConstellationLoad& constellationLoad() const override { return constellationLoaded; }

    // Replaces the whole DeviceTable from "devicePSEs.cfg" (at most five data
    // lines are stored); a file that cannot be read gives a zero table.
    void loadDeviceTable(const std::string& path);

private:
    // Hands the settings to the fusion sub-model, enables it and initialises
    // the model.
    void start();

    std::int32_t profile;             // "FusionCore.profile", an input of every step
    double samplePeriod;              // s, nominal time between two IMU samples
    std::uint8_t lastSampleCounter = 0;
    std::uint8_t haveSample = 0;      // 0 until the first setInputs
    std::uint8_t observationsHeld = 0;  // the observation inputs are not all zero
    FusionCoreSettings settings;
};
