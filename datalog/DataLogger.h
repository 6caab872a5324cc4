#pragma once
// Records one Kavelo tracker's raw inputs into one recording folder.
//
// The Sensor handlers (device read thread, video capture thread, UDP input
// thread) push records into the three unbounded queues and never wait for the
// disk. The writer thread, owned and joined here, polls the queues every
// millisecond and starts one short task per non-empty queue, so the three
// files are written in parallel and each by one task at a time. Destruction
// writes every record still queued before the files close; the owner makes
// sure no handler pushes while the logger is being destroyed.
#include <atomic>
#include <string>
#include <thread>

#include "datalog/LogRecords.h"
#include "datalog/RecordManager.h"
#include "records/ConcurrentQueue.h"

namespace DataLogger {

class DataLogger {
public:
    // Creates "imu.bin" (with its header), "img.bin" and "gps.bin" in the
    // folder and starts the writer thread. Files that cannot be created lose
    // their records silently.
    DataLogger(const std::string& folderPath, const std::string& cameraSerial,
               const std::string& imuSerial, float periodS);
    ~DataLogger();

    DataLogger(const DataLogger&) = delete;
    DataLogger& operator=(const DataLogger&) = delete;

    const std::string& folder() const { return folderPath; }

    ConcurrentQueue<ImageRecord> imageQueue{0};
    ConcurrentQueue<IMURecord> imuQueue{0};
    ConcurrentQueue<GPSRecord> gpsQueue{0};

private:
    void run();
    // Each writes and flushes records until its queue is empty.
    void drainImuQueue();
    void drainImageQueue();
    void drainGpsQueue();

    const std::string folderPath;
    RecordManager records;
    std::atomic<bool> running{true};
    std::thread writer; // started last, once the queues exist
};

} // namespace DataLogger
