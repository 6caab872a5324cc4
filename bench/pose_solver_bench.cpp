// Cost of one camera pose solve per camera frame (33.3 ms at 30 fps), planar
// and spread in depth, with image noise of 5e-4: the fiducial pose model's
// solver on the image-processing thread (4 to 60 correspondences, and its
// homography at 60), and the fusion sub-model's inside a 1 kHz IMU step (4 to
// 50 pairs, and its homography and refinement at 50).
#include <benchmark/benchmark.h>

#include "model/fusion/FusionPoseSolver.h"
#include "model/fiducial/PraPoseSolver.h"
#include "support/FusionSolverInputs.h"
#include "support/PoseSceneFixture.h"
#include "support/PraSelectedSet.h"

#include <memory>
#include <random>

namespace {

// Times solvePose alone: the scene, the selected set and the workspace are built before the loop,
// and the fixed seed gives the same points on each run, so figures can be compared between builds.
// The same solution object is handed to the solver in each iteration, and the check after the loop
// sees the last result.
void BM_SolvePose(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // The second argument picks the shape: 0 gives the tilted plane, any other value the volume,
    // so the run {60, 1} solves 60 points spread in depth.
    const auto shape = state.range(1) != 0 ? kxtest::SceneShape::Volume : kxtest::SceneShape::TiltedPlane;
    std::mt19937 rng(17);
    const kxtest::PoseScene scene = kxtest::makePoseScene(rng, {.count = n, .shape = shape, .noise = 5e-4});
    const prasolver::SelectedSet set = kxtest::selectedSetOf(scene);
    // One heap workspace serves all iterations, which keeps its allocation out of the measured
    // time.
    auto workspace = std::make_unique<prasolver::Workspace>();
    prasolver::PoseSolution solution;
    for (auto _ : state) {
        prasolver::solvePose(set, solution, *workspace);
        // DoNotOptimize makes the result count as used and ClobberMemory makes pending writes
        // count as read; without them the compiler could drop or shorten a solve whose result is
        // overwritten by the next iteration.
        benchmark::DoNotOptimize(solution);
        benchmark::ClobberMemory();
    }
    // A solve that gives up early would look fast, so a status other than 1.0 turns the run into
    // an error instead of a timing.
    if (solution.status != 1.0) {
        state.SkipWithError("the scene did not solve");
    }
}
// ArgsProduct crosses the two lists: four point counts by two shapes make eight runs.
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
    // The plane points are laid out by rows, first all n x values, then all n y values: with n =
    // 60, point 3 has its x at index 3 and its y at index 63. World z is left out because a
    // homography takes plane coordinates only.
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

// Follows the scheme of BM_SolvePose for the fusion solver, with its own input, output and
// workspace types. The scene is converted to the solver's inputs once, outside the timing.
void BM_FusionSolvePose(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto shape = state.range(1) != 0 ? kxtest::SceneShape::Volume : kxtest::SceneShape::TiltedPlane;
    std::mt19937 rng(19);
    const fusionsolver::PoseSolverInputs in =
        kxtest::fusionInputsOf(kxtest::makePoseScene(rng, {.count = n, .shape = shape, .noise = 5e-4}));
    auto workspace = std::make_unique<fusionsolver::Workspace>();
    fusionsolver::PoseSolverOutputs out;
    for (auto _ : state) {
        fusionsolver::solvePose(in, out, *workspace);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    // The validity flag is read only after the loop, so the check costs nothing in the measured
    // time; it covers the last solve.
    if (out.poseValid != 1) {
        state.SkipWithError("the scene did not solve");
    }
}
// Points spread in depth take the general route from six on.
BENCHMARK(BM_FusionSolvePose)
    ->Name("fusion solvePose")
    ->ArgNames({"N", "volume"})
    ->Args({4, 0})
    ->Args({20, 0})
    ->Args({50, 0})
    ->Args({6, 1})
    ->Args({20, 1})
    ->Args({50, 1})
    ->Unit(benchmark::kMicrosecond);

// The point count is fixed: the 50 in the scene, in the call and in the registered name must
// change together, or the solver would be told a count that the arrays do not match.
void BM_FusionHomography(benchmark::State& state)
{
    std::mt19937 rng(20);
    const kxtest::PoseScene scene =
        kxtest::makePoseScene(rng, {.count = 50, .shape = kxtest::SceneShape::GroundPlane, .noise = 5e-4});
    // Here the points are interleaved, x then y for each one, so point 3 sits at indices 6 and 7.
    // This differs from the row layout used for planeHomography, and the two arrays cannot be
    // exchanged.
    std::vector<double> plane;
    for (const auto& X : scene.world) {
        plane.insert(plane.end(), {X[0], X[1]});
    }
    const std::vector<double> image = scene.imageColumns();
    auto workspace = std::make_unique<fusionsolver::Workspace>();
    double H[9];
    for (auto _ : state) {
        fusionsolver::computeHomography(image.data(), plane.data(), 50, *workspace, H);
        benchmark::DoNotOptimize(H);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FusionHomography)->Name("fusion computeHomography/50")->Unit(benchmark::kMicrosecond);

// Measures the refinement by itself from a fixed, deliberately displaced pose. Starting at the
// scene's true pose would leave little to correct and could end the updates early.
void BM_FusionRefinePose(benchmark::State& state)
{
    std::mt19937 rng(21);
    const kxtest::PoseScene scene =
        kxtest::makePoseScene(rng, {.count = 50, .shape = kxtest::SceneShape::Volume, .noise = 5e-4});
    const std::vector<double> image = scene.imageColumns();
    const std::vector<double> world = scene.worldColumns();
    // A start 0.05 rad and 5 cm off: all three updates run.
    const Eigen::Vector3d om0 = scene.rotationVector() + Eigen::Vector3d(0.03, -0.03, 0.0287);
    // The offset is about 0.049 m long, the root of 0.03² + 0.03² + 0.0245².
    const Eigen::Vector3d t0 = scene.t + Eigen::Vector3d(0.03, 0.03, -0.0245);
    auto workspace = std::make_unique<fusionsolver::Workspace>();
    double R[9];
    double E[100];
    double C[36];
    for (auto _ : state) {
        // The start is copied afresh in each iteration because refinePose gets writable pointers
        // to both vectors. Reusing a refined pose would make later iterations start close to the
        // solution and measure less work.
        Eigen::Vector3d om = om0;
        Eigen::Vector3d t = t0;
        fusionsolver::refinePose(om.data(), t.data(), image.data(), world.data(), 50, *workspace, R, E, C);
        benchmark::DoNotOptimize(C);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FusionRefinePose)->Name("fusion refinePose/50")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
