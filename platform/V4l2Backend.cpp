/*
 * Finds cameras among the video4linux nodes and captures frames from one through V4L2 ioctls and
 * memory-mapped buffers. open() takes the node for sole use, sets YUYV and looks up the extension
 * unit; start() then maps and queues the buffers and runs captureLoop on its own thread, which
 * hands frames to the sink until stop() wakes and joins it. Settings and stream requests go
 * through control(), which notes in gone that the device has left the bus and refuses further
 * requests until close() clears it.
 */
#include "platform/V4l2Backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/SoleUse.h"
#include "platform/SystemError.h"
#include "platform/Sysfs.h"

namespace platform {

const UsbGuid cameraExtensionUnitGuid = {0xBA, 0x4D, 0xEA, 0xFC, 0x53, 0xE4, 0xFE, 0x4A,
                                         0xA7, 0xFA, 0x08, 0x14, 0x8C, 0x16, 0x88, 0x10};

namespace {

// Only a request: the driver may grant another number, and start() goes by the count it returns.
constexpr unsigned bufferCount = 4;

int ioctlRetrying(int fd, unsigned long request, void* argument)
{
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

bool leftTheBus(int error)
{
    return error == ENODEV || error == EIO;
}

bool hasCaptureAndStreaming(int fd)
{
    v4l2_capability cap{};
    if (ioctlRetrying(fd, VIDIOC_QUERYCAP, &cap) < 0)
        return false;
    // capabilities covers the whole physical device, device_caps the node just opened. A camera's
    // metadata node can show video capture in the first without offering it itself, so device_caps
    // is preferred where the driver fills it.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// "video10" after "video9".
bool naturalLess(const std::string& a, const std::string& b)
{
    const auto digitsFrom = [](const std::string& s) {
        std::size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9')
            --i;
        return i;
    };
    const std::size_t da = digitsFrom(a);
    const std::size_t db = digitsFrom(b);
    const int stem = a.compare(0, da, b, 0, db);
    if (stem != 0)
        return stem < 0;
    // With equal stems the longer run of digits is the larger number: video9 has one digit,
    // video10 two. Runs of equal length compare as text, which gives the same order as their
    // values.
    const std::size_t la = a.size() - da;
    const std::size_t lb = b.size() - db;
    if (la != lb)
        return la < lb;
    return a.compare(da, la, b, db, lb) < 0;
}

} // namespace

std::optional<std::uint8_t> extensionUnitOfDevice(const std::string& devicePath, const UsbGuid& guid)
{
    const std::string usbDevice = enclosingUsbDevice(devicePath);
    if (usbDevice.empty())
        return std::nullopt;
    std::ifstream in(usbDevice + "/descriptors", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return findExtensionUnit(bytes, guid);
}

std::vector<VideoNode> listVideoNodes()
{
    std::vector<VideoNode> nodes;
    const std::string classDir = sysfsRoot() + "/class/video4linux";
    for (const auto& name : listDirectory(classDir)) {
        const std::string entry = classDir + "/" + name;
        VideoNode node;
        node.name = name;
        node.devicePath = resolvedPath(entry + "/device");
        if (node.devicePath.empty())
            continue;
        std::string devName = ueventValue(entry + "/uevent", "DEVNAME");
        // DEVNAME is relative to /dev. Node paths stay under the real /dev even when the sysfs
        // root is replaced.
        node.nodePath = "/dev/" + (devName.empty() ? name : devName);
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const VideoNode& a, const VideoNode& b) { return naturalLess(a.name, b.name); });
    return nodes;
}

bool isCaptureNode(const std::string& nodePath)
{
    std::string fault;
    return isCaptureNode(nodePath, fault);
}

bool isCaptureNode(const std::string& nodePath, std::string& fault)
{
    const int fd = ::open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A node that is absent or busy leaves fault as it was, so listDevices can pass the same
        // text for node after node and keep the last real fault.
        if (lastOpenFailure() == OpenFailure::fault)
            fault = nodePath + ": " + getLastErrorText();
        return false;
    }
    const bool capture = hasCaptureAndStreaming(fd);
    ::close(fd);
    return capture;
}

V4l2Backend::V4l2Backend(const UsbGuid& guid) : unitGuid(guid) {}

V4l2Backend::~V4l2Backend()
{
    close();
}

std::vector<CaptureDeviceEntry> V4l2Backend::listDevices()
{
    std::vector<CaptureDeviceEntry> devices;
    faultText.clear();
    for (const auto& node : listVideoNodes()) {
        if (isCaptureNode(node.nodePath, faultText))
            devices.push_back({node.devicePath});
    }
    return devices;
}

bool V4l2Backend::control(unsigned long request, void* argument)
{
    if (!usable())
        return false;
    if (ioctlRetrying(fd, request, argument) == 0)
        return true;
    if (leftTheBus(errno))
        gone = true;
    return false;
}

bool V4l2Backend::usable() const
{
    return fd >= 0 && !gone;
}

OpenResult V4l2Backend::open(const std::string& path)
{
    close();
    faultText.clear();
    for (const auto& node : listVideoNodes()) {
        // One device can have several nodes, so a node that cannot be opened or does not capture
        // only moves the search on to the next.
        if (node.devicePath != path)
            continue;
        fd = ::open(node.nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (lastOpenFailure() == OpenFailure::fault)
                faultText = node.nodePath + ": " + getLastErrorText();
            continue;
        }
        if (!hasCaptureAndStreaming(fd)) {
            close();
            continue;
        }
        // The kernel lets any number of programs open a video node and change
        // its settings, also while another one streams it: the node is taken
        // before anything on it changes, and left alone when it is not free.
        if (!takeForSoleUse(fd)) {
            // errno is read and the text composed before close(), whose own system calls may
            // change errno.
            const bool busy = errno == EBUSY;
            if (!busy)
                faultText = node.nodePath + ": " + getLastErrorText();
            close();
            return busy ? OpenResult::busy : OpenResult::failed;
        }
        // YUYV in the size the camera is set to.
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!control(VIDIOC_G_FMT, &format)) {
            close();
            return OpenResult::failed;
        }
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        // A driver may answer VIDIOC_S_FMT with success and put in another format instead, so the
        // returned pixel format is checked too.
        if (!control(VIDIOC_S_FMT, &format) || format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
            close();
            return OpenResult::failed;
        }
        // May stay empty without failing the open; extensionQuery() then refuses its requests.
        unitId = extensionUnitOfDevice(node.devicePath, unitGuid);
        return OpenResult::opened;
    }
    return OpenResult::failed;
}

void V4l2Backend::close()
{
    // Comes first because the capture thread polls fd and switching the stream off needs it open.
    // gone is cleared last, as stop() still goes by it.
    stop();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    unitId.reset();
    gone = false;
}

bool V4l2Backend::queryRange(std::uint32_t id, ControlRange& range)
{
    v4l2_queryctrl query{};
    query.id = id;
    if (!control(VIDIOC_QUERYCTRL, &query) || (query.flags & V4L2_CTRL_FLAG_DISABLED))
        return false;
    range.minimum = query.minimum;
    range.maximum = query.maximum;
    range.step = query.step;
    range.defaultValue = query.default_value;
    return true;
}

bool V4l2Backend::exposureRange(ControlRange& range)
{
    return queryRange(V4L2_CID_EXPOSURE_ABSOLUTE, range);
}

bool V4l2Backend::gainRange(ControlRange& range)
{
    return queryRange(V4L2_CID_GAIN, range);
}

bool V4l2Backend::frameSize(std::uint16_t& height, std::uint16_t& width)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!control(VIDIOC_G_FMT, &format))
        return false;
    height = static_cast<std::uint16_t>(format.fmt.pix.height);
    width = static_cast<std::uint16_t>(format.fmt.pix.width);
    return true;
}

IntervalResult V4l2Backend::setFrameInterval(std::uint32_t intervalUs)
{
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!control(VIDIOC_G_PARM, &parm))
        return IntervalResult::getFailed;
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
        return IntervalResult::setFailed;
    // The interval is a fraction of a second: 33333 over 1000000 is about 30 frames a second.
    parm.parm.capture.timeperframe.numerator = intervalUs;
    parm.parm.capture.timeperframe.denominator = 1000000;
    return control(VIDIOC_S_PARM, &parm) ? IntervalResult::set : IntervalResult::setFailed;
}

bool V4l2Backend::setAutoExposureMode(bool on)
{
    v4l2_control mode{};
    mode.id = V4L2_CID_EXPOSURE_AUTO;
    if (!on) {
        mode.value = V4L2_EXPOSURE_MANUAL;
        return control(VIDIOC_S_CTRL, &mode);
    }
    // UVC cameras mostly offer automatic exposure at a fixed aperture only.
    mode.value = V4L2_EXPOSURE_APERTURE_PRIORITY;
    if (control(VIDIOC_S_CTRL, &mode))
        return true;
    mode.value = V4L2_EXPOSURE_AUTO;
    return control(VIDIOC_S_CTRL, &mode);
}

bool V4l2Backend::extensionQuery(std::uint8_t selector, std::uint8_t query, std::uint8_t* data, std::uint16_t size)
{
    if (!unitId)
        return false;
    uvc_xu_control_query request{};
    request.unit = *unitId;
    request.selector = selector;
    request.query = query;
    // Has to be the control's own length, which the UVC driver checks; data must have room for
    // that many bytes.
    request.size = size;
    request.data = data;
    return control(UVCIOC_CTRL_QUERY, &request);
}

bool V4l2Backend::getExtension(std::uint8_t selector, std::uint8_t* data, std::uint16_t size)
{
    return extensionQuery(selector, UVC_GET_CUR, data, size);
}

bool V4l2Backend::setExtension(std::uint8_t selector, const std::uint8_t* data, std::uint16_t size)
{
    // The driver only reads the caller's bytes on a set.
    return extensionQuery(selector, UVC_SET_CUR, const_cast<std::uint8_t*>(data), size);
}

void V4l2Backend::releaseBuffers()
{
    for (auto& b : buffers) {
        // start() sizes the list before it maps, so after a failure partway some entries have no
        // mapping yet.
        if (b.start != nullptr)
            ::munmap(b.start, b.length);
    }
    buffers.clear();
    // The mappings go first, since a driver may refuse to free buffers that are still mapped.
    if (fd >= 0 && !gone) {
        v4l2_requestbuffers request{};
        request.count = 0;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        ioctlRetrying(fd, VIDIOC_REQBUFS, &request);
    }
}

// The capture thread holds sink by reference, so it must live until stop() has joined the thread.
// The buffer list is complete before the thread starts and released after it has ended, which lets
// the loop read it without a lock.
StartResult V4l2Backend::start(FrameSink& sink)
{
    if (!usable())
        return StartResult::buffersFailed;
    if (streaming)
        return StartResult::started;

    v4l2_requestbuffers request{};
    request.count = bufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (!control(VIDIOC_REQBUFS, &request) || request.count == 0)
        return StartResult::buffersFailed;
    buffers.resize(request.count);
    for (std::uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (!control(VIDIOC_QUERYBUF, &buffer)) {
            releaseBuffers();
            return StartResult::buffersFailed;
        }
        void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
        if (start == MAP_FAILED) {
            releaseBuffers();
            return StartResult::buffersFailed;
        }
        buffers[i] = {start, buffer.length};
        // Queued before streaming starts, so the driver has somewhere to put the first frames.
        if (!control(VIDIOC_QBUF, &buffer)) {
            releaseBuffers();
            return StartResult::buffersFailed;
        }
    }

    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (stopEvent < 0 || !control(VIDIOC_STREAMON, &type)) {
        if (stopEvent >= 0)
            ::close(stopEvent);
        stopEvent = -1;
        releaseBuffers();
        return StartResult::streamFailed;
    }
    // Set before the thread is created: if that throws, stop() sees a running stream, switches it
    // off and releases the buffers.
    streaming = true;
    try {
        captureThread = std::thread([this, &sink] { captureLoop(sink); });
    } catch (const std::system_error&) {
        stop();
        return StartResult::streamFailed;
    }
    return StartResult::started;
}

void V4l2Backend::captureLoop(FrameSink& sink)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the frame, so a steady flow of frames cannot hold up a stop.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone = true;
            return;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (ioctlRetrying(fd, VIDIOC_DQBUF, &buffer) < 0) {
            // fd was opened non-blocking, so a wake-up without a finished buffer comes back as
            // EAGAIN.
            if (errno == EAGAIN)
                continue;
            // Anything else would repeat on every wake-up; the stream ends.
            if (leftTheBus(errno))
                gone = true;
            return;
        }
        // A frame the device flagged as damaged, or that holds nothing, is
        // not worth a consumer's time.
        if (buffer.index < buffers.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR) && buffer.bytesused > 0)
            sink.onFrame(static_cast<const std::uint8_t*>(buffers[buffer.index].start),
                         std::min<std::size_t>(buffer.bytesused, buffers[buffer.index].length));
        // Skipped frames are returned too, or the driver would run out of buffers to fill. From
        // here on it may overwrite the memory, so the sink's pointer is good only during onFrame.
        if (ioctlRetrying(fd, VIDIOC_QBUF, &buffer) < 0) {
            if (leftTheBus(errno))
                gone = true;
            return;
        }
    }
}

// True when the stream was switched off, or when none was running and the device has not gone;
// false from within onFrame, where nothing is changed.
bool V4l2Backend::stop()
{
    // The capture thread cannot wait for itself.
    if (captureThread.joinable() && captureThread.get_id() == std::this_thread::get_id())
        return false;
    if (captureThread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopEvent, &one, sizeof one);
        // The join comes before stopEvent is closed and the buffers are unmapped, since the loop
        // uses both.
        captureThread.join();
    }
    if (stopEvent >= 0)
        ::close(stopEvent);
    stopEvent = -1;
    bool stopped = !gone;
    if (streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // With the device gone, control() fails at once and the result is false, yet the mappings
        // are still released.
        stopped = control(VIDIOC_STREAMOFF, &type);
        releaseBuffers();
        streaming = false;
    }
    return stopped;
}

} // namespace platform
