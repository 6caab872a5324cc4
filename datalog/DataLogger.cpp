#include "datalog/DataLogger.h"

#include <future>
#include <system_error>

#include "console/Console.h"
#include "platform/Clock.h"

namespace DataLogger {
namespace {

// A task on a thread of its own; when no thread can be had, the work runs
// here so that no record is left behind.
std::future<void> startTask(void (DataLogger::*drain)(), DataLogger* logger)
{
    try {
        return std::async(std::launch::async, drain, logger);
    } catch (const std::system_error&) {
        (logger->*drain)();
        return {};
    }
}

} // namespace

DataLogger::DataLogger(int sensorIndex, const std::string& folder, const std::string& cameraSerial,
                       const std::string& imuSerial, float periodS)
    : sensorIndex(sensorIndex), folderPath(folder), records(folder, cameraSerial, imuSerial, periodS)
{
    // A file not created, or a header not written, begins a run of failures
    // before the first record.
    for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps})
        if (records.writeFault(file)) {
            losses(file).failing = true;
            reportFault(file);
        }
    writer = std::thread(&DataLogger::run, this);
}

DataLogger::~DataLogger()
{
    running = false;
    writer.join();
    // The last cycle's tasks may have found their queues empty just before a
    // final push; the tail of the recording is written here, not dropped.
    drainImuQueue();
    drainImageQueue();
    drainGpsQueue();
    const std::uint64_t imu = recordsNotWritten(LogFile::imu), image = recordsNotWritten(LogFile::image),
                        gps = recordsNotWritten(LogFile::gps);
    if (imu + image + gps != 0)
        printSensorFormatted(sensorIndex, "Recording %s: %llu IMU, %llu image and %llu GPS records not written\n",
                             folderPath.c_str(), static_cast<unsigned long long>(imu),
                             static_cast<unsigned long long>(image), static_cast<unsigned long long>(gps));
}

std::uint64_t DataLogger::recordsNotWritten(LogFile file) const
{
    return fileLosses[static_cast<std::size_t>(file)].notWritten;
}

void DataLogger::run()
{
    while (running) {
        std::future<void> imuTask, imageTask, gpsTask;
        if (imuQueue.size() != 0)
            imuTask = startTask(&DataLogger::drainImuQueue, this);
        if (imageQueue.size() != 0)
            imageTask = startTask(&DataLogger::drainImageQueue, this);
        if (gpsQueue.size() != 0)
            gpsTask = startTask(&DataLogger::drainGpsQueue, this);
        for (std::future<void>* task : {&imuTask, &imageTask, &gpsTask})
            if (task->valid())
                task->get();
        platform::sleepMs(1);
    }
}

void DataLogger::drainImuQueue()
{
    IMURecord record;
    while (imuQueue.tryPop(record))
        noteAppend(LogFile::imu, records.appendImuRecord(record));
}

void DataLogger::drainImageQueue()
{
    ImageRecord record;
    while (imageQueue.tryPop(record))
        noteAppend(LogFile::image, records.appendImageRecord(record));
}

void DataLogger::drainGpsQueue()
{
    GPSRecord record;
    while (gpsQueue.tryPop(record))
        noteAppend(LogFile::gps, records.appendGpsRecord(record));
}

void DataLogger::noteAppend(LogFile file, bool written)
{
    Losses& loss = losses(file);
    if (written) {
        if (loss.failing)
            printSensorFormatted(sensorIndex, "Writing %s again: %llu records were not written\n",
                                 pathOf(file).c_str(), static_cast<unsigned long long>(loss.inRun));
        loss.failing = false;
        loss.inRun = 0;
        return;
    }
    ++loss.notWritten;
    ++loss.inRun;
    if (!loss.failing) {
        loss.failing = true;
        reportFault(file);
    }
}

void DataLogger::reportFault(LogFile file)
{
    const RecordManager::WriteFault* fault = records.writeFault(file);
    if (!fault)
        return;
    printSensorFormatted(sensorIndex, fault->creating ? "Failed to create %s: %s\n" : "Failed to write %s: %s\n",
                         pathOf(file).c_str(), fault->error.c_str());
}

std::string DataLogger::pathOf(LogFile file) const
{
    return folderPath + "/" + RecordManager::fileName(file);
}

} // namespace DataLogger
