/*
 * Connects one tracker's inputs to its outputs. IMU packets, images and GPS fixes go into the
 * tracking threads and, while a recording runs, to the data logger. Results come back through the
 * two callbacks given to TrackingAlgorithms, onTrackingData and onTrackingImage, and leave as UDP
 * packets and shared-memory images. Two small queues link the threads: diagnostics and images wait
 * there until a call of onTrackingData takes at most one of each. The constructor sets up these
 * outputs before the tracking threads that use them, and start must follow before TCP commands are
 * served.
 */
#include "pipeline/Sensor.h"

#include "config/ConfigStore.h"
#include "console/Console.h"
#include "datalog/DataLogger.h"
#include "datalog/LogRecordConversion.h"
#include "datalog/LogSession.h"
#include "net/SharedMemoryInterface.h"
#include "net/TcpServer.h"
#include "net/UdpInputClient.h"
#include "net/UdpServer.h"
#include "pipeline/TrackingAlgorithms.h"
#include "platform/WorkingDirectory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace {

// Upper bound for the tracker count read from the configuration: buildSerialPortExclusions clamps
// to it, so a larger setting cannot make it ask for a fifth tracker.
constexpr unsigned maxTrackers = 4;

const char* const udpServerFailure = "Failed to open type## UDP server: ";

// Why a GPS fix is no position. A fix with several faults is refused for the
// first in this order, so that one reason names it.
struct FixFault {
    // The tests capture nothing, which is what lets the lambdas below convert to plain function
    // pointers.
    bool (*applies)(const GpsData& fix);
    const char* reason;
};

// The finite tests stand before the range tests because NaN compares false with 90.0 and would
// pass them. The limits themselves are accepted: latitude 90.0 passes, 90.1 is refused. isPosition
// uses the row number as index into fixFaultReported, so a new row needs fixFaultCount raised with
// it.
const FixFault fixFaults[] = {
    {[](const GpsData& fix) { return !std::isfinite(fix.latitude); }, "latitude not finite"},
    {[](const GpsData& fix) { return !std::isfinite(fix.longitude); }, "longitude not finite"},
    {[](const GpsData& fix) { return std::fabs(fix.latitude) > 90.0; }, "latitude outside -90 to 90"},
    {[](const GpsData& fix) { return std::fabs(fix.longitude) > 180.0; }, "longitude outside -180 to 180"},
    {[](const GpsData& fix) { return !std::isfinite(fix.accuracy); }, "accuracy not finite"},
};

std::string lowerCase(std::string text)
{
    // tolower is defined only for unsigned char values and EOF, so the lambda's parameter type
    // converts a negative char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

Sensor::Sensor(int sensorIndex, int type, const std::string& path, const std::string& sharedMemoryName)
    : index(sensorIndex),
      deviceType(type),
      dataPath(path),
      imageQueue(std::make_unique<ConcurrentQueue<ImageData>>(queueCapacity)),
      diagnosticQueue(std::make_unique<ConcurrentQueue<DiagnosticData>>(queueCapacity))
{
    auto& config = ConfigStore::instance();
    buildSerialPortExclusions();
    createDataFolder();

    const auto tcpPort = config.get<std::uint32_t>("Communication.tcpPort", index);
    const auto udpMeta = config.get<std::string>("Communication.udpMeta", index);
    const auto udpCore = config.get<std::string>("Communication.udpCore", index);
    const auto udpNft = config.get<std::string>("Communication.udpNft", index);
    const auto udpImg = config.get<std::string>("Communication.udpImg", index);
    const auto inputPort = config.get<std::uint16_t>("Communication.inputPort", index);

    // Port 0 means no TCP server: tcpServer stays null, and start and shutdown then skip it.
    if (tcpPort != 0) {
        try {
            // The port was read as 32 bits so that this check sees the whole number; the cast
            // below would turn 65537 into port 1.
            if (tcpPort > 65535)
                throw std::runtime_error("Invalid port " + std::to_string(tcpPort));
            tcpServer = std::make_unique<TcpServer>(static_cast<std::uint16_t>(tcpPort), *this);
        } catch (const std::runtime_error& e) {
            printSensorMessage(index, std::string("Failed to open TCP server: ") + e.what());
        }
    }

    // Pairs each address with the member it fills, so that one loop opens all four and a failure
    // leaves just that member null.
    const std::pair<const std::string*, std::unique_ptr<UdpServer>*> streams[] = {
        {&udpMeta, &metaStream}, {&udpCore, &coreStream}, {&udpNft, &nftStream}, {&udpImg, &imgStream}};
    for (const auto& [address, stream] : streams) {
        if (address->empty())
            continue;
        try {
            *stream = std::make_unique<UdpServer>(*address);
        } catch (const std::runtime_error& e) {
            printSensorMessage(index, std::string(udpServerFailure) + e.what());
        }
    }

    // The object is kept even when open fails, so writeSharedImage can call it without a null
    // check and handles the NotOpen outcome instead.
    sharedMemory = std::make_unique<SharedMemoryInterface>(sharedMemoryName);
    if (!sharedMemory->open())
        printSensorMessage(index, "Failed to open shared memory interface: " + sharedMemory->lastError());

    // The constellation is the tracker's own, from its data folder, while filter.info comes from
    // the working directory and is shared by the trackers of this process.
    const std::string constellationPath = dataFolder() + "/" + "environmentPSEs.cfg";
    const std::string parameterPath = (platform::workingDirectory() / "filter.info").string();
    // Once this object exists its threads may call the two lambdas, so the queues, streams and
    // shared memory they use have to be set up before it.
    try {
        trackingAlgorithms = std::make_unique<TrackingAlgorithms>(
            index, constellationPath, parameterPath, [this](const TrackingData& data) { onTrackingData(data); },
            [this](ImageData&& image) { onTrackingImage(std::move(image)); });
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("TrackingAlgorithms failure - ") + e.what());
    }

    try {
        udpInputClient = std::make_unique<UdpInputClient>(
            inputPort, [this](const GpsData& fix) { onGpsData(fix); },
            [this](const PlatformPoseData&) {
                printSensorMessage(index, "Platform Pose data input not yet supported");
            });
    } catch (const std::runtime_error& e) {
        printSensorFormatted(index, "UDP input client initialization failure: %s\n", e.what());
    }
}

Sensor::~Sensor()
{
    // Normally done by the derived destructor already; here for a class that
    // did not, so that no input thread outlives the tracking threads.
    shutdown();
    // The tracking threads are joined first, since their callbacks use the streams, queues and
    // shared memory released below.
    trackingAlgorithms.reset();
    sharedMemory.reset();
    nftStream.reset();
    tcpServer.reset();
    imgStream.reset();
    coreStream.reset();
    metaStream.reset();
    diagnosticQueue.reset();
    imageQueue.reset();
    dataLogger.reset();
    udpInputClient.reset();
}

// Ignored after shutdown, so a tracker being torn down cannot begin to serve commands again. The
// two flags are plain bools without a lock, so start and shutdown must not run at the same time.
void Sensor::start()
{
    if (started || shutDown)
        return;
    started = true;
    if (tcpServer) {
        try {
            tcpServer->start();
        } catch (const std::runtime_error& e) {
            printSensorMessage(index, std::string("Failed to open TCP server: ") + e.what());
            // Dropped, so that shutdown does not try to stop a server that never started; the
            // tracker goes on without commands.
            tcpServer.reset();
        }
    }
}

void Sensor::shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    stopUdpInput();
    if (tcpServer)
        tcpServer->stop();
}

bool Sensor::startUdpInput()
{
    return udpInputClient && udpInputClient->start();
}

void Sensor::stopUdpInput()
{
    if (udpInputClient)
        udpInputClient->stop();
}

bool Sensor::stopStreaming()
{
    return false;
}

bool Sensor::startStreaming()
{
    return false;
}

bool Sensor::imuPassThrough(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t)
{
    return false;
}

std::uint8_t Sensor::getConfig(std::uint32_t)
{
    return 0;
}

bool Sensor::setConfig(std::uint32_t, std::uint8_t)
{
    return false;
}

bool Sensor::readFile(const std::string&, std::uint8_t*, std::uint32_t, std::uint32_t&)
{
    return false;
}

bool Sensor::writeFile(const std::string&, const std::uint8_t*, std::uint32_t)
{
    return false;
}

bool Sensor::upgradeFirmware(const std::uint8_t*, std::uint32_t)
{
    return false;
}

bool Sensor::readyForTransfer(const char* operation)
{
    // The state is read once, so the decision and the printed line speak of the same value even if
    // the device changes it meanwhile. connectingState falls under default.
    switch (state.load()) {
    case stoppedState:
        return true;
    case streamingState:
        printSensorMessage(index, std::string(operation) + " needs a stopped tracker: stop its stream first (address 0 = 0)");
        return false;
    default:
        printSensorMessage(index, "No sensor connected");
        return false;
    }
}

std::string Sensor::dataFolder() const
{
    if (!dataPath.empty())
        return dataPath;
    return (platform::workingDirectory() / ("S" + std::to_string(index + 1))).string();
}

// Collects the ports that the other trackers name, in lower case. A tracker set to "auto" names no
// port and adds nothing: for index 1 and the ports COM3, COM4 and auto the list is just "com3".
void Sensor::buildSerialPortExclusions()
{
    auto& config = ConfigStore::instance();
    serialExclusions.clear();
    const unsigned count = std::min(config.get<std::uint32_t>("General.numSensors", -1), maxTrackers);
    for (unsigned i = 0; i < count; ++i) {
        if (static_cast<int>(i) == index)
            continue;
        const std::string port = lowerCase(config.get<std::string>("Communication.serialPort", static_cast<int>(i)));
        if (port != "auto")
            serialExclusions.push_back(port);
    }
}

// create_directory makes the last level only, so the parent of the folder must exist; otherwise
// the exception ends the constructor.
void Sensor::createDataFolder()
{
    namespace fs = std::filesystem;
    const fs::path folder = dataFolder();
    std::error_code statusError;
    // A path that cannot be examined has the status unknown, which exists counts as present. The
    // error code sends that case on to create_directory, which can fail with a reason.
    const bool present = fs::exists(fs::status(folder, statusError));
    if (present && !statusError)
        return;
    try {
        fs::create_directory(folder);
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(e.what());
    }
}

// setMode waits until the IMU and image threads are idle. Called from one of their callbacks it
// would wait for ever, because that thread stays busy until its callback returns.
void Sensor::setTrackingMode(std::uint32_t mode, const SensorCalibration& calibration)
{
    ConfigStore::instance().set("General.trkMode", static_cast<std::int32_t>(mode), index);
    setOutputFlags(mode);
    trackingAlgorithms->setMode(mode, imuPeriod.load(), calibration);
}

void Sensor::setOutputFlags(std::uint32_t mode)
{
    // These must be the modes for which TrackingAlgorithms::flagsForMode sets its GPS flag: a GPS
    // mode added only there would have its fixes dropped in onGpsData.
    gpsInput.store(mode == 4 || mode == 5);
}

void Sensor::onImuPacket(const ImuPacket& packet)
{
    const bool logData = ConfigStore::instance().get<bool>("General.logData", index);
    // The backlog counts the samples that were waiting before this one. Up to 2 pass as normal; 3
    // begins or extends a run of congestion. A packet refused during a mode change gives 0 and is
    // still recorded below.
    const std::uint32_t backlog = trackingAlgorithms->pushImu(packet);
    if (backlog > 2)
        imuCongestion.add(backlog);
    else
        imuCongestion.quiet();
    if (logData) {
        // Held across the push, so that startLogSession or endLogSession cannot swap the logger
        // out and destroy it between the test and the call.
        std::lock_guard<std::mutex> lock(loggerMutex);
        if (dataLogger)
            dataLogger->push(DataLogger::makeImuRecord(packet));
    }
}

// The tracking gets the frame first; recording and transfer follow even when a busy thread dropped
// it.
void Sensor::onImage(const ImageData& image)
{
    reportFrameDrop(trackingAlgorithms->pushImage(image));
    forwardImage(image);
}

void Sensor::onReplayedImage(const ImageData& image, const std::function<bool()>& keepWaiting, bool holdResults)
{
    const std::int32_t handOver = trackingAlgorithms->pushImageWaiting(image, keepWaiting, holdResults);
    // A replay being stopped gave up the wait: no frame of it was lost to a busy thread.
    if (keepWaiting())
        reportFrameDrop(handOver);
    forwardImage(image);
}

void Sensor::reportFrameDrop(std::int32_t handOver)
{
    // Codes of TrackingAlgorithms::handOverImage: -1 image processing was busy, -2 the estimator
    // was, -3 both were, or input was closed by a mode change. An image refused for its size has
    // already been printed there and counts as no drop here.
    switch (handOver) {
    case -3:
        printSensorMessage(index, "ImgProc/VINS frame drop");
        break;
    case -2:
        printSensorMessage(index, "VINS frame drop");
        break;
    case -1:
        printSensorMessage(index, "ImgProc frame drop");
        break;
    default:
        break;
    }
}

void Sensor::forwardImage(const ImageData& image)
{
    auto& config = ConfigStore::instance();
    // Type 0 transfers the camera frame from here. With type 1 the queue gets the estimator's
    // tracking image instead, through onTrackingImage, so the two sources do not mix.
    const auto outImageType = config.get<std::uint32_t>("VINS.outImgType", index);
    const bool imageTransfer = config.get<bool>("Communication.imgTx", index);
    if (config.get<bool>("General.logData", index)) {
        std::lock_guard<std::mutex> lock(loggerMutex);
        if (dataLogger)
            dataLogger->push(DataLogger::makeImageRecord(image));
    }
    // A full queue refuses the frame before copying it.
    if (imageTransfer && outImageType == 0)
        imageQueue->push(image);
}

void Sensor::onGpsData(const GpsData& fix)
{
    if (state.load() != 2 || !enabled.load())
        return;
    const bool logData = ConfigStore::instance().get<bool>("General.logData", index);
    if (!gpsInput.load())
        return;
    if (isPosition(fix)) {
        // Counted before this fix is added, so 0 means that no earlier fix is still waiting for
        // the IMU thread.
        const std::uint32_t backlog = trackingAlgorithms->pushGps(fix);
        if (backlog != 0)
            gpsBacklog.add(backlog);
    }
    // A refused fix is recorded all the same: a recording keeps the inputs as
    // they came, and its replay refuses the fix again.
    if (logData) {
        std::lock_guard<std::mutex> lock(loggerMutex);
        if (dataLogger)
            dataLogger->push(DataLogger::makeGpsRecord(fix, getTimeMicroseconds()));
    }
}

// exchange tests and sets the flag in one step, so two threads refusing for the same reason print
// one line between them. The flags are not cleared again, so a reason is said once in the
// tracker's lifetime.
bool Sensor::isPosition(const GpsData& fix)
{
    // The flag array in the header is sized by fixFaultCount; a table of another length would
    // leave rows untested or read past its end, so it fails to compile.
    static_assert(std::size(fixFaults) == fixFaultCount);
    for (std::size_t i = 0; i < fixFaultCount; ++i) {
        if (!fixFaults[i].applies(fix))
            continue;
        // Once per reason: a receiver gone wrong would otherwise print a line
        // per fix.
        if (!fixFaultReported[i].exchange(true))
            printSensorFormatted(index, "GPS fix refused: %s\n", fixFaults[i].reason);
        return false;
    }
    return true;
}

// Keeps the newest record at the cost of those waiting: when the queue is full, its 10 older
// records are thrown away and this one is pushed again.
void Sensor::pushDiagnostic(const DiagnosticData& record)
{
    if (diagnosticQueue->push(record)) {
        diagnosticQueueFull.quiet();
        return;
    }
    diagnosticQueueFull.add();
    diagnosticQueue->clear();
    diagnosticQueue->push(record);
}

// Flushes a full queue in favour of the newest image, where forwardImage would lose the new frame.
// The second push needs the image intact, so a refused push must not have moved from it.
void Sensor::onTrackingImage(ImageData&& image)
{
    if (imageQueue->push(std::move(image))) {
        imageQueueFull.quiet();
        return;
    }
    imageQueueFull.add();
    imageQueue->clear();
    imageQueue->push(std::move(image));
}

// Runs on the IMU thread for each sample it finishes, so anything slow here delays the next step.
void Sensor::onTrackingData(const TrackingData& data)
{
    const bool hasTargets = (data.flags & trackingHasTargets) != 0;
    if ((data.flags & trackingHasCore) && coreStream)
        coreStream->sendCore(static_cast<std::uint32_t>(data.stepTimeUs), data.imu.hostTime, data.coreRecord,
                             data.coreBlock, hasTargets, data.targets.tick);

    DiagnosticData diagnostic;
    // At most one diagnostic leaves per sample, completed with the quality, status and mode of
    // this sample rather than those of the time it was queued.
    const bool hasDiagnostic = diagnosticQueue->tryPop(diagnostic);
    if (hasDiagnostic) {
        diagnostic.quality = data.quality;
        diagnostic.trackingStatus = data.status;
        diagnostic.trackingMode = data.mode;
    }

    if ((data.flags & trackingHasVins) && nftStream)
        nftStream->sendNft(data.vins);
    if ((data.flags & trackingHasPra) && coreStream)
        coreStream->sendPra(data.pra);
    // Optional parts go as null when their flag is not set. The records behind data are reused
    // from sample to sample, so their contents alone do not tell whether they are new.
    if (metaStream)
        metaStream->sendMeta(static_cast<float>(imuPeriod.load()), data.imu.tick, data.imu.hostTime, data.imu.raw,
                             data.imu.rawLength, hasDiagnostic ? &diagnostic : nullptr,
                             hasTargets ? &data.targets : nullptr,
                             (data.flags & trackingHasGps) ? &data.gps : nullptr,
                             static_cast<std::uint8_t>(frameRate.load()));

    // One image per sample is taken even if the shared memory never opened, which keeps the queue
    // from filling up.
    ImageData image;
    if (imageQueue->tryPop(image))
        writeSharedImage(std::move(image));
}

bool Sensor::writeSharedImage(ImageData&& image)
{
    using Outcome = SharedMemoryInterface::HandOver;
    // Taken before the move, because the pixels may be gone afterwards and the TooLarge line needs
    // the size.
    const std::size_t size = image.pixels.size();
    const SharedMemoryInterface::HandOverResult result = sharedMemory->handOver(std::move(image));
    switch (result.outcome) {
    case Outcome::Queued:
        return true;
    case Outcome::QueuedOlderDropped:
        // Once per run of drops: while a reader holds the semaphore each new
        // image replaces the one waiting for it.
        if (result.busyDropsInRow == 1)
            printSensorMessage(index, "Shared memory busy - image dropped");
        return true;
    case Outcome::TooLarge:
        printSensorFormatted(index, "Image too large for shared memory (%zu bytes) - dropped\n", size);
        return false;
    // A block that failed to open was already reported by the constructor, so there is no line per
    // image.
    case Outcome::NotOpen:
    case Outcome::Empty:
        break;
    }
    return false;
}

// The new logger is complete before the swap: until then records still reach the old one, and a
// failure leaves the old recording running.
bool Sensor::startLogSession(const std::string& cameraSerial, const std::string& imuSerial)
{
    DataLogger::LogSessionRequest request;
    request.sensorIndex = index;
    request.deviceType = deviceType;
    request.dataFolder = dataFolder();
    request.cameraSerial = cameraSerial;
    request.imuSerial = imuSerial;
    request.imuPeriodS = imuPeriod.load();
    {
        // Only the copy is made under the lock; building the session can take long and must not
        // block keepFetchedFile.
        std::lock_guard<std::mutex> lock(fetchedFilesMutex);
        request.knownContents = fetchedFiles;
    }
    std::unique_ptr<DataLogger::DataLogger> logger = DataLogger::createLogSession(request);
    if (!logger)
        return false;
    {
        std::lock_guard<std::mutex> lock(loggerMutex);
        std::swap(dataLogger, logger);
    }
    // The previous logger finishes its files outside the lock.
    return true;
}

void Sensor::keepFetchedFile(const std::string& name, std::string contents)
{
    std::lock_guard<std::mutex> lock(fetchedFilesMutex);
    fetchedFiles[name] = std::move(contents);
}

void Sensor::forgetFetchedFile(const std::string& name)
{
    std::lock_guard<std::mutex> lock(fetchedFilesMutex);
    fetchedFiles.erase(name);
}

// After the swap the handlers find a null logger and skip their records.
void Sensor::endLogSession()
{
    std::unique_ptr<DataLogger::DataLogger> logger;
    {
        std::lock_guard<std::mutex> lock(loggerMutex);
        std::swap(dataLogger, logger);
    }
    // Finished outside the lock, as a replaced logger is.
}
