// The trajectory evaluation on synthetic runs: a circle walked at 1 m/s with
// the heading along the path, and estimates made from it by a known fault
// (yaw and origin of the start, scale, tilt, yaw drift, position drift,
// velocity sign) in the estimator's output frames.
#include "support/TempWorkDir.h"
#include "tools/TrajectoryEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kxtools::EstimatedState;
using kxtools::TruthState;

constexpr double deg = std::numbers::pi / 180.0;
// Ticks run from 4000 to 6000, so index i of the run is tick 4000 + i. The tests below rely on
// that when they choose alignment and window ticks.
constexpr std::uint32_t firstTick = 4000;
constexpr double periodS = 0.01;
constexpr int samples = 2001;  // 20 s
constexpr double radiusM = 2.0;

// A half turn about x: it keeps x, flips y and z, and is its own inverse. It turns the z-up frame
// into the z-down output frame.
const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

Eigen::Matrix3d Rz(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }
Eigen::Matrix3d Rx(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix(); }

// A circle about (0, 0, 1.5) at 1 m/s, facing along it, rolled a little.
std::vector<TruthState> circle()
{
    std::vector<TruthState> truth;
    for (int k = 0; k < samples; ++k) {
        // The angle grows by t / radius, which makes the speed 1 m/s. After 20 s that is 10 rad, a
        // little more than one and a half turns.
        const double t = k * periodS, a = t / radiusM;
        TruthState s;
        s.tick = firstTick + static_cast<std::uint32_t>(k);
        s.timeS = t;
        s.position = Eigen::Vector3d(radiusM * std::cos(a), radiusM * std::sin(a), 1.5);
        s.velocity = Eigen::Vector3d(-std::sin(a), std::cos(a), 0.0);
        // The heading is a + 90 degrees because Rz(a + π/2) turns the x axis onto (-sin a, cos a),
        // the direction of the velocity. The roll is multiplied on the right, about the body's own
        // x axis, so it leaves that heading alone.
        s.attitude = Eigen::Quaterniond(Rz(a + std::numbers::pi / 2) * Rx(0.1 * std::sin(t)));
        truth.push_back(s);
    }
    return truth;
}

// The estimate of an internal pose (z up, yaw and origin of its own), in the
// output frames: attitude and position times D, velocity negated.
EstimatedState output(std::uint32_t counter, const Eigen::Matrix3d& attitude, const Eigen::Vector3d& position,
                      const Eigen::Vector3d& velocity)
{
    EstimatedState e;
    e.counter = counter;
    e.attitude = D * attitude;
    e.position = D * position;
    e.velocity = -(D * velocity);
    e.status = 1;
    return e;
}

// Internal frame of the estimator: truth turned by -40 degrees of yaw and
// moved, through a fault applied to the truth at fraction f of the run.
struct Fault {
    // f runs from 0 at the first sample to 1 at the last, so a fault multiplied by f is zero at
    // the start and complete at the end. An empty function stands for an exact estimate.
    std::function<void(double f, Eigen::Matrix3d& attitude, Eigen::Vector3d& position, Eigen::Vector3d& velocity)> apply;
};

std::vector<EstimatedState> estimates(const std::vector<TruthState>& truth, const Fault& fault, bool ownFrame = true)
{
    // Without ownFrame the estimate stays in the truth's frame and differs from it by the output
    // convention alone, which the comparison without alignment needs.
    const Eigen::Matrix3d turn = ownFrame ? Rz(-40 * deg) : Eigen::Matrix3d::Identity();
    const Eigen::Vector3d shift = ownFrame ? Eigen::Vector3d(-3.0, 7.0, 0.5) : Eigen::Vector3d::Zero();
    std::vector<EstimatedState> out;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        Eigen::Matrix3d attitude = truth[i].attitude.toRotationMatrix();
        Eigen::Vector3d position = truth[i].position, velocity = truth[i].velocity;
        // Calling an empty std::function throws, so the default Fault has to be skipped here.
        if (fault.apply)
            fault.apply(static_cast<double>(i) / (truth.size() - 1), attitude, position, velocity);
        // The fault was applied in the truth's frame and the turn comes after it. The turn is a
        // pure yaw plus a shift, so aligning yaw and origin can undo it without hiding a tilt.
        out.push_back(output(truth[i].tick, turn * attitude, turn * position + shift, turn * velocity));
    }
    return out;
}

// The defaults describe a perfect estimate, so a case that expects no error can pass {}.
struct Expected {
    double endError = 0, drift = 0, yawDeg = 0, tiltDeg = 0, scale = 1, velocityRmse = 0;
};

TEST(TrajectoryEvaluationTest, KnownFaultsGiveTheirMetrics)
{
    const auto truth = circle();
    const Eigen::Vector3d start = truth.front().position;
    const double path = (samples - 1) * periodS;  // 1 m/s
    struct Case {
        const char* name;
        Fault fault;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"exact in a frame of its own", {}, {}},
        {"scale 1.05 about the start",
         {[&](double, auto&, auto& p, auto& v) {
             // Scaling about the start leaves the first position exact, so the error grows with
             // the distance from there. At the end the chord is 4·|sin 5| ≈ 3.84 m, which gives
             // about 0.192 m of error and a drift of about 0.0096 over 20 m.
             p = start + 1.05 * (p - start);
             v *= 1.05;
         }},
         {(1.05 - 1) * (truth.back().position - start).norm(),
          (1.05 - 1) * (truth.back().position - start).norm() / path, 0, 0, 1.05, 0.05}},
        {"tilt of 1 degree about the body's x axis",
         {[](double, auto& r, auto&, auto&) { r = r * Rx(1 * deg); }}, {0, 0, 0, 1, 1, 0}},
        {"yaw drifting to 2 degrees",
         {[](double f, auto& r, auto&, auto&) { r = Rz(2 * deg * f) * r; }}, {0, 0, 2, 0, 1, 0}},
        {"position drifting to 0.3 m in x",
         {[](double f, auto&, auto& p, auto&) { p.x() += 0.3 * f; }}, {0.3, 0.3 / path, 0, 0, 1, 0}},
        {"velocity sign not turned",
         {[](double, auto&, auto&, auto& v) { v = -v; }}, {0, 0, 0, 0, 1, 2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = kxtools::evaluateTrajectory(estimates(truth, c.fault), truth);
        EXPECT_EQ(m.evaluated, truth.size());
        // Straight segments between the samples add up to about 2e-5 m less than the 20 m arc,
        // well within this tolerance.
        EXPECT_NEAR(m.pathLengthM, path, 1e-3);
        EXPECT_NEAR(m.endPositionErrorM, c.expected.endError, 1e-6);
        EXPECT_NEAR(m.drift, c.expected.drift, 1e-6);
        // A one-degree tilt about a level axis can show up as a few thousandths of a degree of
        // yaw, depending on the heading, hence the wider tolerance for that case.
        EXPECT_NEAR(m.maxYawErrorDeg, c.expected.yawDeg, c.expected.tiltDeg > 0 ? 0.05 : 1e-6);
        EXPECT_NEAR(m.maxTiltErrorDeg, c.expected.tiltDeg, 1e-6);
        EXPECT_NEAR(m.velocityRmseMps, c.expected.velocityRmse, 1e-6);
        // The position drift case is left out: moving the end by 0.3 m can also change the fitted
        // scale, so its default of 1 is not compared.
        if (c.expected.drift == 0.0 || c.expected.scale != 1.0) {
            EXPECT_NEAR(m.scale, c.expected.scale, 1e-6);
        }
    }
}

TEST(TrajectoryEvaluationTest, AlignsAtTheFirstImageAndCountsTrackedFeatures)
{
    const auto truth = circle();
    auto estimated = estimates(truth, {});
    // Before the first image the estimator knows nothing yet.
    const std::size_t firstImage = 250;
    for (std::size_t i = 0; i < firstImage; ++i) {
        // 100 m off, so a single one of these states in the evaluation would break the position
        // limit below.
        estimated[i].position = Eigen::Vector3d(100.0, 0.0, 0.0);
        estimated[i].status = 3;
    }
    estimated.push_back(estimated.back());
    estimated.back().counter = 99;  // no truth of its own
    std::vector<kxtools::ImageTracking> images;
    // An image every 5 ticks. The first 20 have 3 features, and from index 350 on those at
    // multiples of 50 have 9 and the others 12.
    for (std::size_t i = firstImage; i < truth.size(); i += 5)
        images.push_back({truth[i].tick, i < firstImage + 100 ? 3 : (i % 50 == 0 ? 9 : 12)});

    const auto m = kxtools::evaluateTrajectory(estimated, truth, images);
    EXPECT_EQ(m.alignTick, truth[firstImage].tick);
    EXPECT_EQ(m.states, truth.size() + 1);
    EXPECT_EQ(m.matched, truth.size());
    EXPECT_EQ(m.evaluated, truth.size() - firstImage);
    EXPECT_EQ(m.statusCounts.at(3), firstImage);
    // The extra state is a copy with status 1 and is not in this count, so the status counts cover
    // matched states, including those before the alignment tick.
    EXPECT_EQ(m.statusCounts.at(1), truth.size() - firstImage);
    EXPECT_LT(m.maxPositionErrorM, 1e-9);
    EXPECT_NEAR(m.errors.back().pathM, (samples - 1 - firstImage) * periodS, 1e-3);
    // From 1 s after the first image: every tenth image has 9, the rest 12.
    const std::size_t counted = (truth.size() - firstImage - 100 + 4) / 5;
    EXPECT_EQ(m.images, counted);
    // Counted images are those at indices 350 to 2000, which makes 331. Of these 34 have 9
    // features, too few, so 297 remain and the share is 0.897.
    EXPECT_EQ(m.imagesWithEnoughFeatures, counted - (counted + 9) / 10);
    EXPECT_NEAR(m.enoughFeaturesShare, 0.9, 0.01);

    const std::string table = kxtools::formatMetrics("circle", m);
    EXPECT_NE(table.find("== circle =="), std::string::npos) << table;
    EXPECT_NE(table.find("status 1: 1751 3: 250"), std::string::npos) << table;
}

TEST(TrajectoryEvaluationTest, AbsoluteFramesAreComparedWithoutAlignment)
{
    const auto truth = circle();
    kxtools::EvaluationOptions absolute;
    absolute.alignment = kxtools::Alignment::none;
    auto m = kxtools::evaluateTrajectory(estimates(truth, {}, false), truth, {}, absolute);
    EXPECT_LT(m.maxPositionErrorM, 1e-9);
    EXPECT_LT(m.maxYawErrorDeg, 1e-6);

    // A yaw and a height offset stay: aligning would have hidden them.
    const Fault offset{[](double, auto& r, auto& p, auto&) {
        // Only the attitude is turned, not the position about the origin. The horizontal error
        // therefore stays zero and the position error is the 0.4 m of height.
        r = Rz(3 * deg) * r;
        p.z() += 0.4;
    }};
    m = kxtools::evaluateTrajectory(estimates(truth, offset, false), truth, {}, absolute);
    EXPECT_NEAR(m.maxYawErrorDeg, 3.0, 1e-6);
    EXPECT_NEAR(m.maxPositionErrorM, 0.4, 1e-9);
    EXPECT_LT(m.maxHorizontalErrorM, 1e-9);
    m = kxtools::evaluateTrajectory(estimates(truth, offset, false), truth);
    EXPECT_LT(m.maxYawErrorDeg, 1e-6);

    // A window: from tick 5000 to 5500.
    absolute.alignTick = 5000;
    // Both ends belong to the window: 501 states, but 500 steps of 0.01 m, hence 5 m of path.
    absolute.lastTick = 5500;
    m = kxtools::evaluateTrajectory(estimates(truth, {}, false), truth, {}, absolute);
    EXPECT_EQ(m.evaluated, 501u);
    EXPECT_NEAR(m.pathLengthM, 5.0, 1e-3);
}

TEST(TrajectoryEvaluationTest, ADivergedStateFailsEveryLimitAndNoMatchIsAnError)
{
    const auto truth = circle();
    auto estimated = estimates(truth, {});
    estimated[1500].position.x() = std::numeric_limits<double>::quiet_NaN();
    const auto m = kxtools::evaluateTrajectory(estimated, truth);
    EXPECT_EQ(m.nonFinite, 1u);
    EXPECT_TRUE(std::isinf(m.maxPositionErrorM));
    EXPECT_TRUE(std::isinf(m.drift));
    EXPECT_TRUE(std::isinf(m.velocityRmseMps));
    // Written as a negated range check so that it holds for NaN as well as for a scale outside the
    // limits.
    EXPECT_FALSE(m.scale < 1.02 && m.scale > 0.98);

    kxtools::EvaluationOptions late;
    // Tick 6001, one past the last truth sample, so nothing is left to evaluate.
    late.alignTick = firstTick + samples;
    EXPECT_THROW(kxtools::evaluateTrajectory(estimated, truth, {}, late), std::invalid_argument);
}

TEST(TrajectoryEvaluationTest, ReadsGroundTruthFilesAndNamesABadRow)
{
    kxtest::TempWorkDir dir("kx-trajectory-evaluation");
    const std::string path = dir.write("groundtruth.csv",
        "time_s,tick,px,py,pz,qw,qx,qy,qz,vx,vy,vz,wx,wy,wz,fx,fy,fz,bax,bay,baz,bgx,bgy,bgz\n"
               "0.001000000,4001,1.5,-2,3,0.7071067811865476,0,0,0.7071067811865476,0.25,0,-1,0,0,0,0,0,9.81,0,0,0,0,"
               "0,0\n").string();
    const auto rows = kxtools::readGroundTruth(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tick, 4001u);
    EXPECT_DOUBLE_EQ(rows[0].timeS, 0.001);
    EXPECT_EQ(rows[0].position, Eigen::Vector3d(1.5, -2, 3));
    // The quaternion is stored with w first; w = z = 0.7071 is a yaw of 90 degrees. The comparison
    // is approximate because of rounding.
    EXPECT_TRUE(rows[0].attitude.toRotationMatrix().isApprox(Rz(std::numbers::pi / 2)));
    EXPECT_EQ(rows[0].velocity, Eigen::Vector3d(0.25, 0, -1));

    {
        std::ofstream out(path, std::ios::app);
        out << "0.002,4002,1.5,-2\n";
    }
    try {
        kxtools::readGroundTruth(path);
        FAIL() << "a short row was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("groundtruth.csv:3"), std::string::npos) << e.what();
    }
}

TEST(TrajectoryEvaluationTest, TakesTheOutputRecord)
{
    VinsState state;
    state.counter = 4321;
    // The matrix is symmetric, so it reads the same by rows and by columns. The values here and
    // below are exact in float, which allows the equality checks after widening to double.
    const float attitude[9] = {0, -1, 0, -1, 0, 0, 0, 0, -1};
    std::copy(attitude, attitude + 9, state.attitude);
    state.position[1] = -2.5f;
    state.velocity[2] = 0.5f;
    state.status = 2;
    const auto e = kxtools::estimatedState(state);
    EXPECT_EQ(e.counter, 4321u);
    EXPECT_EQ(e.attitude(0, 1), -1.0);
    EXPECT_EQ(e.attitude(1, 0), -1.0);
    EXPECT_EQ(e.position, Eigen::Vector3d(0, -2.5, 0));
    EXPECT_EQ(e.velocity, Eigen::Vector3d(0, 0, 0.5));
    EXPECT_EQ(e.status, 2);
}

} // namespace
