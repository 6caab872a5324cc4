// Rendering of the simulated camera: one 640 x 480 frame of the room
// scenario on one thread, as the generator renders every frame of a run.
#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
