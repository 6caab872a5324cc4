/*
 * Turns each camera operation into a request message on a local stream socket and decodes the
 * reply. The caller's thread writes the request in call() and sleeps on a condition variable,
 * while the receiver thread reads every message, passes frames to the sink and hands replies over
 * through replyBytes and replyReady. Replies carry no request number, so callMutex keeps a single
 * request outstanding; a second mutex guards the state both threads share. A failed write or a
 * late reply shuts the socket down, which ends the receiver's loop and makes later calls fail.
 */
#include "platform/SocketVideoBackend.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace camera_socket {

namespace {

// A stream socket may take only part of the data, so the loop moves on by what was sent: 3 of 5
// bytes leave 2 for the next pass. A length of 0 succeeds without touching data, which lets
// writeMessage pass a null second part.
bool sendAll(SocketHandle socket, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const long sent = sendBytes(socket, data, length);
        if (sent <= 0) {
            if (sent < 0 && lastSocketErrorKind() == SocketErrorKind::NoData)
                continue;  // interrupted
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Fills the whole length or fails. A result of 0 means the peer closed the connection, and bytes
// already received are then given up with the message.
bool receiveAll(SocketHandle socket, std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const long got = receiveBytes(socket, data, length);
        if (got <= 0) {
            if (got < 0 && lastSocketErrorKind() == SocketErrorKind::NoData)
                continue;  // interrupted
            return false;
        }
        data += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

bool writeMessage(SocketHandle socket, std::uint8_t tag, const std::uint8_t* first, std::size_t firstLength,
                  const std::uint8_t* second, std::size_t secondLength)
{
    // The length counts the tag but not itself: a 4-byte payload gives 5, sent as 05 00 00 00,
    // then the tag and the payload, 9 bytes in all. The parts go out in separate sends, so two
    // threads must not write messages to one socket at once.
    const std::size_t length = 1 + firstLength + secondLength;
    const std::uint8_t head[5] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
                                  tag};
    return sendAll(socket, head, sizeof head) && sendAll(socket, first, firstLength)
           && sendAll(socket, second, secondLength);
}

bool readMessage(SocketHandle socket, std::uint8_t& tag, std::vector<std::uint8_t>& payload)
{
    std::uint8_t head[5];
    if (!receiveAll(socket, head, sizeof head))
        return false;
    const std::uint32_t length = getU32(head);
    // A length of 0 has no room for the tag and would make length - 1 wrap around, so it is tested
    // first. The upper limit is applied before the resize, so that a wrong length cannot ask for a
    // huge buffer.
    if (length < 1 || length - 1 > maxMessageBytes)
        return false;
    tag = head[4];
    payload.resize(length - 1);
    return receiveAll(socket, payload.data(), payload.size());
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint16_t getU16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Each byte is widened to 32 unsigned bits before its shift, because a byte of 0x80 or more
// shifted by 24 would not fit a signed int. The bytes 78 56 34 12 give 0x12345678. The caller
// makes sure that four bytes are there.
std::uint32_t getU32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
           | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

} // namespace camera_socket

using camera_socket::Operation;

SocketVideoBackend::SocketVideoBackend(const std::string& path)
{
    handle = createLocalStreamSocket();
    if (handle == invalidSocket || !connectLocalSocket(handle, path)) {
        // A server that is not there is a camera that is not there; running
        // out of descriptors is a fault of this side.
        if (lastOpenFailure() == OpenFailure::fault)
            faultText = path + ": " + getLastErrorText();
        // Closed only after the fault text is taken, as closing may change the system error.
        closeSocket(handle);
        handle = invalidSocket;
        gone = true;
        return;
    }
    // Started last, since receive() uses handle without a lock and so needs its final value.
    receiver = std::thread([this] { receive(); });
}

SocketVideoBackend::~SocketVideoBackend()
{
    // The order matters: shutdown wakes a receiver blocked in a read, join waits for it to end,
    // and only then is the descriptor closed, so its number cannot be reused while the thread
    // still reads from it. Without a connection, handle is invalidSocket and there is no thread to
    // join.
    shutdownSocket(handle);
    if (receiver.joinable())
        receiver.join();
    closeSocket(handle);
}

void SocketVideoBackend::receive()
{
    std::vector<std::uint8_t> payload;
    std::uint8_t tag = 0;
    while (camera_socket::readMessage(handle, tag, payload)) {
        if (tag == camera_socket::frameTag) {
            FrameSink* target = nullptr;
            {
                // The sink is copied under the lock but called without it, so a slow onFrame does
                // not block callers that need this mutex.
                std::lock_guard<std::mutex> lock(mutex);
                target = sink;
            }
            // Only this thread delivers frames, and it handles the reply to
            // stop after the frames sent before it: a stop that returned has
            // no delivery running or to come.
            if (target != nullptr)
                target->onFrame(payload.data(), payload.size());
        } else if (tag == camera_socket::replyTag) {
            std::lock_guard<std::mutex> lock(mutex);
            // The swap hands the bytes over without copying; payload gets the previous buffer,
            // which readMessage resizes for the next message.
            replyBytes.swap(payload);
            replyReady = true;
            replied.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that a caller between its check and its wait cannot miss the wake-up.
    gone = true;
    replied.notify_all();
}

bool SocketVideoBackend::call(Operation operation, const std::vector<std::uint8_t>& request,
                              std::vector<std::uint8_t>& reply, std::size_t minimumReply)
{
    std::lock_guard<std::mutex> serial(callMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (gone)
            return false;
        // Cleared before the request is written; clearing it afterwards could wipe out a reply
        // that came quickly.
        replyReady = false;
    }
    if (!camera_socket::writeMessage(handle, static_cast<std::uint8_t>(operation), request.data(), request.size())) {
        // The receiver notices the broken connection too; make it final now.
        shutdownSocket(handle);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so a reply that came between the write and this
    // lock is found at once.
    if (!replied.wait_for(lock, std::chrono::milliseconds(replyTimeoutMs), [this] { return replyReady || gone; })) {
        // A reply that comes later would answer the wrong request.
        shutdownSocket(handle);
        return false;
    }
    // Only gone ended the wait. When both flags are set, the reply arrived before the connection
    // ended and still counts.
    if (!replyReady)
        return false;
    replyReady = false;
    reply.swap(replyBytes);
    // A reply that is too short is used up and reported as a failure, but the connection stays
    // open for the next request.
    return reply.size() >= minimumReply;
}

bool SocketVideoBackend::callOk(Operation operation, const std::vector<std::uint8_t>& request)
{
    std::vector<std::uint8_t> reply;
    // The minimum of 1 makes reply[0] valid, and && keeps it from being read after a failed call.
    return call(operation, request, reply, 1) && reply[0] != 0;
}

std::vector<CaptureDeviceEntry> SocketVideoBackend::listDevices()
{
    std::vector<CaptureDeviceEntry> devices;
    std::vector<std::uint8_t> reply;
    if (!call(Operation::listDevices, {}, reply, 4))
        return devices;
    const std::uint32_t count = camera_socket::getU32(reply.data());
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        // at never passes the end of the reply, so the subtraction cannot wrap. A list cut short
        // yields the entries read so far. One path of 3 bytes takes 4 + 4 + 3 = 11 bytes, and at
        // ends at 11.
        if (reply.size() - at < 4)
            break;
        const std::uint32_t length = camera_socket::getU32(reply.data() + at);
        at += 4;
        if (reply.size() - at < length)
            break;
        devices.push_back({std::string(reinterpret_cast<const char*>(reply.data() + at), length)});
        at += length;
    }
    return devices;
}

OpenResult SocketVideoBackend::open(const std::string& path)
{
    std::vector<std::uint8_t> reply;
    if (!call(Operation::open, std::vector<std::uint8_t>(path.begin(), path.end()), reply, 1))
        return OpenResult::failed;
    switch (reply[0]) {
    case static_cast<std::uint8_t>(OpenResult::opened):
        return OpenResult::opened;
    case static_cast<std::uint8_t>(OpenResult::busy):
        return OpenResult::busy;
    // A byte that matches neither case counts as a failure, so an unknown value is never cast to
    // the enum.
    default:
        return OpenResult::failed;
    }
}

void SocketVideoBackend::close()
{
    std::vector<std::uint8_t> reply;
    call(Operation::close, {}, reply, 0);
    // The sink is dropped whatever the outcome of the call, whose result is not used here.
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
}

bool SocketVideoBackend::range(Operation operation, ControlRange& out)
{
    std::vector<std::uint8_t> reply;
    // 17 is the status byte plus four 32-bit values, which start at offsets 1, 5, 9 and 13. On
    // failure out is left as it was.
    if (!call(operation, {}, reply, 17) || reply[0] == 0)
        return false;
    out.minimum = static_cast<std::int32_t>(camera_socket::getU32(&reply[1]));
    out.maximum = static_cast<std::int32_t>(camera_socket::getU32(&reply[5]));
    out.step = static_cast<std::int32_t>(camera_socket::getU32(&reply[9]));
    out.defaultValue = static_cast<std::int32_t>(camera_socket::getU32(&reply[13]));
    return true;
}

bool SocketVideoBackend::exposureRange(ControlRange& out)
{
    return range(Operation::exposureRange, out);
}

bool SocketVideoBackend::gainRange(ControlRange& out)
{
    return range(Operation::gainRange, out);
}

bool SocketVideoBackend::frameSize(std::uint16_t& height, std::uint16_t& width)
{
    std::vector<std::uint8_t> reply;
    if (!call(Operation::frameSize, {}, reply, 5) || reply[0] == 0)
        return false;
    height = camera_socket::getU16(&reply[1]);
    width = camera_socket::getU16(&reply[3]);
    return true;
}

IntervalResult SocketVideoBackend::setFrameInterval(std::uint32_t intervalUs)
{
    std::vector<std::uint8_t> request;
    camera_socket::putU32(request, intervalUs);
    std::vector<std::uint8_t> reply;
    if (!call(Operation::setFrameInterval, request, reply, 1))
        return IntervalResult::getFailed;
    switch (reply[0]) {
    case static_cast<std::uint8_t>(IntervalResult::set):
        return IntervalResult::set;
    case static_cast<std::uint8_t>(IntervalResult::setFailed):
        return IntervalResult::setFailed;
    default:
        return IntervalResult::getFailed;
    }
}

bool SocketVideoBackend::setAutoExposureMode(bool on)
{
    return callOk(Operation::setAutoExposureMode, {static_cast<std::uint8_t>(on ? 1 : 0)});
}

bool SocketVideoBackend::getExtension(std::uint8_t control, std::uint8_t* data, std::uint16_t size)
{
    std::vector<std::uint8_t> request{control};
    camera_socket::putU16(request, size);
    std::vector<std::uint8_t> reply;
    // The reply must hold the status byte and size more bytes, so the copy below stays inside it.
    // data needs room for size bytes and is written only on success; bytes beyond them are
    // ignored.
    if (!call(Operation::getExtension, request, reply, 1u + size) || reply[0] == 0)
        return false;
    std::copy(reply.begin() + 1, reply.begin() + 1 + size, data);
    return true;
}

bool SocketVideoBackend::setExtension(std::uint8_t control, const std::uint8_t* data, std::uint16_t size)
{
    std::vector<std::uint8_t> request{control};
    camera_socket::putU16(request, size);
    request.insert(request.end(), data, data + size);
    return callOk(Operation::setExtension, request);
}

StartResult SocketVideoBackend::start(FrameSink& frameSink)
{
    {
        // Frames may come before the reply.
        std::lock_guard<std::mutex> lock(mutex);
        sink = &frameSink;
    }
    std::vector<std::uint8_t> reply;
    StartResult result = StartResult::streamFailed;
    if (call(Operation::start, {}, reply, 1)) {
        if (reply[0] == static_cast<std::uint8_t>(StartResult::started))
            result = StartResult::started;
        else if (reply[0] == static_cast<std::uint8_t>(StartResult::buffersFailed))
            result = StartResult::buffersFailed;
    }
    if (result != StartResult::started) {
        // After a failed start the pointer is taken back, so that later frames are not delivered
        // to this sink.
        std::lock_guard<std::mutex> lock(mutex);
        sink = nullptr;
    }
    return result;
}

bool SocketVideoBackend::stop()
{
    // The receiver cannot wait for its own reply.
    if (std::this_thread::get_id() == receiver.get_id())
        return false;
    const bool stopped = callOk(Operation::stop, {});
    if (stopped) {
        std::lock_guard<std::mutex> lock(mutex);
        sink = nullptr;
    }
    return stopped;
}

} // namespace platform
