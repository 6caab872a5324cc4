// The Kavelo tracker on simulated hardware (tests/devices/KaveloRig.h, model
// test doubles), IMU at 1 kHz (divisor 1, packet type 3), a frame marker
// every 33 samples.
//
// PacketToMeta: from the last byte of an IMU packet on the pseudo-terminal
//   master to its Meta packet on loopback (sent from the TrackingData
//   callback). Targets: median <= 250 us, p99 <= 1 ms. Also readCpuUsPerSample:
//   the tracker's read thread's CPU time per sample (from the kernel's
//   per-thread run time).
// ReadPathCpu: the read path's steps as the read thread runs them (packet
//   read under the IMU mutex, decode, synchronisation and checks, hand-over
//   to the tracking threads, diagnostic record) in a loop of its own, timed
//   per sample on the thread's CPU clock. Target: p99 <= 50 us.
// Sustained: KX_BENCH_SECONDS (default 60) of 1280 x 960 frames: lost
//   samples, images per marker and the console's congestion, gap and drop
//   lines (targets 0, 1, 0), and the frame callback's time per frame
//   (target <= 1 ms).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "devices/ImuStreamSync.h"
#include "devices/KaveloRig.h"
#include "devices/OmbrixDriver.h"
#include "records/OmbrixPacket.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "support/PacketDecoder.h"

namespace {

using namespace std::chrono_literals;

// Nearest-rank percentile without interpolation: the rank p * (n - 1) is rounded to the closest
// index. With 10,000 values p = 0.99 gives 9899.01, so index 9899. With 4 values p = 0.5 gives
// 1.5, which rounds up to index 2, the upper of the two middle values. The vector is taken by
// value, so the sort leaves the caller's order alone.
double percentile(std::vector<double> values, double p)
{
    // The size is unsigned, so values.size() - 1 below would wrap for an empty vector.
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Linux keeps one directory per live thread under /proc/self/task, named by its thread id. The
// result is sorted because PacketToMeta runs a binary search on it.
std::vector<int> threadIds()
{
    std::vector<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(std::stoi(entry.path().filename().string()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Nanoseconds a thread of this process has run.
std::uint64_t threadRunNs(int tid)
{
    // The first field of schedstat is the time spent on the CPU in nanoseconds. If the thread has
    // ended or the file cannot be opened, the result is 0.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

// Has to run before the rig starts or writes its configuration. The 33 here must agree with
// setSamplesPerFrame(33) in ReadPathCpu and with the t % 33 marker count in Sustained.
void configure1kHz(kxtest::KaveloRig& rig)
{
    rig.settings["Kavelo.Master.omDataDiv"] = "1";
    rig.settings["Kavelo.Master.frameInterval"] = "33333";
    rig.markEvery(33);
}

void PacketToMeta(benchmark::State& state)
{
    platform::raiseProcessPriority();
    kxtest::KaveloRig rig;
    configure1kHz(rig);
    // Taken after the rig is built but before it starts, so threads that already exist are not
    // mistaken for the tracker's.
    const std::vector<int> before = threadIds();
    rig.start();
    // The read thread is the last one the tracker's constructor starts.
    int readThread = 0;
    // Thread ids rise as threads are created, short of a wrap of the kernel's counter, so the
    // largest id that is not in the earlier list belongs to the newest thread.
    for (int id : threadIds())
        if (!std::binary_search(before.begin(), before.end(), id))
            readThread = std::max(readThread, id);
    if (!rig.waitUntilSynchronised()) {
        state.SkipWithError("the tracker did not stream");
        return;
    }
    std::this_thread::sleep_for(500ms);
    // Throws away the Meta packets of the start-up phase. Only after this does packet timing go
    // on, so the figures describe steady streaming.
    rig.meta.take(100000, 0ms);
    rig.imu->setTiming(true);
    const std::uint64_t cpuBefore = threadRunNs(readThread);
    // Registered with one iteration, so this is a single 10 s window. The time the library reports
    // is just the sleep; the results are in the counters.
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::uint64_t cpuAfter = threadRunNs(readThread);
    rig.imu->setTiming(false);
    // Gives packets still on their way through the tracker time to arrive on loopback before the
    // datagrams are collected.
    std::this_thread::sleep_for(50ms);

    // Send and arrival are joined by tick: each timed packet's last-byte time is stored under its
    // tick, and each Meta packet looks its own up.
    std::map<std::uint32_t, std::uint64_t> lastByte;
    for (const auto& [tick, ns] : rig.imu->takePacketTimes())
        lastByte[tick] = ns;
    std::vector<double> latencyUs;
    for (const auto& datagram : rig.meta.take(100000, 0ms)) {
        const auto meta = kxtest::decodeMeta(kxtest::ByteReader(datagram.bytes));
        const auto it = lastByte.find(meta.tick);
        // Datagrams from outside the timed window have no entry and are skipped. The arrival must
        // also be later, as the unsigned difference would wrap otherwise. A last byte at 5,000,000
        // ns and an arrival at 5,250,000 ns give 250 us.
        if (it != lastByte.end() && datagram.arrivalNs > it->second)
            latencyUs.push_back(static_cast<double>(datagram.arrivalNs - it->second) / 1000.0);
    }
    state.counters["samples"] = static_cast<double>(lastByte.size());
    // Compare with samples: a lower count means timed packets for which no usable Meta packet was
    // found, and these do not show in the percentiles.
    state.counters["metaMatched"] = static_cast<double>(latencyUs.size());
    state.counters["medianUs"] = percentile(latencyUs, 0.5);
    state.counters["p99Us"] = percentile(latencyUs, 0.99);
    state.counters["maxUs"] = percentile(latencyUs, 1.0);
    // Nanoseconds to microseconds, then shared over the packets sent: 300,000,000 ns over 10,000
    // samples is 30 us each.
    state.counters["readCpuUsPerSample"] =
        lastByte.empty() ? 0.0 : static_cast<double>(cpuAfter - cpuBefore) / 1000.0 / static_cast<double>(lastByte.size());
}
// Real time is used because the benchmark thread sleeps and its own CPU time would say nothing.
BENCHMARK(PacketToMeta)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A tracker base of its own, for the read path's hand-overs.
class BenchSensor final : public Sensor {
public:
    // start() runs once the base is fully built, and the destructor calls shutdown() while the
    // base is still whole.
    BenchSensor(const std::string& sharedMemoryName) : Sensor(0, 2, "", sharedMemoryName) { start(); }
    ~BenchSensor() override { shutdown(); }
};

// The rig is never started here. It lends its simulated IMU port and shared memory, and this
// thread takes the read thread's place, so each step can be timed on its own CPU clock.
void ReadPathCpu(benchmark::State& state)
{
    platform::raiseProcessPriority();
    platform::setCurrentThreadPriority(platform::ThreadPriority::AboveNormal);
    kxtest::KaveloRig rig;
    configure1kHz(rig);
    rig.writeConfig();
    BenchSensor sensor(rig.shm.mappingName());
    sensor.imuPeriod = 0.001;
    SensorCalibration calibration;
    calibration.width = 640;
    calibration.height = 480;
    sensor.setTrackingMode(2, calibration);
    sensor.state = 2;

    OmbrixDriver imu;
    // No other thread takes this mutex, so the figure includes the cost of locking but no waiting
    // for it.
    std::mutex imuMutex;
    // The order matters: find the device, set the register, then stream. The first failing call
    // ends the chain, and lastError() supplies the message.
    if (!imu.detect(rig.imu->port()) || !imu.writeRegister(15, 1) || !imu.startStreaming()) {
        state.SkipWithError(("IMU set-up failed: " + imu.lastError()).c_str());
        return;
    }
    ImuStreamSync sync;
    sync.setSamplesPerFrame(33);
    std::array<std::uint8_t, OmbrixDriver::packetBufferSize> raw{};
    std::vector<double> cpuUs;
    std::size_t errors = 0;
    // The deadline is checked between packets, so the loop can overrun by the length of one read.
    const auto runFor = std::chrono::steady_clock::now() + 10s;
    for (auto _ : state) {
        while (std::chrono::steady_clock::now() < runFor) {
            // The thread's CPU clock stands still while readPacket blocks, so waiting for the next
            // 1 kHz sample is not counted.
            const std::uint64_t start = platform::threadCpuMicroseconds();
            ImuPacket packet;
            std::size_t length = 0;
            try {
                // The lock ends with the try block; decoding and everything after it run without
                // the mutex, as on the read thread.
                std::lock_guard<std::mutex> lock(imuMutex);
                imu.readPacket(raw, length);
            } catch (const std::exception&) {
                ++errors;
                continue;
            }
            if (decodeOmbrixPacket(raw.data(), length, packet) != OmbrixDecodeResult::ok) {
                ++errors;
                continue;
            }
            const ImuStreamSync::Step step = sync.feed(packet.counter, packet.status, packet.hostTime);
            // No tick is used before synchronisation. These packets, like failed ones, add no
            // timing, so the percentiles cover complete passes only.
            if (!step.synchronised)
                continue;
            sensor.enabled = true;
            // The tick from the synchroniser has to be in the packet before it is handed over; the
            // diagnostic record below carries the same one.
            packet.tick = step.tick;
            sensor.onImuPacket(packet);
            DiagnosticData diagnostic;
            diagnostic.tick = step.tick;
            diagnostic.deviceValue = 999.9f;
            diagnostic.frameValue = sync.frameValue();
            diagnostic.imuStatus = packet.status;
            diagnostic.state = 2;
            diagnostic.deviceType = 2;
            sensor.pushDiagnostic(diagnostic);
            // The difference is taken before push_back runs and the next start after it, so growth
            // of the vector is not measured.
            cpuUs.push_back(static_cast<double>(platform::threadCpuMicroseconds() - start));
        }
    }
    imu.stopStreaming();
    state.counters["samples"] = static_cast<double>(cpuUs.size());
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["medianUs"] = percentile(cpuUs, 0.5);
    state.counters["p99Us"] = percentile(cpuUs, 0.99);
    state.counters["maxUs"] = percentile(cpuUs, 1.0);
}
BENCHMARK(ReadPathCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void Sustained(benchmark::State& state)
{
    platform::raiseProcessPriority();
    const char* secondsText = std::getenv("KX_BENCH_SECONDS");
    // Unset means 60 s. Text that is not a number reads as 0 and is raised to 1, as are 0 and
    // negative values.
    const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 60;

    kxtest::KaveloRig rig;
    configure1kHz(rig);
    // 1280 x 960 frames (format index 1, taken at a reset), with a
    // calibration of that size.
    rig.camera.sim.setResetAbsence(0ms);
    // Read, change the first byte, write back: the remaining bytes of the control keep their
    // values.
    auto format = rig.camera.sim.control(6);
    format[0] = 1;
    rig.camera.sim.setControl(6, format);
    {
        // The session lives only in this block, so it is gone before the tracker starts and opens
        // the camera.
        auto session = rig.camera.sim.makeBackend();
        const std::uint8_t reset = 2;
        if (session->open(kxtools::SimCameraBackend::defaultPath) != platform::OpenResult::opened
            || !session->setExtension(2, &reset, 1)) {
            state.SkipWithError("camera format change failed");
            return;
        }
    }
    rig.camera.sim.setResetAbsence(200ms);
    {
        const auto bytes = kxtest::InstalledSimCamera::sensorCalBytes();
        std::string calibration(bytes.begin(), bytes.end());
        // 18 and 20 are the lengths of the searched texts. If one is absent, find returns npos and
        // replace throws std::out_of_range, so the run cannot go on with a calibration of the
        // wrong size.
        calibration.replace(calibration.find("<width>640</width>"), 18, "<width>1280</width>");
        calibration.replace(calibration.find("<height>480</height>"), 20, "<height>960</height>");
        rig.camera.sim.storeNvramFile(std::vector<std::uint8_t>(calibration.begin(), calibration.end()));
    }
    rig.start();
    if (!rig.waitUntilSynchronised()) {
        state.SkipWithError("the tracker did not stream");
        return;
    }
    std::this_thread::sleep_for(500ms);
    rig.meta.take(100000, 0ms);
    rig.console.settle();
    // The console text so far is remembered by length; after the run, substr cuts it off so that
    // start-up messages are not counted.
    const std::string consoleBefore = rig.console.text();
    const std::size_t imagesBefore = rig.models.script->imageCalls().size();
    rig.camera.sim.setSinkTiming(true);
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    rig.camera.sim.setSinkTiming(false);
    const std::size_t images = rig.models.script->imageCalls().size() - imagesBefore;
    rig.console.settle();
    const std::string console = rig.console.text().substr(consoleBefore.size());

    std::vector<std::uint32_t> ticks;
    for (const auto& datagram : rig.meta.take(10000000, 0ms))
        ticks.push_back(kxtest::decodeMeta(kxtest::ByteReader(datagram.bytes)).tick);
    // Adds up the holes between neighbouring ticks: 100, 101, 104 gives 2. Repeated or falling
    // ticks add nothing.
    std::size_t lost = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i)
        if (ticks[i] > ticks[i - 1] + 1)
            lost += ticks[i] - ticks[i - 1] - 1;
    // Markers the IMU sent over the run, lost samples included.
    std::size_t markers = 0;
    // Walks the whole tick range instead of the received ticks, so a lost marker still counts.
    // Ticks 100 to 200 hold three: 132, 165 and 198.
    if (!ticks.empty())
        for (std::uint32_t t = ticks.front(); t <= ticks.back(); ++t)
            markers += t % 33 == 0;
    std::vector<double> callbackUs;
    for (const std::uint64_t ns : rig.camera.sim.takeSinkTimes())
        callbackUs.push_back(static_cast<double>(ns) / 1000.0);
    // Counts occurrences, not lines: a line that has the word twice counts twice, and "drop" is
    // also found inside "dropped".
    const auto lines = [&](const char* part) {
        std::size_t n = 0;
        for (std::size_t at = console.find(part); at != std::string::npos; at = console.find(part, at + 1))
            ++n;
        return static_cast<double>(n);
    };
    state.counters["samples"] = static_cast<double>(ticks.size());
    state.counters["lostSamples"] = static_cast<double>(lost);
    state.counters["markers"] = static_cast<double>(markers);
    state.counters["images"] = static_cast<double>(images);
    state.counters["congestionLines"] = lines("congestion");
    state.counters["gapLines"] = lines("gap");
    state.counters["dropLines"] = lines("drop") + lines("queue full");
    state.counters["watchdogLines"] = lines("watchdog");
    state.counters["onFrameMedianUs"] = percentile(callbackUs, 0.5);
    state.counters["onFrameP99Us"] = percentile(callbackUs, 0.99);
    state.counters["onFrameMaxUs"] = percentile(callbackUs, 1.0);
}
BENCHMARK(Sustained)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
