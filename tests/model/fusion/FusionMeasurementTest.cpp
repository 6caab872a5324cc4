// The fusion sub-model's measurement stage, correspondence stage and update
// filters: the delayed-update filter against an Eigen Kalman filter, the
// position filter's model and switch, the stage's compaction, latch, age and
// gates, matching and point selection (against a plain reference), the pose
// record's velocity and the image-point diagnostics.
#include "model/fusion/FusionSubmodel.h"
#include "support/AllocationCounter.h"
#include "support/FusionGatheringScene.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using P = FusionParameters;
using B = CoreStateBlock;
using kxtest::GatheringScene;
// Any ordered comparison with NaN is false and so is equality, which is why the tests check
// expected NaN results with isnan instead of EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Eigen stores these column by column, so a Map over a flat array puts element (r, c) at index r +
// N * c. The hand-written indices in the tests below use the same layout.
template <int N>
using Matrix = Eigen::Matrix<double, N, N>;
template <int N>
using Gain = Eigen::Matrix<double, N, 3>;

// The product a * a^T is positive semidefinite, and the added diagonal lifts each eigenvalue to at
// least about 1e-4. The innovation covariance built from the result can therefore be inverted.
template <int N>
Matrix<N> randomCovariance(std::mt19937_64& random)
{
    std::normal_distribution<double> normal;
    Matrix<N> a;
    for (int i = 0; i < N * N; ++i)
        a.data()[i] = normal(random);
    return a * a.transpose() * 1e-3 + Matrix<N>::Identity() * 1e-4;
}

// The largest absolute difference, scaled by the largest element of b, so b must be the reference.
// The 1e-300 avoids dividing by zero when the reference is all zero. N cannot be deduced from the
// arguments, so each caller has to name it.
template <int N>
double relative(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b)
{
    return (a - b).cwiseAbs().maxCoeff() / std::max(b.cwiseAbs().maxCoeff(), 1e-300);
}

// H = [I3 0], R diagonal, as the stage forms them.
template <int N>
Eigen::Matrix<double, 3, N> selectFirstThree()
{
    // With this H, H * P * H^T is the top left 3x3 block of P, and P * H^T is its first three
    // columns.
    Eigen::Matrix<double, 3, N> h = Eigen::Matrix<double, 3, N>::Zero();
    h.template leftCols<3>().setIdentity();
    return h;
}

// Latch and match fall in the same step, so no transition lies between them and the delayed filter
// has to reduce to the textbook update.
TEST(DelayedUpdateFilter, LatchAndMatchInOneStepIsTheKalmanUpdate)
{
    std::mt19937_64 random(11);
    for (int trial = 0; trial < 20; ++trial) {
        fusionfilter::DelayedUpdateFilter<10> f{};
        f.initialize(1e-7);
        const Matrix<10> p = randomCovariance<10>(random);
        const Matrix<10> q = randomCovariance<10>(random) * 1e-2;
        // The random matrix serves here as a small deviation from the identity, not as a
        // covariance. It gives F off-diagonal terms that mix all the states.
        Matrix<10> F = Matrix<10>::Identity() + randomCovariance<10>(random);
        Eigen::Map<Matrix<10>>(f.covariance) = p;
        const Eigen::Matrix<double, 3, 10> h = selectFirstThree<10>();
        // Three different variances make a swapped or transposed noise index show up in the gain.
        const Eigen::Matrix3d r = Eigen::Vector3d(8.1e-5, 1e-4, 2e-4).asDiagonal();
        const Eigen::Vector3d nu(1e-3, -2e-3, 5e-4);
        double mask[10];
        std::fill_n(mask, 10, 1.0);

        Matrix<10> pm, pu;
        // With the factors 1.0 and 0.5 the expected prediction is F * P * F^T + Q averaged with
        // its own transpose, as formed in t and expectedPm below.
        fusionfilter::DelayedUpdateFilter<10>::predict(F.data(), f.covariance, q.data(), 1.0, 0.5, pm.data());
        // The latch has to come between predict and update: it takes this step's predicted
        // covariance, and the gain is computed against what was latched.
        f.latchAndAccumulate(true, 1000.0, pm.data());
        f.update(h.data(), r.data(), nu.data(), mask, 0.0, pm.data(), pu.data());

        const Matrix<10> t = F * p * F.transpose() + q;
        const Matrix<10> expectedPm = 0.5 * (t + t.transpose());
        const Eigen::Matrix3d s = h * expectedPm * h.transpose() + r;
        const Gain<10> k = expectedPm * h.transpose() * s.inverse();
        EXPECT_LT(relative<10>(pm, expectedPm), 1e-12);
        EXPECT_LT(relative<10>(Eigen::Map<Gain<10>>(f.gain), k), 1e-12);
        // The short form (I - K * H) * P is a valid posterior here because the mask is all ones
        // and K is the optimal gain.
        EXPECT_LT(relative<10>(pu, (Matrix<10>::Identity() - k * h) * expectedPm), 1e-12);
        EXPECT_LT(relative<10>(Eigen::Map<Eigen::Matrix<double, 10, 1>>(f.correction), k * nu), 1e-12);
    }
}

// Latch at s, detections at s + 3 with a constant F: the Kalman filter
// updated at s and propagated to s + 3.
TEST(DelayedUpdateFilter, DelayedUpdateEqualsAnUpdateAtTheLatchPropagated)
{
    std::mt19937_64 random(12);
    fusionfilter::DelayedUpdateFilter<9> f{};
    f.initialize(1e-7);
    const Matrix<9> p = randomCovariance<9>(random);
    const Matrix<9> q = randomCovariance<9>(random) * 1e-2;
    const Matrix<9> F = Matrix<9>::Identity() + 0.1 * randomCovariance<9>(random);
    Eigen::Map<Matrix<9>>(f.covariance) = p;
    const Eigen::Matrix<double, 3, 9> h = selectFirstThree<9>();
    const Eigen::Matrix3d r = Eigen::Matrix3d::Identity() * 1e-4;
    const Eigen::Vector3d nu(2e-3, 1e-3, -1e-3);
    double mask[9];
    std::fill_n(mask, 9, 1.0);

    Matrix<9> pm, pn = p, latched;
    // Step 0 latches, steps 1 and 2 only propagate, and step 3 brings the measurement that belongs
    // to step 0. Each step keeps the order predict, latch, update or clear, finish, carry.
    for (int step = 0; step <= 3; ++step) {
        fusionfilter::DelayedUpdateFilter<9>::predict(F.data(), f.covariance, q.data(), 1.0, 0.5, pm.data());
        // The tick 1000 is latched at step 0 only. The later calls pass false, so they extend the
        // path from the latch to the present step.
        f.latchAndAccumulate(step == 0, 1000.0, pm.data());
        if (step == 0)
            latched = pm;
        if (step == 3) {
            f.update(h.data(), r.data(), nu.data(), mask, 0.0, pm.data(), pn.data());
        } else {
            // Without a measurement the prediction stands as the step's posterior, and it is
            // handed to finish in the same way as an updated one.
            f.clearUpdate();
            pn = pm;
        }
        // The zero restart variances go in with the flag false. If finish took them, the next
        // prediction would start from zero and the comparison after the loop would fail.
        const double restart[9] = {};
        f.finish(pn.data(), false, restart);
        f.carry(h.data(), F.data());
    }
    // The gain is formed from the covariance at the latch, because the innovation describes the
    // state at that time and not at step 3.
    const Eigen::Matrix3d s = h * latched * h.transpose() + r;
    const Gain<9> kl = latched * h.transpose() * s.inverse();
    Matrix<9> expected = (Matrix<9>::Identity() - kl * h) * latched;
    for (int step = 1; step <= 3; ++step)
        expected = F * expected * F.transpose() + q;
    // Three transitions lie between latch and match, so a correction K * nu that is right at step
    // 0 has to appear as F^3 * K * nu at step 3.
    const Matrix<9> f3 = F * F * F;
    EXPECT_LT(relative<9>(pn, expected), 1e-12);
    EXPECT_LT(relative<9>(Eigen::Map<Eigen::Matrix<double, 9, 1>>(f.correction), f3 * kl * nu), 1e-12);
}

TEST(DelayedUpdateFilter, MaskedStatesGetNoGainAndKeepTheirVariances)
{
    std::mt19937_64 random(13);
    fusionfilter::DelayedUpdateFilter<10> f{};
    f.initialize(1e-7);
    const Matrix<10> p = randomCovariance<10>(random);
    Eigen::Map<Matrix<10>>(f.covariance) = p;
    // The identity transition without noise leaves the prediction equal to p apart from rounding,
    // so each difference between pu and pm comes from the update.
    const Matrix<10> F = Matrix<10>::Identity(), q = Matrix<10>::Zero();
    const Eigen::Matrix<double, 3, 10> h = selectFirstThree<10>();
    const Eigen::Matrix3d r = Eigen::Matrix3d::Identity() * 8.1e-5;
    const Eigen::Vector3d nu(1e-3, 1e-3, 1e-3);
    Matrix<10> pm, pu;
    fusionfilter::DelayedUpdateFilter<10>::predict(F.data(), f.covariance, q.data(), 1.0, 0.5, pm.data());
    f.latchAndAccumulate(true, 7.0, pm.data());
    f.update(h.data(), r.data(), nu.data(), P::maskValues, 0.0, pm.data(), pu.data());
    const Eigen::Map<Gain<10>> k(f.gain);
    // A tolerance of 0.0 asks for exact zeros: a masked state must not move even by a rounding
    // error.
    EXPECT_TRUE(k.bottomRows<4>().isZero(0.0));
    EXPECT_FALSE(k.topRows<6>().isZero(0.0));
    for (int i = 6; i < 10; ++i)
        EXPECT_DOUBLE_EQ(pu(i, i), pm(i, i)) << i;
    // The variances of the masked states stay, but their covariances with the corrected states
    // have to change, because the corrected half of each pair became better known. A mask that
    // froze whole rows and columns would fail here.
    EXPECT_GT((pu.block<4, 6>(6, 0) - pm.block<4, 6>(6, 0)).cwiseAbs().maxCoeff(), 1e-6);
}

// ---------------------------------------------------------------- filters in the sub-model

// A sub-model in state 2 with the stage's inputs, for the filter tests.
struct FilterStage : GatheringScene {
    FilterStage() : GatheringScene(0)
    {
        // Steps of 11 through 100 elements are the diagonal of a 10x10 matrix: 0, 11, up to 99.
        // The steps of 4 below do the same for a 3x3 matrix.
        for (int i = 0; i < 100; i += 11)
            s.orientationTransition[i] = 1.0;
        std::copy_n(P::maskValues, 10, s.orientationUpdateMask);
        for (int k = 0; k < 9; k += 4)
            s.attitudeMatrix[k] = 1.0;
    }
};

TEST(OrientationFilter, NonFiniteCovarianceRequestsARestart)
{
    FilterStage st;
    // Row 2, column 5 of the transition. In F * P * F^T the NaN spreads over row and column 2, so
    // the variance of state 2 is no longer finite.
    st.s.orientationTransition[2 + 10 * 5] = nan;
    st.s.updateFilters();
    // The reported sigma still shows the diverged value, while the covariance has already been
    // replaced by the restart diagonal of 1e-6. The next, finite step then reports sqrt(1e-6).
    EXPECT_TRUE(std::isnan(st.s.sigma10[2]));
    EXPECT_EQ(st.s.machine.stateResetRequest, 1);
    const Eigen::Map<const Matrix<10>> c(st.s.orientationFilter.covariance);
    EXPECT_EQ(c, (Matrix<10>::Identity() * 1e-6).eval());
    // A finite step clears the request again.
    st.s.orientationTransition[2 + 10 * 5] = 0.0;
    st.s.updateFilters();
    EXPECT_EQ(st.s.machine.stateResetRequest, 0);
    EXPECT_EQ(st.s.sigma10[0], std::sqrt(1e-6));
}

TEST(PositionFilter, ProcessModelAndFloor)
{
    FilterStage st;
    st.s.stepInterval = 0.01;
    for (int i = 0; i < 81; ++i)
        st.s.positionFilter.covariance[i] = 0.0;
    st.s.positionFilter.covariance[0] = 1e-8;         // position: raised to (5e-4)^2
    st.s.positionFilter.covariance[6 + 9 * 6] = 1e-3; // accelerometer bias: raised to 0.07^2
    st.s.predictPositionCovariance();
    // These maps are views and not copies, so f, q and pm show the results of each later
    // prediction without being formed again.
    const Eigen::Map<const Matrix<9>> f(st.s.positionTransition), q(st.s.positionProcessNoise);
    EXPECT_EQ(f(0, 3), 0.01);
    // The bias enters the position through dt^2 / 2: 0.5 * 0.01^2 = 5e-5.
    EXPECT_DOUBLE_EQ(f(0, 6), 5e-5);
    EXPECT_EQ(f(3, 6), 0.01);
    // Both terms carry dt^4 / 4 = 2.5e-9. The position noise becomes 2.5e-9 * (4.9e-5 + 5 * 1e-6)
    // = 1.35e-13, far below the floor, so the floor decides pm(0, 0).
    const double qa00 = 0.25 * 1e-8 * 4.9e-5, qb00 = 0.25 * 1e-8 * 1e-6;
    EXPECT_DOUBLE_EQ(q(0, 0), qa00 + 5.0 * qb00);
    EXPECT_DOUBLE_EQ(q(6, 6), 5.0 * 1e-6);
    const Eigen::Map<const Matrix<9>> pm(st.s.predictedPositionCovariance);
    // Exact equality shows that the floor acts on the finished prediction. Had it been applied
    // beforehand, the bias variance, passed on through F, would have added a little on top.
    EXPECT_EQ(pm(0, 0), 5e-4 * 5e-4);
    EXPECT_EQ(pm(6, 6), 0.07 * 0.07);

    // dt 0: F the identity, no noise, the floor on the covariance.
    st.s.stepInterval = 0.0;
    // This value lies above the floor of 2.5e-7 and has to pass unchanged, while the neighbouring
    // zero at (1, 1) is raised.
    st.s.positionFilter.covariance[0] = 1e-3;
    st.s.predictPositionCovariance();
    EXPECT_EQ(f, (Matrix<9>::Identity()));
    EXPECT_TRUE(q.isZero(0.0));
    EXPECT_EQ(pm(0, 0), 1e-3);
    EXPECT_EQ(pm(1, 1), 5e-4 * 5e-4);

    // A fix restarts the prediction from the fix variance.
    st.s.poseFixValid = 1.0;
    st.s.predictPositionCovariance();
    // The position variance of 1e-3 set above plays no part any more: with a fix, the prediction
    // holds 1e-4 for position and 0.04 for velocity.
    EXPECT_EQ(pm(0, 0), 1e-4);
    EXPECT_EQ(pm(3, 3), 0.04);
}

// A position measurement ready for an update of the position filter.
void formPositionMeasurement(FilterStage& st)
{
    st.s.poseMeasurementAvailable = 1;
    st.s.positionMeasurementValid = 1.0;
    for (int i = 0; i < 3; ++i) {
        // Both matrices have three rows stored by columns, so i + 3 * i and 4 * i each address
        // element (i, i). H picks the three position states and R is diagonal.
        st.s.positionMeasurementMatrix[i + 3 * i] = 1.0;
        st.s.positionMeasurementNoise[4 * i] = 1e-6;
        st.s.positionInnovation[i] = 1e-3;
    }
}

TEST(PositionFilter, SwitchOnUpdatesWithZeroGainUntilTheNextLatch)
{
    FilterStage st;
    st.s.positionFilter.latchedTick = 1000.0;  // a latch of an earlier spell
    formPositionMeasurement(st);
    st.s.updateFilters();
    EXPECT_EQ(st.s.positionFilterEnabled, 1);
    EXPECT_EQ(st.s.positionUpdated, 1);
    // The update step does run, as positionUpdated shows, but the old latch must not pair with
    // this measurement. A zero gain also leaves the posterior equal to the prediction, which is
    // checked next.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(st.s.positionCorrection[i], 0.0);
    EXPECT_EQ(Eigen::Map<const Matrix<9>>(st.s.positionFilter.covariance),
              Eigen::Map<const Matrix<9>>(st.s.predictedPositionCovariance));

    // Latched at a marker, matched three steps later: a real correction.
    st.syncValue = 1010;
    st.observationTick = 0;
    st.s.updateFilters();
    st.syncValue = 0;
    st.s.updateFilters();
    st.s.updateFilters();
    st.observationTick = 1010;
    st.s.updateFilters();
    // Even at the floor variance of 2.5e-7 the gain against the noise of 1e-6 would be 0.2, and
    // the innovation of 1e-3 would give a correction of 2e-4. The bound therefore separates a real
    // update from a zero gain.
    EXPECT_GT(st.s.positionCorrection[0], 1e-4);

    // Switched off: correction 0, covariance frozen.
    const Matrix<9> frozen = Eigen::Map<const Matrix<9>>(st.s.positionFilter.covariance);
    st.s.poseMeasurementAvailable = 0;
    // The filter runs two steps after being switched off: frozen was taken beforehand, so a
    // covariance that kept growing by the process noise in either step would differ from it.
    st.s.updateFilters();
    st.s.updateFilters();
    EXPECT_EQ(st.s.positionFilterEnabled, 0);
    EXPECT_EQ(st.s.positionUpdated, 0);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(st.s.positionCorrection[i], 0.0);
    EXPECT_EQ(Eigen::Map<const Matrix<9>>(st.s.positionFilter.covariance), frozen);
}

// Either filter's divergence restarts tracking; the position filter never
// clears a request.
TEST(PositionFilter, RestartRequestFromEitherFilter)
{
    {
        FilterStage st;
        formPositionMeasurement(st);
        st.s.orientationTransition[0] = nan;
        st.s.updateFilters();
        // The position filter is enabled and finite in this step, so the request still being 1
        // shows that its good result does not cancel the one raised by the orientation filter.
        EXPECT_EQ(st.s.machine.stateResetRequest, 1);
        EXPECT_EQ(st.s.positionFilterEnabled, 1);
    }
    {
        FilterStage st;
        formPositionMeasurement(st);
        // Index 40 is 4 + 9 * 4, the variance of one velocity component. A NaN away from the
        // position block has to be noticed too, and the whole covariance restarts.
        st.s.positionFilter.covariance[40] = nan;
        st.s.updateFilters();
        EXPECT_EQ(st.s.machine.stateResetRequest, 1);
        EXPECT_EQ(st.s.positionFilter.covariance[0], 1e-4);  // the fix variance
    }
}

// ---------------------------------------------------------------- the stage

TEST(MeasurementStage, CompactsTheRowsWithADetection)
{
    GatheringScene st(0);
    st.s.observationColumns[0][0] = 5.0f;
    st.s.observationColumns[0][2] = 7.0f;
    st.s.observationColumns[1][2] = 0.25f;
    // A NaN id compares unequal to zero, so the row counts as a detection. Row 249 is the last of
    // the 250 rows, so the scan has to reach the end.
    st.s.observationColumns[0][249] = std::numeric_limits<float>::quiet_NaN();
    st.s.compactObservations();
    EXPECT_EQ(st.s.observationCount, 3.0);
    EXPECT_EQ(st.s.observationMatrix.rows, 3);
    EXPECT_EQ(st.s.observationMatrix.values[0][0], 5.0f);
    // Source row 2 moves up to row 1, since row 1 had no detection. The kept rows stay in their
    // order, and the other columns move along with the id.
    EXPECT_EQ(st.s.observationMatrix.values[0][1], 7.0f);
    EXPECT_EQ(st.s.observationMatrix.values[1][1], 0.25f);
    EXPECT_TRUE(std::isnan(st.s.observationMatrix.values[0][2]));

    // Two rows do not gather; none leaves one row of zeros.
    st.s.observationColumns[0][249] = 0.0f;
    st.s.measurementStage();
    EXPECT_EQ(st.s.observationCount, 2.0);
    EXPECT_EQ(st.s.gatherEnable, 0);
    st.s.observationColumns[0][0] = st.s.observationColumns[0][2] = 0.0f;
    st.s.compactObservations();
    // The matrix keeps one row even when nothing was detected, so its row count cannot tell an
    // empty image from a single detection; observationCount can.
    EXPECT_EQ(st.s.observationMatrix.rows, 1);
    EXPECT_EQ(st.s.observationCount, 0.0);
    EXPECT_EQ(st.s.observationMatrix.values[1][0], 0.0f);
}

// Marker at tick 1000, detections three steps later: age 3; detections of an
// image whose latch a later marker replaced: no gathering, the measurement
// latch and age cleared once.
TEST(MeasurementStage, LatchPairingAndAge)
{
    GatheringScene st(6, 1000);
    // With the latch emptied, a tick of 1000 seen later can only come from the marker in the first
    // step.
    st.s.frameLatch.latchedTick = 0.0;
    auto step = [&](std::uint32_t sync, std::uint32_t observed) {
        st.syncValue = sync;
        st.observationTick = observed;
        st.s.measurementStage();
    };
    step(1000, 0);
    EXPECT_EQ(st.s.frameLatch.latchedTick, 1000.0);
    // The tick has already moved on when the step ends. The detections come three steps after the
    // marker, at tick 1003, hence the age of 1003 - 1000 = 3.
    EXPECT_EQ(st.s.currentTick, 1001.0);
    step(0, 0);
    step(0, 0);
    step(0, 1000);
    EXPECT_EQ(st.s.measurementAge, 3.0);
    EXPECT_EQ(st.s.gatherEnable, 1);
    EXPECT_EQ(st.s.measurementLatch.latchedTick, 1000.0);
    EXPECT_EQ(st.s.keptPoseRecord.measurementAge(), 3.0);

    step(0, 0);
    // One step without detections is enough to clear the age and the measurement latch; the frame
    // latch is separate and is replaced by the next marker.
    EXPECT_EQ(st.s.measurementAge, 0.0);
    EXPECT_EQ(st.s.measurementLatch.latchedTick, 0.0);
    step(1033, 0);
    step(0, 1000);  // the latch now belongs to 1033
    EXPECT_EQ(st.s.gatherEnable, 0);
    EXPECT_EQ(st.s.measurementAge, 0.0);
    EXPECT_EQ(st.s.gatheringActive, 0);
}

// The frame attitude follows the orientation corrections, except in the
// step that latched it from an attitude that already holds them.
TEST(MeasurementStage, FrameAttitudeCorrectedOnceAfterALatch)
{
    GatheringScene st(0);
    // A rotation about a skew axis has no zero elements, so a transposed matrix or a product in
    // the wrong order cannot go unnoticed.
    const Eigen::Matrix3d c = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    Eigen::Map<Eigen::Matrix3d>(st.s.attitudeMatrix) = c;
    const double e[3] = {1e-3, -2e-3, 3e-3};
    std::copy_n(e, 3, st.s.previousAttitudeCorrection);
    st.syncValue = 500;
    // The correction is already nonzero in this step, yet the frame attitude must equal c exactly:
    // the latched attitude contains that correction, and applying it again would count it twice.
    st.s.latchFrame();
    EXPECT_EQ(Eigen::Map<const Eigen::Matrix3d>(st.s.frameAttitude), c);
    st.syncValue = 0;
    st.s.latchFrame();
    Eigen::Matrix3d skew;
    skew << 0, -e[2], e[1], e[2], 0, -e[0], -e[1], e[0], 0;
    // The correction multiplies from the left as I + [e]x, to first order. An exact rotation would
    // differ by about |e|^2 / 2 = 7e-6, far more than the bound of 1e-15 allows.
    EXPECT_LT((Eigen::Map<const Eigen::Matrix3d>(st.s.frameAttitude) - (Eigen::Matrix3d::Identity() + skew) * c)
                  .cwiseAbs()
                  .maxCoeff(),
              1e-15);
    // No correction: no product with the identity.
    std::fill_n(st.s.previousAttitudeCorrection, 3, 0.0);
    const Eigen::Matrix3d before = Eigen::Map<const Eigen::Matrix3d>(st.s.frameAttitude);
    st.s.latchFrame();
    EXPECT_EQ(Eigen::Map<const Eigen::Matrix3d>(st.s.frameAttitude), before);
}

// Gates against injected covariances: 11.34 passes, above fails, NaN fails;
// without position tracking the position gate never runs.
TEST(MeasurementStage, GateBoundsAndPositionTracking)
{
    struct Case {
        double statistic;
        bool accepted;
    };
    for (const Case& c : {Case{11.34, true}, Case{11.3401, false}, Case{0.0, true}, Case{nan, false}}) {
        SCOPED_TRACE(c.statistic);
        for (std::uint8_t tracking : {0, 1}) {
            GatheringScene st(0);
            st.s.settings.positionTracking = tracking;
            // With H and R set to the identity and no state covariance adding to them, the
            // innovation covariance is the identity, and the statistic is simply the squared
            // length of the innovation.
            for (int i = 0; i < 3; ++i) {
                st.s.orientationMeasurementMatrix[i + 3 * i] = 1.0;
                st.s.orientationMeasurementNoise[4 * i] = 1.0;
                st.s.positionMeasurementMatrix[i + 3 * i] = 1.0;
                st.s.positionMeasurementNoise[4 * i] = 1.0;
            }
            // A single component carries the root, so the statistic is root * root and must round
            // back to the listed value for the exact comparison below. The two innovations use
            // different components to keep the gates apart.
            const double root = std::sqrt(c.statistic);
            st.s.orientationInnovation[1] = root;
            st.s.positionInnovation[2] = root;
            st.s.orientationMeasurementFormed = st.s.positionMeasurementFormed = 1.0;
            st.s.evaluateGates();
            // For NaN only the outcome is checked: the measurement has to be rejected and not slip
            // through a comparison that is false.
            if (!std::isnan(c.statistic)) {
                EXPECT_EQ(st.s.orientationStatistic, c.statistic);
            }
            EXPECT_EQ(st.s.orientationAccepted, c.accepted);
            EXPECT_EQ(st.s.orientationRejected, !c.accepted);
            EXPECT_EQ(st.s.orientationMeasurementValid, c.accepted ? 1.0 : 0.0);
            // Without position tracking the position counts as accepted and valid whatever the
            // statistic, even NaN, and is never reported as rejected.
            EXPECT_EQ(st.s.positionAccepted, tracking == 0 || c.accepted);
            EXPECT_EQ(st.s.positionRejected, tracking != 0 && !c.accepted);
            EXPECT_EQ(st.s.positionMeasurementValid, (tracking == 0 || c.accepted) ? 1.0 : 0.0);

            // Not formed: outcomes to 0 once (position stays accepted
            // without position tracking).
            st.s.orientationMeasurementFormed = st.s.positionMeasurementFormed = 0.0;
            st.s.evaluateGates();
            EXPECT_EQ(st.s.orientationAccepted + st.s.orientationRejected, 0);
            EXPECT_EQ(st.s.orientationStatistic, 0.0);
            EXPECT_EQ(st.s.positionAccepted, tracking == 0 ? 1 : 0);
            EXPECT_EQ(st.s.positionRejected, 0);
        }
    }
}

// ---------------------------------------------------------------- correspondences

// A constellation written point by point: (row 1-based, id, position).
struct ConstellationPoint {
    int row;
    double id;
    double x, y, z;
};

void setConstellation(GatheringScene& st, const std::vector<ConstellationPoint>& points)
{
    // Clearing first leaves each row not listed without an id, so points from the scene's own
    // constellation cannot match by accident.
    st.s.constellationWork = ConstellationCopy{};
    for (const auto& p : points) {
        // Constellation rows are counted from 1 here as in the expected results, while the arrays
        // start at 0. The row argument of setRow below starts at 0.
        st.s.constellationWork.pointId[p.row - 1] = p.id;
        st.s.constellationWork.position[0][p.row - 1] = p.x;
        st.s.constellationWork.position[1][p.row - 1] = p.y;
        st.s.constellationWork.position[2][p.row - 1] = p.z;
    }
}

void setRow(GatheringScene& st, int row, float id, float base)
{
    // Column 0 holds the id. The six columns after it hold u and v of the three points in turn, so
    // u of point p is in column 1 + 2 * p and v in the next.
    st.s.observationColumns[0][row] = id;
    for (int c = 1; c < 7; ++c)
        st.s.observationColumns[c][row] = base + 0.01f * static_cast<float>(c);
}

void gather(GatheringScene& st)
{
    // The matching works on the compacted matrix, so the compaction has to run again after each
    // change to the observation columns.
    st.s.compactObservations();
    st.s.gatherCorrespondences();
}

TEST(Correspondences, MatchingRowsAndConsistency)
{
    {
        SCOPED_TRACE("id 17 on rows 40, 41, 42; the same id again on row 90");
        GatheringScene st(0);
        setConstellation(st, {{40, 17, 1, 2, 3}, {41, 18, 4, 5, 6}, {42, 19, 7, 8, 9}, {90, 17, -1, -1, -1}});
        setRow(st, 0, 17.0f, 0.1f);
        gather(st);
        // Id 17 stands on rows 40 and 90 but counts as one match, and the first row wins: the x
        // values 1, 4 and 7 come from rows 40 to 42. The consistency count of 2 stands for ids 18
        // and 19 on the rows that follow.
        EXPECT_EQ(st.s.matchCount, 1.0);
        EXPECT_EQ(st.s.consistencyCount, 2.0);
        EXPECT_EQ(st.s.pointCount, 3);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(st.s.candidates.x[p], 1.0 + 3 * p);
            // The expected value is computed in float and then widened, as the detection was.
            // Computing it in double would differ in the last digits and fail the exact
            // comparison.
            EXPECT_EQ(st.s.candidates.u[p], static_cast<double>(0.1f + 0.01f * static_cast<float>(1 + 2 * p)));
            EXPECT_EQ(st.s.candidates.id[p], 17.0 + p);
        }
    }
    {
        SCOPED_TRACE("matches near row 600: the later points repeat it");
        GatheringScene st(0);
        setConstellation(st, {{599, 597, 1, 2, 3}, {600, 598, 4, 5, 6}});
        setRow(st, 0, 597.0f, 0.2f);  // row 599: second point row 600, third row 600 again
        setRow(st, 1, 598.0f, 0.3f);  // row 600: all three points there
        gather(st);
        EXPECT_EQ(st.s.matchCount, 2.0);
        EXPECT_EQ(st.s.consistencyCount, 1.0);  // 598 follows 597; 599 is nowhere
        const float expected[2][3] = {{1, 4, 4}, {4, 4, 4}};
        for (int k = 0; k < 2; ++k)
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(st.s.matched.position[k][p][0], expected[k][p]);
    }
    {
        SCOPED_TRACE("five fiducials whose third points fail: 10 of 15 candidates");
        GatheringScene st(0);
        std::vector<ConstellationPoint> points;
        for (int k = 0; k < 5; ++k)
            for (int p = 0; p < 3; ++p)
                points.push_back({10 * k + p + 1, p == 2 ? 999.0 : 100.0 * (k + 1) + p, 1.0 * k, 1.0 * p, 5.0});
        setConstellation(st, points);
        for (int k = 0; k < 5; ++k)
            setRow(st, k, static_cast<float>(100 * (k + 1)), 0.1f * static_cast<float>(k));
        gather(st);
        EXPECT_EQ(st.s.matchCount, 5.0);
        // Each fiducial contributes its first two points, because the third row holds 999 instead
        // of the id after next: 5 * 2 = 10 candidates.
        EXPECT_EQ(st.s.pointCount, 10);
        EXPECT_EQ(st.s.selectedCount, 10.0);
        // The indices refer to the packed list of 10 candidates, not to the 15 points of the
        // matched fiducials.
        for (int k = 0; k < 10; ++k)
            EXPECT_LT(st.s.selectedIndex[k], 10);
    }
}

TEST(Correspondences, ManyDetectionsAndStrayConsistency)
{
    {
        SCOPED_TRACE("250 distinct ids: 200 matched, the lists never overrun");
        GatheringScene st(200);
        for (int row = 0; row < 250; ++row)
            st.s.observationColumns[0][row] = static_cast<float>(row + 1);
        for (int c = 1; c < 7; ++c)
            for (int row = 0; row < 250; ++row)
                st.s.observationColumns[c][row] = 0.001f * static_cast<float>(row * c);
        // These tests call the gathering directly, so the scene's constellation has to be put into
        // the work copy by hand.
        st.s.constellationWork = st.s.constellationCopy;
        gather(st);
        EXPECT_EQ(st.s.matchCount, 200.0);
        // Two following ids for each of the 200 matches give 400, and together with the first
        // points the 600 candidates. The selection still stops at 20.
        EXPECT_EQ(st.s.consistencyCount, 400.0);  // rows beyond the 200th count nothing
        EXPECT_EQ(st.s.pointCount, 600);
        EXPECT_EQ(st.s.selectedCount, 20.0);
    }
    {
        SCOPED_TRACE("unmatched ids whose next ids follow on rows 2 and 3");
        GatheringScene st(0);
        setConstellation(st, {{1, 7, 0, 0, 0}, {2, 50, 0, 0, 0}, {3, 51, 0, 0, 0}, {10, 300, 1, 0, 0},
                              {11, 301, 2, 0, 0}, {12, 302, 3, 0, 0}});
        setRow(st, 0, 300.0f, 0.1f);
        for (int row = 1; row <= 10; ++row)
            setRow(st, row, 49.0f, 0.2f);
        gather(st);
        EXPECT_EQ(st.s.matchCount, 1.0);
        // The matched id 300 gives 2, and the ten detections of 49 add 2 each because 50 and 51
        // happen to stand on rows 2 and 3: 2 + 10 * 2 = 22. Matches plus consistency would be 23
        // points, but one match can supply only 3.
        EXPECT_EQ(st.s.consistencyCount, 22.0);
        EXPECT_EQ(st.s.pointCount, 3);  // never more than the pairs built
    }
}

// The selection in the Part's own terms, without the stage's shortcuts.
struct ReferenceSelection {
    std::vector<int> selected;
    double spread = 0.0;
};

// Takes the farthest pair of points, then the extremes on either side of the line through them,
// and fills up with the point farthest from those already chosen. The order of the result matters,
// since the test compares the index lists element by element.
ReferenceSelection referenceSelection(const std::vector<double>& u, const std::vector<double>& v)
{
    const int n = static_cast<int>(u.size());
    ReferenceSelection out;
    if (n < 4)
        return out;
    const int target = std::min(20, n);
    // Squared distance: the comparisons need no root.
    auto d = [&](int i, int j) { return (u[i] - u[j]) * (u[i] - u[j]) + (v[i] - v[j]) * (v[i] - v[j]); };
    // Index of the best value: ties keep the first, NaN never wins, a NaN
    // start gives way to the first number.
    auto best = [](const std::vector<double>& values, const std::vector<int>& among, bool largest) {
        int b = among.empty() ? 0 : among[0];
        for (int i : among) {
            const double x = values[i], y = values[b];
            // Strict comparisons keep the earlier index on a tie. The first condition lets a
            // number replace a NaN start, which no ordinary comparison could do.
            if ((std::isnan(y) && !std::isnan(x)) || (largest ? x > y : x < y))
                b = i;
        }
        return b;
    };
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i)
        all[i] = i;
    std::vector<double> farDistance(n);
    std::vector<int> far(n);
    for (int j = 0; j < n; ++j) {
        std::vector<double> column(n);
        for (int i = 0; i < n; ++i)
            column[i] = d(i, j);
        far[j] = best(column, all, true);
        farDistance[j] = column[far[j]];
    }
    // The farthest pair appears in two columns with equal distance, and the tie keeps the lower
    // one. For the pair 2 and 5, s1 becomes 2 and s0 = far[2] = 5.
    const int s1 = best(farDistance, all, true), s0 = far[s1];
    const double len = std::hypot(-(v[s1] - v[s0]), u[s1] - u[s0]);
    // The unit normal of the line from s0 to s1, so delta below is a signed distance whose sign
    // tells the side.
    const double nu0 = -(v[s1] - v[s0]) / len, nv0 = (u[s1] - u[s0]) / len;
    std::vector<double> delta(n, 0.0);
    std::vector<int> others;
    for (int c = 0; c < n; ++c) {
        delta[c] = (u[c] - u[s0]) * nu0 + (v[c] - v[s0]) * nv0;
        // The two ends lie on the line with a distance of about 0. Left in, they would win one of
        // the extremes whenever the other points are all on one side.
        if (c != s0 && c != s1)
            others.push_back(c);
    }
    const int s2 = best(delta, others, true), s3 = best(delta, others, false);
    auto sign = [](double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); };
    double spread;
    // Both extremes on the same side: the larger distance from the line is the spread. A delta of
    // exactly 0 has a sign of its own and goes to the other branch unless both are 0.
    if (sign(delta[s2]) == sign(delta[s3])) {
        spread = std::fabs(delta[s2]) > std::fabs(delta[s3]) ? std::fabs(delta[s2]) : std::fabs(delta[s3]);
    } else {
        auto fromLine = [&](int a, int b, int p) {
            // Twice the area of the triangle a, b, p divided by the length of its base a to b is
            // the height of p above that line.
            return std::fabs((u[b] - u[a]) * (v[p] - v[a]) - (v[b] - v[a]) * (u[p] - u[a])) /
                   std::hypot(u[b] - u[a], v[b] - v[a]);
        };
        // The four points form a quadrilateral with the sides s0-s2, s0-s3, s1-s2 and s1-s3. For
        // each side the farther of the two remaining corners counts, and the smallest of these is
        // the width. Starting from NaN lets fmin take the first number, and the result stays NaN
        // if there is none.
        spread = nan;
        for (auto [a, b, p, q] : {std::array{s0, s2, s1, s3}, std::array{s0, s3, s1, s2}, std::array{s1, s2, s0, s3},
                                  std::array{s1, s3, s0, s2}}) {
            const double x = fromLine(a, b, p), y = fromLine(a, b, q);
            spread = std::fmin(spread, x > y ? x : y);
        }
    }
    // Turns a width at unit distance into the angle it spans when centred: 0.2 gives 2 *
    // atan(0.1), about 0.1993.
    out.spread = 2.0 * std::atan(0.5 * spread);
    out.selected = {s0, s1, s2, s3};
    while (static_cast<int>(out.selected.size()) < target) {
        std::vector<double> m(n);
        for (int c = 0; c < n; ++c) {
            // The start value lies above any squared distance between the finite points of these
            // tests, so the nearest selected point decides. A finite point already selected is at
            // distance 0 from itself and loses to any other that is still apart.
            m[c] = 100.0;
            for (int s : out.selected)
                m[c] = std::fmin(m[c], d(c, s));
        }
        out.selected.push_back(best(m, all, true));
    }
    return out;
}

TEST(Correspondences, SelectionMatchesThePlainReference)
{
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> across(-0.5, 0.5);
    std::uniform_int_distribution<int> size(4, 600);
    for (int trial = 0; trial < 60; ++trial) {
        // The first five trials use 4 to 8 points, where few candidates remain beside the farthest
        // pair; the later ones go up to the 600 candidates that 200 fiducials can give.
        const int n = trial < 5 ? 4 + trial : size(random);
        std::vector<double> u(n), v(n);
        for (int i = 0; i < n; ++i) {
            // Coarse grids give ties in distances and sides.
            const bool grid = trial % 3 == 0;
            // Rounding to eighths leaves 9 values per axis and 81 places in all, so large trials
            // also contain coinciding points. Eighths are exact in binary, which makes the ties
            // exact too.
            u[i] = grid ? std::round(across(random) * 8) / 8 : across(random);
            v[i] = grid ? std::round(across(random) * 8) / 8 : across(random);
        }
        if (trial % 5 == 1)
            u[n / 2] = nan;  // a NaN point never wins a comparison
        if (trial % 7 == 2)
            for (int i = 0; i < n; ++i)
                v[i] = 0.25 * u[i];  // collinear: spread 0
        GatheringScene st(0);
        for (int i = 0; i < n; ++i) {
            st.s.candidates.u[i] = u[i];
            st.s.candidates.v[i] = v[i];
        }
        st.s.pointCount = n;
        st.s.selectPoints();
        const ReferenceSelection r = referenceSelection(u, v);
        ASSERT_EQ(st.s.selectedCount, static_cast<double>(r.selected.size())) << trial;
        // Index lists and spread are compared exactly, so rearranging the arithmetic in either
        // version can break a tie differently and fail the test although the formulas are
        // equivalent.
        EXPECT_EQ(std::vector<int>(st.s.selectedIndex, st.s.selectedIndex + r.selected.size()), r.selected) << trial;
        if (std::isnan(r.spread)) {
            EXPECT_TRUE(std::isnan(st.s.imageSpread)) << trial;
        } else {
            EXPECT_EQ(st.s.imageSpread, r.spread) << trial;
        }
        if (trial % 7 == 2 && trial % 5 != 1) {
            EXPECT_NEAR(st.s.imageSpread, 0.0, 1e-12) << trial;
        }
    }
}

TEST(Correspondences, SelectionSizes)
{
    // Fewer than 4 points select nothing, 4 are all taken, and 30 are cut to 20.
    for (auto [n, selected] : {std::pair{3, 0}, std::pair{4, 4}, std::pair{30, 20}}) {
        GatheringScene st(0);
        for (int i = 0; i < n; ++i) {
            st.s.candidates.u[i] = 0.01 * i * i;
            st.s.candidates.v[i] = 0.02 * (i % 4);
        }
        st.s.pointCount = n;
        // A leftover value shows that the early exit for too few points also resets the spread to
        // 0.
        st.s.imageSpread = 9.0;
        st.s.selectPoints();
        EXPECT_EQ(st.s.selectedCount, selected) << n;
        if (n < 4) {
            EXPECT_EQ(st.s.imageSpread, 0.0);
        }
    }
}

// Four fiducials whose points spread by h from the line through the two
// farthest ones: the solver runs when 4 x 2 atan(h / 2) reaches 0.5.
TEST(Correspondences, SolverNeedsFourFiducialsAndSpread)
{
    for (double spread : {0.12, 0.1249, 0.1251, 0.2}) {
        GatheringScene st(4);
        st.s.constellationWork = st.s.constellationCopy;
        // The inverse of 2 * atan(h / 2), so a height h above the line gives exactly the spread
        // the case asks for. The limit is 0.5 / 4 = 0.125, between the two middle cases.
        const double h = 2.0 * std::tan(spread / 2.0);
        for (int k = 0; k < 4; ++k)
            for (int p = 0; p < 3; ++p) {
                const int c = 3 * k + p;
                // Points 0 and 1 sit at u = -0.5 and 0.5 on the line v = 0 and are the farthest
                // pair. The other ten lie close together at v = h on one side, so the spread
                // follows from h alone.
                double u = -0.02 + 0.004 * c, v = h;
                if (c == 0) {
                    u = -0.5;
                    v = 0.0;
                } else if (c == 1) {
                    u = 0.5;
                    v = 0.0;
                }
                st.s.observationColumns[1 + 2 * p][k] = static_cast<float>(u);
                st.s.observationColumns[2 + 2 * p][k] = static_cast<float>(v);
            }
        gather(st);
        // The points pass through float, hence the tolerance. It is far smaller than the 1e-4 by
        // which the middle cases miss the limit.
        EXPECT_NEAR(st.s.imageSpread, spread, 1e-6);
        EXPECT_EQ(st.s.solverGate, 4.0 * st.s.imageSpread >= 0.5 ? 1 : 0) << spread;
        EXPECT_EQ(st.s.solverRan, spread > 0.125 ? 1 : 0) << spread;
    }
    // With three fiducials the gate stays closed however far the points spread.
    GatheringScene three(3);
    three.s.constellationWork = three.s.constellationCopy;
    gather(three);
    EXPECT_EQ(three.s.matchCount, 3.0);
    EXPECT_EQ(three.s.solverGate, 0);
}

// ---------------------------------------------------------------- pose record

TEST(PoseRecord, VelocityOnlyFromTwoValidPosesApart)
{
    GatheringScene st(12);
    auto solveAt = [&](double startTime) {
        st.s.frameLatch.startTime = startTime;
        // Cleared so that each call starts a gathering afresh at its own start time, instead of
        // continuing the one from the call before.
        st.s.gatheringActive = 0;
        st.s.measurementStage();
        return st.s.poseRecord;
    };
    // The first pose: no previous one, no velocity (even within the lose
    // lock delay of the start).
    PoseRecord first = solveAt(0.05);
    ASSERT_EQ(st.s.solverOutputs.poseValid, 1);
    EXPECT_EQ(st.s.velocityValid, 0);
    EXPECT_EQ(first.rows[0][4], 0.0);
    EXPECT_EQ(st.s.poseMeasurementAvailable, 0);
    // 5 ms later: too close.
    solveAt(0.055);
    EXPECT_EQ(st.s.velocityValid, 0);
    EXPECT_EQ(st.s.poseMeasurementAvailable, 0);
    // 40 ms later: a velocity (zero, the scene stands still) and a measurement.
    solveAt(0.095);
    EXPECT_EQ(st.s.velocityValid, 1);
    EXPECT_EQ(st.s.poseMeasurementAvailable, 1);
    // After more than the lose-lock delay: none again.
    solveAt(1.0);
    EXPECT_EQ(st.s.velocityValid, 0);
}

TEST(PoseRecord, FixInSearchingAndLockLost)
{
    for (double state : {1.0, 2.0, 4.0}) {
        GatheringScene st(12);
        // The previous state is set to the same value, so the step sees a steady state and not a
        // transition.
        st.s.machine.trackingState = st.s.machine.previousTrackingState = state;
        st.s.measurementStage();
        ASSERT_EQ(st.s.solverOutputs.poseValid, 1);
        const PoseRecord& r = st.s.keptPoseRecord;
        EXPECT_EQ(r.rows[0][14], state == 2.0 ? 0.0 : 1.0);
        EXPECT_EQ(r.rows[1][14], state == 4.0 ? 2.0 : (state == 1.0 ? 1.0 : 0.0));
        EXPECT_EQ(r.rows[2][14], 1.0);
        // Each scene has solved only its first pose, so there is no earlier one to form a velocity
        // from and no measurement for the filter in any of the states.
        EXPECT_EQ(st.s.poseMeasurementAvailable, 0);
        // The camera at the origin with the body's axes.
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(r.rows[i][3], 0.0, 1e-6);
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(r.rows[i][j], i == j ? 1.0 : 0.0, 1e-6);
            EXPECT_EQ(st.s.poseRecord.rows[i][11 + i], 0.0625);
        }
    }
}

// The diagnostics: measured points of the selection against the latched
// pose's projection (OpenCV as the oracle), ids of the selected rows.
TEST(PoseRecord, DiagnosticsAgainstTheLatchedProjection)
{
    // 12 fiducials give 36 candidate points, enough to fill all 20 places of the selection.
    GatheringScene st(12);
    // A latched pose off the true one, and a camera mounting with an offset.
    const Eigen::Matrix3d a = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.3).normalized()).toRotationMatrix();
    Eigen::Map<Eigen::Matrix3d>(st.s.frameAttitude) = a;
    const double position[3] = {0.1, -0.05, 0.02};
    std::copy_n(position, 3, st.s.frameLatch.position);
    st.s.deviceTableCopy.at(1, psePosition) = 0.03;
    st.s.measurementStage();
    ASSERT_EQ(st.s.selectedCount, 20.0);

    // Camera frame: optical axis first; OpenCV's has it third.
    const Eigen::Vector3d centre = a * Eigen::Vector3d(0.03, 0, 0) + Eigen::Vector3d(position);
    Eigen::Matrix3d toOpenCv;
    // OpenCV's x, y and z are the camera's second, third and first axis, so depth ends up last,
    // where projectPoints divides by it.
    toOpenCv << 0, 1, 0, 0, 0, 1, 1, 0, 0;
    const Eigen::Matrix3d r = toOpenCv * a.transpose();
    // OpenCV maps a world point as r * X + t, so the camera centre has to go to the origin: t = -r
    // * centre.
    const Eigen::Vector3d t = -r * centre;
    cv::Mat rvec, tvec = (cv::Mat_<double>(3, 1) << t[0], t[1], t[2]);
    cv::Mat rm(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rm.at<double>(i, j) = r(i, j);
    cv::Rodrigues(rm, rvec);
    std::vector<cv::Point3d> world;
    for (int k = 0; k < 20; ++k) {
        // Stored by columns with 50 rows per coordinate, of which the first 20 are in use here.
        const double* f = st.s.solverInputs.selectedFiducialPoints;
        world.emplace_back(f[k], f[k + 50], f[k + 100]);
    }
    std::vector<cv::Point2d> projected;
    // An identity camera matrix without distortion gives normalised image coordinates, the same
    // units as the measured points.
    cv::projectPoints(world, rvec, tvec, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), projected);
    // Twenty rows per column: measured u and v, measured minus projected u and v, then the id of
    // the point.
    const double* m = st.s.correspondenceMatrix;
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(m[k], st.s.solverInputs.selectedImagePoints[k]);
        EXPECT_EQ(m[20 + k], st.s.solverInputs.selectedImagePoints[k + 50]);
        EXPECT_NEAR(m[40 + k], m[k] - projected[k].x, 1e-12) << k;
        EXPECT_NEAR(m[60 + k], m[20 + k] - projected[k].y, 1e-12) << k;
        EXPECT_EQ(m[80 + k], st.s.candidates.id[st.s.selectedIndex[k]]);
        // Unused rows would hold an id of 0, so this shows that all 20 rows were filled.
        EXPECT_GT(m[80 + k], 0.0);
    }
    EXPECT_EQ(st.s.correspondenceInfo[0], 12.0);
    EXPECT_EQ(st.s.correspondenceInfo[4], 1.0);

    // The gathering stops: its outputs are cleared once.
    st.observationTick = 0;
    st.s.measurementStage();
    EXPECT_EQ(st.s.correspondenceMatrix[0], 0.0);
    EXPECT_EQ(st.s.correspondenceInfo[0], 0.0);
    EXPECT_EQ(st.s.poseSolved, 0);
    EXPECT_EQ(st.s.poseRecord.rows[0][0], 0.0);
}

TEST(MeasurementAllocation, GatheringAndFilteringUseNoHeap)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    // The scene is built before the counter starts, so its own allocations are not counted. Twenty
    // steps cover the first gathering as well as the repeated ones.
    GatheringScene st(200);
    kxtest::AllocationCounter counter;
    for (int i = 0; i < 20; ++i)
        st.s.measurementStage();
    EXPECT_EQ(counter.count(), 0);
    // Confirms that the full load of 200 fiducials was matched; a stage that skipped its work
    // would also allocate nothing.
    EXPECT_EQ(st.s.matchCount, 200.0);
}

} // namespace
