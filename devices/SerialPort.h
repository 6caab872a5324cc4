#pragma once
// One serial port for a tracker driver: open by name, line set-up with a
// read time-out, reads, writes and input purge. Never throws: failures give
// false and a last-error text that the drivers copy into their own. Used by
// one thread at a time (the owning driver is guarded by its caller's device
// mutex); the port is released by close or the destructor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Closes a port still open, then opens name ("/dev/" + name unless it
    // begins with '/') for sole use and applies 115200 baud with reads that
    // return at once. A failed set-up leaves the port open.
    bool open(const std::string& name);

    // readTimeoutMs: 0 reads take only what is buffered; otherwise a read
    // waits for all its bytes at most max(readTimeoutMs, 1) ms (a negative
    // value gives 1 ms).
    bool configure(std::uint32_t baud, int readTimeoutMs);

    // Up to count bytes within the read time-out; received may be short,
    // also 0. A line that hung up gives its buffered bytes, then failures.
    bool read(std::uint8_t* buffer, std::size_t count, std::size_t& received);

    // All count bytes; fails when the line takes no byte for writeStallMs.
    bool write(const std::uint8_t* data, std::size_t count);

    // Discards received bytes not yet read.
    bool purge();

    void close();

    std::string lastError() const { return lastErrorText; }
    // The last open failed for another reason than a port that is not there
    // or that another program holds.
    bool openFaulted() const { return openFault; }
    const std::string& name() const { return portName; }
    bool isOpen() const;
    int readTimeout() const { return readTimeoutMs; }

    static constexpr int writeStallMs = 1000;

private:
    bool fail(const char* prefix);

    std::string portName;
    int handle = -1;
    std::string lastErrorText;
    bool openFault = false;
    int readTimeoutMs = 0;
    // Read-ahead: one system read serves many of the drivers' small reads
    // (a streaming packet is read as sync byte, type byte and body, and
    // padding byte by byte). purge and close drop it with the line's input.
    std::array<std::uint8_t, 4096> ahead{};
    std::size_t aheadBegin = 0;
    std::size_t aheadEnd = 0;
};
