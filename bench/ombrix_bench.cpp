// The IMU read path against the simulated IMU on a pseudo-terminal.
//
// ReadAsFastAsSent: the simulator sends as fast as the driver reads;
//   readPacket + decodeOmbrixPacket per packet, type 3 (13 padding bytes)
//   and type 22 (22). packets/s must reach 10,000 (7 x the 1,440 packets/s
//   that 460800 baud carries for type 3).
// Paced1kHz: 5 s at 1000 packets/s; cpuMsPerS is the reading thread's CPU
//   time per second (target at most 50).
// PacedBareLine1kHz: the same stream read by bare line reads, without the
//   driver: the floor of a 1 kHz wake-up on the machine, against which
//   cpuMsPerS of Paced1kHz is judged on a loaded machine.
// Both report allocsPerPacket, heap allocations made by the reading thread
//   per packet (target 0).
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "devices/OmbrixDriver.h"
#include "records/OmbrixPacket.h"
#include "platform/Clock.h"
#include "platform/SerialLine.h"
#include "tools/OmbrixSim.h"

namespace {
thread_local std::uint64_t threadAllocations = 0;
}

// Counting replacements of the global allocation functions; g++ cannot see
// that the two below pair with each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    ++threadAllocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void setUp(kxtools::OmbrixSim& sim, OmbrixDriver& driver, std::uint8_t type, std::uint8_t padding, bool paced,
           benchmark::State& state)
{
    sim.setPaced(paced);
    if (!driver.detect(sim.port()) || !driver.writeRegister(16, type) || !driver.writeRegister(160, padding) ||
        !driver.startStreaming())
        state.SkipWithError(("set-up failed: " + driver.lastError()).c_str());
}

bool readAndDecode(OmbrixDriver& driver, std::array<std::uint8_t, OmbrixDriver::packetBufferSize>& buffer,
                   ImuPacket& packet)
{
    std::size_t length = 0;
    try {
        driver.readPacket(buffer, length);
    } catch (const std::exception&) {
        return false;
    }
    return decodeOmbrixPacket(buffer.data(), length, packet) == OmbrixDecodeResult::ok;
}

void ReadAsFastAsSent(benchmark::State& state)
{
    const auto type = static_cast<std::uint8_t>(state.range(0));
    kxtools::OmbrixSim sim;
    OmbrixDriver driver;
    setUp(sim, driver, type, type == 3 ? 13 : 22, false, state);
    std::array<std::uint8_t, OmbrixDriver::packetBufferSize> buffer{};
    ImuPacket packet;
    std::uint64_t packets = 0;
    std::uint64_t errors = 0;
    const std::uint64_t allocationsBefore = threadAllocations;
    for (auto _ : state) {
        if (!readAndDecode(driver, buffer, packet))
            ++errors;
        ++packets;
    }
    const std::uint64_t allocations = threadAllocations - allocationsBefore;
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["allocsPerPacket"] = static_cast<double>(allocations) / static_cast<double>(packets);
    driver.stopStreaming();
}
BENCHMARK(ReadAsFastAsSent)->Arg(3)->Arg(22)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Paced1kHz(benchmark::State& state)
{
    constexpr int seconds = 5;
    kxtools::OmbrixSim sim;
    OmbrixDriver driver;
    setUp(sim, driver, 3, 13, true, state);
    std::array<std::uint8_t, OmbrixDriver::packetBufferSize> buffer{};
    ImuPacket packet;
    for (auto _ : state) {
        std::uint64_t errors = 0;
        const std::uint64_t allocationsBefore = threadAllocations;
        const std::uint64_t cpuBefore = platform::threadCpuMicroseconds();
        for (int i = 0; i < seconds * 1000; ++i) {
            if (!readAndDecode(driver, buffer, packet))
                ++errors;
        }
        const double cpuMs = static_cast<double>(platform::threadCpuMicroseconds() - cpuBefore) / 1000.0;
        const std::uint64_t allocations = threadAllocations - allocationsBefore;
        state.counters["cpuMsPerS"] = cpuMs / seconds;
        state.counters["errors"] = static_cast<double>(errors);
        state.counters["allocsPerPacket"] = static_cast<double>(allocations) / (seconds * 1000.0);
    }
    driver.stopStreaming();
}
BENCHMARK(Paced1kHz)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void PacedBareLine1kHz(benchmark::State& state)
{
    constexpr int seconds = 5;
    kxtools::OmbrixSim sim;
    OmbrixDriver driver;
    setUp(sim, driver, 3, 13, true, state);
    driver.close();  // the stream goes on
    const platform::SerialHandle line = platform::openSerialLine(sim.port());
    platform::setupSerialLine(line, 115200);
    std::array<std::uint8_t, 4096> buffer{};
    for (auto _ : state) {
        const std::uint64_t cpuBefore = platform::threadCpuMicroseconds();
        const std::uint64_t start = platform::steadyNanoseconds();
        std::size_t bytes = 0;
        while (platform::steadyNanoseconds() - start < seconds * 1000000000ULL) {
            std::size_t got = 0;
            platform::readSerialLine(line, buffer.data(), buffer.size(), 1, 50, got);
            bytes += got;
        }
        const double cpuMs = static_cast<double>(platform::threadCpuMicroseconds() - cpuBefore) / 1000.0;
        state.counters["cpuMsPerS"] = cpuMs / seconds;
        state.counters["packets"] = static_cast<double>(bytes) / 32.0;
    }
    platform::closeSerialLine(line);
}
BENCHMARK(PacedBareLine1kHz)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
