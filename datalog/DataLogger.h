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
//
// A record that cannot be written (a full disk, a file that cannot be
// created) is counted and dropped, never kept: the queues drain at the pace
// they fill whatever the disk does, and each file ends on a whole record.
// Each file's run of failures is told on the console once, tagged with the
// tracker, when it begins ("Failed to create <path>: <error>", "Failed to
// write <path>: <error>") and when writing goes on again ("Writing <path>
// again: <n> records were not written"); at the end, when any record was
// lost, one line gives the counts of each kind.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "datalog/LogRecords.h"
#include "datalog/RecordManager.h"
#include "records/ConcurrentQueue.h"

namespace DataLogger {

class DataLogger {
public:
    // Creates "imu.bin" (with its header), "img.bin" and "gps.bin" in the
    // folder and starts the writer thread. sensorIndex (0-based) tags the
    // messages.
    DataLogger(int sensorIndex, const std::string& folderPath, const std::string& cameraSerial,
               const std::string& imuSerial, float periodS);
    // Writes what is still queued, closes the files and, when records were
    // lost, prints "Recording <folder>: <a> IMU, <b> image and <c> GPS
    // records not written".
    ~DataLogger();

    DataLogger(const DataLogger&) = delete;
    DataLogger& operator=(const DataLogger&) = delete;

    const std::string& folder() const { return folderPath; }

    // Records of the file not written so far (any thread).
    std::uint64_t recordsNotWritten(LogFile file) const;

    ConcurrentQueue<ImageRecord> imageQueue{0};
    ConcurrentQueue<IMURecord> imuQueue{0};
    ConcurrentQueue<GPSRecord> gpsQueue{0};

private:
    // One file's losses; touched by the file's task only, but for notWritten.
    struct Losses {
        std::atomic<std::uint64_t> notWritten{0};
        std::uint64_t inRun = 0; // of the current run of failures
        bool failing = false;
    };

    void run();
    // Each writes records until its queue is empty.
    void drainImuQueue();
    void drainImageQueue();
    void drainGpsQueue();
    // Counts a record and tells the start or end of a run of failures.
    void noteAppend(LogFile file, bool written);
    void reportFault(LogFile file);
    Losses& losses(LogFile file) { return fileLosses[static_cast<std::size_t>(file)]; }
    std::string pathOf(LogFile file) const;

    const int sensorIndex;
    const std::string folderPath;
    RecordManager records;
    std::array<Losses, 3> fileLosses; // by LogFile
    std::atomic<bool> running{true};
    std::thread writer; // started last, once the queues exist
};

} // namespace DataLogger
