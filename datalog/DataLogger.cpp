#include "datalog/DataLogger.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>

#include "console/Console.h"
#include "platform/Clock.h"
#include "platform/FileSync.h"
#include "platform/WholeFile.h"

namespace fs = std::filesystem;

namespace DataLogger {
namespace {

// How often a folder that could not be made, and copies that could not be
// written, are tried again.
constexpr std::uint64_t retryIntervalUs = 200'000;
// How often the log files are put on the disk: what a power cut may cost,
// with room for a slow flush within a second.
constexpr std::uint64_t flushIntervalUs = 500'000;
// The folders above the recording folder that its creation may have made
// ("logs", the serial's folder): their entries are flushed too.
constexpr int foldersMadeAbove = 2;
// Of the backlog's room, the share that image records never take: IMU and
// GPS records (a few kB a second) keep theirs when the images fill the rest.
constexpr std::uint64_t smallRecordsShare = 64;

constexpr std::array<LogFile, 3> logFiles{LogFile::imu, LogFile::image, LogFile::gps};

constexpr std::size_t slot(LogFile file)
{
    return static_cast<std::size_t>(file);
}

// What a record takes while it waits: its bytes in the file.
std::uint64_t recordBytes(const IMURecord& record)
{
    return imuRecordFixedBytes + record.payload.size();
}

std::uint64_t recordBytes(const ImageRecord& record)
{
    return imageRecordFixedBytes + record.pixels.size();
}

std::uint64_t recordBytes(const GPSRecord&)
{
    return gpsRecordBytes;
}

std::uint64_t nowUs()
{
    return platform::countToMicroseconds(platform::monotonicCount(), platform::monotonicFrequency());
}

// A task on a thread of its own; when no thread can be had, the work runs
// here so that no record is left behind.
template <typename Work>
std::future<void> startTask(Work work)
{
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        work();
        return {};
    }
}

// Makes the folders below root down to folder, one level at a time: root
// itself is never made (a working directory removed is not made again, and
// what is to be made in it fails: "No such file or directory"). Without a
// root, or for a folder not below it, every missing folder above is made.
bool createBelow(const fs::path& root, const fs::path& folder, std::error_code& ec)
{
    const fs::path relative = folder.lexically_relative(root);
    if (root.empty() || relative.empty() || *relative.begin() == "..") {
        fs::create_directories(folder, ec);
        return !ec;
    }
    fs::path at = root;
    for (const fs::path& part : relative) {
        at /= part;
        // A name that is there but no folder fails at the level below it,
        // with the system's reason ("Not a directory").
        if (!fs::create_directory(at, ec) && ec && ec != std::errc::file_exists)
            return false;
        ec.clear();
    }
    return true;
}

// Makes the folder and those above it up to root. With unique, a folder that
// exists already is not taken: "_2", "_3", ... is appended to the name
// instead, so that two recordings of one second keep their own files. folder
// is the path made, or the one that failed.
bool createFolder(const fs::path& root, const fs::path& base, bool unique, fs::path& folder, std::error_code& ec)
{
    folder = base;
    if (!unique)
        return createBelow(root, base, ec);
    if (!createBelow(root, base.parent_path(), ec))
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
    folder = base;
    ec = std::make_error_code(std::errc::file_exists);
    return false;
}

} // namespace

DataLogger::DataLogger(RecordingStart start)
    : sensorIndex(start.sensorIndex), uniqueFolder(start.uniqueFolder), rootFolder(std::move(start.rootFolder)),
      cameraSerial(std::move(start.cameraSerial)),
      imuSerial(std::move(start.imuSerial)), periodS(start.periodS), folderPath(std::move(start.folderPath)),
      backlogLimit(start.backlogLimitBytes),
      imageBacklogLimit(start.backlogLimitBytes - start.backlogLimitBytes / smallRecordsShare)
{
    for (RecordingCopy& copy : start.copies)
        copies.push_back({std::move(copy)});
    prepare(true);
    writer = std::thread(&DataLogger::run, this);
}

DataLogger::DataLogger(int sensorIndex, const std::string& folder, const std::string& cameraSerial,
                       const std::string& imuSerial, float periodS)
    : DataLogger(RecordingStart{sensorIndex, folder, false, {}, {}, cameraSerial, imuSerial, periodS})
{
}

DataLogger::~DataLogger()
{
    // The images a slow disk has not taken yet get a few seconds; the IMU
    // and GPS records are all written.
    imageWritingEndsUs = nowUs() + finalImageWritingUs;
    running = false;
    writer.join();
    // A last chance for copies still missing, before they are named below.
    if (madeFolder && copiesPending())
        prepare(true);
    // The last tasks may have found their queues empty just before a final
    // push; the tail of the recording is written here, not dropped, and the
    // whole recording is put on the disk before the files close, the small
    // files first.
    for (const LogFile file : {LogFile::imu, LogFile::gps, LogFile::image})
        serveFile(file, true);
    if (records)
        syncFolderEntries();
    const std::uint64_t imu = recordsNotWritten(LogFile::imu), image = recordsNotWritten(LogFile::image),
                        gps = recordsNotWritten(LogFile::gps);
    std::vector<std::string> missingNames;
    for (const PendingCopy& pending : copies)
        if (!pending.written)
            missingNames.push_back(pending.copy.name);
    std::string missing;
    for (std::size_t i = 0; i < missingNames.size(); ++i) {
        if (i != 0)
            missing += i + 1 == missingNames.size() ? " and " : ", ";
        missing += missingNames[i];
    }
    const std::string recordsText = std::to_string(imu) + " IMU, " + std::to_string(image) + " image and " +
                                    std::to_string(gps) + " GPS records not written";
    std::string what;
    if (imu + image + gps != 0)
        what = recordsText;
    if (!missing.empty())
        what += (what.empty() ? "" : "; ") + missing + " not copied";
    if (!what.empty())
        printSensorFormatted(sensorIndex, "Recording %s: %s\n", folder().c_str(), what.c_str());
}

std::string DataLogger::folder() const
{
    std::lock_guard<std::mutex> lock(folderMutex);
    return folderPath;
}

std::uint64_t DataLogger::recordsNotWritten(LogFile file) const
{
    return fileLosses[static_cast<std::size_t>(file)].notWritten;
}

void DataLogger::run()
{
    std::array<std::future<void>, 3> tasks;
    // Whether the file's last task is still at work; collects it when done.
    const auto busy = [&tasks](LogFile file) {
        std::future<void>& task = tasks[slot(file)];
        if (!task.valid())
            return false;
        if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return true;
        task.get();
        return false;
    };
    while (running) {
        bool anyBusy = false;
        for (const LogFile file : logFiles)
            anyBusy = busy(file) || anyBusy;
        // The tasks read the log files' owner without a lock: it is made
        // only while none runs (they drop quickly until it is there).
        if (records || !anyBusy)
            prepare(false);
        const std::uint64_t at = nowUs();
        if (records && !folderEntriesSynced && at >= nextFolderSyncUs) {
            nextFolderSyncUs = at + flushIntervalUs;
            syncFolderEntries();
        }
        for (const LogFile file : logFiles)
            if (!busy(file) && (queuedRecords(file) != 0 || flushDue(file, at)))
                tasks[slot(file)] = startTask([this, file] { serveFile(file, false); });
        platform::sleepMs(1);
    }
    for (std::future<void>& task : tasks)
        if (task.valid())
            task.get();
}

void DataLogger::serveFile(LogFile file, bool last)
{
    drainQueue(file);
    if (last)
        flushFile(file);
    else
        flushIfDue(file);
}

bool DataLogger::flushDue(LogFile file, std::uint64_t atUs) const
{
    return records && records->needsFlush(file) && atUs >= nextFlushUs[slot(file)];
}

void DataLogger::flushIfDue(LogFile file)
{
    const std::uint64_t at = nowUs();
    if (!flushDue(file, at))
        return;
    nextFlushUs[slot(file)] = at + flushIntervalUs;
    flushFile(file);
}

void DataLogger::flushFile(LogFile file)
{
    std::string error;
    if (!records || records->flush(file, error))
        return;
    bool& said = flushFailureSaid[slot(file)];
    if (!said) {
        said = true;
        printSensorFormatted(sensorIndex, "Failed to flush %s: %s\n", pathOf(file).c_str(), error.c_str());
    }
}

void DataLogger::syncFolderEntries()
{
    std::string ignored;
    folderEntriesSynced = platform::syncFolder(folder(), ignored);
}

void DataLogger::prepare(bool now)
{
    const std::uint64_t at = nowUs();
    if (!madeFolder) {
        if (!now && at < nextFolderTryUs)
            return;
        nextFolderTryUs = at + retryIntervalUs;
        if (!makeFolder())
            return;
        now = true;
    }
    // now: the first try once the folder is there, which also says the
    // copies whose files could not be read at the start.
    if (now ? copiesMissing() : copiesPending() && at >= nextCopyTryUs) {
        nextCopyTryUs = at + retryIntervalUs;
        writeCopies();
    }
    if (!records) {
        const std::string path = folder();
        records.emplace(path, cameraSerial, imuSerial, periodS);
        // A file not created, or a header not written, begins a run of
        // failures before the first record, or goes on with the one that
        // the missing folder began.
        for (const LogFile file : logFiles)
            if (records->writeFault(file)) {
                losses(file).failing = true;
                reportFault(file);
            }
    }
}

bool DataLogger::makeFolder()
{
    fs::path made;
    std::error_code ec;
    if (!createFolder(rootFolder, fs::path(folder()), uniqueFolder, made, ec)) {
        if (!folderFailureSaid) {
            folderFailureSaid = true;
            printSensorFormatted(sensorIndex, "Failed to create %s: %s\n", made.string().c_str(),
                                 ec.message().c_str());
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        folderPath = made.string();
    }
    madeFolder = true;
    // The new folder's name on the disk, and those of the folders made for
    // it: flushed files in a folder whose name was lost are lost too. A
    // failure leaves the recording as it would be without these flushes.
    fs::path above = made;
    for (int level = 0; level <= foldersMadeAbove && above.has_parent_path(); ++level) {
        above = above.parent_path();
        std::string ignored;
        platform::syncFolder(above.string(), ignored);
    }
    return true;
}

void DataLogger::writeCopies()
{
    const std::string path = folder();
    std::vector<PendingCopy*> renamed;
    const auto sayFailure = [this](PendingCopy& pending, const std::string& file, const std::string& error) {
        if (!pending.failureSaid) {
            pending.failureSaid = true;
            printSensorFormatted(sensorIndex, "Failed to copy %s: %s\n", file.c_str(), error.c_str());
        }
    };
    for (PendingCopy& pending : copies) {
        if (pending.written)
            continue;
        const std::string target = path + "/" + pending.copy.name;
        // The source when it could not be read: that is where the user looks.
        if (!pending.copy.readError.empty()) {
            sayFailure(pending, pending.copy.sourcePath.empty() ? target : pending.copy.sourcePath,
                       pending.copy.readError);
            continue;
        }
        std::string error;
        if (platform::writeFileWhole(target, pending.copy.contents.data(), pending.copy.contents.size(), error,
                                     platform::FolderSync::byCaller))
            renamed.push_back(&pending);
        else
            sayFailure(pending, target, error);
    }
    if (renamed.empty())
        return;
    // Once for all the renames; until it succeeds, a renamed copy may still
    // vanish with a power cut, so it counts as not written and is tried again.
    std::string error;
    const bool durable = platform::syncFolder(path, error);
    for (PendingCopy* pending : renamed) {
        if (!durable) {
            sayFailure(*pending, path + "/" + pending->copy.name, error);
            continue;
        }
        pending->written = true;
        pending->copy.contents.clear();
        pending->copy.contents.shrink_to_fit();
    }
}

bool DataLogger::copiesMissing() const
{
    for (const PendingCopy& pending : copies)
        if (!pending.written)
            return true;
    return false;
}

bool DataLogger::copiesPending() const
{
    for (const PendingCopy& pending : copies)
        if (!pending.written && pending.copy.readError.empty())
            return true;
    return false;
}

std::size_t DataLogger::queuedRecords(LogFile file) const
{
    switch (file) {
    case LogFile::imu:
        return imuQueue.size();
    case LogFile::image:
        return imageQueue.size();
    case LogFile::gps:
        return gpsQueue.size();
    }
    return 0;
}

void DataLogger::push(IMURecord record)
{
    if (!reserve(recordBytes(record), backlogLimit))
        return dropForRoom(LogFile::imu);
    imuQueue.push(std::move(record));
}

void DataLogger::push(ImageRecord record)
{
    if (!reserve(recordBytes(record), imageBacklogLimit))
        return dropForRoom(LogFile::image);
    imageQueue.push(std::move(record));
}

void DataLogger::push(GPSRecord record)
{
    if (!reserve(recordBytes(record), backlogLimit))
        return dropForRoom(LogFile::gps);
    gpsQueue.push(std::move(record));
}

bool DataLogger::reserve(std::uint64_t bytes, std::uint64_t limit)
{
    std::uint64_t now = backlog.load();
    do {
        if (bytes > limit || now > limit - bytes)
            return false;
    } while (!backlog.compare_exchange_weak(now, now + bytes));
    std::uint64_t largest = largestBacklog.load();
    while (now + bytes > largest && !largestBacklog.compare_exchange_weak(largest, now + bytes)) {
    }
    return true;
}

void DataLogger::dropForRoom(LogFile file)
{
    ++losses(file).notWritten;
    if (noRoomSaid[slot(file)].exchange(true))
        return;
    static constexpr const char* inputs[] = {"IMU samples", "images", "GPS fixes"};
    static constexpr const char* kinds[] = {"IMU", "image", "GPS"};
    printSensorFormatted(sensorIndex, "%s cannot keep up with the %s: dropping %s records\n", pathOf(file).c_str(),
                         inputs[slot(file)], kinds[slot(file)]);
}

void DataLogger::drainQueue(LogFile file)
{
    switch (file) {
    case LogFile::imu:
        drainQueue(imuQueue, file, [this](const IMURecord& r) { return records->appendImuRecord(r); });
        break;
    case LogFile::image:
        drainQueue(imageQueue, file, [this](const ImageRecord& r) { return records->appendImageRecord(r); });
        break;
    case LogFile::gps:
        drainQueue(gpsQueue, file, [this](const GPSRecord& r) { return records->appendGpsRecord(r); });
        break;
    }
}

template <typename Record, typename Append>
void DataLogger::drainQueue(ConcurrentQueue<Record>& queue, LogFile file, Append append)
{
    Record record;
    while (queue.tryPop(record)) {
        // A stop does not wait for a slow disk to take the image backlog.
        if (file == LogFile::image && nowUs() >= imageWritingEndsUs.load())
            ++losses(file).notWritten;
        else
            noteAppend(file, records && append(record));
        backlog -= recordBytes(record);
        // Due on a file whose queue a slow disk never empties too.
        flushIfDue(file);
    }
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

// Without the folder there is no file to fail: its failure was said once.
void DataLogger::reportFault(LogFile file)
{
    const RecordManager::WriteFault* fault = records ? records->writeFault(file) : nullptr;
    if (!fault)
        return;
    printSensorFormatted(sensorIndex, fault->creating ? "Failed to create %s: %s\n" : "Failed to write %s: %s\n",
                         pathOf(file).c_str(), fault->error.c_str());
}

std::string DataLogger::pathOf(LogFile file) const
{
    return folder() + "/" + RecordManager::fileName(file);
}

} // namespace DataLogger
