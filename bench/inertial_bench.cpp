// The inertial sub-model's step: switched off (as every wrapper runs it, once
// per model step) and switched on at 1 kHz over 20 s, still and moving, each
// step timed (mean, 99th percentile, largest).
#include "bench/StepTimes.h"
#include "model/FusionCoreModel.h"
#include "model/inertial/InertialSubmodel.h"
#include "tools/ImuSimulator.h"
#include "tools/Trajectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr double period = 0.001;
// 20000 samples of 0.001 s make the 20 s sequence.
constexpr int samples = 20000;

struct Sample {
    double deltaAngle[3];
    double deltaVelocity[3];
};

// At rest for 4 s (the alignment takes 3 s), then moving in all six degrees
// of freedom with sensor noise; or at rest throughout.
const std::vector<Sample>& sequence(bool moving)
{
    // Builds one whole sequence, with noise densities of zero in the still case so that its
    // samples carry no noise from them.
    static const auto build = [](bool move) {
        kxtools::TrajectorySettings settings;
        // A rest of 1e9 s outlasts the 20 s sequence, so the still case never reaches the ramp.
        settings.restS = move ? 4.0 : 1e9;
        settings.rampS = 0.5;
        const kxtools::WaveTrajectory trajectory(settings);
        kxtools::ImuErrorSettings errors;
        errors.accelerometerNoiseDensity = move ? 3e-4 : 0.0;
        errors.gyroscopeNoiseDensity = move ? 5e-5 : 0.0;
        kxtools::ImuSimulator imu(trajectory, period, 9.81, errors, 7);
        imu.setIncrementModel(kxtools::IncrementModel::physical);
        std::vector<Sample> out(samples);
        // Samples are addressed by their end time: k = 0 ends at 0.001 s and k = 19999 at 20 s.
        for (int k = 0; k < samples; ++k) {
            const kxtools::ImuSample s = imu.sampleEndingAt((k + 1) * period);
            for (int i = 0; i < 3; ++i) {
                out[k].deltaAngle[i] = s.deltaAngle[i];
                out[k].deltaVelocity[i] = s.deltaVelocity[i];
            }
        }
        return out;
    };
    // Both sequences are built on the first call, whichever is asked for, and then live until the
    // program ends, so the returned reference stays valid.
    static const std::vector<Sample> still = build(false);
    static const std::vector<Sample> motion = build(true);
    return moving ? motion : still;
}

// The inputs stay the same throughout, and enableInertial is passed as the model holds it after
// initialize().
void disabledStep(benchmark::State& state)
{
    FusionCoreModel model;
    model.initialize();
    ModelInputs& in = model.inputs();
    in.dt = period;
    InertialSubmodel& sub = model.inertialSubmodel();
    for (auto _ : state) {
        sub.step(in.dt, in.deltaAngle, in.deltaVelocity, in.auxiliaryTriple, in.auxiliaryFlag, in.profile,
                 model.outputs().inertial, in.enables.enableInertial);
        benchmark::DoNotOptimize(model.outputs().inertial);
    }
}

void enabledSteps(benchmark::State& state)
{
    // Fetched before the loop so that generating the samples stays out of the measured time.
    const std::vector<Sample>& seq = sequence(state.range(0) != 0);
    std::vector<double> times(seq.size());
    for (auto _ : state) {
        // A fresh model per iteration makes every replay start from the same state, instead of
        // continuing from an already aligned one. Its construction counts towards the benchmark's
        // own time but not towards the step times.
        FusionCoreModel model;
        ModelInputs& in = model.inputs();
        in.enables.enableInertial = 1;
        in.profile = 8;
        in.dt = period;
        model.initialize();
        InertialSubmodel& sub = model.inertialSubmodel();
        for (std::size_t k = 0; k < seq.size(); ++k) {
            for (int i = 0; i < 3; ++i) {
                in.deltaAngle[i] = seq[k].deltaAngle[i];
                in.deltaVelocity[i] = seq[k].deltaVelocity[i];
            }
            // The clock is read after the inputs are copied, so a step time covers only step() and
            // the cost of the clock reads.
            const auto start = std::chrono::steady_clock::now();
            sub.step(in.dt, in.deltaAngle, in.deltaVelocity, in.auxiliaryTriple, in.auxiliaryFlag, in.profile,
                     model.outputs().inertial, in.enables.enableInertial);
            const auto end = std::chrono::steady_clock::now();
            // Stored by sample index, so each replay overwrites the one before and the reported
            // step times are those of the last.
            times[k] = std::chrono::duration<double, std::micro>(end - start).count();
        }
        benchmark::DoNotOptimize(model.outputs().inertial);
        state.counters["aligned"] = sub.insAligned;
    }
    kxbench::reportStepTimes(state, times);
}

} // namespace

BENCHMARK(disabledStep);
// Argument 0 replays the still sequence and 1 the moving one. The millisecond figure is for a
// whole replay of 20000 steps, while the step times are taken in microseconds.
BENCHMARK(enabledSteps)->Arg(0)->Arg(1)->ArgNames({"moving"})->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
