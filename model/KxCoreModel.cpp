/*
 * Feeds the embedded model one IMU sample at a time with enableFusion as its one active switch.
 * Both constructors load the calibration and tables first and then go through start, which
 * publishes and hands over the settings and initialises the model. Each sample then takes
 * setInputs, step and getOutputs, in that order. Between samples setInputs remembers the last
 * counter, from which it derives dt, and whether the inputs still hold detections.
 */
#include "model/KxCoreModel.h"

#include "model/fusion/FusionSubmodel.h"
#include "model/fiducial/PseFile.h"
#include "records/Records.h"

#include <algorithm>

#include <mutex>
#include <utility>

namespace {

// Published by every constructor as the configuration of the most recently
// built fusion core. No fusion core reads it: each reads its own settings, so
// another tracker's keys and mode never replace a tracker's own.
std::mutex activeSettingsMutex;
FusionCoreSettings activeFusionCoreSettings;

void publishSettings(const FusionCoreSettings& settings)
{
    // Models may be built on different threads; the lock keeps one constructor's copy from mixing
    // with another's.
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
    // setFisheyeCalibration does not fill the DeviceTable, so here its records come from the file;
    // in the other constructor setCalibration writes them.
    loadDeviceTable(deviceTablePath);
    start();
}

KxCoreModel::~KxCoreModel() = default;

void KxCoreModel::start()
{
    publishSettings(settings);
    model.fusionSubmodel().settings = settings;
    model.inputs().enables = {.enableFusion = 1, .enableImage = 0, .enableInertial = 0, .enablePra = 0};
    model.initialize();
}

void KxCoreModel::loadDeviceTable(const std::string& path)
{
    DeviceTable& table = model.inputs().deviceTable;
    readPseFile(path, table.values, DeviceTable::records);
}

void KxCoreModel::setInputs(const ImuPacket& imu, const std::uint16_t* ids, const float* points,
                            std::uint32_t observationTick, std::uint32_t syncValue)
{
    ModelInputs& in = model.inputs();
    const std::uint8_t counter = imu.counter;
    if (haveSample == 0) {
        in.dt = samplePeriod;
        haveSample = 1;
    } else {
        // The 8-bit counter wraps, so a value not above the last one gets 256 added: from 250 to 3
        // is 3 - 250 + 256 = 9 periods, while 10 to 12 is simply 2. A gap longer than 256 periods
        // cannot be told from a shorter one.
        const int periods = counter > lastSampleCounter ? counter - lastSampleCounter
                                                        : counter - lastSampleCounter + 256;
        in.dt = periods * samplePeriod;
    }
    lastSampleCounter = counter;

    for (int i = 0; i < 3; ++i) {
        in.deltaAngle[i] = imu.deltaAngle[i];
        in.deltaVelocity[i] = imu.deltaVelocity[i];
        in.auxiliaryTriple[i] = 0.0;
    }
    in.auxiliaryFlag = 0;
    in.profile = profile;
    std::fill(std::begin(in.platformAttitude), std::end(in.platformAttitude), 0.0);
    in.newDataCounter = 0;
    std::fill(std::begin(in.reservedInput), std::end(in.reservedInput), std::uint8_t{0});

    in.syncValue = syncValue;
    in.observationTick = observationTick;
    in.tick = imu.tick;

    // A null array counts as no detections even with a nonzero tick, so the tick is cleared too
    // and never accompanies zeroed rows.
    if (observationTick == 0 || ids == nullptr || points == nullptr) {
        in.observationTick = 0;
        // Most samples carry no detections: zero the 6.5 KB only after some did.
        if (observationsHeld != 0) {
            // Skipping this while the flag is 0 is correct because the model's inputs start out
            // zero and only the branch below writes rows.
            std::fill(std::begin(in.observationIds), std::end(in.observationIds), std::uint16_t{0});
            std::fill_n(&in.observationPoints[0][0], fiducialObservationRows * 6, 0.0f);
            observationsHeld = 0;
        }
    } else {
        std::copy_n(ids, fiducialObservationRows, in.observationIds);
        std::copy_n(points, fiducialObservationRows * 6, &in.observationPoints[0][0]);
        observationsHeld = 1;
    }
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
