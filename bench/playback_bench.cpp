// Replay of a generated recording (default 60 s, 1 kHz IMU, 20 frames per
// second, 640 x 480) through the tracker pipeline in tracking mode 3, with
// the models and the estimator as test doubles, at a series of speed factors.
//
// Counters per speed factor:
//   lostImu        recorded IMU samples the estimator never received: 0 is
//                  the expected outcome at every speed (replay waits for room)
//   droppedFrames  frames the image-processing or estimator thread did not take
//   cpuPerRecordedS  process CPU seconds per recorded second
//   wallS          duration of the replay
//   wallPerRecordedS  wall seconds per recorded second (1 / speed when the
//                  replay keeps pace; more when the machine cannot keep up)
//   pace           (1 / speed) / wallPerRecordedS: 1 keeps pace
// The highest speed with pace near 1 is the replay ceiling; cpuPerRecordedS
// at speed 1 is the cost of the pipeline around the models.
//
// KX_BENCH_PLAYBACK_SECONDS shortens the recording for a quick run.
//
// BM_ReplayEstimator/<mode>/<speed>: the same with the real estimator and
// models, on the scenes of the visual-inertial replays: modes 1 (the fusion
// core and the fiducial image model) and 3 the room with 35 fiducials, mode 4
// the outdoor track with GPS and magnetometer (zero-velocity updates on),
// mode 5 the outdoor track between fiducial panels; speeds 1 to 32 (20 is
// the target of mode 1). Counting
// wrappers, installed through the estimator and model factories, forward
// every call to the real ones. Counters as above, and
//   lostImu        IMU samples the estimator never received (modes 3-5)
//   droppedFrames  recorded frames the image model or the estimator never
//                  received: 0 at every speed (replay waits for the threads)
//   imgProcDrops   "ImgProc frame drop" lines (frames the models skipped)
//   vinsDrops      "VINS frame drop" lines (frames the estimator's thread skipped)
//   speedReached   the replay's own figure: recorded time over its duration
//   keepsPace      1 when speedReached is 0.95 of the speed or more: the
//                  highest such speed is the mode's ceiling
//   congestion     IMU records that found samples still queued
//   poses, fixes   fiducial poses and GPS fixes handed to the estimator
//   longestImageMs, longestImageIndex, imagesOver50ms
//                  the slowest image step (and its frame), and the steps
//                  longer than the 50 ms frame interval
//   longestPoseMs  the slowest fiducial pose hand-over (the first restarts
//                  the estimator at the fiducial pose)
// KX_BENCH_ESTIMATOR_SECONDS sets those recordings' length (default 20 s).
#include "config/ConfigStore.h"
#include "datalog/playback/DataPlayback.h"
#include "model/ModelFactory.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "tools/PacketListener.h"
#include "tools/RecordingGenerator.h"
#include "tools/RecordingSettings.h"
#include "vins/libvins.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The tracker's "Communication" section: an input port of its own, and the
// streams sent to a port nobody reads, so the CPU figure is the sender's.
std::string communicationSection()
{
    std::uint16_t inputPort = 0, unread = 0;
    {
        kxtools::PacketListener probe({0, 0}, [](std::uint16_t, const std::uint8_t*, std::size_t) {});
        inputPort = probe.ports()[0];
        unread = probe.ports()[1];
    }
    const std::string to = "\"127.0.0.1:" + std::to_string(unread) + "\"";
    return "Communication\n{\n  Master\n  {\n    tcpPort 0\n    imgTx 0\n    inputPort " + std::to_string(inputPort) +
           "\n    udpMeta " + to + "\n    udpCore \"\"\n    udpNft " + to + "\n    udpImg \"\"\n  }\n}\n";
}

struct Bench {
    kxtest::TempWorkDir work{"kx-bench-playback"};
    kxtools::RecordingSummary summary;
    double seconds = 60.0;

    Bench()
    {
        if (const char* s = std::getenv("KX_BENCH_PLAYBACK_SECONDS"))
            seconds = std::atof(s);
        kxtools::RecordingSettings settings;
        settings.durationS = seconds;
        settings.imuRateHz = 1000;
        settings.frameRateHz = 20.0;
        settings.gps.rateHz = 5.0;
        std::fprintf(stderr, "generating a %.0f s recording ...\n", seconds);
        summary = kxtools::generateRecording((work.path() / "rec").string(), settings);

        work.write("kxHub.info",
                   "Version 2.08\nGeneral\n{\n  numSensors 1\n  Master\n  {\n    trkMode 3\n    logData 0\n  }\n}\n" +
                       communicationSection() + "ImgProc\n{\n  Master\n  {\n    imProcDiv 1\n  }\n}\n");
        fs::current_path(work.path());
        if (!ConfigStore::instance().load(work.path()))
            std::fprintf(stderr, "config: %s\n", ConfigStore::instance().lastMessage().c_str());
    }
};

// Plays the whole recording with the program's console (stdout) sent to
// path, and gives it back afterwards.
void playWithConsoleTo(DataLogger::DataPlayback& playback, const char* path, float speed, std::uint64_t& imuCount,
                       std::uint64_t& imageCount)
{
    std::fflush(stdout);
    const int savedStdout = dup(1);
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    playback.play(speed, nullptr, &imuCount, &imageCount);
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
}

Bench& bench()
{
    static Bench b;
    return b;
}

void BM_Replay(benchmark::State& state)
{
    Bench& b = bench();
    const float speed = static_cast<float>(state.range(0));
    for (auto _ : state) {
        ScopedFakeModels models;
        ScopedFakeVins vins;
        VinsState vinsState;
        vinsState.status = 1;
        vins.script->setState(vinsState);
        kxtest::SharedImageNames shm;
        std::uint64_t imuCount = 0, imageCount = 0;
        const std::clock_t cpuBefore = std::clock();
        const auto wallBefore = std::chrono::steady_clock::now();
        {
            DataLogger::DataPlayback playback((b.work.path() / "rec").string(), shm.mappingName());
            // Console lines of congestion and drops would cost more than the
            // replay; the counts below tell the same.
            playWithConsoleTo(playback, "/dev/null", speed, imuCount, imageCount);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;

        const std::uint64_t pushed = b.summary.imuRecords;
        const std::uint64_t processed = vins.script->imuCalls().size();
        if (imuCount + 1 != pushed)
            state.SkipWithError("the replay did not read every IMU record");
        const std::uint64_t estimatorFrames = vins.script->imageCalls().size();
        const std::uint64_t processedFrames = models.script->imageCalls().size();
        state.counters["lostImu"] = static_cast<double>(pushed - std::min(pushed, processed));
        state.counters["droppedFrames"] =
            static_cast<double>(2 * imageCount - std::min(2 * imageCount, estimatorFrames + processedFrames));
        state.counters["cpuPerRecordedS"] = cpu / b.seconds;
        state.counters["wallS"] = wall;
        state.counters["wallPerRecordedS"] = wall / b.seconds;
        state.counters["pace"] = b.seconds / speed / wall;
        state.SetIterationTime(wall);
    }
}

// Frames the image model received, counted on their way to the real one.
class CountingIpModel : public IpModelInterface {
public:
    CountingIpModel(std::unique_ptr<IpModelInterface> model, std::shared_ptr<std::atomic<std::uint64_t>> frames)
        : model(std::move(model)), frames(std::move(frames))
    {
    }
    void setImage(const std::uint8_t* pixels, std::size_t byteCount, std::uint8_t formatCode) override
    {
        ++*frames;
        model->setImage(pixels, byteCount, formatCode);
    }
    void step() override { model->step(); }
    void getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points, std::uint8_t* valid, std::int16_t* boxes,
                    std::int32_t& exposureDecision) override
    {
        model->getOutputs(count, ids, points, valid, boxes, exposureDecision);
    }
    bool undistortPoint(float& x, float& y) override { return model->undistortPoint(x, y); }

private:
    std::unique_ptr<IpModelInterface> model;
    std::shared_ptr<std::atomic<std::uint64_t>> frames;
};

class CountingModelFactory : public ModelFactory {
public:
    explicit CountingModelFactory(std::shared_ptr<std::atomic<std::uint64_t>> frames) : frames(std::move(frames)) {}
    std::unique_ptr<IpModelInterface> createIpModel(bool whiteCenterEyes, std::uint16_t filterFidMod, bool autoExposure,
                                                    const SensorCalibration& calibration) override
    {
        return std::make_unique<CountingIpModel>(
            ModelFactory::createIpModel(whiteCenterEyes, filterFidMod, autoExposure, calibration), frames);
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> frames;
};

// Calls the estimator received, counted on their way to the real one.
struct EstimatorCalls {
    std::atomic<std::uint64_t> imu{0}, images{0}, poses{0}, fixes{0};
    // Image steps, on the one image thread: the longest, and how many took
    // longer than a frame interval.
    double longestImageS = 0.0;
    std::uint64_t longestImageIndex = 0;
    std::uint64_t imagesOverInterval = 0;
    double longestPoseS = 0.0;  // a fiducial pose can restart the estimator
};

class CountingVins : public libvins {
public:
    explicit CountingVins(std::shared_ptr<EstimatorCalls> calls) : calls(std::move(calls)) {}

    void addImu(const double accelerationMps2[3], const double rateRadps[3], double timeS,
                std::uint32_t counter) override
    {
        ++calls->imu;
        libvins::addImu(accelerationMps2, rateRadps, timeS, counter);
    }
    void addPraPose(const double rotation[9], const double position[3], const double attitudeStd[3],
                    const double positionStd[3], double timeS, std::uint32_t counter) override
    {
        const auto start = std::chrono::steady_clock::now();
        libvins::addPraPose(rotation, position, attitudeStd, positionStd, timeS, counter);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        calls->longestPoseS = std::max(calls->longestPoseS, took);
        if (took > 0.01 && std::getenv("KX_BENCH_SLOW_IMAGES"))
            std::fprintf(stderr, "pose %llu took %.1f ms\n", static_cast<unsigned long long>(calls->poses.load()),
                         took * 1e3);
        ++calls->poses;
    }
    void addGps(const double positionM[3], const double stdM[3], double timeS, std::uint32_t counter,
                double imuPeriodS, double halfExposureS, double headingRad) override
    {
        ++calls->fixes;
        libvins::addGps(positionM, stdM, timeS, counter, imuPeriodS, halfExposureS, headingRad);
    }
    void addImage(const std::uint8_t* pixels, int width, int height, double timeS, std::uint32_t frameCounter,
                  int cameraIndex) override
    {
        const auto start = std::chrono::steady_clock::now();
        libvins::addImage(pixels, width, height, timeS, frameCounter, cameraIndex);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (took > calls->longestImageS) {
            calls->longestImageS = took;
            calls->longestImageIndex = calls->images;
        }
        if (took > 0.05) {
            ++calls->imagesOverInterval;
            if (std::getenv("KX_BENCH_SLOW_IMAGES"))
                std::fprintf(stderr, "image %llu took %.1f ms\n", static_cast<unsigned long long>(calls->images.load()),
                             took * 1e3);
        }
        ++calls->images;
    }

private:
    std::shared_ptr<EstimatorCalls> calls;
};

// One mode's scene, its recording's "filter.info", "WMM.COF" and a
// "kxHub.info" for the mode in a working directory of its own.
struct ModeBench {
    kxtest::TempWorkDir work{"kx-bench-estimator"};
    kxtools::RecordingSummary summary;
    double seconds = 20.0;

    explicit ModeBench(int mode)
    {
        if (const char* s = std::getenv("KX_BENCH_ESTIMATOR_SECONDS"))
            seconds = std::atof(s);
        // Mode 1 tracks the fiducials of the room.
        kxtools::RecordingSettings settings = kxtools::vinsModeRecording(mode == 1 ? 3 : mode);
        settings.durationS = seconds;
        std::fprintf(stderr, "generating a %.0f s recording for mode %d ...\n", seconds, mode);
        summary = kxtools::generateRecording((work.path() / "rec").string(), settings);

        std::string filterInfo = kxtest::readText(work.path() / "rec" / "filter.info");
        if (mode == 4) {
            const auto at = filterInfo.find("isEnabled false", filterInfo.find("ZeroVelocityUpdate"));
            if (at != std::string::npos)
                filterInfo.replace(at, 15, "isEnabled true");
        }
        work.write("filter.info", filterInfo);
        fs::copy_file(fs::path(KX_SOURCE_DIR) / "tests" / "data" / "WMM.COF", work.path() / "WMM.COF");

        work.write("kxHub.info",
                   "Version 2.08\nGeneral\n{\n  numSensors 1\n  Master\n  {\n    sensorType 2\n    trkMode " +
                       std::to_string(mode) +
                       "\n    logData 0\n  }\n}\n" + communicationSection());
    }

    // The process has one working directory and one configuration.
    void activate()
    {
        fs::current_path(work.path());
        if (!ConfigStore::instance().load(work.path()))
            std::fprintf(stderr, "config: %s\n", ConfigStore::instance().lastMessage().c_str());
    }
};

ModeBench& modeBench(int mode)
{
    static std::map<int, std::unique_ptr<ModeBench>> benches;
    auto& b = benches[mode];
    if (!b)
        b = std::make_unique<ModeBench>(mode);
    return *b;
}

void BM_ReplayEstimator(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const float speed = static_cast<float>(state.range(1));
    ModeBench& b = modeBench(mode);
    b.activate();
    for (auto _ : state) {
        auto calls = std::make_shared<EstimatorCalls>();
        setLibvinsFactory([calls] { return std::make_unique<CountingVins>(calls); });
        auto processedFrames = std::make_shared<std::atomic<std::uint64_t>>(0);
        setModelFactory(std::make_shared<CountingModelFactory>(processedFrames));
        double speedReached = 0.0;
        std::uint64_t congestion = 0;
        kxtest::SharedImageNames shm;
        std::uint64_t imuCount = 0, imageCount = 0;
        const fs::path console = b.work.path() / "console.txt";
        const std::clock_t cpuBefore = std::clock();
        const auto wallBefore = std::chrono::steady_clock::now();
        {
            DataLogger::DataPlayback playback((b.work.path() / "rec").string(), shm.mappingName());
            // The console goes to a file: its drop lines are counted below.
            playWithConsoleTo(playback, console.c_str(), speed, imuCount, imageCount);
            speedReached = playback.speedReached();
            congestion = playback.congestedRecords();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
        setLibvinsFactory({});
        setModelFactory(nullptr);

        const std::string text = kxtest::readText(console);
        if (const char* keep = std::getenv("KX_BENCH_CONSOLE"))
            fs::copy_file(console, keep, fs::copy_options::overwrite_existing);
        const std::uint64_t pushed = b.summary.imuRecords;
        if (imuCount + 1 != pushed)
            state.SkipWithError("the replay did not read every IMU record");
        const std::uint64_t frames = b.summary.imageRecords;
        const auto missed = [frames](std::uint64_t received) { return frames - std::min(frames, received); };
        state.counters["lostImu"] = mode == 1 ? 0.0 : static_cast<double>(pushed - std::min<std::uint64_t>(pushed, calls->imu));
        // Mode 4 processes no image; mode 1 has no estimator.
        state.counters["droppedFrames"] = static_cast<double>((mode == 4 ? 0 : missed(processedFrames->load())) +
                                                              (mode == 1 ? 0 : missed(calls->images)));
        state.counters["imgProcDrops"] = static_cast<double>(kxtest::occurrences(text, "ImgProc frame drop"));
        state.counters["vinsDrops"] = static_cast<double>(kxtest::occurrences(text, "VINS frame drop"));
        state.counters["poses"] = static_cast<double>(calls->poses);
        state.counters["longestImageMs"] = calls->longestImageS * 1e3;
        state.counters["longestImageIndex"] = static_cast<double>(calls->longestImageIndex);
        state.counters["imagesOver50ms"] = static_cast<double>(calls->imagesOverInterval);
        state.counters["longestPoseMs"] = calls->longestPoseS * 1e3;
        state.counters["fixes"] = static_cast<double>(calls->fixes);
        state.counters["cpuPerRecordedS"] = cpu / b.seconds;
        state.counters["wallS"] = wall;
        state.counters["pace"] = b.seconds / speed / wall;
        state.counters["keepsPace"] = speedReached >= 0.95 * speed ? 1.0 : 0.0;
        state.counters["speedReached"] = speedReached;
        state.counters["congestion"] = static_cast<double>(congestion);
        state.SetIterationTime(wall);
    }
}

void estimatorRuns(benchmark::internal::Benchmark* b)
{
    for (const int mode : {1, 3, 4, 5})
        for (const int speed : {1, 2, 4, 8, 16, 20, 32})
            b->Args({mode, speed});
}

BENCHMARK(BM_ReplayEstimator)
    ->Apply(estimatorRuns)
    ->ArgNames({"mode", "speed"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_Replay)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
