#pragma once
// The camera backend on the kernel's video interface (V4L2) and the UVC
// driver's extension-unit query. Capture devices are the capture-and-stream
// nodes of <sysfs root>/class/video4linux, named by the resolved path of
// their `device` link; an open takes the node with an exclusive lock, which
// its close releases. Frames come from four memory-mapped buffers on a
// capture thread of the backend's own, which delivers each filled buffer to
// the sink in place and queues it again.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UvcDescriptors.h"
#include "platform/VideoBackend.h"

namespace platform {

// The Kavelo camera's vendor extension unit, GUID bytes in USB order.
extern const UsbGuid cameraExtensionUnitGuid;

// One entry of <sysfs root>/class/video4linux.
struct VideoNode {
    std::string name;        // "video0"
    std::string nodePath;    // device file, "/dev/" + DEVNAME
    std::string devicePath;  // resolved `device` link
};

// Entries with a device link, in natural order of their names.
std::vector<VideoNode> listVideoNodes();

// True when the node is a video capture device with streaming I/O; UVC
// cameras also offer a metadata node, which is not.
bool isCaptureNode(const std::string& nodePath);
// As above; fault: the node and the system's text when it could not be
// opened for another reason than being gone or busy (left as it was else).
bool isCaptureNode(const std::string& nodePath, std::string& fault);

// The extension unit with guid of the USB device a node's device path lies
// on, from that device's raw descriptors; none when it has no such unit.
std::optional<std::uint8_t> extensionUnitOfDevice(const std::string& devicePath, const UsbGuid& guid);

class V4l2Backend final : public VideoBackend {
public:
    // guid: the extension unit the control requests go to.
    explicit V4l2Backend(const UsbGuid& guid = cameraExtensionUnitGuid);
    ~V4l2Backend() override;
    V4l2Backend(const V4l2Backend&) = delete;
    V4l2Backend& operator=(const V4l2Backend&) = delete;

    std::vector<CaptureDeviceEntry> listDevices() override;
    OpenResult open(const std::string& path) override;
    std::string openFault() const override { return faultText; }
    void close() override;
    bool exposureRange(ControlRange& range) override;
    bool gainRange(ControlRange& range) override;
    bool frameSize(std::uint16_t& height, std::uint16_t& width) override;
    IntervalResult setFrameInterval(std::uint32_t intervalUs) override;
    bool setAutoExposureMode(bool on) override;
    bool getExtension(std::uint8_t control, std::uint8_t* data, std::uint16_t size) override;
    bool setExtension(std::uint8_t control, const std::uint8_t* data, std::uint16_t size) override;
    StartResult start(FrameSink& sink) override;
    bool stop() override;

private:
    struct Buffer {
        void* start = nullptr;
        std::size_t length = 0;
    };

    // ioctl on the node, resumed after EINTR; a device that has left the bus
    // marks the backend gone.
    bool control(unsigned long request, void* argument);
    bool usable() const;
    bool queryRange(std::uint32_t id, ControlRange& range);
    bool extensionQuery(std::uint8_t control, std::uint8_t query, std::uint8_t* data, std::uint16_t size);
    void releaseBuffers();
    void captureLoop(FrameSink& sink);

    UsbGuid unitGuid;
    int fd = -1;
    std::optional<std::uint8_t> unitId;  // the extension unit, when the camera has it
    std::vector<Buffer> buffers;
    bool streaming = false;
    int stopEvent = -1;        // eventfd that ends the capture thread
    std::thread captureThread;
    std::atomic<bool> gone{false};  // the camera left the bus; calls fail until close
    std::string faultText;          // see openFault
};

} // namespace platform
