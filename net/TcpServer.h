#pragma once
// TCP command server of one tracker: listens on the tracker's port and serves
// one client at a time on its own thread, giving it the tracker's commands
// (TrackerCommands: IMU pass-through, configuration bytes by 24-bit address,
// file transfer to and from the tracker or its data folder, firmware upgrade).
//
// Threads: the owner (the tracker) constructs it, calls start() once the
// tracker object is complete (the thread calls its virtual operations) and
// stop() before the tracker is torn down; everything else runs on the server
// thread, which alone uses the socket, the frame buffer and the transfer
// buffer. The destructor must not run on the server thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "console/ReasonReport.h"
#include "net/Socket.h"

class TrackerCommands;

class TcpServer {
public:
    static constexpr std::uint8_t frameStart = 0xAB;
    static constexpr std::uint8_t commandPassThrough = 0xC0;
    static constexpr std::uint8_t commandReadConfig = 0xC3;
    static constexpr std::uint8_t commandWriteConfig = 0xC4;
    static constexpr std::uint8_t commandGetFile = 0xC5;
    static constexpr std::uint8_t commandPutFile = 0xC6;
    static constexpr std::uint8_t chunkAccepted = 0xC7;
    static constexpr std::uint8_t chunkRefused = 0xC8;

    static constexpr std::size_t frameBufferSize = 512;
    // Positions in a request are counted in 8 bits.
    static constexpr std::size_t maxFrameLength = 255;
    static constexpr std::size_t replyAreaSize = 16;
    static constexpr std::size_t chunkSize = 518;
    static constexpr std::size_t chunkDataSize = 512;
    static constexpr std::size_t chunkDataOffset = 5;
    static constexpr int maxChunkTries = 10;
    static constexpr std::uint32_t initialTransferCapacity = 64000;
    // The largest size the 24-bit size field can carry.
    static constexpr std::uint32_t maxFileSize = 0xFFFFFF;

    // Every receive returns after at most this long without data.
    static constexpr unsigned receiveTimeoutMs = 50;

    // Listens on the port (0: the system picks one, see port()). Throws
    // std::runtime_error with the socket's text when it cannot listen.
    // stallTimeoutMs: how long a request or a chunk that has begun may go
    // without new bytes before it is given up, in whole receive time-outs
    // (at least one); tests on loaded machines may allow more.
    TcpServer(std::uint16_t port, TrackerCommands& tracker, unsigned stallTimeoutMs = receiveTimeoutMs);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Starts the server thread; throws std::runtime_error with the system's
    // text when it cannot start. Once.
    void start();
    // Stops and joins the server thread and closes the sockets; idempotent.
    // The thread notices the request within about 50 ms of socket time-out.
    void stop();

    // The listening port, host byte order; 0 once closed.
    std::uint16_t port() const { return listeningPort; }

private:
    using FrameBuffer = std::array<std::uint8_t, frameBufferSize>;

    void run();
    bool readCommand(FrameBuffer& frame, std::size_t& length);
    // Reads the zero-terminated name from position 3 on; false (after
    // draining) when the terminator would not fit a frame of suffixLength
    // more bytes. zeroPosition: where the terminator was stored.
    bool readFileName(FrameBuffer& frame, std::size_t suffixLength, std::size_t& zeroPosition);
    void dispatchCommand(const FrameBuffer& frame, std::size_t length);
    // Collects n bytes; false after idlePasses receive time-outs in a row
    // without a byte, on a closed connection, an error or a stop request.
    bool receiveExact(std::uint8_t* destination, std::size_t n, unsigned idlePasses);
    bool receiveExact(std::uint8_t* destination, std::size_t n) { return receiveExact(destination, n, stallPasses); }
    void sendFileToClient(const FrameBuffer& frame);
    void receiveFileFromClient(const FrameBuffer& frame);
    bool versionFileText(const std::string& name, std::uint32_t& size);
    // False with the system's text in reason.
    bool saveFile(const std::string& name, std::uint32_t size, std::string& reason);
    bool sendFileChunks(std::uint32_t size);
    bool receiveFileChunks(std::uint32_t size);
    // Waits one receive time-out for the client's answer to a chunk; false
    // with the reason when none came: the time-out, or the socket's error
    // for this very receive (a closed or lost connection). False without a
    // reason on a stop request.
    bool awaitAnswer(std::uint8_t& answer, std::string& whyNone);
    std::vector<std::uint8_t> buildChunks(std::uint32_t size) const;
    // Grows the transfer buffer to hold size bytes (size <= maxFileSize).
    void reserveTransfer(std::uint32_t size);
    void writeByte(std::uint8_t value);

    TrackerCommands& tracker;
    const unsigned stallPasses;                // receive time-outs a begun read may wait
    std::vector<std::uint8_t> transferBuffer;  // its size is the capacity
    bool clientConnected = false;              // server thread only
    ReasonReport acceptFaults;                 // server thread only
    std::atomic<bool> running{false};
    bool started = false;                      // owner's thread only
    std::thread serverThread;
    TcpSocket socket;
    std::uint16_t listeningPort = 0;
};
