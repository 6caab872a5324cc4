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
#include "config/ConfigStore.h"
#include "datalog/DataPlayback.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "tools/PacketListener.h"
#include "tools/RecordingGenerator.h"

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
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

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

        // Packets go to a port nobody reads: the CPU figure is the sender's.
        std::uint16_t inputPort = 0, unread = 0;
        {
            kxtools::PacketListener probe({0, 0}, [](std::uint16_t, const std::uint8_t*, std::size_t) {});
            inputPort = probe.ports()[0];
            unread = probe.ports()[1];
        }
        const auto to = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
        work.write("kxHub.info",
                   "Version 2.08\nGeneral\n{\n  numSensors 1\n  Master\n  {\n    trkMode 3\n    logData 0\n  }\n}\n"
                   "Communication\n{\n  Master\n  {\n    tcpPort 0\n    imgTx 0\n    inputPort " +
                       std::to_string(inputPort) + "\n    udpMeta " + to(unread) +
                       "\n    udpCore \"\"\n    udpNft " + to(unread) +
                       "\n    udpImg \"\"\n  }\n}\nImgProc\n{\n  Master\n  {\n    imProcDiv 1\n  }\n}\n");
        fs::current_path(work.path());
        if (!ConfigStore::instance().load(work.path()))
            std::fprintf(stderr, "config: %s\n", ConfigStore::instance().lastMessage().c_str());
    }
};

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
            std::fflush(stdout);
            const int savedStdout = dup(1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            close(null);
            playback.play(speed, nullptr, &imuCount, &imageCount);
            std::fflush(stdout);
            dup2(savedStdout, 1);
            close(savedStdout);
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

BENCHMARK(BM_Replay)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
