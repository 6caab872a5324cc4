// Patch work of one image step: scoring a detection candidate, aligning a
// feature with and without the search along its predicted uncertainty, on a
// 640 x 480 analytic texture; detecting, scoring and placing new features on
// a generated camera frame.
#include <benchmark/benchmark.h>

#include "filter/Camera.h"
#include "support/SinusoidTexture.h"
#include "tools/RecordingSettings.h"
#include "tools/Simulation.h"
#include "vins/FeatureManagement.h"
#include "vins/MultilevelPatchAlignment.h"

#include <memory>
#include <vector>

namespace {

using ruzer::FeatureCoordinates;
using ruzer::MultilevelPatch;
using ruzer::MultilevelPatchAlignment;

struct AlignmentScene {
    AlignmentScene()
    {
        base.computeFromImage(texture.shifted(640, 480, Eigen::Vector2d::Zero()));
        moved.computeFromImage(texture.shifted(640, 480, Eigen::Vector2d(0.8, -0.6)));
        reference.extract(base, start(), 3, true);
    }
    FeatureCoordinates start() const
    {
        FeatureCoordinates c(Eigen::Vector2f(320.3f, 241.7f));
        c.camera = &camera;
        c.cameraIndex = 0;
        return c;
    }
    kxtest::SinusoidTexture texture{3};
    ruzer::Camera camera;
    MultilevelPatchAlignment::Pyramid base, moved;
    MultilevelPatch reference;
};

void BM_MultilevelExtractScore(benchmark::State& state)
{
    AlignmentScene scene;
    FeatureCoordinates c = scene.start();
    MultilevelPatch mp;
    float x = 100.0f;
    for (auto _ : state) {
        c.c.x() = x;
        mp.extract(scene.base, c, 3, true);
        benchmark::DoNotOptimize(mp.computeScore(1, 3));
        x = x > 500.0f ? 100.0f : x + 3.7f;
    }
}
BENCHMARK(BM_MultilevelExtractScore);

void BM_Align(benchmark::State& state)
{
    AlignmentScene scene;
    MultilevelPatchAlignment alignment;
    FeatureCoordinates out;
    const FeatureCoordinates start = scene.start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(alignment.align(out, scene.moved, scene.reference, start, 1, 3, 10, 0.03f));
    }
}
BENCHMARK(BM_Align)->Unit(benchmark::kMicrosecond);

// Range(0) = samples per side: a prediction with σ1 of 2 px gives none, one
// of 60 px the five of the default maximum.
void BM_AlignWithSearch(benchmark::State& state)
{
    AlignmentScene scene;
    MultilevelPatchAlignment alignment;
    FeatureCoordinates out;
    FeatureCoordinates predicted = scene.start();
    const double sigma1 = state.range(0) == 0 ? 2.0 : 60.0;
    predicted.setPixelCovariance(Eigen::Vector2d(sigma1 * sigma1, 4.0).asDiagonal());
    if (MultilevelPatchAlignment::samplesPerSide(predicted.sigma1, 3, 1.0, 2.0, 5) != state.range(0)) {
        state.SkipWithError("unexpected sample count");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            alignment.alignWithSearch(out, scene.moved, scene.reference, predicted, 3, 1, 1.0, 2.0, 5));
    }
}
BENCHMARK(BM_AlignWithSearch)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

// FAST on levels 1-3 of the first frame of the generated ground scenario,
// every candidate scored, 20 features placed into an empty state.
void BM_FeatureDetection(benchmark::State& state)
{
    kxtools::Simulation simulation{kxtools::RecordingSettings{}};
    std::uint64_t k = 0;
    while (!simulation.isFrame(k))
        ++k;
    std::vector<std::uint8_t> pixels;
    simulation.render(simulation.frame(k), pixels);
    ruzer::FeaturePyramid pyramid;
    pyramid.computeFromImage(cv::Mat(480, 640, CV_8UC1, pixels.data()));
    ruzer::EstimatorMultiCamera cameras;
    auto filterState = std::make_unique<ruzer::EstimatorFilterState>();
    filterState->fsm.multiCamera = &cameras;
    ruzer::FeatureManagement management;
    std::size_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        filterState->fsm.isValid.fill(false);
        state.ResumeTiming();
        added = management.manageFeatures(*filterState, pyramid, 1.0, {}).size();
    }
    if (added != 20)
        state.SkipWithError("not 20 features");
    const double candidates = management.candidates.size();
    state.counters["candidates"] = candidates;
    state.counters["perCandidate"] =
        benchmark::Counter(candidates * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FeatureDetection)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
