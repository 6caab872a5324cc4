#pragma once
// The tracking of one tracker: three worker threads, their input queues and
// hand-overs, the estimator and model wrappers, and the geodetic state.
//
// Threads and who calls what:
// - pushImu: the device read thread or playback; pushImage: the capture or
//   playback thread; pushGps: the UDP input thread or playback.
// - setMode and reset: the device read thread (connection, streaming start and
//   stop), the TCP server thread and the playback thread; serialised by
//   modeChangeMutex.
// - The IMU thread turns every queued sample into one TrackingData and hands it
//   to the tracking-data callback. The image-processing thread runs the fiducial
//   image and pose models on every due frame; the visual-inertial image thread
//   feeds every frame handed to it to the estimator and may produce a
//   diagnostic image for the image callback.
//
// Owns its threads (started by the constructor, joined by the destructor), the
// models, the estimator wrapper, the queues and the semaphores.
#include "calibration/Calibration.h"
#include "console/EpisodeReport.h"
#include "model/ModelInterfaces.h"
#include "records/ConcurrentQueue.h"
#include "records/GeodeticState.h"
#include "records/NamedSemaphore.h"
#include "records/Records.h"
#include "pipeline/SampleCount.h"
#include "pipeline/TrackingStatus.h"
#include "vins/libvins.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Everything the tracking threads read from the configuration store, for one
// tracker. read() takes the values applied at a mode change; the live readers
// are for values the TCP configuration or the playback menu may change while
// frames flow, read where they apply.
struct TrackingSettings {
    // Model construction.
    bool whiteCenterEyes = true;       // "ImgProc.whiteCenterEyes"
    std::uint16_t filterFidMod = 1;    // "ImgProc.filterFidMod"
    bool autoExposure = true;          // "Kavelo.autoExposure"
    std::int32_t fusionCoreProfile = 8; // "FusionCore.profile"
    bool vinsFrontUpdate = true;       // "VINS.frontUpdate": estimator master mode
    FusionCoreSettings fusionCore;     // "FusionCore.*"
    // Fiducial-pose gates of the visual-inertial image thread.
    double maxPraGdop = 5.0;           // "VINS.maxPraGDOP"
    double maxPraFitErr = 0.003;       // "VINS.maxPraFitErr"
    bool printTiming = false;          // "VINS.printTiming"

    static TrackingSettings read(int index, std::uint32_t mode);
    static void readFusionCoreSettings(int index, std::uint32_t mode, FusionCoreSettings& settings);

    static std::uint8_t imageProcessingDivisor(int index); // "ImgProc.imProcDiv", 0 = never
    static bool undistort(int index);                      // "ImgProc.undistort"
    static std::uint32_t outImageType(int index);          // "VINS.outImgType"
    static bool imageTransfer(int index);                  // "Communication.imgTx"
    static float gpsAccuracyFactor(int index);             // "VINS.gpsAccuracy"
};

class TrackingAlgorithms {
public:
    // Called on the IMU thread, once per sample; the record is valid during the call only.
    using TrackingDataCallback = std::function<void(const TrackingData&)>;
    // Called on the visual-inertial image thread with a new diagnostic image.
    using ImageCallback = std::function<void(ImageData&&)>;

    static constexpr std::uint32_t imuQueueCapacity = 10;
    static constexpr std::uint32_t auxQueueCapacity = 5;
    static constexpr std::size_t slotCapacityBytes = 1310720;  // largest camera frame
    static constexpr std::size_t halfBufferBytes = 655360;
    static constexpr double earthRadiusM = 6378137.0;

    // Starts the three threads; throws std::runtime_error("Thread initialization
    // failed") when one cannot be started. Input stays refused until setMode.
    TrackingAlgorithms(int index, std::string constellationPath, std::string parameterPath,
                       TrackingDataCallback trackingDataCallback, ImageCallback imageCallback);
    ~TrackingAlgorithms();

    TrackingAlgorithms(const TrackingAlgorithms&) = delete;
    TrackingAlgorithms& operator=(const TrackingAlgorithms&) = delete;

    // Stops input, waits until all three threads are idle, resets, rebuilds the
    // models for the mode and opens input again. Must not be called from the
    // callbacks.
    void setMode(std::uint32_t mode, double imuPeriodS, const SensorCalibration& calibration);
    // Empties the inputs, resets the estimator and the geodetic state.
    void reset();

    // IMU queue length before the push; 0 when input is off. A full queue is
    // cleared first: a live tracker must stay real-time. The samples it
    // dropped are counted on the console (sampleDropFormat).
    std::uint32_t pushImu(const ImuPacket& packet);
    // "IMU samples dropped: <n> (tracking fell behind)": n samples a full
    // queue cleared since the run's last line, with the run's total after
    // its first line; at every verbosity. Brenza trackers say their drops
    // the same way.
    static EpisodeReport::Format sampleDropFormat();

    // Replay's IMU input, which must lose nothing: like pushImu, but a full
    // queue makes it wait, in slices, until the IMU thread has taken half of it;
    // keepWaiting is asked between slices. 0 as well when input is off or
    // keepWaiting gave up.
    std::uint32_t pushImuWaiting(const ImuPacket& packet, const std::function<bool()>& keepWaiting);
    // Waits until the IMU thread has finished with every sample queued before
    // the call, or the samples were discarded by a reset or a full queue.
    // False when keepWaiting gave up first or the threads are stopping.
    bool waitUntilImuDone(const std::function<bool()>& keepWaiting);
    // GPS queue length before the push; 0 when input is off or the mode uses no GPS.
    std::uint32_t pushGps(const GpsData& fix);
    // 0 nothing refused; -1 the frame was due for image processing and that
    // thread was busy; -2 the visual-inertial image thread was busy; -3 both, or
    // input is off. A frame whose size or format does not fit is dropped with a
    // message and counts as not refused.
    std::int32_t pushImage(const ImageData& image);
    // Replay's image input, which must lose nothing: like pushImage, but a
    // thread that must take the frame and is busy is waited for, in slices,
    // instead of refusing it; keepWaiting is asked between slices. -3 as well
    // when keepWaiting gave up. With holdResults the image threads start on
    // the frame at once but hand on nothing of it (targets, fiducial pose, the
    // estimator's steps) before releaseImage: replay overlaps their work with
    // the samples recorded before the frame, and what they give still rides
    // on the first sample after it.
    std::int32_t pushImageWaiting(const ImageData& image, const std::function<bool()>& keepWaiting,
                                  bool holdResults = false);
    // The image threads may hand on what they make of the held frame.
    void releaseImage();
    // Until both image threads have finished the frames handed to them. False
    // when keepWaiting gave up first or the threads are stopping.
    bool waitUntilImagesDone(const std::function<bool()>& keepWaiting);

    std::uint32_t getMode() const { return mode.load(); }

private:
    struct ModeFlags {
        bool fusionCore = false;
        bool estimator = false;
        bool imageProcessing = false;
        bool gps = false;
    };
    static ModeFlags flagsForMode(std::uint32_t mode);

    bool startThreads();
    void stopThreads();
    void configure(std::uint32_t newMode, const SensorCalibration& calibration);
    void resetInputs();
    void waitUntilIdle();

    // A pusher holds an input ticket for its whole call; a mode change closes
    // input and waits for the tickets to return before it touches the models.
    bool enterInput();
    void leaveInput();

    // The hand-over of pushImage, inside an input ticket.
    std::int32_t handOverImage(const ImageData& image);
    // Neither thread that the next frame is for would refuse it.
    bool imageThreadsReady() const;
    // An image thread is done with its frame; wakes the waits for image threads.
    void markIdle(std::atomic<bool>& idleFlag);
    // Until ready() holds, in slices (see waitForImu).
    bool waitForImageThreads(const std::function<bool()>& ready, const std::function<bool()>& keepWaiting);
    // An image thread, before it hands on anything of its frame: until
    // releaseImage or a mode change; false when the threads are stopping.
    bool waitForImageRelease();

    void imuThread();
    void imageProcessingThread();
    void vinsImageThread();

    std::uint8_t trackingStatus(int code) const;
    std::uint8_t fusionCoreQuality(int code, const double attitudeErrors[3], int count) const;
    static std::uint8_t vinsQuality(std::uint8_t status, const float attitudeStd[3], const float positionStd[3],
                                    std::uint32_t featureCount);
    bool estimatorAccepts(const ImageData& image, std::string& reason) const;

    // A queued IMU sample with its place in the sequence of queued samples.
    struct QueuedImu {
        ImuPacket packet;
        std::uint64_t sequence = 0;
    };
    // Queues under imuProgressMutex; false when the queue is full, with the
    // taken sequence of that moment in takenWhenFull (room comes after it).
    bool queueImu(const ImuPacket& packet, std::uint32_t& backlog, std::uint64_t* takenWhenFull = nullptr);
    // Every sample queued so far counts as taken and done (the queue was
    // emptied); how many waiting samples it dropped.
    std::uint64_t discardQueuedImu();
    // The sequence the next sample queued will have.
    std::uint64_t nextImuSequence();
    // progress: imuTakenSequence or imuDoneSequence; never goes back.
    void advanceImu(std::uint64_t& progress, std::uint64_t sequence);
    // Until progress reaches target, in slices; false when keepWaiting gave
    // up first or the threads are stopping.
    bool waitForImu(const std::uint64_t& progress, std::uint64_t target, const std::function<bool()>& keepWaiting);

    std::atomic<std::uint32_t> mode{0};
    const int index;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> accepting{false};
    std::atomic<int> activeInputs{0};
    std::atomic<std::uint32_t> imageCounter{0};
    double imuPeriodS = 0.0;
    const std::string constellationPath;
    const std::string parameterPath;
    TrackingSettings settings;  // replaced only while every thread is idle
    ModeFlags flags;            // likewise
    // The fusion core got targets that were not undistorted since the last
    // mode change (their message is printed once).
    std::atomic<bool> distortedTargetsReported{false};
    std::int32_t expectedVinsWidth = 0;   // halved calibrated size; 0 = not known
    std::int32_t expectedVinsHeight = 0;

    GeodeticState geodetic{earthRadiusM};
    // The estimator's times: restarted with every reset, so with each stream,
    // mode change and replay.
    SampleCount sampleCount;

    std::mutex latestPraMutex;  // guards latestPra and latestPraNew
    PraData latestPra;
    bool latestPraNew = false;

    std::atomic<std::uint32_t> imageUpdateCounter{0};
    std::atomic<std::uint32_t> praUpdateCounter{0};
    std::atomic<std::uint32_t> gpsUpdateCounter{0};

    // Single-slot hand-overs: written by the pusher only while the receiving
    // thread's idle flag is set; the pusher clears the flag before releasing.
    ImageData processingSlot;  // no pixels: they go straight into the image model
    ImageData estimatorSlot;
    std::vector<std::uint8_t> halfBuffer;

    std::unique_ptr<IpModelInterface> ipModel;
    std::unique_ptr<KxCoreModelInterface> kxCoreModel;
    std::unique_ptr<PraModelInterface> praModel;
    std::unique_ptr<libvins> vins;

    ConcurrentQueue<QueuedImu> imuQueue{imuQueueCapacity};
    // Progress of the IMU samples, for the waits of replay. Lock order:
    // imuProgressMutex, then the IMU queue's own.
    std::mutex imuProgressMutex;  // guards the three sequences
    std::condition_variable imuProgressed;
    std::uint64_t imuQueuedSequence = 0;  // the last sample queued
    std::uint64_t imuTakenSequence = 0;   // every sample up to here was taken or discarded
    std::uint64_t imuDoneSequence = 0;    // every sample up to here was finished or discarded
    // The lowest sequence a waiter waits for each of the two to reach (the
    // highest value when none waits): the waiters are woken only then.
    std::uint64_t imuTakenWanted = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t imuDoneWanted = std::numeric_limits<std::uint64_t>::max();
    // The queue lines, per run (see EpisodeReport); the drops of a mode
    // change or reset are none of the tracking's and not counted.
    EpisodeReport imuDrops{index, sampleDropFormat(), EpisodeReport::everyVerbosity};
    EpisodeReport imuQueueEmpty{index, EpisodeReport::times("IMU data queue empty")};
    EpisodeReport targetBackup{index, EpisodeReport::times("Target data queue backup")};
    EpisodeReport praBackup{index, EpisodeReport::times("PRA data queue backup")};
    ConcurrentQueue<GpsData> gpsQueue{auxQueueCapacity};
    // What a frame gave, with the sequence of the first sample queued after
    // it was made: it goes with that sample, however far the IMU thread lags
    // behind the pushes (the next sample it takes may predate the frame).
    template <typename T>
    struct FrameResult {
        T value;
        std::uint64_t firstSample = 0;
    };
    ConcurrentQueue<FrameResult<TargetData>> targetQueue{auxQueueCapacity};
    ConcurrentQueue<FrameResult<PraData>> praQueue{auxQueueCapacity};

    NamedSemaphore imuSemaphore{0, 999999};
    NamedSemaphore imageProcessingSemaphore{0, 999999};
    NamedSemaphore vinsSemaphore{0, 999999};
    std::atomic<bool> imageProcessingIdle{true};
    std::atomic<bool> vinsIdle{true};
    // The image threads set their idle flags under it, for the waits of replay;
    // it guards imageHeld.
    std::mutex imageIdleMutex;
    std::condition_variable imageIdleChanged;
    bool imageHeld = false;  // the last frame handed over is held and not released yet
    std::atomic<bool> imuBusy{false};  // the IMU thread is inside a sample

    std::mutex modeChangeMutex;  // serialises setMode and reset

    TrackingDataCallback trackingDataCallback;
    ImageCallback imageCallback;

    std::thread imuWorker;
    std::thread imageProcessingWorker;
    std::thread vinsImageWorker;
    std::atomic<int> prioritiesReported{0};  // threads that have set their own priority
    std::atomic<int> priorityRefusals{0};
};
