// The output path after an IMU sample (Sensor::onTrackingData: the Meta
// packet on loopback, then at most one queued image for the shared-memory
// block) as the IMU thread pays for it, with a camera frame queued for the
// block at every sample: the block free, and held by a reader that does not
// let go (here the benchmark itself holds the block's named semaphore, as a
// reader process would). Samples are paced 1 ms apart, as a 1 kHz IMU's.
// Reports the mean (the benchmark's time), the 99th percentile and the
// longest call in microseconds; against the run without images, the
// difference is what the image costs the IMU thread.
#include "config/ConfigStore.h"
#include "pipeline/Sensor.h"
#include "records/NamedSemaphore.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BenchSensor final : public Sensor {
public:
    BenchSensor(const std::string& dataPath, const std::string& sharedMemoryName)
        : Sensor(0, 2, dataPath, sharedMemoryName)
    {
        start();
    }
    ~BenchSensor() override { shutdown(); }
};

enum Images { none, toFreeBlock, toHeldBlock };

void outputPath(benchmark::State& state)
{
    const auto images = static_cast<Images>(state.range(0));
    const auto frameBytes = static_cast<std::size_t>(state.range(1));
    kxtest::TempWorkDir work("kx-shared-image-bench");
    kxtest::UdpReceiver receiver;
    kxtest::SharedImageNames names;
    ScopedFakeModels models;
    ScopedFakeVins vins;
    const fs::path previousDir = fs::current_path();
    fs::current_path(work.path());
    work.write("kxHub.info", "Version 2.08\nGeneral\n{\n  Master\n  {\n    logData 0\n  }\n}\n"
                             "Communication\n{\n  Master\n  {\n    tcpPort 0\n    inputPort 0\n    udpMeta \"" +
                                 receiver.address() + "\"\n    udpCore \"\"\n    udpNft \"\"\n    udpImg \"\"\n  }\n}\n");
    if (!ConfigStore::instance().load(work.path())) {
        state.SkipWithError(ConfigStore::instance().lastMessage().c_str());
        fs::current_path(previousDir);
        return;
    }
    auto sensor = std::make_unique<BenchSensor>((work.path() / "S1").string(), names.mappingName());
    NamedSemaphore semaphore(SharedMemoryInterface::semaphoreName(names.mappingName()), 1, 9999);
    if (images == toHeldBlock)
        semaphore.wait();

    ImuPacket imu;
    imu.rawLength = 19;
    // Large records: off the stack.
    const auto pra = std::make_unique<PraData>();
    const auto targets = std::make_unique<TargetData>();
    const auto vinsState = std::make_unique<VinsState>();
    const auto gps = std::make_unique<GpsData>();
    const auto coreRecord = std::make_unique<CoreAhrsRecord>();
    const auto coreBlock = std::make_unique<CoreStateBlock>();
    std::vector<double> callsUs;
    auto next = Clock::now();
    for (auto _ : state) {
        ++imu.tick;
        if (images != none) {
            ImageData frame;
            frame.tick = imu.tick;
            frame.formatCode = frameBytes == 640 * 480 ? 10 : 30;
            frame.pixels.assign(frameBytes, static_cast<std::uint8_t>(imu.tick));
            sensor->onTrackingImage(std::move(frame));
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        const TrackingData data{0, 0, 0, 2, 2, imu, *pra, *targets, *vinsState, *gps, *coreRecord, *coreBlock};
        const auto before = Clock::now();
        sensor->onTrackingData(data);
        const auto seconds = std::chrono::duration<double>(Clock::now() - before).count();
        state.SetIterationTime(seconds);
        callsUs.push_back(seconds * 1e6);
    }
    if (images == toHeldBlock)
        semaphore.release();
    sensor.reset();
    fs::current_path(previousDir);

    std::sort(callsUs.begin(), callsUs.end());
    if (!callsUs.empty()) {
        state.counters["p99_us"] = callsUs[callsUs.size() * 99 / 100];
        state.counters["max_us"] = callsUs.back();
    }
}

BENCHMARK(outputPath)
    ->ArgNames({"images", "bytes"})
    ->Args({none, 0})
    ->Args({toFreeBlock, 640 * 480})
    ->Args({toHeldBlock, 640 * 480})
    ->Args({toFreeBlock, 1280 * 1024})
    ->Args({toHeldBlock, 1280 * 1024})
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
