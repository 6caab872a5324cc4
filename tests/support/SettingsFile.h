#pragma once
// "kxHub.info" written and loaded for the tracker rigs that run a tracker in
// the test's own process, and the waits those rigs share.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/ConfigStore.h"
#include "pipeline/Sensor.h"
#include "support/SettingsText.h"

namespace kxtest {

// Writes "kxHub.info" into the folder from the settings and loads it.
inline void loadSettingsFile(const std::filesystem::path& folder, const std::map<std::string, std::string>& settings)
{
    std::ofstream(folder / "kxHub.info", std::ios::binary) << settingsFileText(settings);
    if (!ConfigStore::instance().load(folder))
        throw std::runtime_error(ConfigStore::instance().lastMessage());
}

// True once the tracker is in the wanted state; false after the bound.
inline bool waitForSensorState(const Sensor& sensor, int wanted, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (sensor.state.load() != wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kxtest
