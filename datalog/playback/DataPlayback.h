#pragma once
// Replay of one recording folder through the live pipeline: a Sensor of the
// Kavelo type whose inputs come from the log files. IMU records are decoded
// and pushed straight into the tracking threads; images and GPS fixes go
// through the Sensor handlers, so the tracking threads, UDP streams, TCP
// command server and shared-memory images run as for a live tracker.
//
// Threads: the owner constructs, calls play once and destroys. play runs one
// task per file, each on its own thread; the IMU task alone touches
// imuReadPosition and progressDone. The TCP server thread calls the
// configuration and pass-through answers. Playback never records and never
// starts its UDP input: GPS fixes come only from "gps.bin".
//
// Unlike a live tracker, a replay loses nothing and its result does not
// depend on its speed or the machine's load: one clock paces the three files
// (each record is due at the start plus its distance from the session's
// earliest record, over the speed factor); an IMU record waits for room in
// the tracking threads' queue instead of clearing it, and an image for the
// image threads to be free instead of being refused. A GPS fix is handed
// over, and an image's results are released by the image threads (which
// start on it when it is due), once the IMU thread is done with every IMU
// record recorded up to its time, as a live device delivers a frame after
// its marker sample; the next IMU record waits until the fix is queued and
// the image threads are done with the image: what they give rides on the
// first sample recorded after them. Threads slower than the asked speed make
// the whole replay slower, never lossy. At the end the queued samples are
// processed before play returns.
//
// A stop signal (stopRequested), or an interrupt of the main thread's work
// (platform::workInterrupt) while the replay is that work, ends the three
// tasks at their next record or within a few milliseconds of a wait; play
// then returns normally.
//
// A file cut short inside a record (a recording killed, a copy cut short) is
// replayed up to its last whole record, and play then says so:
// "<file> ends in a cut record after <n> whole records"; a damaged record
// ends its file's replay the same way, with "<file> has a damaged record
// after <n> whole records; the rest is not replayed". <file> is the path
// relative to the working directory when the folder lies within it. A gap
// in the records (ticks a recording could not write) is replayed as the
// same gap in the samples.
#include "datalog/LogRecords.h"
#include "datalog/RecordManager.h"
#include "pipeline/Sensor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace DataLogger {

class DataPlayback final : public RecordManager, public Sensor {
public:
    // Opens the folder's log files, builds tracker 0 on it and sets the
    // tracking mode from "General.trkMode" with the folder's "SensorCal.xml".
    // Throws std::runtime_error: an incompatible log version, a calibration
    // that cannot be read (its reader's message), or a Sensor failure.
    explicit DataPlayback(const std::string& folder, const std::string& sharedMemoryName = "kxHubImage");
    ~DataPlayback() override;

    // Replays the three files until all are exhausted (or a stop signal).
    // speed: a factor on the recorded pace; NaN or 0 means 1. Outputs that
    // are null are not written, and none is written when the log holds no
    // IMU record. The IMU count leaves out the first record. False when no
    // IMU record could be replayed: none in the log, or every one it reached
    // was bad.
    bool play(float speed, std::uint64_t* elapsedSeconds = nullptr, std::uint64_t* imuCount = nullptr,
              std::uint64_t* imageCount = nullptr, std::uint64_t* gpsCount = nullptr);

    std::uint8_t getConfig(std::uint32_t address) override;
    bool setConfig(std::uint32_t address, std::uint8_t value) override;
    // Answers the register reads of the IMU serial number (registers 4, 5, 6,
    // 12 and 13 of device 0) from the log header; refuses everything else.
    bool imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                        std::size_t replyCapacity) override;

    // Of the last play: the IMU records that found samples still queued in
    // the tracking threads, and the speed reached (recorded time replayed
    // over the time the replay took).
    std::uint64_t congestedRecords() const { return congestion.load(); }
    double speedReached() const { return lastSpeedReached; }

    // One record into the pipeline. A record that cannot be decoded or whose
    // size does not fit its format is reported and dropped. replayImu waits
    // for room in the IMU queue, replayImage for the image threads to take
    // the frame (until a stop signal).
    void replayImu(const IMURecord& record);
    // Takes the pixels over. holdResults: the image threads hand on nothing
    // of the frame before tracking().releaseImage() (the image task's own use).
    void replayImage(ImageRecord& record, bool holdResults = false);

    // The progress bar has printed its final line.
    std::atomic<bool> progressDone{false};

    // Test seam: called by the IMU task with each record before it waits for
    // the record's time (a test stalls the task here). Set before play.
    std::function<void(const IMURecord&)> beforeImuRecord;
    // Test seam: called by each task once it has waited for a record, with
    // the record's time and, counted from the start of the replay on the
    // clock it waits on, when the record was due and when the wait ended.
    // Called from the three tasks at once. Set before play.
    std::function<void(std::uint64_t recordTimeUs, std::chrono::nanoseconds due, std::chrono::nanoseconds woke)>
        afterPacingWait;

private:
    struct Session;

    // Task bodies, each given the first record of its file (if any): the
    // number of records read from the file, the IMU task's without its first.
    std::uint32_t replayImuFile(Session& session, IMURecord record);
    std::uint32_t replayImageFile(Session& session, ImageRecord record, bool haveRecord);
    std::uint32_t replayGpsFile(Session& session, GPSRecord record, bool haveRecord);

    void printProgress(std::uint32_t tick);

    std::atomic<std::uint64_t> congestion{0};
    std::atomic<std::uint64_t> samplesHandedOver{0};
    std::atomic<std::uint64_t> badImuRecords{0};
    double lastSpeedReached = 0.0;
};

} // namespace DataLogger
