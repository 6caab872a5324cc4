// kxHub live in tracking mode 4 on kxsim's simulated Kavelo tracker (a
// generated scene with a 1 kHz IMU, played over and over), its GPS input
// flooded with good fixes, some 6,000 a second for 4 s: many times more than
// its samples can carry, one each. The backlog is said in a few lines, the
// first while the flood goes on and the others at most one a second; the
// fixes are still taken one per sample in the order sent, and the Meta stream
// loses no sample without saying so.
#include "app/StreamStart.h"
#include "support/FreePort.h"
#include "support/GpsDatagram.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/GpsSender.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto floodTime = 4s;
constexpr int fixesPerMs = 6;

void stop(kxtest::RunningProcess& process)
{
    process.signal(SIGINT);
    const auto r = process.wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The numbers of the hub's backlog lines, in order.
std::vector<int> backlogLines(const std::string& output)
{
    static const std::regex line(R"(\[S1\] GPS data queue backup \(([0-9]+)\)\n)");
    std::vector<int> numbers;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi((*it)[1]));
    return numbers;
}

TEST(LiveGpsFlood, ABacklogIsSaidInAFewLines)
{
    kxtest::TempWorkDir work("kx-gps-flood");
    kxtools::RecordingSettings scene;
    scene.durationS = 4.0;
    scene.imuRateHz = 1000;
    scene.gps.rateHz = 0.0;
    kxtools::generateRecording((work.path() / "rec").string(), scene);
    fs::copy_file(work.path() / "rec" / "filter.info", work.path() / "filter.info");
    // Taken once the scene is made: other tests of the program wait for it.
    kxtest::ProgramSharedMemory shm;

    const auto startSimulator = [&] {
        auto simulator = std::make_unique<kxtest::RunningProcess>(
            kxtest::programPath().parent_path() / "kxsim",
            std::vector<std::string>{"kavelo", "--root", "sim", "--recording", "rec", "--loop", "1"}, work.path());
        EXPECT_TRUE(simulator->waitForLine("simulated; Ctrl+C ends it.", 60s * kxtest::slowdown))
            << simulator->output() << simulator->errors();
        return simulator;
    };
    auto simulator = startSimulator();
    ASSERT_FALSE(testing::Test::HasFailure());

    const std::uint16_t inputPort = kxtest::freePort(SOCK_DGRAM);
    kxtest::UdpReceiver meta;
    work.write("kxHub.info", kxtest::settingsFileText({
                                 {"General.appMode", "1"},
                                 {"General.numSensors", "1"},
                                 {"General.Master.sensorType", "2"},
                                 {"General.Master.trkMode", "4"},
                                 {"General.Master.initState", "1"},
                                 {"General.Master.logData", "0"},
                                 {"Communication.Master.serialPort", "auto"},
                                 {"Communication.Master.tcpPort", "0"},
                                 {"Communication.Master.inputPort", std::to_string(inputPort)},
                                 {"Communication.Master.imgTx", "0"},
                                 {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
                                 {"Communication.Master.udpNft", "\"\""},
                                 {"Kavelo.Master.omDataDiv", "1"},
                             }));
    const kxtest::ProcessOptions options = kxtest::simulatorHubOptions(work.path() / "sim");
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), options);
    ASSERT_TRUE(kxtest::awaitStreaming(hub, 0, 60s * kxtest::slowdown, [&] {
        stop(*simulator);
        simulator = startSimulator();
        return !testing::Test::HasFailure();
    })) << hub.output();
    // Samples flow once the IMU stream is in step.
    ASSERT_TRUE(meta.next(30s * kxtest::slowdown)) << hub.output();

    kxtools::GpsSender sender("127.0.0.1:" + std::to_string(inputPort));
    std::uint32_t sent = 0;
    std::optional<Clock::duration> firstLineAfter;
    const Clock::time_point floodStart = Clock::now();
    for (Clock::time_point now = floodStart; now - floodStart < floodTime; now = Clock::now()) {
        const auto due = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - floodStart).count() * fixesPerMs);
        while (sent < due)
            ASSERT_TRUE(sender.send(kxtest::sampleFix(++sent))) << sender.lastError();
        if (!firstLineAfter && hub.countLines("GPS data queue backup") > 0)
            firstLineAfter = now - floodStart;
        std::this_thread::sleep_for(1ms);
    }
    const Clock::time_point floodEnd = Clock::now();
    // The input may still hold fixes; then nothing more comes.
    std::this_thread::sleep_for(1500ms);
    const auto judgedWithin = std::chrono::duration<double>(Clock::now() - floodStart).count();
    stop(hub);
    stop(*simulator);
    const std::string output = hub.output();

    // A few lines, the first while the flood went on, then at most one a
    // second: never one per fix.
    const std::vector<int> lines = backlogLines(output);
    EXPECT_TRUE(firstLineAfter.has_value()) << output;
    EXPECT_GE(lines.size(), 2u) << output;
    EXPECT_LE(static_cast<double>(lines.size()), 1.0 + judgedWithin) << lines.size() << " lines for " << sent << " fixes";
    for (const int n : lines) {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 5);
    }

    // The fixes ride on the samples as before: only the flood's, in the order
    // sent, one per sample; every sample of the flood has its Meta packet,
    // but those the program said it lost.
    std::vector<std::uint32_t> carried;
    std::size_t strange = 0, packets = 0, lost = 0;
    std::optional<std::uint32_t> lastTick;
    for (const auto& d : meta.take(1000000, 2s)) {
        if (d.arrivalNs < static_cast<std::uint64_t>(floodStart.time_since_epoch().count()) ||
            d.arrivalNs > static_cast<std::uint64_t>(floodEnd.time_since_epoch().count()))
            continue;
        const auto m = kxtest::decodeMeta(kxtest::ByteReader(d.bytes));
        ++packets;
        if (lastTick && m.tick > *lastTick + 1)
            lost += m.tick - *lastTick - 1;
        lastTick = m.tick;
        if (!m.gps)
            continue;
        if (m.gps->leadWord == 0 || m.gps->leadWord > sent)
            ++strange;
        else
            carried.push_back(m.gps->leadWord);
    }
    EXPECT_EQ(strange, 0u);
    EXPECT_GE(carried.size(), 100u) << packets << " Meta packets during the flood";
    EXPECT_TRUE(std::is_sorted(carried.begin(), carried.end()) &&
                std::adjacent_find(carried.begin(), carried.end()) == carried.end())
        << "fixes out of order or twice";
    EXPECT_TRUE(lost == 0 || hub.countLines("IMU samples dropped") > 0) << lost << " samples lost without a word";
    std::printf("%u fixes sent in %.1f s, %zu carried by %zu Meta packets, %zu samples lost; %zu backlog lines\n",
                sent, std::chrono::duration<double>(floodEnd - floodStart).count(), carried.size(), packets, lost,
                lines.size());
}

} // namespace
