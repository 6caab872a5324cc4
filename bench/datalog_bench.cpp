// Sustained recording of a live tracker: 1 kHz IMU records plus 640 x 480
// one-byte images at 20 or 60 frames per second, pushed on their own threads
// at their real rates, while the queue depths are sampled every 10 ms. The
// figures say whether the writer keeps up (queues stay bounded) with the log
// files flushed to the disk as it does it (about twice a second, so that a
// power cut costs at most about the last second): how many flushes, the
// longest one, and the longest stretch "imu.bin" went without one. A second
// case pushes images as fast as the writer takes them (within the room of
// the records waiting) to find its ceiling. Files
// go to KX_BENCH_DIR, else the temp folder; a temp folder in memory (tmpfs)
// makes every flush free, so point KX_BENCH_DIR at the recording disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "datalog/DataLogger.h"
#include "platform/FileSync.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The log files' flushes, as the platform makes them, while installed.
class FlushWatch {
public:
    FlushWatch()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        count = 0;
        longestMs = 0.0;
        longestImuGapMs = 0.0;
        lastImuFlush.reset();
        platform::FileSyncCalls calls = platform::systemFileSyncCalls();
        calls.fdatasync = &watched;
        previous = platform::exchangeFileSyncCalls(calls);
    }
    ~FlushWatch() { platform::exchangeFileSyncCalls(previous); }

    static inline std::mutex mutex;  // guards the figures below
    static inline std::uint64_t count = 0;
    static inline double longestMs = 0.0;
    static inline double longestImuGapMs = 0.0;  // between the ends of two flushes of "imu.bin"
    static inline std::optional<Clock::time_point> lastImuFlush;

private:
    static int watched(int fd)
    {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const bool imu = n > 0 && fs::path(std::string(target, static_cast<std::size_t>(n))).filename() == "imu.bin";
        const auto start = Clock::now();
        const int result = ::fdatasync(fd);
        const auto end = Clock::now();
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(end - start).count());
        if (imu) {
            if (lastImuFlush)
                longestImuGapMs =
                    std::max(longestImuGapMs, std::chrono::duration<double, std::milli>(end - *lastImuFlush).count());
            lastImuFlush = end;
        }
        return result;
    }

    platform::FileSyncCalls previous{};
};

fs::path scratchFolder(const char* tag)
{
    const char* base = std::getenv("KX_BENCH_DIR");
    const fs::path folder = (base ? fs::path(base) : fs::temp_directory_path()) /
        ("kx_datalog_bench_" + std::to_string(::getpid()) + "_" + tag);
    fs::create_directories(folder);
    return folder;
}

DataLogger::IMURecord imuRecord(std::uint32_t tick)
{
    DataLogger::IMURecord r;
    r.tick = tick;
    r.hostTimeUs = tick * 1000ULL;
    r.payload.assign(19, static_cast<std::uint8_t>(tick));
    r.length = 40;
    return r;
}

DataLogger::ImageRecord imageRecord(std::uint32_t tick)
{
    DataLogger::ImageRecord r;
    r.tick = tick;
    r.formatCode = 10;
    r.pixels.assign(640 * 480, static_cast<std::uint8_t>(tick));
    r.length = 26 + 640 * 480;
    return r;
}

// Pushes one record per period until stop, on a fixed schedule (no drift).
template <typename Push>
std::thread producer(std::chrono::microseconds period, const std::atomic<bool>& stop, Push push)
{
    return std::thread([period, &stop, push]() mutable {
        auto due = Clock::now();
        for (std::uint32_t k = 0; !stop; ++k) {
            push(k);
            due += period;
            std::this_thread::sleep_until(due);
        }
    });
}

void BM_SustainedRecording(benchmark::State& state)
{
    const int fps = static_cast<int>(state.range(0));
    const auto duration = std::chrono::seconds(state.range(1));
    const fs::path folder = scratchFolder(("rate" + std::to_string(fps)).c_str());

    std::uint64_t maxImu = 0, maxImage = 0, sumImu = 0, sumImage = 0, samples = 0;
    std::uint64_t lastImu = 0, lastImage = 0, imuPushed = 0, imagesPushed = 0;
    std::uint64_t backlogMost = 0, imagesDropped = 0;
    double drainMs = 0.0, seconds = 0.0;
    FlushWatch flushes;
    for (auto _ : state) {
        auto logger = std::make_unique<DataLogger::DataLogger>(0, folder.string(), "BENCH", "1", 0.001f);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> imuCount{0}, imageCount{0};
        std::thread imu = producer(std::chrono::microseconds(1000), stop, [&](std::uint32_t k) {
            logger->push(imuRecord(k));
            ++imuCount;
        });
        std::thread images = producer(std::chrono::microseconds(1000000 / fps), stop, [&](std::uint32_t k) {
            logger->push(imageRecord(k));
            ++imageCount;
        });

        // Depth over time: the largest depth of each half second.
        const auto start = Clock::now();
        std::uint64_t windowImu = 0, windowImage = 0;
        auto windowEnd = start + std::chrono::milliseconds(500);
        std::fprintf(stderr, "%d fps: max queue depth per 0.5 s (imu/image):", fps);
        while (Clock::now() - start < duration) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint64_t dImu = logger->queuedRecords(DataLogger::LogFile::imu), dImage = logger->queuedRecords(DataLogger::LogFile::image);
            windowImu = std::max(windowImu, dImu);
            windowImage = std::max(windowImage, dImage);
            maxImu = std::max(maxImu, dImu);
            maxImage = std::max(maxImage, dImage);
            sumImu += dImu;
            sumImage += dImage;
            lastImu = dImu;
            lastImage = dImage;
            ++samples;
            if (Clock::now() >= windowEnd) {
                std::fprintf(stderr, " %llu/%llu", static_cast<unsigned long long>(windowImu),
                             static_cast<unsigned long long>(windowImage));
                windowImu = windowImage = 0;
                windowEnd += std::chrono::milliseconds(500);
            }
        }
        std::fprintf(stderr, "\n");
        stop = true;
        imu.join();
        images.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        imuPushed = imuCount;
        imagesPushed = imageCount;

        backlogMost = logger->largestBacklogBytes();
        imagesDropped = logger->recordsNotWritten(DataLogger::LogFile::image);
        const auto drainStart = Clock::now();
        logger.reset();
        drainMs = std::chrono::duration<double, std::milli>(Clock::now() - drainStart).count();
    }
    const double bytes = static_cast<double>(imuPushed) * 40.0 + static_cast<double>(imagesPushed) * 307226.0;
    state.counters["imu_per_s"] = static_cast<double>(imuPushed) / seconds;
    state.counters["images_per_s"] = static_cast<double>(imagesPushed) / seconds;
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
    state.counters["imu_depth_max"] = static_cast<double>(maxImu);
    state.counters["imu_depth_mean"] = static_cast<double>(sumImu) / static_cast<double>(samples);
    state.counters["img_depth_max"] = static_cast<double>(maxImage);
    state.counters["img_depth_mean"] = static_cast<double>(sumImage) / static_cast<double>(samples);
    state.counters["depth_at_end"] = static_cast<double>(lastImu + lastImage);
    state.counters["backlog_MB_max"] = static_cast<double>(backlogMost) / 1e6;
    state.counters["images_dropped"] = static_cast<double>(imagesDropped);
    state.counters["final_drain_ms"] = drainMs;
    {
        const std::lock_guard<std::mutex> lock(FlushWatch::mutex);
        state.counters["flushes_per_s"] = static_cast<double>(FlushWatch::count) / seconds;
        state.counters["flush_ms_max"] = FlushWatch::longestMs;
        state.counters["imu_flush_gap_ms_max"] = FlushWatch::longestImuGapMs;
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_SustainedRecording)->Args({20, 10})->Args({60, 10})->Iterations(1)->Unit(benchmark::kSecond);

// The writer's ceiling: images pushed as fast as they can be made, timed
// until the last one is on disk.
void BM_ImageWriteCeiling(benchmark::State& state)
{
    const fs::path folder = scratchFolder("ceiling");
    const int count = static_cast<int>(state.range(0));
    std::vector<DataLogger::ImageRecord> frames;
    for (int k = 0; k < count; ++k)
        frames.push_back(imageRecord(static_cast<std::uint32_t>(k)));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DataLogger::ImageRecord> batch = frames;
        state.ResumeTiming();
        DataLogger::DataLogger logger(0, folder.string(), "BENCH", "1", 0.001f);
        // As fast as the writer takes them: an image that found its room
        // taken would be dropped, not written.
        constexpr std::uint64_t roomForImages = (64ull << 20) - (1ull << 20) - 2 * 307226;
        for (auto& frame : batch) {
            while (logger.backlogBytes() > roomForImages)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            logger.push(std::move(frame));
        }
        if (logger.recordsNotWritten(DataLogger::LogFile::image) != 0)
            state.SkipWithError("images were dropped");
    } // destruction waits for the last image
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * 307226LL);
    fs::remove_all(folder);
}
BENCHMARK(BM_ImageWriteCeiling)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
