#include "pipeline/TrackingHarness.h"
#include "support/ConsoleCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>

using kxtest::setConfig;
using kxtest::TrackingHarness;

namespace {

constexpr double degToRad = 0.017453292519944444;

// One valid fiducial candidate, in the first row.
TargetData oneCandidate(std::uint16_t id)
{
    TargetData candidates;
    candidates.count = 1;
    candidates.ids[0] = id;
    candidates.valid[0] = 1;
    return candidates;
}

TEST(TrackingAlgorithms, InputIsRefusedBeforeTheFirstModeChange)
{
    TrackingHarness h;
    // A queued first sample would make the second push report a backlog of 1.
    EXPECT_EQ(h.tracking->pushImu(TrackingHarness::imu(1)), 0u);
    EXPECT_EQ(h.tracking->pushImu(TrackingHarness::imu(2)), 0u);
    EXPECT_EQ(h.tracking->pushGps(GpsData{}), 0u);
    EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 1)), -3);
    h.setMode(1);
    EXPECT_EQ(h.tracking->getMode(), 1u);
    // A sentinel after the mode change is the only sample that comes out.
    h.step(TrackingHarness::imu(3));
    const auto samples = h.allSamples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].imuTick, 3u);
}

// Per mode: which models run and which flags a sample carries.
TEST(TrackingAlgorithms, EachModeRunsItsModelsAndFlags)
{
    struct Case {
        std::uint32_t mode;
        bool core, estimator, imageProcessing, gps;
    };
    const Case cases[] = {
        {1, true, false, true, false},  {2, true, false, true, false}, {3, false, true, true, false},
        {4, false, true, false, true},  {5, false, true, true, true},  {7, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TrackingHarness h;
        VinsState state;
        state.status = 1;
        h.vinsScript->setState(state);
        h.setMode(c.mode);

        GpsData fix;
        fix.latitude = 47.0;
        EXPECT_EQ(h.tracking->pushGps(fix), 0u); // empty queue or refused: 0 either way
        const std::int32_t rc = h.tracking->pushImage(TrackingHarness::frame(10, 5));
        EXPECT_EQ(rc, 0);
        std::uint32_t tick = 10;
        const kxtest::Sample s = h.step(TrackingHarness::imu(++tick));
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ((s.flags & trackingHasCore) != 0, c.core);
        EXPECT_EQ((s.flags & trackingHasVins) != 0, c.estimator);
        EXPECT_EQ((s.flags & trackingHasGps) != 0, c.gps);
        if (c.imageProcessing && !(s.flags & trackingHasTargets))
            h.pumpUntil([](const kxtest::Sample& x) { return (x.flags & trackingHasTargets) != 0; }, tick);
        EXPECT_EQ(h.models->imageCalls().size(), c.imageProcessing ? 1u : 0u);
        if (c.estimator) {
            EXPECT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == 1; }));
        } else {
            EXPECT_TRUE(h.vinsScript->imageCalls().empty());
        }
        EXPECT_EQ(h.vinsScript->initCalls().size(), (c.estimator || c.mode == 7) ? 1u : 0u);
        if (!c.core && !c.estimator) {
            EXPECT_EQ(s.status, 3);
        }
    }
}

TEST(TrackingAlgorithms, FusionCoreStepStatusAndQuality)
{
    struct Case {
        std::uint32_t mode;
        double code;
        double attitudeError;
        double count;
        std::uint8_t status, quality;
    };
    const Case cases[] = {
        {1, 4, 0.0, 10, 1, 100},            // mode 1: code 4 is a good state
        {2, 4, 0.0, 10, 3, 0},              // mode 2: only code 3 qualifies
        {2, 3, 0.0, 5, 2, 50},              // fiducial count saturates at 10
        {1, 3, 0.2 * degToRad, 20, 2, 100}, // errors up to the offset cost nothing
        {1, 3, 1.2 * degToRad, 20, 2, 1},   // a score that truncates to 0 reads as 1
        {1, 0, 0.0, 10, 3, 0},
        {1, std::numeric_limits<double>::quiet_NaN(), 0.0, 10, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " code " << c.code);
        TrackingHarness h;
        setConfig("ImgProc.undistort", 1);
        CoreAhrsRecord record;
        CoreStateBlock block;
        block.values[CoreStateBlock::trackingState] = c.code;
        for (int i = 0; i < 3; ++i)
            block.values[CoreStateBlock::sigma10 + i] = c.attitudeError;
        block.values[CoreStateBlock::matchCount] = c.count;
        h.models->setCoreOutputs(record, block);
        h.setMode(c.mode);
        ASSERT_EQ(h.models->coreCreations().size(), 1u);
        EXPECT_EQ(h.models->coreCreations()[0].settings.positionTracking, c.mode == 1 ? 0 : 1);
        EXPECT_EQ(h.models->coreCreations()[0].samplePeriodS, TrackingHarness::period);

        std::uint32_t tick = 100;
        kxtest::Sample s = h.step(TrackingHarness::imu(++tick, 0x00));
        EXPECT_EQ(s.flags, trackingHasCore);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.quality, 0); // no targets yet: quality keeps its start value
        s = h.step(TrackingHarness::imu(++tick, 0x20));
        auto inputs = h.models->coreInputs();
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_EQ(inputs[0].syncValue, 0u);
        EXPECT_EQ(inputs[1].syncValue, tick); // frame marker: the sample's tick
        EXPECT_FALSE(inputs[1].hasTargets);

        TargetData candidates;
        candidates.count = 2;
        candidates.ids[0] = 42;
        candidates.valid[0] = 1;
        candidates.ids[7] = 43;  // rejected by the identifier filter
        h.models->setCandidates(candidates);
        ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 77)), 0);
        s = h.pumpUntil([](const kxtest::Sample& x) { return (x.flags & trackingHasTargets) != 0; }, tick);
        EXPECT_EQ(s.flags, trackingHasCore | trackingHasTargets);
        EXPECT_EQ(s.quality, c.quality);
        EXPECT_EQ(s.targetsTick, 77u);
        inputs = h.models->coreInputs();
        EXPECT_TRUE(inputs.back().hasTargets);
        EXPECT_EQ(inputs.back().firstId, 42);
        ASSERT_EQ(inputs.back().ids.size(), 250u);
        EXPECT_EQ(inputs.back().ids[7], 0);
        EXPECT_EQ(inputs.back().observationTick, 77u);
        EXPECT_TRUE(h.vinsScript->imuCalls().empty());
        // without targets the quality is kept
        s = h.step(TrackingHarness::imu(++tick));
        EXPECT_EQ(s.quality, c.quality);
    }
}

// The fusion core solves poses from normalised points: targets that were
// not undistorted never reach it, and the tracker says so once per mode
// change.
TEST(TrackingAlgorithms, DistortedTargetsDoNotReachTheFusionCore)
{
    TrackingHarness h;
    setConfig("ImgProc.undistort", 0);
    TargetData candidates;
    candidates.count = 1;
    candidates.ids[0] = 42;
    candidates.valid[0] = 1;
    h.models->setCandidates(candidates);
    std::uint32_t tick = 100;
    testing::internal::CaptureStdout();
    for (int round = 0; round < 2; ++round) {
        h.setMode(2);
        for (std::uint32_t image = 0; image < 2; ++image) {
            ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 70 + image)), 0);
            const kxtest::Sample s =
                h.pumpUntil([](const kxtest::Sample& x) { return (x.flags & trackingHasTargets) != 0; }, tick);
            EXPECT_EQ(s.targetsTick, 70 + image);  // still carried for the Meta packet
            const auto inputs = h.models->coreInputs();
            EXPECT_FALSE(inputs.back().hasTargets);
            EXPECT_EQ(inputs.back().observationTick, 0u);
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string message = "[S1] Fiducial tracking needs ImgProc.undistort 1\n";
    std::size_t count = 0;
    for (std::size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << out;
}

TEST(TrackingAlgorithms, EstimatorStepFeedsSamplesAndReportsState)
{
    TrackingHarness h;
    h.setMode(3, 0.002);
    std::uint32_t tick = 500;
    // No state yet: no flag 4, status and quality stay at their start values.
    kxtest::Sample s = h.step(TrackingHarness::imu(++tick));
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.status, 0);

    VinsState state;
    state.status = 2;
    state.featureCount = 6;
    for (int i = 0; i < 3; ++i) {
        state.attitudeStd[i] = float(0.1 * degToRad);
        state.positionStd[i] = 0.05f;
    }
    state.position[0] = 111.32f; // east
    state.position[2] = 4.0f;
    h.vinsScript->setState(state);
    const ImuPacket p = TrackingHarness::imu(++tick);
    s = h.step(p);
    EXPECT_EQ(s.flags, trackingHasVins);
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.quality, 50); // 6 of 12 features, perfect deviations
    EXPECT_EQ(s.vinsHostTime, p.hostTime);
    EXPECT_NEAR(s.geodetic[0], 0.0, 1e-9);
    EXPECT_NEAR(s.geodetic[1], 0.001, 1e-6); // about origin (0, 0): east goes to the longitude
    EXPECT_EQ(s.geodetic[2], 4.0);

    const auto calls = h.vinsScript->imuCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_DOUBLE_EQ(calls[1].timeS, tick * 0.002);
    EXPECT_EQ(calls[1].counter, tick);
    EXPECT_DOUBLE_EQ(calls[1].acceleration[0], double(p.deltaVelocity[0]) / 0.002);
    EXPECT_DOUBLE_EQ(calls[1].rate[2], double(p.deltaAngle[2]) / 0.002);

    state.status = 3; // diverged
    h.vinsScript->setState(state);
    s = h.step(TrackingHarness::imu(++tick));
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.quality, 0);
}

// The 32-bit tick wraps after 2^32 samples of a stream; the estimator's
// times go on: the sample after tick 2^32 - 1 is one period later, and a
// frame (with its fiducial pose) stamped before the wrap but taken after it
// keeps its place. Before the wrap the times are tick x period to the last
// digit, and each mode change starts the count again at the stream's tick.
TEST(TrackingAlgorithms, EstimatorTimesGoOnAcrossTheTickWrap)
{
    TrackingHarness h;
    h.models->setCandidates(oneCandidate(5));
    PraData pose;
    pose.status = 1;
    pose.gdop = 2.0;
    pose.fitError = 0.001;
    h.models->setPose(pose);
    h.setMode(3);

    const double period = TrackingHarness::period;
    const double wrap = 4294967296.0;  // 2^32
    const double halfExposure = 0.001;
    const std::uint32_t ticks[] = {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u};
    const double counts[] = {wrap - 3, wrap - 2, wrap - 1, wrap, wrap + 1, wrap + 2};
    for (const std::uint32_t tick : ticks)
        h.step(TrackingHarness::imu(tick));
    auto imu = h.vinsScript->imuCalls();
    ASSERT_EQ(imu.size(), std::size(ticks));
    for (std::size_t i = 0; i < std::size(ticks); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(imu[i].timeS, counts[i] * period);
        EXPECT_EQ(imu[i].counter, ticks[i]);  // the estimator's states keep the tick
    }
    EXPECT_NEAR(imu[3].timeS - imu[2].timeS, period, 1e-9);  // a double's steps at 4.3e6 s

    // Frames on either side of the wrap, handed over after it.
    const std::pair<std::uint32_t, double> frames[] = {{0xFFFFFFFEu, wrap - 2}, {1u, wrap + 1}};
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(10, frames[i].first)));
        ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == i + 1; }));
        EXPECT_EQ(h.vinsScript->imageCalls().back().timeS, frames[i].second * period + halfExposure);
        const auto pra = h.vinsScript->praCalls();
        ASSERT_EQ(pra.size(), i + 1);
        EXPECT_EQ(pra.back().timeS, frames[i].second * period + halfExposure);
    }

    // A new stream counts from its own tick again.
    h.setMode(3);
    h.step(TrackingHarness::imu(7));
    imu = h.vinsScript->imuCalls();
    EXPECT_EQ(imu.back().timeS, 7 * period);
}

TEST(TrackingAlgorithms, ZeroPeriodStepsNothing)
{
    TrackingHarness h;
    VinsState state;
    state.status = 1;
    h.vinsScript->setState(state);
    h.setMode(4, 0.0);
    const kxtest::Sample s = h.step(TrackingHarness::imu(9));
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.mode, 4);
    EXPECT_TRUE(h.vinsScript->imuCalls().empty());
    ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 9)), 0);
    ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(40, 10))); // the thread went idle again
    h.setMode(4, 0.0); // waits until it is idle
    EXPECT_TRUE(h.vinsScript->imageCalls().empty());
}

TEST(TrackingAlgorithms, GpsReachesTheEstimatorAndTheGeodeticState)
{
    TrackingHarness h;
    setConfig("VINS.gpsAccuracy", 2);
    VinsState state;
    state.status = 1;
    state.attitude[0] = state.attitude[4] = state.attitude[8] = 1.0f;
    h.vinsScript->setState(state);
    h.vinsScript->setDeclination(10.0);
    h.setMode(5);

    std::uint32_t tick = 1000;
    GpsData fix;
    fix.latitude = 47.0;
    fix.longitude = 8.0;
    fix.fixType = 1;
    fix.valid = true;
    fix.accuracy = 1.5f;
    EXPECT_EQ(h.tracking->pushGps(fix), 0u);
    ImuPacket withMag = TrackingHarness::imu(++tick);
    withMag.contentMask |= 0x10000;
    withMag.magnetic[1] = -0.3f;
    kxtest::Sample s = h.step(withMag);
    EXPECT_EQ(s.flags, trackingHasVins | trackingHasGps);
    EXPECT_EQ(s.gpsLatitude, 47.0);
    auto declinations = h.vinsScript->declinationCalls();
    ASSERT_EQ(declinations.size(), 1u);
    EXPECT_EQ(declinations[0].latitudeDeg, 47.0);
    // Today's date as a decimal year.
    const auto now = std::chrono::system_clock::now();
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
    const std::chrono::duration<double, std::ratio<86400>> sinceNewYear =
        now - std::chrono::sys_days{today.year() / std::chrono::January / 1};
    EXPECT_NEAR(declinations[0].decimalYear, static_cast<int>(today.year()) + sinceNewYear.count() / 365.25, 0.01);

    // The fix reaches the estimator with the next frame, as the origin.
    ImageData f = TrackingHarness::frame(40, tick);
    ASSERT_EQ(h.tracking->pushImage(f), 0);
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == 1; }));
    auto gps = h.vinsScript->gpsCalls();
    ASSERT_EQ(gps.size(), 1u);
    EXPECT_NEAR(gps[0].position[0], 0.0, 1e-9);
    EXPECT_EQ(gps[0].std[0], 3.0); // 2 x 1.5
    EXPECT_EQ(gps[0].std[2], 1e9);
    EXPECT_EQ(gps[0].counter, 0u);
    EXPECT_DOUBLE_EQ(gps[0].halfExposureS, 0.001);
    EXPECT_DOUBLE_EQ(gps[0].timeS, tick * TrackingHarness::period + 0.001);
    EXPECT_DOUBLE_EQ(gps[0].imuPeriodS, TrackingHarness::period);
    // level body, field along -y: heading east of north by 90 deg, plus declination, minus the offset
    EXPECT_NEAR(gps[0].headingRad, 3.14159265358979 / 2 + 10.0 * degToRad - GeodeticState::headingOffset, 1e-6);

    // A second fix 0.001 deg east, on a sample without magnetometer: no new declination.
    fix.longitude = 8.001;
    h.tracking->pushGps(fix);
    h.step(TrackingHarness::imu(++tick));
    EXPECT_EQ(h.vinsScript->declinationCalls().size(), 1u);
    // An unusable fix is carried but not stored.
    fix.fixType = 2;
    fix.longitude = 9.0;
    h.tracking->pushGps(fix);
    s = h.step(TrackingHarness::imu(++tick));
    EXPECT_TRUE(s.flags & trackingHasGps);
    ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(40, tick)));
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == 2; }));
    gps = h.vinsScript->gpsCalls();
    ASSERT_EQ(gps.size(), 2u);
    EXPECT_NEAR(gps[1].position[0], 111.32 * std::cos(47.0 * degToRad), 0.05);
    EXPECT_NEAR(gps[1].position[1], 0.0, 0.01);
    EXPECT_EQ(gps[1].counter, 1u);

    // The estimator's position converts back about the same origin; its
    // output y points south.
    state.position[0] = float(gps[1].position[0]);
    state.position[1] = -111.32f;
    h.vinsScript->setState(state);
    s = h.step(TrackingHarness::imu(++tick));
    EXPECT_NEAR(s.geodetic[0], 47.001, 1e-5);
    EXPECT_NEAR(s.geodetic[1], 8.001, 1e-5);
    setConfig("VINS.gpsAccuracy", 3);
}

TEST(TrackingAlgorithms, GpsIsRefusedOutsideGpsModesAndQueueKeepsFive)
{
    TrackingHarness h;
    h.setMode(3);
    EXPECT_EQ(h.tracking->pushGps(GpsData{}), 0u);
    h.setMode(4);
    h.imuGate.close();
    h.tracking->pushImu(TrackingHarness::imu(1));
    ASSERT_TRUE(h.imuGate.waitForWaiter()); // the IMU thread holds its sample
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(h.tracking->pushGps(GpsData{}), i);
    EXPECT_EQ(h.tracking->pushGps(GpsData{}), 5u); // full: cleared, this one kept
    EXPECT_EQ(h.tracking->pushGps(GpsData{}), 1u);
}

TEST(TrackingAlgorithms, FiducialPoseGatesAndObservations)
{
    TrackingHarness h;
    setConfig("ImgProc.undistort", 1);
    TargetData candidates;
    candidates.count = 3;
    const int rows[] = {0, 1, 249};
    const std::uint16_t ids[] = {5, 7, 9};
    const std::uint8_t valid[] = {1, 0, 1};
    for (int i = 0; i < 3; ++i) {
        candidates.ids[rows[i]] = ids[i];
        candidates.valid[rows[i]] = valid[i];
        candidates.points[rows[i]][2][1] = 10.0f;
        candidates.boxes[rows[i]][0] = 21;
    }
    candidates.points[100][0][0] = 3.0f; // an empty row is not undistorted
    h.models->setCandidates(candidates);
    h.models->setUndistort([](float& x, float& y) {
        x += 1000.0f;
        y += 1000.0f;
    });
    h.setMode(3);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double status, gdop, fitError;
        bool accepted;
    };
    const Case cases[] = {
        {1, 2.0, 0.001, true},   {0, 2.0, 0.001, false},  {nan, 2.0, 0.001, true}, {1, 5.0, 0.001, false},
        {1, nan, 0.001, false},  {1, 2.0, 0.0, false},    {1, 2.0, 0.003, false},  {1, 2.0, 0.0029, true},
    };
    std::size_t accepted = 0;
    std::uint32_t tick = 2000;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        PraData pose;
        pose.status = c.status;
        pose.gdop = c.gdop;
        pose.fitError = c.fitError;
        pose.position[0] = 1.5;
        h.models->setPose(pose);
        tick += 50;
        ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(10, tick)));
        ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == i + 1; }));
        const auto pra = h.vinsScript->praCalls();
        accepted += c.accepted ? 1 : 0;
        ASSERT_EQ(pra.size(), accepted);
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(pra.back().timeS, tick * TrackingHarness::period + 0.001);
            EXPECT_EQ(pra.back().position[0], 1.5);
            EXPECT_EQ(pra.back().counter, accepted - 1);
        }
        // the pose goes out with a sample whether or not the estimator took it
        std::uint32_t imuTick = tick;
        const kxtest::Sample s =
            h.pumpUntil([&](const kxtest::Sample& x) { return (x.flags & trackingHasPra) && x.praTick == tick; }, imuTick);
        EXPECT_TRUE(s.flags & trackingHasTargets);
    }

    // Rejected candidates do not feed the pose; the targets keep them.
    const auto observations = h.models->observationCalls();
    ASSERT_FALSE(observations.empty());
    EXPECT_EQ(observations.back().ids[0], 5);
    EXPECT_EQ(observations.back().ids[1], 0);
    EXPECT_EQ(observations.back().ids[249], 9);
    const TargetData t = h.targetsSeen().back();
    EXPECT_EQ(t.ids[1], 7);
    EXPECT_EQ(t.undistorted, 1);
    EXPECT_EQ(t.points[249][2][1], 1010.0f); // the 250th row too
    EXPECT_EQ(t.points[1][0][0], 1000.0f);
    EXPECT_EQ(t.points[100][0][0], 3.0f);
    EXPECT_EQ(t.boxes[0][0], 42); // code 10: boxes doubled
    EXPECT_EQ(t.count, 3u);
    setConfig("ImgProc.undistort", 0);
}

TEST(TrackingAlgorithms, NoPoseInFusionModesAndNoWaitInMode4)
{
    TrackingHarness h;
    TargetData candidates = oneCandidate(3);
    candidates.boxes[0][0] = 21;
    h.models->setCandidates(candidates);
    h.setMode(1);
    ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 5)), 0);
    std::uint32_t tick = 5;
    const kxtest::Sample s = h.pumpUntil([](const kxtest::Sample& x) { return (x.flags & trackingHasTargets) != 0; }, tick);
    EXPECT_FALSE(s.flags & trackingHasPra);
    EXPECT_EQ(h.models->praSteps(), 0);
    EXPECT_EQ(h.targetsSeen().back().boxes[0][0], 21); // not doubled for code 40

    // Mode 4: the image-processing thread is held, the estimator still gets frames.
    h.ipGate.close();
    h.setMode(4);
    ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 6)), 0);
    EXPECT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == 1; }));
    EXPECT_TRUE(h.vinsScript->praCalls().empty());
}

TEST(TrackingAlgorithms, HalvingMatchesAreaResize)
{
    // OpenCV's worker pool is not instrumented; keep the oracle on this thread.
    cv::setNumThreads(0);
    TrackingHarness h;
    h.setMode(4);
    std::mt19937 random(7);
    for (std::uint8_t code : {std::uint8_t(40), std::uint8_t(10)}) {
        SCOPED_TRACE(int(code));
        ImageData f = TrackingHarness::frame(code, 50);
        for (auto& p : f.pixels)
            p = std::uint8_t(random());
        f.pixels[0] = 10; // the worked example
        f.pixels[1] = 11;
        f.pixels[f.width] = 12;
        f.pixels[f.width + 1] = 13;
        const std::size_t before = h.vinsScript->imageCalls().size();
        ASSERT_TRUE(h.handToEstimator(f));
        ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == before + 1; }));
        EXPECT_EQ(h.vinsScript->imageCalls().back().width, 640);
        EXPECT_EQ(h.vinsScript->imageCalls().back().height, 480);
        std::vector<std::uint8_t> got;
        {
            std::lock_guard lock(h.lastImageMutex);
            got = h.lastVinsImage;
        }
        const cv::Mat in(int(f.height), int(f.width), CV_8UC1, f.pixels.data());
        cv::Mat expected = in;
        if (code == 40)
            cv::resize(in, expected, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        ASSERT_EQ(expected.total(), got.size());
        EXPECT_EQ(0, std::memcmp(expected.data, got.data(), got.size()));
        EXPECT_EQ(got[0], code == 40 ? 12 : 10);
    }
}

TEST(TrackingAlgorithms, DiagnosticImageOnlyWhenRequestedAndAvailable)
{
    TrackingHarness h;
    setConfig("Communication.imgTx", 1);
    setConfig("VINS.outImgType", 0);
    h.setMode(4);
    ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 1)), 0);
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == 1; }));
    // Frame 2 is taken only once frame 1 is fully processed; the gate holds
    // it in the estimator, after it read the setting.
    h.vinsGate.close();
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.tracking->pushImage(TrackingHarness::frame(40, 2)) == 0; }));
    ASSERT_TRUE(h.vinsGate.waitForWaiter());
    EXPECT_EQ(h.vinsScript->trackingImageRequests(), 0); // outImgType 0 asked for none
    h.vinsGate.release();
    setConfig("VINS.outImgType", 1);
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.tracking->pushImage(TrackingHarness::frame(40, 3)) == 0; }));
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->trackingImageRequests() == 1; }));
    EXPECT_EQ(h.vinsScript->trackingCapacity(), 921600u);
    h.vinsScript->setTrackingImage(77, 1234);
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.tracking->pushImage(TrackingHarness::frame(40, 4)) == 0; }));
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.diagnosticCount() == 1; }));
    const auto images = h.takeDiagnostics();
    ASSERT_EQ(images.size(), 1u); // none when the estimator had none
    EXPECT_EQ(images[0].width, 640u);
    EXPECT_EQ(images[0].height, 480u);
    EXPECT_EQ(images[0].formatCode, 50);
    EXPECT_EQ(images[0].tick, 1234u);
    EXPECT_EQ(images[0].exposureUs, 0u);
    EXPECT_EQ(images[0].hostTimeNs, 0u);
    ASSERT_EQ(images[0].pixels.size(), 921600u);
    EXPECT_EQ(images[0].pixels[921599], 77);
    setConfig("Communication.imgTx", 0);
}

TEST(TrackingAlgorithms, FrameHandOverResults)
{
    // Mode 1: the image-processing thread is held in its step.
    {
        TrackingHarness h;
        h.setMode(1);
        h.ipGate.close();
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 1)), 0);
        ASSERT_TRUE(h.ipGate.waitForWaiter());
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 2)), -1);
    }
    // Mode 4: the estimator is held in its image step.
    {
        TrackingHarness h;
        h.setMode(4);
        h.vinsGate.close();
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 1)), 0);
        ASSERT_TRUE(h.vinsGate.waitForWaiter());
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 2)), -2);
        EXPECT_TRUE(h.models->imageCalls().empty()); // mode 4: never due
    }
    // Mode 3: both held.
    {
        TrackingHarness h;
        h.setMode(3);
        h.ipGate.close();
        h.vinsGate.close();
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 1)), 0);
        ASSERT_TRUE(h.ipGate.waitForWaiter());
        // the estimator thread waits for the image-processing thread, so it stays busy
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 2)), -3);
        h.ipGate.release();
        ASSERT_TRUE(h.vinsGate.waitForWaiter());
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 3)), -2);
    }
}

TEST(TrackingAlgorithms, ImageProcessingDivisor)
{
    TrackingHarness h;
    setConfig("ImgProc.imProcDiv", 3);
    h.setMode(1);
    auto handOver = [&](std::uint32_t tick) {
        const std::size_t before = h.models->imageCalls().size();
        EXPECT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, tick)), 0);
        const bool handed = h.models->imageCalls().size() > before;
        h.setMode(1); // returns once the thread is idle again; keeps the frame count
        return handed;
    };
    std::vector<bool> due;
    for (std::uint32_t i = 1; i <= 6; ++i)
        due.push_back(handOver(i));
    EXPECT_THAT(due, testing::ElementsAre(false, false, true, false, false, true));

    // Lowered below the current count while running: the next frame is due.
    setConfig("ImgProc.imProcDiv", 5);
    EXPECT_FALSE(handOver(7));
    EXPECT_FALSE(handOver(8));
    EXPECT_FALSE(handOver(9));
    setConfig("ImgProc.imProcDiv", 2);
    EXPECT_TRUE(handOver(10));

    setConfig("ImgProc.imProcDiv", 0);
    for (std::uint32_t i = 11; i < 20; ++i)
        EXPECT_FALSE(handOver(i));
    setConfig("ImgProc.imProcDiv", 1);
}

// Each mode change that loads the constellation for a mode that uses
// fiducials (1, 2, 3 and 5) says once when it holds none, with the path and
// why; mode 4 and a mode outside the table build the pose model too but
// stay silent. One tracker, its file changed between the mode changes.
TEST(TrackingAlgorithms, ModesThatUseFiducialsSayWhenTheyHaveNone)
{
    TrackingHarness h;
    const std::string path = h.constellationPath().string();
    const std::string none = "0 0 0 0\n";
    const std::string fiducial = "0 0 0 0 0 7\n";
    struct Case {
        std::optional<std::string> table;  // none: no file
        std::uint32_t mode;
        const char* reason;  // null: no line
    };
    const Case cases[] = {
        {std::nullopt, 1, "No such file or directory"}, {std::nullopt, 2, "No such file or directory"},
        {std::nullopt, 3, "No such file or directory"}, {std::nullopt, 4, nullptr},
        {std::nullopt, 5, "No such file or directory"}, {std::nullopt, 7, nullptr},
        {none, 1, "no fiducial in it"},                 {none, 3, "no fiducial in it"},
        {none, 4, nullptr},                             {fiducial, 1, nullptr},
        {fiducial, 2, nullptr},                         {fiducial, 3, nullptr},
        {fiducial, 5, nullptr},                         {std::nullopt, 2, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (c.table ? " table " + *c.table : " no table"));
        std::filesystem::remove(path);
        if (c.table)
            h.workDir.write("environmentPSEs.cfg", *c.table);
        testing::internal::CaptureStdout();
        h.setMode(c.mode);
        const std::string out = testing::internal::GetCapturedStdout();
        std::size_t lines = 0;
        for (std::size_t at = out.find("No fiducials"); at != std::string::npos; at = out.find("No fiducials", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.reason ? 1u : 0u) << out;
        if (c.reason) {
            EXPECT_THAT(out, testing::HasSubstr("[S1] No fiducials: " + path + ": " + c.reason + "\n"));
        }
    }
}

TEST(TrackingAlgorithms, MismatchedImagesAreDroppedWithAMessage)
{
    TrackingHarness h;
    h.setMode(3);
    ImageData shortFrame = TrackingHarness::frame(10, 1);
    shortFrame.pixels.resize(1000);
    ImageData diagnostic = TrackingHarness::frame(10, 2);
    diagnostic.formatCode = 50;
    ImageData wrongCalibration = TrackingHarness::frame(30, 3); // halves to 640 x 512, not 640 x 480

    testing::internal::CaptureStdout();
    EXPECT_EQ(h.tracking->pushImage(shortFrame), 0);
    EXPECT_EQ(h.tracking->pushImage(diagnostic), 0);
    h.setMode(3); // waits for both threads
    EXPECT_EQ(h.tracking->pushImage(wrongCalibration), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("[S1] Image dropped - bad image size - expected 307200, got 1000"));
    EXPECT_THAT(out, testing::HasSubstr("[S1] Image dropped - format code 50 is not a camera format"));
    EXPECT_THAT(out, testing::HasSubstr("[S1] Image dropped - the estimator expects 640x480, got 640x512"));
    h.setMode(3);
    EXPECT_TRUE(h.vinsScript->imageCalls().empty());
    // code 50 went on to the image model, which ignores it; code 30 fits the model
    EXPECT_EQ(h.models->imageCalls().size(), 2u);
    EXPECT_EQ(h.models->ipSteps(), 1);
}

TEST(TrackingAlgorithms, QueueOverflows)
{
    // IMU queue: the eleventh sample while the IMU thread takes none.
    {
        TrackingHarness h;
        h.setMode(4);
        h.imuGate.close();
        h.tracking->pushImu(TrackingHarness::imu(1));
        ASSERT_TRUE(h.imuGate.waitForWaiter());
        for (std::uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(h.tracking->pushImu(TrackingHarness::imu(2 + i)), i);
        EXPECT_EQ(h.tracking->pushImu(TrackingHarness::imu(99)), 10u);
        h.imuGate.release();
        // The overflow cleared the ten queued samples: after the one in
        // process come the overflowing one and a sentinel pushed afterwards.
        h.tracking->pushImu(TrackingHarness::imu(100));
        ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.lastSample().imuTick == 100u; }));
        std::vector<std::uint32_t> ticks;
        for (const auto& sample : h.allSamples())
            ticks.push_back(sample.imuTick);
        EXPECT_EQ(ticks, (std::vector<std::uint32_t>{1, 99, 100}));
    }
    // Target and PRA queues: the image-processing thread produces while the IMU thread takes none.
    {
        TrackingHarness h;
        h.setMode(3);
        PraData pose;
        h.models->setPose(pose);
        h.imuGate.close();
        h.tracking->pushImu(TrackingHarness::imu(1));
        ASSERT_TRUE(h.imuGate.waitForWaiter());
        TargetData candidates;
        candidates.count = 1;
        candidates.ids[0] = 1;
        h.models->setCandidates(candidates);
        testing::internal::CaptureStdout();
        for (std::uint32_t frame = 1; frame <= 7; ++frame) {
            ASSERT_TRUE(TrackingHarness::waitUntil([&] {
                const std::int32_t rc = h.tracking->pushImage(TrackingHarness::frame(10, frame));
                return rc == 0 || rc == -2; // handed to the image-processing thread
            }));
        }
        ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.models->praSteps() == 7; }));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, testing::HasSubstr("[S1] Target data queue backup"));
        EXPECT_THAT(out, testing::HasSubstr("[S1] PRA data queue backup"));
        h.imuGate.release();
        // PRA dropped its oldest only: ticks 3..7 remain (plus later ones); targets were cleared.
        std::uint32_t tick = 1;
        h.pumpUntil([](const kxtest::Sample& x) { return (x.flags & trackingHasPra) != 0; }, tick);
        const auto samples = h.allSamples();
        std::vector<std::uint32_t> praTicks;
        for (const auto& s : samples)
            if (s.flags & trackingHasPra)
                praTicks.push_back(s.praTick);
        ASSERT_FALSE(praTicks.empty());
        EXPECT_EQ(praTicks[0], 3u);
        const auto targets = h.targetsSeen();
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets[0].tick, 6u);
    }
}

// The IMU thread held for two and a half seconds while samples come about
// once a millisecond, then let go: every sample a full queue drops is
// counted, the first drop said at once, later ones at most once a second,
// and the run's total said once the samples flow again. Samples that merely
// wait are no line at the default verbosity.
TEST(TrackingAlgorithms, DroppedSamplesAreCountedInAFewLines)
{
    using Clock = std::chrono::steady_clock;
    TrackingHarness h;
    h.setMode(4);
    kxtest::ConsoleCapture console;
    const Clock::time_point start = Clock::now();
    h.imuGate.close();
    std::uint32_t tick = 1;
    h.tracking->pushImu(TrackingHarness::imu(tick));
    ASSERT_TRUE(h.imuGate.waitForWaiter());
    const auto pushFor = [&](std::chrono::milliseconds span) {
        for (const Clock::time_point from = Clock::now(); Clock::now() - from < span;) {
            h.tracking->pushImu(TrackingHarness::imu(++tick));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    pushFor(std::chrono::milliseconds(2500));
    h.imuGate.release();
    // A quiet push a second after the last drop ends the run.
    pushFor(std::chrono::milliseconds(1500));
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.lastSample().imuTick == tick; }));
    const double spanS = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint32_t missing = tick - static_cast<std::uint32_t>(h.allSamples().size());
    console.settle();
    const std::string out = console.text();

    static const std::regex dropLine(R"(\[S1\] IMU samples dropped: ([0-9]+) \(tracking fell behind(; ([0-9]+) in this run)?\)\n)");
    std::vector<std::smatch> lines;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), dropLine); it != std::sregex_iterator(); ++it)
        lines.push_back(*it);
    std::uint32_t said = 0;
    for (const auto& line : lines)
        said += static_cast<std::uint32_t>(std::stoul(line[1]));
    EXPECT_GT(missing, 100u);
    EXPECT_EQ(said, missing) << out;
    ASSERT_GE(lines.size(), 2u) << out;
    EXPECT_EQ(lines.front()[1], "10");
    EXPECT_FALSE(lines.front()[2].matched);
    EXPECT_EQ(lines.back()[3], std::to_string(missing));
    EXPECT_LE(static_cast<double>(lines.size()), 2.0 + spanS) << out;
    EXPECT_EQ(console.count("IMU data congestion"), 0u) << out;
}

// However far the IMU thread lags behind the pushes, what a frame gives
// (targets, fiducial pose) goes with the first sample queued after it was
// made, not with whichever sample the IMU thread takes next: that one may
// come from before the frame's own marker.
TEST(TrackingAlgorithms, FrameResultsGoWithTheFirstSampleQueuedAfterThem)
{
    for (const std::uint32_t mode : {2u, 3u}) {
        SCOPED_TRACE(mode);
        TrackingHarness h;
        setConfig("ImgProc.undistort", 1);
        h.setMode(mode);
        TargetData candidates;
        candidates.count = 1;
        candidates.ids[0] = 1;
        candidates.valid[0] = 1;
        h.models->setCandidates(candidates);
        const auto forever = [] { return true; };
        h.imuGate.close();
        h.tracking->pushImu(TrackingHarness::imu(1));
        ASSERT_TRUE(h.imuGate.waitForWaiter());  // the IMU thread holds sample 1
        for (std::uint32_t tick = 2; tick <= 5; ++tick)
            h.tracking->pushImu(TrackingHarness::imu(tick, tick == 5 ? 0x20 : 0x00));
        ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(10, 5)), 0);
        ASSERT_TRUE(h.tracking->waitUntilImagesDone(forever));
        for (std::uint32_t tick = 6; tick <= 8; ++tick)
            h.tracking->pushImu(TrackingHarness::imu(tick));
        h.imuGate.release();
        ASSERT_TRUE(h.tracking->waitUntilImuDone(forever));

        const std::uint32_t given = mode == 3 ? trackingHasTargets | trackingHasPra : trackingHasTargets;
        std::vector<std::uint32_t> carriers;
        for (const auto& s : h.allSamples())
            if (s.flags & given) {
                EXPECT_EQ(s.flags & given, given) << s.imuTick;
                EXPECT_EQ(s.targetsTick, 5u);
                carriers.push_back(s.imuTick);
            }
        EXPECT_EQ(carriers, (std::vector<std::uint32_t>{6}));
        if (mode == 2) {
            for (const auto& call : h.models->coreInputs())
                EXPECT_EQ(call.hasTargets, call.imu.tick == 6) << call.imu.tick;
        }
    }
}

// Replay's input: a full queue makes the pusher wait for the IMU thread
// instead of clearing it, so every sample goes through once, in order.
TEST(TrackingAlgorithms, ReplayInputWaitsForRoomAndLosesNothing)
{
    TrackingHarness h;
    h.setMode(4);
    const auto forever = [] { return true; };
    h.imuGate.close();
    EXPECT_EQ(h.tracking->pushImuWaiting(TrackingHarness::imu(1), forever), 0u);
    ASSERT_TRUE(h.imuGate.waitForWaiter());  // the IMU thread holds sample 1
    for (std::uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(h.tracking->pushImuWaiting(TrackingHarness::imu(2 + i), forever), i);

    // The queue is full: the next push asks whether to go on waiting, and
    // only ever does so while the queue is full.
    std::atomic<int> asked{0};
    std::atomic<bool> returned{false};
    std::uint32_t backlog = 99;
    std::thread pusher([&] {
        backlog = h.tracking->pushImuWaiting(TrackingHarness::imu(12), [&] {
            ++asked;
            return true;
        });
        returned = true;
    });
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return asked.load() > 0; }));
    EXPECT_FALSE(returned.load());
    // Given up: nothing is queued.
    EXPECT_EQ(h.tracking->pushImuWaiting(TrackingHarness::imu(99), [] { return false; }), 0u);

    h.imuGate.release();
    pusher.join();
    EXPECT_LT(backlog, 10u);  // pushed once the IMU thread made room
    ASSERT_TRUE(h.tracking->waitUntilImuDone(forever));
    const auto samples = h.allSamples();  // complete once the wait returns
    ASSERT_EQ(samples.size(), 12u);
    for (std::uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(samples[i].imuTick, i + 1);
}

// Replay's frames: a busy image thread makes the pusher wait instead of
// refusing the frame, so every frame reaches both threads, in order.
TEST(TrackingAlgorithms, ReplayImageInputWaitsForBusyThreadsAndLosesNothing)
{
    TrackingHarness h;
    h.setMode(3);
    const auto forever = [] { return true; };
    h.ipGate.close();
    h.vinsGate.close();
    EXPECT_EQ(h.tracking->pushImageWaiting(TrackingHarness::frame(10, 1, 1), forever), 0);
    ASSERT_TRUE(h.ipGate.waitForWaiter());
    // Given up: not handed over, nor counted as a frame by the divisor.
    EXPECT_EQ(h.tracking->pushImageWaiting(TrackingHarness::frame(10, 2, 9), [] { return false; }), -3);
    EXPECT_FALSE(h.tracking->waitUntilImagesDone([] { return false; }));

    std::atomic<int> asked{0};
    std::atomic<bool> returned{false};
    std::int32_t result = 99;
    std::thread pusher([&] {
        result = h.tracking->pushImageWaiting(TrackingHarness::frame(10, 3, 3), [&] {
            ++asked;
            return true;
        });
        returned = true;
    });
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return asked.load() > 0; }));
    // The image-processing thread done, the estimator's still holds frame 1.
    h.ipGate.release();
    ASSERT_TRUE(h.vinsGate.waitForWaiter());
    const int askedBefore = asked.load();
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return asked.load() > askedBefore; }));
    EXPECT_FALSE(returned.load());
    h.vinsGate.release();
    pusher.join();
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(h.tracking->waitUntilImagesDone(forever));

    const auto processed = h.models->imageCalls();
    ASSERT_EQ(processed.size(), 2u);
    EXPECT_EQ(processed[0].firstPixel, 1);
    EXPECT_EQ(processed[1].firstPixel, 3);
    const auto estimated = h.vinsScript->imageCalls();
    ASSERT_EQ(estimated.size(), 2u);
    EXPECT_EQ(estimated[0].firstPixel, 1);
    EXPECT_EQ(estimated[1].firstPixel, 3);
}

// A held frame (replay's): the image threads work on it at once, but no
// targets, fiducial pose or estimator image step come out of it before its
// release, however many samples pass meanwhile; afterwards the next sample
// carries them.
TEST(TrackingAlgorithms, HeldFrameGivesNothingBeforeItsRelease)
{
    TrackingHarness h;
    h.setMode(3);
    TargetData candidates;
    candidates.count = 1;
    candidates.ids[0] = 1;
    h.models->setCandidates(candidates);
    const auto forever = [] { return true; };
    ASSERT_EQ(h.tracking->pushImageWaiting(TrackingHarness::frame(10, 5), forever, true), 0);
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.models->praSteps() == 1; }));
    std::uint32_t tick = 5;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.step(TrackingHarness::imu(++tick)).flags & (trackingHasTargets | trackingHasPra), 0u);
    EXPECT_TRUE(h.vinsScript->imageCalls().empty());
    EXPECT_FALSE(h.tracking->waitUntilImagesDone([] { return false; }));

    h.tracking->releaseImage();
    ASSERT_TRUE(h.tracking->waitUntilImagesDone(forever));
    EXPECT_EQ(h.vinsScript->imageCalls().size(), 1u);
    const kxtest::Sample s = h.step(TrackingHarness::imu(++tick));
    EXPECT_NE(s.flags & trackingHasTargets, 0u);
    EXPECT_NE(s.flags & trackingHasPra, 0u);
}

TEST(TrackingAlgorithms, QualityScore)
{
    const double thresholds[3] = {1.0, 1.0, 5.0};
    const double offsets[3] = {0.2, 0.2, 0.2};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double count;
        double values[3];
        std::uint8_t expected;
    };
    const Case cases[] = {
        {10, {0, 0, 0}, 100},    {20, {0, 0, 0}, 100},   {5, {0, 0, 0}, 50},   {10, {0.7, 0.2, 0.2}, 75},
        {10, {1.2, 1.2, 0}, 1},  {0, {0, 0, 0}, 1},      {-4, {0, 0, 0}, 1},   {nan, {0, 0, 0}, 0},
        {10, {nan, 0, 0}, 0},    {10, {-3, -3, -3}, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qualityScore(c.count, 10, c.values, thresholds, offsets), c.expected) << c.count << " " << c.values[0];

    const double pos[3] = {0.1, 1.6, 3.1};
    const double posThresholds[3] = {3, 3, 3};
    const double posOffsets[3] = {0.1, 0.1, 0.1};
    const double zero[3] = {0, 0, 0};
    EXPECT_EQ(qualityScore(12, 12, zero, thresholds, offsets, pos, posThresholds, posOffsets), 50);
    const double posNan[3] = {0, nan, 0};
    EXPECT_EQ(qualityScore(12, 12, zero, thresholds, offsets, posNan, posThresholds, posOffsets), 0);
}

TEST(TrackingAlgorithms, ModeChangesAndResetsUnderLoad)
{
    TrackingHarness h;
    VinsState state;
    state.status = 1;
    h.vinsScript->setState(state);
    TargetData candidates;
    candidates.count = 1;
    candidates.ids[0] = 2;
    candidates.valid[0] = 1;
    h.models->setCandidates(candidates);
    h.setMode(1);

    std::atomic<bool> running{true};
    std::thread imuFeeder([&] {
        for (std::uint32_t tick = 1; running; ++tick) {
            h.tracking->pushImu(TrackingHarness::imu(tick, tick % 50 == 0 ? 0x20 : 0));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread frameFeeder([&] {
        const ImageData f10 = TrackingHarness::frame(10, 0);
        const ImageData f40 = TrackingHarness::frame(40, 0);
        for (std::uint32_t n = 0; running; ++n) {
            h.tracking->pushImage(n % 2 ? f10 : f40);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread gpsFeeder([&] {
        GpsData fix;
        fix.fixType = 1;
        fix.valid = true;
        fix.latitude = 47.0;
        for (int n = 0; running; ++n) {
            fix.longitude = 8.0 + n * 1e-5;
            h.tracking->pushGps(fix);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Output must resume after every change made by these threads.
    auto changer = [&](std::vector<std::uint32_t> modes, bool withResets) {
        for (int round = 0; round < 4; ++round) {
            for (std::uint32_t m : modes) {
                h.setMode(m);
                if (withResets)
                    h.tracking->reset();
                const std::size_t before = h.sampleCount();
                EXPECT_TRUE(TrackingHarness::waitUntil([&] { return h.sampleCount() > before + 5; }));
            }
        }
    };
    std::thread tcp(changer, std::vector<std::uint32_t>{1, 3, 5, 2}, false);
    std::thread playback(changer, std::vector<std::uint32_t>{4, 5, 1, 3}, true);
    tcp.join();
    playback.join();
    h.setMode(5);
    const std::size_t before = h.sampleCount();
    EXPECT_TRUE(TrackingHarness::waitUntil([&] { return h.sampleCount() > before + 20; }));
    EXPECT_EQ(h.lastSample().mode, 5);
    EXPECT_TRUE(TrackingHarness::waitUntil([&] { return !h.vinsScript->imageCalls().empty(); }));
    EXPECT_TRUE(TrackingHarness::waitUntil([&] { return !h.vinsScript->gpsCalls().empty(); }));
    running = false;
    imuFeeder.join();
    frameFeeder.join();
    gpsFeeder.join();
    EXPECT_GT(h.models->coreSteps(), 0);
}

TEST(TrackingAlgorithms, ResetClearsQueuesCountersAndGeodeticState)
{
    TrackingHarness h;
    h.setMode(5);
    const int resetsBefore = h.vinsScript->resetCount();
    GpsData fix;
    fix.fixType = 1;
    fix.valid = true;
    fix.latitude = 10.0;
    fix.longitude = 20.0;
    h.tracking->pushGps(fix);
    h.step(TrackingHarness::imu(1));
    ASSERT_EQ(h.tracking->pushImage(TrackingHarness::frame(40, 1)), 0);
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->gpsCalls().size() == 1; }));
    // A reset does not wait for a frame still in the image threads, whose
    // count would then follow it: the first frame is done before.
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->imageCalls().size() == 1; }));
    ASSERT_TRUE(h.tracking->waitUntilImagesDone([] { return true; }));
    h.tracking->reset();
    EXPECT_EQ(h.vinsScript->resetCount(), resetsBefore + 1);
    // the geodetic state forgot its fix and origin; the counters start again at 0
    fix.latitude = 11.0;
    h.tracking->pushGps(fix);
    h.step(TrackingHarness::imu(2));
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.tracking->pushImage(TrackingHarness::frame(40, 2)) == 0; }));
    ASSERT_TRUE(TrackingHarness::waitUntil([&] { return h.vinsScript->gpsCalls().size() == 2; }));
    const auto gps = h.vinsScript->gpsCalls();
    EXPECT_EQ(gps[1].counter, 0u);
    EXPECT_NEAR(gps[1].position[1], 0.0, 1e-9); // new origin
    const auto images = h.vinsScript->imageCalls();
    EXPECT_EQ(images.back().frameCounter, 0u);
}

} // namespace

namespace {

// Modes 3 to 5 on the estimator itself: from the first image on, every
// sample carries a state of its own tick.
TEST(TrackingAlgorithms, EstimatorModesRunOnTheEstimator)
{
    for (const std::uint32_t mode : {3u, 4u, 5u}) {
        SCOPED_TRACE(mode);
        TrackingHarness h(true);
        h.setMode(mode, 0.005);
        std::uint32_t tick = 100;
        for (int i = 0; i < 10; ++i)
            h.step(TrackingHarness::imu(++tick));
        ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(40, tick)));
        h.pumpUntil([](const kxtest::Sample& s) { return s.vinsCounter == s.imuTick; }, tick);
        for (int i = 0; i < 20; ++i) {
            const kxtest::Sample s = h.step(TrackingHarness::imu(++tick));
            EXPECT_EQ(s.flags & trackingHasVins, trackingHasVins);
            EXPECT_EQ(s.vinsCounter, tick);
            EXPECT_EQ(s.status, 1);
        }
    }
}

// Before its first image, and after a mode change until the next one, the
// estimator's state still carries an earlier sample's counter; such a state
// is handed on once, never again for later samples.
TEST(TrackingAlgorithms, EstimatorStateOfOneTickIsHandedOnOnce)
{
    TrackingHarness h(true);
    std::uint32_t tick = 500;
    const auto run = [&](int samples) {
        for (int i = 0; i < samples; ++i)
            h.step(TrackingHarness::imu(++tick));
    };
    for (const std::uint32_t mode : {3u, 4u}) {
        SCOPED_TRACE(mode);
        h.setMode(mode, 0.005);
        run(10);
        ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(40, tick)));
        h.pumpUntil([](const kxtest::Sample& s) { return s.vinsCounter == s.imuTick; }, tick);
        run(10);
    }
    std::map<std::uint32_t, int> handedOn;
    for (const kxtest::Sample& s : h.allSamples())
        if (s.flags & trackingHasVins)
            ++handedOn[s.vinsCounter];
    for (const auto& [counter, count] : handedOn)
        EXPECT_EQ(count, 1) << "counter " << counter;
    EXPECT_GE(handedOn.size(), 20u);
}

// A 1280 x 1024 calibration gives a 640 x 512 tracking image, more than the
// 640 x 480 x 3 bytes the diagnostic image holds: none is sent.
TEST(TrackingAlgorithms, TrackingImageLargerThanTheDiagnosticImageIsNotSent)
{
    for (const std::int32_t height : {960, 1024}) {
        SCOPED_TRACE(height);
        TrackingHarness h(true);
        setConfig("Communication.imgTx", 1);
        setConfig("VINS.outImgType", 1);
        h.setMode(4, 0.005, height);
        std::uint32_t tick = 10;
        for (int frame = 0; frame < 4; ++frame) {
            for (int i = 0; i < 10; ++i)
                h.step(TrackingHarness::imu(++tick));
            ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(height == 960 ? 40 : 30, tick)));
        }
        // Taken only once the thread finished the frame before.
        ASSERT_TRUE(h.handToEstimator(TrackingHarness::frame(height == 960 ? 40 : 30, tick)));
        if (height == 960)
            EXPECT_GE(h.diagnosticCount(), 4u);
        else
            EXPECT_EQ(h.diagnosticCount(), 0u);
        setConfig("Communication.imgTx", 0);
    }
}

} // namespace
