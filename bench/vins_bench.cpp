// The estimator on the IMU thread's and the image thread's paths, and the
// declination as the IMU thread asks for it with a GPS fix (the coefficient
// file is read, parsed and the field synthesised on every call). Everything
// on the IMU thread has to fit well inside a 1 kHz IMU period.
#include <benchmark/benchmark.h>

#include "StepTimes.h"
#include "support/EstimatorRig.h"
#include "support/TempWorkDir.h"
#include "vins/GPSIntegration.h"
#include "vins/libvins.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

void BM_WmmDeclination(benchmark::State& state)
{
    kxtest::TempWorkDir dir("kx-wmm-bench");
    std::filesystem::copy_file(std::filesystem::path(KX_SOURCE_DIR) / "tests/data/WMM.COF", dir.path() / "WMM.COF");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    libvins vins;
    double latitude = 47.4;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vins.getMagneticDeclination(latitude, 8.5, 2012.3));
        latitude = latitude > 60.0 ? -60.0 : latitude + 0.1;
    }
    std::filesystem::current_path(previous);
}
BENCHMARK(BM_WmmDeclination)->Unit(benchmark::kMicrosecond);

// A standstill estimator at 1 kHz, started by its first frames.
struct RunningEstimator {
    RunningEstimator()
    {
        rig.period = 0.001;
        std::cout.setstate(std::ios::failbit);
        rig.run(1, 200);
        std::cout.clear();
        tick = 200;
    }
    kxtest::EstimatorRig rig;
    std::atomic<std::uint32_t> tick{0};
};

double microsecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// addImu + getState paced at 1 kHz; Arg 1 adds a thread handing in frames back
// to back, whose safe updates take the locks the IMU step needs.
void BM_ImuStep(benchmark::State& state)
{
    RunningEstimator e;
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread images;
    std::cout.setstate(std::ios::failbit);
    if (state.range(0) == 1)
        images = std::thread([&] {
            std::vector<std::uint8_t> pixels(640 * 480, 90);
            while (!stop.load()) {
                const std::uint32_t t = e.tick.load();
                e.rig.vins->addImage(pixels.data(), 640, 480, t * e.rig.period + 0.0002, t, 0);
                ++frames;
            }
        });
    std::vector<double> times;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        const std::uint32_t t = e.tick.load() + 1;
        const auto start = std::chrono::steady_clock::now();
        e.rig.imu(t);
        VinsState s;
        benchmark::DoNotOptimize(e.rig.vins->getState(s));
        times.push_back(microsecondsSince(start));
        e.tick = t;
    }
    stop = true;
    if (images.joinable())
        images.join();
    std::cout.clear();
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty())
        state.counters["p50_us"] = sorted[sorted.size() / 2];
    kxbench::reportStepTimes(state, times);
    state.counters["frames"] = frames.load();
}
BENCHMARK(BM_ImuStep)->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The copy of a whole filter state, as into the front state under its mutex.
void BM_SafeToFrontCopy(benchmark::State& state)
{
    RunningEstimator e;
    auto& filter = *e.rig.filter;
    for (auto _ : state)
        filter.front_.assign(filter.safe_);
}
BENCHMARK(BM_SafeToFrontCopy)->Unit(benchmark::kMicrosecond);

// One blank 640 x 480 frame with its safe update over 50 IMU samples (20 fps
// at 1 kHz).
void BM_ImageStep(benchmark::State& state)
{
    RunningEstimator e;
    std::vector<std::uint8_t> pixels(640 * 480, 90);
    std::cout.setstate(std::ios::failbit);
    std::vector<double> times;
    std::uint32_t t = e.tick.load();
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 50; ++i)
            e.rig.imu(++t);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        e.rig.vins->addImage(pixels.data(), 640, 480, (t - 1) * e.rig.period, t, 0);
        times.push_back(microsecondsSince(start));
    }
    std::cout.clear();
    kxbench::reportStepTimes(state, times);
}
BENCHMARK(BM_ImageStep)->Unit(benchmark::kMillisecond);

// One fix with the window at its cap: the sample added (the oldest dropped
// and the box recomputed) and the alignment computed, which copies the
// window and rewrites it.
void BM_GpsAlignment(benchmark::State& state)
{
    ruzer::GPSIntegration gps;
    const auto pointAt = [](int k) {
        return Eigen::Vector2d(60.0 * std::cos(k * 0.002), 40.0 * std::sin(k * 0.003));
    };
    const auto add = [&](int k) {
        const Eigen::Vector2d p = pointAt(k);
        VinsState s;
        s.position[0] = static_cast<float>(0.9 * p.x() + 0.1 * p.y());
        s.position[1] = static_cast<float>(-(0.9 * p.y() - 0.1 * p.x()));
        ruzer::GpsFixRecord fix;
        fix.position[0] = p.x();
        fix.position[1] = p.y();
        gps.addSample(s, fix);
    };
    int k = 0;
    for (; k < static_cast<int>(ruzer::GPSIntegration::maxSamples); ++k)
        add(k);
    for (auto _ : state) {
        add(k++);
        double angle, variance, sigma, position[3];
        bool first;
        benchmark::DoNotOptimize(gps.computeAlignment(angle, variance, sigma, position, first));
    }
    state.counters["window"] = static_cast<double>(gps.window().size());
}
BENCHMARK(BM_GpsAlignment)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
