// Declination as the IMU thread asks for it with a GPS fix: the coefficient
// file is read, parsed and the field synthesised on every call, so one call
// has to fit well inside a 1 kHz IMU period.
#include <benchmark/benchmark.h>

#include "support/TempWorkDir.h"
#include "vins/libvins.h"

#include <filesystem>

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

} // namespace

BENCHMARK_MAIN();
