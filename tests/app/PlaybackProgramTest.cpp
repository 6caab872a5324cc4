// "kxHub -r" run as a process on generated recordings in a scratch working
// directory: its console output, and its UDP packets as the listener tool
// decodes them.
#include "support/ProcessRunner.h"
#include "datalog/RecordManager.h"
#include "support/CsvRows.h"
#include "support/DatagramFence.h"
#include "support/FiducialSheets.h"
#include "support/FusedReplay.h"
#include "support/PacketDecoder.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "support/WallTruth.h"
#include "app/TerminalStops.h"
#include "tools/PacketListener.h"
#include "tools/FiducialScenario.h"
#include "tools/CameraModel.h"
#include "tools/RecordingGenerator.h"
#include "tools/SimulatedCalibration.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path program()
{
    return kxtest::programPath();
}

using kxtest::ProgramSharedMemory;

// Without root the priority cannot be raised; that warning is not what these
// tests look at.
kxtest::ProcessResult run(const std::vector<std::string>& args, const fs::path& dir,
                          const kxtest::ProcessOptions& options = {})
{
    static const std::regex warning(R"(\[ +[0-9]+\.[0-9]{3} \] Warning: Failed to set process priority\n)");
    auto r = kxtest::runProcess(program(), args, dir, options);
    r.out = std::regex_replace(r.out, warning, "");
    return r;
}

std::uint16_t freePort()
{
    kxtools::PacketListener probe({0}, [](std::uint16_t, const std::uint8_t*, std::size_t) {});
    return probe.ports()[0];
}

std::string config(const std::vector<std::uint16_t>& ports, int mode)
{
    const auto to = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
    return "Version 2.08\nGeneral\n{\n  appMode 1\n  numSensors 1\n  Master\n  {\n    sensorType 2\n    trkMode " +
           std::to_string(mode) +
           "\n    logData 0\n  }\n}\n"
           "Communication\n{\n  Master\n  {\n    tcpPort 0\n    imgTx 0\n    inputPort " +
           std::to_string(freePort()) + "\n    udpMeta " + to(ports[0]) + "\n    udpCore " + to(ports[1]) +
           "\n    udpNft " + to(ports[2]) + "\n    udpImg " + to(ports[3]) + "\n  }\n}\n";
}

TEST(PlaybackProgram, ReplayAtSpeedFourReachesTheListener)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay");
    kxtools::RecordingSettings settings;
    settings.durationS = 2.0;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);

    // Meta lines, and the estimator's Nft packets counted apart.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::size_t nftPackets = 0;
    std::uint16_t nftPort = 0;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size))
            return;
        std::lock_guard lock(linesMutex);
        if (port == nftPort)
            ++nftPackets;
        else
            lines.push_back(std::to_string(port) + " " + kxtools::describePacket(data, size));
    });
    {
        std::lock_guard lock(linesMutex);
        nftPort = listener.ports()[2];
    }
    dir.write("kxHub.info", config(listener.ports(), 4));

    const auto r = run({"-r", "rec", "-s", "4"}, dir.path());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Starting playback at 4.0x\n"), 0u) << r.out;
    // A loaded machine or a sanitized build stretches the half-second replay: the time is only read
    // as a time. The estimator may still be working through queued samples after the summary, so its
    // lines can follow it.
    const std::string summaryText = "\nPlayback complete\nTime elapsed: [0-9]{2}:[0-5][0-9]:[0-5][0-9]\nIMU Records:   " +
                                    std::to_string(summary.imuRecords - 1) +
                                    "\nImage Records: " + std::to_string(summary.imageRecords) +
                                    "\nGPS Records:   " + std::to_string(summary.gpsRecords) + "\n";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(summaryText))) << r.out;
    EXPECT_NE(r.out.find("\r[100.00%]\n"), std::string::npos);

    // One Meta line per IMU record, every tick once; the GPS fixes ride on them.
    ASSERT_TRUE(fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown)));
    std::lock_guard lock(linesMutex);
    const std::regex meta(std::to_string(listener.ports()[0]) + R"( Meta tick=([0-9]+) host=[0-9]+us period=0\.0050s imu=19B imuType=3.*)");
    std::set<std::uint32_t> ticks;
    std::size_t gpsLines = 0;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, meta)) << line;
        ticks.insert(static_cast<std::uint32_t>(std::stoul(m[1])));
        gpsLines += line.find(" gps=(") != std::string::npos ? 1 : 0;
    }
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.size(), lines.size()) << "a tick was sent twice";
    // Replay loses no sample, however busy the machine.
    EXPECT_EQ(lines.size(), summary.imuRecords);
    EXPECT_EQ(*ticks.begin(), summary.firstTick);
    EXPECT_EQ(*ticks.rbegin(), summary.lastTick);
    // A fix recorded after the last IMU sample finds no sample to ride on.
    EXPECT_GE(gpsLines + 1, summary.gpsRecords);
    EXPECT_LE(gpsLines, summary.gpsRecords);
    // The estimator reports from its first frame on.
    EXPECT_GT(nftPackets, 0u);
}

// Body-to-world attitude of every sample of a recording, by tick.
std::map<std::uint32_t, Eigen::Matrix3d> truthAttitudes(const fs::path& file)
{
    std::map<std::uint32_t, Eigen::Matrix3d> attitudes;
    for (const auto& v : kxtest::csvRows(file)) {
        if (v.size() >= 9)
            attitudes[static_cast<std::uint32_t>(v[1])] = Eigen::Quaterniond(v[5], v[6], v[7], v[8]).toRotationMatrix();
    }
    return attitudes;
}

// Replays "rec" in the tracking mode at speed 2 and decodes its Core
// packets, one per sample, once the listener has handled all that the
// program sent; the program's run into result when given.
void replayCorePackets(const kxtest::TempWorkDir& dir, int mode, std::uint64_t imuRecords,
                       std::vector<kxtest::CorePacket>& packets, kxtest::ProcessResult* result = nullptr,
                       const std::string& moreConfig = {})
{
    std::mutex packetsMutex;
    std::vector<kxtest::Bytes> core;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size))
            return;
        std::lock_guard lock(packetsMutex);
        if (port == listener.ports()[1])
            core.emplace_back(data, data + size);
    });
    dir.write("kxHub.info", config(listener.ports(), mode) + moreConfig);
    kxtest::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto r = run({"-r", "rec", "-s", "2"}, dir.path(), options);
    if (result != nullptr)
        *result = r;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown)));
    std::lock_guard lock(packetsMutex);
    // The replay loses no sample, and the fusion core steps on every one.
    ASSERT_EQ(core.size(), imuRecords);
    for (const auto& bytes : core)
        packets.push_back(kxtest::decodeCore(kxtest::ByteReader(bytes)));
}

// Modes 1 and 2 run the fusion core on every replayed sample. Without
// fiducials the state block is known: the sample's tick, state 1 after the
// first pass (0 for one packet after a sample the IMU thread lost), armed,
// the attitude turned by the gyro from the identity, the position at the
// origin (lever-arm position attitude x tic from the second step), the
// alignment the identity and the time offset 0.02 s.
class FusionCoreModes : public ::testing::TestWithParam<int> {};

TEST_P(FusionCoreModes, CorePacketsCarryTheFusionFrame)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-fusion");
    const SensorCalibration calibration = kxtools::scenarioCalibration();
    dir.write("cal.xml", kxtools::sensorCalXml(calibration));
    kxtools::RecordingSettings settings;
    settings.durationS = 2.0;
    settings.calibrationFile = (dir.path() / "cal.xml").string();
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    std::vector<kxtest::CorePacket> packets;
    ASSERT_NO_FATAL_FAILURE(replayCorePackets(dir, GetParam(), summary.imuRecords, packets));
    const auto regular = [](std::uint32_t from, std::uint32_t to) { return to - from == 1 || to - from == 2; };
    // The attitude relative to the first packet after the last lost sample
    // or packet is the truth's relative rotation.
    const auto truth = truthAttitudes(dir.path() / "rec" / "groundtruth.csv");
    std::size_t reference = 0;
    for (std::size_t i = 1; i < packets.size(); ++i)
        if (packets[i].b13 - packets[i - 1].b13 != 1)
            reference = i;
    ASSERT_LT(reference + 100, packets.size());
    const auto attitudeOf = [](const kxtest::CorePacket& p) {
        Eigen::Matrix3d a;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                a(row, col) = p.matrixA[static_cast<std::size_t>(3 * row + col)];
        return a;
    };
    const Eigen::Matrix3d coreStart = attitudeOf(packets[reference]);
    const Eigen::Matrix3d truthStart = truth.at(packets[reference].b13);
    double worst = 0.0, turned = 0.0;
    for (std::size_t i = reference; i < packets.size(); ++i) {
        const Eigen::Matrix3d core = coreStart.transpose() * attitudeOf(packets[i]);
        const Eigen::Matrix3d expected = truthStart.transpose() * truth.at(packets[i].b13);
        worst = std::max(worst, Eigen::AngleAxisd(core.transpose() * expected).angle());
        turned = std::max(turned, Eigen::AngleAxisd(expected).angle());
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(turned, 0.01);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_GE(p.b13, summary.firstTick);
        EXPECT_LE(p.b13, summary.lastTick);
        EXPECT_EQ(p.flags, 2) << i;
        EXPECT_EQ(p.b161to163, (std::array<float, 3>{0, 0, 0})) << i;
        EXPECT_EQ(p.b164, 0.02f) << i;
        // State 0 follows a packet whose sample came after a lost one.
        const bool afterGap = i >= 2 && !regular(packets[i - 2].b13, packets[i - 1].b13);
        EXPECT_EQ(p.trackingState, afterGap ? 0 : 1) << i << " tick " << p.b13;
        if (i == 0)
            continue;
        for (int row = 0; row < 3; ++row) {
            double expected = 0.0;
            for (int col = 0; col < 3; ++col)
                expected += p.matrixA[static_cast<std::size_t>(3 * row + col)] * calibration.tic[static_cast<std::size_t>(col)];
            EXPECT_NEAR(p.b32to43[static_cast<std::size_t>(row)], expected, 1e-6) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PlaybackProgram, FusionCoreModes, ::testing::Values(1, 2),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// What a replay sent, by stream and tick, with the fields that tell the
// host's clock (host times, step times, and so the checksums) zeroed.
struct ReplayStreams {
    kxtest::ProcessResult result;
    std::map<std::uint32_t, kxtest::Bytes> meta, core, poses, nft;
    std::size_t repeatedTicks = 0;
    bool complete = false;  // the listener handled all the program sent, on every port
};

kxtest::Bytes withoutClock(const std::uint8_t* data, std::size_t size)
{
    kxtest::Bytes bytes(data, data + size);
    const auto zero = [&](std::size_t at, std::size_t count) {
        if (at + count <= bytes.size())
            std::fill_n(bytes.begin() + static_cast<long>(at), count, 0);
    };
    zero(bytes.size() - 1, 1);
    if (bytes[0] == 19)
        zero(19, 8);
    if (bytes[0] == 10) {
        zero(7, 8);
        zero(19, 4);
    }
    if (bytes[0] == 14)
        zero(7, 8);
    return bytes;
}

// Where two streams differ first: a tick one of them lacks or whose packets
// differ; empty when they are the same.
std::string firstDifference(const std::map<std::uint32_t, kxtest::Bytes>& a,
                            const std::map<std::uint32_t, kxtest::Bytes>& b)
{
    for (auto i = a.begin(), j = b.begin(); i != a.end() || j != b.end(); ++i, ++j) {
        if (i == a.end() || j == b.end() || i->first != j->first)
            return "tick " + std::to_string(i != a.end() ? i->first : j->first) + " in one only";
        if (i->second != j->second)
            return "tick " + std::to_string(i->first);
    }
    return "";
}

// Replays "rec" in the mode at the speed (beside a CPU hog on every core when
// asked) and collects its streams once the listener has handled all that the
// program sent.
ReplayStreams replayStreams(const kxtest::TempWorkDir& dir, int mode, const std::string& speed, bool hog = false)
{
    ReplayStreams out;
    std::mutex packetsMutex;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size) || size < 8)
            return;
        std::uint32_t tick = 0;
        std::memcpy(&tick, data + 3, 4);
        std::lock_guard lock(packetsMutex);
        auto* stream = data[0] == 19 ? &out.meta : data[0] == 10 ? &out.core : data[0] == 15 ? &out.poses
                       : data[0] == 14                              ? &out.nft
                                                                    : nullptr;
        if (stream != nullptr && !stream->emplace(tick, withoutClock(data, size)).second)
            ++out.repeatedTicks;
    });
    dir.write("kxHub.info", config(listener.ports(), mode));
    std::atomic<bool> hogging{hog};
    std::vector<std::thread> hogs;
    for (unsigned i = 0; hog && i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        hogs.emplace_back([&] {
            while (hogging.load(std::memory_order_relaxed)) {
            }
        });
    kxtest::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    out.result = run({"-r", "rec", "-s", speed}, dir.path(), options);
    hogging = false;
    for (auto& h : hogs)
        h.join();
    const bool complete = fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown));
    std::lock_guard lock(packetsMutex);
    out.complete = complete;
    return out;
}

// The console lines a replay may print: a line of two threads mixed matches none.
bool knownReplayLine(const std::string& line)
{
    static const std::regex known(
        "Starting playback at [0-9]+\\.[0-9]x|Playback complete|Time elapsed: [0-9:]+|IMU Records:   [0-9]+|"
        "Image Records: [0-9]+|GPS Records:   [0-9]+|Speed reached: [0-9]+\\.[0-9]x|Congestion:    [0-9]+|"
        "Filter: Reset applied [-0-9.e+]+|Filter: IMU lagging updates \\(!\\)|"
        "Filter: Initialized with (ground truth pose|gps correction|accelerometers) at t = [-0-9.e+]+|"
        "Filter: PRA - gravity diff : [-0-9.e+]+ \\(mrad\\)  (accepted|rejected)|Filter: GPS - lock in |"
        "Filter: Resetting GPS aligment data|-- Filter: Corrupted [A-Za-z]+ detected |"
        "-- Filter: Divergence detected at [-0-9.e+]+|\tnumerical instability : (true|false)|"
        "\texcessive velocity covariance : (true|false)|\texcessive accumulated (uncertainty|dark time) : [-0-9.e+]+|"
        "\\[ +[0-9]+\\.[0-9]{3} \\](\\[S1\\])? Warning: Failed to set tracking thread priorities|");
    static const std::regex progress("\\[[ 0-9]{3}\\.[0-9]{2}%\\](\\[(\xE2\x96\xA0|\xFE| ){50}\\])?");
    std::istringstream segments(line);
    for (std::string segment; std::getline(segments, segment, '\r');) {
        // The progress bar has no line end: another line may follow it.
        std::smatch bar;
        if (std::regex_search(segment, bar, progress, std::regex_constants::match_continuous))
            segment.erase(0, static_cast<std::size_t>(bar.length()));
        if (!std::regex_match(segment, known))
            return false;
    }
    return true;
}

// One recording with fiducials and GPS replayed at speeds 1, 4 and 16, and at
// 4 beside a CPU hog: every replay hands the same images and fixes to the
// same samples, so the Meta stream (target blocks, fixes), the fusion core's
// and the fiducial poses are the same to the bit, and the estimator's state
// too, the clock's fields aside. The console has no drop or congestion line
// and no line of two threads mixed.
class ReplaySpeeds : public testing::TestWithParam<int> {};

TEST_P(ReplaySpeeds, SameResultAtEverySpeedAndLoad)
{
    const int mode = GetParam();
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-speeds");
    kxtools::RecordingSettings settings;
    settings.durationS = 3.0;
    settings.fiducials = 12;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    fs::copy_file(dir.path() / "rec" / "filter.info", dir.path() / "filter.info");

    struct Run {
        const char* speed;
        bool hog;
    };
    std::vector<ReplayStreams> replays;
    for (const Run& run : {Run{"1", false}, Run{"4", false}, Run{"16", false}, Run{"4", true}}) {
        SCOPED_TRACE(std::string("speed ") + run.speed + (run.hog ? " beside a CPU hog" : ""));
        replays.push_back(replayStreams(dir, mode, run.speed, run.hog));
        const ReplayStreams& r = replays.back();
        ASSERT_FALSE(r.result.timedOut);
        ASSERT_TRUE(r.complete) << "the listener did not catch up with the program's packets";
        EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
        EXPECT_EQ(r.repeatedTicks, 0u);
        EXPECT_EQ(r.meta.size(), summary.imuRecords);
        std::istringstream lines(r.result.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(knownReplayLine(line)) << "[" << line << "]";
        if (replays.size() == 1)
            continue;
        const ReplayStreams& first = replays.front();
        EXPECT_EQ(firstDifference(r.meta, first.meta), "") << "Meta";
        EXPECT_EQ(firstDifference(r.core, first.core), "") << "Core";
        EXPECT_EQ(firstDifference(r.poses, first.poses), "") << "fiducial poses";
        EXPECT_EQ(firstDifference(r.nft, first.nft), "") << "estimator states";
    }
    const ReplayStreams& first = replays.front();
    std::size_t targetBlocks = 0;
    for (const auto& [tick, bytes] : first.meta)
        targetBlocks += bytes[14] != 0 ? 1 : 0;  // the offset of the target block
    EXPECT_GT(targetBlocks, summary.imageRecords / 2);
    EXPECT_EQ(first.core.empty(), mode != 1);
    EXPECT_EQ(first.poses.size(), mode == 1 ? 0 : targetBlocks);
    EXPECT_EQ(first.nft.empty(), mode == 1);
    std::printf("mode %d: %zu samples, %zu target blocks, %zu core, %zu poses, %zu estimator states\n", mode,
                first.meta.size(), targetBlocks, first.core.size(), first.poses.size(), first.nft.size());
}

INSTANTIATE_TEST_SUITE_P(PlaybackProgram, ReplaySpeeds, testing::Values(1, 3, 5),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

TEST(PlaybackProgram, CtrlCEndsALongReplayWithTheSummary)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-int");
    kxtools::RecordingSettings settings;
    settings.durationS = 60.0;
    settings.frameRateHz = 0.0;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    dir.write("kxHub.info", config({freePort(), freePort(), freePort(), freePort()}, 1));

    // At the recorded pace, and fast enough that the replay waits for room
    // in the IMU queue when the signal comes.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "rec"},
                                                 std::vector<std::string>{"-r", "rec", "-s", "32"}}) {
        SCOPED_TRACE(args.size() == 2 ? "speed 1" : "speed 32");
        kxtest::ProcessOptions options;
        options.signalAfter = "Starting playback at";
        options.signal = SIGINT;
        options.timeout = std::chrono::seconds(30);
        const auto r = run(args, dir.path(), options);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nPlayback complete\nTime elapsed: [0-9]{2}:[0-5][0-9]:[0-5][0-9]\nIMU Records:   ([0-9]+)\nImage Records: 0\nGPS Records:   [0-9]+\nSpeed reached: [0-9.]+x\nCongestion:    [0-9]+\n$")))
            << r.out;
        // Stopped well before the end, however long the machine took to stop it.
        EXPECT_LT(std::stoul(m[1]), summary.imuRecords / 2);
    }
}

// A working directory whose logs/ lists one long recording without images
// (cheap to replay in mode 1), for the playback menu on a terminal.
struct MenuRecording {
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir{"kx-replay-menu"};
    kxtools::RecordingSummary summary;

    MenuRecording()
    {
        kxtools::RecordingSettings settings;
        settings.durationS = 60.0;
        settings.frameRateHz = 0.0;
        summary = kxtools::generateRecording((dir.path() / "logs" / "dev" / "rec").string(), settings);
        dir.write("kxHub.info", config({freePort(), freePort(), freePort(), freePort()}, 1));
    }

    std::unique_ptr<kxtest::RunningProcess> start() const
    {
        kxtest::ProcessOptions options;
        options.terminal = true;
        return std::make_unique<kxtest::RunningProcess>(program(), std::vector<std::string>{"--replay"}, dir.path(),
                                                        options);
    }
};

// Ctrl+C, SIGINT, SIGTERM and SIGHUP end the playback menu at once wherever
// it waits for an answer, with exit code 0; during a replay SIGTERM and
// SIGHUP end it too (Ctrl+C there stops only the replay: below).
TEST(PlaybackProgram, StopsEndTheMenuAtMenusPromptsAndReplays)
{
    using namespace std::chrono_literals;
    const MenuRecording recording;
    struct Place {
        const char* name;
        const char* typed;
        const char* shown;  // last, once the program is there
        bool replaying;
    };
    const Place places[] = {
        {"menu", "", "Selection: ", false},
        {"Speed prompt", "1\n1\n", "Speed [1] ", false},
        {"replay", "1\n1\n\n", "%]", true},
    };
    for (const Place& place : places) {
        for (const kxtest::TerminalStop& stop : kxtest::terminalStops) {
            if (place.replaying && stop.signal == SIGINT)
                continue;
            SCOPED_TRACE(std::string(place.name) + ", " + stop.name);
            const auto hub = recording.start();
            ASSERT_TRUE(hub->writeInput(place.typed));
            ASSERT_TRUE(hub->waitForText(place.shown, 60s)) << hub->output();
            if (!place.replaying) {
                ASSERT_TRUE(hub->waitUntilReadingInput(60s)) << hub->output();
            }

            const std::size_t beforeStop = hub->output().size();
            const kxtest::StoppedRun run = kxtest::stopAndWait(*hub, stop);
            ASSERT_FALSE(run.result.timedOut) << run.result.out;
            EXPECT_EQ(run.result.termSignal, 0);
            EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
            EXPECT_LT(run.took, 5s * kxtest::slowdown);
            // Nothing asks for an answer on the way out.
            const std::string after = run.result.out.substr(std::min(beforeStop, run.result.out.size()));
            for (const char* question : {"Selection: ", "Quit?", "Press ENTER"})
                EXPECT_EQ(after.find(question), std::string::npos) << question << " in: " << after;
        }
    }
}

// Ctrl+C during a replay picked from the menu stops that replay, which
// prints its summary, and the menu goes on; the next replay runs whole.
TEST(PlaybackProgram, CtrlCStopsAMenuReplayAndTheMenuGoesOn)
{
    using namespace std::chrono_literals;
    const MenuRecording recording;
    const auto hub = recording.start();
    // The device, the recording, the speed shown (1).
    ASSERT_TRUE(hub->writeInput("1\n1\n\n"));
    ASSERT_TRUE(hub->waitForText("%]", 60s)) << hub->output();  // the progress bar: under way
    ASSERT_TRUE(hub->writeInput("\x03"));
    ASSERT_TRUE(hub->waitForText("Press ENTER to continue...", 30s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(hub->waitUntilReadingInput(30s)) << hub->output();
    const std::size_t firstEnd = hub->output().size();
    // ENTER, then the same recording again, as fast as the machine goes.
    ASSERT_TRUE(hub->writeInput("\n1\n1000\n"));
    ASSERT_TRUE(hub->waitForText("Press ENTER to continue...", 120s * kxtest::slowdown, firstEnd)) << hub->output();
    ASSERT_TRUE(hub->writeInput("\n0\n0\ny\n"));
    const auto r = hub->wait(30s * kxtest::slowdown);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::regex imuRecords("IMU Records: +([0-9]+)");
    const std::string first = r.out.substr(0, firstEnd);
    const std::string second = r.out.substr(firstEnd);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, imuRecords)) << first;
    EXPECT_LT(std::stoul(m[1]), recording.summary.imuRecords / 2) << "stopped well before the end";
    // The recordings' menu came back, and the replay picked from it ran whole.
    EXPECT_NE(second.find("  1. rec"), std::string::npos) << second;
    ASSERT_NE(second.find("Starting playback at 1000.0x"), std::string::npos) << second;
    ASSERT_TRUE(std::regex_search(second, m, imuRecords)) << second;
    EXPECT_EQ(std::stoul(m[1]), recording.summary.imuRecords - 1);
}

// The "-s" factor through the program: one above 0 paces the replay, one
// that is no speed (0, negative, not a number) is refused and the replay runs
// at 1.0x, an infinite one replays without waits. The pace is the summary's
// speed reached, judged only where a machine's load cannot move it: a paced
// replay never runs ahead of its factor, and a cheap recording (mode 1, no
// images) replayed without waits goes many times faster than recorded on
// any machine, so the two lie orders apart.
TEST(PlaybackProgram, SpeedFactorsThatAreNoSpeedReplayAtOne)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-factor");
    kxtools::RecordingSettings settings;
    settings.durationS = 3.0;
    settings.frameRateHz = 0.0;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    dir.write("kxHub.info", config({freePort(), freePort(), freePort(), freePort()}, 1));

    struct Case {
        const char* speed;
        const char* lines;  // the output's first lines
        double fastest;     // the speed reached is at most this
        double slowest;     // and at least this
    };
    const Case cases[] = {
        {"0", "Invalid replay speed: 0\nStarting playback at 1.0x\n", 1.05, 0.0},
        {"-1", "Invalid replay speed: -1\nStarting playback at 1.0x\n", 1.05, 0.0},
        {"abc", "Invalid replay speed: abc\nStarting playback at 1.0x\n", 1.05, 0.0},
        {"2", "Starting playback at 2.0x\n", 2.05, 1.2},
        {"inf", "Starting playback without waits\n", 1e9, 10.0 / kxtest::slowdown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        kxtest::ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        const auto r = run({"-r", "rec", "-s", c.speed}, dir.path(), options);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.lines, 0), 0u) << r.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nIMU Records:   ([0-9]+)\n(?:.*\n){2}Speed reached: ([0-9.]+)x\n")))
            << r.out;
        EXPECT_EQ(std::stoul(m[1]), summary.imuRecords - 1);
        const double reached = std::stod(m[2]);
        EXPECT_LE(reached, c.fastest) << r.out;
        EXPECT_GE(reached, c.slowest) << r.out;
    }
}

// Recordings that cannot be replayed, or only in part: a replay that
// replayed nothing exits with 1 after its lines, one that replayed records
// with 0.
TEST(PlaybackProgram, DamagedRecordingsAndTheirExitCodes)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-bad");
    kxtools::RecordingSettings settings;
    settings.durationS = 0.2;
    settings.frameRateHz = 0.0;
    const auto summary = kxtools::generateRecording((dir.path() / "good").string(), settings);
    dir.write("kxHub.info", config({freePort(), freePort(), freePort(), freePort()}, 1));
    const fs::path good = dir.path() / "good";
    const auto copyOfGood = [&](const std::string& name) {
        fs::copy(good, dir.path() / name);
        return dir.path() / name;
    };
    const auto noise = [](std::size_t bytes) {
        std::string text(bytes, '\0');
        std::uint32_t x = 12345;
        for (char& c : text) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return text;
    };
    const auto overwrite = [](const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    const std::string header = kxtest::readText(good / "imu.bin").substr(0, 21);
    const std::string zeroSummary = "IMU Records:   0\nImage Records: 0\nGPS Records:   0\n";

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string line;     // a line the output holds
        std::string summary;  // what follows "Time elapsed: hh:mm:ss\n"; empty: no summary
        int exitCode;
    };
    const Case cases[] = {
        {"noImu", [](const fs::path& f) { fs::remove(f / "imu.bin"); }, "\nNo IMU records available.\n", zeroSummary, 1},
        {"noCalibration", [](const fs::path& f) { fs::remove(f / "SensorCal.xml"); },
         "\nFailed to start playback: " + (dir.path() / "noCalibration" / "SensorCal.xml").string() + ": cannot open file\n",
         "", 1},
        {"unreadableCalibration", [&](const fs::path& f) { overwrite(f / "SensorCal.xml", noise(300)); },
         "\nFailed to start playback: ", "", 1},
        {"garbageFiles",
         [&](const fs::path& f) {
             for (const char* file : {"imu.bin", "img.bin", "gps.bin"})
                 overwrite(f / file, noise(4000));
         },
         "\nFailed to start playback: Incompatible log version - ", "", 1},
        {"garbageRecords", [&](const fs::path& f) { overwrite(f / "imu.bin", header + noise(4000)); },
         "\nNo IMU records available.\n", zeroSummary, 1},
        {"cutMidRecord", [&](const fs::path& f) { fs::resize_file(f / "imu.bin", fs::file_size(f / "imu.bin") - 15); },
         "%][", "IMU Records:   " + std::to_string(summary.imuRecords - 2) + "\nImage Records: 0\nGPS Records:   " +
                    std::to_string(summary.gpsRecords) + "\nSpeed reached: 0.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage(copyOfGood(c.name));
        const auto r = run({"-s", "0.5", "-r", c.name}, dir.path());
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("Starting playback at 0.5x\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        const auto at = r.out.find("\nPlayback complete\nTime elapsed: 00:00:0");
        if (c.summary.empty()) {
            EXPECT_EQ(at, std::string::npos) << r.out;
        } else {
            ASSERT_NE(at, std::string::npos) << r.out;
            // "Time elapsed: 00:00:0s\n" is 23 characters.
            EXPECT_EQ(r.out.substr(at + 19 + 23, c.summary.size()), c.summary) << r.out;
        }
    }
}

// A replay in a mode that uses fiducials says once, with the recording's
// table path and why, when the recording has no fiducial table; mode 4,
// which uses none, and a recording with its table say nothing of it.
TEST(PlaybackProgram, AReplayWithoutItsFiducialTableSaysSoOnce)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-fiducials");
    kxtools::RecordingSettings settings;
    settings.durationS = 0.2;
    settings.fiducials = 12;
    kxtools::generateRecording((dir.path() / "with").string(), settings);
    fs::copy(dir.path() / "with", dir.path() / "without");
    const fs::path missing = dir.path() / "without" / "environmentPSEs.cfg";
    fs::remove(missing);

    struct Case {
        int mode;
        const char* recording;
        bool told;
    };
    for (const Case& c : {Case{2, "without", true}, Case{2, "with", false}, Case{4, "without", false},
                          Case{4, "with", false}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.recording << " its table");
        dir.write("kxHub.info", config({freePort(), freePort(), freePort(), freePort()}, c.mode));
        const auto r = run({"-s", "4", "-r", c.recording}, dir.path());
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\nPlayback complete\n"), std::string::npos) << r.out;
        std::size_t lines = 0;
        for (auto at = r.out.find("No fiducials"); at != std::string::npos; at = r.out.find("No fiducials", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.told ? 1u : 0u) << r.out;
        if (c.told) {
            EXPECT_NE(r.out.find("][S1] No fiducials: " + missing.string() + ": No such file or directory\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

// How the settings files of a mode-3 replay were saved: with a UTF-8
// byte-order mark, as Windows editors often save them (filter.info with its
// Common or its Reset section first), or as UTF-16.
enum class Saved { markCommonFirst, markResetFirst, utf16 };

class SavedSettingsFiles : public testing::TestWithParam<Saved> {};

// The marked files read as without the mark: filter.info's first section is
// not lost (its maxFeatUsed 5 caps every Nft packet's features; its Reset
// keys draw no "lacks" line) and a fiducial table of one line keeps its
// fiducial. A UTF-16 filter.info is not read, and the console says why.
TEST_P(SavedSettingsFiles, ReplayReadsThemAsWithoutTheMark)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-saved");
    kxtools::RecordingSettings settings;
    settings.durationS = 2.0;
    kxtools::generateRecording((dir.path() / "rec").string(), settings);

    // The recording's own parameters (Common first), at most 5 features.
    std::string parameters = kxtest::readText(dir.path() / "rec" / "filter.info");
    const auto slots = parameters.find("maxFeatUsed 20\n");
    ASSERT_NE(slots, std::string::npos) << parameters;
    parameters.replace(slots, 14, "maxFeatUsed 5");
    if (GetParam() == Saved::markResetFirst) {
        const auto begin = parameters.find("\nReset\n") + 1;
        const auto end = parameters.find("\n}\n", begin) + 3;
        ASSERT_EQ(begin, parameters.find("Reset\n{\n    posCovTh"));
        parameters = parameters.substr(begin, end - begin) + parameters.substr(0, begin) + parameters.substr(end);
    }
    dir.write("filter.info", GetParam() == Saved::utf16 ? kxtest::utf16Text(parameters) : kxtest::utf8Mark + parameters);
    dir.write("rec/environmentPSEs.cfg", kxtest::utf8Mark + "0 0 0 0 0 7 0 0 0 0 0 0 0 0 1 2 3\n");

    std::mutex packetsMutex;
    std::vector<std::uint32_t> features;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size) || port != listener.ports()[2])
            return;
        std::lock_guard lock(packetsMutex);
        features.push_back(kxtest::decodeNft(kxtest::ByteReader(data, size)).featureCount);
    });
    dir.write("kxHub.info", config(listener.ports(), 3));
    const auto r = run({"-r", "rec", "-s", "inf"}, dir.path());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("No fiducials"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" lacks "), std::string::npos) << r.out;
    ASSERT_TRUE(fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown)));
    std::lock_guard lock(packetsMutex);
    ASSERT_FALSE(features.empty());
    const std::uint32_t most = *std::max_element(features.begin(), features.end());

    const std::string path = (fs::canonical(dir.path()) / "filter.info").string();
    if (GetParam() == Saved::utf16) {
        // Nothing of the file is read: the estimator's own 20 slots stand.
        EXPECT_GT(most, 5u);
        EXPECT_NE(r.out.find("] Filter: " + path + ": UTF-16 text; save it as UTF-8\n"), std::string::npos) << r.out;
        EXPECT_EQ(kxtest::occurrences(r.out, "] Filter: " + path + " not read, using "), 6u) << r.out;
        EXPECT_NE(r.out.find("] Filter: " + path + " not read, using inf for Reset.posCovTh\n"), std::string::npos);
    } else {
        EXPECT_EQ(most, 5u);
        EXPECT_EQ(r.out.find("] Filter: " + path), std::string::npos) << r.out;
    }
}

std::string savedName(const testing::TestParamInfo<Saved>& info)
{
    switch (info.param) {
    case Saved::markCommonFirst: return "MarkCommonFirst";
    case Saved::markResetFirst: return "MarkResetFirst";
    default: return "Utf16";
    }
}

INSTANTIATE_TEST_SUITE_P(PlaybackProgram, SavedSettingsFiles,
                         testing::Values(Saved::markCommonFirst, Saved::markResetFirst, Saved::utf16), savedName);

// Every camera frame of a recording replaced by the same 640 x 480 image.
void replaceFrames(const fs::path& recording, const std::vector<std::uint8_t>& pixels)
{
    const fs::path file = recording / "img.bin";
    std::vector<DataLogger::ImageRecord> records;
    {
        std::ifstream in(file, std::ios::binary);
        DataLogger::ImageRecord record;
        while (DataLogger::RecordManager::readImageRecord(in, fs::file_size(file) - static_cast<std::uint64_t>(in.tellg()), record))
            records.push_back(record);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (auto& record : records) {
        record.pixels = pixels;
        DataLogger::RecordManager::writeImageRecord(out, record);
    }
}

class PlaybackFiducials : public testing::TestWithParam<int> {};

TEST_P(PlaybackFiducials, TargetBlocksCarryTheFiducialsInView)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-fid");
    kxtools::RecordingSettings settings;
    settings.durationS = 1.0;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    const kxtest::FiducialSheet sheet = kxtest::fiducialSheet640x480();
    replaceFrames(dir.path() / "rec", sheet.pixels);

    std::mutex blocksMutex;
    std::vector<kxtest::TargetBlock> blocks;
    std::vector<std::string> badPackets;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size) || size == 0 || data[0] != 19)
            return;
        std::lock_guard lock(blocksMutex);
        try {
            const auto meta = kxtest::decodeMeta(kxtest::ByteReader(data, size));
            if (meta.targets)
                blocks.push_back(*meta.targets);
        } catch (const kxtest::DecodeError& e) {
            badPackets.push_back(e.what());
        }
    });
    dir.write("kxHub.info", config(listener.ports(), GetParam()));
    const auto r = run({"-r", "rec", "-s", "2"}, dir.path());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown)));

    // Boxes of a 640 x 480 image go out in full-resolution pixels; a square
    // at 1 (mod 4) gets a border of 3 pixels before it and 2 after it.
    std::map<std::uint16_t, std::array<std::uint16_t, 4>> expected;
    for (const auto& f : sheet.fiducials) {
        const auto side = static_cast<std::uint16_t>(2 * (f.style.side + 5));
        expected[static_cast<std::uint16_t>(f.id)] = {static_cast<std::uint16_t>(2 * (f.left - 3)),
                                                      static_cast<std::uint16_t>(2 * (f.top - 3)), side, side};
    }
    std::lock_guard lock(blocksMutex);
    EXPECT_TRUE(badPackets.empty()) << badPackets.front();
    ASSERT_FALSE(blocks.empty()) << r.out;
    EXPECT_LE(blocks.size(), summary.imageRecords);
    for (const auto& block : blocks) {
        EXPECT_EQ(block.count16, sheet.fiducials.size());
        std::map<std::uint16_t, std::array<std::uint16_t, 4>> sent;
        for (const auto& row : block.rows)
            sent[row.id] = row.box;
        EXPECT_EQ(sent, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(FiducialModes, PlaybackFiducials, testing::Values(1, 2, 3, 5),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

} // namespace

namespace {

using kxtest::angleBetween;
using kxtest::WallImage;
using kxtest::wallImages;

struct WallRun {
    kxtest::ProcessResult result;
    std::vector<kxtest::TargetBlock> targets;
    std::vector<kxtest::PraPacket> poses;
    std::vector<std::string> badPackets;
};

WallRun replayWall(const kxtest::TempWorkDir& dir, int mode)
{
    WallRun out;
    std::mutex packetsMutex;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size))
            return;
        std::lock_guard lock(packetsMutex);
        try {
            if (size != 0 && data[0] == 19) {
                const auto meta = kxtest::decodeMeta(kxtest::ByteReader(data, size));
                if (meta.targets)
                    out.targets.push_back(*meta.targets);
            } else if (size != 0 && data[0] == 15) {
                out.poses.push_back(kxtest::decodePra(kxtest::ByteReader(data, size)));
            }
        } catch (const kxtest::DecodeError& e) {
            out.badPackets.push_back(e.what());
        }
    });
    dir.write("kxHub.info", config(listener.ports(), mode));
    out.result = run({"-r", "rec", "-s", "1"}, dir.path());
    const bool caughtUp = fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown));
    std::lock_guard lock(packetsMutex);
    if (!caughtUp)
        out.badPackets.push_back("the listener did not catch up with the program's packets");
    return out;
}

class FiducialTracking : public testing::TestWithParam<int> {};

// A moving recording of the fiducial wall replayed by the program: the
// target blocks carry the fiducials in view with their undistorted points,
// and every image with candidates gives a pose packet close to the truth.
TEST_P(FiducialTracking, WallRecordingGivesTargetsAndTruePoses)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-wall");
    kxtools::RecordingSettings settings;
    settings.durationS = 5.0;
    settings.fiducials = 12;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    const auto images = wallImages(dir.path() / "rec");
    ASSERT_EQ(images.size(), summary.imageRecords);

    const WallRun replay = replayWall(dir, GetParam());
    ASSERT_FALSE(replay.result.timedOut);
    EXPECT_EQ(replay.result.exitCode, 0) << replay.result.out << replay.result.err;
    EXPECT_TRUE(replay.badPackets.empty()) << replay.badPackets.front();

    // Working focal length of the 640 x 480 images: the point tolerance of
    // half a pixel in normalised units.
    const double tolerance = 0.5 / (kxtools::builtInCalibration().fc[0] / 2);
    std::map<std::uint32_t, std::set<std::uint16_t>> found;
    std::size_t misread = 0;
    for (const auto& block : replay.targets) {
        SCOPED_TRACE("targets of tick " + std::to_string(block.tick));
        const auto image = images.find(block.tick);
        ASSERT_NE(image, images.end());
        EXPECT_EQ(block.undistorted, 1);
        auto& ids = found[block.tick];
        EXPECT_TRUE(ids.empty()) << "a second target block";
        for (const auto& row : block.rows) {
            if (row.id % 4 != 0 || row.id > 48) {
                ++misread;   // an identifier the wall does not hold
                continue;
            }
            const auto seen = image->second.fiducials.find(row.id);
            ASSERT_NE(seen, image->second.fiducials.end()) << "id " << row.id << " out of view";
            EXPECT_TRUE(ids.insert(row.id).second) << "id " << row.id << " twice";
            for (std::size_t i = 0; i < 6; ++i)
                EXPECT_NEAR(row.points[i], seen->second.normalised[i], tolerance) << "id " << row.id;
        }
        // Every square in view is found.
        for (const auto& [id, seen] : image->second.fiducials)
            if (seen.inside) {
                EXPECT_TRUE(ids.count(id)) << "id " << id << " not found";
            }
    }
    // Every image gives a target block, but one after the last sample.
    ASSERT_GE(found.size() + 1, summary.imageRecords) << replay.result.out;
    // The replay drops no frame: nor is an image with a square in view left without targets.
    EXPECT_EQ(replay.result.out.find("frame drop"), std::string::npos) << replay.result.out;
    for (const auto& [tick, image] : images)
        for (const auto& [id, seen] : image.fiducials)
            if (seen.inside) {
                EXPECT_TRUE(found.count(tick)) << "no targets at tick " << tick;
            }
    std::size_t foundCount = 0;
    for (const auto& [tick, ids] : found)
        foundCount += ids.size();
    // The ground's texture around the wall now and then passes for a fiducial
    // with an identifier the wall does not hold.
    EXPECT_LT(50 * misread, foundCount);

    std::size_t accurate = 0;
    std::set<std::uint32_t> poseTicks;
    for (const auto& pose : replay.poses) {
        SCOPED_TRACE("pose of tick " + std::to_string(pose.timeStamp));
        ASSERT_TRUE(found.count(pose.timeStamp)) << "a pose without a target block";
        EXPECT_TRUE(poseTicks.insert(pose.timeStamp).second);
        const auto& ids = found.at(pose.timeStamp);
        const WallImage& truth = images.at(pose.timeStamp);
        EXPECT_EQ(pose.matchedCount, ids.size());
        for (std::size_t i = 0; i < pose.selectedCount; ++i)
            EXPECT_TRUE(ids.count(static_cast<std::uint16_t>(pose.selectedIds[i] / 4 * 4)))
                << "selected point " << pose.selectedIds[i];
        if (ids.size() < 2)
            continue;
        EXPECT_EQ(pose.status, 1);
        EXPECT_EQ(pose.selectedCount, 3 * ids.size());
        EXPECT_GT(pose.fitError, 0.0f);
        EXPECT_LT(pose.fitError, 0.003f);
        if (ids.size() < 4)
            continue;
        // 2 mrad and 5 mm where the geometry is good, more as the dilution of
        // precision grows.
        const double widening = std::max(1.0, pose.dops[0] / 5.0);
        Eigen::Matrix3d rotation;
        for (int i = 0; i < 9; ++i)
            rotation(i % 3, i / 3) = pose.rotation[static_cast<std::size_t>(i)];
        const Eigen::Vector3d position(pose.translation[0], pose.translation[1], pose.translation[2]);
        const double rotationError = angleBetween(rotation, truth.rotation);
        const double positionError = (position - truth.position).norm();
        EXPECT_LT(rotationError, 2e-3 * widening) << "GDOP " << pose.dops[0];
        EXPECT_LT(positionError, 5e-3 * widening) << "GDOP " << pose.dops[0];
        ++accurate;
    }
    // Every image with candidates gives a pose.
    EXPECT_EQ(poseTicks.size(), found.size());
    // Nearly every image shows four fiducials or more.
    EXPECT_GE(10 * accurate, 9 * found.size());
}

INSTANTIATE_TEST_SUITE_P(PlaybackProgram, FiducialTracking, testing::Values(3, 5),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// A single fiducial gives no pose, and no number that is not one.
TEST(PlaybackProgram, OneFiducialGivesNoPose)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-wall-one");
    kxtools::RecordingSettings settings;
    settings.durationS = 3.0;
    settings.fiducials = 1;
    kxtools::generateRecording((dir.path() / "rec").string(), settings);
    const WallRun replay = replayWall(dir, 3);
    ASSERT_FALSE(replay.result.timedOut);
    EXPECT_EQ(replay.result.exitCode, 0) << replay.result.out << replay.result.err;
    ASSERT_FALSE(replay.poses.empty()) << replay.result.out;
    for (const auto& pose : replay.poses) {
        EXPECT_EQ(pose.status, 0);
        EXPECT_EQ(pose.fitError, -0.01f);
        EXPECT_EQ(pose.matchedCount, 1);
        for (const float v : pose.rotation)
            EXPECT_TRUE(std::isfinite(v));
        for (const auto* triple : {&pose.translation, &pose.attitudeStd, &pose.positionStd, &pose.dops})
            for (const float v : *triple)
                EXPECT_TRUE(std::isfinite(v));
    }
}

// The inertial attitude stage seen in the Core packets of a replay without
// fiducials (state 1 throughout): roll and pitch (R[0], R[1]) follow the
// truth from the first sample of a tilted rest, the yaw (R[2]) holds still
// while at rest, the biases and standard deviations are finite, and the
// motion that follows keeps roll and pitch within a degree.
TEST(PlaybackProgram, CorePacketsCarryTheInertialAttitude)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-ahrs");
    const SensorCalibration calibration = kxtools::scenarioCalibration();
    dir.write("cal.xml", kxtools::sensorCalXml(calibration));
    kxtools::RecordingSettings settings;
    settings.durationS = 4.0;
    settings.frameRateHz = 0.0;
    settings.calibrationFile = (dir.path() / "cal.xml").string();
    settings.trajectory.restS = 2.0;
    settings.trajectory.rampS = 0.05;
    // Body to world (third axis up): 25 degrees of roll, -40 of pitch in the
    // reference frame below.
    const Eigen::Matrix3d down = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    const Eigen::Matrix3d tilted = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                                   Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitY()).toRotationMatrix() *
                                   Eigen::AngleAxisd(0.44, Eigen::Vector3d::UnitX()).toRotationMatrix();
    settings.startAttitude = Eigen::Quaterniond(down * tilted);
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    std::vector<kxtest::CorePacket> packets;
    ASSERT_NO_FATAL_FAILURE(replayCorePackets(dir, 2, summary.imuRecords, packets));

    const auto truth = truthAttitudes(dir.path() / "rec" / "groundtruth.csv");
    // The packets carry quantised increments, so the first levelling, from
    // one sample, is off by up to a quantum: the rest is judged after 1 s.
    const std::uint32_t settled = summary.firstTick + settings.imuRateHz;
    const std::uint32_t restEnd = summary.firstTick + 2 * settings.imuRateHz;
    double restError = 0.0, motionError = 0.0, yawSpread = 0.0;
    std::optional<float> restYaw;
    std::size_t atRest = 0;
    for (const auto& p : packets) {
        ASSERT_LE(p.trackingState, 1);
        const Eigen::Matrix3d a = down * truth.at(p.b13);
        const double roll = std::atan2(a(2, 1), a(2, 2));
        const double pitch = std::asin(-a(2, 0));
        // A tilt error e moves the roll by up to |e| / cos(pitch).
        const double error = std::max(std::abs(std::remainder(p.r0to2[0] - roll, 2 * M_PI)) * std::cos(pitch),
                                      std::abs(p.r0to2[1] - pitch));
        for (float v : p.r12to14)
            EXPECT_TRUE(std::isfinite(v));
        for (float v : p.r99to107)
            EXPECT_GT(v, 0.0f);
        if (p.b13 < settled) {
            continue;
        } else if (p.b13 < restEnd) {
            ++atRest;
            restError = std::max(restError, error);
            if (!restYaw)
                restYaw = p.r0to2[2];
            yawSpread = std::max(yawSpread, static_cast<double>(std::abs(p.r0to2[2] - *restYaw)));
        } else {
            motionError = std::max(motionError, error);
        }
    }
    EXPECT_GT(atRest, 100u);
    EXPECT_LT(restError, 2e-4);
    EXPECT_LT(yawSpread, 1e-4);
    EXPECT_LT(motionError, 0.017453292519943295);
    std::printf("roll/pitch error at rest %.2e rad, in motion %.2e rad; yaw spread at rest %.2e rad\n", restError,
                motionError, yawSpread);
}

// ------------------------------------------------------------ fused tracking

constexpr double degree = 0.017453292519943295;

// A wall recording as the fusion accuracy tests replay it: twelve fiducials
// 1.5 to 2 m from the camera, 2 s at rest, the IMU errors of a good consumer
// unit, image noise of 2 grey levels, the core's gravity and a short exposure
// (the core pairs an image with its marker sample). From the scenario's 2 m
// the wall's orientation dilution of precision, 5.6, would not pass the
// threshold of 5 of searching and acquiring; the sway is kept small enough
// that the wall stays in view until the 51st accepted image.
kxtools::RecordingSettings fusionWallRecording(std::uint32_t imuRateHz, double durationS, int fiducials = 12)
{
    kxtools::RecordingSettings s = kxtools::fusionRecording(1);
    s.durationS = durationS;
    s.imuRateHz = imuRateHz;
    s.fiducials = fiducials;
    return s;
}

using kxtest::ErrorFigures;
using kxtest::FusedReplay;
using kxtest::WallSample;
using kxtest::wallSamples;

// The first image from `from` on that shows four fiducials inside and whose
// detections reached the core in time.
std::uint32_t firstImageWithFour(const std::map<std::uint32_t, WallImage>& images, const FusedReplay& replay,
                                 std::uint32_t from = 0)
{
    for (const auto& [tick, image] : images) {
        if (tick < from || !replay.timelyImages.count(tick))
            continue;
        int inside = 0;
        for (const auto& [id, seen] : image.fiducials)
            inside += seen.inside ? 1 : 0;
        if (inside >= 4)
            return tick;
    }
    return 0;
}

struct FusedRun {
    kxtest::ProcessResult result;
    std::map<std::uint32_t, WallImage> images;
    std::vector<kxtest::CorePacket> packets;
    std::map<std::uint32_t, WallSample> samples;
    FusedReplay replay;
};

// pauseAtS: the start of an occlusion (FusedReplay::pauseAt), 0 none.
FusedRun replayFusedWall(const kxtools::RecordingSettings& settings, int mode, double pauseAtS = 0.0)
{
    FusedRun out;
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-fusion-wall");
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    out.images = wallImages(dir.path() / "rec");
    replayCorePackets(dir, mode, summary.imuRecords, out.packets, &out.result);
    for (std::size_t at = out.result.out.find("frame drop"); at != std::string::npos;
         at = out.result.out.find("frame drop", at + 1))
        ++out.replay.droppedFrames;
    const SensorCalibration calibration = kxtools::builtInCalibration();
    out.replay.mode = mode;
    out.replay.rateHz = settings.imuRateHz;
    out.replay.samplesPerFrame = static_cast<std::uint32_t>(std::lround(settings.imuRateHz / settings.frameRateHz));
    if (pauseAtS > 0.0)
        out.replay.pauseAt = settings.firstTick + static_cast<std::uint32_t>(std::lround(pauseAtS * settings.imuRateHz));
    out.samples = wallSamples(dir.path() / "rec");
    out.replay.analyse(out.packets, out.samples, out.images,
                       Eigen::Vector3d(calibration.tic[0], calibration.tic[1], calibration.tic[2]));
    std::printf("%s\n", out.replay.describe().c_str());
    return out;
}

struct FusedCase {
    int mode;
    std::uint32_t imuRateHz;
};

class FusionWallReplay : public testing::TestWithParam<FusedCase> {};

// Acquisition and tracking of the wall by the real program: the state goes
// 1, 2 at the first image with four fiducials inside, 3 at the 51st accepted
// image and never 4; the fused solution keeps to the truth.
TEST_P(FusionWallReplay, TracksTheWallWithinItsLimits)
{
    const auto [mode, rate] = GetParam();
    const FusedRun r = replayFusedWall(fusionWallRecording(rate, 12.0), mode);
    const FusedReplay& replay = r.replay;
    SCOPED_TRACE(replay.describe());
    RecordProperty("figures", replay.describe());
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    ASSERT_GT(r.packets.size(), 6u * rate);
    EXPECT_TRUE(replay.finite);
    EXPECT_EQ(r.packets.front().trackingState, 1);
    ASSERT_GE(replay.transitions.size(), 3u);
    EXPECT_EQ(replay.transitions[1].state, 2);
    EXPECT_EQ(replay.transitions[2].state, 3);
    // Lock is never lost but where a loaded machine starved the core.
    EXPECT_TRUE(replay.unexcusedLosses().empty());
    EXPECT_EQ(replay.acceptedAtTracking, 51u);
    EXPECT_EQ(replay.firstAcquisitionImage, firstImageWithFour(r.images, replay));
    EXPECT_GT(replay.extensions, 100u);
    replay.expectAccuracy();
}

INSTANTIATE_TEST_SUITE_P(PlaybackProgram, FusionWallReplay,
                         testing::Values(FusedCase{1, 200}, FusedCase{2, 200}, FusedCase{2, 1000}),
                         [](const auto& info) {
                             return "Mode" + std::to_string(info.param.mode) + "At" +
                                    std::to_string(info.param.imuRateHz) + "Hz";
                         });

// The wall hidden for 1.5 s: lock is lost the lose-lock delay after the last
// accepted image, the attitude coasts on the gyro while the position is
// held, and tracking returns at the first image with four fiducials (one
// more loss within 2 s allowed), within the limits 2 s later.
TEST(PlaybackProgram, FusionWallHiddenLosesAndRegainsLock)
{
    kxtools::RecordingSettings settings = fusionWallRecording(200, 14.0);
    settings.hideFiducialsFromS = 7.0;
    settings.hideFiducialsUntilS = 8.5;
    const FusedRun r = replayFusedWall(settings, 2, settings.hideFiducialsFromS);
    const FusedReplay& replay = r.replay;
    SCOPED_TRACE(replay.describe());
    RecordProperty("figures", replay.describe());
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    EXPECT_TRUE(replay.finite);

    const std::uint32_t firstTick = settings.firstTick;
    const auto tickAt = [&](double t) { return firstTick + static_cast<std::uint32_t>(std::lround(t * 200)); };
    const auto lost = std::find_if(replay.transitions.begin(), replay.transitions.end(),
                                   [&](const auto& t) { return t.state == 4 && t.tick > tickAt(7.0); });
    ASSERT_NE(lost, replay.transitions.end());
    EXPECT_GT(lost->tick, tickAt(7.0));
    EXPECT_LT(lost->tick, tickAt(8.5));
    std::uint32_t lastAccepted = 0;
    for (const std::uint32_t tick : replay.acceptedTicks)
        if (tick < lost->tick)
            lastAccepted = tick;
    EXPECT_NEAR(static_cast<double>(lost->tick - lastAccepted), 0.75 * 200, 2.0);
    EXPECT_LT(replay.lostAttitude, 0.3 * degree);
    EXPECT_LT(replay.lostPositionSpread, 1e-5);

    ASSERT_FALSE(replay.reentries.empty());
    EXPECT_EQ(replay.reentries.front().second, firstImageWithFour(r.images, replay, tickAt(8.5)));
    int losses = 0;
    for (const std::uint32_t tick : replay.unexcusedLosses())
        losses += tick > replay.reentries.front().first ? 1 : 0;
    EXPECT_LE(losses, 1);
    EXPECT_EQ(replay.transitions.back().state, 3);
    if (losses == 1) {
        EXPECT_LT(replay.reentries.back().first, replay.reentries.front().first + 2 * 200);
    }
    replay.expectAccuracy();
}

class FusionWallTurn : public testing::TestWithParam<int> {};

// The rig, at rest over the wall, turns 100 degrees away in 0.8 s, holds for
// 0.9 s and turns back in 0.8 s, with an exact IMU: lock is lost while the
// wall is out of view and regained on the way back, at some 200 degrees/s.
// No state-3 sample of the run is off in attitude by more than steady
// tracking allows, the first ones after regaining lock included, nor in
// position while images are accepted. Between the last accepted image on
// the way out and the loss of lock the position is dead-reckoned with the
// velocity error the last images left (1-2 cm/s); that error is reported.
TEST_P(FusionWallTurn, RegainsLockWithoutAJump)
{
    const int mode = GetParam();
    kxtools::RecordingSettings settings = fusionWallRecording(200, 10.0);
    settings.frameRateHz = 25.0;
    settings.imuErrors = {};
    settings.trajectory.restS = settings.durationS;
    settings.turn.startS = 6.0;
    settings.turn.angleRad = 100.0 * degree;
    const FusedRun r = replayFusedWall(settings, mode);
    SCOPED_TRACE(r.replay.describe());
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    EXPECT_TRUE(r.replay.finite);

    const SensorCalibration calibration = kxtools::builtInCalibration();
    const Eigen::Vector3d tic(calibration.tic[0], calibration.tic[1], calibration.tic[2]);
    const auto tickAt = [&](double t) { return settings.firstTick + static_cast<std::uint32_t>(std::lround(t * 200)); };
    // Tracking with measurements: the last accepted image at most two frames old.
    const auto recent = static_cast<std::uint32_t>(2 * 200 / settings.frameRateHz);
    std::uint32_t lostAt = 0, regainedAt = 0, lastAccepted = 0;
    ErrorFigures attitude, regained, position, deadReckoned;
    for (const auto& p : r.packets) {
        if (p.extension && p.extension->bytesB[1] == 1)
            lastAccepted = p.b13;
        if (p.trackingState == 4 && lostAt == 0 && p.b13 > tickAt(6.0))
            lostAt = p.b13;
        if (p.trackingState != 3)
            continue;
        if (lostAt != 0 && regainedAt == 0)
            regainedAt = p.b13;
        const WallSample& truth = r.samples.at(p.b13);
        Eigen::Matrix3d a;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                a(row, col) = p.matrixA[static_cast<std::size_t>(3 * row + col)];
        const double error = Eigen::AngleAxisd(a.transpose() * truth.attitude).angle();
        attitude.add(error);
        const bool justRegained = regainedAt != 0 && p.b13 < regainedAt + 20;
        if (justRegained)
            regained.add(error);
        // The turn is about the IMU, which stays where it is.
        const double offset = (Eigen::Vector3d(p.b32to43[0], p.b32to43[1], p.b32to43[2]) - a * tic - truth.position).norm();
        (p.b13 - lastAccepted <= recent || justRegained ? position : deadReckoned).add(offset);
    }
    std::printf("mode %d: lost at %.3f s, regained at %.3f s; state 3: attitude max %.4f deg, the first 0.1 s after "
                "regaining %.4f deg; position max %.2f mm, dead-reckoned before the loss %.2f mm\n",
                mode, (lostAt - settings.firstTick) / 200.0, (regainedAt - settings.firstTick) / 200.0,
                attitude.largest / degree, regained.largest / degree, position.largest * 1e3,
                deadReckoned.largest * 1e3);
    ASSERT_NE(lostAt, 0u);
    EXPECT_LT(lostAt, tickAt(7.7));
    ASSERT_NE(regainedAt, 0u);
    EXPECT_LT(regainedAt, tickAt(8.5));
    EXPECT_EQ(regained.count, 20);
    EXPECT_LT(attitude.largest, 0.3 * degree);
    EXPECT_LT(position.largest, 5e-3);
}

INSTANTIATE_TEST_SUITE_P(PlaybackProgram, FusionWallTurn, testing::Values(1, 2),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// Three fiducials are too few to solve: searching throughout, every number finite.
TEST(PlaybackProgram, FusionWallOfThreeKeepsSearching)
{
    const FusedRun r = replayFusedWall(fusionWallRecording(200, 5.0, 3), 2);
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    ASSERT_GT(r.packets.size(), 500u);
    EXPECT_TRUE(r.replay.finite);
    for (const auto& p : r.packets)
        ASSERT_EQ(p.trackingState, 1) << "tick " << p.b13;
}

// A tilted 5 s rest over the wall whose first 3 s hide it, replayed without
// and with the enhancement stage. While searching, roll and pitch of the
// inertial stage (R[0], R[1]) keep to the truth within what the horizontal
// accelerometer bias allows; from acquisition on its record holds. With
// "FusionCore.enhancement" 1 the attitude at offset 99 is the smoothed one,
// steadier than the plain one, and the position at offset 135 stops 1 m per
// axis short of the truth from its start (0, 0, 1).
TEST(PlaybackProgram, FusionWallAfterATiltedRestLevelsThenEnhances)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-fusion-level");
    kxtools::RecordingSettings settings = fusionWallRecording(200, 7.0);
    settings.trajectory.restS = 5.0;
    settings.hideFiducialsFromS = 0.0;
    settings.hideFiducialsUntilS = 3.0;
    const SensorCalibration calibration = kxtools::builtInCalibration();
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.12, Eigen::Vector3d::UnitX()).toRotationMatrix() *
                                 Eigen::AngleAxisd(-0.09, Eigen::Vector3d::UnitY()).toRotationMatrix();
    settings.startAttitude = Eigen::Quaterniond(tilt * kxtools::downwardLooking(kxtools::CameraModel(calibration)));
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    const auto samples = wallSamples(dir.path() / "rec");
    const Eigen::Vector3d tic(calibration.tic[0], calibration.tic[1], calibration.tic[2]);
    const auto tickAt = [&](double t) { return settings.firstTick + static_cast<std::uint32_t>(std::lround(t * 200)); };

    // Tilt and horizontal accelerometer bias cannot be told apart at rest.
    const Eigen::Vector3d up = samples.at(settings.firstTick).attitude.transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d bias = settings.imuErrors.accelerometerBias;
    const double restBound = (bias - bias.dot(up) * up).norm() / settings.gravity + 0.05 * degree;

    const auto sameRecord = [](const kxtest::CorePacket& x, const kxtest::CorePacket& y) {
        return x.r0to2 == y.r0to2 && x.r12to14 == y.r12to14 && x.r15to17 == y.r15to17 && x.r99to107 == y.r99to107;
    };
    struct Run {
        std::vector<kxtest::CorePacket> packets;
        ErrorFigures attitude;           // offset 99 at rest from 1 s after acquisition
        double jitter = 0.0;             // its RMS step-to-step rotation there
        double settledPosition = 0.0;    // per axis, from p + clamp((0, 0, 1) - p, -1, 1), 1 s after acquisition
        double settledTruth = 0.0;       // per axis, from p there
        double motionOffset = 0.0;       // per axis, from p in motion in states 2 and 3
        std::size_t settled = 0;
    };
    Run runs[2];
    for (int enhanced = 0; enhanced < 2; ++enhanced) {
        Run& run = runs[enhanced];
        ASSERT_NO_FATAL_FAILURE(replayCorePackets(dir, 2, summary.imuRecords, run.packets, nullptr,
                                                  enhanced ? "FusionCore\n{\n  Master\n  {\n    enhancement 1\n  }\n}\n" : ""));
        SCOPED_TRACE(enhanced ? "enhanced" : "plain");
        double levelError = 0.0, jitterSum = 0.0;
        std::size_t searching = 0, frozen = 0, jitterCount = 0;
        std::uint32_t acquiredAt = 0;
        const kxtest::CorePacket* lastSearching = nullptr;
        const kxtest::CorePacket* previous = nullptr;
        const kxtest::CorePacket* heldRecord = nullptr;
        for (const auto& p : run.packets) {
            const auto truth = samples.find(p.b13);
            ASSERT_NE(truth, samples.end());
            Eigen::Matrix3d a;
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    a(row, col) = p.matrixA[static_cast<std::size_t>(3 * row + col)];
            if (p.trackingState <= 1) {
                ASSERT_EQ(acquiredAt, 0u) << "searching again at tick " << p.b13;
                lastSearching = &p;
                if (p.b13 < tickAt(1.0))
                    continue;
                const Eigen::Matrix3d& r = truth->second.attitude;
                const double roll = std::atan2(r(2, 1), r(2, 2));
                const double pitch = std::asin(-r(2, 0));
                // A tilt error e moves the roll by up to |e| / cos(pitch).
                levelError = std::max({levelError,
                                       std::abs(std::remainder(p.r0to2[0] - roll, 2 * M_PI)) * std::cos(pitch),
                                       static_cast<double>(std::abs(p.r0to2[1] - pitch))});
                ++searching;
                continue;
            }
            ASSERT_NE(lastSearching, nullptr);
            if (acquiredAt == 0) {
                acquiredAt = p.b13;
                // The record holds from the step that left searching; only an
                // adjacent searching packet is known to carry the last one.
                heldRecord = lastSearching->b13 + 1 == p.b13 ? lastSearching : &p;
            }
            ASSERT_TRUE(sameRecord(p, *heldRecord)) << "tick " << p.b13;
            ++frozen;
            const Eigen::Vector3d p3 = truth->second.position;
            const Eigen::Vector3d position = Eigen::Vector3d(p.b32to43[0], p.b32to43[1], p.b32to43[2]) - a * tic;
            if (p.b13 >= acquiredAt + 200 && p.b13 < tickAt(5.0)) {
                run.attitude.add(Eigen::AngleAxisd(a.transpose() * truth->second.attitude).angle());
                if (previous != nullptr && previous->b13 + 1 == p.b13) {
                    Eigen::Matrix3d b;
                    for (int row = 0; row < 3; ++row)
                        for (int col = 0; col < 3; ++col)
                            b(row, col) = previous->matrixA[static_cast<std::size_t>(3 * row + col)];
                    const double step = Eigen::AngleAxisd(b.transpose() * a).angle();
                    jitterSum += step * step;
                    ++jitterCount;
                }
                const Eigen::Vector3d expected = p3 + (Eigen::Vector3d(0, 0, 1) - p3).cwiseMax(-1.0).cwiseMin(1.0);
                run.settledPosition = std::max(run.settledPosition, (position - expected).cwiseAbs().maxCoeff());
                run.settledTruth = std::max(run.settledTruth, (position - p3).cwiseAbs().maxCoeff());
                ++run.settled;
            } else if (p.b13 >= tickAt(5.0)) {
                run.motionOffset = std::max(run.motionOffset, (position - p3).cwiseAbs().maxCoeff());
            }
            previous = &p;
        }
        run.jitter = jitterCount != 0 ? std::sqrt(jitterSum / static_cast<double>(jitterCount)) : 0.0;
        std::printf("%s: searching roll/pitch error %.2e rad (bound %.2e), acquired at %.2f s; attitude at rest RMS "
                    "%.4f deg, jitter %.2e rad; position within %.4f m of p + clamp, %.4f m of p; in motion %.4f m of p\n",
                    enhanced ? "enhanced" : "plain", levelError, restBound,
                    (acquiredAt - settings.firstTick) / 200.0, run.attitude.rms() / degree, run.jitter,
                    run.settledPosition, run.settledTruth, run.motionOffset);
        EXPECT_GT(searching, 300u);
        EXPECT_LT(levelError, restBound);
        EXPECT_GT(frozen, 300u);
        EXPECT_GE(acquiredAt, tickAt(3.0));
        EXPECT_LT(acquiredAt, tickAt(3.5));
        EXPECT_GT(run.settled, 100u);
    }
    const Run& plain = runs[0];
    const Run& enhanced = runs[1];
    EXPECT_LT(enhanced.attitude.rms(), 0.3 * degree);
    EXPECT_LT(enhanced.jitter, plain.jitter);
    EXPECT_LT(enhanced.settledPosition, 0.01);
    EXPECT_LT(enhanced.motionOffset, 1.01);
    // Without the stage the position is the tracked one.
    EXPECT_LT(plain.settledTruth, 0.01);
}

} // namespace
