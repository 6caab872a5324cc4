// Image to corrected pose through TrackingAlgorithms with the real image and
// fusion-core models in mode 2: the generator's fiducial wall in 640 x 480
// frames at 30 fps, IMU samples paced at 1 kHz, each frame pushed 5 ms after
// its marker sample (exposure and readout). The latency of an image runs from
// pushImage to the tracking-data callback of the step after the one that
// accepted its measurement: the first fused pose that holds its correction.
// Only images applied in state 3 count. Reports the median, the 99th
// percentile and the largest latency in milliseconds, and how many images
// were applied.
#include "records/OmbrixPacket.h"
#include "pipeline/TrackingAlgorithms.h"
#include "tools/FiducialLayout.h"
#include "tools/OmbrixEncoder.h"
#include "tools/Simulation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t frameMarker = 0x20;
constexpr int pushDelaySamples = 5;

struct Recording {
    std::vector<ImuPacket> imu;
    std::map<std::size_t, ImageData> frames;  // by the sample after which they are pushed
    SensorCalibration calibration;
    std::string table;
};

// The wall recording, encoded and decoded as the device path carries it.
Recording makeRecording(double durationS)
{
    kxtools::RecordingSettings settings;
    settings.durationS = durationS;
    settings.imuRateHz = 1000;
    settings.frameRateHz = 30.0;
    settings.exposureUs = 500;
    settings.gravity = 9.80665;
    settings.fiducials = 12;
    settings.trajectory.restS = 2.0;
    // As the wall replays of the program test: from 1.5 m, with a sway that
    // keeps the wall in view (from 2 m its dilution of precision is too large
    // to acquire).
    settings.trajectory.startPosition.z() = 1.5;
    settings.trajectory.positionAmplitudeM = 0.2;
    settings.trajectory.attitudeAmplitudeRad = 0.08;
    kxtools::Simulation run(settings);
    Recording r;
    r.calibration = run.calibration();
    r.table = (std::filesystem::temp_directory_path() / "kx-fusion-tracking-bench-environmentPSEs.cfg").string();
    std::vector<kxtools::Fiducial> constellation;
    for (const auto& f : run.wall())
        constellation.push_back(f.fiducial);
    kxtools::writeEnvironmentTable(r.table, constellation);
    for (std::uint64_t k = 0; k <= run.lastIndex(); ++k) {
        const kxtools::ImuSample sample = run.imuSample(k);
        const std::uint32_t tick = settings.firstTick + static_cast<std::uint32_t>(k);
        const bool marker = run.isFrame(k);
        kxtools::OmbrixRawChannels channels;
        channels.status = marker ? frameMarker : 0;
        for (int i = 0; i < 3; ++i) {
            channels.deltaVelocity[i] = sample.rawVelocity[i];
            channels.deltaAngle[i] = sample.rawAngle[i];
        }
        const auto bytes = kxtools::encodeOmbrixPacket(3, static_cast<std::uint8_t>(tick), channels);
        ImuPacket packet;
        decodeOmbrixPacket(bytes.data(), bytes.size(), packet);
        packet.tick = tick;
        r.imu.push_back(packet);
        if (marker) {
            ImageData image;
            run.render(run.frame(k), image.pixels);
            image.tick = tick;
            image.width = 640;
            image.height = 480;
            image.exposureUs = settings.exposureUs;
            image.formatCode = 10;
            r.frames[static_cast<std::size_t>(k) + pushDelaySamples] = std::move(image);
        }
    }
    return r;
}

void imageToCorrectedPose(benchmark::State& state)
{
    static const Recording recording = makeRecording(12.0);
    std::mutex timesMutex;
    std::map<std::uint32_t, Clock::time_point> pushed, corrected;
    std::uint32_t acceptedImage = 0;
    std::atomic<int> done{0};
    TrackingAlgorithms tracking(
        0, recording.table, "/nonexistent/filter.info",
        [&](const TrackingData& d) {
            const double* b = d.coreBlock.values;
            std::lock_guard lock(timesMutex);
            if (acceptedImage != 0)
                corrected.emplace(acceptedImage, Clock::now());
            acceptedImage = 0;
            if (b[CoreStateBlock::measurementAccepted] != 0.0 && b[CoreStateBlock::trackingState] == 3.0)
                acceptedImage = static_cast<std::uint32_t>(b[CoreStateBlock::observationTick]);
            done.fetch_add(1, std::memory_order_release);
        },
        [](ImageData&&) {});

    std::vector<double> latencies;
    int refused = 0;
    for (auto _ : state) {
        tracking.setMode(2, 0.001, recording.calibration);
        {
            std::lock_guard lock(timesMutex);
            pushed.clear();
            corrected.clear();
            acceptedImage = 0;
        }
        done = 0;
        auto next = Clock::now();
        for (std::size_t k = 0; k < recording.imu.size(); ++k) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            tracking.pushImu(recording.imu[k]);
            const auto frame = recording.frames.find(k);
            if (frame != recording.frames.end()) {
                {
                    std::lock_guard lock(timesMutex);
                    pushed[frame->second.tick] = Clock::now();
                }
                refused += tracking.pushImage(frame->second) != 0 ? 1 : 0;
            }
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(2);
        while (done.load(std::memory_order_acquire) < static_cast<int>(recording.imu.size()) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.PauseTiming();
        tracking.setMode(2, 0.001, recording.calibration);  // waits until the threads are idle
        state.ResumeTiming();
        std::lock_guard lock(timesMutex);
        latencies.clear();
        for (const auto& [tick, at] : corrected) {
            const auto from = pushed.find(tick);
            if (from != pushed.end())
                latencies.push_back(std::chrono::duration<double, std::milli>(at - from->second).count());
        }
    }
    std::filesystem::remove(recording.table);
    state.counters["images"] = static_cast<double>(latencies.size());
    state.counters["refused"] = refused;
    if (latencies.empty()) {
        state.SkipWithError("no image reached a corrected pose in state 3");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_ms"] = latencies.back();
}

BENCHMARK(imageToCorrectedPose)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
