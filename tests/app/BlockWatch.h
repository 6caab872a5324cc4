#pragma once
// Whether a watcher of the shared-memory block caught enough of a window of
// images to judge them. The block keeps only the newest image, so a watcher
// catches those that stay there until it looks again: one kept from looking
// (a busy machine) misses many, while one that looked often and still
// caught few saw a product that did not write them. A window caught short is
// skipped, not failed, only where a measured gap in the looks explains it.
// Header-only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kxtest {

// One look at the block: milliseconds since the watch began, and the tick of
// the image found (none before the run's first image).
struct BlockLook {
    double atMs = 0.0;
    std::optional<std::uint32_t> tick;
};

// Every look of a watch, and when the watch ended (the run had ended).
struct BlockWatch {
    std::vector<BlockLook> looks;
    double endMs = 0.0;
};

// A healthy replay writes one image per frame, and a frame is neither due
// sooner than 6 ms after the one before at the fast replays' pace (20 frames
// a second, 8 times over) nor turned sooner than the image threads allow
// when the replay catches up: each image stays in the block for that long. A
// watcher that looks at least this often (twice its own pace, a 10 ms sleep
// and a copy) then finds one image in four or better, some 8 of a window of
// 35.
constexpr double denseLookMs = 25.0;

enum class WindowVerdict { judge, skip, fail };

struct WindowJudgement {
    WindowVerdict verdict = WindowVerdict::fail;
    std::size_t caught = 0;     // distinct ticks of the window seen
    double spanMs = 0.0;        // from the last look before the window to the first after it
    std::size_t looksIn = 0;    // looks within that span, each at an image of the window
    double longestGapMs = 0.0;  // between looks across the span
    std::string reason;         // the rule that decided, with the figures
};

// The window is the ticks first to last. Its images were written, if at all,
// after the last look that found an earlier one (or none: the watch's start)
// and before the first look that found a later one (or the watch's end).
// Judged with `needed` of them caught; otherwise skipped when the watcher
// went longer than denseLookMs without a look across that span, and failed
// when it never did.
inline WindowJudgement judgeWindow(const BlockWatch& watch, std::uint32_t first, std::uint32_t last,
                                   std::size_t needed)
{
    WindowJudgement j;
    std::set<std::uint32_t> seen;
    for (const BlockLook& look : watch.looks)
        if (look.tick && *look.tick >= first && *look.tick <= last)
            seen.insert(*look.tick);
    j.caught = seen.size();

    std::size_t after = 0;
    while (after < watch.looks.size() && !(watch.looks[after].tick && *watch.looks[after].tick > last))
        ++after;
    std::size_t before = after;  // one past the last look before the window
    while (before > 0 && watch.looks[before - 1].tick && *watch.looks[before - 1].tick >= first)
        --before;
    double at = before > 0 ? watch.looks[before - 1].atMs : 0.0;
    const double from = at;
    for (std::size_t i = before; i < after; ++i) {
        j.longestGapMs = std::max(j.longestGapMs, watch.looks[i].atMs - at);
        at = watch.looks[i].atMs;
    }
    const double to = after < watch.looks.size() ? watch.looks[after].atMs : watch.endMs;
    j.longestGapMs = std::max(j.longestGapMs, to - at);
    j.spanMs = to - from;
    j.looksIn = after - before;

    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "%zu of the %u images of ticks %u to %u caught, in %zu looks over %.0f ms, the longest gap %.0f ms",
                  j.caught, last - first + 1, first, last, j.looksIn, j.spanMs, j.longestGapMs);
    if (j.caught >= needed) {
        j.verdict = WindowVerdict::judge;
        j.reason = figures;
    } else if (j.longestGapMs > denseLookMs) {
        j.verdict = WindowVerdict::skip;
        j.reason = std::string("the watcher was kept from the block: ") + figures;
    } else {
        j.verdict = WindowVerdict::fail;
        j.reason = std::string("the watcher looked at least every ") + std::to_string(int(denseLookMs)) +
                   " ms, yet the images were not there: " + figures;
    }
    return j;
}

} // namespace kxtest
