// Cost of one camera pose solve of the fiducial pose model per processed
// image (image-processing thread, a frame every 33.3 ms at 30 fps), planar
// and spread in depth, from 4 to 60 correspondences with image noise of
// 5e-4; and the plane-to-image homography at 60 points.
#include <benchmark/benchmark.h>

#include "model/PraPoseSolver.h"
#include "support/PoseSceneFixture.h"
#include "support/PraSelectedSet.h"

#include <memory>
#include <random>

namespace {

void BM_SolvePose(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto shape = state.range(1) != 0 ? kxtest::SceneShape::Volume : kxtest::SceneShape::TiltedPlane;
    std::mt19937 rng(17);
    const kxtest::PoseScene scene = kxtest::makePoseScene(rng, {.count = n, .shape = shape, .noise = 5e-4});
    const prasolver::SelectedSet set = kxtest::selectedSetOf(scene);
    auto workspace = std::make_unique<prasolver::Workspace>();
    prasolver::PoseSolution solution;
    for (auto _ : state) {
        prasolver::solvePose(set, solution, *workspace);
        benchmark::DoNotOptimize(solution);
        benchmark::ClobberMemory();
    }
    if (solution.status != 1.0) {
        state.SkipWithError("the scene did not solve");
    }
}
BENCHMARK(BM_SolvePose)
    ->Name("solvePose")
    ->ArgNames({"N", "volume"})
    ->ArgsProduct({{4, 12, 30, 60}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_PlaneHomography(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(18);
    const kxtest::PoseScene scene =
        kxtest::makePoseScene(rng, {.count = n, .shape = kxtest::SceneShape::GroundPlane, .noise = 5e-4});
    std::vector<double> plane(2 * n);
    for (int i = 0; i < n; ++i) {
        plane[i] = scene.world[i][0];
        plane[n + i] = scene.world[i][1];
    }
    const std::vector<double> image = scene.imageRows();
    auto workspace = std::make_unique<prasolver::Workspace>();
    double H[9];
    for (auto _ : state) {
        prasolver::planeHomography(image.data(), plane.data(), n, *workspace, H);
        benchmark::DoNotOptimize(H);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlaneHomography)->Name("planeHomography")->Arg(60)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
