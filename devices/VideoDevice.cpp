/*
 * Drives the tracker's camera through a VideoGraph: streaming, and 32-byte control blocks for
 * device information, image format, exposure and memory transfers. open creates the graph, and the
 * other operations need it until close or release drops it. Failures return false, and those
 * reported by the graph have their text copied into lastErrorText. Nothing here locks, so the
 * caller must keep operations from overlapping.
 */
#include "devices/VideoDevice.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "devices/VideoGraph.h"

namespace {

// Extension-unit controls and their sizes.
constexpr std::uint8_t deviceInfoControl = 1;
constexpr std::uint8_t dataWindowControl = 5;
constexpr std::uint8_t imageFormatControl = 6;
constexpr std::uint8_t controlBlockControl = 7;
constexpr std::uint8_t manualExposureControl = 10;
constexpr std::uint16_t blockSize = 32;

// Commands of control 2.
constexpr std::uint8_t resetCommand = 2;
constexpr std::uint8_t selectNvramCommand = 3;
constexpr std::uint8_t selectFirmwareCommand = 4;
constexpr std::uint8_t startTransferCommand = 6;

constexpr std::size_t statusByte = 11;

using Block = std::array<std::uint8_t, blockSize>;

std::uint16_t read16(const Block& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

void write16(Block& b, std::size_t at, std::uint16_t value)
{
    b[at] = static_cast<std::uint8_t>(value & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The camera keeps exposure limits in 16 bits of 100 µs; larger limits are
// held at the largest it can store instead of wrapping to a short one.
std::uint16_t hundredsOfUs(std::uint32_t us)
{
    // Example: 12345 µs becomes 123, the remainder being dropped; 10000000 µs would be 100000 and
    // is held at 65535.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(us / 100, 0xFFFF));
}

} // namespace

VideoDevice::VideoDevice() = default;

VideoDevice::~VideoDevice()
{
    close();
}

bool VideoDevice::requireOpen()
{
    if (!opened) {
        lastErrorText = "Not initialized";
        return false;
    }
    return true;
}

bool VideoDevice::failWithGraphError()
{
    // Needs a live graph, so callers check opened first.
    lastErrorText = graph->lastError();
    return false;
}

bool VideoDevice::open(const std::string& key, FrameCallback callback, void* userData)
{
    if (opened)
        return false;
    // Kept apart until init succeeds: a failed open leaves graph and opened untouched, and the
    // candidate is destroyed on return.
    auto candidate = std::make_unique<VideoGraph>();
    heldElsewhere = false;
    openFaulted = false;
    if (!candidate->init(key)) {
        lastErrorText = candidate->lastError();
        heldElsewhere = candidate->busy();
        openFaulted = candidate->faulted();
        return false;
    }
    graph = std::move(candidate);
    opened = true;
    // Set before any start, so the first frame already finds its receiver. userData must stay
    // valid as long as frames can arrive.
    graph->callbackHandler().setCallback(callback, userData);
    return true;
}

void VideoDevice::close()
{
    if (!opened)
        return;
    // Both steps need the graph, so they come before release. Their results are ignored so that a
    // camera that no longer answers is still let go.
    stop();
    setIlluminator(false);
    release();
}

void VideoDevice::release()
{
    if (!opened)
        return;
    // The graph stops the stream as it goes.
    graph.reset();
    lastErrorText.clear();
    opened = false;
}

bool VideoDevice::start()
{
    if (!requireOpen())
        return false;
    return graph->start() || failWithGraphError();
}

bool VideoDevice::stop()
{
    if (!requireOpen())
        return false;
    return graph->stop() || failWithGraphError();
}

bool VideoDevice::getDeviceInfo(VideoDeviceInfo& info)
{
    if (!requireOpen())
        return false;
    Block b{};
    if (!graph->getControl(deviceInfoControl, b.data(), blockSize))
        return failWithGraphError();
    info.firmwareMajor = b[0];
    info.firmwareMinor = b[1];
    info.usbVersion = b[2];
    info.imagerCode = b[3];
    // A 24-bit value, low byte first: 34 12 01 gives 0x011234.
    info.imuSerial = static_cast<std::uint32_t>(b[4] | (b[5] << 8) | (b[6] << 16));
    info.serialSuffix = read16(b, 7);
    info.nvramSize = read16(b, 12);
    // The camera counts in 0.1 µs; 300 becomes 0.00003 s.
    info.lineLength = read16(b, 14) * 1e-7;
    return true;
}

bool VideoDevice::reset()
{
    if (!opened)
        return false;
    return graph->sendCommand(resetCommand) || failWithGraphError();
}

bool VideoDevice::checkStatus()
{
    if (!requireOpen())
        return false;
    Block b{};
    if (!graph->getControl(deviceInfoControl, b.data(), blockSize))
        return failWithGraphError();
    // The status comes in the device information block, so each check costs one more control read;
    // any value but 0 means failure.
    if (b[statusByte] != 0) {
        lastErrorText = "Operation failed";
        return false;
    }
    return true;
}

bool VideoDevice::transfer(std::uint8_t* readBuffer, const std::uint8_t* writeData, std::size_t count,
                           MemoryArea area)
{
    // readBuffer decides the direction: null means write. Null for both passes only with a count
    // of 0, which still selects the area and starts a transfer but moves no block.
    if (!opened || (count > 0 && readBuffer == nullptr && writeData == nullptr))
        return false;
    const std::uint8_t select = area == MemoryArea::nvram ? selectNvramCommand : selectFirmwareCommand;
    // The area must be selected before the transfer starts. The blocks carry no offset, so only
    // their order places the bytes.
    if (!graph->sendCommand(select) || !graph->sendCommand(startTransferCommand))
        return failWithGraphError();
    for (std::size_t offset = 0; offset < count; offset += blockSize) {
        // Example: 70 bytes go as 32, 32 and 6. The control always moves a full block, so a last
        // write is filled up with zeros and a last read copies only its 6 bytes.
        const std::size_t n = std::min<std::size_t>(blockSize, count - offset);
        Block b{};
        if (readBuffer == nullptr) {
            std::memcpy(b.data(), writeData + offset, n);
            if (!graph->setControl(dataWindowControl, b.data(), blockSize))
                return failWithGraphError();
            if (!checkStatus())
                return false;
        } else {
            if (!graph->getControl(dataWindowControl, b.data(), blockSize))
                return failWithGraphError();
            // Checked before the copy, so a block the camera reports as failed never reaches the
            // caller. Blocks copied earlier stay in the buffer.
            if (!checkStatus())
                return false;
            std::memcpy(readBuffer + offset, b.data(), n);
        }
    }
    return true;
}

bool VideoDevice::readMemory(std::uint8_t* buffer, std::size_t count, MemoryArea area)
{
    return transfer(buffer, nullptr, count, area);
}

bool VideoDevice::writeMemory(const std::uint8_t* data, std::size_t count, MemoryArea area)
{
    return transfer(nullptr, data, count, area);
}

bool VideoDevice::getFormatIndex(std::uint8_t& index, std::uint8_t& secondByte)
{
    if (!requireOpen())
        return false;
    Block b{};
    if (!graph->getControl(imageFormatControl, b.data(), blockSize))
        return failWithGraphError();
    index = b[0];
    secondByte = b[2];
    return true;
}

bool VideoDevice::setFormatIndex(std::uint8_t index, std::uint8_t secondByte)
{
    if (!requireOpen())
        return false;
    // Sent without reading the current block first, so the bytes other than 0 and 2 go out as
    // zero.
    Block b{};
    b[0] = index;
    b[2] = secondByte;
    return graph->setControl(imageFormatControl, b.data(), blockSize) || failWithGraphError();
}

bool VideoDevice::getImageFormat(std::uint32_t& type, std::uint32_t& height, std::uint32_t& width)
{
    // Cleared first and filled only after both queries succeed, so a failure leaves zeros and
    // never half a format.
    type = 0;
    height = 0;
    width = 0;
    if (!requireOpen())
        return false;
    Block b{};
    if (!graph->getControl(imageFormatControl, b.data(), blockSize))
        return failWithGraphError();
    // Index 0 gives type 2 and the stream's own width; any other index gives type 1, where a
    // stream width of 640 is reported as 1280.
    const std::uint32_t formatType = b[0] != 0 ? 1 : 2;
    std::uint16_t streamHeight = 0;
    std::uint16_t streamWidth = 0;
    if (!graph->getFrameSize(streamHeight, streamWidth))
        return failWithGraphError();
    type = formatType;
    height = streamHeight;
    // A raw format carries two 8-bit pixels in each YUY2 sample.
    width = formatType == 1 ? streamWidth * 2u : streamWidth;
    return true;
}

template <typename Edit>
bool VideoDevice::editControlBlock(Edit edit)
{
    // Exposure limits, UART latency and illuminator share this block, so it is read, changed and
    // written back whole. Writing a fresh block would reset the neighbours' settings, and two
    // overlapping edits could undo each other.
    Block b{};
    if (!graph->getControl(controlBlockControl, b.data(), blockSize))
        return failWithGraphError();
    edit(b);
    return graph->setControl(controlBlockControl, b.data(), blockSize) || failWithGraphError();
}

bool VideoDevice::setAutoExposure(bool on, std::uint32_t minimumUs, std::uint32_t maximumUs,
                                  std::uint16_t luminance)
{
    if (!requireOpen())
        return false;
    // Bytes 5 and 8, latency and illuminator, lie between and after these fields and keep their
    // values.
    const bool written = editControlBlock([&](Block& b) {
        write16(b, 1, hundredsOfUs(minimumUs));
        write16(b, 3, hundredsOfUs(maximumUs));
        write16(b, 6, luminance);
    });
    if (!written)
        return false;
    // Switched last, so automatic exposure starts with the new limits in place. They are written
    // even when on is false.
    return graph->setAutoExposureMode(on) || failWithGraphError();
}

bool VideoDevice::setExposure(std::uint32_t exposureUs)
{
    if (!requireOpen())
        return false;
    // Whole microseconds in 32 bits, unlike the limits in steps of 100: 1000 µs is sent as E8 03
    // 00 00.
    std::uint8_t value[4] = {
        static_cast<std::uint8_t>(exposureUs & 0xFF), static_cast<std::uint8_t>((exposureUs >> 8) & 0xFF),
        static_cast<std::uint8_t>((exposureUs >> 16) & 0xFF), static_cast<std::uint8_t>(exposureUs >> 24)};
    return graph->setControl(manualExposureControl, value, sizeof value) || failWithGraphError();
}

bool VideoDevice::setUartLatency(std::uint32_t value)
{
    if (!requireOpen())
        return false;
    // Only the low byte is kept: 256 would be stored as 0.
    return editControlBlock([&](Block& b) { b[5] = static_cast<std::uint8_t>(value & 0xFF); });
}

bool VideoDevice::setIlluminator(bool on)
{
    if (!requireOpen())
        return false;
    // Also called by close, while the graph still exists.
    return editControlBlock([&](Block& b) { b[8] = on ? 1 : 0; });
}

bool VideoDevice::setFrameInterval(std::uint32_t intervalUs)
{
    if (!requireOpen())
        return false;
    return graph->setFrameInterval(intervalUs) || failWithGraphError();
}
