// The fusion core as the IMU thread runs it: a generated scenario (1 kHz IMU,
// 30 fps, about 20 fiducials in view) replayed through setInputs, step and
// getOutputs, each sample timed (mean, 99th percentile, largest, heap
// allocations while replaying); the same samples while searching (no
// constellation: state 1, the inertial stage running) with and without
// the enhancement stage; its navigation stage alone, per step and with the
// longest replay; the inertial and enhancement stages alone; and the
// generator itself: 60 s at 1 kHz with 60 fiducials.
#include "bench/StepTimes.h"
#include "model/fusion/FusionSubmodel.h"
#include "model/KxCoreModel.h"
#include "support/AllocationCounter.h"
#include "support/FusionCoreDefaults.h"
#include "support/FusionGatheringScene.h"
#include "support/FusionSubmodelFixture.h"
#include "support/TempWorkDir.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialScenario.h"
#include "tools/FusionDriver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace kxtools;

struct Replay {
    std::vector<ImuPacket> samples;
    std::vector<int> targetIndex;      // per sample, -1 without detections
    std::vector<TargetData> targets;
    double meanVisible = 0.0;
    SensorCalibration calibration;
    std::vector<Fiducial> fiducials;
};

const Replay& replay()
{
    static const Replay r = [] {
        ScenarioSettings s;
        s.durationS = 20.0;
        s.layout.count = 44;
        s.quantised = true;
        s.increments = IncrementModel::physical;
        ScenarioGenerator g(s);
        Replay out;
        out.calibration = g.calibration();
        out.fiducials = g.fiducials();
        ScenarioStep step;
        double visible = 0.0;
        int frames = 0;
        while (g.next(step)) {
            out.samples.push_back(step.imu);
            out.targetIndex.push_back(step.hasTargets ? static_cast<int>(out.targets.size()) : -1);
            if (step.hasTargets)
                out.targets.push_back(step.targets);
            if (step.frame) {
                visible += step.visible;
                ++frames;
            }
        }
        out.meanVisible = frames ? visible / frames : 0.0;
        return out;
    }();
    return r;
}

void fusionCoreReplay(benchmark::State& state)
{
    const Replay& r = replay();
    std::vector<double> times;
    times.reserve(r.samples.size());
    long allocations = 0;
    kxtest::TempWorkDir dir("kx-fusion-bench");
    const std::string table = (dir.path() / "environmentPSEs.cfg").string();
    writeEnvironmentTable(table, r.fiducials);
    std::vector<double> gathering;
    std::size_t tracking = 0;
    for (auto _ : state) {
        KxCoreModel core(0, 0.001, r.calibration, table, kxtest::defaultFusionSettings());
        gathering.clear();
        tracking = 0;
        CoreAhrsRecord record;
        CoreStateBlock block;
        times.clear();
        const kxtest::AllocationCounter counter;
        for (std::size_t n = 0; n < r.samples.size(); ++n) {
            const TargetData* t = r.targetIndex[n] >= 0 ? &r.targets[static_cast<std::size_t>(r.targetIndex[n])] : nullptr;
            const auto start = std::chrono::steady_clock::now();
            driveFusionCore(core, r.samples[n], t, record, block);
            const auto end = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            if (t != nullptr)
                gathering.push_back(times.back());
            tracking += block.values[CoreStateBlock::trackingState] == 3.0 ? 1 : 0;
        }
        allocations = counter.count();
        benchmark::DoNotOptimize(block);
    }
    kxbench::reportStepTimes(state, times);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["in_view"] = r.meanVisible;
    std::sort(gathering.begin(), gathering.end());
    if (!gathering.empty()) {
        state.counters["with_targets_median_us"] = gathering[gathering.size() / 2];
        state.counters["with_targets_max_us"] = gathering.back();
    }
    state.counters["tracking_share"] = static_cast<double>(tracking) / static_cast<double>(times.size());
}

// The replay's samples without a constellation: the core searches (state 1)
// throughout and runs its inertial stage at every sample; the argument turns
// the enhancement stage on ("FusionCore.enhancement" 1).
void searchingReplay(benchmark::State& state)
{
    const Replay& r = replay();
    const FusionCoreSettings settings = kxtest::defaultFusionSettings(true, state.range(0) != 0 ? 1.0 : 0.0);
    std::vector<double> times;
    times.reserve(r.samples.size());
    long allocations = 0;
    bool searching = true;
    for (auto _ : state) {
        KxCoreModel core(0, 0.001, r.calibration, "/nonexistent", settings);
        CoreAhrsRecord record;
        CoreStateBlock block;
        times.clear();
        const kxtest::AllocationCounter counter;
        for (const ImuPacket& sample : r.samples) {
            const auto start = std::chrono::steady_clock::now();
            driveFusionCore(core, sample, nullptr, record, block);
            const auto end = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            searching = searching && block.values[CoreStateBlock::trackingState] <= 1.0;
        }
        allocations = counter.count();
        benchmark::DoNotOptimize(record);
    }
    kxbench::reportStepTimes(state, times);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["searching"] = searching ? 1.0 : 0.0;
}

// The inertial stage alone, at rest with small changing increments: a gravity
// update (three scalar updates) on every step after the first.
void inertialStage(benchmark::State& state)
{
    kxtest::InitialisedSubmodel fixture;
    FusionSubmodel& s = fixture.s;
    std::uint32_t tick = 1;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const double phase = 1e-3 * static_cast<double>(n++ % 1000);
        s.deltaAngleSingle[0] = static_cast<float>(1e-6 * std::sin(phase));
        s.deltaAngleSingle[1] = static_cast<float>(0.5e-6 * std::cos(phase));
        s.deltaAngleSingle[2] = 2e-7f;
        s.deltaVelocityCopy[0] = static_cast<float>(1e-5 * phase);
        s.deltaVelocityCopy[2] = static_cast<float>(-0.0098);
        s.imuTickCopy = ++tick;
        s.runInertialStage();
        benchmark::DoNotOptimize(s.ahrsOutputs);
    }
    state.counters["still_time_s"] = s.ahrsStillTime;
}

// The enhancement stage alone while tracking, with rates and a position that
// keep every gain and the rotation busy.
void enhancementStage(benchmark::State& state)
{
    kxtest::InitialisedSubmodel fixture;
    FusionSubmodel& s = fixture.s;
    s.settings.enhancement = 1.0;
    s.settings.enhancementEnabled = 1.0;
    s.machine.trackingState = 3.0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const double phase = 1e-3 * static_cast<double>(n++ % 1000);
        s.angularRate[0] = 0.5 * std::sin(phase);
        s.angularRate[1] = 0.3;
        s.angularRate[2] = -0.1 * std::cos(phase);
        s.outputPosition[0] = 2.0 * phase;
        s.outputVelocity[0] = 0.4;
        s.attitudeMatrix[0] = std::cos(phase);
        s.attitudeMatrix[1] = std::sin(phase);
        s.attitudeMatrix[3] = -std::sin(phase);
        s.attitudeMatrix[4] = std::cos(phase);
        s.enhancementStage();
        benchmark::DoNotOptimize(s.enhancedAttitude);
    }
}

// The navigation stage alone (with the orientation error-state model) on an
// initialised sub-model, tracking, with changing increments; with a fix in
// the previous pose record it replays the longest history it can (149 of
// the 150 entries) on every step.
void navigationStage(benchmark::State& state)
{
    const bool replay = state.range(0) != 0;
    auto sub = std::make_unique<FusionSubmodel>();
    CoreAhrsRecord record;
    CoreStateBlock block;
    std::int32_t output = 0;
    sub->settings.positionTracking = 1;
    sub->initialize(record, block, output);
    double dt = 0.001;
    sub->dtInput = &dt;
    sub->coreBlock = &block;
    for (int k = 0; k < 5; ++k)
        std::fill_n(sub->processNoise[k], 3, FusionParameters::processNoise[k]);
    sub->machine.trackingState = 3.0;
    for (int i = 0; i < 3; ++i)
        sub->previousPoseRecord.rows[i][i] = 1.0;
    if (replay) {
        sub->previousPoseRecord.poseFixValid() = 1.0;
        sub->previousPoseRecord.fixKind() = 2.0;
        sub->previousPoseRecord.poseAvailable() = 1.0;
        sub->previousPoseRecord.measurementAge() = FusionParameters::historyLength - 2;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        const double phase = 1e-3 * static_cast<double>(n++ % 1000);
        sub->deltaAngleCopy[0] = 1e-3 * std::sin(phase);
        sub->deltaAngleCopy[1] = 0.5e-3 * std::cos(phase);
        sub->deltaAngleCopy[2] = 0.2e-3;
        sub->deltaVelocityCopy[0] = 1e-4 * phase;
        sub->deltaVelocityCopy[2] = -0.0098;
        sub->navigationStage();
        benchmark::DoNotOptimize(sub->attitudeMatrix);
    }
}

// The measurement stage of a step that gathers and solves: n fiducials in
// view, all matched (200 fill the constellation: 600 candidate pairs).
void measurementGathering(benchmark::State& state)
{
    const int fiducials = static_cast<int>(state.range(0));
    kxtest::GatheringScene scene(fiducials);
    for (auto _ : state) {
        scene.s.measurementStage();
        benchmark::DoNotOptimize(scene.s.poseRecord);
    }
    state.counters["matched"] = scene.s.matchCount;
    state.counters["valid"] = scene.s.solverOutputs.poseValid;
}

void generate60s(benchmark::State& state)
{
    ScenarioSettings s;
    s.durationS = 60.0;
    s.layout.count = 60;
    s.quantised = true;
    for (auto _ : state) {
        ScenarioGenerator g(s);
        ScenarioStep step;
        std::uint64_t n = 0;
        while (g.next(step))
            ++n;
        benchmark::DoNotOptimize(n);
    }
}

} // namespace

BENCHMARK(fusionCoreReplay)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(searchingReplay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(inertialStage)->Unit(benchmark::kNanosecond);
BENCHMARK(enhancementStage)->Unit(benchmark::kNanosecond);
BENCHMARK(navigationStage)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);
BENCHMARK(measurementGathering)->Arg(20)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(generate60s)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
