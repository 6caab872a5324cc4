// The fiducial-and-IMU scenario generator: increments that integrate back to
// the truth, detections where an independent projection puts them, table
// files the model reads back, faults as set, and a stream that a fusion core
// runs on through the IMU thread's calls.
#include "model/KxCoreModel.h"
#include "model/Model.h"
#include "support/TempWorkDir.h"
#include "tools/FiducialScenario.h"
#include "tools/FusionDriver.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace kxtools;

// Settings for short runs: rest and ramp take 0.8 s together, which leaves motion in a run of a
// second or more. What is not set here keeps its default, and tests change the returned copy
// further.
ScenarioSettings shortScenario(double seconds = 3.0)
{
    ScenarioSettings s;
    s.durationS = seconds;
    s.trajectory.restS = 0.3;
    s.trajectory.rampS = 0.5;
    return s;
}

// Collects a whole run. Each call builds its own generator, so two calls with equal settings start
// from the same state, which the repeat check of the fault test relies on.
std::vector<ScenarioStep> run(const ScenarioSettings& settings)
{
    ScenarioGenerator generator(settings);
    std::vector<ScenarioStep> steps;
    ScenarioStep step;
    while (generator.next(step))
        steps.push_back(step);
    return steps;
}

TEST(ScenarioIncrements, ConsistentOnesIntegrateBackToTheTruth)
{
    const auto steps = run(shortScenario());
    const double dt = 0.001;
    // Integration starts from the truth of sample 0. Increment n leads from sample n - 1 to n, so
    // the loop begins at 1.
    Eigen::Matrix3d R = steps[0].truth.attitude;
    Eigen::Vector3d v = steps[0].truth.velocity;
    Eigen::Vector3d p = steps[0].truth.position;
    double worst = 0.0;
    for (std::size_t n = 1; n < steps.size(); ++n) {
        // The increment is in body axes and leaves out gravity, so it is turned by the attitude at
        // the start of the step and gravity is added along z, which points down. The order below
        // matters: p needs the old v, and R may change only after dv is formed.
        const Eigen::Vector3d dv = R * steps[n].deltaVelocity + scenarioGravity * dt * Eigen::Vector3d::UnitZ();
        p += v * dt + 0.5 * dv * dt;  // the trajectory's velocity is smooth: trapezoid within tolerance below
        v += dv;
        R = R * expSO3(steps[n].deltaAngle);
        worst = std::max({worst, (R - steps[n].truth.attitude).norm(), (v - steps[n].truth.velocity).norm()});
    }
    // Attitude and velocity undo the generator's own step and so agree to rounding; position
    // carries the trapezoid error, hence its much wider limit.
    EXPECT_LT(worst, 1e-9);
    EXPECT_LT((p - steps.back().truth.position).norm(), 1e-4);
}

TEST(ScenarioIncrements, PhysicalOnesDifferByTheSculling)
{
    ScenarioSettings physical = shortScenario(1.5);
    // Only the increment model differs, so sample n is the same moment of the same motion in both
    // runs.
    physical.increments = IncrementModel::physical;
    const auto a = run(shortScenario(1.5));
    const auto b = run(physical);
    ASSERT_EQ(a.size(), b.size());
    double largest = 0.0;
    for (std::size_t n = 1; n < a.size(); ++n) {
        const double dt = 0.001;
        const double omega = (a[n].deltaAngle / dt).norm();
        const double force = (a[n].deltaVelocity / dt).norm();
        // Turning at omega during the step swings the force by omega times t, which integrates to
        // half dt squared times omega times force. At 1 rad/s and 10 m/s² that is 5e-6 m/s.
        const double bound = 0.5 * dt * dt * omega * force;
        const double difference = (a[n].deltaVelocity - b[n].deltaVelocity).norm();
        // Beyond the sculling only the sub-steps' quadrature error (1e-10).
        EXPECT_LE(difference, 1.5 * bound + 1e-10) << n;
        EXPECT_LE((a[n].deltaAngle - b[n].deltaAngle).norm(), 1e-9) << n;
        largest = std::max(largest, difference);
    }
    EXPECT_GT(largest, 0.0);  // they are not the same increments
}

TEST(ScenarioPackets, TicksCountersAndFrameMarkers)
{
    ScenarioSettings s = shortScenario(1.0);
    // The tick wraps early in the run: sample 15 has 0xFFFFFFFF and sample 16 has 0.
    s.firstTick = 0xFFFFFFF0u;
    s.quantised = true;
    const auto steps = run(s);
    ASSERT_EQ(steps.size(), 1000u);
    int markers = 0;
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const ImuPacket& p = steps[n].imu;
        EXPECT_EQ(p.tick, static_cast<std::uint32_t>(0xFFFFFFF0u + n));
        // The counter is the low byte of the tick, so it starts at 0xF0 and also reaches 0 at
        // sample 16.
        EXPECT_EQ(p.counter, static_cast<std::uint8_t>(p.tick));
        EXPECT_FLOAT_EQ(p.deltaAngle[0], static_cast<float>(p.deltaAngleRaw[0] * angleUnit));
        const bool marker = (p.status & 0x20) != 0;
        EXPECT_EQ(marker, steps[n].frame);
        // At 1000 samples a second the markers fall on samples 0, 33, 67 and 100: the rounding is
        // from the exact time, so the error does not build up.
        if (marker) {
            // Nearest sample to frame time j / 30 s.
            EXPECT_EQ(n, static_cast<std::size_t>(std::llround(markers * 1000.0 / 30.0)));
            ++markers;
        }
    }
    // Marker 29 falls on sample 967; marker 30 would need sample 1000, one past the end.
    EXPECT_EQ(markers, 30);
}

// Rotation and translation that take navigation points into the camera.
void cameraExtrinsics(const ScenarioGenerator& g, const ScenarioTruth& truth, cv::Mat& rvec, cv::Mat& tvec)
{
    const CameraPose pose = cameraPoseOf(g.camera(), truth.attitude, truth.position);
    // The pose takes camera axes to navigation, so its transpose goes the other way, and this
    // translation sends the camera centre to zero.
    const Eigen::Matrix3d rc = pose.rotation.transpose();
    const Eigen::Vector3d tc = -rc * pose.centre;
    cv::Matx33d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = rc(i, j);
    cv::Rodrigues(r, rvec);
    tvec = (cv::Mat_<double>(3, 1) << tc.x(), tc.y(), tc.z());
}

TEST(ScenarioTargets, PointsWhereAnIndependentProjectionPutsThem)
{
    // Without pixels the points are normalised image coordinates; with them they go through the
    // fisheye model, on the volume scene.
    for (const bool pixels : {false, true}) {
        ScenarioSettings s = shortScenario(1.0);
        s.pixelPoints = pixels;
        s.volume = pixels;
        ScenarioGenerator g(s);
        const SensorCalibration& cal = g.calibration();
        std::vector<ScenarioTruth> truthOfTick;  // by sample number
        ScenarioStep step;
        int checked = 0;
        while (g.next(step)) {
            // Stored for every step, before the skip below, so that the index stays equal to the
            // tick's distance from the first tick.
            truthOfTick.push_back(step.truth);
            if (!step.hasTargets)
                continue;
            const TargetData& t = step.targets;
            ASSERT_EQ(step.imu.tick - t.tick, 3u);  // L samples after its marker
            ASSERT_GE(t.count, 6u);
            EXPECT_EQ(t.undistorted, pixels ? 0 : 1);
            cv::Mat rvec, tvec;
            // Targets arrive three samples after their image, so the truth is looked up at the
            // marker's tick and not taken from the current step. The unsigned difference also
            // holds across a tick wrap.
            cameraExtrinsics(g, truthOfTick[t.tick - s.firstTick], rvec, tvec);
            for (std::uint32_t slot = 0; slot < t.count; ++slot) {
                const Fiducial* f = nullptr;
                for (const Fiducial& candidate : g.fiducials())
                    if (candidate.id == t.ids[slot])
                        f = &candidate;
                ASSERT_NE(f, nullptr);
                std::vector<cv::Point3d> object;
                for (const auto& p : f->points)
                    object.emplace_back(p.x(), p.y(), p.z());
                std::vector<cv::Point2d> image;
                if (pixels) {
                    const cv::Matx33d K(cal.fc[0], cal.alpha_c * cal.fc[0], cal.cc[0], 0, cal.fc[1], cal.cc[1], 0, 0, 1);
                    const cv::Vec4d D(cal.kc[0], cal.kc[1], cal.kc[2], cal.kc[3]);
                    cv::fisheye::projectPoints(object, image, rvec, tvec, K, D, cal.alpha_c);
                } else {
                    // An identity camera without distortion leaves just x / z and y / z.
                    cv::projectPoints(object, rvec, tvec, cv::Matx33d::eye(), cv::noArray(), image);
                }
                // The units differ: pixels in the first case, normalised coordinates in the
                // second.
                const double tolerance = pixels ? 2e-3 : 1e-6;
                for (int j = 0; j < 3; ++j) {
                    EXPECT_NEAR(t.points[slot][j][0], image[j].x, tolerance);
                    EXPECT_NEAR(t.points[slot][j][1], image[j].y, tolerance);
                }
                ++checked;
            }
        }
        // Guards against a run that passes because nothing was compared. Thirty images of six
        // targets would already give 180.
        EXPECT_GT(checked, 100);
    }
}

TEST(ScenarioTables, ModelReadsEveryValueBack)
{
    kxtest::TempWorkDir dir("scenario");
    ScenarioSettings s = shortScenario(0.1);
    s.volume = true;
    // The folder and the generator below come from the same settings, so the generator's fiducials
    // are the values the files must give back.
    writeScenarioFolder(dir.path().string(), s);
    ScenarioGenerator g(s);
    Model model;
    model.loadConstellation((dir.path() / "environmentPSEs.cfg").string());
    const ConstellationTable& table = model.model.inputs().constellation;
    for (std::size_t i = 0; i < g.fiducials().size(); ++i)
        for (int j = 0; j < 3; ++j) {
            // Each fiducial takes three columns of a table with 600 to a row. Point 2 of fiducial
            // 1 is column 5: its id plus 2 stands in row 5 and its coordinates in rows 14 to 16.
            // Equality is exact, so the text files must keep every digit.
            const int f = static_cast<int>(3 * i) + j;
            EXPECT_EQ(table.values[5 * 600 + f], g.fiducials()[i].id + j);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(table.values[(14 + k) * 600 + f], g.fiducials()[i].points[j][k]);
        }
    EXPECT_EQ(g.fiducials()[0].id % 4, 0);

    // Both constructors: one DeviceTable, and the same outputs step by step.
    const SensorCalibration& cal = g.calibration();
    // One core takes the calibration as a struct, the other reads it from the device file; the
    // comparison below is byte for byte, so the file must lose nothing.
    KxCoreModel kavelo(0, 0.001, cal, (dir.path() / "environmentPSEs.cfg").string(), {});
    KxCoreModel brenza(0, 0.001, (dir.path() / "environmentPSEs.cfg").string(),
                       (dir.path() / "devicePSEs.cfg").string(), FisheyeCalibration{}, {});
    const DeviceTable& a = kavelo.model.inputs().deviceTable;
    EXPECT_EQ(std::memcmp(&a, &brenza.model.inputs().deviceTable, sizeof a), 0);
    // The device table has five columns to a row, so this is row 14, column 1.
    EXPECT_EQ(a.values[14 * 5 + 1], cal.tic[0]);
    EXPECT_EQ(a.values[22 * 5 + 1], cal.Rsi[2]);
    EXPECT_EQ(a.values[21 * 5 + 0], cal.descriptor_Rib[1]);

    ScenarioGenerator stream(shortScenario(0.5));
    ScenarioStep step;
    CoreAhrsRecord ra, rb;
    CoreStateBlock ba, bb;
    while (stream.next(step)) {
        const TargetData* targets = step.hasTargets ? &step.targets : nullptr;
        driveFusionCore(kavelo, step.imu, targets, ra, ba);
        driveFusionCore(brenza, step.imu, targets, rb, bb);
        // Stops at the first difference, since both cores carry state from step to step and later
        // mismatches would only follow from it.
        ASSERT_EQ(std::memcmp(&ba, &bb, sizeof ba), 0);
        ASSERT_EQ(std::memcmp(&ra, &rb, sizeof ra), 0);
    }
}

TEST(ScenarioFaults, AppearAsSetAndRepeatWithTheSeed)
{
    ScenarioSettings s = shortScenario(2.0);
    s.faults.tickGapAtSample = 500;
    s.faults.tickGapLength = 3;
    s.faults.duplicateAtSample = 900;
    s.faults.lateFrameEvery = 5;
    s.faults.lateExtraSamples = 40;
    s.faults.wrongIdEvery = 11;
    s.faults.nanPointEvery = 13;
    s.faults.emptySlots = true;
    s.faults.occlusionStartS = 1.2;
    s.faults.occlusionEndS = 1.5;
    s.faults.occludeAll = true;
    const auto steps = run(s);
    // Two seconds give 2000 samples, less the three lost and plus the one repeated.
    ASSERT_EQ(steps.size(), 2000u - 3u + 1u);
    int gaps = 0, duplicates = 0, late = 0, wrong = 0, nans = 0, occludedFrames = 0;
    std::vector<int> known;
    // Used only for its list of fiducials and never stepped.
    ScenarioGenerator g(s);
    for (const Fiducial& f : g.fiducials())
        known.push_back(f.id);
    for (std::size_t n = 1; n < steps.size(); ++n) {
        // Three missing samples make the tick jump by 4 and a repeated one by 0; an ordinary step
        // gives 1.
        const std::uint32_t d = steps[n].imu.tick - steps[n - 1].imu.tick;
        gaps += d == 4;
        duplicates += d == 0;
        if (!steps[n].hasTargets)
            continue;
        const TargetData& t = steps[n].targets;
        // The usual delay is 3 samples; a late frame has 40 more.
        late += steps[n].imu.tick - t.tick > 3;
        // The time is that of delivery, so the window stays open 0.1 s past the occlusion for
        // frames that come late. Occlusion lasts 0.3 s, or 9 frames at 30 a second, and the check
        // below allows one fewer.
        if (t.count == 0 && steps[n].truth.timeS > 1.2 && steps[n].truth.timeS < 1.6)
            ++occludedFrames;
        // Goes through every row and not just the first count rows, because the empty slots spread
        // the used ones out; id 0 marks an empty row.
        for (int slot = 0; slot < targetRows; ++slot) {
            if (t.ids[slot] == 0)
                continue;
            EXPECT_EQ(slot % 2, 0);  // empty slots between
            wrong += std::find(known.begin(), known.end(), t.ids[slot]) == known.end();
            nans += std::isnan(t.points[slot][1][0]);
        }
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(duplicates, 1);
    EXPECT_GT(late, 5);
    EXPECT_GT(wrong, 5);
    EXPECT_GT(nans, 5);
    EXPECT_GE(occludedFrames, 8);

    const auto again = run(s);
    ASSERT_EQ(again.size(), steps.size());
    for (std::size_t n = 0; n < steps.size(); ++n) {
        // Bytes are compared because the targets hold NaN points, and a NaN is not equal to
        // itself.
        ASSERT_EQ(std::memcmp(&again[n].imu, &steps[n].imu, sizeof(ImuPacket)), 0) << n;
        ASSERT_EQ(again[n].hasTargets, steps[n].hasTargets);
        if (steps[n].hasTargets) {
            ASSERT_EQ(std::memcmp(&again[n].targets, &steps[n].targets, sizeof(TargetData)), 0) << n;
        }
    }
}

// The frame on a generated stream: a lost and a repeated sample restart
// tracking for one step; the 32-bit wrap does not.
TEST(ScenarioFusion, FrameRestartsOnTheGapAndTheDuplicateOnly)
{
    ScenarioSettings s = *scenarioPreset("tick-gap-wrap");
    s.durationS = 8.0;
    ScenarioGenerator g(s);
    KxCoreModel core(0, 0.001, g.calibration(), "/nonexistent", {});
    ScenarioStep step;
    CoreAhrsRecord record;
    CoreStateBlock block;
    std::vector<std::uint32_t> restarts;
    bool first = true;
    while (g.next(step)) {
        driveFusionCore(core, step.imu, step.hasTargets ? &step.targets : nullptr, record, block);
        // State 0 marks a step on which tracking restarted. Every such tick is kept, so the final
        // comparison also fails on a restart at the start or at the wrap.
        if (block.values[CoreStateBlock::trackingState] == 0.0)
            restarts.push_back(step.imu.tick);
        // From the second step on: lever-arm position = attitude tic (no fix:
        // the navigation holds the origin).
        if (!first) {
            // The attitude is stored by columns, so elements r, r + 3 and r + 6 form row r of the
            // matrix.
            const double* a = block.values + CoreStateBlock::attitude;
            const auto& tic = g.calibration().tic;
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(block.values[CoreStateBlock::leverArmPosition + r],
                            a[r] * tic[0] + a[r + 3] * tic[1] + a[r + 6] * tic[2], 1e-15);
        }
        first = false;
    }
    // Samples 5000-5002 (counted from 1) are lost: the next one shows state
    // 0 itself; so does the repeat of 7000.
    const std::uint32_t base = s.firstTick;
    // Counted from 1, sample k has tick base + k - 1: the first after the gap is 5003, at base +
    // 5002, and the repeated 7000 is at base + 6999. The sums wrap in 32 bits just as the ticks
    // do.
    EXPECT_EQ(restarts, (std::vector<std::uint32_t>{base + 5002, base + 6999}));
}

} // namespace
