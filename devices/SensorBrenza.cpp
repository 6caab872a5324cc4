/*
 * Runs one tracker on a serial port with three threads. The read thread connects, pings an idle
 * device and reads packets while it streams; the state variable selects which of these it does.
 * Parsed packets go through queues to the processing thread, which steps the model and sends the
 * results over UDP, and to the image thread, which sends images. Commands from other threads
 * signal the read thread to stand aside, take the driver mutex, and signal again when they are
 * done. The model has its own mutex, so that a newly built one can be swapped in between steps.
 */
#include "devices/SensorBrenza.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "calibration/Calibration.h"
#include "calibration/CalUtil.h"
#include "config/ConfigStore.h"
#include "console/Console.h"
#include "devices/PortSearch.h"
#include "model/ModelFactory.h"
#include "net/UdpServer.h"
#include "pipeline/FiducialReport.h"
#include "pipeline/TrackingAlgorithms.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/WholeFile.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned connectRetryMs = 50;
constexpr unsigned stoppedSleepMs = 100;
constexpr unsigned settleBeforeRateQueryMs = 5;
constexpr std::uint64_t pingPeriodUs = 1000000;
constexpr std::uint32_t maxReadTimeouts = 10;
// A healthy stream never has this many bad sums without a good packet between
// them: the reader is out of step (after a real time-out inside a packet), and
// a scan through false packet starts, each read whole now that a body is read
// on while its bytes come, may never find a real one again. A new connection
// restarts the stream at a packet boundary.
constexpr std::uint32_t maxBadSumsInARow = 10;
// Failures in a row before the device counts as gone. With a ping about every second, the third
// failure comes some two seconds after the first, plus the time the pings take.
constexpr std::uint32_t maxPingFailures = 3;
// How often a read thread that stands aside looks at stopFlag, and so about the longest it delays
// a shutdown there.
constexpr std::uint32_t yieldPollMs = 20;
constexpr std::uint8_t cameraFrameBit = 0x20;
// What getConfig returns when it has no value to give: not connected, streaming, a failed read or
// an unknown address.
constexpr std::uint8_t notAvailable = 255;

constexpr std::uint32_t restartRegister = 1;
constexpr std::uint32_t undistortRegister = 4;
constexpr std::uint32_t imageTransferRegister = 5;

constexpr const char* deviceFiles[] = {"devicePSEs.cfg", "Fisheye_calib.xml", "kxTxVersion.inf"};

const char* onOff(std::uint8_t value)
{
    return value != 0 ? "enabled" : "disabled";
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Writes beside the target, flushed, and renames over it, so that a failed
// write, a crash or a power cut leaves the previous copy in place.
bool replaceFile(const fs::path& path, const std::uint8_t* data, std::size_t size, std::string& error)
{
    return platform::writeFileWhole(path.string(), data, size, error);
}

} // namespace

// A command's hold on the device: the first yield signal and the driver
// mutex on construction, the second signal on every way out. For the stream
// operations and the pass-through the second signal follows the release.
class SensorBrenza::Command {
public:
    enum class Order { SignalThenRelease, ReleaseThenSignal };

    Command(SensorBrenza& sensor, Order order) : owner(sensor), order(order)
    {
        // The signal must precede the lock. The read thread takes it at the top of its loop and
        // stays in standAside, which leaves the mutex free for this command.
        owner.commandYield.release();
        lock = std::unique_lock<std::recursive_mutex>(owner.driverMutex);
    }
    ~Command()
    {
        // The second signal ends the read thread's wait in standAside. A command run by the read
        // thread itself, such as the start at the end of the set-up, finds nobody waiting; the
        // next pass of the loop then takes both signals and goes on.
        if (order == Order::SignalThenRelease) {
            owner.commandYield.release();
            lock.unlock();
        } else {
            lock.unlock();
            owner.commandYield.release();
        }
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

private:
    SensorBrenza& owner;
    Order order;
    std::unique_lock<std::recursive_mutex> lock;
};

SensorBrenza::SensorBrenza(int index, const std::string& sharedMemoryName)
    : Sensor(index, brenzaType, "", sharedMemoryName),
      packets(index, enabled, state),
      imuDrops(index, TrackingAlgorithms::sampleDropFormat(), EpisodeReport::everyVerbosity)
{
    // Comes after the member initializers, because the threads use packets, the queues and the
    // state at once.
    startThreads();
    start();
}

SensorBrenza::~SensorBrenza()
{
    // No command may arrive once the members start to go.
    shutdown();
    // The stream is stopped while the driver is still open and the threads still run. The driver
    // is closed only after the threads are joined, so no read can meet a closed port.
    stopStreaming();
    stopThreads();
    {
        std::lock_guard<std::recursive_mutex> lock(driverMutex);
        driver.close();
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    model.reset();
}

void SensorBrenza::startThreads()
{
    try {
        readThreadHandle = std::thread([this] { readThread(); });
        processThreadHandle = std::thread([this] { processThread(); });
        imageThreadHandle = std::thread([this] { imageThread(); });
    } catch (const std::system_error& e) {
        // A joinable thread left behind would end the process.
        stopThreads();
        throw std::runtime_error(std::string("Failed to start threads - ") + e.code().message());
    }
}

void SensorBrenza::stopThreads()
{
    // The flag goes up before the wake-ups, so a thread that wakes finds it set and leaves. This
    // also works when only some threads were started, since those not joinable are skipped.
    stopFlag = true;
    processWake.release();
    imageWake.release();
    for (std::thread* t : {&readThreadHandle, &processThreadHandle, &imageThreadHandle}) {
        if (t->joinable())
            t->join();
        // A flush of the read thread's last moments may have taken the
        // processing thread's wake-up with the dropped records' ones.
        if (t == &readThreadHandle)
            processWake.release();
    }
}

void SensorBrenza::setPriority(platform::ThreadPriority priority)
{
    // exchange runs only after a failure, and priorityWarned is shared by the three threads, so
    // the first one to fail prints the warning for all.
    if (!platform::setCurrentThreadPriority(priority) && !priorityWarned.exchange(true))
        printSensorMessage(index, "Warning: Failed to set thread priorities");
}

// ---------------------------------------------------------------------------
// Read thread

bool SensorBrenza::standAside()
{
    // Waits for the command's second signal in short slices. False means the sensor is stopping,
    // and the caller must leave its loop.
    while (!commandYield.waitFor(yieldPollMs))
        if (stopFlag)
            return false;
    return true;
}

void SensorBrenza::readThread()
{
    setPriority(platform::ThreadPriority::AboveNormal);
    std::vector<std::uint8_t> buffer(readBufferSize);
    TargetData targets;
    ImageData image;
    image.pixels.reserve(imageReserve);
    ReadFaults faults;
    std::uint32_t pingFailures = 0;
    std::uint64_t lastPingUs = 0;
    bool pinged = false;  // the first ping cycle comes at once
    auto& config = ConfigStore::instance();

    while (!stopFlag) {
        // Read again on every pass, so a change made by setConfig applies to the next packet
        // without a reconnect.
        const bool imageTransfer = config.get<bool>("Communication.imgTx", index);
        // Looked at between packets and before the state, so a command never cuts into a packet,
        // and the state it changed is the one the switch below sees.
        if (commandYield.tryWait() && !standAside())
            break;
        switch (state.load()) {
        case connectingState:
            faults = {};
            pingFailures = 0;
            pinged = false;
            // Set before the state: a start command that sees state 3 also
            // sees the set-up running.
            settingUp = true;
            if (connect()) {
                // The state must be stopped before onConnected runs, because the start of
                // streaming at the end of the set-up is refused in any other state. Meanwhile
                // settingUp turns away start commands from other threads.
                state = stoppedState;
                onConnected();
                settingUp = false;
            } else {
                settingUp = false;
                platform::sleepMs(connectRetryMs);
                // No record will wake the processing thread while nothing is connected. This
                // wake-up lets it send the state to the meta output; the one after each ping does
                // the same for a stopped device.
                processWake.release();
            }
            break;
        case streamingState:
            readAndDispatch(buffer, targets, image, imageTransfer, faults);
            break;
        case stoppedState: {
            const std::uint64_t now = getTimeMicroseconds();
            // The loop sleeps 100 ms per pass, so a ping can come that much later than its period.
            if (!pinged || now - lastPingUs >= pingPeriodUs) {
                pinged = true;
                lastPingUs = now;
                std::lock_guard<std::recursive_mutex> lock(driverMutex);
                // Checked again under the mutex, since a command may have started the stream after
                // the switch read the state.
                if (state.load() == stoppedState) {
                    if (driver.ping())
                        pingFailures = 0;
                    else if (++pingFailures >= maxPingFailures) {
                        pingFailures = 0;
                        // disconnect locks driverMutex a second time on this thread, which works
                        // because the mutex is recursive.
                        disconnect();
                    }
                }
                processWake.release();
            }
            platform::sleepMs(stoppedSleepMs);
            break;
        }
        // Any other value of the state falls back to connecting.
        default:
            state = connectingState;
            break;
        }
    }
}

void SensorBrenza::readAndDispatch(std::vector<std::uint8_t>& buffer, TargetData& targets, ImageData& image,
                                   bool imageTransfer, ReadFaults& faults)
{
    std::unique_lock<std::recursive_mutex> lock(driverMutex);
    std::size_t length = 0;
    std::uint8_t type = 0;
    try {
        driver.readPacket(buffer.data(), buffer.size(), length, type);
    } catch (const BrenzaDriver::BadStateException&) {
        // Released first so that the command inside stopStreaming is the only holder. With this
        // lock still held, its unlock would not free the recursive mutex before its second signal.
        lock.unlock();
        stopStreaming();
        return;
    } catch (const BrenzaDriver::ReadTimeoutException&) {
        // Counts every time-out since the last disconnect.
        if (++faults.timeouts >= maxReadTimeouts) {
            disconnect();
            faults = {};
        }
        return;
    } catch (const BrenzaDriver::BadChecksumException&) {
        printSensorMessage(index, "kxTx packet checksum failure");
        if (++faults.badSumsInARow >= maxBadSumsInARow) {
            disconnect();
            faults = {};
        }
        return;
    } catch (const BrenzaDriver::InsufficientBufferException&) {
        // The packet that did not fit is given up, and the larger buffer serves the following
        // ones. Nothing in the old buffer is needed, so it is replaced and not resized.
        buffer = std::vector<std::uint8_t>(buffer.size() * 2);
        return;
    }

    // A good packet ends the run of bad sums but leaves the time-outs alone: ten time-outs spread
    // over a long connection still lead to a disconnect.
    faults.badSumsInARow = 0;
    // Dispatched before the mutex goes, so that a start command's reset
    // never meets a packet of the stream before it.
    const std::span<const std::uint8_t> packet(buffer.data(), length);
    switch (type) {
    case 3: {
        ImuPacket record;
        if (!packets.parseImuPacket(packet, record))
            return;
        // Taken before the push, so it counts the records the processing thread is behind, without
        // the new one.
        const std::uint64_t waiting = imuQueue.size();
        if (waiting > 0)
            imuCongestion.add(waiting);
        else
            imuCongestion.quiet();
        // Every parsed record gets the next ordinal, even if it is dropped from the queue later.
        // Targets are matched to records by this number.
        const QueuedRecord queued{record, ++recordsRead};
        if (imuQueue.push(queued)) {
            imuFlushes.quiet();
            imuDrops.quiet();
        } else {
            // The queue is full: all waiting records are dropped in favour of the newest, so
            // processing resumes with current data and not with a backlog.
            imuFlushes.add();
            imuDrops.add(imuQueue.clear());
            // The dropped records' wake-ups go with them: the processing
            // thread would find the queue empty at each.
            while (processWake.tryWait()) {
            }
            imuQueue.push(queued);
        }
        processWake.release();
        break;
    }
    case 4:
        if (packets.parseTargetPacket(packet, targets)) {
            // Marked with the ordinal of the record that follows. Targets read after record 41
            // carry 42 and stay in the queue until record 42 is processed.
            const QueuedTargets queued{targets, recordsRead + 1};
            if (targetQueue.push(queued)) {
                targetFlushes.quiet();
            } else {
                targetFlushes.add();
                targetQueue.clear();
                targetQueue.push(queued);
            }
        }
        break;
    case 7:
        // With the transfer switched off, image packets are read from the port but neither parsed
        // nor queued.
        if (imageTransfer && packets.parseImagePacket(packet, image)) {
            images().push(image);
            imageWake.release();
        }
        break;
    case 13: {
        DiagnosticData diagnostic;
        if (!packets.parseDiagnosticPacket(packet, diagnostic))
            break;
        if (diagnostics().push(diagnostic)) {
            diagnosticFlushes.quiet();
        } else {
            diagnosticFlushes.add();
            // Unlike the record and target queues, this one gives up only its oldest entry.
            diagnostics().dropFront();
            diagnostics().push(diagnostic);
        }
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Processing and image threads

void SensorBrenza::processThread()
{
    setPriority(platform::ThreadPriority::Normal);
    QueuedRecord queued;
    QueuedTargets queuedTargets;
    // These references show whatever was popped last into queued and queuedTargets, so each pop
    // replaces the data they read.
    const ImuPacket& imu = queued.record;
    const TargetData& targets = queuedTargets.targets;
    DiagnosticData diagnostic;
    CoreAhrsRecord record;
    CoreStateBlock block;
    std::uint8_t quality = 0;
    std::uint32_t lastTargetTick = 0;
    std::uint64_t lastHostTime = 0;

    for (;;) {
        // There is one wake-up per queued record, and further ones from failed connects, pings and
        // stopThreads, so waking does not mean that a record waits.
        processWake.wait();
        if (stopFlag)
            break;
        const std::int32_t currentState = state.load();
        if (currentState != streamingState) {
            // Without a stream only the state goes out, with the host time of the last record
            // processed, or 0 before the first.
            if (UdpServer* meta = metaOutput())
                meta->sendBrenzaMeta(static_cast<std::uint8_t>(currentState), static_cast<float>(imuPeriod.load()),
                                     lastHostTime);
            continue;
        }
        // A wake-up can outlive its record: startStreaming clears the queue but leaves the signals
        // pending.
        if (!imuQueue.tryPop(queued)) {
            imuQueueEmpty.add();
            continue;
        }
        imuQueueEmpty.quiet();
        // Targets read after this record wait for the next one.
        const bool hasTargets = targetQueue.tryPopIf(
            [&](const QueuedTargets& t) { return t.nextRecord <= queued.ordinal; }, queuedTargets);
        if (hasTargets)
            lastTargetTick = targets.tick;

        std::uint64_t stepUs = 0;
        std::uint8_t modelPositionTracking = 0;
        {
            std::lock_guard<std::mutex> lock(modelMutex);
            // Streaming starts only after the set-up built a model.
            if (!model)
                continue;
            // Null pointers and a tick of 0 tell the model that there are no new targets. The last
            // argument is the record's tick only when the camera frame bit is set: status 0x21
            // passes it, status 0x01 passes 0.
            model->setInputs(imu, hasTargets ? targets.ids : nullptr,
                             hasTargets ? &targets.points[0][0][0] : nullptr, hasTargets ? targets.tick : 0,
                             (imu.status & cameraFrameBit) != 0 ? imu.tick : 0);
            // Only the step itself is timed, not the hand-over of inputs or outputs.
            const std::uint64_t begin = platform::monotonicCount();
            model->step();
            stepUs = platform::countToMicroseconds(platform::monotonicCount() - begin,
                                                   platform::monotonicFrequency());
            // Outputs and settings are copied out under the lock, so the sends below need no model
            // and a swap does not wait for the network.
            model->getOutputs(record, block);
            modelPositionTracking = model->getSettings().positionTracking;
        }
        lastHostTime = imu.hostTime;

        const double code = block.values[CoreStateBlock::trackingState];
        // The score is renewed only with fresh targets. Until then diagnostics repeat the previous
        // one.
        if (hasTargets && targets.tick != 0)
            quality = BrenzaPackets::qualityScore(code, block.values[CoreStateBlock::sigma10],
                                                  block.values[CoreStateBlock::sigma10 + 1],
                                                  block.values[CoreStateBlock::sigma10 + 2],
                                                  block.values[CoreStateBlock::matchCount], modelPositionTracking);
        // At most one diagnostic is attached to a record; further ones wait for the records after
        // it.
        const bool hasDiagnostic = diagnostics().tryPop(diagnostic);
        if (hasDiagnostic) {
            diagnostic.state = static_cast<std::uint8_t>(state.load());
            diagnostic.deviceType = static_cast<std::uint8_t>(deviceType);
            diagnostic.quality = quality;
            diagnostic.trackingStatus = BrenzaPackets::trackingStatus(code, modelPositionTracking);
            diagnostic.trackingMode = modelPositionTracking != 0 ? 2 : 1;
        }
        // Each output is fetched anew and may be null, in which case that message is left out.
        if (UdpServer* core = coreOutput())
            core->sendCore(static_cast<std::uint32_t>(stepUs), imu.hostTime, record, block, hasTargets,
                           lastTargetTick);
        if (UdpServer* meta = metaOutput())
            meta->sendMeta(static_cast<float>(imuPeriod.load()), imu.tick, imu.hostTime, imu.raw, imu.rawLength,
                           hasDiagnostic ? &diagnostic : nullptr, hasTargets ? &targets : nullptr, nullptr,
                           static_cast<std::uint8_t>(frameRate.load()));
    }
}

void SensorBrenza::imageThread()
{
    setPriority(platform::ThreadPriority::BelowNormal);
    ImageData image;
    image.pixels.reserve(imageReserve);
    while (!stopFlag) {
        imageWake.wait();
        // stopThreads wakes this thread without an image, so the flag is checked before the queue.
        if (stopFlag)
            break;
        if (images().tryPop(image))
            if (UdpServer* output = imageOutput())
                output->sendImage(image.pixels.data(), image.pixels.size(), image.formatCode, image.tick);
    }
}

std::uint8_t SensorBrenza::trackingStatus(double code) const
{
    // Uses the copy kept by configureFusionCore, so a caller needs neither the model nor its lock.
    return BrenzaPackets::trackingStatus(code, positionTracking.load());
}

std::uint8_t SensorBrenza::qualityScore(double code, double e0, double e1, double e2, double count) const
{
    return BrenzaPackets::qualityScore(code, e0, e1, e2, count, positionTracking.load());
}

// ---------------------------------------------------------------------------
// Commands

bool SensorBrenza::stopStreaming()
{
    // A stream that is not running counts as stopped. This check without the mutex spares the read
    // thread an interruption.
    if (state.load() != streamingState)
        return true;
    bool stopped = false;
    {
        Command command(*this, Command::Order::ReleaseThenSignal);
        // Another caller may have stopped the stream meanwhile.
        if (state.load() != streamingState)
            return true;
        // The state changes before the device is told, and stays changed even if the driver call
        // fails, so the read thread does not go back to reading. The return value still reports
        // the driver's result.
        state = stoppedState;
        stopped = driver.stopStreaming();
    }
    // The stream's drops are said in full before it ends.
    imuDrops.end();
    printSensorMessage(index, "Streaming off");
    return stopped;
}

bool SensorBrenza::startStreaming()
{
    return startStreaming(false);
}

bool SensorBrenza::startStreaming(bool fromSetUp)
{
    if (state.load() != stoppedState)
        return false;
    bool started = false;
    {
        Command command(*this, Command::Order::ReleaseThenSignal);
        // The state first: a set-up that made it 3 is seen as running.
        if (state.load() != stoppedState || (!fromSetUp && settingUp.load()))
            return false;
        // Everything left from the previous stream goes before the device starts. The mutex is
        // held throughout, so the read thread cannot queue a packet in between.
        packets.resetSequence();
        imuQueue.clear();
        targetQueue.clear();
        diagnostics().clear();
        images().clear();
        started = driver.startStreaming();
        // If the device refuses, the state stays stopped and the start can be tried again.
        if (started)
            state = streamingState;
    }
    if (started)
        printSensorMessage(index, "Streaming on");
    return started;
}

bool SensorBrenza::imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                                  std::size_t replyCapacity)
{
    if (frameLength < 4)
        return false;
    // Byte 3 gives the payload length n, the whole request takes n + 7 bytes, and the byte at n +
    // 4 gives the reply length m. With n = 2 the request is 9 bytes long and m stands at index 6.
    // The length check must pass before that byte is read.
    const std::size_t n = frame[3];
    if (n + 7 > frameLength)
        return false;
    const std::size_t m = frame[n + 4];
    std::vector<std::uint8_t> request(frame, frame + n + 7);
    // m comes from a single byte, so it is at most 255 and fits.
    std::array<std::uint8_t, 256> answer{};
    bool passed = false;
    std::string error;
    {
        Command command(*this, Command::Order::ReleaseThenSignal);
        passed = driver.imuPassThrough(request, std::span<std::uint8_t>(answer.data(), m));
        // Fetched under the same hold, before another command can change the driver's last error.
        if (!passed)
            error = driver.lastError();
    }
    if (!passed)
        printSensorMessage(index, "TCP IMU pass-thru error: " + error);
    // Copied after a failure too; bytes the driver did not fill are zero. The length is limited by
    // the reply asked for, the driver's maximum and the caller's buffer.
    std::memcpy(reply, answer.data(), std::min({m, BrenzaDriver::maxPassThroughReply, replyCapacity}));
    return passed;
}

std::uint8_t SensorBrenza::getConfig(std::uint32_t address)
{
    const std::int32_t current = state.load();
    if (current == connectingState) {
        printSensorMessage(index, "TCP GetConfig error: no sensor connected");
        return notAvailable;
    }
    // The device cannot be asked while it streams.
    if (current == streamingState)
        return notAvailable;
    // Some addresses are answered from constants without touching the device. The others go
    // through a Command, whose destructor runs after the return value is formed, so the driver
    // call is fully covered.
    switch (address) {
    case 2:
        return 0;
    case 3: {
        Command command(*this, Command::Order::SignalThenRelease);
        return driver.ping() ? 1 : 0;
    }
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12: {
        Command command(*this, Command::Order::SignalThenRelease);
        std::uint8_t value = 0;
        return driver.getRegister(address, value) ? value : notAvailable;
    }
    case 13:
        return 2;
    case 14:
        return 6;
    case 15:
        return 5;
    case 18:
        return static_cast<std::uint8_t>(deviceType);
    default:
        printSensorMessage(index, "Warning: ignored config address for read: " + std::to_string(address));
        return notAvailable;
    }
}

bool SensorBrenza::setConfig(std::uint32_t address, std::uint8_t value)
{
    // Address 0 is not a register here: it stops or starts the stream, and other values are
    // refused.
    if (address == 0) {
        if (value == 0)
            return stopStreaming();
        if (value == 1)
            return startStreaming();
        return false;
    }
    // Each write holds the device only for the driver call, so the messages and settings below are
    // handled after it is free again. Unlike getConfig, nothing checks the state first; the
    // driver's result decides.
    const auto write = [this](std::uint32_t reg, std::uint8_t v) {
        Command command(*this, Command::Order::SignalThenRelease);
        return driver.setRegister(reg, v);
    };
    auto& config = ConfigStore::instance();
    bool written = false;
    switch (address) {
    case restartRegister:
        if (value != 1)
            return true;
        written = write(address, 1);
        printSensorMessage(index, "[TCP] Restarting kxTx...");
        return written;
    case undistortRegister:
    case imageTransferRegister:
    case 6:
        // A value out of range is ignored and still answered with true. Only the addresses at the
        // end of this switch, and an apply command other than 1, answer false without a write.
        if (value > 1)
            return true;
        written = write(address, value);
        // As the exposure lines: a write the device did not take never reads as done.
        if (address == undistortRegister) {
            if (written)
                config.set("ImgProc.undistort", value, index);
            printSensorFormatted(index, "[TCP] Optical undistortion %s\n", written ? onOff(value) : "failed");
        } else if (address == imageTransferRegister) {
            // Stored only once the device has accepted it. The read thread filters image packets
            // by this setting, and the next connection writes it to the device again.
            if (written)
                config.set("Communication.imgTx", value, index);
            printSensorFormatted(index, "[TCP] Image transfer %s\n", written ? onOff(value) : "failed");
        } else {
            printSensorFormatted(index, "[TCP] Reduced packets %s\n", written ? onOff(value) : "failed");
        }
        return written;
    case 11:
        // Only this address limits its value to 0 or 1; after that it shares the write with the
        // exposure registers below.
        if (value > 1)
            return true;
        [[fallthrough]];
    case 7:
    case 8:
    case 9:
        written = write(address, value);
        printSensorFormatted(index, "[TCP] Set exposure command %s\n", written ? "" : "failed");
        return written;
    case 10:
        if (value != 1)
            return false;
        written = write(address, 1);
        printSensorFormatted(index, "[TCP] Apply exposure command %s\n", written ? "" : "failed");
        return written;
    case 12:
        if (value > 3)
            return true;
        written = write(address, value);
        printSensorMessage(index, "[TCP] Image test pattern set to " +
                                      (written ? std::to_string(value) : std::string("failed")));
        return written;
    default:
        printSensorFormatted(index, "[TCP] Ignored config address %lu for write\n",
                             static_cast<unsigned long>(address));
        return false;
    }
}

bool SensorBrenza::readFile(const std::string& fileName, std::uint8_t* buffer, std::uint32_t capacity,
                            std::uint32_t& size)
{
    // Set before the first return, so a refused transfer reports no bytes.
    size = 0;
    if (!readyForTransfer("File transfer"))
        return false;
    std::size_t received = 0;
    bool read = false;
    {
        // Through the yield like every command: the read thread takes the
        // mutex back within microseconds of each packet, so a caller that
        // merely waits for it can wait for seconds while the device streams.
        Command command(*this, Command::Order::SignalThenRelease);
        read = driver.readFile(fileName, buffer, capacity, received);
    }
    size = static_cast<std::uint32_t>(received);
    return read;
}

bool SensorBrenza::writeFile(const std::string& fileName, const std::uint8_t* data, std::uint32_t size)
{
    if (!readyForTransfer("File transfer"))
        return false;
    Command command(*this, Command::Order::SignalThenRelease);
    return driver.writeFile(fileName, data, size);
}

// ---------------------------------------------------------------------------
// Read-thread steps

bool SensorBrenza::connect()
{
    const std::string configured = ConfigStore::instance().get<std::string>("Communication.serialPort", index);
    serialPort.clear();
    std::vector<std::string> candidates;
    if (lowerCase(configured) != "auto") {
        // Passing false leaves it to the file system whether the port exists. The port is tried
        // even when it is missing, so it connects as soon as it appears.
        if (const std::string line = missingPort.update(configured, false); !line.empty())
            printSensorMessage(index, line);
        candidates.push_back(configured);
    } else {
        std::vector<SerialPortEntry> entries;
        std::string searchError;
        const bool found = findSerialPorts(brenzaType, "", entries, searchError);
        if (!searchError.empty())
            faults.say(index, "Failed to search serial ports - " + searchError);
        if (!found)
            return false;
        for (const SerialPortEntry& entry : entries)
            candidates.push_back(entry.port);
    }

    std::lock_guard<std::recursive_mutex> lock(driverMutex);
    for (const std::string& candidate : candidates) {
        if (stopFlag)
            return false;
        if (isReservedPort(candidate, serialExclusions))
            continue;
        // Also closes a previous candidate that opened but gave no usable rate, so one port at
        // most stays open.
        driver.close();
        if (!driver.open(candidate)) {
            const std::string line = "Failed to open Brenza: " + driver.lastError();
            // A port that cannot be opened for another reason than its
            // absence or another program's hold is always said, once.
            if (!driver.portOpenFaulted())
                printSensorMessage(index, line, 1);
            else
                faults.say(index, line);
            continue;
        }
        platform::sleepMs(settleBeforeRateQueryMs);
        std::uint8_t divisor = 0;
        // A divisor of 0 would give the model a sample period of 0.
        if (!driver.readImuRateDivisor(divisor) || divisor == 0)
            continue;
        // A divisor of 2 gives a period of 0.002, the value the model is later built with.
        imuPeriod = divisor / 1000.0;
        serialPort = candidate;
        faults.clear();
        return true;
    }
    return false;
}

void SensorBrenza::onConnected()
{
    auto& config = ConfigStore::instance();
    const bool initState = config.get<bool>("General.initState", index);
    const bool undistort = config.get<bool>("ImgProc.undistort", index);
    const bool imageTransfer = config.get<bool>("Communication.imgTx", index);

    printSensorMessage(index, "Brenza connected (" + serialPort + ")");
    // The order matters: the model is built from the files fetched here, and streaming, started
    // last, needs that model.
    fetchDeviceFiles();
    configureFusionCore();
    {
        std::lock_guard<std::recursive_mutex> lock(driverMutex);
        if (!driver.setRegister(imageTransferRegister, imageTransfer ? 1 : 0))
            printSensorMessage(index, "Failed to set image transfer register");
        if (!driver.setRegister(undistortRegister, undistort ? 1 : 0))
            printSensorMessage(index, "Failed to set undistortion register");
    }
    // Passing true gets past the settingUp check, which is still set and refuses every other
    // caller.
    if (initState)
        startStreaming(true);
}

bool SensorBrenza::fetchDeviceFiles()
{
    std::vector<std::uint8_t> buffer(fileBufferSize);
    bool all = true;
    for (const char* name : deviceFiles) {
        if (stopFlag)
            return false;
        std::size_t size = 0;
        bool fetched = false;
        {
            // Locked for one file at a time, so a waiting command can get in between two files.
            std::lock_guard<std::recursive_mutex> lock(driverMutex);
            fetched = driver.readFile(name, buffer.data(), buffer.size(), size);
        }
        // One failed fetch does not stop the others, and a copy saved earlier stays in use. A
        // failed write to disk ends the whole fetch.
        if (!fetched) {
            printSensorMessage(index, std::string("Failed to fetch ") + name);
            all = false;
            continue;
        }
        std::string error;
        if (!replaceFile(fs::path(dataFolder()) / name, buffer.data(), size, error)) {
            printSensorMessage(index, std::string("Failed to write ") + name + " to disk: " + error);
            return false;
        }
        printSensorFormatted(index, "Fetched %s (%lu bytes)\n", name, static_cast<unsigned long>(size));
    }
    return all;
}

void SensorBrenza::configureFusionCore()
{
    const std::string folder = dataFolder();
    const std::string calibrationPath = folder + "/" + "Fisheye_calib.xml";
    const std::string deviceTablePath = folder + "/" + "devicePSEs.cfg";
    const std::string environmentPath = folder + "/" + "environmentPSEs.cfg";

    auto& config = ConfigStore::instance();
    const auto mode = config.get<std::uint8_t>("General.trkMode", index);
    FusionCoreSettings settings;
    TrackingSettings::readFusionCoreSettings(index, mode, settings);
    const auto profile = config.get<std::int32_t>("FusionCore.profile", index);

    std::error_code error;
    // Only a warning: the model is still built, and the load result reported below shows what came
    // of it.
    if (!fs::exists(environmentPath, error))
        printSensorMessage(index, "Warning: no constellation file present");
    FisheyeCalibration calibration;
    try {
        CalUtil::readFisheyeCal(calibrationPath, calibration);
    } catch (const CalUtil::ParserException& e) {
        // Parsing errors do not end the set-up; the model is built with whatever calibration holds
        // by then.
        printSensorMessage(index, std::string("Calibration parsing failed - ") + e.what());
    }

    // Built outside modelMutex, so the processing thread is held up only for the swap.
    std::unique_ptr<KxCoreModelInterface> next = modelFactory()->createFisheyeKxCoreModel(
        profile, imuPeriod.load(), environmentPath, deviceTablePath, calibration, settings);
    reportMissingFiducials(index, environmentPath, next->constellationLoad());
    // Must be read before the swap, after which next holds the previous model, or null on the
    // first connection.
    positionTracking = next->getSettings().positionTracking;
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        std::swap(model, next);
    }
    // The previous model goes outside the lock.
}

void SensorBrenza::disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(driverMutex);
    driver.close();
    printSensorFormatted(index, "Brenza disconnected (%s)\n", serialPort.c_str());
    // Sends the read thread back to connect on its next pass.
    state = connectingState;
    enabled = false;
}
