#pragma once
// Base class of every tracker object (Kavelo, Brenza, log playback): owns
// what serves one tracker index: its tracking threads, UDP output streams,
// TCP command server, shared-memory image interface, UDP GPS input, data
// logger and two small queues, and turns each TrackingData of the IMU thread
// into UDP packets and shared-memory images.
//
// Threads and callers:
// - onImuPacket, pushDiagnostic: the device read thread; onImage: the video
//   capture thread or playback; onGpsData: the UDP input thread or playback;
//   onTrackingData: the IMU tracking thread; onTrackingImage: the
//   visual-inertial image thread.
// - The tracker's commands (TrackerCommands): the TCP server thread (and the
//   device class).
//
// Life cycle, for every derived class (all of them final):
// - the derived constructor calls start() as its last step: only then do the
//   threads that call virtual operations (the TCP server thread) run;
// - the derived destructor first stops its device and streaming (which stops
//   the UDP input) and calls shutdown(), so that neither the TCP server thread
//   nor the UDP input thread runs while the derived part is torn down.
#include "console/EpisodeReport.h"
#include "net/TrackerCommands.h"
#include "records/ConcurrentQueue.h"
#include "records/Records.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SharedMemoryInterface;
class TcpServer;
class TrackingAlgorithms;
class UdpInputClient;
class UdpServer;
struct SensorCalibration;
namespace DataLogger {
class DataLogger;
}

class Sensor : public TrackerCommands {
public:
    static constexpr std::uint64_t queueCapacity = 10;  // image and diagnostic queues

    // Builds the tracker's pipeline in a fixed order; outputs that fail are
    // reported and skipped. Throws std::runtime_error when the data folder
    // cannot be made or the tracking threads cannot be built
    // ("TrackingAlgorithms failure - " + reason). sharedMemoryName: the
    // shared-memory block (tests give each run its own).
    Sensor(int index, int deviceType, const std::string& dataPath,
           const std::string& sharedMemoryName = "kxHubImage");
    virtual ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // The device's stream; the base versions report failure.
    virtual bool stopStreaming();
    virtual bool startStreaming();
    // The tracker's commands; the base versions report failure.
    bool imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                        std::size_t replyCapacity) override;
    std::uint8_t getConfig(std::uint32_t address) override;
    bool setConfig(std::uint32_t address, std::uint8_t value) override;
    bool readFile(const std::string& fileName, std::uint8_t* buffer, std::uint32_t capacity,
                  std::uint32_t& size) override;
    bool writeFile(const std::string& fileName, const std::uint8_t* data, std::uint32_t size) override;
    bool upgradeFirmware(const std::uint8_t* image, std::uint32_t size) override;

    int trackerIndex() const override { return index; }
    // dataPath when given, otherwise <working directory>/S<index + 1>.
    std::string dataFolder() const override;

    // Stores "General.trkMode" for this tracker, sets gpsInput and rebuilds
    // the tracking for the mode. Not from the tracking callbacks.
    void setTrackingMode(std::uint32_t mode, const SensorCalibration& calibration);
    void setOutputFlags(std::uint32_t mode);

    // Data handlers (see the class comment for their threads).
    void onImuPacket(const ImuPacket& packet);
    void onImage(const ImageData& image);
    void onGpsData(const GpsData& fix);
    void pushDiagnostic(const DiagnosticData& record);
    void onTrackingData(const TrackingData& data);
    void onTrackingImage(ImageData&& image);
    // Hands the image to the shared-memory block's writer without waiting
    // for the block; true when it was taken (a newer image may still replace
    // it while a reader holds the block).
    bool writeSharedImage(ImageData&& image);

    // New recording folder and data logger; the previous logger goes after
    // the new one is built. A folder that cannot be made yet is said and
    // tried again by the logger. False only when no logger can run.
    bool startLogSession(const std::string& cameraSerial, const std::string& imuSerial);
    // The recording ends: the logger writes the IMU and GPS records still
    // queued (the images for a few seconds at most), closes its files and
    // says what it could not write. By the device class once its stream has
    // stopped.
    void endLogSession();

    const int index;       // 0-based
    const int deviceType;  // 1 Brenza, 2 Kavelo (and playback)
    std::string serialPort;
    std::atomic<double> imuPeriod{0.0};      // seconds; 0 until known
    std::atomic<bool> enabled{false};        // IMU stream synchronised
    std::atomic<std::uint32_t> frameRate{0}; // frames over the last second
    // Values of state, as the Meta stream's diagnostics report them.
    static constexpr std::int32_t connectingState = 1;
    static constexpr std::int32_t streamingState = 2;
    static constexpr std::int32_t stoppedState = 3;
    std::atomic<std::int32_t> state{connectingState};
    std::vector<std::string> serialExclusions;  // lower-cased ports of the other trackers
    std::atomic<bool> gpsInput{false};       // the tracking mode uses GPS
    const std::string dataPath;

protected:
    // Starts the threads that call virtual operations; once, by the most
    // derived constructor.
    void start();
    // Stops them and the UDP input; by the most derived destructor, first.
    // Idempotent.
    void shutdown();

    // Replay's image handler: as onImage, but a busy tracking thread is
    // waited for (keepWaiting asked between slices) instead of losing the
    // frame; holdResults as for TrackingAlgorithms::pushImageWaiting.
    void onReplayedImage(const ImageData& image, const std::function<bool()>& keepWaiting, bool holdResults = false);

    // A device's file and firmware transfers need it connected and not
    // streaming: false, with the reason and what to do said, otherwise.
    // operation names the transfer in that line ("File transfer").
    bool readyForTransfer(const char* operation);

    // A file the device class fetched from the tracker into its data folder,
    // as fetched: a recording copies these bytes rather than the folder's
    // file, which may not have taken them. Forgotten, the folder's file is
    // copied again.
    void keepFetchedFile(const std::string& name, std::string contents);
    void forgetFetchedFile(const std::string& name);

    bool hasUdpInput() const { return udpInputClient != nullptr; }
    // False when there is no UDP input client or its thread cannot start.
    bool startUdpInput();
    void stopUdpInput();
    TrackingAlgorithms& tracking() { return *trackingAlgorithms; }
    // For device classes that feed the outputs themselves. A stream is null
    // when its address is empty or it failed to open.
    ConcurrentQueue<ImageData>& images() { return *imageQueue; }
    ConcurrentQueue<DiagnosticData>& diagnostics() { return *diagnosticQueue; }
    UdpServer* metaOutput() { return metaStream.get(); }
    UdpServer* coreOutput() { return coreStream.get(); }
    UdpServer* imageOutput() { return imgStream.get(); }

private:
    // A frame the tracking threads refused, on the console.
    void reportFrameDrop(std::int32_t handOver);
    // The frame to the data logger and the image transfer.
    void forwardImage(const ImageData& image);
    void buildSerialPortExclusions();
    void createDataFolder();
    // False for a fix that is no position: its latitude or longitude not
    // finite or out of range, or its accuracy not finite. The first refusal
    // of each reason is printed.
    bool isPosition(const GpsData& fix);

    std::unique_ptr<UdpInputClient> udpInputClient;
    std::unique_ptr<TrackingAlgorithms> trackingAlgorithms;
    std::mutex loggerMutex;  // guards dataLogger: handlers push under it, a new or ended recording swaps it
    std::unique_ptr<DataLogger::DataLogger> dataLogger;
    std::unique_ptr<ConcurrentQueue<ImageData>> imageQueue;
    std::unique_ptr<ConcurrentQueue<DiagnosticData>> diagnosticQueue;
    std::unique_ptr<UdpServer> metaStream;
    std::unique_ptr<UdpServer> coreStream;
    std::unique_ptr<UdpServer> imgStream;
    std::unique_ptr<TcpServer> tcpServer;
    std::unique_ptr<UdpServer> nftStream;
    std::unique_ptr<SharedMemoryInterface> sharedMemory;
    std::mutex fetchedFilesMutex;  // guards fetchedFiles: the device class keeps, a recording's start reads
    std::map<std::string, std::string> fetchedFiles;  // by name
    bool started = false;
    bool shutDown = false;
    // Reasons a fix is refused for, and for each whether its refusal was
    // printed. Atomic: fixes come from the UDP input thread or a replay's GPS task.
    static constexpr std::size_t fixFaultCount = 5;
    std::array<std::atomic<bool>, fixFaultCount> fixFaultReported{};
    // The queue lines, per run (see EpisodeReport). A GPS backlog is said only
    // with a fix, so its run never ends: the last second of a flood comes
    // with the next backlog. Samples that wait behind an estimator step and
    // are all taken cost nothing: their congestion is for developers.
    EpisodeReport gpsBacklog{index, EpisodeReport::backlog("GPS data queue backup", false),
                             EpisodeReport::everyVerbosity};
    EpisodeReport imuCongestion{index, EpisodeReport::backlog("IMU data congestion"), 1};
    EpisodeReport diagnosticQueueFull{index, EpisodeReport::times("Diagnostic queue full")};
    EpisodeReport imageQueueFull{index, EpisodeReport::times("Image queue full; flushing...")};
};
