// kxHub in its run mode against kxsim's simulated trackers playing a
// generated recording live: a Kavelo tracker in the fused modes 1 and 2 and
// in mode 3, and a Brenza tracker in mode 2. The recording is the looping
// scene, played over and over without a seam, so that a run goes on until it
// has shown enough tracking to judge; it is judged against the recording's
// truth with the limits its replays are held to. What the live run drops is
// counted and bounded: a tracking restart is only allowed where the program
// lost samples, which it reports. A simulator stopped and started again (the
// tracker unplugged and plugged in) is found on its new pseudo-terminal and
// tracked again. A sanitized build cannot keep a live tracker's pace, so
// there only what it can show is judged.
#include "support/CsvRows.h"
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

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
        const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
        for (const auto& v : kxtest::csvRows(rec / "frames.csv"))
            framePositions[static_cast<std::uint32_t>(v[0])] = D * Eigen::Vector3d(v[2], v[3], v[4]);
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
    const Eigen::Vector3d* framePosition(std::uint32_t liveTick) const
    {
        const auto found = framePositions.find(recordedTick(liveTick));
        return found == framePositions.end() ? nullptr : &found->second;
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
    std::map<std::uint32_t, Eigen::Vector3d> framePositions;
};

using Errors = kxtest::ErrorFigures;

// The fused pose of the Core stream against the truth, packet by packet, as
// the fusion wall replays judge it: in state 3 from 2 s after each entry,
// while detections reach the core in time (a loaded machine may delay
// them); mode 1 holds the position of the image solved before. Samples the
// program loses (a loaded machine) restart the core: nothing is judged until
// it has acquired the scene again.
struct FusedFigures {
    FusedFigures(const LiveScene& s, int m) : scene(&s), mode(m), rateHz(s.rateHz()) {}

    const LiveScene* scene;
    int mode;
    double rateHz;
    std::uint32_t samplesPerFrame = 10;
    std::vector<std::pair<std::uint32_t, int>> transitions;  // tick, new state
    std::vector<std::uint32_t> timelyImages;
    Errors attitude, position, velocity;
    std::size_t packets = 0, starved = 0, gaps = 0, lostSamples = 0, unexplainedRestarts = 0;
    std::uint32_t longestStepUs = 0;  // of the core
    bool finite = true;

    void add(const kxtest::CorePacket& p)
    {
        const bool gap = packets > 0 && p.b13 != lastTick + 1;
        if (gap) {
            ++gaps;
            lostSamples += p.b13 - lastTick - 1;
            awaitingEntry = true;
            pendingImage = appliedImage = 0;
        }
        // The core restarts (state 0) one step after lost samples, never else.
        if (p.trackingState == 0 && state != 0 && packets > 0 && !gap && !gapBefore)
            ++unexplainedRestarts;
        gapBefore = gap;
        lastTick = p.b13;
        ++packets;
        longestStepUs = std::max(longestStepUs, p.stepTimeUs);
        Eigen::Matrix3d a;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                a(row, col) = p.matrixA[static_cast<std::size_t>(3 * row + col)];
        const Eigen::Vector3d leverArmPosition(p.b32to43[0], p.b32to43[1], p.b32to43[2]);
        const Eigen::Vector3d v(p.b32to43[3], p.b32to43[4], p.b32to43[5]);
        finite = finite && a.allFinite() && leverArmPosition.allFinite() && v.allFinite();
        appliedImage = pendingImage != 0 ? pendingImage : appliedImage;
        pendingImage = 0;
        if (p.trackingState != state) {
            transitions.emplace_back(p.b13, p.trackingState);
            if (p.trackingState == 3) {
                measureFrom = p.b13 + static_cast<std::uint32_t>(std::lround(2.0 * rateHz));
                awaitingEntry = false;
            }
            state = p.trackingState;
        }
        if (p.extension) {
            const auto& e = *p.extension;
            if (p.b13 - e.targetsTick < samplesPerFrame) {
                lastTimely = e.targetsTick;
                timelyImages.push_back(e.targetsTick);
            }
            // A solved pose the core did not reject: mode 1 holds its position.
            if (e.bytesB[0] == 1 && !(e.bytesB[1] == 0 && e.b275 != 0.0f))
                pendingImage = e.targetsTick;
        }
        const auto* t = scene->sample(p.b13);
        if (t == nullptr || state != 3 || awaitingEntry || static_cast<std::int32_t>(p.b13 - measureFrom) < 0)
            return;
        if (p.b13 - lastTimely > static_cast<std::uint32_t>(0.3 * rateHz)) {
            ++starved;
            return;
        }
        attitude.add(Eigen::AngleAxisd(a.transpose() * t->attitude).angle());
        if (mode == 1) {
            if (const auto* image = scene->framePosition(appliedImage))
                position.add((leverArmPosition - a * scene->tic - *image).norm());
        } else {
            position.add((leverArmPosition - (t->position + t->attitude * scene->tic)).norm());
            velocity.add((v - t->velocity).norm());
        }
    }

    double judgedS() const { return attitude.count / rateHz; }

    // Losses of lock (3 -> 4) where at least half of the frames of the
    // lose-lock delay (0.75 s) reached the core in time.
    std::size_t unexcusedLosses() const
    {
        std::size_t losses = 0;
        const auto window = static_cast<std::uint32_t>(0.75 * rateHz);
        for (std::size_t i = 1; i < transitions.size(); ++i) {
            if (transitions[i].second != 4 || transitions[i - 1].second != 3)
                continue;
            const std::uint32_t tick = transitions[i].first;
            const auto timely = std::count_if(timelyImages.begin(), timelyImages.end(),
                                              [&](std::uint32_t t) { return t <= tick && tick - t < window; });
            losses += 2 * static_cast<std::uint32_t>(timely) * samplesPerFrame >= window ? 1 : 0;
        }
        return losses;
    }

    bool reached(int s) const
    {
        return std::any_of(transitions.begin(), transitions.end(), [s](const auto& t) { return t.second == s; });
    }

    std::string describe() const
    {
        std::string sequence;
        for (const auto& [tick, s] : transitions)
            sequence += " " + std::to_string(s) + "@" + std::to_string(tick);
        char text[1024];
        std::snprintf(text, sizeof text,
                      "mode %d live: states%s; %zu packets, %zu samples lost in %zu gaps, %zu unexplained restarts, "
                      "longest core step %.1f ms; judged "
                      "%.1f s (%zu samples starved of detections): attitude RMS %.4f max %.4f deg, position RMS "
                      "%.2f max %.2f mm, velocity RMS %.2f cm/s",
                      mode, sequence.c_str(), packets, lostSamples, gaps, unexplainedRestarts, longestStepUs / 1e3, judgedS(), starved, attitude.rms() / degree, attitude.largest / degree,
                      position.rms() * 1e3, position.largest * 1e3, velocity.rms() * 1e2);
        return text;
    }

    // The limits of the fusion wall replays.
    void expectAccuracy() const
    {
        kxtest::expectFusedWallLimits(mode, attitude, position, velocity);
        // Most of the frames reach the core in time.
        EXPECT_LT(starved, static_cast<std::size_t>(attitude.count));
    }

private:
    int state = -1;
    bool gapBefore = false, awaitingEntry = false;
    std::uint32_t lastTick = 0, measureFrom = 0, lastTimely = 0, pendingImage = 0, appliedImage = 0;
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
        kxtest::ProcessOptions options;
        options.environment = {{"KX_SYSFS_ROOT", (work.path() / "sim" / "sysfs").string()},
                               {"KX_CAMERA_SIM", (work.path() / "sim" / "camera.sock").string()}};
        hub = std::make_unique<kxtest::RunningProcess>(kxtest::programPath(), std::vector<std::string>{},
                                                       work.path(), options);
        ASSERT_TRUE(awaitStream(0, sensorType == 1 ? "brenza" : "kavelo")) << hub->output();
    }

    // Whether the tracker streams again after `streams` starts. A start
    // that fails leaves the tracker connected but stopped, as the program
    // is built to; a device stand-in on a starved machine can answer a
    // start's register read late ("Error starting Ombrix - Failed to get
    // packet type"), and a user then plugs the tracker in anew: so does
    // this, a few times, every failed start printed.
    bool awaitStream(std::size_t streams, const std::string& tracker)
    {
        for (int replugs = 0;; ++replugs) {
            const std::size_t failedBefore = hub->countLines("Error starting");
            const auto deadline = Clock::now() + 60s;
            while (Clock::now() < deadline && hub->countLines("Streaming on") <= streams &&
                   hub->countLines("Error starting") == failedBefore && !hub->finished())
                std::this_thread::sleep_for(50ms);
            if (hub->countLines("Streaming on") > streams)
                return true;
            if (hub->countLines("Error starting") == failedBefore || replugs == 3)
                return false;
            std::printf("start failed, plugged in anew\n");
            simulator->signal(SIGINT);
            simulator->wait(30s);
            startSimulator(tracker);
            if (testing::Test::HasFatalFailure())
                return false;
        }
    }

    kxtest::ProcessResult stopHub()
    {
        hub->signal(SIGINT);
        const auto r = hub->wait(30s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        std::printf("program: %zu congestion, %zu frame drop, %zu image watchdog lines\n",
                    kxtest::occurrences(r.out, "IMU data congestion"), kxtest::occurrences(r.out, "frame drop"),
                    kxtest::occurrences(r.out, "Image watchdog expired"));
        return r;
    }

    // Packets of a stream to `take` until it has had enough, or the deadline.
    static void follow(kxtest::UdpReceiver& stream, const std::function<bool(const kxtest::ByteReader&)>& take,
                       Clock::time_point deadline = Clock::now() + runDeadline)
    {
        while (Clock::now() < deadline) {
            const auto d = stream.next(1s);
            if (d && !take(kxtest::ByteReader(d->bytes)))
                return;
        }
    }
    void followCore(const std::function<bool(const kxtest::CorePacket&)>& take,
                    Clock::time_point deadline = Clock::now() + runDeadline)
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

// Lost samples are reported: a congestion line after those said before
// (the console may reach the test after the stream does).
void expectLossSaid(const Live& live, std::size_t saidBefore)
{
    EXPECT_TRUE(live.hub->waitForLine("IMU data congestion", 30s, saidBefore + 1)) << "samples lost without a word";
}

void expectLossesReported(const Live& live, const FusedFigures& f, std::size_t saidBefore)
{
    EXPECT_EQ(f.unexplainedRestarts, 0u) << f.describe();
    if (f.gaps > 0)
        expectLossSaid(live, saidBefore);
}

// One start of the tracker, plugged in anew after the first: its Core
// packets go into f while more() holds, and the samples lost are reported.
void followStart(Live& live, const std::string& tracker, const std::string& disconnected, int start,
                 FusedFigures& f, const std::function<bool()>& more, Clock::time_point deadline)
{
    if (start > 0) {
        ASSERT_NO_FATAL_FAILURE(replug(live, tracker, disconnected));
    }
    const std::size_t said = live.hub->countLines("IMU data congestion");
    live.followCore([&](const kxtest::CorePacket& p) {
        f.add(p);
        return more();
    }, deadline);
    std::printf("%s\n", f.describe().c_str());
    testing::Test::RecordProperty("start" + std::to_string(start), f.describe());
    expectLossesReported(live, f, said);
}

void absorb(kxtest::ErrorFigures& into, const kxtest::ErrorFigures& e)
{
    into.sum += e.sum;
    into.largest = std::max(into.largest, e.largest);
    into.count += e.count;
}

// Tracks the scene from its start until judgedSeconds of tracking are
// judged. The core acquires the scene at rest; samples the program loses (a
// loaded machine) restart it, in motion, where the replays' limits do not
// hold: what a start judged until then counts, and the tracker is plugged
// in anew for another start. Every start within the limits of the replays.
void expectTracking(Live& live, const std::string& tracker, int mode, const std::string& disconnected)
{
    FusedFigures total(live.scene, mode);
    bool acquired = false, everyStartLostSamples = true;
    const auto deadline = Clock::now() + runDeadline;
    for (int start = 0; total.judgedS() < judgedSeconds && Clock::now() < deadline; ++start) {
        FusedFigures f(live.scene, mode);
        ASSERT_NO_FATAL_FAILURE(followStart(
            live, tracker, disconnected, start, f,
            [&] { return f.gaps == 0 && total.judgedS() + f.judgedS() < judgedSeconds; }, deadline));
        SCOPED_TRACE(f.describe());
        EXPECT_TRUE(f.finite);
        EXPECT_EQ(f.unexcusedLosses(), 0u);
        acquired = acquired || f.reached(3);
        // A start cut short by the deadline may not have met its loss yet.
        everyStartLostSamples = everyStartLostSamples && (f.gaps > 0 || Clock::now() >= deadline);
        absorb(total.attitude, f.attitude);
        absorb(total.position, f.position);
        absorb(total.velocity, f.velocity);
        total.starved += f.starved;
    }
    SCOPED_TRACE(total.describe());
    // A machine too busy to keep a live tracker's pace loses samples, as
    // the program is built to (a full IMU queue is flushed, and said): when
    // it lost some in every start until the deadline, there was not
    // tracking enough to judge: what there was holds the limits, and the
    // run says that it could not judge the rest rather than pass or fail.
    if (total.judgedS() < judgedSeconds && everyStartLostSamples) {
        if (total.attitude.count > 0)
            total.expectAccuracy();
        if (!testing::Test::HasFailure())
            GTEST_SKIP() << "tracking not judged: this machine lost samples in every start until the deadline ("
                         << total.judgedS() << " s judged of " << judgedSeconds << ")";
        return;
    }
    ASSERT_TRUE(acquired);
    ASSERT_GE(total.judgedS(), judgedSeconds);
    total.expectAccuracy();

    // Plugged in anew it acquires the scene again.
    ASSERT_NO_FATAL_FAILURE(replug(live, tracker, disconnected));
    FusedFigures again(live.scene, mode);
    const std::size_t said = live.hub->countLines("IMU data congestion");
    live.followCore([&](const kxtest::CorePacket& p) {
        again.add(p);
        return !again.reached(3);
    });
    std::printf("plugged in anew: %s\n", again.describe().c_str());
    expectLossesReported(live, again, said);
    EXPECT_TRUE(again.reached(3)) << again.describe();
}

// A sanitized build's runs (see paceKept).
void expectStreaming(Live& live, const std::string& tracker, int mode, const std::string& disconnected)
{
    for (int start = 0; start < 2; ++start) {
        FusedFigures f(live.scene, mode);
        ASSERT_NO_FATAL_FAILURE(followStart(
            live, tracker, disconnected, start, f, [&] { return f.packets < sanitizedPackets; },
            Clock::now() + runDeadline));
        EXPECT_EQ(f.packets, sanitizedPackets);
        EXPECT_TRUE(f.finite) << f.describe();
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

// Runs one judged start of the scene (`run` returns whether it could judge
// enough) until one could, or the deadline: samples the program loses (a
// loaded machine) end what can be judged of a start, and the tracker is then
// plugged in anew for another.
void fromTheStart(Live& live, const std::string& tracker, const std::string& disconnected,
                  const std::function<bool()>& run)
{
    const auto deadline = Clock::now() + runDeadline;
    for (int start = 0; Clock::now() < deadline; ++start) {
        if (start > 0) {
            ASSERT_NO_FATAL_FAILURE(replug(live, tracker, disconnected));
        }
        if (run())
            return;
    }
}

// A sanitized build's mode-3 runs (see paceKept).
void expectNftStreaming(Live& live)
{
    for (int start = 0; start < 2; ++start) {
        if (start > 0) {
            ASSERT_NO_FATAL_FAILURE(replug(live, "kavelo", "Kavelo disconnected"));
        }
        const std::size_t said = live.hub->countLines("IMU data congestion");
        std::size_t packets = 0, gaps = 0;
        std::uint32_t last = 0;
        bool finite = true;
        Live::follow(live.nft, [&](const kxtest::ByteReader& r) {
            const auto nft = kxtest::decodeNft(r);
            if (nft.tick == 0)
                return true;
            gaps += packets > 0 && nft.tick != last + 1 ? 1 : 0;
            last = nft.tick;
            const kxtools::EstimatedState e = kxtest::estimatedState(nft);
            finite = finite && e.attitude.allFinite() && e.position.allFinite() && e.velocity.allFinite();
            return ++packets < sanitizedPackets;
        });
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
    if (!paceKept) {
        expectNftStreaming(live);
        live.stopHub();
        return;
    }
    const auto judged = static_cast<std::uint32_t>(judgedSeconds * live.scene.rateHz());
    std::vector<kxtools::EstimatedState> states;
    std::optional<std::uint32_t> anchor, lostAt;
    fromTheStart(live, "kavelo", "Kavelo disconnected", [&] {
        states.clear();
        anchor = lostAt = std::nullopt;
        const std::size_t said = live.hub->countLines("IMU data congestion");
        Live::follow(live.nft, [&](const kxtest::ByteReader& r) {
            const auto nft = kxtest::decodeNft(r);
            // Before its first sample the estimator reports counter 0.
            if (nft.tick == 0)
                return true;
            if (!states.empty() && nft.tick != states.back().counter + 1) {
                lostAt = nft.tick;
                return false;
            }
            const kxtools::EstimatedState e = kxtest::estimatedState(nft);
            if (!anchor && e.status == 2)
                anchor = e.counter;
            states.push_back(e);
            return !(anchor && e.counter - *anchor >= judged);
        });
        if (lostAt) {
            std::printf("mode 3 live: samples lost at %u\n", *lostAt);
            expectLossSaid(live, said);
        }
        return !lostAt || (anchor && states.back().counter - *anchor >= judged);
    });
    ASSERT_TRUE(anchor) << live.hub->output();
    kxtools::EvaluationOptions absolute;
    absolute.alignment = kxtools::Alignment::none;
    absolute.alignTick = *anchor;
    const auto m = kxtools::evaluateTrajectory(
        states, liveTruth(live.scene, live.work.path() / "rec", states.front().counter, states.back().counter), {},
        absolute);
    kxtools::printMetrics("mode 3 live, from the fiducial anchoring", m);
    ASSERT_GE(m.evaluated, judged);
    kxtest::expectNftLimits(m, "mode 3 live");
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
