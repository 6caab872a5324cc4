// Cost of building and sending one packet per IMU sample on loopback.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "net/UdpServer.h"
#include "records/Records.h"
#include "support/UdpReceiver.h"

namespace {

std::array<std::uint8_t, 19> rawImu()
{
    std::array<std::uint8_t, 19> raw{};
    raw[0] = 5;
    raw[1] = 3;
    raw[18] = 248;
    return raw;
}

// Meta with a target block of `rows` valid rows, a diagnostic and a GPS block.
void BM_MetaAllBlocks(benchmark::State& state)
{
    kxtest::UdpReceiver receiver;
    UdpServer server(receiver.address());
    const auto raw = rawImu();
    auto targets = std::make_unique<TargetData>();
    const int rows = static_cast<int>(state.range(0));
    targets->count = static_cast<std::uint32_t>(rows);
    for (int r = 0; r < rows; ++r) {
        targets->valid[r] = 1;
        targets->ids[r] = static_cast<std::uint16_t>(r + 1);
    }
    DiagnosticData diagnostic;
    diagnostic.deviceValue = 999.9f;
    GpsData gps;
    gps.latitude = 47.4;
    gps.longitude = 8.5;
    gps.valid = true;

    std::uint32_t tick = 0;
    for (auto _ : state) {
        ++tick;
        const bool sent = server.sendMeta(0.002f, tick, tick * 2000ULL, raw.data(), raw.size(), &diagnostic,
                                          targets.get(), &gps, 30);
        benchmark::DoNotOptimize(sent);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetaAllBlocks)->Arg(2)->Arg(20)->Arg(250);

// Core with its extension block of 20 entries.
void BM_CoreWithExtension(benchmark::State& state)
{
    kxtest::UdpReceiver receiver;
    UdpServer server(receiver.address());
    CoreAhrsRecord record;
    auto block = std::make_unique<CoreStateBlock>();
    for (int i = 0; i < CoreStateBlock::count; ++i)
        block->values[i] = i * 0.5;
    block->values[279] = 20;

    std::uint32_t step = 0;
    for (auto _ : state) {
        ++step;
        const bool sent = server.sendCore(step, step * 2000ULL, record, *block, true, step);
        benchmark::DoNotOptimize(sent);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreWithExtension);

// The bare send of a datagram of the Meta size, for comparison: what building
// adds on top of the system call.
void BM_SendOnly(benchmark::State& state)
{
    kxtest::UdpReceiver receiver;
    UdpServer server(receiver.address());
    const std::vector<std::uint8_t> datagram(static_cast<std::size_t>(state.range(0)), 0);
    for (auto _ : state) {
        const bool sent = server.send(datagram.data(), datagram.size());
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_SendOnly)->Arg(236)->Arg(1086);

} // namespace

BENCHMARK_MAIN();
