// The inertial attitude and gravity levelling stage: levelling against its
// closed form, the U-D filter against a double-precision Kalman filter, the
// stillness detector and the restart rules on sample sequences, tilts of the
// scenario generator's truth through a complete core, and the record held
// while tracking.
#include "model/fusion/FusionSubmodel.h"
#include "model/KxCoreModel.h"
#include "support/AllocationCounter.h"
#include "support/FusionCoreDefaults.h"
#include "support/FusionSubmodelFixture.h"
#include "tools/FiducialScenario.h"
#include "tools/FusionDriver.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using R = CoreAhrsRecord;
using P = FusionParameters;
// Radians per degree, pi / 180.
constexpr double degree = 0.017453292519943295;
// Strength of gravity for the simulated forces. It is written out here rather than taken from the
// parameters, so the tests that need the stage's own constants use P::levelGravity or
// P::updateGravity explicitly.
constexpr double g = 9.80665;

Eigen::Matrix3d rx(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix();
}
Eigen::Matrix3d ry(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix();
}
Eigen::Matrix3d rz(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Specific force at rest in body axes for a body-to-reference attitude.
Eigen::Vector3d forceAtRest(const Eigen::Matrix3d& attitude, double gravity = g)
{
    // The reference z axis points down, so the force that holds a resting body up is (0, 0, -g) in
    // reference axes, and the transpose takes it into body axes. For rx(30 degrees) the result is
    // about (0, -4.903, -8.493).
    return attitude.transpose() * Eigen::Vector3d(0.0, 0.0, -gravity);
}

// Calls the levelling step alone, bypassing the rest of the stage. The force is rounded to single
// precision on the way in, and the result is read back as a column-major matrix, Eigen's default
// order. levelFailed is left in the submodel for the caller to check.
Eigen::Matrix3d levelled(FusionSubmodel& s, const Eigen::Vector3d& force)
{
    for (int i = 0; i < 3; ++i)
        s.correctedForce[i] = static_cast<float>(force[i]);
    s.levelFromGravity();
    return Eigen::Map<const Eigen::Matrix3f>(s.levelledAttitude).cast<double>();
}

TEST(InertialLevelling, RandomTiltsGiveThePitchTimesTheRoll)
{
    kxtest::InitialisedSubmodel fixture;
    std::mt19937 random(7);
    // Pitch stays 10 degrees short of the vertical, where roll and yaw turn about the same axis
    // and the roll can no longer be read from the force. Roll covers the full circle.
    std::uniform_real_distribution<double> pitch(-80 * degree, 80 * degree), roll(-M_PI, M_PI);
    double worst = 0.0;
    for (int i = 0; i < 2000; ++i) {
        // The truth carries no yaw, because gravity says nothing about it and levelling leaves it
        // at zero. With a yaw factor the comparison below could not hold.
        const Eigen::Matrix3d truth = ry(pitch(random)) * rx(roll(random));
        const Eigen::Matrix3d m = levelled(fixture.s, forceAtRest(truth, P::levelGravity));
        EXPECT_EQ(fixture.s.levelFailed, 0);
        worst = std::max(worst, (m - truth).cwiseAbs().maxCoeff());
    }
    EXPECT_LT(worst, 1e-6);
}

TEST(InertialLevelling, LevelTiltedOffMagnitudeAndVertical)
{
    struct Case {
        const char* name;
        Eigen::Vector3d force;
        Eigen::Matrix3d expected;
        int failed;
    };
    // Sine and cosine of the 30 degree case, about 0.5 and 0.866. Pitching x up by that angle
    // turns the resting force into (g s, 0, -g c), which is the (4.903, 0, -8.49) used below.
    const double s = 4.903 / static_cast<double>(P::levelGravity);
    const double c = std::sqrt(1.0 - s * s);
    Eigen::Matrix3d pitch30;
    pitch30 << c, 0, s, 0, 1, 0, -s, 0, c;
    Eigen::Matrix3d up, down;
    up << 0, 0, 1, 0, 1, 0, -1, 0, 0;   // x along +g: pitch +90 degrees, no roll
    down << 0, 0, -1, 0, 1, 0, 1, 0, 0;
    // A force 2 percent off in magnitude is refused in either direction, and the result is then
    // the identity. The 0.98 g case is tilted by 0.3 rad so that the identity cannot be mistaken
    // for a correct levelling.
    const std::vector<Case> cases = {
        {"level", {0, 0, -9.80655}, Eigen::Matrix3d::Identity(), 0},
        {"x up by 30 degrees", {4.903, 0, -8.49}, pitch30, 0},
        {"1.02 g", {0, 0, -1.02 * 9.80655}, Eigen::Matrix3d::Identity(), 1},
        {"0.98 g tilted", forceAtRest(rx(0.3), 0.98 * 9.80655), Eigen::Matrix3d::Identity(), 1},
        {"x along gravity", {9.80655, 0, 0}, up, 0},
        {"x against gravity", {-9.80655, 0, 0}, down, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new submodel for each case, so that neither the flag nor the attitude of the previous
        // case can satisfy the checks.
        kxtest::InitialisedSubmodel fixture;
        const Eigen::Matrix3d m = levelled(fixture.s, k.force);
        EXPECT_EQ(fixture.s.levelFailed, k.failed);
        // The tolerance leaves room for the rounded case values: 4.903 and 8.49 describe a tilt
        // whose sine is about 0.5001, roughly 1e-4 away from s.
        EXPECT_LT((m - k.expected).cwiseAbs().maxCoeff(), 2e-4) << m;
    }
}

// The stage fed sample by sample as the frame feeds it: increments rounded to
// single precision, ticks counted up by `step`.
struct Stage : kxtest::InitialisedSubmodel {
    // The first fed sample carries tick 501. A step of 1 means consecutive samples, and a larger
    // one makes a gap.
    std::uint32_t tick = 500;

    // Fills the inputs in place of the frame and runs the whole stage once. The angle increment
    // goes into two fields that must hold the same rounded value. The interval is not a parameter:
    // it is the fixture's dt, which a test may change between samples.
    void feed(const Eigen::Vector3d& deltaAngle, const Eigen::Vector3d& deltaVelocity, std::uint32_t step = 1)
    {
        tick += step;
        for (int i = 0; i < 3; ++i) {
            s.deltaAngleSingle[i] = static_cast<float>(deltaAngle[i]);
            s.deltaAngleCopy[i] = s.deltaAngleSingle[i];
            s.deltaVelocityCopy[i] = static_cast<float>(deltaVelocity[i]);
        }
        s.imuTickCopy = tick;
        s.runInertialStage();
    }
    // At rest in the attitude, the gyro sensing only `rate`.
    void rest(const Eigen::Matrix3d& attitude, const Eigen::Vector3d& rate = Eigen::Vector3d::Zero(),
              std::uint32_t step = 1)
    {
        // Rates and forces become increments over dt, so with dt at zero this feeds zero
        // increments whatever the attitude.
        feed(rate * dt, forceAtRest(attitude) * dt, step);
    }
    // Points into the live outputs and is not a copy: a pointer kept across further samples shows
    // the newest values. Copy a value out to compare it with a later one.
    const float* out() const { return s.ahrsOutputs; }
    Eigen::Matrix3d attitude() const { return Eigen::Map<const Eigen::Matrix3f>(s.ahrsAttitude).cast<double>(); }
};

TEST(InertialStage, FailedLevellingIsRetriedUntilItPasses)
{
    Stage stage;
    for (int i = 0; i < 3; ++i) {
        // Two percent too strong, so levelling refuses the sample. The request stays pending and
        // the attitude stays at the identity for as long as this goes on.
        stage.feed(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, -1.02 * g * stage.dt));
        EXPECT_EQ(stage.s.levelRequest, 1);
        EXPECT_EQ(stage.s.levelFailed, 1);
        EXPECT_LT((stage.attitude() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-6);
    }
    stage.rest(rx(30 * degree));
    // The sample that levels successfully still leaves the request set. It is cleared by the
    // following sample, so leaving the levelling state takes two good samples.
    EXPECT_EQ(stage.s.levelRequest, 1);
    EXPECT_EQ(stage.s.levelFailed, 0);
    EXPECT_LT((stage.attitude() - rx(30 * degree)).cwiseAbs().maxCoeff(), 1e-3);
    stage.rest(rx(30 * degree));
    EXPECT_EQ(stage.s.levelRequest, 0);

    // Tilted and 3 % off: the gravity update against the identity stand-in
    // yields a large correction and biases; the retry uses none of them.
    Stage tilted;
    tilted.feed(Eigen::Vector3d::Zero(), forceAtRest(rx(30 * degree), 1.03 * g) * tilted.dt);
    EXPECT_EQ(tilted.s.levelFailed, 1);
    // Makes sure that the failed sample really left a sizeable correction behind. Without it the
    // next checks would pass even if the retry did apply leftovers.
    ASSERT_GT(std::abs(tilted.s.attitudeCorrection[0]), 0.05f);
    tilted.rest(rx(30 * degree));
    EXPECT_EQ(tilted.s.levelFailed, 0);
    // The tolerance is far below the 0.05 rad correction left by the failed sample, so applying
    // even a small part of that correction would show here.
    EXPECT_LT((tilted.attitude() - rx(30 * degree)).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_NEAR(tilted.out()[R::ahrsEuler], 30 * degree, 1e-4);
}

// The filter alone against P <- Phi P Phi^T + Q and three sequential scalar
// updates in double precision, each with its unreduced residual.
TEST(InertialFilter, UdFactorsFollowADoublePrecisionKalmanFilter)
{
    kxtest::InitialisedSubmodel fixture;
    // The filter step is called directly, without levelling or the stillness detector. The
    // attitude, interval, increments, force, still time and request that the stage would supply
    // are therefore written by hand before each call.
    FusionSubmodel& s = fixture.s;
    using Matrix9 = Eigen::Matrix<double, 9, 9>;
    using Vector9 = Eigen::Matrix<double, 9, 1>;
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> interval(0.0005, 0.002);

    const double gravity = P::updateGravity;
    const double variance = P::gravityMeasurementVariance;
    Vector9 initial;
    // The state order is three attitude errors, three gyro biases and three accelerometer biases.
    // The attitude parameters are variances already, while the bias parameters are sigmas and are
    // squared here, in double precision.
    for (int i = 0; i < 3; ++i) {
        initial[i] = P::initialAttitudeVariance[i];
        initial[3 + i] = static_cast<double>(P::initialGyroBiasSigma) * P::initialGyroBiasSigma;
        initial[6 + i] = static_cast<double>(P::initialAccelBiasSigma) * P::initialAccelBiasSigma;
    }
    Matrix9 covariance = Matrix9::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero(), accelBias = Eigen::Vector3d::Zero();
    // Lies in a spell with gravity updates, so the restarted biases receive a correction at once
    // and a missing restart would be visible.
    constexpr int requestAt = 200;

    // The greatest magnitudes the double-precision filter reaches. They scale the bias and
    // correction tolerances at the end, which makes those relative errors.
    struct Largest {
        double gyro = 0, accel = 0, correction = 0;
    } largest;
    struct Difference {
        double gyro = 0, accel = 0, correction = 0, covariance = 0;
    } worst;
    for (int k = 0; k < 300; ++k) {
        // A random attitude, increment and interval; still and moving spells.
        const Eigen::Matrix3f m = Eigen::Quaterniond::UnitRandom().toRotationMatrix().cast<float>();
        // The attitude is replaced at each step instead of being integrated. Both filters thus
        // work from the same matrix, and attitude differences cannot build up and hide an error in
        // the filter itself.
        Eigen::Map<Eigen::Matrix3f>(s.ahrsAttitude) = m;
        s.dtFloat = static_cast<float>(interval(random));
        Eigen::Vector3f force = forceAtRest(m.cast<double>()).cast<float>();
        for (int i = 0; i < 3; ++i) {
            s.deltaAngleSingle[i] = static_cast<float>(0.003 * normal(random));
            force[i] += static_cast<float>(0.1 * normal(random));
            s.correctedForce[i] = force[i];
        }
        // Steps 100 to 149 stay below the 0.5 s that a gravity update needs, so the covariance
        // there is only propagated. The other steps run propagation and update.
        s.ahrsStillTime = (k >= 100 && k < 150) ? 0.2 : 0.6;
        s.levelRequest = k == requestAt ? 1 : 0;
        s.ahrsFilterStep();

        // The oracle: restarts on the first step (initial flags) and on the
        // request's step and the next.
        const bool restart = k == 0 || k == requestAt || k == requestAt + 1;
        if (restart)
            covariance = initial.asDiagonal();
        if (k == requestAt || k == requestAt + 1)
            gyroBias.setZero(), accelBias.setZero();
        // The oracle widens the rounded values that the filter received instead of using the
        // unrounded random ones. What remains is the error of the filter's arithmetic, not of its
        // inputs.
        const Eigen::Matrix3d md = m.cast<double>();
        const double dt = s.dtFloat;
        Matrix9 phi = Matrix9::Identity();
        // Attitude errors are in reference axes and gyro biases in body axes, so the bias passes
        // through the attitude matrix on its way into the attitude error, scaled by the interval.
        phi.block<3, 3>(0, 3) = -dt * md;
        Vector9 q;
        const Eigen::Vector3d da = Eigen::Map<const Eigen::Vector3f>(s.deltaAngleSingle).cast<double>();
        const double arw = P::angleRandomWalk, rnf = P::rotationNoiseFactor;
        const double gbrw = P::gyroBiasRandomWalk, abrw = P::accelBiasRandomWalk;
        // Attitude noise has a part that grows with time and a part that grows with the square of
        // the angle turned, so fast motion loosens the attitude even over a short interval. The
        // biases only have the time part.
        q << Eigen::Vector3d::Constant(arw * arw * dt + rnf * rnf * da.squaredNorm()),
            Eigen::Vector3d::Constant(gbrw * gbrw * dt), Eigen::Vector3d::Constant(abrw * abrw * dt);
        covariance = phi * covariance * phi.transpose() + Matrix9(q.asDiagonal());
        Vector9 x = Vector9::Zero();
        const bool update = s.ahrsStillTime >= 0.5;
        if (update) {
            // The force in reference axes plus gravity, which is zero for a body at rest with a
            // correct attitude and no bias. With z pointing down the resting force is (0, 0, -g),
            // hence the plus sign.
            const Eigen::Vector3d z = md * force.cast<double>() + Eigen::Vector3d(0, 0, gravity);
            for (int r = 0; r < 3; ++r) {
                Vector9 h = Vector9::Zero();
                // A small tilt shows in the two horizontal axes: x sees the error about y, and y
                // sees the error about x with the opposite sign. The vertical row has no attitude
                // entry, and no row touches the error about z, so gravity never observes yaw
                // directly.
                if (r == 0)
                    h[1] = gravity;
                if (r == 1)
                    h[0] = -gravity;
                // The accelerometer bias is a body-axis state, so reference axis r sees it through
                // row r of the attitude.
                h.tail<3>() = md.row(r).transpose();
                const Vector9 ph = covariance * h;
                const Vector9 gain = ph / (h.dot(ph) + variance);
                // The state sums the gains times z[r] as first computed. Subtracting what the
                // earlier axes already explained, h.dot(x), would give different biases and
                // corrections from the ones compared below.
                x += gain * z[r];
                covariance -= gain * ph.transpose();
            }
        }
        gyroBias += x.segment<3>(3);
        accelBias += x.tail<3>();
        // The attitude states are in reference axes but the submodel stores its correction in body
        // axes, hence the transpose. Without an update the correction has to be zero, not the one
        // from the step before.
        const Eigen::Vector3d correction = update ? Eigen::Vector3d(md.transpose() * x.head<3>()) : Eigen::Vector3d::Zero();

        const Eigen::Map<const Eigen::Matrix<float, 9, 9>> u(s.ahrsU);
        const Eigen::Map<const Eigen::Matrix<float, 9, 1>> d(s.ahrsD);
        // The filter stores the covariance as factors, so it is rebuilt as U D U^T for the
        // comparison.
        const Matrix9 ud = (u * d.asDiagonal() * u.transpose()).cast<double>();
        // Differences are divided by the two standard deviations, as in a correlation. The tiny
        // bias variances thus count as much as the attitude variances, and an element near zero
        // does not blow up the ratio.
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                worst.covariance = std::max(worst.covariance, std::abs(ud(i, j) - covariance(i, j)) /
                                                                  std::sqrt(covariance(i, i) * covariance(j, j)));
        const auto diff = [](const float* a, const Eigen::Vector3d& b) {
            return (Eigen::Map<const Eigen::Vector3f>(a).cast<double>() - b).cwiseAbs().maxCoeff();
        };
        worst.gyro = std::max(worst.gyro, diff(s.ahrsGyroBias, gyroBias));
        worst.accel = std::max(worst.accel, diff(s.ahrsAccelBias, accelBias));
        worst.correction = std::max(worst.correction, diff(s.attitudeCorrection, correction));
        largest.gyro = std::max(largest.gyro, gyroBias.cwiseAbs().maxCoeff());
        largest.accel = std::max(largest.accel, accelBias.cwiseAbs().maxCoeff());
        largest.correction = std::max(largest.correction, correction.cwiseAbs().maxCoeff());
        // After the second restart the gyro bias must equal this step's correction alone. The
        // correction made on the request's own step has to be gone.
        if (k == requestAt + 1) {
            EXPECT_LT(diff(s.ahrsGyroBias, x.segment<3>(3)), 1e-4 * largest.gyro) << "restarted from 0";
        }
    }
    EXPECT_LT(worst.covariance, 1e-4);
    EXPECT_LT(worst.gyro, 1e-4 * largest.gyro);
    EXPECT_LT(worst.accel, 1e-4 * largest.accel);
    EXPECT_LT(worst.correction, 1e-4 * largest.correction);
    EXPECT_GT(largest.gyro, 0.0);
}

// Stillness on sample sequences after a quiet second at rest: index of the
// sample that breaks stillness (-1 for none). Rate sigma 0.02 rad/s, force
// sigma 0.2 m/s^2.
TEST(InertialStillness, JoltsAndScores)
{
    struct Case {
        const char* name;
        std::vector<double> rate;   // x rate of each sample, rad/s
        std::vector<double> force;  // extra x force of each sample, m/s^2 (0 when shorter)
        int breaksAt;
    };
    // In sigmas, 0.2 rad/s is 10, 0.1 rad/s is 5, 0.079 rad/s is 3.95 and 1.7 m/s^2 is 8.5. Quiet
    // samples work against the jolts: in the sixth case the fourth jolt is sample 4, but the break
    // comes one jolt later, at sample 5.
    const std::vector<Case> cases = {
        {"one rate sample beyond 8 sigma", {0.2}, {}, 0},
        {"one force sample beyond 8 sigma", {0.0}, {1.7}, 0},
        {"three 5-sigma jolts", {0.1, 0.1, 0.1}, {}, -1},
        {"four 5-sigma jolts in a row", {0.1, 0.1, 0.1, 0.1}, {}, 3},
        {"four, two quiet samples between", {0.1, 0, 0, 0.1, 0, 0, 0.1, 0, 0, 0.1}, {}, -1},
        {"five, one quiet sample after two", {0.1, 0.1, 0, 0.1, 0.1, 0.1}, {}, 5},
        {"just below 4 sigma", {0.079, 0.079, 0.079, 0.079, 0.079}, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        for (int i = 0; i < 1000; ++i)
            stage.rest(Eigen::Matrix3d::Identity());
        // The strict comparison holds because 0.001 in single precision is slightly more than a
        // millisecond, so a thousand samples add up to just over 1 s.
        ASSERT_GT(stage.s.ahrsStillTime, 1.0);
        int breaksAt = -1;
        // The rate list sets the number of samples, which is why the pure force case still carries
        // a rate of zero. Samples beyond the end of the force list get no extra force.
        for (std::size_t i = 0; i < c.rate.size(); ++i) {
            Eigen::Vector3d force = forceAtRest(Eigen::Matrix3d::Identity());
            if (i < c.force.size())
                force.x() += c.force[i];
            stage.feed(Eigen::Vector3d(c.rate[i], 0, 0) * stage.dt, force * stage.dt);
            // A still sample adds a positive interval, so exactly zero marks a reset on this
            // sample. Only the first one is recorded, because later jolts may reset the time
            // again.
            if (stage.s.ahrsStillTime == 0.0 && breaksAt < 0)
                breaksAt = static_cast<int>(i);
        }
        EXPECT_EQ(breaksAt, c.breaksAt);
    }
}

TEST(InertialStillness, NoGravityUpdateForHalfASecondAfterAJolt)
{
    Stage stage;
    for (int i = 0; i < 1000; ++i)
        stage.rest(Eigen::Matrix3d::Identity());
    // The uncertainty serves as the sign of a gravity update: it grows while the stage runs on the
    // gyro and shrinks when gravity is used. The first decrease therefore dates the first update
    // after the jolt.
    float sigma = stage.out()[R::ahrsSigma];
    stage.rest(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.2, 0, 0));
    EXPECT_EQ(stage.s.ahrsStillTime, 0.0);
    int firstShrink = -1;
    for (int i = 1; i <= 600 && firstShrink < 0; ++i) {
        const float before = sigma;
        stage.rest(Eigen::Matrix3d::Identity());
        sigma = stage.out()[R::ahrsSigma];
        if (sigma < before)
            firstShrink = i;
    }
    // 500 still samples of 1 ms (in single precision a little more) reach 0.5 s.
    EXPECT_EQ(firstShrink, 500);
}

TEST(InertialStillness, ReferencesTakeTheMeansAfterTenStillSamples)
{
    Stage stage;
    for (int i = 0; i < 100; ++i)
        stage.rest(Eigen::Matrix3d::Identity());
    stage.rest(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.3, 0, 0));  // restarts the averages
    const double reference = stage.s.ahrsRefRate[0];
    for (int i = 0; i < 20; ++i) {
        // Read before the sample is fed, because the expectations depend on how many still samples
        // the averages already held.
        const double countBefore = stage.s.ahrsStillCount;
        // The alternating rates, at most 1.5 sigma, do not end the stillness but keep the mean
        // changing. A reference copied once, when the count was 10, can thus be told from one that
        // follows the mean.
        stage.rest(Eigen::Matrix3d::Identity(), Eigen::Vector3d(i % 2 == 0 ? 0.03 : -0.01, 0, 0));
        if (countBefore < 10)
            EXPECT_EQ(stage.s.ahrsRefRate[0], reference) << i;
        else if (countBefore == 10)
            EXPECT_EQ(stage.s.ahrsRefRate[0], stage.s.ahrsMeanRate[0]) << i;
        else
            EXPECT_NE(stage.s.ahrsRefRate[0], stage.s.ahrsMeanRate[0]) << i;
    }
}

TEST(InertialStage, ZeroIntervalAndZeroIncrement)
{
    Stage stage;
    const Eigen::Vector3d da(2e-5, -1e-5, 3e-5);
    stage.dt = 0.0;
    stage.feed(da, Eigen::Vector3d(0, 0, -0.01));
    // Rates over 1e-4 s; no force, so levelling fails.
    EXPECT_EQ(stage.s.ahrsMeanRate[0], static_cast<double>(static_cast<float>(da[0])) / 1e-4);
    EXPECT_EQ(stage.s.ahrsMeanAccel[2], static_cast<double>(-0.01f) / 1e-4);
    EXPECT_EQ(stage.s.levelFailed, 1);
    stage.dt = 0.001;
    stage.rest(ry(0.4) * rx(-0.7));
    // Establishes a force that is not zero, so that the zeros expected after the next sample prove
    // a clearing and not an initial value.
    EXPECT_NE(stage.s.specificForce[2], 0.0f);
    stage.dt = 0.0;
    stage.rest(ry(0.4) * rx(-0.7));
    EXPECT_EQ(stage.s.specificForce[0], 0.0f);
    EXPECT_EQ(stage.s.specificForce[2], 0.0f);
    EXPECT_EQ(stage.out()[R::ahrsDt], 0.0f);

    // No increment, bias or correction: the attitude is not touched.
    stage.dt = 0.001;
    // Enough samples to complete the levelling left pending above. Otherwise the attitude would be
    // levelled anew in the checked step instead of carried forward.
    for (int i = 0; i < 5; ++i)
        stage.rest(ry(0.4) * rx(-0.7));
    // Even at rest the filter may leave tiny biases and corrections, and these would turn the
    // attitude. Clearing them by hand makes the next step's total rotation exactly zero.
    std::fill_n(stage.s.ahrsGyroBias, 3, 0.0f);
    std::fill_n(stage.s.attitudeCorrection, 3, 0.0f);
    float before[9];
    std::copy_n(stage.s.ahrsAttitude, 9, before);
    stage.feed(Eigen::Vector3d::Zero(), forceAtRest(ry(0.4) * rx(-0.7)) * stage.dt);
    // Compared bit by bit, because a multiplication by a near-identity rotation or a
    // renormalisation could change the last digits without any visible tilt.
    EXPECT_EQ(std::memcmp(before, stage.s.ahrsAttitude, sizeof before), 0);
}

// A tick gap of 3 re-levels and restarts biases and covariance on its step
// and the next; the covariance then matches a fresh stage's.
TEST(InertialStage, TickGapRelevelsAndRestarts)
{
    const Eigen::Matrix3d tilt = rx(0.2);
    const Eigen::Vector3d gyroBias(3e-4, -2e-4, 0.0);
    // Along the force, so that both stages level to the same attitude.
    const Eigen::Vector3d forceBias = 0.005 * forceAtRest(tilt);
    auto sample = [&](Stage& stage, std::uint32_t step) {
        stage.feed(gyroBias * stage.dt, (forceAtRest(tilt) + forceBias) * stage.dt, step);
    };
    Stage running, fresh;
    for (int i = 0; i < 3000; ++i)
        sample(running, 1);
    const float* out = running.out();
    // The running stage must have learned clear biases before the gap, or the restart checks below
    // would have nothing to detect.
    ASSERT_GT(std::abs(out[R::ahrsAccelBias + 2]), 0.02f);
    ASSERT_GT(std::abs(out[R::ahrsGyroBias]), 1e-4f);
    // Copied by value, since out keeps pointing at outputs that the following samples overwrite.
    const float settledSigma = out[R::ahrsSigma];

    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        // Only the first of the three samples has the gap. The fresh stage starts in the same
        // pass, so its initial restart lines up step for step with the one the gap causes.
        sample(running, step == 0 ? 3 : 1);
        sample(fresh, 1);
        EXPECT_EQ(running.s.levelRequest, step == 0 ? 1 : 0);
        const float* p = fresh.out() + R::ahrsCovariance;
        // The covariance is stored column by column, so p[10 * i] is the i-th diagonal element.
        // The tolerance is relative to the two standard deviations.
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                EXPECT_NEAR(out[R::ahrsCovariance + i + 9 * j], p[i + 9 * j], 1e-4 * std::sqrt(p[10 * i] * p[10 * j]))
                    << i << ", " << j;
        // On both restart steps the biases begin at zero, so they hold a single correction. From
        // the third step on they accumulate again and the limits no longer apply.
        if (step < 2) {
            // Only this step's correction.
            EXPECT_LT(std::abs(out[R::ahrsGyroBias]), 1e-5f);
            EXPECT_LT(std::abs(out[R::ahrsAccelBias + 2]), 0.01f);
        }
    }
    // Tilt and horizontal accelerometer bias share the settled uncertainty.
    EXPECT_GT(out[R::ahrsSigma], 3 * settledSigma);
    EXPECT_LT((running.attitude() - tilt).cwiseAbs().maxCoeff(), 0.01);
}

// ---- Through a complete core, stepped per IMU sample with no fiducial in
// view: state 1 throughout.

double wrap(double a)
{
    // Brings a difference of angles into -pi to pi, so that two nearby angles on either side of
    // the half turn compare as close: 3.1 - (-3.1) = 6.2 becomes about -0.083.
    return std::remainder(a, 2.0 * M_PI);
}

// Errors of the record against the truth. A small tilt error e (a rotation
// about a horizontal axis) moves the pitch by up to |e| and the roll by up to
// |e| / cos(pitch): the roll error is taken times cos(pitch).
struct TruthRun {
    double largestTilt = 0.0;      // angle between true and estimated down, after settleS
    double largestEuler = 0.0;     // of the roll (times cos pitch) and pitch errors, after settleS
    double largestYawDrift = 0.0;  // of R[2] against the truth's yaw change
    double largestRate = 0.0;      // rad/s of the truth
    double largestPitch = 0.0;
    bool alwaysSearching = true;

    // Replays one scenario through a new core and keeps the largest errors. The maxima are never
    // reset here, so a second run in the same object would include the first; use a fresh TruthRun
    // instead.
    void run(const kxtools::ScenarioSettings& settings, double settleS)
    {
        kxtools::ScenarioGenerator generator(settings);
        KxCoreModel core(0, 1.0 / settings.imuRateHz, generator.calibration(), "/nonexistent",
                         kxtest::defaultFusionSettings());
        kxtools::ScenarioStep step;
        CoreAhrsRecord record;
        CoreStateBlock block;
        double yawOffset = 0.0;
        for (std::size_t n = 0; generator.next(step); ++n) {
            kxtools::driveFusionCore(core, step.imu, nullptr, record, block);
            alwaysSearching = alwaysSearching && block.values[CoreStateBlock::trackingState] <= 1.0;
            const Eigen::Matrix3d& a = step.truth.attitude;
            // For an attitude built as yaw times pitch times roll, the bottom row is (-sin pitch,
            // cos pitch sin roll, cos pitch cos roll), and the first column yields the yaw.
            const double roll = std::atan2(a(2, 1), a(2, 2));
            const double pitch = std::asin(-a(2, 0));
            const double yaw = std::atan2(a(1, 0), a(0, 0));
            const float* r = record.values;
            // The stage starts with a yaw of its own, unrelated to the true heading. The
            // difference on the first step is taken as a constant offset, and any later departure
            // from it is drift.
            if (n == 0)
                yawOffset = wrap(r[2] - yaw);
            largestRate = std::max(largestRate, step.deltaAngle.norm() * settings.imuRateHz);
            largestPitch = std::max(largestPitch, std::abs(pitch));
            if (step.truth.timeS >= settleS) {
                const Eigen::Matrix3d m = Eigen::Map<const Eigen::Matrix3f>(r + R::ahrsAttitude).cast<double>();
                // The third row of a body-to-reference matrix is the reference down axis seen from
                // the body. Comparing these rows leaves yaw out of the tilt error.
                const Eigen::Vector3d down = a.row(2).transpose(), estimated = m.row(2).transpose();
                // The angle comes from both cross and dot product, because an arc cosine loses its
                // precision near 1, just where these small errors lie.
                largestTilt = std::max(largestTilt, std::atan2(down.cross(estimated).norm(), down.dot(estimated)));
                largestEuler = std::max({largestEuler, std::abs(wrap(r[0] - roll)) * std::cos(pitch),
                                         std::abs(r[1] - pitch)});
            }
            largestYawDrift = std::max(largestYawDrift, std::abs(wrap(r[2] - yaw - yawOffset)));
        }
    }
};

kxtools::ScenarioSettings atRest(double roll, double pitch, double yaw, double durationS)
{
    kxtools::ScenarioSettings s;
    s.durationS = durationS;
    // The rest outlasts the run by a second, so no motion begins before the end. A caller that
    // wants motion shortens it afterwards.
    s.trajectory.restS = durationS + 1.0;
    s.startAttitude = rz(yaw) * ry(pitch) * rx(roll);
    return s;
}

const Eigen::Vector3d imuAccelBias(0.02, -0.015, 0.01);

// Modifies the settings in place, so a noise-free run has to come before this call or start from
// new settings.
void addImuErrors(kxtools::ScenarioSettings& s)
{
    s.quantised = true;
    s.increments = kxtools::IncrementModel::physical;
    s.imuErrors.accelerometerNoiseDensity = 2e-3;
    s.imuErrors.gyroscopeNoiseDensity = 2e-4;
    s.imuErrors.accelerometerBias = imuAccelBias;
    s.imuErrors.gyroscopeBias = Eigen::Vector3d(5e-5, -4e-5, 3e-5);
}

TEST(InertialTruth, RestAtTiltsNoiseFreeAndWithImuErrors)
{
    const double tilts[][3] = {{0, 0, 0}, {60, 0, 120}, {-35, 50, -70}, {170, -60, 10}, {-10, 45, 200}};
    for (const auto& t : tilts) {
        SCOPED_TRACE(testing::Message() << "roll " << t[0] << " pitch " << t[1] << " yaw " << t[2]);
        kxtools::ScenarioSettings s = atRest(t[0] * degree, t[1] * degree, t[2] * degree, 10.0);
        TruthRun clean;
        // No settling time: without sensor errors the very first levelled sample already has to
        // match the truth.
        clean.run(s, 0.0);
        EXPECT_TRUE(clean.alwaysSearching);
        EXPECT_LT(clean.largestEuler, 2e-4);
        EXPECT_LT(clean.largestYawDrift, 1e-4);

        addImuErrors(s);
        TruthRun noisy;
        noisy.run(s, 1.0);
        // Tilt and horizontal accelerometer bias cannot be told apart at rest.
        const Eigen::Matrix3d a = rz(t[2] * degree) * ry(t[1] * degree) * rx(t[0] * degree);
        const Eigen::Vector3d down = a.row(2).transpose();
        // Only the bias component perpendicular to down tilts the measured gravity. In the level
        // case that is 0.025 m/s^2, which gives 0.0025 rad, and the added 0.05 degrees of margin
        // bring the bound to about 0.0034 rad.
        const double bound = (imuAccelBias - imuAccelBias.dot(down) * down).norm() / g + 0.05 * degree;
        EXPECT_LT(noisy.largestTilt, bound);
        EXPECT_LT(noisy.largestEuler, bound);
        std::printf("rest %g %g %g: noise-free %.2e rad; with IMU errors tilt %.2e, roll/pitch %.2e rad (bound "
                    "%.2e)\n",
                    t[0], t[1], t[2], clean.largestEuler, noisy.largestTilt, noisy.largestEuler, bound);
    }
}

// Ten seconds at rest, then 20 s of the generator's motion; the stage runs on
// the gyro alone unless it judges the tracker still.
kxtools::ScenarioSettings moving(double rampS)
{
    kxtools::ScenarioSettings s = atRest(20 * degree, -15 * degree, 40 * degree, 30.0);
    // atRest set a rest longer than the whole run, so it has to be shortened here for any motion
    // to take place.
    s.trajectory.restS = 10.0;
    s.trajectory.rampS = rampS;
    s.trajectory.attitudeAmplitudeRad = 0.35;
    return s;
}

TEST(InertialTruth, MotionOnTheGyroAlone)
{
    // A brisk start: stillness ends within a few samples.
    kxtools::ScenarioSettings s = moving(0.05);
    TruthRun clean;
    clean.run(s, 0.0);
    EXPECT_TRUE(clean.alwaysSearching);
    // Confirms that the scenario really moved briskly. A run that stayed at rest would meet the
    // error limits without testing the gyro integration.
    EXPECT_GT(clean.largestRate, 1.5);
    EXPECT_LT(clean.largestYawDrift, 1e-3);
    EXPECT_LT(clean.largestEuler, 1e-3);
    addImuErrors(s);
    TruthRun noisy;
    noisy.run(s, 1.0);
    EXPECT_LT(noisy.largestEuler, 1.0 * degree);
    std::printf("brisk start: largest rate %.2f rad/s, pitch %.1f deg; roll/pitch error noise-free %.2e rad, with "
                "IMU errors %.3f deg; yaw drift noise-free %.2e rad\n",
                clean.largestRate, clean.largestPitch / degree, clean.largestEuler, noisy.largestEuler / degree,
                clean.largestYawDrift);

    // The generator's gentle one-second blend into motion: the detector
    // still takes the first fraction of a second for rest, and the gravity
    // updates of that spell leave a gyro bias error behind.
    s = moving(1.0);
    clean = TruthRun{};
    clean.run(s, 0.0);
    EXPECT_LT(clean.largestEuler, 1.0 * degree);
    addImuErrors(s);
    noisy = TruthRun{};
    noisy.run(s, 1.0);
    EXPECT_LT(noisy.largestEuler, 1.0 * degree);
    std::printf("gentle start: roll/pitch error noise-free %.2e rad, with IMU errors %.3f deg; yaw drift noise-free "
                "%.2e rad\n",
                clean.largestEuler, noisy.largestEuler / degree, clean.largestYawDrift);
}

// ---- Freeze and resume with injected measurement outcomes.

struct Script {
    std::vector<MeasurementOutcome> outcomes;  // from step `from` on
    std::size_t from = 0;
    std::size_t step = 0;
};

// Runs as the submodel's measurement hook and replaces the outcome during the scripted window.
// Before and after the window the outcome is left alone. The context must point to a Script that
// outlives the core's steps.
void inject(FusionSubmodel& submodel, void* context)
{
    auto& script = *static_cast<Script*>(context);
    // Counts calls, not samples. The script lines up with the loop index below because the hook is
    // called once per driven sample.
    const std::size_t k = script.step++;
    if (k >= script.from && k - script.from < script.outcomes.size())
        submodel.outcome = script.outcomes[k - script.from];
}

TEST(InertialStage, RecordHeldWhileTrackingAndRelevelledOnReturn)
{
    kxtools::ScenarioSettings settings = atRest(0.3, -0.2, 1.0, 1.0);
    kxtools::ScenarioGenerator generator(settings);
    KxCoreModel core(0, 0.001, generator.calibration(), "/nonexistent", kxtest::defaultFusionSettings());
    FusionSubmodel& sub = core.model.fusionSubmodel();
    constexpr MeasurementOutcome none{0, 0, 1, 0, 0.0};
    constexpr MeasurementOutcome fix{0, 0, 1, 0, 1.0};
    constexpr MeasurementOutcome reject{0, 1, 1, 0, 0.0};
    // Covers steps 600 to 605. The fix at 600 starts tracking, the two steps without a result keep
    // it, the rejection at 603 is tolerated and the second in a row at 604 ends it.
    Script script{{fix, none, none, reject, reject, none}, 600};
    sub.measurementHook = inject;
    sub.measurementHookContext = &script;

    kxtools::ScenarioStep step;
    CoreAhrsRecord record, lastSearching;
    CoreStateBlock block;
    std::vector<double> states;
    for (std::size_t n = 0; n < 612 && generator.next(step); ++n) {
        // A little rotation so that the record would change if written.
        step.imu.deltaAngle[0] += 1e-5f;
        kxtools::driveFusionCore(core, step.imu, nullptr, record, block);
        const double state = block.values[CoreStateBlock::trackingState];
        states.push_back(state);
        // The limit on n keeps the last record from before the fix. Without it, records written
        // after the return would replace the one that the held record is compared with.
        if (state <= 1.0 && n < 600) {
            lastSearching = record;
        } else if (state == 2.0) {
            EXPECT_EQ(std::memcmp(&record, &lastSearching, sizeof record), 0) << n;
            // Holding applies to the published record. The working force and the accelerometer
            // bias are cleared during tracking, so the return cannot pick up stale values.
            EXPECT_EQ(sub.specificForce[2], 0.0f);
            EXPECT_EQ(sub.ahrsAccelBias[2], 0.0f);
        }
        if (n == 604) {
            // Back in 1: the stage levels again and restarts its biases.
            EXPECT_EQ(state, 1.0);
            EXPECT_EQ(sub.levelRequest, 1);
            EXPECT_NE(std::memcmp(&record, &lastSearching, sizeof record), 0);
            EXPECT_LT(std::abs(record.values[R::ahrsGyroBias]), 1e-6f);
            EXPECT_NEAR(record.values[R::ahrsEuler], 0.3, 1e-3);
            EXPECT_NEAR(record.values[R::ahrsEuler + 2], 0.0, 1e-3);  // levelling sets no yaw
        }
    }
    // Seven states, steps 599 to 605, because the end of the range is exclusive. They show the
    // change into tracking on the step of the fix and the change back on the second rejection.
    EXPECT_EQ(std::vector<double>(states.begin() + 599, states.begin() + 606),
              (std::vector<double>{1, 2, 2, 2, 2, 1, 1}));
}

TEST(InertialStage, NoHeapUseWithEnhancement)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    const FusionCoreSettings settings = kxtest::defaultFusionSettings(true, 1.0);
    kxtools::ScenarioSettings scenario = atRest(0.1, 0.2, 0.3, 3.0);
    // Half a second of rest followed by motion takes the run through both the still and the moving
    // behaviour.
    scenario.trajectory.restS = 0.5;
    kxtools::ScenarioGenerator generator(scenario);
    // The scenario is generated in full beforehand, so that allocations by the generator do not
    // fall into the counted section.
    std::vector<kxtools::ScenarioStep> steps;
    kxtools::ScenarioStep step;
    while (generator.next(step))
        steps.push_back(step);
    KxCoreModel core(0, 0.001, generator.calibration(), "/nonexistent", settings);
    CoreAhrsRecord record;
    CoreStateBlock block;
    // Created after the core and the outputs, so that allocations made while setting them up are
    // not counted, and only the stepping is.
    kxtest::AllocationCounter counter;
    for (const auto& s : steps)
        kxtools::driveFusionCore(core, s.imu, nullptr, record, block);
    EXPECT_EQ(counter.count(), 0);
    // Shows that the stage did run and write its interval; a record left at zero would make the
    // allocation result meaningless.
    EXPECT_NE(record.values[R::ahrsDt], 0.0f);
}

} // namespace
