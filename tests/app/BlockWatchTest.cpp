// The judging of a window of images caught from the shared-memory block
// (BlockWatch.h), on recorded looks: a replay cannot choose when a busy
// machine keeps its watcher from looking. The window is ticks 30 to 64, as
// in the outdoor scene's rest, and 5 of its images are needed.
#include "app/BlockWatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kxtest::BlockLook;
using kxtest::BlockWatch;
using kxtest::WindowVerdict;

constexpr std::uint32_t first = 30, last = 64;
constexpr std::size_t needed = 5;

// Looks stepMs apart from atMs on, one per tick given (-1: no image yet).
struct Looks {
    double atMs;
    double stepMs;
    std::vector<int> ticks;
};

std::vector<int> ticks(int from, int to, int step = 1)
{
    std::vector<int> out;
    for (int t = from; t <= to; t += step)
        out.push_back(t);
    return out;
}

std::vector<int> repeated(int tick, std::size_t times)
{
    return std::vector<int>(times, tick);
}

// The runs of looks one after the other; the watch ends endAfterMs after
// the last look.
BlockWatch watch(const std::vector<Looks>& runs, double endAfterMs = 13.0)
{
    BlockWatch w;
    for (const Looks& run : runs)
        for (std::size_t i = 0; i < run.ticks.size(); ++i) {
            BlockLook look{run.atMs + run.stepMs * static_cast<double>(i), std::nullopt};
            if (run.ticks[i] >= 0)
                look.tick = static_cast<std::uint32_t>(run.ticks[i]);
            w.looks.push_back(look);
        }
    w.endMs = (w.looks.empty() ? 0.0 : w.looks.back().atMs) + endAfterMs;
    return w;
}

struct WindowCase {
    const char* name;
    BlockWatch watch;
    WindowVerdict verdict;
};

void PrintTo(const WindowCase& c, std::ostream* out)
{
    *out << c.name;
}

class BlockWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(BlockWindow, JudgeSkipOrFail)
{
    const auto& c = GetParam();
    const auto judgement = kxtest::judgeWindow(c.watch, first, last, needed);
    EXPECT_EQ(judgement.verdict, c.verdict) << judgement.reason;
}

const WindowCase windowCases[] = {
    {"EveryImageCaught", watch({{180, 13, ticks(0, 90)}}), WindowVerdict::judge},
    {"OneInFourCaught", watch({{180, 13, ticks(0, 90, 4)}}), WindowVerdict::judge},
    {"FiveCaughtBySparseLooks", watch({{180, 120, ticks(0, 90, 7)}}), WindowVerdict::judge},
    // As seen with the test process stopped for 0.7 s across the rest.
    {"WatcherStoppedAcrossTheWindow", watch({{260, 14, ticks(0, 20)}, {1296, 12, ticks(74, 80)}}),
     WindowVerdict::skip},
    {"WatcherStoppedAfterTwoImages", watch({{180, 13, ticks(0, 31)}, {1000, 13, ticks(70, 90)}}),
     WindowVerdict::skip},
    {"WatcherStartedAfterTheWindow", watch({{900, 13, ticks(70, 90)}}), WindowVerdict::skip},
    {"RunEndedLongAfterTheLastLook", watch({{180, 13, ticks(0, 31)}}, 500.0), WindowVerdict::skip},
    // The replay wrote no image of the window while the watcher looked on:
    // the one before stayed, or the next came at once.
    {"OldImageStayedThroughTheWindow",
     watch({{180, 13, ticks(0, 29)}, {570, 13, repeated(29, 35)}, {1025, 13, ticks(65, 90)}}), WindowVerdict::fail},
    {"WindowPassedBetweenTwoLooks", watch({{180, 13, ticks(0, 29)}, {570, 13, ticks(65, 90)}}), WindowVerdict::fail},
    {"ImagesStoppedWithinTheWindow", watch({{180, 13, ticks(0, 31)}, {596, 13, repeated(31, 200)}}),
     WindowVerdict::fail},
    {"FirstImageAfterTheWindow", watch({{10, 13, {-1, -1, -1, -1, -1, -1, -1, -1}}, {114, 13, ticks(70, 90)}}),
     WindowVerdict::fail},
};

INSTANTIATE_TEST_SUITE_P(Looks, BlockWindow, testing::ValuesIn(windowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A skip gives the figures that explain it, for a reader of the run to weigh.
TEST(BlockWindowSkip, StatesWhatWasCaughtAndTheGap)
{
    const auto judgement =
        kxtest::judgeWindow(watch({{260, 14, ticks(0, 20)}, {1296, 12, ticks(74, 80)}}), first, last, needed);
    ASSERT_EQ(judgement.verdict, WindowVerdict::skip);
    EXPECT_EQ(judgement.reason, "the watcher was kept from the block: 0 of the 35 images of ticks 30 to 64 caught, "
                                "in 0 looks over 756 ms, the longest gap 756 ms");
}

} // namespace
