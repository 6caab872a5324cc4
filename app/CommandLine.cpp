#include "app/CommandLine.h"

#include "app/PlaybackFrontEnd.h"
#include "console/Console.h"
#include "devices/SensorConfigurator.h"
#include "platform/WorkingDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

float replaySpeed = 1.0f;

namespace {

constexpr const char* optionTable[] = {"--version", "--replay", "--config", "-r", "-s"};

void writeLine(const std::string& text)
{
    writeConsoleText(text + "\n");
}

bool isShortOption(const std::string& name)
{
    return name.size() == 2 && name[0] == '-';
}

// strtof's reading: leading blanks skipped, the longest number taken, the
// rest ignored. Rejected: no number, out of float range, and what is no
// speed (isReplaySpeed).
bool parseSpeed(const std::string& text, float& speed)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE || !isReplaySpeed(value))
        return false;
    speed = value;
    return true;
}

// The value is appended to the working directory even when absolute, so
// only a path below the working directory can name a recording.
std::filesystem::path logPathFor(const std::string& value)
{
    std::string path = platform::workingDirectory().string();
    if (!value.empty()) {
        if (path.back() != '/' && value.front() != '/')
            path += '/';
        path += value;
    }
    return path;
}

bool isNonEmpty(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec)
        return false;
    const bool empty = std::filesystem::is_empty(path, ec);
    return !ec && !empty;
}

// The path in double quotes, '"' and '&' escaped with '&'.
std::string quotedPath(const std::string& path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

} // namespace

bool isReplaySpeed(float speed)
{
    // Also false for NaN.
    return speed > 0.0f;
}

bool parseCommandLine(int argc, const char* const argv[], int& exitCode)
{
    exitCode = 0;
    if (argc < 2)
        return false;

    std::map<std::string, std::string> options;
    for (int i = 1; i < argc;) {
        const std::string name = argv[i];
        std::string value;
        if (i + 1 < argc) {
            value = argv[i + 1];
            i += 2;
        } else {
            i += 1;
        }
        if (std::find(std::begin(optionTable), std::end(optionTable), name) == std::end(optionTable)) {
            writeLine("Invalid parameter: " + name);
            return false;
        }
        if (options.count(name)) {
            writeLine("Duplicate parameter: " + name);
            return false;
        }
        options[name] = isShortOption(name) ? value : std::string();
    }

    if (options.count("--version")) {
        writeLine("kxHub v5.06");
        writeLine("Built Dec  8 2017");
    } else if (options.count("--replay")) {
        showPlaybackMenu();
    } else if (options.count("--config")) {
        SensorConfigurator configurator;
        configurator.run();
    } else if (options.count("-r")) {
        if (const auto speed = options.find("-s"); speed != options.end()) {
            if (!parseSpeed(speed->second, replaySpeed))
                writeLine("Invalid replay speed: " + speed->second);
        }
        const std::string& folder = options["-r"];
        const std::filesystem::path logPath = logPathFor(folder);
        if (!folder.empty() && isNonEmpty(logPath)) {
            // A replay that replayed nothing is a failure a script must see.
            if (!playLogFolder(logPath))
                exitCode = 1;
        } else {
            writeLine("Invalid or empty log path: " + quotedPath(logPath.string()));
            exitCode = 1;
        }
    } else {
        writeLine("Error: '-s' switch requires '-r' first");
        exitCode = 1;
    }
    return true;
}
