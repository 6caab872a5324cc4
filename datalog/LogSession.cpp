#include "datalog/LogSession.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "console/Console.h"

namespace fs = std::filesystem;

namespace DataLogger {
namespace {

// std::localtime shares one static result; keep its users in this file apart.
std::mutex localtimeMutex;

// Creates the time folder, or a suffixed one when a recording of the same
// second already has it. folder is the path created, or the one that failed.
bool createUniqueFolder(const fs::path& base, fs::path& folder, std::error_code& ec)
{
    folder = base;
    fs::create_directories(base.parent_path(), ec);
    if (ec)
        return false;
    constexpr int maxSuffix = 1000;
    for (int n = 1; n <= maxSuffix; ++n) {
        const fs::path candidate = n == 1 ? base : fs::path(base.string() + "_" + std::to_string(n));
        folder = candidate;
        if (fs::create_directory(candidate, ec))
            return true;
        // Taken by an earlier recording: try the next name. Anything else fails.
        std::error_code ignored;
        if (!fs::exists(candidate, ignored)) {
            if (!ec)
                ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        ec.clear();
    }
    ec = std::make_error_code(std::errc::file_exists);
    return false;
}

} // namespace

std::string recordingFolderName(std::time_t time)
{
    char text[64] = {};
    std::lock_guard<std::mutex> lock(localtimeMutex);
    const std::tm* local = std::localtime(&time);
    if (!local || std::strftime(text, sizeof text, "%Y-%m-%d_%I.%M.%S%p", local) == 0)
        return "unknown-time";
    return text;
}

std::string serialFolderName(const std::string& cameraSerial)
{
    std::string name = cameraSerial;
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            c = '_';
    }
    for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at))
        name.replace(at, 2, "__");
    return name;
}

std::unique_ptr<DataLogger> createLogSession(const LogSessionRequest& request)
{
    std::error_code ec;
    fs::path workingDir = request.workingDir;
    if (workingDir.empty()) {
        workingDir = fs::current_path(ec);
        if (ec) {
            printSensorFormatted(request.sensorIndex, "Failed to create %s: %s\n", logFolderPath,
                                 ec.message().c_str());
            return nullptr;
        }
    }

    const std::time_t startTime = request.startTime != 0 ? request.startTime : std::time(nullptr);
    const fs::path base =
        workingDir / logFolderPath / serialFolderName(request.cameraSerial) / recordingFolderName(startTime);
    fs::path folder;
    if (!createUniqueFolder(base, folder, ec)) {
        printSensorFormatted(request.sensorIndex, "Failed to create %s: %s\n", folder.string().c_str(),
                             ec.message().c_str());
        return nullptr;
    }

    struct Source {
        const char* name;
        const fs::path& folder;
    };
    std::vector<Source> sources;
    if (request.deviceType == 2)
        sources.push_back({"SensorCal.xml", request.dataFolder});
    else if (request.deviceType == 1) {
        sources.push_back({"Fisheye_calib.xml", request.dataFolder});
        sources.push_back({"devicePSEs.cfg", request.dataFolder});
    }
    sources.push_back({"environmentPSEs.cfg", request.dataFolder});
    sources.push_back({"kxHub.info", workingDir});
    sources.push_back({"filter.info", workingDir});

    for (const Source& source : sources) {
        const fs::path from = source.folder / source.name;
        std::error_code missing;
        if (!fs::exists(from, missing))
            continue;
        fs::copy_file(from, folder / source.name, fs::copy_options::overwrite_existing, ec);
        if (ec)
            printSensorFormatted(request.sensorIndex, "Failed to copy %s: %s\n", source.name,
                                 ec.message().c_str());
    }

    try {
        return std::make_unique<DataLogger>(request.sensorIndex, folder.string(), request.cameraSerial,
                                            request.imuSerial, static_cast<float>(request.imuPeriodS));
    } catch (const std::system_error&) {
        // No writer thread could be started; the caller reports the failed start.
        return nullptr;
    }
}

} // namespace DataLogger
