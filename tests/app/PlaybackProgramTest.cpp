// "kxHub -r" run as a process on generated recordings in a scratch working
// directory: its console output, and its UDP packets as the listener tool
// decodes them.
#include "net/SharedMemoryInterface.h"
#include "pipeline/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "datalog/RecordManager.h"
#include "support/CsvRows.h"
#include "support/FiducialSheets.h"
#include "support/PacketDecoder.h"
#include "support/ProgramSharedMemory.h"
#include "support/TempWorkDir.h"
#include "tools/PacketListener.h"
#include "tools/FiducialScenario.h"
#include "tools/RecordingGenerator.h"
#include "tools/SimulatedCalibration.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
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
    // A loaded machine may stretch the half-second replay by a few seconds. The estimator may still be
    // working through queued samples after the summary, so its lines can follow it.
    const std::string summaryText = "\nPlayback complete\nTime elapsed: 00:00:0[0-9]\nIMU Records:   " +
                                    std::to_string(summary.imuRecords - 1) +
                                    "\nImage Records: " + std::to_string(summary.imageRecords) +
                                    "\nGPS Records:   " + std::to_string(summary.gpsRecords) + "\n";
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
// packets, once nearly all have arrived (or 5 s after the program ended).
void replayCorePackets(const kxtest::TempWorkDir& dir, int mode, std::uint64_t imuRecords,
                       std::vector<kxtest::CorePacket>& packets)
{
    std::mutex packetsMutex;
    std::vector<kxtest::Bytes> core;
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(packetsMutex);
        if (port == listener.ports()[1])
            core.emplace_back(data, data + size);
    });
    dir.write("kxHub.info", config(listener.ports(), mode));
    const auto r = run({"-r", "rec", "-s", "2"}, dir.path());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(packetsMutex);
            if (core.size() + 1 >= imuRecords)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(packetsMutex);
    ASSERT_GE(core.size(), imuRecords / 2);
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

// What a wall recording says about one image.
struct WallImage {
    Eigen::Matrix3d rotation;   // IMU to navigation (x east, y south, z down)
    Eigen::Vector3d position;
    struct Seen {
        bool inside = false;
        std::array<double, 6> normalised{};
    };
    std::map<std::uint16_t, Seen> fiducials;  // with all three points in the image
};

std::map<std::uint32_t, WallImage> wallImages(const fs::path& recording)
{
    const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    std::map<std::uint32_t, WallImage> images;
    for (const auto& v : kxtest::csvRows(recording / "frames.csv")) {
        WallImage& image = images[static_cast<std::uint32_t>(v[0])];
        image.rotation = D * Eigen::Quaterniond(v[5], v[6], v[7], v[8]).toRotationMatrix();
        image.position = D * Eigen::Vector3d(v[2], v[3], v[4]);
    }
    for (const auto& v : kxtest::csvRows(recording / "fiducials.csv")) {
        WallImage::Seen& seen = images.at(static_cast<std::uint32_t>(v[0]))
                                    .fiducials[static_cast<std::uint16_t>(v[1])];
        seen.inside = v[2] != 0.0;
        for (int i = 0; i < 6; ++i)
            seen.normalised[static_cast<std::size_t>(i)] = v[9 + static_cast<std::size_t>(i)];
    }
    return images;
}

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
    kxtools::PacketListener listener({0, 0, 0, 0}, [&](std::uint16_t, const std::uint8_t* data, std::size_t size) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(packetsMutex);
    return out;
}

double angleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle();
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
    ASSERT_GT(found.size(), summary.imageRecords / 2) << replay.result.out;
    // Nor is an image with a square in view left without targets, but for
    // frames the program dropped.
    const bool dropped = replay.result.out.find("frame drop") != std::string::npos;
    for (const auto& [tick, image] : images)
        for (const auto& [id, seen] : image.fiducials)
            if (seen.inside && !dropped) {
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
        if (ids.size() < 4 || !(pose.dops[0] < 5.0f))
            continue;
        Eigen::Matrix3d rotation;
        for (int i = 0; i < 9; ++i)
            rotation(i % 3, i / 3) = pose.rotation[static_cast<std::size_t>(i)];
        const Eigen::Vector3d position(pose.translation[0], pose.translation[1], pose.translation[2]);
        const double rotationError = angleBetween(rotation, truth.rotation);
        const double positionError = (position - truth.position).norm();
        EXPECT_LT(rotationError, 2e-3);
        EXPECT_LT(positionError, 5e-3);
        ++accurate;
    }
    // Every image with candidates gives a pose, but for frames the program dropped.
    if (!dropped) {
        EXPECT_EQ(poseTicks.size(), found.size());
    }
    // Most images show enough of the wall for a dilution of precision below 5.
    EXPECT_GT(2 * accurate, found.size());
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

} // namespace
