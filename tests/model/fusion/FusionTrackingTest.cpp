// Fiducial tracking of the complete fusion core on the scenario generator's
// presets, stepped as the IMU thread steps it: the state sequence, the pose
// record and the fused solution against the truth, faults in the stream, a
// long run and a large gyro bias.
#include "model/fusion/FusionPoseSolver.h"
#include "model/fusion/FusionSubmodel.h"
#include "model/KxCoreModel.h"
#include "support/AllocationCounter.h"
#include "support/Sanitized.h"
#include "support/TempWorkDir.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialScenario.h"
#include "tools/FusionDriver.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

using kxtest::sanitized;

namespace {

using namespace kxtools;
using B = CoreStateBlock;
constexpr double degree = 0.017453292519943295;

// The "FusionCore." defaults of the configuration.
FusionCoreSettings defaultSettings(int trackingMode)
{
    FusionCoreSettings f;
    f.loseLockDelayFixed = 0.75;
    f.maxPraError = 0.5;
    f.odopThreshold[0] = f.odopThreshold[1] = 5.0;
    f.odopThreshold[2] = f.odopThreshold[3] = 15.0;
    f.positionTracking = trackingMode != 1 ? 1 : 0;
    return f;
}

// The camera centre's RMS error that point noise of `sigma` (normalised)
// leaves in a least-squares pose from the solver's selected pairs: first
// order, about the pose the solver finds from them.
double centreDeviation(const fusionsolver::PoseSolverInputs& in, double sigma)
{
    const int n = static_cast<int>(in.selectedCount);
    constexpr int capacity = fusionsolver::kMaxPairs;
    std::vector<double> image(2 * n), fiducials(3 * n);
    for (int i = 0; i < n; ++i) {
        image[2 * i] = in.selectedImagePoints[i];
        image[2 * i + 1] = in.selectedImagePoints[capacity + i];
        for (int k = 0; k < 3; ++k)
            fiducials[3 * i + k] = in.selectedFiducialPoints[i + capacity * k];
    }
    auto workspace = std::make_unique<fusionsolver::Workspace>();
    double r[9], t[3];
    fusionsolver::estimateCameraPose(image.data(), fiducials.data(), n, *workspace, r, t);
    const Eigen::Matrix3d rotation = Eigen::Map<const Eigen::Matrix3d>(r);
    const Eigen::Vector3d centre = -rotation.transpose() * Eigen::Map<const Eigen::Vector3d>(t);
    // Image points of the pose turned by `turn` and moved to `centre + shift`.
    const auto project = [&](const Eigen::Vector3d& turn, const Eigen::Vector3d& shift) {
        const Eigen::Matrix3d turned =
            (turn.norm() > 0.0 ? Eigen::AngleAxisd(turn.norm(), turn.normalized()).toRotationMatrix()
                               : Eigen::Matrix3d::Identity()) * rotation;
        Eigen::VectorXd points(2 * n);
        for (int i = 0; i < n; ++i) {
            const Eigen::Vector3d c = turned * (Eigen::Map<const Eigen::Vector3d>(&fiducials[3 * i]) - centre - shift);
            points(2 * i) = c.x() / c.z();
            points(2 * i + 1) = c.y() / c.z();
        }
        return points;
    };
    const double h = 1e-7;
    Eigen::MatrixXd jacobian(2 * n, 6);
    const Eigen::VectorXd at = project(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    for (int k = 0; k < 6; ++k) {
        Eigen::Vector3d turn = Eigen::Vector3d::Zero(), shift = Eigen::Vector3d::Zero();
        (k < 3 ? turn(k) : shift(k - 3)) = h;
        jacobian.col(k) = (project(turn, shift) - at) / h;
    }
    const Eigen::Matrix<double, 6, 6> covariance = (jacobian.transpose() * jacobian).inverse();
    return sigma * std::sqrt(covariance.bottomRightCorner<3, 3>().trace());
}

// "Realistic" IMU and points: gyro 2e-4 rad/s/sqrt(Hz) and a bias below
// 5e-5 rad/s, accelerometer 2e-3 m/s^2/sqrt(Hz) and 0.02 m/s^2, 0.5 px.
ScenarioSettings realistic(int trackingMode, double durationS)
{
    ScenarioSettings s = *scenarioPreset(trackingMode == 1 ? "noisy-3dof" : "noisy-6dof");
    s.imuErrors.gyroscopeBias = Eigen::Vector3d(4e-5, -3e-5, 2e-5);
    s.imuErrors.accelerometerBias = Eigen::Vector3d(0.02, -0.015, 0.01);
    s.pointSigmaPx = 0.5;
    s.durationS = durationS;
    return s;
}

struct Errors {
    double sumAttitude = 0, sumPosition = 0, sumVelocity = 0;
    double maxAttitude = 0, maxPosition = 0, maxVelocity = 0;
    int count = 0;
    void add(double a, double p, double v)
    {
        sumAttitude += a * a;
        sumPosition += p * p;
        sumVelocity += v * v;
        maxAttitude = std::max(maxAttitude, a);
        maxPosition = std::max(maxPosition, p);
        maxVelocity = std::max(maxVelocity, v);
        ++count;
    }
    double rmsAttitude() const { return std::sqrt(sumAttitude / count); }
    double rmsPosition() const { return std::sqrt(sumPosition / count); }
    double rmsVelocity() const { return std::sqrt(sumVelocity / count); }
};

// One run of a scenario through a KxCoreModel with the generator's
// constellation; records the state sequence and the errors in state 3 from
// 2 s after each entry.
struct TrackingRun {
    struct Transition {
        std::size_t step;
        double timeS;
        double from, to;
    };
    std::vector<Transition> transitions;
    std::set<double> states;
    Errors errors;
    bool nonFinite = false;
    double worstOrthonormality = 0.0;
    std::size_t accepted = 0;        // steps with B[276] set
    std::size_t acceptedAtTracking = 0;
    double largestRecordError = 0.0; // solved pose records against the truth at their image
    std::size_t records = 0;
    // Mode 1 reports each image's solved position as it is, as accurate as
    // its selection's geometry allows at the points' noise. Per sample in
    // state 3 from 2 s after entry: that figure and the error over it.
    double sumPredictedSquared = 0.0, largestErrorOverPredicted = 0.0;

    std::function<void(std::size_t, const ScenarioStep&, const CoreStateBlock&)> onStep;

    void run(const ScenarioSettings& settings, const FusionCoreSettings& fusion)
    {
        ScenarioGenerator g(settings);
        kxtest::TempWorkDir dir("kx-fusion-track");
        const std::string table = (dir.path() / "environmentPSEs.cfg").string();
        writeEnvironmentTable(table, g.fiducials());
        KxCoreModel core(0, 1.0 / settings.imuRateHz, g.calibration(), table, fusion);
        const Eigen::Vector3d tic(g.calibration().tic[0], g.calibration().tic[1], g.calibration().tic[2]);
        std::map<std::uint32_t, ScenarioTruth> truthByTick;
        ScenarioStep step;
        CoreAhrsRecord record;
        CoreStateBlock block;
        double state = -1.0, entry = -1.0;
        // Mode 1 reports the position of the last applied image.
        std::uint32_t pendingImage = 0, appliedImage = 0;
        std::map<std::uint32_t, double> predictedByImage;
        const double pointSigma = settings.pointSigmaPx / g.calibration().fc[0];
        for (std::size_t n = 0; g.next(step); ++n) {
            truthByTick[step.imu.tick] = step.truth;
            driveFusionCore(core, step.imu, step.hasTargets ? &step.targets : nullptr, record, block);
            const double* b = block.values;
            // The measured image points of the diagnostics may be NaN.
            for (int i = 0; i < B::count; ++i)
                nonFinite = nonFinite || (!std::isfinite(b[i]) && (i < B::correspondenceMatrix || i >= B::measurementAge));
            const double now = b[B::trackingState];
            states.insert(now);
            if (now != state) {
                transitions.push_back({n, step.truth.timeS, state, now});
                if (now == 3.0)
                    entry = step.truth.timeS;
            }
            state = now;
            if (b[B::measurementAccepted] != 0.0) {
                ++accepted;
                if (now == 3.0 && acceptedAtTracking == 0)
                    acceptedAtTracking = accepted;
            }
            const Eigen::Map<const Eigen::Matrix3d> a(b + B::attitude);
            worstOrthonormality = std::max(worstOrthonormality, (a.transpose() * a - Eigen::Matrix3d::Identity()).norm());

            const FusionSubmodel& sub = core.model.fusionSubmodel();
            if (pendingImage != 0)
                appliedImage = pendingImage;
            pendingImage = 0;
            if (sub.solverOutputs.poseValid != 0 && sub.gatherEnable != 0) {
                const ScenarioTruth& t = truthByTick.at(static_cast<std::uint32_t>(b[B::observationTick]));
                const PoseRecord& r = sub.poseRecord;
                Eigen::Matrix3d measured;
                for (int row = 0; row < 3; ++row)
                    for (int c = 0; c < 3; ++c)
                        measured(c, row) = r.rows[row][c];
                const Eigen::Vector3d position(r.rows[0][3], r.rows[1][3], r.rows[2][3]);
                largestRecordError = std::max({largestRecordError, (measured - t.attitude).cwiseAbs().maxCoeff(),
                                               (position - t.position).norm()});
                ++records;
                pendingImage = t.tick;
                predictedByImage[t.tick] = centreDeviation(sub.solverInputs, pointSigma);
            }
            if (now == 3.0 && step.truth.timeS >= entry + 2.0) {
                const double attitudeError = Eigen::AngleAxisd(a.transpose() * step.truth.attitude).angle();
                const Eigen::Vector3d position = Eigen::Map<const Eigen::Vector3d>(b + B::leverArmPosition);
                const Eigen::Vector3d velocity = Eigen::Map<const Eigen::Vector3d>(b + B::velocity);
                double positionError;
                if (fusion.positionTracking != 0)
                    positionError = (position - step.truth.leverArmPosition).norm();
                else {
                    positionError = (position - a * tic - truthByTick.at(appliedImage).position).norm();
                    const double predicted = predictedByImage.at(appliedImage);
                    sumPredictedSquared += predicted * predicted;
                    largestErrorOverPredicted = std::max(largestErrorOverPredicted, positionError / predicted);
                }
                errors.add(attitudeError, positionError, (velocity - step.truth.velocity).norm());
            }
            if (onStep)
                onStep(n, step, block);
        }
    }

    // Time of the first transition into `to` (from `from` when given), -1 if none.
    const Transition* first(double to, double from = -2.0) const
    {
        for (const auto& t : transitions)
            if (t.to == to && (from == -2.0 || t.from == from))
                return &t;
        return nullptr;
    }
};

class CleanPresets : public ::testing::TestWithParam<const char*> {};

// State 2 with the first image whose detections arrive while searching, 3 at
// the 51st accepted step, never 4; pose records and the tracked solution
// match the truth.
TEST_P(CleanPresets, AcquireAndTrackExactly)
{
    ScenarioSettings s = *scenarioPreset(GetParam());
    s.durationS = 6.0;
    TrackingRun run;
    run.run(s, defaultSettings(2));
    ASSERT_FALSE(run.nonFinite);
    ASSERT_GE(run.transitions.size(), 3u);
    EXPECT_EQ(run.transitions[1].to, 2.0);
    // Frame 0's marker falls in the restart step; frame 1 (sample 33) is the
    // first, its detections 3 samples later.
    EXPECT_EQ(run.transitions[1].step, 36u);
    EXPECT_EQ(run.transitions[2].to, 3.0);
    EXPECT_EQ(run.acceptedAtTracking, 51u);
    EXPECT_EQ(run.transitions.size(), 3u);
    EXPECT_EQ(run.states.count(4.0), 0u);
    EXPECT_GT(run.records, 100u);
    EXPECT_LT(run.largestRecordError, 1e-5);
    EXPECT_LT(run.errors.maxAttitude, 1e-4);
    EXPECT_LT(run.errors.maxPosition, 1e-3);
    EXPECT_LT(run.errors.maxVelocity, 1e-2);
}

INSTANTIATE_TEST_SUITE_P(Fusion, CleanPresets, ::testing::Values("clean-planar", "clean-3d", "physical"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

class RealisticModes : public ::testing::TestWithParam<int> {};

TEST_P(RealisticModes, AccuracyInTracking)
{
    const int mode = GetParam();
    TrackingRun run;
    run.run(realistic(mode, sanitized ? 6.0 : 15.0), defaultSettings(mode));
    ASSERT_FALSE(run.nonFinite);
    ASSERT_NE(run.first(3.0), nullptr);
    EXPECT_EQ(run.states.count(4.0), 0u);
    ASSERT_GT(run.errors.count, 1000);
    EXPECT_LT(run.errors.rmsAttitude(), 0.1 * degree);
    EXPECT_LT(run.errors.maxAttitude, 0.3 * degree);
    if (mode == 2) {
        EXPECT_LT(run.errors.rmsPosition(), 3e-3);
        EXPECT_LT(run.errors.maxPosition, 10e-3);
        EXPECT_LT(run.errors.rmsVelocity(), 3e-2);
    } else {
        // The images' own solutions: as accurate as their geometry allows,
        // and none of a few hundred images beyond 4.5 times its own figure
        // (under 1 % for a run of Gaussian errors).
        const double predictedRms = std::sqrt(run.sumPredictedSquared / run.errors.count);
        std::printf("mode 1 position RMS %.3f mm against %.3f mm from the geometry; largest %.3f mm, %.2f times its "
                    "image's figure\n",
                    run.errors.rmsPosition() * 1e3, predictedRms * 1e3, run.errors.maxPosition * 1e3,
                    run.largestErrorOverPredicted);
        EXPECT_LT(run.errors.rmsPosition(), 1.2 * predictedRms);
        EXPECT_LT(run.largestErrorOverPredicted, 4.5);
    }
    RecordProperty("attitude_rms_deg", std::to_string(run.errors.rmsAttitude() / degree));
    RecordProperty("attitude_max_deg", std::to_string(run.errors.maxAttitude / degree));
    RecordProperty("position_rms_mm", std::to_string(run.errors.rmsPosition() * 1e3));
    RecordProperty("position_max_mm", std::to_string(run.errors.maxPosition * 1e3));
    RecordProperty("velocity_rms_cm_s", std::to_string(run.errors.rmsVelocity() * 1e2));
}

INSTANTIATE_TEST_SUITE_P(Fusion, RealisticModes, ::testing::Values(1, 2),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// All fiducials hidden for 3 s: lock lost once the lose-lock delay has passed
// without an accepted image, coasting on the inertial solution, and tracking
// again when they return (with at most one more loss while the velocity of
// the re-acquired pose settles).
TEST(FaultyStreams, OcclusionLosesAndRegainsLock)
{
    ScenarioSettings s = *scenarioPreset("occlusion");
    s.durationS = sanitized ? 14.0 : 16.0;
    TrackingRun run;
    double lastAccepted = 0.0;
    double lostAt = -1.0;
    run.onStep = [&](std::size_t, const ScenarioStep& step, const CoreStateBlock& b) {
        if (b.values[B::measurementAccepted] != 0.0)
            lastAccepted = step.truth.timeS;
        if (lostAt < 0.0 && b.values[B::trackingState] == 4.0) {
            lostAt = step.truth.timeS;
            EXPECT_NEAR(lostAt - lastAccepted, 0.75, 0.0025);
        }
    };
    run.run(s, defaultSettings(2));
    ASSERT_FALSE(run.nonFinite);
    ASSERT_GT(lostAt, 8.0);
    EXPECT_LT(lostAt, 9.0);
    const auto* back = run.first(3.0, 4.0);
    ASSERT_NE(back, nullptr);
    EXPECT_GE(back->timeS, 11.0);
    EXPECT_LT(back->timeS, 11.1);
    int losses = 0;
    for (const auto& t : run.transitions)
        losses += t.to == 4.0 && t.timeS > back->timeS ? 1 : 0;
    EXPECT_LE(losses, 1);
    EXPECT_EQ(run.transitions.back().to, 3.0);
    EXPECT_LT(run.errors.maxAttitude, 1e-4);
    EXPECT_LT(run.errors.maxPosition, 1e-3);
}

// Lost samples and a repeated one restart tracking at the step where the
// ticks jump: that step says state 0, never tracking with a pose integrated
// across the gap; the tick's 32-bit wrap restarts nothing.
TEST(FaultyStreams, TickGapAndDuplicateRestartTheWrapDoesNot)
{
    ScenarioSettings s = *scenarioPreset("tick-gap-wrap");
    TrackingRun run;
    std::vector<std::size_t> jumps;
    std::vector<double> stateBeforeJump, stateAtJump;
    std::uint32_t lastTick = 0;
    double lastState = -1.0;
    run.onStep = [&](std::size_t n, const ScenarioStep& step, const CoreStateBlock& b) {
        const double state = b.values[B::trackingState];
        const std::uint32_t tick = step.imu.tick;
        if (n > 0 && tick != lastTick + 1 && tick != lastTick + 2) {
            jumps.push_back(n);
            stateBeforeJump.push_back(lastState);
            stateAtJump.push_back(state);
        }
        lastTick = tick;
        lastState = state;
    };
    run.run(s, defaultSettings(2));
    ASSERT_FALSE(run.nonFinite);
    EXPECT_EQ(jumps, (std::vector<std::size_t>{4999, 6997}));
    EXPECT_EQ(stateBeforeJump, (std::vector<double>{3, 3}));
    EXPECT_EQ(stateAtJump, (std::vector<double>{0, 0}));
    std::vector<std::size_t> restarts;
    for (const auto& t : run.transitions)
        if (t.to == 0.0)
            restarts.push_back(t.step);
    EXPECT_EQ(restarts, jumps);
    // Each restart searches, acquires and tracks again.
    std::vector<double> sequence;
    for (const auto& t : run.transitions)
        sequence.push_back(t.to);
    EXPECT_EQ(sequence, (std::vector<double>{1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST(FaultyStreams, LateDetections)
{
    // Every fourth image late beyond the next marker: never applied, the
    // others carry tracking.
    ScenarioSettings s = *scenarioPreset("late-detections");
    s.durationS = 6.0;
    TrackingRun some;
    some.run(s, defaultSettings(2));
    EXPECT_NE(some.first(3.0), nullptr);
    EXPECT_LT(some.errors.maxAttitude, 1e-4);
    // All late: nothing ever matches its latch.
    s.faults.lateFrameEvery = 1;
    TrackingRun all;
    all.run(s, defaultSettings(2));
    EXPECT_FALSE(all.nonFinite);
    EXPECT_EQ(all.states, (std::set<double>{1.0}));
}

TEST(FaultyStreams, OutliersNanPointsAndMovingAcquisition)
{
    for (const char* name : {"outliers", "nan-point", "moving-acquisition"}) {
        SCOPED_TRACE(name);
        TrackingRun run;
        run.run(*scenarioPreset(name), defaultSettings(2));
        EXPECT_FALSE(run.nonFinite);
        EXPECT_LE(*run.states.rbegin(), 4.0);
        ASSERT_NE(run.first(3.0), nullptr);
        EXPECT_LT(run.first(3.0)->timeS, 10.0);
    }
}

// A gyro bias of 0.02 rad/s: acquisition keeps failing, but every fix puts
// the attitude back within 0.1 degree and nothing diverges.
TEST(FaultyStreams, LargeGyroBias)
{
    ScenarioSettings s = *scenarioPreset("gyro-bias");
    s.durationS = 6.0;
    TrackingRun run;
    int fixes = 0, countdown = 0;
    double previousState = -1.0;
    run.onStep = [&](std::size_t, const ScenarioStep& step, const CoreStateBlock& b) {
        // The step after a fix adopts the measured pose; the one after
        // reports it.
        if (countdown > 0 && --countdown == 0) {
            ++fixes;
            const Eigen::Map<const Eigen::Matrix3d> a(b.values + B::attitude);
            EXPECT_LT(Eigen::AngleAxisd(a.transpose() * step.truth.attitude).angle(), 0.1 * degree);
        }
        const double state = b.values[B::trackingState];
        if (previousState == 1.0 && state == 2.0)
            countdown = 2;
        previousState = state;
    };
    run.run(s, defaultSettings(2));
    EXPECT_FALSE(run.nonFinite);
    EXPECT_GE(fixes, 2);
    for (double state : run.states)
        EXPECT_TRUE(state >= 1.0 && state <= 4.0) << state;
}

// Ten minutes of noisy tracking: the first-order feedback keeps the attitude
// orthonormal to well within 1e-3.
TEST(LongRun, TenMinutesStayFiniteAndOrthonormal)
{
    ScenarioSettings s = *scenarioPreset("ten-minutes");
    s.durationS = sanitized ? 30.0 : 600.0;
    if (const char* minutes = std::getenv("KX_FUSION_MINUTES"))
        s.durationS = 60.0 * std::atof(minutes);
    TrackingRun run;
    run.run(s, defaultSettings(2));
    EXPECT_FALSE(run.nonFinite);
    EXPECT_LT(run.worstOrthonormality, 1e-3);
    EXPECT_EQ(run.states.count(4.0), 0u);
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", run.worstOrthonormality);
    RecordProperty("orthonormality", text);
}

TEST(TrackingAllocation, NoHeapUseWhileTracking)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    ScenarioSettings s = *scenarioPreset("clean-planar");
    s.durationS = 3.0;
    ScenarioGenerator g(s);
    std::vector<ScenarioStep> steps;
    ScenarioStep step;
    while (g.next(step))
        steps.push_back(step);
    kxtest::TempWorkDir dir("kx-fusion-alloc");
    const std::string table = (dir.path() / "environmentPSEs.cfg").string();
    writeEnvironmentTable(table, g.fiducials());
    KxCoreModel core(0, 0.001, g.calibration(), table, defaultSettings(2));
    CoreAhrsRecord record;
    CoreStateBlock block;
    kxtest::AllocationCounter counter;
    for (const ScenarioStep& st : steps)
        driveFusionCore(core, st.imu, st.hasTargets ? &st.targets : nullptr, record, block);
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(block.values[B::trackingState], 3.0);
}

} // namespace
