// The simulated Kavelo tracker playing a recording's GPS fixes: each goes as
// a GPS input datagram right after the IMU packet recorded last before it,
// at every pass of that packet (the recording played again, or its loop),
// and kxsim refuses --gps where it has no fixes to send or no address to
// send them to. The datagrams are read with the tests' decoder, written from
// the datagram's offset table.
#include "tools/GpsSender.h"
#include "tools/LiveRecording.h"
#include "tools/LiveTrackers.h"
#include "tools/OmbrixSim.h"
#include "tools/RecordingGenerator.h"
#include "tools/SimCameraBackend.h"

#include "datalog/LogRecordConversion.h"
#include "datalog/RecordManager.h"
#include "devices/OmbrixDriver.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t periodUs = 5000;  // 200 Hz
constexpr std::size_t lastSample = 200;  // one second

// Fixes written into "gps.bin" at a host time counted from the first IMU
// record's, and the recorded sample each must follow.
struct PlacedFix {
    const char* name;
    std::int64_t atUs;
    std::size_t after;
};
const PlacedFix placedFixes[] = {
    {"before the first sample", -3000, 0},
    {"at a sample's time", 20 * periodUs, 20},
    {"between two samples", 70 * periodUs + 2500, 70},
    {"a second one before the same next sample", 71 * periodUs - 1, 70},
    {"at the last sample's time", lastSample * periodUs, lastSample},
    {"after the last sample", lastSample * periodUs + 40000, lastSample},
};

// Fix i of the table, every field that "gps.bin" keeps set apart from the
// others'.
GpsData tableFix(std::size_t i)
{
    GpsData fix;
    fix.latitude = 46.9 + 0.001 * static_cast<double>(i);
    fix.longitude = -7.4 - 0.002 * static_cast<double>(i);
    fix.extraHalf = static_cast<std::uint16_t>(0x1200 + i);
    fix.fixType = i == 3 ? 2 : 1;
    fix.accuracy = 1.5f + static_cast<float>(i);
    fix.extraTriple[0] = 0.25f + static_cast<float>(i);
    fix.extraTriple[1] = 0.5f + static_cast<float>(i);
    fix.extraTriple[2] = 0.75f + static_cast<float>(i);
    fix.valid = i != 4;
    return fix;
}

// What went out, read from the datagram's own layout.
void expectDatagramOf(const std::vector<std::uint8_t>& bytes, const GpsData& fix)
{
    kxtest::GpsBlock d;
    try {
        d = kxtest::decodeGpsDatagram(kxtest::ByteReader(bytes));
    } catch (const kxtest::DecodeError& e) {
        FAIL() << e.what();
    }
    EXPECT_EQ(d.latitude, fix.latitude);
    EXPECT_EQ(d.longitude, fix.longitude);
    EXPECT_EQ(d.extraHalf, fix.extraHalf);
    EXPECT_EQ(d.fixType, fix.fixType);
    EXPECT_EQ(d.accuracy, fix.accuracy);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(d.extraTriple[k], fix.extraTriple[k]) << k;
    EXPECT_EQ(d.valid, fix.valid ? 1 : 0);
    // What "gps.bin" does not keep goes as 0.
    EXPECT_EQ(d.leadWord, 0u);
    EXPECT_EQ(d.extraSingle1, 0.0f);
    EXPECT_EQ(d.extraSingle2, 0.0f);
    EXPECT_EQ(d.extraWord, 0u);
    EXPECT_EQ(d.extraDouble1, 0.0);
    EXPECT_EQ(d.extraDouble2, 0.0);
}

// One second at 200 Hz, two frames, and the table's fixes in "gps.bin";
// made once, in a folder removed at the end.
const kxtest::TempWorkDir& scratch()
{
    static const kxtest::TempWorkDir dir("kx-simulator-gps");
    return dir;
}

const fs::path& recordingFolder()
{
    static const fs::path folder = [] {
        const fs::path rec = scratch().path() / "rec";
        kxtools::RecordingSettings s;
        s.durationS = 1.0;
        s.frameRateHz = 2.0;
        s.gps.rateHz = 0.0;
        kxtools::generateRecording(rec.string(), s);
        DataLogger::RecordManager log(rec.string());
        DataLogger::IMURecord first;
        log.nextImuRecord(first);
        std::ofstream gps(rec / "gps.bin", std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < std::size(placedFixes); ++i) {
            const auto atUs = static_cast<std::int64_t>(first.hostTimeUs) + placedFixes[i].atUs;
            DataLogger::RecordManager::writeGpsRecord(
                gps, DataLogger::makeGpsRecord(tableFix(i), static_cast<std::uint64_t>(atUs)));
        }
        return rec;
    }();
    return folder;
}

// A play of the recording: its loop and the recorded sample that live
// sample n plays.
struct Play {
    const char* name;
    double loopFromS, loopUntilS;
    std::size_t (*recorded)(std::uint64_t n);
};

TEST(SimulatorGps, FixesFollowTheirPacketAtEveryPass)
{
    const Play plays[] = {
        {"played again", 0.0, 0.0, [](std::uint64_t n) { return static_cast<std::size_t>(n % (lastSample + 1)); }},
        {"loop from 0.05 s to 0.5 s", 0.05, 0.5,
         [](std::uint64_t n) { return static_cast<std::size_t>(n < 100 ? n : 10 + (n - 10) % 90); }},
    };
    // Two passes and then some.
    constexpr std::uint64_t packets = 2 * (lastSample + 1) + 30;
    for (const Play& play : plays) {
        SCOPED_TRACE(play.name);
        kxtools::LiveRecording recording(recordingFolder().string(), play.loopFromS, play.loopUntilS);
        ASSERT_EQ(recording.loadFixes(), std::size(placedFixes));

        kxtest::UdpReceiver gpsInput;
        kxtools::GpsSender sender(gpsInput.address());
        std::mutex sentMutex;
        std::vector<std::pair<std::uint64_t, GpsData>> sent;  // packets made when the fix went, the fix
        kxtools::SimCameraBackend camera;
        kxtools::OmbrixSim imu;
        kxtools::playOnKavelo(recording, imu, camera, [&](const GpsData& fix) {
            EXPECT_TRUE(sender.send(fix)) << sender.lastError();
            std::lock_guard lock(sentMutex);
            sent.push_back({imu.packetsSent(), fix});
        });

        // As fast as the host reads: packets would be made ahead of a fix
        // that waits for its packet to go.
        imu.setPaced(false);
        OmbrixDriver host;
        ASSERT_TRUE(host.detect(imu.port())) << host.lastError();
        ASSERT_TRUE(host.startStreaming()) << host.lastError();
        std::array<std::uint8_t, OmbrixDriver::packetBufferSize> buffer{};
        // Packet n + 1 read: whatever follows packet n has gone. A busy
        // machine may hold the simulator's thread past a read's time-out.
        for (std::uint64_t n = 0, timeouts = 0; n <= packets;) {
            std::size_t length = 0;
            try {
                host.readPacket(buffer, length);
                ++n;
            } catch (const OmbrixDriver::ReadTimeoutException&) {
                ASSERT_LT(++timeouts, 200u) << "the stream stopped after " << n << " packets";
            }
        }

        // Each fix right after its packet at every pass: before the next
        // packet was made.
        std::vector<std::pair<std::uint64_t, std::size_t>> expected;  // packet, fix
        for (std::uint64_t n = 0; n < packets; ++n)
            for (std::size_t i = 0; i < std::size(placedFixes); ++i)
                if (placedFixes[i].after == play.recorded(n))
                    expected.push_back({n, i});
        std::vector<std::pair<std::uint64_t, GpsData>> made;
        {
            std::lock_guard lock(sentMutex);
            for (const auto& s : sent)
                if (s.first <= packets)
                    made.push_back(s);
        }
        ASSERT_EQ(made.size(), expected.size());
        for (std::size_t k = 0; k < made.size(); ++k) {
            const auto [n, i] = expected[k];
            SCOPED_TRACE(std::string(placedFixes[i].name) + ", after live packet " + std::to_string(n));
            EXPECT_EQ(made[k].first, n + 1);
            EXPECT_EQ(made[k].second.latitude, tableFix(i).latitude);
        }

        for (std::size_t k = 0; k < expected.size(); ++k) {
            const std::size_t i = expected[k].second;
            SCOPED_TRACE(std::string(placedFixes[i].name) + ", datagram " + std::to_string(k));
            const auto datagram = gpsInput.next(10s);
            ASSERT_TRUE(datagram);
            expectDatagramOf(datagram->bytes, tableFix(i));
        }
    }
}

// --gps where there is nothing to send, or nowhere to send it: a clear
// error, a non-zero exit, and no simulated tracker.
TEST(SimulatorGps, SimulatorRefusesWhatItCannotSend)
{
    const fs::path work = scratch().path() / "refusals";
    const auto recordingWith = [&](const std::string& name, const std::function<void(const fs::path&)>& gps) {
        const fs::path rec = work / name;
        fs::create_directories(rec);
        for (const char* file : {"imu.bin", "SensorCal.xml"})
            fs::copy_file(recordingFolder() / file, rec / file);
        gps(rec / "gps.bin");
        return rec.string();
    };
    const std::string noGps = recordingWith("none", [](const fs::path&) {});
    const std::string empty = recordingWith("empty", [](const fs::path& f) { std::ofstream(f, std::ios::binary); });
    const std::string damaged = recordingWith("damaged", [&](const fs::path& f) {
        fs::copy_file(recordingFolder() / "gps.bin", f);
        std::ofstream(f, std::ios::binary | std::ios::app) << '\x07' << std::string(54, '\0');
    });
    const std::string cut = recordingWith("cut", [&](const fs::path& f) {
        fs::copy_file(recordingFolder() / "gps.bin", f);
        fs::resize_file(f, 2 * 55 + 30);
    });
    const std::string good = recordingFolder().string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string said;
    };
    const Case cases[] = {
        {"no recording", {"--gps", "127.0.0.1:9"}, "--gps sends a recording's GPS fixes: give the recording with --recording DIR"},
        {"no gps.bin", {"--recording", noGps, "--gps", "127.0.0.1:9"}, "gps.bin is missing: the recording holds no GPS fix"},
        {"empty gps.bin", {"--recording", empty, "--gps", "127.0.0.1:9"}, "gps.bin holds no GPS fix"},
        {"damaged gps.bin", {"--recording", damaged, "--gps", "127.0.0.1:9"},
         "gps.bin has a damaged record after 6 whole records"},
        {"cut gps.bin", {"--recording", cut, "--gps", "127.0.0.1:9"}, "gps.bin ends in a cut record after 2 whole records"},
        {"a host name", {"--recording", good, "--gps", "gpsbox:9004"},
         "--gps gpsbox:9004: \"gpsbox\" is neither localhost nor a dotted IPv4 address"},
        {"a short dotted address", {"--recording", good, "--gps", "127.1:9004"}, "\"127.1\" is neither localhost"},
        {"no port", {"--recording", good, "--gps", "localhost"}, "no port in \"localhost\": HOST:PORT wanted"},
        {"an empty port", {"--recording", good, "--gps", "localhost:"}, "port \"\" is not a number from 1 to 65535"},
        {"port 0", {"--recording", good, "--gps", "127.0.0.1:0"}, "port \"0\" is not a number from 1 to 65535"},
        {"port 65536", {"--recording", good, "--gps", "127.0.0.1:65536"}, "port \"65536\" is not a number"},
        {"a port with a sign", {"--recording", good, "--gps", "127.0.0.1:+9004"}, "port \"+9004\" is not a number"},
    };
    const fs::path kxsim = fs::path(KX_BINARY_DIR) / "bin" / "kxsim";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"kavelo"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto r = kxtest::runProcess(kxsim, arguments, work);
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("kxsim: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("simulated"), std::string::npos) << r.out;
    }
}

} // namespace
