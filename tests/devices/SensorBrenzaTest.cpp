// The Brenza tracker in this process against the simulated device, with
// model test doubles: set-up, the stream through the model to the Meta and
// Core streams, configuration by address, device-file failures and the
// faults that disconnect it.
#include "devices/SensorBrenza.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devices/BrenzaRig.h"
#include "support/DatagramFence.h"
#include "support/TextFiles.h"
#include "support/FileSyncLog.h"
#include "support/FreePort.h"
#include "support/PacketDecoder.h"
#include "support/Sanitized.h"
#include "support/TcpCommandClient.h"
#include "support/TextFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kxtest::BrenzaRig;
using Bytes = std::vector<std::uint8_t>;

// The frame the driver asks the IMU's rate divisor with.
const Bytes rateQuery = {0xAB, 0xC0, 0x02, 0x04, 0xA5, 0x01, 0x0F, 0x4B, 0x03, 0x0A, 0x82};

// True once the device has taken frame `times` times (within 30 s, longer
// in a sanitized build).
bool eventuallyAsked(const kxtools::BrenzaSim& device, const Bytes& frame, std::size_t times)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s * kxtest::slowdown;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto requests = device.requests();
        if (static_cast<std::size_t>(std::count(requests.begin(), requests.end(), frame)) >= times)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// True once done() holds (within 20 s, longer in a sanitized build).
bool waitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s * kxtest::slowdown;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return done();
}

// Holds the model's steps, and with them the processing thread, while on
// and its mutex is locked.
struct StepHold {
    std::mutex mutex;
    std::atomic<bool> on{false};
    void install(BrenzaRig& rig)
    {
        rig.models.script->setCoreStepHook([this] {
            if (on)
                std::lock_guard<std::mutex> wait(mutex);
        });
    }
};

// The reduced Meta packet of a tracker that is not streaming.
bool isIdleMeta(const kxtest::MetaPacket& m)
{
    return m.tick == 0 && m.diagnostic && m.diagnostic->trackerState != 2;
}

// Meta packets of the stream (not the idle ones) until count.
std::vector<kxtest::MetaPacket> takeStreamMetas(kxtest::UdpReceiver& receiver, std::size_t count)
{
    std::vector<kxtest::MetaPacket> metas;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (metas.size() < count && std::chrono::steady_clock::now() < deadline) {
        const auto d = receiver.next(1s);
        if (!d)
            continue;
        auto m = kxtest::decodeMeta(kxtest::ByteReader(d->bytes));
        if (!isIdleMeta(m))
            metas.push_back(std::move(m));
    }
    return metas;
}

TEST(SensorBrenza, SetsUpAndStreamsRecordsThroughTheModel)
{
    BrenzaRig rig;
    rig.device->setImuRegister(15, 5);  // 200 records a second
    rig.device->setShape({.frameEvery = 20, .chunksPerImage = 20});
    CoreStateBlock block;
    block.values[CoreStateBlock::trackingState] = 3;
    block.values[CoreStateBlock::matchCount] = 20;
    for (int i = 0; i < 3; ++i)
        block.values[CoreStateBlock::sigma10 + i] = 0.1 * 3.14159265358979 / 180.0;
    rig.models.script->setCoreOutputs(CoreAhrsRecord{}, block);
    SensorBrenza& tracker = rig.start();

    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s)) << rig.console.text();
    EXPECT_EQ(rig.console.count("Brenza connected (" + rig.device->port() + ")"), 1u);
    for (const auto& [name, data] : BrenzaRig::deviceFiles()) {
        EXPECT_EQ(rig.console.count("Fetched " + name + " (" + std::to_string(data.size()) + " bytes)"), 1u);
        EXPECT_EQ(kxtest::readBytes(rig.dataFolder() / name), data) << name;
    }
    EXPECT_DOUBLE_EQ(tracker.imuPeriod.load(), 0.005);

    const auto builds = rig.models.script->coreCreations();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_TRUE(builds[0].fisheye);
    EXPECT_EQ(builds[0].profile, 8);
    EXPECT_DOUBLE_EQ(builds[0].samplePeriodS, 0.005);
    EXPECT_EQ(builds[0].constellationPath, (rig.dataFolder() / "environmentPSEs.cfg").string());
    EXPECT_EQ(builds[0].deviceTablePath, (rig.dataFolder() / "devicePSEs.cfg").string());
    EXPECT_EQ(builds[0].settings.positionTracking, 1);

    // Image transfer and undistortion are set before the stream starts.
    ASSERT_TRUE(waitUntil([&] { return rig.device->streaming(); }));
    const auto writes = rig.device->registerWrites();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, 5u);
    EXPECT_EQ(writes[0].value, 1);
    EXPECT_EQ(writes[1].address, 4u);
    EXPECT_EQ(writes[1].value, 1);
    EXPECT_EQ(writes[2].address, 0u);
    EXPECT_EQ(writes[2].value, 1);

    const auto metas = takeStreamMetas(rig.meta, 300);
    ASSERT_EQ(metas.size(), 300u);
    std::size_t diagnostics = 0;
    // Consecutive ticks, unless a busy machine made the tracker flush its
    // queue (which it reports).
    for (std::size_t i = 1; i < metas.size(); ++i) {
        ASSERT_GT(metas[i].tick, metas[i - 1].tick);
        if (metas[i].tick != metas[i - 1].tick + 1) {
            ASSERT_GT(rig.console.count("IMU queue full. Flushing..."), 0u) << "lost silently at " << metas[i].tick;
        }
    }
    for (const auto& m : metas) {
        EXPECT_FLOAT_EQ(m.imuPeriodS, 0.005f);
        if (m.diagnostic) {
            ++diagnostics;
            EXPECT_EQ(m.diagnostic->trackerState, 2);
            EXPECT_EQ(m.diagnostic->deviceType, 1);
            EXPECT_EQ(m.diagnostic->trackingStatus, 2);
            EXPECT_EQ(m.diagnostic->trackingMode, 2);
            EXPECT_EQ(m.diagnostic->exposure24, 0x012345u);
        }
    }
    EXPECT_GE(diagnostics, 10u);
    // Quality comes from a step with targets: the diagnostic after one has it.
    EXPECT_EQ(metas.back().diagnostic ? metas.back().diagnostic->quality : 100, 100);

    // Each target image reaches the model once, whole, with its tick; the
    // sync value marks the camera-frame records only.
    rig.tracker.reset();
    const auto inputs = rig.models.script->coreInputs();
    std::set<std::uint32_t> targetTicks;
    for (const auto& call : inputs) {
        EXPECT_EQ(call.syncValue, (call.imu.status & 0x20) ? call.imu.tick : 0u) << call.imu.tick;
        if (!call.hasTargets) {
            EXPECT_EQ(call.observationTick, 0u);
            continue;
        }
        EXPECT_TRUE(targetTicks.insert(call.observationTick).second) << call.observationTick;
        EXPECT_EQ(call.observationTick % 20, 0u);
        for (unsigned e = 0; e < 250; ++e) {
            std::int16_t id;
            std::uint16_t coordinates[6];
            kxtools::BrenzaSim::targetFor(call.observationTick, e, id, coordinates);
            ASSERT_EQ(call.ids[e], static_cast<std::uint16_t>(id)) << e;
            for (int c = 0; c < 6; ++c)
                ASSERT_FLOAT_EQ(call.points[e * 6 + c], static_cast<std::int16_t>(coordinates[c]) / 10000.0f) << e;
        }
    }
    EXPECT_GE(targetTicks.size(), 10u);
}

TEST(SensorBrenza, TrackingModeOneBuildsAThreeDegreeModel)
{
    BrenzaRig rig;
    rig.settings["General.Master.trkMode"] = "1";
    rig.settings["General.Master.initState"] = "0";
    rig.start();
    ASSERT_TRUE(rig.waitForState(3));
    ASSERT_TRUE(rig.console.waitFor("Fetched kxTxVersion.inf", 10s));
    rig.tracker.reset();
    const auto builds = rig.models.script->coreCreations();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].settings.positionTracking, 0);
    EXPECT_EQ(rig.console.count("Streaming on"), 0u);
}

TEST(SensorBrenza, ConfigurationByAddress)
{
    BrenzaRig rig;
    rig.settings["General.Master.initState"] = "0";
    SensorBrenza& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3));
    // The set-up ends with the image transfer and undistortion registers.
    // A first ping answered late (a busy machine) makes the open send the
    // stop frame, register 0 := 0, before them.
    const auto setUpWrites = [&] {
        auto writes = rig.device->registerWrites();
        std::erase_if(writes, [](const auto& w) { return w.address == 0 && w.value == 0; });
        return writes;
    };
    ASSERT_TRUE(waitUntil([&] { return setUpWrites().size() >= 2; }));
    {
        const auto setUp = setUpWrites();
        std::string seen;
        for (const auto& w : rig.device->registerWrites())
            seen += " " + std::to_string(w.address) + ":" + std::to_string(w.value);
        ASSERT_EQ(setUp.size(), 2u) << seen << "\n" << rig.console.text();
        EXPECT_EQ(setUp[0].address, 5u) << seen;
        EXPECT_EQ(setUp[1].address, 4u) << seen;
    }
    rig.device->setRegister(7, 0x42);

    struct Read {
        std::uint32_t address;
        std::uint8_t value;
    };
    for (const Read& r : std::initializer_list<Read>{
             {2, 0}, {3, 1}, {4, 1}, {5, 1}, {7, 0x42}, {13, 2}, {14, 6}, {15, 5}, {18, 1}, {17, 255}})
        EXPECT_EQ(tracker.getConfig(r.address), r.value) << r.address;
    EXPECT_TRUE(rig.console.waitFor("Warning: ignored config address for read: 17", 5s));

    struct Write {
        std::uint32_t address;
        std::uint8_t value;
        bool result;
        bool written;      // reaches the device register
        const char* line;  // nullptr: none
    };
    const Write writes[] = {
        {4, 2, true, false, nullptr},
        {4, 0, true, true, "[TCP] Optical undistortion disabled"},
        {5, 0, true, true, "[TCP] Image transfer disabled"},
        {6, 1, true, true, "[TCP] Reduced packets enabled"},
        {6, 3, true, false, nullptr},
        {8, 9, true, true, "[TCP] Set exposure command "},
        {10, 0, false, false, nullptr},
        {10, 1, true, true, "[TCP] Apply exposure command "},
        {11, 2, true, false, nullptr},
        {11, 1, true, true, nullptr},
        {12, 3, true, true, "[TCP] Image test pattern set to 3"},
        {12, 4, true, false, nullptr},
        {1, 0, true, false, nullptr},
        {20, 1, false, false, "[TCP] Ignored config address 20 for write"},
        {0, 2, false, false, nullptr},
    };
    for (const Write& w : writes) {
        const std::size_t before = rig.device->registerWrites().size();
        EXPECT_EQ(tracker.setConfig(w.address, w.value), w.result) << w.address << " " << int(w.value);
        // A ping's round trip: the device has taken every frame before it.
        ASSERT_EQ(tracker.getConfig(3), 1);
        const auto after = rig.device->registerWrites();
        if (w.written) {
            ASSERT_EQ(after.size(), before + 1) << w.address;
            EXPECT_EQ(after.back().address, w.address);
            EXPECT_EQ(after.back().value, w.value);
        } else {
            EXPECT_EQ(after.size(), before) << w.address;
        }
        if (w.line) {
            EXPECT_TRUE(rig.console.waitFor(w.line, 5s)) << w.line;
        }
    }
    EXPECT_FALSE(ConfigStore::instance().get<bool>("ImgProc.undistort", 0));
    EXPECT_FALSE(ConfigStore::instance().get<bool>("Communication.imgTx", 0));
    EXPECT_EQ(rig.console.count("[TCP] Set exposure command "), 2u);

    // Streaming: the device cannot be asked; a second start is refused.
    EXPECT_TRUE(tracker.setConfig(0, 0));
    EXPECT_EQ(rig.console.count("Streaming off"), 0u);
    EXPECT_TRUE(tracker.setConfig(0, 1));
    EXPECT_EQ(tracker.state.load(), 2);
    EXPECT_FALSE(tracker.setConfig(0, 1));
    for (std::uint32_t address : {2u, 3u, 13u, 15u, 18u})
        EXPECT_EQ(tracker.getConfig(address), 255) << address;
    // Register writes go on while streaming, and lose no record.
    EXPECT_TRUE(tracker.setConfig(7, 1));
    EXPECT_TRUE(tracker.setConfig(0, 0));
    EXPECT_TRUE(rig.console.waitFor("Streaming off", 5s));
    rig.console.settle();
    EXPECT_EQ(rig.console.count("Streaming off"), 1u);
    EXPECT_FALSE(rig.device->streaming());

    // Pass-through: the device's refusal is printed; at most three bytes.
    Bytes frame = {0xAB, 0xC0, 0x00, 4, 0xA5, 0x01, 0x0F, 0x4B, 3, 0x00, 0x00};
    std::uint8_t reply[8] = {};
    EXPECT_TRUE(tracker.imuPassThrough(frame.data(), frame.size(), reply, sizeof reply));
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], rig.device->imuRegister(15));
    frame[8] = 4;
    EXPECT_FALSE(tracker.imuPassThrough(frame.data(), frame.size(), reply, sizeof reply));
    EXPECT_TRUE(rig.console.waitFor("TCP IMU pass-thru error: Pass-through reply too long", 5s));

    // Restart, then the disconnected tracker answers nothing.
    rig.device->setRestartSilence(5000ms);
    EXPECT_TRUE(tracker.setConfig(1, 1));
    EXPECT_TRUE(rig.console.waitFor("[TCP] Restarting kxTx...", 5s));
    ASSERT_TRUE(rig.waitForState(1, 20s)) << rig.console.text();
    EXPECT_EQ(tracker.getConfig(4), 255);
    EXPECT_TRUE(rig.console.waitFor("TCP GetConfig error: no sensor connected", 5s));
}

// Register writes that never reach the device (it left the bus): each line
// says "failed" where the value stands, none reads as done, and the settings
// stay as they were. The taken writes' lines are ConfigurationByAddress's.
TEST(SensorBrenza, RegisterWritesNotTakenSayFailed)
{
    BrenzaRig rig;
    rig.settings["General.Master.initState"] = "0";
    SensorBrenza& tracker = rig.start();
    ASSERT_TRUE(rig.waitForState(3));
    // The set-up's last write is the undistortion register's.
    ASSERT_TRUE(waitUntil([&] {
        const auto writes = rig.device->registerWrites();
        return std::any_of(writes.begin(), writes.end(), [](const auto& w) { return w.address == 4; });
    })) << rig.console.text();
    rig.device->unplug();

    struct Write {
        std::uint32_t address;
        std::uint8_t value;
        const char* line;
        const char* successLine;
    };
    const Write writes[] = {
        {4, 0, "[TCP] Optical undistortion failed", "[TCP] Optical undistortion disabled"},
        {5, 0, "[TCP] Image transfer failed", "[TCP] Image transfer disabled"},
        {6, 1, "[TCP] Reduced packets failed", "[TCP] Reduced packets enabled"},
        {12, 2, "[TCP] Image test pattern set to failed", "[TCP] Image test pattern set to 2"},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.line);
        EXPECT_FALSE(tracker.setConfig(w.address, w.value));
        rig.console.settle();
        EXPECT_EQ(rig.console.count(w.line), 1u) << rig.console.text();
        EXPECT_EQ(rig.console.count(w.successLine), 0u);
    }
    EXPECT_TRUE(ConfigStore::instance().get<bool>("ImgProc.undistort", 0));
    EXPECT_TRUE(ConfigStore::instance().get<bool>("Communication.imgTx", 0));
}

TEST(SensorBrenza, DeviceFileFailuresKeepTheOldCopies)
{
    struct Case {
        const char* name;
        std::function<void(BrenzaRig&)> arrange;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        bool oldCopiesKept;
    };
    const Case cases[] = {
        {"no environment file", [](BrenzaRig& r) { fs::remove(r.dataFolder() / "environmentPSEs.cfg"); },
         {"Warning: no constellation file present", "Fetched kxTxVersion.inf"}, {}, false},
        {"garbled calibration",
         [](BrenzaRig& r) { r.device->setFile("Fisheye_calib.xml", BrenzaRig::bytesOf("<opencv_storage><wid")); },
         {"Calibration parsing failed - "}, {}, false},
        {"refused fetches", [](BrenzaRig& r) { r.device->refuseFileReads(true); },
         {"Failed to fetch devicePSEs.cfg", "Failed to fetch Fisheye_calib.xml", "Failed to fetch kxTxVersion.inf"},
         {"Fetched"}, true},
        {"device table is a folder", [](BrenzaRig& r) { fs::create_directory(r.dataFolder() / "devicePSEs.cfg"); },
         {"Failed to write devicePSEs.cfg to disk: Is a directory"}, {"Fetched"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrenzaRig rig;
        rig.settings["General.Master.initState"] = "0";
        for (const char* name : {"Fisheye_calib.xml", "kxTxVersion.inf"})
            rig.work.write(std::string("S1/") + name, "old");
        c.arrange(rig);
        rig.start();
        ASSERT_TRUE(rig.waitForState(3));
        for (const auto& line : c.lines)
            EXPECT_TRUE(rig.console.waitFor(line, 10s)) << line << "\n" << rig.console.text();
        rig.tracker.reset();
        for (const auto& line : c.absent)
            EXPECT_EQ(rig.console.count(line), 0u) << line;
        // The model is built whatever the files.
        EXPECT_EQ(rig.models.script->coreCreations().size(), 1u);
        if (c.oldCopiesKept) {
            EXPECT_EQ(kxtest::readBytes(rig.dataFolder() / "kxTxVersion.inf"), BrenzaRig::bytesOf("old"));
        }
    }
}

// The device files replace those of the data folder whole: each on the
// disk under its temporary name before its rename, the folder after, so a
// power cut or a reader never finds one emptied or cut.
TEST(SensorBrenza, DeviceFilesAreFlushedBeforeTheirRenames)
{
    using Kind = kxtest::FileSyncLog::Kind;
    BrenzaRig rig;
    rig.settings["General.Master.initState"] = "0";
    for (const char* name : {"devicePSEs.cfg", "Fisheye_calib.xml", "kxTxVersion.inf"})
        rig.work.write(std::string("S1/") + name, "old");
    kxtest::FileSyncLog log;
    rig.start();
    ASSERT_TRUE(rig.console.waitFor("Fetched kxTxVersion.inf", 30s)) << rig.console.text();
    rig.tracker.reset();

    const auto events = log.events();
    // As the tracker names it: from the working directory the system gives.
    const std::string canonicalFolder = fs::canonical(rig.dataFolder()).string();
    for (const char* name : {"devicePSEs.cfg", "Fisheye_calib.xml", "kxTxVersion.inf"}) {
        SCOPED_TRACE(name);
        const long flushed = kxtest::FileSyncLog::find(events, Kind::fsync, canonicalFolder + "/" + name + ".part");
        const long renamed = kxtest::FileSyncLog::find(events, Kind::rename, canonicalFolder + "/" + name, 0, true);
        ASSERT_GE(flushed, 0);
        ASSERT_GT(renamed, flushed);
        EXPECT_GE(kxtest::FileSyncLog::find(events, Kind::fsync, canonicalFolder, static_cast<std::size_t>(renamed)),
                  0);
        EXPECT_NE(kxtest::readBytes(rig.dataFolder() / name), BrenzaRig::bytesOf("old"));
    }
}

// A Brenza tracker always tracks on its constellation: a connection that
// builds the model from a table without fiducials says so once, with the
// path and why; a missing table keeps its warning as well.
TEST(SensorBrenza, AConstellationWithoutFiducialsIsToldOnce)
{
    struct Case {
        const char* name;
        std::optional<std::string> table;  // none: no file
        const char* reason;                // null: no line
    };
    const Case cases[] = {
        {"missing", std::nullopt, "No such file or directory"},
        {"no fiducial", "0 0 0 0\n", "no fiducial in it"},
        {"a fiducial", "0 0 0 0 0 7\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrenzaRig rig;
        const fs::path path = rig.dataFolder() / "environmentPSEs.cfg";
        fs::remove(path);
        if (c.table)
            rig.work.write("S1/environmentPSEs.cfg", *c.table);
        rig.start();
        ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s)) << rig.console.text();
        rig.tracker.reset();
        EXPECT_EQ(rig.console.count("No fiducials"), c.reason ? 1u : 0u) << rig.console.text();
        if (c.reason) {
            EXPECT_EQ(rig.console.count("[S1] No fiducials: " + path.string() + ": " + c.reason), 1u);
        }
        EXPECT_EQ(rig.console.count("Warning: no constellation file present"), c.table ? 0u : 1u);
    }
}

// A file that cannot be written whole leaves the previous copy: the write
// goes to a temporary name first. The size limit applies to the child only.
TEST(SensorBrenza, TruncatedWriteKeepsThePreviousFile)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        {
            BrenzaRig rig;
            rig.settings["General.Master.initState"] = "0";
            rig.work.write("S1/devicePSEs.cfg", "old table");
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, 1000};  // the device table is larger
            ::setrlimit(RLIMIT_FSIZE, &limit);
            rig.start();
            if (!rig.console.waitFor("Failed to write devicePSEs.cfg to disk: File too large", 20s))
                code = 2;
            else if (kxtest::readBytes(rig.dataFolder() / "devicePSEs.cfg") != BrenzaRig::bytesOf("old table"))
                code = 3;
            else if (rig.console.count("Fetched") != 0)
                code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Holds the set-up where it builds the model (the device files fetched,
// the stream not started) until released; released at the latest when it
// goes, so that a failed test does not leave the tracker's end waiting.
class HeldModelBuild {
public:
    explicit HeldModelBuild(const std::shared_ptr<FakeModelScript>& script)
        : factory(std::make_shared<Factory>(script, *this))
    {
        setModelFactory(factory);
    }
    ~HeldModelBuild() { release(); }
    HeldModelBuild(const HeldModelBuild&) = delete;
    HeldModelBuild& operator=(const HeldModelBuild&) = delete;

    bool waitUntilReached()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [this] { return reached; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    struct Factory : FakeModelFactory {
        Factory(const std::shared_ptr<FakeModelScript>& script, HeldModelBuild& owner)
            : FakeModelFactory(script), hold(owner)
        {
        }
        std::unique_ptr<KxCoreModelInterface> createFisheyeKxCoreModel(
            std::int32_t profile, double samplePeriodS, const std::string& constellationPath,
            const std::string& deviceTablePath, const FisheyeCalibration& calibration,
            const FusionCoreSettings& settings) override
        {
            {
                std::unique_lock<std::mutex> lock(hold.mutex);
                hold.reached = true;
                hold.changed.notify_all();
                hold.changed.wait(lock, [this] { return hold.released; });
            }
            return FakeModelFactory::createFisheyeKxCoreModel(profile, samplePeriodS, constellationPath,
                                                              deviceTablePath, calibration, settings);
        }
        HeldModelBuild& hold;
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    std::shared_ptr<Factory> factory;
};

TEST(SensorBrenza, StartDuringTheSetUpIsRefused)
{
    BrenzaRig rig;
    HeldModelBuild held(rig.models.script);
    SensorBrenza& tracker = rig.start();
    ASSERT_TRUE(held.waitUntilReached()) << rig.console.text();
    EXPECT_EQ(tracker.state.load(), 3);
    EXPECT_FALSE(tracker.setConfig(0, 1));
    held.release();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s)) << rig.console.text();
    EXPECT_EQ(rig.console.count("Streaming on"), 1u);
    EXPECT_EQ(rig.console.count("Fetched"), 3u);
}

TEST(SensorBrenza, ReservedPortsAndBadDivisorsAreNotConnected)
{
    {
        BrenzaRig rig;
        rig.settings["General.numSensors"] = "2";
        rig.settings["Communication.S2.serialPort"] = rig.device->devName();  // "pts/N"
        // A second port that sorts after the reserved one and leads nowhere:
        // its failure shows that the search went past the reserved one.
        const auto other = rig.sysfs.addUsbDevice("3-2", "0525", "a4a7");
        rig.sysfs.addTty(rig.sysfs.addInterface(other, 0, "cdc_acm"), "ttyACM9", "ttyKXnone");
        rig.start();
        ASSERT_TRUE(rig.console.waitFor("Failed to open Brenza: Failed to open serial port: Unable to open port", 20s)) << rig.console.text();
        EXPECT_EQ(rig.tracker->state.load(), 1);
        EXPECT_EQ(rig.device->requests().size(), 0u);
    }
    {
        BrenzaRig rig;
        rig.device->setImuRegister(15, 0);
        rig.start();
        // The rate divisor asked for twice: refused once, and tried again.
        ASSERT_TRUE(eventuallyAsked(*rig.device, rateQuery, 2)) << rig.console.text();
        EXPECT_EQ(rig.tracker->state.load(), 1);
        EXPECT_EQ(rig.console.count("Brenza connected"), 0u);
    }
}

TEST(SensorBrenza, LostDeviceDisconnectsAndIsFoundAgain)
{
    BrenzaRig rig;
    // No images: a sanitized build's reader keeps up with the stream.
    rig.settings["Communication.Master.imgTx"] = "0";
    SensorBrenza& tracker = rig.start();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
    const std::string firstPort = rig.device->port();

    // Unplugged: the tracker notices, a new device in the tree is found.
    rig.device->unplug();
    ASSERT_TRUE(rig.console.waitFor("Brenza disconnected (" + firstPort + ")", 20s)) << rig.console.text();
    rig.replaceDevice();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s, 2)) << rig.console.text();
    // The new pseudo-terminal may reuse the old number.
    EXPECT_EQ(rig.console.count("Brenza connected ("), 2u);

    // Silent while streaming: ten read time-outs.
    rig.device->setSilent(true);
    ASSERT_TRUE(rig.console.waitFor("Brenza disconnected", 20s, 2)) << rig.console.text();
    rig.device->setSilent(false);
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s, 3)) << rig.console.text();

    // Pauses of 250 ms, each at most three time-outs, with records read
    // between them: the count is not reset by good reads, so they add up.
    int pauses = 0;
    while (pauses < 30 && rig.console.count("Brenza disconnected") < 3) {
        rig.device->pauseStream(250ms);
        ++pauses;
        ASSERT_TRUE(waitUntil([&] { return !rig.device->paused(); }));
        const std::uint64_t records = rig.device->recordsSent();
        waitUntil([&] { return rig.device->recordsSent() >= records + 50 || !rig.device->streaming(); });
    }
    ASSERT_TRUE(rig.console.waitFor("Brenza disconnected", 20s, 3)) << rig.console.text();
    EXPECT_GE(pauses, 4);
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s, 4)) << rig.console.text();

    // Silent while stopped: three failed pings.
    ASSERT_TRUE(tracker.setConfig(0, 0));
    rig.device->setSilent(true);
    ASSERT_TRUE(rig.console.waitFor("Brenza disconnected", 20s, 4)) << rig.console.text();
}

TEST(SensorBrenza, BadPacketsLoseNoOtherRecord)
{
    BrenzaRig rig;
    rig.device->setImuRegister(15, 5);
    rig.start();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
    takeStreamMetas(rig.meta, 50);
    rig.console.settle();
    const std::size_t gapLinesBefore = rig.console.count("IMU sequence ID gap");
    rig.device->corruptNextPackets(1);
    rig.device->sendOversizeType23(70000);  // beyond the 64 KiB buffer
    const auto metas = takeStreamMetas(rig.meta, 400);
    ASSERT_EQ(metas.size(), 400u);
    ASSERT_TRUE(rig.console.waitFor("kxTx packet checksum failure", 5s));
    // Read side: at most the corrupted packet (when it was a record) is
    // missing. A machine too busy for the processing thread flushes the
    // queue, which it reports.
    EXPECT_LE(rig.console.count("IMU sequence ID gap") - gapLinesBefore, 1u) << rig.console.text();
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < metas.size(); ++i) {
        ASSERT_GT(metas[i].tick, metas[i - 1].tick) << "a Meta twice";
        gaps += metas[i].tick - metas[i - 1].tick - 1;
    }
    if (gaps > 1) {
        EXPECT_GT(rig.console.count("IMU queue full. Flushing..."), 0u) << "records lost silently";
    }
}

// However far the processing thread falls behind the read thread, an
// image's targets go to the model with the record that followed them on the
// wire: the simulator sends an image's two target packets after its marker
// record and the next one, so they come with the record two after the marker.
TEST(SensorBrenza, TargetsGoWithTheRecordThatFollowedThem)
{
    BrenzaRig rig;
    rig.settings["Communication.Master.imgTx"] = "0";
    rig.device->setImuRegister(15, 5);
    rig.device->setShape({.frameEvery = 20, .type23Every = 0});
    StepHold hold;
    hold.install(rig);
    rig.start();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
    // The processing thread held while the read thread queues six records,
    // fewer than the queue holds, then let catch up; over many images.
    for (int i = 0; i < 60; ++i) {
        {
            std::lock_guard<std::mutex> held(hold.mutex);
            hold.on = true;
            const std::uint64_t sent = rig.device->recordsSent();
            ASSERT_TRUE(waitUntil([&] { return rig.device->recordsSent() >= sent + 6; }));
            hold.on = false;
        }
        const int steps = rig.models.script->coreSteps();
        ASSERT_TRUE(waitUntil([&] { return rig.models.script->coreSteps() >= steps + 7; }));
    }
    rig.tracker.reset();
    // A flush loses the record after the targets too: they go with a later one.
    const bool flushed = rig.console.count("IMU queue full. Flushing...") > 0;
    std::size_t handed = 0;
    for (const auto& call : rig.models.script->coreInputs()) {
        if (!call.hasTargets)
            continue;
        ++handed;
        if (flushed)
            EXPECT_GE(call.imu.tick, call.observationTick + 2) << call.observationTick;
        else
            EXPECT_EQ(call.imu.tick, call.observationTick + 2) << call.observationTick;
    }
    EXPECT_GE(handed, 15u);
}

// File requests while the device streams are refused by the driver; they
// stand the read thread aside like every command instead of waiting for a
// mutex that the read thread takes back after every packet.
TEST(SensorBrenza, FileRequestsWhileStreamingAreAnsweredPromptly)
{
    BrenzaRig rig;
    SensorBrenza& tracker = rig.start();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
    takeStreamMetas(rig.meta, 20);
    std::vector<std::uint8_t> buffer(SensorBrenza::fileBufferSize);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    double slowestMs = 0.0;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t size = 0;
        EXPECT_FALSE(tracker.readFile("kxTxVersion.inf", buffer.data(), static_cast<std::uint32_t>(buffer.size()), size));
        EXPECT_FALSE(tracker.writeFile("notes.txt", data, sizeof data));
        slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - start).count());
    }
    // Microseconds of work each; the bound only tells a wait of seconds.
    EXPECT_LT(slowestMs, 2000.0);
    EXPECT_EQ(takeStreamMetas(rig.meta, 50).size(), 50u);
    // Each refusal says why, and what to do.
    EXPECT_TRUE(rig.console.waitFor(
        "[S1] File transfer needs a stopped tracker: stop its stream first (address 0 = 0)", 5s, 40));
}

// A reader out of step meets bad sums only; fewer than ten in a row are
// single bad packets, ten make a new connection that restarts the stream.
TEST(SensorBrenza, TenBadSumsInARowReconnect)
{
    BrenzaRig rig;
    rig.device->setImuRegister(15, 5);
    rig.start();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
    takeStreamMetas(rig.meta, 20);
    rig.device->corruptNextPackets(9);
    ASSERT_TRUE(rig.console.waitFor("kxTx packet checksum failure", 10s, 9));
    takeStreamMetas(rig.meta, 50);
    EXPECT_EQ(rig.console.count("Brenza disconnected"), 0u) << rig.console.text();

    rig.device->corruptNextPackets(10);
    ASSERT_TRUE(rig.console.waitFor("Brenza disconnected (" + rig.device->port() + ")", 20s)) << rig.console.text();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s, 2)) << rig.console.text();
    EXPECT_EQ(takeStreamMetas(rig.meta, 50).size(), 50u);
}

// The model held while records come: the full queues are flushed, each
// kind of line said once at the start and at most once a second after, and
// every record dropped is counted; the stream then resumes by itself.
// (The flushed records' wake-ups go with them: no "IMU data queue empty"
// for each.)
TEST(SensorBrenza, HeldModelFlushesTheQueuesAndResumes)
{
    using Clock = std::chrono::steady_clock;
    BrenzaRig rig;
    // No images: the stream stays light enough for a sanitized build.
    rig.settings["Communication.Master.imgTx"] = "0";
    StepHold hold;
    std::unique_lock<std::mutex> held(hold.mutex);
    hold.on = true;
    hold.install(rig);
    rig.start();
    ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
    const Clock::time_point start = Clock::now();
    const char* const lines[] = {"IMU queue full. Flushing...", "IMU samples dropped: 10 (tracking fell behind)",
                                 "Target queue full. Flushing...", "Diagnostic queue full; flushing..."};
    for (const char* line : lines)
        ASSERT_TRUE(rig.console.waitFor(line, 30s)) << line;
    // Held a while longer: the flushes go on without a line each.
    std::this_thread::sleep_for(1500ms);
    hold.on = false;
    held.unlock();
    const int steps = rig.models.script->coreSteps();
    const auto deadline = Clock::now() + 20s;
    while (rig.models.script->coreSteps() <= steps + 50 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(rig.models.script->coreSteps(), steps + 50);
    // A second of records flowing ends the runs; the stop says the rest.
    std::this_thread::sleep_for(1500ms);
    rig.tracker.reset();
    const double spanS = std::chrono::duration<double>(Clock::now() - start).count();
    rig.console.settle();

    std::uint64_t missing = 0;
    const auto inputs = rig.models.script->coreInputs();
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        ASSERT_GT(inputs[i].imu.tick, inputs[i - 1].imu.tick);
        missing += inputs[i].imu.tick - inputs[i - 1].imu.tick - 1;
    }
    EXPECT_GT(missing, 10u);
    EXPECT_EQ(kxtest::samplesSaidDropped(rig.console.text()), missing) << rig.console.text();
    // Each kind: its first line, then one a second at most and the closing
    // one; the drop lines count the flushes.
    for (const char* line : {"IMU samples dropped", "Target queue full. Flushing...", "Diagnostic queue full; flushing...",
                             "IMU data congestion", "IMU data queue empty"}) {
        EXPECT_LE(static_cast<double>(rig.console.count(line)), 2.0 + spanS) << line << rig.console.text();
    }
    // The flush line opens each run of drops, whose first drop line ends
    // without the run's total.
    EXPECT_EQ(rig.console.count("IMU queue full. Flushing..."), rig.console.count("(tracking fell behind)"));
}

std::size_t threadCount()
{
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++threads;
    return threads;
}

// Sends a datagram to the receiver from this thread and takes what it
// received until then; true when the datagram came, after the rest.
bool drainUpToOwnDatagram(kxtest::UdpReceiver& receiver)
{
    const std::vector<std::uint8_t> mark = {'e', 'n', 'd'};
    const bool sent = kxtest::sendToLoopback(receiver.port(), mark.data(), mark.size());
    while (sent) {
        const auto datagram = receiver.next(20s * kxtest::slowdown);
        if (!datagram)
            return false;
        if (datagram->bytes == mark)
            return true;
    }
    return false;
}

// Stream stops and starts and register writes over TCP while streaming,
// then destruction: no deadlock, every thread gone, nothing sent after.
TEST(SensorBrenza, CommandsDuringStreamingThenDestruction)
{
    // A sanitizer's runtime starts its own thread with the first thread.
    std::thread([] {}).join();
    const std::size_t threadsBefore = threadCount();
    {
        BrenzaRig rig;
        const std::size_t threadsOfTheRig = threadCount();
        const std::uint16_t tcpPort = kxtest::freePort(SOCK_STREAM);
        rig.settings["Communication.Master.tcpPort"] = std::to_string(tcpPort);
        rig.start();
        ASSERT_TRUE(rig.console.waitFor("Streaming on", 30s));
        {
            kxtest::TcpCommandClient tcp(tcpPort);
            // Set register: AB C4, 24-bit address, value, checksum.
            const auto setRegister = [&tcp](std::uint8_t address, std::uint8_t value) {
                Bytes frame = {0xAB, 0xC4, address, 0, 0, value};
                frame.push_back(kxtest::TcpCommandClient::checksum(frame));
                tcp.send(frame);
                return tcp.read(1) == Bytes{0xC4};
            };
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(setRegister(0, 0));
                ASSERT_TRUE(setRegister(0, 1));
                for (int k = 0; k < 5; ++k)
                    ASSERT_TRUE(setRegister(7, static_cast<std::uint8_t>(k)));
            }
        }
        ASSERT_TRUE(rig.console.waitFor("Streaming on", 10s, 11));
        takeStreamMetas(rig.meta, 20);
        rig.tracker.reset();
        // No thread of the tracker is left to send anything; what it sent
        // before comes ahead of a datagram of ours, and nothing after it.
        EXPECT_EQ(threadCount(), threadsOfTheRig);
        for (kxtest::UdpReceiver* receiver : {&rig.meta, &rig.core}) {
            EXPECT_TRUE(drainUpToOwnDatagram(*receiver));
            EXPECT_FALSE(receiver->next(0ms));
        }
        EXPECT_FALSE(rig.device->streaming());
    }
    EXPECT_EQ(threadCount(), threadsBefore);
}

} // namespace
