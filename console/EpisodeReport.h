#pragma once
// A condition that can come at every sample (a queue backlog, a full queue, a
// drop) said per run of it rather than per event, so that a stall costs a few
// lines and not thousands: the first event of a run is said at once, later
// ones at most once a second with what they amount to since the last line,
// and what a run held back is said when it ends, a second after its last
// event. One per tracker and kind; thread-safe.
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

class EpisodeReport {
public:
    // What a line says. The counts cover the events since the run's last line
    // (all of them for the run's first line, which its event alone makes).
    struct Tally {
        bool opensRun = false;
        std::uint64_t events = 0;
        std::uint64_t largest = 0;  // largest value
        std::uint64_t sum = 0;      // of the values
        std::uint64_t runSum = 0;   // of the values since the run began
    };
    // The line for a tally; an empty one is not printed.
    using Format = std::function<std::string(const Tally&)>;
    using Clock = std::function<std::uint64_t()>;  // monotonic microseconds

    // Formats keeping the text at the start of each line. times: the text,
    // then " (<n> times)" after the run's first line. backlog: "<text> (<n>)"
    // with the largest value; withTimes adds " (<n> times)" after the first.
    static Format times(std::string text);
    static Format backlog(std::string text, bool withTimes = true);

    static constexpr std::uint64_t linePeriodUs = 1000000;
    // A run ends at a quiet moment this long after its last event.
    static constexpr std::uint64_t runGapUs = 1000000;

    // Lines go to the tracker's console tag at the given verbosity level; a
    // verbosity below it makes every call a no-op.
    static constexpr int everyVerbosity = std::numeric_limits<int>::min();
    EpisodeReport(int sensorIndex, Format format, int level = 0, Clock clock = {});

    // One event with its value (a backlog, a count of samples).
    void add(std::uint64_t value = 1);
    // The condition was looked for and is absent: ends the run once it has
    // been absent for runGapUs.
    void quiet();
    // Ends the run now (the stream stops).
    void end();

private:
    struct Line {
        bool due = false;
        Tally tally;
    };
    // Takes what the next line says; under reportMutex.
    Line takeLine(bool opensRun);
    void print(const Line& line) const;
    std::uint64_t now() const;

    const int sensorIndex;
    const Format format;
    const int level;
    const Clock clock;
    std::mutex reportMutex;  // guards the run below
    bool inRun = false;
    std::uint64_t lastLineUs = 0;
    std::uint64_t lastEventUs = 0;
    Tally held;  // since the last line
    std::uint64_t runSum = 0;
};
