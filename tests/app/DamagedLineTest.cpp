// The real kxHub tracking a live `kxsim brenza` (mode 2) through a damaged
// serial line: a relay's pseudo-terminal in between, named by
// "Communication.serialPort", passes the device's packets whole and puts
// faults between them. A false packet start (type 4 with a length of
// 61,424) costs at most a few samples; half a second of lost packets costs
// those samples and a restart, tracking again after it. No Core packet in
// state 3 ever lies: none is more than 0.5 m from the packet before it.
#include "app/StreamStart.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/UdpReceiver.h"
#include "tools/SerialFaultRelay.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double poseJumpLimitM = 0.5;
constexpr std::uint32_t samplesPerFalseStart = 3;
// A machine too busy for the stream drops ten samples at a time and says so.
constexpr std::uint32_t samplesPerFlush = 10;
const char* const flushLine = "IMU queue full";

// The Core stream as it comes: losses in its ticks, and the largest step of
// the pose into or within state 3.
struct CoreWatch {
    bool any = false;
    std::uint32_t tick = 0;
    std::uint16_t state = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    double largestJumpM = 0.0;
    std::uint32_t largestJumpTick = 0;
    std::uint32_t lostSamples = 0;  // missing ticks between packets
    std::size_t trackingRun = 0;    // packets in state 3 in a row

    void add(const kxtest::CorePacket& p)
    {
        const Eigen::Vector3d now(p.b32to43[0], p.b32to43[1], p.b32to43[2]);
        if (any) {
            lostSamples += p.b13 - tick - 1;
            const double step = (now - position).norm();
            if (p.trackingState == 3 && step > largestJumpM) {
                largestJumpM = step;
                largestJumpTick = p.b13;
            }
        }
        trackingRun = p.trackingState == 3 ? trackingRun + 1 : 0;
        any = true;
        tick = p.b13;
        state = p.trackingState;
        position = now;
    }
};

class DamagedLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy(fs::path(KX_SOURCE_DIR) / "examples" / "kxsim-brenza" / "S1", work.path() / "S1");
        simulator = std::make_unique<kxtest::RunningProcess>(kxtest::programPath().parent_path() / "kxsim",
                                                             std::vector<std::string>{"brenza", "--root", "sim"},
                                                             work.path());
        ASSERT_TRUE(simulator->waitForLine("simulated; Ctrl+C ends it.", 60s * kxtest::slowdown))
            << simulator->output() << simulator->errors();
        const std::string out = simulator->output();
        const std::string key = "Communication.serialPort ";
        const auto at = out.find(key);
        ASSERT_NE(at, std::string::npos) << out;
        relay = std::make_unique<kxtools::SerialFaultRelay>(
            out.substr(at + key.size(), out.find('\n', at) - at - key.size()));
        work.write("kxHub.info", kxtest::settingsFileText({
                                     {"General.numSensors", "1"},
                                     {"General.Master.sensorType", "1"},
                                     {"General.Master.trkMode", "2"},
                                     {"General.Master.initState", "1"},
                                     {"General.Master.logData", "0"},
                                     {"Communication.Master.serialPort", relay->port()},
                                     {"Communication.Master.tcpPort", "0"},
                                     {"Communication.Master.inputPort", "0"},
                                     {"Communication.Master.imgTx", "0"},
                                     {"Communication.Master.udpMeta", "\"\""},
                                     {"Communication.Master.udpCore", "\"" + core.address() + "\""},
                                     {"Communication.Master.udpNft", "\"\""},
                                     {"Communication.Master.udpImg", "\"\""},
                                     {"ImgProc.Master.undistort", "1"},
                                 }));
        hub = std::make_unique<kxtest::RunningProcess>(kxtest::programPath(), std::vector<std::string>{},
                                                       work.path(), kxtest::simulatorHubOptions(work.path() / "sim"));
        ASSERT_TRUE(hub->waitForLine("Streaming on", 60s * kxtest::slowdown)) << hub->output();
    }

    void TearDown() override
    {
        if (hub) {
            hub->signal(SIGINT);
            const auto r = hub->wait(30s);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        relay.reset();
        if (simulator) {
            simulator->signal(SIGINT);
            simulator->wait(30s);
        }
    }

    // Core packets into the watch until `enough` holds; false at the deadline.
    bool follow(const std::function<bool()>& enough, std::chrono::seconds bound)
    {
        const auto deadline = Clock::now() + bound * kxtest::slowdown;
        while (Clock::now() < deadline) {
            if (const auto d = core.next(1s)) {
                watch.add(kxtest::decodeCore(kxtest::ByteReader(d->bytes)));
                if (enough())
                    return true;
            }
        }
        return false;
    }

    // A second of tracking.
    bool tracking(std::chrono::seconds bound) { return follow([&] { return watch.trackingRun >= 200; }, bound); }

    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir work{"kx-damaged-line"};
    kxtest::UdpReceiver core;
    std::unique_ptr<kxtest::RunningProcess> simulator;
    std::unique_ptr<kxtools::SerialFaultRelay> relay;
    std::unique_ptr<kxtest::RunningProcess> hub;
    CoreWatch watch;
};

TEST_F(DamagedLine, CostsWhatItLostAndNeverAPoseThatLies)
{
    // A sanitized build cannot keep the stream's pace: it loses samples all
    // along, and may not track at all; no pose in state 3 may lie even so.
    const bool tracked = tracking(60s);
    if (!tracked && kxtest::sanitized) {
        EXPECT_LE(watch.largestJumpM, poseJumpLimitM) << "at tick " << watch.largestJumpTick;
        GTEST_SKIP() << "a sanitized build did not track the live stream";
    }
    ASSERT_TRUE(tracked) << hub->output();

    // Two false starts, a second and a half apart.
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t lostBefore = watch.lostSamples;
        const std::size_t flushesBefore = hub->countLines(flushLine);
        relay->insertBeforeNextPacket({0x04, 0xF0, 0xEF});
        ASSERT_TRUE(follow([&] { return relay->faultsDone(); }, 10s));
        const std::uint32_t tickThen = watch.tick;
        ASSERT_TRUE(follow([&] { return watch.tick - tickThen >= 300; }, 10s));
        const std::uint32_t lost = watch.lostSamples - lostBefore;
        const auto flushes = static_cast<std::uint32_t>(hub->countLines(flushLine) - flushesBefore);
        std::printf("false start %d: %u samples lost (%u flushes of a busy machine)\n", i + 1, lost, flushes);
        EXPECT_LE(lost, samplesPerFalseStart + flushes * samplesPerFlush);
    }

    // Half a second of the device's packets lost: those samples, the core
    // starts over, and tracks again.
    ASSERT_TRUE(tracking(60s)) << hub->output();
    const std::uint32_t lostBefore = watch.lostSamples;
    const std::size_t flushesBefore = hub->countLines(flushLine);
    relay->losePackets(500ms);
    ASSERT_TRUE(follow([&] { return relay->faultsDone(); }, 10s));
    watch.trackingRun = 0;
    EXPECT_TRUE(tracking(60s)) << "not tracking again after the gap\n" << hub->output();
    const auto counts = relay->counts();
    const std::uint32_t lost = watch.lostSamples - lostBefore;
    const auto flushes = static_cast<std::uint32_t>(hub->countLines(flushLine) - flushesBefore);
    std::printf("0.5 s of packets lost on the line: %llu records; %u samples lost in the program (%u flushes)\n",
                static_cast<unsigned long long>(counts.lostRecords), lost, flushes);
    EXPECT_GT(counts.lostRecords, 50u);
    EXPECT_LE(lost, counts.lostRecords + flushes * samplesPerFlush);
    EXPECT_EQ(counts.unframed, 0u);

    std::printf("largest step of the pose into or within state 3: %.4f m (tick %u)\n", watch.largestJumpM,
                watch.largestJumpTick);
    EXPECT_LE(watch.largestJumpM, poseJumpLimitM) << "at tick " << watch.largestJumpTick;
}

} // namespace
