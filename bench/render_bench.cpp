// Rendering of the simulated camera: one 640 x 480 frame of the room
// scenario on one thread, as the generator renders every frame of a run.
//
// BM_VinsModeRecording/<mode>: the whole recording the visual-inertial replay
// of that tracking mode is played from (the room's 60 s for mode 3, the
// outdoor track's 30 s for modes 4 and 5), written to a scratch folder, as
// the replay test makes it before starting the program.
#include <benchmark/benchmark.h>

#include "support/TempWorkDir.h"
#include "tools/RecordingGenerator.h"
#include "tools/Simulation.h"

#include <vector>

namespace {

void BM_RoomFrameRender(benchmark::State& state)
{
    const kxtools::Simulation run(kxtools::scenarioRecording(kxtools::RecordingScenario::room, 1));
    std::vector<std::uint8_t> pixels;
    std::uint64_t k = 3000; // after the ramp, moving
    for (auto _ : state) {
        run.render(run.frame(k), pixels);
        benchmark::DoNotOptimize(pixels.data());
        k += 50;
    }
}
BENCHMARK(BM_RoomFrameRender)->Unit(benchmark::kMillisecond);

void BM_VinsModeRecording(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    kxtools::RecordingSettings settings = kxtools::vinsModeRecording(mode);
    settings.durationS = mode == 3 ? 60.0 : 30.0;
    const kxtest::TempWorkDir work("kx-bench-render");
    for (auto _ : state) {
        const auto summary = kxtools::generateRecording((work.path() / "rec").string(), settings);
        state.counters["frames"] = static_cast<double>(summary.imageRecords);
    }
}
BENCHMARK(BM_VinsModeRecording)->ArgName("mode")->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
