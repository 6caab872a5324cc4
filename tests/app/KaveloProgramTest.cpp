// The real kxHub with a Kavelo tracker on simulated hardware that this test
// hosts: the simulated IMU on a pseudo-terminal listed in a sysfs tree
// (KX_SYSFS_ROOT) and the camera stand-in served on a local socket
// (KX_CAMERA_SIM). Checks the console, the fetched calibration, the Meta and
// Core streams, the recording, the TCP commands and the stop signal.
#include "app/ProgramRig.h"
#include "datalog/LogRecords.h"
#include "datalog/RecordManager.h"
#include "devices/VideoBackendFactory.h"
#include "platform/Clock.h"
#include "platform/SerialLine.h"
#include "platform/Sockets.h"
#include "support/PacketDecoder.h"
#include "support/Sanitized.h"
#include "support/SimCamera.h"
#include "support/TcpCommandClient.h"
#include "support/TextFiles.h"
#include "tools/CameraSocketServer.h"
#include "tools/FirmwareImageBuilder.h"
#include "tools/OmbrixSim.h"
#include "tools/SimCameraBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kxtest::Bytes;

fs::path findFile(const fs::path& root, const std::string& name)
{
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec))
        if (entry.path().filename() == name)
            return entry.path();
    return {};
}

// The simulator takes the host's stop command off the line on its own
// thread, which a busy machine may run only after the host has moved on.
bool imuStops(const kxtools::OmbrixSim& imu)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s * kxtest::slowdown;
    while (imu.streaming() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return !imu.streaming();
}

// The hardware, hosted here, and the program's working directory.
//
// From the first marker after the program's first Meta packet until
// releaseFrames, a marker's frame comes once the program has read the marker
// (its Meta packet is out: the frame request is set before the sample goes
// on), and the IMU stream holds after a marker until the program has
// recorded the frame: a camera whose frames take no time against a host that
// reads every packet at once. However busy the machine, no frame can come
// before its marker or after the next one. Earlier markers get no frame.
struct Rig : kxtest::ProgramRig {
    std::mutex metaMutex;
    std::condition_variable metaArrived;
    std::optional<std::uint32_t> newestMetaTick;  // guarded by metaMutex
    std::atomic<bool> holding{true};
    std::atomic<std::uint32_t> firstFramedMarker{0};  // 0 until there is one

    kxtools::OmbrixSim imu;
    kxtools::SimCameraBackend camera;
    std::unique_ptr<kxtools::CameraSocketServer> server;

    Rig() : ProgramRig("kx-kavelo-program")
    {
        tree.addTty(addSerialFunction("9-9", "04b4", "f9f9"), "ttyACM0", imu.devName());
        camera.storeNvramFile(kxtest::InstalledSimCamera::sensorCalBytes());
        server = std::make_unique<kxtools::CameraSocketServer>(camera, (work.path() / "camera.sock").string());
        imu.setRecording(true);
        camera.setTriggerDelay(0ms);
        meta.setObserver([this](const std::vector<std::uint8_t>& bytes) {
            if (bytes.size() < 7 || bytes[0] != 19)
                return;
            const std::uint32_t tick = bytes[3] | (bytes[4] << 8) | (bytes[5] << 16)
                                       | (static_cast<std::uint32_t>(bytes[6]) << 24);
            {
                std::lock_guard lock(metaMutex);
                newestMetaTick = std::max(newestMetaTick.value_or(0), tick);
            }
            metaArrived.notify_all();
        });
        // On the simulator's thread, the marker's packet sent and the stream held.
        imu.setMarker(100, [this](std::uint32_t tick) { frameFor(tick); });
        auto settings = trackerSettings(2, imu.port());
        settings.insert({{"Kavelo.Master.omDataDiv", "1"},
                         {"Kavelo.Master.frameInterval", "100000"},
                         {"Kavelo.Master.autoExposure", "0"},
                         {"Kavelo.Master.manualExposure", "3500"},
                         {"Kavelo.Master.illuminator", "1"}});
        writeConfig(settings);
    }
    ~Rig()
    {
        // The base's receiver outlives these members: its thread must not
        // signal them once they are gone.
        meta.setObserver(nullptr);
        releaseFrames();
        imu.setMarker(0);
    }

    // Frames at once from now on: before the program stops the stream, whose
    // command the held simulator would not answer.
    void releaseFrames()
    {
        {
            std::lock_guard lock(metaMutex);
            holding = false;
        }
        metaArrived.notify_all();
    }

    // The program's environment: the sysfs tree and the camera's socket.
    kxtest::ProcessOptions options() const
    {
        kxtest::ProcessOptions o = ProgramRig::options();
        o.environment.emplace_back(cameraSimulatorVariable, server->path());
        return o;
    }

private:
    void frameFor(std::uint32_t tick)
    {
        {
            std::unique_lock lock(metaMutex);
            if (!holding.load()) {
                lock.unlock();
                camera.triggerFrame(tick);
                return;
            }
            // Held before the program has synchronised to the stream, it would
            // lose the line.
            if (!newestMetaTick)
                return;
            if (firstFramedMarker.load() == 0)
                firstFramedMarker = tick;
            // Polled as well: a host that stops the camera (its watchdog
            // restarting the stream) next stops the IMU, which must answer.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (holding.load() && *newestMetaTick < tick && camera.streaming()
                   && std::chrono::steady_clock::now() < deadline)
                metaArrived.wait_for(lock, 10ms);
        }
        const std::uintmax_t before = recordedImageBytes();
        camera.triggerFrame(tick);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (recordedImageBytes() == before && holding.load() && camera.streaming()
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }

    std::uintmax_t recordedImageBytes()
    {
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(work.path() / "logs", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "img.bin")
                bytes += it->file_size(ec);
        return bytes;
    }
};

// A serial port named in the settings that does not exist is told once per
// tracker, and again after it was there in between, while the search goes
// on: each Brenza attempt shows at verbosity 1, the Kavelo search runs
// beside it at its own pace.
TEST(KaveloProgram, MissingNamedPortsAreReportedOncePerAbsence)
{
    kxtest::ProgramRig rig("kx-missing-ports");
    const std::string kavelo = (rig.work.path() / "ttyNOPE-kavelo").string();
    const std::string brenza = (rig.work.path() / "ttyNOPE-brenza").string();
    auto settings = rig.trackerSettings(2, kavelo);
    settings["General.numSensors"] = "2";
    settings["General.verbosity"] = "1";
    settings["General.S2.sensorType"] = "1";
    settings["Communication.S2.serialPort"] = brenza;
    settings["Communication.Master.tcpPort"] = "0";
    rig.writeConfig(settings);

    kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), rig.options());
    const std::string kaveloLine = "[S1] Serial port " + kavelo + " not found";
    const std::string brenzaLine = "[S2] Serial port " + brenza + " not found";
    ASSERT_TRUE(hub.waitForLine(kaveloLine, 30s)) << hub.output();
    const std::string attempt = "[S2] Failed to open Brenza: Failed to open serial port: ";
    ASSERT_TRUE(hub.waitForLine(attempt + "Unable to open port...", 30s, 5)) << hub.output();
    EXPECT_EQ(hub.countLines(brenzaLine), 1u);

    rig.work.write("ttyNOPE-brenza", ""); // there, but no serial line
    ASSERT_TRUE(hub.waitForLine(attempt + "Unable to set default attributes...", 30s)) << hub.output();
    fs::remove(brenza);
    ASSERT_TRUE(hub.waitForLine(brenzaLine, 30s, 2)) << hub.output();
    hub.signal(SIGINT);
    const auto r = hub.wait(30s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(hub.countLines(kaveloLine), 1u);
}

// The GPS input port is the program's alone: while kxHub runs, a socket that
// asks for the port with address reuse is refused, and a second kxHub on it
// says so and goes on without GPS input.
TEST(KaveloProgram, TheGpsInputPortIsNotShared)
{
    kxtest::ProgramRig rig("kx-gps-port");
    const std::string missing = (rig.work.path() / "ttyNOPE").string();
    const std::uint16_t gpsPort = kxtest::freePort(SOCK_DGRAM);
    auto settings = rig.trackerSettings(2, missing);
    settings["Communication.Master.inputPort"] = std::to_string(gpsPort);
    settings["Communication.Master.tcpPort"] = "0";
    rig.writeConfig(settings);
    kxtest::TempWorkDir secondWork("kx-gps-port-second");
    secondWork.write("kxHub.info", kxtest::settingsFileText(settings));

    kxtest::RunningProcess first(kxtest::programPath(), {}, rig.work.path(), rig.options());
    // The tracker binds its input when it is built, before it searches.
    const std::string searching = "[S1] Serial port " + missing + " not found";
    ASSERT_TRUE(first.waitForLine(searching, 30s)) << first.output();

    const platform::SocketHandle other = platform::createSocket(platform::SocketType::Datagram);
    ASSERT_TRUE(platform::setReuseAddress(other));
    platform::SocketAddress address;
    address.port = platform::hostToNetwork16(gpsPort);
    const bool bound = platform::bindSocket(other, address);
    const int error = errno;
    platform::closeSocket(other);
    EXPECT_FALSE(bound);
    EXPECT_EQ(error, EADDRINUSE);

    kxtest::RunningProcess second(kxtest::programPath(), {}, secondWork.path(), rig.options());
    EXPECT_TRUE(second.waitForLine("[S1] UDP input client initialization failure: bind: Address already in use", 30s))
        << second.output();
    EXPECT_TRUE(second.waitForLine(searching, 30s)) << second.output();
    for (kxtest::RunningProcess* hub : {&second, &first}) {
        hub->signal(SIGINT);
        EXPECT_EQ(hub->wait(30s).exitCode, 0) << hub->output();
    }
    EXPECT_EQ(first.countLines("UDP input"), 0u) << first.output();
}

// A tracker whose port another program holds (a kxHub already serving it)
// is refused at every attempt while the search goes on; only verbosity 2
// tells why.
TEST(KaveloProgram, ATrackerPortHeldByAnotherProgramIsRefused)
{
    kxtest::ProgramRig rig("kx-held-port");
    kxtools::OmbrixSim imu;
    kxtools::SimCameraBackend camera;
    kxtools::CameraSocketServer cameraServer(camera, (rig.work.path() / "camera.sock").string());
    rig.tree.addTty(rig.addSerialFunction("9-9", "04b4", "f9f9"), "ttyACM0", imu.devName());
    auto settings = rig.trackerSettings(2, imu.port());
    settings["General.verbosity"] = "2";
    settings["Communication.Master.tcpPort"] = "0";
    rig.writeConfig(settings);
    const platform::SerialHandle held = platform::openSerialLine(imu.port());
    ASSERT_NE(held, platform::invalidSerial);

    kxtest::ProcessOptions options = rig.options();
    options.environment.emplace_back(cameraSimulatorVariable, cameraServer.path());
    kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), options);
    EXPECT_TRUE(hub.waitForLine("[S1] Failed to connect to Ombrix - Unable to open port...Device or resource busy",
                                30s, 2))
        << hub.output();
    hub.signal(SIGINT);
    EXPECT_EQ(hub.wait(30s).exitCode, 0) << hub.output();
    platform::closeSerialLine(held);
    EXPECT_EQ(hub.countLines("Kavelo detected"), 0u) << hub.output();
}

// The lowest descriptor number the process has free: with its limit set
// there, every open fails with "Too many open files". The least of a few
// looks, so that a descriptor open for a moment does not count.
int lowestFreeDescriptor(pid_t pid)
{
    int lowest = 1 << 20;
    for (int look = 0; look < 5; ++look) {
        std::set<int> open;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            open.insert(std::stoi(entry.path().filename().string()));
        int free = 0;
        while (open.count(free) != 0)
            ++free;
        lowest = std::min(lowest, free);
        std::this_thread::sleep_for(20ms);
    }
    return lowest;
}

bool setDescriptorLimit(pid_t pid, rlim_t soft)
{
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return false;
    limit.rlim_cur = soft;
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Out of descriptors, the search for the tracker and the command port
// cannot go on: each says why once, however often it tries, and both go on
// once descriptors are free again: the client waiting is served and the
// tracker plugged in then is found.
TEST(KaveloProgram, RunningOutOfDescriptorsIsSaidOnceAndOvercome)
{
    kxtest::ProgramRig rig("kx-descriptors");
    kxtools::OmbrixSim imu;
    kxtools::SimCameraBackend camera;
    camera.storeNvramFile(kxtest::InstalledSimCamera::sensorCalBytes());
    kxtools::CameraSocketServer cameraServer(camera, (rig.work.path() / "camera.sock").string());
    auto settings = rig.trackerSettings(2, "auto");
    settings["General.Master.initState"] = "0";
    rig.writeConfig(settings);
    kxtest::ProcessOptions options = rig.options();
    options.environment.emplace_back(cameraSimulatorVariable, cameraServer.path());
    kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), options);
    ASSERT_GT(hub.pid(), 0);
    {
        // Up and serving; the client's end brings the server back to its accept.
        std::unique_ptr<kxtest::TcpCommandClient> tcp;
        const auto deadline = std::chrono::steady_clock::now() + 30s * kxtest::slowdown;
        while (!tcp && std::chrono::steady_clock::now() < deadline) {
            try {
                tcp = std::make_unique<kxtest::TcpCommandClient>(rig.tcpPort);
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_TRUE(tcp) << hub.output();
        ASSERT_EQ(tcp->readConfig(18).size(), 3u) << hub.output();
    }
    ASSERT_TRUE(hub.waitForLine("TCP: Client disconnected", 30s)) << hub.output();
    const int lowest = lowestFreeDescriptor(hub.pid());
    ASSERT_TRUE(setDescriptorLimit(hub.pid(), static_cast<rlim_t>(lowest))) << std::strerror(errno);

    const std::string searchLine =
        "[S1] Failed to search serial ports - " + rig.tree.root() + "/class/tty: Too many open files";
    EXPECT_TRUE(hub.waitForLine(searchLine, 30s)) << hub.output();
    kxtest::TcpCommandClient waiting(rig.tcpPort);
    waiting.send(kxtest::TcpCommandClient::readConfigRequest(18));
    const std::string acceptLine = "[S1] TCP: Failed to accept client - Too many open files";
    EXPECT_TRUE(hub.waitForLine(acceptLine, 30s)) << hub.output();
    // Tried all the while (every 100 ms, every 50 ms), said once.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(hub.countLines(searchLine), 1u) << hub.output();
    EXPECT_EQ(hub.countLines(acceptLine), 1u) << hub.output();
    EXPECT_EQ(hub.countLines("Too many open files"), 2u) << hub.output();

    ASSERT_TRUE(setDescriptorLimit(hub.pid(), 1024)) << std::strerror(errno);
    EXPECT_EQ(waiting.readReply(3).size(), 3u) << hub.output();
    rig.tree.addTty(rig.addSerialFunction("9-9", "04b4", "f9f9"), "ttyACM0", imu.devName());
    EXPECT_TRUE(hub.waitForLine("[S1] Kavelo detected: ", 60s)) << hub.output();
    waiting.close();
    hub.signal(SIGINT);
    EXPECT_EQ(hub.wait(30s).exitCode, 0) << hub.output();
}

// A second kxHub started for the tracker that a first one streams leaves
// the camera alone: the camera, which the first holds, refuses each of its
// opens before it has written anything, and it searches on, telling why only
// at verbosity 2, as for a serial port in use. The first one's stream goes
// on without a gap meanwhile.
TEST(KaveloProgram, ASecondKxHubLeavesTheStreamingCameraAlone)
{
    Rig rig;
    rig.releaseFrames();  // the stream is judged here, not its frames' pairing
    kxtest::RunningProcess first(kxtest::programPath(), {}, rig.work.path(), rig.options());
    ASSERT_TRUE(first.waitForLine("Streaming on", 30s)) << first.output();
    std::vector<kxtest::Datagram> stream = rig.meta.take(100, 30s);
    ASSERT_EQ(stream.size(), 100u);
    const std::uint64_t holder = rig.camera.holder();
    EXPECT_NE(holder, 0u);
    const std::size_t writesBefore = rig.camera.controlWrites().size();
    const std::uint64_t framesBefore = rig.camera.framesDelivered();

    const std::string busyLine =
        "[S1] Failed to connect to video device - Failed to initialize video...Device or resource busy";
    for (const int verbosity : {2, 1}) {
        SCOPED_TRACE("verbosity " + std::to_string(verbosity));
        auto settings = rig.trackerSettings(2, rig.imu.port());
        settings["General.verbosity"] = std::to_string(verbosity);
        settings["Communication.Master.tcpPort"] = "0";
        settings["Communication.Master.udpMeta"] = "\"\"";
        settings["Communication.Master.udpCore"] = "\"\"";
        kxtest::TempWorkDir secondWork("kx-second-hub");
        secondWork.write("kxHub.info", kxtest::settingsFileText(settings));
        const std::uint64_t refusedBefore = rig.camera.refusedOpens();
        kxtest::RunningProcess second(kxtest::programPath(), {}, secondWork.path(), rig.options());
        // Five attempts.
        if (verbosity == 2) {
            EXPECT_TRUE(second.waitForLine(busyLine, 30s, 5)) << second.output();
        } else {
            const auto deadline = std::chrono::steady_clock::now() + 30s * kxtest::slowdown;
            while (rig.camera.refusedOpens() < refusedBefore + 5 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        second.signal(SIGINT);
        EXPECT_EQ(second.wait(30s).exitCode, 0) << second.output();
        const std::uint64_t refused = rig.camera.refusedOpens() - refusedBefore;
        EXPECT_GE(refused, 5u) << second.output();
        if (verbosity == 2) {
            EXPECT_LE(second.countLines(busyLine), refused) << second.output();
        } else {
            EXPECT_EQ(second.countLines(busyLine), 0u) << second.output();
        }
        // Refused at the camera, the IMU port was never tried.
        EXPECT_EQ(second.countLines("Ombrix"), 0u) << second.output();
        EXPECT_EQ(second.countLines("Kavelo detected"), 0u) << second.output();
    }

    // Nothing but the first one's backend wrote to the camera meanwhile.
    const auto writes = rig.camera.controlWrites();
    for (std::size_t i = writesBefore; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].session, holder) << "write " << i << " of kind " << static_cast<int>(writes[i].kind)
                                             << ", control " << static_cast<int>(writes[i].control);
    }
    EXPECT_EQ(rig.camera.holder(), holder);
    EXPECT_TRUE(rig.camera.streaming());

    // The first one's stream, from its start until after the second ones
    // ended: a Meta packet per sample, and frames.
    const std::uint64_t secondsEndedNs = platform::steadyNanoseconds();
    std::size_t after = 0;
    while (after < 100) {
        auto datagram = rig.meta.next(30s);
        if (!datagram)
            break;
        after += datagram->arrivalNs > secondsEndedNs;
        stream.push_back(std::move(*datagram));
    }
    ASSERT_EQ(after, 100u) << first.output();
    std::size_t lost = 0;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const std::uint32_t tick = kxtest::decodeMeta(kxtest::ByteReader(stream[i].bytes)).tick;
        if (i > 0) {
            ASSERT_GT(tick, previous) << i;
            lost += tick - previous - 1;
        }
        previous = tick;
    }
    EXPECT_GT(rig.camera.framesDelivered(), framesBefore);

    first.signal(SIGINT);
    EXPECT_EQ(first.wait(30s).exitCode, 0) << first.output();
    // Samples are lost only to a full queue, whose drops are counted (in
    // full once the stream stopped).
    EXPECT_LE(lost, kxtest::samplesSaidDropped(first.output())) << first.output();
    EXPECT_EQ(first.countLines("Kavelo disconnected"), 0u) << first.output();
}

TEST(KaveloProgram, StreamsRecordsAndAnswersCommands)
{
    Rig rig;
    kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), rig.options());
    ASSERT_TRUE(hub.waitForLine("Streaming on", 30s)) << hub.output();
    ASSERT_TRUE(hub.waitForLine("Kavelo detected: " + rig.imu.port() + ", 9-9", 1s));
    for (const char* line : {"Fetching device info...", "Fetching SensorCal.xml...", "---------- Sensor 1 ----------",
                             "Format:     VGA (640 x 480)", "Tracking:   Fiducials (6DOF)"})
        EXPECT_EQ(hub.countLines(line), 1u) << line;
    // Mode 2 without a fiducial table in the data folder: told once per load,
    // at each connection.
    const std::string noFiducials = "[S1] No fiducials: " + (rig.work.path() / "S1/environmentPSEs.cfg").string()
                                    + ": No such file or directory";
    EXPECT_EQ(hub.countLines(noFiducials), 1u) << hub.output();
    EXPECT_EQ(kxtest::readBytes(rig.work.path() / "S1/SensorCal.xml"), kxtest::InstalledSimCamera::sensorCalBytes());

    // A Meta packet per sample: consecutive ticks, the simulator's bytes,
    // the tracker's diagnostics; a Core packet per sample.
    std::vector<kxtest::MetaPacket> metas;
    for (const auto& d : rig.meta.take(1500, 30s))
        metas.push_back(kxtest::decodeMeta(kxtest::ByteReader(d.bytes)));
    ASSERT_EQ(metas.size(), 1500u);
    std::set<std::uint64_t> coreHostTimes;
    for (const auto& d : rig.core.take(1500, 30s))
        coreHostTimes.insert(kxtest::decodeCore(kxtest::ByteReader(d.bytes)).hostTimeUs);
    std::size_t diagnostics = 0;
    std::size_t withCore = 0;
    std::size_t lost = 0;
    for (std::size_t i = 0; i < metas.size(); ++i) {
        const auto& m = metas[i];
        if (i > 0) {
            ASSERT_GT(m.tick, metas[i - 1].tick);
            lost += m.tick - metas[i - 1].tick - 1;
        }
        ASSERT_EQ(m.rawImu, rig.imu.packetFor(m.tick)) << m.tick;
        withCore += coreHostTimes.count(m.hostTimeUs);
        if (m.diagnostic) {
            ++diagnostics;
            EXPECT_FLOAT_EQ(m.diagnostic->value1, 999.9f);
            EXPECT_EQ(m.diagnostic->exposure24, 3500u);
            EXPECT_EQ(m.diagnostic->deviceType, 2);
            EXPECT_EQ(m.diagnostic->trackerState, 2);
            EXPECT_EQ(m.diagnostic->trackingMode, 2);
        }
    }
    // Samples are lost only to a full queue, whose first drop is said at once.
    EXPECT_TRUE(lost == 0 || hub.countLines("IMU samples dropped") > 0) << hub.output();
    EXPECT_GT(diagnostics, 1200u);
    EXPECT_GT(withCore, 1200u);

    // TCP while streaming.
    kxtest::TcpCommandClient tcp(rig.tcpPort);
    const auto config = [&](std::uint32_t address) { return tcp.readConfig(address); };
    for (const auto& [address, value] : std::vector<std::pair<std::uint32_t, std::uint8_t>>{
             {2, 1}, {3, 1}, {13, 2}, {14, 6}, {15, 5}, {18, 2}, {19, 2}}) {
        const Bytes reply = config(address);
        ASSERT_EQ(reply.size(), 3u) << address;
        EXPECT_EQ(reply[1], value) << address;
        EXPECT_EQ(kxtest::TcpCommandClient::sum8(reply), 0u);
    }
    const auto passThrough = [&](std::uint8_t m) {
        tcp.send(kxtest::TcpCommandClient::request(0xC0, {0x00, 4, 0xA5, 0x01, 0x00, 0x5A, m, 0x00}));
        return tcp.readReply(m <= 3 ? 3u + m : 3u);
    };
    EXPECT_EQ(passThrough(3), (Bytes{0xC0, 0x00, 0x40}));
    tcp.send(kxtest::TcpCommandClient::request(0xC4, {21, 0, 0, 0}));
    EXPECT_EQ(tcp.readReply(1), Bytes{0xC4});
    ASSERT_TRUE(hub.waitForLine("[TCP] IR Illuminator disabled", 10s)) << hub.output();
    EXPECT_EQ(rig.camera.control(7)[8], 0);
    // A put into the data folder is stored while streaming; the tracker's
    // firmware is not, and the client hears it, with the reason said.
    const Bytes note(600, 'n');
    EXPECT_EQ(tcp.putFileAndOutcome(0, "note.txt", note), (Bytes{0xC6, 0xC7, 0xC7}));
    EXPECT_EQ(kxtest::readBytes(rig.work.path() / "S1/note.txt"), note);
    const Bytes image = kxtools::sampleFirmwareImage(20000, 5);
    const Bytes firmwareBefore = rig.camera.firmware();
    const Bytes refused = tcp.putFileAndOutcome(2, "firmware.bin", image, 60s);
    ASSERT_GE(refused.size(), 2u);
    EXPECT_EQ(refused.back(), 0xC8);
    EXPECT_EQ(std::count(refused.begin(), refused.end(), 0xC7), static_cast<long>((image.size() + 511) / 512));
    // The console's lines may follow the client's answer: the reason is said before the failure.
    ASSERT_TRUE(hub.waitForLine("Firmware upgrade failed", 10s)) << hub.output();
    EXPECT_EQ(hub.countLines(
                  "[S1] Firmware upgrade needs a stopped tracker: stop its stream first (address 0 = 0)"),
              1u) << hub.output();
    EXPECT_EQ(hub.countLines("No sensor connected"), 0u);
    EXPECT_EQ(rig.camera.firmware(), firmwareBefore);
    EXPECT_EQ(config(3)[1], 1);

    // Stopped: the recording holds one image per marker.
    rig.releaseFrames();
    tcp.send(kxtest::TcpCommandClient::request(0xC4, {0, 0, 0, 0}));
    EXPECT_EQ(tcp.readReply(1), Bytes{0xC4});
    ASSERT_TRUE(hub.waitForLine("Streaming off", 10s));
    EXPECT_FALSE(rig.camera.streaming());
    EXPECT_TRUE(imuStops(rig.imu));
    {
        const fs::path imageLog = findFile(rig.work.path() / "logs", "img.bin");
        ASSERT_FALSE(imageLog.empty());
        DataLogger::RecordManager log(imageLog.parent_path().string());
        std::set<std::uint32_t> markers;
        std::size_t imuRecords = 0;
        DataLogger::IMURecord sample;
        while (log.nextImuRecord(sample)) {
            ++imuRecords;
            if (sample.payload.size() > 3 && (sample.payload[3] & 0x20))
                markers.insert(sample.tick);
        }
        EXPECT_GT(imuRecords, 1400u);
        std::set<std::uint32_t> imageTicks;
        std::size_t mispaired = 0;
        DataLogger::ImageRecord image;
        while (log.nextImageRecord(image)) {
            ASSERT_EQ(image.pixels.size(), 640u * 480u);
            const std::uint32_t pixelTick = image.pixels[0] | (image.pixels[1] << 8) | (image.pixels[2] << 16)
                                            | (static_cast<std::uint32_t>(image.pixels[3]) << 24);
            EXPECT_TRUE(markers.count(image.tick)) << image.tick;
            EXPECT_TRUE(imageTicks.insert(image.tick).second) << "twice: " << image.tick << ", frame of " << pixelTick;
            mispaired += pixelTick != image.tick;
            EXPECT_EQ(image.formatCode, 10);
        }
        // One image per marker, each the frame of its own marker, but for the
        // last marker, whose frame may come after the stop: the recording
        // loses no frame and pairs none wrongly, however busy the machine.
        ASSERT_NE(rig.firstFramedMarker.load(), 0u);
        for (const std::uint32_t marker : markers)
            if (marker >= rig.firstFramedMarker.load() && marker != *markers.rbegin()) {
                EXPECT_TRUE(imageTicks.count(marker)) << "no frame of marker " << marker;
            }
        EXPECT_EQ(mispaired, 0u);
        EXPECT_GE(imageTicks.size(), 14u);
    }

    // Stopped: the tracker's file, its NVRAM, the IMU.
    const auto got = tcp.getFile(1, "SensorCal.xml");
    ASSERT_TRUE(got.complete);
    EXPECT_EQ(got.data, kxtest::InstalledSimCamera::sensorCalBytes());
    const Bytes newFile = {'<', 'r', 'o', 'o', 't', '/', '>'};
    EXPECT_EQ(tcp.putFile(1, "SensorCal.xml", newFile), (Bytes{0xC6, 0xC7}));
    ASSERT_TRUE(hub.waitForLine("Sent SensorCal.xml to tracker", 10s)) << hub.output();
    const Bytes nvram = rig.camera.nvram();
    EXPECT_EQ(Bytes(nvram.begin(), nvram.begin() + 11),
              (Bytes{0xCD, 0xAB, 7, 0, '<', 'r', 'o', 'o', 't', '/', '>'}));
    const Bytes imuReply = passThrough(3);
    ASSERT_EQ(imuReply.size(), 6u);
    EXPECT_EQ(Bytes(imuReply.begin(), imuReply.begin() + 5), (Bytes{0xC0, 0x03, 0x01, 0x16, 0xE9}));
    EXPECT_EQ(kxtest::TcpCommandClient::sum8(imuReply), 0u);
    EXPECT_EQ(passThrough(4), (Bytes{0xC0, 0x00, 0x40}));

    // Firmware: an image with a bad checksum is refused and the client told;
    // a good one is written, verified, the tracker restarts and is found
    // again, and its client hears nothing after its chunks.
    const Bytes broken = kxtools::withFirmwareFault(image, kxtools::FirmwareFault::wrongChecksum);
    const Bytes brokenAnswers = tcp.putFileAndOutcome(2, "firmware.bin", broken, 60s);
    ASSERT_FALSE(brokenAnswers.empty());
    EXPECT_EQ(brokenAnswers.back(), 0xC8);
    EXPECT_TRUE(hub.waitForLine("Invalid firmware image checksum", 10s)) << hub.output();
    EXPECT_EQ(rig.camera.firmware(), firmwareBefore);
    const Bytes answers = tcp.putFileAndOutcome(2, "firmware.bin", image, 60s);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), 0xC6);
    EXPECT_EQ(answers.back(), 0xC7);
    ASSERT_TRUE(hub.waitForLine("Firmware upgrade complete", 30s)) << hub.output();
    const Bytes firmware = rig.camera.firmware();
    EXPECT_EQ(Bytes(firmware.begin(), firmware.begin() + static_cast<long>(image.size())), image);
    ASSERT_TRUE(hub.waitForLine("Kavelo detected", 30s, 2)) << hub.output();
    ASSERT_TRUE(hub.waitForLine("Streaming on", 30s, 2)) << hub.output();

    // The stop signal ends the stream and the program.
    hub.signal(SIGINT);
    const auto result = hub.wait(30s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(hub.countLines("Streaming off"), 2u);
    EXPECT_EQ(hub.countLines("No fiducials"), 2u);
    EXPECT_EQ(hub.countLines(noFiducials), 2u);
    // The tracker's lines while it stops go on lines of their own.
    const auto stopping = result.out.find("Stopping sensors...");
    ASSERT_NE(stopping, std::string::npos);
    const std::string tail = result.out.substr(stopping);
    EXPECT_TRUE(tail.starts_with("Stopping sensors...done\n")
                || (tail.starts_with("Stopping sensors...\n") && tail.find("\ndone\n") != std::string::npos))
        << tail;
    EXPECT_FALSE(rig.camera.streaming());
    EXPECT_TRUE(imuStops(rig.imu));
    if (HasFailure())
        std::cout << hub.output();
}

} // namespace
