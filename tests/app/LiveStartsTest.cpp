// The judging of a live run from what its starts came to (LiveStarts.h), on
// recorded outcomes: the live runs themselves cannot choose which starts a
// machine lets lose samples.
#include "app/LiveStarts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using kxtest::LiveStart;
using kxtest::LiveVerdict;

struct StartsCase {
    const char* name;
    std::vector<LiveStart> starts;
    LiveVerdict verdict;
};

void PrintTo(const StartsCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr LiveStart lostSaid{.lostSamples = 40, .lossSaid = true, .tracked = true};
constexpr LiveStart lostBeforeTracking{.lostSamples = 40, .lossSaid = true};
constexpr LiveStart trackedAndJudged{.tracked = true, .judgedEnough = true};
// What judging takes once a start tracks.
constexpr double judgingS = 10.0;

class LiveStarts : public testing::TestWithParam<StartsCase> {};

TEST_P(LiveStarts, JudgeSkipOrFail)
{
    const auto& c = GetParam();
    const auto judgement = kxtest::judgeStarts(c.starts, judgingS);
    EXPECT_EQ(judgement.verdict, c.verdict) << judgement.reason;
}

const StartsCase startsCases[] = {
    {"TrackedAndJudged", {trackedAndJudged}, LiveVerdict::judge},
    {"JudgedAfterLosses", {lostSaid, lostBeforeTracking, trackedAndJudged}, LiveVerdict::judge},
    // The core held out of tracking on a machine that kept pace.
    {"NeverTrackedWithoutLoss", {{.ranOut = true}}, LiveVerdict::fail},
    {"NeverTrackedWithoutLossAfterLosses", {lostSaid, lostBeforeTracking, {.ranOut = true}}, LiveVerdict::fail},
    {"NeverTrackedWithoutLossBeforeAJudgedStart", {{.ranOut = true}, trackedAndJudged}, LiveVerdict::fail},
    // Running out of time is no loss: tracking that stalled fails.
    {"TrackedButRanOutWithoutLoss", {{.tracked = true, .ranOut = true}}, LiveVerdict::fail},
    {"EndedEarlyWithoutLoss", {lostSaid, {.tracked = true}}, LiveVerdict::fail},
    {"LossNotSaid", {lostSaid, {.lostSamples = 3, .tracked = true}}, LiveVerdict::fail},
    {"LossNotSaidThoughJudged", {{.lostSamples = 3, .tracked = true}, trackedAndJudged}, LiveVerdict::fail},
    {"NoStart", {}, LiveVerdict::fail},
    {"EveryStartLostSamples", {lostSaid, lostBeforeTracking, lostSaid}, LiveVerdict::skip},
    {"LostSamplesBeforeEverTracking", {lostBeforeTracking}, LiveVerdict::skip},
    // The last start, cut by the deadline after it tracked, is not held
    // against the losses before it when they left it too little time to be
    // judged; with the time judging takes, it stalled, and that fails.
    {"LossesThenTrackedUntilTheDeadlineTooSoonToJudge",
     {lostSaid, {.tracked = true, .ranOut = true, .trackingLeftS = judgingS - 0.1}},
     LiveVerdict::skip},
    {"LossesThenTrackedUntilTheDeadlineWithTimeToJudge",
     {lostSaid, {.tracked = true, .ranOut = true, .trackingLeftS = judgingS}},
     LiveVerdict::fail},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, LiveStarts, testing::ValuesIn(startsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A skip says each start's loss, for a reader of the run to weigh.
TEST(LiveStartsSkip, StatesEveryStartAndItsLoss)
{
    const auto judgement = kxtest::judgeStarts({{.lostSamples = 512, .lossSaid = true},
                                                {.lostSamples = 7, .lossSaid = true, .tracked = true}},
                                               judgingS);
    ASSERT_EQ(judgement.verdict, LiveVerdict::skip);
    EXPECT_THAT(judgement.reason, testing::HasSubstr("start 0: 512 samples lost, said, never tracked"));
    EXPECT_THAT(judgement.reason, testing::HasSubstr("start 1: 7 samples lost, said, tracked"));
}

// A stall after losses says how long the start had once it tracked, and
// what judging takes.
TEST(LiveStartsStall, StatesTheTimeItHad)
{
    const auto judgement =
        kxtest::judgeStarts({lostSaid, {.tracked = true, .ranOut = true, .trackingLeftS = 95.0}}, judgingS);
    ASSERT_EQ(judgement.verdict, LiveVerdict::fail);
    EXPECT_THAT(judgement.reason, testing::HasSubstr("though it had 10.0 s or more to be judged"));
    EXPECT_THAT(judgement.reason,
                testing::HasSubstr("start 1: nothing lost, tracked, ran out of time 95.0 s after it tracked"));
}

} // namespace
