// The inertial sub-model switched on: static alignment, zero-velocity aiding
// against an independent Kalman filter, the gate, strapdown motions and stop
// events. Sequences are closed-form motions or a Trajectory through the
// ImuSimulator, gravity 9.81, navigation frame D world (z down).
#include "support/InertialProbe.h"
#include "tools/ImuSimulator.h"
#include "tools/Trajectory.h"

#include <gtest/gtest.h>
#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using kxtest::InertialProbe;
using kxtest::Matrix9;
using kxtest::Vector9;
using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180.0;
// This period has no exact binary form, so summed run time drifts slightly from k * dt200; time
// limits are therefore met at steps such as 601 and not 600.
constexpr double dt200 = 0.005;
// A binary period, so that sums of periods are exact and gate timings fall on
// known steps.
constexpr double dtBinary = 1.0 / 256.0;

// Scales the largest entry difference by the largest expected entry, so an error in a small entry
// counts relative to the biggest one. The expected matrix must not be all zero, or the division
// breaks down.
double relativeError(const Matrix9& actual, const Matrix9& expected)
{
    return (actual - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

// Cross-product matrix: skew(v) * u equals v cross u.
Matrix3d skew(const Vector3d& v)
{
    Matrix3d K;
    K << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return K;
}

// Steps a level device (attitude identity, no bias) at rest until `seconds`.
void stillUntil(InertialProbe& probe, double dt, double seconds)
{
    // The loop below ends once run time is within half a period of the target, so rounding in the
    // summed time neither adds nor drops a step. It continues from the probe's present run time,
    // so one probe can be taken to 1 s and later to 4 s.
    const auto still = kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt);
    while (probe.sub().runTime + 0.5 * dt < seconds)
        probe.step(dt, still);
}

struct AlignmentCase {
    double roll, pitch, yaw;  // deg
};

class StaticAlignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(StaticAlignment, LevelsOnceAfterThreeSecondsAndHolds)
{
    const AlignmentCase c = GetParam();
    const Matrix3d truth = kxtest::attitudeFromEuler(c.roll * deg, c.pitch * deg, c.yaw * deg);
    const Vector3d bias(1e-3, -2e-3, 5e-4);
    const auto still = kxtest::stillIncrements(truth, bias, dt200);

    InertialProbe probe(8);
    // Collects the step number of each alignment over 20 s, so a second alignment would show up as
    // an extra entry in the final comparison.
    std::vector<int> alignments;
    Matrix3d heldAttitude = Matrix3d::Zero();
    Vector3d heldVelocity = Vector3d::Zero();
    Vector3d heldPosition = Vector3d::Zero();
    for (int k = 1; k <= 4000; ++k) {
        probe.step(dt200, still);
        InertialSubmodel& s = probe.sub();
        if (s.insAlignNow)
            alignments.push_back(k);
        // The alignment step itself: velocity and position are exactly zero and the covariance is
        // still the initial one, with no prediction added yet.
        if (k == 601) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(s.insStepVelocity[i], 0.0);
                EXPECT_EQ(s.insStepPosition[i], 0.0);
            }
            EXPECT_EQ(probe.covariance(), probe.initialCovariance());
            // State order is attitude, position, velocity, three entries each. The comparison is
            // exact, so the squares must be formed from these same double values: 1 degree for
            // roll and pitch, 5 degrees for yaw, both in radians.
            Vector9 diagonal;
            const double a = 0.017453292519943295;
            const double b = 0.08726646259971647;
            diagonal << a * a, a * a, b * b, 1e-3 * 1e-3, 1e-3 * 1e-3, 1e-3 * 1e-3, 1e-2 * 1e-2, 1e-2 * 1e-2,
                1e-2 * 1e-2;
            EXPECT_EQ(Matrix9(probe.initialCovariance()), Matrix9(diagonal.asDiagonal()));

            const Matrix3d C = probe.attitude();
            EXPECT_NEAR(kxtest::rollOf(C), c.roll * deg, 1e-9);
            EXPECT_NEAR(kxtest::pitchOf(C), c.pitch * deg, 1e-9);
            // The first column of C is body x in navigation axes. A zero y entry and a positive x
            // entry mean zero heading, so the 170 degree yaw of the first case is not expected
            // back; without a field only roll and pitch are observable.
            EXPECT_NEAR(C(1, 0), 0.0, 1e-12) << "zero field: body x in the navigation x-z plane";
            EXPECT_GT(C(0, 0), 0.0);
            EXPECT_EQ(probe.magReference(), Vector3d::Zero());
            EXPECT_LE((probe.gyroBias() - bias).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_EQ(probe.outputs().insOutAligned, 0) << "the output shows the state before the step";
        }
        // The reference is taken one step after the alignment, and the next 2000 steps (10 s) must
        // stay within 1e-9 of it despite the gyro bias in the increments.
        if (k == 602) {
            EXPECT_EQ(probe.outputs().insOutAligned, 1);
            heldAttitude = probe.attitude();
            heldVelocity = probe.velocity();
            heldPosition = probe.position();
        }
        if (k > 602 && k <= 602 + 2000) {
            ASSERT_LE((probe.attitude() - heldAttitude).cwiseAbs().maxCoeff(), 1e-9) << k;
            ASSERT_LE((probe.velocity() - heldVelocity).cwiseAbs().maxCoeff(), 1e-9) << k;
            ASSERT_LE((probe.position() - heldPosition).cwiseAbs().maxCoeff(), 1e-9) << k;
        }
    }
    EXPECT_EQ(alignments, std::vector<int>{601}) << "600 summed periods fall just short of 3.0 s";
    EXPECT_LE((probe.gyroBias() - bias).cwiseAbs().maxCoeff(), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Attitudes, StaticAlignment,
                         ::testing::Values(AlignmentCase{20, -10, 170}, AlignmentCase{0, 0, 0}));

TEST(StaticAlignment, MagneticFieldSetsHeadingAndReference)
{
    // Any non-zero validity byte counts as 1 (it indexes eight-entry tables).
    const Matrix3d truth = kxtest::attitudeFromEuler(5 * deg, 8 * deg, 40 * deg);
    const Vector3d fieldNav(0.21, 0.0, 0.43);  // north and down
    // The attitude matrix turns body vectors into navigation vectors, so its transpose gives the
    // field as the body senses it.
    const Vector3d fieldBody = truth.transpose() * fieldNav;
    const auto still = kxtest::stillIncrements(truth, Vector3d::Zero(), dt200);

    // One trace per validity byte, nine floats for each of 700 steps. The traces are compared
    // exactly at the end, including the steps before the alignment.
    std::vector<std::vector<float>> outputs;
    for (std::uint8_t valid : {1, 2, 255}) {
        InertialProbe probe(8);
        probe.setMagnetometer(fieldBody, valid);
        std::vector<float> trace;
        for (int k = 0; k < 700; ++k) {
            probe.step(dt200, still);
            const float* a = probe.outputs().insOutAttitude;
            trace.insert(trace.end(), a, a + 9);
        }
        ASSERT_EQ(probe.sub().insAligned, 1);
        EXPECT_LE((probe.attitude() - truth).cwiseAbs().maxCoeff(), 1e-9) << "heading from the field";
        EXPECT_LE((probe.magReference() - fieldNav).cwiseAbs().maxCoeff(), 1e-9);
        // The inclination is the angle of the field below the horizontal, here atan2(0.43, 0.21),
        // about 64 degrees.
        EXPECT_NEAR(probe.sub().inclinationDeg, std::atan2(0.43, 0.21) / deg, 1e-8);
        outputs.push_back(trace);
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
}

// Zero-velocity aiding after the alignment equals a Kalman filter written
// independently from the process model's F and Q.
TEST(ZeroVelocityAiding, CovarianceEqualsAnIndependentFilter)
{
    const Matrix3d truth = kxtest::attitudeFromEuler(20 * deg, -10 * deg, 170 * deg);
    const Vector3d bias(1e-3, -2e-3, 5e-4);
    const auto still = kxtest::stillIncrements(truth, bias, dt200);
    InertialProbe probe(8);
    for (int k = 1; k <= 601; ++k)
        probe.step(dt200, still);
    ASSERT_EQ(probe.sub().insAligned, 1);

    const InsNoiseSet n = fillNoiseSet(42);
    const auto sq = [](double v) { return v * v; };
    // The reference covariance is copied once, at the alignment, and then runs on its own. It is
    // never reset to the sub-model's value, so a small disagreement would build up over the 300
    // steps.
    Matrix9 P = probe.covariance();
    // The position noise needs the change in navigation force since the previous step, so the
    // first pass has to start from the force stored at the alignment.
    Vector3d previousForce = Eigen::Map<const Vector3d>(probe.sub().insPrevNavForce);
    int updates = 0;
    for (int k = 602; k < 602 + 300; ++k) {
        // Read before the prediction changes P, because the measurement sigma further down uses
        // the velocity variances of the previous step.
        const Vector9 previousVariances = P.diagonal();
        probe.step(dt200, still);
        InertialSubmodel& s = probe.sub();

        const double e = dt200;
        const Matrix3d C = Eigen::Map<const Matrix3d>(s.insStepAttitude);
        const Vector3d dA = probe.compDeltaAngle();
        const Vector3d w = dA / e;
        const Vector3d f = probe.compDeltaVelocity() / e;
        // Keeps only the vertical force, roughly (0, 0, -9.81) at rest. The horizontal parts are
        // dropped both from the transition matrix and from the force change in Qp.
        Vector3d fn = C * f;
        fn.x() = 0.0;
        fn.y() = 0.0;

        Vector3d da;
        Vector3d dv;
        for (int i = 0; i < 3; ++i) {
            // Magnitude of the two other axes. Misalignment and g-sensitivity errors on axis i
            // scale with this, while scale, asymmetry and higher-order errors scale with the
            // axis's own reading.
            const double wo = std::sqrt(w.squaredNorm() - w[i] * w[i]);
            const double fo = std::sqrt(f.squaredNorm() - f[i] * f[i]);
            da[i] = sq(n.gyroMisalignSigma * wo) + sq(n.gyroScaleSigma * w[i]) + sq(n.gSensSigma * fo) +
                    sq(n.gyroAsymSigma * w[i]) + sq(n.gyroCubicSigma * std::pow(w[i], 3)) +
                    sq(n.gyroQuadSigma * w[i] * w[i]);
            dv[i] = sq(n.accelMisalignSigma * fo) + sq(n.accelScaleSigma * f[i]) + sq(n.accelAsymSigma * f[i]) +
                    sq(n.accelCubicSigma * std::pow(f[i], 3)) + sq(n.accelQuadSigma * f[i] * f[i]) +
                    sq(n.accelBiasSigma);
        }
        // The sensor variances are independent per body axis, so they form a diagonal matrix that
        // is rotated into the navigation frame. The terms added in the loop below go straight onto
        // the diagonal, unrotated, so they must come after this.
        Matrix3d Qa = C * da.asDiagonal() * C.transpose() * e;
        Matrix3d Qv = C * dv.asDiagonal() * C.transpose() * e;
        Matrix3d Qp = Matrix3d::Zero();
        for (int i = 0; i < 3; ++i) {
            Qa(i, i) += std::pow(0.01 * dA[i], 4) + sq(n.gyroNoise) * e + std::pow(3e-5 * dA.norm(), 4);
            Qv(i, i) += e * (1e-10 + sq(n.velNoise));
            // Works out as (force change * e^2 / 12) squared. A change of 1 m/s^2 at e = 0.005
            // gives about (2.08e-6 m)^2, and a constant force gives zero.
            Qp(i, i) = sq((fn[i] - previousForce[i]) / e * std::pow(e, 3) / 12.0);
        }
        // Must follow the loop above, which still needs the force of the previous step.
        previousForce = fn;

        // Position error grows by e times the velocity error, and velocity error by e times
        // skew(fn) times the attitude error. With fn = (0, 0, -9.81), one radian about y adds
        // 0.049 m/s per step along x. The yaw column is zero, so zero-velocity updates say nothing
        // about heading.
        Matrix9 F = Matrix9::Identity();
        F.block<3, 3>(3, 6) = e * Matrix3d::Identity();
        F.block<3, 3>(6, 0) = e * skew(fn);
        Matrix9 Q = Matrix9::Zero();
        Q.block<3, 3>(0, 0) = Qa;
        Q.block<3, 3>(3, 3) = Qp;
        Q.block<3, 3>(6, 6) = Qv;
        P = F * P * F.transpose() + Q;
        // Averaging with the transpose removes rounding asymmetry. The eval() is needed because P
        // is read transposed while it is being assigned.
        P = 0.5 * (P + P.transpose()).eval();

        const bool measured = s.gravityStillTime > 0.02;
        ASSERT_EQ(s.insUsedMode, measured ? 1.0 : 0.0) << k;
        if (measured) {
            ++updates;
            const double sv = previousVariances.segment<3>(6).sum();
            // The second term is a floor that falls as stillness lasts: 0.101 m/s at signal 0,
            // about 0.0048 at 0.25, and towards 0.001 after that. The predicted velocity
            // uncertainty takes over while it is larger.
            const double sigma = std::max(std::sqrt(sv), 0.001 / (s.stillnessSignal + 0.01) + 0.001);
            Eigen::Matrix<double, 3, 9> H = Eigen::Matrix<double, 3, 9>::Zero();
            H.block<3, 3>(0, 6).setIdentity();
            const Matrix3d S = H * P * H.transpose() + 2.0 * sigma * sigma * Matrix3d::Identity();
            const Matrix3d Si = S.llt().solve(Matrix3d::Identity());
            const Eigen::Matrix<double, 9, 3> K = P * H.transpose() * Si;
            // The update is written in the form that holds for any gain K, not the shortened P - K
            // * H * P. A is formed first, so both it and its transpose come from the same
            // predicted P.
            const Matrix9 A = K * H * P;
            P = (P - A - A.transpose() + K * S * K.transpose()).eval();
            P = 0.5 * (P + P.transpose()).eval();
            EXPECT_EQ(s.insErrorStateValid, 1) << k;
        }
        // Compared after every step, with or without a measurement, so a fault in the prediction
        // alone also fails here.
        ASSERT_LE(relativeError(probe.covariance(), P), 1e-9) << k;
        for (int i = 0; i < 9; ++i)
            ASSERT_FLOAT_EQ(probe.outputs().insOutSigmas[i], static_cast<float>(std::sqrt(P(i, i)))) << k << " " << i;
    }
    // Makes sure the update branch was really exercised; otherwise the loop could pass on
    // predictions alone.
    EXPECT_GT(updates, 290);
}

TEST(ZeroVelocityAiding, AcceptedWithoutTheGateAboveAQuarter)
{
    // Four seconds at rest takes the probe past the alignment and lets the stillness signal build
    // up beyond 0.25.
    InertialProbe probe(8);
    stillUntil(probe, dt200, 4.0);
    ASSERT_GT(probe.sub().stillnessSignal, 0.25);
    // A velocity error far outside the gate.
    probe.sub().insVelocity[0] = 1.0;
    probe.step(dt200, kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt200));
    const InertialSubmodel& s = probe.sub();
    const Eigen::Map<const Matrix3d> Si(s.insInverseS[0]);
    const Vector3d nu = Eigen::Map<const Vector3d>(s.insInnovation);
    // Shows that the innovation really lies beyond 7.8 in normalised square, so the valid error
    // state checked next cannot be due to an innovation that was small enough anyway.
    EXPECT_GT(nu.dot(Si * nu), 7.8);
    EXPECT_EQ(s.insErrorStateValid, 1);
    // Entry 6 is the x velocity error. The estimate is added when fed back, as the ErrorFeedback
    // test shows, so it must be negative to pull the 1 m/s back towards zero.
    EXPECT_LT(s.insErrorState[6], -0.1);
}

struct ProfileCase {
    double profile;
    double noiseFactor;       // on the zero-velocity sigma
    bool aidsBeforeAlignment; // the stillness detector's window is the signal
};

class AidingProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(AidingProfiles, NoiseAndStillnessSource)
{
    const ProfileCase c = GetParam();
    InertialProbe probe(c.profile);
    const auto still = kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt200);

    probe.step(dt200, still);
    EXPECT_EQ(probe.sub().insUsedMode, 0.0) << "no variances yet on the first enabled step";
    EXPECT_EQ(probe.sub().insUpdatePending, 0);

    // Before the alignment (1 s) and after it (4 s).
    for (double until : {1.0, 4.0}) {
        stillUntil(probe, dt200, until);
        // Taken before the step, since the measurement noise is built from the variances left by
        // the previous step.
        const Vector9 before = probe.variances();
        probe.step(dt200, still);
        const InertialSubmodel& s = probe.sub();
        // Profiles 6 and 8 have no aiding at 1 s and are checked in full only at 4 s, while
        // profiles 0, 4 and 5 are checked in full at both times.
        const bool expectAiding = c.aidsBeforeAlignment || s.insAligned;
        ASSERT_EQ(s.insUsedMode, expectAiding ? 1.0 : 0.0) << until;
        if (!expectAiding)
            continue;
        const double expectedSignal = c.aidsBeforeAlignment ? s.stillnessDetector.windowTime : s.zuptWeight;
        EXPECT_EQ(s.stillnessSignal, expectedSignal);
        const double sigma =
            c.noiseFactor * std::max(std::sqrt(before.segment<3>(6).sum()), 0.001 / (s.stillnessSignal + 0.01) + 0.001);
        // The factor applies to sigma, so profiles 4 and 5 have 100 times the variance of the
        // others. The next entry is off the diagonal and must be zero.
        EXPECT_DOUBLE_EQ(s.insMeasurementNoise[0], sigma * sigma);
        EXPECT_EQ(s.insMeasurementNoise[1], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, AidingProfiles,
                         ::testing::Values(ProfileCase{0, 1, true}, ProfileCase{4, 10, true}, ProfileCase{5, 10, true},
                                           ProfileCase{6, 1, false}, ProfileCase{8, 1, false}));

struct GateCase {
    int motionSteps;  // of 1/256 s rotating at 1 rad/s before the stillness
    // A last step of -1 with a first step of 0 is an empty range, so no step is exempted.
    int gapFirst;     // first and last still step without zero-velocity weight (0: none)
    int gapLast;
};

class ZeroVelocityGate : public ::testing::TestWithParam<GateCase> {};

// After a short motion the weight pauses until 0.3 s have passed since the
// gate last opened a period; after a long one it continues.
TEST_P(ZeroVelocityGate, WaitsAfterAShortBreak)
{
    const GateCase c = GetParam();
    InertialProbe probe(8);
    stillUntil(probe, dtBinary, 4.0);
    ASSERT_GT(probe.sub().zuptWeight, 0.0);
    // Specific force of a level device at rest, with z down. Turning about z leaves it unchanged,
    // so the motion steps differ from rest in the gyro increments alone.
    const Vector3d down(0.0, 0.0, -kxtest::kInsGravity * dtBinary);
    for (int k = 0; k < c.motionSteps; ++k)
        probe.step(dtBinary, Vector3d(0.0, 0.0, dtBinary), down);
    // Still time first exceeds 0.02 s at step 6 (6/256 = 0.0234). The wait of 0.3 s is 76.8
    // periods, hence 77 steps: 26 of motion, 5 still and 46 waiting, so the gap covers steps 26 to
    // 71.
    for (int k = 1; k <= 150; ++k) {
        probe.step(dtBinary, Vector3d::Zero(), down);
        // 0.02 s lies between still steps 5 and 6.
        const bool expected = k >= 6 && !(k >= c.gapFirst && k <= c.gapLast);
        ASSERT_EQ(probe.sub().zuptWeight > 0.0, expected) << k;
    }
}

// Still steps 1..5 and the motion count towards 0.3 s; steps 6..25 (weight
// below 0.1 s) hold the timer; from step 26 the gate waits for the rest.
INSTANTIATE_TEST_SUITE_P(Breaks, ZeroVelocityGate,
                         ::testing::Values(GateCase{256, 0, -1}, GateCase{26, 26, 26 + (77 - 26 - 5) - 1}));

TEST(Strapdown, TurningAboutTheVerticalFollowsTheExponentialMap)
{
    InertialProbe probe(8);
    stillUntil(probe, dt200, 3.5);
    const Matrix3d start = probe.attitude();
    const double rate = 0.8;
    for (int k = 1; k <= 400; ++k) {
        probe.step(dt200, Vector3d(0.0, 0.0, rate * dt200), Vector3d(0.0, 0.0, -kxtest::kInsGravity * dt200));
        const Matrix3d C = probe.attitude();
        // The increments are in body axes, so the accumulated turn multiplies the starting
        // attitude from the right. Each step adds 0.004 rad, 1.6 rad in all.
        const Matrix3d expected = start * Eigen::AngleAxisd(rate * dt200 * k, Vector3d::UnitZ()).toRotationMatrix();
        ASSERT_LE((C - expected).cwiseAbs().maxCoeff(), 1e-9) << k;
        ASSERT_LT((C.transpose() * C - Matrix3d::Identity()).norm(), 1e-12) << k;
        ASSERT_LE(probe.velocity().norm(), 1e-9) << k;
        EXPECT_EQ(probe.sub().zuptWeight, 0.0);
    }
}

TEST(Strapdown, ConstantVerticalAccelerationIntegratesExactly)
{
    InertialProbe probe(8);
    stillUntil(probe, dt200, 3.5);
    const Vector3d p0 = probe.position();
    const Vector3d v0 = probe.velocity();
    const double a = 1.0;  // m/s^2, downwards
    for (int k = 1; k <= 400; ++k) {
        // The accelerometer senses acceleration minus gravity: for 1 m/s^2 downwards that is -8.81
        // m/s^2 on z.
        probe.step(dt200, Vector3d::Zero(), Vector3d(0.0, 0.0, (a - kxtest::kInsGravity) * dt200));
        const double t = k * dt200;
        ASSERT_NEAR(probe.velocity().z() - v0.z(), a * t, 1e-9) << k;
        // The velocity left at the start is taken out first. The tolerance demands the half-step
        // term: adding velocity * dt from the start of each step would be 5 mm short after 2 s.
        ASSERT_NEAR(probe.position().z() - p0.z() - v0.z() * t, 0.5 * a * t * t, 1e-9) << k;
        ASSERT_LE(probe.velocity().head<2>().norm(), 1e-9);
        ASSERT_NEAR(probe.outputs().insOutAcceleration[2], a, 1e-6);
    }
}

// Rest, a turn on a circle of radius 1 m at 0.8 rad/s (body z down, heading
// along the path), rest. World z up; the body starts with world x ahead.
class CircleTrajectory final : public kxtools::Trajectory {
public:
    static constexpr double start = 3.5;   // s
    static constexpr double ramp = 0.02;   // s, rate ramps at both ends
    static constexpr double turn = 5.0;    // s at full rate
    static constexpr double rate = 0.8;    // rad/s
    static constexpr double radius = 1.0;  // m
    // Ends at 8.54 s. The motion starts at 3.5 s, after the alignment at about 3 s has finished.
    static constexpr double stop = start + 2 * ramp + turn;

    kxtools::TrajectorySample at(double t) const override
    {
        double w = 0.0;
        double dw = 0.0;
        // Fills w and dw by reference, so it has to run before the velocity, acceleration and rate
        // below are formed.
        const double theta = angle(t, w, dw);
        kxtools::TrajectorySample s;
        s.position = radius * Vector3d(std::sin(theta), 1.0 - std::cos(theta), 0.0);
        s.velocity = radius * w * Vector3d(std::cos(theta), std::sin(theta), 0.0);
        // Tangential part from the rate ramp plus the centripetal part, which points at the centre
        // (0, 1, 0).
        s.acceleration = radius * dw * Vector3d(std::cos(theta), std::sin(theta), 0.0) +
                         radius * w * w * Vector3d(-std::sin(theta), std::cos(theta), 0.0);
        // Half a turn about x points body z down and leaves body x ahead. For that reason the body
        // rate below is -w although the heading angle grows about world z.
        const Eigen::Quaterniond down(Eigen::AngleAxisd(pi, Vector3d::UnitX()));
        s.attitude = Eigen::Quaterniond(Eigen::AngleAxisd(theta, Vector3d::UnitZ())) * down;
        s.angularRate = Vector3d(0.0, 0.0, -w);
        return s;
    }

private:
    // Angle, rate and rate derivative: linear ramps up and down.
    static double angle(double t, double& w, double& dw)
    {
        // The ramps run at 0.8 / 0.02 = 40 rad/s^2 and cover 0.008 rad each, so the whole motion
        // turns through 0.008 + 4.0 + 0.008 = 4.016 rad.
        const double a = rate / ramp;
        const double t1 = start + ramp;
        const double t2 = t1 + turn;
        const double t3 = t2 + ramp;
        const double upAngle = 0.5 * a * ramp * ramp;
        if (t <= start) {
            w = dw = 0.0;
            return 0.0;
        }
        if (t <= t1) {
            dw = a;
            w = a * (t - start);
            return 0.5 * a * (t - start) * (t - start);
        }
        if (t <= t2) {
            dw = 0.0;
            w = rate;
            return upAngle + rate * (t - t1);
        }
        // Limiting t to t3 freezes the angle at its final value, so position and attitude stay
        // constant once the motion has ended.
        const double u = std::min(t, t3) - t2;
        dw = t < t3 ? -a : 0.0;
        w = t < t3 ? rate - a * u : 0.0;
        return upAngle + rate * turn + rate * u - 0.5 * a * u * u;
    }
};

struct StopRun {
    std::vector<int> stopSteps;
    std::vector<Eigen::Vector3f> stopPositions;
    float distance = 0.0f;
};

// Runs the circle with an accelerometer bias (body x) and calls check(k,
// probe, truthVelocityNav) after every step.
template <typename Check>
StopRun runCircle(const Vector3d& accelBias, double seconds, Check&& check)
{
    CircleTrajectory trajectory;
    kxtools::ImuErrorSettings errors;
    errors.accelerometerBias = accelBias;
    kxtools::ImuSimulator imu(trajectory, dt200, kxtest::kInsGravity, errors, 1);
    // Turns world axes (z up) into navigation axes (z down). The x axes agree because the body
    // starts facing world x and an alignment without a field sets zero heading.
    const Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

    InertialProbe probe(8);
    StopRun run;
    // Rounded to the nearest step, since the quotient may fall just under a whole number and
    // truncation would lose the last step.
    const int steps = static_cast<int>(std::lround(seconds / dt200));
    for (int k = 1; k <= steps; ++k) {
        const kxtools::ImuSample sample = imu.sampleEndingAt(k * dt200);
        // A stop record holds the attitude from before the step that reports it, so the matrix
        // must be saved before stepping.
        Eigen::Matrix<double, 9, 1> previousAttitude;
        for (int i = 0; i < 9; ++i)
            previousAttitude[i] = probe.sub().insStepAttitude[i];
        probe.step(dt200, sample.deltaAngle, sample.deltaVelocity);
        const InertialOutputs& out = probe.outputs();
        if (out.insOutStopEvent) {
            run.stopSteps.push_back(k);
            run.stopPositions.emplace_back(out.insOutPosition[0], out.insOutPosition[1], out.insOutPosition[2]);
            EXPECT_FLOAT_EQ(out.insOutStopRecord[0], static_cast<float>(probe.sub().runTime));
            EXPECT_EQ(out.insOutStopRecord[1], 0.0f);
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(out.insOutStopRecord[13 + i], static_cast<float>(previousAttitude[i]));
        }
        check(k, probe, D * trajectory.at(k * dt200).velocity);
    }
    run.distance = probe.outputs().insOutDistance;
    return run;
}

TEST(StopEvents, OneAfterTheAlignmentAndOneAtTheStop)
{
    const int stopStep = static_cast<int>(std::ceil(CircleTrajectory::stop / dt200));
    const int turnStep = static_cast<int>(CircleTrajectory::start / dt200) + 1;
    int firstStillWeight = 0;
    const StopRun run = runCircle(Vector3d(0.05, 0.0, 0.0), CircleTrajectory::stop + 3.0,
                                  [&](int k, InertialProbe& probe, const Vector3d& truthVelocity) {
        // An ASSERT in this callback leaves only the callback; runCircle carries on with the next
        // step, so one fault may be reported many times.
        const InertialSubmodel& s = probe.sub();
        if (k > turnStep && k <= stopStep) {
            ASSERT_EQ(s.stillnessSignal, 0.0) << "never still while turning: " << k;
        }
        // Remembers the first step with a stillness signal after the stop; the second stop event
        // must fall on exactly that step.
        if (k > stopStep && firstStillWeight == 0 && s.stillnessSignal > 0.0)
            firstStillWeight = k;
        if (k >= stopStep + 100) {
            ASSERT_LT((probe.velocity() - truthVelocity).norm(), 0.01) << k;
        }
    });
    ASSERT_EQ(run.stopSteps.size(), 2u);
    EXPECT_LT(run.stopSteps[0], 700) << "just after the alignment";
    EXPECT_EQ(run.stopSteps[1], firstStillWeight);

    // Straight lines in single precision, the first from the origin.
    const Eigen::Vector3f d1 = run.stopPositions[0];
    const Eigen::Vector3f d2 = run.stopPositions[1] - run.stopPositions[0];
    // Added up in float and in the order of the stops because the comparison is exact; double
    // arithmetic or another order could differ in the last bit.
    float expected = 0.0f;
    expected += std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
    expected += std::sqrt(d2[0] * d2[0] + d2[1] * d2[1] + d2[2] * d2[2]);
    EXPECT_EQ(run.distance, expected);
    // The distance joins stop points by straight lines, so it is near the chord 2 * sin(2.008),
    // about 1.8 m, and not the 4 m arc.
    EXPECT_GT(run.distance, 0.5f);
}

TEST(StopEvents, GateRejectsALargeErrorUntilTheSignalPassesAQuarter)
{
    const int stopStep = static_cast<int>(std::ceil(CircleTrajectory::stop / dt200));
    // Covariance after the preceding step, from which the expected prediction is rebuilt with the
    // probe's own transition and process noise.
    Matrix9 previous = Matrix9::Zero();
    int rejected = 0;
    int firstAccepted = 0;
    runCircle(Vector3d(0.0, -0.5, 0.0), CircleTrajectory::stop + 1.0, [&](int k, InertialProbe& probe, const Vector3d&) {
        const InertialSubmodel& s = probe.sub();
        if (k > stopStep && s.insUsedMode == 1.0 && firstAccepted == 0) {
            // Up to a signal of 0.25 the gate decides, and the velocity error built up by the 0.5
            // m/s^2 bias must be refused. A refused measurement leaves no error estimate and no
            // change to the predicted covariance.
            if (s.stillnessSignal <= 0.25) {
                ASSERT_EQ(s.insErrorStateValid, 0) << k;
                ASSERT_EQ(probe.errorEstimate(), Vector9::Zero()) << k;
                // Sigmas of the predicted covariance, not of an earlier update.
                const Matrix9 predicted = probe.transition() * previous * probe.transition().transpose() +
                                          probe.processNoise();
                ASSERT_LE(relativeError(probe.covariance(), predicted), 1e-12) << k;
                for (int i = 0; i < 9; ++i)
                    ASSERT_FLOAT_EQ(probe.outputs().insOutSigmas[i], static_cast<float>(std::sqrt(predicted(i, i))));
                ++rejected;
            } else {
                EXPECT_EQ(s.insErrorStateValid, 1);
                firstAccepted = k;
            }
        }
        // Stored on every step, including those outside the condition above, so that the first
        // rejected step already has its true predecessor.
        previous = probe.covariance();
    });
    // Guards against a run in which the gate was hardly tested; 0.25 s is 50 periods of 5 ms.
    EXPECT_GT(rejected, 40);
    EXPECT_GT(firstAccepted, 0);
}

TEST(ErrorFeedback, AnAllNegativeEstimateIsFedBack)
{
    // Both probes go through the same steps and differ only in the error estimate set before the
    // last one, so the differences below are due to the feedback alone.
    InertialProbe fed(8);
    InertialProbe plain(8);
    stillUntil(fed, dt200, 4.0);
    stillUntil(plain, dt200, 4.0);
    Vector9 x;
    x << -1e-9, -1e-9, -1e-9, -1e-3, -1e-3, -1e-3, -2e-3, -2e-3, -2e-3;
    fed.setErrorEstimate(x);
    plain.setErrorEstimate(Vector9::Zero());
    const auto still = kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt200);
    fed.step(dt200, still);
    plain.step(dt200, still);
    const Vector3d dv = fed.velocity() - plain.velocity();
    // The velocity moves by the estimate itself, sign included. The tolerance leaves room for the
    // tiny effect of the 1e-9 rad attitude change.
    EXPECT_LE((dv - Vector3d::Constant(-2e-3)).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_GT((fed.attitude() - plain.attitude()).cwiseAbs().maxCoeff(), 1e-10);
}

} // namespace
