#pragma once
// Driver of a Brenza tracker's serial protocol: finds the device's baud
// rate, starts and stops its stream, reads one streaming packet at a time,
// reads and writes registers, forwards requests to the device's Ombrix IMU
// and transfers named files both ways. It knows nothing of what the packets
// mean. No lock of its own: the tracker holds its driver mutex around every
// call, so at most one transaction is on the wire.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "devices/SerialPort.h"

class BrenzaDriver {
public:
    // Thrown by readPacket only; the last-error text is set for the state
    // failures alone.
    struct BadStateException : std::exception {};
    struct ReadTimeoutException : std::exception {};
    struct InsufficientBufferException : std::exception {};
    struct BadChecksumException : std::exception {};

    static constexpr std::uint32_t baudList[3] = {460800, 230400, 115200};
    static constexpr std::uint8_t acceptedTypes[5] = {3, 4, 13, 7, 23};
    static constexpr int readTimeoutMs = 100;
    // A packet body whose bytes keep coming is read on past the read
    // time-out, up to this long in all.
    static constexpr int packetBodyLimitMs = 1000;
    // A device that answers every other ping never settles the count of
    // good and bad pings: the probe of one rate ends after this many.
    static constexpr int maxPingsPerBaud = 12;
    static constexpr std::size_t chunkDataBytes = 512;
    static constexpr std::size_t chunkBytes = 518;
    static constexpr std::size_t maxFileSize = 0xFFFFFF;
    // Requests are assembled in a 512-byte frame.
    static constexpr std::size_t maxReadNameBytes = 507;
    static constexpr std::size_t maxWriteNameBytes = 504;
    static constexpr std::size_t maxPassThroughReply = 3;

    BrenzaDriver() = default;
    ~BrenzaDriver();
    BrenzaDriver(const BrenzaDriver&) = delete;
    BrenzaDriver& operator=(const BrenzaDriver&) = delete;

    // Opens the port and probes the baud rates in order until three pings
    // in a row are answered.
    bool open(const std::string& portName);
    // Stops a stream, closes the port, clears the flags and the text.
    void close();
    std::string lastError() const { return lastErrorText; }
    // The last open could not open its port for another reason than a port
    // that is not there or that another program holds.
    bool portOpenFaulted() const { return port.openFaulted(); }

    bool ping();
    bool startStreaming();
    bool stopStreaming();

    // One streaming packet of an accepted type into buffer[0..capacity);
    // throws the four exceptions above. A length that no packet of its type
    // has is refused before the body is read; the next call then searches
    // from the byte after the false type byte, as it does through the bytes
    // of a packet refused by its checksum unless a packet start follows it:
    // a false start costs the packets it touched, not those it swallowed.
    void readPacket(std::uint8_t* buffer, std::size_t capacity, std::size_t& length, std::uint8_t& type);

    // 24-bit addresses, 8-bit values. setRegister may be used while
    // streaming and then leaves the received stream alone.
    bool getRegister(std::uint32_t address, std::uint8_t& value);
    bool setRegister(std::uint32_t address, std::uint8_t value);

    // The IMU's data-rate divisor (its register 15), through the device.
    bool readImuRateDivisor(std::uint8_t& value);

    // Completes (byte 0x0A and checksum) and sends the caller's 0xC0 frame
    // of n + 7 bytes, then reads reply.size() bytes (at most 3) of the IMU's
    // reply.
    bool imuPassThrough(std::span<std::uint8_t> frame, std::span<std::uint8_t> reply);

    // Whole-file transfers and their first steps; sizes are 24-bit.
    bool requestFileRead(const std::string& name, std::size_t& size);
    bool readFile(const std::string& name, std::uint8_t* buffer, std::size_t capacity, std::size_t& size);
    bool requestFileWrite(const std::string& name, std::size_t size);
    bool writeFile(const std::string& name, const std::uint8_t* data, std::size_t size);

    bool isConnected() const { return connected; }
    bool isStreaming() const { return streaming; }
    std::uint32_t foundBaudRate() const { return foundBaud; }

private:
    bool readyForTransactions();
    bool writeFrame(const std::uint8_t* frame, std::size_t length);
    // Exactly count bytes within the time-out; false on failure or a short
    // read.
    bool readExact(std::uint8_t* buffer, std::size_t count);
    void readStreamBytes(std::uint8_t* buffer, std::size_t count);
    void readPacketBody(std::uint8_t* buffer, std::size_t count);
    // Bytes given back by a refused packet, read again before the line's.
    std::size_t takeGivenBack(std::uint8_t* buffer, std::size_t count);
    void giveBack(const std::uint8_t* bytes, std::size_t count);
    void dropGivenBack();
    void closeKeepingError();

    SerialPort port;
    std::string lastErrorText;
    std::vector<std::uint8_t> givenBack;  // unread from givenBackAt on
    std::size_t givenBackAt = 0;
    std::vector<std::uint8_t> spare;      // givenBack's next storage
    bool streaming = false;
    bool connected = false;
    std::uint32_t foundBaud = 0;
};
