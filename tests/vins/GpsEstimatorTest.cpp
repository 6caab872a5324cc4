// GPS fixes through the estimator wrapper on the generated outdoor track:
// position measurements until the track is long enough, one restart of the
// estimator at the aligned position and yaw, then yaw measurements. The IMU
// is noise-free at 1 kHz; the frames are uniform grey, so no image update
// acts, and the divergence thresholds are out of reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "support/EstimatorRig.h"
#include "tools/RecordingSettings.h"
#include "tools/Simulation.h"

namespace {

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Heading of the body x axis in the world, from the output attitude (D · C,
// C body to world).
double outputHeading(const VinsState& s)
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = s.attitude[3 * r + c];
    const Eigen::Matrix3d C = Eigen::Vector3d(1, -1, -1).asDiagonal() * m;
    return std::atan2(C(1, 0), C(0, 0));
}

// Angle between the vertical in the body as the output and the truth hold
// it: the tilt error, whatever the yaw.
double tiltError(const VinsState& s, const Eigen::Quaterniond& bodyToWorld)
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = s.attitude[3 * r + c];
    const Eigen::Matrix3d C = Eigen::Vector3d(1, -1, -1).asDiagonal() * m;
    const Eigen::Vector3d up = C.transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d trueUp = bodyToWorld.conjugate() * Eigen::Vector3d::UnitZ();
    return std::acos(std::clamp(up.dot(trueUp), -1.0, 1.0));
}

double heading(const Eigen::Quaterniond& bodyToWorld)
{
    const Eigen::Matrix3d C = bodyToWorld.toRotationMatrix();
    return std::atan2(C(1, 0), C(0, 0));
}

// Errors of the output against the truth right after the correction.
struct CorrectionErrors {
    double horizontalM = NAN, yawDeg = NAN, heightStepM = NAN;
    double speedMps = NAN, tiltDeg = NAN;  // the state carried through the restart
    // Largest angle between a yaw measurement's vertical and the state's, in
    // the IMU frame: the measurement turns the state about the vertical only.
    double measurementTiltDeg = 0.0;
};

// GPS on, and no divergence threshold a walk could reach.
kxtest::EstimatorOptions gpsOptions()
{
    kxtest::EstimatorOptions options;
    for (const char* key : {"Reset.posCovTh", "Reset.velCovTh", "Reset.uncertaintyTh", "Reset.darkTimeTh"})
        options.values[key] = "1e12";
    options.gps = true;
    return options;
}

// The outdoor track with fixes of the true position (plus white noise of
// noiseM per axis) at every image: the correction once, yaw measurements
// from the next alignment on.
CorrectionErrors runOutdoorTrack(double noiseM, std::uint32_t noiseSeed = 23)
{
    kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::outdoor, 4);
    settings.durationS = 60.0;
    settings.imuRateHz = 1000;
    settings.frameRateHz = 0.0;  // grey frames are handed in below; nothing is rendered
    settings.imuErrors = {};
    kxtools::Simulation run(settings);

    kxtest::EstimatorRig rig(gpsOptions());
    libvins& vins = *rig.vins;
    const auto& xyz = rig.filter->updateTimeline<ruzer::RuzerFilter::xyzUpdateIndex>();
    const auto& yaw = rig.filter->updateTimeline<ruzer::RuzerFilter::yawUpdateIndex>();

    const double period = run.periodS();
    const double halfExposure = 0.002;
    const std::uint64_t samplesPerFrame = 50;  // 20 fps
    const std::vector<std::uint8_t> grey(640 * 480, 128);
    const std::string correction = "Filter: Initialized with gps correction at t = ";

    testing::internal::CaptureStdout();
    std::string printed;
    std::uint32_t fixes = 0;
    std::uint64_t corrected = 0;  // sample of the correction
    bool aligned = false;
    CorrectionErrors errors;
    std::mt19937 rng(noiseSeed);
    std::normal_distribution<double> gpsNoise(0.0, noiseM);
    VinsState s;
    for (std::uint64_t k = 1; k <= run.lastIndex(); ++k) {
        const kxtools::ImuSample sample = run.imuSample(k);
        const kxtools::TruthSample truth = run.truth(k);
        const double acc[3] = {sample.accelerationMps2.x(), sample.accelerationMps2.y(), sample.accelerationMps2.z()};
        const double rate[3] = {sample.rateRadps.x(), sample.rateRadps.y(), sample.rateRadps.z()};
        vins.addImu(acc, rate, truth.timeS, static_cast<std::uint32_t>(k));
        // No state before the first image starts the filter.
        EXPECT_EQ(vins.getState(s), k > samplesPerFrame) << k;
        if (k % samplesPerFrame != 0)
            continue;
        const double time = truth.timeS + halfExposure;
        if (k > samplesPerFrame) {
            // The exact position from the world origin; no height.
            const double position[3] = {truth.state.position.x() + gpsNoise(rng),
                                        truth.state.position.y() + gpsNoise(rng), 0.0};
            const double stdM[3] = {std::max(noiseM, 1.0), std::max(noiseM, 1.0), 1e9};
            const VinsState before = s;
            const std::size_t xyzBefore = xyz.size(), yawBefore = yaw.size();
            vins.addGps(position, stdM, time, fixes++, period, halfExposure, 0.0);
            printed += testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            EXPECT_TRUE(vins.getState(s));
            if (corrected == 0 && count(printed, correction) == 1) {
                corrected = k;
                // At the aligned position and yaw, the height the state's own.
                const Eigen::Vector3d truthOut(truth.state.position.x(), -truth.state.position.y(),
                                               -truth.state.position.z());
                errors.horizontalM = std::hypot(s.position[0] - truthOut.x(), s.position[1] - truthOut.y());
                errors.yawDeg =
                    std::remainder(outputHeading(s) - heading(truth.state.attitude), 2 * M_PI) * 180.0 / M_PI;
                errors.heightStepM = s.position[2] - before.position[2];
                errors.speedMps = std::abs(Eigen::Vector3d(s.velocity[0], s.velocity[1], s.velocity[2]).norm() -
                                           truth.state.velocity.norm());
                errors.tiltDeg = tiltError(s, truth.state.attitude) * 180.0 / M_PI;
                EXPECT_EQ(s.gpsAligned, 0);
                EXPECT_EQ(s.lastGpsTime, time);
                // The track reached 40 m in a box, well above its start.
                EXPECT_GT(truth.state.position.z() - run.truth(0).state.position.z(), 0.5);
            }
            const bool alignedNow = s.gpsAligned == 1;
            if (corrected != k) {  // the restart empties the timelines
                EXPECT_EQ(xyz.size(), xyzBefore + (aligned ? 0 : 1)) << "fix " << fixes;
                EXPECT_EQ(yaw.size(), yawBefore + (alignedNow ? 1 : 0)) << "fix " << fixes;
            }
            if (alignedNow && yaw.size() > yawBefore) {
                // IMU to aligned frame against the state's IMU to world (C(att)).
                const Eigen::Matrix3d measured = yaw.measurements().rbegin()->second.attitude().toRotationMatrix();
                Eigen::Matrix3d imuToWorld;
                {
                    std::lock_guard lock(rig.filter->frontMutex);
                    imuToWorld = rig.filter->front_.state.att().toRotationMatrix().transpose();
                }
                const Eigen::Vector3d up = measured.transpose() * Eigen::Vector3d::UnitZ();
                const Eigen::Vector3d stateUp = imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
                errors.measurementTiltDeg = std::max(
                    errors.measurementTiltDeg, std::acos(std::clamp(up.dot(stateUp), -1.0, 1.0)) * 180.0 / M_PI);
            }
            if (alignedNow && !aligned) {
                // At the alignment right after the correction.
                EXPECT_EQ(k, corrected + samplesPerFrame);
                aligned = true;
            }
        }
        vins.addImage(grey.data(), 640, 480, time, static_cast<std::uint32_t>(k), 0);
        if (aligned && k > corrected + 20 * samplesPerFrame)
            break;
    }
    printed += testing::internal::GetCapturedStdout();
    std::cout << "GPS noise " << noiseM << " m, correction at " << corrected * period << " s after " << fixes
              << " fixes: horizontal error " << errors.horizontalM << " m, yaw error " << errors.yawDeg
              << " deg, height step " << errors.heightStepM << " m, speed error " << errors.speedMps
              << " m/s, tilt error " << errors.tiltDeg << " deg, yaw measurements tilted by up to "
              << errors.measurementTiltDeg << " deg" << std::endl;
    EXPECT_NE(corrected, 0u) << "no correction in " << fixes << " fixes";
    EXPECT_TRUE(aligned);
    EXPECT_EQ(count(printed, correction), 1u);
    EXPECT_EQ(count(printed, "Filter: Initialized with accelerometers at t = "), 1u);
    EXPECT_EQ(count(printed, "Divergence"), 0u);
    EXPECT_TRUE(vins.getState(s));
    EXPECT_EQ(s.gpsAligned, 1);
    return errors;
}

TEST(GpsEstimator, OutdoorTrackIsAlignedOnceThenMeasuredInYaw)
{
    const CorrectionErrors errors = runOutdoorTrack(0.0);
    EXPECT_LT(errors.horizontalM, 0.10);
    EXPECT_NEAR(errors.yawDeg, 0.0, 0.3);
    EXPECT_NEAR(errors.heightStepM, 0.0, 0.01);
    // The restart comes at walking speed, with the walker's steps in the
    // accelerometers: the filter's own speed and tilt carry over.
    EXPECT_LT(errors.speedMps, 0.05);
    EXPECT_LT(errors.tiltDeg, 0.2);
    // The IMU is pitched by some 12 degrees and rolled by 2 in the rig.
    EXPECT_LT(errors.measurementTiltDeg, 0.05);
}

// Fixes with the error of a consumer receiver (2 m per axis): the noise
// widens the box, so the correction comes earlier on a shorter track; it
// lands within some 4 sigma of the alignment error (RMS 0.3 m and 0.7
// degrees over a dozen noise seeds); the height is still the state's own.
TEST(GpsEstimator, NoisyFixesStillAlignTheTrack)
{
    const CorrectionErrors errors = runOutdoorTrack(2.0);
    EXPECT_LT(errors.horizontalM, 1.5);
    EXPECT_NEAR(errors.yawDeg, 0.0, 3.0);
    EXPECT_NEAR(errors.heightStepM, 0.0, 0.01);
    EXPECT_LT(errors.measurementTiltDeg, 0.05);
}

// A divergence restarts the filter from the accelerometers, without an
// absolute position: the GPS alignment starts a new window, and its first
// alignment restarts the filter at the track again instead of only measuring
// its yaw. The track stops for the restart, which the accelerometers need.
TEST(GpsEstimator, AfterADivergenceTheNextAlignmentRestartsAtTheTrack)
{
    kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::outdoor, 4);
    settings.durationS = 95.0;
    settings.frameRateHz = 0.0;
    settings.imuErrors = {};
    settings.still = {40.0, 8.0};
    kxtools::Simulation run(settings);
    kxtest::EstimatorRig rig(gpsOptions());
    libvins& vins = *rig.vins;
    const std::uint64_t samplesPerFrame = 50;
    const double halfExposure = 0.002, divergeAtS = 44.0;
    const std::vector<std::uint8_t> grey(640 * 480, 128);

    testing::internal::CaptureStdout();
    std::uint32_t fixes = 0;
    bool diverged = false;
    std::size_t statusOneAfterDivergence = 0;
    VinsState s;
    for (std::uint64_t k = 1; k <= run.lastIndex(); ++k) {
        const kxtools::ImuSample sample = run.imuSample(k);
        const kxtools::TruthSample truth = run.truth(k);
        vins.addImu(sample.accelerationMps2.data(), sample.rateRadps.data(), truth.timeS, static_cast<std::uint32_t>(k));
        if (vins.getState(s) && diverged)
            statusOneAfterDivergence += s.status == 1 ? 1 : 0;
        if (k % samplesPerFrame != 0)
            continue;
        const double time = truth.timeS + halfExposure;
        const double position[3] = {truth.state.position.x(), truth.state.position.y(), 0.0};
        const double stdM[3] = {1.0, 1.0, 1e9};
        vins.addGps(position, stdM, time, fixes++, run.periodS(), halfExposure, 0.0);
        const bool divergeNow = !diverged && truth.timeS >= divergeAtS;
        if (divergeNow)
            rig.filter->resetPosCovTh = -1.0;  // any variance is too much for this image
        vins.addImage(grey.data(), 640, 480, time, static_cast<std::uint32_t>(k), 0);
        if (divergeNow) {
            rig.filter->resetPosCovTh = 1e12;
            diverged = true;
        }
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "Divergence detected"), 1u) << printed;
    EXPECT_EQ(count(printed, "Filter: Initialized with accelerometers at t = "), 2u);
    EXPECT_EQ(count(printed, "Filter: Initialized with gps correction at t = "), 2u) << printed;
    EXPECT_GT(statusOneAfterDivergence, 0u);
    // At the track again, absolutely.
    ASSERT_TRUE(vins.getState(s));
    EXPECT_EQ(s.status, 2);
    const Eigen::Vector3d truth = run.truth(run.lastIndex()).state.position;
    EXPECT_LT(std::hypot(s.position[0] - truth.x(), s.position[1] + truth.y()), 0.2);
}

} // namespace
