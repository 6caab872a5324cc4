#pragma once
// Start of a recording: the recording folder under "logs", copies of the
// calibration and configuration files in force, and a new DataLogger.
// Called by Sensor::startLogSession on the device read thread while the
// tracker is stopped.
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "datalog/DataLogger.h"

namespace DataLogger {

// Relative to the working directory.
inline constexpr const char* logFolderPath = "logs";

struct LogSessionRequest {
    int sensorIndex = 0;                 // 0-based; tags the messages
    int deviceType = 2;                  // 1 Brenza, 2 Kavelo: which calibration files are copied
    std::filesystem::path dataFolder;    // the tracker's data folder (Sensor::dataFolder)
    std::filesystem::path workingDir;    // holds "logs", "kxHub.info", "filter.info"; empty: the program's (platform::workingDirectory)
    std::string cameraSerial;            // camera_sn: names the folder and goes into the header
    std::string imuSerial;               // ombrix_sn: goes into the header
    double imuPeriodS = 0.0;             // Sensor::imuPeriod
    std::time_t startTime = 0;           // names the time folder; 0: now
    // Copies taken from here rather than from their source, by name (the
    // calibration just fetched from the tracker).
    std::map<std::string, std::string> knownContents;
};

// Reads the files that exist (or takes their known contents) and returns
// the new logger for workingDir/"logs"/<serial>/<local start time>, which
// makes that folder (and those above it, up to the working directory, which
// it never makes again once removed) and writes the copies (see DataLogger).
// A folder that cannot be made yet, or a copy that cannot be written, is said
// and tried again while the recording goes on. A second recording within the same second gets the folder name
// with "_2", "_3", ... appended instead of replacing the first one's files.
// nullptr only when the logger cannot run at all (no writer thread, or no
// working directory to record in).
std::unique_ptr<DataLogger> createLogSession(const LogSessionRequest& request);

// Local time as "%Y-%m-%d_%I.%M.%S%p", for example 2019-03-14_09.05.00AM.
std::string recordingFolderName(std::time_t time);

// The camera serial as a single folder name inside "logs": '/', '\', control
// characters and ".." are replaced by '_'. An empty serial stays empty (the
// time folder then lies directly in "logs").
std::string serialFolderName(const std::string& cameraSerial);

} // namespace DataLogger
