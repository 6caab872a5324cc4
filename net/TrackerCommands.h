#pragma once
// What the TCP command server asks of the tracker it serves. The tracker
// classes implement it; the server knows nothing else of them.
//
// Threads: every operation is called on the server thread while it runs
// (from TcpServer::start to TcpServer::stop).
#include <cstddef>
#include <cstdint>
#include <string>

class TrackerCommands {
public:
    // 0-based tracker index, for the server's messages.
    virtual int trackerIndex() const = 0;
    // The folder the get-file and put-file requests read from and write to.
    virtual std::string dataFolder() const = 0;

    // frame: the whole 0xC0 request; true when the reply bytes the frame asks
    // for (frame byte n + 4) are in reply. A request for more than
    // replyCapacity bytes must be refused.
    virtual bool imuPassThrough(const std::uint8_t* frame, std::size_t frameLength, std::uint8_t* reply,
                                std::size_t replyCapacity) = 0;
    // Configuration bytes by 24-bit address.
    virtual std::uint8_t getConfig(std::uint32_t address) = 0;
    virtual bool setConfig(std::uint32_t address, std::uint8_t value) = 0;
    // Files kept on the tracker itself; size: the bytes written to buffer.
    virtual bool readFile(const std::string& fileName, std::uint8_t* buffer, std::uint32_t capacity,
                          std::uint32_t& size) = 0;
    virtual bool writeFile(const std::string& fileName, const std::uint8_t* data, std::uint32_t size) = 0;
    virtual bool upgradeFirmware(const std::uint8_t* image, std::uint32_t size) = 0;

protected:
    ~TrackerCommands() = default;
};
