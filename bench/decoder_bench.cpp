// Decode cost per Ombrix packet type and the checksum over a packet and a block.
#include "records/OmbrixPacket.h"
#include "tools/OmbrixEncoder.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Types 1 and 2 go through the packed encoder, which takes value fields and one magnetic axis.
// Every other type is built from raw 16-bit channels.
std::vector<std::uint8_t> packetOfType(std::uint8_t type)
{
    if (type == 1 || type == 2) {
        kxtools::OmbrixPackedValues v;
        v.deltaVelocity[0] = -100;
        v.deltaAngle[1] = 700;
        v.magAxis = 2;
        v.magValue = 1234;
        return kxtools::encodePackedOmbrixPacket(type, v);
    }
    kxtools::OmbrixRawChannels c;
    c.status = 0x21;
    // Gives velocities 1000, 2000, 3000, angles -500, -1000, -1500 and magnetic values 0, 300,
    // 600, all within int16 range.
    for (int i = 0; i < 3; ++i) {
        c.deltaVelocity[i] = static_cast<std::int16_t>(1000 * (i + 1));
        c.deltaAngle[i] = static_cast<std::int16_t>(-500 * (i + 1));
        c.magnetic[i] = static_cast<std::int16_t>(300 * i);
    }
    return kxtools::encodeOmbrixPacket(type, 17, c);
}

void decode(benchmark::State& state)
{
    // Encoded once before the loop, so only decoding is timed.
    const auto bytes = packetOfType(static_cast<std::uint8_t>(state.range(0)));
    ImuPacket packet;
    for (auto _ : state) {
        auto result = decodeOmbrixPacket(bytes.data(), bytes.size(), packet);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(decode)->ArgName("type")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Arg(7)
    ->Arg(8)->Arg(9)->Arg(20)->Arg(21)->Arg(22);

void checksum(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    // 31 is odd, so the low byte runs through all 256 values before repeating: 7, 38, 69 and so
    // on, with i = 9 wrapping from 286 to 30.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        // Letting the pointer escape in each pass keeps the compiler from computing the sum once
        // and reusing it.
        benchmark::DoNotOptimize(bytes.data());
        auto sum = byteSum(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(checksum)->ArgName("bytes")->Arg(42)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
