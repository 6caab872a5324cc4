// Log playback through the real tracker pipeline (tracking threads, UDP
// output on loopback, shared memory) with the model and estimator doubles,
// on recordings from the generator and on hand-made damaged ones.
#include "datalog/playback/DataPlayback.h"

#include "config/ConfigStore.h"
#include "datalog/LogRecordConversion.h"
#include "datalog/RecordManager.h"
#include "net/UdpInputClient.h"
#include "records/OmbrixPacket.h"
#include "platform/SharedMemory.h"
#include "platform/Signals.h"
#include "platform/Terminal.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/GpsDatagram.h"
#include "support/PacketDecoder.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/OmbrixEncoder.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t freeUdpPort()
{
    UdpInputClient probe(0, nullptr, nullptr);
    return probe.localPort();
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::vector<std::uint8_t> goodPacket(std::uint32_t tick)
{
    kxtools::OmbrixRawChannels channels;
    channels.deltaVelocity[2] = 1256;
    return kxtools::encodeOmbrixPacket(3, static_cast<std::uint8_t>(tick), channels);
}

DataLogger::IMURecord imuRecord(std::uint32_t tick, std::vector<std::uint8_t> payload, std::uint64_t hostUs = 0)
{
    DataLogger::IMURecord r;
    r.tick = tick;
    r.hostTimeUs = hostUs;
    r.payload = std::move(payload);
    r.length = DataLogger::imuRecordFixedBytes + static_cast<std::uint32_t>(r.payload.size());
    return r;
}

DataLogger::ImageRecord imageRecord(std::uint32_t tick, std::uint8_t code, std::size_t bytes)
{
    DataLogger::ImageRecord r;
    r.tick = tick;
    r.formatCode = code;
    r.exposureUs = 3000;
    r.pixels.assign(bytes, 0x5A);
    r.length = DataLogger::imageRecordFixedBytes + static_cast<std::uint32_t>(bytes);
    return r;
}

// Working directory with "kxHub.info" whose Meta stream goes to a loopback
// receiver (the other streams are off), and a unique shared-memory block.
class DataPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousDir = fs::current_path();
        fs::current_path(work.path());
        stopRequested = false;
    }
    void TearDown() override
    {
        stopRequested = false;
        fs::current_path(previousDir);
    }

    void configure(int mode, bool imageTransfer = false)
    {
        const std::string text = "Version 2.08\n"
                                 "General\n{\n  numSensors 1\n  Master\n  {\n    trkMode " +
                                 std::to_string(mode) +
                                 "\n    logData 0\n  }\n}\n"
                                 "Communication\n{\n  Master\n  {\n    tcpPort 0\n    inputPort " +
                                 std::to_string(inputPort) + "\n    udpMeta \"" + receiver.address() +
                                 "\"\n    udpCore \"\"\n    udpNft \"\"\n    udpImg \"\"\n    imgTx " +
                                 (imageTransfer ? "1" : "0") +
                                 "\n    serialPort auto\n  }\n}\n"
                                 "VINS\n{\n  Master\n  {\n    outImgType 0\n  }\n}\n";
        work.write("kxHub.info", text);
        ASSERT_TRUE(ConfigStore::instance().load(work.path())) << ConfigStore::instance().lastMessage();
    }

    fs::path generate(const std::string& name, kxtools::RecordingSettings settings)
    {
        const fs::path folder = work.path() / name;
        summary = kxtools::generateRecording(folder.string(), settings);
        return folder;
    }

    std::unique_ptr<DataLogger::DataPlayback> open(const fs::path& folder)
    {
        return std::make_unique<DataLogger::DataPlayback>(folder.string(), shmNames.mappingName());
    }

    // A folder written record by record, with the generator's calibration.
    fs::path handMade(const std::string& name, const std::string& imuSerial,
                      const std::vector<DataLogger::IMURecord>& imu,
                      const std::vector<DataLogger::ImageRecord>& images = {})
    {
        const fs::path folder = work.path() / name;
        fs::create_directories(folder);
        {
            DataLogger::RecordManager log(folder.string(), "KV1", imuSerial, 0.005f);
            for (const auto& r : imu)
                log.appendImuRecord(r);
            for (const auto& r : images)
                log.appendImageRecord(r);
        }
        std::ofstream(folder / "SensorCal.xml") << kxtools::builtInSensorCal();
        return folder;
    }

    // Every Meta packet of a finished play: play returns once the tracking
    // threads are done with every sample, so all have been sent.
    std::vector<kxtest::MetaPacket> metas()
    {
        std::vector<kxtest::MetaPacket> result;
        const auto datagrams = receiver.drain(std::chrono::seconds(30));
        EXPECT_TRUE(datagrams.has_value()) << "the receiver did not catch up with the Meta stream";
        for (const auto& d : datagrams.value_or(std::vector<kxtest::Datagram>{}))
            result.push_back(kxtest::decodeMeta(kxtest::ByteReader(d.bytes)));
        return result;
    }

    kxtest::TempWorkDir work{"kx-playback"};
    fs::path previousDir;
    kxtest::UdpReceiver receiver;
    kxtest::SharedImageNames shmNames;
    std::uint16_t inputPort = freeUdpPort();
    ScopedFakeModels models;
    ScopedFakeVins vins;
    kxtools::RecordingSummary summary;
};

// The whole road of a generated recording: IMU records into the tracking
// threads and out as Meta packets with the recorded bytes, GPS fixes into
// the IMU thread and the estimator, images into the estimator and shared memory.
TEST_F(DataPlaybackTest, GeneratedRecordingTravelsTheWholePipeline)
{
    configure(4, true);
    kxtools::RecordingSettings settings;
    settings.durationS = 1.5;
    settings.gps.rateHz = 4.0;
    const fs::path folder = generate("rec", settings);

    std::map<std::uint32_t, std::vector<std::uint8_t>> recordedImu, recordedImages;
    std::vector<double> recordedLatitudes;
    {
        DataLogger::RecordManager log(folder.string());
        DataLogger::IMURecord imu;
        while (log.nextImuRecord(imu))
            recordedImu[imu.tick] = imu.payload;
        DataLogger::ImageRecord image;
        while (log.nextImageRecord(image))
            recordedImages[image.tick] = image.pixels;
        DataLogger::GPSRecord gps;
        while (log.nextGpsRecord(gps))
            recordedLatitudes.push_back(gps.latitude);
    }
    ASSERT_EQ(recordedImu.size(), summary.imuRecords);

    std::uint64_t seconds = 99, imuCount = 0, imageCount = 0, gpsCount = 0;
    std::vector<kxtest::MetaPacket> received;
    ::testing::internal::CaptureStdout();
    {
        auto playback = open(folder);
        EXPECT_EQ(playback->imuPeriod.load(), 0.005f);
        EXPECT_EQ(playback->state.load(), 2);
        EXPECT_TRUE(playback->enabled.load());
        playback->play(4.0f, &seconds, &imuCount, &imageCount, &gpsCount);
        received = metas();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(imuCount, summary.imuRecords - 1);
    EXPECT_EQ(imageCount, summary.imageRecords);
    EXPECT_EQ(gpsCount, summary.gpsRecords);
    EXPECT_EQ(occurrences(out, "\r[100.00%]\n"), 1u);

    std::set<std::uint32_t> ticks;
    std::vector<double> latitudes;
    for (const auto& m : received) {
        ASSERT_TRUE(recordedImu.count(m.tick)) << m.tick;
        EXPECT_EQ(m.rawImu, recordedImu[m.tick]) << m.tick;
        EXPECT_EQ(m.imuPeriodS, 0.005f);
        EXPECT_TRUE(ticks.insert(m.tick).second) << "tick " << m.tick << " sent twice";
        if (m.gps)
            latitudes.push_back(m.gps->latitude);
    }
    EXPECT_EQ(received.size(), recordedImu.size());  // replay loses no sample
    // Each fix rides on the next IMU sample; one recorded after the last
    // sample finds none.
    if (latitudes.size() + 1 == recordedLatitudes.size())
        recordedLatitudes.pop_back();
    EXPECT_EQ(latitudes, recordedLatitudes);
    EXPECT_EQ(vins.script->gpsCalls().empty(), false);
    EXPECT_FALSE(vins.script->imageCalls().empty());

    // Shared memory holds one of the recorded images, pixel for pixel.
    platform::SharedMemory block;
    ASSERT_TRUE(block.open(shmNames.mappingName(), 4194304));
    const std::uint8_t* view = block.data();
    ASSERT_EQ(view[0], 1);
    std::uint32_t tick = 0;
    std::memcpy(&tick, view + 1, 4);
    EXPECT_EQ(view[5], 10);
    ASSERT_TRUE(recordedImages.count(tick)) << tick;
    EXPECT_EQ(std::memcmp(view + 6, recordedImages[tick].data(), 640 * 480), 0);
}

// A recording's fixes take the live fixes' road through the tracker: each
// fix of the table twice, then a good one. Those that are no position are
// refused, their reason printed once, and never reach tracking; every other
// fix rides on a Meta packet in the recorded order.
TEST_F(DataPlaybackTest, RecordedFixesThatAreNoPositionsAreRefused)
{
    configure(4);
    kxtools::RecordingSettings settings;
    settings.durationS = 5.0;
    settings.frameRateHz = 0.0;
    settings.gps.rateHz = 5.0;
    const fs::path folder = generate("rec", settings);
    std::vector<DataLogger::GPSRecord> records;
    {
        DataLogger::RecordManager log(folder.string());
        for (DataLogger::GPSRecord record; log.nextGpsRecord(record);)
            records.push_back(record);
    }
    const auto& cases = kxtest::fixCases();
    ASSERT_GE(records.size(), 3 * cases.size() + 1);
    std::vector<double> takenLatitudes;
    std::vector<std::string> refusals;
    {
        std::ofstream gps(folder / "gps.bin", std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::size_t n = i / 3;
            const bool spoiled = i % 3 != 2 && n < cases.size();
            if (spoiled) {
                GpsData fix = DataLogger::gpsDataFromRecord(records[i]);
                cases[n].spoil(fix);
                records[i] = DataLogger::makeGpsRecord(fix, records[i].hostTimeUs);
            }
            DataLogger::RecordManager::writeGpsRecord(gps, records[i]);
            if (spoiled && cases[n].refusal) {
                if (i % 3 == 0)
                    refusals.push_back(cases[n].refusal);
            } else {
                takenLatitudes.push_back(records[i].latitude);
            }
        }
        ASSERT_TRUE(gps.good());
    }

    std::uint64_t gpsCount = 0;
    std::vector<kxtest::MetaPacket> received;
    ::testing::internal::CaptureStdout();
    {
        auto playback = open(folder);
        playback->play(4.0f, nullptr, nullptr, nullptr, &gpsCount);
        received = metas();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(gpsCount, records.size());
    EXPECT_EQ(kxtest::fixRefusals(out), refusals) << out;
    std::vector<double> latitudes;
    for (const auto& m : received)
        if (m.gps)
            latitudes.push_back(m.gps->latitude);
    // A fix recorded after the last sample finds none to ride on.
    if (latitudes.size() + 1 == takenLatitudes.size())
        takenLatitudes.pop_back();
    EXPECT_EQ(latitudes, takenLatitudes);
}

// What a recording holds, read back from its files.
struct RecordedTimes {
    std::vector<std::uint32_t> imuTicks;
    std::vector<std::uint64_t> imuTimesUs;
    std::vector<std::uint64_t> imageTimesUs;
    std::vector<std::uint64_t> gpsTimesUs;

    // From the earliest record of the three files to the latest, seconds.
    double spanS() const
    {
        std::uint64_t first = std::numeric_limits<std::uint64_t>::max(), last = 0;
        for (const auto* times : {&imuTimesUs, &imageTimesUs, &gpsTimesUs})
            for (const std::uint64_t t : *times) {
                first = std::min(first, t);
                last = std::max(last, t);
            }
        return last > first ? static_cast<double>(last - first) * 1e-6 : 0.0;
    }
};

RecordedTimes readTimes(const fs::path& folder)
{
    RecordedTimes t;
    DataLogger::RecordManager log(folder.string());
    DataLogger::IMURecord imu;
    while (log.nextImuRecord(imu)) {
        t.imuTicks.push_back(imu.tick);
        t.imuTimesUs.push_back(imu.hostTimeUs);
    }
    DataLogger::ImageRecord image;
    while (log.nextImageRecord(image))
        t.imageTimesUs.push_back(image.hostTimeUs);
    DataLogger::GPSRecord gps;
    while (log.nextGpsRecord(gps))
        t.gpsTimesUs.push_back(gps.hostTimeUs);
    return t;
}

// One record's pacing wait as the replay reports it (afterPacingWait).
struct PacedRecord {
    std::uint64_t recordTimeUs;
    std::chrono::nanoseconds due, woke;
};

// Where a replay's pace leaves its schedule at a speed factor: every record
// of the three files is waited for once, due at its distance from the
// earliest record over the factor (as whole microseconds) and released no
// earlier. The wait is judged by what the replay asked of its clock, so a
// loaded machine that wakes it late cannot fail it. Empty: the pace holds.
std::vector<std::string> paceFaults(const RecordedTimes& recorded, double speed, std::vector<PacedRecord> paced)
{
    std::vector<std::uint64_t> times;
    for (const auto* file : {&recorded.imuTimesUs, &recorded.imageTimesUs, &recorded.gpsTimesUs})
        times.insert(times.end(), file->begin(), file->end());
    std::sort(times.begin(), times.end());
    std::sort(paced.begin(), paced.end(),
              [](const PacedRecord& a, const PacedRecord& b) { return a.recordTimeUs < b.recordTimeUs; });
    std::vector<std::string> faults;
    std::vector<std::uint64_t> waitedFor;
    for (const auto& p : paced)
        waitedFor.push_back(p.recordTimeUs);
    if (waitedFor != times)
        faults.push_back(std::to_string(paced.size()) + " waits for " + std::to_string(times.size()) +
                         " records, not one for each");
    const std::uint64_t originUs = times.empty() ? 0 : times.front();
    std::size_t late = 0, early = 0, released = 0;
    std::string first[3];
    for (const auto& p : paced) {
        const double scheduleUs =
            p.recordTimeUs > originUs ? static_cast<double>(p.recordTimeUs - originUs) / speed : 0.0;
        const double dueUs = std::chrono::duration<double, std::micro>(p.due).count();
        const double wokeUs = std::chrono::duration<double, std::micro>(p.woke).count();
        const std::string figures = "record at " + std::to_string(p.recordTimeUs) + " us due after " +
                                    std::to_string(dueUs) + " us for a schedule of " +
                                    std::to_string(scheduleUs) + " us, woke after " + std::to_string(wokeUs) +
                                    " us";
        const auto count = [&](std::size_t& n, std::string& example) {
            if (n++ == 0)
                example = figures;
        };
        // Truncated to whole microseconds: due within one below the schedule.
        if (dueUs > scheduleUs + 1e-3)
            count(late, first[0]);
        if (dueUs <= scheduleUs - 1.0)
            count(early, first[1]);
        if (p.woke < p.due)
            count(released, first[2]);
    }
    if (late > 0)
        faults.push_back(std::to_string(late) + " due later than their schedule, first " + first[0]);
    if (early > 0)
        faults.push_back(std::to_string(early) + " due earlier than their schedule, first " + first[1]);
    if (released > 0)
        faults.push_back(std::to_string(released) + " released before they were due, first " + first[2]);
    return faults;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

struct PaceCase {
    float speed;
    double factor;     // expected duration / recorded span
    float otherSpeed;  // a factor the replay did not run at
};

void PrintTo(const PaceCase& c, std::ostream* out)
{
    *out << "speed " << c.speed << ", not " << c.otherSpeed;
}

class DataPlaybackPace : public DataPlaybackTest, public ::testing::WithParamInterface<PaceCase> {};

// Every record waits for its time on the recorded schedule over the speed
// factor, no longer and no shorter, and is released once it is due. The
// same waits judged against another factor fail: they are the waits of a
// replay that ignored the factor it was given (and ran at 1, or at the
// factor of this case), which the judging must not let pass. The replay's
// own figures (the speed it reached, the whole seconds it reports) fit its
// schedule and the time its call took; how fast it can go is a figure of the
// benchmark.
TEST_P(DataPlaybackPace, ReplayTakesTheRecordedSpanOverTheSpeed)
{
    configure(1);
    kxtools::RecordingSettings settings;
    settings.durationS = 2.0;
    settings.frameRateHz = 10.0;
    settings.gps.rateHz = 1.0;
    const fs::path folder = generate("rec", settings);
    const RecordedTimes recorded = readTimes(folder);
    const double spanS = recorded.spanS();
    auto playback = open(folder);
    std::mutex pacedMutex;
    std::vector<PacedRecord> paced;
    playback->afterPacingWait = [&](std::uint64_t recordTimeUs, std::chrono::nanoseconds due,
                                    std::chrono::nanoseconds woke) {
        std::lock_guard lock(pacedMutex);
        paced.push_back({recordTimeUs, due, woke});
    };
    std::uint64_t seconds = 99;
    ::testing::internal::CaptureStdout();
    const auto start = Clock::now();
    playback->play(GetParam().speed, &seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    ::testing::internal::GetCapturedStdout();

    // NaN runs at 1.
    const double speed = std::isnan(GetParam().speed) ? 1.0 : GetParam().speed;
    const std::vector<std::string> faults = paceFaults(recorded, speed, paced);
    EXPECT_TRUE(faults.empty()) << joined(faults);
    EXPECT_FALSE(paceFaults(recorded, GetParam().otherSpeed, paced).empty())
        << "waits paced at " << speed << " pass as paced at " << GetParam().otherSpeed;

    const double speedReached = playback->speedReached();
    ASSERT_TRUE(std::isfinite(speedReached) && speedReached > 0.0) << speedReached;
    const double tookS = spanS / speedReached;
    // Never early: the last record waits for its time (whole microseconds).
    EXPECT_GE(tookS, spanS * GetParam().factor - 1e-5);
    // Its own time lies within the call, and its whole seconds are that time's.
    EXPECT_LE(tookS, wall + 1e-6);
    EXPECT_LE(static_cast<double>(seconds), tookS + 1e-6);
    EXPECT_GT(static_cast<double>(seconds) + 1.0, tookS - 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Speeds, DataPlaybackPace,
                         ::testing::Values(PaceCase{1.0f, 1.0, 2.0f}, PaceCase{2.0f, 0.5, 1.0f},
                                           PaceCase{std::numeric_limits<float>::quiet_NaN(), 1.0, 2.0f},
                                           PaceCase{std::numeric_limits<float>::infinity(), 0.0, 1.0f}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) {
                             const float s = info.param.speed;
                             return std::isnan(s) ? std::string("NaN")
                                    : std::isinf(s) ? std::string("Infinity")
                                                    : "Speed" + std::to_string(static_cast<int>(s));
                         });

// The judging of the pace on waits planted with one fault each, on a small
// schedule of the three files at speed 2.
TEST(ReplayPaceJudging, EachFaultOfThePaceIsFound)
{
    RecordedTimes recorded;
    recorded.imuTimesUs = {1000, 6000, 11000, 16000, 21000};
    recorded.imageTimesUs = {1000, 11000};
    recorded.gpsTimesUs = {20000};
    const double speed = 2.0;
    using std::chrono::microseconds;
    // What a replay that keeps pace reports: due on the schedule, woken a
    // little later.
    std::vector<PacedRecord> kept;
    for (const auto* file : {&recorded.imuTimesUs, &recorded.imageTimesUs, &recorded.gpsTimesUs})
        for (const std::uint64_t t : *file) {
            const microseconds due((t - 1000) / 2);
            kept.push_back({t, due, due + microseconds(300)});
        }
    ASSERT_TRUE(paceFaults(recorded, speed, kept).empty()) << joined(paceFaults(recorded, speed, kept));

    struct Case {
        const char* name;
        std::function<void(std::vector<PacedRecord>&)> plant;
        const char* found;
    };
    const Case cases[] = {
        {"the factor ignored", [](auto& p) { for (auto& r : p) r.due = microseconds(r.recordTimeUs - 1000); },
         "due later than their schedule"},
        {"one record due late", [](auto& p) { p[3].due += microseconds(2); }, "due later than their schedule"},
        {"a burst: all due at once", [](auto& p) { for (auto& r : p) r.due = r.woke = microseconds(0); },
         "due earlier than their schedule"},
        {"one record released early", [](auto& p) { p[6].woke = p[6].due - microseconds(1); },
         "released before they were due"},
        {"a record not waited for", [](auto& p) { p.erase(p.begin() + 2); }, "not one for each"},
        {"a record waited for twice", [](auto& p) { p.push_back(p[1]); }, "not one for each"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PacedRecord> planted = kept;
        c.plant(planted);
        const std::string faults = joined(paceFaults(recorded, speed, planted));
        EXPECT_NE(faults.find(c.found), std::string::npos) << faults;
    }
}

std::vector<std::uint32_t> countersOf(const std::vector<FakeVinsScript::ImuCall>& calls)
{
    std::vector<std::uint32_t> counters;
    for (const auto& c : calls)
        counters.push_back(c.counter);
    return counters;
}

class DataPlaybackLossless : public DataPlaybackTest, public ::testing::WithParamInterface<float> {};

// At any speed every recorded IMU sample reaches the estimator exactly once
// and in order, and play returns only once the last one was processed.
TEST_P(DataPlaybackLossless, EveryRecordedSampleReachesTheEstimatorOnceInOrder)
{
    configure(3);
    kxtools::RecordingSettings settings;
    settings.durationS = 10.0;
    settings.frameRateHz = 5.0;
    settings.gps.rateHz = 0.0;
    const fs::path folder = generate("rec", settings);
    const RecordedTimes recorded = readTimes(folder);
    ASSERT_EQ(recorded.imuTicks.size(), summary.imuRecords);

    auto playback = open(folder);
    std::uint64_t imuCount = 0;
    ::testing::internal::CaptureStdout();
    playback->play(GetParam(), nullptr, &imuCount);
    const std::vector<std::uint32_t> processed = countersOf(vins.script->imuCalls());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(imuCount, summary.imuRecords - 1);
    EXPECT_EQ(processed, recorded.imuTicks);
}

INSTANTIATE_TEST_SUITE_P(Speeds, DataPlaybackLossless, ::testing::Values(1.0f, 8.0f, 32.0f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             return "Speed" + std::to_string(static_cast<int>(info.param));
                         });

// What a recording holds, and where its hand-overs must ride.
struct RecordedHandOvers : RecordedTimes {
    // The IMU records recorded up to a time: the samples the IMU thread is
    // done with when what was recorded at that time is handed over.
    std::size_t samplesUpTo(std::uint64_t timeUs) const
    {
        return static_cast<std::size_t>(std::upper_bound(imuTimesUs.begin(), imuTimesUs.end(), timeUs) -
                                        imuTimesUs.begin());
    }
};

// The IMU task stalls (as on a loaded machine) for 200 ms three times, and
// the image threads are slow: still every image reaches both image threads
// and every fix the IMU thread, each handed over after the IMU thread is done
// with the samples recorded up to it, and what they give rides on the first
// sample recorded after them.
TEST_F(DataPlaybackTest, HandOversRideOnTheFirstSampleAfterThemWhateverTheLoad)
{
    configure(5);
    kxtools::RecordingSettings settings;
    settings.durationS = 2.0;
    settings.frameRateHz = 20.0;
    settings.gps.rateHz = 5.0;
    const fs::path folder = generate("rec", settings);
    RecordedHandOvers recorded;
    static_cast<RecordedTimes&>(recorded) = readTimes(folder);
    ASSERT_EQ(recorded.imageTimesUs.size(), summary.imageRecords);
    TargetData candidates;
    candidates.count = 1;
    candidates.ids[0] = 7;
    models.script->setCandidates(candidates);
    // Image steps of 10 and 20 ms: the estimator's alone takes more than the
    // 50 ms frame interval over the speed.
    models.script->setIpStepHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    vins.script->setImageHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });

    auto playback = open(folder);
    int records = 0;
    playback->beforeImuRecord = [&](const DataLogger::IMURecord&) {
        if (++records % 150 == 0 && records <= 450)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    ::testing::internal::CaptureStdout();
    playback->play(4.0f);
    const std::vector<std::uint32_t> processed = countersOf(vins.script->imuCalls());
    const std::vector<kxtest::MetaPacket> received = metas();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The threads set the pace: slower than asked, never lossy.
    EXPECT_LT(playback->speedReached(), 4.0);
    playback.reset();

    EXPECT_EQ(processed, recorded.imuTicks);
    EXPECT_EQ(out.find("frame drop"), std::string::npos) << out;
    const auto images = vins.script->imageCalls();
    ASSERT_EQ(images.size(), summary.imageRecords);
    EXPECT_EQ(models.script->imageCalls().size(), summary.imageRecords);

    // Where targets and fixes must ride: the first sample after them.
    std::set<std::uint32_t> targetTicks, fixTicks;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::size_t before = recorded.samplesUpTo(recorded.imageTimesUs[i]);
        ASSERT_GT(before, 0u);
        // Not one sample more went through while the estimator had the image.
        EXPECT_DOUBLE_EQ(images[i].lastImuTimeS, recorded.imuTicks[before - 1] * static_cast<double>(0.005f))
            << "image " << i;
        if (before < recorded.imuTicks.size())
            targetTicks.insert(recorded.imuTicks[before]);
    }
    for (const std::uint64_t fixUs : recorded.gpsTimesUs)
        if (const std::size_t before = recorded.samplesUpTo(fixUs); before < recorded.imuTicks.size())
            fixTicks.insert(recorded.imuTicks[before]);

    ASSERT_EQ(received.size(), summary.imuRecords);
    std::set<std::uint32_t> withTargets, withFixes;
    for (const auto& m : received) {
        if (m.targets)
            withTargets.insert(m.tick);
        if (m.gps)
            withFixes.insert(m.tick);
    }
    EXPECT_EQ(withTargets, targetTicks);
    EXPECT_EQ(withFixes, fixTicks);
}

// Damaged records are reported, counted and skipped; none reaches the models.
TEST_F(DataPlaybackTest, BadRecordsAreReportedCountedAndSkipped)
{
    configure(3);
    std::vector<std::uint8_t> badChecksum = goodPacket(2);
    badChecksum.back() ^= 0x01;
    std::vector<std::uint8_t> shortPacket = goodPacket(3);
    shortPacket.resize(10);
    std::vector<std::uint8_t> unknownType = goodPacket(4);
    unknownType[1] = 99;
    const fs::path folder = handMade("rec", "123456AB",
                                     {imuRecord(1, goodPacket(1)), imuRecord(2, badChecksum), imuRecord(3, shortPacket),
                                      imuRecord(4, unknownType), imuRecord(5, {}), imuRecord(6, goodPacket(6))},
                                     {imageRecord(3, 12, 640 * 480), imageRecord(4, 10, 1000),
                                      imageRecord(5, 10, 640 * 480)});
    auto playback = open(folder);
    std::uint64_t imuCount = 0, imageCount = 0, gpsCount = 7;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(playback->play(1.0f, nullptr, &imuCount, &imageCount, &gpsCount));
    // A payload longer than any packet cannot come from the file reader, but
    // is refused all the same.
    playback->replayImu(imuRecord(7, std::vector<std::uint8_t>(65, 0x05)));
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(occurrences(out, "Bad IMU log record\n"), 5u);
    EXPECT_EQ(occurrences(out, "Unknown image record size\n"), 2u);
    EXPECT_EQ(imuCount, 5u);
    EXPECT_EQ(imageCount, 3u);
    EXPECT_EQ(gpsCount, 0u);

    std::set<std::uint32_t> ticks;
    for (const auto& m : metas())
        ticks.insert(m.tick);
    EXPECT_EQ(ticks, (std::set<std::uint32_t>{1, 6}));
    for (const auto& call : models.script->imageCalls())
        EXPECT_EQ(call.byteCount, 640u * 480u);
}

TEST_F(DataPlaybackTest, FoldersThatCannotBeReplayed)
{
    configure(1);
    // No calibration: the reader's message becomes the runtime error.
    const fs::path noCalibration = handMade("nocal", "1A", {imuRecord(1, goodPacket(1))});
    fs::remove(noCalibration / "SensorCal.xml");
    try {
        open(noCalibration);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("SensorCal.xml"), std::string::npos) << e.what();
    }

    // A newer log version is refused before anything else is built.
    const fs::path newer = handMade("newer", "1A", {});
    {
        std::fstream f(newer / "imu.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.put(2);
    }
    try {
        open(newer);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Incompatible log version - 2");
    }

    // No IMU records: nothing replayed, the outputs untouched.
    const fs::path empty = handMade("empty", "1A", {});
    fs::remove(empty / "imu.bin");
    auto playback = open(empty);
    std::uint64_t seconds = 7, imuCount = 7, imageCount = 7, gpsCount = 7;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(playback->play(0.0f, &seconds, &imuCount, &imageCount, &gpsCount));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No IMU records available.\n");
    EXPECT_EQ(seconds + imuCount + imageCount + gpsCount, 28u);
    playback.reset();

    // IMU records, but not one that can be read: nothing replayed either.
    std::vector<std::uint8_t> badChecksum = goodPacket(2);
    badChecksum.back() ^= 0x01;
    playback = open(handMade("bad", "1A", {imuRecord(1, {}), imuRecord(2, badChecksum)}));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(playback->play(0.0f, &seconds, &imuCount));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad IMU log record\nBad IMU log record\n");
    EXPECT_EQ(imuCount, 1u);
}

// A progress line on every 20th tick; the first one after 98 % of the file
// ends the bar with its final line, and nothing follows it.
TEST_F(DataPlaybackTest, ProgressBarLinesAndItsFinalLine)
{
    configure(1);
    std::vector<DataLogger::IMURecord> records;
    for (std::uint32_t tick = 0; tick < 201; ++tick)
        records.push_back(imuRecord(tick, goodPacket(tick)));
    const fs::path folder = handMade("rec", "1A", records);
    auto playback = open(folder);
    std::uint64_t imuCount = 0;
    ::testing::internal::CaptureStdout();
    playback->play(std::numeric_limits<float>::infinity(), nullptr, &imuCount);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(imuCount, 200u);

    const std::string cell = platform::consoleIsUtf8() ? "\xE2\x96\xA0" : "\xFE";
    // Header of 21 bytes, records of 40: after the first record 61 of 8061
    // bytes are read, 0.76 %, which fills the first of the 50 cells.
    const std::string first = "\r[  0.76%][" + cell + std::string(49, ' ') + "]";
    EXPECT_EQ(out.substr(0, first.size()), first);
    // Ticks 0, 20, ..., 200, the last one followed by the final line; other
    // messages may come in between.
    EXPECT_EQ(occurrences(out, "%]["), 11u);
    const std::string final = "\r[100.00%]\n";
    EXPECT_EQ(occurrences(out, final), 1u);
    EXPECT_EQ(out.rfind("\r["), out.find(final));
    EXPECT_NE(out.find("\r[100.00%][" + cell), std::string::npos);
}

TEST_F(DataPlaybackTest, PassThroughAndConfigurationAnswers)
{
    configure(1);
    auto playback = open(handMade("rec", "123456AB", {}));
    struct Case {
        std::uint8_t deviceByte, reg;
        bool answered;
        std::uint8_t value;
    };
    const Case cases[] = {{1, 4, true, 64},  {1, 5, true, 226}, {1, 6, true, 1},   {1, 12, true, 'A'},
                          {1, 13, true, 'B'}, {1, 7, false, 0},  {2, 4, false, 0}, {0x11, 4, false, 0}};
    for (const Case& c : cases) {
        // AB C0 x n=4 | A5 cmd reg checksum | r=3 y checksum
        const std::uint8_t frame[] = {0xAB, 0xC0, 0, 4, 0xA5, c.deviceByte, c.reg, 0, 3, 0, 0};
        std::uint8_t reply[16] = {};
        EXPECT_EQ(playback->imuPassThrough(frame, sizeof frame, reply, sizeof reply), c.answered) << int(c.reg);
        if (c.answered) {
            EXPECT_EQ(reply[0], 1);
            EXPECT_EQ(reply[1], c.value) << int(c.reg);
            EXPECT_EQ(static_cast<std::uint8_t>(reply[0] + reply[1] + reply[2]), 0);
        } else {
            EXPECT_EQ(reply[0] | reply[1] | reply[2], 0);
        }
    }
    const std::uint8_t cut[] = {0xAB, 0xC0, 0, 4, 0xA5, 1};
    std::uint8_t reply[16] = {};
    EXPECT_FALSE(playback->imuPassThrough(cut, sizeof cut, reply, sizeof reply));

    struct Config {
        std::uint32_t address;
        std::uint8_t value;
    };
    for (const Config& c : {Config{3, 1}, Config{14, 6}, Config{15, 5}, Config{17, 0}, Config{18, 2}, Config{19, 1},
                            Config{2, 0}, Config{0x123456, 0}})
        EXPECT_EQ(playback->getConfig(c.address), c.value) << c.address;

    ::testing::internal::CaptureStdout();
    playback->setConfig(5, 1);
    const bool stored = playback->setConfig(5, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[S1] Image transfer enabled\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[S1] Image transfer disabled\n"), std::string::npos) << out;
    EXPECT_TRUE(stored);
    EXPECT_FALSE(ConfigStore::instance().get<bool>("Communication.imgTx", 0));
    EXPECT_TRUE(playback->setConfig(17, 1));
    EXPECT_EQ(playback->getConfig(17), 1);
    EXPECT_FALSE(playback->setConfig(19, 3));
}

// Serials too short for the characters the registers read are refused.
TEST_F(DataPlaybackTest, PassThroughRefusesASerialTooShort)
{
    configure(1);
    auto playback = open(handMade("rec", "7", {}));  // "7" and its zero byte
    const std::uint8_t suffix[] = {0xAB, 0xC0, 0, 4, 0xA5, 1, 12, 0, 3, 0, 0};
    const std::uint8_t number[] = {0xAB, 0xC0, 0, 4, 0xA5, 1, 4, 0, 3, 0, 0};
    std::uint8_t reply[16] = {};
    EXPECT_FALSE(playback->imuPassThrough(suffix, sizeof suffix, reply, sizeof reply));
    ASSERT_TRUE(playback->imuPassThrough(number, sizeof number, reply, sizeof reply));
    EXPECT_EQ(reply[1], 7);
}

// A stop signal ends a long replay, and play returns its counts.
TEST_F(DataPlaybackTest, StopSignalEndsTheReplay)
{
    configure(1);
    kxtools::RecordingSettings settings;
    settings.durationS = 30.0;
    settings.frameRateHz = 0.0;
    settings.gps.rateHz = 0.2;
    auto playback = open(generate("rec", settings));
    // From another thread, as a signal handler would, once the replay is under way.
    std::promise<void> underWay;
    int records = 0;
    playback->beforeImuRecord = [&](const DataLogger::IMURecord&) {
        if (++records == 60)
            underWay.set_value();
    };
    std::thread signaller([started = underWay.get_future()] {
        started.wait();
        stopRequested = true;
    });
    std::uint64_t imuCount = 0;
    ::testing::internal::CaptureStdout();
    playback->play(1.0f, nullptr, &imuCount);
    ::testing::internal::GetCapturedStdout();
    if (records < 60)
        underWay.set_value();  // ended early: the counts below tell
    signaller.join();
    // Stopped well before the end, however long the machine took to stop it.
    EXPECT_GT(imuCount, 0u);
    EXPECT_LT(imuCount, summary.imuRecords / 4);
}

} // namespace
