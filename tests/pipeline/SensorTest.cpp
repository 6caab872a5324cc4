// The Sensor base class on the model and estimator test doubles: packets per
// sample on real loopback sockets, checked with the independent decoder; GPS
// gating and the refusal of fixes that are no position; queues into shared
// memory; construction failures; teardown.
#include "pipeline/Sensor.h"

#include "calibration/Calibration.h"
#include "config/ConfigStore.h"
#include "datalog/RecordManager.h"
#include "net/UdpInputClient.h"
#include "net/Socket.h"
#include "pipeline/TrackingAlgorithms.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "platform/Sockets.h"
#include "support/ConsoleCapture.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/GpsDatagram.h"
#include "support/PacketDecoder.h"
#include "support/Sanitized.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kxtest::ByteReader;
using Types = std::vector<std::uint8_t>;

// A tracker class as the device classes are: final, starts the base's
// threads as its last construction step and stops them first on destruction.
class TestSensor final : public Sensor {
public:
    TestSensor(int index, const std::string& dataPath, const std::string& sharedMemoryName)
        : Sensor(index, 2, dataPath, sharedMemoryName)
    {
        start();
    }
    ~TestSensor() override { shutdown(); }

    std::uint8_t getConfig(std::uint32_t address) override { return address == 0x030201 ? 0x5A : 0; }

    using Sensor::startUdpInput;
    using Sensor::tracking;
};

std::uint16_t freeUdpPort()
{
    UdpInputClient probe(0, nullptr, nullptr);
    return probe.localPort();
}

ImuPacket imuSample(std::uint32_t tick)
{
    ImuPacket p;
    p.tick = tick;
    p.hostTime = 5000000ULL + tick;
    p.packetType = 3;
    p.rawLength = 4;
    p.raw[0] = 0xA5;
    p.raw[1] = static_cast<std::uint8_t>(tick);
    p.raw[2] = 0x03;
    p.raw[3] = 0x5A;
    p.contentMask = 0x18;
    return p;
}

ImageData cameraFrame(std::uint32_t tick, std::uint8_t fill)
{
    ImageData f;
    f.tick = tick;
    f.width = 640;
    f.height = 480;
    f.formatCode = 10;
    f.exposureUs = 1000;
    f.pixels.assign(640 * 480, fill);
    return f;
}

Types typesOf(const std::vector<kxtest::Datagram>& datagrams)
{
    Types types;
    for (const auto& d : datagrams)
        types.push_back(d.bytes.empty() ? 0 : d.bytes[0]);
    return types;
}

// Working directory with "kxHub.info" whose Meta, Core and Nft streams all
// go to one loopback receiver, so the order of the packets of one sample shows.
class SensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousDir = fs::current_path();
        fs::current_path(work.path());
        writeConfig();
    }
    void TearDown() override { fs::current_path(previousDir); }

    void writeConfig(const std::string& communicationExtra = "", const std::string& generalExtra = "",
                     const std::string& nftAddress = "")
    {
        const std::string to = "\"" + receiver.address() + "\"";
        // The first occurrence of a key wins: the extras come first.
        const std::string text = "Version 2.08\n"
                                 "General\n{\n  numSensors 2\n  Master\n  {\n" +
                                 generalExtra +
                                 "    trkMode 1\n    logData 0\n  }\n}\n"
                                 "Communication\n{\n  Master\n  {\n" +
                                 communicationExtra + "    tcpPort 0\n    inputPort " +
                                 std::to_string(inputPort) + "\n    udpMeta " + to + "\n    udpCore " + to +
                                 "\n    udpNft " + (nftAddress.empty() ? to : nftAddress) + "\n    serialPort auto\n" +
                                 "  }\n  S2\n  {\n    serialPort /dev/TTYUSB1\n  }\n}\n"
                                 "VINS\n{\n  Master\n  {\n    outImgType 0\n  }\n}\n";
        work.write("kxHub.info", text);
        ASSERT_TRUE(ConfigStore::instance().load(work.path())) << ConfigStore::instance().lastMessage();
    }

    std::unique_ptr<TestSensor> makeSensor()
    {
        return std::make_unique<TestSensor>(0, (work.path() / "S1").string(), shmNames.mappingName());
    }

    void setMode(Sensor& sensor, std::uint32_t mode)
    {
        sensor.imuPeriod = 0.001;
        SensorCalibration calibration;
        calibration.width = 1280;
        calibration.height = 960;
        sensor.setTrackingMode(mode, calibration);
    }

    kxtest::TempWorkDir work{"kx-sensor"};
    fs::path previousDir;
    kxtest::UdpReceiver receiver;
    kxtest::SharedImageNames shmNames;
    std::uint16_t inputPort = freeUdpPort();
    ScopedFakeModels models;
    ScopedFakeVins vins;
};

TEST_F(SensorTest, EachModeSendsItsPacketsPerSampleInOrder)
{
    VinsState state;
    state.status = 1;
    vins.script->setState(state);
    struct Case {
        std::uint32_t mode;
        Types types;
    };
    const Case cases[] = {{1, {10, 19}}, {2, {10, 19}}, {3, {14, 19}}, {4, {14, 19}}, {5, {14, 19}}};
    auto sensor = makeSensor();
    std::uint32_t tick = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        setMode(*sensor, c.mode);
        DiagnosticData diagnostic;
        diagnostic.tick = ++tick;
        sensor->pushDiagnostic(diagnostic);
        sensor->onImuPacket(imuSample(tick));
        const auto packets = receiver.take(c.types.size());
        ASSERT_EQ(typesOf(packets), c.types);
        const auto meta = kxtest::decodeMeta(ByteReader(packets.back().bytes));
        EXPECT_EQ(meta.tick, tick);
        EXPECT_EQ(meta.hostTimeUs, 5000000ULL + tick);
        EXPECT_EQ(meta.imuPeriodS, 0.001f);
        EXPECT_EQ(meta.rawImu, (kxtest::Bytes{0xA5, static_cast<std::uint8_t>(tick), 0x03, 0x5A}));
        ASSERT_TRUE(meta.diagnostic.has_value());
        EXPECT_EQ(meta.diagnostic->tick, tick);
        EXPECT_EQ(meta.diagnostic->trackingMode, c.mode);
        EXPECT_FALSE(meta.gps.has_value());
        EXPECT_EQ(ConfigStore::instance().get<std::int32_t>("General.trkMode", 0), static_cast<std::int32_t>(c.mode));
        EXPECT_EQ(sensor->gpsInput.load(), c.mode == 4 || c.mode == 5);
    }
    EXPECT_FALSE(receiver.next(std::chrono::milliseconds(50)).has_value());
}

TEST_F(SensorTest, PresenceFlagsChooseThePacketsAndBlocks)
{
    auto sensor = makeSensor();
    sensor->frameRate = 30;
    const ImuPacket imu = imuSample(77);
    PraData pra;
    pra.imageTick = 76;
    TargetData targets;
    targets.tick = 75;
    VinsState state;
    GpsData gps = kxtest::sampleFix(9);
    CoreAhrsRecord coreRecord;
    CoreStateBlock coreBlock;
    struct Case {
        std::uint32_t flags;
        Types types;
    };
    const Case cases[] = {
        {0, {19}},
        {trackingHasCore | trackingHasTargets, {10, 19}},
        {trackingHasVins | trackingHasPra | trackingHasGps, {14, 15, 19}},
        {trackingHasCore | trackingHasVins | trackingHasPra | trackingHasTargets | trackingHasGps, {10, 14, 15, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const TrackingData data{c.flags, 1234, 88, 3, 2, imu, pra, targets, state, gps, coreRecord, coreBlock};
        sensor->onTrackingData(data);
        const auto packets = receiver.take(c.types.size());
        ASSERT_EQ(typesOf(packets), c.types);
        const auto meta = kxtest::decodeMeta(ByteReader(packets.back().bytes));
        EXPECT_EQ(meta.targets.has_value(), (c.flags & trackingHasTargets) != 0);
        EXPECT_EQ(meta.gps.has_value(), (c.flags & trackingHasGps) != 0);
        EXPECT_FALSE(meta.diagnostic.has_value());
        if (meta.targets) {
            EXPECT_EQ(meta.targets->tick, 75u);
            EXPECT_EQ(meta.targets->frameRate, 30);
        }
        if (meta.gps) {
            EXPECT_EQ(meta.gps->leadWord, 9u);
        }
        if (c.flags & trackingHasCore) {
            const auto core = kxtest::decodeCore(ByteReader(packets.front().bytes));
            EXPECT_EQ(core.stepTimeUs, 1234u);
            EXPECT_EQ(core.extension.has_value(), (c.flags & trackingHasTargets) != 0);
        }
        if (c.flags & trackingHasPra) {
            EXPECT_EQ(kxtest::decodePra(ByteReader(packets[packets.size() - 2].bytes)).timeStamp, 76u);
        }
    }
}

TEST_F(SensorTest, GpsIsTakenOnlyWhileStreamingEnabledInAGpsMode)
{
    writeConfig("", "    logData 1\n");
    VinsState vinsState;
    vinsState.status = 1;
    vins.script->setState(vinsState);  // two packets per sample in every mode
    auto sensor = makeSensor();
    struct Case {
        std::uint32_t mode;
        std::int32_t state;
        bool enabled;
        bool taken;
    };
    const Case cases[] = {
        {4, 2, true, true},  {5, 2, true, true},   {4, 1, true, false}, {4, 3, true, false},
        {4, 2, false, false}, {1, 2, true, false}, {3, 2, true, false},
    };
    ASSERT_TRUE(sensor->startLogSession("CAM", "IMU"));
    std::uint32_t tick = 1000;
    std::uint32_t lead = 0;
    int taken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " state " << c.state << " enabled " << c.enabled);
        setMode(*sensor, c.mode);
        sensor->state = c.state;
        sensor->enabled = c.enabled;
        sensor->onGpsData(kxtest::sampleFix(++lead));
        sensor->onImuPacket(imuSample(++tick));
        const auto packets = receiver.take(2);
        ASSERT_EQ(packets.size(), 2u);
        const auto meta = kxtest::decodeMeta(ByteReader(packets.back().bytes));
        ASSERT_EQ(meta.gps.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(meta.gps->leadWord, lead);
            ++taken;
        }
    }

    // Through the UDP input of the tracker.
    setMode(*sensor, 4);
    sensor->state = 2;
    sensor->enabled = true;
    ASSERT_TRUE(sensor->startUdpInput());
    UdpSocket sender;
    acquireWinsock();
    ASSERT_TRUE(sender.open("127.0.0.1:" + std::to_string(inputPort)));
    const auto datagram = kxtest::gpsDatagram(kxtest::sampleFix(4242));
    ASSERT_TRUE(sender.send(datagram.data(), datagram.size()));
    bool seen = false;
    // The input thread takes the datagram when the machine lets it: a
    // deadline, not a count of tries, bounds the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        sensor->onImuPacket(imuSample(++tick));
        const auto packets = receiver.take(2);
        ASSERT_EQ(packets.size(), 2u);
        const auto meta = kxtest::decodeMeta(ByteReader(packets.back().bytes));
        seen = meta.gps.has_value() && meta.gps->leadWord == 4242u;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen);
    ++taken;

    sensor.reset();  // the logger writes what it holds
    std::uintmax_t gpsBytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work.path() / "logs"))
        if (entry.path().filename() == "gps.bin")
            gpsBytes = entry.file_size();
    EXPECT_EQ(gpsBytes, 55u * static_cast<unsigned>(taken));
}

// Each fix of the table twice through the tracker's UDP input, then a good
// one: a fix that is no position never reaches tracking (the Meta packet),
// its reason is printed once however often it comes, and the fixes around it
// are taken.
TEST_F(SensorTest, FixesThatAreNoPositionsAreRefusedAtTheUdpInput)
{
    VinsState vinsState;
    vinsState.status = 1;
    vins.script->setState(vinsState);  // two packets per sample
    auto sensor = makeSensor();
    setMode(*sensor, 4);
    sensor->state = Sensor::streamingState;
    sensor->enabled = true;
    kxtest::ConsoleCapture console;
    ASSERT_TRUE(sensor->startUdpInput());
    acquireWinsock();
    UdpSocket sender;
    ASSERT_TRUE(sender.open("127.0.0.1:" + std::to_string(inputPort)));
    const auto send = [&](const GpsData& fix) {
        const auto datagram = kxtest::gpsDatagram(fix);
        return sender.send(datagram.data(), datagram.size());
    };

    std::uint32_t tick = 2000;
    std::uint32_t lead = 0;
    std::vector<std::string> refused;
    for (const kxtest::FixCase& c : kxtest::fixCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> expected;
        for (int i = 0; i < 2; ++i) {
            GpsData fix = kxtest::sampleFix(++lead);
            c.spoil(fix);
            ASSERT_TRUE(send(fix));
            if (!c.refusal)
                expected.push_back(lead);
        }
        const std::uint32_t good = ++lead;
        ASSERT_TRUE(send(kxtest::sampleFix(good)));
        expected.push_back(good);
        // The input takes datagrams in order: once the good fix rides on a
        // sample, the two before it have been judged.
        std::vector<std::uint32_t> taken;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((taken.empty() || taken.back() != good) && std::chrono::steady_clock::now() < deadline) {
            sensor->onImuPacket(imuSample(++tick));
            const auto packets = receiver.take(2);
            ASSERT_EQ(packets.size(), 2u);
            const auto meta = kxtest::decodeMeta(ByteReader(packets.back().bytes));
            if (meta.gps)
                taken.push_back(meta.gps->leadWord);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(taken, expected);
        if (c.refusal)
            refused.push_back(c.refusal);
        console.settle();
        EXPECT_EQ(kxtest::fixRefusals(console.text()), refused);
    }
}

// Fixes that find earlier ones still waiting, in bursts and after pauses of
// more than a second, with no sample to carry them: the backlog runs 1 to 5
// and over again (a full queue is emptied). The first such fix says its
// backlog at once; later ones say the largest backlog since the last line,
// at most once a second. Judged by when each call began and ended on the
// test's clock, so that a machine that holds the test up cannot fail it: a
// line needs a second since the last line's call began, and a call that
// begins a second after the last line's call ended makes one.
TEST_F(SensorTest, GpsBacklogIsSaidAtMostOnceASecond)
{
    using Clock = std::chrono::steady_clock;
    auto sensor = makeSensor();
    setMode(*sensor, 4);
    sensor->state = Sensor::streamingState;
    sensor->enabled = true;
    kxtest::ConsoleCapture console;
    const auto backlogLines = [&] {
        std::vector<std::string> lines;
        std::istringstream text(console.text());
        for (std::string line; std::getline(text, line);)
            if (const auto at = line.find("[S1] GPS data queue backup ("); at != std::string::npos)
                lines.push_back(line.substr(at + 5));
        return lines;
    };

    std::uint32_t lead = 0;
    std::size_t lines = 0;
    std::uint32_t backlog = 0;          // of the next fix: the queue's length
    std::uint32_t largestSinceLine = 0;
    std::optional<std::pair<Clock::time_point, Clock::time_point>> lineCall;  // began, ended
    for (const int burst : {12, 12, 1}) {
        if (lineCall)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        for (int i = 0; i < burst; ++i) {
            SCOPED_TRACE(::testing::Message() << "fix " << lead + 1);
            const Clock::time_point began = Clock::now();
            sensor->onGpsData(kxtest::sampleFix(++lead));
            const Clock::time_point ended = Clock::now();
            const std::uint32_t found = backlog;
            backlog = backlog == 5 ? 1 : backlog + 1;
            largestSinceLine = std::max(largestSinceLine, found);
            console.settle();
            const auto said = backlogLines();
            ASSERT_LE(said.size(), lines + 1);
            const bool lineDue = found != 0 && (!lineCall || began - lineCall->second >= std::chrono::seconds(1));
            const bool lineAllowed = found != 0 && (!lineCall || ended - lineCall->first >= std::chrono::seconds(1));
            if (said.size() > lines) {
                EXPECT_TRUE(lineAllowed);
                EXPECT_EQ(said.back(), "GPS data queue backup (" + std::to_string(largestSinceLine) + ")");
                lines = said.size();
                lineCall.emplace(began, ended);
                largestSinceLine = 0;
            } else {
                EXPECT_FALSE(lineDue);
            }
        }
    }
}

// A fix with several faults is refused for the first in the order of the
// reasons; only where a fix would be taken is one refused (a mode without
// GPS, or a tracker not streaming, ignores it without a word); and a refused
// fix is still recorded as it came, for its replay to refuse again.
TEST_F(SensorTest, RefusalNamesTheFirstFaultAndTheFixIsStillRecorded)
{
    writeConfig("", "    logData 1\n");
    VinsState vinsState;
    vinsState.status = 1;
    vins.script->setState(vinsState);
    auto sensor = makeSensor();
    ASSERT_TRUE(sensor->startLogSession("CAM", "IMU"));
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
    constexpr float inff = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint32_t mode;
        std::int32_t state;
        double latitude;
        double longitude;
        float accuracy;
        const char* newRefusal;  // null: no line
    };
    const Case cases[] = {
        {3, Sensor::streamingState, nan, inf, nanf, nullptr},
        {4, Sensor::stoppedState, nan, inf, nanf, nullptr},
        {4, Sensor::streamingState, nan, inf, nanf, "latitude not finite"},
        {4, Sensor::streamingState, 91.0, -inf, nanf, "longitude not finite"},
        {4, Sensor::streamingState, -91.0, 181.0, inff, "latitude outside -90 to 90"},
        {4, Sensor::streamingState, 90.0, -181.0, nanf, "longitude outside -180 to 180"},
        {4, Sensor::streamingState, -90.0, -180.0, inff, "accuracy not finite"},
        {4, Sensor::streamingState, -inf, 0.0, 1.0f, nullptr},  // its reason was given
    };
    kxtest::ConsoleCapture console;
    std::vector<std::string> refused;
    std::vector<double> recorded;
    std::uint32_t tick = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " state " << c.state << " latitude " << c.latitude);
        setMode(*sensor, c.mode);
        sensor->state = c.state;
        sensor->enabled = true;
        GpsData fix = kxtest::sampleFix(tick);
        fix.latitude = c.latitude;
        fix.longitude = c.longitude;
        fix.accuracy = c.accuracy;
        sensor->onGpsData(fix);
        sensor->onImuPacket(imuSample(++tick));
        const auto packets = receiver.take(2);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_FALSE(kxtest::decodeMeta(ByteReader(packets.back().bytes)).gps.has_value());
        if (c.newRefusal)
            refused.push_back(c.newRefusal);
        if (c.mode == 4 && c.state == Sensor::streamingState)
            recorded.push_back(c.latitude);
        console.settle();
        EXPECT_EQ(kxtest::fixRefusals(console.text()), refused);
    }

    sensor.reset();  // the logger writes what it holds
    fs::path folder;
    for (const auto& entry : fs::recursive_directory_iterator(work.path() / "logs"))
        if (entry.path().filename() == "gps.bin")
            folder = entry.path().parent_path();
    ASSERT_FALSE(folder.empty());
    DataLogger::RecordManager log(folder.string());
    std::vector<double> latitudes;
    for (DataLogger::GPSRecord record; log.nextGpsRecord(record);)
        latitudes.push_back(record.latitude);
    ASSERT_EQ(latitudes.size(), recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
        EXPECT_TRUE(latitudes[i] == recorded[i] || (std::isnan(latitudes[i]) && std::isnan(recorded[i]))) << i;
}

TEST_F(SensorTest, QueuedImagesReachSharedMemoryOnePerSample)
{
    writeConfig("    imgTx 1\n");
    auto sensor = makeSensor();
    platform::SharedMemory reader;
    ASSERT_TRUE(reader.open(shmNames.mappingName(), 4194304));

    // No mode yet: every frame is refused by the tracking threads but still
    // queued for shared memory, up to the queue's capacity.
    ::testing::internal::CaptureStdout();
    for (std::uint32_t i = 0; i < 11; ++i)
        sensor->onImage(cameraFrame(i, static_cast<std::uint8_t>(i)));
    ImageData diagnostic;
    diagnostic.tick = 500;
    diagnostic.formatCode = 50;
    diagnostic.pixels.assign(640 * 480 * 3, 0xEE);
    sensor->onTrackingImage(std::move(diagnostic));
    for (int i = 0; i < 11; ++i)
        sensor->pushDiagnostic(DiagnosticData{});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ImgProc/VINS frame drop"), std::string::npos);
    EXPECT_NE(out.find("Image queue full; flushing..."), std::string::npos);
    EXPECT_NE(out.find("Diagnostic queue full"), std::string::npos);

    const ImuPacket imu = imuSample(1);
    PraData pra;
    TargetData targets;
    VinsState state;
    GpsData gps;
    CoreAhrsRecord coreRecord;
    CoreStateBlock coreBlock;
    const TrackingData data{0, 0, 0, 1, 1, imu, pra, targets, state, gps, coreRecord, coreBlock};
    NamedSemaphore semaphore(shmNames.semaphoreName(), 1, 9999);
    // The diagnostic image of the tick, its pixels all fill, is in the block,
    // read as a reader does: under the semaphore.
    const auto written = [&](std::uint32_t tick, std::uint8_t fill) {
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * kxtest::slowdown;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            if (!semaphore.waitFor(100))
                continue;
            const std::uint8_t* view = reader.data();
            const bool done = view[0] == 1 && (view[1] | (view[2] << 8)) == static_cast<int>(tick) && view[5] == 50 &&
                              view[6] == fill &&
                              view[6 + 640 * 480 * 3 - 1] == fill;
            semaphore.release();
            if (done)
                return true;
        }
        return false;
    };
    const auto trackingImage = [&](std::uint32_t tick) {
        ImageData image;
        image.tick = tick;
        image.formatCode = 50;
        image.pixels.assign(640 * 480 * 3, static_cast<std::uint8_t>(tick));
        sensor->onTrackingImage(std::move(image));
    };
    sensor->onTrackingData(data);
    EXPECT_TRUE(written(500, 0xEE));

    // The flushed queue held only the diagnostic image and diagnostic
    // record. While a reader holds the block, the next sample hands no image
    // over, so the image after it is the one that waits, and the one after
    // that drops it: a run of drops said once. Once the block is let go,
    // the newest image is written.
    ASSERT_TRUE(semaphore.waitFor(1000));
    const std::string busy = "[S1] Shared memory busy - image dropped";
    ::testing::internal::CaptureStdout();
    sensor->onTrackingData(data);
    trackingImage(0xE1);
    sensor->onTrackingData(data);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find(busy), std::string::npos);
    ::testing::internal::CaptureStdout();
    trackingImage(0xE2);
    sensor->onTrackingData(data);
    trackingImage(0xE3);
    sensor->onTrackingData(data);
    const std::string dropped = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(dropped.find(busy), std::string::npos) << dropped;
    EXPECT_EQ(dropped.find(busy), dropped.rfind(busy)) << dropped;
    semaphore.release();
    EXPECT_TRUE(written(0xE3, 0xE3));

    const auto packets = receiver.take(5);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_TRUE(kxtest::decodeMeta(ByteReader(packets[0].bytes)).diagnostic.has_value());
    for (std::size_t i = 1; i < packets.size(); ++i)
        EXPECT_FALSE(kxtest::decodeMeta(ByteReader(packets[i].bytes)).diagnostic.has_value()) << i;
}

TEST_F(SensorTest, FailingOutputsAreReportedAndSkipped)
{
    // A port held without address reuse keeps the GPS input from binding.
    platform::SocketHandle blocker = platform::createSocket(platform::SocketType::Datagram);
    platform::SocketAddress address;
    address.port = platform::hostToNetwork16(inputPort);
    ASSERT_TRUE(platform::bindSocket(blocker, address));
    writeConfig("", "", "\"somehost:9007\"");

    ::testing::internal::CaptureStdout();
    auto sensor = std::make_unique<TestSensor>(0, (work.path() / "S1").string(), "bad/name");
    const std::string out = ::testing::internal::GetCapturedStdout();
    platform::closeSocket(blocker);
    EXPECT_NE(out.find("[S1] Failed to open type## UDP server: "), std::string::npos) << out;
    EXPECT_NE(out.find("[S1] Failed to open shared memory interface"), std::string::npos) << out;
    EXPECT_NE(out.find("[S1] UDP input client initialization failure: "), std::string::npos) << out;
    EXPECT_EQ(out.find("TCP"), std::string::npos) << out;
    EXPECT_FALSE(sensor->startUdpInput());
    EXPECT_EQ(sensor->serialExclusions, std::vector<std::string>{"/dev/ttyusb1"});

    // Without its Nft stream the tracker sends the other packets; an image for
    // the unopened shared memory is taken from the queue and dropped.
    const ImuPacket imu = imuSample(3);
    PraData pra;
    TargetData targets;
    VinsState state;
    GpsData gps;
    CoreAhrsRecord coreRecord;
    CoreStateBlock coreBlock;
    sensor->onTrackingImage(cameraFrame(1, 1));
    EXPECT_FALSE(sensor->writeSharedImage(cameraFrame(1, 1)));
    const TrackingData data{trackingHasVins | trackingHasPra, 0, 0, 3, 1, imu, pra, targets, state, gps,
                            coreRecord, coreBlock};
    sensor->onTrackingData(data);
    EXPECT_EQ(typesOf(receiver.take(2)), (Types{15, 19}));
}

TEST_F(SensorTest, DataFolderAndTrackingFailuresEndTheConstruction)
{
    EXPECT_THROW(TestSensor(0, (work.path() / "missing" / "S1").string(), shmNames.mappingName()),
                 std::runtime_error);

    setLibvinsFactory([]() -> std::unique_ptr<libvins> { throw std::runtime_error("no estimator"); });
    try {
        TestSensor sensor(0, "", shmNames.mappingName());
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TrackingAlgorithms failure - no estimator");
    }
    // The default folder was made; nothing of the failed tracker stays bound.
    EXPECT_TRUE(fs::is_directory(work.path() / "S1"));
    UdpInputClient sameInputPort(inputPort, nullptr, nullptr);
}

TEST_F(SensorTest, BaseOperationsReportFailure)
{
    auto sensor = makeSensor();
    std::uint8_t buffer[16] = {};
    std::uint32_t size = 0;
    EXPECT_FALSE(sensor->stopStreaming());
    EXPECT_FALSE(sensor->startStreaming());
    EXPECT_FALSE(sensor->imuPassThrough(buffer, 7, buffer, sizeof buffer));
    EXPECT_EQ(sensor->Sensor::getConfig(19), 0);
    EXPECT_FALSE(sensor->setConfig(19, 4));
    EXPECT_FALSE(sensor->readFile("SensorCal.xml", buffer, sizeof buffer, size));
    EXPECT_FALSE(sensor->writeFile("SensorCal.xml", buffer, sizeof buffer));
    EXPECT_FALSE(sensor->upgradeFirmware(buffer, sizeof buffer));
    EXPECT_EQ(sensor->dataFolder(), (work.path() / "S1").string());
}

std::uint16_t freeTcpPort()
{
    platform::SocketHandle probe = platform::createSocket(platform::SocketType::Stream);
    platform::SocketAddress local;
    local.address = platform::hostToNetwork32(0x7F000001u);
    platform::bindSocket(probe, local);
    platform::localAddress(probe, local);
    platform::closeSocket(probe);
    return platform::networkToHost16(local.port);
}

TEST_F(SensorTest, TcpCommandsReachTheCompleteTrackerObject)
{
    const std::uint16_t tcpPort = freeTcpPort();
    writeConfig("    tcpPort " + std::to_string(tcpPort) + "\n");
    auto sensor = makeSensor();

    platform::SocketHandle client = platform::createSocket(platform::SocketType::Stream);
    platform::SocketAddress server;
    server.address = platform::hostToNetwork32(0x7F000001u);
    server.port = platform::hostToNetwork16(tcpPort);
    ASSERT_TRUE(platform::connectSocket(client, server));
    ASSERT_TRUE(platform::setReceiveTimeoutMs(client, 10000));
    // Read configuration byte at 0x030201: answered by the derived class.
    std::uint8_t request[6] = {0xAB, 0xC3, 0x01, 0x02, 0x03, 0};
    request[5] = static_cast<std::uint8_t>(0x100 - ((0xAB + 0xC3 + 1 + 2 + 3) & 0xFF));
    ASSERT_EQ(platform::sendBytes(client, request, sizeof request), 6);
    std::uint8_t reply[3] = {};
    std::size_t got = 0;
    while (got < 3) {
        const long n = platform::receiveBytes(client, reply + got, 3 - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(reply[0], 0xC3);
    EXPECT_EQ(reply[1], 0x5A);
    EXPECT_EQ(static_cast<std::uint8_t>(reply[0] + reply[1] + reply[2]), 0);
    platform::closeSocket(client);
    sensor.reset();
    // The port goes with the tracker.
    platform::SocketHandle late = platform::createSocket(platform::SocketType::Stream);
    EXPECT_FALSE(platform::connectSocket(late, server));
    platform::closeSocket(late);
}

// Holds the IMU thread inside the fusion-core step until released.
class GatedCoreFactory : public FakeModelFactory {
public:
    GatedCoreFactory(std::shared_ptr<FakeModelScript> s, std::shared_future<void> g)
        : FakeModelFactory(s), script(std::move(s)), gate(std::move(g))
    {
    }
    std::unique_ptr<KxCoreModelInterface> createKxCoreModel(std::int32_t, double, const SensorCalibration&,
                                                            const std::string& constellationPath,
                                                            const FusionCoreSettings& settings) override
    {
        class Gated : public FakeKxCoreModel {
        public:
            Gated(std::shared_ptr<FakeModelScript> s, const FusionCoreSettings& f, const std::string& path,
                  std::shared_future<void> g)
                : FakeKxCoreModel(std::move(s), f, loadConstellationLikeTheModels(path)), gate(std::move(g))
            {
            }
            void step() override
            {
                entered.set_value();
                gate.wait();
                FakeKxCoreModel::step();
            }
            std::promise<void> entered;
            std::shared_future<void> gate;
        };
        auto model = std::make_unique<Gated>(script, settings, constellationPath, gate);
        steppingFuture = model->entered.get_future();
        return model;
    }
    std::future<void> steppingFuture;

private:
    std::shared_ptr<FakeModelScript> script;
    std::shared_future<void> gate;
};

TEST_F(SensorTest, TrackingThreadsEndBeforeTheOutputsGo)
{
    std::promise<void> open;
    auto factory = std::make_shared<GatedCoreFactory>(models.script, open.get_future().share());
    setModelFactory(factory);
    auto sensor = makeSensor();
    setMode(*sensor, 1);
    sensor->onImuPacket(imuSample(1));
    factory->steppingFuture.wait();

    // The IMU thread is inside its step; the destructor must wait for it and
    // keep the streams until it has sent this sample's packets.
    auto destroying = std::async(std::launch::async, [&] { sensor.reset(); });
    EXPECT_EQ(destroying.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    open.set_value();
    destroying.get();
    EXPECT_EQ(typesOf(receiver.take(2)), (Types{10, 19}));
}

} // namespace
