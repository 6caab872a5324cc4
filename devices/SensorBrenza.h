#pragma once
// Brenza tracker: one serial device that detects fiducial targets itself and
// streams IMU records, target detections, image chunks and diagnostics. The
// tracker rebuilds every IMU record as an Ombrix packet, runs its own fusion
// core once per record with the targets of a finished image, and sends the
// results on its Meta, Core and Img streams. The tracking threads of the
// Sensor base stay idle and no data log is recorded.
//
// Threads:
// - read thread: finds and sets up the device, pings it while stopped, reads
//   and dispatches the stream while streaming;
// - processing thread: one model step per IMU record, Core and Meta packets
//   (or the reduced Meta packet while not streaming);
// - image thread: relays whole images to the Img stream;
// - command callers (the TCP server thread, the owner for the destructor).
//
// Locks: driverMutex (recursive) around every use of the driver and the
// packet parsers; a command signals commandYield before it takes the mutex
// and once more when its device work is done, and the read thread stands
// aside in between. modelMutex around every use and the replacement of the
// model.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/EpisodeReport.h"
#include "console/ReasonReport.h"
#include "devices/BrenzaDriver.h"
#include "devices/BrenzaPackets.h"
#include "devices/PortSearch.h"
#include "model/ModelInterfaces.h"
#include "records/ConcurrentQueue.h"
#include "records/NamedSemaphore.h"
#include "pipeline/Sensor.h"
#include "platform/Process.h"

class SensorBrenza final : public Sensor {
public:
    static constexpr int brenzaType = 1;
    static constexpr std::size_t fileBufferSize = 51200;
    static constexpr std::size_t readBufferSize = 65536;
    static constexpr std::size_t imageReserve = 1310720;

    // Builds the tracker of a 0-based index and starts its three threads;
    // the device is found later on the read thread. Throws
    // std::runtime_error ("TrackingAlgorithms failure - " + reason, or
    // "Failed to start threads - " + the system's text). sharedMemoryName:
    // the shared image block (tests give each run its own).
    explicit SensorBrenza(int index, const std::string& sharedMemoryName = "kxHubImage");
    // Stops the command server and the stream, then the three threads.
    ~SensorBrenza() override;

    bool stopStreaming() override;
    bool startStreaming() override;
    bool imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                        std::size_t replyCapacity) override;
    std::uint8_t getConfig(std::uint32_t address) override;
    bool setConfig(std::uint32_t address, std::uint8_t value) override;
    bool readFile(const std::string& fileName, std::uint8_t* buffer, std::uint32_t capacity,
                  std::uint32_t& size) override;
    bool writeFile(const std::string& fileName, const std::uint8_t* data, std::uint32_t size) override;

    // Status byte and quality figure of the diagnostic record, from the
    // model's tracking state code (and attitude errors, rad, and the count).
    std::uint8_t trackingStatus(double code) const;
    std::uint8_t qualityScore(double code, double e0, double e1, double e2, double count) const;

private:
    class Command;

    void readThread();
    void processThread();
    void imageThread();
    // Read failures since the last disconnect: every time-out, and the bad
    // sums since the last good packet.
    struct ReadFaults {
        std::uint32_t timeouts = 0;
        std::uint32_t badSumsInARow = 0;
    };
    // The state-2 step of the read thread: one packet read and dispatched
    // under the driver mutex.
    void readAndDispatch(std::vector<std::uint8_t>& buffer, TargetData& targets, ImageData& image,
                         bool imageTransfer, ReadFaults& faults);
    void pingWhileStopped(std::uint32_t& failures);
    // Waits for the second signal of a command; false when the stop flag
    // ended the wait.
    bool standAside();
    void startThreads();
    void stopThreads();

    bool connect();
    void onConnected();
    bool fetchDeviceFiles();
    void configureFusionCore();
    void disconnect();
    // fromSetUp: the set-up's own start, which a running set-up does not refuse.
    bool startStreaming(bool fromSetUp);
    void setPriority(platform::ThreadPriority priority);

    std::atomic<bool> stopFlag{false};
    MissingPortReport missingPort;  // read thread
    ReasonReport faults;            // read thread; cleared once connected
    std::atomic<bool> settingUp{false};  // onConnected runs: starts by command are refused
    std::atomic<std::uint8_t> positionTracking{1};  // of the current model
    std::mutex modelMutex;  // guards model
    std::unique_ptr<KxCoreModelInterface> model;
    BrenzaDriver driver;
    std::recursive_mutex driverMutex;
    NamedSemaphore processWake{0, 999999};
    NamedSemaphore imageWake{0, 999999};
    NamedSemaphore commandYield{0, 999999};
    BrenzaPackets packets;  // read thread, under driverMutex
    // Records and target sets keep their place in the stream: targets go to
    // the model with the record that followed them on the wire, however far
    // the processing thread lags behind the read thread.
    struct QueuedRecord {
        ImuPacket record;
        std::uint64_t ordinal = 0;
    };
    struct QueuedTargets {
        TargetData targets;
        std::uint64_t nextRecord = 0;  // ordinal of the record read after them
    };
    std::uint64_t recordsRead = 0;  // read thread
    ConcurrentQueue<QueuedRecord> imuQueue{10};
    ConcurrentQueue<QueuedTargets> targetQueue{10};
    // The queue lines, per run (see EpisodeReport). A record or two waiting
    // for a model step is normal: its congestion is for developers.
    EpisodeReport imuCongestion{index, EpisodeReport::backlog("IMU data congestion"), 1};
    // A run of flushes is said at its start; imuDrops counts it from there.
    EpisodeReport imuFlushes{index, [](const EpisodeReport::Tally& tally) {
                                 return tally.opensRun ? std::string("IMU queue full. Flushing...") : std::string();
                             }};
    EpisodeReport imuDrops;
    EpisodeReport targetFlushes{index, EpisodeReport::times("Target queue full. Flushing...")};
    EpisodeReport diagnosticFlushes{index, EpisodeReport::times("Diagnostic queue full; flushing...")};
    EpisodeReport imuQueueEmpty{index, EpisodeReport::times("IMU data queue empty")};
    std::thread readThreadHandle;
    std::thread processThreadHandle;
    std::thread imageThreadHandle;
    std::atomic<bool> priorityWarned{false};
};
