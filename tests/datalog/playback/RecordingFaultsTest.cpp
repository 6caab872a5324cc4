// Recordings that meet a disk that cannot take them: the real data logger
// on real files under a file-size limit on this process (RLIMIT_FSIZE, which
// makes a write past it fail with "File too large" for any user, as a full
// disk fails with "No space left on device") or with a file that cannot be
// created. Each recording is read back and replayed through the real
// pipeline (with the model and estimator doubles) and compared with what was
// pushed. The same for the start of a recording: a folder that cannot be
// made yet, copies that cannot be written, or are cut half-way. Then
// recordings cut inside a record, as a killed program or a copy cut short
// leaves them, and what their replay says.
#include "datalog/DataLogger.h"
#include "datalog/LogLayout.h"
#include "datalog/LogSession.h"
#include "datalog/RecordManager.h"
#include "datalog/playback/DataPlayback.h"

#include "config/ConfigStore.h"
#include "platform/Signals.h"
#include "support/ConsoleCapture.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/Sanitized.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "tools/OmbrixEncoder.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DataLogger::LogFile;

// A file-size limit on this process while it lives; SIGXFSZ, which a write
// past it raises as well, is ignored meanwhile so that the write fails with
// EFBIG instead. Only the logger writes files while one is in force.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previousAction = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = std::min(bytes, saved.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        lift();
        std::signal(SIGXFSZ, previousAction);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Space comes back.
    void lift() { setrlimit(RLIMIT_FSIZE, &saved); }

private:
    rlimit saved{};
    void (*previousAction)(int) = SIG_DFL;
};

constexpr rlim_t noLimit = RLIM_INFINITY;
constexpr std::size_t imagePixels = 640 * 480;
constexpr std::uint32_t imageRecordBytes = DataLogger::imageRecordFixedBytes + imagePixels;

// Record k of each kind, the same whenever it is built.
std::vector<std::uint8_t> imuPacket(std::uint32_t k)
{
    kxtools::OmbrixRawChannels channels;
    channels.deltaVelocity[2] = 1256;
    return kxtools::encodeOmbrixPacket(3, static_cast<std::uint8_t>(k), channels);
}

DataLogger::IMURecord imuRecord(std::uint32_t k)
{
    DataLogger::IMURecord r;
    r.tick = k;
    r.hostTimeUs = 1'000'000 + std::uint64_t{k} * 5'000;
    r.payload = imuPacket(k);
    r.length = DataLogger::imuRecordFixedBytes + static_cast<std::uint32_t>(r.payload.size());
    return r;
}

DataLogger::ImageRecord imageRecord(std::uint32_t k)
{
    DataLogger::ImageRecord r;
    r.tick = k * 10;
    r.hostTimeUs = 1'000'000 + std::uint64_t{k} * 50'000;
    r.exposureUs = 3000 + k;
    r.formatCode = 10;
    r.pixels.assign(imagePixels, static_cast<std::uint8_t>(k));
    r.length = imageRecordBytes;
    return r;
}

DataLogger::GPSRecord gpsRecord(std::uint32_t k)
{
    DataLogger::GPSRecord r;
    r.hostTimeUs = 1'000'000 + std::uint64_t{k} * 100'000;
    r.latitude = 47.0 + k;
    r.longitude = 8.0 - k;
    r.fixType = 1;
    r.valid = 1;
    return r;
}

const std::uint32_t imuRecordBytes = imuRecord(0).length;
// "imu.bin" header with the serials below: 14 bytes and the two texts.
constexpr std::uint32_t headerBytes = 14 + sizeof "KV0042" + sizeof "123456AB";

// Counts of records of each kind.
struct Counts {
    std::uint32_t imu = 0;
    std::uint32_t images = 0;
    std::uint32_t fixes = 0;
};

// Records numbered from 1 on, in order, across the pushes of one recording.
struct Pusher {
    void push(DataLogger::DataLogger& logger, const Counts& counts)
    {
        for (std::uint32_t i = 0; i < counts.imu; ++i)
            logger.push(imuRecord(++pushed.imu));
        for (std::uint32_t i = 0; i < counts.images; ++i)
            logger.push(imageRecord(++pushed.images));
        for (std::uint32_t i = 0; i < counts.fixes; ++i)
            logger.push(gpsRecord(++pushed.fixes));
    }
    Counts pushed;
};

// The numbers of the records a file must hold: those pushed before the
// fault less the last `lost` of them, and those pushed once space was back.
std::vector<std::uint32_t> kept(std::uint32_t before, std::uint32_t lost, std::uint32_t after)
{
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t k = 1; k <= before - lost; ++k)
        numbers.push_back(k);
    for (std::uint32_t k = before + 1; k <= before + after; ++k)
        numbers.push_back(k);
    return numbers;
}

// The text of the console lines of tracker 2, without their time stamps.
std::vector<std::string> trackerLines(const std::string& text)
{
    std::vector<std::string> lines;
    const std::string tag = "][S2] ";
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        if (const auto at = line.find(tag); at != std::string::npos)
            lines.push_back(line.substr(at + tag.size()));
    }
    return lines;
}

// The console holds exactly these lines of tracker 2, in any order; "@"
// stands for the folder.
void expectTrackerLines(const std::string& console, const std::vector<std::string>& lines, const fs::path& folder)
{
    std::vector<std::string> expected;
    for (std::string line : lines) {
        for (std::size_t at; (at = line.find('@')) != std::string::npos;)
            line.replace(at, 1, folder.string());
        expected.push_back(line);
    }
    std::vector<std::string> said = trackerLines(console);
    std::sort(expected.begin(), expected.end());
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, expected) << console;
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A working directory (the current one while a test runs) with a
// "kxHub.info" for a replay in mode 3 without streams, the model and
// estimator doubles, and a unique shared-memory block.
class RecordingFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousDir = fs::current_path();
        fs::current_path(work.path());
        stopRequested = false;
        work.write("kxHub.info", "Version 2.08\n"
                                 "General\n{\n  numSensors 1\n  Master\n  {\n    trkMode 3\n    logData 0\n  }\n}\n"
                                 "Communication\n{\n  Master\n  {\n    tcpPort 0\n    inputPort 0\n"
                                 "    udpMeta \"\"\n    udpCore \"\"\n    udpNft \"\"\n    udpImg \"\"\n"
                                 "    imgTx 0\n    serialPort auto\n  }\n}\n");
        ASSERT_TRUE(ConfigStore::instance().load(work.path())) << ConfigStore::instance().lastMessage();
    }
    void TearDown() override { fs::current_path(previousDir); }

    // A recording folder that a replay can open.
    fs::path recordingFolder(const std::string& name)
    {
        const fs::path folder = work.path() / name;
        fs::create_directories(folder);
        std::ofstream(folder / "SensorCal.xml") << kxtools::builtInSensorCal();
        return folder;
    }

    struct Replay {
        bool replayed = false;
        std::string out;
        std::vector<std::uint32_t> imuTicks; // as the estimator got them
        std::uint64_t images = 0;
        std::uint64_t fixes = 0;
    };

    Replay replay(const fs::path& folder)
    {
        Replay r;
        const std::size_t callsBefore = vins.script->imuCalls().size();
        DataLogger::DataPlayback playback(folder.string(), shm.mappingName());
        ::testing::internal::CaptureStdout();
        r.replayed = playback.play(std::numeric_limits<float>::infinity(), nullptr, nullptr, &r.images, &r.fixes);
        r.out = ::testing::internal::GetCapturedStdout();
        const auto calls = vins.script->imuCalls();
        for (std::size_t i = callsBefore; i < calls.size(); ++i)
            r.imuTicks.push_back(calls[i].counter);
        return r;
    }

    kxtest::TempWorkDir work{"kx-recording-faults"};
    fs::path previousDir;
    kxtest::SharedImageNames shm;
    ScopedFakeModels models;
    ScopedFakeVins vins;
};

struct FaultCase {
    const char* name;
    bool imuFileIsAFolder; // "imu.bin" cannot be created
    rlim_t sizeLimit;      // bytes a file may hold while the recording runs
    Counts pushed;         // under the fault
    Counts lost;           // the last ones of them
    Counts afterSpaceBack; // pushed once the limit is lifted and a folder in the way of
                           // "imu.bin" removed; none: the recording ends under the fault
    std::vector<std::string> lines; // of the logger, in any order; "@" stands for the folder
};

// Each fault gives its lines once per run of failures, the counts said equal
// what the files lack, every file ends on a whole record holding every
// record not lost in the order pushed, and the replay takes all of them.
TEST_F(RecordingFaults, EachFileStaysWholeSaysWhatItLacksAndReplays)
{
    const std::vector<FaultCase> cases = {
        {"cannot create imu.bin", true, noLimit, {50, 3, 5}, {50, 0, 0}, {},
         {"Failed to create @/imu.bin: Is a directory", "Recording @: 50 IMU, 0 image and 0 GPS records not written"}},
        {"full from the start", false, 0, {50, 3, 5}, {50, 3, 5}, {},
         {"Failed to write @/imu.bin: File too large", "Failed to write @/img.bin: File too large",
          "Failed to write @/gps.bin: File too large", "Recording @: 50 IMU, 3 image and 5 GPS records not written"}},
        {"full in the middle of an image record", false, imageRecordBytes + imageRecordBytes / 2, {50, 3, 5},
         {0, 2, 0}, {},
         {"Failed to write @/img.bin: File too large", "Recording @: 0 IMU, 2 image and 0 GPS records not written"}},
        {"full, then space back", false, headerBytes + 10 * imuRecordBytes, {20, 0, 0}, {10, 0, 0}, {10, 2, 3},
         {"Failed to write @/imu.bin: File too large", "Writing @/imu.bin again: 10 records were not written",
          "Recording @: 10 IMU, 0 image and 0 GPS records not written"}},
        // The header of "imu.bin" comes before its first record written.
        {"full from the start, then space back", false, 0, {5, 1, 2}, {5, 1, 2}, {5, 1, 2},
         {"Failed to write @/imu.bin: File too large", "Failed to write @/img.bin: File too large",
          "Failed to write @/gps.bin: File too large", "Writing @/imu.bin again: 5 records were not written",
          "Writing @/img.bin again: 1 records were not written", "Writing @/gps.bin again: 2 records were not written",
          "Recording @: 5 IMU, 1 image and 2 GPS records not written"}},
        {"cannot create imu.bin, then can", true, noLimit, {5, 1, 2}, {5, 0, 0}, {5, 1, 2},
         {"Failed to create @/imu.bin: Is a directory", "Writing @/imu.bin again: 5 records were not written",
          "Recording @: 5 IMU, 0 image and 0 GPS records not written"}},
    };
    int n = 0;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = recordingFolder("rec" + std::to_string(++n));
        if (c.imuFileIsAFolder)
            fs::create_directory(folder / "imu.bin");

        Pusher pusher;
        std::string console;
        bool lostInTime = true;
        {
            kxtest::ConsoleCapture capture;
            {
                FileSizeLimit limit(c.sizeLimit);
                DataLogger::DataLogger logger(1, folder.string(), "KV0042", "123456AB", 0.005f);
                pusher.push(logger, c.pushed);
                if (c.afterSpaceBack.imu + c.afterSpaceBack.images + c.afterSpaceBack.fixes != 0) {
                    // Space comes back once the writer has given up on the records it lost.
                    const auto deadline = std::chrono::steady_clock::now() + 30s * kxtest::slowdown;
                    while (logger.recordsNotWritten(LogFile::imu) < c.lost.imu ||
                           logger.recordsNotWritten(LogFile::image) < c.lost.images ||
                           logger.recordsNotWritten(LogFile::gps) < c.lost.fixes) {
                        if (std::chrono::steady_clock::now() > deadline) {
                            lostInTime = false;
                            break;
                        }
                        std::this_thread::sleep_for(1ms);
                    }
                    limit.lift();
                    if (c.imuFileIsAFolder)
                        fs::remove(folder / "imu.bin");
                    pusher.push(logger, c.afterSpaceBack);
                }
            } // the logger ends before the limit does
            capture.settle();
            console = capture.text();
        }
        ASSERT_TRUE(lostInTime) << console;

        // The lines: each once, with the folder's path.
        expectTrackerLines(console, c.lines, folder);

        // Every file ends on a whole record (or holds nothing at all).
        if (fs::is_regular_file(folder / "imu.bin")) {
            const logtest::Bytes imuBytes = logtest::readFile(folder / "imu.bin");
            if (!imuBytes.empty()) {
                EXPECT_NO_THROW(logtest::splitRecords(imuBytes, logtest::parseHeader(imuBytes).size));
            }
        }
        EXPECT_NO_THROW(logtest::splitRecords(logtest::readFile(folder / "img.bin")));
        EXPECT_NO_THROW(logtest::splitRecords(logtest::readFile(folder / "gps.bin")));

        // Each holds every record not lost, whole and in order: what the
        // files lack is what was said.
        const auto imuKept = kept(c.pushed.imu, c.lost.imu, c.afterSpaceBack.imu);
        const auto imagesKept = kept(c.pushed.images, c.lost.images, c.afterSpaceBack.images);
        const auto fixesKept = kept(c.pushed.fixes, c.lost.fixes, c.afterSpaceBack.fixes);
        {
            DataLogger::RecordManager log(folder.string());
            DataLogger::IMURecord imu;
            for (const std::uint32_t k : imuKept) {
                ASSERT_TRUE(log.nextImuRecord(imu)) << k;
                EXPECT_EQ(imu.tick, k);
                EXPECT_EQ(imu.hostTimeUs, imuRecord(k).hostTimeUs);
                EXPECT_EQ(imu.payload, imuPacket(k));
            }
            EXPECT_FALSE(log.nextImuRecord(imu));
            DataLogger::ImageRecord image;
            for (const std::uint32_t k : imagesKept) {
                ASSERT_TRUE(log.nextImageRecord(image)) << k;
                EXPECT_EQ(image.tick, k * 10);
                EXPECT_EQ(image.pixels, imageRecord(k).pixels);
            }
            EXPECT_FALSE(log.nextImageRecord(image));
            DataLogger::GPSRecord fix;
            for (const std::uint32_t k : fixesKept) {
                ASSERT_TRUE(log.nextGpsRecord(fix)) << k;
                EXPECT_EQ(fix.latitude, 47.0 + k);
            }
            EXPECT_FALSE(log.nextGpsRecord(fix));
            for (const LogFile file : {LogFile::image, LogFile::gps})
                EXPECT_EQ(log.readEnd(file), DataLogger::ReadEnd::clean) << DataLogger::RecordManager::fileName(file);
        }

        // The replay takes every record written; lost samples are a gap.
        const Replay r = replay(folder);
        if (imuKept.empty()) {
            EXPECT_FALSE(r.replayed);
            EXPECT_EQ(r.out, "No IMU records available.\n");
            continue;
        }
        EXPECT_TRUE(r.replayed);
        EXPECT_EQ(r.imuTicks, imuKept);
        EXPECT_EQ(r.images, imagesKept.size());
        EXPECT_EQ(r.fixes, fixesKept.size());
        EXPECT_EQ(r.out.find("record"), std::string::npos) << r.out; // nothing bad, cut or damaged
    }
}

struct StartCase {
    const char* name;
    bool logsIsAFile;  // "logs" is a regular file: the folder cannot be made ("Not a directory")
    rlim_t sizeLimit;  // bytes a file may hold at the start
    Counts lost;       // of the records pushed at the start
    bool roomAgain;    // then the file goes and the limit is lifted, and more records come
    std::vector<std::string> lines; // "@" stands for the folder
};

// The start of a recording through the real session and logger: each fault
// is said once, with the full paths; no copy is ever seen cut; once there is
// room the copies are written, byte-equal to the files as they were at the
// start, before the recording ends; the counts said equal what the files
// lack, and the recording replays.
TEST_F(RecordingFaults, StartUpFaultsLeaveARecordingWholeOnceThereIsRoom)
{
    const std::string sensorCal = kxtools::builtInSensorCal();
    // A table as long as a real one, so that a small limit cuts its copy.
    std::string table;
    for (int id = 1; table.size() < 4500; ++id)
        table += "# fiducial " + std::to_string(id) + "\n" + std::to_string(id) + " 0.33187 0.49017 -0.001\n";
    const std::map<std::string, std::string> sources = {
        {"SensorCal.xml", sensorCal},
        {"environmentPSEs.cfg", table},
        {"kxHub.info", kxtest::readText(work.path() / "kxHub.info")},
        {"filter.info", "Common\n{\n  doVECalibration 1\n}\n"},
    };
    const Counts pushed{50, 3, 5};
    const Counts after{10, 2, 3};
    const rlim_t halfWay = 2000;
    ASSERT_LT(halfWay, table.size());
    ASSERT_GT(halfWay, sensorCal.size());
    const std::uint32_t imuThatFit = static_cast<std::uint32_t>((halfWay - headerBytes) / imuRecordBytes);
    ASSERT_LT(imuThatFit, pushed.imu);
    const std::string allNotCopied = "SensorCal.xml, environmentPSEs.cfg, kxHub.info and filter.info not copied";

    const std::vector<StartCase> cases = {
        {"the folder cannot be made", true, noLimit, pushed, true,
         {"Failed to create @: Not a directory", "Writing @/imu.bin again: 50 records were not written",
          "Writing @/img.bin again: 3 records were not written", "Writing @/gps.bin again: 5 records were not written",
          "Recording @: 50 IMU, 3 image and 5 GPS records not written"}},
        {"the folder can, its copies cannot", false, 0, pushed, true,
         {"Failed to copy @/SensorCal.xml: File too large", "Failed to copy @/environmentPSEs.cfg: File too large",
          "Failed to copy @/kxHub.info: File too large", "Failed to copy @/filter.info: File too large",
          "Failed to write @/imu.bin: File too large", "Failed to write @/img.bin: File too large",
          "Failed to write @/gps.bin: File too large", "Writing @/imu.bin again: 50 records were not written",
          "Writing @/img.bin again: 3 records were not written", "Writing @/gps.bin again: 5 records were not written",
          "Recording @: 50 IMU, 3 image and 5 GPS records not written"}},
        {"a copy fails half-way", false, halfWay, {pushed.imu - imuThatFit, 3, 0}, true,
         {"Failed to copy @/environmentPSEs.cfg: File too large",
          "Failed to write @/imu.bin: File too large", "Failed to write @/img.bin: File too large",
          "Writing @/imu.bin again: " + std::to_string(pushed.imu - imuThatFit) + " records were not written",
          "Writing @/img.bin again: 3 records were not written",
          "Recording @: " + std::to_string(pushed.imu - imuThatFit) + " IMU, 3 image and 0 GPS records not written"}},
        // No room until the end: the end line names what is missing.
        {"the folder never can be made", true, noLimit, pushed, false,
         {"Failed to create @: Not a directory",
          "Recording @: 50 IMU, 3 image and 5 GPS records not written; " + allNotCopied}},
        {"the copies never can be written", false, 0, pushed, false,
         {"Failed to copy @/SensorCal.xml: File too large", "Failed to copy @/environmentPSEs.cfg: File too large",
          "Failed to copy @/kxHub.info: File too large", "Failed to copy @/filter.info: File too large",
          "Failed to write @/imu.bin: File too large", "Failed to write @/img.bin: File too large",
          "Failed to write @/gps.bin: File too large",
          "Recording @: 50 IMU, 3 image and 5 GPS records not written; " + allNotCopied}},
    };
    int n = 0;
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dataFolder = work.path() / ("S" + std::to_string(++n));
        fs::create_directories(dataFolder);
        for (const char* name : {"SensorCal.xml", "environmentPSEs.cfg"})
            std::ofstream(dataFolder / name, std::ios::binary) << sources.at(name);
        std::ofstream(work.path() / "filter.info", std::ios::binary) << sources.at("filter.info");
        fs::remove_all(work.path() / "logs");
        if (c.logsIsAFile)
            std::ofstream(work.path() / "logs") << "in the way of the folder";

        DataLogger::LogSessionRequest request;
        request.sensorIndex = 1;
        request.dataFolder = dataFolder;
        request.workingDir = work.path();
        request.cameraSerial = "KV0042";
        request.imuSerial = "123456AB";
        request.imuPeriodS = 0.005;
        request.startTime = 1552554300;
        const fs::path folder = work.path() / "logs" / "KV0042" / DataLogger::recordingFolderName(request.startTime);

        // Whatever a reader finds under a copy's name is the whole copy.
        std::set<std::string> seenCut;
        std::jthread watcher([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                for (const auto& [name, bytes] : sources) {
                    std::error_code ec;
                    if (!fs::is_regular_file(folder / name, ec))
                        continue;
                    if (kxtest::readText(folder / name) != bytes)
                        seenCut.insert(name);
                }
                std::this_thread::sleep_for(1ms);
            }
        });

        Pusher pusher;
        std::string console;
        bool lostInTime = true, roomInTime = true;
        {
            kxtest::ConsoleCapture capture;
            {
                FileSizeLimit limit(c.sizeLimit);
                std::unique_ptr<DataLogger::DataLogger> logger = DataLogger::createLogSession(request);
                ASSERT_TRUE(logger) << capture.text();
                pusher.push(*logger, pushed);
                const auto deadline = std::chrono::steady_clock::now() + 30s * kxtest::slowdown;
                while (logger->recordsNotWritten(LogFile::imu) < c.lost.imu ||
                       logger->recordsNotWritten(LogFile::image) < c.lost.images ||
                       logger->recordsNotWritten(LogFile::gps) < c.lost.fixes) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        lostInTime = false;
                        break;
                    }
                    std::this_thread::sleep_for(1ms);
                }
                if (c.roomAgain) {
                    limit.lift();
                    if (c.logsIsAFile)
                        fs::remove(work.path() / "logs");
                    // The folder and its copies come while the recording goes on.
                    const auto roomDeadline = std::chrono::steady_clock::now() + 30s * kxtest::slowdown;
                    const auto copied = [&] {
                        for (const auto& entry : sources)
                            if (!fs::exists(folder / entry.first))
                                return false;
                        return true;
                    };
                    while (!copied() && (roomInTime = std::chrono::steady_clock::now() < roomDeadline))
                        std::this_thread::sleep_for(1ms);
                    pusher.push(*logger, after);
                }
            } // the logger ends before the limit does
            capture.settle();
            console = capture.text();
        }
        watcher.request_stop();
        watcher.join();
        ASSERT_TRUE(lostInTime) << console;
        EXPECT_TRUE(roomInTime) << console;
        EXPECT_TRUE(seenCut.empty()) << *seenCut.begin();

        expectTrackerLines(console, c.lines, folder);

        if (!c.roomAgain) {
            if (c.logsIsAFile) {
                EXPECT_FALSE(fs::exists(folder));
            } else {
                // Nothing cut, nothing left half-written.
                EXPECT_EQ(namesIn(folder), (std::set<std::string>{"imu.bin", "img.bin", "gps.bin"}));
            }
            continue;
        }

        // The copies, whole, and nothing else beside the log files.
        std::set<std::string> names = {"imu.bin", "img.bin", "gps.bin"};
        for (const auto& [name, bytes] : sources) {
            names.insert(name);
            EXPECT_EQ(kxtest::readText(folder / name), bytes) << name;
        }
        EXPECT_EQ(namesIn(folder), names);

        // The files hold what was not said lost, and replay.
        const auto imuKept = kept(pushed.imu, c.lost.imu, after.imu);
        const auto imagesKept = kept(pushed.images, c.lost.images, after.images);
        const auto fixesKept = kept(pushed.fixes, c.lost.fixes, after.fixes);
        {
            DataLogger::RecordManager log(folder.string());
            EXPECT_EQ(log.headerCameraSerial, std::string("KV0042", sizeof "KV0042"));
            DataLogger::IMURecord imu;
            for (const std::uint32_t k : imuKept) {
                ASSERT_TRUE(log.nextImuRecord(imu)) << k;
                EXPECT_EQ(imu.tick, k);
            }
            EXPECT_FALSE(log.nextImuRecord(imu));
            EXPECT_EQ(log.readEnd(LogFile::imu), DataLogger::ReadEnd::clean);
        }
        const Replay r = replay(folder);
        EXPECT_TRUE(r.replayed) << r.out;
        EXPECT_EQ(r.imuTicks, imuKept);
        EXPECT_EQ(r.images, imagesKept.size());
        EXPECT_EQ(r.fixes, fixesKept.size());
        EXPECT_EQ(r.out.find("record"), std::string::npos) << r.out;
        fs::remove_all(work.path() / "logs");
    }
}

struct CutCase {
    const char* name;
    LogFile file;
    std::uint32_t cutFromRecord; // 1-based; the file loses its bytes from inside it on
    bool damage;                 // instead of cutting, that record's kind byte is spoiled
    std::uint32_t imuReplayed;
    std::uint32_t imagesReplayed;
    const char* line;
};

// A file cut inside a record (or holding a damaged one) is replayed up to
// its last whole record, and the replay says once where it ended.
TEST_F(RecordingFaults, ReplayOfAFileCutInsideARecordSaysSo)
{
    constexpr std::uint32_t imuRecords = 30, imageRecords = 3;
    const CutCase cases[] = {
        {"imu.bin cut", LogFile::imu, 30, false, 29, 3, "rec/imu.bin ends in a cut record after 29 whole records"},
        {"imu.bin cut in its first record", LogFile::imu, 1, false, 0, 0,
         "rec/imu.bin ends in a cut record after 0 whole records"},
        {"img.bin cut", LogFile::image, 3, false, 30, 2, "rec/img.bin ends in a cut record after 2 whole records"},
        {"img.bin damaged", LogFile::image, 2, true, 30, 1,
         "rec/img.bin has a damaged record after 1 whole records; the rest is not replayed"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = recordingFolder("rec");
        {
            DataLogger::RecordManager log(folder.string(), "KV0042", "123456AB", 0.005f);
            for (std::uint32_t k = 1; k <= imuRecords; ++k)
                ASSERT_TRUE(log.appendImuRecord(imuRecord(k)));
            for (std::uint32_t k = 1; k <= imageRecords; ++k)
                ASSERT_TRUE(log.appendImageRecord(imageRecord(k)));
        }
        const fs::path file = folder / DataLogger::RecordManager::fileName(c.file);
        const std::uint64_t start = c.file == LogFile::imu ? headerBytes + (c.cutFromRecord - 1) * imuRecordBytes
                                                           : (c.cutFromRecord - 1) * std::uint64_t{imageRecordBytes};
        if (c.damage) {
            std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).seekp(start).put(7);
        } else {
            // A few bytes into the record's variable part: the fixed part says more than is there.
            fs::resize_file(file, start + 30);
        }

        const Replay r = replay(folder);
        EXPECT_EQ(occurrences(r.out, std::string(c.line) + "\n"), 1u) << r.out;
        EXPECT_EQ(occurrences(r.out, " whole records"), 1u) << r.out;
        std::vector<std::uint32_t> ticks;
        for (std::uint32_t k = 1; k <= c.imuReplayed; ++k)
            ticks.push_back(k);
        EXPECT_EQ(r.imuTicks, ticks);
        EXPECT_EQ(r.images, c.imagesReplayed);
        if (c.imuReplayed == 0) {
            EXPECT_EQ(r.out, "No IMU records available.\n" + std::string(c.line) + "\n");
        }
        fs::remove_all(folder);
    }
}

} // namespace
