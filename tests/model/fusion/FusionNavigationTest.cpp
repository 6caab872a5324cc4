// The fusion sub-model's navigation and output stage and its orientation
// error-state model: dead reckoning against generated truth, the replay of a
// fix through the increment history, feedback of corrections, the stillness
// detector, and the transition and noise matrices (examples, an Eigen
// evaluation and finite differences of the stage itself).
#include "model/fusion/FusionSubmodel.h"
#include "model/KxCoreModel.h"
#include "support/AllocationCounter.h"
#include "support/FusionSubmodelFixture.h"
#include "tools/FiducialScenario.h"
#include "tools/FusionDriver.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace kxtools;
using P = FusionParameters;
using B = CoreStateBlock;
// Comparisons with NaN are false, so passing it as a validity or an interval shows which way a
// branch in the stage falls when the input is not a number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Eigen maps are column-major by default, so m[0..2] is the first column. The result is a copy, so
// it keeps its value when the sub-model takes its next step.
Eigen::Matrix3d matrixAt(const double* m) { return Eigen::Map<const Eigen::Matrix3d>(m); }
Eigen::Vector3d vectorAt(const double* v) { return Eigen::Map<const Eigen::Vector3d>(v); }

// Takes the relative rotation and returns its angle, between 0 and pi. Eigen finds the angle
// through a quaternion and atan2, which still resolves the 1e-9 rad limits used below; an
// arccosine of the trace would lose such small angles to rounding.
double angleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// The arguments form one rotation vector, not three successive turns: (0.3, -0.2, 1.1) is a single
// turn of about 1.158 rad about that direction.
Eigen::Matrix3d rotation(double x, double y, double z)
{
    const Eigen::Vector3d r(x, y, z);
    return Eigen::AngleAxisd(r.norm(), r.normalized()).toRotationMatrix();
}

// ---------------------------------------------------------------- stage level

// A sub-model initialised as the frame does, in a given tracking state.
struct Stage : kxtest::InitialisedSubmodel {
    // The state is written after the base has initialised the sub-model, so it replaces whatever
    // the initialisation left there.
    explicit Stage(std::uint8_t positionTracking = 1, double state = 1.0) : InitialisedSubmodel(positionTracking)
    {
        s.machine.trackingState = state;
    }
    // Sets the raw increments that navigationStage reads. The stage subtracts the biases itself,
    // so tests that want corrected values write correctedDeltaAngle directly instead.
    void increments(const Eigen::Vector3d& angle, const Eigen::Vector3d& velocity)
    {
        for (int i = 0; i < 3; ++i) {
            s.deltaAngleCopy[i] = angle[i];
            s.deltaVelocityCopy[i] = velocity[i];
        }
    }
    // Writes navAttitude, the attitude the stage propagates. The reported one is attitudeMatrix,
    // which setModelInputs fills when the model is built without a navigation step.
    void setAttitude(const Eigen::Matrix3d& c) { Eigen::Map<Eigen::Matrix3d>(s.navAttitude) = c; }
};

// Builds the record of a measured pose. The age counts IMU steps, not seconds, and the defaults
// make it a valid fix of kind 1, the kind that clears both biases.
PoseRecord fixRecord(const Eigen::Matrix3d& attitude, const Eigen::Vector3d& position, const Eigen::Vector3d& velocity,
                     double age, double valid = 1.0, double kind = 1.0)
{
    // Value initialisation zeroes the fields not set below, so a record differs from an empty one
    // just by what is written here.
    PoseRecord p{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            p.rows[r][c] = attitude(c, r);  // row r holds column r
        p.rows[r][3] = position[r];
        p.rows[r][4] = velocity[r];
    }
    p.poseFixValid() = valid;
    p.fixKind() = kind;
    p.poseAvailable() = 1.0;
    p.measurementAge() = age;
    return p;
}

// Each filter's corrections after a step in which it updated; the position
// filter's only while acquiring or tracking.
TEST(NavigationFeedback, CorrectionsByPendingFlagsAndState)
{
    const Eigen::Matrix3d c = rotation(0.3, -0.2, 1.1);
    const Eigen::Matrix3d d = rotation(-0.01, 0.02, 0.03);
    // One vector holds both filters' corrections: attitude 0 to 2, gyro bias 3 to 5, alignment 6
    // to 8, time offset 9, then position from 10, velocity from 13 and accelerometer bias from 16.
    double e[19];
    // Distinct magnitudes with alternating signs (0.001, -0.002, 0.003, ...) make a swapped index
    // or a wrong sign show up in the comparisons.
    for (int i = 0; i < 19; ++i)
        e[i] = 1e-3 * (i + 1) * (i % 2 ? -1 : 1);
    // Cross-product matrix: skew(v) * w equals v x w. The lambda in the finite-difference test
    // further down is its inverse.
    auto skew = [](const double* v) {
        Eigen::Matrix3d m;
        m << 0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0;
        return m;
    };
    // Counts through the four combinations of the two flags, with bit 0 for the orientation filter
    // and bit 1 for the position filter.
    for (int pending = 0; pending < 4; ++pending) {
        const std::uint8_t orientationPending = pending & 1, positionPending = pending >> 1;
        for (double state : {1.0, 2.0, 3.0, 4.0}) {
            SCOPED_TRACE(testing::Message() << "orientation " << int(orientationPending) << " position "
                                            << int(positionPending) << " state " << state);
            // A new stage per combination, because applying corrections changes the state the
            // expectations start from.
            Stage st(1, state);
            st.setAttitude(c);
            Eigen::Map<Eigen::Matrix3d>(st.s.alignmentRotation) = d;
            for (int i = 0; i < 3; ++i) {
                st.s.gyroBias[i] = 0.1 * i;
                st.s.accelBias[i] = -0.2 * i;
                st.s.navPosition[i] = 1.0 + i;
                st.s.navVelocity[i] = 2.0 - i;
            }
            std::copy_n(e, 19, st.s.errorCorrection);
            st.s.correctionsPending = orientationPending;
            st.s.positionCorrectionsPending = positionPending;
            st.s.applyPendingCorrections();

            const bool orientation = orientationPending != 0;
            // The orientation corrections are expected in all four states, but the position
            // filter's are dropped in states 1 and 4 even when their flag is set.
            const bool position = positionPending != 0 && (state == 2.0 || state == 3.0);
            // The correction multiplies from the left and is first order, without renormalising.
            // With e of about 3.7e-3 rad the second-order terms are near 1e-5, so the 1e-15 limit
            // would catch an exact rotation or an orthonormalisation put in its place.
            const Eigen::Matrix3d attitude = orientation ? Eigen::Matrix3d((Eigen::Matrix3d::Identity() + skew(e)) * c) : c;
            const Eigen::Matrix3d alignment =
                orientation ? Eigen::Matrix3d((Eigen::Matrix3d::Identity() + skew(e + 6)) * d) : d;
            EXPECT_LT((matrixAt(st.s.navAttitude) - attitude).cwiseAbs().maxCoeff(), 1e-15);
            EXPECT_LT((matrixAt(st.s.alignmentRotation) - alignment).cwiseAbs().maxCoeff(), 1e-15);
            // The time offset is subtracted: e[9] is -0.01, so 0.02 becomes 0.03. The
            // finite-difference test relies on this sign.
            EXPECT_EQ(st.s.timeOffset, orientation ? 0.02 - e[9] : 0.02);
            for (int i = 0; i < 3; ++i) {
                // Biases are added, while position and velocity are subtracted. Exact equality
                // works because the expected values use the same operations in the same order as
                // the feedback; a regrouped sum could differ in the last bit.
                EXPECT_EQ(st.s.gyroBias[i], 0.1 * i + (orientation ? e[3 + i] : 0.0));
                EXPECT_EQ(st.s.navPosition[i], 1.0 + i - (position ? e[10 + i] : 0.0));
                EXPECT_EQ(st.s.navVelocity[i], 2.0 - i - (position ? e[13 + i] : 0.0));
                EXPECT_EQ(st.s.accelBias[i], -0.2 * i + (position ? e[16 + i] : 0.0));
            }
        }
    }
}

// Fix kinds, NaN validity and the interval bounds of one navigation step.
TEST(NavigationStep, BiasResetsAndIntervalBounds)
{
    const Eigen::Vector3d angle(2e-3, -1e-3, 0.5e-3);
    const Eigen::Vector3d velocity(0.01, 0.02, -0.03);
    const Eigen::Vector3d gyro(0.5, -0.25, 0.125);
    const Eigen::Vector3d accel(0.2, 0.1, -0.4);
    // The stage limits the interval separately for three uses, hence three columns: the time
    // multiplied by the biases, the divisor of the reported rate and the divisor in the stillness
    // detector. They agree at 1 ms and part ways at zero, long and NaN intervals.
    struct Case {
        const char* name;
        double dt, fix, kind;
        bool gyroCleared, accelCleared, adopts;
        double biasInterval, rateDivisor, stillDivisor;
    };
    // Kind 1 clears both biases and kind 2 keeps the gyro bias. A NaN validity with kind 1 still
    // clears them although the pose is not adopted, so the two decisions treat NaN differently.
    // For ZeroInterval the x axis gives 2e-3 - 1e-4 * 0.5 = 1.95e-3 rad, a reported rate of 1.95
    // and a detector rate of 19.5 rad/s.
    const Case cases[] = {
        {"NoFix", 0.001, 0.0, 0.0, false, false, false, 0.001, 0.001, 0.001},
        {"FixFromSearching", 0.001, 1.0, 1.0, true, true, true, 0.001, 0.001, 0.001},
        {"FixAfterLockLoss", 0.001, 1.0, 2.0, false, true, true, 0.001, 0.001, 0.001},
        {"NanFixKindOne", 0.001, nan, 1.0, true, true, false, 0.001, 0.001, 0.001},
        {"ZeroInterval", 0.0, 0.0, 0.0, false, false, false, 1e-4, 0.001, 1e-4},
        {"LongInterval", 20.0, 0.0, 0.0, false, false, false, 10.0, 20.0, 20.0},
        {"NanInterval", nan, 0.0, 0.0, false, false, false, 1e-4, 0.001, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage st(1, 1.0);
        st.dt = c.dt;
        const Eigen::Matrix3d c0 = rotation(0.1, 0.2, 0.3);
        st.setAttitude(c0);
        st.increments(angle, velocity);
        for (int i = 0; i < 3; ++i) {
            st.s.gyroBias[i] = gyro[i];
            st.s.accelBias[i] = accel[i];
        }
        // Must differ from c0, or the final check could not tell an adopted fix from plain
        // propagation.
        const Eigen::Matrix3d measured = rotation(0.12, 0.18, 0.31);
        st.s.previousPoseRecord =
            fixRecord(measured, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 0.0, c.fix, c.kind);
        // Without a fix the whole record is emptied, not just its validity. NaN == 0.0 is false,
        // so the NaN case keeps its record with kind 1.
        if (c.fix == 0.0)
            st.s.previousPoseRecord = PoseRecord{};
        st.s.navigationStage();

        // The old bias is expected here even in the cases that clear it, so the stage has to
        // correct the increments before it resets the biases. For LongInterval the x axis is 2e-3
        // - 10 * 0.5 = -4.998 rad, and a reported rate of -0.2499 rad/s.
        const Eigen::Vector3d corrected = angle - c.biasInterval * gyro;
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(st.s.correctedDeltaAngle[i], corrected[i]);
            EXPECT_DOUBLE_EQ(st.s.correctedDeltaVelocity[i], velocity[i] - c.biasInterval * accel[i]);
            EXPECT_DOUBLE_EQ(st.s.angularRate[i], corrected[i] / c.rateDivisor);
            // NaN equals nothing, itself included, so this case needs its own check. After a
            // single sample the mean is that sample, which is why it can be compared with one
            // rate.
            if (std::isnan(c.stillDivisor))
                EXPECT_TRUE(std::isnan(st.s.stillness.meanRate[i]));
            else
                EXPECT_DOUBLE_EQ(st.s.stillness.meanRate[i], corrected[i] / c.stillDivisor);
            EXPECT_EQ(st.s.gyroBias[i], c.gyroCleared ? 0.0 : gyro[i]);
            EXPECT_EQ(st.s.accelBias[i], c.accelCleared ? 0.0 : accel[i]);
            // The block must carry the biases as they stand after the reset, not those used to
            // correct this step's increments.
            EXPECT_EQ(st.block.values[B::gyroBias + i], st.s.gyroBias[i]);
            EXPECT_EQ(st.block.values[B::accelBias + i], st.s.accelBias[i]);
        }
        EXPECT_EQ(st.block.values[B::timeOffset], 0.02);
        // The step reports its own propagation, or on a fix the measured
        // attitude carried through this step.
        const Eigen::Matrix3d expected = (c.adopts ? measured : c0) * rotation(corrected[0], corrected[1], corrected[2]);
        EXPECT_LT(angleBetween(matrixAt(st.s.attitudeMatrix), expected), 1e-12);
    }
}

// The comparison is exact, so for a zero increment the update has to reduce to the identity.
// Re-orthonormalising would alter the last bits, and an axis taken as 0/0 would fill the matrix
// with NaN.
TEST(NavigationStep, ZeroIncrementLeavesTheAttitudeBitForBit)
{
    Stage st;
    const Eigen::Matrix3d c0 = rotation(0.4, -0.3, 2.0);
    st.setAttitude(c0);
    st.increments(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, -0.0098));
    st.s.navigationStage();
    EXPECT_EQ(matrixAt(st.s.attitudeMatrix), c0);
}

// Zero increments with distinct velocity increments per entry show which
// history entries a replay visits: entry k carries (k, k^2, 0).
TEST(NavigationReplay, HistoryEntriesVisited)
{
    // Indices run from 1 to 150, and the step stores its own increments before it replays. The
    // delay counts that newest entry too, so an age of 0 still replays one entry.
    struct Case {
        const char* name;
        double indexBefore;  // the step writes the next entry
        double age;          // replayDelay = age + 1
        std::vector<int> visited;
    };
    // In the first case the step writes entry 3 and the delay is 5, so the replay starts at 149
    // and wraps: the sum is 305 and the squares add to 44715, giving velocities 305.5 and 44714.5.
    // The longest delay replayed is 149; from 150 on the measured velocity is adopted unchanged.
    const Case cases[] = {
        {"WrapsFrom150To1", 2.0, 4.0, {149, 150, 1, 2, 3}},
        {"WithinTheArray", 60.0, 2.0, {59, 60, 61}},
        {"WholeLength", 150.0, 148.0, {}},  // filled below: 149 entries ending at 1
        {"DelayOf150ReplaysNothing", 20.0, 149.0, {}},
        {"LongerDelayReplaysNothing", 20.0, 400.0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage st(1, 2.0);
        // A zero interval keeps gravity out of the sums. What remains are integers plus halves and
        // quarters, which doubles hold exactly, so the velocity checks need no tolerance.
        st.dt = 0.0;
        for (int k = 1; k <= 150; ++k) {
            ImuHistoryEntry& h = st.s.imuHistory[k - 1];
            h = ImuHistoryEntry{};
            h.deltaVelocity[0] = k;
            h.deltaVelocity[1] = double(k) * k;
        }
        st.s.historyIndex = c.indexBefore;
        // The entry after 150 is 1, as the index is one-based and has no 0.
        const int written = c.indexBefore >= 150 ? 1 : int(c.indexBefore) + 1;
        // The step overwrites the entry prepared in the loop above, so its own increment has to
        // follow the same (k, k^2, 0) pattern.
        st.increments(Eigen::Vector3d::Zero(), Eigen::Vector3d(written, double(written) * written, 0.0));
        const Eigen::Vector3d measuredVelocity(0.5, -0.5, 0.25);
        st.s.previousPoseRecord = fixRecord(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3), measuredVelocity, c.age);
        st.s.navigationStage();
        ASSERT_EQ(st.s.historyIndex, written);

        std::vector<int> visited = c.visited;
        // The delay is 149 and the newest entry is 1, so entry 2 is the one left out: n = 0 gives
        // 3, n = 147 gives 150 and n = 148 wraps to 1.
        if (std::string(c.name) == "WholeLength")
            for (int n = 0; n < 149; ++n)
                visited.push_back((n + 2) % 150 + 1);  // 3 .. 150, 1
        double sum = 0.0, squares = 0.0;
        for (int k : visited) {
            sum += k;
            squares += double(k) * k;
        }
        // The sum and the sum of squares together tell apart sets of entries that would share one
        // of them, such as {1, 4} and {2, 3}.
        EXPECT_EQ(st.s.navVelocity[0], measuredVelocity[0] + sum);
        EXPECT_EQ(st.s.navVelocity[1], measuredVelocity[1] + squares);
        EXPECT_EQ(st.s.navVelocity[2], measuredVelocity[2]);
        EXPECT_EQ(st.s.replayDelay, c.age + 1.0);
        // The adopted velocity is also the next trapezoid's other end.
        EXPECT_EQ(st.s.previousVelocity[0], st.s.navVelocity[0]);

        // The next step without a fix clears the request.
        st.s.previousPoseRecord = PoseRecord{};
        // With zero age and validity in the record, both the delay and the active flag must drop,
        // or the old fix would be replayed again on later steps.
        st.s.navigationStage();
        EXPECT_EQ(st.s.replayDelay, 0.0);
        EXPECT_EQ(st.s.replayActive, 0);
    }
}

// Stillness: a sequence of (rate, specific force) samples at 1 kHz around a
// quiet mean, with the detector's state after each.
TEST(NavigationStillness, ReferencesTimeAndExceedances)
{
    const double dt = 0.001;
    // One generator serves the blocks below in turn, so a draw added to an early block changes the
    // samples of the later ones. The seed fixes the engine's output, but the normal distribution's
    // algorithm is left to the standard library, so the checks must hold for other sequences too.
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    const Eigen::Vector3d restRate(0.001, -0.002, 0.0005);
    const Eigen::Vector3d restForce(0.1, -0.2, -9.8);
    auto quiet = [&] {
        Eigen::Vector3d r, f;
        for (int i = 0; i < 3; ++i) {
            r[i] = restRate[i] + 0.005 * normal(random);
            f[i] = restForce[i] + 0.008 * normal(random);
        }
        return std::pair(r, f);
    };
    // Feeds the detector directly, past the bias correction. The stage's own interval is not set
    // here, so its initial value has to equal dt; otherwise the rates the detector forms and the
    // growth of the still time would not match the expectations.
    auto feed = [&](Stage& st, const Eigen::Vector3d& rate, const Eigen::Vector3d& force) {
        for (int i = 0; i < 3; ++i) {
            st.s.correctedDeltaAngle[i] = rate[i] * dt;
            st.s.correctedDeltaVelocity[i] = force[i] * dt;
        }
        st.s.detectStillness();
    };

    {
        SCOPED_TRACE("references take the means at the eleventh sample");
        Stage st;
        Eigen::Vector3d first, sum = Eigen::Vector3d::Zero();
        // The references hold the first sample through the tenth and jump to the running means at
        // the eleventh. The still time starts at 0.5 s after initialisation, not at zero, and
        // grows by dt per sample.
        for (int n = 1; n <= 11; ++n) {
            const auto [r, f] = quiet();
            // Multiplying and dividing by dt can change the last bit, and the reference is
            // compared exactly, so the expectation takes the same round trip.
            const Eigen::Vector3d seen = (r * dt) / dt;  // as the detector divides
            if (n == 1)
                first = seen;
            sum += seen;
            feed(st, r, f);
            if (n <= 10) {
                EXPECT_EQ(vectorAt(st.s.stillness.refRate), first) << n;
            }
            EXPECT_NEAR(st.s.stillTime, 0.5 + n * dt, 1e-12);
        }
        EXPECT_EQ(vectorAt(st.s.stillness.refRate), vectorAt(st.s.stillness.meanRate));
        // The detector's mean may round differently from sum / 11, hence a tolerance here, while
        // the reference above has to be a bit-for-bit copy of that mean.
        EXPECT_LT((vectorAt(st.s.stillness.meanRate) - sum / 11).norm(), 1e-12);
    }
    {
        SCOPED_TRACE("one sample 8 sigma away restarts the still time");
        Stage st;
        for (int n = 0; n < 200; ++n) {
            const auto [r, f] = quiet();
            feed(st, r, f);
        }
        EXPECT_NEAR(st.s.stillTime, 0.5 + 0.2, 1e-9);
        // A single strong sample is enough, whatever the score was. The restart goes to 0, not to
        // the initial 0.5 s, so the next quiet sample leaves exactly one dt.
        feed(st, restRate + Eigen::Vector3d(0, 0, 0.25), restForce);
        EXPECT_EQ(st.s.stillTime, 0.0);
        EXPECT_EQ(st.s.stillness.stillCount, 0.0);
        const auto [r, f] = quiet();
        feed(st, r, f);
        EXPECT_NEAR(st.s.stillTime, dt, 1e-15);
    }
    {
        SCOPED_TRACE("four soft jolts in a row reach the score limit; a quiet spell forgives");
        Stage st;
        for (int n = 0; n < 200; ++n) {
            const auto [r, f] = quiet();
            feed(st, r, f);
        }
        // For 0.3 to lie between 4 and 8 sigma, the detector's sigma has to be between 0.0375 and
        // 0.075, well above the 0.008 of the quiet noise. Changing that threshold moves this
        // sample into another class and breaks the counts below.
        const Eigen::Vector3d jolt = restForce + Eigen::Vector3d(0.3, 0, 0);  // between 4 and 8 sigma
        // A soft exceedance adds one to the score and leaves the still time running. The fourth in
        // a row trips the limit, which clears both the time and the score.
        for (int n = 1; n <= 3; ++n) {
            feed(st, restRate, jolt);
            EXPECT_EQ(st.s.stillness.motionScore, n);
            EXPECT_GT(st.s.stillTime, 0.5);
        }
        feed(st, restRate, jolt);
        EXPECT_EQ(st.s.stillTime, 0.0);
        EXPECT_EQ(st.s.stillness.motionScore, 0.0);

        // Jolts with two quiet samples between decay the score instead.
        Stage other;
        for (int n = 0; n < 200; ++n) {
            const auto [r, f] = quiet();
            feed(other, r, f);
        }
        // Six jolts would pass the limit of four if the score just accumulated. A restart within
        // these 18 samples would leave at most 18 ms of still time, so more than 0.5 s proves that
        // none happened.
        for (int n = 0; n < 6; ++n) {
            feed(other, restRate, jolt);
            feed(other, restRate, restForce);
            feed(other, restRate, restForce);
        }
        EXPECT_GT(other.s.stillTime, 0.5);
    }
    {
        SCOPED_TRACE("a NaN sample counts no exceedance");
        Stage st;
        // Twenty samples take the detector past the eleventh, so the NaN meets references already
        // taken from the means.
        for (int n = 0; n < 20; ++n) {
            const auto [r, f] = quiet();
            feed(st, r, f);
        }
        const double before = st.s.stillTime;
        // A NaN deviation compares false with both thresholds, so the sample passes as quiet: the
        // score stays at 0 and the still time goes on growing.
        feed(st, Eigen::Vector3d(nan, 0, 0), restForce);
        EXPECT_EQ(st.s.stillness.motionScore, 0.0);
        EXPECT_NEAR(st.s.stillTime, before + dt, 1e-15);
    }
}

// ---------------------------------------------------------------- error-state model

struct ModelOutput {
    // The ten states are attitude 0 to 2, gyro bias 3 to 5, alignment 6 to 8 and time offset 9, in
    // the order of the first ten corrections.
    Eigen::Matrix<double, 10, 10> f, q;
    Eigen::Matrix<double, 10, 1> mask;
    Eigen::Vector3d tracked;
};

// Not a pure read: the call also moves trackedRate, which later calls start from. Comparing two
// variants of the model therefore needs two stages.
ModelOutput buildModel(Stage& st)
{
    st.s.buildOrientationModel();
    ModelOutput out;
    out.f = Eigen::Map<const Eigen::Matrix<double, 10, 10>>(st.s.orientationTransition);
    out.q = Eigen::Map<const Eigen::Matrix<double, 10, 10>>(st.s.orientationProcessNoise);
    out.mask = Eigen::Map<const Eigen::Matrix<double, 10, 1>>(st.s.orientationUpdateMask);
    out.tracked = vectorAt(st.s.trackedRate);
    return out;
}

// Provides what the navigation step would have left for the model: the reported attitude, the
// bias-corrected increment and the interval.
void setModelInputs(Stage& st, const Eigen::Matrix3d& c, const Eigen::Vector3d& angle, double dt)
{
    st.dt = dt;
    Eigen::Map<Eigen::Matrix3d>(st.s.attitudeMatrix) = c;
    for (int i = 0; i < 3; ++i)
        st.s.correctedDeltaAngle[i] = angle[i];
}

// Both are densities per root of time: the model squares them and multiplies by dt, so the
// variance added per second does not depend on the step rate.
const double arw = P::processNoise[3];
const double biasWalk = P::processNoise[4];

TEST(OrientationModel, ExamplesOfTheRateTrackerAndTheResetForms)
{
    {
        SCOPED_TRACE("zero rotation");
        Stage st;
        setModelInputs(st, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.01);
        const ModelOutput m = buildModel(st);
        Eigen::Matrix<double, 10, 10> f = Eigen::Matrix<double, 10, 10>::Identity();
        // Attitude error grows with minus the bias times dt, turned by the attitude. With the
        // identity attitude that leaves -0.01 on the diagonal of this block.
        f.block<3, 3>(0, 3) = -0.01 * Eigen::Matrix3d::Identity();
        EXPECT_EQ(m.f, f);
        Eigen::Matrix<double, 10, 10> q = Eigen::Matrix<double, 10, 10>::Zero();
        q.diagonal().head<3>().setConstant(arw * arw * 0.01);
        q.diagonal().segment<3>(3).setConstant(biasWalk * biasWalk * 0.01);
        EXPECT_EQ(m.q, q);
        // Without a fix, attitude and gyro bias are enabled, while alignment and time offset are
        // masked out.
        EXPECT_EQ(m.mask, (Eigen::Matrix<double, 10, 1>() << 1, 1, 1, 1, 1, 1, 0, 0, 0, 0).finished());
    }
    {
        SCOPED_TRACE("0.5 rad/s about x from rest");
        Stage st;
        // 0.005 rad in 0.01 s is 0.5 rad/s. The tracker follows to 0.4 and the dead zone leaves
        // 0.3. The x axis then gets (0.3 * 0.002)^2 = 3.6e-7 from its own rate, and y and z get
        // 0.09 * 0.002^2, the same value, from the other axes; times 2 * dt this is 7.2e-9 on each
        // diagonal element.
        const Eigen::Vector3d angle(0.005, 0, 0);
        setModelInputs(st, Eigen::Matrix3d::Identity(), angle, 0.01);
        const ModelOutput m = buildModel(st);
        EXPECT_NEAR(m.tracked[0], 0.4, 1e-15);
        const double increment = std::pow(0.003 * angle.squaredNorm(), 2);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(m.q(i, i) - arw * arw * 0.01 - increment, 7.2e-9, 1e-20) << i;
    }
    {
        SCOPED_TRACE("rates up to 0.1 never move the tracker, up to 0.2 add no rate term");
        for (double rate : {0.1, -0.1, 0.05}) {
            // The stage is kept over the five steps, so a tracker that crept a little per call
            // would be noticed.
            Stage st;
            for (int n = 0; n < 5; ++n) {
                setModelInputs(st, Eigen::Matrix3d::Identity(), Eigen::Vector3d(rate, -rate, rate) * 0.001, 0.001);
                EXPECT_EQ(buildModel(st).tracked, Eigen::Vector3d::Zero());
            }
        }
        // The tracker carries over between these rates: 0.15 takes it to 0.05, 0.2 to 0.1 and -0.2
        // to -0.1. It moves each time, but its magnitude stays within the second 0.1 band, so the
        // rate noise is exactly zero.
        Stage st;
        for (double rate : {0.15, 0.2, -0.2}) {
            const Eigen::Vector3d angle = Eigen::Vector3d(rate, rate, rate) * 0.001;
            setModelInputs(st, Eigen::Matrix3d::Identity(), angle, 0.001);
            const ModelOutput m = buildModel(st);
            EXPECT_NE(m.tracked, Eigen::Vector3d::Zero());
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(m.q(i, i), arw * arw * 0.001 + std::pow(0.003 * angle.squaredNorm(), 2)) << rate;
        }
    }
    {
        SCOPED_TRACE("fix kinds and a NaN validity");
        struct Fix {
            double valid, kind;
            bool f0;  // the base matrices
        };
        // Kind 1 zeroes both matrices, so nothing of the old covariance survives the prediction.
        // Kind 2 drops attitude alone and keeps bias, alignment and time offset. A validity of 0.4
        // or NaN counts as no fix, whatever the kind says.
        for (const Fix& fx : {Fix{1.0, 1.0, false}, Fix{1.0, 2.0, false}, Fix{nan, 1.0, true}, Fix{0.4, 2.0, true}}) {
            Stage st;
            setModelInputs(st, rotation(0.2, 0.4, -0.1), Eigen::Vector3d(0.01, 0.002, -0.004), 0.01);
            const ModelOutput base = buildModel(st);
            // Needs its own stage, since the first buildModel has already moved the other one's
            // tracker.
            Stage fixed;
            setModelInputs(fixed, rotation(0.2, 0.4, -0.1), Eigen::Vector3d(0.01, 0.002, -0.004), 0.01);
            // The model takes the fix from poseSnapshot, whereas the navigation tests above supply
            // theirs in previousPoseRecord.
            fixed.s.poseSnapshot.poseFixValid() = fx.valid;
            fixed.s.poseSnapshot.fixKind() = fx.kind;
            const ModelOutput m = buildModel(fixed);
            if (fx.f0) {
                EXPECT_EQ(m.f, base.f);
                EXPECT_EQ(m.q, base.q);
            } else if (fx.kind == 1.0) {
                EXPECT_TRUE(m.f.isZero(0.0));
                EXPECT_TRUE(m.q.isZero(0.0));
            } else {
                Eigen::Matrix<double, 10, 1> d;
                d << 0, 0, 0, 1, 1, 1, 1, 1, 1, 1;
                EXPECT_EQ(m.f, (Eigen::Matrix<double, 10, 10>(d.asDiagonal())));
                Eigen::Matrix<double, 10, 10> q = Eigen::Matrix<double, 10, 10>::Zero();
                q.diagonal().segment<3>(3).setConstant(biasWalk * biasWalk * 0.01);
                EXPECT_EQ(m.q, q);
            }
            // The tracker runs on regardless of a fix; the reset forms replace the matrices but
            // not its state.
            EXPECT_EQ(m.tracked, base.tracked);
        }
    }
}

TEST(OrientationModel, RotatedNoiseAgainstAnEigenEvaluation)
{
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        Stage st;
        const Eigen::Matrix3d c = rotation(2 * u(random), 2 * u(random), 2 * u(random));
        // The smaller range on z puts that axis inside the dead zone more often, so the random
        // trials reach its zero branch as well as the outer ones.
        const Eigen::Vector3d tracked(u(random), u(random), 0.3 * u(random));
        const double dt = 0.001 + 0.02 * (u(random) + 1);
        // Rates up to 2 rad/s per axis exceed the tracker's starting range, so the trials pull it
        // upwards and downwards and also leave it in place.
        const Eigen::Vector3d angle = Eigen::Vector3d(u(random), u(random), u(random)) * 2.0 * dt;
        std::copy_n(tracked.data(), 3, st.s.trackedRate);
        setModelInputs(st, c, angle, dt);
        const ModelOutput m = buildModel(st);

        // The tracker, then the dead zone, in the Part's own terms.
        Eigen::Vector3d t = tracked, w;
        for (int i = 0; i < 3; ++i) {
            // The tracker holds until the rate leaves a band of 0.1 around it and then trails by
            // 0.1: from 0.5, a rate of 0.9 moves it to 0.8 and the dead zone leaves 0.7. The
            // result is compared exactly, so these expressions must keep the form the stage uses.
            const double r = angle[i] / dt;
            if (t[i] - 0.1 > r)
                t[i] = r + 0.1;
            else if (r > t[i] + 0.1)
                t[i] = r - 0.1;
            w[i] = t[i] > 0.1 ? t[i] - 0.1 : (t[i] < -0.1 ? t[i] + 0.1 : 0.0);
        }
        const double s = w.squaredNorm();
        Eigen::Vector3d scale, cross;
        for (int i = 0; i < 3; ++i) {
            scale[i] = std::pow(w[i] * 0.002, 2);
            // The sum of the other two axes' squares, found by subtraction. The absolute value
            // keeps a rounding remainder from turning a variance negative.
            cross[i] = std::abs(s - w[i] * w[i]) * 0.002 * 0.002;
        }
        // The first two terms are equal on the three axes, so rotating them would change nothing.
        // The rate terms differ per body axis and have to be turned by C * D * C^T.
        const Eigen::Matrix3d expected = Eigen::Matrix3d::Identity() * (arw * arw * dt) +
                                         Eigen::Matrix3d::Identity() * std::pow(0.003 * angle.squaredNorm(), 2) +
                                         2.0 * dt * c * scale.asDiagonal() * c.transpose() +
                                         2.0 * dt * c * cross.asDiagonal() * c.transpose();
        EXPECT_EQ(m.tracked, t);
        EXPECT_LT((m.q.topLeftCorner<3, 3>() - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
        // Symmetry is required to the last bit, which a plain triple product does not guarantee
        // through rounding. The eigenvalue check then rules out negative variances; zero is
        // allowed, since the matrix has states without process noise.
        EXPECT_EQ(m.q, m.q.transpose());
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 10, 10>> eigen(m.q);
        EXPECT_GE(eigen.eigenvalues().minCoeff(), 0.0);
        EXPECT_EQ((m.f.block<3, 3>(0, 3)), Eigen::Matrix3d(-dt * c));
    }
}

// The transition against the stage itself: a pending correction in each of
// the ten error states in turn, read back after one step in the feedback's
// convention, equals F times the correction.
TEST(OrientationModel, TransitionMatchesTheNavigationStageByFiniteDifferences)
{
    // State 3 with turning, tilted and biased inputs, so that no block of F is trivially the
    // identity or zero because of a symmetric starting point.
    Stage base(1, 3.0);
    base.setAttitude(rotation(0.7, -0.4, 2.2));
    Eigen::Map<Eigen::Matrix3d>(base.s.alignmentRotation) = rotation(0.02, -0.03, 0.01);
    for (int i = 0; i < 3; ++i)
        base.s.gyroBias[i] = 0.01 * (i + 1);
    base.increments(Eigen::Vector3d(0.6e-3, -0.3e-3, 0.4e-3), Eigen::Vector3d(0.002, -0.001, -0.0098));

    // Steps a copy, so the runs share one starting point and differ just by the correction.
    // Passing a null pointer gives the reference run.
    auto run = [&](const double* correction) {
        auto copy = std::make_unique<FusionSubmodel>(base.s);
        if (correction != nullptr) {
            std::copy_n(correction, 10, copy->errorCorrection);
            copy->correctionsPending = 1;
        }
        copy->navigationStage();
        return copy;
    };
    // F is read after navigationStage, which builds the model itself from this step's attitude and
    // increments, so the transition belongs to the very step being differenced.
    const auto reference = run(nullptr);
    const Eigen::Map<const Eigen::Matrix<double, 10, 10>> f(reference->orientationTransition);
    // Half the antisymmetric part recovers the small rotation vector, and symmetric second-order
    // terms cancel.
    auto vee = [](const Eigen::Matrix3d& m) {
        Eigen::Vector3d v;
        v << 0.5 * (m(2, 1) - m(1, 2)), 0.5 * (m(0, 2) - m(2, 0)), 0.5 * (m(1, 0) - m(0, 1));
        return v;
    };
    // Second-order effects are then near 1e-12, a millionth of the signal and far below the 1e-3
    // relative limit, while the signal stays well above double rounding.
    const double delta = 1e-6;
    for (int j = 0; j < 10; ++j) {
        double correction[10] = {};
        correction[j] = delta;
        const auto moved = run(correction);
        Eigen::Matrix<double, 10, 1> difference;
        // The feedback multiplies from the left, so the error is moved * reference^T. The reverse
        // order would express it in the body frame and would not match F.
        difference.segment<3>(0) = vee(matrixAt(moved->navAttitude) * matrixAt(reference->navAttitude).transpose());
        difference.segment<3>(3) = vectorAt(moved->gyroBias) - vectorAt(reference->gyroBias);
        difference.segment<3>(6) =
            vee(matrixAt(moved->alignmentRotation) * matrixAt(reference->alignmentRotation).transpose());
        // Reversed against the biases because the feedback subtracts the time offset's correction.
        difference[9] = reference->timeOffset - moved->timeOffset;
        const Eigen::Matrix<double, 10, 1> predicted = f.col(j) * delta;
        // Visits the blocks at 0, 3, 6 and 9, the last with a single element.
        for (int block = 0; block < 10; block += 3) {
            const int n = block == 9 ? 1 : 3;
            // The scale is taken per block, so a large state cannot hide an error in a small one:
            // a gyro bias correction of 1e-6 moves the attitude by just dt times that. Where F
            // predicts zero, only the 1e-16 floor is left, which catches unwanted coupling.
            const double scale = predicted.segment(block, n).norm();
            EXPECT_LE((difference.segment(block, n) - predicted.segment(block, n)).norm(), 1e-3 * scale + 1e-16)
                << "state " << j << " block " << block;
        }
    }
}

// ---------------------------------------------------------------- with the generator

// Steps a KxCoreModel through a pre-generated stream with a hook that gives
// each step its measurement outcome (none unless the script says otherwise).
struct ScriptedRun {
    // The whole stream is kept, so a test can look up the truth at a marker before the current
    // step or at a sample after it.
    std::vector<ScenarioStep> steps;
    SensorCalibration calibration;
    std::unique_ptr<KxCoreModel> core;
    std::function<void(FusionSubmodel&, std::size_t)> script;
    std::size_t current = 0;
    CoreAhrsRecord record;
    CoreStateBlock block;

    ScriptedRun(ScenarioSettings settings, std::uint8_t positionTracking, double loseLockDelay = 2.0)
    {
        ScenarioGenerator g(settings);
        calibration = g.calibration();
        ScenarioStep step;
        while (g.next(step))
            steps.push_back(step);
        FusionCoreSettings fusion;
        fusion.positionTracking = positionTracking;
        fusion.loseLockDelayFixed = loseLockDelay;
        core = std::make_unique<KxCoreModel>(0, 1.0 / settings.imuRateHz, calibration, "/nonexistent", fusion);
        FusionSubmodel& s = core->model.fusionSubmodel();
        s.measurementHook = [](FusionSubmodel& sub, void* context) {
            ScriptedRun& run = *static_cast<ScriptedRun*>(context);
            // Runs before the script at each call, so a fix or outcome set for one step does not
            // linger into the next.
            sub.outcome = MeasurementOutcome{0, 0, 1, 0, 0.0};
            sub.keptPoseRecord = PoseRecord{};
            if (run.script)
                run.script(sub, run.current);
        };
        // The sub-model keeps a raw pointer to this object, so a run has to stay where it was
        // constructed; moving it would leave the hook with a stale address.
        s.measurementHookContext = this;
    }
    // Runs step n; the outputs are in block.
    void step(std::size_t n)
    {
        // Set before the core is driven, because the hook reads it during the call. The core
        // carries its state from step to step, so the tests run the steps in order from 0.
        current = n;
        driveFusionCore(*core, steps[n].imu, nullptr, record, block);
    }
    FusionSubmodel& sub() { return core->model.fusionSubmodel(); }
    const ScenarioTruth& truth(std::size_t n) const { return steps[n].truth; }
    // A fix in step s carrying the truth of marker m.
    void injectFix(FusionSubmodel& sub, std::size_t s, std::size_t m, double kind = 1.0)
    {
        const ScenarioTruth& t = truth(m);
        sub.outcome.poseFixValid = 1.0;
        sub.keptPoseRecord = fixRecord(t.attitude, t.position, t.velocity, double(s - m), 1.0, kind);
    }
};

// The first 0.6 s are at rest and the motion then ramps up over 0.2 s, so the tests choose their
// fix times by whether the replay should see motion.
ScenarioSettings motionScenario(double rateHz, double durationS)
{
    ScenarioSettings s;
    s.imuRateHz = rateHz;
    s.durationS = durationS;
    s.trajectory.restS = 0.6;
    s.trajectory.rampS = 0.2;
    s.trajectory.attitudeAmplitudeRad = 0.24;
    s.trajectory.positionAmplitudeM = 0.3;
    s.trajectory.highestFrequencyHz = 0.8;
    return s;
}

Eigen::Matrix3d blockMatrix(const CoreStateBlock& b, int at) { return matrixAt(b.values + at); }
Eigen::Vector3d blockVector(const CoreStateBlock& b, int at) { return vectorAt(b.values + at); }

class DeadReckoning : public ::testing::TestWithParam<double> {};

// A fix at rest carrying the truth of its marker, then dead reckoning
// through the generator's motion (rates up to about 1.5 rad/s).
TEST_P(DeadReckoning, FollowsTheTruthAfterAFix)
{
    const double rate = GetParam();
    const double dt = 1.0 / rate;
    ScriptedRun run(motionScenario(rate, 2.9), 1);
    // Step 500 at 1000 Hz or 100 at 200 Hz, inside the rest phase, so the replay starts the
    // integration without a motion error of its own.
    const std::size_t fixStep = std::size_t(0.5 * rate), marker = fixStep - 3;
    run.script = [&](FusionSubmodel& sub, std::size_t n) {
        if (n == fixStep)
            run.injectFix(sub, n, marker);
    };
    // The calibration stores this matrix by rows, unlike the column-major matrices of the
    // sub-model and the state block.
    const Eigen::Matrix3d rib = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(run.calibration.descriptor_Rib.data());

    // Largest jerk of the truth (second differences of the velocity).
    double jerk = 0.0, largestRate = 0.0;
    for (std::size_t n = 1; n + 1 < run.steps.size(); ++n) {
        jerk = std::max(jerk, (run.truth(n + 1).velocity - 2 * run.truth(n).velocity + run.truth(n - 1).velocity).norm() / (dt * dt));
        largestRate = std::max(largestRate, run.steps[n].deltaAngle.norm() / dt);
    }
    // Makes sure the trajectory really turns fast enough to test the integration, and not so fast
    // that the fixed tolerances below lose their basis.
    EXPECT_GT(largestRate, 1.0);
    EXPECT_LT(largestRate, 1.6);

    double worstAttitude = 0.0, worstVelocity = 0.0, worstPosition = 0.0;
    for (std::size_t n = 0; n < run.steps.size(); ++n) {
        run.step(n);
        const CoreStateBlock& b = run.block;
        EXPECT_EQ(b.values[B::imuTick], double(run.steps[n].imu.tick));
        EXPECT_EQ(b.values[B::stepInterval], dt);
        const Eigen::Vector3d rateBody = run.steps[n].deltaAngle / dt;
        EXPECT_LT((blockVector(b, B::mountedRate) - rib.transpose() * rateBody).norm(), 1e-6) << n;
        // The fix step and the one after it both adopt the measured pose, so dead reckoning, and
        // the time counted in elapsed, begins after them.
        if (n <= fixStep + 1)
            continue;
        EXPECT_EQ(b.values[B::trackingState], 2.0);
        const ScenarioTruth& t = run.truth(n);
        const double elapsed = double(n - fixStep - 1) * dt;
        worstAttitude = std::max(worstAttitude, angleBetween(blockMatrix(b, B::attitude), t.attitude));
        worstVelocity = std::max(worstVelocity, (blockVector(b, B::velocity) - t.velocity).norm());
        const double positionError = (blockVector(b, B::leverArmPosition) - t.leverArmPosition).norm();
        worstPosition = std::max(worstPosition, positionError);
        // The trapezoidal rule errs by at most dt^3 / 12 times the jerk per step, which adds up to
        // elapsed * dt^2 * jerk / 12. At 200 Hz that is about 2.1e-6 m per second and unit of
        // jerk, and 25 times less at 1000 Hz. The 1e-6 covers rounding, such as the packet's
        // single precision.
        ASSERT_LE(positionError, elapsed * dt * dt * jerk / 12 + 1e-6) << n;
        EXPECT_LT((blockMatrix(b, B::mountedAttitude) - t.mountedAttitude).cwiseAbs().maxCoeff(), 1e-6) << n;
        // The step's mean acceleration, from the change of velocity over the step, because the
        // stage derives its value from an increment and not from an instantaneous sample.
        const Eigen::Vector3d acceleration = (t.velocity - run.truth(n - 1).velocity) / dt;
        EXPECT_LT((blockVector(b, B::referenceAcceleration) - acceleration).norm(), 2e-5) << n;
    }
    EXPECT_LT(worstAttitude, 1e-6);
    EXPECT_LT(worstVelocity, 1e-5);
    RecordProperty("worst_attitude_rad", std::to_string(worstAttitude));
    RecordProperty("worst_position_m", std::to_string(worstPosition));
}

INSTANTIATE_TEST_SUITE_P(Rates, DeadReckoning, ::testing::Values(1000.0, 200.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Hz"; });

// Searching and lock lost: the attitude turns with the gyro, velocity and
// position stay.
TEST(DeadReckoning, HeldWhileSearchingAndAfterLockLoss)
{
    ScenarioSettings settings = motionScenario(1000.0, 1.6);
    // Motion from the first sample, so that holding velocity and position while searching is a
    // real test and not the trivial result of standing still.
    settings.trajectory.restS = 0.0;
    ScriptedRun run(settings, 1, 0.2);
    const std::size_t fixStep = 300;
    // After the fix at step 300, the steps 302 to 360 report a different outcome, which drives the
    // machine to state 4 with the shortened delay of 0.2 s.
    run.script = [&](FusionSubmodel& sub, std::size_t n) {
        if (n == fixStep)
            run.injectFix(sub, n, n - 2);
        else if (n > fixStep + 1 && n <= fixStep + 60)
            sub.outcome = MeasurementOutcome{1, 0, 1, 0, 0.0};
    };
    const Eigen::Matrix3d start = run.truth(0).attitude;
    Eigen::Vector3d heldVelocity, heldPosition;
    int lockLostSteps = 0;
    for (std::size_t n = 0; n < run.steps.size(); ++n) {
        run.step(n);
        const CoreStateBlock& b = run.block;
        const double state = b.values[B::trackingState];
        const Eigen::Matrix3d a = blockMatrix(b, B::attitude);
        // The block reports the position of the lever arm's end, so the turning arm is taken off
        // again to see whether the underlying position stands still.
        const Eigen::Vector3d position = blockVector(b, B::leverArmPosition) - a * vectorAt(run.sub().leverArm);
        if (n < fixStep) {
            ASSERT_EQ(state, 1.0);
            // From the identity: the relative rotation of the truth.
            EXPECT_LT(angleBetween(a, start.transpose() * run.truth(n).attitude), 1e-6) << n;
            EXPECT_EQ(blockVector(b, B::velocity), Eigen::Vector3d::Zero());
            EXPECT_LT(position.norm(), 1e-15);
        } else if (state == 4.0) {
            if (lockLostSteps++ == 0) {
                heldVelocity = blockVector(b, B::velocity);
                heldPosition = position;
                // Holding a velocity of zero would prove nothing, so the lock has to be lost while
                // moving.
                EXPECT_GT(heldVelocity.norm(), 0.01);
            }
            EXPECT_EQ(blockVector(b, B::velocity), heldVelocity);
            // The velocity is compared exactly, but this position was recovered by removing a
            // rotated lever arm and so carries rounding.
            EXPECT_LT((position - heldPosition).norm(), 1e-12);
            EXPECT_LT(angleBetween(a, run.truth(n).attitude), 1e-6) << n;
        }
    }
    // Guards against a run that never loses lock, in which case the checks of that branch would be
    // skipped unnoticed.
    EXPECT_GT(lockLostSteps, 500);
}

// Replay of a fix: the fix step and the next one adopt the measured pose
// carried to their samples and report it; in the next step it is the truth,
// at rest to 1e-9 and in motion within the bound of the replay's rotation
// of each velocity increment by the already updated attitude.
TEST(FixReplay, AdoptsTheTruthOfTheNextStep)
{
    struct Case {
        const char* name;
        double fixTimeS;
        std::size_t age;
    };
    // The ages replay 6, 41 and 141 entries in the next step; the last stays below the 150 at
    // which nothing is replayed.
    for (const Case& c : {Case{"AtRest", 0.3, 5}, Case{"InMotion", 1.8, 40}, Case{"InMotionLate", 2.1, 140}}) {
        SCOPED_TRACE(c.name);
        ScriptedRun run(motionScenario(1000.0, 2.4), 1);
        const std::size_t fixStep = std::size_t(c.fixTimeS * 1000), marker = fixStep - c.age;
        run.script = [&](FusionSubmodel& sub, std::size_t n) {
            if (n == fixStep)
                run.injectFix(sub, n, marker);
        };
        for (std::size_t n = 0; n <= fixStep; ++n)
            run.step(n);
        // The fix step itself adopts the fix, carried to its own sample, and
        // reports it.
        EXPECT_LT(angleBetween(blockMatrix(run.block, B::attitude), run.truth(fixStep).attitude), 1e-9);
        EXPECT_EQ(blockMatrix(run.block, B::attitude), matrixAt(run.sub().navAttitude));
        EXPECT_EQ(blockVector(run.block, B::velocity), vectorAt(run.sub().navVelocity));
        run.step(fixStep + 1);
        // Bound of the replay: sum over the replayed entries of |dA| |dV|,
        // and for the position the replayed time times that.
        double bound = 0.0, span = 0.0;
        // Covers the age plus one entries replayed in the next step, from the sample after the
        // marker to the step's own. An error in one velocity increment acts on the position for at
        // most the whole span, hence span times bound further down.
        for (std::size_t n = marker + 1; n <= fixStep + 1; ++n) {
            bound += run.steps[n].deltaAngle.norm() * run.steps[n].deltaVelocity.norm();
            span += 0.001;
        }
        // The replay cannot be closer than its inputs: the packet's single
        // precision increments and its gravity against the generator's.
        double inputs = 0.0;
        for (std::size_t n = marker + 1; n <= fixStep + 1; ++n) {
            const Eigen::Vector3d dv = run.steps[n].deltaVelocity;
            // The gravity term enters with its sign, so it widens the tolerance as long as
            // gravityNav is not below gravityReplay.
            inputs += (dv - dv.cast<float>().cast<double>()).norm() + 0.001 * (P::gravityNav - P::gravityReplay);
        }
        const double tolerance = 1e-9 + inputs;
        const ScenarioTruth& t = run.truth(fixStep + 1);
        FusionSubmodel& s = run.sub();
        EXPECT_LT(angleBetween(matrixAt(s.navAttitude), t.attitude), 1e-9);
        EXPECT_LE((vectorAt(s.navVelocity) - t.velocity).norm(), tolerance + bound + 1e-9);
        EXPECT_LE((vectorAt(s.navPosition) - t.position).norm(), tolerance + span * bound + 1e-9);
        // The adopting step reports the adopted pose, not the held one.
        const Eigen::Vector3d positionNow =
            blockVector(run.block, B::leverArmPosition) - blockMatrix(run.block, B::attitude) * vectorAt(s.leverArm);
        EXPECT_EQ(blockMatrix(run.block, B::attitude), matrixAt(s.navAttitude));
        EXPECT_EQ(blockVector(run.block, B::velocity), vectorAt(s.navVelocity));
        EXPECT_LT((positionNow - vectorAt(s.navPosition)).norm(), 1e-12);

        // The next step integrates from the adopted pose with the adopted
        // velocity at both ends of the trapezoid.
        run.step(fixStep + 2);
        const ScenarioTruth& next = run.truth(fixStep + 2);
        // The velocity error left by the replay acts for one more interval here, which is why the
        // span grows by 0.001.
        EXPECT_LE((blockVector(run.block, B::leverArmPosition) - next.leverArmPosition).norm(),
                  tolerance + (span + 0.001) * bound + 1e-6);
        EXPECT_LE((blockVector(run.block, B::velocity) - next.velocity).norm(), tolerance + bound + 1e-6);
    }
}

// Three degrees of freedom: the reported position is the last measured one,
// from the fix step on.
TEST(FixReplay, ThreeDegreesOfFreedomReportTheMeasuredPosition)
{
    ScriptedRun run(motionScenario(1000.0, 1.6), 0);
    // One second is past rest and ramp, so the pose at the marker differs from zero and from the
    // truth at the fix step. Position and velocity are expected as measured, not carried forward
    // over the four steps.
    const std::size_t fixStep = 1000, marker = fixStep - 4;
    run.script = [&](FusionSubmodel& sub, std::size_t n) {
        if (n == fixStep)
            run.injectFix(sub, n, marker);
    };
    for (std::size_t n = 0; n < run.steps.size(); ++n) {
        run.step(n);
        const Eigen::Vector3d position =
            blockVector(run.block, B::leverArmPosition) - blockMatrix(run.block, B::attitude) * vectorAt(run.sub().leverArm);
        const Eigen::Vector3d expected = n < fixStep ? Eigen::Vector3d::Zero() : run.truth(marker).position;
        EXPECT_LT((position - expected).norm(), 1e-12) << n;
        EXPECT_EQ(blockVector(run.block, B::velocity), n < fixStep ? Eigen::Vector3d::Zero() : run.truth(marker).velocity);
    }
}

TEST(NavigationAllocation, NoHeapUseWhileReplaying)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    ScriptedRun run(motionScenario(1000.0, 1.0), 1);
    run.script = [&](FusionSubmodel& sub, std::size_t n) {
        // Fixes at steps 100, 300, 500, 700 and 900, each replaying 91 entries in the following
        // step. The first marker is step 10, so the subtraction cannot go below zero.
        if (n % 200 == 100)
            run.injectFix(sub, n, n - 90);
    };
    // Created after the run, because generating the stream and constructing the core do allocate;
    // the stepping is what has to stay off the heap.
    kxtest::AllocationCounter counter;
    for (std::size_t n = 0; n < run.steps.size(); ++n)
        run.step(n);
    EXPECT_EQ(counter.count(), 0);
}

} // namespace
