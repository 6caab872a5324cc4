#pragma once
// Waiting for kxHub's tracker on a simulator to stream. A start that fails
// ("Error starting ...") leaves the tracker connected but stopped, as the
// program is built to; a device stand-in on a starved machine can answer a
// start's register read late, and a user then plugs the tracker in anew: so
// do the tests, a few times, every failed start printed. Header-only.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/ProcessRunner.h"

namespace kxtest {

// True once hub has said "Streaming on" more than streamsBefore times. Each
// start gets perStart; after a start that failed, replug() plugs the tracker
// in anew (false: it could not), at most three times. False when a start
// neither streamed nor failed in its time, the program ended, or the
// replugs ran out.
inline bool awaitStreaming(RunningProcess& hub, std::size_t streamsBefore, std::chrono::milliseconds perStart,
                           const std::function<bool()>& replug)
{
    using namespace std::chrono_literals;
    for (int replugs = 0;; ++replugs) {
        const std::size_t failedBefore = hub.countLines("Error starting");
        const auto deadline = std::chrono::steady_clock::now() + perStart;
        while (std::chrono::steady_clock::now() < deadline && hub.countLines("Streaming on") <= streamsBefore &&
               hub.countLines("Error starting") == failedBefore && !hub.finished())
            std::this_thread::sleep_for(20ms);
        if (hub.countLines("Streaming on") > streamsBefore)
            return true;
        if (hub.countLines("Error starting") == failedBefore || replugs == 3)
            return false;
        std::printf("start failed, plugged in anew\n");
        if (!replug())
            return false;
    }
}

// kxHub's environment for a simulator started with "--root <simRoot>": its
// device tree and its camera's socket.
inline ProcessOptions simulatorHubOptions(const std::filesystem::path& simRoot)
{
    ProcessOptions options;
    options.environment = {{"KX_SYSFS_ROOT", (simRoot / "sysfs").string()},
                           {"KX_CAMERA_SIM", (simRoot / "camera.sock").string()}};
    return options;
}

} // namespace kxtest
