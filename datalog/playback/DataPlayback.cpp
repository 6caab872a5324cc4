#include "datalog/playback/DataPlayback.h"

#include "calibration/CalUtil.h"
#include "config/ConfigStore.h"
#include "console/Console.h"
#include "datalog/LogRecordConversion.h"
#include "records/OmbrixPacket.h"
#include "pipeline/TrackingAlgorithms.h"
#include "platform/Clock.h"
#include "platform/Signals.h"
#include "platform/Terminal.h"
#include "platform/WorkingDirectory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace DataLogger {

namespace {

using Clock = std::chrono::steady_clock;
using PacingWaitSeam = decltype(DataPlayback::afterPacingWait);

// The program's version as the configuration addresses report it.
constexpr std::uint8_t minorVersion = 6;
constexpr std::uint8_t majorVersion = 5;

constexpr int progressCells = 50;

void writeLine(const std::string& text)
{
    writeConsoleText(text + "\n");
}

// A stop of the program, or Ctrl+C while this replay is the interruptible work.
bool stopSignalled()
{
    return stopRequested.load() || platform::workInterrupt.interrupted();
}

bool stopNotSignalled()
{
    return !stopSignalled();
}

bool imageSize(std::uint8_t formatCode, std::uint32_t& width, std::uint32_t& height)
{
    switch (formatCode) {
    case 10:
        width = 640;
        height = 480;
        return true;
    case 30:
        width = 1280;
        height = 1024;
        return true;
    case 40:
        width = 1280;
        height = 960;
        return true;
    default:
        return false;
    }
}

// Leading decimal digits as an unsigned 32-bit number, saturating.
std::uint32_t leadingNumber(const std::string& text)
{
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), 0xFFFFFFFFULL);
    }
    return static_cast<std::uint32_t>(value);
}

// A log file's path as the user knows the folder: relative to the working
// directory when the folder lies within it.
std::string shownPath(const std::string& folder, LogFile file)
{
    namespace fs = std::filesystem;
    fs::path shown(folder);
    const fs::path workingDir = platform::workingDirectory();
    if (!workingDir.empty() && shown.is_absolute()) {
        const fs::path relative = shown.lexically_normal().lexically_relative(workingDir);
        if (!relative.empty() && *relative.begin() != "..")
            shown = relative;
    }
    return (shown / RecordManager::fileName(file)).string();
}

// Once the files have been read: a file whose reading ended at a cut or
// damaged record says so, with the whole records before it, which were
// replayed. openLine: the progress bar may have left its line open.
void reportFileEnds(const RecordManager& log, const std::string& folder, bool openLine)
{
    for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps}) {
        const std::string whole = std::to_string(log.wholeRecordsRead(file));
        std::string line;
        if (log.readEnd(file) == ReadEnd::cutRecord)
            line = shownPath(folder, file) + " ends in a cut record after " + whole + " whole records";
        else if (log.readEnd(file) == ReadEnd::damagedRecord)
            line = shownPath(folder, file) + " has a damaged record after " + whole +
                   " whole records; the rest is not replayed";
        else
            continue;
        writeLine(openLine ? "\n" + line : line);
        openLine = false;
    }
}

} // namespace

// The replay clock of one play() and the IMU task's progress, shared by the
// three tasks.
struct DataPlayback::Session {
    Session(float speedFactor, std::uint64_t originUs, const PacingWaitSeam& afterWait)
        : speed(speedFactor), originUs(originUs), start(Clock::now()), afterWait(afterWait)
    {
    }

    // Waits until the record is due: start + (recordTimeUs - origin) / speed.
    // A record before the origin, or a quotient that is not a finite
    // non-negative number, is due at once. False when a stop signal came first.
    bool waitUntilDue(std::uint64_t recordTimeUs) const
    {
        const double offsetUs =
            recordTimeUs > originUs ? static_cast<double>(recordTimeUs - originUs) / speed : 0.0;
        const double waitUs = std::isfinite(offsetUs) && offsetUs > 0.0 ? std::min(offsetUs, 1e15) : 0.0;
        const Clock::time_point due = start + std::chrono::microseconds(static_cast<std::int64_t>(waitUs));
        // Short slices keep a stop signal from waiting out a long gap.
        Clock::time_point t = Clock::now();
        for (; t < due; t = Clock::now()) {
            if (stopSignalled())
                return false;
            std::this_thread::sleep_until(std::min(due, t + stopCheckInterval));
        }
        if (afterWait)
            afterWait(recordTimeUs, due - start, t - start);
        return !stopSignalled();
    }

    // The IMU task: the recorded time of the next IMU record it has not
    // pushed yet; imuFinished once it pushes no more.
    void imuPending(std::uint64_t recordTimeUs) { announce(imuPendingUs, recordTimeUs); }
    void imuFinished() { imuPending(std::numeric_limits<std::uint64_t>::max()); }

    // The GPS and image tasks' counterparts: the recorded time of the next
    // record not handed over yet (an image: or not finished by the image
    // threads); gpsFinished and imageFinished once they hand over no more.
    void gpsPending(std::uint64_t recordTimeUs) { announce(gpsPendingUs, recordTimeUs); }
    void gpsFinished() { gpsPending(std::numeric_limits<std::uint64_t>::max()); }
    void imagePending(std::uint64_t recordTimeUs) { announce(imagePendingUs, recordTimeUs); }
    void imageFinished() { imagePending(std::numeric_limits<std::uint64_t>::max()); }

    // A record was handed over: the replay has reached its time.
    void reached(std::uint64_t recordTimeUs)
    {
        std::lock_guard lock(progressMutex);
        reachedUs = std::max(reachedUs, recordTimeUs);
    }
    // Recorded time replayed over the time the replay took.
    double speedReached(Clock::time_point end)
    {
        std::lock_guard lock(progressMutex);
        const double recordedS = reachedUs > originUs ? static_cast<double>(reachedUs - originUs) * 1e-6 : 0.0;
        const double tookS = std::chrono::duration<double>(end - start).count();
        return tookS > 0.0 ? recordedS / tookS : speed;
    }

    // Waits until every IMU record recorded up to recordTimeUs has been
    // pushed. False when a stop signal came first.
    bool waitForImuPast(std::uint64_t recordTimeUs)
    {
        std::unique_lock lock(progressMutex);
        while (imuPendingUs <= recordTimeUs) {
            if (stopSignalled())
                return false;
            imuWanted = std::min(imuWanted, recordTimeUs);
            imuAdvanced.wait_for(lock, stopCheckInterval);
        }
        return true;
    }

    // Waits until every GPS fix recorded before recordTimeUs has been handed
    // over and every image recorded before it has been finished by the image
    // threads. So whatever a fix or an image gives rides on the first sample
    // recorded after it, at any speed and load, and a fix always has a later
    // sample to ride on. No deadlock: a fix or an image waits only for IMU
    // records up to its own time, and this record is already announced as
    // pending. False when a stop signal came first.
    bool waitForHandOversBefore(std::uint64_t recordTimeUs)
    {
        std::unique_lock lock(progressMutex);
        while (gpsPendingUs < recordTimeUs || imagePendingUs < recordTimeUs) {
            if (stopSignalled())
                return false;
            handOversWanted = recordTimeUs;
            handOversAdvanced.wait_for(lock, stopCheckInterval);
        }
        handOversWanted = 0;
        return true;
    }

    static constexpr std::chrono::milliseconds stopCheckInterval{20};

    const float speed;
    const std::uint64_t originUs;
    const Clock::time_point start;
    const PacingWaitSeam& afterWait;

    std::mutex progressMutex;  // guards the pending times, the wanted times and reachedUs
    std::uint64_t imuPendingUs = 0;
    std::uint64_t gpsPendingUs = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t imagePendingUs = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t reachedUs = 0;

    // The IMU task announces every record: a waiter is woken only once the
    // time it waits for is passed, not at each of the thousand records a
    // second, which cost the replay more than the work it waits for. The
    // image and GPS tasks wait for the IMU task (imuWanted: the earliest time
    // they wait to see passed), the IMU task for them (handOversWanted; 0
    // when it does not wait). A waiter sets its time before each wait.
    std::condition_variable imuAdvanced;
    std::condition_variable handOversAdvanced;
    std::uint64_t imuWanted = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t handOversWanted = 0;

private:
    void announce(std::uint64_t& pendingUs, std::uint64_t recordTimeUs)
    {
        std::lock_guard lock(progressMutex);
        pendingUs = recordTimeUs;
        if (imuPendingUs > imuWanted) {
            // Each woken waiter that still waits sets its time again.
            imuWanted = std::numeric_limits<std::uint64_t>::max();
            imuAdvanced.notify_all();
        }
        if (handOversWanted != 0 && gpsPendingUs >= handOversWanted && imagePendingUs >= handOversWanted)
            handOversAdvanced.notify_one();
    }
};

DataPlayback::DataPlayback(const std::string& folder, const std::string& sharedMemoryName)
    : RecordManager(folder), Sensor(0, 2, folder, sharedMemoryName)
{
    auto& config = ConfigStore::instance();
    const auto mode = config.get<std::uint32_t>("General.trkMode", 0);
    config.set("General.logData", false, 0);

    SensorCalibration calibration;
    try {
        CalUtil::readSensorCal(folder + "/SensorCal.xml", calibration);
    } catch (const CalUtil::ParserException& e) {
        throw std::runtime_error(e.what());
    }
    imuPeriod.store(static_cast<double>(headerPeriod));
    setTrackingMode(mode, calibration);
    state.store(2);
    enabled.store(true);
    start();
}

DataPlayback::~DataPlayback()
{
    shutdown();
}

bool DataPlayback::play(float speed, std::uint64_t* elapsedSeconds, std::uint64_t* imuCount,
                        std::uint64_t* imageCount, std::uint64_t* gpsCount)
{
    if (std::isnan(speed) || speed == 0.0f)
        speed = 1.0f;

    IMURecord firstImu;
    if (!nextImuRecord(firstImu)) {
        writeLine("No IMU records available.");
        reportFileEnds(*this, dataPath, false);
        return false;
    }
    ImageRecord firstImage;
    const bool haveImage = nextImageRecord(firstImage);
    GPSRecord firstGps;
    const bool haveGps = nextGpsRecord(firstGps);
    std::uint64_t originUs = firstImu.hostTimeUs;
    if (haveImage)
        originUs = std::min(originUs, firstImage.hostTimeUs);
    if (haveGps)
        originUs = std::min(originUs, firstGps.hostTimeUs);

    Session session(speed, originUs, afterPacingWait);
    // Announced before the IMU task starts: its first records must not pass
    // a fix or an image the other tasks have not reached yet.
    if (haveGps)
        session.gpsPending(firstGps.hostTimeUs);
    if (haveImage)
        session.imagePending(firstImage.hostTimeUs);
    progressDone = false;
    congestion = 0;
    samplesHandedOver = 0;
    badImuRecords = 0;
    auto imuTask =
        std::async(std::launch::async, [&] { return replayImuFile(session, std::move(firstImu)); });
    auto imageTask = std::async(std::launch::async,
                                [&] { return replayImageFile(session, std::move(firstImage), haveImage); });
    auto gpsTask = std::async(std::launch::async, [&] { return replayGpsFile(session, firstGps, haveGps); });
    const std::uint32_t imuRecords = imuTask.get();
    const std::uint32_t imageRecords = imageTask.get();
    const std::uint32_t gpsRecords = gpsTask.get();
    reportFileEnds(*this, dataPath, !progressDone);
    // The last samples are still queued: they are part of the replay.
    tracking().waitUntilImuDone([] { return true; });

    const Clock::time_point end = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - session.start).count();
    lastSpeedReached = session.speedReached(end);
    if (imuCount)
        *imuCount = imuRecords;
    if (imageCount)
        *imageCount = imageRecords;
    if (gpsCount)
        *gpsCount = gpsRecords;
    if (elapsedSeconds)
        *elapsedSeconds = static_cast<std::uint64_t>(elapsed);
    // A replay stopped before its first record replayed nothing, but did not fail.
    return samplesHandedOver.load() != 0 || badImuRecords.load() == 0;
}

std::uint32_t DataPlayback::replayImuFile(Session& session, IMURecord record)
{
    std::uint32_t count = 0;
    bool first = true;
    do {
        if (beforeImuRecord)
            beforeImuRecord(record);
        session.imuPending(record.hostTimeUs);
        if (!session.waitUntilDue(record.hostTimeUs) || !session.waitForHandOversBefore(record.hostTimeUs))
            break;
        replayImu(record);
        session.reached(record.hostTimeUs);
        if (!first)
            ++count;
        first = false;
    } while (nextImuRecord(record));
    session.imuFinished();
    return count;
}

std::uint32_t DataPlayback::replayImageFile(Session& session, ImageRecord record, bool haveRecord)
{
    std::uint32_t count = 0;
    for (bool more = haveRecord; more;) {
        session.imagePending(record.hostTimeUs);
        if (!session.waitUntilDue(record.hostTimeUs))
            break;
        const std::uint64_t timeUs = record.hostTimeUs;
        // The image threads work on the image alongside the samples recorded
        // before it, but hand on nothing of it before the IMU thread is done
        // with them (and that takes no later sample before the image threads
        // are done with the image).
        replayImage(record, true);
        ++count;
        more = nextImageRecord(record);
        const bool imuPast = session.waitForImuPast(timeUs) && tracking().waitUntilImuDone(stopNotSignalled);
        tracking().releaseImage();
        if (!imuPast || !tracking().waitUntilImagesDone(stopNotSignalled))
            break;
        session.reached(timeUs);
    }
    session.imageFinished();
    return count;
}

std::uint32_t DataPlayback::replayGpsFile(Session& session, GPSRecord record, bool haveRecord)
{
    std::uint32_t count = 0;
    for (bool more = haveRecord; more; more = nextGpsRecord(record)) {
        session.gpsPending(record.hostTimeUs);
        if (!session.waitUntilDue(record.hostTimeUs) || !session.waitForImuPast(record.hostTimeUs) ||
            !tracking().waitUntilImuDone(stopNotSignalled))
            break;
        onGpsData(gpsDataFromRecord(record));
        ++count;
        session.reached(record.hostTimeUs);
    }
    session.gpsFinished();
    return count;
}

void DataPlayback::printProgress(std::uint32_t tick)
{
    if (tick % 20 != 0)
        return;
    const float fraction =
        imuFileSize == 0 ? 1.0f : static_cast<float>(imuReadPosition) / static_cast<float>(imuFileSize);
    // The bar's cells are the block glyph of the console code page (byte 254);
    // a UTF-8 terminal gets the same glyph in its own encoding.
    static const std::string cell = platform::consoleIsUtf8() ? "\xE2\x96\xA0" : "\xFE";
    std::string bar = "[";
    bool lastFilled = false;
    for (int i = 0; i < progressCells; ++i) {
        const bool filled = fraction * static_cast<float>(progressCells) >= static_cast<float>(i);
        bar += filled ? cell : " ";
        lastFilled = filled;
    }
    bar += "]";
    char percent[32];
    std::snprintf(percent, sizeof percent, "\r[%6.2f%%]", static_cast<double>(fraction * 100.0f));
    std::string line = percent + bar;
    if (lastFilled) {
        line += "\r[100.00%]\n";
        progressDone = true;
    }
    writeConsoleText(line);
}

void DataPlayback::replayImu(const IMURecord& record)
{
    if (!progressDone)
        printProgress(record.tick);

    // A payload the decoder cannot read whole (shorter than its type's packet,
    // longer than a packet can be) is a bad record like one that fails to decode.
    ImuPacket packet;
    if (record.payload.empty() || record.payload.size() > static_cast<std::size_t>(imuPacketMaxLength) ||
        decodeOmbrixPacket(record.payload.data(), record.payload.size(), packet) != OmbrixDecodeResult::ok) {
        writeLine("Bad IMU log record");
        ++badImuRecords;
        return;
    }
    packet.tick = record.tick;
    ++samplesHandedOver;
    // The backlog is the replay's own back-pressure, not a late consumer:
    // counted for the summary rather than printed.
    if (tracking().pushImuWaiting(packet, stopNotSignalled) != 0)
        ++congestion;
}

void DataPlayback::replayImage(ImageRecord& record, bool holdResults)
{
    std::uint32_t width = 0, height = 0;
    // An image whose pixel count does not fit its format would make the
    // consumers read past its end: dropped like an unknown format.
    if (!imageSize(record.formatCode, width, height) ||
        record.pixels.size() != static_cast<std::size_t>(width) * height) {
        writeLine("Unknown image record size");
        return;
    }
    ImageData image;
    image.pixels = std::move(record.pixels);
    image.tick = record.tick;
    image.width = width;
    image.height = height;
    image.exposureUs = record.exposureUs;
    image.formatCode = record.formatCode;
    image.hostTimeNs = platform::steadyNanoseconds();
    onReplayedImage(image, stopNotSignalled, holdResults);
}

std::uint8_t DataPlayback::getConfig(std::uint32_t address)
{
    auto& config = ConfigStore::instance();
    switch (address) {
    case 3:
        return 1;
    case 14:
        return minorVersion;
    case 15:
        return majorVersion;
    case 17:
        return config.get<std::uint8_t>("VINS.outImgType", 0);
    case 18:
        return static_cast<std::uint8_t>(deviceType);
    case 19:
        return config.get<std::uint8_t>("General.trkMode", 0);
    default:
        return 0;
    }
}

bool DataPlayback::setConfig(std::uint32_t address, std::uint8_t value)
{
    auto& config = ConfigStore::instance();
    switch (address) {
    case 5:
        printSensorFormatted(0, "Image transfer %s\n", value != 0 ? "enabled" : "disabled");
        return config.set("Communication.imgTx", value != 0, 0);
    case 17:
        return config.set("VINS.outImgType", value, 0);
    default:
        return false;
    }
}

bool DataPlayback::imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                                  std::size_t replyCapacity)
{
    // AB C0 x n, then the IMU command from byte 4: A5, (device << 4) | 1 for a
    // register read on device 0, the register; r sits third from the end.
    constexpr std::size_t replyBytes = 3;
    if (frame == nullptr || reply == nullptr || frameLength < 7 || replyCapacity < replyBytes)
        return false;
    if (frame[frameLength - 3] > replyCapacity || frame[5] != 1)
        return false;

    const std::string& serial = headerImuSerial;
    std::uint8_t value = 0;
    switch (frame[6]) {
    case 4:
    case 5:
    case 6:
        value = static_cast<std::uint8_t>(leadingNumber(serial) >> (8 * (frame[6] - 4)));
        break;
    case 12:
    case 13:
        // The two characters before the closing zero byte; a serial too short
        // to have them is refused.
        if (serial.size() < 3)
            return false;
        value = static_cast<std::uint8_t>(serial[serial.size() - (frame[6] == 12 ? 3 : 2)]);
        break;
    default:
        return false;
    }
    reply[0] = 1;
    reply[1] = value;
    reply[2] = static_cast<std::uint8_t>(255 - value);
    return true;
}

} // namespace DataLogger
