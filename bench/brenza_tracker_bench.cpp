// The Brenza tracker in this process (BrenzaRig: simulated device on a
// pseudo-terminal, model test double, loopback receivers) at 1000 records a
// second with a 30 fps format-10 image, 250 targets and a diagnostic per
// camera frame.
//
// Latency1kHz counters:
//   latencyMedianUs, latencyP99Us  last byte of a record on the master ->
//                                  its Core packet on loopback (targets 250 us, 1 ms)
//   records, congestionLines
// Stream counters (with and without a TCP client writing register 7 every 100 ms):
//   lostRecords, lostImages     Meta ticks missing, camera frames without a whole Img image
//   congestionLines, flushLines "IMU data congestion", "queue full" lines
//   trackerCpuMsPerS            CPU of the threads the tracker started, per second (target 150)
//   simStalls, simMaxLateMs     times the simulator fell 5 ms or more behind its own schedule
//                               (it then sends the records it owes in one burst), and the worst
//   lostAfterSimStall           of lostRecords, those within 20 records after such a stall
//
// Latency1kHzRealCore: as Latency1kHz with the real fusion core on a
//   generator scenario (noise-free, quantised, 40 fiducials on the floor)
//   fed by the device; also stepMedianUs, stepP99Us (the Core packets' step
//   times) and trackingPackets (Core packets in state 3).
// Format40/fps: 1280 x 960 images in 19 chunks, one at most every 3
//   records, at the given image rate: lostImages as above.
//
// CpuStalls (runs first, 5 s): one thread per usable CPU spins on the clock
//   and counts the gaps in which it did not run: the machine's own stalls
//   (a virtual CPU descheduled by its host, other processes), against which
//   a 10-record queue at 1 kHz has 10 ms of margin. stallsOver1Ms, _5Ms,
//   _10Ms and maxStallMs per CPU (the worst thread), stalledPercent of the time.
//
// KX_BENCH_BRENZA_TRACKER_SECONDS sets the length of each run (default 10;
// the figures of record use 60).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "devices/BrenzaRig.h"
#include "devices/BrenzaScenario.h"
#include "model/ModelFactory.h"
#include "platform/Process.h"
#include "support/FreePort.h"
#include "support/PacketDecoder.h"
#include "support/TcpCommandClient.h"

namespace {

using namespace std::chrono_literals;

int runSeconds()
{
    const char* env = std::getenv("KX_BENCH_BRENZA_TRACKER_SECONDS");
    return env ? std::max(1, std::atoi(env)) : 10;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// CPU time (utime + stime, clock ticks) of each thread of this process.
std::map<long, long> threadTicks()
{
    std::map<long, long> ticks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        ticks[std::stol(entry.path().filename().string())] = utime + stime;
    }
    return ticks;
}

// The simulator's own timing: a paced device never falls behind, this one
// can when its thread is woken late, and the burst that follows may
// overflow the tracker's queue of 10 records through no fault of the host.
struct SimTiming {
    std::size_t stalls = 0;
    double maxLateMs = 0.0;
    std::set<std::uint32_t> afterStall;  // 24-bit sequences within 20 records of a stall
};

SimTiming simTiming(const std::vector<kxtools::BrenzaSim::SentPacket>& sent)
{
    constexpr std::int64_t stallNs = 5000000;
    constexpr std::uint32_t window = 20;
    SimTiming timing;
    bool late = false;
    for (const auto& p : sent) {
        if (p.type != 3)
            continue;
        timing.maxLateMs = std::max(timing.maxLateMs, static_cast<double>(p.lateNs) / 1e6);
        const bool nowLate = p.lateNs >= stallNs;
        timing.stalls += nowLate && !late;
        late = nowLate;
        if (nowLate)
            for (std::uint32_t k = 0; k <= window; ++k)
                timing.afterStall.insert((p.key + k) & 0xFFFFFF);
    }
    return timing;
}

bool isIdle(const kxtest::MetaPacket& m)
{
    return m.tick == 0 && m.diagnostic && m.diagnostic->trackerState != 2;
}

// Latency of each record's Core packet, from the simulator's log and the
// Meta stream (host time -> tick); the rig's tracker is gone.
std::vector<double> coreLatencies(kxtest::BrenzaRig& rig, std::vector<double>* stepTimes = nullptr,
                                  std::size_t* tracking = nullptr)
{
    std::map<std::uint32_t, std::int64_t> written;  // 24-bit sequence -> ns
    for (const auto& p : rig.device->sentLog())
        if (p.type == 3)
            written[p.key] = p.writtenNs;
    std::map<std::uint64_t, std::uint32_t> tickOfHostTime;
    while (auto d = rig.meta.next(0ms)) {
        const auto m = kxtest::decodeMeta(kxtest::ByteReader(d->bytes));
        if (!isIdle(m))
            tickOfHostTime[m.hostTimeUs] = m.tick;
    }
    std::vector<double> latencies;
    while (auto d = rig.core.next(0ms)) {
        const auto c = kxtest::decodeCore(kxtest::ByteReader(d->bytes));
        if (stepTimes)
            stepTimes->push_back(c.stepTimeUs);
        if (tracking && c.trackingState == 3)
            ++*tracking;
        const auto tick = tickOfHostTime.find(c.hostTimeUs);
        if (tick == tickOfHostTime.end())
            continue;
        const auto sent = written.find(tick->second & 0xFFFFFF);
        if (sent != written.end())
            latencies.push_back(static_cast<double>(static_cast<std::int64_t>(d->arrivalNs) - sent->second) / 1000.0);
    }
    return latencies;
}

void CpuStalls(benchmark::State& state)
{
    struct Gaps {
        std::size_t over1 = 0, over5 = 0, over10 = 0;
        std::int64_t maxNs = 0, lostNs = 0;
    };
    for (auto _ : state) {
        const int cpus = platform::usableCpuCount();
        std::vector<Gaps> gaps(static_cast<std::size_t>(cpus));
        std::vector<std::thread> spinners;
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (auto& g : gaps)
            spinners.emplace_back([&g, end] {
                auto previous = std::chrono::steady_clock::now();
                while (previous < end) {
                    const auto now = std::chrono::steady_clock::now();
                    const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count();
                    previous = now;
                    if (gap < 1000000)
                        continue;
                    ++g.over1;
                    g.over5 += gap >= 5000000;
                    g.over10 += gap >= 10000000;
                    g.maxNs = std::max(g.maxNs, gap);
                    g.lostNs += gap;
                }
            });
        for (auto& t : spinners)
            t.join();
        Gaps worst;
        std::int64_t lost = 0;
        for (const auto& g : gaps) {
            worst.over1 = std::max(worst.over1, g.over1);
            worst.over5 = std::max(worst.over5, g.over5);
            worst.over10 = std::max(worst.over10, g.over10);
            worst.maxNs = std::max(worst.maxNs, g.maxNs);
            lost += g.lostNs;
        }
        state.counters["cpus"] = cpus;
        state.counters["stallsOver1Ms"] = static_cast<double>(worst.over1);
        state.counters["stallsOver5Ms"] = static_cast<double>(worst.over5);
        state.counters["stallsOver10Ms"] = static_cast<double>(worst.over10);
        state.counters["maxStallMs"] = static_cast<double>(worst.maxNs) / 1e6;
        state.counters["stalledPercent"] = 100.0 * static_cast<double>(lost) / (cpus * 5e9);
    }
}

// Starts the tracker with the device's log of sent packets on; false, the
// run marked failed, when the stream does not start.
bool startStream(benchmark::State& state, kxtest::BrenzaRig& rig)
{
    rig.device->setSentLog(true);
    rig.start();
    if (rig.console.waitFor("Streaming on", 30s))
        return true;
    state.SkipWithError("no stream");
    return false;
}

void latencyCounters(benchmark::State& state, const std::vector<double>& latencies)
{
    state.counters["records"] = static_cast<double>(latencies.size());
    state.counters["latencyMedianUs"] = percentile(latencies, 0.5);
    state.counters["latencyP99Us"] = percentile(latencies, 0.99);
}

void Latency1kHz(benchmark::State& state)
{
    for (auto _ : state) {
        kxtest::BrenzaRig rig(kxtest::BrenzaRig::Stream::ownTime);
        if (!startStream(state, rig))
            return;
        std::this_thread::sleep_for(std::chrono::seconds(runSeconds()));
        rig.tracker.reset();
        const auto latencies = coreLatencies(rig);
        latencyCounters(state, latencies);
        state.counters["congestionLines"] = static_cast<double>(rig.console.count("IMU data congestion"));
        const SimTiming timing = simTiming(rig.device->sentLog());
        state.counters["simStalls"] = static_cast<double>(timing.stalls);
        state.counters["simMaxLateMs"] = timing.maxLateMs;
    }
}

void Latency1kHzRealCore(benchmark::State& state)
{
    for (auto _ : state) {
        kxtest::BrenzaRig rig(kxtest::BrenzaRig::Stream::ownTime);
        setModelFactory(std::make_shared<ModelFactory>());
        kxtools::ScenarioSettings settings = *kxtools::scenarioPreset("physical");
        settings.durationS = runSeconds() + 5.0;
        kxtest::BrenzaScenario scenario(rig, settings);
        if (!startStream(state, rig))
            return;
        std::this_thread::sleep_for(std::chrono::seconds(runSeconds()));
        rig.tracker.reset();
        std::vector<double> steps;
        std::size_t tracking = 0;
        const auto latencies = coreLatencies(rig, &steps, &tracking);
        latencyCounters(state, latencies);
        state.counters["stepMedianUs"] = percentile(steps, 0.5);
        state.counters["stepP99Us"] = percentile(steps, 0.99);
        state.counters["trackingPackets"] = static_cast<double>(tracking);
        state.counters["congestionLines"] = static_cast<double>(rig.console.count("IMU data congestion"));
        state.counters["flushLines"] = static_cast<double>(rig.console.count("queue full"));
    }
}

// Camera frames whose image did not reach the Img stream whole, the last
// two (still on their way at the stop) excused.
double lostImages(kxtest::BrenzaRig& rig, unsigned frameEvery, std::size_t imageBytes)
{
    std::size_t markers = 0;
    for (const auto& p : rig.device->sentLog())
        markers += p.type == 3 && p.key % frameEvery == 0;
    std::map<std::uint32_t, std::size_t> received;
    while (auto d = rig.img.next(0ms)) {
        const auto chunk = kxtest::decodeImageChunk(kxtest::ByteReader(d->bytes));
        received[chunk.tick] += chunk.pixels.size();
    }
    std::size_t whole = 0;
    for (const auto& [tick, bytes] : received)
        whole += bytes == imageBytes;
    return std::max(0.0, static_cast<double>(markers) - static_cast<double>(whole) - 2.0);
}

void Stream(benchmark::State& state, bool withClient)
{
    for (auto _ : state) {
        kxtest::BrenzaRig rig(kxtest::BrenzaRig::Stream::ownTime);
        const std::uint16_t tcpPort = kxtest::freePort(SOCK_STREAM);
        rig.settings["Communication.Master.tcpPort"] = std::to_string(tcpPort);
        const auto before = threadTicks();
        if (!startStream(state, rig))
            return;
        const auto started = threadTicks();
        std::atomic<bool> stop{false};
        std::thread client;
        if (withClient)
            client = std::thread([&] {
                kxtest::TcpCommandClient tcp(tcpPort);
                for (std::uint8_t v = 0; !stop; ++v) {
                    kxtest::Bytes frame = {0xAB, 0xC4, 7, 0, 0, v};
                    frame.push_back(kxtest::TcpCommandClient::checksum(frame));
                    tcp.send(frame);
                    tcp.read(1);
                    std::this_thread::sleep_for(100ms);
                }
            });
        const int seconds = runSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        if (client.joinable())
            client.join();
        const auto ended = threadTicks();
        rig.tracker.reset();

        long trackerTicks = 0;
        for (const auto& [tid, ticks] : ended)
            if (!before.count(tid) && started.count(tid))
                trackerTicks += ticks - started.at(tid);
        std::uint32_t firstRecord = 0xFFFFFFFF;
        std::uint32_t lastRecord = 0;
        std::set<std::uint32_t> metaTicks;
        while (auto d = rig.meta.next(0ms)) {
            const auto m = kxtest::decodeMeta(kxtest::ByteReader(d->bytes));
            if (isIdle(m))
                continue;
            metaTicks.insert(m.tick);
            firstRecord = std::min(firstRecord, m.tick);
            lastRecord = std::max(lastRecord, m.tick);
        }
        const double span = metaTicks.empty() ? 0.0 : static_cast<double>(lastRecord - firstRecord + 1);
        const SimTiming timing = simTiming(rig.device->sentLog());
        std::size_t lostAfterStall = 0;
        for (std::uint32_t tick = firstRecord; !metaTicks.empty() && tick <= lastRecord; ++tick)
            lostAfterStall += !metaTicks.count(tick) && timing.afterStall.count(tick & 0xFFFFFF);
        state.counters["records"] = static_cast<double>(metaTicks.size());
        state.counters["lostRecords"] = span - static_cast<double>(metaTicks.size());
        state.counters["lostAfterSimStall"] = static_cast<double>(lostAfterStall);
        state.counters["simStalls"] = static_cast<double>(timing.stalls);
        state.counters["simMaxLateMs"] = timing.maxLateMs;
        state.counters["lostImages"] = lostImages(rig, kxtest::BrenzaRig::streamShape().frameEvery, 640u * 480u);
        state.counters["congestionLines"] = static_cast<double>(rig.console.count("IMU data congestion"));
        state.counters["flushLines"] = static_cast<double>(rig.console.count("queue full"));
        state.counters["trackerCpuMsPerS"] =
            static_cast<double>(trackerTicks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    }
}

void StreamAlone(benchmark::State& state) { Stream(state, false); }
void StreamWithRegisterWrites(benchmark::State& state) { Stream(state, true); }

void Format40(benchmark::State& state)
{
    for (auto _ : state) {
        kxtest::BrenzaRig rig(kxtest::BrenzaRig::Stream::ownTime);
        kxtools::BrenzaSim::StreamShape shape = kxtest::BrenzaRig::streamShape();
        shape.imageFormat = 40;
        shape.chunksPerImage = 19;
        shape.chunkSpacing = 3;
        shape.frameEvery = static_cast<unsigned>(std::lround(1000.0 / static_cast<double>(state.range(0))));
        rig.device->setShape(shape);
        if (!startStream(state, rig))
            return;
        const auto started = rig.device->recordsSent();
        std::this_thread::sleep_for(std::chrono::seconds(runSeconds()));
        rig.tracker.reset();
        const double lost = lostImages(rig, shape.frameEvery, 1280u * 960u);
        state.counters["images"] =
            static_cast<double>((rig.device->recordsSent() - started) / shape.frameEvery);
        state.counters["lostImages"] = lost;
        state.counters["flushLines"] = static_cast<double>(rig.console.count("queue full"));
    }
}

} // namespace

BENCHMARK(CpuStalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Latency1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamWithRegisterWrites)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Latency1kHzRealCore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Format40)->Arg(15)->Arg(16)->Arg(17)->Arg(18)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
