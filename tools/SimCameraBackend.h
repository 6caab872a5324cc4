#pragma once
// A stand-in for the Kavelo camera: a simulated USB camera with the vendor
// extension unit (device information, commands, memory transfer through the
// 32-byte data window, image format, control block, manual exposure), its
// NVRAM and firmware areas, and frames on demand or free-running. Tests
// install makeBackend in the process-wide camera factory; every backend it
// makes is one open of this same camera, so the camera's state (memory,
// controls, format, being on the bus) outlives open, close and reset as a
// device's does.
//
// Any thread may call the operations of this class (a simulated IMU calls
// triggerFrame from its own thread); frames reach the sink on a delivery
// thread of the streaming backend.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/VideoBackend.h"

namespace kxtools {

// One extension-unit request as the camera saw it.
struct SimExtensionCall {
    bool set = false;
    std::uint8_t control = 0;
    std::vector<std::uint8_t> data;  // bytes written, or returned by a get
    bool succeeded = false;
};

// A setting a backend wrote to the camera, or tried to: frame interval,
// exposure mode and extension-unit sets (reads, opens and stream starts and
// stops write none).
struct SimControlWrite {
    enum class Kind { frameInterval, autoExposureMode, extension };
    std::uint64_t session = 0;  // the writing backend's number
    Kind kind = Kind::extension;
    std::uint8_t control = 0;       // extension: the control
    std::uint32_t value = 0;        // frameInterval: µs; autoExposureMode: 1 on
    std::vector<std::uint8_t> data; // extension: the bytes
    bool succeeded = false;
};

class SimCameraBackend {
public:
    // A device path as the V4L2 listing would give it: the camera's video
    // interface below USB device "9-9".
    static constexpr const char* defaultPath = "/sys/devices/pci0000:00/0000:00:14.0/usb9/9-9/9-9:1.0";
    static constexpr std::size_t nvramSize = 8 * 1024;
    static constexpr std::size_t firmwareSize = 256 * 1024;
    // A triggered frame is delivered this long after its trigger, as a
    // camera delivers one after its exposure and transfer.
    static constexpr std::chrono::milliseconds triggerDelay{10};

    // paths: what the listing shows; all of them lead to this camera.
    explicit SimCameraBackend(std::vector<std::string> paths = {defaultPath});
    ~SimCameraBackend();
    SimCameraBackend(const SimCameraBackend&) = delete;
    SimCameraBackend& operator=(const SimCameraBackend&) = delete;

    // How a backend holds the camera. A program's backend (one served to
    // another process) takes it for sole use, as a program locks a video
    // node: from its open until its close or the camera's reset, the open of
    // any other such backend is refused as busy. A test's own backends reach
    // the camera beside whoever holds it, as the test's hands on the device.
    enum class Access { beside, sole };

    // A new, closed backend on this camera (for setVideoBackendFactory).
    // Backends are numbered in the order made, from 1.
    std::unique_ptr<platform::VideoBackend> makeBackend(Access access = Access::beside);

    // Frames. While a backend streams, triggerFrame delivers one frame
    // triggerDelay later with tick in row 0, bytes 0-3 (little-endian), and
    // the exposure in image lines in row 1 at raw columns 98 (high byte) and
    // 100 (low byte); a trigger while nothing streams is lost. Free-running,
    // a frame follows every frame interval, its sequence number in place of
    // the tick.
    void triggerFrame(std::uint32_t tick);
    // Pictures for triggered frames in place of the blank ones: called on the
    // delivery thread, outside the camera's lock, with the trigger's tick and
    // the image as its consumer reads it (rowBytes x rows, one byte per pixel
    // in the raw formats), which it fills; it returns the exposure (us) the
    // picture was taken with, which the frame reports in row 1, or nothing
    // to deliver no frame for that trigger. Such frames carry no tick.
    using FrameSource = std::function<std::optional<std::uint32_t>(std::uint32_t tick, std::uint8_t* image,
                                                                   std::size_t rowBytes, std::size_t rows)>;
    void setFrameSource(FrameSource source);
    void setFreeRunning(bool on);
    // How long after its trigger a frame comes (default triggerDelay).
    void setTriggerDelay(std::chrono::milliseconds delay);

    // Memory areas. storeNvramFile writes the NVRAM file form: CD AB, the
    // 16-bit length, the bytes (cut to the area).
    void storeNvramFile(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> nvram() const;
    std::vector<std::uint8_t> firmware() const;

    // The 32-byte controls 1 (device information; byte 11, the status, is
    // the camera's own), 6 (image format) and 7 (control block).
    std::array<std::uint8_t, 32> control(std::uint8_t number) const;
    void setControl(std::uint8_t number, const std::array<std::uint8_t, 32>& bytes);
    std::uint32_t manualExposureUs() const;
    bool autoExposureOn() const;
    std::uint32_t frameIntervalUs() const;

    std::vector<SimExtensionCall> extensionLog() const;
    void clearExtensionLog();
    // Every control write so far, in the order received.
    std::vector<SimControlWrite> controlWrites() const;

    // The number of the backend that holds the camera for sole use, 0 when
    // none does.
    std::uint64_t holder() const;
    // Opens refused because another backend held the camera.
    std::uint64_t refusedOpens() const;

    // State seen from outside.
    bool streaming() const;
    bool onBus() const;
    std::string openedPath() const;  // of the last successful open
    // Frames handed to a sink so far.
    std::uint64_t framesDelivered() const;
    // Triggers lost because nothing streamed.
    std::uint64_t triggersLost() const;
    // A backend's stop is waiting for its delivery thread, which is inside
    // the sink, to end.
    bool stopWaitingForDelivery() const;
    // Steady-clock times (ns since its epoch) of the frame now being
    // delivered: when it was due, and when the delivery thread, awake, handed
    // it to the sink.
    std::uint64_t currentFrameDueNs() const;
    std::uint64_t currentFrameHandoverNs() const;
    // While on, notes how long each hand-over to the sink took (ns, from
    // the call to its return); take hands them over.
    void setSinkTiming(bool on);
    std::vector<std::uint64_t> takeSinkTimes();
    // Start of the buffer the frame is delivered in, for checks that a frame
    // reaches its consumer uncopied.
    const std::uint8_t* currentFrameBuffer() const;

    // Knobs.
    // After this many data-window blocks since the last transfer start the
    // status byte reports a failure; none when empty.
    void setStatusFaultAfterBlock(std::optional<unsigned> block);
    void setFailDeviceInfoGet(bool fail);
    // A memory read returns the byte at this offset of area 0 (NVRAM) or 1
    // (firmware) inverted; the area itself keeps it.
    void setReadBackFlip(std::optional<std::pair<unsigned, std::size_t>> areaAndOffset);
    // Started but no frame is delivered (triggers and free-run frames are
    // lost), as a camera whose stream hangs.
    void setStall(bool on);
    // Frames come this many bytes short of the stream's size.
    void setShortFrames(std::size_t missingBytes);
    // The control write of this index in controlWrites fails, as a setting
    // the driver does not take; none when empty.
    void setRefusedWrite(std::optional<std::size_t> index);
    void setFailExposureRange(bool fail);
    void setFailGainRange(bool fail);
    // How long the camera stays off the bus after a reset.
    void setResetAbsence(std::chrono::milliseconds absence);

private:
    struct Camera;
    class Session;

    std::shared_ptr<Camera> camera;
};

} // namespace kxtools
