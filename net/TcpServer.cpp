/*
 * Serves one TCP client at a time with a binary command protocol that reads and changes a
 * tracker's configuration, passes commands to its IMU and moves files both ways. A single server
 * thread accepts the client, reads a frame, checks its byte sum and answers it before it reads the
 * next one. File commands carry on the exchange themselves, in fixed-size chunks that the
 * receiving side acknowledges one by one. Both directions share one transfer buffer, which needs
 * no lock because only the server thread uses it. Other threads only start and stop the server:
 * stop clears the running flag, joins the thread and then closes the sockets.
 */
#include "net/TcpServer.h"

#include "console/Console.h"
#include "net/TrackerCommands.h"
#include "records/OmbrixPacket.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Fixed replies that already carry their checksum, so their bytes add up to a multiple of 256:
// 0xC0 + 0x00 + 0x40 = 0x100.
constexpr std::uint8_t passThroughFailure[] = {0xC0, 0x00, 0x40};
// Shaped like the head of a file transfer with size 0: command, three size bytes, checksum. 0xC5 +
// 0x3B = 0x100.
constexpr std::uint8_t getFileFailure[] = {0xC5, 0x00, 0x00, 0x00, 0x3B};

// Frame layout pieces that follow the name of a file request: the checksum
// (get file), or the 24-bit size and the checksum (put file).
constexpr std::size_t getFileSuffix = 1;
constexpr std::size_t putFileSuffix = 4;
// A file request holds the start byte, the command and the source or destination code before the
// name.
constexpr std::size_t namePosition = 3;

struct VersionText {
    const char* fileName;
    const char* text;
};

// Answers for a get-file request from source 0 when the data folder has no file of that name.
constexpr VersionText versionTexts[] = {
    {"kxHubVersion.inf", "kxHub Version: 5.06 (Dec  8 2017)"},
    {"kxRxVersion.inf", "kxHub Version: 5.06 (Dec  8 2017)"},
    {"kxCoreVersion.inf", "kxCore Version: N/A"},
    {"kxTxVersion.inf", "Kavelo FW Version: N/A"},
};

// Least significant byte first: 2C 01 00 gives 0x12C = 300.
std::uint32_t read24(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
        | (static_cast<std::uint32_t>(bytes[2]) << 16);
}

// Bits above the 24th are dropped, so callers must keep the value below 16777216.
void write24(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
}

// Returns the byte that brings the sum of the range to a multiple of 256. A sum of 0 gives 0x100,
// which the cast turns into 0.
std::uint8_t checksumFor(const std::uint8_t* bytes, std::size_t count)
{
    return static_cast<std::uint8_t>(0x100 - byteSum(bytes, count));
}

// Names come from any network client and are joined to the data folder:
// only a plain file name may pass, so nothing outside the folder is reached
// and no control character reaches the console.
bool isPlainFileName(const std::string& name)
{
    // Two dots in a row are refused anywhere in the name, so "a..b" fails as well.
    if (name.empty() || name.find("..") != std::string::npos)
        return false;
    // The conversion to unsigned keeps bytes from 0x80 up, as in UTF-8 names, from counting as
    // negative and so as control characters.
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

// Copies up to the first zero byte, so the frame must have passed readFileName, which accepts a
// name only with its terminating zero.
std::string nameAt(const std::uint8_t* frame)
{
    return std::string(reinterpret_cast<const char*>(frame + namePosition));
}

} // namespace

// Binds and listens at once, so a port that cannot be had shows up as an exception here and not
// later on the server thread. The stall limit is counted in receive time-outs, rounded down but at
// least one.
TcpServer::TcpServer(std::uint16_t port, TrackerCommands& servedTracker, unsigned stallTimeoutMs)
    : tracker(servedTracker),
      stallPasses(std::max(1u, stallTimeoutMs / receiveTimeoutMs)),
      transferBuffer(initialTransferCapacity)
{
    if (!socket.listen(port)) {
        const std::string text = socket.lastError();
        // A listen that fails after the socket was created can leave the handle open.
        socket.closeAll();
        throw std::runtime_error(text);
    }
    // Asked from the socket rather than copied from the parameter, because port 0 lets the system
    // choose.
    listeningPort = socket.localPort();
}

TcpServer::~TcpServer()
{
    stop();
    clientConnected = false;
}

// Works once per object: started is never reset, so a call after stop does nothing.
void TcpServer::start()
{
    if (started)
        return;
    started = true;
    // Must be set before the thread exists, or run could find it false and end at once.
    running = true;
    try {
        serverThread = std::thread(&TcpServer::run, this);
    } catch (const std::system_error& e) {
        // With running false again a later stop returns early, so the sockets are closed here.
        running = false;
        socket.closeAll();
        listeningPort = 0;
        throw std::runtime_error(e.what());
    }
}

// The exchange lets only the first call after a start do the work; further calls, or one without a
// start, return at once.
void TcpServer::stop()
{
    if (!running.exchange(false))
        return;
    // The thread uses the socket without a lock, so it has to end before the sockets are closed.
    // It sees the cleared flag after its current receive or accept wait.
    if (serverThread.joinable()) {
        try {
            serverThread.join();
        } catch (const std::system_error& e) {
            printSensorMessage(tracker.trackerIndex(), std::string("Error stopping TCP thread: ") + e.what());
        }
    }
    socket.closeAll();
    listeningPort = 0;
}

// Alternates between two states: with a client it reads and answers commands, without one it waits
// for the next. Both waits are short, so the running flag is looked at regularly.
void TcpServer::run()
{
    FrameBuffer frame;
    while (running.load()) {
        if (socket.connected()) {
            frame.fill(0);
            std::size_t length = 0;
            // False also covers an idle client and a rejected frame. A lost connection shows in
            // connected() on the next pass.
            if (readCommand(frame, length))
                dispatchCommand(frame, length);
            continue;
        }
        // clientConnected still holds the state from before the loss, so the line is printed once
        // per client. It must come before the accept overwrites the flag.
        if (clientConnected)
            printSensorMessage(tracker.trackerIndex(), "TCP: Client disconnected");
        clientConnected = socket.acceptClient();
        if (clientConnected) {
            acceptFaults.clear();
            printSensorMessage(tracker.trackerIndex(), "TCP: Client connected");
        } else if (socket.acceptFailed()) {
            acceptFaults.say(tracker.trackerIndex(), "TCP: Failed to accept client - " + socket.lastError());
            // The client stays queued and the socket stays readable: try again
            // at the accept wait's pace rather than at once, without end.
            std::this_thread::sleep_for(std::chrono::milliseconds(receiveTimeoutMs));
        }
    }
}

// Returns true only when all n bytes arrived. idlePasses is the number of receives in a row that
// may bring nothing: with 3, two empty ones are tolerated and the third ends the wait. Bytes
// already taken are not put back on failure.
bool TcpServer::receiveExact(std::uint8_t* destination, std::size_t n, unsigned idlePasses)
{
    // TCP may split a request or a chunk; pieces are collected until all
    // arrived, and only a stall without progress ends the wait.
    std::size_t got = 0;
    unsigned idle = 0;
    while (got < n) {
        std::size_t received = 0;
        if (!socket.receive(destination + got, n - got, received)) {
            // A lost connection gets no line here because run reports it.
            if (socket.connected())
                printSensorMessage(tracker.trackerIndex(),
                                   "TCP: Error reading from server - " + socket.lastError());
            return false;
        }
        // Looked at before the bytes are counted, so a stop ends even a transfer that keeps
        // flowing.
        if (!running.load())
            return false;
        if (received == 0) {
            if (++idle >= idlePasses)
                return false;
            continue;
        }
        idle = 0;
        got += received;
    }
    return true;
}

// Reads byte by byte because the name's length is not sent, and reading further could take bytes
// of the next command. zeroPosition is the index of the terminating zero.
bool TcpServer::readFileName(FrameBuffer& frame, std::size_t suffixLength, std::size_t& zeroPosition)
{
    for (std::size_t position = namePosition;; ++position) {
        // A zero at this position would make the frame position + suffixLength + 1 bytes long.
        // Testing that before the read keeps the name and the later suffix inside the frame
        // buffer.
        if (position + suffixLength + 1 > maxFrameLength) {
            socket.drain();
            printSensorFormatted(tracker.trackerIndex(), "TCP: Command too long (%x)\n", frame[1]);
            return false;
        }
        if (!receiveExact(&frame[position], 1))
            return false;
        if (frame[position] == 0) {
            zeroPosition = position;
            return true;
        }
    }
}

// Collects one whole frame and sets length, which is valid only when the result is true. A byte
// that is not the start byte is dropped, so after a disturbance the reader skips on to the next
// start byte. Each command fixes where its remainder starts and how long it is; the common end
// reads that and checks the sum. Rejected frames get no reply.
bool TcpServer::readCommand(FrameBuffer& frame, std::size_t& length)
{
    // The first byte is the idle poll: one receive time-out, then the loop
    // looks at the running flag and the connection again.
    if (!receiveExact(&frame[0], 1, 1) || frame[0] != frameStart)
        return false;
    if (!receiveExact(&frame[1], 1))
        return false;

    std::size_t remainderStart = 0;
    std::size_t remainderLength = 0;
    switch (frame[1]) {
    case commandPassThrough: {
        if (!receiveExact(&frame[2], 2))
            return false;
        // With n = 2 the frame is 9 bytes: four read so far, two data bytes at 4 and 5, the wanted
        // answer length at 6, one more byte and the checksum at 8. dispatchCommand finds the
        // answer length at length - 3 = 6.
        const std::size_t n = frame[3];
        length = n + 7;
        if (length > maxFrameLength) {
            socket.drain();
            printSensorFormatted(tracker.trackerIndex(), "TCP: Command too long (%x)\n", frame[1]);
            return false;
        }
        remainderStart = 4;
        remainderLength = n + 3;
        break;
    }
    // Three bytes for the 24-bit number and the checksum follow the command.
    case commandReadConfig:
        length = 6;
        remainderStart = 2;
        remainderLength = 4;
        break;
    // As for reading, with the new value at byte 5 before the checksum.
    case commandWriteConfig:
        length = 7;
        remainderStart = 2;
        remainderLength = 5;
        break;
    case commandGetFile:
    case commandPutFile: {
        if (!receiveExact(&frame[2], 1))
            return false;
        const std::size_t suffix = frame[1] == commandGetFile ? getFileSuffix : putFileSuffix;
        std::size_t zero = 0;
        if (!readFileName(frame, suffix, zero))
            return false;
        // For a get of "a" the zero is at 4 and the checksum at 5, which makes 6 bytes.
        length = zero + suffix + 1;
        remainderStart = zero + 1;
        remainderLength = suffix;
        break;
    }
    default:
        // The length of an unknown command cannot be told, so everything that has arrived is
        // dropped rather than read as further commands.
        socket.drain();
        printSensorFormatted(tracker.trackerIndex(), "TCP: Unrecognized command (%x)\n", frame[1]);
        return false;
    }

    if (!receiveExact(&frame[remainderStart], remainderLength)) {
        writeConsoleText("failed to read remainder of command\n");
        return false;
    }
    // The checksum byte is part of the sum, so an intact frame gives 0.
    if (byteSum(frame.data(), length) != 0) {
        printSensorMessage(tracker.trackerIndex(), "TCP: Command checksum failure");
        return false;
    }
    return true;
}

// Expects a frame that readCommand accepted. Replies begin with the command code; the short ones
// are built here and sent at the end, while the file commands do their own sending and return
// early.
void TcpServer::dispatchCommand(const FrameBuffer& frame, std::size_t length)
{
    std::array<std::uint8_t, replyAreaSize> reply{};
    reply[0] = frame[1];
    std::size_t replyLength = 0;
    const std::uint8_t* replyBytes = reply.data();

    switch (frame[1]) {
    case commandPassThrough: {
        // The client chooses r; the answer, its length byte and the checksum
        // must fit the reply area, so a larger r never reaches the tracker.
        const std::size_t wanted = frame[length - 3];
        const std::size_t answerCapacity = replyAreaSize - 3;
        if (wanted <= answerCapacity
            && tracker.imuPassThrough(frame.data(), length, &reply[2], answerCapacity)) {
            reply[1] = static_cast<std::uint8_t>(wanted);
            // For a wanted length of 4 the answer fills reply[2] to reply[5], the checksum goes to
            // reply[6] and 7 bytes are sent.
            reply[wanted + 2] = checksumFor(reply.data(), wanted + 2);
            replyLength = wanted + 3;
        } else {
            replyBytes = passThroughFailure;
            replyLength = sizeof passThroughFailure;
        }
        break;
    }
    case commandReadConfig:
        reply[1] = tracker.getConfig(read24(&frame[2]));
        reply[2] = checksumFor(reply.data(), 2);
        replyLength = 3;
        break;
    case commandWriteConfig:
        tracker.setConfig(read24(&frame[2]), frame[5]);
        // The reply is the bare command code, without a checksum.
        replyLength = 1;
        break;
    case commandGetFile:
        sendFileToClient(frame);
        return;
    case commandPutFile:
        receiveFileFromClient(frame);
        return;
    default:
        return;
    }
    socket.write(replyBytes, replyLength);
}

// Loads the whole file into the transfer buffer, from the data folder or the built-in texts
// (source 0) or from the tracker (source 1), before anything is sent. Until then a failure can
// still be answered with the fixed failure reply.
void TcpServer::sendFileToClient(const FrameBuffer& frame)
{
    const std::string name = nameAt(frame.data());
    const std::uint8_t source = frame[2];
    if (!isPlainFileName(name)) {
        printSensorMessage(tracker.trackerIndex(), "TCP: Invalid file name");
        socket.write(getFileFailure, sizeof getFileFailure);
        return;
    }

    std::uint32_t size = 0;
    switch (source) {
    case 0:
        if (!versionFileText(name, size)) {
            printSensorMessage(tracker.trackerIndex(), "Failed to load " + name + " from disk");
            socket.write(getFileFailure, sizeof getFileFailure);
            return;
        }
        break;
    case 1: {
        // The limit for a tracker file is the buffer's present size, which grows with larger
        // transfers and never shrinks.
        const auto capacity = static_cast<std::uint32_t>(transferBuffer.size());
        // A size beyond the buffer would send bytes that were never read.
        if (!tracker.readFile(name, transferBuffer.data(), capacity, size) || size > capacity) {
            printSensorMessage(tracker.trackerIndex(), "Failed to retrieve " + name + " from tracker");
            socket.write(getFileFailure, sizeof getFileFailure);
            return;
        }
        printSensorMessage(tracker.trackerIndex(), "Retrieved " + name + " from tracker");
        break;
    }
    default:
        socket.write(getFileFailure, sizeof getFileFailure);
        return;
    }

    if (sendFileChunks(size))
        printSensorMessage(tracker.trackerIndex(), "Sent " + name + " via TCP");
    else
        printSensorMessage(tracker.trackerIndex(), "Failed to send " + name + " via TCP");
}

// Takes the complete transfer first and only then stores it on disk (0), in the tracker (1) or as
// firmware (2), so an aborted transfer changes none of them. On success nothing follows the
// acknowledgement of the last chunk.
void TcpServer::receiveFileFromClient(const FrameBuffer& frame)
{
    const std::string name = nameAt(frame.data());
    const std::uint8_t destination = frame[2];
    // The size follows the name's zero: for "a.b" the zero is at 6 and the size at 7 to 9.
    const std::uint32_t size = read24(&frame[namePosition + name.size() + 1]);

    // receiveFileChunks has already sent the refusal, so a second one here would put the client
    // out of step.
    if (!receiveFileChunks(size)) {
        printSensorMessage(tracker.trackerIndex(), "Failed to read " + name + " from TCP client");
        return;
    }
    // A refused name still takes the whole transfer, so that the client
    // stays in step, and is then answered like an unknown destination.
    if (!isPlainFileName(name)) {
        printSensorMessage(tracker.trackerIndex(), "TCP: Invalid file name");
        writeByte(chunkRefused);
        return;
    }
    // A put that was taken but could not be stored ends with C8, as one the
    // server refused does: the client is the only one who asked.
    bool stored = false;
    switch (destination) {
    case 0: {
        std::string reason;
        stored = saveFile(name, size, reason);
        printSensorMessage(tracker.trackerIndex(),
                           stored ? "Saved " + name + " to disk" : "Failed to save " + name + " to disk: " + reason);
        break;
    }
    case 1:
        stored = tracker.writeFile(name, transferBuffer.data(), size);
        printSensorMessage(tracker.trackerIndex(),
                           (stored ? "Sent " : "Failed to send ") + name + " to tracker");
        break;
    case 2:
        stored = tracker.upgradeFirmware(transferBuffer.data(), size);
        printSensorMessage(tracker.trackerIndex(), std::string("Firmware upgrade ") + (stored ? "complete" : "failed"));
        break;
    default:
        break;
    }
    if (!stored)
        writeByte(chunkRefused);
}

// Fills the transfer buffer and sets size. A file in the data folder, whatever its name, takes
// precedence over a built-in text; one that exists but cannot be read fails without falling back
// to the text.
bool TcpServer::versionFileText(const std::string& name, std::uint32_t& size)
{
    const fs::path path = tracker.dataFolder() + "/" + name;
    std::error_code error;
    if (fs::exists(path, error)) {
        const auto fileSize = fs::file_size(path, error);
        // A size the 24-bit field cannot carry would be sent wrapped.
        if (error || fileSize > maxFileSize)
            return false;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        size = static_cast<std::uint32_t>(fileSize);
        // Must come before the read, since growing replaces the buffer.
        reserveTransfer(size);
        in.read(reinterpret_cast<char*>(transferBuffer.data()), static_cast<std::streamsize>(size));
        // A file that became shorter after its size was taken fails here instead of being sent
        // with old buffer contents at its end.
        return static_cast<std::uint32_t>(in.gcount()) == size;
    }
    for (const VersionText& entry : versionTexts) {
        if (name == entry.fileName) {
            size = static_cast<std::uint32_t>(std::strlen(entry.text));
            // Relies on the buffer's initial capacity being at least the length of the longest
            // built-in text, as nothing is reserved here.
            std::memcpy(transferBuffer.data(), entry.text, size);
            return true;
        }
    }
    return false;
}

// Replaced whole, never emptied in place: a reader (a recording that starts
// meanwhile, a replay, another program) and a power cut find the old file
// or the new one.
bool TcpServer::saveFile(const std::string& name, std::uint32_t size, std::string& reason)
{
    return platform::writeFileWhole(tracker.dataFolder() + "/" + name, transferBuffer.data(), size, reason);
}

// Cuts the first size bytes of the transfer buffer into chunks of equal length, each with start
// byte, accept code, 24-bit offset, data and a checksum in the last byte. The count is rounded up:
// one byte more than chunkDataSize gives two chunks, the second with one data byte and zeros
// behind it. Size 0 gives none.
std::vector<std::uint8_t> TcpServer::buildChunks(std::uint32_t size) const
{
    const std::size_t count = (static_cast<std::size_t>(size) + chunkDataSize - 1) / chunkDataSize;
    std::vector<std::uint8_t> chunks(count * chunkSize, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* chunk = &chunks[i * chunkSize];
        const std::size_t offset = i * chunkDataSize;
        chunk[0] = frameStart;
        chunk[1] = chunkAccepted;
        write24(&chunk[2], static_cast<std::uint32_t>(offset));
        const std::size_t dataBytes = std::min(chunkDataSize, static_cast<std::size_t>(size) - offset);
        std::memcpy(&chunk[chunkDataOffset], &transferBuffer[offset], dataBytes);
        chunk[chunkSize - 1] = checksumFor(chunk, chunkSize - 1);
    }
    return chunks;
}

// Sends the head with the size, then one chunk at a time, going on only when the client has
// accepted it. A failed write or a missing answer repeats the same chunk; any other answer ends
// the transfer.
bool TcpServer::sendFileChunks(std::uint32_t size)
{
    const std::vector<std::uint8_t> chunks = buildChunks(size);
    // Bytes left over from before the transfer would otherwise be taken for the answer to the
    // first chunk.
    socket.drain();
    std::uint8_t head[5] = {commandGetFile};
    // A size of 300 goes out as 2C 01 00.
    write24(&head[1], size);
    head[4] = checksumFor(head, 4);
    socket.write(head, sizeof head);

    for (std::size_t offset = 0; offset < chunks.size(); offset += chunkSize) {
        for (int tries = 0;; ++tries) {
            // Failed writes count as tries too, so a broken connection cannot keep the loop going.
            if (tries >= maxChunkTries || !running.load())
                return false;
            if (!socket.write(&chunks[offset], chunkSize)) {
                printSensorMessage(tracker.trackerIndex(),
                                   "TCP: Writing to socket failed - " + socket.lastError());
                continue;
            }
            std::uint8_t answer = 0;
            // New for each try: awaitAnswer leaves it empty on a stop, and a reason from an
            // earlier try would hide that.
            std::string noAnswer;
            if (!awaitAnswer(answer, noAnswer)) {
                if (noAnswer.empty())  // a stop request
                    return false;
                printSensorMessage(tracker.trackerIndex(), "TCP: No ACK received - " + noAnswer);
                continue;
            }
            if (answer == chunkAccepted)
                break;
            printSensorMessage(tracker.trackerIndex(), "TCP: Invalid data or nACK during file transfer");
            socket.drain();
            return false;
        }
    }
    return true;
}

// Waits for one byte. On false, whyNone holds the reason, or is left untouched when the server is
// stopping, which is how the caller tells the two apart.
bool TcpServer::awaitAnswer(std::uint8_t& answer, std::string& whyNone)
{
    // The wait lasts the whole time-out, even when a receive comes back early,
    // so that a line saying nothing came in that time is true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(receiveTimeoutMs);
    for (;;) {
        std::size_t received = 0;
        if (!socket.receive(&answer, 1, received)) {
            whyNone = socket.lastError();
            return false;
        }
        if (received == 1)
            return true;
        if (!running.load())
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            whyNone = "no answer in " + std::to_string(receiveTimeoutMs) + " ms";
            return false;
        }
    }
}

// Fills the transfer buffer with size bytes and answers every chunk. Chunks always come at full
// length, so the client has to pad the last one. Data is placed in order of arrival; the offset
// inside a chunk is not used. Size 0 succeeds right after the first acknowledgement.
bool TcpServer::receiveFileChunks(std::uint32_t size)
{
    reserveTransfer(size);
    // Has to come before the acknowledgement, which invites the client to send: draining
    // afterwards could throw away the first chunk.
    socket.drain();
    writeByte(commandPutFile);

    std::array<std::uint8_t, chunkSize> chunk;
    for (std::uint32_t offset = 0; offset < size; offset += chunkDataSize) {
        chunk.fill(0);
        if (!receiveExact(chunk.data(), chunkSize) || byteSum(chunk.data(), chunkSize) != 0) {
            writeByte(chunkRefused);
            return false;
        }
        writeByte(chunkAccepted);
        // Leaves out the padding of the last chunk, which could otherwise run past the reserved
        // size.
        const std::size_t dataBytes = std::min<std::size_t>(chunkDataSize, size - offset);
        std::memcpy(&transferBuffer[offset], &chunk[chunkDataOffset], dataBytes);
    }
    return true;
}

// Only grows the buffer, and growing discards its contents and invalidates pointers into it, so
// call it before filling.
void TcpServer::reserveTransfer(std::uint32_t size)
{
    if (transferBuffer.size() < size)
        transferBuffer = std::vector<std::uint8_t>(size);
}

void TcpServer::writeByte(std::uint8_t value)
{
    socket.write(&value, 1);
}
