/*
 * Runs a tracker made of a serial IMU and a USB camera as a state machine of connecting, stopped
 * and streaming, driven by one read thread. While streaming, that thread numbers IMU packets and
 * posts a request at each frame marker; the camera's capture thread answers it with an image
 * carrying the same tick. Commands change the state from other threads. Locks nest from
 * commandMutex through streamMutex to the hand-over or device mutexes, and a device mutex must be
 * free before stopStreaming, startStreaming or disconnect is called, since these take it
 * themselves.
 */
#include "devices/SensorTessel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "calibration/CalUtil.h"
#include "config/ConfigStore.h"
#include "console/Console.h"
#include "devices/PortSearch.h"
#include "devices/TrackerMemory.h"
#include "records/OmbrixPacket.h"
#include "pipeline/TrackingAlgorithms.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/WholeFile.h"

namespace {

constexpr int kaveloType = 2;

constexpr int readTimeoutMs = 50;
constexpr unsigned connectRetryMs = 100;
constexpr double pingPeriodMs = 200.0;
// Much shorter than the ping period, so that a start or the stop flag is noticed within about 10
// ms and not after 200 ms.
constexpr unsigned stoppedSleepMs = 10;
// With the 50 ms read timeout, a silent IMU is given up after about half a second.
constexpr std::uint32_t maxTimeouts = 10;
// At one ping per 200 ms, a stopped tracker that no longer answers is given up after about one
// second.
constexpr std::uint32_t maxPingFailures = 5;
// The first two silences of the camera restart the stream; the third resets the camera and
// connects again.
constexpr std::uint32_t restartsBeforeReset = 3;
constexpr std::uint64_t cameraSilenceUs = 1000000;
// Added to the frame interval before a late image is reported: at an interval of 40000 us, a
// silence above 45000 us is.
constexpr std::uint32_t watchdogSlackUs = 5000;
constexpr unsigned watchdogRestartPauseMs = 500;
constexpr unsigned stopSettleMs = 50;
constexpr unsigned autoExposureSwitchPauseMs = 100;
constexpr unsigned streamRestartPauseMs = 500;
constexpr std::uint32_t uartLatencyStopped = 10;
constexpr std::uint32_t uartLatencyStreaming = 20;
constexpr float deviceValue = 999.9f;

constexpr std::uint8_t syncConfigRegister = 136;
constexpr std::uint8_t configRegister = 17;
constexpr std::uint8_t buildVariantRegister = 93;
constexpr std::uint8_t dataRateRegister = 15;
constexpr std::uint8_t packetTypeRegister = 16;
constexpr std::uint8_t paddingRegister = 160;

constexpr std::size_t passThroughReplySize = 3;

double nowMs()
{
    return static_cast<double>(getTimeMicroseconds()) / 1000.0;
}

const char* onOff(bool on)
{
    return on ? "enabled" : "disabled";
}

// Wording for the device summary. The answer to a mode command uses commandModeName, so a new mode
// needs an entry in both, and a higher limit at address 19 of setConfig.
std::string trackingModeName(std::uint32_t mode)
{
    switch (mode) {
    case 1: return "Fiducials (3DOF)";
    case 2: return "Fiducials (6DOF)";
    case 3: return "NFT, Fiducials";
    case 4: return "NFT, GPS";
    case 5: return "NFT, GPS, Fiducials";
    default: return "Invalid";
    }
}

const char* commandModeName(std::uint32_t mode)
{
    switch (mode) {
    case 1: return "kxCore 3DOF";
    case 2: return "kxCore 6DOF";
    case 3: return "NFT + FID";
    case 4: return "NFT + GPS";
    case 5: return "NFT + GPS + FID";
    default: return "";
    }
}

std::uint32_t clampExposure(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum)
{
    // The maximum wins when the minimum exceeds it.
    if (value > maximum)
        return maximum;
    if (value < minimum)
        return minimum;
    return value;
}

} // namespace

SensorTessel::SensorTessel(int index, const std::string& sharedMemoryName)
    : Sensor(index, kaveloType, "", sharedMemoryName)
{
    try {
        readThreadHandle = std::thread([this] { readThread(); });
    } catch (const std::system_error& e) {
        throw std::runtime_error(e.code().message());
    }
    start();
}

// The read thread is joined first, because it could otherwise reconnect, or restart the stream
// through the image watchdog, while the devices are being closed.
SensorTessel::~SensorTessel()
{
    stopThread = true;
    if (readThreadHandle.joinable())
        readThreadHandle.join();
    // No command may arrive while the stream stops and the devices close.
    shutdown();
    stopStreaming();
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        camera.close();
    }
    std::lock_guard<std::mutex> lock(imuMutex);
    imu.close();
}

// Hands out a copy, so that callers can use the calibration at length without holding the mutex
// while a command replaces it.
SensorCalibration SensorTessel::calibrationCopy()
{
    std::lock_guard<std::mutex> lock(calibrationMutex);
    return calibration;
}

// ---------------------------------------------------------------------------
// Connecting

bool SensorTessel::connect()
{
    auto& config = ConfigStore::instance();
    std::string filter = config.get<std::string>("Communication.serialPort", index);
    std::string lower = filter;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "auto" in any letter case means no filter. Only a port named in the configuration can then
    // be reported as missing.
    if (lower == "auto")
        filter.clear();

    std::vector<SerialPortEntry> entries;
    std::string searchError;
    const bool found = findSerialPorts(deviceType, filter, entries, searchError);
    if (!searchError.empty())
        faults.say(index, "Failed to search serial ports - " + searchError);
    if (!filter.empty()) {
        if (const std::string line = missingPort.update(filter, found); !line.empty())
            printSensorMessage(index, line);
    }
    if (!found)
        return false;

    // scoped_lock takes both without deadlock whatever the order named, which is why
    // startStreaming may name them the other way round.
    std::scoped_lock lock(imuMutex, videoMutex);
    for (const SerialPortEntry& entry : entries) {
        if (stopThread)
            return false;
        if (isReservedPort(entry.port, serialExclusions))
            continue;
        // On failure connectVideo has already let the camera go, and the IMU has not been opened
        // for this entry, so nothing needs closing here. The later failures do close both.
        if (!connectVideo(entry.cameraKey))
            continue;
        if (!connectImu(entry.port)) {
            closeDevices();
            continue;
        }
        printSensorFormatted(index, "Kavelo detected: %s, %s\n", entry.port.c_str(), entry.cameraKey.c_str());
        if (!fetchDeviceInfo()) {
            closeDevices();
            continue;
        }
        serialPort = entry.port;
        faults.clear();
        return true;
    }
    return false;
}

void SensorTessel::closeDevices()
{
    // A tracker that could not be connected keeps neither its camera (lit
    // and locked against every other program) nor its port until the next
    // attempt, which may never come if the search finds nothing then.
    camera.close();
    imu.close();
}

// Detects the IMU, moves both ends to the streaming speed, then writes five registers and reads
// each back. Any failure closes the port and returns false. The caller holds imuMutex.
bool SensorTessel::connectImu(const std::string& portName)
{
    auto& config = ConfigStore::instance();
    std::uint8_t divisor = config.get<std::uint8_t>("Kavelo.omDataDiv", index);
    if (divisor == 0) {
        printSensorFormatted(index, "Invalid Kavelo.omDataDiv (0). Using default (%u)\n",
                             static_cast<unsigned>(defaultDataRateDivisor));
        divisor = defaultDataRateDivisor;
    }

    // Callers build the text, with the driver's last error in it, before this runs; the close
    // below therefore cannot affect the reason shown.
    const auto fail = [&](const std::string& text) {
        // Absent or held by another program, a port is told of at verbosity
        // 2 only; one that cannot be opened for another reason, always.
        if (imu.portOpenFaulted())
            faults.say(index, text);
        else
            printSensorMessage(index, text, 2);
        imu.close();
        return false;
    };

    if (imu.isConnected())
        imu.close();
    if (!imu.detect(portName))
        return fail("Failed to connect to Ombrix - " + imu.lastError());
    // The device is switched first, over the old speed, and the port follows on the next line; the
    // register traffic after that already runs at the new speed.
    if (!imu.writeRegister(baudDivisorRegister, 2))
        return fail("Error setting Ombrix baud divisor - " + imu.lastError());
    if (!imu.setBaudRate(streamingBaud, readTimeoutMs))
        return fail("Error setting port attributes - " + imu.lastError());

    struct Named {
        std::uint8_t address;
        const char* name;
    };
    const Named syncConfig{syncConfigRegister, "SYNC_CONFIG"};
    const Named configuration{configRegister, "CONFIG"};
    const Named buildVariant{buildVariantRegister, "BUILD_VAR"};
    std::uint8_t values[3] = {};
    for (int i = 0; i < 3; ++i) {
        const Named& r = i == 0 ? syncConfig : i == 1 ? configuration : buildVariant;
        if (!imu.readRegisters(r.address, std::span<std::uint8_t>(&values[i], 1)))
            return fail(std::string("Failed to get ") + r.name + " register - " + imu.lastError());
    }

    // The build variant decides the packet layout, and the layout decides the padding written with
    // it.
    const std::uint8_t packetType = values[2] == 5 ? 22 : 3;
    const auto length = static_cast<std::uint32_t>(ombrixPacketLength(packetType));
    // Fills the packet up to the next multiple of 32 bytes: a length of 50 gives (81 / 32) * 32 -
    // 50 = 14, and a length of 64 gives 0.
    const auto padding = static_cast<std::uint8_t>((length + 31) / 32 * 32 - length);
    const Named writes[] = {{syncConfigRegister, "SYNC_CONFIG"},
                            {configRegister, "CONFIG"},
                            {dataRateRegister, "DATA_RATE_DIVISOR"},
                            {packetTypeRegister, "PACKET_TYPE"},
                            {paddingRegister, "ZERO_PADDING"}};
    // The first two registers keep the bits just read and gain one each, bit 0 and bit 1; the
    // other three are written outright. The order must match the table above, as both are walked
    // with one index.
    const std::uint8_t written[] = {static_cast<std::uint8_t>(values[0] | 0x01),
                                    static_cast<std::uint8_t>(values[1] | 0x02), divisor, packetType, padding};
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        std::uint8_t readBack = 0;
        // A write counts only when the register reads back the same value, so a setting the device
        // did not take ends the connection attempt.
        const bool ok = imu.writeRegister(writes[i].address, written[i])
                        && imu.readRegisters(writes[i].address, std::span<std::uint8_t>(&readBack, 1))
                        && readBack == written[i];
        if (!ok)
            return fail(std::string("Failed to set ") + writes[i].name + " register - " + imu.lastError());
    }

    // Seconds per sample: a divisor of 5 stores 0.005, or 200 samples a second. The read thread
    // combines it with the frame interval to get the samples per frame.
    imuPeriod.store(static_cast<double>(static_cast<float>(divisor) / 1000.0f));
    return true;
}

// Opens the camera and sends its settings as one chain that ends at the first failure. The frame
// callback is registered on opening, but onFrame drops what arrives until the state is streaming.
// The caller holds videoMutex.
bool SensorTessel::connectVideo(const std::string& cameraKey)
{
    auto& config = ConfigStore::instance();
    const auto frameInterval = config.get<std::uint32_t>("Kavelo.frameInterval", index);
    const bool autoExposure = config.get<bool>("Kavelo.autoExposure", index);
    const auto minimum = config.get<std::uint32_t>("Kavelo.autoExposureMin", index);
    const auto maximum = config.get<std::uint32_t>("Kavelo.autoExposureMax", index);
    const auto luminance = config.get<std::uint16_t>("Kavelo.autoExposureLum", index);
    const auto manual = config.get<std::uint32_t>("Kavelo.manualExposure", index);
    const bool illuminator = config.get<bool>("Kavelo.illuminator", index);

    // Left open from an earlier connection, for example after restartTracker; it is closed before
    // opening again.
    if (camera.isOpen())
        camera.close();

    std::string failure;
    if (cameraKey.empty()) {
        failure = "No video name specified";
    } else if (!camera.open(cameraKey, &SensorTessel::frameCallback, this)) {
        failure = "Failed to connect to video device - " + camera.lastError();
        // Another program's camera is left alone, and told of only at
        // verbosity 2, as a serial port in use.
        if (camera.busy()) {
            printSensorMessage(index, failure, 2);
            return false;
        }
        if (camera.faulted()) {
            faults.say(index, failure);
            return false;
        }
    } else if (!camera.setFrameInterval(frameInterval)) {
        failure = "Error setting frame interval - " + camera.lastError();
    } else if (!camera.setAutoExposure(autoExposure, minimum, maximum, luminance)) {
        failure = "Error setting auto exposure mode - " + camera.lastError();
    } else if (!autoExposure && minimum <= manual && manual <= maximum && !camera.setExposure(manual)) {
        failure = "Failed to set manual exposure: " + camera.lastError();
    } else if (!camera.setUartLatency(uartLatencyStopped)) {
        failure = "Failed to set UART latency - " + camera.lastError();
    }
    if (!failure.empty()) {
        printSensorMessage(index, failure, 1);
        // The set-up ends at its first failure: no later setting, not even
        // the light, reaches the camera.
        camera.release();
        return false;
    }
    if (!autoExposure)
        exposure.store(manual);
    // A failed illuminator only costs the light, not the connection.
    if (!camera.setIlluminator(illuminator))
        printSensorMessage(index, "Failed to set illuminator - " + camera.lastError(), 1);
    return true;
}

// Reads everything before it stores anything, so a failure on the way leaves the previous values
// as they were. The caller holds both device mutexes; only the image format fields also need
// formatMutex, because the capture thread reads them.
bool SensorTessel::fetchDeviceInfo()
{
    printSensorMessage(index, "Fetching device info...");
    VideoDeviceInfo info;
    if (!camera.getDeviceInfo(info))
        return false;
    if (info.usbVersion < 2) {
        printSensorFormatted(index, "Unsupported USB interface (USB%lu). Resetting...\n",
                             static_cast<unsigned long>(info.usbVersion));
        // The camera is reset and let go here, and the false result makes connect close the IMU as
        // well.
        resetCamera();
        return false;
    }
    std::uint8_t firmware[2] = {};
    if (!imu.readRegisters(1, firmware)) {
        printSensorMessage(index, "Failed to read Ombrix firmware version: " + imu.lastError());
        return false;
    }
    std::uint8_t serial[3] = {};
    std::uint8_t suffix[2] = {};
    if (!imu.readRegisters(4, serial) || !imu.readRegisters(12, suffix)) {
        printSensorMessage(index, "Failed to read Ombrix serial number: " + imu.lastError());
        return false;
    }
    std::uint32_t type = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    if (!camera.getImageFormat(type, height, width)) {
        printSensorMessage(index, "Error getting video format - " + camera.lastError());
        return false;
    }
    if (type != 1) {
        printSensorFormatted(index, "Unsupported image format: %u\n", type);
        return false;
    }
    // Only these two sizes are accepted. The code goes out with each image and is turned into a
    // name by printDeviceInfo.
    std::uint32_t format = 0;
    if (width == 1280 && height == 960) {
        format = 40;
    } else if (width == 640 && height == 480) {
        format = 10;
    } else {
        printSensorFormatted(index, "Unsupported image size (%u x %u)\n", width, height);
        return false;
    }

    // Three bytes, lowest first: 57, 48 and 1 give 57 + 12288 + 65536 = 77881, followed by the two
    // suffix letters.
    const std::uint32_t serialNumber = serial[0] + serial[1] * 256u + serial[2] * 65536u;
    imuSerial = std::to_string(serialNumber) + static_cast<char>(suffix[0]) + static_cast<char>(suffix[1]);
    firmwareVersion = std::to_string(info.firmwareMajor) + "." + std::to_string(info.firmwareMinor);
    imuFirmware = std::to_string(firmware[1]) + "." + std::to_string(firmware[0]);
    usbVersion = info.usbVersion;
    imagerCode = info.imagerCode;
    nvramSize = info.nvramSize;
    std::lock_guard<std::mutex> lock(formatMutex);
    imageWidth = static_cast<std::uint16_t>(width);
    imageHeight = static_cast<std::uint16_t>(height);
    imageFormat = format;
    lineLength = info.lineLength;
    return true;
}

// Loads the calibration, sets the tracking mode and, if configured, starts the stream. It runs on
// the read thread with the state already at stopped, since startStreaming does nothing in any
// other state. Holding commandMutex keeps setConfig waiting until the set-up is complete.
void SensorTessel::onConnected()
{
    std::lock_guard<std::recursive_mutex> command(commandMutex);
    auto& config = ConfigStore::instance();
    std::uint32_t mode = config.get<std::uint32_t>("General.trkMode", index);
    const bool initState = config.get<bool>("General.initState", index);

    printSensorMessage(index, "Fetching SensorCal.xml...");
    if (!fetchCalibration()) {
        printSensorMessage(index, "Falling back to fiducial tracking...");
        // The fallback is written to the configuration too, so the summary printed below and later
        // reads of the mode show what is really in use.
        config.setTrackingModeValue("General.trkMode", TrackingMode::Fiducials6Dof, index);
        mode = 2;
    } else {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        {
            std::lock_guard<std::mutex> lock(formatMutex);
            width = imageWidth;
            height = imageHeight;
        }
        std::lock_guard<std::mutex> lock(calibrationMutex);
        // The calibration may be a whole multiple of the imager: 1280 against 640 leaves 0 and
        // fits, while 640 against 1280 leaves 640 and does not. The zero test comes first to avoid
        // a division by zero.
        const auto fits = [](std::int32_t calibrated, std::uint16_t imager) {
            return imager != 0 && calibrated % imager == 0;
        };
        if (!fits(calibration.width, width) || !fits(calibration.height, height)) {
            printSensorFormatted(index, "Imager resolution mismatch - Imager: %lux%lu, SensorCal: %lux%lu\n",
                                 static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                                 static_cast<unsigned long>(calibration.width),
                                 static_cast<unsigned long>(calibration.height));
            calibration.width = 1280;
            calibration.height = 960;
        }
    }
    printDeviceInfo();
    // calibrationCopy takes calibrationMutex again, so the lock of the block above must have ended
    // by now; the mutex is not recursive.
    setTrackingMode(mode, calibrationCopy());
    if (initState)
        startStreaming();
}

// Reads the file from the tracker, stores it and parses it into a local object that replaces the
// shared calibration only when parsing succeeded. After any failure the calibration stays at its
// defaults. Called from the set-up on the read thread and from the reload command.
bool SensorTessel::fetchCalibration()
{
    {
        // Never a calibration of an earlier fetch or a half-parsed one.
        std::lock_guard<std::mutex> lock(calibrationMutex);
        calibration = SensorCalibration{};
    }
    // A recording copies the data folder's file until a fetch gives it the bytes.
    forgetFetchedFile(calibrationFileName);
    std::vector<std::uint8_t> buffer(calibrationBufferSize);
    std::uint32_t size = 0;
    if (!readFile(calibrationFileName, buffer.data(), calibrationBufferSize, size))
        return false;
    const std::string fetched(reinterpret_cast<const char*>(buffer.data()), size);

    // Replaced whole, never emptied in place: a recording that starts
    // meanwhile, or a power cut, finds the old file or the new one.
    const std::string path = dataFolder() + "/" + calibrationFileName;
    std::string error;
    if (!platform::writeFileWhole(path, fetched.data(), fetched.size(), error))
        printSensorMessage(index, "Failed to write SensorCal.xml to disk: " + error);
    // The tracker's calibration whether or not its data folder took it:
    // tracking uses it, and each recording keeps it.
    keepFetchedFile(calibrationFileName, fetched);
    SensorCalibration parsed;
    try {
        CalUtil::readSensorCalText(fetched, path, parsed);
    } catch (const CalUtil::ParserException& e) {
        printSensorMessage(index, std::string("Failed to parse SensorCal.xml: ") + e.what());
        return false;
    }
    std::lock_guard<std::mutex> lock(calibrationMutex);
    calibration = parsed;
    return true;
}

void SensorTessel::printDeviceInfo()
{
    // Taken for the device strings that fetchDeviceInfo writes under the same mutex. formatMutex
    // is taken inside it, in the same order as there.
    std::lock_guard<std::mutex> lock(videoMutex);
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t format = 0;
    {
        std::lock_guard<std::mutex> formatLock(formatMutex);
        width = imageWidth;
        height = imageHeight;
        format = imageFormat;
    }
    const char* imager = imagerCode == 2 ? "AR0134" : imagerCode == 3 ? "AR0135" : "N/A";
    const char* formatName = format == 10 ? "VGA" : format == 40 ? "UVGA" : "N/A";
    const auto mode = ConfigStore::instance().get<std::uint32_t>("General.trkMode", index);

    printSensorMessage(index, "");
    printSensorFormatted(index, "---------- Sensor %lu ----------\n", static_cast<unsigned long>(index + 1));
    printSensorMessage(index, "Firmware:   " + firmwareVersion);
    printSensorMessage(index, "USB:        " + std::to_string(usbVersion) + ".0");
    printSensorMessage(index, std::string("Imager:     ") + imager);
    printSensorFormatted(index, "Format:     %s (%lu x %lu)\n", formatName, static_cast<unsigned long>(width),
                         static_cast<unsigned long>(height));
    printSensorMessage(index, "NVRAM:      " + std::to_string(nvramSize) + " bytes");
    printSensorMessage(index, "Ombrix SN: " + imuSerial);
    printSensorMessage(index, "Ombrix FW: " + imuFirmware);
    printSensorMessage(index, "Tracking:   " + trackingModeName(mode));
    printSensorMessage(index, "------------------------------");
    printSensorMessage(index, "");
}

// ---------------------------------------------------------------------------
// The read thread

void SensorTessel::readThread()
{
    if (!platform::setCurrentThreadPriority(platform::ThreadPriority::AboveNormal))
        printSensorMessage(index, "Warning: failed to set read thread priority");

    ReadState read;
    read.frameIntervalUs = ConfigStore::instance().get<std::uint32_t>("Kavelo.frameInterval", index);
    while (!stopThread) {
        const std::int32_t current = state.load();
        // The flag is consumed only while streaming, because the || skips the exchange otherwise.
        // It catches a stop and start so quick that this thread did not see the stopped state
        // between them; without it the old synchronisation would carry over into the new stream.
        if (current != streamingState || streamRestarted.exchange(false))
            resetStreamState(read);
        switch (current) {
        case connectingState:
            if (connect()) {
                // Set before the set-up, which reads the calibration and may start the stream from
                // the stopped state.
                state = stoppedState;
                onConnected();
                // The set-up may have started the stream already, but packets are read on this
                // same thread, so the value is in place before the first one is fed.
                read.sync.setSamplesPerFrame(ImuStreamSync::samplesPerFrame(read.frameIntervalUs, imuPeriod.load()));
            } else {
                platform::sleepMs(connectRetryMs);
            }
            break;
        case stoppedState:
            pingWhileStopped(read);
            break;
        case streamingState:
            readOnePacket(read);
            break;
        default:
            state = stoppedState;
            break;
        }
    }
}

// Drops the pending image request and the synchronisation, so that no image goes on until a new
// marker has been found. The restart count is left alone on purpose: cleared here, it would not
// reach the limit that resets the camera.
void SensorTessel::resetStreamState(ReadState& read)
{
    frameRequest = 0;
    enabled = false;
    read.sync.reset();
    read.timeouts = 0;
    read.watchdogExpiries = 0;
}

// Runs on the read thread, which is also the one that hands packets on, so none can follow the end
// of the recording. The caller must hold neither device mutex, as both are taken here.
void SensorTessel::disconnect()
{
    stopUdpInput();
    printSensorFormatted(index, "Kavelo disconnected (%s)\n", serialPort.c_str());
    // The stream went with the tracker: its recording ends now, with its
    // files closed and its losses said, not at the next start.
    endLogSession();
    {
        std::scoped_lock lock(imuMutex, videoMutex);
        closeDevices();
    }
    state = connectingState;
}

// The caller holds videoMutex.
void SensorTessel::resetCamera()
{
    // It leaves the bus: nothing more is written to it, and it is let go.
    camera.reset();
    camera.release();
}

void SensorTessel::pingWhileStopped(ReadState& read)
{
    if (nowMs() - read.lastPingMs >= pingPeriodMs) {
        bool lost = false;
        {
            std::lock_guard<std::mutex> lock(imuMutex);
            // Taken again after the lock, so that a long wait for the mutex, for instance during a
            // pass-through, does not shorten the pause to the next ping.
            read.lastPingMs = nowMs();
            // Read again because the stream may have been started while this thread waited for the
            // mutex; a streaming IMU is not pinged.
            if (state == stoppedState) {
                if (imu.ping()) {
                    read.pingFailures = 0;
                } else if (++read.pingFailures >= maxPingFailures) {
                    read.pingFailures = 0;
                    lost = true;
                }
            }
        }
        // Acted on outside the block above, because disconnect takes imuMutex itself and the mutex
        // is not recursive.
        if (lost)
            disconnect();
    }
    platform::sleepMs(stoppedSleepMs);
}

// Takes one packet through reading, decoding, synchronising and hand-over to the base class.
// Samples before the first synchronisation are dropped. imuMutex covers only the read;
// handOverMutex covers the rest, so a stop waits for at most this packet.
void SensorTessel::readOnePacket(ReadState& read)
{
    ImuPacket packet;
    std::array<std::uint8_t, OmbrixDriver::packetBufferSize> raw;
    std::size_t length = 0;
    {
        std::unique_lock<std::mutex> lock(imuMutex);
        try {
            imu.readPacket(raw, length);
        } catch (const OmbrixDriver::BadStateException&) {
            // Unlocked by hand in each handler: disconnect locks imuMutex again, and the lock
            // object outlives the catch block.
            lock.unlock();
            disconnect();
            return;
        } catch (const OmbrixDriver::ReadTimeoutException&) {
            lock.unlock();
            // Counts timeouts since the last packet that decoded. Checksum failures neither add to
            // the count nor clear it.
            if (++read.timeouts >= maxTimeouts) {
                read.timeouts = 0;
                disconnect();
            }
            return;
        } catch (const OmbrixDriver::BadChecksumException&) {
            lock.unlock();
            printSensorMessage(index, "IMU packet checksum failure");
            return;
        }
    }
    if (decodeOmbrixPacket(raw.data(), length, packet) != OmbrixDecodeResult::ok) {
        printSensorMessage(index, "Bad IMU packet");
        return;
    }
    read.timeouts = 0;

    // A stop that came while the packet was awaited ends the stream before
    // it: its packet goes nowhere, and a watchdog does not see the stop's
    // cleared image time as a silent camera and start the stream again.
    std::unique_lock<std::mutex> handOver(handOverMutex);
    if (state.load() != streamingState)
        return;

    // Numbers the sample and tells whether it is part of a synchronised stream, whether samples
    // were lost and whether it carries the frame marker.
    const ImuStreamSync::Step step = read.sync.feed(packet.counter, packet.status, packet.hostTime);
    if (step.synchronisedNow)
        enabled = true;
    if (!step.synchronised)
        return;
    packet.tick = step.tick;
    if (step.gap != 0)
        printSensorFormatted(index, "IMU seqID gap (%lu)\n", static_cast<unsigned long>(step.gap));
    if (step.marker) {
        if (step.markerPeriodWrong)
            printSensorFormatted(index, "Incorrect IMU D-bit period (%d)\n", step.markerPeriod);
        // Posts the tick for the next camera frame. The flag bit makes a request differ from 0,
        // which means none, even at tick 0. A request that no frame took up is replaced by this
        // one.
        frameRequest = requestedBit | step.tick;
        if (!checkImageWatchdog(read, handOver))
            return;  // a sample of the stream that just ended
    } else if (step.markerWatchdog) {
        printSensorMessage(index, "D-bit watchdog expired");
    }

    onImuPacket(packet);
    // One diagnostic record per accepted sample, with the sample's tick, so the two can be matched
    // later.
    DiagnosticData diagnostic;
    diagnostic.tick = step.tick;
    diagnostic.deviceValue = deviceValue;
    diagnostic.exposure = exposure.load();
    diagnostic.frameValue = read.sync.frameValue();
    diagnostic.imuStatus = packet.status;
    diagnostic.state = static_cast<std::uint8_t>(state.load());
    diagnostic.deviceType = static_cast<std::uint8_t>(deviceType);
    pushDiagnostic(diagnostic);
}

// Called at each frame marker with the hand-over lock held. False tells the caller to drop its
// sample because the stream ended or is starting anew. A silence of a second or more restarts or
// reconnects; a shorter one beyond the frame interval is only reported.
bool SensorTessel::checkImageWatchdog(ReadState& read, std::unique_lock<std::mutex>& handOver)
{
    const std::uint64_t now = getTimeMicroseconds();
    const std::uint64_t last = lastImageTime.load();
    // The capture thread may store a newer time after now was read. The unsigned difference would
    // then be huge and look like a dead camera, so it counts as 0.
    const std::uint64_t silence = last > now ? 0 : now - last;
    if (silence >= cameraSilenceUs) {
        handOver.unlock();  // the stop below takes it
        // The count goes 1, 2, 3: the first two restart the stream, the third resets the camera
        // and disconnects.
        if (++read.restarts < restartsBeforeReset) {
            stopStreaming();
            platform::sleepMs(watchdogRestartPauseMs);
            resetStreamState(read);
            startStreaming();
        } else {
            {
                std::lock_guard<std::mutex> lock(videoMutex);
                resetCamera();
            }
            read.restarts = 0;
            disconnect();
        }
        return false;
    }
    if (silence > read.frameIntervalUs + watchdogSlackUs) {
        ++read.watchdogExpiries;
        printSensorFormatted(index, "Image watchdog expired after %lums (%lu total)\n",
                             static_cast<unsigned long>(silence / 1000),
                             static_cast<unsigned long>(read.watchdogExpiries));
    }
    // Asked again at the end because both can change while the checks run; without synchronisation
    // the sample is not handed on.
    return enabled.load() && state.load() == streamingState;
}

// ---------------------------------------------------------------------------
// The frame callback (capture thread)

void SensorTessel::frameCallback(void* self, const std::uint8_t* bytes, std::size_t count)
{
    static_cast<SensorTessel*>(self)->onFrame(bytes, count);
}

// Runs on the capture thread for each camera frame. It notes the arrival for the watchdog, reads
// the exposure out of the picture and passes the frame on only when the read thread has asked for
// one.
void SensorTessel::onFrame(const std::uint8_t* bytes, std::size_t count)
{
    if (state.load() != streamingState)
        return;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t format = 0;
    double line = 0.0;
    {
        std::lock_guard<std::mutex> lock(formatMutex);
        width = imageWidth;
        height = imageHeight;
        format = imageFormat;
        line = lineLength;
    }
    // The frame holds width x height bytes, and the exposure sits in its
    // second row: a shorter frame is not read at all.
    const std::size_t pixels = std::size_t{width} * height;
    // The second row starts at byte width, and the highest index read is width + 100, so width +
    // 101 bytes are needed at least. For 640 x 480 the pixel count of 307200 is the larger one.
    const std::size_t needed = std::max(pixels, std::size_t{width} + 101);
    if (pixels == 0 || count < needed) {
        printSensorMessage(index,
                           "Short camera frame dropped (" + std::to_string(count) + " of " + std::to_string(needed)
                               + " bytes)",
                           1);
        return;
    }

    // Noted for each full frame, whether or not it was requested, so the watchdog measures the
    // camera and not the synchronisation.
    lastImageTime = getTimeMicroseconds();
    const std::uint64_t hostTimeNs = platform::steadyNanoseconds();
    ++frameCount;

    if (ConfigStore::instance().get<bool>("Kavelo.autoExposure", index)) {
        // The exposure is given in image lines, high byte first, and the line length turns it into
        // microseconds: bytes 1 and 44 are 300 lines, which at 0.00003 s each make about 9000 us.
        const double lines = 256.0 * bytes[width + 98] + bytes[width + 100];
        exposure = static_cast<std::uint32_t>(lines * line * 1000000.0);
    }

    // Taking the request clears it in the same step, so one marker yields at most one image; a
    // second frame before the next marker is not passed on.
    const std::uint64_t request = enabled.load() ? frameRequest.exchange(0) : 0;
    if (request & requestedBit) {
        ImageData image;
        // Copied, so the image does not refer to the capture thread's buffer.
        image.pixels.assign(bytes, bytes + pixels);
        // The cast keeps the low 32 bits, which is the tick the read thread stored.
        image.tick = static_cast<std::uint32_t>(request);
        image.width = width;
        image.height = height;
        image.exposureUs = exposure.load();
        image.formatCode = static_cast<std::uint8_t>(format);
        image.hostTimeNs = hostTimeNs;
        onImage(image);
    }

    const double now = nowMs();
    // The count is published once more than a second has gone by and is not divided by the exact
    // time: 30 frames within 1010 ms show as 30.
    if (now - lastFpsTimeMs > 1000.0) {
        frameRate = frameCount;
        frameCount = 0;
        lastFpsTimeMs = now;
    }
}

// ---------------------------------------------------------------------------
// Streaming

bool SensorTessel::stopStreaming()
{
    std::lock_guard<std::mutex> serial(streamMutex);
    if (state.load() != streamingState)
        return true;
    {
        // Waits for a packet being handed on; the read thread hands on no
        // other of this stream.
        std::lock_guard<std::mutex> lock(handOverMutex);
        lastImageTime = 0;
        state = stoppedState;
        enabled = false;
    }
    platform::sleepMs(stopSettleMs);  // the read thread leaves its packet loop
    stopUdpInput();

    bool result = true;
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        if (!camera.stop()) {
            printSensorMessage(index, "Error stopping video - " + camera.lastError());
            result = false;
        } else if (!camera.setUartLatency(uartLatencyStopped)) {
            printSensorMessage(index, "Error setting UART latency - " + camera.lastError());
            result = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(imuMutex);
        if (!imu.stopStreaming()) {
            printSensorMessage(index, "Error stopping Ombrix - " + imu.lastError());
            result = false;
        }
    }
    // Nothing more comes to the recording: it ends with the stream.
    endLogSession();
    tracking().reset();
    printSensorMessage(index, "Streaming off");
    return result;
}

// Prepares tracking, GPS input and recording, then starts the camera before the IMU. Input or
// recording that fails to start is only reported. It also returns true without doing anything when
// the state is not stopped, so true does not prove that a stream runs.
bool SensorTessel::startStreaming()
{
    std::lock_guard<std::mutex> serial(streamMutex);
    if (state.load() != stoppedState)
        return true;
    tracking().reset();
    if (hasUdpInput() && gpsInput.load() && !startUdpInput())
        printSensorMessage(index, "Failed to start UDP input client");
    if (ConfigStore::instance().get<bool>("General.logData", index)) {
        const SensorCalibration current = calibrationCopy();
        if (!startLogSession(current.camera_sn, current.ombrix_sn))
            printSensorMessage(index, "Failed to start data logger");
    }

    bool ok = false;
    {
        std::scoped_lock lock(videoMutex, imuMutex);
        if (!camera.setUartLatency(uartLatencyStreaming))
            printSensorMessage(index, "Error setting UART latency - " + camera.lastError());
        else if (!camera.start())
            printSensorMessage(index, "Error starting video - " + camera.lastError());
        else if (!imu.startStreaming())
            printSensorMessage(index, "Error starting Ombrix - " + imu.lastError());
        else
            ok = true;
        if (!ok) {
            // Both are told to stop whichever step failed, since the camera may be running already
            // when the IMU refuses.
            camera.stop();
            imu.stopStreaming();
        }
    }
    if (!ok) {
        stopUdpInput();
        // No stream came of it: its recording ends here, outside the device
        // locks, as a stop's does.
        endLogSession();
        return false;
    }
    // These three go in this order. The read thread acts as soon as it sees the streaming state;
    // an image time still at 0 would look like a long silence to the watchdog, and a missing
    // restart flag would keep the old synchronisation.
    lastImageTime = getTimeMicroseconds();
    streamRestarted = true;
    state = streamingState;
    printSensorMessage(index, "Streaming on");
    return true;
}

// Resets the camera and leaves the reconnection to the read thread, which finds the connecting
// state on its next pass. The IMU port stays open until connectImu closes it there. streamMutex
// keeps a start or stop from running in between.
void SensorTessel::restartTracker()
{
    std::lock_guard<std::mutex> serial(streamMutex);
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        resetCamera();
    }
    {
        // As a stop does: once it has the hand-over, no packet of the stream
        // reaches the tracking or the recording.
        std::lock_guard<std::mutex> lock(handOverMutex);
        lastImageTime = 0;
        enabled = false;
        state = connectingState;
    }
    // The stream ended with the reset: so do its GPS input and its
    // recording, rather than staying open until a later start that a
    // reconnect never makes.
    stopUdpInput();
    endLogSession();
}

// ---------------------------------------------------------------------------
// Exposure

bool SensorTessel::setManualExposure(std::uint32_t exposureUs)
{
    auto& config = ConfigStore::instance();
    const auto minimum = config.get<std::uint32_t>("Kavelo.autoExposureMin", index);
    const auto maximum = config.get<std::uint32_t>("Kavelo.autoExposureMax", index);
    const std::uint32_t value = clampExposure(exposureUs, minimum, maximum);

    bool ok = true;
    if (state.load() == streamingState) {
        ok = camera.stop() && camera.setExposure(value);
        // The start comes first in the expression so that it runs even when setting the exposure
        // failed; the other way round, the camera would stay stopped.
        ok = camera.start() && ok;
    } else {
        ok = camera.setExposure(value);
    }
    if (!ok) {
        printSensorFormatted(index, "Failed to set manual exposure: %s\n", camera.lastError().c_str());
        return false;
    }
    exposure = value;
    return true;
}

// The caller holds videoMutex and has stopped a running stream beforehand.
bool SensorTessel::setAutoExposure(bool on)
{
    auto& config = ConfigStore::instance();
    config.set("Kavelo.autoExposure", on, index);
    const auto minimum = config.get<std::uint32_t>("Kavelo.autoExposureMin", index);
    const auto maximum = config.get<std::uint32_t>("Kavelo.autoExposureMax", index);
    const auto luminance = config.get<std::uint16_t>("Kavelo.autoExposureLum", index);

    bool ok = camera.setAutoExposure(on, minimum, maximum, luminance);
    if (ok && on) {
        config.set("Kavelo.autoExposureMin", static_cast<std::int32_t>(minimum), index);
        config.set("Kavelo.autoExposureMax", static_cast<std::int32_t>(maximum), index);
        config.set("Kavelo.autoExposureLum", luminance, index);
    } else if (ok) {
        // On switching off, the exposure last in use is kept, within the limits: 9000 with a
        // maximum of 5000 becomes 5000. The configured manual value serves only when none is known
        // yet.
        std::uint32_t value = exposure.load();
        if (value == 0)
            value = config.get<std::uint32_t>("Kavelo.manualExposure", index);
        ok = camera.setExposure(clampExposure(value, minimum, maximum));
    }
    if (!ok) {
        printSensorFormatted(index, "Failed to %s auto exposure: %s\n", on ? "enable" : "disable",
                             camera.lastError().c_str());
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Commands

bool SensorTessel::imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                                  std::size_t replyCapacity)
{
    if (state.load() != stoppedState || frameLength < 4)
        return false;
    // Byte 3 holds the request length n, the request starts at byte 4, and the wanted reply length
    // m follows it. With the two closing bytes that makes 4 + n + 1 + 2 = n + 7; a request of 2
    // bytes needs a frame of at least 9.
    const std::size_t n = frame[3];
    // The request, m and the frame's last two bytes must lie inside it.
    if (n + 7 > frameLength)
        return false;
    const std::size_t m = frame[4 + n];
    if (m > passThroughReplySize || m > replyCapacity)
        return false;
    std::uint8_t local[passThroughReplySize] = {};
    std::lock_guard<std::mutex> lock(imuMutex);
    if (!imu.transact(std::span<const std::uint8_t>(frame + 4, n), m, local, 3))
        return false;
    std::memcpy(reply, local, m);
    return true;
}

std::uint8_t SensorTessel::getConfig(std::uint32_t address)
{
    auto& config = ConfigStore::instance();
    switch (address) {
    case 2:
    case 3:
        return state.load() == connectingState ? 0 : 1;
    case 4:
        return config.get<bool>("ImgProc.undistort", index) ? 1 : 0;
    case 5:
        return config.get<bool>("Communication.imgTx", index) ? 1 : 0;
    case 7:
    case 8:
    case 9:
        // The exposure goes out one byte per address, lowest first: 70000 reads as 112, 17 and 1.
        // Each read takes the current value, so the three bytes may belong to different moments.
        return static_cast<std::uint8_t>(exposure.load() >> (8 * (address - 7)));
    case 13:
        return 2;
    case 14:
        return 6;
    case 15:
        return 5;
    case 17:
        return config.get<std::uint8_t>("VINS.outImgType", index);
    case 18:
        return static_cast<std::uint8_t>(deviceType);
    case 19:
        return config.get<std::uint8_t>("General.trkMode", index);
    case 20:
        return config.get<bool>("Kavelo.autoExposure", index) ? 1 : 0;
    case 21:
        return config.get<bool>("Kavelo.illuminator", index) ? 1 : 0;
    default:
        printSensorFormatted(index, "[TCP] Ignored config address %lu for read\n", static_cast<unsigned long>(address));
        return 0;
    }
}

// Runs one command at a time and refuses all of them while the tracker is being connected. The
// mutex is recursive because address 16 calls this method again. Cases that stop or start the
// stream do so before taking videoMutex or after releasing it.
bool SensorTessel::setConfig(std::uint32_t address, std::uint8_t value)
{
    std::lock_guard<std::recursive_mutex> command(commandMutex);
    if (state.load() == connectingState)
        return false;
    auto& config = ConfigStore::instance();
    switch (address) {
    case 0:
        return value == 0 ? stopStreaming() : startStreaming();
    case 1:
        if (value == 1) {
            printSensorMessage(index, "[TCP] Restarting Kavelo...");
            restartTracker();
            return true;
        }
        if (value == 2) {
            // Reloads the calibration with the stream stopped. The stream is started afterwards
            // even when the reload failed, and the result speaks only of the reload.
            stopStreaming();
            bool result = false;
            if (fetchCalibration()) {
                setTrackingMode(config.get<std::uint32_t>("General.trkMode", index), calibrationCopy());
                result = true;
            }
            startStreaming();
            return result;
        }
        return false;
    case 4:
        if (value > 1)
            return false;
        config.set("ImgProc.undistort", value, index);
        printSensorFormatted(index, "[TCP] Undistortion %s\n", onOff(value != 0));
        return true;
    case 5:
        if (value > 1)
            return false;
        config.set("Communication.imgTx", value != 0, index);
        printSensorFormatted(index, "[TCP] Image transfer %s\n", onOff(value != 0));
        return true;
    case 7:
    case 8:
    case 9: {
        const unsigned shift = 8 * (address - 7);
        std::uint32_t staged = pendingExposure.load();
        // Replaces one byte and keeps the others: 0x011170 with 0x22 written to address 8 becomes
        // 0x012270. Nothing reaches the camera until address 10 is written, so the three bytes
        // take effect together.
        staged = (staged & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(value) << shift);
        pendingExposure = staged & 0x00FFFFFFu;
        return true;
    }
    case 10: {
        if (value != 1)
            return false;
        std::lock_guard<std::mutex> lock(videoMutex);
        const std::uint32_t staged = pendingExposure.load();
        if (!setManualExposure(staged))
            return false;
        printSensorFormatted(index, "[TCP] Exposure set to %lu\n", static_cast<unsigned long>(staged));
        return true;
    }
    case 16:
        if (value != 1)
            return false;
        // Stop and start by way of the command itself, with a pause between them; the result is
        // true whatever the two calls return.
        setConfig(0, 0);
        platform::sleepMs(streamRestartPauseMs);
        setConfig(0, 1);
        return true;
    case 17:
        if (value > 1)
            return false;
        config.set("VINS.outImgType", value, index);
        printSensorFormatted(index, "[TCP] Output image type set to %s\n", value == 0 ? "RAW" : "DIAG");
        return true;
    case 19: {
        if (value > 5)
            return false;
        // The mode is changed only between the stop and the start, so no packet of the running
        // stream meets a half-changed tracking set-up. The stream is started even if it was not
        // running before.
        const bool stopped = stopStreaming();
        setTrackingMode(value, calibrationCopy());
        const bool started = startStreaming();
        printSensorMessage(index, std::string("[TCP] Tracking mode set to ") + commandModeName(value));
        return stopped && started;
    }
    case 20: {
        const bool on = value != 0;
        // Asking for the mode already set changes nothing and answers false, before a running
        // stream is disturbed.
        if (on == config.get<bool>("Kavelo.autoExposure", index))
            return false;
        const bool wasStreaming = state.load() == streamingState;
        if (wasStreaming) {
            stopStreaming();
            platform::sleepMs(autoExposureSwitchPauseMs);
        }
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            ok = setAutoExposure(on);
            if (ok)
                printSensorFormatted(index, "[TCP] Auto exposure %s\n", onOff(on));
        }
        if (wasStreaming)
            startStreaming();
        return ok;
    }
    case 21: {
        bool ok = false;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(videoMutex);
            ok = camera.setIlluminator(value != 0);
            if (!ok)
                error = camera.lastError();
        }
        // An operator reads the line as the light's state: only a write the
        // camera took may say it.
        if (ok)
            printSensorFormatted(index, "[TCP] IR Illuminator %s\n", onOff(value != 0));
        else
            printSensorMessage(index, "[TCP] Failed to set illuminator - " + error);
        return ok;
    }
    default:
        printSensorFormatted(index, "[TCP] Ignored config address %lu for write\n",
                             static_cast<unsigned long>(address));
        return false;
    }
}

// Reads the header to learn the length, then reads header and content together from the start of
// the area and copies only the content. The size is set to 0 before the device is asked and to the
// length only at the end.
bool SensorTessel::readFile(const std::string& fileName, std::uint8_t* buffer, std::uint32_t capacity,
                            std::uint32_t& size)
{
    if (!readyForTransfer("File transfer"))
        return false;
    if (fileName != calibrationFileName) {
        printSensorMessage(index, "Invalid filename");
        return false;
    }
    size = 0;
    std::lock_guard<std::mutex> lock(videoMutex);
    std::uint8_t header[nvramHeaderSize] = {};
    if (!camera.readMemory(header, nvramHeaderSize, MemoryArea::nvram)) {
        printSensorMessage(index, "Failed to read file header - " + camera.lastError());
        return false;
    }
    std::uint32_t length = 0;
    if (!parseNvramHeader(header, length)) {
        printSensorMessage(index, "File not found on tracker");
        return false;
    }
    // Checked before the large read: the length comes from the device and must not exceed the
    // caller's buffer.
    if (length > capacity) {
        printSensorMessage(index, "Insufficient file buffer size");
        return false;
    }
    std::vector<std::uint8_t> file(nvramHeaderSize + length);
    if (!camera.readMemory(file.data(), file.size(), MemoryArea::nvram)) {
        printSensorMessage(index, "NVRAM read error - " + camera.lastError());
        return false;
    }
    std::memcpy(buffer, file.data() + nvramHeaderSize, length);
    size = length;
    return true;
}

bool SensorTessel::writeFile(const std::string& fileName, const std::uint8_t* data, std::uint32_t size)
{
    if (!readyForTransfer("File transfer"))
        return false;
    if (fileName != calibrationFileName) {
        printSensorMessage(index, "Invalid filename");
        return false;
    }
    std::lock_guard<std::mutex> lock(videoMutex);
    // The length field has 16 bits, and the file must fit the area.
    if (size > nvramMaxFileSize || size + nvramHeaderSize > nvramSize) {
        printSensorMessage(index, "NVRAM write failed - file too large");
        return false;
    }
    const std::vector<std::uint8_t> file = buildNvramFile(std::span<const std::uint8_t>(data, size));
    if (!camera.writeMemory(file.data(), file.size(), MemoryArea::nvram)) {
        printSensorMessage(index, "NVRAM write failed - " + camera.lastError());
        return false;
    }
    return true;
}

// Checks the image, writes it, reads it back and compares. True means that the bytes read back
// match, not that the tracker has started with them. Nothing is written unless the checks before
// it pass.
bool SensorTessel::upgradeFirmware(const std::uint8_t* image, std::uint32_t size)
{
    if (image == nullptr) {
        printSensorMessage(index, "Invalid buffer pointer");
        return false;
    }
    if (!readyForTransfer("Firmware upgrade"))
        return false;
    // A broken image is never programmed: the tracker would not start again.
    std::string reason;
    if (!checkFirmwareImageBytes(std::span<const std::uint8_t>(image, size), reason)) {
        printSensorMessage(index, reason);
        return false;
    }

    bool result = false;
    {
        std::lock_guard<std::mutex> lock(videoMutex);
        printMessage("Firmware upgrade in progress...");
        if (!camera.writeMemory(image, size, MemoryArea::firmware)) {
            printSensorMessage(index, "NVRAM write error - " + camera.lastError());
        } else {
            printMessage("Verifying firmware upgrade...");
            std::vector<std::uint8_t> readBack(size);
            if (!camera.readMemory(readBack.data(), size, MemoryArea::firmware))
                printSensorMessage(index, "NVRAM read error - " + camera.lastError());
            else if (std::memcmp(readBack.data(), image, size) != 0)
                printSensorMessage(index, "Verification failure - data corrupted");
            else
                result = true;
        }
        // The tracker restarts with what it holds now; the read thread
        // connects to it again.
        resetCamera();
    }
    // Set after the mutex is free, as the read thread needs it in connect. This happens after a
    // failed write or comparison too, since the camera has been reset in each case.
    state = connectingState;
    return result;
}
