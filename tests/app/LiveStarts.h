#pragma once
// How a live run is judged from what its starts came to. A live run plugs
// the tracker in anew after each start that lost samples: a machine too busy
// for a live tracker's pace loses them, as the program is built to (a full
// IMU queue is flushed, and said), and the core restarts in motion, where
// the replays' limits do not hold. A run that could not judge enough is
// skipped, not failed, only where a measured loss explains it. Header-only.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kxtest {

// What one start of the tracker came to.
struct LiveStart {
    std::size_t lostSamples = 0;  // at the gap in the stream's ticks that ended it; 0: none
    bool lossSaid = false;        // by a drop line of the program
    bool tracked = false;         // reached tracking: core state 3, or the estimator's anchoring
    bool ranOut = false;          // ended at its deadline rather than by a loss or having judged enough
    // From reaching tracking to its deadline, seconds: the time the earlier
    // starts left it to be judged in.
    double trackingLeftS = 0.0;
    bool judgedEnough = false;    // with it the run had judged enough
};

enum class LiveVerdict { judge, skip, fail };

struct LiveJudgement {
    LiveVerdict verdict = LiveVerdict::fail;
    std::string reason;  // the rule that decided, and the starts
};

inline std::string secondsText(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

inline std::string describeStart(const LiveStart& s)
{
    std::string text = s.lostSamples > 0 ? std::to_string(s.lostSamples) + " samples lost" +
                                               (s.lossSaid ? ", said" : " without a drop line")
                                         : std::string("nothing lost");
    text += s.tracked ? ", tracked" : ", never tracked";
    if (s.judgedEnough)
        text += ", judged enough";
    else if (s.ranOut)
        text += s.tracked ? ", ran out of time " + secondsText(s.trackingLeftS) + " after it tracked"
                          : ", ran out of time";
    return text;
}

inline std::string describeStarts(const std::vector<LiveStart>& starts)
{
    std::string text;
    for (std::size_t i = 0; i < starts.size(); ++i)
        text += (i == 0 ? "start " : "; start ") + std::to_string(i) + ": " + describeStart(starts[i]);
    return text;
}

// Judged when enough was; skipped only when every start that ended before
// its deadline lost samples, each loss said, and at least one start did;
// failed otherwise. A start that lost nothing and never tracked fails the
// run whatever the others did: nothing but the tracker kept it from
// tracking. So does one that tracked and then ran out of time with at least
// judgingS left once it tracked (what judging takes from there): only too
// little time excuses it, not the losses of the starts before.
inline LiveJudgement judgeStarts(const std::vector<LiveStart>& starts, double judgingS)
{
    const std::string said = describeStarts(starts);
    const auto any = [&](auto&& holds) {
        for (const LiveStart& s : starts)
            if (holds(s))
                return true;
        return false;
    };
    if (starts.empty())
        return {LiveVerdict::fail, "no start"};
    if (any([](const LiveStart& s) { return s.lostSamples > 0 && !s.lossSaid; }))
        return {LiveVerdict::fail, "samples lost without a word: " + said};
    if (any([](const LiveStart& s) { return s.lostSamples == 0 && !s.tracked; }))
        return {LiveVerdict::fail, "a start lost nothing and never tracked: " + said};
    if (any([](const LiveStart& s) { return s.judgedEnough; }))
        return {LiveVerdict::judge, said};
    if (any([](const LiveStart& s) { return s.lostSamples == 0 && !s.ranOut; }))
        return {LiveVerdict::fail, "a start ended early without a loss: " + said};
    if (any([&](const LiveStart& s) {
            return s.lostSamples == 0 && s.tracked && s.ranOut && s.trackingLeftS >= judgingS;
        }))
        return {LiveVerdict::fail, "a start tracked, then ran out of time though it had " +
                                       secondsText(judgingS) + " or more to be judged: " + said};
    if (!any([](const LiveStart& s) { return s.lostSamples > 0; }))
        return {LiveVerdict::fail, "nothing lost, yet not enough judged: " + said};
    return {LiveVerdict::skip, "samples lost in every start that ended before its deadline: " + said};
}

} // namespace kxtest
