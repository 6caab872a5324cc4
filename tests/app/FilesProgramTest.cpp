// The real kxHub with a Kavelo tracker on simulated hardware hosted here (the
// IMU on a pseudo-terminal listed in a sysfs tree, the camera stand-in on a
// local socket), as it meets the machine's room and folders: an image block
// that cannot have its room, the order in which files reach the disk, a
// working directory removed under it, a data folder that is a file.
#include "app/ProgramRig.h"
#include "devices/VideoBackendFactory.h"
#include "support/PrivateSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SimCamera.h"
#include "support/TcpCommandClient.h"
#include "support/TextFiles.h"
#include "tools/CameraSocketServer.h"
#include "tools/OmbrixSim.h"
#include "tools/SimCameraBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kxtest::Bytes;

// The tracker's hardware and the program's settings. The program's working
// directory is `run` inside the rig's, so that removing it leaves the
// hardware's sysfs tree and socket in place.
struct Rig : kxtest::ProgramRig {
    explicit Rig(const char* name) : ProgramRig(name), run(work.path() / "run")
    {
        fs::create_directories(run);
        serialFunction = addSerialFunction("9-9", "04b4", "f9f9");
        camera.storeNvramFile(kxtest::InstalledSimCamera::sensorCalBytes());
        camera.setTriggerDelay(0ms);
        server = std::make_unique<kxtools::CameraSocketServer>(camera, (work.path() / "camera.sock").string());
        plugImu();
        settings = trackerSettings(2, "auto");
        settings.insert({{"Kavelo.Master.omDataDiv", "1"},
                         {"Kavelo.Master.frameInterval", "100000"},
                         {"Kavelo.Master.autoExposure", "0"},
                         {"Kavelo.Master.manualExposure", "3500"}});
    }
    ~Rig() { imu->setMarker(0); }

    // Lists the current IMU as a new tty of the tracker's USB device, the
    // previous listing gone; its frame markers trigger the camera.
    void plugImu()
    {
        if (ttyNumber > 0)
            tree.removeClassDevice("tty", "ttyACM" + std::to_string(ttyNumber - 1));
        tree.addTty(serialFunction, "ttyACM" + std::to_string(ttyNumber++), imu->devName());
        imu->setMarker(100, [this](std::uint32_t tick) { camera.triggerFrame(tick); });
    }
    // Unplugged, then plugged in again: a new IMU on a new pseudo-terminal.
    void replugImu()
    {
        imu->setMarker(0);
        imu->unplug();
        imu = std::make_unique<kxtools::OmbrixSim>();
        plugImu();
    }

    std::unique_ptr<kxtest::RunningProcess> startHub(kxtest::ProcessOptions extra = {})
    {
        std::ofstream(run / "kxHub.info") << kxtest::settingsFileText(settings);
        kxtest::ProcessOptions o = extra;
        const kxtest::ProcessOptions base = options();
        o.environment.insert(o.environment.end(), base.environment.begin(), base.environment.end());
        o.environment.emplace_back(cameraSimulatorVariable, server->path());
        return std::make_unique<kxtest::RunningProcess>(kxtest::programPath(), std::vector<std::string>{}, run, o);
    }

    // The Meta stream goes on: count more packets arrive.
    bool streams(std::size_t count) { return meta.take(count, 60s * kxtest::slowdown).size() == count; }

    // The recording folders under "logs", by the "imu.bin" in each.
    std::vector<fs::path> recordings() const
    {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(run / "logs", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "imu.bin")
                found.push_back(it->path().parent_path());
        return found;
    }

    void stopStreaming(kxtest::RunningProcess& hub)
    {
        kxtest::TcpCommandClient tcp(tcpPort);
        tcp.send(kxtest::TcpCommandClient::request(0xC4, {0, 0, 0, 0}));
        EXPECT_EQ(tcp.readReply(1), Bytes{0xC4});
        EXPECT_TRUE(hub.waitForLine("Streaming off", 30s * kxtest::slowdown)) << hub.output();
    }

    const fs::path run;
    std::map<std::string, std::string> settings;
    std::unique_ptr<kxtools::OmbrixSim> imu = std::make_unique<kxtools::OmbrixSim>();
    kxtools::SimCameraBackend camera;
    std::unique_ptr<kxtools::CameraSocketServer> server;
    std::string serialFunction;
    int ttyNumber = 0;
};

// Ctrl+C ends it as usual: exit code 0, no signal.
void expectCleanEnd(kxtest::RunningProcess& hub)
{
    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Whether this test may give a child a /dev/shm of its own.
bool mayMountPrivateSharedMemory()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(kxtest::mountPrivateSharedMemory("size=64k") ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An image block that cannot have its room (a file-size limit below it; a
// /dev/shm smaller than it, where this test may mount one): the program
// says why, stays up and streams, with its images for the block dropped.
TEST(FilesProgram, AnImageBlockWithoutRoomIsSaidAndTheTrackerStreams)
{
    struct Case {
        const char* name;
        void (*arrange)(kxtest::ProcessOptions&);
        const char* reason;
    };
    const Case cases[] = {
        {"file-size limit", [](kxtest::ProcessOptions& o) { o.fileSizeLimit = 1 << 20; }, "File too large"},
        {"small /dev/shm", [](kxtest::ProcessOptions& o) { o.privateSharedMemory = "size=256k"; },
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("kx-files-block");
        if (fs::exists("/dev/shm/kxHubImage")) {
            GTEST_SKIP() << "another program's kxHubImage block is on this machine, with its room: not run";
        }
        if (std::string(c.name) == "small /dev/shm" && !mayMountPrivateSharedMemory()) {
            std::printf("%s: this test may not mount a /dev/shm of its own (needs CAP_SYS_ADMIN): not run\n", c.name);
            continue;
        }
        rig.settings["General.Master.logData"] = "0";
        rig.settings["Communication.Master.imgTx"] = "1";
        kxtest::ProcessOptions options;
        c.arrange(options);
        auto hub = rig.startHub(options);
        ASSERT_TRUE(hub->waitForLine("Streaming on", 60s * kxtest::slowdown)) << hub->output();
        EXPECT_TRUE(rig.streams(500)) << hub->output();
        EXPECT_EQ(hub->countLines(std::string("[S1] Failed to open shared memory interface: posix_fallocate: ") +
                                  c.reason),
                  1u)
            << hub->output();
        expectCleanEnd(*hub);
        EXPECT_FALSE(fs::exists("/dev/shm/kxHubImage"));
    }
}

// What the preloaded watch (SyncWatchPreload.cpp) saw the program do.
struct SyncEvent {
    std::int64_t ns;
    std::string call;
    int result;
    std::string path;
    std::string to;
};

std::vector<SyncEvent> readSyncWatch(const fs::path& file)
{
    std::vector<SyncEvent> events;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SyncEvent e;
        std::string ns, result;
        std::getline(fields, ns, '\t');
        std::getline(fields, e.call, '\t');
        std::getline(fields, result, '\t');
        std::getline(fields, e.path, '\t');
        std::getline(fields, e.to, '\t');
        e.ns = std::stoll(ns);
        e.result = std::stoi(result);
        events.push_back(e);
    }
    return events;
}

// First event at or after from of the call on the path (by its target for
// a rename, with byTarget); -1 when none.
long findEvent(const std::vector<SyncEvent>& events, const std::string& call, const std::string& path,
               std::size_t from = 0, bool byTarget = false)
{
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].call == call && (byTarget ? events[i].to : events[i].path) == path && events[i].result == 0)
            return static_cast<long>(i);
    return -1;
}

// The program's own calls, watched by a library preloaded into it: each
// file put in place whole (the fetched calibration, the recording's copies,
// a put) is on the disk before its name, and its folder is flushed after;
// the log files are flushed while the tracker streams.
TEST(FilesProgram, FilesReachTheDiskBeforeTheirNames)
{
    Rig rig("kx-files-order");
    const fs::path watch = rig.work.path() / "sync-watch.log";
    kxtest::ProcessOptions options;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options.environment = {{"LD_PRELOAD", KX_SYNC_WATCH_LIBRARY},
                           {"KX_SYNC_WATCH", watch.string()},
                           // A preloaded library comes before the sanitizer's.
                           {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
    auto hub = rig.startHub(options);
    ASSERT_TRUE(hub->waitForLine("Streaming on", 60s * kxtest::slowdown)) << hub->output();
    // At least 2.5 s of samples, recorded.
    ASSERT_TRUE(rig.streams(2500)) << hub->output();
    {
        kxtest::TcpCommandClient tcp(rig.tcpPort);
        const std::string table = "0 0 0 0 0 7\n";
        EXPECT_EQ(tcp.putFile(0, "environmentPSEs.cfg", Bytes(table.begin(), table.end())), (Bytes{0xC6, 0xC7}));
    }
    ASSERT_TRUE(hub->waitForLine("Saved environmentPSEs.cfg to disk", 30s)) << hub->output();
    const auto stopAt = std::chrono::steady_clock::now();
    rig.stopStreaming(*hub);
    expectCleanEnd(*hub);

    const auto events = readSyncWatch(watch);
    const std::int64_t stopNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(stopAt.time_since_epoch()).count();
    const std::string folder = fs::canonical(rig.run).string();
    const auto placedWhole = [&](const std::string& dir, const std::string& name) {
        SCOPED_TRACE(dir + "/" + name);
        const long flushed = findEvent(events, "fsync", dir + "/" + name + ".part");
        const long renamed = findEvent(events, "rename", dir + "/" + name, 0, true);
        EXPECT_GE(flushed, 0);
        EXPECT_GT(renamed, flushed);
        EXPECT_GT(findEvent(events, "fsync", dir, static_cast<std::size_t>(std::max(renamed, 0L))), renamed);
    };
    placedWhole(folder + "/S1", "SensorCal.xml");
    placedWhole(folder + "/S1", "environmentPSEs.cfg");

    const auto recordings = rig.recordings();
    ASSERT_EQ(recordings.size(), 1u);
    const std::string recording = fs::canonical(recordings[0]).string();
    for (const char* name : {"SensorCal.xml", "kxHub.info"})
        placedWhole(recording, name);
    std::size_t imuFlushes = 0, imageFlushes = 0;
    for (const SyncEvent& e : events) {
        if (e.call != "fdatasync" || e.result != 0 || e.ns >= stopNs)
            continue;
        imuFlushes += e.path == recording + "/imu.bin";
        imageFlushes += e.path == recording + "/img.bin";
    }
    EXPECT_GE(imuFlushes, 2u);
    EXPECT_GE(imageFlushes, 1u);
}

// The working directory removed while the tracker streams, then the tracker
// plugged in again: its files fail with their reasons, it streams again,
// and the program ends as usual.
TEST(FilesProgram, AWorkingDirectoryRemovedWhileStreamingEndsNothing)
{
    Rig rig("kx-files-removed");
    auto hub = rig.startHub();
    ASSERT_TRUE(hub->waitForLine("Streaming on", 60s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(rig.streams(200)) << hub->output();
    const std::string folder = fs::canonical(rig.run).string();

    fs::remove_all(rig.run);
    rig.replugImu();
    ASSERT_TRUE(hub->waitForLine("Kavelo disconnected", 30s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(hub->waitForLine("Streaming on", 60s * kxtest::slowdown, 2)) << hub->output();
    EXPECT_TRUE(hub->waitForLine("[S1] Failed to write SensorCal.xml to disk: No such file or directory", 1s))
        << hub->output();
    const std::string folderLine = "[S1] Failed to create " + folder + "/logs/";
    EXPECT_TRUE(hub->waitForLine(folderLine, 10s)) << hub->output();
    const std::string out = hub->output();
    const std::size_t at = out.find(folderLine);
    const std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(": No such file or directory")) << line;
    while (rig.meta.next(0ms)) {
    }
    EXPECT_TRUE(rig.streams(200)) << hub->output();
    expectCleanEnd(*hub);
    EXPECT_FALSE(fs::exists(rig.run));  // not made again behind the user's back
}

// A data folder that is a file: the calibration fetched is the tracker's
// all the same, the line says why the folder did not take it, and the
// recording holds it and replays.
TEST(FilesProgram, ADataFolderThatIsAFileCostsNeitherCalibrationNorRecording)
{
    Rig rig("kx-files-s1");
    std::ofstream(rig.run / "S1") << "a file where the data folder should be";
    auto hub = rig.startHub();
    ASSERT_TRUE(hub->waitForLine("Streaming on", 60s * kxtest::slowdown)) << hub->output();
    ASSERT_TRUE(rig.streams(1000)) << hub->output();
    rig.stopStreaming(*hub);
    expectCleanEnd(*hub);
    EXPECT_EQ(hub->countLines("[S1] Failed to write SensorCal.xml to disk: Not a directory"), 1u) << hub->output();
    EXPECT_EQ(hub->countLines("Falling back"), 0u) << hub->output();

    const auto recordings = rig.recordings();
    ASSERT_EQ(recordings.size(), 1u) << hub->output();
    EXPECT_EQ(kxtest::readBytes(recordings[0] / "SensorCal.xml"), kxtest::InstalledSimCamera::sensorCalBytes());
    kxtest::ProcessOptions replay;
    replay.timeout = 120s * kxtest::slowdown;
    const auto played = kxtest::runProcess(kxtest::programPath(),
                                           {"-r", fs::relative(recordings[0], rig.run).string(), "-s", "8"}, rig.run,
                                           replay);
    EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
    EXPECT_NE(played.out.find("Playback complete"), std::string::npos) << played.out;
}

} // namespace
