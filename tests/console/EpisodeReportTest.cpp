#include "console/Console.h"
#include "console/EpisodeReport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The lines printed, without their time stamps.
std::vector<std::string> linesOf(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line.substr(line.find(" ]") + 2));
    return lines;
}

struct Step {
    std::uint64_t atMs;
    char op;  // 'a' add, 'q' quiet, 'e' end
    std::uint64_t value;
    const char* line;  // what the step prints, "" for nothing
};

class EpisodeReportTest : public ::testing::Test {
protected:
    void TearDown() override { verbosity = 0; }

    // Runs the steps on a report on a clock of their own and checks each
    // step's line.
    static void run(EpisodeReport::Format format, int level, const std::vector<Step>& steps)
    {
        std::uint64_t nowUs = 0;
        EpisodeReport report(0, std::move(format), level, [&] { return nowUs; });
        for (const Step& s : steps) {
            SCOPED_TRACE(::testing::Message() << s.op << " at " << s.atMs << " ms");
            nowUs = s.atMs * 1000;
            ::testing::internal::CaptureStdout();
            if (s.op == 'a')
                report.add(s.value);
            else if (s.op == 'q')
                report.quiet();
            else
                report.end();
            const auto lines = linesOf(::testing::internal::GetCapturedStdout());
            if (*s.line == '\0') {
                EXPECT_TRUE(lines.empty()) << lines.front();
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], std::string("[S1] ") + s.line);
            }
        }
    }
};

// A run: its first event at once, then at most a line a second with what
// came since the last line, and what it held back when a quiet moment comes
// a second after its last event. A quiet moment sooner keeps the run open.
TEST_F(EpisodeReportTest, ARunIsSaidAtItsStartAtMostOnceASecondAndAtItsEnd)
{
    run(EpisodeReport::backlog("IMU data congestion"), 0,
        {
            {0, 'q', 0, ""},
            {10, 'a', 3, "IMU data congestion (3)"},
            {20, 'a', 9, ""},
            {30, 'q', 0, ""},
            {900, 'a', 4, ""},
            {1009, 'a', 5, ""},
            {1010, 'a', 6, "IMU data congestion (9) (4 times)"},
            {1500, 'a', 7, ""},
            {2400, 'q', 0, ""},
            {2500, 'q', 0, "IMU data congestion (7) (1 time)"},
            {2600, 'q', 0, ""},
            // A new run, alone: nothing held back at its end.
            {5000, 'a', 4, "IMU data congestion (4)"},
            {7000, 'q', 0, ""},
            {8000, 'a', 8, "IMU data congestion (8)"},
            {8100, 'a', 8, ""},
            {8200, 'e', 0, "IMU data congestion (8) (1 time)"},
            {8300, 'e', 0, ""},
        });
}

TEST_F(EpisodeReportTest, FormatsKeepTheTextAtTheStart)
{
    run(EpisodeReport::times("IMU data queue empty"), 0,
        {{0, 'a', 1, "IMU data queue empty"}, {1, 'a', 1, ""}, {2, 'a', 1, ""}, {2000, 'q', 0, "IMU data queue empty (2 times)"}});
    // The GPS backlog: the largest since the last line, without a count.
    run(EpisodeReport::backlog("GPS data queue backup", false), 0,
        {{0, 'a', 1, "GPS data queue backup (1)"}, {5, 'a', 5, ""}, {1000, 'a', 2, "GPS data queue backup (5)"}});
    const auto sum = [](const EpisodeReport::Tally& t) {
        return std::to_string(t.sum) + (t.opensRun ? "" : " of " + std::to_string(t.runSum));
    };
    run(sum, 0,
        {{0, 'a', 10, "10"}, {400, 'a', 10, ""}, {1000, 'a', 9, "19 of 29"}, {1100, 'a', 10, ""}, {2200, 'q', 0, "10 of 39"},
         {9000, 'a', 7, "7"}});
}

// A report above the console's verbosity says nothing, and keeps no run
// that a later, more verbose moment would close.
TEST_F(EpisodeReportTest, ALevelAboveTheVerbosityIsSilent)
{
    run(EpisodeReport::backlog("IMU data congestion"), 1,
        {{0, 'a', 3, ""}, {1000, 'a', 4, ""}, {3000, 'q', 0, ""}, {3001, 'e', 0, ""}});
    verbosity = 1;
    run(EpisodeReport::backlog("IMU data congestion"), 1,
        {{0, 'a', 3, "IMU data congestion (3)"}, {1000, 'a', 4, "IMU data congestion (4) (1 time)"}});
    // -1 silences level 0; the lines of every verbosity still come.
    verbosity = -1;
    run(EpisodeReport::times("IMU data queue empty"), 0, {{0, 'a', 1, ""}});
    run(EpisodeReport::backlog("GPS data queue backup", false), EpisodeReport::everyVerbosity,
        {{0, 'a', 2, "GPS data queue backup (2)"}});
}

} // namespace
