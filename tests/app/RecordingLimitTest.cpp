// kxHub recording a live `kxsim kavelo` into a log folder that cannot take
// the whole run: the program runs with a file-size limit (RLIMIT_FSIZE) that
// "img.bin" reaches within a second, while "imu.bin" never does. The stream
// goes on, the console says what happened (the count when the stream stops
// and the recording ends), and the recording replays whole.
#include "datalog/RecordManager.h"
#include "support/FreePort.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TcpCommandClient.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Above the program's shared-memory block (4 MiB, a file too), below 17
// image records of 640 x 480 bytes.
constexpr std::uint64_t fileSizeLimit = 5'000'000;
constexpr std::uint64_t imageRecordBytes = DataLogger::imageRecordFixedBytes + 640 * 480;

TEST(RecordingLimit, StreamGoesOnLinesSayWhatWasLostAndTheRecordingReplays)
{
    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir work("kx-recording-limit");
    kxtest::UdpReceiver meta;
    const std::uint16_t tcpPort = kxtest::freePort(SOCK_STREAM);
    fs::copy(fs::path(KX_SOURCE_DIR) / "examples" / "kxsim-kavelo" / "S1", work.path() / "S1");
    work.write("kxHub.info", kxtest::settingsFileText({
                                 {"General.numSensors", "1"},
                                 {"General.Master.sensorType", "2"},
                                 {"General.Master.trkMode", "2"},
                                 {"General.Master.initState", "1"},
                                 {"General.Master.logData", "1"},
                                 {"Communication.Master.serialPort", "auto"},
                                 {"Communication.Master.tcpPort", std::to_string(tcpPort)},
                                 {"Communication.Master.inputPort", "0"},
                                 {"Communication.Master.imgTx", "0"},
                                 {"Communication.Master.udpMeta", "\"" + meta.address() + "\""},
                                 {"Communication.Master.udpCore", "\"\""},
                                 {"Communication.Master.udpNft", "\"\""},
                                 {"Communication.Master.udpImg", "\"\""},
                                 {"Kavelo.Master.omDataDiv", "5"},
                                 {"Kavelo.Master.frameInterval", "50000"},
                                 {"ImgProc.Master.undistort", "1"},
                             }));
    const fs::path bin = kxtest::programPath().parent_path();
    std::unique_ptr<kxtest::RunningProcess> simulator;
    const auto startSimulator = [&] {
        simulator = std::make_unique<kxtest::RunningProcess>(
            bin / "kxsim", std::vector<std::string>{"kavelo", "--root", "sim"}, work.path());
        return simulator->waitForLine("simulated; Ctrl+C ends it.", 60s * kxtest::slowdown);
    };
    ASSERT_TRUE(startSimulator()) << simulator->output() << simulator->errors();

    kxtest::ProcessOptions options;
    options.environment = {{"KX_SYSFS_ROOT", (work.path() / "sim" / "sysfs").string()},
                           {"KX_CAMERA_SIM", (work.path() / "sim" / "camera.sock").string()}};
    options.fileSizeLimit = fileSizeLimit;
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), options);

    // A simulator on a starved machine may answer a start late; it is then
    // plugged in anew, as a user would (each start is a recording of its own).
    for (int replugs = 0;; ++replugs) {
        const auto deadline = Clock::now() + 60s * kxtest::slowdown;
        while (Clock::now() < deadline && hub.countLines("Streaming on") == 0 &&
               hub.countLines("Error starting") == 0 && !hub.finished())
            std::this_thread::sleep_for(20ms);
        if (hub.countLines("Streaming on") != 0)
            break;
        ASSERT_TRUE(hub.countLines("Error starting") != 0 && replugs < 3) << hub.output();
        simulator->signal(SIGINT);
        simulator->wait(30s);
        ASSERT_TRUE(startSimulator()) << simulator->output() << simulator->errors();
    }
    ASSERT_TRUE(hub.waitForLine("Failed to write ", 60s * kxtest::slowdown)) << hub.output();

    // The Meta stream goes on: the packets after the line, in tick order.
    ASSERT_TRUE(meta.drain(30s)) << "the receiver did not catch up with the Meta stream";
    const auto after = meta.take(400, 30s * kxtest::slowdown);
    ASSERT_EQ(after.size(), 400u) << hub.output();
    std::uint32_t previousTick = 0;
    for (const auto& d : after) {
        const std::uint32_t tick = kxtest::decodeMeta(kxtest::ByteReader(d.bytes)).tick;
        EXPECT_GT(tick, previousTick);
        previousTick = tick;
    }

    // Stopped by its command port: the recording ends with the stream.
    {
        kxtest::TcpCommandClient tcp(tcpPort);
        tcp.send(kxtest::TcpCommandClient::request(0xC4, {0, 0, 0, 0}));
        EXPECT_EQ(tcp.readReply(1), kxtest::Bytes{0xC4});
    }
    ASSERT_TRUE(hub.waitForLine("Streaming off", 30s * kxtest::slowdown)) << hub.output();
    EXPECT_EQ(hub.countLines(" records not written"), 1u) << hub.output();

    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    simulator->signal(SIGINT);
    simulator->wait(30s);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    // Once per run of failures, and the count when the recording ends.
    std::smatch said;
    const std::regex failed(R"(\[S1\] Failed to write (\S+)/img\.bin: File too large\n)");
    ASSERT_TRUE(std::regex_search(r.out, said, failed)) << r.out;
    const std::string folder = said[1];
    EXPECT_EQ(hub.countLines("Failed to write "), 1u) << r.out;
    EXPECT_EQ(hub.countLines(" records not written"), 1u) << r.out;
    EXPECT_EQ(hub.countLines("Failed to create "), 0u) << r.out;
    const std::string lost = "[S1] Recording " + folder + ": 0 IMU, ";
    const auto at = r.out.find(lost);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string counts = r.out.substr(at + lost.size(), r.out.find('\n', at) - at - lost.size());
    ASSERT_TRUE(std::regex_match(counts, said, std::regex("([0-9]+) image and 0 GPS records not written"))) << r.out;
    EXPECT_GT(std::stoul(said[1]), 0u);

    // The files end on whole records; "img.bin" holds all the records the
    // limit has room for.
    std::uint64_t imuRecords = 0;
    {
        DataLogger::RecordManager log(folder);
        DataLogger::IMURecord imu;
        while (log.nextImuRecord(imu))
            ++imuRecords;
        DataLogger::ImageRecord image;
        while (log.nextImageRecord(image))
            ;
        EXPECT_EQ(log.readEnd(DataLogger::LogFile::imu), DataLogger::ReadEnd::clean);
        EXPECT_EQ(log.readEnd(DataLogger::LogFile::image), DataLogger::ReadEnd::clean);
        EXPECT_EQ(log.wholeRecordsRead(DataLogger::LogFile::image), fileSizeLimit / imageRecordBytes);
    }
    EXPECT_EQ(fs::file_size(fs::path(folder) / "img.bin"), fileSizeLimit / imageRecordBytes * imageRecordBytes);
    EXPECT_GT(imuRecords, 400u);

    // And replays: every record written, nothing said about its files.
    kxtest::ProcessOptions replay;
    replay.timeout = 240s;
    const auto played = kxtest::runProcess(kxtest::programPath(),
                                           {"-r", fs::relative(folder, work.path()).string(), "-s", "8"},
                                           work.path(), replay);
    EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
    EXPECT_NE(played.out.find("IMU Records:   " + std::to_string(imuRecords - 1) + "\n"), std::string::npos)
        << played.out;
    EXPECT_NE(played.out.find("Image Records: " + std::to_string(fileSizeLimit / imageRecordBytes) + "\n"),
              std::string::npos)
        << played.out;
    EXPECT_EQ(played.out.find(" whole records"), std::string::npos) << played.out;
}

} // namespace
