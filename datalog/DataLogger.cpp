#include "datalog/DataLogger.h"

#include <future>
#include <system_error>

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

DataLogger::DataLogger(const std::string& folder, const std::string& cameraSerial,
                       const std::string& imuSerial, float periodS)
    : folderPath(folder), records(folder, cameraSerial, imuSerial, periodS)
{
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
        records.appendImuRecord(record);
}

void DataLogger::drainImageQueue()
{
    ImageRecord record;
    while (imageQueue.tryPop(record))
        records.appendImageRecord(record);
}

void DataLogger::drainGpsQueue()
{
    GPSRecord record;
    while (gpsQueue.tryPop(record))
        records.appendGpsRecord(record);
}

} // namespace DataLogger
