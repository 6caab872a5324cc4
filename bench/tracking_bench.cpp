// Latency from TrackingAlgorithms::pushImu to the tracking-data callback, with
// the model and estimator test doubles, samples paced at 1 kHz. Reports the
// median and the 99th percentile in microseconds.
#include "pipeline/TrackingAlgorithms.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One iteration pushes ticks 1 to 3000 a millisecond apart, about 3 s. The pushing thread notes
// the time of each push and the callback notes the arrival, both under the sample's tick, so the
// differences give the latencies even when samples are lost. The results are in the counters; the
// benchmark's own time covers the paced run as a whole.
void trackingLatency(benchmark::State& state)
{
    const auto mode = static_cast<std::uint32_t>(state.range(0));
    const int samples = 3000;
    ScopedFakeModels models;
    ScopedFakeVins vins;
    VinsState vinsState;
    vinsState.status = 1;
    vins.script->setState(vinsState);

    // Indexed by tick, which starts at 1, so slot 0 stays unused. Declared before tracking, and so
    // destroyed after it, because the callback writes into received by reference.
    std::vector<Clock::time_point> pushed(samples + 1), received(samples + 1);
    std::atomic<int> done{0};
    TrackingAlgorithms tracking(
        0, "environmentPSEs.cfg", "filter.info",
        [&](const TrackingData& d) {
            if (d.imu.tick <= std::uint32_t(samples))
                received[d.imu.tick] = Clock::now();
            // Pairs with the acquire load in the wait loop: once that loop sees the full count,
            // the arrival times written before each increment are visible too.
            done.fetch_add(1, std::memory_order_release);
        },
        [](ImageData&&) {});
    SensorCalibration calibration;
    tracking.setMode(mode, 0.001, calibration);

    std::vector<double> latencies;
    int lost = 0;
    for (auto _ : state) {
        done = 0;
        auto next = Clock::now();
        for (int tick = 1; tick <= samples; ++tick) {
            // Advanced from the previous due time, not from now, so one late wake-up does not
            // shift the samples after it.
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            ImuPacket p;
            p.tick = std::uint32_t(tick);
            p.deltaVelocity[2] = 0.0098f;
            pushed[tick] = Clock::now();
            tracking.pushImu(p);
        }
        // A late IMU thread loses samples (full-queue rule); do not wait for those.
        const auto giveUp = Clock::now() + std::chrono::seconds(2);
        while (done.load(std::memory_order_acquire) < samples && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.PauseTiming();
        tracking.setMode(mode, 0.001, calibration); // waits until the IMU thread is idle
        state.ResumeTiming();
        latencies.clear();
        lost = 0;
        for (int tick = 1; tick <= samples; ++tick) {
            // A slot still at the default time point had no callback. The test relies on received
            // being fresh, as it is with the single iteration registered below.
            if (received[tick] == Clock::time_point{}) {
                ++lost;
                continue;
            }
            latencies.push_back(std::chrono::duration<double, std::micro>(received[tick] - pushed[tick]).count());
        }
    }
    state.counters["lost"] = lost;
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    // With all 3000 latencies present this is index 2970; for any non-empty list the index stays
    // below the size.
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_us"] = latencies.back();
}

BENCHMARK(trackingLatency)->Arg(1)->Arg(3)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
