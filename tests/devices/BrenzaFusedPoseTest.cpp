// The Brenza tracker with its real fusion core on a generator scenario
// streamed by the simulated device: raw increments and normalised
// detections over the device protocol, the device's table and calibration
// fetched at connection, the Core stream checked against the scenario's
// truth.
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/BrenzaScenario.h"
#include "model/ModelFactory.h"
#include "support/PacketDecoder.h"
#include "support/Sanitized.h"

using kxtest::sanitized;

namespace {

using namespace std::chrono_literals;

// What the Core stream showed for the scenario's records.
struct FusedRun {
    bool lossReported = false;       // the tracker flushed records or saw a sequence gap
    bool reachedTracking = false;
    std::size_t packets = 0;         // Core packets of scenario records
    std::size_t evaluated = 0;       // in state 3 from 2 s after its last entry or loss
    double maxAttitude = 0.0, maxPosition = 0.0, maxVelocity = 0.0;
    bool nonFinite = false;
};

FusedRun runScenario(const kxtools::ScenarioSettings& settings)
{
    kxtest::BrenzaRig rig;
    // The real fusion core in place of the rig's test doubles.
    setModelFactory(std::make_shared<ModelFactory>());
    rig.settings["Communication.Master.imgTx"] = "0";
    kxtest::BrenzaScenario scenario(rig, settings);
    rig.start();
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(settings.durationS) * 3 + 30s);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<kxtest::CorePacket> cores;
    const auto collect = [&] {
        if (auto d = rig.core.next(20ms))
            cores.push_back(kxtest::decodeCore(kxtest::ByteReader(d->bytes)));
    };
    while (!scenario.finished() && std::chrono::steady_clock::now() < deadline)
        collect();
    EXPECT_TRUE(scenario.finished()) << rig.console.text();
    // The records are processed in order, and the device streams on past the
    // scenario: a packet at or after the last tick fed closes the run.
    const std::uint32_t lastTick = scenario.lastTick();
    while ((cores.empty() || cores.back().b13 < lastTick) && std::chrono::steady_clock::now() < deadline)
        collect();
    EXPECT_GE(cores.empty() ? 0 : cores.back().b13, lastTick) << rig.console.text();
    rig.tracker.reset();

    FusedRun run;
    run.lossReported = rig.console.count("queue full") > 0 || rig.console.count("sequence ID gap") > 0;
    // A loss of records is a disturbance the core settles from like an
    // acquisition: judged again from 2 s after it.
    double settled = 0.0;
    double state = 0.0;
    std::uint32_t previousTick = 0;
    for (const auto& core : cores) {
        const auto truth = scenario.truth(core.b13);
        if (!truth)
            continue;
        ++run.packets;
        const double now = core.trackingState;
        const bool lost = previousTick != 0 && core.b13 != previousTick + 1;
        previousTick = core.b13;
        if ((now == 3.0 && state != 3.0) || lost)
            settled = truth->timeS + 2.0;
        state = now;
        run.reachedTracking = run.reachedTracking || now == 3.0;
        Eigen::Matrix3d attitude;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                attitude(r, c) = core.matrixA[3 * r + c];
        const Eigen::Vector3d position(core.b32to43[0], core.b32to43[1], core.b32to43[2]);
        const Eigen::Vector3d velocity(core.b32to43[3], core.b32to43[4], core.b32to43[5]);
        run.nonFinite = run.nonFinite || !attitude.allFinite() || !position.allFinite() || !velocity.allFinite();
        if (now != 3.0 || truth->timeS < settled)
            continue;
        ++run.evaluated;
        // The packet carries single precision: the attitude's rows are unit
        // vectors to about 1e-7.
        run.maxAttitude = std::max(run.maxAttitude, Eigen::AngleAxisd(Eigen::Quaterniond(attitude).normalized()
                                                                          .toRotationMatrix()
                                                                          .transpose() *
                                                                      truth->attitude)
                                                        .angle());
        run.maxPosition = std::max(run.maxPosition, (position - truth->leverArmPosition).norm());
        run.maxVelocity = std::max(run.maxVelocity, (velocity - truth->velocity).norm());
    }
    return run;
}

// The generator's quantised noise-free scenario at 100 records a second
// (the device's rate divisor 10) reaches tracking through the device
// protocol, and the fused pose keeps the bounds of the core on the same
// scenario fed directly: attitude 1e-4 rad, position 1 mm, velocity 1 cm/s.
// A record flush on a busy machine loses increments: tracking is judged
// from 2 s after the last loss, and a run left with too little of it is
// repeated; the bounds stay.
TEST(BrenzaFusedPose, ScenarioOverTheDeviceReachesTrackingWithinTheBounds)
{
    kxtools::ScenarioSettings settings = *kxtools::scenarioPreset("physical");
    settings.imuRateHz = 100.0;
    settings.frameRateHz = 20.0;
    settings.durationS = sanitized ? 8.0 : 9.0;
    FusedRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = runScenario(settings);
        if (run.evaluated >= 100 || !run.lossReported)
            break;
    }
    ASSERT_GT(run.packets, 500u);
    EXPECT_FALSE(run.nonFinite);
    ASSERT_TRUE(run.reachedTracking);
    ASSERT_GE(run.evaluated, 100u);
    EXPECT_LT(run.maxAttitude, 1e-4);
    EXPECT_LT(run.maxPosition, 1e-3);
    EXPECT_LT(run.maxVelocity, 1e-2);
    RecordProperty("attitude_max_rad", std::to_string(run.maxAttitude));
    RecordProperty("position_max_mm", std::to_string(run.maxPosition * 1e3));
    RecordProperty("velocity_max_cm_s", std::to_string(run.maxVelocity * 1e2));
}

} // namespace
