/*
 * Condenses repeated events into few console lines. The first event of a run prints at once, later
 * ones gather in a tally that add prints at most once per line period, and quiet or end closes the
 * run and prints what is left. Each of them changes the shared state under reportMutex but formats
 * and prints after releasing it, so a slow format or console does not hold up other reporters.
 */
#include "console/EpisodeReport.h"

#include "console/Console.h"

#include <algorithm>
#include <utility>

EpisodeReport::EpisodeReport(int index, Format lineFormat, int lineLevel, Clock lineClock)
    : sensorIndex(index), format(std::move(lineFormat)), level(lineLevel), clock(std::move(lineClock))
{
}

namespace {

std::string timesSuffix(std::uint64_t events)
{
    return " (" + std::to_string(events) + (events == 1 ? " time)" : " times)");
}

} // namespace

EpisodeReport::Format EpisodeReport::times(std::string text)
{
    return [text = std::move(text)](const Tally& tally) {
        // An opening line stands for one event, because closing a run leaves the tally empty, so
        // it needs no count.
        return tally.opensRun ? text : text + timesSuffix(tally.events);
    };
}

EpisodeReport::Format EpisodeReport::backlog(std::string text, bool withTimes)
{
    return [text = std::move(text), withTimes](const Tally& tally) {
        std::string line = text + " (" + std::to_string(tally.largest) + ")";
        if (withTimes && !tally.opensRun)
            line += timesSuffix(tally.events);
        return line;
    };
}

std::uint64_t EpisodeReport::now() const
{
    return clock ? clock() : getTimeMicroseconds();
}

void EpisodeReport::add(std::uint64_t value)
{
    if (verbosity < level)
        return;
    Line line;
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        // Read under the lock, so with a monotonic clock t is not behind lastLineUs and the
        // unsigned difference cannot wrap.
        const std::uint64_t t = now();
        const bool opensRun = !inRun;
        if (opensRun) {
            inRun = true;
            runSum = 0;
        }
        lastEventUs = t;
        ++held.events;
        held.largest = std::max(held.largest, value);
        held.sum += value;
        runSum += value;
        // With period P, events at 0, 0.4P and 1.1P give a line at 0 and one at 1.1P counting 2.
        if (opensRun || t - lastLineUs >= linePeriodUs) {
            lastLineUs = t;
            line = takeLine(opensRun);
        }
    }
    print(line);
}

void EpisodeReport::quiet()
{
    if (verbosity < level)
        return;
    Line line;
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        if (!inRun || now() - lastEventUs < runGapUs)
            return;
        inRun = false;
        // Nothing is held when the last event already had its line; the run then closes without
        // another.
        if (held.events != 0)
            line = takeLine(false);
    }
    print(line);
}

void EpisodeReport::end()
{
    Line line;
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        if (!inRun)
            return;
        inRun = false;
        if (held.events != 0)
            line = takeLine(false);
    }
    print(line);
}

EpisodeReport::Line EpisodeReport::takeLine(bool opensRun)
{
    // Emptying held here puts each event in one line's tally only, while runSum carries on through
    // the run.
    Line line{true, std::exchange(held, Tally{})};
    line.tally.opensRun = opensRun;
    line.tally.runSum = runSum;
    return line;
}

void EpisodeReport::print(const Line& line) const
{
    if (!line.due)
        return;
    const std::string text = format(line.tally);
    if (!text.empty())
        printSensorMessage(sensorIndex, text, level);
}
