#include "devices/BrenzaDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "records/OmbrixPacket.h"

namespace {

constexpr std::uint8_t frameSync = 0xAB;
constexpr std::uint8_t cmdGetRegister = 0xC3;
constexpr std::uint8_t cmdSetRegister = 0xC4;
constexpr std::uint8_t cmdFileRead = 0xC5;
constexpr std::uint8_t cmdFileWrite = 0xC6;
constexpr std::uint8_t cmdChunk = 0xC7;
constexpr std::uint8_t chunkAck = 0xC7;
constexpr std::uint8_t chunkRefuse = 0xC8;
constexpr std::uint8_t pingFrame[6] = {0xAB, 0xC3, 0x03, 0x00, 0x00, 0x8F};
constexpr std::uint8_t startFrame[7] = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x01, 0x90};
constexpr std::uint8_t stopFrame[7] = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x91};
// Pass-through of the Ombrix request that reads register 15, reply 3 bytes.
constexpr std::uint8_t rateQueryFrame[11] = {0xAB, 0xC0, 0x02, 0x04, 0xA5, 0x01, 0x0F, 0x4B, 0x03, 0x0A, 0x82};
constexpr int fileRequestAttempts = 5;
constexpr int chunkWriteTries = 5;
constexpr int stopSettleMs = 25;
constexpr std::size_t maxFrameBytes = 512;

std::uint8_t checksumOf(const std::uint8_t* bytes, std::size_t count)
{
    return static_cast<std::uint8_t>(0 - byteSum(bytes, count));
}

void put24(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value & 0xFF);
    out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    out[2] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
}

std::uint32_t get24(const std::uint8_t* in)
{
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16);
}

// Smallest total length of each streaming type: header, the fixed fields
// its user reads, checksum.
std::size_t minimumLength(std::uint8_t type)
{
    switch (type) {
    case 4: return 8;
    case 7: return 12;
    case 13: return 25;
    case 23: return 5;
    default: return 4;
    }
}

} // namespace

BrenzaDriver::~BrenzaDriver()
{
    close();
}

void BrenzaDriver::closeKeepingError()
{
    if (streaming)
        stopStreaming();
    port.close();
    streaming = false;
    connected = false;
}

void BrenzaDriver::close()
{
    closeKeepingError();
    lastErrorText.clear();
}

bool BrenzaDriver::open(const std::string& portName)
{
    if (!port.open(portName)) {
        lastErrorText = "Failed to open serial port: " + port.lastError();
        closeKeepingError();
        return false;
    }
    for (const std::uint32_t baud : baudList) {
        connected = true;
        if (!port.configure(baud, readTimeoutMs))
            continue;
        int pings = 1;
        // A device that is already streaming fails the first ping; the stop
        // frame ends the stream and its pause and purge drop what it sent.
        if (!ping() && !stopStreaming())
            continue;
        int good = 0;
        int bad = 0;
        while (bad < 3 && pings < maxPingsPerBaud) {
            ++pings;
            if (ping()) {
                bad = 0;
                if (++good == 3) {
                    foundBaud = baud;
                    return true;
                }
            } else {
                good = 0;
                ++bad;
            }
        }
    }
    closeKeepingError();
    return false;
}

bool BrenzaDriver::writeFrame(const std::uint8_t* frame, std::size_t length)
{
    return port.write(frame, length);
}

bool BrenzaDriver::readExact(std::uint8_t* buffer, std::size_t count)
{
    std::size_t received = 0;
    return port.read(buffer, count, received) && received == count;
}

bool BrenzaDriver::ping()
{
    if (streaming || !connected) {
        lastErrorText = "not connected or currently streaming";
        return false;
    }
    port.purge();
    if (!port.write(pingFrame, sizeof pingFrame)) {
        lastErrorText = "failed to write to port: " + port.lastError();
        return false;
    }
    std::uint8_t reply[3] = {};
    std::size_t received = 0;
    if (!port.read(reply, sizeof reply, received)) {
        lastErrorText = "read failed: " + port.lastError();
        return false;
    }
    if (received < sizeof reply) {
        lastErrorText = "port timeout";
        return false;
    }
    if (byteSum(reply, sizeof reply) != 0) {
        lastErrorText = "bad response checksum";
        return false;
    }
    return true;
}

bool BrenzaDriver::startStreaming()
{
    if (!readyForTransactions())
        return false;
    if (!port.write(startFrame, sizeof startFrame)) {
        lastErrorText = "Failed to start streaming: " + port.lastError();
        return false;
    }
    streaming = true;
    return true;
}

bool BrenzaDriver::stopStreaming()
{
    if (!connected) {
        lastErrorText = "not connected";
        return false;
    }
    if (!port.write(stopFrame, sizeof stopFrame)) {
        lastErrorText = "Failed to stop streaming: " + port.lastError();
        return false;
    }
    // The device finishes the packet it had begun; drop it with the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopSettleMs));
    streaming = false;
    port.purge();
    return true;
}

bool BrenzaDriver::readyForTransactions()
{
    if (!connected) {
        lastErrorText = "not connected";
        return false;
    }
    if (streaming) {
        lastErrorText = "currently streaming";
        return false;
    }
    return true;
}

bool BrenzaDriver::getRegister(std::uint32_t address, std::uint8_t& value)
{
    if (!readyForTransactions())
        return false;
    if (address > 0xFFFFFF) {
        lastErrorText = "Invalid register address";
        return false;
    }
    std::uint8_t frame[6] = {frameSync, cmdGetRegister};
    put24(frame + 2, address);
    frame[5] = checksumOf(frame, 5);
    port.purge();
    if (!port.write(frame, sizeof frame)) {
        lastErrorText = "error writing to port: " + port.lastError();
        return false;
    }
    std::uint8_t reply[3] = {};
    if (!readExact(reply, sizeof reply)) {
        lastErrorText = "port timeout";
        return false;
    }
    if (byteSum(reply, sizeof reply) != 0) {
        lastErrorText = "Bad response checksum";
        return false;
    }
    value = reply[1];
    return true;
}

bool BrenzaDriver::setRegister(std::uint32_t address, std::uint8_t value)
{
    if (!connected) {
        lastErrorText = "not connected";
        return false;
    }
    if (address > 0xFFFFFF) {
        lastErrorText = "Invalid register address";
        return false;
    }
    std::uint8_t frame[7] = {frameSync, cmdSetRegister};
    put24(frame + 2, address);
    frame[5] = value;
    frame[6] = checksumOf(frame, 6);
    // While streaming the received bytes are stream packets still to be
    // read, perhaps part of an image being assembled: keep them.
    if (!streaming)
        port.purge();
    if (!port.write(frame, sizeof frame)) {
        lastErrorText = "Error writing to serial port: " + port.lastError();
        return false;
    }
    return true;
}

bool BrenzaDriver::readImuRateDivisor(std::uint8_t& value)
{
    if (!readyForTransactions())
        return false;
    port.purge();
    if (!port.write(rateQueryFrame, sizeof rateQueryFrame)) {
        lastErrorText = "Failed writing to serial port: " + port.lastError();
        return false;
    }
    std::uint8_t reply[3] = {};
    if (!readExact(reply, sizeof reply)) {
        lastErrorText = "Read timeout or port error";
        return false;
    }
    // Echo of the read opcode at index 0, and the IMU's zero-sum rule.
    if (reply[0] != 0x01 || static_cast<std::uint8_t>(reply[1] + reply[2]) != 0xFF) {
        lastErrorText = "Bad Ombrix response";
        return false;
    }
    value = reply[1];
    return true;
}

bool BrenzaDriver::imuPassThrough(std::span<std::uint8_t> frame, std::span<std::uint8_t> reply)
{
    // A streaming device's packets would be read as the reply.
    if (!readyForTransactions())
        return false;
    if (frame.size() < 7 || frame.size() != static_cast<std::size_t>(frame[3]) + 7) {
        lastErrorText = "Invalid pass-through request";
        return false;
    }
    if (reply.size() > maxPassThroughReply) {
        lastErrorText = "Pass-through reply too long";
        return false;
    }
    frame[frame.size() - 2] = 0x0A;
    frame[frame.size() - 1] = checksumOf(frame.data(), frame.size() - 1);
    port.purge();
    if (!port.write(frame.data(), frame.size())) {
        lastErrorText = "error writing to serial port: " + port.lastError();
        return false;
    }
    if (!readExact(reply.data(), reply.size())) {
        lastErrorText = "read timeout or port error. " + port.lastError();
        return false;
    }
    if (byteSum(reply.data(), reply.size()) != 0) {
        lastErrorText = "bad OM response checksum";
        return false;
    }
    return true;
}

void BrenzaDriver::readStreamBytes(std::uint8_t* buffer, std::size_t count)
{
    if (!connected) {
        lastErrorText = "not connected";
        throw ReadTimeoutException();
    }
    if (!readExact(buffer, count))
        throw ReadTimeoutException();
}

// A body cut short by the read time-out would leave the rest of it to the
// type scan: pixel data is full of accepted type bytes, each false start
// swallows the real packets behind it, and the stream may not come back in
// step before ten time-outs disconnect the device. A slow body (a loaded
// host, a busy bus) is therefore read on while each read brings bytes; only
// a read that brings none within the time-out, or a body still short after
// packetBodyLimitMs, is a time-out.
void BrenzaDriver::readPacketBody(std::uint8_t* buffer, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(packetBodyLimitMs);
    std::size_t done = 0;
    while (done < count) {
        if (!connected) {
            lastErrorText = "not connected";
            throw ReadTimeoutException();
        }
        std::size_t received = 0;
        if (!port.read(buffer + done, count - done, received) || received == 0)
            throw ReadTimeoutException();
        done += received;
        if (done < count && std::chrono::steady_clock::now() >= deadline)
            throw ReadTimeoutException();
    }
}

void BrenzaDriver::readPacket(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint8_t& type)
{
    if (!connected) {
        lastErrorText = "not connected";
        throw BadStateException();
    }
    if (!streaming) {
        lastErrorText = "not streaming";
        throw BadStateException();
    }
    length = 0;
    std::memset(buffer, 0, capacity);
    if (capacity == 0)
        throw InsufficientBufferException();
    // Other bytes may keep coming without an accepted type among them; the
    // scan must not hold the driver mutex for ever.
    const auto scanDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
    for (;;) {
        readStreamBytes(buffer, 1);
        if (std::find(std::begin(acceptedTypes), std::end(acceptedTypes), buffer[0]) != std::end(acceptedTypes))
            break;
        if (std::chrono::steady_clock::now() >= scanDeadline)
            throw ReadTimeoutException();
    }
    const std::uint8_t packetType = buffer[0];
    std::size_t total = 18;
    std::size_t header = 1;
    std::uint8_t lengthBytes[3] = {};
    if (packetType != 3) {
        const std::size_t count = packetType == 23 ? 3 : 2;
        readStreamBytes(lengthBytes, count);
        total = lengthBytes[0] | (static_cast<std::size_t>(lengthBytes[1]) << 8) |
                (count == 3 ? static_cast<std::size_t>(lengthBytes[2]) << 16 : 0);
        header = 1 + count;
        // No body is read for a length that cannot hold its own fields.
        if (total < minimumLength(packetType))
            throw BadChecksumException();
    }
    if (total > capacity) {
        // Drop the body rather than scan it for a packet start: a false start
        // inside it would pass the checksum one time in 256. A false type
        // byte can announce up to 16 MiB, so the drop ends with the time-out.
        const auto dropDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
        std::size_t left = total - header;
        while (left > 0 && std::chrono::steady_clock::now() < dropDeadline) {
            const std::size_t piece = std::min(left, capacity);
            std::size_t received = 0;
            if (!port.read(buffer, piece, received) || received == 0)
                break;
            left -= received;
        }
        std::memset(buffer, 0, capacity);
        throw InsufficientBufferException();
    }
    std::memcpy(buffer + 1, lengthBytes, header - 1);
    readPacketBody(buffer + header, total - header);
    if (byteSum(buffer, total) != 0)
        throw BadChecksumException();
    type = packetType;
    length = total;
}

bool BrenzaDriver::requestFileRead(const std::string& name, std::size_t& size)
{
    if (name.size() > maxReadNameBytes) {
        lastErrorText = "File name too long";
        return false;
    }
    std::uint8_t frame[maxFrameBytes] = {frameSync, cmdFileRead, 0x00};
    std::memcpy(frame + 3, name.data(), name.size());
    frame[3 + name.size()] = 0;
    const std::size_t length = name.size() + 5;
    frame[length - 1] = checksumOf(frame, length - 1);
    std::string reason;
    for (int attempt = 0; attempt < fileRequestAttempts; ++attempt) {
        port.purge();
        if (!port.write(frame, length)) {
            reason = port.lastError();
            continue;
        }
        std::uint8_t reply[5] = {};
        if (!readExact(reply, sizeof reply)) {
            reason = "failed to read ack";
            continue;
        }
        if (reply[0] != cmdFileRead) {
            reason = "bad read request response";
            continue;
        }
        const std::uint32_t fileSize = get24(reply + 1);
        if (fileSize == 0)
            return false;  // the device refused the file
        if (byteSum(reply, sizeof reply) != 0) {
            reason = "bad read request response checksum";
            continue;
        }
        size = fileSize;
        return true;
    }
    lastErrorText = "Failed to initiate read: " + reason;
    return false;
}

bool BrenzaDriver::readFile(const std::string& name, std::uint8_t* buffer, std::size_t capacity, std::size_t& size)
{
    size = 0;
    if (!readyForTransactions())
        return false;
    std::size_t fileSize = 0;
    if (!requestFileRead(name, fileSize))
        return false;
    size = fileSize;
    if (fileSize > capacity) {
        lastErrorText = "Insufficient file buffer size";
        return false;
    }
    std::uint8_t chunk[chunkBytes];
    std::size_t offset = 0;
    while (offset < fileSize) {
        if (!connected) {
            lastErrorText = "not connected";
            port.write(&chunkRefuse, 1);
            return false;
        }
        if (!readExact(chunk, chunkBytes) || byteSum(chunk, chunkBytes) != 0) {
            port.write(&chunkRefuse, 1);
            return false;
        }
        const std::uint32_t chunkOffset = get24(chunk + 2);
        if (chunkOffset > offset) {
            // A skipped chunk would leave a hole in a file reported good.
            lastErrorText = "file chunk out of order";
            port.write(&chunkRefuse, 1);
            return false;
        }
        port.write(&chunkAck, 1);
        if (chunkOffset < offset)
            continue;  // a repeat of a chunk already taken
        const std::size_t count = std::min(fileSize - offset, chunkDataBytes);
        std::memcpy(buffer + offset, chunk + 5, count);
        offset += chunkDataBytes;
    }
    port.purge();
    return true;
}

bool BrenzaDriver::requestFileWrite(const std::string& name, std::size_t size)
{
    if (size == 0)
        return false;
    if (size > maxFileSize) {
        lastErrorText = "File too large";
        return false;
    }
    if (name.size() > maxWriteNameBytes) {
        lastErrorText = "File name too long";
        return false;
    }
    std::uint8_t frame[maxFrameBytes] = {frameSync, cmdFileWrite, 0x01};
    std::memcpy(frame + 3, name.data(), name.size());
    frame[3 + name.size()] = 0;
    put24(frame + 4 + name.size(), static_cast<std::uint32_t>(size));
    const std::size_t length = name.size() + 8;
    frame[length - 1] = checksumOf(frame, length - 1);
    for (int attempt = 0; attempt < fileRequestAttempts; ++attempt) {
        if (!port.write(frame, length))
            continue;
        std::uint8_t reply = 0;
        if (readExact(&reply, 1) && reply == cmdFileWrite)
            return true;
    }
    lastErrorText = "Failed to initiate file write tranfer";
    return false;
}

bool BrenzaDriver::writeFile(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    if (!readyForTransactions())
        return false;
    if (!requestFileWrite(name, size))
        return false;
    std::uint8_t chunk[chunkBytes] = {frameSync, cmdChunk};
    for (std::size_t offset = 0; offset < size; offset += chunkDataBytes) {
        put24(chunk + 2, static_cast<std::uint32_t>(offset));
        std::memcpy(chunk + 5, data + offset, std::min(size - offset, chunkDataBytes));
        chunk[chunkBytes - 1] = checksumOf(chunk, chunkBytes - 1);
        bool taken = false;
        for (int attempt = 0; attempt < chunkWriteTries && !taken; ++attempt) {
            std::uint8_t answer = 0;
            taken = port.write(chunk, chunkBytes) && readExact(&answer, 1) && answer == chunkAck;
        }
        if (!taken)
            return false;
    }
    return true;
}
