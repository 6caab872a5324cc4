// kxHub recording a live `kxsim kavelo` into a log folder that cannot take
// the whole run: the program runs with a file-size limit (RLIMIT_FSIZE) that
// "img.bin" reaches within a second, while "imu.bin" never does; or the
// recording folder cannot be made for its first seconds. The stream goes on,
// the console says what happened (the count when the stream stops and the
// recording ends), and the recording holds the rest.
#include "app/KxsimKavelo.h"
#include "app/StreamStart.h"
#include "datalog/RecordManager.h"
#include "platform/Clock.h"
#include "support/FreePort.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TcpCommandClient.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// kxHub with one Kavelo tracker recording `kxsim kavelo` in mode 2, its Meta
// stream to a receiver of the test's, stopped through its command port.
class RecordingLimit : public kxtest::KxsimKavelo {
protected:
    RecordingLimit() : KxsimKavelo("kx-recording-limit") {}

    // kxHub, once it streams.
    void startHub(std::optional<std::uint64_t> fileSizeLimit = std::nullopt)
    {
        launchHub(fileSizeLimit);
        // Each start is a recording of its own.
        ASSERT_TRUE(kxtest::awaitStreaming(*hub, 0, 60s * kxtest::slowdown, [&] { return replug(); })) << hub->output();
    }

    void launchHub(std::optional<std::uint64_t> fileSizeLimit)
    {
        kxtest::ProcessOptions options = hubOptions();
        options.fileSizeLimit = fileSizeLimit;
        launchHub(options);
    }

    void launchHub(const kxtest::ProcessOptions& options)
    {
        hub = std::make_unique<kxtest::RunningProcess>(kxtest::programPath(), std::vector<std::string>{},
                                                       work.path(), options);
    }

    // One configuration write through the command port, answered.
    void writeConfig(std::uint8_t address, std::uint8_t value)
    {
        kxtest::TcpCommandClient tcp(tcpPort);
        tcp.send(kxtest::TcpCommandClient::request(0xC4, {address, 0, 0, value}));
        EXPECT_EQ(tcp.readReply(1), kxtest::Bytes{0xC4});
    }

    // Stopped by its command port, the recording ends with the stream; then
    // kxHub ends.
    kxtest::ProcessResult stopHub()
    {
        {
            kxtest::TcpCommandClient tcp(tcpPort);
            tcp.send(kxtest::TcpCommandClient::request(0xC4, {0, 0, 0, 0}));
            EXPECT_EQ(tcp.readReply(1), kxtest::Bytes{0xC4});
        }
        EXPECT_TRUE(hub->waitForLine("Streaming off", 30s * kxtest::slowdown)) << hub->output();
        EXPECT_EQ(hub->countLines(" records not written"), 1u) << hub->output();
        hub->signal(SIGINT);
        kxtest::ProcessResult r = hub->wait(30s * kxtest::slowdown);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r;
    }

    std::unique_ptr<kxtest::RunningProcess> hub;
};

TEST_F(RecordingLimit, StreamGoesOnLinesSayWhatWasLostAndTheRecordingReplays)
{
    startHub(fileSizeLimit);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(hub->waitForLine("Failed to write ", 60s * kxtest::slowdown)) << hub->output();

    // The Meta stream goes on: the packets after the line, in tick order.
    ASSERT_TRUE(meta.drain(30s)) << "the receiver did not catch up with the Meta stream";
    const auto after = meta.take(400, 30s * kxtest::slowdown);
    ASSERT_EQ(after.size(), 400u) << hub->output();
    std::uint32_t previousTick = 0;
    for (const auto& d : after) {
        const std::uint32_t tick = kxtest::decodeMeta(kxtest::ByteReader(d.bytes)).tick;
        EXPECT_GT(tick, previousTick);
        previousTick = tick;
    }

    const kxtest::ProcessResult r = stopHub();

    // Once per run of failures, and the count when the recording ends.
    std::smatch said;
    const std::regex failed(R"(\[S1\] Failed to write (\S+)/img\.bin: File too large\n)");
    ASSERT_TRUE(std::regex_search(r.out, said, failed)) << r.out;
    const std::string folder = said[1];
    EXPECT_EQ(hub->countLines("Failed to write "), 1u) << r.out;
    EXPECT_EQ(hub->countLines(" records not written"), 1u) << r.out;
    EXPECT_EQ(hub->countLines("Failed to create "), 0u) << r.out;
    const std::string lost = "[S1] Recording " + folder + ": 0 IMU, ";
    const auto at = r.out.find(lost);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string counts = r.out.substr(at + lost.size(), r.out.find('\n', at) - at - lost.size());
    ASSERT_TRUE(std::regex_match(counts, said, std::regex("([0-9]+) image and 0 GPS records not written"))) << r.out;
    EXPECT_GT(std::stoul(said[1]), 0u);

    // The files end on whole records; "img.bin" holds all the records the
    // limit has room for.
    const kxtest::RecordsRead read = kxtest::readRecordingThrough(folder);
    const std::uint64_t imuRecords = read.imu;
    EXPECT_EQ(read.image, fileSizeLimit / imageRecordBytes);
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

// The recording folder cannot be made for the first seconds ("logs" is a
// file); once the file is gone, the recording holds every sample from then
// to the stop, with its copies, and the end line counts the samples before.
TEST_F(RecordingLimit, FolderThatCannotBeMadeAtFirstRecordsOnceItCan)
{
    work.write("logs", "in the way of the recordings");
    // Every Meta packet's tick, with the time it came.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
    meta.setObserver([&seen](const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() == 1 && bytes[0] == kxtest::DatagramFence::marker)
            return; // the receiver's own
        seen.emplace_back(kxtest::decodeMeta(kxtest::ByteReader(bytes)).tick, platform::steadyNanoseconds());
    });
    startHub();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(hub->waitForLine("Failed to create ", 30s * kxtest::slowdown)) << hub->output();
    // Samples stream while nothing can be recorded: a few seconds of them.
    ASSERT_EQ(meta.take(600, 30s * kxtest::slowdown).size(), 600u) << hub->output();
    fs::remove(work.path() / "logs");
    const std::uint64_t roomNs = platform::steadyNanoseconds();
    ASSERT_TRUE(hub->waitForLine("/imu.bin again: ", 30s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(meta.drain(30s)) << "the receiver did not catch up with the Meta stream";
    ASSERT_EQ(meta.take(400, 30s * kxtest::slowdown).size(), 400u) << hub->output();
    const kxtest::ProcessResult r = stopHub();
    EXPECT_EQ(hub->countLines("Failed to start data logger"), 0u) << r.out;
    EXPECT_EQ(hub->countLines("Failed to write "), 0u) << r.out;
    // A start that failed on a busy machine made a recording of its own
    // before the tracker was plugged in anew: the streamed one's lines come
    // after the last failure.
    const std::size_t lastFailure = r.out.rfind("Error starting");
    const std::string out = lastFailure == std::string::npos ? r.out : r.out.substr(lastFailure);
    EXPECT_EQ(kxtest::occurrences(out, "Failed to create "), 1u) << r.out;

    // The folder said, the samples it could not take, and the same count at the end.
    std::smatch said;
    ASSERT_TRUE(std::regex_search(out, said, std::regex(R"(\[S1\] Failed to create (\S+): Not a directory\n)")))
        << r.out;
    const std::string folder = said[1];
    ASSERT_TRUE(std::regex_search(
        out, said,
        std::regex("\\[S1\\] Writing " + folder + "/imu\\.bin again: ([0-9]+) records were not written\n")))
        << r.out;
    const std::uint64_t imuLost = std::stoull(said[1]);
    ASSERT_TRUE(std::regex_search(out, said,
                                  std::regex("\\[S1\\] Recording " + folder +
                                             ": ([0-9]+) IMU, ([0-9]+) image and 0 GPS records not written\n")))
        << r.out;
    EXPECT_EQ(std::stoull(said[1]), imuLost);
    EXPECT_GT(std::stoull(said[2]), 0u);

    // The copies of the files in force, whole.
    for (const fs::path& source : {work.path() / "S1" / "SensorCal.xml", work.path() / "kxHub.info"})
        EXPECT_EQ(kxtest::readText(fs::path(folder) / source.filename()), kxtest::readText(source)) << source;

    // Every sample from the first recorded one to the stop, one tick step
    // apart; as many before it as the lines say.
    std::vector<std::uint32_t> ticks;
    {
        DataLogger::RecordManager log(folder);
        DataLogger::IMURecord imu;
        while (log.nextImuRecord(imu))
            ticks.push_back(imu.tick);
        EXPECT_EQ(log.readEnd(DataLogger::LogFile::imu), DataLogger::ReadEnd::clean);
    }
    ASSERT_GT(ticks.size(), 400u);
    const std::uint32_t step = ticks[1] - ticks[0];
    ASSERT_GT(step, 0u);
    for (std::size_t i = 1; i < ticks.size(); ++i)
        ASSERT_EQ(ticks[i] - ticks[i - 1], step) << "sample " << i << " of the recording";

    meta.setObserver(nullptr);
    ASSERT_FALSE(seen.empty());
    // The first Meta packet is the stream's first sample, unless the
    // tracker, busy at the start, let samples that waited go ("IMU samples
    // dropped"), the first among them: the stream then began before it.
    const std::uint32_t first = seen.front().first;
    const std::uint64_t countedTicks = imuLost * step;
    if (kxtest::occurrences(out, "IMU samples dropped") == 0)
        EXPECT_EQ(ticks.front() - first, countedTicks) << "first tick streamed " << first;
    else
        EXPECT_GE(countedTicks, ticks.front() - first) << "first tick streamed " << first;
    // Soon after the file went: the Meta packet of the first sample recorded
    // (or of the next one the tracker kept) came within a few of the
    // logger's retries of it.
    std::uint64_t recordedNs = 0;
    for (const auto& [tick, arrivalNs] : seen)
        if (tick >= ticks.front()) {
            recordedNs = arrivalNs;
            break;
        }
    ASSERT_NE(recordedNs, 0u) << "no Meta packet of the first sample recorded";
    const double delayS = (static_cast<double>(recordedNs) - static_cast<double>(roomNs)) / 1e9;
    std::printf("%llu samples before the folder could be made, %zu recorded from %.3f s after the room came\n",
                static_cast<unsigned long long>(imuLost), ticks.size(), delayS);
    EXPECT_LT(delayS, 2.0 * kxtest::slowdown) << "the first sample recorded came " << delayS << " s after the room";
}

// Resident memory of a process, bytes; 0 when it cannot be read.
std::uint64_t residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The newest tick of the IMU records in a recording's "imu.bin" as it is on
// the disk now, 0 when it holds none.
std::uint32_t newestRecordedTick(const fs::path& folder)
{
    DataLogger::RecordManager log(folder.string());
    DataLogger::IMURecord imu;
    std::uint32_t newest = 0;
    while (log.nextImuRecord(imu))
        newest = imu.tick;
    return newest;
}

// The recording onto a disk that takes a third of the camera's 6 MB/s (640
// x 480 frames at 20 a second), as a slow stick or share does: "imu.bin"
// keeps up with the stream while it records; memory stays within the room
// of the records waiting for the disk (64 MiB) once it is full, and the
// first image dropped is said once; Ctrl+C ends kxHub within seconds; the
// files end on whole records with every IMU record, the end line counts the
// images, and the recording replays.
TEST_F(RecordingLimit, ASlowDiskCostsImagesOnly)
{
    std::mutex arrivalsMutex; // guards arrivals
    std::map<std::uint32_t, Clock::time_point> arrivals; // each Meta packet's tick, when it came
    meta.setObserver([&](const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() == 1 && bytes[0] == kxtest::DatagramFence::marker)
            return; // the receiver's own
        const std::uint32_t tick = kxtest::decodeMeta(kxtest::ByteReader(bytes)).tick;
        std::lock_guard<std::mutex> lock(arrivalsMutex);
        arrivals.emplace(tick, Clock::now());
    });
    kxtest::ProcessOptions options = hubOptions();
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options.environment.insert(options.environment.end(),
                               {{"LD_PRELOAD", KX_SLOW_DISK_LIBRARY},
                                {"KX_SLOW_DISK", (fs::canonical(work.path()) / "logs").string()},
                                {"KX_SLOW_DISK_RATE", "2000000"},
                                // A preloaded library comes before the sanitizer's.
                                {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
    launchHub(options);
    ASSERT_TRUE(kxtest::awaitStreaming(*hub, 0, 60s * kxtest::slowdown, [&] { return replug(); })) << hub->output();
    const fs::path serialFolder = work.path() / "logs";
    const auto streamingAt = Clock::now();
    std::optional<fs::path> folder;
    std::uint64_t residentAtStart = 0, residentMost = 0;
    double lagMostS = 0.0;
    const std::string noRoom = "/img.bin cannot keep up with the images: dropping image records";
    const auto deadline = streamingAt + 60s * kxtest::slowdown;
    // Until the room is full, then a few seconds more.
    std::optional<Clock::time_point> fullAt;
    while (Clock::now() < deadline && !hub->finished() && (!fullAt || Clock::now() < *fullAt + 5s)) {
        std::this_thread::sleep_for(1s);
        if (!fullAt && hub->countLines(noRoom) != 0)
            fullAt = Clock::now();
        const std::uint64_t resident = residentBytes(hub->pid());
        if (residentAtStart == 0)
            residentAtStart = resident;
        residentMost = std::max(residentMost, resident);
        if (!folder)
            for (const auto& entry : fs::recursive_directory_iterator(serialFolder))
                if (entry.path().filename() == "imu.bin")
                    folder = entry.path().parent_path();
        if (!folder || Clock::now() - streamingAt < 3s)
            continue;
        // How long ago the newest sample on the disk was streamed.
        const std::uint32_t newest = newestRecordedTick(*folder);
        std::lock_guard<std::mutex> lock(arrivalsMutex);
        if (arrivals.empty())
            continue;
        // The sample's own Meta packet or, were that lost on a loaded
        // machine's loopback, the next one that came; with nothing on the
        // disk yet, the stream's first.
        const auto streamed = newest == 0 ? arrivals.begin() : arrivals.lower_bound(newest);
        if (streamed == arrivals.end())
            continue; // on the disk before its packet was read here
        lagMostS = std::max(lagMostS, std::chrono::duration<double>(Clock::now() - streamed->second).count());
    }
    ASSERT_TRUE(folder) << hub->output();
    ASSERT_TRUE(fullAt) << "the room for the records waiting never filled: " << hub->output();
    std::printf("room full after %.1f s; imu.bin at most %.2f s behind the stream; resident memory %.1f MB at the "
                "start, at most %.1f MB\n",
                std::chrono::duration<double>(*fullAt - streamingAt).count(), lagMostS, residentAtStart / 1e6,
                residentMost / 1e6);
    // About the last second, more on a loaded machine: never the whole run.
    EXPECT_LT(lagMostS, 2.0 * kxtest::slowdown) << hub->output();
    // A sanitizer's allocator keeps what was freed for a while and shadows
    // it: resident memory tells nothing of the backlog there.
    if (!kxtest::sanitized) {
        EXPECT_LT(residentMost, residentAtStart + (64u << 20) + (40u << 20));
    }

    const auto stopAt = Clock::now();
    hub->signal(SIGINT);
    const kxtest::ProcessResult r = hub->wait(60s * kxtest::slowdown);
    const double stopS = std::chrono::duration<double>(Clock::now() - stopAt).count();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_LT(stopS, 10.0 * kxtest::slowdown) << r.out;
    std::printf("stopped in %.2f s\n", stopS);

    const std::string folderText = folder->string();
    EXPECT_EQ(kxtest::occurrences(r.out, "cannot keep up"), 1u) << r.out;
    EXPECT_NE(r.out.find("[S1] " + folderText + noRoom + "\n"), std::string::npos) << r.out;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(r.out, said,
                                  std::regex("\\[S1\\] Recording " + folderText +
                                             ": 0 IMU, ([0-9]+) image and 0 GPS records not written\n")))
        << r.out;
    const std::uint64_t imagesLost = std::stoull(said[1]);
    EXPECT_GT(imagesLost, 0u);

    // Every IMU record, one tick step apart, up to the last sample streamed.
    const kxtest::RecordsRead read = kxtest::readRecordingThrough(*folder);
    std::vector<std::uint32_t> ticks;
    {
        DataLogger::RecordManager log(folderText);
        DataLogger::IMURecord imu;
        while (log.nextImuRecord(imu))
            ticks.push_back(imu.tick);
    }
    ASSERT_GT(ticks.size(), 1000u);
    const std::uint32_t step = ticks[1] - ticks[0];
    for (std::size_t i = 1; i < ticks.size(); ++i)
        ASSERT_EQ(ticks[i] - ticks[i - 1], step) << "sample " << i << " of the recording";
    meta.setObserver(nullptr);
    EXPECT_GE(ticks.back(), arrivals.rbegin()->first);

    kxtest::ProcessOptions replay;
    replay.timeout = 240s;
    const auto played = kxtest::runProcess(kxtest::programPath(),
                                           {"-r", fs::relative(*folder, work.path()).string(), "-s", "8"},
                                           work.path(), replay);
    EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
    EXPECT_NE(played.out.find("IMU Records:   " + std::to_string(read.imu - 1) + "\n"), std::string::npos)
        << played.out;
    EXPECT_NE(played.out.find("Image Records: " + std::to_string(read.image) + "\n"), std::string::npos)
        << played.out;
    EXPECT_EQ(played.out.find(" whole records"), std::string::npos) << played.out;
}

// Files the process holds open below folder.
std::vector<std::string> openFilesUnder(pid_t pid, const fs::path& folder)
{
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0)
            open.push_back(target.string());
    }
    return open;
}

// A restart through the command port (address 1, value 1) while the tracker
// streams and records ends the recording there, as a stop or a lost tracker
// does: its files closed and its end line said before the restart is
// answered, whether or not anything starts it again. The next start, once
// the tracker is found again, records anew.
TEST_F(RecordingLimit, ARestartEndsTheRecording)
{
    settings["General.Master.initState"] = "0";
    writeSettings();
    launchHub(fileSizeLimit);
    const auto startStream = [&](std::size_t streamsBefore) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::size_t failedBefore = hub->countLines("Error starting");
            writeConfig(0, 1);
            const auto deadline = Clock::now() + 30s * kxtest::slowdown;
            while (Clock::now() < deadline && hub->countLines("Streaming on") <= streamsBefore &&
                   hub->countLines("Error starting") == failedBefore && !hub->finished())
                std::this_thread::sleep_for(20ms);
            if (hub->countLines("Streaming on") > streamsBefore)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(hub->waitForLine("[S1] Fetching SensorCal.xml...", 60s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(hub->waitForLine("[S1] ------------------------------", 30s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(startStream(0)) << hub->output();
    std::smatch said;
    ASSERT_TRUE(hub->waitForLine("/img.bin: File too large", 60s * kxtest::slowdown)) << hub->output();
    std::string out = hub->output();
    ASSERT_TRUE(std::regex_search(out, said, std::regex(R"(\[S1\] Failed to write (\S+)/img\.bin: File too large\n)")))
        << out;
    const std::string folder = said[1];
    ASSERT_FALSE(openFilesUnder(hub->pid(), folder).empty()) << "the recording's files, while it records";

    writeConfig(1, 1);
    EXPECT_EQ(openFilesUnder(hub->pid(), folder), std::vector<std::string>{}) << hub->output();
    ASSERT_TRUE(hub->waitForLine("[S1] Recording " + folder + ": 0 IMU, ", 30s * kxtest::slowdown)) << hub->output();
    out = hub->output();
    const std::size_t restartAt = out.find("[S1] [TCP] Restarting Kavelo...");
    ASSERT_NE(restartAt, std::string::npos) << out;
    EXPECT_NE(out.find(" image and 0 GPS records not written", restartAt), std::string::npos) << out;
    EXPECT_EQ(hub->countLines("Streaming off"), 0u) << out;

    // Found again, started anew: a recording of its own.
    ASSERT_TRUE(hub->waitForLine("[S1] Kavelo detected: ", 60s * kxtest::slowdown, 2)) << hub->output();
    ASSERT_TRUE(hub->waitForLine("[S1] ------------------------------", 30s * kxtest::slowdown, 2)) << hub->output();
    ASSERT_TRUE(startStream(1)) << hub->output();
    std::size_t recordings = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(folder).parent_path()))
        recordings += entry.is_directory();
    EXPECT_EQ(recordings, 2u);
    EXPECT_EQ(hub->countLines(" records not written"), 1u) << hub->output();
    hub->signal(SIGINT);
    const kxtest::ProcessResult r = hub->wait(30s * kxtest::slowdown);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The recording ended at the restart holds whole records.
    DataLogger::RecordManager log(folder);
    DataLogger::IMURecord imu;
    std::uint64_t imuRecords = 0;
    while (log.nextImuRecord(imu))
        ++imuRecords;
    EXPECT_GT(imuRecords, 0u);
    EXPECT_EQ(log.readEnd(DataLogger::LogFile::imu), DataLogger::ReadEnd::clean);
}

} // namespace
