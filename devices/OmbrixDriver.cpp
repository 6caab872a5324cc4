/*
 * Talks to the device in short requests that carry the device index and an opcode and end in a
 * checksum byte. transact sends them and checks the replies, and the register, ping, stream and
 * detect methods are built on it. detect must succeed first, because it fixes the baud rate and
 * index that later requests use; startStreaming then learns the packet type that readPacket needs
 * to find and measure packets. While streaming, register access is refused until stopStreaming.
 * Failures leave a text in lastErrorText, and readPacket also throws.
 */
#include "devices/OmbrixDriver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "records/OmbrixPacket.h"

namespace {

constexpr std::uint8_t requestSync = 0xA5;
constexpr std::uint8_t opStop = 0;  // also the ping
constexpr std::uint8_t opReadRegister = 1;
constexpr std::uint8_t opWriteRegister = 2;
constexpr std::uint8_t opStartStreaming = 5;
constexpr int registerRetries = 3;
constexpr std::uint32_t detectBauds[] = {115200, 921600, 460800, 230400, 38400};
constexpr std::uint8_t deviceIndices = 8;

// The last byte makes the request's bytes sum to 0.
template <std::size_t N>
void seal(std::uint8_t (&request)[N])
{
    // The cast keeps the low 8 bits: 0xA5 + 0x01 + 0x10 is 0xB6, so the last byte is 0x4A.
    request[N - 1] = static_cast<std::uint8_t>(0 - byteSum(request, N - 1));
}

} // namespace

OmbrixDriver::~OmbrixDriver()
{
    close();
    port.close();
}

std::uint8_t OmbrixDriver::command(std::uint8_t opcode) const
{
    // Index in the high four bits, opcode in the low ones: index 2 with opStartStreaming gives
    // 0x25. transact expects this byte back as the first of a reply.
    return static_cast<std::uint8_t>((deviceIndex << 4) | opcode);
}

std::string OmbrixDriver::lastError()
{
    std::string text;
    text.swap(lastErrorText);
    return text;
}

void OmbrixDriver::close()
{
    if (connected) {
        port.close();
        connected = false;
        streaming = false;
    }
}

bool OmbrixDriver::transact(std::span<const std::uint8_t> request, std::size_t replyLength,
                            std::span<std::uint8_t> replyBuffer, int retries)
{
    if (replyLength > replyBuffer.size()) {
        lastErrorText = "Reply buffer too small";
        return false;
    }
    // retries counts the repeats, so 3 allows four attempts. The purge before each one drops stale
    // input that could be taken for this reply.
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (!port.purge() || !port.write(request.data(), request.size())) {
            lastErrorText = port.lastError();
            continue;
        }
        if (replyLength == 0)
            return true;
        std::size_t received = 0;
        if (!port.read(replyBuffer.data(), replyLength, received)) {
            lastErrorText = port.lastError();
        } else if (received == 0) {
            lastErrorText = "No response";
        } else if (received != replyLength) {
            lastErrorText = "Incorrect response length";
        } else if (replyBuffer[0] != request[1]) {
            lastErrorText = "Invalid echo";
        } else if (replyLength == 1 || byteSum(replyBuffer.data(), replyLength) == 0) {
            // A one-byte reply is only the echo and has no checksum; a longer one must sum to 0
            // over all its bytes.
            return true;
        } else {
            lastErrorText = "Invalid checksum";
        }
    }
    return false;
}

bool OmbrixDriver::setBaudRate(std::uint32_t rate, int readTimeoutMs)
{
    baud = rate;
    if (!port.configure(rate, readTimeoutMs)) {
        lastErrorText = port.lastError();
        return false;
    }
    return true;
}

bool OmbrixDriver::ping()
{
    // The same request as in stopStreaming, but here the echo is awaited.
    std::uint8_t request[3] = {requestSync, command(opStop), 0};
    seal(request);
    return transact(request, 1, reply, registerRetries);
}

bool OmbrixDriver::readyForRegisters()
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

bool OmbrixDriver::readRegister(std::uint8_t address, std::uint8_t& value)
{
    std::uint8_t request[4] = {requestSync, command(opReadRegister), address, 0};
    seal(request);
    if (!transact(request, 3, reply, registerRetries))
        return false;
    value = reply[1];
    return true;
}

bool OmbrixDriver::readRegisters(std::uint8_t firstAddress, std::span<std::uint8_t> values)
{
    if (!readyForRegisters())
        return false;
    // Keeps the address from wrapping to 0: from 250, six registers end at 255 and pass, seven are
    // refused.
    if (firstAddress + values.size() > 256) {
        lastErrorText = "Count out of range";
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!readRegister(static_cast<std::uint8_t>(firstAddress + i), values[i]))
            return false;
    }
    return true;
}

bool OmbrixDriver::writeRegister(std::uint8_t address, std::uint8_t value)
{
    if (!readyForRegisters())
        return false;
    std::uint8_t request[5] = {requestSync, command(opWriteRegister), address, value, 0};
    seal(request);
    return transact(request, 1, reply, registerRetries);
}

bool OmbrixDriver::startStreaming()
{
    if (!readyForRegisters())
        return false;
    std::uint8_t type = 0;
    // Read before the start request, since register access is refused while streaming.
    if (!readRegisters(packetTypeRegister, std::span<std::uint8_t>(&type, 1))) {
        lastErrorText = "Failed to get packet type";
        return false;
    }
    packetType = type;
    if (ombrixPacketLength(packetType) == 0) {
        lastErrorText = "Unsupported packet type";
        return false;
    }
    std::uint8_t request[3] = {requestSync, command(opStartStreaming), 0};
    seal(request);
    if (!transact(request, 0, reply, 0))
        return false;
    streaming = true;
    syncActive = false;
    return true;
}

bool OmbrixDriver::stopStreaming()
{
    if (!connected) {
        lastErrorText = "Not connected";
        return false;
    }
    std::uint8_t request[3] = {requestSync, command(opStop), 0};
    seal(request);
    if (!transact(request, 0, reply, registerRetries))
        return false;
    // The device may still be sending the packet it had begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopSettleMs));
    // Cleared only after the request was written and the pause is over; a failed write leaves the
    // driver streaming. Leftover packet bytes are dropped by the purge of the next transact.
    streaming = false;
    return true;
}

bool OmbrixDriver::detect(const std::string& portName)
{
    connected = false;
    streaming = false;
    if (!port.open(portName)) {
        lastErrorText = port.lastError();
        return false;
    }
    // With no answer, an index costs the 50 ms settling pause plus four ping attempts; if each
    // read waits out its 50 ms, the 5 x 8 combinations take about 10 s.
    for (const std::uint32_t rate : detectBauds) {
        baud = rate;
        if (!port.configure(rate, detectReadTimeoutMs))
            continue;
        for (std::uint8_t index = 0; index < deviceIndices; ++index) {
            // Set before the probe, because command() builds on the index and stopStreaming
            // refuses to run unless connected.
            deviceIndex = index;
            connected = true;
            std::uint8_t identity = 0;
            // Stopped first, since a device left streaming would mix packets with the replies.
            if (!stopStreaming() || !ping() || !readRegister(identityRegister, identity))
                continue;
            if (identity == identityValue)
                return true;
            lastErrorText = "Non-Ombrix device detected (ignored)";
        }
    }
    connected = false;
    port.close();
    lastErrorText = "Nothing detected";
    return false;
}

bool OmbrixDriver::readByte(std::uint8_t& byte)
{
    std::size_t received = 0;
    return port.read(&byte, 1, received) && received == 1;
}

void OmbrixDriver::readPacket(std::span<std::uint8_t, packetBufferSize> buffer, std::size_t& length)
{
    if (!connected) {
        lastErrorText = "Not connected";
        throw BadStateException();
    }
    if (!streaming) {
        lastErrorText = "Not streaming";
        throw BadStateException();
    }
    // Stays 0 when a later step throws, and is set only once the checksum has matched.
    length = 0;
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    // Streaming packets open with the same byte as the start request's command.
    const std::uint8_t sync = command(opStartStreaming);
    // A line that never shows a packet start (stuck, wrong baud, endless
    // padding) must not hold the caller's IMU mutex: the scan ends once the
    // read time-out has passed since the call began.
    const auto scanDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(port.readTimeout(), 1));
    for (;;) {
        if (!readByte(buffer[0])) {
            lastErrorText = "packet timeout";
            throw ReadTimeoutException();
        }
        if (buffer[0] == sync) {
            if (!readByte(buffer[1])) {
                lastErrorText = "packet timeout";
                throw ReadTimeoutException();
            }
            if (buffer[1] == packetType)
                break;
        }
        // Tested only when the last byte did not complete a packet start, so a start found late is
        // still read to its end.
        if (std::chrono::steady_clock::now() >= scanDeadline) {
            lastErrorText = "packet timeout";
            throw ReadTimeoutException();
        }
    }
    // Not 0 here: startStreaming refuses such a type, and streaming is set only after that check.
    const std::size_t packetLength = ombrixPacketLength(packetType);
    std::size_t received = 0;
    if (!port.read(buffer.data() + 2, packetLength - 2, received) || received != packetLength - 2) {
        lastErrorText = "packet timeout";
        throw ReadTimeoutException();
    }
    if (byteSum(buffer.data(), packetLength) != 0) {
        lastErrorText = "bad checksum";
        throw BadChecksumException();
    }
    length = packetLength;
}
