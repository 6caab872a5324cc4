/*
 * Turns IMU samples, camera frames and GPS fixes into one TrackingData for each IMU sample it
 * processes. The push functions run on their callers' threads and hand work to three others: the
 * IMU thread steps the fusion core or feeds the estimator and calls back, the image-processing
 * thread finds targets and solves poses, and the third gives frames, poses and GPS positions to
 * the estimator. Semaphores wake the threads, and an idle flag gives each image slot one owner at
 * a time. A mode change closes input, waits until all three are idle, and only then resets and
 * rebuilds the models.
 */
#include "pipeline/TrackingAlgorithms.h"

#include "config/ConfigStore.h"
#include "console/Console.h"
#include "model/ModelFactory.h"
#include "pipeline/FiducialReport.h"
#include "platform/Clock.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace {

constexpr double degToRad = 0.017453292519944444;
constexpr std::uint32_t magnetometerChannelBit = 0x10000; // channel 16
constexpr std::uint8_t frameMarkerBit = 0x20;
// Three bytes per pixel at 640 x 480, 921600 in all: the buffer that vinsImageThread offers for
// the estimator's tracking image.
constexpr std::size_t diagnosticImageBytes = 640 * 480 * 3;

std::uint64_t nowUs()
{
    return platform::countToMicroseconds(platform::monotonicCount(), platform::monotonicFrequency());
}

// Geometry of the camera format codes; 0 for any other code.
std::size_t cameraFrameBytes(std::uint8_t code, std::uint32_t* width = nullptr, std::uint32_t* height = nullptr)
{
    std::uint32_t w = 0, h = 0;
    switch (code) {
    case 10: w = 640; h = 480; break;
    case 30: w = 1280; h = 1024; break;
    case 40: w = 1280; h = 960; break;
    default: break;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    // One byte per pixel: code 30 gives 1280 x 1024 = 1310720. An unknown code gives 0, which
    // callers use as the test for a camera format.
    return std::size_t(w) * h;
}

// Clears the failed state of standard output on every way out, so a throwing
// estimator set-up cannot leave the console silent.
struct SilencedStdout {
    // A stream in the failed state discards its output. This concerns std::cout as a whole, so
    // what other threads write through it in the meantime is lost too.
    SilencedStdout() { std::cout.setstate(std::ios::failbit); }
    ~SilencedStdout() { std::cout.clear(); }
};

} // namespace

// ---- settings --------------------------------------------------------------

TrackingSettings TrackingSettings::read(int index, std::uint32_t mode)
{
    // This copy is taken at construction and at each mode change, so these values hold until the
    // next setMode. The single-setting functions below read the store at every call instead.
    ConfigStore& config = ConfigStore::instance();
    TrackingSettings s;
    s.whiteCenterEyes = config.get<bool>("ImgProc.whiteCenterEyes", index);
    s.filterFidMod = config.get<std::uint16_t>("ImgProc.filterFidMod", index);
    s.autoExposure = config.get<bool>("Kavelo.autoExposure", index);
    s.fusionCoreProfile = config.get<std::int32_t>("FusionCore.profile", index);
    s.vinsFrontUpdate = config.get<bool>("VINS.frontUpdate", index);
    readFusionCoreSettings(index, mode, s.fusionCore);
    s.maxPraGdop = config.get<double>("VINS.maxPraGDOP", index);
    s.maxPraFitErr = config.get<double>("VINS.maxPraFitErr", index);
    s.printTiming = config.get<bool>("VINS.printTiming", index);
    return s;
}

void TrackingSettings::readFusionCoreSettings(int index, std::uint32_t mode, FusionCoreSettings& f)
{
    ConfigStore& config = ConfigStore::instance();
    // Starting from defaults keeps any field not read here from carrying over a value of the
    // earlier mode.
    f = FusionCoreSettings{};
    f.ahStopCriteriaRoll = config.get<double>("FusionCore.AhStopCriteria.roll", index);
    f.ahStopCriteriaPitch = config.get<double>("FusionCore.AhStopCriteria.pitch", index);
    f.ahStopCriteriaYaw = config.get<double>("FusionCore.AhStopCriteria.yaw", index);
    f.ahStopCriteriaTau = config.get<double>("FusionCore.ahStopCriteriaTau", index);
    f.isPlatformAHRS = config.get<std::uint8_t>("FusionCore.isPlatformAHRS", index);
    f.ahExcessiveDriftJump = config.get<double>("FusionCore.AhExcessiveDriftCriteria.jump", index);
    f.ahExcessiveDriftDrift = config.get<double>("FusionCore.AhExcessiveDriftCriteria.drift", index);
    f.loseLockDelayMotion = config.get<double>("FusionCore.loseLockDelayMotion", index);
    f.loseLockDelayFixed = config.get<double>("FusionCore.loseLockDelayFixed", index);
    f.maxPraError = config.get<double>("FusionCore.maxPraError", index);
    f.odopThreshold[0] = config.get<double>("FusionCore.OdopThreshold.state1", index);
    f.odopThreshold[1] = config.get<double>("FusionCore.OdopThreshold.state2", index);
    f.odopThreshold[2] = config.get<double>("FusionCore.OdopThreshold.state3", index);
    f.odopThreshold[3] = config.get<double>("FusionCore.OdopThreshold.state4", index);
    // Mode 1 alone runs without position tracking. trackingStatus and fusionCoreQuality read this
    // field back from the model to choose their rules.
    f.positionTracking = mode != 1 ? 1 : 0;
    f.enhancement = config.get<double>("FusionCore.enhancement", index);
    // On from 1.0 upwards: 1.0 gives 1.0, while 0.99 gives 0.0.
    f.enhancementEnabled = f.enhancement >= 1.0 ? 1.0 : 0.0;
}

std::uint8_t TrackingSettings::imageProcessingDivisor(int index)
{
    return ConfigStore::instance().get<std::uint8_t>("ImgProc.imProcDiv", index);
}

bool TrackingSettings::undistort(int index)
{
    return ConfigStore::instance().get<bool>("ImgProc.undistort", index);
}

std::uint32_t TrackingSettings::outImageType(int index)
{
    return ConfigStore::instance().get<std::uint32_t>("VINS.outImgType", index);
}

bool TrackingSettings::imageTransfer(int index)
{
    return ConfigStore::instance().get<bool>("Communication.imgTx", index);
}

float TrackingSettings::gpsAccuracyFactor(int index)
{
    return ConfigStore::instance().get<float>("VINS.gpsAccuracy", index);
}

// ---- quality ---------------------------------------------------------------

std::uint8_t TrackingAlgorithms::trackingStatus(int code) const
{
    // Fusion core codes are translated by a rule that depends on whether position is tracked. Of
    // the estimator's codes 1 and 2 pass unchanged and all others become 3, which is also the
    // answer when no tracking runs.
    if (flags.fusionCore) {
        const bool sixDof = kxCoreModel && kxCoreModel->getSettings().positionTracking != 0;
        return fusionCoreTrackingStatus(code, sixDof);
    }
    if (flags.estimator) {
        if (code == 1)
            return 1;
        if (code == 2)
            return 2;
        return 3;
    }
    return 3;
}

std::uint8_t TrackingAlgorithms::fusionCoreQuality(int code, const double attitudeErrors[3], int count) const
{
    // The model is null until a fusion core mode has been configured; that counts as no position
    // tracking.
    const bool sixDof = kxCoreModel && kxCoreModel->getSettings().positionTracking != 0;
    if (!fusionCoreQualityApplies(code, sixDof))
        return 0;
    // Written as degrees and converted to radians, in the order of attitudeErrors. The third angle
    // has a limit of 5 degrees against 1 degree for the other two.
    static constexpr double thresholds[3] = {1.0 * degToRad, 1.0 * degToRad, 5.0 * degToRad};
    static constexpr double offsets[3] = {0.2 * degToRad, 0.2 * degToRad, 0.2 * degToRad};
    return qualityScore(count, 10, attitudeErrors, thresholds, offsets);
}

std::uint8_t TrackingAlgorithms::vinsQuality(std::uint8_t status, const float attitudeStd[3],
                                             const float positionStd[3], std::uint32_t featureCount)
{
    // Without a tracking status the deviations describe no usable pose, so the score is 0 whatever
    // they say.
    if (status != 1 && status != 2)
        return 0;
    static constexpr double thresholds[3] = {1.0 * degToRad, 1.0 * degToRad, 5.0 * degToRad};
    static constexpr double offsets[3] = {0.2 * degToRad, 0.2 * degToRad, 0.3 * degToRad};
    static constexpr double positionThresholds[3] = {3.0, 3.0, 3.0};
    static constexpr double positionOffsets[3] = {0.1, 0.1, 0.1};
    // The state holds floats while qualityScore works on doubles, hence the widened copies.
    const double attitude[3] = {attitudeStd[0], attitudeStd[1], attitudeStd[2]};
    const double position[3] = {positionStd[0], positionStd[1], positionStd[2]};
    return qualityScore(featureCount, 12, attitude, thresholds, offsets, position, positionThresholds,
                        positionOffsets);
}

// ---- construction and threads ----------------------------------------------

TrackingAlgorithms::TrackingAlgorithms(int trackerIndex, std::string constellation, std::string parameters,
                                       TrackingDataCallback onTrackingData, ImageCallback onImage)
    : index(trackerIndex),
      constellationPath(std::move(constellation)),
      parameterPath(std::move(parameters)),
      trackingDataCallback(std::move(onTrackingData)),
      imageCallback(std::move(onImage))
{
    geodetic.reset();
    // Reserved once, so that copying a frame that fits into the slot later needs no allocation.
    processingSlot.pixels.reserve(slotCapacityBytes);
    estimatorSlot.pixels.reserve(slotCapacityBytes);
    halfBuffer.assign(halfBufferBytes, 0);
    vins = createLibvins();
    // Read before the threads start, because they use the settings. Mode 0 has no tracking;
    // setMode reads them again for the real mode.
    settings = TrackingSettings::read(index, 0);
    // Threads that did start must be joined before the exception leaves: destroying a joinable
    // std::thread ends the program, and the destructor does not run for an object whose
    // constructor throws.
    if (!startThreads()) {
        stopThreads();
        throw std::runtime_error("Thread initialization failed");
    }
}

TrackingAlgorithms::~TrackingAlgorithms()
{
    stopThreads();
}

bool TrackingAlgorithms::startThreads()
{
    int started = 0;
    try {
        imuWorker = std::thread([this] {
            // The refusal is counted before the report. Once the wait below has seen every report,
            // priorityRefusals is complete and can be read without missing one.
            priorityRefusals += platform::setCurrentThreadPriority(platform::ThreadPriority::AboveNormal) ? 0 : 1;
            ++prioritiesReported;
            imuThread();
        });
        ++started;
        imageProcessingWorker = std::thread([this] {
            priorityRefusals += platform::setCurrentThreadPriority(platform::ThreadPriority::Normal) ? 0 : 1;
            ++prioritiesReported;
            imageProcessingThread();
        });
        ++started;
        vinsImageWorker = std::thread([this] {
            priorityRefusals += platform::setCurrentThreadPriority(platform::ThreadPriority::Normal) ? 0 : 1;
            ++prioritiesReported;
            vinsImageThread();
        });
        ++started;
    } catch (const std::system_error&) {
        // Workers created before the failure keep running; the constructor stops them.
        return false;
    }
    // Each thread sets its own priority (the platform can only do it that way);
    // wait for their answers to warn once.
    while (prioritiesReported.load() < started)
        platform::sleepMs(1);
    if (priorityRefusals.load() != 0)
        printSensorMessage(index, "Warning: Failed to set tracking thread priorities", 0);
    return true;
}

void TrackingAlgorithms::stopThreads()
{
    // Set before the semaphores are released, so that a thread woken by the release finds the flag
    // and leaves its loop instead of looking for work.
    stopFlag = true;
    {
        // Under the lock: a thread between its check of the flag and its wait
        // for a release would miss the notification otherwise.
        std::lock_guard lock(imageIdleMutex);
    }
    imageIdleChanged.notify_all();
    imuSemaphore.release();
    imageProcessingSemaphore.release();
    vinsSemaphore.release();
    for (std::thread* worker : {&imuWorker, &imageProcessingWorker, &vinsImageWorker}) {
        // Skips a worker that was never created, and makes a second call harmless because joined
        // threads are no longer joinable.
        if (!worker->joinable())
            continue;
        try {
            worker->join();
        } catch (const std::system_error& e) {
            printMessage(e.what());
        }
    }
}

TrackingAlgorithms::ModeFlags TrackingAlgorithms::flagsForMode(std::uint32_t mode)
{
    // Modes 1 and 2 run the fusion core with fiducials, 3 the estimator with fiducials, 4 the
    // estimator with GPS and 5 the estimator with both. Any other mode sets no flag, and the IMU
    // thread then passes on bare samples with status 3.
    switch (mode) {
    case 1:
    case 2: return {true, false, true, false};
    case 3: return {false, true, true, false};
    case 4: return {false, true, false, true};
    case 5: return {false, true, true, true};
    default: return {};
    }
}

// ---- mode changes ----------------------------------------------------------

bool TrackingAlgorithms::enterInput()
{
    // Announce first, then look: with both sides sequentially consistent a
    // mode change either sees this ticket or this call sees input closed.
    activeInputs.fetch_add(1);
    if (!accepting.load()) {
        // The ticket is handed back, or waitUntilIdle would wait for an input that never went in.
        activeInputs.fetch_sub(1);
        return false;
    }
    return true;
}

void TrackingAlgorithms::leaveInput()
{
    // Every path after a successful enterInput has to come through here; a ticket left behind
    // would block the next mode change for ever.
    activeInputs.fetch_sub(1);
}

void TrackingAlgorithms::waitUntilIdle()
{
    // Input is closed: no pusher is inside, no new work can be handed over,
    // and the IMU thread skips every wake-up until input opens again.
    while (activeInputs.load() != 0 || imuBusy.load() || !imageProcessingIdle.load() || !vinsIdle.load())
        platform::sleepMs(1);
}

void TrackingAlgorithms::resetInputs()
{
    // Takes back the wake-ups of samples that are discarded below. Left in place, each would wake
    // the IMU thread to an empty queue.
    while (imuSemaphore.tryWait()) {
    }
    imageUpdateCounter = 0;
    praUpdateCounter = 0;
    gpsUpdateCounter = 0;
    vins->reset();
    geodetic.reset();
    // The next sample starts a new count at its own tick. Otherwise its distance from the old
    // stream's last tick would enter the estimator's times.
    sampleCount.restart();
    discardQueuedImu();
    // What the stream dropped before is said in full before a new stream's.
    imuDrops.end();
    gpsQueue.clear();
    targetQueue.clear();
    praQueue.clear();
    // Withdraws a pose of the old stream that vinsImageThread has not fetched yet, so it cannot be
    // added to the estimator after the reset.
    std::lock_guard lock(latestPraMutex);
    latestPraNew = false;
}

void TrackingAlgorithms::reset()
{
    // Mode and models stay as they are. The mutex keeps this from running in the middle of a mode
    // change.
    std::lock_guard lock(modeChangeMutex);
    resetInputs();
}

void TrackingAlgorithms::setMode(std::uint32_t newMode, double periodS, const SensorCalibration& calibration)
{
    std::lock_guard lock(modeChangeMutex);
    accepting = false;
    // Reset only once every thread is idle, so that work handed over before input
    // closed cannot leave results of the old mode in the queues.
    waitUntilIdle();
    resetInputs();
    // Period, mode, settings and models are replaced only between here and the reopening of input,
    // while no worker is using them.
    imuPeriodS = periodS;
    mode = newMode;
    // Lets the warning about distorted targets appear once again for the new mode.
    distortedTargetsReported = false;
    try {
        configure(newMode, calibration);
    } catch (const std::exception& e) {
        // A model that cannot be built leaves the tracker producing bare samples
        // instead of ending the calling device, TCP or playback thread.
        flags = ModeFlags{};
        printSensorMessage(index, std::string("Tracking mode change failed - ") + e.what(), 0);
    }
    accepting = true;
}

void TrackingAlgorithms::configure(std::uint32_t newMode, const SensorCalibration& calibration)
{
    settings = TrackingSettings::read(index, newMode);
    flags = flagsForMode(newMode);
    std::shared_ptr<ModelFactory> factory = modelFactory();
    // The fusion core modes need no pose model of their own and leave vins alone:
    // imageProcessingThread solves poses for the estimator only.
    if (flags.fusionCore) {
        auto core = factory->createKxCoreModel(settings.fusionCoreProfile, imuPeriodS, calibration,
                                               constellationPath, settings.fusionCore);
        // Has to come before the move, which leaves core null.
        reportMissingFiducials(index, constellationPath, core->constellationLoad());
        kxCoreModel = std::move(core);
        auto image = factory->createIpModel(settings.whiteCenterEyes, settings.filterFidMod, settings.autoExposure,
                                            calibration);
        ipModel = std::move(image);
        return;
    }
    const SensorCalibration calibrationCopy = calibration;
    auto pose = factory->createPraModel(constellationPath, calibrationCopy);
    // Every mode builds the pose model, but only the modes that look for
    // fiducials in the images use its table.
    if (flags.imageProcessing)
        reportMissingFiducials(index, constellationPath, pose->constellationLoad());
    praModel = std::move(pose);
    auto image = factory->createIpModel(settings.whiteCenterEyes, settings.filterFidMod, settings.autoExposure,
                                        calibrationCopy);
    ipModel = std::move(image);
    // The estimator works on half-size images: a calibration for 1280 x 1024 expects 640 x 512.
    // estimatorAccepts compares incoming images with this size.
    expectedVinsWidth = calibrationCopy.width / 2;
    expectedVinsHeight = calibrationCopy.height / 2;
    {
        // The parameter reader prints a page of values nobody asked for.
        SilencedStdout silenced;
        vins->init(parameterPath, calibrationCopy, settings.vinsFrontUpdate, true, flags.gps);
    }
}

// ---- inputs ----------------------------------------------------------------

std::uint32_t TrackingAlgorithms::pushImu(const ImuPacket& packet)
{
    // During a mode change the sample is dropped without a count or a message, and the caller sees
    // a backlog of 0.
    if (!enterInput())
        return 0;
    std::uint32_t backlog = 0;
    if (queueImu(packet, backlog)) {
        imuDrops.quiet();
    } else {
        // A late consumer loses the old samples rather than lagging behind.
        imuDrops.add(discardQueuedImu());
        // The semaphore must not count more samples than the queue holds. The wake-ups go with the
        // discarded samples, and the release below stands for the packet queued again.
        while (imuSemaphore.tryWait()) {
        }
        // A variable of its own, so that the caller still gets the backlog that filled the queue
        // and not the 0 of the emptied one.
        std::uint32_t empty = 0;
        queueImu(packet, empty);
    }
    imuSemaphore.release();
    leaveInput();
    return backlog;
}

std::uint32_t TrackingAlgorithms::pushImuWaiting(const ImuPacket& packet, const std::function<bool()>& keepWaiting)
{
    for (;;) {
        // Closed input ends the wait and gives the packet up, since a mode change would discard it
        // anyway.
        if (!enterInput())
            return 0;
        std::uint32_t backlog = 0;
        // Filled under the same lock as the refused push, so no sample taken in between escapes
        // the count. If 1000 samples had been taken by then, the wait ends at 1000 plus half the
        // queue's capacity.
        std::uint64_t takenWhenFull = 0;
        if (queueImu(packet, backlog, &takenWhenFull)) {
            imuSemaphore.release();
            leaveInput();
            return backlog;
        }
        // Not inside input while waiting: a mode change must not wait for the IMU thread to make room.
        leaveInput();
        // Room for half a queue, not for one sample: refilling it a sample at
        // a time would wake this thread once per sample taken.
        if (!waitForImu(imuTakenSequence, takenWhenFull + imuQueueCapacity / 2, keepWaiting))
            return 0;
    }
}

bool TrackingAlgorithms::waitUntilImuDone(const std::function<bool()>& keepWaiting)
{
    // The target is fixed on entry: samples queued later do not lengthen the wait.
    std::uint64_t queued = 0;
    {
        std::lock_guard lock(imuProgressMutex);
        queued = imuQueuedSequence;
    }
    return waitForImu(imuDoneSequence, queued, keepWaiting);
}

bool TrackingAlgorithms::queueImu(const ImuPacket& packet, std::uint32_t& backlog, std::uint64_t* takenWhenFull)
{
    // Push and numbering share one lock, so the numbers follow the order in the queue, and
    // nextImuSequence can tell which number the next sample will get.
    std::lock_guard lock(imuProgressMutex);
    backlog = static_cast<std::uint32_t>(imuQueue.size());
    if (!imuQueue.push(QueuedImu{packet, imuQueuedSequence + 1})) {
        if (takenWhenFull)
            *takenWhenFull = imuTakenSequence;
        return false;
    }
    // Counted only after a successful push, so a refused packet leaves no gap in the numbers.
    ++imuQueuedSequence;
    return true;
}

EpisodeReport::Format TrackingAlgorithms::sampleDropFormat()
{
    // The first line of a run gives its own sum, as in "IMU samples dropped: 40 (tracking fell
    // behind)". A later one adds the total, as in "40 (tracking fell behind; 90 in this run)".
    return [](const EpisodeReport::Tally& tally) {
        std::string line = "IMU samples dropped: " + std::to_string(tally.sum) + " (tracking fell behind";
        if (!tally.opensRun)
            line += "; " + std::to_string(tally.runSum) + " in this run";
        return line + ")";
    };
}

std::uint64_t TrackingAlgorithms::discardQueuedImu()
{
    std::lock_guard lock(imuProgressMutex);
    const std::uint64_t dropped = imuQueue.clear();
    // Discarded samples count as taken and done, or a thread waiting for one of them would never
    // see its target reached. The maximum keeps both counters from going back.
    imuTakenSequence = std::max(imuTakenSequence, imuQueuedSequence);
    imuDoneSequence = std::max(imuDoneSequence, imuQueuedSequence);
    // No target is left because the notification wakes all waiters, and each that still has to
    // wait sets its own again.
    imuTakenWanted = imuDoneWanted = std::numeric_limits<std::uint64_t>::max();
    imuProgressed.notify_all();
    return dropped;
}

// Image results are stamped with this number, and the IMU thread hands them only to a sample that
// has it or a higher one.
std::uint64_t TrackingAlgorithms::nextImuSequence()
{
    std::lock_guard lock(imuProgressMutex);
    return imuQueuedSequence + 1;
}

void TrackingAlgorithms::advanceImu(std::uint64_t& progress, std::uint64_t sequence)
{
    std::lock_guard lock(imuProgressMutex);
    // The maximum matters when a reset has already moved the counter past the sample in work:
    // after a discard up to 500, finishing sample 480 leaves it at 500.
    progress = std::max(progress, sequence);
    // Waking the waiters at every sample cost more than the samples; each
    // woken waiter that still waits sets its target again.
    std::uint64_t& wanted = &progress == &imuTakenSequence ? imuTakenWanted : imuDoneWanted;
    if (progress >= wanted) {
        wanted = std::numeric_limits<std::uint64_t>::max();
        imuProgressed.notify_all();
    }
}

bool TrackingAlgorithms::waitForImu(const std::uint64_t& progress, std::uint64_t target,
                                    const std::function<bool()>& keepWaiting)
{
    // Slices bound how long a stop request or a stopping tracker goes unseen.
    constexpr std::chrono::milliseconds slice{10};
    std::unique_lock lock(imuProgressMutex);
    // The target is picked by the address of progress, so callers must pass imuTakenSequence or
    // imuDoneSequence themselves and not a copy. The reference also lets the loop see the counter
    // move.
    std::uint64_t& wanted = &progress == &imuTakenSequence ? imuTakenWanted : imuDoneWanted;
    while (progress < target) {
        // keepWaiting is called with imuProgressMutex held, so it must be quick and must not call
        // a function here that locks it, such as pushImu.
        if (stopFlag.load() || !keepWaiting())
            return false;
        // All waiters on a counter share one target, and the lowest wins. With targets 120 and 150
        // the wake-up comes at 120, and the second waiter then sets 150 again.
        wanted = std::min(wanted, target);
        imuProgressed.wait_for(lock, slice);
    }
    return true;
}

std::uint32_t TrackingAlgorithms::pushGps(const GpsData& fix)
{
    if (!enterInput())
        return 0;
    // Looked at only while inside input, where no mode change can alter the flags.
    if (!flags.gps) {
        leaveInput();
        return 0;
    }
    const auto backlog = static_cast<std::uint32_t>(gpsQueue.size());
    if (!gpsQueue.push(fix)) {
        // A full queue gives up its older fixes, since the newest position is worth more than the
        // ones that waited.
        gpsQueue.clear();
        gpsQueue.push(fix);
    }
    leaveInput();
    return backlog;
}

bool TrackingAlgorithms::estimatorAccepts(const ImageData& image, std::string& reason) const
{
    // Checks an image before it is copied into the estimator's slot and writes the reason for a
    // refusal into reason, which stays untouched when the image is accepted.
    std::uint32_t width = 0, height = 0;
    const std::size_t bytes = cameraFrameBytes(image.formatCode, &width, &height);
    if (bytes == 0) {
        reason = "format code " + std::to_string(image.formatCode) + " is not a camera format";
        return false;
    }
    // The size fields and the byte count must all agree: the halving loop in vinsImageThread walks
    // the pixels by width and height and would read past the end of a shorter buffer.
    if (image.width != width || image.height != height || image.pixels.size() != bytes) {
        reason = "format code " + std::to_string(image.formatCode) + " expects " + std::to_string(width) + "x"
            + std::to_string(height) + " (" + std::to_string(bytes) + " bytes), got " + std::to_string(image.width)
            + "x" + std::to_string(image.height) + " (" + std::to_string(image.pixels.size()) + " bytes)";
        return false;
    }
    // Codes 30 and 40 are halved on the way in; code 10 already is half size.
    const std::uint32_t inWidth = image.formatCode == 10 ? width : width / 2;
    const std::uint32_t inHeight = image.formatCode == 10 ? height : height / 2;
    // A code 40 frame of 1280 x 960 arrives as 640 x 480, the size that code 10 has from the
    // start. An expected size of 0 switches this comparison off.
    if (expectedVinsWidth > 0 && expectedVinsHeight > 0
        && (inWidth != std::uint32_t(expectedVinsWidth) || inHeight != std::uint32_t(expectedVinsHeight))) {
        reason = "the estimator expects " + std::to_string(expectedVinsWidth) + "x"
            + std::to_string(expectedVinsHeight) + ", got " + std::to_string(inWidth) + "x"
            + std::to_string(inHeight);
        return false;
    }
    return true;
}

// An image that meets a mode change returns -3, the same code as when both image threads are busy.
std::int32_t TrackingAlgorithms::pushImage(const ImageData& image)
{
    if (!enterInput())
        return -3;
    const std::int32_t result = handOverImage(image);
    leaveInput();
    return result;
}

std::int32_t TrackingAlgorithms::pushImageWaiting(const ImageData& image, const std::function<bool()>& keepWaiting,
                                                  bool holdResults)
{
    for (;;) {
        // Asked again after every wait, because a mode change may have closed input or changed
        // which threads an image needs.
        if (!enterInput())
            return -3;
        // Only this caller makes the threads busy, so a ready state holds until the hand-over.
        if (imageThreadsReady()) {
            {
                // The hold has to stand before the hand-over: once its semaphore is released, a
                // thread may reach waitForImageRelease before this function returns.
                std::lock_guard lock(imageIdleMutex);
                imageHeld = holdResults;
            }
            const std::int32_t result = handOverImage(image);
            leaveInput();
            return result;
        }
        // Not inside input while waiting: a mode change must not wait for the image threads to finish.
        leaveInput();
        if (!waitForImageThreads([this] { return imageThreadsReady(); }, keepWaiting))
            return -3;
    }
}

bool TrackingAlgorithms::waitUntilImagesDone(const std::function<bool()>& keepWaiting)
{
    // A held image counts as unfinished, since its threads become idle only after releaseImage.
    // Waiting here before that release lasts until keepWaiting gives up, the tracker stops or a
    // mode change ends the hold.
    return waitForImageThreads([this] { return imageProcessingIdle.load() && vinsIdle.load(); }, keepWaiting);
}

void TrackingAlgorithms::releaseImage()
{
    {
        std::lock_guard lock(imageIdleMutex);
        imageHeld = false;
    }
    imageIdleChanged.notify_all();
}

// Called by both image threads with their results ready but not yet handed on. False means that
// the tracker is stopping and the results are to be dropped.
bool TrackingAlgorithms::waitForImageRelease()
{
    constexpr std::chrono::milliseconds slice{10};
    std::unique_lock lock(imageIdleMutex);
    // A mode change waits for the threads to be idle, not for a release; its
    // reset discards what they hand on.
    while (imageHeld && accepting.load()) {
        if (stopFlag.load())
            return false;
        imageIdleChanged.wait_for(lock, slice);
    }
    return true;
}

bool TrackingAlgorithms::imageThreadsReady() const
{
    const std::uint8_t divisor = TrackingSettings::imageProcessingDivisor(index);
    // Works out whether the next image would be due without counting it: with divisor 3 and a
    // counter of 2 it is. The rule must stay the same as in handOverImage, or a waiting caller
    // could lose its frame to a busy thread.
    const bool due = flags.imageProcessing && divisor != 0 && imageCounter.load() + 1 >= divisor;
    return (!due || imageProcessingIdle.load()) && (!flags.estimator || vinsIdle.load());
}

void TrackingAlgorithms::markIdle(std::atomic<bool>& idleFlag)
{
    {
        // Changing the flag under the mutex keeps a waiter from missing it: one that has just
        // found the thread busy holds the lock until its wait has begun.
        std::lock_guard lock(imageIdleMutex);
        idleFlag = true;
    }
    imageIdleChanged.notify_all();
}

bool TrackingAlgorithms::waitForImageThreads(const std::function<bool()>& ready,
                                             const std::function<bool()>& keepWaiting)
{
    constexpr std::chrono::milliseconds slice{10};
    // ready and keepWaiting are both called with this mutex held, so neither may call releaseImage
    // or anything else that locks it.
    std::unique_lock lock(imageIdleMutex);
    while (!ready()) {
        if (stopFlag.load() || !keepWaiting())
            return false;
        imageIdleChanged.wait_for(lock, slice);
    }
    return true;
}

std::int32_t TrackingAlgorithms::handOverImage(const ImageData& image)
{
    // Offers one image to both image threads. Each takes it only if idle, so a caller never waits
    // here; the result tells which of them had to miss it.
    const std::uint8_t divisor = TrackingSettings::imageProcessingDivisor(index);
    bool due = false;
    if (flags.imageProcessing) {
        // Reaching or passing the divisor counts, so lowering it while frames
        // flow cannot leave the counter above it for good.
        const std::uint32_t count = imageCounter.fetch_add(1) + 1;
        // With divisor 3 the counts run 1, 2, 3 and the third image is due. Divisor 0 never sends
        // an image to processing.
        if (divisor != 0 && count >= divisor) {
            // Starts over even if the thread turns out to be busy below, so after a missed image
            // the next attempt comes a whole divisor later.
            imageCounter = 0;
            due = true;
        }
        if (due && imageProcessingIdle.load()) {
            // From here on due means that an image was wanted but the thread was busy, which is
            // what the return values report.
            due = false;
            const std::size_t expected = cameraFrameBytes(image.formatCode);
            if (expected != 0 && image.pixels.size() != expected) {
                printSensorMessage(index,
                                   "Image dropped - bad image size - expected " + std::to_string(expected)
                                       + ", got " + std::to_string(image.pixels.size()),
                                   0);
            } else {
                // Lowered before the semaphore is released. From then until the thread raises it
                // again, processingSlot and ipModel belong to that thread.
                imageProcessingIdle = false;
                try {
                    // The pixels go straight into the model; the slot carries only the description
                    // that the thread needs beside them.
                    ipModel->setImage(image.pixels.data(), image.pixels.size(), image.formatCode);
                    processingSlot.tick = image.tick;
                    processingSlot.width = image.width;
                    processingSlot.height = image.height;
                    processingSlot.exposureUs = image.exposureUs;
                    processingSlot.formatCode = image.formatCode;
                    imageProcessingSemaphore.release();
                } catch (const std::exception& e) {
                    // No semaphore was released, so the thread would never raise the flag itself
                    // and each later image would count as dropped.
                    markIdle(imageProcessingIdle);
                    printSensorMessage(index, std::string("Image dropped - ") + e.what(), 0);
                }
            }
        }
    }
    if (flags.estimator) {
        // -3 when image processing was due and busy as well, -2 when only the estimator missed the
        // image.
        if (!vinsIdle.load())
            return due ? -3 : -2;
        std::string reason;
        if (!estimatorAccepts(image, reason)) {
            printSensorMessage(index, "Image dropped - " + reason, 0);
        } else {
            vinsIdle = false;
            // A copy, because the caller keeps its image and may reuse it while the estimator
            // thread still works on this one.
            estimatorSlot.pixels.assign(image.pixels.begin(), image.pixels.end());
            estimatorSlot.tick = image.tick;
            estimatorSlot.width = image.width;
            estimatorSlot.height = image.height;
            estimatorSlot.exposureUs = image.exposureUs;
            estimatorSlot.formatCode = image.formatCode;
            estimatorSlot.hostTimeNs = image.hostTimeNs;
            vinsSemaphore.release();
        }
    }
    return due ? -1 : 0;
}

// ---- IMU thread ------------------------------------------------------------

void TrackingAlgorithms::imuThread()
{
    // Records reused for every sample; the large ones live on the heap.
    auto queued = std::make_unique<QueuedImu>();
    const ImuPacket* const imu = &queued->packet;
    auto praQueued = std::make_unique<FrameResult<PraData>>();
    PraData* const pra = &praQueued->value;
    auto targetsQueued = std::make_unique<FrameResult<TargetData>>();
    TargetData* const targets = &targetsQueued->value;
    auto vinsState = std::make_unique<VinsState>();
    auto gps = std::make_unique<GpsData>();
    auto coreRecord = std::make_unique<CoreAhrsRecord>();
    auto coreBlock = std::make_unique<CoreStateBlock>();
    // data refers to the records above for the whole life of the thread. They keep the contents of
    // earlier samples, and only the flags say which of them this sample renewed.
    TrackingData data{0, 0, 0, 0, 0, *imu, *pra, *targets, *vinsState, *gps, *coreRecord, *coreBlock};
    // The ids the fusion core sees: the targets' own, 0 where the identifier
    // filter rejected the candidate (the Meta packet keeps them all).
    std::uint16_t coreIds[targetRows];
    // Counter of the last estimator state handed on. Until the estimator is
    // initialised, and for a sample that meets its re-initialisation, its
    // state still carries an earlier sample's counter: a peer must not get
    // that tick twice.
    std::optional<std::uint32_t> lastVinsCounter;

    while (true) {
        imuSemaphore.wait();
        if (stopFlag.load())
            break;
        // Raised before accepting is read, the mirror image of enterInput: either a mode change
        // sees this thread busy, or this thread sees input closed and touches no model.
        imuBusy = true;
        if (!accepting.load()) {
            // A mode change is rebuilding the models; its reset discards the sample.
            imuBusy = false;
            continue;
        }
        // A wake-up can find no sample when the queue was emptied after its release. That is
        // counted and otherwise ignored.
        if (!imuQueue.tryPop(*queued)) {
            imuBusy = false;
            imuQueueEmpty.add();
            continue;
        }
        imuQueueEmpty.quiet();
        // Reported before the step, so that pushImuWaiting can refill the queue while the models
        // work.
        advanceImu(imuTakenSequence, queued->sequence);
        // Status and quality are not cleared along with the flags: a sample without a new result
        // goes out with the last values.
        data.flags = 0;
        // A frame's results made after this sample was queued wait for a later one.
        const auto madeBefore = [&](const auto& result) { return result.firstSample <= queued->sequence; };
        // A result stamped 101 stays queued while sample 100 is processed and goes out with 101 or
        // a later one. At most one pose, one target record and one GPS fix leave per sample.
        if (praQueue.tryPopIf(madeBefore, *praQueued))
            data.flags |= trackingHasPra;
        if (targetQueue.tryPopIf(madeBefore, *targetsQueued))
            data.flags |= trackingHasTargets;
        if (gpsQueue.tryPop(*gps))
            data.flags |= trackingHasGps;

        // Read once, so that the whole step uses one value.
        const double period = imuPeriodS;
        // Without a sample period there is no time base: step nothing.
        const bool canStep = period > 0.0;
        if (flags.fusionCore && canStep && kxCoreModel) {
            // The core is told of a camera frame by the tick of the sample that carries the marker
            // bit; 0 stands for no frame.
            const std::uint32_t frameTick = (imu->status & frameMarkerBit) ? imu->tick : 0;
            const bool withTargets = (data.flags & trackingHasTargets) != 0;
            // The pose solver takes normalised points: pixels would be read as
            // such, so distorted targets are not handed over.
            bool handOver = withTargets;
            if (withTargets && targets->undistorted == 0) {
                handOver = false;
                if (!distortedTargetsReported.exchange(true))
                    printSensorMessage(index, "Fiducial tracking needs ImgProc.undistort 1", 0);
            }
            if (handOver)
                for (int r = 0; r < targetRows; ++r)
                    coreIds[r] = targets->valid[r] != 0 ? targets->ids[r] : 0;
            kxCoreModel->setInputs(*imu, handOver ? coreIds : nullptr, handOver ? &targets->points[0][0][0] : nullptr,
                                   handOver ? targets->tick : 0, frameTick);
            const std::uint64_t before = nowUs();
            kxCoreModel->step();
            data.stepTimeUs = nowUs() - before;
            kxCoreModel->getOutputs(*coreRecord, *coreBlock);
            data.flags |= trackingHasCore;
            // The core puts out its codes as floating-point values, which have to become integers
            // before they are compared.
            const int code = truncatedCode(coreBlock->values[CoreStateBlock::trackingState]);
            data.status = trackingStatus(code);
            // Renewed only by samples that bring targets; between two frames the last quality
            // stays in data.
            if (withTargets)
                data.quality = fusionCoreQuality(code, &coreBlock->values[CoreStateBlock::sigma10],
                                                 truncatedCode(coreBlock->values[CoreStateBlock::matchCount]));
        } else if (!flags.fusionCore && flags.estimator && canStep) {
            double acceleration[3], rate[3];
            for (int i = 0; i < 3; ++i) {
                // The packet carries increments over one sample, and the estimator wants rates:
                // 0.0098 gathered over 0.001 s becomes 9.8.
                acceleration[i] = imu->deltaVelocity[i] / period;
                rate[i] = imu->deltaAngle[i] / period;
            }
            // advance is called once per sample and only here, because it moves the count against
            // which vinsImageThread places its image ticks.
            const double timeS = SampleCount::seconds(sampleCount.advance(imu->tick), period);
            const std::uint64_t before = nowUs();
            vins->addImu(acceleration, rate, timeS, imu->tick);
            const std::uint64_t elapsedUs = nowUs() - before;
            const auto periodUs = static_cast<unsigned long long>(period * 1000000.0);
            if (settings.printTiming && elapsedUs > periodUs)
                printFormatted("Warning: VINS IMU procTime (%llums) > imuDt (%llums)\n",
                               static_cast<unsigned long long>(elapsedUs / 1000), periodUs / 1000);
            // lastVinsCounter is empty at first and an empty optional differs from every number,
            // so the first state is always passed on.
            if (vins->getState(*vinsState) && vinsState->counter != lastVinsCounter) {
                lastVinsCounter = vinsState->counter;
                geodetic.toLatLon(vinsState->position, vinsState->geodetic);
                vinsState->hostTime = imu->hostTime;
                data.flags |= trackingHasVins;
                data.status = trackingStatus(vinsState->status);
                data.quality = vinsQuality(vinsState->status, vinsState->attitudeStd, vinsState->positionStd,
                                           vinsState->featureCount);
            }
            if (flags.gps) {
                const float factor = TrackingSettings::gpsAccuracyFactor(index);
                // Only a valid fix of type 1 moves the reference. A fix that fails this test still
                // leaves in the Meta packet, since its flag is already set.
                if ((data.flags & trackingHasGps) && gps->fixType == 1 && gps->valid) {
                    // The heading needs a field measured in this very packet; without the channel
                    // bit the earlier heading stays in use.
                    if (imu->contentMask & magnetometerChannelBit) {
                        // The field drifts year by year: ask for today's.
                        const double declination =
                            vins->getMagneticDeclination(gps->latitude, gps->longitude,
                                                         platform::decimalYear(platform::utcSeconds()));
                        geodetic.setMagnetic(imu->magnetic, vinsState->attitude, declination);
                    }
                    // The accuracy setting scales the receiver's own figure: factor 2 with an
                    // accuracy of 1.5 gives 3.0. vinsImageThread later fetches the position
                    // through localPosition.
                    geodetic.setFix(gps->latitude, gps->longitude, factor * gps->accuracy);
                }
            }
        } else if (!flags.fusionCore && !flags.estimator) {
            data.status = 3;
        }
        data.mode = static_cast<std::uint8_t>(mode.load());
        trackingDataCallback(data);
        // Done is reported only after the callback has returned, so waitUntilImuDone covers the
        // output of the sample and not just its step.
        advanceImu(imuDoneSequence, queued->sequence);
        imuBusy = false;
    }
}

// ---- image-processing thread -------------------------------------------------

void TrackingAlgorithms::imageProcessingThread()
{
    auto targets = std::make_unique<TargetData>();
    auto pose = std::make_unique<PraData>();
    std::uint16_t observationIds[targetRows];

    while (true) {
        *targets = TargetData{};
        bool havePose = false;
        imageProcessingSemaphore.wait();
        if (stopFlag.load())
            break;
        // The idle flag was cleared by pushImage before the release.
        targets->undistorted = TrackingSettings::undistort(index) ? 1 : 0;
        const std::uint8_t code = processingSlot.formatCode;
        // handOverImage lets a code without a known size through to the model, so it is tested
        // again here. Such an image gives no result at all, not even an empty one.
        if (cameraFrameBytes(code) != 0) {
            const std::uint64_t before = nowUs();
            ipModel->step();
            targets->stepTimeUs = nowUs() - before;
            targets->tick = processingSlot.tick;
            std::int32_t exposureDecision = 0;
            ipModel->getOutputs(targets->count, targets->ids, &targets->points[0][0][0], targets->valid,
                                &targets->boxes[0][0], exposureDecision);
            if (targets->count != 0) {
                // Code 10 frames are half size, so their boxes are doubled: an edge at 100 becomes
                // 200. The points are left in image pixels.
                if (code == 10) {
                    // Boxes are in full-resolution pixels.
                    for (auto& row : targets->boxes)
                        for (auto& value : row)
                            value = static_cast<std::int16_t>(value * 2);
                }
                if (targets->undistorted) {
                    for (int r = 0; r < targetRows; ++r) {
                        // Rows with id 0 are passed over; rows the filter rejected keep their id
                        // and are undistorted too, since the Meta packet shows them.
                        if (targets->ids[r] == 0)
                            continue;
                        for (auto& point : targets->points[r])
                            ipModel->undistortPoint(point[0], point[1]);
                    }
                }
                // Only the estimator takes finished poses. The fusion core gets the target points
                // themselves from the IMU thread.
                if (flags.estimator && !flags.fusionCore && praModel) {
                    // A candidate the identifier filter rejected keeps its id but
                    // must not feed the pose.
                    for (int r = 0; r < targetRows; ++r)
                        observationIds[r] = targets->valid[r] ? targets->ids[r] : 0;
                    praModel->setObservations(targets->tick, observationIds, &targets->points[0][0][0]);
                    praModel->step();
                    praModel->getPraData(*pose);
                    havePose = true;
                }
            }
            // The results are worked out but not yet queued, so a caller that holds them decides
            // after which sample they appear.
            if (!waitForImageRelease()) {
                markIdle(imageProcessingIdle);
                continue;
            }
            // Read after the wait. A number taken before it would let the results reach a sample
            // that was queued while they were still held.
            const std::uint64_t firstSample = nextImuSequence();
            if (havePose) {
                const FrameResult<PraData> result{*pose, firstSample};
                if (praQueue.push(result)) {
                    praBackup.quiet();
                } else {
                    praBackup.add();
                    // Only the oldest pose gives way to the new one, whereas a full target queue
                    // below is emptied completely.
                    praQueue.dropFront();
                    praQueue.push(result);
                }
                // A second copy, for vinsImageThread, which wants just the newest pose. The queued
                // one goes to the IMU thread for output.
                std::lock_guard lock(latestPraMutex);
                latestPra = *pose;
                latestPraNew = true;
            }
            // Queued even when no target was found, so that receivers learn of a frame without
            // any.
            const FrameResult<TargetData> result{*targets, firstSample};
            if (targetQueue.push(result)) {
                targetBackup.quiet();
            } else {
                targetBackup.add();
                targetQueue.clear();
                targetQueue.push(result);
            }
        }
        // Raised last, after the results are stored: vinsImageThread waits for this flag and then
        // expects the pose of the same frame in latestPra.
        markIdle(imageProcessingIdle);
    }
    // On the way out as well, so that nobody keeps waiting for a thread that has ended.
    markIdle(imageProcessingIdle);
}

// ---- visual-inertial image thread --------------------------------------------

void TrackingAlgorithms::vinsImageThread()
{
    while (true) {
        vinsSemaphore.wait();
        if (stopFlag.load())
            break;
        // The idle flag was cleared by pushImage before the release.
        const std::uint32_t outImageType = TrackingSettings::outImageType(index);
        const bool imageTransfer = TrackingSettings::imageTransfer(index);
        const double period = imuPeriodS;
        // Written as a negation so that NaN is caught along with 0. Without a period no time can
        // be given to the image, and it is dropped.
        if (!(period > 0.0)) {
            markIdle(vinsIdle);
            continue;
        }

        const std::uint8_t* pixels = estimatorSlot.pixels.data();
        int imageWidth = static_cast<int>(estimatorSlot.width);
        int imageHeight = static_cast<int>(estimatorSlot.height);
        if (estimatorSlot.formatCode == 30 || estimatorSlot.formatCode == 40) {
            // Halved in both directions: 1280 x 1024 becomes 640 x 512. Output row k is made from
            // input rows 2k and 2k + 1.
            const std::uint32_t outWidth = estimatorSlot.width / 2;
            const std::uint32_t outHeight = estimatorSlot.height / 2;
            imageWidth = static_cast<int>(outWidth);
            imageHeight = static_cast<int>(outHeight);
            const std::uint32_t stride = estimatorSlot.width;
            for (std::uint32_t k = 0; k < outHeight; ++k) {
                const std::uint8_t* row0 = pixels + std::size_t(2 * k) * stride;
                const std::uint8_t* row1 = row0 + stride;
                std::uint8_t* out = halfBuffer.data() + std::size_t(k) * outWidth;
                // Each output pixel is the mean of a 2 x 2 block, and the added 2 rounds to the
                // nearest value: 10, 11, 11, 11 sum to 43, and 45 >> 2 is 11 where 43 >> 2 would
                // be 10.
                for (std::uint32_t i = 0; i < outWidth; ++i)
                    out[i] = static_cast<std::uint8_t>(
                        (row0[2 * i] + row0[2 * i + 1] + row1[2 * i] + row1[2 * i + 1] + 2) >> 2);
            }
            pixels = halfBuffer.data();
        }
        // Image times are the middle of the exposure.
        const double halfExposureS = estimatorSlot.exposureUs / 1000000.0 * 0.5;
        // With a count of 2000, a period of 0.001 s and an exposure of 10000 us the time is 2.000
        // + 0.005 = 2.005 s. place leaves the count alone, since only IMU samples may move it.
        const double imageTimeS = SampleCount::seconds(sampleCount.place(estimatorSlot.tick), period) + halfExposureS;

        if (!waitForImageRelease()) {
            markIdle(vinsIdle);
            continue;
        }
        // A pose from the same frame must reach the estimator before the frame.
        if (flags.imageProcessing)
            waitForImageThreads([this] { return imageProcessingIdle.load(); }, [] { return true; });

        bool havePra = false;
        PraData pra;
        {
            std::lock_guard lock(latestPraMutex);
            // Clearing the mark while copying makes sure that a pose enters the estimator once,
            // even if several images pass before the next one.
            if (latestPraNew) {
                latestPraNew = false;
                pra = latestPra;
                havePra = true;
            }
        }
        if (havePra) {
            // A status of 0, a gdop at or above its limit, or a fit error outside the open range
            // from 0 to its limit keeps the pose out. A NaN gdop or fit error fails its comparison
            // and is refused too.
            if (pra.status != 0.0 && pra.gdop < settings.maxPraGdop && pra.fitError > 0.0 &&
                pra.fitError < settings.maxPraFitErr) {
                // Timed by the tick of the pose's own image, which is an earlier one when image
                // processing takes only some of the frames.
                const std::uint32_t counter = praUpdateCounter.fetch_add(1);
                vins->addPraPose(pra.rotation, pra.position, pra.attitudeStd, pra.positionStd,
                                 SampleCount::seconds(sampleCount.place(pra.imageTick), period) + halfExposureS,
                                 counter);
            }
        }

        if (flags.gps) {
            double position[3], deviation[3];
            // False as long as there is no position to give; the image then goes in without one
            // and the GPS counter does not move.
            if (geodetic.localPosition(position, deviation)) {
                const double heading = geodetic.magneticHeading();
                const std::uint32_t counter = gpsUpdateCounter.fetch_add(1);
                vins->addGps(position, deviation, imageTimeS, counter, period, halfExposureS, heading);
            }
        }

        const std::uint32_t counter = imageUpdateCounter.fetch_add(1);
        const std::uint64_t before = nowUs();
        // pixels points into the slot or into halfBuffer. Both stay unchanged during the call
        // because handOverImage writes no new frame until this thread is idle.
        vins->addImage(pixels, imageWidth, imageHeight, imageTimeS, counter, 0);
        const std::uint64_t elapsedUs = nowUs() - before;
        if (settings.printTiming && elapsedUs > 100000)
            printFormatted("Warning: VINS image procTime > 100ms (%lums)\n",
                           static_cast<unsigned long>(elapsedUs / 1000));

        // Type 1 asks for the estimator's own picture in place of the camera frame that
        // Sensor::forwardImage sends for type 0.
        if (imageTransfer && outImageType == 1) {
            ImageData diagnostic;
            diagnostic.pixels.reserve(slotCapacityBytes);
            // Sized before the call, because the estimator writes into the memory it is given. If
            // it has no picture, nothing is sent.
            diagnostic.pixels.resize(diagnosticImageBytes);
            diagnostic.width = 640;
            diagnostic.height = 480;
            diagnostic.formatCode = 50;
            if (vins->getTrackingImage(diagnostic.pixels.data(), diagnostic.pixels.size(), &diagnostic.tick, 0) && imageCallback)
                imageCallback(std::move(diagnostic));
        }
        // The slot may be overwritten from here on, so nothing below may use pixels.
        markIdle(vinsIdle);
    }
    // Lets go of anyone still waiting for this thread after the stop.
    markIdle(vinsIdle);
}
