// kxHub live in tracking mode 4 against kxsim's simulated Kavelo tracker
// playing the README's outdoor scene (kxgen outdoor, 45 s, 0.5 m of GPS
// noise, seed 1) at its 1 kHz, with the scene's GPS fixes sent to the
// tracker's "Communication.inputPort" (kxsim --gps): the live path from the
// GPS input through the tracker to the estimator. Over the scene's first
// pass the tracker takes the recording's fixes in their order (its Meta
// packets carry them), the estimator says "Initialized with gps correction",
// and from the first Nft packet of status 2 on at least 90 % keep status 2,
// every one of them with a geodetic position within geoBoundM of the truth.
//
// A machine too busy for the tracker's pace loses samples and frames, and
// says so ("IMU samples dropped", "VINS frame drop"); the estimator, missing
// their motion and views, drifts or diverges (a sanitized build's image
// thread drops most frames). A run that misses the estimator's marks is
// skipped with its figures only where such a loss was measured, as the other
// live tests are (LiveStarts.h), and fails otherwise; the fixes must reach
// the tracker whatever was lost. A sanitized build is judged by the same
// rule.
#include "app/StreamStart.h"
#include "support/FreePort.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "support/UdpReceiver.h"
#include "tools/RecordingGenerator.h"
#include "tools/TrajectoryEvaluation.h"

#include "datalog/RecordManager.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The scene's GPS noise, per horizontal axis.
constexpr double gpsNoiseM = 0.5;
// How far a geodetic position of status 2 may lie from the truth. The GPS
// correction aligns the track to many fixes at once, so it lies off the truth
// by less than one fix does at worst: one fix in a thousand lies beyond 3.72
// standard deviations (a fix's horizontal error is Rayleigh-distributed),
// 1.86 m. From the correction on, the estimator follows its visual-inertial
// odometry, whose error grows by up to 2.7 % of the path (the README's
// figures for this noise), over the at most 45 m the scene covers after the
// correction (from 23 s on, seeds 1 to 5): 1.2 m.
constexpr double geoBoundM = 3.72 * gpsNoiseM + 0.027 * 45.0;
constexpr double statusTwoShare = 0.9;
// The fixes that must reach the tracker: those recorded from when it surely
// streams to a margin before the pass ends (seconds into the scene).
constexpr double fixesFromS = 5.0;
constexpr double fixesUntilS = 40.0;
// The pass runs at the scene's pace, whatever the build.
constexpr auto passDeadline = 120s;


// The README's outdoor scene as kxgen writes it, with its fixes and its truth
// (x east, y north) by tick.
struct OutdoorScene {
    explicit OutdoorScene(const fs::path& work)
    {
        kxtest::ProcessOptions options;
        options.timeout = 300s;  // rendering 899 frames
        const auto generated = kxtest::runProcess(kxtest::programPath().parent_path() / "kxgen",
                                                  {"outdoor", "--scenario", "outdoor", "--duration", "45",
                                                   "--gps-noise", "0.5", "--seed", "1"},
                                                  work, options);
        summary = generated.out + generated.err;
        if (generated.exitCode != 0 ||
            std::sscanf(generated.out.c_str(), "outdoor: %*u IMU, %*u image and %*u GPS records, ticks %u to %u",
                        &firstTick, &lastTick) != 2)
            return;
        folder = work / "outdoor";
        for (const auto& t : kxtools::readGroundTruth((folder / "groundtruth.csv").string()))
            truth[t.tick] = t.position.head<2>();
        DataLogger::RecordManager log(folder.string());
        DataLogger::IMURecord first;
        log.nextImuRecord(first);
        DataLogger::GPSRecord fix;
        while (log.nextGpsRecord(fix))
            fixes.push_back({fix.latitude, fix.longitude,
                             static_cast<double>(static_cast<std::int64_t>(fix.hostTimeUs - first.hostTimeUs)) * 1e-6});
        origin = kxtools::namedRecording("outdoor", 1)->gps;
    }

    bool generated() const { return lastTick > firstTick && !fixes.empty(); }

    // East and north of a geodetic position about the scene's origin, m.
    Eigen::Vector2d local(double latitudeDeg, double longitudeDeg) const
    {
        return kxtools::worldEastNorth(origin, latitudeDeg, longitudeDeg);
    }

    struct Fix {
        double latitude, longitude;
        double atS;  // from the first sample
    };
    std::string summary;
    fs::path folder;
    std::uint32_t firstTick = 0, lastTick = 0;
    std::map<std::uint32_t, Eigen::Vector2d> truth;
    std::vector<Fix> fixes;
    kxtools::GpsSettings origin;
};

// What the first pass came to.
struct Pass {
    bool ended = false;                 // both streams reached the scene's last tick
    std::size_t metaPackets = 0, lostSamples = 0, gaps = 0;
    std::vector<std::size_t> fixesTaken;  // the recording's fixes the Meta packets carried, by index
    std::size_t strangeFixes = 0;         // carried fixes that are none of the recording's
    std::optional<std::uint32_t> firstStatusTwo;
    std::size_t nftAfter = 0, statusTwo = 0;  // Nft packets from the first status 2 on
    std::vector<double> geoErrorsM;           // of those with status 2
    std::size_t badPackets = 0;

    double share() const { return nftAfter == 0 ? 0.0 : static_cast<double>(statusTwo) / static_cast<double>(nftAfter); }
    double largestErrorM() const
    {
        return geoErrorsM.empty() ? 0.0 : *std::max_element(geoErrorsM.begin(), geoErrorsM.end());
    }
    double medianErrorM() const
    {
        if (geoErrorsM.empty())
            return 0.0;
        std::vector<double> sorted = geoErrorsM;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        return sorted[sorted.size() / 2];
    }
    std::string describe(std::size_t corrections, std::size_t droppedFrames) const
    {
        char text[512];
        std::snprintf(text, sizeof text,
                      "%s; %zu Meta packets, %zu samples lost in %zu gaps, %zu frames dropped by the estimator, %zu "
                      "fixes taken; %zu gps corrections; first status 2 at tick %s, then status 2 on %zu of %zu Nft "
                      "packets (%.1f %%); geo error largest %.2f m, median %.2f m (bound %.2f m)",
                      ended ? "pass ended" : "pass not ended by the deadline", metaPackets, lostSamples, gaps,
                      droppedFrames, fixesTaken.size(), corrections,
                      firstStatusTwo ? std::to_string(*firstStatusTwo).c_str() : "never", statusTwo, nftAfter,
                      100.0 * share(), largestErrorM(), medianErrorM(), geoBoundM);
        return text;
    }
};

// Follows the Meta and Nft streams of the scene's first pass until both
// reach its last tick, or the deadline.
Pass followPass(const OutdoorScene& scene, kxtest::UdpReceiver& meta, kxtest::UdpReceiver& nft)
{
    Pass pass;
    std::optional<std::uint32_t> lastMeta;
    bool metaEnded = false, nftEnded = false;
    const auto deadline = Clock::now() + passDeadline;
    while (!(metaEnded && nftEnded) && Clock::now() < deadline) {
        bool idle = true;
        while (auto d = meta.next(0ms)) {
            idle = false;
            try {
                const auto m = kxtest::decodeMeta(kxtest::ByteReader(d->bytes));
                metaEnded = metaEnded || m.tick >= scene.lastTick;
                if (m.tick > scene.lastTick)
                    continue;
                ++pass.metaPackets;
                if (lastMeta && m.tick > *lastMeta + 1) {
                    pass.lostSamples += m.tick - *lastMeta - 1;
                    ++pass.gaps;
                }
                lastMeta = m.tick;
                if (!m.gps)
                    continue;
                const auto same = std::find_if(scene.fixes.begin(), scene.fixes.end(), [&](const auto& f) {
                    return f.latitude == m.gps->latitude && f.longitude == m.gps->longitude;
                });
                if (same == scene.fixes.end())
                    ++pass.strangeFixes;
                else
                    pass.fixesTaken.push_back(static_cast<std::size_t>(same - scene.fixes.begin()));
            } catch (const kxtest::DecodeError&) {
                ++pass.badPackets;
            }
        }
        while (auto d = nft.next(0ms)) {
            idle = false;
            try {
                const auto n = kxtest::decodeNft(kxtest::ByteReader(d->bytes));
                nftEnded = nftEnded || n.tick >= scene.lastTick;
                // Before its first sample the estimator reports tick 0.
                if (n.tick < scene.firstTick || n.tick > scene.lastTick)
                    continue;
                if (!pass.firstStatusTwo && n.status == 2)
                    pass.firstStatusTwo = n.tick;
                if (!pass.firstStatusTwo)
                    continue;
                ++pass.nftAfter;
                if (n.status != 2)
                    continue;
                ++pass.statusTwo;
                const Eigen::Vector2d error = scene.local(n.geodetic[0], n.geodetic[1]) - scene.truth.at(n.tick);
                // NaN counts as the worst.
                pass.geoErrorsM.push_back(std::isnan(error.norm()) ? std::numeric_limits<double>::infinity() : error.norm());
            } catch (const kxtest::DecodeError&) {
                ++pass.badPackets;
            }
        }
        if (idle)
            std::this_thread::sleep_for(10ms);
    }
    pass.ended = metaEnded && nftEnded;
    return pass;
}

class LiveGps {
public:
    LiveGps() : scene(work.path()) {}

    // kxsim playing the scene, its fixes to the input port; waits until it serves.
    void startSimulator()
    {
        simulator = std::make_unique<kxtest::RunningProcess>(
            kxtest::programPath().parent_path() / "kxsim",
            std::vector<std::string>{"kavelo", "--root", "sim", "--recording", "outdoor", "--gps",
                                     "127.0.0.1:" + std::to_string(inputPort)},
            work.path());
        ASSERT_TRUE(simulator->waitForLine("simulated; Ctrl+C ends it.", 60s * kxtest::slowdown))
            << simulator->output() << simulator->errors();
    }

    // The settings a newcomer writes for mode 4 with this scene, the ports
    // moved to free ones; waits until the tracker streams, plugged in anew
    // after a start that failed (StreamStart.h).
    void startHub()
    {
        const auto to = [](const kxtest::UdpReceiver& r) { return "\"" + r.address() + "\""; };
        work.write("kxHub.info", kxtest::settingsFileText({
                                     {"General.appMode", "1"},
                                     {"General.numSensors", "1"},
                                     {"General.Master.sensorType", "2"},
                                     {"General.Master.trkMode", "4"},
                                     {"General.Master.initState", "1"},
                                     {"General.Master.logData", "0"},
                                     {"Communication.Master.serialPort", "auto"},
                                     {"Communication.Master.tcpPort", "0"},
                                     {"Communication.Master.inputPort", std::to_string(inputPort)},
                                     {"Communication.Master.imgTx", "0"},
                                     {"Communication.Master.udpMeta", to(meta)},
                                     {"Communication.Master.udpNft", to(nft)},
                                     {"Kavelo.Master.omDataDiv", "1"},
                                 }));
        fs::copy_file(scene.folder / "filter.info", work.path() / "filter.info");
        const kxtest::ProcessOptions options = kxtest::simulatorHubOptions(work.path() / "sim");
        hub = std::make_unique<kxtest::RunningProcess>(kxtest::programPath(), std::vector<std::string>{},
                                                       work.path(), options);
        ASSERT_TRUE(kxtest::awaitStreaming(*hub, 0, 60s * kxtest::slowdown, [&] {
            stop(*simulator);
            startSimulator();
            return !testing::Test::HasFatalFailure();
        })) << hub->output();
    }

    static void stop(kxtest::RunningProcess& process)
    {
        process.signal(SIGINT);
        const auto r = process.wait(30s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    kxtest::TempWorkDir work{"kx-live-gps"};
    const OutdoorScene scene;
    // Taken once the scene is made: other tests of the program wait for it.
    kxtest::ProgramSharedMemory shm;
    const std::uint16_t inputPort = kxtest::freePort(SOCK_DGRAM);
    kxtest::UdpReceiver meta, nft;
    std::unique_ptr<kxtest::RunningProcess> simulator;
    std::unique_ptr<kxtest::RunningProcess> hub;
};

TEST(LiveGpsMode, TheSimulatorsFixesAlignTheTrack)
{
    LiveGps live;
    ASSERT_TRUE(live.scene.generated()) << live.scene.summary;
    ASSERT_NO_FATAL_FAILURE(live.startSimulator());
    ASSERT_NO_FATAL_FAILURE(live.startHub());
    const Pass pass = followPass(live.scene, live.meta, live.nft);
    LiveGps::stop(*live.hub);
    LiveGps::stop(*live.simulator);
    const std::size_t corrections = live.hub->countLines("Filter: Initialized with gps correction");
    const bool samplesLostSaid = pass.lostSamples > 0 && live.hub->countLines("IMU samples dropped") > 0;
    // "VINS frame drop", or "ImgProc/VINS frame drop": a frame the estimator did not see.
    const std::size_t droppedFrames = live.hub->countLines("VINS frame drop");
    const std::string figures = pass.describe(corrections, droppedFrames);
    std::printf("mode 4 live: %s\n", figures.c_str());
    testing::Test::RecordProperty("figures", figures);

    // Whatever was lost: every packet decodes, a loss is said, and the
    // tracker takes the recording's fixes, in their order, once each.
    EXPECT_EQ(pass.badPackets, 0u);
    EXPECT_TRUE(pass.lostSamples == 0 || samplesLostSaid) << "samples lost without a word: " << figures;
    // Samples that wait behind the estimator's image step and are all taken
    // are no line; the queue lines come only with samples lost, which they
    // count.
    const std::string out = live.hub->output();
    EXPECT_EQ(kxtest::occurrences(out, "IMU data congestion"), 0u);
    EXPECT_LE(pass.lostSamples, kxtest::samplesSaidDropped(out)) << figures;
    if (kxtest::samplesSaidDropped(out) == 0) {
        for (const char* line : {"Diagnostic queue full", "IMU data queue empty"})
            EXPECT_EQ(kxtest::occurrences(out, line), 0u) << line;
    }
    std::printf("mode 4 live: %zu console lines, %llu samples said dropped\n", kxtest::occurrences(out, "\n"),
                static_cast<unsigned long long>(kxtest::samplesSaidDropped(out)));
    EXPECT_EQ(pass.strangeFixes, 0u) << figures;
    EXPECT_TRUE(std::is_sorted(pass.fixesTaken.begin(), pass.fixesTaken.end()) &&
                std::adjacent_find(pass.fixesTaken.begin(), pass.fixesTaken.end()) == pass.fixesTaken.end())
        << "fixes out of order or twice: " << figures;
    std::vector<double> missed;  // when the fixes not taken were recorded, s
    for (std::size_t i = 0; i < live.scene.fixes.size(); ++i) {
        const double atS = live.scene.fixes[i].atS;
        if (atS >= fixesFromS && atS <= fixesUntilS &&
            std::find(pass.fixesTaken.begin(), pass.fixesTaken.end(), i) == pass.fixesTaken.end())
            missed.push_back(atS);
    }
    EXPECT_TRUE(missed.empty()) << missed.size() << " fixes recorded from " << fixesFromS << " s to " << fixesUntilS
                                << " s not taken, the first at " << missed.front() << " s: " << figures;

    const bool marksMet = pass.ended && corrections >= 1 && pass.firstStatusTwo && pass.share() >= statusTwoShare &&
                          pass.largestErrorM() <= geoBoundM;
    if (!marksMet && (samplesLostSaid || droppedFrames > 0) && !testing::Test::HasFailure()) {
        testing::Test::RecordProperty("skipped", figures);
        GTEST_SKIP() << "the estimator's marks missed where samples or frames were lost: " << figures;
    }
    EXPECT_TRUE(pass.ended) << figures;
    EXPECT_GE(corrections, 1u) << live.hub->output();
    EXPECT_TRUE(pass.firstStatusTwo) << figures;
    EXPECT_GE(pass.share(), statusTwoShare) << figures;
    EXPECT_LE(pass.largestErrorM(), geoBoundM) << figures;
}

} // namespace
