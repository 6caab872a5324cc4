/*
 * Opens one camera through a backend from the factory and forwards stream, control and format
 * requests to it, turning backend failures into texts for lastError. Control flows from init
 * through createGraph and build, which picks a listed device by its path and opens it. Device
 * requests are gated by sourceOpen, while start and stop look only at the backend pointer. After
 * release both gates are shut, so later calls fail with a text instead of reaching a missing
 * backend.
 */
#include "devices/VideoGraph.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "devices/VideoBackendFactory.h"

namespace {

constexpr std::uint8_t commandControl = 2;

} // namespace

VideoGraph::~VideoGraph()
{
    // Members are destroyed in reverse order of declaration, so handler would go before backend.
    // Releasing here drops the backend, which start gave a reference to handler, while handler
    // still exists.
    release();
}

bool VideoGraph::init(const std::string& deviceKey)
{
    if (!createGraph()) {
        lastErrorText = "Failed to build graph";
        return false;
    }
    openFaulted = false;
    if (!build(deviceKey)) {
        lastErrorText = "Failed to initialize video";
        // Worded as for a serial port that another program holds.
        if (heldElsewhere) {
            lastErrorText += "..." + std::make_error_code(std::errc::device_or_resource_busy).message();
        } else if (const std::string fault = backend ? backend->openFault() : std::string(); !fault.empty()) {
            // Asked only when no other program holds the device. An empty fault, as when no listed
            // path matched, leaves the plain text and openFaulted false.
            lastErrorText += "..." + fault;
            openFaulted = true;
        }
        return false;
    }
    // The ranges are not used; a camera that cannot report them is refused.
    platform::ControlRange range;
    // From here on a failure returns with the device still open; release or the destructor closes
    // it.
    if (!backend->exposureRange(range)) {
        lastErrorText = "Error getting exposure attributes";
        return false;
    }
    if (!backend->gainRange(range)) {
        lastErrorText = "Error getting gain attributes";
        return false;
    }
    key = deviceKey;
    return true;
}

bool VideoGraph::createGraph()
{
    backend = createVideoBackend();
    return backend != nullptr;
}

bool VideoGraph::pathMatchesKey(const std::string& path, const std::string& deviceKey)
{
    std::string lower = deviceKey;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF. Only the key is lowered, so a path component with capitals does not match.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t begin = 0;
    // With key "1-2.3" and path "usb/1-2.3", the pass at 0 compares "usb" and the pass at 4
    // compares "1-2.3" and matches; key "1-2" would not, since whole components are compared. The
    // last component sets begin to size + 1, which ends the loop.
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        // Empty components (leading or doubled '/') match no key, not even an
        // empty one.
        if (end > begin && path.compare(begin, end - begin, lower) == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

bool VideoGraph::build(const std::string& deviceKey)
{
    heldElsewhere = false;
    if (!backend)
        return false;
    for (const auto& entry : backend->listDevices()) {
        if (!pathMatchesKey(entry.path, deviceKey))
            continue;
        // The first matching entry decides: if it cannot be opened, no later entry is tried. A
        // result that is neither opened nor busy leaves both flags false, and init then asks the
        // backend for the fault.
        const platform::OpenResult result = backend->open(entry.path);
        sourceOpen = result == platform::OpenResult::opened;
        heldElsewhere = result == platform::OpenResult::busy;
        return sourceOpen;
    }
    return false;
}

void VideoGraph::release()
{
    if (backend) {
        // The result is ignored so that a failed stop still leads to close, though it does replace
        // the last-error text. The callback is cleared only after the backend is gone.
        stop();
        backend->close();
        backend.reset();
    }
    sourceOpen = false;
    handler.clearCallback();
}

bool VideoGraph::start()
{
    if (!backend) {
        lastErrorText = "Control not available";
        return false;
    }
    switch (backend->start(handler)) {
    case platform::StartResult::started:
        return true;
    case platform::StartResult::buffersFailed:
        lastErrorText = "Error starting graph";
        return false;
    // Shares the exit below the switch, so the function returns a value on every path.
    case platform::StartResult::streamFailed:
        break;
    }
    lastErrorText = "Failed to start filter";
    return false;
}

bool VideoGraph::stop()
{
    if (!backend) {
        lastErrorText = "Control not available";
        return false;
    }
    if (!backend->stop()) {
        lastErrorText = "Error stopping graph";
        return false;
    }
    return true;
}

bool VideoGraph::extensionControl(bool set, std::uint8_t control, std::uint8_t* data, std::uint16_t size)
{
    if (!sourceOpen) {
        lastErrorText = "Device not ready";
        return false;
    }
    return set ? backend->setExtension(control, data, size) : backend->getExtension(control, data, size);
}

bool VideoGraph::getControl(std::uint8_t control, std::uint8_t* data, std::uint16_t size)
{
    // Checked here as well as in extensionControl, so that "Device not ready" is not overwritten
    // by the general failure text below.
    if (!sourceOpen) {
        lastErrorText = "Device not ready";
        return false;
    }
    if (!extensionControl(false, control, data, size)) {
        lastErrorText = "Failed to get UVC extension control";
        return false;
    }
    return true;
}

bool VideoGraph::setControl(std::uint8_t control, std::uint8_t* data, std::uint16_t size)
{
    if (!sourceOpen) {
        lastErrorText = "Device not ready";
        return false;
    }
    if (!extensionControl(true, control, data, size)) {
        lastErrorText = "Failed to set UVC extension control";
        return false;
    }
    return true;
}

bool VideoGraph::sendCommand(std::uint8_t command)
{
    // Sends one byte from the parameter's own copy, so the pointer is valid only until this call
    // returns.
    return setControl(commandControl, &command, 1);
}

bool VideoGraph::getFrameSize(std::uint16_t& height, std::uint16_t& width)
{
    if (!sourceOpen) {
        lastErrorText = "Device not ready";
        return false;
    }
    if (!backend->frameSize(height, width)) {
        lastErrorText = "Failed to get format";
        return false;
    }
    return true;
}

bool VideoGraph::setFrameInterval(std::uint32_t intervalUs)
{
    if (!sourceOpen) {
        lastErrorText = "Device not available";
        return false;
    }
    switch (backend->setFrameInterval(intervalUs)) {
    case platform::IntervalResult::set:
        return true;
    case platform::IntervalResult::getFailed:
        lastErrorText = "Failed to get stream format";
        return false;
    case platform::IntervalResult::setFailed:
        break;
    }
    lastErrorText = "Failed to set stream format";
    return false;
}

bool VideoGraph::setAutoExposureMode(bool on)
{
    if (!sourceOpen) {
        lastErrorText = "Device not ready";
        return false;
    }
    if (!backend->setAutoExposureMode(on)) {
        lastErrorText = "Failed to set auto exposure mode";
        return false;
    }
    return true;
}
