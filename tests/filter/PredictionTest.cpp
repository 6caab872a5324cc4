/*
 * Checks how a prediction moves a filter state and its covariance forward in time, using a toy
 * model with two positions and two velocities driven by an acceleration. A single step does both
 * at once, while the merged prediction steps the state through several measurements and then
 * propagates the covariance once over the whole interval with their weighted mean. The toy
 * prediction records its calls, and the tests compare these records and the resulting state with
 * matrices computed directly from the model.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "filter/ToyFilter.h"

namespace {

using Map = std::map<double, toy::Meas>;

toy::Meas acc(double ax, double ay) { return toy::Meas(Eigen::Vector2d(ax, ay)); }

struct PredictionFixture : testing::Test {
    PredictionFixture()
    {
        fs.time = 2.0;
        fs.state.setVec(Eigen::Vector4d(1.0, -1.0, 0.5, 0.25));
        // The values are filled in row by row and must stay symmetric, as the tests expect a
        // symmetric covariance back. The non-zero cross terms make the state parts influence each
        // other.
        P0 << 2.0, 0.1, 0.0, 0.3, 0.1, 1.0, 0.2, 0.0, 0.0, 0.2, 0.5, 0.0, 0.3, 0.0, 0.0, 0.7;
        fs.covariance = P0;
        pred.prenoiP = Eigen::MatrixXd::Identity(4, 4) * 0.01;
    }
    toy::Prediction pred;
    toy::FilterState fs;
    Eigen::Matrix4d P0;
};

TEST_F(PredictionFixture, PerformPredictionPropagatesStateAndCovariance)
{
    const double dt = 0.1;
    // The last argument selects a state-only step; false also updates the covariance and the
    // Jacobians.
    pred.performPrediction(fs, acc(1.0, 2.0), dt, false);
    EXPECT_EQ(fs.time, 2.0 + dt);
    const Eigen::Matrix4d F = toy::transition(dt);
    // The noise enters scaled by dt on both sides, so it adds 0.1² · 0.01 = 0.0001 to the
    // diagonal.
    const Eigen::Matrix4d G = dt * Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d P = F * P0 * F.transpose() + G * pred.prenoiP * G.transpose();
    EXPECT_LT((fs.covariance - P).norm(), 1e-14);
    // Symmetry is compared exactly, without a tolerance, because rounding in the matrix products
    // could otherwise leave mirrored entries slightly apart.
    EXPECT_EQ(Eigen::MatrixXd(fs.covariance), Eigen::MatrixXd(fs.covariance.transpose()));
    EXPECT_EQ(Eigen::MatrixXd(fs.predictionJacobian), Eigen::MatrixXd(F));
    // The acceleration (1, 2) over 0.1 adds 0.005 and 0.01 to the positions, and 0.1 and 0.2 to
    // the velocities.
    const Eigen::Vector4d x = F * Eigen::Vector4d(1.0, -1.0, 0.5, 0.25) +
                              Eigen::Vector4d(0.5 * dt * dt, 0.5 * dt * dt * 2.0, dt, 2.0 * dt);
    EXPECT_LT((fs.state.vec() - x).norm(), 1e-15);
}

TEST_F(PredictionFixture, StateOnlyStepLeavesCovarianceAndJacobiansBitForBit)
{
    // Values that the model would not produce, so that a write to either Jacobian shows up.
    fs.predictionJacobian.setConstant(3.0);
    fs.noiseJacobian.setConstant(-2.0);
    const Eigen::MatrixXd F = fs.predictionJacobian, G = fs.noiseJacobian;
    pred.performPrediction(fs, acc(1.0, 0.0), 0.3, true);
    // The single step has reached 2.3. These entries add one step to 2.4 and one to 2.5, which
    // makes three recorded steps in all.
    Map m{{2.4, acc(0.0, 1.0)}, {2.5, acc(1.0, 1.0)}};
    pred.predictMerged(fs, 2.5, m, true);
    EXPECT_EQ(pred.steps.size(), 3u);
    EXPECT_EQ(fs.covariance, Eigen::MatrixXd(P0));
    EXPECT_EQ(fs.predictionJacobian, F);
    EXPECT_EQ(fs.noiseJacobian, G);
    EXPECT_EQ(fs.time, 2.5);
}

TEST_F(PredictionFixture, PredictWithoutMeasurementUsesSubstitute)
{
    // With no measurement given, this acceleration must be the one recorded for the step from 2.0
    // to 2.5.
    pred.substituteAcc = Eigen::Vector2d(4.0, 4.0);
    pred.predictWithoutMeasurement(fs, 0.5, false);
    ASSERT_EQ(pred.steps.size(), 1u);
    EXPECT_EQ(pred.steps[0].acc, Eigen::Vector2d(4.0, 4.0));
    EXPECT_EQ(fs.time, 2.5);
}

TEST_F(PredictionFixture, MergedPredictionCases)
{
    const double t = fs.time;
    struct Case {
        const char* what;
        Map measurements;
        double tTarget;
        std::vector<double> steps;  // dt of every estimate step
        Eigen::Vector2d mean;       // measurement the covariance step used
        double endTime;
        // Example for the long last step: the middle of 0.04 is 0.02, and the states lie at 0,
        // 0.002, 0.004 and 0.04. The nearest is 0.004, reached after 2 steps. With a single step,
        // start and end are equally far from the middle and the start is expected.
        std::size_t linearisedAfter;  // steps taken before the Jacobians: the state nearest the middle
    };
    // A step ends at a measurement's time or at the target, whichever comes first, and uses that
    // measurement. With measurements at 0.01 and 0.02 and the target at 0.015, the steps are 0.01
    // and 0.005, and the weighted mean is (2, 1). The state is not carried beyond the newest
    // measurement. The values of 100 sit in entries that must be ignored, where they would visibly
    // spoil the mean.
    const Case cases[] = {
        {"single measurement beyond the target", {{t + 0.01, acc(1.0, 2.0)}}, t + 0.005, {0.005}, {1.0, 2.0}, t + 0.005, 0},
        {"two measurements, target between",
         {{t + 0.01, acc(1.0, 0.0)}, {t + 0.02, acc(4.0, 3.0)}},
         t + 0.015,
         {0.01, 0.005},
         // weights 0.01 and 0.005 of 0.015
         {(0.01 * 1.0 + 0.005 * 4.0) / 0.015, (0.005 * 3.0) / 0.015},
         t + 0.015,
         1},
        {"newest measurement before the target",
         {{t + 0.01, acc(1.0, 0.0)}, {t + 0.02, acc(3.0, 0.0)}},
         t + 0.5,
         {0.01, 0.01},
         {2.0, 0.0},
         t + 0.02,
         1},
        {"equal measurements", {{t + 0.01, acc(2.0, 2.0)}, {t + 0.02, acc(2.0, 2.0)}}, t + 0.02, {0.01, 0.01}, {2.0, 2.0},
         t + 0.02, 1},
        {"the first of four measurements reaches past the middle",
         {{t + 0.03, acc(1.0, 0.0)}, {t + 0.035, acc(1.0, 0.0)}, {t + 0.04, acc(1.0, 0.0)}, {t + 0.045, acc(1.0, 0.0)}},
         t + 0.045, {0.03, 0.005, 0.005, 0.005}, {1.0, 0.0}, t + 0.045, 1},
        {"a long last step: the state before it",
         {{t + 0.002, acc(1.0, 0.0)}, {t + 0.004, acc(1.0, 0.0)}, {t + 0.04, acc(1.0, 0.0)}}, t + 0.04,
         {0.002, 0.002, 0.036}, {1.0, 0.0}, t + 0.04, 2},
        {"entries at or before the state and beyond the last are ignored",
         {{t - 0.01, acc(100.0, 0.0)}, {t, acc(100.0, 0.0)}, {t + 0.01, acc(1.0, 1.0)}, {t + 0.03, acc(1.0, 1.0)},
          {t + 0.05, acc(100.0, 0.0)}},
         t + 0.02,
         {0.01, 0.01},
         {1.0, 1.0},
         t + 0.02,
         1},
    };
    for (const Case& c : cases) {
        // The recorded steps accumulate over calls, so each case needs its own prediction and
        // state.
        toy::Prediction p;
        p.prenoiP = pred.prenoiP;
        toy::FilterState s;
        s.time = t;
        s.covariance = P0;
        EXPECT_EQ(p.predictMerged(s, c.tTarget, c.measurements, false), 0) << c.what;
        EXPECT_EQ(s.time, c.endTime) << c.what;
        ASSERT_EQ(p.steps.size(), c.steps.size()) << c.what;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_NEAR(p.steps[i].dt, c.steps[i], 1e-15) << c.what;
        // However many state steps were taken, preprocessing for the covariance step happens once,
        // with the mean measurement.
        ASSERT_EQ(p.pre.size(), 1u) << c.what;
        EXPECT_LT((p.pre[0].acc - c.mean).norm(), 1e-12) << c.what;
        // one covariance step over the whole interval, its Jacobians
        // extended to second order: F + ½(F − I)² is F for this model,
        // G + ½(F − I)G moves noise from the velocity into the position
        const double dT = c.endTime - t;
        EXPECT_NEAR(p.pre[0].dt, dT, 1e-15) << c.what;
        EXPECT_EQ(p.jacobianAfterSteps, std::vector<std::size_t>{c.linearisedAfter}) << c.what;
        const Eigen::Matrix4d F = toy::transition(dT);
        const Eigen::Matrix4d G = dT * (Eigen::Matrix4d::Identity() + 0.5 * (F - Eigen::Matrix4d::Identity()));
        const Eigen::Matrix4d P = F * P0 * F.transpose() + G * Eigen::Matrix4d(p.prenoiP) * G.transpose();
        EXPECT_LT((s.covariance - P).norm(), 1e-13) << c.what;
        EXPECT_LT((s.predictionJacobian - F).norm(), 1e-15) << c.what;
    }
}

TEST_F(PredictionFixture, MergedPredictionWithNothingToDo)
{
    // No entry lies after the state's time, so the state stays where it is even though the target
    // is one second ahead.
    const Map cases[] = {{}, {{fs.time, acc(1.0, 1.0)}}, {{fs.time - 1.0, acc(1.0, 1.0)}}};
    for (const Map& m : cases) {
        const double t = fs.time;
        EXPECT_EQ(pred.predictMerged(fs, t + 1.0, m, false), 0);
        EXPECT_EQ(fs.time, t);
    }
    // The reverse situation: a later measurement exists, but the target equals the current time.
    Map later{{fs.time + 0.5, acc(1.0, 1.0)}};
    EXPECT_EQ(pred.predictMerged(fs, fs.time, later, false), 0);  // interval not positive
    EXPECT_TRUE(pred.steps.empty());
    EXPECT_EQ(fs.covariance, Eigen::MatrixXd(P0));
}

TEST(Prediction, DefaultsWarningsAndNoiseKeys)
{
    // Overrides the model functions but not the pre- and postprocessing hooks, so the base class
    // versions run and print their warnings. The Jacobian functions also have to size the matrices
    // they are given.
    struct Bare : kf::Prediction<toy::FilterState> {
        void evalPrediction(toy::State& out, const toy::State& prev, const toy::Noise&, double, bool) override
        {
            out = prev;
        }
        void jacobianPreviousState(Eigen::MatrixXd& F, const toy::State&, double, bool) override
        {
            F.setIdentity(4, 4);
        }
        void jacobianNoise(Eigen::MatrixXd& G, const toy::State&, double, bool) override { G.setZero(4, 4); }
    } bare;
    EXPECT_EQ(bare.prenoiP, Eigen::MatrixXd::Identity(4, 4) * 0.0001);
    // The registry maps addresses to keys; turning it round allows a lookup by name. The four keys
    // belong to the diagonal of the noise matrix.
    std::map<std::string, const double*> keys;
    for (const auto& [address, key] : bare.doubleRegister.entries)
        keys[key] = address;
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys.at("PredictionNoise.pos_0"), &bare.prenoiP(0, 0));
    EXPECT_EQ(keys.at("PredictionNoise.pos_1"), &bare.prenoiP(1, 1));
    EXPECT_EQ(keys.at("PredictionNoise.vel_0"), &bare.prenoiP(2, 2));
    EXPECT_EQ(keys.at("PredictionNoise.vel_1"), &bare.prenoiP(3, 3));

    toy::FilterState fs;
    testing::internal::CaptureStdout();
    bare.performPrediction(fs, toy::Meas(), 0.1, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: prediction preProcessing is not implemented!\n"
              "Warning: prediction postProcessing is not implemented!\n");
    // One flag silences both warnings; the second capture must therefore be empty.
    bare.disablePreAndPostProcessingWarning = true;
    testing::internal::CaptureStdout();
    bare.performPrediction(fs, toy::Meas(), 0.1, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
