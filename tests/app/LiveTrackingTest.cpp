// kxHub in its run mode against kxsim's simulated trackers playing a
// generated recording live: a Kavelo tracker in the fused modes 1 and 2 and
// in mode 3, and a Brenza tracker in mode 2. The recording is the looping
// scene, played over and over without a seam, so that a run goes on until it
// has shown enough tracking to judge; it is judged against the recording's
// truth with the limits its replays are held to. What the live run drops is
// counted and bounded: a tracking restart is only allowed where the program
// lost samples, which it reports. A run that could not judge enough is
// skipped only where its starts' losses explain it (LiveStarts.h); a core
// held out of tracking shows that the run then fails. A simulator stopped
// and started again (the tracker unplugged and plugged in) is found on its
// new pseudo-terminal and tracked again. A sanitized build cannot keep a
// live tracker's pace, so there only what it can show is judged.
#include "app/LiveStarts.h"
#include "app/StreamStart.h"
#include "support/FusedReplay.h"
#include "support/NftLimits.h"
#include "support/NftState.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "support/UdpReceiver.h"
#include "support/WallTruth.h"
#include "tools/LiveRecording.h"
#include "tools/RecordingGenerator.h"
#include "tools/SimulatedCalibration.h"
#include "tools/TrajectoryEvaluation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double degree = 0.017453292519943295;

// The image processing and the estimator of a sanitized build run 3 to 10
// times slower, too slow for a live tracker's pace: it loses samples and
// frames all the time, and its poses are not those of the replays. Its runs
// judge what it can show: the streams run, in two starts (the tracker
// plugged in anew) for the sanitizer to watch, every sample lost is
// reported, and every pose is finite.
constexpr bool paceKept = !kxtest::sanitized;
constexpr std::size_t sanitizedPackets = 1000;  // of each start

// A run stops once it has judged this much tracking, or at the deadline.
constexpr double judgedSeconds = 3.0;
constexpr auto runDeadline = 120s;
// What judging takes once a start tracks, seconds: the fused runs judge from
// 2 s after the core enters tracking (FusedReplay), the mode-3 runs from the
// estimator's anchoring on. Twice that at the tracker's pace: a loaded
// machine's late detections leave the core coasting, unjudged, for a while.
constexpr double fusedJudgingS = 2 * (2.0 + judgedSeconds);
constexpr double nftJudgingS = 2 * judgedSeconds;

// The looping scene as a recording in "rec" of a working directory, with
// the data folder and "filter.info" the program needs, and its truth in the
// navigation frame (x east, y south, z down) for every live tick: a live
// tick stands for the recorded sample it plays.
class LiveScene {
public:
    explicit LiveScene(const fs::path& work) : loop(kxtools::loopingScene())
    {
        const fs::path rec = work / "rec";
        summary = kxtools::generateRecording(rec.string(), loop.settings);
        fs::create_directories(work / "S1");
        fs::copy_file(rec / "environmentPSEs.cfg", work / "S1" / "environmentPSEs.cfg");
        fs::copy_file(rec / "filter.info", work / "filter.info");
        playback = std::make_unique<kxtools::LiveRecording>(rec.string(), loop.loopStartS, loop.loopEndS);
        samples = kxtest::wallSamples(rec);
        images = kxtest::wallImages(rec);
        const SensorCalibration c = kxtools::builtInCalibration();
        tic = Eigen::Vector3d(c.tic[0], c.tic[1], c.tic[2]);
    }

    // The simulator's arguments for it.
    std::vector<std::string> simulatorArguments(const std::string& tracker) const
    {
        char span[64];
        std::snprintf(span, sizeof span, "%g,%g", loop.loopStartS, loop.loopEndS);
        return {tracker, "--root", "sim", "--recording", "rec", "--loop", span};
    }

    using Sample = kxtest::WallSample;
    const Sample* sample(std::uint32_t liveTick) const
    {
        const auto found = samples.find(recordedTick(liveTick));
        return found == samples.end() ? nullptr : &found->second;
    }
    const kxtest::WallImage* image(std::uint32_t liveTick) const
    {
        const auto found = images.find(recordedTick(liveTick));
        return found == images.end() ? nullptr : &found->second;
    }
    std::uint32_t recordedTick(std::uint32_t liveTick) const
    {
        return playback->firstTick() +
               static_cast<std::uint32_t>(playback->recordedSample(playback->sampleOfTick(liveTick)));
    }
    double rateHz() const { return 1.0 / summary.periodS; }

    kxtools::LoopingScene loop;
    kxtools::RecordingSummary summary;
    Eigen::Vector3d tic;

private:
    std::unique_ptr<kxtools::LiveRecording> playback;
    std::map<std::uint32_t, Sample> samples;
    std::map<std::uint32_t, kxtest::WallImage> images;
};

// A start's Core stream against the truth, as the fusion wall replays
// judge it (FusedReplay): in state 3 from 2 s after each entry, while
// detections reach the core in time (a loaded machine may delay them).
kxtest::FusedReplay fusedReplay(const LiveScene& scene, int mode)
{
    kxtest::FusedReplay f;
    f.mode = mode;
    f.rateHz = scene.rateHz();
    f.samplesPerFrame =
        static_cast<std::uint32_t>(std::lround(scene.loop.settings.imuRateHz / scene.loop.settings.frameRateHz));
    return f;
}

void addPacket(kxtest::FusedReplay& f, const LiveScene& scene, const kxtest::CorePacket& p)
{
    f.add(p, scene.sample(p.b13), [&scene](std::uint32_t tick) { return scene.image(tick); }, scene.tic);
}

double judgedS(const kxtest::FusedReplay& f)
{
    return f.attitude.count / f.rateHz;
}

std::string describeLive(const kxtest::FusedReplay& f)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "%zu packets, %zu samples lost in %zu gaps, %zu restarts without a loss; judged %.1f s (%zu "
                  "samples coasting without detections); ",
                  f.received, f.lostSamples, f.packetGaps, f.restartsWithoutLoss, judgedS(f), f.coasted);
    return text + f.describe();
}

// What the starts of a run judged together.
struct Judged {
    Judged(int m, double r) : mode(m), rateHz(r) {}

    int mode;
    double rateHz;
    kxtest::ErrorFigures attitude, position, velocity;
    std::size_t coasted = 0;
    std::size_t received = 0;  // Core packets
    std::set<int> states;      // of the core in them

    static void absorb(kxtest::ErrorFigures& into, const kxtest::ErrorFigures& e)
    {
        into.sum += e.sum;
        into.largest = std::max(into.largest, e.largest);
        into.count += e.count;
    }

    void absorb(const kxtest::FusedReplay& f)
    {
        absorb(attitude, f.attitude);
        absorb(position, f.position);
        absorb(velocity, f.velocity);
        coasted += f.coasted;
        received += f.received;
        for (const auto& t : f.transitions)
            states.insert(t.state);
    }

    double seconds() const { return attitude.count / rateHz; }

    std::string describe() const
    {
        char text[256];
        std::snprintf(text, sizeof text,
                      "mode %d live, all starts: judged %.1f s (%zu samples coasting): attitude RMS %.4f max %.4f deg, "
                      "position RMS %.2f max %.2f mm, velocity RMS %.2f cm/s",
                      mode, seconds(), coasted, attitude.rms() / degree, attitude.largest / degree,
                      position.rms() * 1e3, position.largest * 1e3, velocity.rms() * 1e2);
        return text;
    }

    // The limits of the fusion wall replays.
    void expectAccuracy() const
    {
        kxtest::expectFusedWallLimits(mode, attitude, position, velocity);
        // Most of the frames reach the core in time.
        EXPECT_LT(coasted, static_cast<std::size_t>(attitude.count));
    }
};

// A working directory with the looping scene, kxsim playing it and kxHub
// tracking it.
class Live {
public:
    explicit Live(const char* tag) : work(tag), scene(work.path()) {}

    // The simulator of the tracker ("kavelo", "brenza"); waits until it serves.
    void startSimulator(const std::string& tracker)
    {
        simulator = std::make_unique<kxtest::RunningProcess>(kxtest::programPath().parent_path() / "kxsim",
                                                             scene.simulatorArguments(tracker), work.path());
        ASSERT_TRUE(simulator->waitForLine("simulated; Ctrl+C ends it.", 60s))
            << simulator->output() << simulator->errors();
    }

    std::string simulatorPort() const
    {
        const std::string out = simulator->output();
        const std::string key = "Communication.serialPort ";
        const auto at = out.find(key);
        return at == std::string::npos ? "" : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    }

    // Ctrl+C: the tracker leaves the bus, its tree and socket go.
    void stopSimulator()
    {
        simulator->signal(SIGINT);
        const auto r = simulator->wait(30s);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_FALSE(fs::exists(work.path() / "sim")) << "the simulator left its tree";
    }

    void startHub(int sensorType, int mode)
    {
        const auto to = [](const kxtest::UdpReceiver& r) { return "\"" + r.address() + "\""; };
        work.write("kxHub.info", kxtest::settingsFileText({
                                     {"General.numSensors", "1"},
                                     {"General.Master.sensorType", std::to_string(sensorType)},
                                     {"General.Master.trkMode", std::to_string(mode)},
                                     {"General.Master.initState", "1"},
                                     {"General.Master.logData", "0"},
                                     {"Communication.Master.serialPort", "auto"},
                                     {"Communication.Master.tcpPort", "0"},
                                     {"Communication.Master.inputPort", "0"},
                                     {"Communication.Master.imgTx", "0"},
                                     {"Communication.Master.udpMeta", "\"\""},
                                     {"Communication.Master.udpCore", to(core)},
                                     {"Communication.Master.udpNft", to(nft)},
                                     {"Communication.Master.udpImg", "\"\""},
                                     {"ImgProc.Master.undistort", "1"},
                                 }));
        const kxtest::ProcessOptions options = kxtest::simulatorHubOptions(work.path() / "sim");
        hub = std::make_unique<kxtest::RunningProcess>(kxtest::programPath(), std::vector<std::string>{},
                                                       work.path(), options);
        ASSERT_TRUE(awaitStream(0, sensorType == 1 ? "brenza" : "kavelo")) << hub->output();
    }

    // Whether the tracker streams again after `streams` starts, plugged in
    // anew after a start that failed (StreamStart.h).
    bool awaitStream(std::size_t streams, const std::string& tracker)
    {
        return kxtest::awaitStreaming(*hub, streams, 60s, [&] {
            simulator->signal(SIGINT);
            simulator->wait(30s);
            startSimulator(tracker);
            return !testing::Test::HasFatalFailure();
        });
    }

    kxtest::ProcessResult stopHub()
    {
        hub->signal(SIGINT);
        const auto r = hub->wait(30s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        std::printf("program: %zu sample drop, %zu frame drop, %zu image watchdog lines\n",
                    kxtest::occurrences(r.out, "IMU samples dropped"), kxtest::occurrences(r.out, "frame drop"),
                    kxtest::occurrences(r.out, "Image watchdog expired"));
        return r;
    }

    // Packets of a stream to `take` until it has had enough, or the
    // deadline (which `take` may move).
    static void follow(kxtest::UdpReceiver& stream, const std::function<bool(const kxtest::ByteReader&)>& take,
                       const Clock::time_point& deadline = Clock::now() + runDeadline)
    {
        while (Clock::now() < deadline) {
            const auto d = stream.next(1s);
            if (d && !take(kxtest::ByteReader(d->bytes)))
                return;
        }
    }
    void followCore(const std::function<bool(const kxtest::CorePacket&)>& take,
                    const Clock::time_point& deadline = Clock::now() + runDeadline)
    {
        follow(core, [&](const kxtest::ByteReader& r) { return take(kxtest::decodeCore(r)); }, deadline);
    }

    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir work;
    LiveScene scene;
    kxtest::UdpReceiver core, nft;
    std::unique_ptr<kxtest::RunningProcess> simulator;
    std::unique_ptr<kxtest::RunningProcess> hub;
};

// Unplugs the tracker (the simulator ends) and plugs it in again (a new
// simulator on a new pseudo-terminal): the program reports the loss, finds
// it and streams again; the scene starts anew.
void replug(Live& live, const std::string& tracker, const std::string& disconnected)
{
    const std::size_t streams = live.hub->countLines("Streaming on");
    ASSERT_NO_FATAL_FAILURE(live.stopSimulator());
    ASSERT_TRUE(live.hub->waitForLine(disconnected, 30s, streams)) << live.hub->output();
    // What the program sent of the stream before is not the new one's.
    for (kxtest::UdpReceiver* stream : {&live.core, &live.nft})
        while (stream->next(0ms)) {
        }
    ASSERT_NO_FATAL_FAILURE(live.startSimulator(tracker));
    ASSERT_TRUE(live.awaitStream(streams, tracker)) << live.hub->output();
}

// Lost samples are reported: a drop line after those said before
// (the console may reach the test after the stream does).
bool lossSaid(const Live& live, std::size_t saidBefore)
{
    return live.hub->waitForLine("IMU samples dropped", 30s, saidBefore + 1);
}

void expectLossSaid(const Live& live, std::size_t saidBefore)
{
    EXPECT_TRUE(lossSaid(live, saidBefore)) << "samples lost without a word";
}

// The estimator skips the samples that come while it resets, and says so:
// "Filter: Reset applied <t>", t the time (tick x period) it restarts from:
// the fiducial pose's own for its anchoring, a little before the samples
// skipped, or the newest sample's when it restarts from the accelerometers,
// within the skipped ones. A gap in the Nft ticks from last to next that
// such a time explains (within a second before it, not after it) is those
// samples, not a loss; a slow or busy machine makes a reset span a sample
// or more. The console may reach the test after the stream does.
bool skippedByAReset(const Live& live, std::uint32_t last, std::uint32_t next)
{
    static const std::regex resetLine(R"(Reset applied ([0-9.]+))");
    const double rate = live.scene.rateHz();
    const auto deadline = Clock::now() + 5s * kxtest::slowdown;
    for (;;) {
        const std::string out = live.hub->output();
        for (std::sregex_iterator it(out.begin(), out.end(), resetLine), end; it != end; ++it) {
            const double resetTick = std::stod((*it)[1]) * rate;
            if (resetTick <= next && last <= resetTick + rate)
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

void expectLossesReported(const Live& live, const kxtest::FusedReplay& f, std::size_t saidBefore)
{
    EXPECT_EQ(f.restartsWithoutLoss, 0u) << describeLive(f);
    if (f.packetGaps > 0)
        expectLossSaid(live, saidBefore);
}

// The Core stream into f through take until it has had enough, or the
// deadline; the frames the program dropped meanwhile are f's.
void followFused(Live& live, kxtest::FusedReplay& f, const std::function<bool(const kxtest::CorePacket&)>& take,
                 const Clock::time_point& deadline = Clock::now() + runDeadline)
{
    const std::size_t dropped = live.hub->countLines("frame drop");
    live.followCore(take, deadline);
    f.droppedFrames = live.hub->countLines("frame drop") - dropped;
}

// How long a start is followed: for acquireWithin at least, in which a start
// that keeps pace tracks (it takes a few seconds), and once it tracks until
// the run's deadline.
constexpr auto acquireWithin = 30s;

struct StartTime {
    Clock::time_point until, runDeadline;
    Clock::time_point trackedAt{};
    void tracking()
    {
        trackedAt = Clock::now();
        until = std::max(until, runDeadline);
    }
};

// Starts of the tracker, plugged in anew after the first, for as long as
// each loses samples and the run's deadline has not passed: a loss restarts
// the core in motion, where the replays' limits do not hold. `start`
// follows one and says what it came to.
void runStarts(Live& live, const std::string& tracker, const std::string& disconnected,
               const std::function<kxtest::LiveStart(StartTime&)>& start, std::vector<kxtest::LiveStart>& starts)
{
    const auto deadline = Clock::now() + runDeadline;
    for (;;) {
        if (!starts.empty()) {
            ASSERT_NO_FATAL_FAILURE(replug(live, tracker, disconnected));
        }
        const std::size_t said = live.hub->countLines("IMU samples dropped");
        StartTime time{Clock::now() + acquireWithin, deadline};
        kxtest::LiveStart s = start(time);
        s.ranOut = Clock::now() >= time.until;
        if (s.tracked)
            s.trackingLeftS = std::chrono::duration<double>(time.until - time.trackedAt).count();
        s.lossSaid = s.lostSamples > 0 && lossSaid(live, said);
        std::printf("start %zu ended: %s\n", starts.size(), kxtest::describeStart(s).c_str());
        starts.push_back(s);
        if (s.judgedEnough || s.lostSamples == 0 || Clock::now() >= deadline)
            return;
    }
}

// Whether a run goes on to judge its tracking in full, by its starts
// (LiveStarts.h). One that may not fails, or is skipped with what each start
// came to once what it judged holds the limits (hold). judgingS: what judging
// takes once a start tracks.
bool judgedInFull(const std::vector<kxtest::LiveStart>& starts, double judgingS, const std::function<void()>& hold)
{
    const kxtest::LiveJudgement judgement = kxtest::judgeStarts(starts, judgingS);
    std::printf("live starts: %s\n", judgement.reason.c_str());
    testing::Test::RecordProperty("starts", judgement.reason);
    if (judgement.verdict == kxtest::LiveVerdict::judge)
        return true;
    if (judgement.verdict == kxtest::LiveVerdict::fail) {
        ADD_FAILURE() << judgement.reason;
        return false;
    }
    hold();
    if (!testing::Test::HasFailure()) {
        std::printf("live run skipped: %s\n", judgement.reason.c_str());
        testing::Test::RecordProperty("skipped", judgement.reason);
        [&] { GTEST_SKIP() << "tracking not judged in full: " << judgement.reason; }();
    }
    return false;
}

// The fused modes' starts (runStarts) until judgedSeconds of tracking are
// judged in all: what each judged goes into total.
void followFusedStarts(Live& live, const std::string& tracker, int mode, const std::string& disconnected,
                       Judged& total, std::vector<kxtest::LiveStart>& starts)
{
    runStarts(live, tracker, disconnected, [&](StartTime& time) {
        kxtest::FusedReplay f = fusedReplay(live.scene, mode);
        kxtest::LiveStart s;
        followFused(live, f, [&](const kxtest::CorePacket& p) {
            s.lostSamples = f.missedBefore(p);
            if (s.lostSamples > 0)
                return false;
            addPacket(f, live.scene, p);
            if (!s.tracked && f.entered(3)) {
                s.tracked = true;
                time.tracking();
            }
            return total.seconds() + judgedS(f) < judgedSeconds;
        }, time.until);
        s.judgedEnough = total.seconds() + judgedS(f) >= judgedSeconds;
        const std::string figures = describeLive(f);
        std::printf("start %zu: %s\n", starts.size(), figures.c_str());
        testing::Test::RecordProperty("start" + std::to_string(starts.size()), figures);
        EXPECT_TRUE(f.finite) << figures;
        EXPECT_TRUE(f.unexcusedLosses().empty()) << figures;
        EXPECT_EQ(f.restartsWithoutLoss, 0u) << figures;
        total.absorb(f);
        return s;
    }, starts);
}

// Tracks the scene from its start until judgedSeconds of tracking are
// judged, within the limits of the replays; a run that could not judge as
// much is skipped only where its starts' losses explain it (LiveStarts.h).
// Plugged in anew, the tracker is tracked again.
void expectTracking(Live& live, const std::string& tracker, int mode, const std::string& disconnected)
{
    Judged total{mode, live.scene.rateHz()};
    std::vector<kxtest::LiveStart> starts;
    ASSERT_NO_FATAL_FAILURE(followFusedStarts(live, tracker, mode, disconnected, total, starts));
    SCOPED_TRACE(total.describe());
    if (!judgedInFull(starts, fusedJudgingS, [&] {
            if (total.attitude.count > 0)
                total.expectAccuracy();
        }))
        return;
    ASSERT_GE(total.seconds(), judgedSeconds);
    total.expectAccuracy();

    // Plugged in anew it acquires the scene again.
    ASSERT_NO_FATAL_FAILURE(replug(live, tracker, disconnected));
    kxtest::FusedReplay again = fusedReplay(live.scene, mode);
    const std::size_t said = live.hub->countLines("IMU samples dropped");
    followFused(live, again, [&](const kxtest::CorePacket& p) {
        addPacket(again, live.scene, p);
        return !again.entered(3);
    });
    std::printf("plugged in anew: %s\n", describeLive(again).c_str());
    expectLossesReported(live, again, said);
    EXPECT_TRUE(again.entered(3)) << describeLive(again);
}

// A sanitized build's runs (see paceKept): two starts, every packet finite.
void expectStreaming(Live& live, const std::string& tracker, int mode, const std::string& disconnected)
{
    for (int start = 0; start < 2; ++start) {
        if (start > 0) {
            ASSERT_NO_FATAL_FAILURE(replug(live, tracker, disconnected));
        }
        kxtest::FusedReplay f = fusedReplay(live.scene, mode);
        const std::size_t said = live.hub->countLines("IMU samples dropped");
        followFused(live, f, [&](const kxtest::CorePacket& p) {
            addPacket(f, live.scene, p);
            return f.received < sanitizedPackets;
        });
        std::printf("start %d: %s\n", start, describeLive(f).c_str());
        expectLossesReported(live, f, said);
        EXPECT_EQ(f.received, sanitizedPackets);
        EXPECT_TRUE(f.finite) << describeLive(f);
    }
}

class LiveKavelo : public testing::TestWithParam<int> {};

// Modes 1 and 2: acquisition, tracking and the fused pose within the wall
// replays' limits, and again after the tracker is plugged in anew.
TEST_P(LiveKavelo, FusedModeTracksTheScene)
{
    const int mode = GetParam();
    Live live("kx-live-kavelo");
    ASSERT_NO_FATAL_FAILURE(live.startSimulator("kavelo"));
    ASSERT_NO_FATAL_FAILURE(live.startHub(2, mode));
    EXPECT_GE(live.hub->countLines("Kavelo detected: " + live.simulatorPort() + ", 9-9"), 1u);
    if (paceKept)
        expectTracking(live, "kavelo", mode, "Kavelo disconnected");
    else
        expectStreaming(live, "kavelo", mode, "Kavelo disconnected");
    live.stopHub();
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveKavelo, testing::Values(1, 2),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// The fusion core held out of tracking on a machine that keeps pace, by a
// fiducial table whose ids none of the scene's fiducials has: the run fails,
// it is not skipped. Where the machine lost samples in every start, that is
// what is judged, and the fault could not be shown.
TEST(LiveKavelo, CoreHeldOutOfTrackingFailsTheRun)
{
    if (!paceKept)
        GTEST_SKIP() << "a sanitized build's live runs judge no tracking";
    Live live("kx-live-untracked");
    std::istringstream table(kxtest::readText(live.work.path() / "S1" / "environmentPSEs.cfg"));
    std::string renumbered;
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        // The id, parameter 5, moved by a whole number of fiducials.
        if (fields.size() > 5 && fields[0][0] != '#')
            fields[5] = std::to_string(std::stoi(fields[5]) + 400);
        for (const auto& field : fields)
            renumbered += field + " ";
        renumbered += "\n";
    }
    live.work.write("S1/environmentPSEs.cfg", renumbered);
    ASSERT_NO_FATAL_FAILURE(live.startSimulator("kavelo"));
    ASSERT_NO_FATAL_FAILURE(live.startHub(2, 2));
    Judged total{2, live.scene.rateHz()};
    std::vector<kxtest::LiveStart> starts;
    ASSERT_NO_FATAL_FAILURE(followFusedStarts(live, "kavelo", 2, "Kavelo disconnected", total, starts));
    // The hub tracked nothing, but it did send the core's state: a silent hub
    // would also leave every start untracked without a loss.
    EXPECT_TRUE(total.states.count(1) > 0 || total.states.count(2) > 0)
        << total.received << " Core packets, none of state 1 or 2";
    const kxtest::LiveJudgement judgement = kxtest::judgeStarts(starts, fusedJudgingS);
    std::printf("live starts: %s\n", judgement.reason.c_str());
    if (judgement.verdict == kxtest::LiveVerdict::skip)
        GTEST_SKIP() << "samples lost in every start: " << judgement.reason;
    EXPECT_EQ(judgement.verdict, kxtest::LiveVerdict::fail);
    EXPECT_THAT(judgement.reason, testing::HasSubstr("lost nothing and never tracked"));
    live.stopHub();
}

// The truth of a run's live ticks in the generator's world frame, for the
// trajectory evaluation.
std::vector<kxtools::TruthState> liveTruth(const LiveScene& scene, const fs::path& recording, std::uint32_t from,
                                           std::uint32_t to)
{
    std::map<std::uint32_t, kxtools::TruthState> recorded;
    for (const auto& t : kxtools::readGroundTruth((recording / "groundtruth.csv").string()))
        recorded[t.tick] = t;
    std::vector<kxtools::TruthState> truth;
    for (std::uint32_t tick = from; tick != to + 1; ++tick) {
        kxtools::TruthState t = recorded.at(scene.recordedTick(tick));
        t.tick = tick;
        t.timeS = (tick - from) / scene.rateHz();
        truth.push_back(t);
    }
    return truth;
}

// The Nft states of a start against the truth from the fiducial anchoring on.
kxtools::TrajectoryMetrics fromTheAnchoring(const Live& live, const std::vector<kxtools::EstimatedState>& states,
                                            std::uint32_t anchor)
{
    kxtools::EvaluationOptions absolute;
    absolute.alignment = kxtools::Alignment::none;
    absolute.alignTick = anchor;
    return kxtools::evaluateTrajectory(
        states, liveTruth(live.scene, live.work.path() / "rec", states.front().counter, states.back().counter), {},
        absolute);
}

// Mode 3's starts (runStarts) until one has judged judgedSeconds from its
// anchoring on, within the limits of the mode's replays; a run that could
// not is skipped only where its starts' losses explain it (LiveStarts.h).
void expectNftTracking(Live& live)
{
    const auto judged = static_cast<std::uint32_t>(judgedSeconds * live.scene.rateHz());
    std::vector<kxtools::EstimatedState> states;
    std::optional<std::uint32_t> anchor;
    std::vector<kxtest::LiveStart> starts;
    ASSERT_NO_FATAL_FAILURE(runStarts(live, "kavelo", "Kavelo disconnected", [&](StartTime& time) {
        states.clear();
        anchor.reset();
        kxtest::LiveStart s;
        Live::follow(live.nft, [&](const kxtest::ByteReader& r) {
            const auto nft = kxtest::decodeNft(r);
            // Before its first sample the estimator reports counter 0.
            if (nft.tick == 0)
                return true;
            if (!states.empty() && nft.tick != states.back().counter + 1
                && !skippedByAReset(live, states.back().counter, nft.tick)) {
                s.lostSamples = nft.tick - states.back().counter - 1;
                return false;
            }
            const kxtools::EstimatedState e = kxtest::estimatedState(nft);
            if (!anchor && e.status == 2) {
                anchor = e.counter;
                s.tracked = true;
                time.tracking();
            }
            states.push_back(e);
            return !(anchor && e.counter - *anchor >= judged);
        }, time.until);
        s.judgedEnough = anchor && states.back().counter - *anchor >= judged;
        const std::string title = "mode 3 live, start " + std::to_string(starts.size());
        std::printf("%s: %zu states, anchored %s, %zu samples lost\n", title.c_str(), states.size(),
                    anchor ? std::to_string(*anchor).c_str() : "never", s.lostSamples);
        // What a start judged before it ended short holds each state's limits.
        if (anchor && !s.judgedEnough)
            kxtest::expectNftStateLimits(fromTheAnchoring(live, states, *anchor), title);
        return s;
    }, starts));
    if (!judgedInFull(starts, nftJudgingS, [] {}))
        return;
    const auto m = fromTheAnchoring(live, states, *anchor);
    kxtools::printMetrics("mode 3 live, from the fiducial anchoring", m);
    ASSERT_GE(m.evaluated, judged);
    kxtest::expectNftLimits(m, "mode 3 live");
}

// A sanitized build's mode-3 runs (see paceKept).
void expectNftStreaming(Live& live)
{
    for (int start = 0; start < 2; ++start) {
        if (start > 0) {
            ASSERT_NO_FATAL_FAILURE(replug(live, "kavelo", "Kavelo disconnected"));
        }
        const std::size_t said = live.hub->countLines("IMU samples dropped");
        std::size_t packets = 0;
        std::uint32_t last = 0;
        // Judged after the stream, so that waiting for the console's reset
        // lines keeps no datagram waiting.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> jumps;
        bool finite = true;
        Live::follow(live.nft, [&](const kxtest::ByteReader& r) {
            const auto nft = kxtest::decodeNft(r);
            if (nft.tick == 0)
                return true;
            if (packets > 0 && nft.tick != last + 1)
                jumps.emplace_back(last, nft.tick);
            last = nft.tick;
            const kxtools::EstimatedState e = kxtest::estimatedState(nft);
            finite = finite && e.attitude.allFinite() && e.position.allFinite() && e.velocity.allFinite();
            return ++packets < sanitizedPackets;
        });
        const auto gaps = static_cast<std::size_t>(std::count_if(jumps.begin(), jumps.end(), [&](const auto& jump) {
            return !skippedByAReset(live, jump.first, jump.second);
        }));
        std::printf("mode 3 live: %zu packets, %zu gaps\n", packets, gaps);
        EXPECT_EQ(packets, sanitizedPackets);
        EXPECT_TRUE(finite);
        if (gaps > 0)
            expectLossSaid(live, said);
    }
}

// Mode 3: the visual-inertial estimator anchored by the fiducials, its Nft
// poses within the limits of the mode's replays from the anchoring on.
TEST(LiveKavelo, NftModeTracksTheScene)
{
    Live live("kx-live-nft");
    ASSERT_NO_FATAL_FAILURE(live.startSimulator("kavelo"));
    ASSERT_NO_FATAL_FAILURE(live.startHub(2, 3));
    if (paceKept)
        expectNftTracking(live);
    else
        expectNftStreaming(live);
    live.stopHub();
}

// The Brenza tracker in mode 2: the device's records and detections fused
// within the wall replays' limits, and again after it is plugged in anew.
TEST(LiveBrenza, FusedModeTracksTheScene)
{
    Live live("kx-live-brenza");
    ASSERT_NO_FATAL_FAILURE(live.startSimulator("brenza"));
    ASSERT_NO_FATAL_FAILURE(live.startHub(1, 2));
    EXPECT_GE(live.hub->countLines("Brenza connected (" + live.simulatorPort() + ")"), 1u);
    for (const char* name : {"devicePSEs.cfg", "Fisheye_calib.xml", "kxTxVersion.inf"})
        EXPECT_EQ(live.hub->countLines(std::string("Fetched ") + name), 1u) << name;
    if (paceKept)
        expectTracking(live, "brenza", 2, "Brenza disconnected");
    else
        expectStreaming(live, "brenza", 2, "Brenza disconnected");
    live.stopHub();
}

} // namespace
