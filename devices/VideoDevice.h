#pragma once
// The Kavelo tracker's camera as the rest of the program sees it: a capture
// pipeline (VideoGraph) while open, and the camera's vendor controls on its
// extension unit (device information, commands, memory transfer, image
// format, exposure, UART latency, illuminator). Not locked: the owner calls
// it from one thread at a time (the tracker holds its video mutex); frames
// reach the callback on the capture thread. Every operation reports by its
// result and keeps a last-error text; nothing throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/CallbackHandler.h"

class VideoGraph;

// What the camera's device-information control reports.
struct VideoDeviceInfo {
    std::uint32_t firmwareMajor = 0;
    std::uint32_t firmwareMinor = 0;
    std::uint32_t usbVersion = 0;
    std::uint32_t imagerCode = 0;
    std::uint32_t imuSerial = 0;     // 24 bits used
    std::uint16_t serialSuffix = 0;  // first suffix character in the low byte
    std::uint32_t nvramSize = 0;     // bytes
    double lineLength = 0.0;         // duration of one image line, seconds
};

// The camera's two memory areas reached by the memory transfer.
enum class MemoryArea : std::uint32_t {
    nvram = 0,
    firmware = 1,
};

class VideoDevice {
public:
    VideoDevice();
    ~VideoDevice();
    VideoDevice(const VideoDevice&) = delete;
    VideoDevice& operator=(const VideoDevice&) = delete;

    // key: the camera's USB device name ("1-2.3"). The camera is taken for
    // this device's sole use before anything on it changes. callback may be
    // null (no frames wanted). False without a text when already open.
    bool open(const std::string& key, FrameCallback callback, void* userData);
    // The last open failed because another program holds the camera.
    bool busy() const { return heldElsewhere; }
    // The last open failed for another reason than the camera's absence or
    // another program's hold: a limit or a permission (lastError says).
    bool faulted() const { return openFaulted; }
    // Stops, turns the illuminator off and releases the pipeline.
    void close();
    // Stops and releases the pipeline, writing nothing to the camera: after
    // a set-up that failed part way.
    void release();
    bool isOpen() const { return opened; }

    bool start();
    bool stop();
    std::string lastError() const { return lastErrorText; }

    bool getDeviceInfo(VideoDeviceInfo& info);
    // Resets the camera: it leaves the bus, and the owner closes and later
    // reopens it. False without a text when not open.
    bool reset();
    // The status of the camera's last operation.
    bool checkStatus();
    // 32-byte blocks from the start of the area. False without a text when
    // not open.
    bool readMemory(std::uint8_t* buffer, std::size_t count, MemoryArea area);
    bool writeMemory(const std::uint8_t* data, std::size_t count, MemoryArea area);

    bool getFormatIndex(std::uint8_t& index, std::uint8_t& secondByte);
    bool setFormatIndex(std::uint8_t index, std::uint8_t secondByte);
    // type 1 raw (one byte per pixel, width in pixels), 2 YUY2.
    bool getImageFormat(std::uint32_t& type, std::uint32_t& height, std::uint32_t& width);

    // Limits in µs, kept by the camera in units of 100 µs (16 bits each).
    bool setAutoExposure(bool on, std::uint32_t minimumUs, std::uint32_t maximumUs, std::uint16_t luminance);
    bool setExposure(std::uint32_t exposureUs);
    bool setUartLatency(std::uint32_t value);
    bool setIlluminator(bool on);
    bool setFrameInterval(std::uint32_t intervalUs);

private:
    bool requireOpen();
    bool failWithGraphError();
    bool transfer(std::uint8_t* readBuffer, const std::uint8_t* writeData, std::size_t count, MemoryArea area);
    // Reads control 7, lets edit change it and writes it back.
    template <typename Edit>
    bool editControlBlock(Edit edit);

    std::unique_ptr<VideoGraph> graph;  // present while open
    std::string lastErrorText;
    bool opened = false;
    bool heldElsewhere = false;  // see busy
    bool openFaulted = false;    // see faulted
};
