#pragma once
// "kxHub.info" text from flat settings keyed "Section.Sub.key" (or
// "Section.key"), for the tracker rigs that write and load their own, and
// the waits those rigs share.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/ConfigStore.h"
#include "pipeline/Sensor.h"

namespace kxtest {

inline std::string settingsFileText(const std::map<std::string, std::string>& settings)
{
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> tree;
    for (const auto& [key, value] : settings) {
        const auto first = key.find('.');
        const auto second = key.find('.', first + 1);
        if (second == std::string::npos)
            tree[key.substr(0, first)][""][key.substr(first + 1)] = value;
        else
            tree[key.substr(0, first)][key.substr(first + 1, second - first - 1)][key.substr(second + 1)] = value;
    }
    std::string text = "Version 2.08\n";
    for (const auto& [section, groups] : tree) {
        text += section + "\n{\n";
        for (const auto& [group, values] : groups) {
            if (!group.empty())
                text += "  " + group + "\n  {\n";
            for (const auto& [name, value] : values)
                text += "    " + name + " " + value + "\n";
            if (!group.empty())
                text += "  }\n";
        }
        text += "}\n";
    }
    return text;
}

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
