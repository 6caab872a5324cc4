#pragma once
// Driver of the Ombrix IMU on its serial port: finds the device (baud rate
// and device index), reads and writes its one-byte registers, starts and
// stops its packet stream and reads one streaming packet at a time, checking
// framing and checksum (the contents are decoded by decodeOmbrixPacket).
// No lock of its own: the tracker holds its IMU mutex around every call.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "devices/SerialPort.h"

class OmbrixDriver {
public:
    // Thrown by readPacket; the reason is in lastError().
    struct BadStateException : std::exception {};
    struct ReadTimeoutException : std::exception {};
    struct BadChecksumException : std::exception {};

    static constexpr std::size_t packetBufferSize = 512;
    static constexpr std::uint8_t identityRegister = 0;
    static constexpr std::uint8_t identityValue = 22;
    static constexpr std::uint8_t packetTypeRegister = 16;
    static constexpr int detectReadTimeoutMs = 50;
    static constexpr int stopSettleMs = 50;

    OmbrixDriver() = default;
    ~OmbrixDriver();
    OmbrixDriver(const OmbrixDriver&) = delete;
    OmbrixDriver& operator=(const OmbrixDriver&) = delete;

    // Probes every baud rate and device index on the port; on success the
    // port stays open at the baud that answered with a 50 ms read time-out.
    bool detect(const std::string& portName);

    // One request/reply exchange, repeated up to retries more times. Only the
    // first replyLength bytes of reply are used; a reply longer than the
    // buffer is refused before anything is sent.
    bool transact(std::span<const std::uint8_t> request, std::size_t replyLength,
                  std::span<std::uint8_t> reply, int retries);

    // Moves the open port to another baud rate, after the device was told to
    // change its own, with a new read time-out; the port's text on failure.
    bool setBaudRate(std::uint32_t rate, int readTimeoutMs);

    bool ping();
    // Reads values.size() registers from firstAddress on, one request each;
    // values read before a failure stay in values.
    bool readRegisters(std::uint8_t firstAddress, std::span<std::uint8_t> values);
    bool writeRegister(std::uint8_t address, std::uint8_t value);
    bool startStreaming();
    bool stopStreaming();

    // One complete packet of the streaming type with a correct checksum;
    // throws BadStateException, ReadTimeoutException or BadChecksumException.
    void readPacket(std::span<std::uint8_t, packetBufferSize> buffer, std::size_t& length);

    // The last failure's reason; reading it clears it.
    std::string lastError();
    // The last detect could not open its port for another reason than a
    // port that is not there or that another program holds.
    bool portOpenFaulted() const { return port.openFaulted(); }

    // Closes the port when connected; nothing is sent to the device.
    void close();

    bool isConnected() const { return connected; }
    bool isStreaming() const { return streaming; }
    std::uint32_t baudRate() const { return baud; }
    std::uint8_t index() const { return deviceIndex; }
    std::uint8_t streamPacketType() const { return packetType; }

    // Synchronisation-frame collection of the tracker's read thread, kept
    // here so that startStreaming can restart it.
    bool syncActive = false;
    std::uint8_t syncLastCounter = 0;

private:
    std::uint8_t command(std::uint8_t opcode) const;
    // Register work needs a connected device that is not streaming.
    bool readyForRegisters();
    bool readRegister(std::uint8_t address, std::uint8_t& value);
    bool readByte(std::uint8_t& byte);

    bool connected = false;
    bool streaming = false;
    std::uint32_t baud = 0;
    std::uint8_t deviceIndex = 0;
    std::uint8_t reply[200] = {};
    std::uint8_t packetType = 0;
    std::string lastErrorText;
    SerialPort port;
};
