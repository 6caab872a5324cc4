// The estimator's test scenarios of the generator: their trajectories (rest,
// ramp, bounds, derivatives), the in-process run (IMU against truth, frames at
// caller time minus the shift, the point behind a pixel), the calibration,
// "filter.info" and the files of a recording.
#include "calibration/CalUtil.h"
#include "datalog/RecordManager.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "tools/CameraModel.h"
#include "tools/FilterInfo.h"
#include "tools/ImageRenderer.h"
#include "tools/RecordingGenerator.h"
#include "tools/ScenarioTrajectory.h"
#include "tools/Scene.h"
#include "tools/Simulation.h"
#include "tools/Texture.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Multiplying by this turns degrees into radians: 60.0 * deg is about 1.047.
constexpr double deg = std::numbers::pi / 180.0;

// Gives the rotation vector, angle times unit axis. Its norm serves as an attitude error, and for
// a small turn, dividing by the elapsed time gives the mean angular rate.
Eigen::Vector3d logRotation(const Eigen::Matrix3d& r)
{
    const Eigen::AngleAxisd aa(r);
    return aa.angle() * aa.axis();
}

// Roll, pitch, yaw of R = Rz(yaw) Ry(pitch) Rx(roll).
Eigen::Vector3d rollPitchYaw(const Eigen::Quaterniond& q)
{
    // In this order r(2,0) is minus the sine of pitch, while the arguments of each atan2 share the
    // factor cos(pitch), which cancels as long as pitch stays within 90 degrees of level.
    const Eigen::Matrix3d r = q.toRotationMatrix();
    return Eigen::Vector3d(std::atan2(r(2, 1), r(2, 2)), -std::asin(r(2, 0)), std::atan2(r(1, 0), r(0, 0)));
}

// Maps an angle to the range from -pi to pi, so a yaw difference taken across the seam stays
// small: 350 degrees becomes -10.
double wrapAngle(double a)
{
    return std::remainder(a, 2.0 * std::numbers::pi);
}

// Room gets its own class and every other scenario value falls through to the outdoor walk. The
// caller owns the result, which lets a test hand it on to a TurningTrajectory.
std::unique_ptr<kxtools::Trajectory> scenarioTrajectory(kxtools::RecordingScenario scenario, std::uint64_t seed,
                                                         const Eigen::Matrix3d& imuToRig)
{
    if (scenario == kxtools::RecordingScenario::room)
        return std::make_unique<kxtools::RoomTrajectory>(seed, imuToRig);
    return std::make_unique<kxtools::OutdoorTrajectory>(seed, imuToRig);
}

// The axis has length 5 on purpose of the checks below, which compare against its normalised form
// (0, 0.6, 0.8). The angle, about 100 degrees, stays below pi, so an angle-axis reading returns it
// unchanged.
kxtools::TurnPhase turnAt10s()
{
    kxtools::TurnPhase turn;
    turn.startS = 10.0;
    turn.angleRad = 1.75;
    turn.axis = Eigen::Vector3d(0.0, 3.0, 4.0);
    return turn;
}

// Velocity, acceleration and body rate are the derivatives of position,
// velocity and attitude; the mounting turns the rate into the IMU frame. A
// turn on top keeps them so.
TEST(ScenarioTrajectory, RatesAreTheDerivativesOfThePose)
{
    // A mounting away from identity makes a rate left in the rig frame differ from the one
    // expected in the IMU frame.
    const Eigen::Matrix3d mount = (Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized())).toRotationMatrix();
    // Kind 0 is the room, 1 the outdoor walk, 2 the room with the turn on top.
    for (const int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        const auto scenario = kind == 1 ? kxtools::RecordingScenario::outdoor : kxtools::RecordingScenario::room;
        std::unique_ptr<kxtools::Trajectory> trajectory = scenarioTrajectory(scenario, 5, mount);
        if (kind == 2)
            trajectory = std::make_unique<kxtools::TurningTrajectory>(std::move(trajectory), turnAt10s());
        const double h = 1e-5;
        // The turn lasts only 2.5 s, so it is sampled ten times as densely: about 67 samples fall
        // inside it instead of 6 or 7.
        for (double t = 2.6; t < 60.0; t += kind == 2 ? 0.037 : 0.37) { // through the ramp and beyond
            const auto s = trajectory->at(t);
            const auto before = trajectory->at(t - h), after = trajectory->at(t + h);
            EXPECT_LT((s.velocity - (after.position - before.position) / (2 * h)).norm(), 1e-6) << t;
            EXPECT_LT((s.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), 1e-5) << t;
            // The transposed earlier attitude times the later one is the turn over 2h seen in the
            // body frame; its rotation vector divided by 2h is therefore the body rate at t.
            const Eigen::Vector3d rate = logRotation(before.attitude.toRotationMatrix().transpose() *
                                                     after.attitude.toRotationMatrix()) / (2 * h);
            EXPECT_LT((s.angularRate - rate).norm(), 1e-6) << t;
        }
    }
}

// The turn leaves the position alone, holds its angle about its axis and
// returns to the base motion.
TEST(ScenarioTrajectory, TurnAwayAndBack)
{
    const kxtools::TurnPhase turn = turnAt10s();
    const kxtools::TurningTrajectory turning(std::make_unique<kxtools::RoomTrajectory>(5, Eigen::Matrix3d::Identity()),
                                             turn);
    // Same seed and mounting as the wrapped trajectory, so whatever differs between the two comes
    // from the turn.
    const kxtools::RoomTrajectory base(5, Eigen::Matrix3d::Identity());
    for (const double t : {9.0, 10.0, 10.4, 10.8, 11.2, 11.7, 12.1, 12.5, 14.0}) {
        const auto a = turning.at(t), b = base.at(t);
        EXPECT_EQ(a.position, b.position) << t;
        // The turn is composed on the body side of the base attitude, so removing the base from
        // the left leaves just the twist.
        const Eigen::AngleAxisd twist(b.attitude.toRotationMatrix().transpose() * a.attitude.toRotationMatrix());
        // The turn goes out from 10.0 to 10.8 s, holds until 11.7 s and is back at 12.5 s. -1
        // marks the moving parts, where no exact angle is expected: 10.4 gives -1, 11.2 gives
        // 1.75, 12.5 gives 0.
        const double expected = t <= 10.0 || t >= 12.5 ? 0.0 : t >= 10.8 && t <= 11.7 ? turn.angleRad : -1.0;
        if (expected >= 0.0) {
            EXPECT_NEAR(twist.angle(), expected, 1e-12) << t;
        } else {
            // An angle clearly above zero also gives the axis a meaning for the comparison below;
            // at zero angle the axis would be arbitrary.
            EXPECT_GT(twist.angle(), 0.01) << t;
            EXPECT_LT(twist.angle(), turn.angleRad - 0.01) << t;
            EXPECT_LT((twist.axis() - turn.axis.normalized()).norm(), 1e-9) << t;
        }
    }
}

TEST(ScenarioTrajectory, RoomStandsStillThenStaysInItsBounds)
{
    for (const std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        const kxtools::RoomTrajectory room(seed, Eigen::Matrix3d::Identity());
        const auto start = room.at(0.0);
        const Eigen::Vector3d startAngles = rollPitchYaw(start.attitude);
        double travelled = 0.0, turned = 0.0;
        Eigen::Vector3d previous = start.position;
        for (double t = 0.0; t <= 60.0; t += 0.05) {
            const auto s = room.at(t);
            // The initial rest is compared exactly. ASSERT ends the test at the first moving
            // sample instead of reporting each one.
            if (t <= 2.0) {
                ASSERT_EQ(s.velocity.norm(), 0.0) << t;
                ASSERT_EQ(s.angularRate.norm(), 0.0) << t;
                ASSERT_EQ(s.position, start.position) << t;
            }
            const Eigen::Vector3d angles = rollPitchYaw(s.attitude);
            EXPECT_LE(std::abs(s.position.x()), 1.5);
            EXPECT_LE(std::abs(s.position.y()), 1.5);
            // Height is bounded relative to the start, whereas x and y are bounded about the world
            // origin.
            EXPECT_LE(std::abs(s.position.z() - start.position.z()), 0.3);
            EXPECT_LE(s.velocity.norm(), 1.0);
            EXPECT_LE(s.angularRate.norm(), 1.0);
            // Heading is measured from the starting yaw and wrapped, since a start near 180
            // degrees could otherwise show a jump of a full turn. Roll and pitch are bounded about
            // level.
            EXPECT_LE(std::abs(wrapAngle(angles.z() - startAngles.z())), 60.0 * deg);
            EXPECT_LE(std::abs(angles.x()), 15.0 * deg);
            EXPECT_LE(std::abs(angles.y()), 15.0 * deg);
            // Path length is summed from chords 0.05 s apart, which can only fall short of the
            // true length, so the lower limit below stays valid.
            travelled += (s.position - previous).norm();
            turned = std::max(turned, std::abs(wrapAngle(angles.z() - startAngles.z())));
            previous = s.position;
        }
        EXPECT_GT(travelled, 10.0); // it really moves
        EXPECT_GT(turned, 15.0 * deg);
    }
}

TEST(ScenarioTrajectory, OutdoorWalksFromANonZeroHeadingAndClimbs)
{
    for (const std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        const kxtools::OutdoorTrajectory outdoor(seed, Eigen::Matrix3d::Identity());
        const auto start = outdoor.at(0.0);
        // A start heading near zero would make world and body axes nearly coincide, and a mix-up
        // of the two would hardly show.
        EXPECT_GT(std::abs(rollPitchYaw(start.attitude).z()), 20.0 * deg);
        EXPECT_EQ(outdoor.at(2.0).position, start.position);
        double length = 0.0;
        // The horizontal bounding box of the track starts as a single point and grows with each
        // sample.
        Eigen::Vector2d low = start.position.head<2>(), high = low;
        bool boxReached = false;
        Eigen::Vector3d previous = start.position;
        for (double t = 0.0; t <= 120.0; t += 0.05) {
            const auto s = outdoor.at(t);
            // The speed limits hold only once rest and ramp are over; before that the walker is
            // still gaining speed from zero.
            if (t >= outdoor.restDurationS() + kxtools::RigTrajectory::rampS) {
                EXPECT_GE(s.velocity.norm(), 1.5) << t;
                EXPECT_LE(s.velocity.norm(), 3.0) << t;
            }
            EXPECT_LE(std::abs(rollPitchYaw(s.attitude).x()), 5.0 * deg);
            // Facing along the path.
            if (s.velocity.head<2>().norm() > 0.5) {
                // Attitude maps body vectors to the world, so this is the body x axis in world
                // coordinates. A dot product above 0.999 keeps the heading within about 2.6
                // degrees of the horizontal direction of travel; the speed condition avoids
                // normalising a vanishing velocity.
                const Eigen::Vector3d forward = s.attitude * Eigen::Vector3d::UnitX();
                EXPECT_GT(forward.head<2>().normalized().dot(s.velocity.head<2>().normalized()), 0.999) << t;
            }
            length += (s.position - previous).norm();
            previous = s.position;
            low = low.cwiseMin(s.position.head<2>());
            high = high.cwiseMax(s.position.head<2>());
            // The climb is checked once, at the first sample where the box diagonal reaches 40 m;
            // the flag keeps later samples out.
            if (!boxReached && (high - low).norm() >= 40.0) {
                boxReached = true;
                EXPECT_GE(s.position.z() - start.position.z(), 0.5) << "height when the track's box reaches 40 m";
            }
        }
        // Needed because a track that never spans 40 m would skip the height check without
        // failing.
        EXPECT_TRUE(boxReached);
        EXPECT_GE(length, 150.0);
        EXPECT_LE(length, 250.0);
    }
}

// The walk never reads as rest to a per-sample inertial detector (specific
// force off gravity by 0.5 m/s² or a rate of 0.1 rad/s) once it moves off: a
// smooth glide would, and a zero-velocity update would then stop the walker.
// Its rest holds still for a zero-velocity update to show.
TEST(ScenarioTrajectory, OutdoorWalkMovesTheImuEveryStep)
{
    for (const std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        const kxtools::OutdoorTrajectory outdoor(seed, Eigen::Matrix3d::Identity());
        EXPECT_GE(outdoor.restDurationS(), 3.0);
        EXPECT_EQ(outdoor.at(outdoor.restDurationS()).position, outdoor.at(0.0).position);
        double stillS = 0.0, longestStillS = 0.0;
        for (double t = outdoor.restDurationS() + kxtools::RigTrajectory::rampS; t < 120.0; t += 0.001) {
            const auto s = outdoor.at(t);
            // Specific force is acceleration minus gravity turned into the body frame, so its
            // distance from pure gravity has the same norm as the acceleration. No attitude is
            // needed here.
            const bool moving = s.acceleration.norm() > 0.5 || s.angularRate.norm() > 0.1;
            // Measures the current run of quiet 1 ms samples and drops to zero at the first moving
            // one. A run of 150 samples counts as 0.15 s and passes; one of 0.2 s does not.
            stillS = moving ? 0.0 : stillS + 0.001;
            longestStillS = std::max(longestStillS, stillS);
        }
        EXPECT_LT(longestStillS, 0.2);
    }
}

// Buildings line the outdoor track: the camera keeps clear of them, and the
// view along the walk holds facades within 50 m, not only the ground and the
// far walls.
TEST(Simulation, OutdoorTrackRunsBetweenBuildings)
{
    for (const std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::outdoor, seed);
        settings.durationS = 40.0;
        const kxtools::Simulation run(settings);
        const kxtools::Scene& scene = *run.scene();
        ASSERT_GT(scene.boxes.size(), 10u);
        for (double t = 0.0; t <= settings.durationS; t += 0.1) {
            const Eigen::Vector3d p = run.trajectory().at(t).position;
            // Box 0 is left out, here and in the facade count below, so only the later boxes count
            // as buildings.
            for (std::size_t b = 1; b < scene.boxes.size(); ++b) {
                // Clamping each coordinate to the box gives its closest point: with a box from 3
                // to 7, an x of 12 becomes 7. A point inside clamps to itself and yields distance
                // 0.
                const Eigen::Vector3d nearest = p.cwiseMax(scene.boxes[b].low).cwiseMin(scene.boxes[b].high);
                // Only the horizontal distance counts, so passing above a low roof would fail as
                // well.
                ASSERT_GT((p - nearest).head<2>().norm(), 2.5) << "building " << b << " at " << t << " s";
            }
        }
        std::size_t frames = 0, withFacades = 0;
        // Looks every 2 s from 8 s on, which gives at most 17 candidates in 40 s.
        for (std::uint64_t k = 8 * settings.imuRateHz; k <= run.lastIndex(); k += 2 * settings.imuRateHz) {
            if (!run.isFrame(k))
                continue;
            const kxtools::FrameInfo f = run.frame(k);
            std::size_t onFacades = 0, rays = 0;
            for (double v = 12.5; v < 480; v += 25.0) {
                for (double u = 12.5; u < 640; u += 25.0) {
                    Eigen::Vector3d world;
                    // Counted before the lookup, so a pixel whose ray finds no point still weighs
                    // against the share of facades.
                    ++rays;
                    if (!run.pointAt(f, Eigen::Vector2d(u, v), world))
                        continue;
                    // pointAt returns only the world position; tracing the same ray again tells
                    // which box was hit and how far away it is.
                    const auto hit = scene.trace(f.cameraPosition, (world - f.cameraPosition).normalized());
                    onFacades += hit && hit->box > 0 && hit->distance < 50.0 ? 1 : 0;
                }
            }
            ++frames;
            // Integer form of at least a tenth. The grid has 26 by 19 rays, 494 in all, so a frame
            // needs 50 of them on facades.
            withFacades += onFacades * 10 >= rays ? 1 : 0;
        }
        ASSERT_GT(frames, 10u);
        // Nine frames in ten must qualify: out of 17, at least 16.
        EXPECT_GE(withFacades * 10, frames * 9) << withFacades << " of " << frames;
    }
}

// Strapdown integration of the unquantised in-process samples from the true
// start reproduces the truth; at rest the accelerometer feels C(att)^T g.
TEST(Simulation, NoiseFreeSamplesIntegrateToTheTruth)
{
    kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 4);
    settings.durationS = 10.0;
    settings.frameRateHz = 0.0;
    // Resets the sensor errors to their defaults; the comparison of sample 0 with the resting
    // force below would expose errors that remain.
    settings.imuErrors = {};
    kxtools::Simulation run(settings);
    const double period = run.periodS();
    const Eigen::Vector3d gravity(0.0, 0.0, -settings.gravity);

    const kxtools::TruthSample first = run.truth(0);
    // An accelerometer at rest feels the upward reaction to gravity, and the conjugate attitude
    // turns that world vector into the body frame.
    const Eigen::Vector3d atRest = first.state.attitude.conjugate() * Eigen::Vector3d(0.0, 0.0, 9.81);
    EXPECT_LT((first.specificForce - atRest).norm(), 1e-12);
    EXPECT_LT((run.imuSample(0).accelerationMps2 - atRest).norm(), 1e-9);

    Eigen::Matrix3d R = first.state.attitude.toRotationMatrix();
    Eigen::Vector3d v = first.state.velocity, p = first.state.position;
    double worstAngle = 0.0, worstPosition = 0.0, worstVelocity = 0.0;
    for (std::uint64_t k = 1; k <= run.lastIndex(); ++k) {
        const kxtools::ImuSample s = run.imuSample(k);
        // Sample k is applied over the interval from k-1 to k, so it is rotated with the attitude
        // reached at k-1. R must therefore be updated after this line.
        const Eigen::Vector3d a = R * s.accelerationMps2 + gravity;
        // Position uses the velocity from the start of the interval and has to be advanced before
        // v.
        p += v * period + 0.5 * a * period * period;
        v += a * period;
        // The turn is multiplied on the right because the rate is given in the body frame. A rate
        // of exactly zero stays a zero vector when normalised, and with angle 0 the result is the
        // identity.
        R = R * Eigen::AngleAxisd(s.rateRadps.norm() * period, s.rateRadps.normalized()).toRotationMatrix();
        const kxtools::TruthSample truth = run.truth(k);
        worstAngle = std::max(worstAngle, logRotation(truth.state.attitude.toRotationMatrix().transpose() * R).norm());
        worstPosition = std::max(worstPosition, (p - truth.state.position).norm());
        worstVelocity = std::max(worstVelocity, (v - truth.state.velocity).norm());
    }
    // Attitude takes each rate sample as the whole turn of its period and gets a much tighter
    // limit than position and velocity, which also carry the error of holding acceleration and
    // attitude constant over a period.
    EXPECT_LT(worstAngle, 1e-9);
    EXPECT_LT(worstPosition, 5e-3);
    EXPECT_LT(worstVelocity, 1e-3);
}

// Nearest hit by brute force: every drawn face as a bounded plane, visible
// from the side its box shows it to.
std::optional<double> nearestFace(const kxtools::Scene& scene, const Eigen::Vector3d& o, const Eigen::Vector3d& d)
{
    std::optional<double> best;
    for (const auto& box : scene.boxes) {
        for (int face = 0; face < 6; ++face) {
            // A negative surface index marks a face that is not drawn, so rays pass through it.
            if (box.faces[static_cast<std::size_t>(face)] < 0)
                continue;
            // Faces come in low and high pairs per axis: face 3 gives axis 1, the high y side,
            // with an outward sign of +1.
            const int k = face / 2;
            const double outward = face % 2 ? 1.0 : -1.0;
            // A box seen from inside shows a face to rays running along its outward normal, a box
            // seen from outside to rays running against it. Rays parallel to the face drop out
            // too, so d[k] is never zero in the division below.
            if ((box.inside ? 1.0 : -1.0) * outward * d[k] <= 0.0)
                continue;
            const double plane = face % 2 ? box.high[k] : box.low[k];
            const double t = (plane - o[k]) / d[k];
            const Eigen::Vector3d x = o + t * d;
            bool within = t > 0.0;
            // Only the two axes in the plane are tested. The 1e-9 margin keeps rays that meet an
            // edge shared by two faces from slipping between both.
            for (int j = 0; j < 3; ++j)
                within = within && (j == k || (x[j] >= box.low[j] - 1e-9 && x[j] <= box.high[j] + 1e-9));
            if (within && (!best || t < *best))
                best = t;
        }
    }
    return best;
}

// A frame shows the scene at its caller time minus the calibration's shift,
// from the camera pose the calibration gives; the point behind a pixel is the
// nearest face along the ray and projects back onto the pixel.
TEST(Simulation, FramesAndThePointBehindAPixel)
{
    // Lens 1 is checked against OpenCV's fisheye projection with four coefficients, lens 2 against
    // its standard model with five.
    for (const int lens : {1, 2}) {
        SCOPED_TRACE(lens);
        kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 2);
        settings.durationS = 5.0;
        settings.lensModel = lens;
        settings.timeShiftS = 0.003;
        const kxtools::Simulation run(settings);
        const SensorCalibration& c = run.calibration();
        ASSERT_EQ(c.timeshiftCamToIMU, 0.003);

        const std::uint64_t k = 4000;
        ASSERT_TRUE(run.isFrame(k));
        const kxtools::FrameInfo f = run.frame(k);
        // Caller time is the middle of the exposure: the tick's time plus half the exposure,
        // converted from microseconds.
        EXPECT_DOUBLE_EQ(f.callerTimeS, k * run.periodS() + settings.exposureUs * 0.5e-6);
        EXPECT_DOUBLE_EQ(f.renderTimeS, f.callerTimeS - 0.003);
        const auto truth = run.trajectory().at(f.renderTimeS);
        EXPECT_EQ(f.imuPosition, truth.position);

        // Ric is stored row by row, so element 5 lands in row 1, column 2. It maps IMU to camera
        // axes, which is why the camera attitude below uses its transpose.
        Eigen::Matrix3d ric;
        for (int i = 0; i < 9; ++i)
            ric(i / 3, i % 3) = c.Ric[static_cast<std::size_t>(i)];
        const Eigen::Matrix3d imuToWorld = f.imuAttitude.toRotationMatrix();
        const Eigen::Vector3d tic(c.tic[0], c.tic[1], c.tic[2]);
        EXPECT_LT((f.cameraPosition - (f.imuPosition + imuToWorld * tic)).norm(), 1e-12);
        EXPECT_LT((f.cameraAttitude.toRotationMatrix() - imuToWorld * ric.transpose()).norm(), 1e-12);

        // OpenCV projects the world points back onto their pixels.
        const Eigen::Matrix3d worldToCamera = f.cameraAttitude.toRotationMatrix().transpose();
        cv::Mat R, rvec, tvec;
        cv::eigen2cv(worldToCamera, R);
        cv::Rodrigues(R, rvec);
        // OpenCV expects x_cam = R x + t, so the translation is the negated camera position turned
        // into the camera frame, not the position itself.
        cv::eigen2cv(Eigen::Vector3d(-worldToCamera * f.cameraPosition), tvec);
        // The calibration's focal lengths and centre refer to an image twice as wide and high as
        // the 640 by 480 frame, hence the halves. The distortion coefficients act on normalised
        // coordinates and stay as they are.
        const cv::Matx33d K(c.fc[0] / 2, 0, c.cc[0] / 2, 0, c.fc[1] / 2, c.cc[1] / 2, 0, 0, 1);
        std::vector<cv::Point3d> points;
        std::vector<Eigen::Vector2d> pixels;
        // The start values and steps place 120 points at fractional pixel positions over the whole
        // frame.
        for (double v = 10.3; v < 480; v += 47.0) {
            for (double u = 7.6; u < 640; u += 53.0) {
                Eigen::Vector3d world;
                ASSERT_TRUE(run.pointAt(f, Eigen::Vector2d(u, v), world)) << u << " " << v;
                const Eigen::Vector3d d = (world - f.cameraPosition).normalized();
                // Computed apart from the run's own ray search, so an error there cannot confirm
                // itself.
                const auto nearest = nearestFace(*run.scene(), f.cameraPosition, d);
                ASSERT_TRUE(nearest);
                EXPECT_NEAR((world - f.cameraPosition).norm(), *nearest, 1e-9);
                points.emplace_back(world.x(), world.y(), world.z());
                pixels.emplace_back(u, v);
            }
        }
        std::vector<cv::Point2d> projected;
        if (lens == 1)
            cv::fisheye::projectPoints(points, projected, rvec, tvec, K, cv::Vec4d(c.kc[0], c.kc[1], c.kc[2], c.kc[3]));
        else
            cv::projectPoints(points, rvec, tvec, K, std::vector<double>(c.kc.begin(), c.kc.begin() + 5), projected);
        for (std::size_t i = 0; i < projected.size(); ++i)
            EXPECT_LT(std::hypot(projected[i].x - pixels[i].x(), projected[i].y - pixels[i].y()), 1e-6);
    }
}

// Frames inside the interval without fiducials show the ground where the
// wall's plain panel (grey 200) lay; frames outside it are the wall's.
TEST(Simulation, HiddenFiducialsLeaveThePanelOut)
{
    kxtools::RecordingSettings settings;
    settings.durationS = 2.0;
    settings.fiducials = 4;
    const kxtools::Simulation shown(settings);
    settings.hideFiducialsFromS = 1.0;
    settings.hideFiducialsUntilS = 1.5;
    const kxtools::Simulation hidden(settings);
    // Returns the number of pixels with the panel's grey along with the whole image, for both the
    // count and the exact comparisons. render is used rather than image, so no pixel noise is
    // added.
    const auto panelPixels = [](const kxtools::Simulation& run, std::uint64_t k) {
        std::vector<std::uint8_t> pixels;
        run.render(run.frame(k), pixels);
        return std::make_pair(std::count(pixels.begin(), pixels.end(), std::uint8_t{200}), pixels);
    };
    // Tick 300 falls on the end of the interval and must already show the wall again.
    const std::uint64_t inside = 240, before = 190, after = 300;  // 200 Hz: 1.2 s, 0.95 s, 1.5 s
    ASSERT_TRUE(hidden.isFrame(inside) && hidden.isFrame(before) && hidden.isFrame(after));
    EXPECT_TRUE(hidden.fiducialsHidden(hidden.frame(inside)));
    EXPECT_FALSE(hidden.fiducialsHidden(hidden.frame(before)));
    EXPECT_FALSE(hidden.fiducialsHidden(hidden.frame(after)));
    EXPECT_FALSE(shown.fiducialsHidden(shown.frame(inside)));
    const auto wall = panelPixels(shown, inside);
    const auto ground = panelPixels(hidden, inside);
    EXPECT_GT(wall.first, 20000);
    // A few pixels may remain because the ground can contain the same grey; a twentieth of the
    // panel's count is allowed.
    EXPECT_LT(ground.first, wall.first / 20);
    // Outside the interval the option must not alter a single pixel.
    EXPECT_EQ(panelPixels(hidden, before).second, panelPixels(shown, before).second);
    EXPECT_EQ(panelPixels(hidden, after).second, panelPixels(shown, after).second);
}

TEST(Simulation, SameSeedSameRun)
{
    // Each call builds a fresh run and reads the IMU in order from tick 0, then renders one frame,
    // so equal results cannot come from shared state.
    const auto sample = [](std::uint64_t seed) {
        kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::outdoor, seed);
        settings.durationS = 5.0;
        kxtools::Simulation run(settings);
        std::vector<double> values;
        for (std::uint64_t k = 0; k <= 4000; ++k) {
            const auto s = run.imuSample(k);
            values.insert(values.end(), {s.rateRadps.x(), s.accelerationMps2.z()});
        }
        std::vector<std::uint8_t> pixels;
        run.render(run.frame(4000), pixels);
        return std::make_pair(values, pixels);
    };
    const auto a = sample(9), b = sample(9), c = sample(10);
    EXPECT_TRUE(a == b);
    // Samples and pixels are compared separately to show that the seed reaches both.
    EXPECT_NE(a.first, c.first);
    EXPECT_NE(a.second, c.second);
}

// Searching only the boxes inside each tile's cone of rays changes no pixel:
// boxes of every size all around the camera, near and far, seen through both
// lenses, render as they do with every box searched for every ray.
TEST(ImageRenderer, CullingBoxesChangesNoPixel)
{
    for (const int lens : {1, 2}) {
        SCOPED_TRACE(lens);
        kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 4);
        settings.durationS = 10.0;
        settings.lensModel = lens;
        const kxtools::Simulation run(settings);
        // A copy, so the added boxes leave the run's own scene unchanged.
        kxtools::Scene scene = *run.scene();
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int surfaces = static_cast<int>(scene.surfaces.size());
        for (int i = 0; i < 60; ++i) {
            kxtools::SceneBox box;
            box.low = Eigen::Vector3d(-3.8 + 7.2 * unit(random), -3.8 + 7.2 * unit(random), 0.1 + 2.5 * unit(random));
            // Cubes with edges between 0.02 and 0.62 m; the product of two random numbers favours
            // small ones, which a faulty cull would lose most easily.
            box.high = box.low + Eigen::Vector3d::Constant(0.02 + 0.6 * unit(random) * unit(random));
            // Cycles through surfaces 1 to surfaces - 1 and skips 0. With 5 surfaces, i = 3 gives
            // 4 and i = 4 starts again at 1.
            box.faces.fill(1 + i % (surfaces - 1));
            scene.boxes.push_back(box);
        }
        // The last argument switches culling off, which makes the second renderer the reference.
        const kxtools::ImageRenderer culled(run.camera(), scene), full(run.camera(), scene, false);
        for (const std::uint64_t k : {3000u, 8000u}) {
            const kxtools::FrameInfo f = run.frame(k);
            std::vector<std::uint8_t> a, b;
            culled.render(f.imuPosition, f.imuAttitude, a);
            full.render(f.imuPosition, f.imuAttitude, b);
            // mismatch walks the second range by the length of the first, so equal sizes have to
            // be established beforehand.
            ASSERT_EQ(a.size(), b.size());
            // Compares the index of the first differing pixel with the image size; on failure the
            // message then tells where the images part.
            EXPECT_EQ(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin(), std::ptrdiff_t(a.size())) << k;
        }
    }
}

TEST(FilterInfo, NoiseKeysGoOverTheBase)
{
    // The base already holds one key that the noise must replace, vel_0, and one it must leave
    // alone, pos_0.
    const std::string base = "; tuned by hand\nCommon\n{\n    maxFeatUsed 20\n}\n"
                             "Prediction\n{\n    PredictionNoise\n    {\n        vel_0 1.0\n        pos_0 0.25\n    }\n}\n";
    kxtools::ImuNoiseDensities noise;
    noise.accelerometer = 0.003;
    noise.gyroscope = 0.0004;
    noise.accelerometerBiasWalk = 0.0002;
    noise.gyroscopeBiasWalk = 0.00001;
    std::istringstream text(kxtools::filterInfoWithNoise(base, noise));
    boost::property_tree::ptree tree;
    boost::property_tree::read_info(text, tree);
    EXPECT_EQ(tree.get<int>("Common.maxFeatUsed"), 20);
    EXPECT_EQ(tree.get<double>("Prediction.PredictionNoise.pos_0"), 0.25);
    // Looking up a path finds only the first match, so the counts are needed to show that the keys
    // were merged into the existing block and not added as duplicates.
    EXPECT_EQ(tree.count("Prediction"), 1u);
    EXPECT_EQ(tree.get_child("Prediction.PredictionNoise").count("vel_0"), 1u);
    // The filter takes variances, so each density is squared: 0.003 becomes 9e-6. The same value
    // goes to all three axes, and the exact comparison requires the text to carry enough digits.
    const std::pair<const char*, double> expected[] = {
        {"vel", 0.003 * 0.003}, {"att", 0.0004 * 0.0004}, {"acb", 0.0002 * 0.0002}, {"gyb", 0.00001 * 0.00001}};
    for (const auto& [element, q] : expected)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tree.get<double>(std::string("Prediction.PredictionNoise.") + element + "_" + std::to_string(i)), q)
                << element << i;

    // A base with an unclosed brace must throw instead of yielding a damaged file.
    EXPECT_THROW(kxtools::filterInfoWithNoise("Prediction\n{\n", noise), std::runtime_error);
}

// A base saved as Windows editors save it: with a byte-order mark it gives
// the same file; UTF-16 is refused rather than read as garbage.
TEST(FilterInfo, ABaseSavedWithAByteOrderMarkGivesTheSameFile)
{
    const std::string base = "Common\n{\n    maxFeatUsed 12\n}\n";
    // Both calls get the same densities, so the byte-order mark is the only difference between
    // them.
    const kxtools::ImuNoiseDensities noise;
    EXPECT_EQ(kxtools::filterInfoWithNoise(kxtest::utf8Mark + base, noise), kxtools::filterInfoWithNoise(base, noise));
    EXPECT_THROW(kxtools::filterInfoWithNoise(kxtest::utf16Text(base), noise), std::runtime_error);
}

TEST(MipTexture, FiltersOverTheFootprintAndWraps)
{
    cv::Mat checker(64, 64, CV_8UC1);
    // Texels with an even row and column sum are 40, the others 200, which makes the mean 120.
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c)
            checker.at<std::uint8_t>(r, c) = ((r + c) % 2) ? 200 : 40;
    const kxtools::MipTexture clamped(checker), wrapped(checker, true);
    // Whole coordinates are texel centres: 3 + 5 is even and gives 40, while 4 + 5 in the next
    // line is odd and gives 200.
    EXPECT_EQ(clamped.sample(3.0, 5.0, 1.0), 40.0f); // a texel centre, magnified
    EXPECT_EQ(clamped.sample(4.0, 5.0, 0.5), 200.0f);
    for (const double footprint : {2.0, 5.0, 40.0}) // minified: the mean, not a texel
        EXPECT_NEAR(clamped.sample(17.3, 22.8, footprint), 120.0, 1.0) << footprint;
    // Both samples lie one 64-texel period apart in each direction, so a wrapping texture must
    // return the same value for them.
    for (const double footprint : {1.0, 3.0})
        EXPECT_FLOAT_EQ(wrapped.sample(-2.7 + 64.0, 63.6, footprint), wrapped.sample(-2.7, -0.4, footprint));

    // The level choice reads log2 from the bits as frexp gives it.
    for (const double x : {1.0000001, 1.5, 2.0, 3.7, 1000.3, 1e300, 1e-310, std::numeric_limits<double>::infinity()}) {
        int exponent;
        // frexp splits x into a mantissa in [0.5, 1) and a power of two, and the expected value
        // runs linearly between powers. For 3.7 the mantissa is 0.925 and the exponent 2, giving
        // 1.85 against a true 1.89; at 2.0 the result is exactly 1.
        const double mantissa = std::frexp(x, &exponent);
        EXPECT_EQ(kxtools::detail::roughLog2(x), exponent - 2.0 + 2.0 * mantissa) << x;
    }

    // A seamless texture continues across its edges as it does inside.
    const cv::Mat tile = kxtools::generateTexture(3, 96, 96, true);
    double across = 0.0, inside = 0.0;
    for (int r = 0; r < 96; ++r) {
        // Column 95 meets column 0 when the tile repeats. The step there is compared with that
        // between the inner neighbours 47 and 48, summed over all rows.
        across += std::abs(tile.at<std::uint8_t>(r, 95) - tile.at<std::uint8_t>(r, 0));
        inside += std::abs(tile.at<std::uint8_t>(r, 48) - tile.at<std::uint8_t>(r, 47));
    }
    EXPECT_LT(across, 3.0 * inside);
}

// Calibration round trip and the files of a scenario recording.
TEST(GeneratorScenario, RecordingFilesFollowTheRun)
{
    kxtest::TempWorkDir dir("kx-gen-scenario");
    kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::outdoor, 3);
    settings.durationS = 3.0;
    settings.frameRateHz = 5.0;
    settings.lensModel = 2;
    settings.timeShiftS = 0.003;
    const auto folder = dir.path() / "rec";
    const auto summary = kxtools::generateRecording(folder.string(), settings);
    EXPECT_EQ(summary.imageRecords, 14u);
    EXPECT_GT(summary.gpsRecords, 10u);
    // A second run from the same settings is the reference for the written files, which works
    // because equal settings give equal runs.
    const kxtools::Simulation run(settings);

    SensorCalibration read;
    // Read back with the program's own reader; the exact comparisons below need the file to keep
    // full precision.
    CalUtil::readSensorCal((folder / "SensorCal.xml").string(), read);
    const SensorCalibration expected = kxtools::generatedCalibration(2, 0.003);
    EXPECT_EQ(read.model, 2);
    EXPECT_EQ(read.Ric, expected.Ric);
    EXPECT_EQ(read.kc, expected.kc);
    EXPECT_EQ(read.timeshiftCamToIMU, 0.003);
    EXPECT_EQ(read.tic, (std::array<double, 3>{0.05, 0.02, 0.01}));
    EXPECT_EQ(read.alpha_c, 0.0);
    Eigen::Matrix3d ric;
    for (int i = 0; i < 9; ++i)
        ric(i / 3, i % 3) = read.Ric[static_cast<std::size_t>(i)];
    EXPECT_LT((ric * ric.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // For a symmetric matrix, rows and columns could be swapped without notice.
    EXPECT_GT((ric - ric.transpose()).norm(), 1.0); // far from symmetric: a transposed reading shows

    boost::property_tree::ptree filter;
    boost::property_tree::read_info((folder / "filter.info").string(), filter);
    // att_1 holds the squared gyroscope density, the second of three equal axes.
    EXPECT_DOUBLE_EQ(filter.get<double>("Prediction.PredictionNoise.att_1"),
                     settings.filterNoise.gyroscope * settings.filterNoise.gyroscope);

    // frames.csv: one row per image record, with its tick and render time.
    DataLogger::RecordManager log(folder.string());
    std::ifstream frames(folder / "frames.csv");
    std::string line;
    std::getline(frames, line);
    EXPECT_EQ(line, "tick,render_time_s,px,py,pz,qw,qx,qy,qz,cam_px,cam_py,cam_pz,cam_qw,cam_qx,cam_qy,cam_qz");
    DataLogger::ImageRecord image;
    std::size_t rows = 0;
    // Rows and image records advance in step. The assertion inside catches surplus rows, the count
    // after the loop catches missing ones.
    while (std::getline(frames, line)) {
        ASSERT_TRUE(log.nextImageRecord(image));
        // Commas become spaces so that the stream operators can split the fields.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        std::uint32_t tick;
        double renderTime;
        fields >> tick >> renderTime;
        EXPECT_EQ(tick, image.tick);
        // Rendered ahead on several threads, written in order.
        std::vector<std::uint8_t> pixels;
        // Ticks in the log start at firstTick, so subtracting it gives the run's index. image
        // includes the pixel noise, which must match the recorded bytes too.
        run.image(run.frame(tick - settings.firstTick), pixels);
        EXPECT_TRUE(image.pixels == pixels) << tick;
        // Half the exposure, 0.002 s, is added and the time shift of 0.003 s taken off: a tick 1 s
        // into the run is rendered for 0.999 s.
        EXPECT_NEAR(renderTime, (tick - settings.firstTick) * summary.periodS + 0.002 - 0.003, 1e-9);
        ++rows;
    }
    EXPECT_EQ(rows, summary.imageRecords);

    // groundtruth.csv: body rate, specific force and biases after the pose.
    std::ifstream truth(folder / "groundtruth.csv");
    std::getline(truth, line);
    // The first getline consumed the header; this one takes the first data row, which belongs to
    // the initial rest.
    std::getline(truth, line);
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    std::vector<double> values;
    for (double x; fields >> x;)
        values.push_back(x);
    // The body rate starts at index 12, the specific force at 15, and the biases fill 18 to 23.
    ASSERT_EQ(values.size(), 24u);
    EXPECT_EQ(values[12], 0.0); // at rest
    // At rest only gravity acts, so the norm is 9.81 whatever the attitude.
    EXPECT_NEAR(Eigen::Vector3d(values[15], values[16], values[17]).norm(), 9.81, 1e-9);
    EXPECT_EQ(values[18], 0.02);
    EXPECT_EQ(values[23], 0.0005);
}

} // namespace
