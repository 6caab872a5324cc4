// Model frame and wrappers: building a wrapper (a tracking-mode change builds
// two while the IMU queue holds 10 samples: 10 ms at 1 kHz), one fusion-core
// step (every 1 kHz sample), handing in a 1280 x 1024 image, and undistorting
// the 750 candidate points of a full image (250 candidates x 3) with and
// without the iteration's early stop.
#include "calibration/Calibration.h"
#include "support/UndistortReference.h"
#include "model/IpModel.h"
#include "model/KxCoreModel.h"
#include "model/PraModel.h"
#include "records/Records.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The lens coefficients are non-zero, so undistortion has real work to do. Rsi is a cyclic swap of
// the axes, a proper rotation with determinant +1.
SensorCalibration calibration()
{
    SensorCalibration c;
    c.width = 1280;
    c.height = 960;
    c.fc = {452.5, 451.75};
    c.cc = {641.25, 478.5};
    c.kc = {-0.012, 0.0031, -0.0042, 0.0007};
    c.alpha_c = 0.0015;
    c.tic = {0.01, 0.02, 0.03};
    c.Rsi = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    return c;
}

// A full constellation file of 600 records, written once.
const std::string& constellationFile()
{
    // The static is initialised on the first call only; later calls return the same path. The
    // process id in the name keeps parallel runs apart, the fixed seed gives the same contents
    // each run, and the stream closes as the lambda returns, so the file is complete before a
    // model gets its path.
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() /
                          ("kx-model-bench-" + std::to_string(::getpid()) + ".cfg");
        std::ofstream out(file);
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(-5.0, 5.0);
        out << "# id ... x y z ...\n";
        for (int r = 0; r < 600; ++r) {
            // Column 5 holds an id instead of a random number: records 0, 1, 2 get 0, 1, 2,
            // records 3, 4, 5 get 4, 5, 6, and the last, 599, gets 798. Every fourth id is left
            // out.
            for (int p = 0; p < 41; ++p)
                out << (p == 5 ? 4 * (r / 3) + r % 3 : u(rng)) << ' ';
            out << '\n';
        }
        return file.string();
    }();
    return path;
}

void buildIpModel(benchmark::State& state)
{
    const SensorCalibration cal = calibration();
    // The temporary dies at the end of the statement, so the time covers building and destroying
    // the model.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::make_unique<IpModel>(true, 1, true, cal));
}

void buildPraModel(benchmark::State& state)
{
    const SensorCalibration cal = calibration();
    // Fetched before the loop, so writing the file is not part of the measured time.
    const std::string path = constellationFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::make_unique<PraModel>(path, cal));
}

void buildKxCoreModel(benchmark::State& state)
{
    const SensorCalibration cal = calibration();
    const std::string path = constellationFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::make_unique<KxCoreModel>(0, 0.001, cal, path, FusionCoreSettings{}));
}

// One core runs through all iterations and carries its state from step to step, as in a continuous
// stream.
void fusionCoreStep(benchmark::State& state)
{
    KxCoreModel core(0, 0.001, calibration(), constellationFile(), FusionCoreSettings{});
    ImuPacket imu;
    imu.deltaAngle[0] = 1e-4f;
    std::uint32_t tick = 1;
    for (auto _ : state) {
        imu.tick = tick;
        // The counter is the low byte of the same tick, since the increment comes after the read:
        // tick 255 gives 255, tick 256 gives 0.
        imu.counter = static_cast<std::uint8_t>(tick++);
        // The inputs go in before each step; both pointers are null, so this is a step with the
        // IMU sample alone.
        core.setInputs(imu, nullptr, nullptr, 0, 0);
        core.model.step();
        benchmark::ClobberMemory();
    }
}

void setImage1280x1024(benchmark::State& state)
{
    IpModel ip(true, 1, true, calibration());
    std::vector<std::uint8_t> pixels(1280 * 1024, 77);
    for (auto _ : state) {
        ip.setImage(pixels.data(), pixels.size(), 30);
        benchmark::ClobberMemory();
    }
    // The cast comes first so that the product is formed in 64 bits: 1,310,720 bytes per
    // iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1280 * 1024);
}

// 750 points spread over the image.
std::vector<std::pair<float, float>> candidatePoints()
{
    // With a fixed seed, and braces that evaluate u before v, both variants of undistort750 get
    // the same points.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(1.0f, 1280.0f), v(1.0f, 960.0f);
    std::vector<std::pair<float, float>> points(750);
    for (auto& p : points)
        p = {u(rng), v(rng)};
    return points;
}


void undistort750(benchmark::State& state)
{
    IpModel ip(true, 1, true, calibration());
    const auto points = candidatePoints();
    const bool earlyStop = state.range(0) != 0;
    for (auto _ : state) {
        // Each point is copied, so coordinates changed in place do not become the input of the
        // next iteration. One iteration covers all 750 points: 1.5 ms would be 2 us a point.
        for (auto [u, v] : points) {
            if (earlyStop)
                ip.undistortPoint(u, v);
            else
                kxtest::referenceUndistort(ip, u, v);
            benchmark::DoNotOptimize(u);
            benchmark::DoNotOptimize(v);
        }
    }
}

} // namespace

BENCHMARK(buildIpModel)->Unit(benchmark::kMillisecond);
BENCHMARK(buildPraModel)->Unit(benchmark::kMillisecond);
BENCHMARK(buildKxCoreModel)->Unit(benchmark::kMillisecond);
BENCHMARK(fusionCoreStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(setImage1280x1024)->Unit(benchmark::kMillisecond);
// Argument 1 times the model's own undistortPoint, argument 0 the reference routine.
BENCHMARK(undistort750)->Arg(1)->Arg(0)->ArgNames({"earlyStop"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
