#pragma once
// The ways kxHub is stopped while it runs on a terminal (ProcessOptions::
// terminal): Ctrl+C typed, so that the terminal sends SIGINT to its
// foreground job, and the signals a user or a service manager sends; and
// how long it took to end after the stop. Header-only.
#include <chrono>
#include <csignal>

#include "support/ProcessRunner.h"
#include "support/Sanitized.h"

namespace kxtest {

struct TerminalStop {
    const char* name;
    int signal;
    bool typed;  // the terminal's interrupt character, not a kill
};

inline constexpr TerminalStop terminalStops[] = {
    {"Ctrl+C typed", SIGINT, true},
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
};

struct StoppedRun {
    ProcessResult result;
    std::chrono::milliseconds took{0};  // from the stop to the end
};

// Stops the process and waits for its end. kxHub ends within a second; the
// bound is wide, for a loaded machine, and the run is killed after it
// (result.timedOut).
inline StoppedRun stopAndWait(RunningProcess& process, const TerminalStop& stop)
{
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    if (stop.typed)
        process.writeInput("\x03");
    else
        process.signal(stop.signal);
    StoppedRun run;
    run.result = process.wait(10s * slowdown);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return run;
}

} // namespace kxtest
