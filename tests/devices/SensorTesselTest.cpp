// The Kavelo tracker in this process on simulated hardware (KaveloRig):
// connection and set-up, the device block, the calibration fetch and its
// fallbacks, streaming with ticks, images and diagnostics, the control
// operations (configuration addresses, files, firmware, pass-through), and
// the faults the read thread must survive. Bounds are generous; nothing
// here measures time.
#include "devices/KaveloRig.h"

#include "devices/PortSearch.h"
#include "platform/SerialLine.h"
#include "support/FileSyncLog.h"
#include "support/FreePort.h"
#include "support/TcpCommandClient.h"
#include "support/PacketDecoder.h"
#include "support/Sanitized.h"
#include "support/TextFiles.h"
#include "tools/FirmwareImageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using kxtest::KaveloRig;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The console text without time stamps and tracker tags.
std::string plainLines(const std::string& text)
{
    static const std::regex prefix(R"((^|\n)\[ +[0-9]+\.[0-9]{3} \](\[S[0-9]\])? )");
    return std::regex_replace(text, prefix, "$1");
}

// The camera switched to an image format index the way the configuration
// utility does it: written to control 6, taking effect at a reset.
void resetCameraToFormat(kxtools::SimCameraBackend& sim, std::uint8_t formatIndex)
{
    sim.setResetAbsence(0ms);
    auto format = sim.control(6);
    format[0] = formatIndex;
    sim.setControl(6, format);
    auto session = sim.makeBackend();
    ASSERT_EQ(session->open(kxtools::SimCameraBackend::defaultPath), platform::OpenResult::opened);
    const std::uint8_t reset = 2;
    ASSERT_TRUE(session->setExtension(2, &reset, 1));
    sim.setResetAbsence(200ms);
}

std::vector<kxtest::MetaPacket> metaPackets(kxtest::UdpReceiver& receiver, std::size_t count)
{
    std::vector<kxtest::MetaPacket> packets;
    for (auto& datagram : receiver.take(count, 20s))
        packets.push_back(kxtest::decodeMeta(kxtest::ByteReader(datagram.bytes)));
    return packets;
}

// Zeroes the head of the NVRAM area: no magic, so no file.
void eraseNvramHead(kxtools::SimCameraBackend& sim)
{
    auto session = sim.makeBackend();
    ASSERT_EQ(session->open(kxtools::SimCameraBackend::defaultPath), platform::OpenResult::opened);
    const std::uint8_t selectNvram = 3;
    const std::uint8_t startTransfer = 6;
    std::array<std::uint8_t, 32> zeros{};
    ASSERT_TRUE(session->setExtension(2, &selectNvram, 1));
    ASSERT_TRUE(session->setExtension(2, &startTransfer, 1));
    ASSERT_TRUE(session->setExtension(5, zeros.data(), 32));
}

bool countsReset(const kxtools::SimCameraBackend& sim)
{
    for (const auto& call : sim.extensionLog())
        if (call.set && call.control == 2 && call.data == Bytes{2})
            return true;
    return false;
}

TEST(SensorTessel, ConnectsSetsUpAndStreams)
{
    KaveloRig rig;
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();
    ASSERT_TRUE(rig.console.waitFor("Streaming on"));

    // The IMU: 460800 baud, then each register written and read back.
    using Write = kxtools::OmbrixSim::RegisterWrite;
    std::vector<std::tuple<int, int>> writes;
    for (const Write& w : rig.imu->writes())
        writes.emplace_back(w.address, w.value);
    EXPECT_EQ(writes, (std::vector<std::tuple<int, int>>{{14, 2}, {136, 0x01}, {17, 0x12}, {15, 1}, {16, 3}, {160, 13}}));
    EXPECT_EQ(rig.imu->baud(), 460800u);
    EXPECT_EQ(tracker.imuPeriod.load(), static_cast<double>(0.001f));
    EXPECT_EQ(tracker.serialPort, rig.imuPort());

    const std::string expected = "Kavelo detected: " + rig.imuPort() +
                                 ", 9-9\n"
                                 "Fetching device info...\n"
                                 "Fetching SensorCal.xml...\n"
                                 "\n"
                                 "---------- Sensor 1 ----------\n"
                                 "Firmware:   3.7\n"
                                 "USB:        2.0\n"
                                 "Imager:     AR0135\n"
                                 "Format:     VGA (640 x 480)\n"
                                 "NVRAM:      8192 bytes\n"
                                 "Ombrix SN: 77881AB\n"
                                 "Ombrix FW: 1.3\n"
                                 "Tracking:   Fiducials (6DOF)\n"
                                 "------------------------------\n"
                                 "\n"
                                 "No fiducials: " + (rig.dataFolder() / "environmentPSEs.cfg").string() +
                                 ": No such file or directory\n"
                                 "Streaming on\n";
    EXPECT_EQ(plainLines(rig.console.from("Kavelo detected")).substr(0, expected.size()), expected);
    EXPECT_EQ(kxtest::readBytes(rig.dataFolder() / "SensorCal.xml"), kxtest::InstalledSimCamera::sensorCalBytes());

    // Camera: manual exposure written, UART latency 20 while streaming,
    // illuminator on.
    EXPECT_EQ(rig.camera.sim.manualExposureUs(), 3500u);
    EXPECT_EQ(rig.camera.sim.control(7)[5], 20);
    EXPECT_EQ(rig.camera.sim.control(7)[8], 1);
    EXPECT_EQ(rig.camera.sim.frameIntervalUs(), 33333u);

    // One Meta packet per sample with consecutive ticks and the IMU's own
    // bytes (a busy machine may make the tracking threads drop samples, but
    // never unreported); diagnostics of the tracker.
    const auto packets = metaPackets(rig.meta, 600);
    ASSERT_EQ(packets.size(), 600u);
    std::size_t diagnostics = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& m = packets[i];
        if (i > 0 && m.tick != packets[i - 1].tick + 1) {
            ASSERT_GT(m.tick, packets[i - 1].tick) << i;
            rig.console.settle();
            ASSERT_GT(rig.console.count("IMU samples dropped"), 0u) << "samples lost silently at " << m.tick;
        }
        ASSERT_EQ(m.rawImu, rig.imu->packetFor(m.tick)) << m.tick;
        EXPECT_FLOAT_EQ(m.imuPeriodS, 0.001f);
        if (!m.diagnostic)
            continue;
        ++diagnostics;
        const auto& d = *m.diagnostic;
        EXPECT_FLOAT_EQ(d.value1, 999.9f);
        EXPECT_EQ(d.exposure24, 3500u);
        EXPECT_EQ(d.imuStatus, rig.imu->channelsFor(d.tick).status);
        EXPECT_EQ(d.trackerState, 2);
        EXPECT_EQ(d.deviceType, 2);
    }
    EXPECT_GT(diagnostics, 500u);

    // Images of the markers.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rig.models.script->imageCalls().size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const auto images = rig.models.script->imageCalls();
    ASSERT_GE(images.size(), 5u);
    for (const auto& image : images) {
        EXPECT_EQ(image.byteCount, 640u * 480u);
        EXPECT_EQ(image.formatCode, 10);
    }

    EXPECT_TRUE(tracker.stopStreaming());
    EXPECT_EQ(tracker.state.load(), 3);
    EXPECT_FALSE(tracker.enabled.load());
    EXPECT_FALSE(rig.camera.sim.streaming());
    EXPECT_FALSE(rig.imu->streaming());
    EXPECT_EQ(rig.camera.sim.control(7)[5], 10);
    EXPECT_TRUE(rig.console.waitFor("Streaming off"));
    // Stopped twice, started twice: the second changes nothing.
    EXPECT_TRUE(tracker.stopStreaming());
    rig.console.settle();
    EXPECT_EQ(rig.console.count("Streaming off"), 1u);
    EXPECT_TRUE(tracker.startStreaming());
    EXPECT_TRUE(tracker.startStreaming());
    rig.console.settle();
    EXPECT_EQ(rig.console.count("Streaming on"), 2u);
    EXPECT_TRUE(rig.waitUntilSynchronised());
}

// A camera that refuses one setting of the set-up: the set-up ends there and
// lets the camera go with nothing more written to it, neither the
// illuminator nor the light turned off; a later attempt connects.
TEST(SensorTessel, CameraSetUpStopsAtItsFirstFailure)
{
    struct Case {
        std::size_t refused;  // among the set-up's writes: frame interval, exposure limits (control 7), exposure
                              // mode, manual exposure (control 10), UART latency (control 7), illuminator (control 7)
        const char* line;
    };
    const Case cases[] = {
        {0, "Error setting frame interval - Failed to set stream format"},
        {1, "Error setting auto exposure mode - Failed to set UVC extension control"},
        {2, "Error setting auto exposure mode - Failed to set auto exposure mode"},
        {3, "Failed to set manual exposure: Failed to set UVC extension control"},
        {4, "Failed to set UART latency - Failed to set UVC extension control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        KaveloRig rig;
        rig.settings["General.Master.initState"] = "0";
        rig.camera.sim.setRefusedWrite(c.refused);
        rig.start();
        ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();
        EXPECT_EQ(rig.console.count(c.line), 1u) << rig.console.text();
        const auto writes = rig.camera.sim.controlWrites();
        ASSERT_GT(writes.size(), c.refused);
        EXPECT_FALSE(writes[c.refused].succeeded);
        const std::uint64_t failedSetUp = writes[c.refused].session;
        std::size_t writtenByIt = 0;
        for (const auto& write : writes)
            writtenByIt += write.session == failedSetUp;
        EXPECT_EQ(writtenByIt, c.refused + 1);
        EXPECT_EQ(rig.camera.sim.control(7)[8], 1);  // lit by the set-up that connected
    }
}

TEST(SensorTessel, DeviceInformationAndCalibrationOutcomes)
{
    const Bytes calibrationBytes = kxtest::InstalledSimCamera::sensorCalBytes();
    const std::string calibration(calibrationBytes.begin(), calibrationBytes.end());
    const auto withWidth = [&](const std::string& width) {
        return std::regex_replace(calibration, std::regex("<width>640</width>"), "<width>" + width + "</width>");
    };
    struct Case {
        const char* name;
        std::function<void(KaveloRig&)> setup;
        std::vector<std::string> lines;  // in this order, after "Kavelo detected"
        std::int32_t storedMode;
    };
    const Case cases[] = {
        {"USB 1",
         [](KaveloRig& rig) {
             auto info = rig.camera.sim.control(1);
             info[2] = 1;
             rig.camera.sim.setControl(1, info);
         },
         {"Fetching device info...", "Unsupported USB interface (USB1). Resetting..."},
         3},
        {"YUY2 format", [](KaveloRig& rig) { resetCameraToFormat(rig.camera.sim, 0); },
         {"Fetching device info...", "Unsupported image format: 2"}, 3},
        {"no file on the tracker", [](KaveloRig& rig) { eraseNvramHead(rig.camera.sim); },
         {"Fetching SensorCal.xml...", "Falling back to fiducial tracking...", "Tracking:   Fiducials (6DOF)",
          "Streaming on"},
         2},
        {"garbled calibration",
         [](KaveloRig& rig) {
             const std::string text = "<root><calibration><width>640";
             rig.camera.sim.storeNvramFile(Bytes(text.begin(), text.end()));
         },
         {"Fetching SensorCal.xml...", "Failed to parse SensorCal.xml: ", "Falling back to fiducial tracking...",
          "Tracking:   Fiducials (6DOF)"},
         2},
        {"width 1000 on a 640 imager",
         [&](KaveloRig& rig) {
             const std::string text = withWidth("1000");
             rig.camera.sim.storeNvramFile(Bytes(text.begin(), text.end()));
         },
         {"Imager resolution mismatch - Imager: 640x480, SensorCal: 1000x480", "Tracking:   NFT, Fiducials",
          "Streaming on"},
         3},
        {"width 1280 on a 640 imager",
         [&](KaveloRig& rig) {
             const std::string text = withWidth("1280");
             rig.camera.sim.storeNvramFile(Bytes(text.begin(), text.end()));
         },
         {"Fetching SensorCal.xml...", "---------- Sensor 1 ----------", "Streaming on"}, 3},
        {"1280 x 960 imager", [](KaveloRig& rig) { resetCameraToFormat(rig.camera.sim, 1); },
         {"Imager resolution mismatch - Imager: 1280x960, SensorCal: 640x480", "Format:     UVGA (1280 x 960)",
          "Streaming on"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KaveloRig rig;
        rig.settings["General.Master.trkMode"] = "3";
        c.setup(rig);
        rig.start();
        ASSERT_TRUE(rig.console.waitFor(c.lines.back())) << rig.console.text();
        const std::string text = plainLines(rig.console.from("Kavelo detected"));
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const auto found = text.find("\n" + line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << text;
            at = found + 1;
        }
        if (std::string(c.name) == "USB 1") {
            // The line goes out just before the reset request does.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!countsReset(rig.camera.sim) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_TRUE(countsReset(rig.camera.sim));
        }
        if (std::string(c.name) == "width 1280 on a 640 imager") {
            EXPECT_EQ(rig.console.count("mismatch"), 0u);
        }
        EXPECT_EQ(ConfigStore::instance().get<std::int32_t>("General.trkMode", 0), c.storedMode);
    }
}

// The fetched calibration replaces the data folder's file whole (on the disk
// before its rename, the folder after; a reader of the old file keeps it
// whole), and is the tracker's calibration and its recordings' copy even
// when the data folder cannot take it (a file in the folder's place).
TEST(SensorTessel, TheFetchedCalibrationIsUsedAndRecordedWhateverItsDataFolder)
{
    namespace fs = std::filesystem;
    using Kind = kxtest::FileSyncLog::Kind;
    for (const bool folderWritable : {true, false}) {
        SCOPED_TRACE(folderWritable ? "data folder" : "a file in its place");
        KaveloRig rig;
        rig.settings["General.Master.trkMode"] = "3";
        rig.settings["General.Master.logData"] = "1";
        rig.work.write(folderWritable ? "S1/SensorCal.xml" : "S1", "old");
        std::ifstream oldFile(rig.dataFolder() / "SensorCal.xml", std::ios::binary);
        kxtest::FileSyncLog log;
        rig.start();
        ASSERT_TRUE(rig.console.waitFor("Streaming on")) << rig.console.text();
        rig.tracker.reset();

        EXPECT_EQ(rig.console.count("Falling back"), 0u) << rig.console.text();
        EXPECT_EQ(rig.console.count("Tracking:   NFT, Fiducials"), 1u) << rig.console.text();
        fs::path recorded;
        for (const auto& entry : fs::recursive_directory_iterator(rig.work.path() / "logs"))
            if (entry.path().filename() == "SensorCal.xml")
                recorded = entry.path();
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(kxtest::readBytes(recorded), kxtest::InstalledSimCamera::sensorCalBytes());
        if (!folderWritable) {
            EXPECT_EQ(rig.console.count("[S1] Failed to write SensorCal.xml to disk: Not a directory"), 1u)
                << rig.console.text();
            continue;
        }
        EXPECT_EQ(kxtest::readBytes(rig.dataFolder() / "SensorCal.xml"), kxtest::InstalledSimCamera::sensorCalBytes());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldFile), std::istreambuf_iterator<char>()), "old");
        const auto events = log.events();
        const std::string folder = fs::canonical(rig.dataFolder()).string();
        const long flushed = kxtest::FileSyncLog::find(events, Kind::fsync, folder + "/SensorCal.xml.part");
        const long renamed = kxtest::FileSyncLog::find(events, Kind::rename, folder + "/SensorCal.xml", 0, true);
        ASSERT_GE(flushed, 0);
        ASSERT_GT(renamed, flushed);
        EXPECT_GE(kxtest::FileSyncLog::find(events, Kind::fsync, folder, static_cast<std::size_t>(renamed)), 0);
    }
}

TEST(SensorTessel, OtherTrackersPortsAreSkipped)
{
    for (const bool withDev : {false, true}) {
        KaveloRig rig;
        rig.settings["General.numSensors"] = "2";
        std::string name = rig.imuPort().substr(std::string("/dev/").size());
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        rig.settings["Communication.S2.serialPort"] = withDev ? "/dev/" + name : name;
        // A second Kavelo whose port sorts after the reserved one and leads
        // nowhere: its failure shows that the search went past that port.
        const auto other = rig.sysfs.addUsbDevice("9-8", "04b4", "f9f9");
        rig.sysfs.addTty(rig.sysfs.addInterface(other, 0, "cdc_acm"), "ttyACM9", "ttyKXnone");
        rig.start();
        ASSERT_TRUE(rig.console.waitFor("Failed to connect to")) << rig.console.text();
        EXPECT_EQ(rig.tracker->state.load(), 1);
        EXPECT_EQ(rig.console.count("Kavelo detected"), 0u);
    }
}

TEST(SensorTessel, ConfigurationAddresses)
{
    KaveloRig rig;
    rig.settings["General.Master.initState"] = "0";
    rig.settings["Kavelo.Master.autoExposureMax"] = "9000";
    // Before anything is connected every write is refused.
    rig.sysfs.removeClassDevice("tty", "ttyACM0");
    SensorTessel& tracker = rig.start();
    EXPECT_FALSE(tracker.setConfig(4, 0));
    EXPECT_FALSE(tracker.setConfig(0, 1));
    EXPECT_EQ(tracker.getConfig(2), 0);
    EXPECT_EQ(tracker.getConfig(3), 0);
    rig.plugImu();
    ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();

    struct Read {
        std::uint32_t address;
        std::uint8_t value;
    };
    const Read reads[] = {{2, 1},  {3, 1},  {4, 1},  {5, 0},  {7, 0xAC}, {8, 0x0D}, {9, 0},   {13, 2},
                          {14, 6}, {15, 5}, {17, 1}, {18, 2}, {19, 2},   {20, 0},   {21, 1},  {6, 0}};
    for (const Read& r : reads)
        EXPECT_EQ(tracker.getConfig(r.address), r.value) << r.address;
    EXPECT_TRUE(rig.console.waitFor("[TCP] Ignored config address 6 for read"));

    // Exposure staged byte by byte, applied by address 10, limited by the maximum.
    EXPECT_TRUE(tracker.setConfig(7, 0x10));
    EXPECT_TRUE(tracker.setConfig(8, 0x27));
    EXPECT_TRUE(tracker.setConfig(9, 0x00));
    EXPECT_TRUE(tracker.setConfig(10, 1));
    EXPECT_EQ(rig.camera.sim.manualExposureUs(), 9000u);
    EXPECT_EQ(tracker.currentExposure(), 9000u);
    EXPECT_TRUE(rig.console.waitFor("[TCP] Exposure set to 10000"));
    EXPECT_TRUE(tracker.setConfig(8, 0x13));  // 0x001310 = 4880
    EXPECT_TRUE(tracker.setConfig(10, 1));
    EXPECT_EQ(rig.camera.sim.manualExposureUs(), 4880u);
    EXPECT_EQ(tracker.getConfig(7), 0x10);
    EXPECT_EQ(tracker.getConfig(8), 0x13);

    struct Write {
        std::uint32_t address;
        std::uint8_t value;
        bool result;
        const char* line;  // "" for none
    };
    const Write writes[] = {
        {4, 2, false, ""},
        {4, 0, true, "[TCP] Undistortion disabled"},
        {5, 1, true, "[TCP] Image transfer enabled"},
        {17, 0, true, "[TCP] Output image type set to RAW"},
        {17, 3, false, ""},
        {10, 0, false, ""},
        {20, 0, false, ""},  // already off
        {21, 0, true, "[TCP] IR Illuminator disabled"},
        {6, 1, false, "[TCP] Ignored config address 6 for write"},
        {22, 1, false, "[TCP] Ignored config address 22 for write"},
        {19, 9, false, ""},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.address);
        rig.console.settle();
        const std::size_t before = rig.console.text().size();
        EXPECT_EQ(tracker.setConfig(w.address, w.value), w.result);
        rig.console.settle();
        const std::string printed = plainLines(rig.console.text().substr(before));
        EXPECT_EQ(printed, std::string(w.line).empty() ? "" : std::string(w.line) + "\n");
    }
    EXPECT_EQ(tracker.getConfig(4), 0);
    EXPECT_EQ(tracker.getConfig(5), 1);
    EXPECT_EQ(tracker.getConfig(17), 0);
    EXPECT_EQ(rig.camera.sim.control(7)[8], 0);

    // Auto exposure on: stored, written with its limits, and off again.
    EXPECT_TRUE(tracker.setConfig(20, 1));
    EXPECT_TRUE(rig.camera.sim.autoExposureOn());
    EXPECT_EQ(tracker.getConfig(20), 1);
    EXPECT_FALSE(tracker.setConfig(20, 7));  // on already
    EXPECT_TRUE(tracker.setConfig(20, 0));
    EXPECT_FALSE(rig.camera.sim.autoExposureOn());
    EXPECT_EQ(rig.camera.sim.manualExposureUs(), 4880u);

    // Mode 4 while stopped: the stream starts with the new mode.
    EXPECT_TRUE(tracker.setConfig(19, 4));
    EXPECT_TRUE(rig.console.waitFor("[TCP] Tracking mode set to NFT + GPS"));
    EXPECT_EQ(tracker.getConfig(19), 4);
    EXPECT_TRUE(tracker.gpsInput.load());
    EXPECT_EQ(tracker.state.load(), 2);
    // The stream restarted by address 16.
    EXPECT_TRUE(tracker.setConfig(16, 1));
    EXPECT_EQ(tracker.state.load(), 2);
    rig.console.settle();
    EXPECT_EQ(rig.console.count("Streaming off"), 1u);
    // Stopped by address 0.
    EXPECT_TRUE(tracker.setConfig(0, 0));
    EXPECT_EQ(tracker.state.load(), 3);
    rig.console.settle();
    EXPECT_EQ(rig.console.count("Streaming off"), 2u);
}

// A TCP illuminator write says the light's new state only when the camera
// took it; a refused one says why, as the set-up's line does, and leaves the
// light as it was.
TEST(SensorTessel, IlluminatorWriteSaysWhatTheCameraDid)
{
    KaveloRig rig;
    rig.settings["General.Master.initState"] = "0";
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();
    // The set-up after the connection (whose calibration fetch writes to the
    // camera) holds every command back until it ends: one that got through,
    // and changes nothing, says it is over.
    ASSERT_TRUE(tracker.setConfig(7, 0));
    ASSERT_EQ(rig.camera.sim.control(7)[8], 1);

    const std::string refusal = "[TCP] Failed to set illuminator - Failed to set UVC extension control";
    struct Case {
        std::uint8_t value;
        bool refused;
        const std::string line;
        std::uint8_t light;  // control block byte 8 afterwards
    };
    const Case cases[] = {
        {0, true, refusal, 1},
        {0, false, "[TCP] IR Illuminator disabled", 0},
        {1, true, refusal, 0},
        {1, false, "[TCP] IR Illuminator enabled", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.value) << (c.refused ? " refused" : " taken"));
        rig.console.settle();
        const std::size_t before = rig.console.text().size();
        const std::size_t write = rig.camera.sim.controlWrites().size();
        if (c.refused)
            rig.camera.sim.setRefusedWrite(write);
        EXPECT_EQ(tracker.setConfig(21, c.value), !c.refused);
        rig.camera.sim.setRefusedWrite(std::nullopt);
        const auto writes = rig.camera.sim.controlWrites();
        ASSERT_EQ(writes.size(), write + 1);
        EXPECT_EQ(writes[write].control, 7);
        EXPECT_EQ(writes[write].succeeded, !c.refused);
        rig.console.settle();
        // The set-up's own lines (the mode's, after the state changed) may
        // still come: only the light's lines are the write's.
        std::istringstream said(plainLines(rig.console.text().substr(before)));
        std::string lightLines;
        for (std::string line; std::getline(said, line);)
            if (line.find("lluminator") != std::string::npos)
                lightLines += line + "\n";
        EXPECT_EQ(lightLines, c.line + "\n");
        EXPECT_EQ(rig.camera.sim.control(7)[8], c.light);
    }
}

TEST(SensorTessel, TrackerFileAndFirmware)
{
    KaveloRig rig;
    rig.settings["General.Master.initState"] = "0";
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();

    std::vector<std::uint8_t> buffer(70000);
    std::uint32_t size = 0;
    const auto calibration = kxtest::InstalledSimCamera::sensorCalBytes();
    ASSERT_TRUE(tracker.readFile("SensorCal.xml", buffer.data(), 65536, size));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), calibration);

    const Bytes file(2000, 0x3C);
    EXPECT_TRUE(tracker.writeFile("SensorCal.xml", file.data(), 2000));
    const Bytes nvram = rig.camera.sim.nvram();
    EXPECT_EQ(Bytes(nvram.begin(), nvram.begin() + 6), (Bytes{0xCD, 0xAB, 0xD0, 0x07, 0x3C, 0x3C}));

    struct Refusal {
        const char* name;
        std::function<bool()> call;
        const char* line;
    };
    const Refusal refusals[] = {
        {"small buffer", [&] { return tracker.readFile("SensorCal.xml", buffer.data(), 100, size); },
         "Insufficient file buffer size"},
        {"read other case", [&] { return tracker.readFile("sensorcal.xml", buffer.data(), 65536, size); },
         "Invalid filename"},
        {"write other case", [&] { return tracker.writeFile("SensorCal.XML", file.data(), 10); }, "Invalid filename"},
        {"above the NVRAM", [&] { return tracker.writeFile("SensorCal.xml", buffer.data(), 8189); },
         "NVRAM write failed - file too large"},
        {"above 16 bits", [&] { return tracker.writeFile("SensorCal.xml", buffer.data(), 65536); },
         "NVRAM write failed - file too large"},
        {"no image", [&] { return tracker.upgradeFirmware(nullptr, 10); }, "Invalid buffer pointer"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::size_t before = rig.console.count(r.line);
        EXPECT_FALSE(r.call());
        EXPECT_TRUE(rig.console.waitFor(r.line, 5s, before + 1));
    }
    EXPECT_TRUE(tracker.writeFile("SensorCal.xml", buffer.data(), 8188));
    eraseNvramHead(rig.camera.sim);
    EXPECT_FALSE(tracker.readFile("SensorCal.xml", buffer.data(), 65536, size));
    EXPECT_TRUE(rig.console.waitFor("File not found on tracker"));

    // Firmware: broken images are refused before anything is written.
    const Bytes image = kxtools::sampleFirmwareImage(3000, 3);
    const auto firmwareBefore = rig.camera.sim.firmware();
    struct Broken {
        kxtools::FirmwareFault fault;
        const char* line;
    };
    for (const Broken& b : {Broken{kxtools::FirmwareFault::wrongSignature, "Invalid firmware image signature: 0x1234"},
                            Broken{kxtools::FirmwareFault::wrongChecksum, "Invalid firmware image checksum"},
                            Broken{kxtools::FirmwareFault::noChecksum, "Invalid firmware image checksum"}}) {
        const Bytes broken = kxtools::withFirmwareFault(image, b.fault);
        const std::size_t before = rig.console.count(b.line);
        EXPECT_FALSE(tracker.upgradeFirmware(broken.data(), static_cast<std::uint32_t>(broken.size())));
        EXPECT_TRUE(rig.console.waitFor(b.line, 5s, before + 1));
    }
    EXPECT_EQ(rig.camera.sim.firmware(), firmwareBefore);
    EXPECT_FALSE(countsReset(rig.camera.sim));
    EXPECT_EQ(tracker.state.load(), 3);

    // A good image is written, verified, and the tracker restarts.
    EXPECT_TRUE(tracker.upgradeFirmware(image.data(), static_cast<std::uint32_t>(image.size())));
    const Bytes firmware = rig.camera.sim.firmware();
    EXPECT_EQ(Bytes(firmware.begin(), firmware.begin() + static_cast<long>(image.size())), image);
    EXPECT_TRUE(countsReset(rig.camera.sim));
    EXPECT_TRUE(rig.console.waitFor("Verifying firmware upgrade..."));
    EXPECT_TRUE(rig.console.waitFor("Kavelo detected", 20s, 2));
    ASSERT_TRUE(rig.waitForState(3));

    // A read-back that differs fails, and the tracker still restarts.
    rig.camera.sim.setReadBackFlip(std::make_pair(1u, std::size_t{100}));
    EXPECT_FALSE(tracker.upgradeFirmware(image.data(), static_cast<std::uint32_t>(image.size())));
    EXPECT_TRUE(rig.console.waitFor("Verification failure - data corrupted"));
    EXPECT_TRUE(rig.console.waitFor("Kavelo detected", 20s, 3));
    rig.camera.sim.setReadBackFlip(std::nullopt);

    // While streaming nothing of this works, each saying why and what to do;
    // the tracker is connected all along.
    ASSERT_TRUE(rig.waitForState(3));
    ASSERT_TRUE(tracker.startStreaming());
    const Bytes nvramWhileStreaming = rig.camera.sim.nvram();
    const Bytes firmwareWhileStreaming = rig.camera.sim.firmware();
    EXPECT_FALSE(tracker.readFile("SensorCal.xml", buffer.data(), 65536, size));
    EXPECT_FALSE(tracker.writeFile("SensorCal.xml", file.data(), 10));
    EXPECT_FALSE(tracker.upgradeFirmware(image.data(), static_cast<std::uint32_t>(image.size())));
    EXPECT_TRUE(rig.console.waitFor(
        "[S1] File transfer needs a stopped tracker: stop its stream first (address 0 = 0)", 5s, 2));
    EXPECT_TRUE(rig.console.waitFor(
        "[S1] Firmware upgrade needs a stopped tracker: stop its stream first (address 0 = 0)", 5s, 1));
    EXPECT_EQ(rig.console.count("No sensor connected"), 0u) << rig.console.text();
    EXPECT_EQ(rig.camera.sim.nvram(), nvramWhileStreaming);
    EXPECT_EQ(rig.camera.sim.firmware(), firmwareWhileStreaming);
    EXPECT_EQ(tracker.state.load(), 2);
}

TEST(SensorTessel, TransfersOfATrackerNotConnectedSaySo)
{
    KaveloRig rig;
    // Its IMU port held by another program, the tracker stays connecting.
    const platform::SerialHandle held = platform::openSerialLine(rig.imuPort());
    ASSERT_NE(held, platform::invalidSerial);
    SensorTessel& tracker = rig.start();
    ASSERT_EQ(tracker.state.load(), 1);

    std::vector<std::uint8_t> buffer(65536);
    std::uint32_t size = 0;
    const Bytes image = kxtools::sampleFirmwareImage(3000, 3);
    EXPECT_FALSE(tracker.readFile("SensorCal.xml", buffer.data(), 65536, size));
    EXPECT_FALSE(tracker.writeFile("SensorCal.xml", buffer.data(), 10));
    EXPECT_FALSE(tracker.upgradeFirmware(image.data(), static_cast<std::uint32_t>(image.size())));
    EXPECT_TRUE(rig.console.waitFor("[S1] No sensor connected", 5s, 3)) << rig.console.text();
    EXPECT_EQ(rig.console.count("needs a stopped tracker"), 0u);
    platform::closeSerialLine(held);
}

TEST(SensorTessel, PassThroughOnlyWhileStopped)
{
    KaveloRig rig;
    rig.settings["General.Master.initState"] = "0";
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();

    // AB C0 x n [A5 01 00 5A] m y sum: read register 0, three reply bytes.
    const auto frame = [](std::uint8_t m) {
        return Bytes{0xAB, 0xC0, 0x00, 4, 0xA5, 0x01, 0x00, 0x5A, m, 0x00, 0x00};
    };
    std::uint8_t reply[13] = {};
    Bytes request = frame(3);
    ASSERT_TRUE(tracker.imuPassThrough(request.data(), request.size(), reply, sizeof reply));
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0x01, 0x16, 0xE9}));

    rig.imu->clearLog();
    request = frame(4);
    EXPECT_FALSE(tracker.imuPassThrough(request.data(), request.size(), reply, sizeof reply));
    // n past the frame.
    Bytes cut = frame(3);
    cut[3] = 9;
    EXPECT_FALSE(tracker.imuPassThrough(cut.data(), cut.size(), reply, sizeof reply));
    for (const auto& r : rig.imu->requests())
        EXPECT_NE(r.opcode, 1) << "no register read reached the IMU";

    // The start command gets no reply, so the IMU may log it after
    // startStreaming returns: the log is cleared once the IMU streams.
    ASSERT_TRUE(tracker.startStreaming());
    ASSERT_TRUE(rig.waitUntilImuStreams());
    rig.imu->clearLog();
    request = frame(3);
    EXPECT_FALSE(tracker.imuPassThrough(request.data(), request.size(), reply, sizeof reply));
    EXPECT_TRUE(rig.imu->requests().empty());
}

TEST(SensorTessel, UnpluggedImuDisconnectsAndANewPortReconnects)
{
    KaveloRig rig;
    // Recording, into a folder that cannot be made: its end says the losses.
    rig.settings["General.Master.logData"] = "1";
    rig.work.write("logs", "in the way of the recordings");
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();
    const std::string oldPort = rig.imuPort();
    rig.imu->unplug();
    ASSERT_TRUE(rig.console.waitFor("Kavelo disconnected (" + oldPort + ")")) << rig.console.text();
    // The recording ends with the stream the tracker took with it.
    ASSERT_TRUE(rig.console.waitFor(" records not written; ")) << rig.console.text();
    EXPECT_EQ(rig.console.count("Kavelo detected"), 1u) << rig.console.text();

    rig.replaceImu();
    ASSERT_TRUE(rig.console.waitFor("Kavelo detected: " + rig.imuPort() + ", 9-9")) << rig.console.text();
    ASSERT_TRUE(rig.waitUntilSynchronised());
    EXPECT_EQ(tracker.serialPort, rig.imuPort());
}

TEST(SensorTessel, CameraWatchdogs)
{
    // A frame that never comes: the next marker finds the camera silent
    // for more than an interval and 5 ms.
    {
        KaveloRig rig;
        rig.start();
        ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();
        rig.triggerFrames = false;
        ASSERT_TRUE(rig.console.waitFor("Image watchdog expired after ")) << rig.console.text();
        const std::regex line(R"(Image watchdog expired after ([0-9]+)ms \(1 total\))");
        std::smatch match;
        const std::string text = rig.console.text();
        ASSERT_TRUE(std::regex_search(text, match, line)) << text;
        EXPECT_GE(std::stoi(match[1]), 38);
    }
    // A stalled camera: two restarts, then a camera reset and a disconnection.
    {
        KaveloRig rig;
        SensorTessel& tracker = rig.start();
        ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();
        rig.camera.sim.setStall(true);
        ASSERT_TRUE(rig.console.waitFor("Kavelo disconnected", 30s)) << rig.console.text();
        EXPECT_EQ(rig.console.count("Streaming off"), 2u);
        EXPECT_EQ(rig.console.count("Streaming on"), 3u);
        EXPECT_TRUE(countsReset(rig.camera.sim));
        rig.camera.sim.setStall(false);
        ASSERT_TRUE(rig.console.waitFor("Kavelo detected", 20s, 2));
        ASSERT_TRUE(rig.waitUntilSynchronised());
        EXPECT_EQ(tracker.state.load(), 2);
    }
    // Frames shorter than the image are dropped unread.
    {
        KaveloRig rig;
        rig.camera.sim.setShortFrames(1);
        rig.start();
        ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();
        ASSERT_TRUE(rig.console.waitFor("Short camera frame dropped (307199 of 307200 bytes)"));
        EXPECT_TRUE(rig.models.script->imageCalls().empty());
    }
}

TEST(SensorTessel, StreamFaults)
{
    KaveloRig rig;
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();

    // A bad sum loses one packet; the stream goes on.
    rig.imu->corruptNextChecksums(1);
    ASSERT_TRUE(rig.console.waitFor("IMU packet checksum failure"));
    ASSERT_TRUE(rig.console.waitFor("IMU seqID gap (2)"));
    EXPECT_EQ(tracker.state.load(), 2);

    // Endless bytes without a packet start: stopping still returns while
    // the read thread scans them (more junk made than the line holds means
    // the tracker has read some).
    rig.imu->setEndlessJunk(true);
    const auto junkDeadline = std::chrono::steady_clock::now() + 20s * kxtest::slowdown;
    while (rig.imu->junkBytesMade() < 256 * 1024 && std::chrono::steady_clock::now() < junkDeadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(rig.imu->junkBytesMade(), 256u * 1024);
    EXPECT_TRUE(tracker.setConfig(0, 0));
    EXPECT_EQ(tracker.state.load(), 3);
    rig.imu->setEndlessJunk(false);

    // Silence while stopped: five failed pings disconnect.
    rig.imu->faultReplies(kxtools::OmbrixSim::ReplyFault::missing, 1000000);
    ASSERT_TRUE(rig.console.waitFor("Kavelo disconnected (" + rig.imuPort() + ")", 30s)) << rig.console.text();
    EXPECT_TRUE(rig.waitForState(1, 5s));
    EXPECT_GE(rig.console.count("Failed to connect to Ombrix") + rig.console.count("Kavelo disconnected"), 1u);
    // Answers again: found once more.
    rig.imu->faultReplies(kxtools::OmbrixSim::ReplyFault::none, 0);
    EXPECT_TRUE(rig.console.waitFor("Kavelo detected", 30s, 2));
}

} // namespace

namespace {

TEST(SensorTessel, DataRateDivisorZeroFallsBackToFive)
{
    KaveloRig rig;
    rig.settings["Kavelo.Master.omDataDiv"] = "0";
    rig.settings["General.Master.initState"] = "0";
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();
    // Once for each IMU connection: the one that made the tracker ready,
    // and any that a simulator slowed by the machine made fail.
    rig.console.settle();
    const std::string text = rig.console.text();
    const std::regex failedImu(R"(Failed to connect to Ombrix - |Error setting Ombrix baud divisor - |)"
                               R"(Error setting port attributes - |Failed to (get|set) [A-Z_]+ register - )");
    const auto imuFailures = static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), failedImu), std::sregex_iterator()));
    EXPECT_EQ(rig.console.count("Invalid Kavelo.omDataDiv (0). Using default (5)"),
              rig.console.count("Kavelo detected") + imuFailures) << text;
    EXPECT_EQ(tracker.imuPeriod.load(), static_cast<double>(0.005f));
    EXPECT_EQ(rig.imu->registerValue(0, 15), 5);
}

std::size_t threadCount()
{
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Files of this process open below folder.
std::vector<std::string> openFilesUnder(const std::filesystem::path& folder)
{
    const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0)
            open.push_back(target.string());
    }
    return open;
}

TEST(SensorTessel, FailedStartLeavesNothingRunning)
{
    KaveloRig rig;
    rig.settings["General.Master.initState"] = "0";
    rig.settings["General.Master.trkMode"] = "4";  // GPS input while streaming
    rig.settings["General.Master.logData"] = "1";  // a recording begins before the devices start
    SensorTessel& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3)) << rig.console.text();

    // The camera leaves the bus behind the tracker's back: its start fails.
    rig.camera.sim.setResetAbsence(60s);
    {
        auto session = rig.camera.sim.makeBackend();
        ASSERT_EQ(session->open(kxtools::SimCameraBackend::defaultPath), platform::OpenResult::opened);
        const std::uint8_t reset = 2;
        ASSERT_TRUE(session->setExtension(2, &reset, 1));
    }
    const std::size_t threadsBefore = threadCount();
    EXPECT_FALSE(tracker.startStreaming());
    EXPECT_EQ(tracker.state.load(), 3);
    EXPECT_TRUE(rig.console.waitFor("Error setting UART latency - "));
    EXPECT_FALSE(rig.imu->streaming());
    // The GPS input's thread and the recording's writer, started on the way,
    // are gone again, and the recording's files are closed.
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_TRUE(std::filesystem::is_directory(rig.work.path() / "logs"));
    EXPECT_EQ(openFilesUnder(rig.work.path() / "logs"), std::vector<std::string>{});
    rig.camera.sim.setResetAbsence(0ms);
}

// Another program holds the IMU's port, as a second kxHub would: each
// attempt opens and sets up the camera, fails at the port and lets the
// camera go at once, dark; while the search then finds nothing, nobody holds
// it. Once the port is free the tracker connects and streams.
TEST(SensorTessel, CameraIsLetGoWhileItsTrackerCannotBeConnected)
{
    KaveloRig rig;
    const platform::SerialHandle held = platform::openSerialLine(rig.imuPort());
    ASSERT_NE(held, platform::invalidSerial);
    SensorTessel& tracker = rig.start();

    const auto sessions = [&] {
        std::vector<std::uint64_t> seen;
        for (const auto& write : rig.camera.sim.controlWrites())
            if (std::find(seen.begin(), seen.end(), write.session) == seen.end())
                seen.push_back(write.session);
        return seen;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s * kxtest::slowdown;
    while (sessions().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(sessions().size(), 3u) << rig.console.text();
    EXPECT_EQ(tracker.state.load(), 1);

    // The search finds nothing from now on: no attempt is left to let go of
    // a camera the last one kept.
    rig.sysfs.removeClassDevice("tty", "ttyACM0");
    // An attempt that found the port just before it went may still open the
    // camera: let go means nobody holds it and no attempt came for a while.
    const auto released = std::chrono::steady_clock::now() + 20s * kxtest::slowdown;
    auto quietSince = std::chrono::steady_clock::now();
    std::size_t sessionsSeen = sessions().size();
    while (std::chrono::steady_clock::now() < released) {
        if (rig.camera.sim.holder() != 0 || sessions().size() != sessionsSeen) {
            sessionsSeen = sessions().size();
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince > 500ms * kxtest::slowdown) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rig.camera.sim.holder(), 0u);
    EXPECT_EQ(rig.camera.sim.control(7)[8], 0) << "illuminator";
    EXPECT_FALSE(rig.camera.sim.streaming());
    // Each attempt's last write turned the light off.
    const auto writes = rig.camera.sim.controlWrites();
    for (const std::uint64_t session : sessions()) {
        const auto last = std::find_if(writes.rbegin(), writes.rend(),
                                       [&](const kxtools::SimControlWrite& w) { return w.session == session; });
        ASSERT_NE(last, writes.rend());
        EXPECT_EQ(last->control, 7) << "session " << session;
        ASSERT_GT(last->data.size(), 8u);
        EXPECT_EQ(last->data[8], 0) << "session " << session;
    }

    platform::closeSerialLine(held);
    rig.plugImu();
    // Streams by itself once connected, as it would again after a loss
    // that a starved machine may cause.
    EXPECT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();
}

// Commands from the TCP server while frames come at 30 a second, then the
// tracker is destroyed while streaming; under ThreadSanitizer this shows
// races, and any deadlock ends the test by its time-out.
TEST(SensorTessel, CommandsDuringFramesThenDestructionWhileStreaming)
{
    KaveloRig rig;
    const std::uint16_t tcpPort = kxtest::freePort(SOCK_STREAM);
    rig.settings["Communication.Master.tcpPort"] = std::to_string(tcpPort);
    rig.start();
    ASSERT_TRUE(rig.waitUntilSynchronised()) << rig.console.text();

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread client([&] {
        kxtest::TcpCommandClient tcp(tcpPort);
        const auto write = [&](std::uint8_t address, std::uint8_t value) {
            tcp.send(kxtest::TcpCommandClient::request(0xC4, {address, 0, 0, value}));
            return tcp.readReply(1) == Bytes{0xC4};
        };
        for (std::uint8_t i = 0; !stop; ++i) {
            // Exposure staged and applied while streaming (the camera stops
            // and starts around it), a stop and a start, a read.
            if (!write(7, i) || !write(8, 0x10) || !write(9, 0) || !write(10, 1))
                return;
            if (i % 4 == 0 && (!write(0, 0) || !write(0, 1)))
                return;
            if (tcp.readConfig(7).size() != 3)
                return;
            ++rounds;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rounds < 12 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(rounds.load(), 12);
    ASSERT_TRUE(rig.waitForState(2));

    // Destroyed while streaming, with the client still connected.
    rig.tracker.reset();
    EXPECT_FALSE(rig.camera.sim.streaming());
    // Nothing streams: a trigger is lost at once, no frame follows it.
    const std::uint64_t delivered = rig.camera.sim.framesDelivered();
    const std::uint64_t lost = rig.camera.sim.triggersLost();
    rig.camera.sim.triggerFrame(1);
    EXPECT_GT(rig.camera.sim.triggersLost(), lost);
    EXPECT_EQ(rig.camera.sim.framesDelivered(), delivered);
    stop = true;
    client.join();
    EXPECT_TRUE(rig.console.waitFor("Streaming off"));
}

} // namespace
