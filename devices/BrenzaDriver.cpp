#include "devices/BrenzaDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "devices/PortSearch.h"
#include "records/OmbrixPacket.h"
#include "records/Records.h"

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
// Type, length, tick, format code, offset: what is read of an image chunk
// before its pixels.
constexpr std::size_t imageChunkHeader = 11;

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

// Whether a packet of the type can be `total` bytes long: header, the fixed
// fields its user reads, checksum; an IMU record is always 18 bytes, a
// diagnostic 25, a target packet holds at most the 250 targets of an image.
bool possibleLength(std::uint8_t type, std::size_t total)
{
    switch (type) {
    case 4: return total >= 8 && total <= 8 + 14 * static_cast<std::size_t>(targetRows);
    case 7: return total >= imageChunkHeader + 1;
    case 13: return total == 25;
    case 23: return total >= 5;
    default: return false;
    }
}

// An image chunk's pixels lie within an image of its format.
bool possibleChunk(const std::uint8_t* head, std::size_t total)
{
    std::uint32_t width = 0, height = 0, bytesPerPixel = 0;
    if (!getImageFormatSize(head[7], width, height, bytesPerPixel))
        return false;
    const std::size_t imageBytes = static_cast<std::size_t>(width) * height * bytesPerPixel;
    return get24(head + 8) + (total - imageChunkHeader - 1) <= imageBytes;
}

bool acceptedType(std::uint8_t byte)
{
    return std::find(std::begin(BrenzaDriver::acceptedTypes), std::end(BrenzaDriver::acceptedTypes), byte) !=
           std::end(BrenzaDriver::acceptedTypes);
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
    dropGivenBack();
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
    dropGivenBack();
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

std::size_t BrenzaDriver::takeGivenBack(std::uint8_t* buffer, std::size_t count)
{
    const std::size_t n = std::min(count, givenBack.size() - givenBackAt);
    if (n == 0)
        return 0;
    std::memcpy(buffer, givenBack.data() + givenBackAt, n);
    givenBackAt += n;
    if (givenBackAt == givenBack.size())
        dropGivenBack();
    return n;
}

void BrenzaDriver::giveBack(const std::uint8_t* bytes, std::size_t count)
{
    spare.assign(bytes, bytes + count);
    spare.insert(spare.end(), givenBack.begin() + static_cast<std::ptrdiff_t>(givenBackAt), givenBack.end());
    givenBack.swap(spare);
    givenBackAt = 0;
}

void BrenzaDriver::dropGivenBack()
{
    givenBack.clear();
    givenBackAt = 0;
}

void BrenzaDriver::readStreamBytes(std::uint8_t* buffer, std::size_t count)
{
    if (!connected) {
        lastErrorText = "not connected";
        throw ReadTimeoutException();
    }
    const std::size_t taken = takeGivenBack(buffer, count);
    if (taken < count && !readExact(buffer + taken, count - taken))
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
    std::size_t done = takeGivenBack(buffer, count);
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
        // A false start among the bytes given back by the last refusal is
        // passed over quietly: that refusal was the damage's one report.
        std::size_t replayed = 0;
        std::uint8_t head[imageChunkHeader] = {};
        for (;;) {
            replayed = givenBack.size() - givenBackAt;
            readStreamBytes(head, 1);
            if (acceptedType(head[0]))
                break;
            if (std::chrono::steady_clock::now() >= scanDeadline)
                throw ReadTimeoutException();
        }
        const auto refuse = [&](std::size_t read) {
            if (read > replayed)
                throw BadChecksumException();
        };
        const std::uint8_t packetType = head[0];
        std::size_t total = 18;
        std::size_t header = 1;
        if (packetType != 3) {
            const std::size_t count = packetType == 23 ? 3 : 2;
            readStreamBytes(head + 1, count);
            total = head[1] | (static_cast<std::size_t>(head[2]) << 8) |
                    (count == 3 ? static_cast<std::size_t>(head[3]) << 16 : 0);
            header = 1 + count;
            if (packetType == 7 && possibleLength(packetType, total)) {
                readStreamBytes(head + header, imageChunkHeader - header);
                header = imageChunkHeader;
            }
            // A false type byte, a garbled length: no body is read, and the
            // search goes on from the byte after the type byte.
            if (!possibleLength(packetType, total) || (packetType == 7 && !possibleChunk(head, total))) {
                giveBack(head + 1, header - 1);
                refuse(header);
                continue;
            }
        }
        if (total > capacity) {
            // Drop the body rather than scan it for a packet start: a false
            // start inside it would pass the checksum one time in 256. A
            // false type byte can announce up to 16 MiB, so the drop ends
            // with the time-out.
            const auto dropDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
            std::size_t left = total - header;
            for (std::size_t taken = 1; left > 0 && taken > 0; left -= taken)
                taken = takeGivenBack(buffer, std::min(left, capacity));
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
        std::memcpy(buffer, head, header);
        readPacketBody(buffer + header, total - header);
        if (byteSum(buffer, total) == 0) {
            type = packetType;
            length = total;
            return;
        }
        // A real packet damaged on the line is followed by the next one's
        // type byte; after a false start that read a plausible length, the
        // byte after its end lies anywhere, and the packets it swallowed are
        // searched again. Not the damaged packet's own bytes: pixels are
        // full of false starts.
        std::uint8_t next = 0;
        std::size_t received = 0;
        const bool more = takeGivenBack(&next, 1) == 1 || (port.read(&next, 1, received) && received == 1);
        if (more)
            giveBack(&next, 1);
        if (!more || !acceptedType(next))
            giveBack(buffer + 1, total - 1);
        std::memset(buffer, 0, total);
        refuse(total);
    }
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
