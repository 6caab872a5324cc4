// The fusion-core wrapper and the fusion sub-model frame with its stand-in
// stages: tracking state machine, held-part helper, inputs, mounting and the
// state block.
#include "calibration/Calibration.h"
#include "model/fusion/FusionSubmodel.h"
#include "model/KxCoreModel.h"
#include "records/Records.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

// NaN compares unequal to every number, zero included. It feeds nanFix, for which the table
// expects the same transition as for a fix of 1.0.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the transition table: a machine state, the outcome it is given, and the state
// expected after a single pass. Since before carries the timer, counters and previous state, a row
// can start anywhere without stepping the machine there first.
struct MachineCase {
    const char* name;
    TrackingMachine before;
    MeasurementOutcome outcome;
    TrackingMachine after;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MachineCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

// Outcomes: none evaluated, accepted, orientation rejected, a fix.
constexpr MeasurementOutcome none{0, 0, 1, 0, 0.0};
// Each outcome differs from none in one respect: accept sets the first member, reject the second,
// fix the last. The members are positional, so reordering MeasurementOutcome would silently change
// what the rows feed in.
constexpr MeasurementOutcome accept{1, 0, 1, 0, 0.0};
constexpr MeasurementOutcome reject{0, 1, 1, 0, 0.0};
constexpr MeasurementOutcome fix{0, 0, 1, 0, 1.0};
constexpr MeasurementOutcome nanFix{0, 0, 1, 0, nan};
constexpr double dt = 0.001;
// Seconds of tracking without an accept before lock counts as lost. The row
// TrackingLosesLockWithoutAccepts starts just above it, at 2.0001; the wrap row sits at 1 s with a
// count of 0 and keeps tracking.
constexpr double loseLock = 2.0;

// {state, previous, timer, rejects, accepts, restartLevel, resetRequest}
class TrackingMachineCases : public ::testing::TestWithParam<MachineCase> {};

// The timer is a floating-point sum such as 7 + 0.001, so it is compared to within a few units in
// the last place. States, counters and flags are small whole numbers and must match exactly.
TEST_P(TrackingMachineCases, OnePass)
{
    const MachineCase& c = GetParam();
    const TrackingMachine m = advanceTrackingMachine(c.before, c.outcome, dt, loseLock);
    EXPECT_EQ(m.trackingState, c.after.trackingState);
    EXPECT_EQ(m.previousTrackingState, c.after.previousTrackingState);
    EXPECT_DOUBLE_EQ(m.stateTimer, c.after.stateTimer);
    EXPECT_EQ(m.rejectCount, c.after.rejectCount);
    EXPECT_EQ(m.acceptCount, c.after.acceptCount);
    EXPECT_EQ(m.restartLevel, c.after.restartLevel);
    EXPECT_EQ(m.stateResetRequest, c.after.stateResetRequest);
}

// Limits are strict and see the timer before dt is added: a start at 30 ends at 30.001 and still
// stays in acquiring, while 30.0001 times out. Counts are tested after the new outcome is added,
// so 50 + 1 accepts reach tracking and 49 + 1 do not. The second rejection also clears the
// accepts, 20 to 0. Counters are eight bits wide, 255 + 1 giving 0. When restartLevel goes from 0
// to 1 the timer restarts at dt; while it stays 1 the timer runs on. A reset request overrides
// even a fix and is cleared by the same pass.
INSTANTIATE_TEST_SUITE_P(
    Transitions, TrackingMachineCases,
    ::testing::Values(
        MachineCase{"InitialisingToSearching", {0, 0, 0, 0, 0, 0, 0}, none, {1, 0, dt, 0, 0, 0, 0}},
        MachineCase{"SearchingWaitsForAFix", {1, 1, 7, 0, 0, 0, 0}, none, {1, 1, 7 + dt, 0, 0, 0, 0}},
        MachineCase{"SearchingToAcquiringOnAFix", {1, 1, 7, 0, 0, 0, 0}, fix, {2, 1, 7 + dt, 0, 0, 0, 0}},
        MachineCase{"NanCountsAsAFix", {1, 1, 7, 0, 0, 0, 0}, nanFix, {2, 1, 7 + dt, 0, 0, 0, 0}},
        MachineCase{"ChangeRestartsTimerAndCounters", {2, 1, 7, 3, 9, 0, 0}, none, {2, 2, dt, 0, 0, 1, 0}},
        MachineCase{"FiftiethAcceptStaysAcquiring", {2, 2, 1, 0, 49, 1, 0}, accept, {2, 2, 1 + dt, 0, 50, 1, 0}},
        MachineCase{"FiftyFirstAcceptTracks", {2, 2, 1, 0, 50, 1, 0}, accept, {3, 2, 1 + dt, 0, 51, 1, 0}},
        MachineCase{"OneRejectionKeepsAcquiring", {2, 2, 1, 0, 20, 0, 0}, reject, {2, 2, 1 + dt, 1, 20, 0, 0}},
        MachineCase{"TwoRejectionsBackToSearching", {2, 2, 1, 1, 20, 0, 0}, reject, {1, 2, 1 + dt, 2, 0, 0, 0}},
        MachineCase{"AcquiringTimesOutAfter30s", {2, 2, 30.0001, 0, 5, 0, 0}, none, {1, 2, 30.0001 + dt, 0, 5, 0, 0}},
        MachineCase{"AcquiringAt30sExactlyStays", {2, 2, 30, 0, 5, 0, 0}, none, {2, 2, 30 + dt, 0, 5, 0, 0}},
        MachineCase{"TrackingLosesLockWithoutAccepts", {3, 3, 2.0001, 0, 0, 0, 0}, none, {4, 3, 2.0001 + dt, 0, 0, 0, 0}},
        MachineCase{"TrackingLosesLockOnTwoRejections", {3, 3, 1, 1, 60, 0, 0}, reject, {4, 3, 1 + dt, 2, 0, 0, 0}},
        MachineCase{"LockLostBackToTrackingOnAFix", {4, 4, 9, 0, 0, 0, 0}, fix, {3, 4, 9 + dt, 0, 0, 0, 0}},
        MachineCase{"LockLostSearchesAfter600s", {4, 4, 600.5, 0, 0, 0, 0}, none, {1, 4, 600.5 + dt, 0, 0, 0, 0}},
        MachineCase{"ResetRequestWins", {4, 4, 700, 0, 0, 0, 1}, fix, {0, 4, 700 + dt, 0, 0, 0, 0}},
        MachineCase{"RejectCountWraps", {4, 4, 1, 255, 0, 0, 0}, reject, {4, 4, 1 + dt, 0, 0, 0, 0}},
        MachineCase{"AcceptCountWraps", {3, 3, 1, 0, 255, 1, 0}, accept, {3, 3, 1 + dt, 0, 0, 1, 0}},
        MachineCase{"TimerRestartsOnTheRisingEdge", {3, 3, 1.5, 0, 4, 0, 0}, accept, {3, 3, dt, 0, 5, 1, 0}},
        MachineCase{"TimerRunsWhileAcceptsGoOn", {3, 3, 1.5, 0, 4, 1, 0}, accept, {3, 3, 1.5 + dt, 0, 5, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first sequence covers the whole cycle: two runs, one reset on the falling edge, nothing
// while the condition stays false, then a run again. The second shows that a part which has not
// run yet is not reset.
TEST(HeldPart, ComputedWhileTrueResetOnceThenHeld)
{
    struct Case {
        std::vector<bool> conditions;
        const char* expected;  // r run, x reset, . nothing
    };
    const Case cases[] = {{{true, true, false, false, true}, "rrx.r"},
                          {{false, false, true}, "..r"},
                          {{true, false, true, false}, "rxrx"}};
    for (const Case& c : cases) {
        // The helper's memory between calls, so it must live outside the inner loop and start at 0
        // for each sequence. A value left over from the sequence before could cause a reset at a
        // leading false.
        std::uint8_t active = 0;
        std::string trace;
        for (bool condition : c.conditions) {
            const auto before = trace.size();
            runWhileHeld(active, condition, [&] { trace += 'r'; }, [&] { trace += 'x'; });
            // An unchanged length means neither callback ran. Had both run in one call, the trace
            // would be one letter too long and the comparison would fail.
            if (trace.size() == before)
                trace += '.';
        }
        EXPECT_EQ(trace, c.expected);
    }
}

// The rotations are not symmetric and the offsets differ on each axis, so a transposed matrix or
// swapped components change the results instead of cancelling out.
SensorCalibration geometry()
{
    SensorCalibration c;
    c.width = 1280;
    c.height = 960;
    c.fc = {450, 450};
    c.cc = {640, 480};
    c.descriptor_trans_ib = {0.5, -0.25, 0.125};
    c.descriptor_Rib = {0, -1, 0, 1, 0, 0, 0, 0, 1};  // row by row
    c.tic = {0.03, -0.02, 0.01};
    c.Rsi = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    return c;
}

// Tick and counter are separate arguments because the core uses them for different things: the
// counter gives dt, the tick decides whether tracking restarts. The values 1e-3f and -0.1f have no
// exact binary form, which lets a test tell a widened float from the double literal.
ImuPacket sample(std::uint32_t tick, std::uint8_t counter)
{
    ImuPacket p;
    p.tick = tick;
    p.counter = counter;
    p.deltaAngle[0] = 1e-3f;
    p.deltaAngle[2] = -0.1f;
    p.deltaVelocity[1] = 9.80665e-3f;
    return p;
}

// The 3 is what the inputs test reads back as profile, and 0.001 is the sample period that dt is a
// multiple of.
std::unique_ptr<KxCoreModel> coreModel(const FusionCoreSettings& settings = {})
{
    return std::make_unique<KxCoreModel>(3, 0.001, geometry(), "/nonexistent", settings);
}

TEST(KxCoreInputs, DtFromTheEightBitCounters)
{
    struct Step {
        std::uint8_t counter;
        double periods;
    };
    // Each dt is the counter's advance modulo 256, so the order of the steps matters. 201 to 254
    // gives 53, and 254 to 1 gives 1 - 254 + 256 = 3. An unchanged counter, 7 to 7, counts as a
    // full turn of 256 periods. The first sample has no predecessor and gets one period.
    const std::vector<Step> steps = {{200, 1}, {201, 1}, {254, 53}, {1, 3}, {7, 6}, {7, 256}, {10, 3}, {11, 1}};
    auto core = coreModel();
    for (const Step& s : steps) {
        // The tick stays at 5 throughout, so dt can only come from the counter.
        core->setInputs(sample(5, s.counter), nullptr, nullptr, 0, 0);
        EXPECT_DOUBLE_EQ(core->model.inputs().dt, s.periods * 0.001) << int(s.counter);
    }
}

TEST(KxCoreInputs, SampleAndObservationsAsHandedIn)
{
    auto core = coreModel();
    // There are 250 ids with six floats each, hence 1500. The checks look at the last slot, where
    // [249][5] is flat index 249 * 6 + 5 = 1499, so a copy or a clear that stops short is noticed.
    std::vector<std::uint16_t> ids(250, 0);
    std::vector<float> points(1500, 0.5f);
    ids[249] = 12;
    ImuPacket imu = sample(0xFFFFFFF0u, 9);
    imu.deltaVelocity[2] = 0.1f;
    core->setInputs(imu, ids.data(), points.data(), 4000, 0xFFFFFFF0u);
    // A reference into the core, so the later setInputs calls show through it without fetching it
    // again.
    const ModelInputs& in = core->model.inputs();
    EXPECT_EQ(in.deltaVelocity[2], static_cast<double>(0.1f));  // widened, not rounded
    EXPECT_EQ(in.deltaAngle[2], static_cast<double>(-0.1f));
    EXPECT_EQ(in.tick, 0xFFFFFFF0u);
    EXPECT_EQ(in.syncValue, 0xFFFFFFF0u);
    EXPECT_EQ(in.observationTick, 4000u);
    EXPECT_EQ(in.observationIds[249], 12);
    EXPECT_EQ(in.observationPoints[249][5], 0.5f);
    EXPECT_EQ(in.profile, 3.0);

    // Tick 0 with arrays, or an array missing: no observations at all.
    const struct {
        std::uint32_t tick;
        bool ids, points;
    } empty[] = {{0, true, true}, {4000, false, true}, {4000, true, false}};
    for (const auto& e : empty) {
        core->setInputs(imu, ids.data(), points.data(), 4000, 0);  // fill first
        core->setInputs(imu, e.ids ? ids.data() : nullptr, e.points ? points.data() : nullptr, e.tick, 0);
        EXPECT_EQ(in.observationTick, 0u);
        EXPECT_EQ(in.observationIds[249], 0);
        EXPECT_EQ(in.observationPoints[249][5], 0.0f);
    }
}

TEST(KxCoreOutputs, ZeroBeforeAStepThenTheOutputArea)
{
    auto core = coreModel();
    CoreAhrsRecord record;
    CoreStateBlock block;
    // Non-zero values beforehand make the zeros below prove that getOutputs overwrites the
    // caller's objects even when no step has run.
    record.values[5] = 1.0f;
    block.values[171] = 9.0;
    core->getOutputs(record, block);
    EXPECT_EQ(std::vector<float>(record.values, record.values + 109), std::vector<float>(109, 0.0f));
    EXPECT_EQ(std::vector<double>(block.values, block.values + 300), std::vector<double>(300, 0.0));

    core->setInputs(sample(10, 10), nullptr, nullptr, 0, 0);
    core->step();
    core->getOutputs(record, block);
    // Compared byte by byte, so the copies must agree in every bit, not just in value.
    EXPECT_EQ(std::memcmp(&block, &core->model.outputs().core.block, sizeof block), 0);
    EXPECT_EQ(std::memcmp(&record, &core->model.outputs().core.record, sizeof record), 0);
    EXPECT_EQ(block.values[CoreStateBlock::trackingState], 1.0);
}

// Steps a core through ticks and returns the tracking state after each.
std::vector<double> statesForTicks(const std::vector<std::uint32_t>& ticks)
{
    auto core = coreModel();
    std::vector<double> states;
    // The counter advances by one whatever the ticks do, which keeps dt at one period and leaves
    // the tick difference as the only thing that varies.
    std::uint8_t counter = 0;
    for (std::uint32_t tick : ticks) {
        core->setInputs(sample(tick, counter++), nullptr, nullptr, 0, 0);
        core->step();
        states.push_back(core->model.outputs().core.block.values[CoreStateBlock::trackingState]);
    }
    return states;
}

TEST(FusionFrame, TickTestRestartsTrackingOnALostOrRepeatedSample)
{
    using V = std::vector<double>;
    // An advance of 1 or 2 is accepted, here 11 to 13; 0, 3 or more restarts tracking. The
    // restarting step reports 0 and the next one is back at 1.
    EXPECT_EQ(statesForTicks({10, 11, 13, 14, 15}), (V{1, 1, 1, 1, 1}));
    // The step at the jump itself starts over.
    EXPECT_EQ(statesForTicks({10, 11, 15, 16, 17}), (V{1, 1, 0, 1, 1}));
    EXPECT_EQ(statesForTicks({10, 11, 11, 12, 13}), (V{1, 1, 0, 1, 1}));      // duplicate
    EXPECT_EQ(statesForTicks({10, 11, 14, 15, 16}), (V{1, 1, 0, 1, 1}));      // gap of 3
    // The difference is taken modulo 2^32, so 0xFFFFFFFF to 0 is an advance of 1, and to 1 in the
    // next line an advance of 2.
    EXPECT_EQ(statesForTicks({0xFFFFFFFEu, 0xFFFFFFFFu, 0, 2, 3}), (V{1, 1, 1, 1, 1}));
    EXPECT_EQ(statesForTicks({0xFFFFFFFFu, 1, 2}), (V{1, 1, 1}));
    EXPECT_EQ(statesForTicks({0xFFFFFFFFu, 0, 9, 10}), (V{1, 1, 1, 1}));  // after a tick of 0 no test
}

TEST(FusionFrame, MountingFromTheSecondStepNeverChangedAfter)
{
    auto core = coreModel();
    const SensorCalibration cal = geometry();
    // Points into the core's own output area, so it shows the newest step each time and is valid
    // only while the core lives.
    const double* b = core->model.outputs().core.block.values;
    core->setInputs(sample(100, 0), nullptr, nullptr, 0, 0);
    core->step();
    // Step 1 sees the zero table copy.
    for (int i = 17; i <= 25; ++i)
        EXPECT_EQ(b[i], 0.0) << i;
    EXPECT_EQ(b[32], 0.0);  // fused position: the origin, and no lever arm yet

    // A table written after step 1 reaches the copy only at the end of step 2.
    DeviceTable& table = core->model.inputs().deviceTable;
    const DeviceTable original = table;
    // Marker values that must never turn up: expectMounting calculates from the original
    // calibration, so a mounting taken from the changed table would fail it.
    table.at(0, 20) = 7.0;
    table.at(1, 14) = 7.0;
    for (std::uint32_t tick = 101; tick < 104; ++tick) {
        core->setInputs(sample(tick, static_cast<std::uint8_t>(tick)), nullptr, nullptr, 0, 0);
        core->step();
    }
    // Mounted attitude = attitude x descriptor_Rib (as a column-by-column
    // matrix), lever-arm position = attitude x tic (the position stays at
    // the origin while searching).
    const double rib[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    // Matrices are stored column by column, with the attitude at b[4] to b[12]. With this rib the
    // mounted matrix is a rearrangement: b[17..19] must equal b[7..9], b[20..22] the negative of
    // b[4..6], and b[23..25] must equal b[10..12].
    auto expectMounting = [&] {
        const double* a = b + 4;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(b[17 + r + 3 * c], a[r] * rib[3 * c] + a[r + 3] * rib[3 * c + 1] + a[r + 6] * rib[3 * c + 2],
                            1e-15);
            EXPECT_NEAR(b[32 + r], a[r] * cal.tic[0] + a[r + 3] * cal.tic[1] + a[r + 6] * cal.tic[2], 1e-15);
        }
    };
    expectMounting();

    // Not even a restart (state 0 refills the tables) changes them.
    core->setInputs(sample(200, 200), nullptr, nullptr, 0, 0);
    // Going from tick 103 to 200 fails the tick test, which is how the restart is brought about.
    core->step();
    EXPECT_EQ(b[CoreStateBlock::trackingState], 0.0);
    expectMounting();
    // One more step, because a refilled table copy is used only by the step after the one that
    // fills it.
    core->setInputs(sample(201, 201), nullptr, nullptr, 0, 0);
    core->step();
    expectMounting();
    table = original;
}

TEST(FusionFrame, FixedElementsOfTheBlock)
{
    auto core = coreModel();
    const double* b = core->model.outputs().core.block.values;
    std::vector<std::uint16_t> ids(250, 4);
    std::vector<float> points(1500, 0.1f);
    for (std::uint32_t tick = 50; tick < 55; ++tick) {
        core->setInputs(sample(tick, static_cast<std::uint8_t>(tick)), ids.data(), points.data(), tick - 2, tick);
        core->step();
        // Checked after each of the five steps and with observations present, so an element that
        // is right only at the start, or only without targets, fails.
        for (int i : {0, 1, 2, 3, 26, 27, 28, 29, 30, 31, 165, 166, 167, 168, 169, 170, 172, 298})
            EXPECT_EQ(b[i], 0.0) << i;
        EXPECT_EQ(b[171], 1.0);
        EXPECT_EQ(b[299], 1.0);
        EXPECT_EQ(b[173], tick - 2.0);
        EXPECT_EQ(b[13], static_cast<double>(tick));
        EXPECT_EQ(b[44], 0.001);
        EXPECT_EQ(b[164], 0.02);  // armed
    }
}

// The script and the position reached in it. The sub-model keeps only a pointer to it, so it must
// outlive the steps.
struct InjectedOutcomes {
    std::vector<MeasurementOutcome> outcomes;
    std::size_t next = 0;
};

// A plain function without captures, so its state comes in through context. Once the script is
// used up, it leaves the sub-model's outcome as it is.
void injectOutcome(FusionSubmodel& submodel, void* context)
{
    auto& script = *static_cast<InjectedOutcomes*>(context);
    if (script.next < script.outcomes.size())
        submodel.outcome = script.outcomes[script.next++];
}

TEST(FusionFrame, InjectedOutcomesDriveTheStateMachine)
{
    auto core = coreModel();
    InjectedOutcomes script{{none, fix, accept, reject, reject, none}};
    core->model.fusionSubmodel().measurementHook = injectOutcome;
    core->model.fusionSubmodel().measurementHookContext = &script;
    std::vector<double> states;
    for (std::uint32_t tick = 1; tick <= 6; ++tick) {
        core->setInputs(sample(tick, static_cast<std::uint8_t>(tick)), nullptr, nullptr, 0, 0);
        core->step();
        states.push_back(core->model.outputs().core.block.values[CoreStateBlock::trackingState]);
    }
    // The state reacts in the step that gets the outcome: the fix at tick 2 already gives 2. The
    // first rejection leaves it acquiring, the second at tick 5 sends it back to 1.
    EXPECT_EQ(states, (std::vector<double>{1, 2, 2, 2, 1, 1}));
    EXPECT_EQ(core->model.outputs().core.block.values[CoreStateBlock::measurementAccepted], 0.0);
}

// Each core runs with the settings it was built with, whatever other
// trackers build at the same time.
TEST(FusionSettings, EachCoreReadsItsOwn)
{
    FusionCoreSettings a;
    FusionCoreSettings b;
    b.enhancement = 2.0;
    b.enhancementEnabled = 1.0;
    constexpr int steps = 3000;

    auto run = [&](KxCoreModel& core, std::vector<double>& attitude) {
        for (int i = 0; i < steps; ++i) {
            core.setInputs(sample(1000 + i, static_cast<std::uint8_t>(i)), nullptr, nullptr, 0, 0);
            core.step();
            attitude.push_back(core.model.outputs().core.block.values[CoreStateBlock::attitude]);
        }
    };
    // The reference run, finished before any other core exists, so nothing can have influenced it.
    std::vector<double> lone;
    {
        auto core = coreModel(a);
        run(*core, lone);
    }
    auto coreA = coreModel(a);
    auto coreB = coreModel(b);
    std::atomic<bool> stop{false};
    // Keeps building and discarding cores with the other settings while both runs are under way.
    // Settings held in shared storage would leak into core A here.
    std::thread builder([&] {
        while (!stop)
            coreModel(b);
    });
    std::vector<double> seenA, seenB;
    std::thread threadA([&] { run(*coreA, seenA); });
    std::thread threadB([&] { run(*coreB, seenB); });
    threadA.join();
    threadB.join();
    // Set only after both runs have joined, so construction goes on for their whole length. It is
    // atomic because the builder thread reads it meanwhile.
    stop = true;
    builder.join();
    EXPECT_EQ(seenA, lone);
    // Shows that the settings of b do alter the attitude; without this the equality above would
    // prove nothing.
    EXPECT_NE(seenB, lone);
}

TEST(FusionAllocation, NoHeapUseWhileRunning)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    auto core = coreModel();
    std::vector<std::uint16_t> ids(250, 8);
    std::vector<float> points(1500, 0.25f);
    CoreAhrsRecord record;
    CoreStateBlock block;
    // Created after the core and the vectors, so that their allocations are not counted.
    kxtest::AllocationCounter counter;
    for (std::uint32_t i = 0; i < 60000; ++i) {
        // Targets come every 33rd step, with a sync value one step later. The first set, at i = 0,
        // carries tick 0 and so counts as no observations; the next, at i = 33, is the first real
        // one. Sample ticks start at 1, since after a tick of 0 the tick test is skipped.
        const bool targets = i % 33 == 0;
        core->setInputs(sample(i + 1, static_cast<std::uint8_t>(i + 1)), targets ? ids.data() : nullptr,
                        targets ? points.data() : nullptr, targets ? i : 0, i % 33 == 1 ? i + 1 : 0);
        core->step();
        core->getOutputs(record, block);
    }
    EXPECT_EQ(counter.count(), 0);
}

} // namespace
