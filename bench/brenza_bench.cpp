// The Brenza read path against the simulated tracker on a pseudo-terminal:
// 1000 IMU records per second, a camera frame every 33 records (30 fps) with
// a format-10 image in 5 chunks of 61,440 bytes, 250 targets in two packets
// and a diagnostic, now and then a type-23 packet; readPacket and the
// parsers as the tracker's read thread runs them.
//
// Counters:
//   records, lostRecords, badSums, timeouts  over the whole run (lost and bad: target 0)
//   latencyMedianUs, latencyP99Us  last byte of a record written to the master
//                                  -> record parsed (targets 100 us, 1 ms)
//   cpuP99RecordUs, cpuP99TargetImageUs, cpuP99ChunkUs  reading-thread CPU per
//       IMU record, per 250-entry target image, per image chunk (targets 20, 50, 100 us)
//   cpuMedian...  the same at the median
//   images, targetImages  completed
//
// KX_BENCH_BRENZA_SECONDS sets the length of the run (default 60).
#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "devices/BrenzaDriver.h"
#include "devices/BrenzaPackets.h"
#include "platform/Clock.h"
#include "tools/BrenzaSim.h"

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void Stream1kHzWithImages(benchmark::State& state)
{
    const char* env = std::getenv("KX_BENCH_BRENZA_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    kxtools::BrenzaSim sim;
    sim.setSentLog(true);
    BrenzaDriver driver;
    if (!driver.open(sim.port()) || !driver.startStreaming()) {
        state.SkipWithError(("set-up failed: " + driver.lastError()).c_str());
        return;
    }
    std::atomic<bool> enabled{false};
    std::atomic<std::int32_t> sensorState{2};
    BrenzaPackets packets(0, enabled, sensorState);
    std::vector<std::uint8_t> buffer(65536);
    ImuPacket record;
    TargetData targets;
    ImageData image;
    image.pixels.reserve(1310720);
    DiagnosticData diagnostic;

    std::vector<double> recordCpu, targetImageCpu, chunkCpu;
    std::unordered_map<std::uint32_t, std::uint64_t> parsedNs;  // 24-bit sequence -> time
    recordCpu.reserve(seconds * 1000);
    parsedNs.reserve(seconds * 1000);
    std::uint64_t records = 0, lost = 0, badSums = 0, timeouts = 0, images = 0, targetImages = 0;
    std::uint32_t lastTick = 0;
    double targetCpuSoFar = 0.0;

    for (auto _ : state) {
        const std::uint64_t end = platform::steadyNanoseconds() + static_cast<std::uint64_t>(seconds) * 1000000000ULL;
        while (platform::steadyNanoseconds() < end) {
            std::size_t length = 0;
            std::uint8_t type = 0;
            const std::uint64_t cpuBefore = platform::threadCpuMicroseconds();
            try {
                driver.readPacket(buffer.data(), buffer.size(), length, type);
            } catch (const BrenzaDriver::BadChecksumException&) {
                ++badSums;
                continue;
            } catch (const BrenzaDriver::ReadTimeoutException&) {
                ++timeouts;
                continue;
            } catch (const std::exception&) {
                ++badSums;
                continue;
            }
            const std::span<const std::uint8_t> packet(buffer.data(), length);
            switch (type) {
            case 3:
                if (packets.parseImuPacket(packet, record)) {
                    const std::uint64_t now = platform::steadyNanoseconds();
                    recordCpu.push_back(static_cast<double>(platform::threadCpuMicroseconds() - cpuBefore));
                    parsedNs[record.tick & 0xFFFFFF] = now;
                    if (records > 0 && record.tick != lastTick + 1)
                        lost += record.tick - lastTick - 1;
                    lastTick = record.tick;
                    ++records;
                }
                break;
            case 4: {
                const bool done = packets.parseTargetPacket(packet, targets);
                targetCpuSoFar += static_cast<double>(platform::threadCpuMicroseconds() - cpuBefore);
                if (done) {
                    targetImageCpu.push_back(targetCpuSoFar);
                    targetCpuSoFar = 0.0;
                    ++targetImages;
                }
                break;
            }
            case 7:
                if (packets.parseImagePacket(packet, image))
                    ++images;
                chunkCpu.push_back(static_cast<double>(platform::threadCpuMicroseconds() - cpuBefore));
                break;
            case 13: packets.parseDiagnosticPacket(packet, diagnostic); break;
            default: break;
            }
        }
    }
    driver.stopStreaming();

    std::vector<double> latencyUs;
    for (const auto& sent : sim.sentLog()) {
        if (sent.type != 3)
            continue;
        const auto it = parsedNs.find(sent.key);
        if (it != parsedNs.end() && it->second >= static_cast<std::uint64_t>(sent.writtenNs))
            latencyUs.push_back(static_cast<double>(it->second - static_cast<std::uint64_t>(sent.writtenNs)) / 1000.0);
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["lostRecords"] = static_cast<double>(lost);
    state.counters["badSums"] = static_cast<double>(badSums);
    state.counters["timeouts"] = static_cast<double>(timeouts);
    state.counters["images"] = static_cast<double>(images);
    state.counters["targetImages"] = static_cast<double>(targetImages);
    state.counters["latencyMedianUs"] = percentile(latencyUs, 0.5);
    state.counters["latencyP99Us"] = percentile(latencyUs, 0.99);
    state.counters["cpuMedianRecordUs"] = percentile(recordCpu, 0.5);
    state.counters["cpuMedianTargetImageUs"] = percentile(targetImageCpu, 0.5);
    state.counters["cpuMedianChunkUs"] = percentile(chunkCpu, 0.5);
    state.counters["cpuP99RecordUs"] = percentile(recordCpu, 0.99);
    state.counters["cpuP99TargetImageUs"] = percentile(targetImageCpu, 0.99);
    state.counters["cpuP99ChunkUs"] = percentile(chunkCpu, 0.99);
}
BENCHMARK(Stream1kHzWithImages)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
