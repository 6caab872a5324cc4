// The inertial sub-model's frame: the disabled step in every wrapper, the
// counters, switching off and on again, hostile inputs, allocation, and the
// error-state layout and stillness detector on their own.
#include "calibration/Calibration.h"
#include "model/IpModel.h"
#include "model/KxCoreModel.h"
#include "model/PraModel.h"
#include "support/AllocationCounter.h"
#include "support/InertialProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using kxtest::InertialProbe;
using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr double dt200 = 0.005;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// What a disabled step k (counted from 1) writes.
void expectDisabledOutputs(const InertialOutputs& out, std::uint32_t k)
{
    // The tag reads 1 even when the sub-model is disabled, so it can't be used to tell whether a
    // solution is present.
    EXPECT_EQ(out.insOutTag, 1);
    // The counter is reported before it advances: step 1 gives 0, step 65536 gives 65535 and step
    // 65537 gives 0 again.
    EXPECT_EQ(out.insOutCounterA, (k - 1) % 65536);
    EXPECT_EQ(out.insOutCounterB, out.insOutCounterA);
    EXPECT_EQ(out.insOutAligned, 0);
    EXPECT_EQ(out.insOutStopEvent, 0);
    EXPECT_EQ(out.insOutDistance, 0.0f);
    // The length matches the stop record, the longest array compared; the shorter arrays are
    // checked against a prefix of it.
    const std::vector<float> zeros(22, 0.0f);
    // Copying into vectors makes EXPECT_EQ compare contents rather than pointers, and a mismatch
    // prints the whole array. The comparison is exact, so a single NaN fails it.
    const auto all = [](const float* v, int n) { return std::vector<float>(v, v + n); };
    EXPECT_EQ(all(out.insOutAttitude, 9), all(zeros.data(), 9));
    EXPECT_EQ(all(out.insOutPosition, 3), all(zeros.data(), 3));
    EXPECT_EQ(all(out.insOutVelocity, 3), all(zeros.data(), 3));
    EXPECT_EQ(all(out.insOutAcceleration, 3), all(zeros.data(), 3));
    EXPECT_EQ(all(out.insOutRate, 3), all(zeros.data(), 3));
    EXPECT_EQ(all(out.insOutSigmas, 9), all(zeros.data(), 9));
    EXPECT_EQ(all(out.insOutStopRecord, 22), zeros);
}

TEST(InertialFrame, DisabledInEveryWrapperWhateverTheInputs)
{
    SensorCalibration cal;
    cal.width = 640;
    cal.height = 480;
    cal.fc = {400, 400};
    cal.cc = {320, 240};
    IpModel ip(false, 0, false, cal);
    PraModel pra("/nonexistent", cal);
    KxCoreModel core(8, 0.005, cal, "/nonexistent", FusionCoreSettings{});
    Model* wrappers[] = {&ip, &pra, &core};
    // One dt per step: normal, zero, NaN, then far too long. The NaN dt falls on step 3, the step
    // that also gets NaN delta angles.
    const double dts[] = {0.005, 0.0, nan, 20.0};
    for (Model* wrapper : wrappers) {
        FusionCoreModel& model = wrapper->model;
        // Nothing here switches the sub-model off, so the test depends on every wrapper leaving it
        // disabled after construction. Without this check a changed default would surface as
        // confusing output mismatches.
        ASSERT_EQ(model.inputs().enables.enableInertial, 0);
        for (std::uint32_t k = 1; k <= 4; ++k) {
            ModelInputs& in = model.inputs();
            in.dt = dts[k - 1];
            for (int i = 0; i < 3; ++i) {
                in.deltaAngle[i] = k == 3 ? nan : 0.01 * k;
                in.deltaVelocity[i] = -0.05 * k;
                in.auxiliaryTriple[i] = 0.3;
            }
            in.auxiliaryFlag = 255;
            in.profile = 8;
            model.step();
            // k restarts at 1 for each wrapper, which also shows that each one owns its counters
            // and starts them at zero.
            expectDisabledOutputs(model.outputs().inertial, k);
        }
    }
}

TEST(InertialFrame, CountersWrapTogether)
{
    InertialProbe probe(8, false);
    const Vector3d zero = Vector3d::Zero();
    for (std::uint32_t k = 1; k <= 65538; ++k) {
        probe.step(dt200, zero, zero);
        // Only the last four steps are compared, the ones around the wrap: the counters must read
        // 65534, 65535, 0 and 1.
        if (k >= 65535)
            expectDisabledOutputs(probe.outputs(), k);
    }
    EXPECT_EQ(probe.outputs().insOutCounterA, 1u);
}

TEST(InertialFrame, SwitchOffKeepsTheSolutionAndOnContinues)
{
    InertialProbe probe(8);
    const auto still = kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt200);
    // Shared by all three phases below and never reset: the counters must advance by one per step
    // whether the sub-model is on, off or on again.
    std::uint32_t expectedCounter = 0;
    const auto step = [&] {
        probe.step(dt200, still);
        EXPECT_EQ(probe.outputs().insOutCounterA, expectedCounter);
        EXPECT_EQ(probe.outputs().insOutCounterB, expectedCounter);
        ++expectedCounter;
    };
    // 1000 steps of 5 ms are 5 s of stillness, enough for the alignment asserted next.
    for (int k = 0; k < 1000; ++k)
        step();
    ASSERT_EQ(probe.sub().insAligned, 1);
    // An update has to be pending at this point, otherwise finding the flag cleared after
    // switching off would prove nothing.
    ASSERT_EQ(probe.sub().insUpdatePending, 1);
    // Taken by value, because later steps overwrite the probe's outputs and the held values need a
    // fixed reference.
    const InertialOutputs last = probe.outputs();
    EXPECT_GT(last.insOutSigmas[0], 0.0f);

    probe.setEnabled(false);
    for (int k = 0; k < 10; ++k) {
        step();
        const InertialOutputs& out = probe.outputs();
        for (int i = 0; i < 9; ++i) {
            // Switching off zeroes the sigmas but holds attitude, position, velocity and
            // acceleration bit for bit, from the first disabled step on. A model that was never
            // enabled shows zeros there instead.
            EXPECT_EQ(out.insOutSigmas[i], 0.0f);
            EXPECT_EQ(out.insOutAttitude[i], last.insOutAttitude[i]);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out.insOutPosition[i], last.insOutPosition[i]);
            EXPECT_EQ(out.insOutVelocity[i], last.insOutVelocity[i]);
            EXPECT_EQ(out.insOutAcceleration[i], last.insOutAcceleration[i]);
        }
        EXPECT_EQ(probe.errorEstimate(), kxtest::Vector9::Zero());
        EXPECT_EQ(probe.sub().insUpdatePending, 0);
        EXPECT_EQ(probe.sub().insWasEnabled, 0);
    }

    probe.setEnabled(true);
    for (int k = 0; k < 1000; ++k) {
        step();
        // Checked on every step, since a brief realignment would discard the held solution and
        // could go unnoticed in the final state.
        ASSERT_EQ(probe.sub().insAlignNow, 0) << "no second alignment";
        ASSERT_GT(probe.outputs().insOutSigmas[6], 0.0f);
    }
    EXPECT_EQ(probe.outputs().insOutAligned, 1);
    EXPECT_LT(probe.velocity().norm(), 1e-9);
}

// NaN increments, a zero and a huge dt: no crash and no read outside a table
// (run under AddressSanitizer); a zero dt keeps the navigation outputs finite.
TEST(InertialFrame, HostileInputs)
{
    InertialProbe probe(8);
    const auto still = kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt200);
    for (int k = 0; k < 800; ++k)
        probe.step(dt200, still);
    probe.setMagnetometer(Vector3d(0.2, 0.0, 0.4), 2);
    for (int k = 0; k < 20; ++k) {
        // The sub-model has already run for 4 s of stillness, so the zero dt meets a running
        // filter rather than a fresh one.
        probe.step(0.0, still);
        const InertialOutputs& out = probe.outputs();
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(std::isfinite(out.insOutAttitude[i]) && std::isfinite(out.insOutSigmas[i]));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(std::isfinite(out.insOutPosition[i]) && std::isfinite(out.insOutVelocity[i]) &&
                        std::isfinite(out.insOutAcceleration[i]) && std::isfinite(out.insOutRate[i]));
        EXPECT_EQ(probe.sub().gravityStillTime, 0.0) << "a zero dt is never still";
    }
    probe.setMagnetometer(Vector3d(0.2, 0.0, 0.4), 255);
    // From here on no output is checked for finiteness; the steps only have to complete.
    for (int k = 0; k < 20; ++k)
        probe.step(20.0, still);
    for (int k = 0; k < 20; ++k)
        probe.step(dt200, Vector3d::Constant(nan), Vector3d::Constant(nan));
    for (int k = 0; k < 20; ++k)
        probe.step(nan, still);
    // 800 warm-up steps and four loops of 20 make 880 steps; counting from 0, the last one reports
    // 879. Bad input must not stop the counter.
    EXPECT_EQ(probe.outputs().insOutCounterA, 800u + 80u - 1u);
}

TEST(InertialFrame, NoAllocationEnabledOrNot)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    for (bool enabled : {false, true}) {
        InertialProbe probe(8, enabled);
        const auto still = kxtest::stillIncrements(Matrix3d::Identity(), Vector3d::Zero(), dt200);
        const Vector3d turn(0.0, 0.0, 0.8 * dt200);
        // Created after the probe and the increments, so that only allocations made while stepping
        // are counted.
        kxtest::AllocationCounter counter;
        for (int k = 0; k < 100000; ++k) {
            // Each cycle of 2000 steps has 7.5 s of stillness and then 2.5 s of turning at 0.8
            // rad/s, so both still and moving steps are covered, 50 times over.
            if (k % 2000 < 1500)
                probe.step(dt200, still);
            else
                probe.step(dt200, turn, still.deltaVelocity);
        }
        EXPECT_EQ(counter.count(), 0) << enabled;
    }
}

struct LayoutCase {
    double sizes[6];
    // Total number of error states, or 0 when the sizes are rejected and nothing is laid out.
    int count;
    // First 1-based index of each group, 0 when not laid out.
    std::vector<std::pair<InsGroup, int>> firsts;
};

TEST(InertialLayout, GroupsTakeConsecutiveIndicesInTableOrder)
{
    // The sizes are six consecutive blocks, and a group's index follows from the blocks before it.
    // In the third case blocks of 6 and 9 precede the last, so magBias starts at 6 + 9 + 1 = 16.
    // The fourth case has unsupported sizes.
    const LayoutCase cases[] = {
        {{3, 6, 0, 0, 0, 0}, 9, {{InsGroup::attitude, 1}, {InsGroup::position, 4}, {InsGroup::velocity, 7},
                                 {InsGroup::gyroBias, 0}, {InsGroup::accelBias, 0}}},
        {{9, 9, 18, 9, 18, 16}, 79, {{InsGroup::gyroBiasRate, 7}, {InsGroup::accelBias, 16},
                                     {InsGroup::gyroQuadratic, 34}, {InsGroup::declination, 79}}},
        {{6, 0, 9, 0, 0, 3}, 18, {{InsGroup::gyroBias, 4}, {InsGroup::gyroMatrix, 7}, {InsGroup::magBias, 16},
                                  {InsGroup::position, 0}}},
        {{5, 7, 10, 8, 1, 4}, 0, {{InsGroup::attitude, 0}, {InsGroup::magBias, 0}}},
    };
    for (const LayoutCase& c : cases) {
        const InsErrorLayout layout = buildErrorLayout(c.sizes);
        // The layout is one flat array: the count, then a presence flag per group, then each
        // group's slots holding 1-based state indices. With velocity first at 7, its slots hold 7,
        // 8 and so on; an absent group's slots hold 0.
        EXPECT_EQ(layout.values[0], c.count);
        for (const auto& [group, first] : c.firsts) {
            const int g = static_cast<int>(group);
            EXPECT_EQ(layout.values[1 + g], first > 0 ? 1.0 : 0.0) << g;
            for (int k = 0; k < insGroupSize(group); ++k)
                EXPECT_EQ(layout.values[insLayoutSlot(group) + k], first > 0 ? first + k : 0) << g;
        }
    }
    EXPECT_EQ(insLayoutSlot(InsGroup::declination), 99);
}

TEST(InertialStillnessDetector, SeedsFreezesCountsOutliersAndResets)
{
    const double sigmas[6] = {0.05, 0.05, 0.05, 0.1, 0.1, 0.1};
    const double quiet[6] = {0.01, 0, 0, 0, 0, -9.81};
    ins::StillnessDetector d{};
    // The first sample seeds mean and reference directly and already counts towards the sample
    // count and the window time.
    ins::stepStillnessDetector(d, quiet, sigmas, true, 0.01);
    EXPECT_EQ(d.started, 1);
    EXPECT_EQ(d.mean[5], -9.81);
    EXPECT_EQ(d.reference[0], 0.01);
    EXPECT_EQ(d.sampleCount, 1.0);
    EXPECT_EQ(d.windowTime, 0.01);

    // The reference freezes at the tenth count; then a sample 5 sigmas off is
    // an outlier that moves the mean, not the reference, and does not reset.
    while (d.sampleCount < 11)
        ins::stepStillnessDetector(d, quiet, sigmas, true, 0.01);
    const double frozen = d.reference[5];
    // 0.5 over a sigma of 0.1 is 5 sigmas: enough for an outlier, yet below the eight that force a
    // reset.
    double outlier[6] = {0.01, 0, 0, 0, 0, -9.81 + 0.5};
    ins::stepStillnessDetector(d, outlier, sigmas, true, 0.01);
    EXPECT_EQ(d.outlierScore, 1.0);
    EXPECT_EQ(d.sampleCount, 12.0);
    EXPECT_EQ(d.reference[5], frozen);
    // As the twelfth sample in a plain average, the outlier would shift the mean by about 0.5 / 12
    // = 0.042, just over this bound.
    EXPECT_GT(d.mean[5], frozen + 0.04);
    // Each quiet sample takes 0.5 off the score, which stops at zero: 1.0, 0.5, 0.0, and still 0.0
    // after the third.
    ins::stepStillnessDetector(d, quiet, sigmas, true, 0.01);
    EXPECT_EQ(d.outlierScore, 0.5);
    ins::stepStillnessDetector(d, quiet, sigmas, true, 0.01);
    ins::stepStillnessDetector(d, quiet, sigmas, true, 0.01);
    EXPECT_EQ(d.outlierScore, 0.0);

    // Beyond eight sigmas: reset, the reference takes the mean.
    outlier[3] = 0.9;
    ins::stepStillnessDetector(d, outlier, sigmas, true, 0.01);
    EXPECT_EQ(d.sampleCount, 0.0);
    EXPECT_EQ(d.windowTime, 0.0);
    EXPECT_EQ(d.reference[3], d.mean[3]);

    // Only the first two instances restart after ten seconds.
    for (bool limited : {true, false}) {
        ins::StillnessDetector w{};
        // 1002 steps of 0.01 s reach about 10.02 s, just past the limit: a limited detector has
        // only a fraction of a second in its new window, an unlimited one still holds the full
        // time.
        for (int k = 0; k < 1002; ++k)
            ins::stepStillnessDetector(w, quiet, sigmas, limited, 0.01);
        EXPECT_EQ(w.windowTime < 1.0, limited) << limited;
    }
}

} // namespace
