// The estimator's image and IMU steps on the generator's room scene: 640 x 480
// frames at 20 fps with 2 grey levels of noise, a 1 kHz IMU with noise and
// biases, about 20 features tracked. The first 4 s (the rest and the start
// of the motion) settle the tracking before anything is timed.
//
// BM_RoomImageStep splits the image step (addImage with its safe update) into
// its parts: the pyramid and the safe prediction are timed by doing the same
// work again beside the step (on the same frame, on a copy of the safe
// state), the feature management by the image update itself; the remainder
// is the feature updates with their book-keeping, and the drawing. Arg 0 runs
// without the tracking image, so the drawing is the difference of the two.
//
// BM_RoomImuStep: addImu + getState paced at 1 kHz while a second thread
// hands in the frames as their marker samples arrive (the newest waiting
// frame; one the image thread is too slow for is skipped, as the camera
// thread would).
#include <benchmark/benchmark.h>

#include "StepTimes.h"
#include "support/TempWorkDir.h"
#include "tools/RecordingSettings.h"
#include "tools/Simulation.h"
#include "vins/ImgUpdateMeas.h"
#include "vins/RuzerCore.h"
#include "vins/libvins.h"

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr double kSettleS = 4.0;
constexpr double kSequenceS = 15.0;
constexpr int kWidth = 640, kHeight = 480;

struct Sample {
    double acceleration[3];
    double rate[3];
    double timeS;
    std::uint32_t tick;
    int frame; // index into RoomSequence::frames, -1 without
};

struct RoomSequence {
    RoomSequence()
    {
        settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 5);
        settings.durationS = kSequenceS;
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

const RoomSequence& roomSequence()
{
    static const RoomSequence sequence;
    return sequence;
}

// The estimator in master mode on the room's parameter file, settled over the
// first kSettleS of the sequence.
struct RoomEstimator {
    RoomEstimator(const RoomSequence& sequence, bool drawing) : sequence(sequence), dir("kx-room-bench")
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
        while (next < sequence.samples.size() && sequence.samples[next].timeS < kSettleS)
            step(next++);
    }
    ~RoomEstimator() { std::cout.clear(); }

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

    const RoomSequence& sequence;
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

void BM_RoomImageStep(benchmark::State& state)
{
    const RoomSequence& sequence = roomSequence();
    RoomEstimator e(sequence, state.range(0) == 1);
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
            state.SkipWithError("room sequence too short for the iterations");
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
BENCHMARK(BM_RoomImageStep)->ArgName("drawing")->Arg(1)->Arg(0)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RoomImuStep(benchmark::State& state)
{
    const RoomSequence& sequence = roomSequence();
    RoomEstimator e(sequence, true);
    std::mutex mutex;
    std::condition_variable wake;
    int waiting = -1; // newest frame handed over and not yet taken
    bool stop = false;
    int handled = 0, skipped = 0;
    std::vector<double> imageSteps;
    std::thread images([&] {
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
    std::vector<double> times;
    // The longest of each call: beside the image thread mostly the wait for
    // the mutexes it holds (prediction timeline, front state).
    double longestAddImu = 0.0, longestGetState = 0.0;
    auto nextTick = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (e.next == sequence.samples.size()) {
            state.SkipWithError("room sequence too short for the iterations");
            break;
        }
        nextTick += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(nextTick);
        const std::size_t k = e.next++;
        const auto start = std::chrono::steady_clock::now();
        e.imu(k);
        const double imuS = secondsSince(start);
        VinsState s;
        benchmark::DoNotOptimize(e.vins->getState(s));
        const double stepS = secondsSince(start);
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
}
BENCHMARK(BM_RoomImuStep)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
