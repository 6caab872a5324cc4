#pragma once
// The seam between the camera classes of devices/ and whatever delivers
// frames and answers the camera's controls: the V4L2 driver on a real
// machine, a stand-in in tests. One backend object serves one open camera at
// a time; the owner calls every operation but the frame sink from one thread
// at a time (its own lock), frames arrive on the backend's capture thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A capture device as a listing finds it. path identifies the device
// uniquely and contains the USB device's kernel name ("1-2.3") as one of
// its '/'-separated components.
struct CaptureDeviceEntry {
    std::string path;
};

struct ControlRange {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t step = 0;
    std::int32_t defaultValue = 0;
};

// Receives each filled frame on the capture thread. bytes stay valid only
// until onFrame returns; count is the number of bytes the device filled.
class FrameSink {
public:
    virtual void onFrame(const std::uint8_t* bytes, std::size_t count) = 0;

protected:
    ~FrameSink() = default;
};

// Values fixed: the camera socket's open reply carries them.
enum class OpenResult : std::uint8_t {
    failed = 0,
    opened = 1,
    busy = 2,  // another program holds the camera; nothing was changed on it
};

enum class StartResult {
    started,
    buffersFailed,  // the frame buffers could not be set up
    streamFailed,   // the stream or the capture thread did not start
};

enum class IntervalResult {
    set,
    getFailed,  // the current stream parameters could not be read
    setFailed,  // the device refused the new interval
};

class VideoBackend {
public:
    virtual ~VideoBackend() = default;

    // Capture devices present now, in a stable order.
    virtual std::vector<CaptureDeviceEntry> listDevices() = 0;

    // Opens the device of a listed path for this backend's sole use, then
    // sets the camera's own YUYV size. A camera that another program holds is
    // left as it is.
    virtual OpenResult open(const std::string& path) = 0;
    // Why the last listing or open could not reach a camera that may well be
    // there (too many open files, no permission), with the system's text;
    // empty when it was absent, busy or opened.
    virtual std::string openFault() const { return {}; }
    // Stops the stream when running and releases the device; safe when
    // closed and after the device has left the bus.
    virtual void close() = 0;

    virtual bool exposureRange(ControlRange& range) = 0;
    virtual bool gainRange(ControlRange& range) = 0;

    // Size of the stream in YUYV samples.
    virtual bool frameSize(std::uint16_t& height, std::uint16_t& width) = 0;
    virtual IntervalResult setFrameInterval(std::uint32_t intervalUs) = 0;
    virtual bool setAutoExposureMode(bool on) = 0;

    // A control of the camera's vendor extension unit; size is the
    // control's full size. False when the camera has no such unit.
    virtual bool getExtension(std::uint8_t control, std::uint8_t* data, std::uint16_t size) = 0;
    virtual bool setExtension(std::uint8_t control, const std::uint8_t* data, std::uint16_t size) = 0;

    // Starts delivering frames to sink until stop; sink must outlive that.
    virtual StartResult start(FrameSink& sink) = 0;
    // Ends delivery: when it returns, no call of the sink is running and
    // none follows. True also when the stream was not running.
    virtual bool stop() = 0;
};

} // namespace platform
