#pragma once
// A camera backend that forwards every operation over a local (Unix-domain)
// stream socket to a camera served by another process, such as the camera
// stand-in of a simulator or a test. One connection is one open of that
// camera; it is made when the backend is built.
//
// Wire format, both directions: messages of a 32-bit little-endian length
// (of what follows), a tag byte and the payload. The backend sends one
// request at a time (tag = the operation) and waits for its reply (tag
// replyTag); while the camera streams, the server also sends frames (tag
// frameTag, payload = the frame's bytes). The server sends the reply to
// stop only after the last frame, and no frame after it.
//
// Threads: one receiver thread per backend reads every message, delivers the
// frames to the sink (it is the capture thread) and hands replies to the
// waiting caller. A call fails when the server does not answer within
// replyTimeoutMs or the connection is gone; a gone connection fails every
// later call.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sockets.h"
#include "platform/VideoBackend.h"

namespace platform {

namespace camera_socket {

enum class Operation : std::uint8_t {
    listDevices = 1,        // reply: u32 count, then per device u32 length and the path
    open = 2,               // path; reply: u8 OpenResult
    close = 3,              // reply: u8 1
    exposureRange = 4,      // reply: u8 ok, i32 minimum, maximum, step, default
    gainRange = 5,          // as exposureRange
    frameSize = 6,          // reply: u8 ok, u16 height, u16 width
    setFrameInterval = 7,   // u32 µs; reply: u8 IntervalResult
    setAutoExposureMode = 8,  // u8 on; reply: u8 ok
    getExtension = 9,       // u8 control, u16 size; reply: u8 ok, size bytes
    setExtension = 10,      // u8 control, u16 size, the bytes; reply: u8 ok
    start = 11,             // reply: u8 StartResult; frames follow
    stop = 12,              // reply: u8 ok, after the last frame
};

inline constexpr std::uint8_t replyTag = 0x80;
inline constexpr std::uint8_t frameTag = 0x81;
// Larger messages end the connection: the biggest frame is 1280 x 960 x 2.
inline constexpr std::size_t maxMessageBytes = 8u << 20;

// Writes one message (payload = first then second part) in full; false when
// the connection failed.
bool writeMessage(SocketHandle socket, std::uint8_t tag, const std::uint8_t* first, std::size_t firstLength,
                  const std::uint8_t* second = nullptr, std::size_t secondLength = 0);
// Reads one whole message into payload (resized to its length, capacity
// kept); false at the end of the connection, on an error or on a message
// above maxMessageBytes.
bool readMessage(SocketHandle socket, std::uint8_t& tag, std::vector<std::uint8_t>& payload);

// Little-endian helpers for payloads.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t value);
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value);
std::uint16_t getU16(const std::uint8_t* bytes);
std::uint32_t getU32(const std::uint8_t* bytes);

} // namespace camera_socket

class SocketVideoBackend final : public VideoBackend {
public:
    static constexpr long replyTimeoutMs = 5000;

    // Connects to the server's socket at path; a failed connection makes
    // every operation fail.
    explicit SocketVideoBackend(const std::string& path);
    ~SocketVideoBackend() override;
    SocketVideoBackend(const SocketVideoBackend&) = delete;
    SocketVideoBackend& operator=(const SocketVideoBackend&) = delete;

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
    // One request and its reply; false when the connection is gone, the
    // reply does not come in time or is shorter than minimumReply bytes.
    bool call(camera_socket::Operation operation, const std::vector<std::uint8_t>& request,
              std::vector<std::uint8_t>& reply, std::size_t minimumReply);
    bool callOk(camera_socket::Operation operation, const std::vector<std::uint8_t>& request);
    bool range(camera_socket::Operation operation, ControlRange& range);
    void receive();

    SocketHandle handle = invalidSocket;
    std::mutex callMutex;  // one request at a time
    std::mutex mutex;      // guards what follows
    std::condition_variable replied;
    bool replyReady = false;
    bool gone = false;
    std::vector<std::uint8_t> replyBytes;
    FrameSink* sink = nullptr;
    std::string faultText;  // see openFault: the connection could not be made
    std::thread receiver;
};

} // namespace platform
