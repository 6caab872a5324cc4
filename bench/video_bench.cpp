// Camera frames from the stand-in through VideoDevice: latency from the
// moment a frame is due to the entry of the frame callback, with the stand-in
// free-running at 20 fps in both raw sizes, and the time VideoDevice::stop
// takes while frames flow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "devices/VideoBackendFactory.h"
#include "devices/VideoDevice.h"
#include "platform/Process.h"
#include "tools/SimCameraBackend.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t intervalUs = 50000;  // 20 fps

std::uint64_t nowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct Probe {
    static void onFrame(void* user, const std::uint8_t* bytes, std::size_t count)
    {
        const std::uint64_t entered = nowNs();
        auto& self = *static_cast<Probe*>(user);
        const std::size_t n = self.frames.load();
        if (n < self.latencyUs.size()) {
            self.latencyUs[n] = static_cast<double>(entered - self.sim->currentFrameDueNs()) / 1000.0;
            self.pathUs[n] = static_cast<double>(entered - self.sim->currentFrameHandoverNs()) / 1000.0;
            if (bytes != self.sim->currentFrameBuffer() || count != self.expectedBytes)
                ++self.copiedOrWrongSize;
        }
        self.frames.store(n + 1);
    }

    kxtools::SimCameraBackend* sim = nullptr;
    std::vector<double> latencyUs;  // due -> callback entry
    std::vector<double> pathUs;     // handed to the backend's sink -> callback entry
    std::size_t expectedBytes = 0;
    std::atomic<std::size_t> frames{0};
    std::size_t copiedOrWrongSize = 0;
};

// Opens the stand-in's camera in the image format of index (1: 1280 x 960,
// 2: 640 x 480 raw), free-running at 20 fps.
bool openInFormat(kxtools::SimCameraBackend& sim, VideoDevice& device, std::uint8_t index, Probe& probe)
{
    sim.setResetAbsence(0ms);
    if (!device.open("9-9", nullptr, nullptr) || !device.setFormatIndex(index, 0) || !device.reset())
        return false;
    device.close();
    return device.open("9-9", &Probe::onFrame, &probe) && device.setFrameInterval(intervalUs);
}

void frameLatency(benchmark::State& state)
{
    kxtools::SimCameraBackend sim;
    setVideoBackendFactory([&] { return sim.makeBackend(); });
    const auto index = static_cast<std::uint8_t>(state.range(0));
    Probe probe;
    probe.sim = &sim;
    probe.expectedBytes = index == 1 ? 1280 * 960 : 640 * 480;
    VideoDevice device;
    if (!openInFormat(sim, device, index, probe)) {
        state.SkipWithError("camera stand-in did not open");
        return;
    }
    const std::size_t frames = 100;  // 5 s
    probe.latencyUs.assign(frames, 0.0);
    probe.pathUs.assign(frames, 0.0);
    sim.setFreeRunning(true);
    device.start();
    for (auto _ : state) {
        while (probe.frames.load() < frames)
            std::this_thread::sleep_for(5ms);
    }
    device.stop();
    sim.setFreeRunning(false);
    device.close();
    setVideoBackendFactory({});

    auto sorted = probe.latencyUs;
    std::sort(sorted.begin(), sorted.end());
    auto path = probe.pathUs;
    std::sort(path.begin(), path.end());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["median_us"] = sorted[sorted.size() / 2];
    state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
    state.counters["max_us"] = sorted.back();
    // The share of the pipeline alone, without the stand-in's own wake-up.
    state.counters["path_median_us"] = path[path.size() / 2];
    state.counters["path_p99_us"] = path[path.size() * 99 / 100];
    state.counters["copied_or_short"] = static_cast<double>(probe.copiedOrWrongSize);
}
BENCHMARK(frameLatency)->ArgName("format")->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void stopWhileStreaming(benchmark::State& state)
{
    kxtools::SimCameraBackend sim;
    setVideoBackendFactory([&] { return sim.makeBackend(); });
    Probe probe;
    probe.sim = &sim;
    VideoDevice device;
    if (!openInFormat(sim, device, 1, probe)) {
        state.SkipWithError("camera stand-in did not open");
        return;
    }
    sim.setFreeRunning(true);
    std::vector<double> stopUs;
    for (auto _ : state) {
        device.start();
        const std::size_t before = probe.frames.load();
        while (probe.frames.load() < before + 2)
            std::this_thread::sleep_for(1ms);
        // Half an interval into the next frame's wait.
        std::this_thread::sleep_for(std::chrono::microseconds(intervalUs / 2));
        const auto t0 = Clock::now();
        device.stop();
        const auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(elapsed);
        stopUs.push_back(elapsed * 1e6);
    }
    sim.setFreeRunning(false);
    device.close();
    setVideoBackendFactory({});
    std::sort(stopUs.begin(), stopUs.end());
    state.counters["median_us"] = stopUs[stopUs.size() / 2];
    state.counters["max_us"] = stopUs.back();
}
BENCHMARK(stopWhileStreaming)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // As kxHub does at start, before any thread exists: the capture threads
    // inherit the raised priority.
    if (!platform::raiseProcessPriority())
        std::fprintf(stderr, "warning: process priority not raised\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
