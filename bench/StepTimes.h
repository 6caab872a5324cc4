#pragma once
// Summary of per-step times (microseconds) as benchmark counters: mean, 99th
// percentile and largest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace kxbench {

inline void reportStepTimes(benchmark::State& state, std::vector<double> times)
{
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    double sum = 0.0;
    for (double t : times)
        sum += t;
    state.counters["mean_us"] = sum / static_cast<double>(times.size());
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    state.counters["max_us"] = times.back();
}

} // namespace kxbench
