#include "app/Application.h"

#include "app/CommandLine.h"
#include "app/PlaybackFrontEnd.h"
#include "app/RunLoop.h"
#include "config/ConfigStore.h"
#include "config/SettingsCheck.h"
#include "console/Console.h"
#include "devices/SensorConfigurator.h"
#include "platform/ConsoleInput.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/Sysfs.h"
#include "platform/WorkingDirectory.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>

namespace {

enum AppMode : std::uint32_t { RunTrackers = 1, PlaybackMenu = 2, ConfigurationUtility = 3 };

// Set once run mode starts its trackers: a hang-up then deletes them on the
// watcher's thread and ends the process, as closing the console window does.
// Before that, and in the other modes, a hang-up is a stop like SIGTERM: the
// main thread unwinds, and the configuration utility lets its device go.
std::atomic<bool> trackersRun{false};

int runConfiguredMode()
{
    writeConsoleText("\r--------------- kxHub v5.06 -- Dec  8 2017 ---------------\n");

    auto& config = ConfigStore::instance();
    verbosity = config.get<std::int32_t>("General.verbosity", -1);

    switch (config.get<std::uint32_t>("General.appMode", -1)) {
    case RunTrackers:
        trackersRun.store(true);
        runTrackers();
        break;
    case PlaybackMenu:
        showPlaybackMenu();
        break;
    case ConfigurationUtility: {
        SensorConfigurator configurator;
        configurator.run();
        break;
    }
    default:
        break;
    }
    return 0;
}

// Lets the console's text out at the end of the program, within a bound.
struct ConsoleWriterScope {
    ConsoleWriterScope() { startConsoleWriter(); }
    ~ConsoleWriterScope() { finishConsoleWriter(); }
};

} // namespace

int runProgram(int argc, const char* const argv[])
{
    platform::ensureStandardStreams();
    // Every later path is made from it, so that a working directory removed
    // while running makes files fail, not the program.
    platform::keepWorkingDirectory();
    // A console whose reader went away and a file-size limit are write
    // failures, not the end of the program.
    platform::ignoreShellSignals();
    // Lines of the tracking threads, the estimator and the replay share one console.
    writeWholeLinesToStandardOutput();
    // Menus and prompts wait for their answers in a way a stop can end.
    std::cin.rdbuf(&platform::consoleInput());
    // A device tree of simulated trackers instead of the kernel's.
    if (const auto root = platform::environmentValue(platform::sysfsRootVariable); root && !root->empty())
        platform::setSysfsRoot(*root);
    // Before any thread starts, which inherits it; said once the console runs.
    const bool priorityRaised = platform::raiseProcessPriority();
    // The stop signals are received on the watcher's thread, before any other
    // thread starts; the handler serves only a signal that comes after the
    // watcher ended. In run mode a hang-up stands in for closing the console
    // window: the trackers are deleted on the watcher's thread, then the
    // process ends.
    platform::installStopSignalHandler(onSignal);
    platform::SignalWatcher signalWatcher(onSignal, [] {
        if (!trackersRun.load()) {
            onSignal(SIGHUP);
            return;
        }
        stopSensors();
        finishConsoleWriter();
        platform::endProcess(0);
    });
    // After the watcher: the writer's thread must not take the signals.
    const ConsoleWriterScope console;
    if (!priorityRaised)
        printMessage("Warning: Failed to set process priority");

    try {
        auto& config = ConfigStore::instance();
        if (!config.load(platform::workingDirectory())) {
            printMessage("Error loading kxHub.info: " + config.lastMessage());
            awaitConsole();
            std::cin.get(); // end of input and a stop end the wait too
            return 1;
        }
        // Reported before the command line is looked at, since a replay
        // reads the same settings; the defaults stand for each.
        for (const std::string& mistake : checkSettingsFile(platform::workingDirectory()))
            printMessage(mistake);

        int exitCode = 0;
        if (parseCommandLine(argc, argv, exitCode))
            return exitCode;

        return runConfiguredMode();
    } catch (const std::exception& e) {
        printMessage(std::string("Error: ") + e.what());
    } catch (...) {
        printMessage("Error: unknown exception");
    }
    return 1;
}
