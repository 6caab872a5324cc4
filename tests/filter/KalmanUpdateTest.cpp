/*
 * Runs the toy filter's Kalman measurement update and compares the outcome with values obtained
 * independently: the closed-form gain and covariance, the stationarity condition of a maximum a
 * posteriori estimate, or the unchanged prior. Typically a test draws a prior from a fixed seed,
 * loads it into a filter state, sets up an update object, calls performUpdate and inspects the
 * state and covariance left behind. An updateMode of 0 selects the plain step with one
 * linearisation; tests that leave the mode alone or set it to 1 get the iterated step. Update
 * objects keep counters and matrices between calls, so reusing one is part of what some tests
 * examine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <random>

#include "filter/ToyFilter.h"

namespace {

// Mean and covariance before the update. They are kept outside the filter state because
// performUpdate overwrites that one, and the expected results are computed from these.
struct Prior {
    Eigen::Vector4d x;
    Eigen::Matrix4d P;
};

Prior makePrior(unsigned seed)
{
    // One seed gives one prior within a build, so states loaded from it start equal. The standard
    // fixes the output of mt19937 but not that of normal_distribution, so tests must not depend on
    // particular numbers.
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Matrix4d A;
    for (int i = 0; i < 16; ++i)
        A(i) = n(gen);
    Prior p;
    p.P = A * A.transpose() + 0.5 * Eigen::Matrix4d::Identity();
    for (int i = 0; i < 4; ++i)
        p.x(i) = n(gen);
    return p;
}

// Sets only the mean and covariance; a test chooses updateMode and linearizationOffset separately.
void load(toy::FilterState& fs, const Prior& p)
{
    fs.state.setVec(p.x);
    fs.covariance = p.P;
}

// The plain step on a linear-Gaussian model is the textbook Kalman update,
// and its covariance equals the Joseph form.
TEST(KalmanUpdate, EkfStepEqualsClosedFormKalmanFilter)
{
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const Prior prior = makePrior(seed);
        toy::PosUpdate upd;
        // Filled row by row: (1, 0.5, 0, -0.2) and (0.3, 1, 0.7, 0). Mixing several states in both
        // rows makes a transposed or misplaced term visible in the result.
        upd.C << 1.0, 0.5, 0.0, -0.2, 0.3, 1.0, 0.7, 0.0;
        // Correlated noise, still positive definite: the determinant is 0.2 · 0.1 − 0.05² =
        // 0.0175.
        upd.updnoiP << 0.2, 0.05, 0.05, 0.1;
        toy::FilterState fs;
        fs.updateMode = 0;
        load(fs, prior);
        const Eigen::Vector2d z(0.4, -1.3);
        upd.performUpdate(fs, toy::PosMeas(z));

        const Eigen::Matrix<double, 2, 4> C = upd.C;
        const Eigen::Matrix2d R = upd.updnoiP;
        // The reference uses prior.P and prior.x throughout, since fs already holds the posterior
        // here.
        const Eigen::Matrix2d S = C * prior.P * C.transpose() + R;
        const Eigen::Matrix<double, 4, 2> K = prior.P * C.transpose() * S.inverse();
        const Eigen::Vector4d x = prior.x + K * (z - C * prior.x);
        const Eigen::Matrix4d IKC = Eigen::Matrix4d::Identity() - K * C;
        const Eigen::Matrix4d P = IKC * prior.P;
        // The short form (I − K·C)·P is valid only for the optimal gain, the Joseph form for any
        // gain. Matching both therefore ties the covariance to the optimal gain.
        const Eigen::Matrix4d joseph = IKC * prior.P * IKC.transpose() + K * R * K.transpose();

        // The added 1.0 keeps the tolerance from vanishing when the expected state is close to
        // zero.
        EXPECT_LT((fs.state.vec() - x).norm(), 1e-12 * (1.0 + x.norm())) << seed;
        EXPECT_LT((fs.covariance - P).norm(), 1e-12 * P.norm()) << seed;
        EXPECT_LT((fs.covariance - joseph).norm(), 1e-12 * P.norm()) << seed;
        // Compared without tolerance, because symmetrisation at the end of a pass gives mirrored
        // entries the same value.
        EXPECT_EQ(Eigen::MatrixXd(fs.covariance), Eigen::MatrixXd(fs.covariance.transpose()));
        EXPECT_EQ(upd.K.rows(), 4);
        EXPECT_EQ(upd.K.cols(), 2);
        EXPECT_EQ(upd.skippedUpdateCount, 0u);
    }
}

TEST(KalmanUpdate, SpecialLinearisationPointWithZeroOffsetEqualsPlainStep)
{
    const Prior prior = makePrior(11);
    toy::FilterState a, b;
    a.updateMode = b.updateMode = 0;
    load(a, prior);
    load(b, prior);
    // A zero offset puts the special linearisation point on the prior mean, the point the plain
    // step uses.
    b.linearizationOffset.setZero();
    toy::PosUpdate plain, special;
    special.useSpecialLinearizationPoint = true;
    const toy::PosMeas z(Eigen::Vector2d(1.0, 2.0));
    plain.performUpdate(a, z);
    special.performUpdate(b, z);
    EXPECT_LT((a.state.vec() - b.state.vec()).norm(), 1e-14);
    EXPECT_LT((a.covariance - b.covariance).norm(), 1e-14);
    // A tolerance of 0.0 accepts exact zeros only, so the update may not leave even a rounding
    // residue in the offset.
    EXPECT_TRUE(b.linearizationOffset.isZero(0.0));
}

// With a linear model every iteration gives the same correction, so the
// iterated step equals the plain one; with one iteration it writes offset 0.
TEST(KalmanUpdate, IteratedStepOnLinearModelEqualsPlainStep)
{
    const Prior prior = makePrior(3);
    for (int iterations : {1, 10}) {
        toy::FilterState a, b;
        a.updateMode = 0;
        load(a, prior);
        load(b, prior);
        toy::PosUpdate plain, iterated;
        iterated.maxNumIteration = iterations;
        const toy::PosMeas z(Eigen::Vector2d(-0.5, 0.8));
        plain.performUpdate(a, z);
        iterated.performUpdate(b, z);
        EXPECT_LT((a.state.vec() - b.state.vec()).norm(), 1e-12) << iterations;
        EXPECT_LT((a.covariance - b.covariance).norm(), 1e-12) << iterations;
        if (iterations == 1) {
            EXPECT_TRUE(b.linearizationOffset.isZero(0.0));
        }
    }
}

// On a nonlinear measurement the iterated step converges to the maximum a
// posteriori estimate: P⁻¹(x − x0) + Hᵀ(x) R⁻¹ (h(x) − z) = 0.
TEST(KalmanUpdate, IteratedStepReachesMapStationarity)
{
    const Prior prior = makePrior(7);
    toy::PosUpdate upd;
    // The last state entry is not measured, so it can move only through its prior correlation with
    // the other three.
    upd.nonlinear = [](const Eigen::Vector4d& x) {
        return Eigen::Vector2d(x(0) + 0.3 * x(0) * x(0), std::sin(x(1)) + 0.5 * x(0) * x(2));
    };
    // Derivatives of the function above and to be changed together with it. For example, x(0) = 1
    // gives J(0, 0) = 1 + 0.6 = 1.6, from x + 0.3x².
    upd.nonlinearJacobian = [](const Eigen::Vector4d& x) {
        Eigen::Matrix<double, 2, 4> J = Eigen::Matrix<double, 2, 4>::Zero();
        J(0, 0) = 1.0 + 0.6 * x(0);
        J(1, 0) = 0.5 * x(2);
        J(1, 1) = std::cos(x(1));
        J(1, 2) = 0.5 * x(0);
        return J;
    };
    upd.updnoiP = Eigen::Matrix2d::Identity() * 0.05;
    // Well above the default of 10, which gives the iteration room to meet the tight gradient
    // tolerance below.
    upd.maxNumIteration = 60;
    toy::FilterState fs;
    load(fs, prior);
    // Offsetting the prediction at the prior mean gives a first innovation of known size whatever
    // the prior: 0.4 and 0.3 against a noise deviation of √0.05 ≈ 0.22.
    const Eigen::Vector2d z = upd.h(prior.x) + Eigen::Vector2d(0.4, -0.3);
    upd.performUpdate(fs, toy::PosMeas(z));

    const Eigen::Vector4d x = fs.state.vec();
    // Gradient of the negative log posterior: the pull towards the prior plus the pull towards the
    // measurement. At the optimum the two cancel.
    const Eigen::Vector4d gradient = prior.P.inverse() * (x - prior.x) +
                                     upd.jac(x).transpose() * Eigen::Matrix2d(upd.updnoiP).inverse() * (upd.h(x) - z);
    const Eigen::Vector4d priorTerm = prior.P.inverse() * (x - prior.x);
    EXPECT_GT(priorTerm.norm(), 1e-2);  // the measurement really moved the estimate
    // Measured against one of its two terms, so the check asks for cancellation to about nine
    // digits, independent of the prior's scale.
    EXPECT_LT(gradient.norm(), 1e-9 * priorTerm.norm());

    // The plain step stops after one linearisation and is not stationary.
    toy::FilterState once;
    once.updateMode = 0;
    load(once, prior);
    toy::PosUpdate plain;
    plain.nonlinear = upd.nonlinear;
    plain.nonlinearJacobian = upd.nonlinearJacobian;
    plain.updnoiP = upd.updnoiP;
    plain.performUpdate(once, toy::PosMeas(z));
    const Eigen::Vector4d y = once.state.vec();
    const Eigen::Vector4d g1 = prior.P.inverse() * (y - prior.x) +
                               plain.jac(y).transpose() * Eigen::Matrix2d(plain.updnoiP).inverse() * (plain.h(y) - z);
    EXPECT_GT(g1.norm(), 1e3 * gradient.norm());
}

TEST(KalmanUpdate, IterationCountAndTermination)
{
    const Prior prior = makePrior(5);
    // A measurement that agrees with the prior stops after one iteration,
    // moves nothing and reduces the covariance.
    {
        toy::PosUpdate upd;
        toy::FilterState fs;
        load(fs, prior);
        // The exact zeros expected below rely on the default model returning the first two state
        // entries unchanged, which makes the innovation exactly zero.
        upd.performUpdate(fs, toy::PosMeas(prior.x.head<2>()));
        EXPECT_EQ(upd.outlierDetection.outlierCount(0), 0);
        EXPECT_EQ(upd.lastUpdateVecNorm, 0.0);
        EXPECT_EQ(fs.state.vec(), prior.x);
        // The covariance shrinks although the state stays put, because in a linear update the
        // reduction does not depend on the measured value.
        EXPECT_LT(fs.covariance.trace(), prior.P.trace());
    }
    // Detection off, distance above the threshold in every iteration: the
    // count rises once per iteration (10).
    {
        toy::PosUpdate upd;
        toy::FilterState fs;
        load(fs, prior);
        // Any positive distance exceeds a threshold of 0. With detection off the measurement is
        // still applied, and since a linear model repeats the same large correction, the loop runs
        // to its default limit.
        upd.outlierDetection.mahalanobisThreshold(0) = 0.0;
        upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(50.0, 50.0)));
        EXPECT_EQ(upd.outlierDetection.outlierCount(0), 10);
    }
    // Detection on: the first iteration is gated and ends the step; nothing
    // changes and the count rises by one per step.
    {
        toy::PosUpdate upd;
        upd.outlierDetection.setEnabledAll(true);
        toy::FilterState fs;
        load(fs, prior);
        // The same update object is used twice, so the count carries over. The gated first step
        // leaves the prior in place, and the second meets the same distance.
        for (int step = 1; step <= 2; ++step) {
            upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(50.0, 50.0)));
            EXPECT_TRUE(upd.outlierDetection.isOutlier(0));
            EXPECT_EQ(upd.outlierDetection.outlierCount(0), step);
            EXPECT_EQ(fs.state.vec(), prior.x);
            // Symmetrisation still runs after a gated step, but averaging an exactly symmetric
            // matrix returns the same values.
            EXPECT_EQ(Eigen::MatrixXd(fs.covariance), Eigen::MatrixXd(prior.P));
        }
    }
}

// Steps that cannot be computed soundly change nothing and are counted.
TEST(KalmanUpdate, UnsoundStepsLeaveStateAndCovarianceUnchanged)
{
    const Prior prior = makePrior(9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int updateMode;
        Eigen::Matrix2d R;
        Eigen::Vector2d z;
        bool enableDetection;
    };
    const Eigen::Matrix2d R0 = Eigen::Matrix2d::Identity() * 0.1;
    // Noise of -100 on the diagonal outweighs the prior's share of the innovation covariance. The
    // NaN measurements spoil only the first component, which must be enough to drop the whole
    // step, including the valid second one.
    const Case cases[] = {
        {"Py not positive definite, iterated", 1, -100.0 * Eigen::Matrix2d::Identity(), {1.0, 1.0}, false},
        {"Py not positive definite, plain", 0, -100.0 * Eigen::Matrix2d::Identity(), {1.0, 1.0}, false},
        {"NaN measurement, iterated", 1, R0, {nan, 1.0}, false},
        {"NaN measurement, plain", 0, R0, {nan, 1.0}, false},
        {"NaN measurement gated, iterated", 1, R0, {nan, 1.0}, true},
        {"NaN noise, plain", 0, Eigen::Matrix2d::Constant(nan), {1.0, 1.0}, false},
    };
    for (const Case& c : cases) {
        // A fresh update for each case starts the skip counter at zero, so the expected 1 belongs
        // to this step alone.
        toy::PosUpdate upd;
        upd.updnoiP = c.R;
        upd.outlierDetection.setEnabledAll(c.enableDetection);
        toy::FilterState fs;
        fs.updateMode = c.updateMode;
        load(fs, prior);
        upd.performUpdate(fs, toy::PosMeas(c.z));
        // This also catches a NaN leaking into the state, since NaN compares unequal to
        // everything.
        EXPECT_EQ(fs.state.vec(), prior.x) << c.what;
        EXPECT_EQ(Eigen::MatrixXd(fs.covariance), Eigen::MatrixXd(prior.P)) << c.what;
        EXPECT_EQ(upd.skippedUpdateCount, 1u) << c.what;
    }
    // a NaN distance is an outlier
    toy::PosUpdate upd;
    toy::FilterState fs;
    load(fs, prior);
    upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(nan, 0.0)));
    EXPECT_TRUE(std::isnan(upd.outlierDetection.lastMahalanobisDistance(0)));
    // One and not ten, although detection is off: the step is given up in its first iteration.
    EXPECT_EQ(upd.outlierDetection.outlierCount(0), 1);
}

// A step whose loop does not run changes nothing, even with the gain and
// innovation covariance of an earlier step still in the update.
TEST(KalmanUpdate, IteratedStepWithoutIterationsChangesNothing)
{
    const Prior prior = makePrior(13);
    struct Case {
        int maxNumIteration;
        double termination;
    };
    // The third limit is the smallest int, where even subtracting 1 would overflow; it is spelled
    // as a difference because 2147483648 does not fit an int. The NaN threshold keeps the loop
    // from starting because ordered comparisons with NaN are false.
    for (const Case c : {Case{0, 1e-6}, Case{-1, 1e-6}, Case{-2147483647 - 1, 1e-6},
                         Case{10, std::numeric_limits<double>::quiet_NaN()}}) {
        toy::PosUpdate upd;
        toy::FilterState fs;
        load(fs, prior);
        upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(1.0, -1.0)));  // leaves K and Py behind
        // Copies of the first posterior, taken before the second call. Applying the leftover gain
        // again would move the state away from them.
        const Eigen::Vector4d x = fs.state.vec();
        const Eigen::MatrixXd P = fs.covariance;
        upd.maxNumIteration = c.maxNumIteration;
        upd.updateVecNormTermination = c.termination;
        upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(3.0, 2.0)));
        EXPECT_EQ(fs.state.vec(), x) << c.maxNumIteration;
        EXPECT_EQ(fs.covariance, P) << c.maxNumIteration;
    }
}

// performUpdate passes: pre-processing decides on the step, post-processing on
// another pass; normalisation and symmetrisation follow every pass.
TEST(KalmanUpdate, PerformUpdatePassesAndDefaultWarnings)
{
    // Plays back a prepared finished flag for each call and counts the calls. Because at() throws
    // past the end, more passes than scripted fail the test instead of looping forever.
    struct Scripted : toy::PosUpdate {
        std::vector<bool> preFinished, postFinished;
        int pass = 0, post = 0;
        void preProcessing(toy::FilterState&, const toy::PosMeas&, bool& finished) override
        {
            finished = preFinished.at(pass++);
        }
        void postProcessing(toy::FilterState&, const toy::PosMeas&, toy::PosOutlierDetection&, bool& finished) override
        {
            finished = postFinished.at(post++);
        }
    };
    const Prior prior = makePrior(17);
    {
        Scripted upd;
        upd.preFinished = {true};
        upd.postFinished = {true};
        toy::FilterState fs;
        load(fs, prior);
        // Only one of two mirrored entries is raised. With p as the original value, averaging
        // gives ((p + 1) + p) / 2 = p + 0.5 in both.
        fs.covariance(0, 1) += 1.0;
        upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(5.0, 5.0)));
        EXPECT_EQ(upd.post, 1);
        EXPECT_EQ(fs.state.vec(), prior.x);  // no step ran
        EXPECT_EQ(fs.covariance(0, 1), fs.covariance(1, 0));
        EXPECT_EQ(fs.covariance(0, 1), prior.P(0, 1) + 0.5);
    }
    {
        Scripted upd;
        upd.maxNumIteration = 1;
        // Pass 1 runs a step, pass 2 skips it, and pass 3 runs one and ends the loop through its
        // post-processing flag. That makes three passes but two steps.
        upd.preFinished = {false, true, false};
        upd.postFinished = {false, false, true};
        toy::FilterState fs;
        load(fs, prior);
        upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(5.0, 5.0)));
        EXPECT_EQ(upd.pass, 3);
        EXPECT_EQ(upd.post, 3);
        // two steps ran: the same as two plain updates in a row
        toy::PosUpdate twice;
        toy::FilterState ref;
        ref.updateMode = 0;
        load(ref, prior);
        twice.performUpdate(ref, toy::PosMeas(Eigen::Vector2d(5.0, 5.0)));
        // Starts from the posterior of the call before, just as the scripted third pass does.
        twice.performUpdate(ref, toy::PosMeas(Eigen::Vector2d(5.0, 5.0)));
        EXPECT_LT((fs.state.vec() - ref.state.vec()).norm(), 1e-12);
    }
    {
        // Overrides only the model functions, so the base class versions of pre- and
        // post-processing run and print their warnings.
        struct Plain : toy::UpdateBase {
            void evalInnovation(toy::PosInnovation& y, const toy::State& x, const toy::PosNoise& n) override
            {
                // The innovation is prediction minus measurement, the reverse of the textbook z −
                // C·x. State and noise enter with a plus sign, hence the positive identity
                // Jacobians below.
                y.get<0>().value = x.get<0>().value + n.get<0>().value - meas.get<0>().value;
            }
            void jacobianState(Eigen::MatrixXd& Hout, const toy::State&) override
            {
                Hout = Eigen::MatrixXd::Identity(2, 4);
            }
            void jacobianNoise(Eigen::MatrixXd& HnOut, const toy::State&) override
            {
                HnOut = Eigen::MatrixXd::Identity(2, 2);
            }
        } upd;
        toy::FilterState fs;
        testing::internal::CaptureStdout();
        upd.performUpdate(fs, toy::PosMeas(Eigen::Vector2d(1.0, 1.0)));
        // The exact text also fixes the flow: each warning appears once, so the defaults end
        // performUpdate after a single pass.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Warning: update preProcessing is not implemented!\n"
                  "Warning: update postProcessing is not implemented!\n");
    }
}

TEST(KalmanUpdate, RegistersNoiseAndIterationParameters)
{
    toy::PosUpdate upd;
    // Inverted to look up addresses by name. Using const void* lets double and int parameters
    // share one map.
    std::map<std::string, const void*> keys;
    for (const auto& [address, key] : upd.doubleRegister.entries)
        keys[key] = address;
    for (const auto& [address, key] : upd.intRegister.entries)
        keys[key] = address;
    // Comparing addresses shows that the register refers to the live matrix entry, so a value
    // written through it takes effect in the update.
    EXPECT_EQ(keys.at("UpdateNoise.pos_0"), &upd.updnoiP(0, 0));
    EXPECT_EQ(keys.at("UpdateNoise.pos_1"), &upd.updnoiP(1, 1));
    EXPECT_EQ(keys.at("updateVecNormTermination"), &upd.updateVecNormTermination);
    EXPECT_EQ(keys.at("maxNumIteration"), &upd.maxNumIteration);
    // Two noise entries and two iteration settings: the off-diagonal noise is not registered.
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(upd.updnoiP, Eigen::MatrixXd::Identity(2, 2) * 0.0001);
    EXPECT_EQ(upd.maxNumIteration, 10);
    EXPECT_EQ(upd.updateVecNormTermination, 1e-6);
}

}  // namespace
