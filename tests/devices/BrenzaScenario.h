#pragma once
// A fiducial-and-IMU scenario of the generator streamed by a BrenzaRig's
// simulated device: the scenario's records (raw increments, camera markers,
// detections) as the device's feed from its first tick on, its device table
// and a "Fisheye_calib.xml" for its camera as the device's files, its
// constellation in the data folder, the IMU rate divisor for its rate. The
// truth of every record fed is kept by tick for the checks.
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devices/BrenzaRig.h"
#include "support/TextFiles.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialScenario.h"
#include "tools/SimulatedCalibration.h"

namespace kxtest {

class BrenzaScenario {
public:
    // The rig's device serves the scenario once streaming starts; call before
    // rig.start(). The scenario's rate must be 1000 / d records a second.
    BrenzaScenario(BrenzaRig& rig, const kxtools::ScenarioSettings& settings) : generator(settings)
    {
        const auto divisor = static_cast<std::uint8_t>(std::lround(1000.0 / settings.imuRateHz));
        const std::string table = (rig.work.path() / "scenario-devicePSEs.cfg").string();
        kxtools::writeDeviceTable(table, generator.calibration());
        rig.device->setFile("devicePSEs.cfg", readBytes(table));
        rig.device->setFile("Fisheye_calib.xml", BrenzaRig::bytesOf(kxtools::fisheyeCalXml(generator.calibration())));
        kxtools::writeEnvironmentTable((rig.dataFolder() / "environmentPSEs.cfg").string(), generator.fiducials());
        rig.device->setImuRegister(15, divisor);
        rig.device->setSequence(settings.firstTick & 0xFFFFFF);
        rig.device->setFeed([this](std::uint32_t sequence, kxtools::BrenzaSim::FeedRecord& record) {
            return feed(sequence, record);
        });
    }
    BrenzaScenario(const BrenzaScenario&) = delete;
    BrenzaScenario& operator=(const BrenzaScenario&) = delete;

    // Records fed so far, and whether the scenario has ended.
    std::size_t fed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return truthByTick.size();
    }
    bool finished() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    // The tick of the last record fed (0 before the first).
    std::uint32_t lastTick() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return truthByTick.empty() ? 0 : truthByTick.rbegin()->first;
    }
    std::optional<kxtools::ScenarioTruth> truth(std::uint32_t tick) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = truthByTick.find(tick);
        if (found == truthByTick.end())
            return std::nullopt;
        return found->second;
    }
    const kxtools::ScenarioGenerator& scenario() const { return generator; }

private:
    // On the simulator's thread. A record whose sequence is not the
    // scenario's next tick (the stream restarted elsewhere) ends the feed.
    bool feed(std::uint32_t sequence, kxtools::BrenzaSim::FeedRecord& record)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended || !generator.next(step) || (step.imu.tick & 0xFFFFFF) != sequence) {
            ended = true;
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            record.raw[i] = step.imu.deltaVelocityRaw[i];
            record.raw[3 + i] = step.imu.deltaAngleRaw[i];
        }
        record.marker = step.frame;
        record.hasTargets = step.hasTargets;
        if (step.hasTargets)
            record.targets = step.targets;
        truthByTick[step.imu.tick] = step.truth;
        return true;
    }

    mutable std::mutex mutex;
    kxtools::ScenarioGenerator generator;
    kxtools::ScenarioStep step;
    std::map<std::uint32_t, kxtools::ScenarioTruth> truthByTick;
    bool ended = false;
};

} // namespace kxtest
