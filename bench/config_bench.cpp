// ConfigStore::get with a tracker index: the per-IMU-sample read of the
// tracking threads. Uncontended and with four threads reading at once.
#include "config/ConfigStore.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

void loadOnce()
{
    static const bool loaded = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("kx-bench-config-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "kxHub.info") << "Version 2.08\n"
                                             "General { Master { trkMode 4 } S2 { trkMode 5 } }\n"
                                             "VINS { Master { gpsAccuracy 2.5 } }\n";
        const bool ok = ConfigStore::instance().load(dir);
        std::filesystem::remove_all(dir);
        return ok;
    }();
    if (!loaded)
        std::abort();
}

// Found in the tracker form.
void BM_GetTrackerForm(benchmark::State& state)
{
    loadOnce();
    auto& store = ConfigStore::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get<std::uint32_t>("General.trkMode", 1));
}

// Found in the shared form after missing the tracker form: the read that
// the GPS modes make for every IMU sample.
void BM_GetMasterForm(benchmark::State& state)
{
    loadOnce();
    auto& store = ConfigStore::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get<float>("VINS.gpsAccuracy", 0));
}

// Neither form present: default plus the message.
void BM_GetDefault(benchmark::State& state)
{
    loadOnce();
    auto& store = ConfigStore::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get<double>("VINS.maxPraGDOP", 0));
}

BENCHMARK(BM_GetTrackerForm);
BENCHMARK(BM_GetMasterForm);
BENCHMARK(BM_GetDefault);
BENCHMARK(BM_GetMasterForm)->Threads(4)->UseRealTime();
BENCHMARK(BM_GetTrackerForm)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
