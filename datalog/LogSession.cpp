/*
 * Turns a request into a complete description of a recording and hands it to a new DataLogger. The
 * folder path is built from the working directory, a cleaned camera serial and the local start
 * time. The configuration files are then read into memory as named copies, so the logger needs no
 * source file later. Nothing is created on disk here.
 */
#include "datalog/LogSession.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "console/Console.h"
#include "platform/WholeFile.h"
#include "platform/WorkingDirectory.h"

namespace fs = std::filesystem;

namespace DataLogger {
namespace {

// std::localtime shares one static result; keep its users in this file apart.
std::mutex localtimeMutex;

} // namespace

std::string recordingFolderName(std::time_t time)
{
    // The lock is held until strftime is done, since local points into the shared result. The hour
    // is on a 12-hour clock, so %p is what keeps 21:05:00 (09.05.00PM) apart from 09:05:00
    // (09.05.00AM).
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
        // As a signed char, a byte from 0x80 up would be negative and count as a control
        // character; unsigned, the bytes of UTF-8 letters are kept.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            c = '_';
    }
    // Runs after the separators are replaced: "A/../B" is "A_.._B" by now and ends as "A____B".
    for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at))
        name.replace(at, 2, "__");
    return name;
}

std::unique_ptr<DataLogger> createLogSession(const LogSessionRequest& request)
{
    fs::path workingDir = request.workingDir;
    if (workingDir.empty()) {
        workingDir = platform::workingDirectory();
        if (workingDir.empty()) {
            printSensorFormatted(request.sensorIndex, "Failed to create %s: %s\n", logFolderPath,
                                 platform::workingDirectoryError().c_str());
            return nullptr;
        }
    }

    const std::time_t startTime = request.startTime != 0 ? request.startTime : std::time(nullptr);
    RecordingStart start;
    start.sensorIndex = request.sensorIndex;
    start.folderPath =
        (workingDir / logFolderPath / serialFolderName(request.cameraSerial) / recordingFolderName(startTime)).string();
    start.uniqueFolder = true;
    start.rootFolder = workingDir.string();
    start.cameraSerial = request.cameraSerial;
    start.imuSerial = request.imuSerial;
    start.periodS = static_cast<float>(request.imuPeriodS);

    struct Source {
        const char* name;
        const fs::path& folder;
    };
    // Source holds references, so both folders must outlive this list. A device type other than 1
    // or 2 adds no calibration file, only the three common ones.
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

    // Read now, so that each copy holds the file in force when the recording
    // started, however late the folder can take it.
    for (const Source& source : sources) {
        const fs::path from = source.folder / source.name;
        RecordingCopy copy;
        copy.name = source.name;
        copy.sourcePath = from.string();
        // What the tracker was just given, whether or not its data folder
        // could keep it.
        if (const auto given = request.knownContents.find(source.name); given != request.knownContents.end()) {
            copy.contents = given->second;
            start.copies.push_back(std::move(copy));
            continue;
        }
        std::error_code missing;
        if (!fs::exists(from, missing))
            continue;
        // A file that exists but can't be read is still listed, with a non-empty readError to tell
        // it from an empty file.
        if (!platform::readWholeFile(from.string(), copy.contents, copy.readError) && copy.readError.empty())
            copy.readError = "cannot be read";
        start.copies.push_back(std::move(copy));
    }

    try {
        return std::make_unique<DataLogger>(std::move(start));
    } catch (const std::system_error&) {
        // No writer thread could be started; the caller reports the failed start.
        return nullptr;
    }
}

} // namespace DataLogger
