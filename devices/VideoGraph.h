#pragma once
// One capture pipeline for one camera: a backend from the process-wide
// factory opened on the device that matches a key, the callback handler that
// receives its frames, and access to the camera's extension unit and standard
// controls. Built, used and released by one owner under the owner's lock;
// frames arrive on the backend's capture thread.
#include <cstdint>
#include <memory>
#include <string>

#include "devices/CallbackHandler.h"
#include "platform/VideoBackend.h"

class VideoGraph {
public:
    VideoGraph() = default;
    ~VideoGraph();
    VideoGraph(const VideoGraph&) = delete;
    VideoGraph& operator=(const VideoGraph&) = delete;

    // createGraph, build, then the exposure and gain range queries.
    bool init(const std::string& key);
    // Takes a backend from the factory.
    bool createGraph();
    // Opens the first listed device whose path has the lower-cased key as
    // one of its components.
    bool build(const std::string& key);
    // The last build found the device held by another program.
    bool busy() const { return heldElsewhere; }
    // The last init could not reach the device for another reason than its
    // absence or another program's hold (see VideoBackend::openFault).
    bool faulted() const { return openFaulted; }
    // Stops, closes the backend and removes the frame callback. Safe to call
    // more than once.
    void release();

    bool start();
    bool stop();

    // One extension-unit request; false without a text when the camera has
    // no such unit or refuses.
    bool extensionControl(bool set, std::uint8_t control, std::uint8_t* data, std::uint16_t size);
    // extensionControl with the get or set failure text.
    bool getControl(std::uint8_t control, std::uint8_t* data, std::uint16_t size);
    bool setControl(std::uint8_t control, std::uint8_t* data, std::uint16_t size);
    bool sendCommand(std::uint8_t command);

    bool getFrameSize(std::uint16_t& height, std::uint16_t& width);
    bool setFrameInterval(std::uint32_t intervalUs);
    bool setAutoExposureMode(bool on);

    const std::string& lastError() const { return lastErrorText; }
    CallbackHandler& callbackHandler() { return handler; }

    // True when a listed device path matches key: the lower-cased key equals
    // one whole '/'-separated component of the path (compared unchanged).
    static bool pathMatchesKey(const std::string& path, const std::string& key);

private:
    std::string key;                                // set once init succeeded
    std::string lastErrorText;
    std::unique_ptr<platform::VideoBackend> backend;
    bool sourceOpen = false;                        // backend has a device open
    bool heldElsewhere = false;                     // see busy
    bool openFaulted = false;                       // see faulted
    CallbackHandler handler;
};
