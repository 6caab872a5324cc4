#pragma once
// Records one Kavelo tracker's raw inputs into one recording folder.
//
// The Sensor handlers (device read thread, video capture thread, UDP input
// thread) push records and never wait for the disk. The writer thread, owned
// and joined here, polls the queues every millisecond and gives each file
// whose queue holds records a task of its own, unless that file's last task
// is still at work: each file is written by one task at a time, and no file
// waits for another, so a disk that cannot keep up with the images never
// holds up "imu.bin" or "gps.bin".
//
// The records waiting for the disk take a bounded room (64 MiB): an image
// record that finds it taken is dropped and counted, and the first such
// drop is said ("<path>/img.bin cannot keep up with the images: dropping
// image records"), so memory stays flat however long a slow disk records.
// IMU and GPS records, which are small, keep a share of the room that
// images never take; only a disk that takes nothing for minutes fills it.
//
// Destruction writes the IMU and GPS records still queued, gives the image
// backlog a few seconds and drops and counts the rest, so a stop is short
// whatever the disk's speed; the owner makes sure no handler pushes while
// the logger is being destroyed.
//
// A record that cannot be written (a full disk, a file that cannot be
// created) is counted and dropped, never kept: the queues drain at the pace
// they fill whatever the disk does, and each file ends on a whole record.
// Each file's run of failures is told on the console once, tagged with the
// tracker, when it begins ("Failed to create <path>: <error>", "Failed to
// write <path>: <error>") and when writing goes on again ("Writing <path>
// again: <n> records were not written"); at the end, when any record was
// lost, one line gives the counts of each kind.
//
// The recording starts whole or as a gap, never cut: a folder that cannot be
// made yet is tried again on the writer thread at least once a second while
// its records are counted and dropped; once it is there, the copies of the
// files in force (read when the recording started) are written, each whole
// under its name or not at all, then the log files follow. A copy that fails
// is said once ("Failed to copy <path>: <error>", the path of the copy, or of
// its source when that could not be read) and tried again at the retry
// interval until it is written; one still missing at the end is named then.
//
// What a power cut can cost: each copy is flushed to the disk before it is
// renamed into place, and the folder after the renames, so a copy is whole
// or absent then too; each file's task flushes its file to the disk about
// twice a second (never the handlers' threads), however far behind another
// file is, so at most about the last second of records is lost, and each
// file still ends on a whole record or is cut in its last one, which a
// replay treats as its end.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datalog/LogRecords.h"
#include "datalog/RecordManager.h"
#include "records/ConcurrentQueue.h"

namespace DataLogger {

// A file copied into the recording folder under its own name, as it was
// when the recording started.
struct RecordingCopy {
    std::string name;
    std::string sourcePath; // where it was read from, for a read error's line
    std::string contents;
    std::string readError; // not empty: the source could not be read, and there is nothing to write
};

struct RecordingStart {
    int sensorIndex = 0;    // 0-based; tags the messages
    std::string folderPath; // made here, with the folders above it
    bool uniqueFolder = false; // a folder that exists already is not used: "_2", "_3", ... is appended
    std::vector<RecordingCopy> copies; // written in this order, before the log files
    std::string rootFolder; // not empty: folders are made below it only, and it must be there (the working directory)
    std::string cameraSerial;
    std::string imuSerial;
    float periodS = 0.0f;
    // Room for the records waiting for the disk (smaller in tests).
    std::uint64_t backlogLimitBytes = 64ull << 20;
};

class DataLogger {
public:
    // Makes the folder (or says why not; it is tried again), writes the
    // copies, creates "imu.bin" (with its header), "img.bin" and "gps.bin"
    // and starts the writer thread. Throws std::system_error when no thread
    // can be started.
    explicit DataLogger(RecordingStart start);
    // A folder without copies; one that exists already is used as it is.
    DataLogger(int sensorIndex, const std::string& folderPath, const std::string& cameraSerial,
               const std::string& imuSerial, float periodS);
    // Writes what is still queued, closes the files and, when records were
    // lost or copies are missing, prints "Recording <folder>: <a> IMU, <b>
    // image and <c> GPS records not written", "Recording <folder>: <names>
    // not copied" or both in one line.
    ~DataLogger();

    DataLogger(const DataLogger&) = delete;
    DataLogger& operator=(const DataLogger&) = delete;

    // The recording folder (any thread); its name may gain a suffix when it
    // is made late and a recording of the same second took it meanwhile.
    std::string folder() const;

    // Records of the file not written so far (any thread).
    std::uint64_t recordsNotWritten(LogFile file) const;

    // The handlers' entry points; they never wait for the disk. A record
    // that finds no room is dropped and counted (see the class comment).
    void push(IMURecord record);
    void push(ImageRecord record);
    void push(GPSRecord record);

    // Bytes of the records waiting for the disk, now and at most so far, and
    // the records of a file waiting (any thread).
    std::uint64_t backlogBytes() const { return backlog.load(); }
    std::uint64_t largestBacklogBytes() const { return largestBacklog.load(); }
    std::size_t queuedRecords(LogFile file) const;

    // At a stop, the image records still waiting get this long to be written.
    static constexpr std::uint64_t finalImageWritingUs = 3'000'000;

private:
    // One file's losses; touched by the file's task only, but for notWritten.
    struct Losses {
        std::atomic<std::uint64_t> notWritten{0};
        std::uint64_t inRun = 0; // of the current run of failures
        bool failing = false;
    };

    struct PendingCopy {
        RecordingCopy copy;
        bool written = false;
        bool failureSaid = false;
    };

    void run();
    // A file's task: writes the records of its queue until it is empty and
    // puts them on the disk when the file's flush is due, or with last, at
    // once.
    void serveFile(LogFile file, bool last);
    void flushFile(LogFile file);
    bool flushDue(LogFile file, std::uint64_t atUs) const;
    void flushIfDue(LogFile file);
    // Writer thread between cycles (or before it starts, or after it ends):
    // the folder, the copies and the log files, each tried again when due.
    void prepare(bool now);
    bool makeFolder();
    void writeCopies();
    // The recording folder's entries on the disk, its log files' names
    // among them; tried again with each flush until it succeeds.
    void syncFolderEntries();
    // Not written yet; pending: those that can still be (their file was read).
    bool copiesMissing() const;
    bool copiesPending() const;
    // Writes records until the queue is empty; past the stop's deadline,
    // image records are dropped and counted instead.
    template <typename Record, typename Append>
    void drainQueue(ConcurrentQueue<Record>& queue, LogFile file, Append append);
    void drainQueue(LogFile file);
    // Takes room for a record from the backlog, within limit; false when
    // there is none.
    bool reserve(std::uint64_t bytes, std::uint64_t limit);
    // A record pushed without room: counted, and the file's first said.
    void dropForRoom(LogFile file);
    // Counts a record and tells the start or end of a run of failures.
    void noteAppend(LogFile file, bool written);
    void reportFault(LogFile file);
    Losses& losses(LogFile file) { return fileLosses[static_cast<std::size_t>(file)]; }
    std::string pathOf(LogFile file) const;

    const int sensorIndex;
    const bool uniqueFolder;
    const std::string rootFolder;
    const std::string cameraSerial;
    const std::string imuSerial;
    const float periodS;
    mutable std::mutex folderMutex; // guards folderPath, which the writer may change once when it makes the folder late
    std::string folderPath;
    std::atomic<bool> madeFolder{false};
    bool folderFailureSaid = false;
    std::vector<PendingCopy> copies;
    // The log files, once the folder is there. Set between the writer's
    // cycles only, so that the drain tasks see it without a lock.
    std::optional<RecordManager> records;
    std::uint64_t nextFolderTryUs = 0;
    std::uint64_t nextCopyTryUs = 0;
    std::uint64_t nextFolderSyncUs = 0;
    // By LogFile; each written by its file's task, read by the writer
    // between that file's tasks.
    std::array<std::uint64_t, 3> nextFlushUs{};
    bool folderEntriesSynced = false; // writer thread, between cycles
    std::array<Losses, 3> fileLosses; // by LogFile
    std::array<bool, 3> flushFailureSaid{}; // by LogFile; each touched by its file's task only
    std::array<std::atomic<bool>, 3> noRoomSaid{}; // by LogFile; by the pushing threads
    const std::uint64_t backlogLimit;
    const std::uint64_t imageBacklogLimit; // the rest is kept for IMU and GPS records
    std::atomic<std::uint64_t> backlog{0};
    std::atomic<std::uint64_t> largestBacklog{0};
    // Program time after which image records are no longer written: set by
    // the destructor, so that a stop does not wait for a slow disk.
    std::atomic<std::uint64_t> imageWritingEndsUs{UINT64_MAX};
    ConcurrentQueue<ImageRecord> imageQueue{0};
    ConcurrentQueue<IMURecord> imuQueue{0};
    ConcurrentQueue<GPSRecord> gpsQueue{0};
    std::atomic<bool> running{true};
    std::thread writer; // started last, once the queues exist
};

} // namespace DataLogger
