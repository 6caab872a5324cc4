#pragma once
// Kavelo tracker: a USB camera with the vendor extension unit plus an Ombrix
// IMU on a USB serial port. One read thread finds and connects the tracker,
// pings it while stopped, and while streaming reads every IMU packet, turns
// its counter into a 32-bit tick (ImuStreamSync), supervises the frame
// markers and the camera, hands each sample to the tracking threads and
// queues one DiagnosticData per sample. The camera's frame callback pairs
// the frame after each marker with the marker's tick. The control half
// (stream start and stop, exposure, configuration addresses, tracker files,
// firmware upgrade) serves the TCP command server.
//
// Threads and locks:
// - read thread: connect (both device mutexes at once), pings and packets
//   (imuMutex), the image watchdog's restarts;
// - capture thread: onFrame, which takes only formatMutex (never
//   videoMutex: stopping the camera under videoMutex waits for it);
// - TCP command thread and the owner: the Sensor operations below.
// imuMutex guards imu, videoMutex the camera and the device information,
// formatMutex the image geometry onFrame reads, calibrationMutex the
// calibration; stream starts and stops are serialised by streamMutex, which
// is always taken before the device mutexes, and the set-up after a
// connection and the configuration writes by commandMutex, taken before
// streamMutex.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "calibration/Calibration.h"
#include "console/ReasonReport.h"
#include "devices/ImuStreamSync.h"
#include "devices/OmbrixDriver.h"
#include "devices/PortSearch.h"
#include "devices/VideoDevice.h"
#include "pipeline/Sensor.h"

class SensorTessel final : public Sensor {
public:
    // Builds the tracker of a 0-based index and starts its read thread; the
    // device is found later on that thread. Throws std::runtime_error
    // ("TrackingAlgorithms failure - " + reason, or the system's text when
    // the thread cannot start). sharedMemoryName: the shared image block
    // (tests give each run its own).
    explicit SensorTessel(int index, const std::string& sharedMemoryName = "kxHubImage");
    // Ends the read thread, the command server and the stream, then closes
    // the devices.
    ~SensorTessel() override;

    bool stopStreaming() override;
    bool startStreaming() override;
    bool imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                        std::size_t replyCapacity) override;
    std::uint8_t getConfig(std::uint32_t address) override;
    bool setConfig(std::uint32_t address, std::uint8_t value) override;
    bool readFile(const std::string& fileName, std::uint8_t* buffer, std::uint32_t capacity,
                  std::uint32_t& size) override;
    bool writeFile(const std::string& fileName, const std::uint8_t* data, std::uint32_t size) override;
    bool upgradeFirmware(const std::uint8_t* image, std::uint32_t size) override;

    // Exposure control; the caller holds videoMutex.
    bool setManualExposure(std::uint32_t exposureUs);
    bool setAutoExposure(bool on);

    // The current exposure, µs.
    std::uint32_t currentExposure() const { return exposure.load(); }

    static constexpr const char* calibrationFileName = "SensorCal.xml";
    static constexpr std::uint32_t calibrationBufferSize = 65536;
    static constexpr std::uint32_t streamingBaud = 460800;
    static constexpr std::uint8_t baudDivisorRegister = 14;
    static constexpr std::uint8_t defaultDataRateDivisor = 5;

private:
    // What the read thread keeps from one loop to the next.
    struct ReadState {
        ImuStreamSync sync;
        std::uint32_t frameIntervalUs = 0;
        std::uint32_t timeouts = 0;
        std::uint32_t pingFailures = 0;
        std::uint32_t restarts = 0;
        std::uint32_t watchdogExpiries = 0;
        double lastPingMs = 0.0;
    };

    static void frameCallback(void* self, const std::uint8_t* bytes, std::size_t count);
    void onFrame(const std::uint8_t* bytes, std::size_t count);

    void readThread();
    void resetStreamState(ReadState& read);
    void pingWhileStopped(ReadState& read);
    void readOnePacket(ReadState& read);
    // The image watchdog at a frame marker, with handOverMutex held by
    // handOver; false when its action restarted the stream or disconnected
    // the tracker (done after handOver was released).
    bool checkImageWatchdog(ReadState& read, std::unique_lock<std::mutex>& handOver);
    // The tracker is lost: its stream's GPS input and recording end, and
    // its devices are closed.
    void disconnect();
    // Closes the camera and the IMU port; both device mutexes held.
    void closeDevices();
    // Resets the camera and lets it go; videoMutex held.
    void resetCamera();
    // The TCP restart: the camera reset, and a stream it had ended as at a
    // loss; the read thread then connects again.
    void restartTracker();

    bool connect();
    bool connectVideo(const std::string& cameraKey);
    bool connectImu(const std::string& portName);
    bool fetchDeviceInfo();
    void onConnected();
    // The tracker's "SensorCal.xml", parsed from the bytes fetched: false
    // when it cannot be read from the tracker or parsed. A data folder that
    // cannot take it is said and changes nothing else.
    bool fetchCalibration();
    void printDeviceInfo();

    SensorCalibration calibrationCopy();

    std::atomic<bool> stopThread{false};
    MissingPortReport missingPort;  // read thread
    // A search or an open that failed for a reason retrying alone does not
    // mend: said once per reason. Read thread; cleared once connected.
    ReasonReport faults;
    std::mutex imuMutex;
    std::mutex calibrationMutex;  // guards calibration
    SensorCalibration calibration;
    double lastFpsTimeMs = 0.0;     // capture thread only
    std::uint32_t frameCount = 0;   // capture thread only
    std::thread readThreadHandle;
    OmbrixDriver imu;
    VideoDevice camera;
    std::atomic<std::uint64_t> lastImageTime{0};  // µs
    std::mutex videoMutex;
    std::string firmwareVersion;
    std::string imuSerial;
    std::string imuFirmware;
    std::uint32_t usbVersion = 0;
    std::uint32_t imagerCode = 0;
    std::uint32_t nvramSize = 0;
    std::mutex formatMutex;  // guards the four geometry fields below
    double lineLength = 0.0;        // s
    std::uint16_t imageWidth = 0;
    std::uint16_t imageHeight = 0;
    std::uint32_t imageFormat = 0;  // 10 or 40
    std::atomic<std::uint32_t> exposure{0};         // µs
    std::atomic<std::uint32_t> pendingExposure{0};  // 24 bits used
    // The next camera frame is to be delivered with the tick of the marker
    // that asked for it: requestedBit | tick, 0 when none. One atomic, so
    // the capture thread takes the request and its tick together.
    static constexpr std::uint64_t requestedBit = std::uint64_t{1} << 32;
    std::atomic<std::uint64_t> frameRequest{0};
    std::mutex streamMutex;  // one stream start or stop at a time
    // Held by the read thread while it hands a packet of the stream on, and
    // by the stop while it ends the stream: once the stop has it, no packet
    // of the ended stream reaches the tracking or the image watchdog. Taken
    // after streamMutex; nothing is locked under it but what the hand-over
    // itself needs.
    std::mutex handOverMutex;
    // A configuration write never interleaves with the set-up after a
    // connection (which sets the tracking mode and may start the stream).
    // Recursive: some writes are made of others.
    std::recursive_mutex commandMutex;
    // Set by a stream start: the read thread begins a new stream.
    std::atomic<bool> streamRestarted{false};
};
