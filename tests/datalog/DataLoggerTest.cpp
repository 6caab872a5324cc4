/*
 * Records into scratch folders and reads the files back, checking what a recording holds, what it
 * prints and how it behaves when copies fail or the disk is slow. The LogSession tests build a
 * Workspace, pass its request to createLogSession and look at the folder the logger reports; most
 * DataLogger tests construct the logger directly on a folder. Records go in through push() and
 * come back through RecordManager. Destroying the logger finishes the files and prints the end
 * line, so tests that need complete files or that line end the logger's scope, or reset it, before
 * they look.
 */
#include "datalog/LogSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "datalog/LogLayout.h"
#include "datalog/ScratchDir.h"
#include "support/FileSyncLog.h"
#include "support/Sanitized.h"
#include "support/SlowDisk.h"

using namespace DataLogger;
namespace fs = std::filesystem;
using Kind = kxtest::FileSyncLog::Kind;
using namespace std::chrono_literals;

namespace {

// Taken from the source tree, so the tests need that tree to be present when they run, not just
// when they are built.
const fs::path fixture = fs::path(KX_SOURCE_DIR) / "tests/data/SensorCal.xml";

void writeText(const fs::path& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // session tries to copy it.
    std::ofstream(path, std::ios::binary) << text;
}

// A working directory with its configuration files and a tracker data folder.
struct Workspace {
    // The data folder holds the files of both device types at once, so the contents of a recording
    // show which ones the session chose.
    Workspace()
    {
        fs::create_directories(dataFolder);
        writeText(dir.path / "kxHub.info", "Version 2.08\n");
        writeText(dir.path / "filter.info", "Common { doVECalibration 1 }\n");
        fs::copy_file(fixture, dataFolder / "SensorCal.xml");
        writeText(dataFolder / "environmentPSEs.cfg", "# constellation\n");
        writeText(dataFolder / "Fisheye_calib.xml", "<opencv_storage/>");
        writeText(dataFolder / "devicePSEs.cfg", "# device\n");
    }
    // The fixed start time lets a test predict the folder name with recordingFolderName. Two
    // requests made with it for the same serial in one workspace ask for the same folder.
    LogSessionRequest request(const std::string& serial, std::time_t start = 1552554300) const
    {
        LogSessionRequest r;
        r.sensorIndex = 0;
        r.deviceType = 2;
        r.dataFolder = dataFolder;
        r.workingDir = dir.path;
        r.cameraSerial = serial;
        r.imuSerial = "123456AB";
        r.imuPeriodS = 0.001;
        r.startTime = start;
        return r;
    }
    // Has to stay above dataFolder, whose initialiser reads dir.path: members are initialised in
    // the order they are declared.
    logtest::ScratchDir dir;
    fs::path dataFolder = dir.path / "S1";
};

// Directory iteration has no set order, so the names go into a set, which can be compared directly
// with the expected one.
std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The payload starts with the producer and then the low three bytes of the sequence, lowest first:
// producer 2 with sequence 3000 gives 2, 184, 11, 0. The tick keeps the whole sequence, so a
// reader can check both where a record came from and its place in the order.
IMURecord imuRecord(std::uint8_t producer, std::uint32_t sequence)
{
    IMURecord r;
    r.tick = sequence;
    r.hostTimeUs = sequence;
    r.payload = {producer, static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
                 static_cast<std::uint8_t>(sequence >> 16)};
    r.length = 25;
    return r;
}

} // namespace

// The name depends on the local time zone, so the zone is set to UTC and tzset makes the C library
// take it up. The setting stays in the process for tests that run later.
TEST(LogSession, FolderNameIsLocalTwelveHourTime)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(recordingFolderName(1552554300), "2019-03-14_09.05.00AM");
    // Twelve hours on, the digits are the same and the suffix alone tells the two folders apart.
    EXPECT_EQ(recordingFolderName(1552554300 + 12 * 3600), "2019-03-14_09.05.00PM");
    EXPECT_EQ(recordingFolderName(1552521600), "2019-03-14_12.00.00AM"); // midnight
}

TEST(LogSession, RecordingFolderHoldsTheFilesInForce)
{
    struct Case {
        int deviceType;
        bool withEnvironment;
        std::set<std::string> expected;
    };
    // These five are expected for both device types; with() adds to a copy, so the base set is the
    // same for each case.
    const std::set<std::string> logs = {"imu.bin", "img.bin", "gps.bin", "kxHub.info", "filter.info"};
    auto with = [&](std::initializer_list<std::string> more) {
        std::set<std::string> s = logs;
        s.insert(more);
        return s;
    };
    // Type 2 takes "SensorCal.xml", type 1 takes the fisheye calibration and the device file
    // instead, and both take the environment file when there is one.
    const Case cases[] = {
        {2, true, with({"SensorCal.xml", "environmentPSEs.cfg"})},
        {1, true, with({"Fisheye_calib.xml", "devicePSEs.cfg", "environmentPSEs.cfg"})},
        {2, false, with({"SensorCal.xml"})}, // a missing source is skipped silently
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceType);
        Workspace ws;
        if (!c.withEnvironment)
            fs::remove(ws.dataFolder / "environmentPSEs.cfg");
        LogSessionRequest request = ws.request("KV0042");
        request.deviceType = c.deviceType;
        // The folder name now depends on the clock, so the checks below look at its parent and its
        // contents, not at the name itself.
        request.startTime = 0; // now
        testing::internal::CaptureStdout();
        std::unique_ptr<DataLogger::DataLogger> logger = createLogSession(request);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(logger);

        const fs::path folder = logger->folder();
        EXPECT_EQ(folder.parent_path(), ws.dir.path / "logs" / "KV0042");
        // Checked while the logger is still alive: the log files and the copies have to be in
        // place when createLogSession returns. An exact match also catches a temporary ".part"
        // file left behind.
        EXPECT_EQ(namesIn(folder), c.expected);
        EXPECT_EQ(logtest::readFile(folder / "kxHub.info"), logtest::readFile(ws.dir.path / "kxHub.info"));
        if (c.deviceType == 2) {
            EXPECT_EQ(logtest::readFile(folder / "SensorCal.xml"), logtest::readFile(fixture));
        }
        // Read during the recording too, so the header must have reached the file before the first
        // record is pushed.
        const logtest::Header header = logtest::parseHeader(logtest::readFile(folder / "imu.bin"));
        EXPECT_EQ(header.camera, "KV0042");
        EXPECT_EQ(header.imu, "123456AB");
        EXPECT_EQ(header.period, 0.001f);
    }
}

TEST(LogSession, LogsFolderThatCannotBeCreatedIsSaidOnceAndTheRecordingStartsAllTheSame)
{
    Workspace ws;
    // A plain file with this name makes the creation of anything below it fail with "Not a
    // directory", whatever rights the test runs with.
    writeText(ws.dir.path / "logs", "a file where the folder should be");
    testing::internal::CaptureStdout();
    {
        auto logger = createLogSession(ws.request("KV0042"));
        EXPECT_TRUE(logger);
        // Tried again meanwhile, and failing again, without another line.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Collected after the logger is gone, because the end line that names the missing copies is
    // printed when it is destroyed.
    const std::string out = testing::internal::GetCapturedStdout();
    const fs::path folder = ws.dir.path / "logs" / "KV0042" / recordingFolderName(1552554300);
    // The first and last occurrence being the same means the text is there at most once; the next
    // check, for the full line, shows that it is there at all.
    EXPECT_EQ(out.find("Failed to create"), out.rfind("Failed to create")) << out;
    EXPECT_NE(out.find("[S1] Failed to create " + folder.string() + ": Not a directory\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[S1] Recording " + folder.string() +
                       ": SensorCal.xml, environmentPSEs.cfg, kxHub.info and filter.info not copied\n"),
              std::string::npos)
        << out;
}

TEST(LogSession, SourcesThatCannotBeReadAreSaidAndTheRecordingGoesOn)
{
    struct Case {
        std::vector<fs::path> unreadable; // of the workspace: folders where the files should be
        std::string missing;              // as the end line names them
    };
    const Case cases[] = {
        {{"filter.info"}, "filter.info"},
        // Nothing else to copy: each is still said.
        {{"S1/SensorCal.xml", "S1/environmentPSEs.cfg", "kxHub.info", "filter.info"},
         "SensorCal.xml, environmentPSEs.cfg, kxHub.info and filter.info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        Workspace ws;
        // A folder under the file's name exists but cannot be read as a file. Simply removing the
        // file would test something else, as a missing source is skipped without a message.
        for (const fs::path& relative : c.unreadable) {
            fs::remove(ws.dir.path / relative);
            fs::create_directory(ws.dir.path / relative);
        }
        testing::internal::CaptureStdout();
        std::string folder;
        {
            auto logger = createLogSession(ws.request("KV0042"));
            ASSERT_TRUE(logger);
            folder = logger->folder();
            // Gives the recording something to keep, so that the read at the end of the loop shows
            // that failed copies did not stop the logging.
            logger->push(imuRecord(1, 1));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // The line names the source, where the user has to look.
        for (const fs::path& relative : c.unreadable)
            EXPECT_NE(out.find("[S1] Failed to copy " + (ws.dir.path / relative).string() + ": Is a directory\n"),
                      std::string::npos)
                << out;
        // Unlike the failure lines, which give the full path of the source, the end line lists
        // bare names, joined with commas and a final "and".
        EXPECT_NE(out.find("[S1] Recording " + folder + ": " + c.missing + " not copied\n"), std::string::npos) << out;
        RecordManager reader(folder);
        IMURecord r;
        EXPECT_TRUE(reader.nextImuRecord(r));
    }
}

// Each copy is on the disk under its temporary name before it is renamed
// into place, and the folder after the renames, when the recording starts:
// after a power cut a copy is whole or absent.
TEST(LogSession, CopiesAreFlushedBeforeTheirRenamesAndTheFolderAfter)
{
    Workspace ws;
    // Created before the session so that it sees the flushes and renames made while
    // createLogSession runs.
    kxtest::FileSyncLog log;
    auto logger = createLogSession(ws.request("KV0042"));
    ASSERT_TRUE(logger);
    const std::string folder = logger->folder();
    // Flushes are looked up by the canonical path and renames by the path as the logger reports
    // it; the two differ when the scratch folder is reached through a symbolic link.
    const std::string canonicalFolder = fs::canonical(folder).string();
    const auto events = log.events();

    // Ends up as the position of the latest of the four renames, whatever order the copies were
    // made in.
    long lastRename = -1;
    for (const char* name : {"SensorCal.xml", "environmentPSEs.cfg", "kxHub.info", "filter.info"}) {
        SCOPED_TRACE(name);
        const long flushed = kxtest::FileSyncLog::find(events, Kind::fsync, canonicalFolder + "/" + name + ".part");
        const long renamed = kxtest::FileSyncLog::find(events, Kind::rename, folder + "/" + name + ".part");
        ASSERT_GE(flushed, 0);
        // Stricter than it looks: flushed is at least 0 here, so a rename that was not found, with
        // its negative position, fails as well.
        ASSERT_GT(renamed, flushed);
        EXPECT_EQ(events[static_cast<std::size_t>(renamed)].to, folder + "/" + name);
        lastRename = std::max(lastRename, renamed);
    }
    // The search starts at the last rename. A flush of the folder before that would not cover the
    // final name and does not count.
    EXPECT_GE(kxtest::FileSyncLog::find(events, Kind::fsync, canonicalFolder, static_cast<std::size_t>(lastRename)),
              0);
}

// The fetched calibration, which the tracker's data folder could not take
// (a file in the folder's place), is the recording's copy all the same.
TEST(LogSession, AKnownCalibrationIsCopiedFromMemory)
{
    Workspace ws;
    // With a file in the folder's place, none of the sources below it can be opened, so a
    // calibration in the recording can only have come from the request.
    fs::remove_all(ws.dataFolder);
    writeText(ws.dataFolder, "not a folder");
    LogSessionRequest request = ws.request("KV0042");
    request.knownContents = {{"SensorCal.xml", "<f/>"}};
    testing::internal::CaptureStdout();
    std::string folder;
    {
        auto logger = createLogSession(request);
        ASSERT_TRUE(logger);
        folder = logger->folder();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(logtest::readFile(fs::path(folder) / "SensorCal.xml"), logtest::Bytes({'<', 'f', '/', '>'}));
    // "environmentPSEs.cfg" has no known contents and its path leads through a plain file; it is
    // left out, and the empty output above shows that this counts as missing, not as a failure.
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"imu.bin", "img.bin", "gps.bin", "SensorCal.xml", "kxHub.info",
                                                     "filter.info"}));
}

TEST(LogSession, SerialBecomesOneFolderInsideLogs)
{
    // Separators and control characters each become one underscore. Dots are replaced in the names
    // that use ".." but kept in "v1.2": "../../etc" turns into six underscores and "etc", which is
    // a single name and cannot climb out of "logs".
    const std::pair<std::string, std::string> names[] = {
        {"KV0042", "KV0042"}, {"a/b", "a_b"}, {"a\\b", "a_b"}, {"x\ny\x7f", "x_y_"},
        {"..", "__"}, {"../../etc", "______etc"}, {"v1.2", "v1.2"}, {"", ""},
    };
    for (const auto& [serial, folder] : names)
        EXPECT_EQ(serialFolderName(serial), folder) << serial;

    for (const std::string serial : {"../../escape", ""}) {
        SCOPED_TRACE(serial);
        Workspace ws;
        auto logger = createLogSession(ws.request(serial));
        ASSERT_TRUE(logger);
        const fs::path folder = fs::canonical(logger->folder());
        // An empty serial adds no level of its own, so the recording's folder then lies directly
        // in "logs".
        const fs::path expectedParent = serial.empty() ? ws.dir.path / "logs" : ws.dir.path / "logs" / "______escape";
        EXPECT_EQ(folder.parent_path(), fs::canonical(expectedParent));
        // Compares the whole workspace, so a folder created beside "logs" instead of inside it
        // would show up here.
        EXPECT_EQ(namesIn(ws.dir.path), (std::set<std::string>{"S1", "kxHub.info", "filter.info", "logs"}));
    }
}

TEST(LogSession, TwoRecordingsInOneSecondKeepBothFiles)
{
    Workspace ws;
    auto first = createLogSession(ws.request("KV0042"));
    ASSERT_TRUE(first);
    first->push(imuRecord(1, 1));
    // The first logger is still open, with the same serial and start time, so the second has to
    // find another name instead of opening the same files.
    auto second = createLogSession(ws.request("KV0042"));
    ASSERT_TRUE(second);
    second->push(imuRecord(2, 2));
    auto third = createLogSession(ws.request("KV0042"));
    ASSERT_TRUE(third);
    // The names are copied out first, since the loggers are destroyed before the files are read.
    const std::string firstFolder = first->folder(), secondFolder = second->folder(), thirdFolder = third->folder();
    first.reset();
    second.reset();
    third.reset();

    const fs::path base = ws.dir.path / "logs" / "KV0042" / recordingFolderName(1552554300);
    EXPECT_EQ(fs::path(firstFolder), base);
    EXPECT_EQ(fs::path(secondFolder), fs::path(base.string() + "_2"));
    EXPECT_EQ(fs::path(thirdFolder), fs::path(base.string() + "_3"));
    // The third recording received no records, so its folder name is all there is to check. For
    // the other two, the producer number shows that each record went to its own folder.
    for (const auto& [folder, producer] : {std::pair{firstFolder, 1}, std::pair{secondFolder, 2}}) {
        RecordManager reader(folder);
        IMURecord r;
        ASSERT_TRUE(reader.nextImuRecord(r));
        EXPECT_EQ(r.payload[0], producer);
        EXPECT_FALSE(reader.nextImuRecord(r));
    }
}

TEST(DataLogger, RecordsFromSeveralThreadsLandInOrderToTheLast)
{
    logtest::ScratchDir dir;
    constexpr int producers = 4;
    constexpr std::uint32_t perProducer = 3000;
    constexpr std::uint32_t images = 40;
    constexpr std::uint32_t fixes = 200;
    {
        DataLogger::DataLogger logger(0, dir.str(), "KV0042", "123456AB", 0.001f);
        std::vector<std::thread> threads;
        // p is captured by value: the loop changes it while the threads already started are still
        // running.
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&logger, p] {
                for (std::uint32_t k = 0; k < perProducer; ++k)
                    logger.push(imuRecord(static_cast<std::uint8_t>(p), k));
            });
        threads.emplace_back([&logger] {
            for (std::uint32_t k = 0; k < images; ++k) {
                ImageRecord m;
                m.tick = k;
                m.formatCode = 10;
                // The image number fills the whole frame, and 40 images fit in a byte. The last
                // pixel read back therefore tells both which image it is and that its end was
                // written.
                m.pixels.assign(640 * 480, static_cast<std::uint8_t>(k));
                m.length = 26 + 640 * 480;
                logger.push(std::move(m));
            }
        });
        threads.emplace_back([&logger] {
            for (std::uint32_t k = 0; k < fixes; ++k) {
                GPSRecord g;
                g.hostTimeUs = k;
                logger.push(g);
            }
        });
        // The threads use the logger by reference, so they have to finish before the closing brace
        // destroys it.
        for (std::thread& t : threads)
            t.join();
        // Destroyed at once: whatever is still queued must reach the files.
    }

    RecordManager reader(dir.str());
    // Holds, for each producer, the sequence expected next. Records of different producers may
    // interleave in any way, but those of one producer must come back as 0, 1, 2 and so on.
    std::vector<std::uint32_t> next(producers, 0);
    IMURecord r;
    std::uint32_t total = 0;
    while (reader.nextImuRecord(r)) {
        ASSERT_EQ(r.payload.size(), 4u);
        const std::uint8_t p = r.payload[0];
        // Has to stop the test on failure, because p is used as an index into next on the
        // following line.
        ASSERT_LT(p, producers);
        ASSERT_EQ(r.tick, next[p]) << "producer " << int(p);
        ++next[p];
        ++total;
    }
    // The order check alone would not notice records missing at the tail; the total of 4 x 3000 =
    // 12000 does.
    EXPECT_EQ(total, producers * perProducer);

    ImageRecord m;
    for (std::uint32_t k = 0; k < images; ++k) {
        ASSERT_TRUE(reader.nextImageRecord(m));
        EXPECT_EQ(m.tick, k);
        EXPECT_EQ(m.pixels.size(), 640u * 480u);
        EXPECT_EQ(m.pixels.back(), static_cast<std::uint8_t>(k));
    }
    EXPECT_FALSE(reader.nextImageRecord(m));
    GPSRecord g;
    for (std::uint32_t k = 0; k < fixes; ++k) {
        ASSERT_TRUE(reader.nextGpsRecord(g));
        EXPECT_EQ(g.hostTimeUs, k);
    }
    EXPECT_FALSE(reader.nextGpsRecord(g));
}

TEST(DataLogger, RecordsStillQueuedAtTheEndAreWritten)
{
    // Destroyed right after the pushes, the writer has mostly not had a cycle
    // yet: everything must come from the final drain.
    for (int round = 0; round < 20; ++round) {
        // How far the writer gets before the destructor runs is a matter of timing, so the case is
        // repeated in a new folder each time.
        SCOPED_TRACE(round);
        logtest::ScratchDir dir;
        {
            DataLogger::DataLogger logger(0, dir.str(), "", "", 0.001f);
            for (std::uint32_t k = 0; k < 50; ++k)
                logger.push(imuRecord(0, k));
            ImageRecord m;
            m.pixels.assign(16, 7);
            logger.push(m);
            logger.push(GPSRecord{});
        }
        RecordManager reader(dir.str());
        IMURecord r;
        std::uint32_t count = 0;
        while (reader.nextImuRecord(r))
            ASSERT_EQ(r.tick, count++);
        // The loop has checked that the ticks run from 0 without a gap, so a count of 50 means
        // that the last one, 49, arrived too.
        EXPECT_EQ(count, 50u);
        ImageRecord m;
        EXPECT_TRUE(reader.nextImageRecord(m));
        GPSRecord g;
        EXPECT_TRUE(reader.nextGpsRecord(g));
    }
}

// While records come, the writer puts the log files on the disk again and
// again (a power cut costs at most about the last second), never on the
// threads that push; and once more when the recording ends.
TEST(DataLogger, LogFilesAreFlushedByTheWriterWhileRecording)
{
    logtest::ScratchDir dir;
    const std::string folder = fs::canonical(dir.path).string();
    kxtest::FileSyncLog log;
    // Counts afresh from the log at each call, so the loop below can watch the number grow while
    // the logger runs.
    const auto flushes = [&](const char* file) {
        return kxtest::FileSyncLog::count(log.events(), Kind::fdatasync, folder + "/" + file);
    };
    std::chrono::steady_clock::time_point lastPush;
    {
        DataLogger::DataLogger logger(0, dir.str(), "", "", 0.001f);
        ImageRecord image;
        image.pixels.assign(16, 7);
        // One image and one fix are pushed in all, so a single flush of their files is enough
        // below, while the steady IMU records have to bring about three.
        logger.push(image);
        logger.push(GPSRecord{});
        // Limits the wait when flushes do not come: the loop then ends and the expectations after
        // it report which file fell short.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (std::uint32_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
            logger.push(imuRecord(0, k));
            if (flushes("imu.bin") >= 3 && flushes("img.bin") >= 1 && flushes("gps.bin") >= 1)
                break;
            std::this_thread::sleep_for(1ms);
        }
        // Taken before the logger's scope closes, so that the flush made when the recording ends
        // gets a later time than this.
        lastPush = std::chrono::steady_clock::now();
        EXPECT_GE(flushes("imu.bin"), 3u);
        EXPECT_GE(flushes("img.bin"), 1u);
        EXPECT_GE(flushes("gps.bin"), 1u);
    }
    std::optional<std::chrono::steady_clock::time_point> lastFlush;
    for (const auto& e : log.events()) {
        if (e.kind != Kind::fdatasync)
            continue;
        // Flushes after this moment are not held to the rule, since the destructor runs on this
        // very thread.
        if (e.at < lastPush) {
            EXPECT_NE(e.thread, std::this_thread::get_id()) << e.path;
        }
        // Overwritten at each match, which leaves the last flush in the log; the assertion below
        // makes sure there was one before it is dereferenced.
        if (e.path == folder + "/imu.bin")
            lastFlush = e.at;
    }
    ASSERT_TRUE(lastFlush);
    EXPECT_GT(*lastFlush, lastPush);
}

// A copy that keeps failing (its name taken by a folder) is tried again at
// its interval of 0.2 s, however many records are written meanwhile, and
// said once.
TEST(DataLogger, AFailedCopyIsTriedAtItsIntervalWhileRecordsAreWritten)
{
    logtest::ScratchDir dir;
    // A file cannot be renamed over a folder, so each attempt fails at its last step, however good
    // the contents are.
    fs::create_directories(dir.path / "kxHub.info" / "inside");
    const std::string target = dir.str() + "/kxHub.info";
    kxtest::FileSyncLog log;
    // The attempts are counted by their renames onto the target, the step that fails here.
    const auto tries = [&] { return kxtest::FileSyncLog::count(log.events(), Kind::rename, target, true); };
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    std::size_t tried = 0;
    {
        RecordingStart recording;
        recording.folderPath = dir.str();
        // The contents are given in memory, so reading a source cannot be what fails.
        recording.copies.push_back({"kxHub.info", "", "Version 2.08\n", ""});
        DataLogger::DataLogger logger(std::move(recording));
        const auto deadline = start + 30s;
        for (std::uint32_t k = 0; tries() < 4 && std::chrono::steady_clock::now() < deadline; ++k) {
            logger.push(imuRecord(0, k));
            std::this_thread::sleep_for(1ms);
        }
        // Count and time are both taken while the logger is still alive, so an attempt made as the
        // recording ends does not upset the rate.
        tried = tries();
        elapsed = std::chrono::steady_clock::now() - start;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(tried, 4u);
    // Allows one attempt per 0.2 s and two to spare: after 0.8 s at most 6. Trying again whenever
    // records are written, here about every millisecond, would go far beyond that.
    EXPECT_LE(static_cast<double>(tried), elapsed.count() / 0.2 + 2) << "in " << elapsed.count() << " s";
    EXPECT_EQ(out.find("Failed to copy"), out.rfind("Failed to copy")) << out;
    EXPECT_NE(out.find("[S1] Failed to copy " + target + ": Is a directory\n"), std::string::npos) << out;
}

// A disk that takes a sixth of what the camera gives (1 MB/s for 6 MB/s of
// 640 x 480 frames at 20 a second), recording a 200 Hz IMU and 5 Hz GPS:
// "imu.bin" keeps up with the samples while it records, however far behind
// "img.bin" is; the records waiting never take more than their room (4 MiB
// here); the first image dropped for it is said once; the stop writes the
// IMU and GPS records and gives the images a few seconds, not the minutes
// their backlog would take; the files end on whole records, every IMU and
// GPS record in them, and the end line counts the images.
TEST(DataLogger, ASlowDiskCostsImagesOnlyAndItsStopIsShort)
{
    // Room for about 13 frames of 307200 bytes. With some 5 MB/s more coming in than going out, it
    // fills within the first second, which leaves most of the run under pressure.
    constexpr std::uint64_t room = 4 << 20;
    constexpr std::uint32_t imuPerSecond = 200;
    logtest::ScratchDir dir;
    const std::string folder = fs::canonical(dir.path).string();
    kxtest::FileSyncLog flushes;
    testing::internal::CaptureStdout();
    std::uint32_t imuPushed = 0, imagesPushed = 0, fixesPushed = 0;
    std::uint64_t largestBacklog = 0, imuLagMost = 0;
    double stopS = 0.0;
    std::uint64_t imagesLost = 0;
    {
        // Stays in force until after logger.reset(), so the stop is measured on the slow disk too.
        kxtest::SlowDisk disk(1'000'000);
        RecordingStart start;
        start.folderPath = folder;
        start.periodS = 0.005f;
        start.backlogLimitBytes = room;
        auto logger = std::make_unique<DataLogger::DataLogger>(std::move(start));
        const auto begin = std::chrono::steady_clock::now();
        auto due = begin;
        // Six seconds at 200 steps a second make 1200 steps: 1200 IMU records, 120 images (one in
        // 10 steps) and 30 fixes (one in 40).
        for (std::uint32_t step = 0; due - begin < 6s; ++step) {
            logger->push(imuRecord(0, imuPushed++));
            if (step % (imuPerSecond / 20) == 0) {
                ImageRecord image;
                image.tick = imagesPushed++;
                image.formatCode = 10;
                image.pixels.assign(640 * 480, static_cast<std::uint8_t>(image.tick));
                logger->push(std::move(image));
            }
            if (step % (imuPerSecond / 5) == 0) {
                GPSRecord fix;
                fix.hostTimeUs = fixesPushed++;
                logger->push(fix);
            }
            // Sampled after the step's pushes, when a new frame has just been added to what waits.
            largestBacklog = std::max(largestBacklog, logger->backlogBytes());
            // Once a second, from the second second on: what "imu.bin" holds.
            if (step % imuPerSecond == 0 && step >= imuPerSecond) {
                // A second reader goes through the file from its start while the logger is still
                // writing it, so it finds just what has got that far.
                RecordManager onDisk(folder);
                IMURecord r;
                std::uint32_t newest = 0;
                while (onDisk.nextImuRecord(r))
                    newest = r.tick;
                // The newest tick pushed is imuPushed - 1: with 600 pushed and 449 the last one
                // read, the lag is 150 samples.
                imuLagMost = std::max<std::uint64_t>(imuLagMost, imuPushed - 1 - newest);
            }
            // The due time advances by a fixed 5 ms from the start, not from now, so a slow step
            // is caught up and the mean rate stays at 200 Hz.
            due += std::chrono::microseconds(1'000'000 / imuPerSecond);
            std::this_thread::sleep_until(due);
        }
        // Guards the test itself: unless images were dropped before the stop, the disk was not
        // slow enough and the checks below would pass without meaning much.
        EXPECT_GT(logger->recordsNotWritten(LogFile::image), 0u) << "the disk kept up: the test shows nothing";
        const auto stopAt = std::chrono::steady_clock::now();
        logger.reset();
        stopS = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    }
    const std::string out = testing::internal::GetCapturedStdout();

    // At most about the last second behind, more on a loaded machine.
    EXPECT_LE(imuLagMost, imuPerSecond * kxtest::slowdown) << "samples behind the newest pushed";
    EXPECT_LE(largestBacklog, room);
    // Its flushes on their schedule of twice a second.
    const auto events = flushes.events();
    // Two flushes a second over six seconds would give about 12; 8 leaves some margin for a busy
    // machine.
    EXPECT_GE(kxtest::FileSyncLog::count(events, Kind::fdatasync, folder + "/imu.bin"), 8u);
    // The limit is the time the logger grants the images at the end, converted from microseconds,
    // plus three seconds for the rest, stretched by the slowdown factor.
    EXPECT_LT(stopS, DataLogger::DataLogger::finalImageWritingUs / 1e6 + 3.0 * kxtest::slowdown);

    const std::string said = "[S1] " + folder + "/img.bin cannot keep up with the images: dropping image records\n";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot keep up"), out.rfind("cannot keep up")) << out;

    RecordManager reader(folder);
    IMURecord r;
    std::uint32_t imuRead = 0;
    // The tick must equal the running count, so a single lost or repeated IMU record fails here.
    while (reader.nextImuRecord(r))
        ASSERT_EQ(r.tick, imuRead++);
    EXPECT_EQ(imuRead, imuPushed);
    ImageRecord image;
    std::uint32_t imagesRead = 0, previousTick = 0;
    while (reader.nextImageRecord(image)) {
        // Dropped images leave gaps, so the ticks just have to rise. The first image has none
        // before it to compare with.
        if (imagesRead++ != 0) {
            EXPECT_GT(image.tick, previousTick);
        }
        previousTick = image.tick;
        ASSERT_EQ(image.pixels.size(), 640u * 480u);
        EXPECT_EQ(image.pixels.back(), static_cast<std::uint8_t>(image.tick));
    }
    GPSRecord fix;
    std::uint32_t fixesRead = 0;
    while (reader.nextGpsRecord(fix))
        ++fixesRead;
    EXPECT_EQ(fixesRead, fixesPushed);
    // A clean end means that no file stops in the middle of a record, not even "img.bin", whose
    // backlog was cut short by the stop.
    for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps})
        EXPECT_EQ(reader.readEnd(file), ReadEnd::clean);
    // Covers the images dropped while recording as well as those given up at the stop; the end
    // line has to give the sum of both.
    imagesLost = imagesPushed - imagesRead;
    EXPECT_NE(out.find("[S1] Recording " + folder + ": 0 IMU, " + std::to_string(imagesLost) +
                       " image and 0 GPS records not written\n"),
              std::string::npos)
        << out;
    // Prints the measured figures on passing runs too, to show how close they come to the limits.
    std::printf("%u images pushed, %u written; stop %.2f s; imu.bin at most %llu samples behind; backlog at most "
                "%llu bytes\n",
                imagesPushed, imagesRead, stopS, static_cast<unsigned long long>(imuLagMost),
                static_cast<unsigned long long>(largestBacklog));
}
