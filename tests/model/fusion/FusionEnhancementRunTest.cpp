// The enhancement stage through a complete core on the scenario generator's
// enhancement preset with realistic IMU and point noise: the fused attitude
// against the truth and its step-to-step jitter beside the same run without
// the stage, and the dead-banded position at rest and in motion.
#include "model/KxCoreModel.h"
#include "support/FusionCoreDefaults.h"
#include "support/TempWorkDir.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialScenario.h"
#include "tools/FusionDriver.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using namespace kxtools;
using B = CoreStateBlock;
constexpr double degree = 0.017453292519943295;

// At rest for 4 s (acquiring and the first seconds of tracking), then 8 s of
// motion; gyro 2e-4 rad/s/sqrt(Hz), accelerometer 2e-3 m/s^2/sqrt(Hz) with
// small biases, points 0.5 px.
ScenarioSettings scenario()
{
    ScenarioSettings s = *scenarioPreset("enhancement");
    s.durationS = 12.0;
    s.trajectory.restS = 4.0;
    s.quantised = true;
    s.increments = IncrementModel::physical;
    s.imuErrors.accelerometerNoiseDensity = 2e-3;
    s.imuErrors.gyroscopeNoiseDensity = 2e-4;
    s.imuErrors.accelerometerBias = Eigen::Vector3d(0.02, -0.015, 0.01);
    s.imuErrors.gyroscopeBias = Eigen::Vector3d(4e-5, -3e-5, 2e-5);
    s.pointSigmaPx = 0.5;
    return s;
}

struct EnhancedRun {
    double sumSquared = 0.0, sumJitter = 0.0, sumRestJitter = 0.0;
    std::size_t count = 0, restCount = 0;
    double largestRestError = 0.0;    // per axis, of the settled position at rest
    double largestMotionOffset = 0.0; // per axis, from the true position in motion
    bool tracked = false;

    double rms() const { return std::sqrt(sumSquared / static_cast<double>(count)); }
    double jitter() const { return std::sqrt(sumJitter / static_cast<double>(count)); }
    double restJitter() const { return std::sqrt(sumRestJitter / static_cast<double>(restCount)); }

    void run(const ScenarioSettings& s, double enhancement)
    {
        ScenarioGenerator g(s);
        kxtest::TempWorkDir dir("kx-enhancement");
        const std::string table = (dir.path() / "environmentPSEs.cfg").string();
        writeEnvironmentTable(table, g.fiducials());
        KxCoreModel core(0, 1.0 / s.imuRateHz, g.calibration(), table, kxtest::defaultFusionSettings(true, enhancement));
        const Eigen::Vector3d tic(g.calibration().tic[0], g.calibration().tic[1], g.calibration().tic[2]);
        const Eigen::Vector3d start(0.0, 0.0, 1.0);
        ScenarioStep step;
        CoreAhrsRecord record;
        CoreStateBlock block;
        Eigen::Matrix3d previousError = Eigen::Matrix3d::Identity();
        bool previousTracking = false;
        double trackingSince = -1.0;
        while (g.next(step)) {
            driveFusionCore(core, step.imu, step.hasTargets ? &step.targets : nullptr, record, block);
            const double* b = block.values;
            const double state = b[B::trackingState];
            const Eigen::Matrix3d a = Eigen::Map<const Eigen::Matrix3d>(b + B::attitude);
            const Eigen::Vector3d fused = Eigen::Map<const Eigen::Vector3d>(b + B::leverArmPosition) - a * tic;
            const Eigen::Vector3d p = step.truth.position;
            const bool tracking = state == 3.0;
            if (tracking && trackingSince < 0.0)
                trackingSince = step.truth.timeS;
            const Eigen::Matrix3d error = a * step.truth.attitude.transpose();
            if (tracking && step.truth.timeS >= trackingSince + 1.0) {
                tracked = true;
                const double angle = Eigen::AngleAxisd(error).angle();
                sumSquared += angle * angle;
                if (previousTracking) {
                    const double change = Eigen::AngleAxisd(error * previousError.transpose()).angle();
                    sumJitter += change * change;
                    if (step.truth.timeS < s.trajectory.restS) {
                        sumRestJitter += change * change;
                        ++restCount;
                    }
                }
                ++count;
                if (enhancement >= 1.0) {
                    if (step.truth.timeS < s.trajectory.restS) {
                        const Eigen::Vector3d expected = p + (start - p).cwiseMax(-enhancement).cwiseMin(enhancement);
                        largestRestError = std::max(largestRestError, (fused - expected).cwiseAbs().maxCoeff());
                    } else {
                        largestMotionOffset = std::max(largestMotionOffset, (fused - p).cwiseAbs().maxCoeff());
                    }
                }
            }
            previousTracking = tracking && step.truth.timeS >= trackingSince + 1.0;
            previousError = error;
        }
    }
};

TEST(EnhancementRun, SmootherAttitudeAndDeadBandedPosition)
{
    const ScenarioSettings s = scenario();
    EnhancedRun plain, enhanced;
    plain.run(s, 0.0);
    enhanced.run(s, 1.0);
    ASSERT_TRUE(plain.tracked);
    ASSERT_TRUE(enhanced.tracked);
    EXPECT_LE(enhanced.rms(), 0.3 * degree);
    // Smoother at rest. In motion the stage turns by the rate without the
    // components under its dead band: per step its attitude may stray from
    // the plain one's by what the dead band leaves out, no more.
    EXPECT_LT(enhanced.restJitter(), 0.5 * plain.restJitter());
    const double deadBandStep = std::sqrt(3.0) * 0.02 / s.imuRateHz;
    EXPECT_LT(enhanced.jitter(), plain.jitter() + deadBandStep);
    // From (0, 0, 1) the position moves only by what lies beyond 1 m per axis.
    EXPECT_LT(enhanced.largestRestError, 0.01);
    EXPECT_LT(enhanced.largestMotionOffset, 1.01);
    std::printf("attitude RMS %.3f deg (without %.3f deg); step-to-step jitter at rest %.2e rad (without %.2e rad), "
                "whole run %.2e rad (without %.2e rad, dead band %.2e rad a step); position at rest within %.4f m of p + clamp((0, 0, 1) - p, "
                "-1, 1), in motion within %.3f m of p per axis\n",
                enhanced.rms() / degree, plain.rms() / degree, enhanced.restJitter(), plain.restJitter(),
                enhanced.jitter(), plain.jitter(), std::sqrt(3.0) * 0.02 / s.imuRateHz, enhanced.largestRestError, enhanced.largestMotionOffset);
}

} // namespace
