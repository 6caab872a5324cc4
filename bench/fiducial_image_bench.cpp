// One step of the fiducial image model (IpModel) on a camera image: painted
// fiducials on a plain background, or the recording generator's texture.
// The image-processing thread has a frame interval of 33 ms for this step,
// the undistortion of the candidates and the pose.
//   fiducials/<width>/<count>   count painted fiducials (a quarter large)
//   texture                     a 1280 x 960 texture of the scene generator
#include "calibration/Calibration.h"
#include "model/IpModel.h"
#include "support/FiducialSheets.h"
#include "tools/Texture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// count fiducials, a quarter of them large: rows of large ones, then rows
// of small ones; squares at 1 (mod 4), 8 pixels apart and from the border.
kxtest::FiducialSheet sheet(int width, int height, int count)
{
    kxtest::FiducialSheet s(width, height);
    const int large = count / 4;
    int top = 9;
    for (const bool isLarge : {true, false}) {
        const int wanted = isLarge ? large : count - large;
        const int pitch = isLarge ? 128 : 56;
        for (int placed = 0; placed < wanted; top += pitch)
            for (int left = 9; left + pitch - 8 <= width - 8 && placed < wanted; left += pitch, ++placed) {
                const int n = static_cast<int>(s.fiducials.size());
                s.add(isLarge, left, top, (n * 2531 + 7) % 32768, n * 37 % 360);
            }
    }
    if (top > height)
        throw std::runtime_error("sheet too small");
    return s;
}

void stepOn(benchmark::State& state, const std::vector<std::uint8_t>& pixels, std::uint8_t code,
            std::size_t expectedCount)
{
    auto ip = std::make_unique<IpModel>(true, 1, true, SensorCalibration{});
    ip->setImage(pixels.data(), pixels.size(), code);
    for (auto _ : state)
        ip->step();
    std::uint32_t count = 0;
    std::vector<std::uint16_t> ids(250);
    std::vector<float> points(1500);
    std::vector<std::uint8_t> valid(250);
    std::vector<std::int16_t> boxes(1000);
    std::int32_t decision = 0;
    ip->getOutputs(count, ids.data(), points.data(), valid.data(), boxes.data(), decision);
    state.counters["found"] = count;
    if (expectedCount != static_cast<std::size_t>(-1) && count != expectedCount)
        state.SkipWithError("not every fiducial was found");
}

void fiducials(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const kxtest::FiducialSheet s = sheet(width, width == 640 ? 480 : 960, count);
    stepOn(state, s.pixels, s.code(), s.fiducials.size());
}

void texture(benchmark::State& state)
{
    const cv::Mat generated = kxtools::generateTexture(3, 1280, 960);
    const std::vector<std::uint8_t> pixels(generated.ptr<std::uint8_t>(0), generated.ptr<std::uint8_t>(0) + 1280 * 960);
    stepOn(state, pixels, 40, static_cast<std::size_t>(-1));
}

} // namespace

BENCHMARK(fiducials)->Args({1280, 0})->Args({1280, 10})->Args({1280, 50})->Args({640, 10})
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(texture)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
