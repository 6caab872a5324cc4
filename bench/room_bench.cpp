// The estimator's image and IMU steps on the generator's room scene and on its
// outdoor walk: 640 x 480 frames at 20 fps with 2 grey levels of noise, a
// 1 kHz IMU with noise and biases, about 20 features tracked. The first
// seconds (the rest and the start of the motion: 4 s in the room, 8 s
// outdoors) settle the tracking before anything is timed. Outdoors the
// features lie at 5 to 300 m on paving, facades and far walls, and the rig
// walks at some 2 m/s; no GPS fixes are handed in (their alignment has a
// benchmark of its own).
//
// BM_RoomImageStep splits the image step (addImage with its safe update) into
// its parts: the pyramid and the safe prediction are timed by doing the same
// work again beside the step (on the same frame, on a copy of the safe
// state), the feature management by the image update itself; the remainder
// is the feature updates with their book-keeping, and the drawing. Arg 0 runs
// without the tracking image, so the drawing is the difference of the two.
// BM_OutdoorImageStep is the same on the outdoor walk.
//
// BM_RoomImuStep: addImu + getState paced at 1 kHz while a second thread
// hands in the frames as their marker samples arrive (the newest waiting
// frame; one the image thread is too slow for is skipped, as the camera
// thread would). The longest holds of the filter's prediction-timeline and
// front-state mutexes are reported, and every sample slower than 500 us is
// put down to its cause (one line each on stderr, counts as counters): CPU
// time far beyond the step's few microseconds without a page fault (this
// guest counts time its CPU was held by the host as the thread's own), a
// page fault, a wait for either mutex (with the image thread's hold it sat
// behind), or time runnable but not running. Arg 1 adds a stall probe
// sleeping on each CPU: a gap in its wake-ups that it did not spend waiting
// for the CPU shows the CPU taken from the whole guest. BM_OutdoorImuStep is
// the same on the outdoor walk, without the probe.
#include <benchmark/benchmark.h>

#include "StepTimes.h"
#include "platform/Clock.h"
#include "support/TempWorkDir.h"
#include "tools/RecordingSettings.h"
#include "tools/Simulation.h"
#include "vins/ImgUpdateMeas.h"
#include "vins/RuzerCore.h"
#include "vins/libvins.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 640, kHeight = 480;

// Settling, then 200 image steps or 10 000 IMU steps, with some to spare.
double settleSeconds(kxtools::RecordingScenario scenario)
{
    return scenario == kxtools::RecordingScenario::outdoor ? 8.0 : 4.0;
}
double sequenceSeconds(kxtools::RecordingScenario scenario) { return settleSeconds(scenario) + 11.0; }

struct Sample {
    double acceleration[3];
    double rate[3];
    double timeS;
    std::uint32_t tick;
    int frame; // index into Sequence::frames, -1 without
};

struct Sequence {
    explicit Sequence(kxtools::RecordingScenario scenario)
    {
        settings = kxtools::scenarioRecording(scenario, 5);
        settings.durationS = sequenceSeconds(scenario);
        settings.imageNoiseSigma = 2.0;
        kxtools::Simulation run(settings);
        calibration = run.calibration();
        filterInfo = run.filterInfo();
        for (std::uint64_t k = 0; k <= run.lastIndex(); ++k) {
            const kxtools::ImuSample imu = run.imuSample(k);
            const kxtools::TruthSample truth = run.truth(k);
            Sample s{{imu.accelerationMps2.x(), imu.accelerationMps2.y(), imu.accelerationMps2.z()},
                     {imu.rateRadps.x(), imu.rateRadps.y(), imu.rateRadps.z()}, truth.timeS, truth.tick, -1};
            if (run.isFrame(k)) {
                const kxtools::FrameInfo frame = run.frame(k);
                s.frame = static_cast<int>(frames.size());
                frames.emplace_back();
                run.image(frame, frames.back());
                frameTimes.push_back(frame.callerTimeS);
                frameTicks.push_back(frame.tick);
            }
            samples.push_back(s);
        }
    }
    kxtools::RecordingSettings settings;
    SensorCalibration calibration;
    std::string filterInfo;
    std::vector<Sample> samples;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<double> frameTimes;
    std::vector<std::uint32_t> frameTicks;
};

// Made on first use: a benchmark left out by a filter costs nothing.
const Sequence& sequenceOf(kxtools::RecordingScenario scenario)
{
    if (scenario == kxtools::RecordingScenario::outdoor) {
        static const Sequence outdoor(scenario);
        return outdoor;
    }
    static const Sequence room(kxtools::RecordingScenario::room);
    return room;
}

// The estimator in master mode on the scene's parameter file, settled over
// the sequence's first seconds.
struct SceneEstimator {
    SceneEstimator(const Sequence& sequence, bool drawing) : sequence(sequence), dir("kx-room-bench")
    {
        boost::property_tree::ptree tree;
        std::istringstream info(sequence.filterInfo);
        boost::property_tree::read_info(info, tree);
        tree.put("ImgUpdate.doFrameVisualisation", drawing ? "true" : "false");
        const std::string path = (dir.path() / "filter.info").string();
        boost::property_tree::write_info(path, tree);
        std::cout.setstate(std::ios::failbit);
        filter = std::make_shared<ruzer::RuzerFilter>();
        vins = std::make_unique<libvins>(std::make_shared<ruzer::RuzerCore>(filter));
        vins->init(path, sequence.calibration, true, true, false);
        const double settleS = settleSeconds(sequence.settings.scenario);
        while (next < sequence.samples.size() && sequence.samples[next].timeS < settleS)
            step(next++);
    }
    ~SceneEstimator() { std::cout.clear(); }

    void imu(std::size_t k)
    {
        const Sample& s = sequence.samples[k];
        vins->addImu(s.acceleration, s.rate, s.timeS, s.tick);
    }
    void image(int f)
    {
        vins->addImage(sequence.frames[f].data(), kWidth, kHeight, sequence.frameTimes[f], sequence.frameTicks[f], 0);
    }
    void step(std::size_t k)
    {
        imu(k);
        if (sequence.samples[k].frame >= 0)
            image(sequence.samples[k].frame);
    }

    const Sequence& sequence;
    kxtest::TempWorkDir dir;
    std::shared_ptr<ruzer::RuzerFilter> filter;
    std::unique_ptr<libvins> vins;
    std::size_t next = 0; // first sample not yet handed in
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mean(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// The safe prediction the next image step will run: safe_ (copied into
// scratch) up to the newest image not newer than the newest IMU sample.
double timeSafePrediction(ruzer::RuzerFilter& filter, decltype(ruzer::RuzerFilter::safe_)& scratch)
{
    std::lock_guard lock(filter.predictionTimelineMutex);
    if (filter.predictionTimeline().empty())
        return 0.0;
    const double tImu = filter.predictionTimeline().newestTime();
    const auto& images = filter.updateTimeline<ruzer::RuzerFilter::imgUpdateIndex>().measurements();
    const auto it = images.upper_bound(tImu);
    if (it == images.begin() || std::prev(it)->first <= filter.safe_.time)
        return 0.0;
    scratch.assign(filter.safe_);
    const auto start = std::chrono::steady_clock::now();
    filter.prediction().predictMerged(scratch, std::prev(it)->first, filter.predictionTimeline().measurements(), false);
    return secondsSince(start);
}

void imageStep(benchmark::State& state, kxtools::RecordingScenario scenario)
{
    const Sequence& sequence = sequenceOf(scenario);
    SceneEstimator e(sequence, state.range(0) == 1);
    ruzer::RuzerFilter& filter = *e.filter;
    decltype(ruzer::RuzerFilter::safe_) scratch;
    ruzer::ImagePyramid<ruzer::kPyramidLevels> pyramid;
    std::vector<double> total, pyramids, predictions, managements, updates, tracked;
    for (auto _ : state) {
        // The IMU samples up to the next frame's marker sample.
        std::size_t k = e.next;
        while (k < sequence.samples.size() && sequence.samples[k].frame < 0)
            e.imu(k++);
        if (k == sequence.samples.size()) {
            state.SkipWithError("sequence too short for the iterations");
            break;
        }
        e.imu(k);
        e.next = k + 1;
        const int f = sequence.samples[k].frame;

        const double prediction = timeSafePrediction(filter, scratch);
        const cv::Mat image(kHeight, kWidth, CV_8UC1, const_cast<std::uint8_t*>(sequence.frames[f].data()));
        auto start = std::chrono::steady_clock::now();
        pyramid.computeFromImage(image);
        const double pyramidS = secondsSince(start);

        const double before = filter.safe_.time;
        start = std::chrono::steady_clock::now();
        e.image(f);
        const double stepS = secondsSince(start);
        state.SetIterationTime(stepS);
        if (filter.safe_.time == before)
            continue; // no safe update ran (none after a re-initialisation)
        const double management = filter.imgUpdate().lastManagementSeconds;
        total.push_back(stepS * 1e6);
        pyramids.push_back(pyramidS * 1e6);
        predictions.push_back(prediction * 1e6);
        managements.push_back(management * 1e6);
        updates.push_back((stepS - pyramidS - prediction - management) * 1e6);
        tracked.push_back(filter.safe_.trackedFeatureCount);
    }
    kxbench::reportStepTimes(state, total);
    state.counters["pyramid_us"] = mean(pyramids);
    state.counters["prediction_us"] = mean(predictions);
    state.counters["prediction_max_us"] = predictions.empty() ? 0.0 : *std::max_element(predictions.begin(), predictions.end());
    state.counters["management_us"] = mean(managements);
    state.counters["updates_us"] = mean(updates);
    state.counters["tracked"] = mean(tracked);
    state.counters["steps"] = static_cast<double>(total.size());
}
void BM_RoomImageStep(benchmark::State& state) { imageStep(state, kxtools::RecordingScenario::room); }
void BM_OutdoorImageStep(benchmark::State& state) { imageStep(state, kxtools::RecordingScenario::outdoor); }
BENCHMARK(BM_RoomImageStep)->ArgName("drawing")->Arg(1)->Arg(0)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutdoorImageStep)->ArgName("drawing")->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t cpuNs() { return static_cast<std::int64_t>(platform::threadCpuMicroseconds()) * 1000; }

// The calling thread's account: CPU time it used (which here includes any
// time the host took its CPU away: the guest does not see it) and time it
// waited runnable for a CPU, from the kernel's per-thread schedstat. A
// thread that sleeps or blocks gains neither.
class SchedAccount {
public:
    struct Times {
        std::int64_t ranNs = 0, queuedNs = 0;
    };
    SchedAccount() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~SchedAccount()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SchedAccount(const SchedAccount&) = delete;
    SchedAccount& operator=(const SchedAccount&) = delete;
    Times read() const
    {
        char text[128];
        const ssize_t n = fd_ >= 0 ? ::pread(fd_, text, sizeof text - 1, 0) : -1;
        if (n <= 0)
            return {};
        text[n] = '\0';
        long long ran = 0, queued = 0;
        if (std::sscanf(text, "%lld %lld", &ran, &queued) != 2)
            return {};
        // Not schedstat's run time: it lags (brought up to date at ticks).
        return {cpuNs(), queued};
    }

private:
    int fd_;
};

struct ThreadSwitches {
    long voluntary = 0, involuntary = 0, minorFaults = 0;
};
ThreadSwitches threadSwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt};
}

constexpr int kTimelineMutex = 0, kFrontMutex = 1;
const char* const kMutexNames[] = {"timeline", "front"};

struct Hold {
    int mutex;
    int cpu; // where it was let go
    std::int64_t requested, acquired, released;
    std::int64_t ranNs; // CPU time used while holding it; -1 where not taken
    ThreadSwitches switches; // while holding it, where ranNs is taken
};

// One thread's locking of the two mutexes; only that thread writes it.
struct LockLog {
    // Touched now: a page fault inside a lock takes milliseconds on some
    // virtual machines.
    explicit LockLog(std::size_t capacity)
    {
        holds.resize(capacity);
        holds.clear();
    }
    std::vector<Hold> holds; // never grows past its first size
    bool cpuTime = false;    // take each hold's CPU time (two system calls)
    std::int64_t requested[2] = {}, acquired[2] = {}, cpuAtAcquired[2] = {};
    ThreadSwitches switchesAtAcquired[2];
    std::int64_t waitedNs[2] = {}; // running sums
};
thread_local LockLog* threadLockLog = nullptr;

class LockRecorder final : public kf::ProbedMutex::Observer {
public:
    LockRecorder(const kf::ProbedMutex& timeline, const kf::ProbedMutex& front) : timeline_(&timeline), front_(&front) {}
    void locking(const kf::ProbedMutex& mutex) override
    {
        if (LockLog* log = threadLockLog)
            log->requested[index(mutex)] = nowNs();
    }
    void locked(const kf::ProbedMutex& mutex) override
    {
        if (LockLog* log = threadLockLog) {
            const int i = index(mutex);
            log->acquired[i] = nowNs();
            log->waitedNs[i] += log->acquired[i] - log->requested[i];
            if (log->cpuTime) {
                log->cpuAtAcquired[i] = cpuNs();
                log->switchesAtAcquired[i] = threadSwitches();
            }
        }
    }
    void unlocking(const kf::ProbedMutex& mutex) override
    {
        LockLog* log = threadLockLog;
        if (!log || log->holds.size() == log->holds.capacity())
            return;
        const int i = index(mutex);
        const std::int64_t ran = log->cpuTime ? cpuNs() - log->cpuAtAcquired[i] : -1;
        ThreadSwitches switches;
        if (log->cpuTime) {
            const ThreadSwitches now = threadSwitches(), before = log->switchesAtAcquired[i];
            switches = {now.voluntary - before.voluntary, now.involuntary - before.involuntary,
                        now.minorFaults - before.minorFaults};
        }
        log->holds.push_back({i, sched_getcpu(), log->requested[i], log->acquired[i], nowNs(), ran, switches});
    }

private:
    int index(const kf::ProbedMutex& mutex) const { return &mutex == timeline_ ? kTimelineMutex : kFrontMutex; }
    const kf::ProbedMutex* timeline_;
    const kf::ProbedMutex* front_;
};

// A thread pinned to one CPU that sleeps 100 us at a time and keeps every
// wake-up more than 300 us after the one before, with the time it spent
// runnable in between. A gap it did not spend waiting for the CPU is time in
// which the CPU ran nothing of the guest's (or not even the timer).
struct Gap {
    int cpu;
    std::int64_t from, to, queuedNs;
    bool taken() const { return queuedNs * 2 < to - from; }
};
class StallProbe {
public:
    explicit StallProbe(int cpu) : cpu_(cpu), thread_([this] { run(); })
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_, &set);
        pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    }
    ~StallProbe() { finish(); }
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;
    // Stops the probe; its gaps.
    std::vector<Gap> finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return std::move(gaps_);
    }

private:
    void run()
    {
        gaps_.resize(100000); // touched now, not while timing
        gaps_.clear();
        const SchedAccount account;
        std::int64_t last = nowNs();
        SchedAccount::Times lastTimes = account.read();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const std::int64_t now = nowNs();
            const SchedAccount::Times times = account.read();
            if (now - last > 300000 && gaps_.size() < gaps_.capacity())
                gaps_.push_back({cpu_, last, now, times.queuedNs - lastTimes.queuedNs});
            last = now;
            lastTimes = times;
        }
    }
    int cpu_;
    std::atomic<bool> stop_{false};
    std::vector<Gap> gaps_;
    std::thread thread_; // last: starts after the rest is made
};

std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

struct ImuSampleRecord {
    std::int64_t start, end;
    std::int64_t waitedNs[2];
    SchedAccount::Times before, after;
    ThreadSwitches switchesBefore, switchesAfter;
    int cpuBefore, cpuAfter;
};

std::int64_t overlapNs(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1)
{
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// The longest probe gap of CPU cpu, of the kind that shows the CPU taken,
// overlapping [from, to]; nullptr without.
const Gap* takenGapOver(const std::vector<Gap>& gaps, int cpu, std::int64_t from, std::int64_t to)
{
    const Gap* best = nullptr;
    for (const Gap& gap : gaps)
        if (gap.cpu == cpu && gap.taken() && overlapNs(gap.from, gap.to, from, to) > 0 &&
            (!best || gap.to - gap.from > best->to - best->from))
            best = &gap;
    return best;
}

void imuStep(benchmark::State& state, kxtools::RecordingScenario scenario)
{
    const Sequence& sequence = sequenceOf(scenario);
    SceneEstimator e(sequence, true);
    ruzer::RuzerFilter& filter = *e.filter;
    LockRecorder recorder(filter.predictionTimelineMutex, filter.frontMutex);
    LockLog imuLocks(100000), imageLocks(50000);
    imageLocks.cpuTime = true;
    filter.predictionTimelineMutex.observe(&recorder);
    filter.frontMutex.observe(&recorder);
    threadLockLog = &imuLocks;
    std::vector<std::unique_ptr<StallProbe>> probes;
    if (state.range(0) == 1)
        for (int cpu : allowedCpus())
            probes.push_back(std::make_unique<StallProbe>(cpu));

    std::mutex mutex;
    std::condition_variable wake;
    int waiting = -1; // newest frame handed over and not yet taken
    bool stop = false;
    int handled = 0, skipped = 0;
    std::vector<double> imageSteps;
    std::thread images([&] {
        threadLockLog = &imageLocks;
        for (;;) {
            int f = -1;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stop || waiting >= 0; });
                if (stop)
                    return;
                std::swap(f, waiting);
            }
            const auto start = std::chrono::steady_clock::now();
            e.image(f);
            imageSteps.push_back(secondsSince(start) * 1e6);
            ++handled;
        }
    });
    const auto samples = static_cast<std::size_t>(state.max_iterations);
    std::vector<double> times(samples);
    times.clear();
    std::vector<ImuSampleRecord> records(samples);
    records.clear();
    const SchedAccount account;
    // The longest of each call: beside the image thread mostly the wait for
    // the mutexes it holds (prediction timeline, front state).
    double longestAddImu = 0.0, longestGetState = 0.0;
    auto nextTick = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (e.next == sequence.samples.size()) {
            state.SkipWithError("sequence too short for the iterations");
            break;
        }
        nextTick += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(nextTick);
        const std::size_t k = e.next++;
        ImuSampleRecord r{};
        r.switchesBefore = threadSwitches();
        r.before = account.read();
        r.cpuBefore = sched_getcpu();
        const std::int64_t waitedBefore[2] = {imuLocks.waitedNs[0], imuLocks.waitedNs[1]};
        const auto start = std::chrono::steady_clock::now();
        e.imu(k);
        const double imuS = secondsSince(start);
        VinsState s;
        benchmark::DoNotOptimize(e.vins->getState(s));
        const auto end = std::chrono::steady_clock::now();
        const double stepS = std::chrono::duration<double>(end - start).count();
        r.cpuAfter = sched_getcpu();
        r.after = account.read();
        r.switchesAfter = threadSwitches();
        r.start = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        r.end = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
        for (int i = 0; i < 2; ++i)
            r.waitedNs[i] = imuLocks.waitedNs[i] - waitedBefore[i];
        records.push_back(r);
        times.push_back(stepS * 1e6);
        longestAddImu = std::max(longestAddImu, imuS * 1e6);
        longestGetState = std::max(longestGetState, (stepS - imuS) * 1e6);
        if (const int f = sequence.samples[k].frame; f >= 0) {
            std::lock_guard lock(mutex);
            skipped += waiting >= 0 ? 1 : 0;
            waiting = f;
            wake.notify_one();
        }
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        wake.notify_one();
    }
    images.join();
    std::vector<Gap> gaps;
    for (auto& probe : probes) {
        const std::vector<Gap> own = probe->finish();
        gaps.insert(gaps.end(), own.begin(), own.end());
    }
    threadLockLog = nullptr;
    filter.predictionTimelineMutex.observe(nullptr);
    filter.frontMutex.observe(nullptr);

    const std::int64_t origin = records.empty() ? 0 : records.front().start;
    const auto seconds = [origin](std::int64_t t) { return static_cast<double>(t - origin) * 1e-9; };
    const auto us = [](std::int64_t ns) { return static_cast<double>(ns) * 1e-3; };
    // Whether a probe saw the CPU taken for at least half of [from, to].
    const auto cpuTaken = [&gaps](int cpu, std::int64_t from, std::int64_t to) {
        const Gap* gap = takenGapOver(gaps, cpu, from, to);
        return gap && overlapNs(gap->from, gap->to, from, to) * 2 >= to - from ? gap : nullptr;
    };

    // The longest holds of either mutex by either thread, and the IMU
    // thread's longest waits.
    const Hold* longestHold[2] = {nullptr, nullptr};
    std::int64_t longestWaitNs[2] = {0, 0};
    for (const LockLog* log : {&imuLocks, &imageLocks})
        for (const Hold& h : log->holds) {
            const Hold*& best = longestHold[h.mutex];
            if (!best || h.released - h.acquired > best->released - best->acquired)
                best = &h;
            if (log == &imuLocks)
                longestWaitNs[h.mutex] = std::max(longestWaitNs[h.mutex], h.acquired - h.requested);
        }
    for (int m = 0; m < 2; ++m)
        if (const Hold* h = longestHold[m])
            std::cerr << "probes:" << state.range(0) << " longest " << kMutexNames[m] << " hold " << us(h->released - h->acquired) << " us by the "
                      << (h >= imuLocks.holds.data() && h < imuLocks.holds.data() + imuLocks.holds.size() ? "IMU"
                                                                                                          : "image")
                      << " thread at " << seconds(h->acquired) << " s on CPU " << h->cpu
                      << (h->ranNs >= 0 ? ", ran " + std::to_string(us(h->ranNs)) + " us" : std::string())
                      << (cpuTaken(h->cpu, h->acquired, h->released) ? ", its CPU taken meanwhile" : "") << '\n';

    // Every sample slower than 500 us by its cause. The IMU step does a few
    // microseconds of work, so CPU time of the order of the spike is time the
    // host kept the CPU (the guest has no account of it) unless the step
    // page-faulted.
    constexpr std::int64_t kSpikeNs = 500000;
    int spikes = 0, stalled = 0, faulted = 0, lockWaits = 0, queued = 0, other = 0, coincident = 0;
    double longestUntaken = 0.0;
    for (const ImuSampleRecord& r : records) {
        const std::int64_t wall = r.end - r.start;
        if (wall <= kSpikeNs) {
            longestUntaken = std::max(longestUntaken, us(wall));
            continue;
        }
        const std::int64_t waited = r.waitedNs[0] + r.waitedNs[1];
        const std::int64_t ran = r.after.ranNs - r.before.ranNs;
        const std::int64_t queuedNs = r.after.queuedNs - r.before.queuedNs;
        const long faults = r.switchesAfter.minorFaults - r.switchesBefore.minorFaults;
        const Gap* ownGap = cpuTaken(r.cpuBefore, r.start, r.end);
        if (!ownGap && r.cpuAfter != r.cpuBefore)
            ownGap = cpuTaken(r.cpuAfter, r.start, r.end);
        // The image thread's longest hold, of a mutex waited for, in the sample.
        const Hold* blocker = nullptr;
        for (const Hold& h : imageLocks.holds)
            if (overlapNs(h.acquired, h.released, r.start, r.end) > 0 && r.waitedNs[h.mutex] > 0 &&
                (!blocker || h.released - h.acquired > blocker->released - blocker->acquired))
                blocker = &h;
        const Gap* blockerGap = blocker ? cpuTaken(blocker->cpu, blocker->acquired, blocker->released) : nullptr;
        ++spikes;
        const bool probeSawIt = ownGap || blockerGap;
        coincident += probeSawIt ? 1 : 0;
        if (!probeSawIt)
            longestUntaken = std::max(longestUntaken, us(wall));
        const char* cause = "other";
        if (ran * 2 >= wall && faults > 0) {
            ++faulted;
            cause = "page fault";
        } else if (ran * 2 >= wall) {
            ++stalled;
            cause = "CPU time without work";
        } else if (waited * 2 >= wall) {
            ++lockWaits;
            cause = "lock wait";
        } else if (queuedNs * 2 >= wall) {
            ++queued;
            cause = "runnable, not running";
        } else {
            ++other;
        }
        std::cerr << "probes:" << state.range(0) << " spike at " << seconds(r.start) << " s: " << us(wall) << " us, " << cause << "; waited timeline "
                  << us(r.waitedNs[0]) << " us, front " << us(r.waitedNs[1]) << " us; ran " << us(ran)
                  << " us, runnable " << us(queuedNs) << " us; switches "
                  << r.switchesAfter.voluntary - r.switchesBefore.voluntary << " voluntary, "
                  << r.switchesAfter.involuntary - r.switchesBefore.involuntary << " involuntary; faults " << faults
                  << "; CPU " << r.cpuBefore << "->" << r.cpuAfter;
        if (blocker)
            std::cerr << "; image hold of " << kMutexNames[blocker->mutex] << " "
                      << us(blocker->released - blocker->acquired) << " us (ran " << us(blocker->ranNs)
                      << " us, switches " << blocker->switches.voluntary << " voluntary, "
                      << blocker->switches.involuntary << " involuntary, faults " << blocker->switches.minorFaults
                      << ") on CPU " << blocker->cpu;
        for (const Gap* g : {ownGap, blockerGap})
            if (g)
                std::cerr << "; probe on CPU " << g->cpu << " slept " << us(g->to - g->from) << " us, runnable "
                          << us(g->queuedNs) << " us";
        std::cerr << '\n';
    }

    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty())
        state.counters["p50_us"] = sorted[sorted.size() / 2];
    kxbench::reportStepTimes(state, times);
    state.counters["frames"] = handled;
    state.counters["frames_skipped"] = skipped;
    state.counters["image_step_mean_us"] = mean(imageSteps);
    state.counters["max_addImu_us"] = longestAddImu;
    state.counters["max_getState_us"] = longestGetState;
    for (int m = 0; m < 2; ++m) {
        const Hold* h = longestHold[m];
        state.counters[std::string("hold_") + kMutexNames[m] + "_max_us"] = h ? us(h->released - h->acquired) : 0.0;
        state.counters[std::string("wait_") + kMutexNames[m] + "_max_us"] = us(longestWaitNs[m]);
    }
    state.counters["spikes"] = spikes;
    state.counters["spikes_stalled"] = stalled;
    state.counters["spikes_fault"] = faulted;
    state.counters["spikes_lock"] = lockWaits;
    state.counters["spikes_runnable"] = queued;
    state.counters["spikes_other"] = other;
    if (state.range(0) == 1) {
        state.counters["spikes_probe_gap"] = coincident;
        // The largest leaving out spikes for which the probe saw the CPU (the
        // IMU thread's, or its lock holder's) taken; max_us keeps them all.
        state.counters["max_untaken_us"] = longestUntaken;
        state.counters["probe_gaps_taken"] =
            static_cast<double>(std::count_if(gaps.begin(), gaps.end(), [](const Gap& g) { return g.taken(); }));
    }
}
void BM_RoomImuStep(benchmark::State& state) { imuStep(state, kxtools::RecordingScenario::room); }
void BM_OutdoorImuStep(benchmark::State& state) { imuStep(state, kxtools::RecordingScenario::outdoor); }
BENCHMARK(BM_RoomImuStep)->ArgName("probes")->Arg(0)->Arg(1)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutdoorImuStep)->ArgName("probes")->Arg(0)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
