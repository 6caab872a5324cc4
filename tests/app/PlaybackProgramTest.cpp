// "kxHub -r" run as a process on generated recordings in a scratch working
// directory: its console output, and its UDP packets as the listener tool
// decodes them.
#include "net/SharedMemoryInterface.h"
#include "pipeline/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "datalog/RecordManager.h"
#include "support/FiducialSheets.h"
#include "support/PacketDecoder.h"
#include "support/ProgramSharedMemory.h"
#include "support/TempWorkDir.h"
#include "tools/PacketListener.h"
#include "tools/FiducialScenario.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

    std::mutex linesMutex;
    std::vector<std::string> lines;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(linesMutex);
        lines.push_back(std::to_string(port) + " " + kxtools::describePacket(data, size));
    });
    dir.write("kxHub.info", config(listener.ports(), 4));

    const auto r = run({"-r", "rec", "-s", "4"}, dir.path());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Starting playback at 4.0x\n"), 0u) << r.out;
    // A loaded machine may stretch the half-second replay by a few seconds.
    const std::string summaryText = "\nPlayback complete\nTime elapsed: 00:00:0[0-9]\nIMU Records:   " +
                                    std::to_string(summary.imuRecords - 1) +
                                    "\nImage Records: " + std::to_string(summary.imageRecords) +
                                    "\nGPS Records:   " + std::to_string(summary.gpsRecords) + "\n$";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(summaryText))) << r.out;
    EXPECT_NE(r.out.find("\r[100.00%]\n"), std::string::npos);

    // One Meta line per IMU record, every tick once; the GPS fixes ride on them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(linesMutex);
            if (lines.size() >= summary.imuRecords || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
}

// Body-to-world attitude of every sample of a recording, by tick.
std::map<std::uint32_t, Eigen::Matrix3d> truthAttitudes(const fs::path& file)
{
    std::map<std::uint32_t, Eigen::Matrix3d> attitudes;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<double> v;
        std::stringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');)
            v.push_back(std::stod(f));
        if (v.size() >= 9)
            attitudes[static_cast<std::uint32_t>(v[1])] = Eigen::Quaterniond(v[5], v[6], v[7], v[8]).toRotationMatrix();
    }
    return attitudes;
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

    std::mutex packetsMutex;
    std::vector<kxtest::Bytes> core;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(packetsMutex);
        if (port == listener.ports()[1])
            core.emplace_back(data, data + size);
    });
    dir.write("kxHub.info", config(listener.ports(), GetParam()));
    const auto r = run({"-r", "rec", "-s", "2"}, dir.path());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(packetsMutex);
            if (core.size() + 1 >= summary.imuRecords)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(packetsMutex);
    ASSERT_GE(core.size(), summary.imuRecords / 2);
    std::vector<kxtest::CorePacket> packets;
    for (const auto& bytes : core)
        packets.push_back(kxtest::decodeCore(kxtest::ByteReader(bytes)));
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
        const auto start = std::chrono::steady_clock::now();
        const auto r = run(args, dir.path(), options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_LT(seconds, 15.0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nPlayback complete\nTime elapsed: 00:00:0[0-9]\nIMU Records:   ([0-9]+)\nImage Records: 0\nGPS Records:   [0-9]+\n$")))
            << r.out;
        EXPECT_LT(std::stoul(m[1]), summary.imuRecords / 2);
    }
}

TEST(PlaybackProgram, RecordingWithoutCalibrationIsReportedWithoutSummary)
{
    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-replay-nocal");
    kxtools::RecordingSettings settings;
    settings.durationS = 0.2;
    settings.frameRateHz = 0.0;
    kxtools::generateRecording((dir.path() / "rec").string(), settings);
    fs::remove(dir.path() / "rec" / "SensorCal.xml");
    dir.write("kxHub.info", config({freePort(), freePort(), freePort(), freePort()}, 1));
    const auto r = run({"-s", "0.5", "-r", "rec"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.find("Starting playback at 0.5x\nFailed to start playback: "), 0u) << r.out;
    EXPECT_NE(r.out.find("SensorCal.xml"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Playback complete"), std::string::npos);
}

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
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t, const std::uint8_t* data, std::size_t size) {
        if (size == 0 || data[0] != 19)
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Boxes of a 640 x 480 image go out in full-resolution pixels.
    std::map<std::uint16_t, std::array<std::uint16_t, 4>> expected;
    for (const auto& f : sheet.fiducials) {
        const auto side = static_cast<std::uint16_t>(2 * (f.style.side + 4));
        expected[static_cast<std::uint16_t>(f.id)] = {static_cast<std::uint16_t>(2 * (f.left - 2)),
                                                      static_cast<std::uint16_t>(2 * (f.top - 2)), side, side};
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
