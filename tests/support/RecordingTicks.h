#pragma once
// A recording folder copied with the tick of every IMU and image record
// rewritten, through the log reader and writer: for recordings whose ticks
// wrap or go back, which no generator makes. Header-only.
#include "datalog/RecordManager.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kxtest {

// Every file of `from` into `to` (created), "imu.bin" and "img.bin" with
// each record's tick replaced by newTick(tick), the rest as it is. Throws
// std::runtime_error when a log file does not read or write whole.
inline void copyRecordingWithTicks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const std::function<std::uint32_t(std::uint32_t)>& newTick)
{
    namespace fs = std::filesystem;
    using DataLogger::LogFile;
    using DataLogger::RecordManager;
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path name = entry.path().filename();
        if (name != RecordManager::fileName(LogFile::imu) && name != RecordManager::fileName(LogFile::image) &&
            name != RecordManager::fileName(LogFile::gps))
            fs::copy(entry.path(), to / name, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    }
    RecordManager in(from.string());
    // The header's texts are read with their closing zero byte, which the writer adds.
    RecordManager out(to.string(), in.headerCameraSerial.c_str(), in.headerImuSerial.c_str(), in.headerPeriod);
    const auto fail = [](const std::string& what) { throw std::runtime_error("recording copy: " + what); };
    DataLogger::IMURecord imu;
    while (in.nextImuRecord(imu)) {
        imu.tick = newTick(imu.tick);
        if (!out.appendImuRecord(imu))
            fail("an IMU record was not written");
    }
    DataLogger::ImageRecord image;
    while (in.nextImageRecord(image)) {
        image.tick = newTick(image.tick);
        if (!out.appendImageRecord(image))
            fail("an image record was not written");
    }
    DataLogger::GPSRecord gps;
    while (in.nextGpsRecord(gps))
        if (!out.appendGpsRecord(gps))
            fail("a GPS record was not written");
    for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps})
        if (in.readEnd(file) != DataLogger::ReadEnd::clean)
            fail(std::string(RecordManager::fileName(file)) + " did not read to a clean end");
}

} // namespace kxtest
