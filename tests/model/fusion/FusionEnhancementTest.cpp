// The enhancement stage on hand-set inputs: when it runs, the attitude pull
// and its rate gain, the position dead band and its gains, a pose fix, the
// states that hold the position, and orthonormality over a long run.
#include "support/FusionSubmodelFixture.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using Matrix = Eigen::Map<Eigen::Matrix3d>;

// Enhancement with dead band b, tracking state, attitude A and its inputs;
// stepInterval 0 unless a test propagates.
struct Stage {
    kxtest::InitialisedSubmodel m;
    FusionSubmodel& s = m.s;

    explicit Stage(double band = 1.0, double state = 3.0)
    {
        s.settings.enhancement = band;
        s.settings.enhancementEnabled = band >= 1.0 ? 1.0 : 0.0;
        s.machine.trackingState = state;
        s.stepInterval = 0.0;
    }
    Matrix smoothed() { return Matrix(s.smoothedAttitude); }
    void setAttitude(const Eigen::Matrix3d& a) { Matrix(s.attitudeMatrix) = a; }
    void setPosition(double x, double y, double z)
    {
        s.outputPosition[0] = x;
        s.outputPosition[1] = y;
        s.outputPosition[2] = z;
    }
    double error()
    {
        return Eigen::AngleAxisd(smoothed() * Matrix(s.attitudeMatrix).transpose()).angle();
    }
};

Eigen::Matrix3d turn(double angle, const Eigen::Vector3d& axis)
{
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

TEST(Enhancement, RunsOnlyFromADeadBandOfOne)
{
    Stage stage(0.5);
    stage.setAttitude(turn(0.1, Eigen::Vector3d::UnitZ()));
    stage.setPosition(5, 0, 0);
    stage.s.enhancementStage();
    EXPECT_EQ(stage.smoothed(), Eigen::Matrix3d::Identity());
    EXPECT_EQ(Matrix(stage.s.enhancedAttitude), Eigen::Matrix3d::Zero());
    EXPECT_EQ(stage.s.smoothedPosition[0], 0.0);
}

// The small-angle error shrinks by 1 - g per step, g = 0.05 below the knee
// and 0.05 + 0.05 (|w| - 0.02) above it; rates below 0.02 do not rotate.
TEST(Enhancement, AttitudePullAndItsRateGain)
{
    struct Case {
        Eigen::Vector3d rate;
        double interval;
        double expectedRatio;
    };
    const Case cases[] = {
        {{0.01, -0.015, 0.0}, 0.001, 0.95},           // at rest: dead-banded rate, no rotation
        {{1.0, 0.0, 0.0}, 0.0, 1.0 - 0.099},          // 1 rad/s: gain 0.099
        {{0.0, 30.0, 0.0}, 0.0, 1.0 - 0.85},          // the rate term stops at 0.8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate.transpose());
        Stage stage;
        stage.s.stepInterval = c.interval;
        Eigen::Map<Eigen::Vector3d>(stage.s.angularRate) = c.rate;
        stage.setAttitude(turn(1e-4, Eigen::Vector3d(1, 2, 3)));
        double before = stage.error();
        for (int k = 0; k < 3; ++k) {
            stage.s.enhancementStage();
            const double now = stage.error();
            EXPECT_NEAR(now / before, c.expectedRatio, 1e-3) << k;
            before = now;
        }
        EXPECT_EQ(Matrix(stage.s.enhancedAttitude), stage.smoothed());
    }
}

// Only the part of each axis's difference beyond +-b moves the position,
// with gain k = base + distance and speed terms, or 1 at a fix.
TEST(Enhancement, PositionDeadBandAndGains)
{
    struct Case {
        double difference;   // metres along x, dead band 1
        double speed;        // m/s along y
        bool fix;
        double expectedMove;
    };
    const Case cases[] = {
        {0.8, 0.0, false, 0.0},
        {-0.8, 0.0, true, 0.0},
        {1.5, 0.0, false, 0.5 * (0.05 + 0.1 * (1.5 - 1.0))},
        {1.5, 0.0, true, 0.5},
        {-3.0, 0.0, false, -2.0 * (0.05 + 0.1 * 2.0)},
        {1.5, 0.52, false, 0.5 * (0.05 + 0.1 * std::hypot(1.5, 0.0) - 0.1 + 0.1 * 0.5)},
        {30.0, 20.0, false, 29.0 * 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.difference);
        Stage stage;
        stage.s.poseFixValid = c.fix ? 1.0 : 0.0;
        stage.setPosition(c.difference, 0.0, 1.0);
        stage.s.outputVelocity[1] = c.speed;
        stage.s.enhancementStage();
        EXPECT_NEAR(stage.s.smoothedPosition[0], c.expectedMove, 1e-12);
        EXPECT_EQ(stage.s.smoothedPosition[2], 1.0);
        EXPECT_EQ(stage.s.enhancedPosition[0], stage.s.smoothedPosition[0]);
    }
}

TEST(Enhancement, FixSnapsTheAttitude)
{
    Stage stage;
    const Eigen::Matrix3d a = turn(0.7, Eigen::Vector3d(1, -1, 2));
    stage.setAttitude(a);
    stage.s.poseFixValid = 1.0;
    stage.s.enhancementStage();
    EXPECT_LT((stage.smoothed() - a).cwiseAbs().maxCoeff(), 1e-12);
}

// States other than 2 and 3 smooth the attitude but hold the position; in 2
// and 3 the dead-banded velocity integrates by the trapezoid.
TEST(Enhancement, PositionHeldOutsideAcquiringAndTracking)
{
    for (double state : {0.0, 1.0, 2.0, 3.0, 4.0}) {
        SCOPED_TRACE(state);
        Stage stage(1.0, state);
        stage.s.stepInterval = 0.01;
        stage.s.outputVelocity[0] = 1.0;
        stage.s.outputVelocity[1] = 0.01;   // inside the velocity dead band
        stage.setPosition(0.0, 0.0, 1.0);
        stage.s.enhancementStage();
        stage.s.enhancementStage();
        const bool moves = state == 2.0 || state == 3.0;
        // First step: half the velocity (previous 0), second: all of it.
        EXPECT_NEAR(stage.s.enhancedPosition[0], moves ? 0.015 : 0.0, 1e-12);
        EXPECT_EQ(stage.s.enhancedPosition[1], 0.0);
        EXPECT_EQ(stage.s.enhancedPosition[2], moves ? 1.0 : 0.0);
    }
}

TEST(Enhancement, StaysOrthonormalOverManySteps)
{
    Stage stage;
    stage.s.stepInterval = 0.001;
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
    double worst = 0.0;
    for (int k = 0; k < 100000; ++k) {
        const Eigen::Vector3d rate(2.0 * normal(random), 2.0 * normal(random), 2.0 * normal(random));
        Eigen::Map<Eigen::Vector3d>(stage.s.angularRate) = rate;
        a = a * turn(rate.norm() * 0.001, rate) * turn(1e-3 * std::abs(normal(random)), Eigen::Vector3d(1, 0, 0));
        stage.setAttitude(a);
        stage.s.poseFixValid = k % 5000 == 0 ? 1.0 : 0.0;
        stage.s.enhancementStage();
        worst = std::max(worst, (stage.smoothed().transpose() * stage.smoothed() - Eigen::Matrix3d::Identity()).norm());
    }
    EXPECT_LT(worst, 1e-9);
    EXPECT_LT(stage.error(), 0.05);
}

} // namespace
