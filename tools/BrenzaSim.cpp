/*
 * Plays the device end of a serial link on a pseudo-terminal: it answers register, inner IMU and
 * file requests and streams IMU records with image, target and diagnostic packets between them.
 * One worker thread does all the traffic: each pass of serve() takes the host's bytes through
 * parseInput() to the handlers, makes the records that are due, and lets writePending() send from
 * the byte queue they all append to. Setters and getters called from other threads share that
 * state under simMutex, and what they set takes effect in a later pass. Offsets kept beside the
 * queue, for packet ends and holds, count from its first byte and must move with it.
 */
#include "tools/BrenzaSim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace kxtools {

namespace {

constexpr std::uint8_t sync = 0xAB;
// One file chunk on the wire: sync, type, three bytes of offset, 512 data bytes and the checksum,
// 1 + 1 + 3 + 512 + 1 = 518.
constexpr std::size_t chunkBytes = 518;
constexpr std::size_t chunkData = 512;
constexpr std::uint8_t junkByte = 0xEE;  // no streaming type
// With this much queued, 8 MiB, produceStream() makes no further record, which bounds the memory
// when the host does not read.
constexpr std::size_t maxPending = 8u << 20;
// An unpaced stream tops the queue up to about this size in each pass.
constexpr std::size_t fastBatchBytes = 4096;
constexpr int idleWaitMs = 5;
constexpr std::size_t maxRequestBytes = 512;
constexpr std::uint8_t pingValue = 0x01;
// Following the host, a record is made only while less than this is unread.
constexpr long followSlackBytes = 1024;

// The steady clock keeps schedules and gaps unaffected when the wall clock is set.
std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sum is kept modulo 256, so a sealed packet adds up to 0 over all its bytes.
std::uint8_t sum8(const std::uint8_t* bytes, std::size_t count)
{
    unsigned s = 0;
    for (std::size_t i = 0; i < count; ++i)
        s += bytes[i];
    return static_cast<std::uint8_t>(s);
}

// The last byte must already be there as a placeholder, since it is overwritten. For 01 02 00 the
// sum is 3, the last byte becomes FD, and the whole adds up to 256, which is 0 in eight bits.
void seal(std::vector<std::uint8_t>& bytes)
{
    bytes.back() = static_cast<std::uint8_t>(0 - sum8(bytes.data(), bytes.size() - 1));
}

// Low byte first: 0x1234 goes out as 34 12. The wider helpers build on this order.
void put16(std::vector<std::uint8_t>& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put24(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putFloat(std::vector<std::uint8_t>& out, float f)
{
    std::uint32_t bits;
    // Copying the bytes takes the float's bit pattern without breaking the aliasing rules.
    std::memcpy(&bits, &f, sizeof bits);
    put32(out, bits);
}

// A side packet made already, handed over as it is.
std::function<std::vector<std::uint8_t>()> readyPacket(std::vector<std::uint8_t> packet)
{
    return [packet = std::move(packet)] { return packet; };
}

std::uint32_t get24(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16);
}

// Sizes of the image formats the simulator streams.
std::size_t imageBytes(std::uint8_t format)
{
    // An unknown format gives 0, and emitRecord() then sends no image for it.
    switch (format) {
    case 10: case 12: return 640 * 480;
    case 11: return 640 * 480 * 2;
    case 20: return 752 * 480;
    case 30: return 1280 * 1024;
    case 40: case 41: return 1280 * 960;
    default: return 0;
    }
}

} // namespace

BrenzaSim::BrenzaSim(std::uint32_t baudRate) : baud(baudRate)
{
    registers[3] = pingValue;
    registers[5] = 1;  // image transfer on
    imuRegisters[0] = 22;
    imuRegisters[15] = 1;  // 1000 Hz
    imuRegisters[16] = 3;
    // Started last, because the worker reads the registers filled in above as soon as it runs.
    worker = std::thread([this] { run(); });
}

BrenzaSim::~BrenzaSim()
{
    // The flag is looked at between passes of serve(), so the join waits for the pass under way to
    // end.
    stopRequested = true;
    worker.join();
}

std::uint8_t BrenzaSim::registerValue(std::uint32_t address) const
{
    std::lock_guard<std::mutex> lock(simMutex);
    const auto it = registers.find(address);
    // A register nobody has set reads as 0, the same answer the host gets for it.
    return it == registers.end() ? 0 : it->second;
}

void BrenzaSim::setRegister(std::uint32_t address, std::uint8_t value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Only stores the value. Unlike a write from the host it starts or stops no stream, causes no
    // restart and leaves no entry in the write log.
    registers[address] = value;
}

std::vector<BrenzaSim::RegisterWrite> BrenzaSim::registerWrites() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Holds every register write from the host in order, including those to addresses that
    // handleFrame() does not store.
    return writeLog;
}

std::uint8_t BrenzaSim::imuRegister(std::uint8_t address) const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return imuRegisters[address];
}

void BrenzaSim::setImuRegister(std::uint8_t address, std::uint8_t value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    imuRegisters[address] = value;
}

std::vector<std::vector<std::uint8_t>> BrenzaSim::requests() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    // A copy, so the caller can walk it while the worker goes on logging.
    return requestLog;
}

std::vector<std::uint8_t> BrenzaSim::chunkAnswers() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return answers;
}

unsigned BrenzaSim::pingsAnswered() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return pingsAnsweredCount;
}

std::chrono::nanoseconds BrenzaSim::longestServiceGap() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    // A hold-off still under way counts too: a host's read may end in it.
    const std::int64_t ongoingNs = lastServiceNs != 0 ? nowNs() - lastServiceNs : 0;
    return std::chrono::nanoseconds(std::max(longestServiceGapNs, ongoingNs));
}

void BrenzaSim::restartServiceGap()
{
    std::lock_guard<std::mutex> lock(simMutex);
    longestServiceGapNs = 0;
    lastServiceNs = nowNs();
}

void BrenzaSim::setFile(const std::string& name, std::vector<std::uint8_t> data)
{
    std::lock_guard<std::mutex> lock(simMutex);
    files[name] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> BrenzaSim::file(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(simMutex);
    const auto it = files.find(name);
    if (it == files.end())
        return std::nullopt;
    return it->second;
}

void BrenzaSim::setShape(const StreamShape& value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    shape = value;
}

void BrenzaSim::setSequence(std::uint32_t next24)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // The sequence number has 24 bits on the wire, so it is kept in that range here and wherever
    // it advances.
    sequence = next24 & 0xFFFFFF;
}

bool BrenzaSim::streaming() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return streamOn;
}

std::uint64_t BrenzaSim::recordsSent() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return records;
}

void BrenzaSim::setPaced(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    paced = on;
}

void BrenzaSim::setFollowHost(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    followHost = on;
}

void BrenzaSim::setSentLog(bool on, bool keepBytes)
{
    std::lock_guard<std::mutex> lock(simMutex);
    sentLogOn = on;
    sentBytesOn = keepBytes;
}

void BrenzaSim::setFeed(Feed f)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // The worker calls the feed with simMutex held, so the feed must not call back into a method
    // that takes this lock.
    feed = std::move(f);
}

void BrenzaSim::setFileChunkDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(simMutex);
    chunkDelayNs = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}

void BrenzaSim::pauseStream(std::chrono::milliseconds pause)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Zero stands for no request, so a pause of 0 ms is raised to 1 ns and still goes through the
    // steps of a pause.
    pauseRequestNs = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count(), 1);
}

bool BrenzaSim::paused() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Counts as paused from the request on, including the time in which the host still reads what
    // was sent before.
    return pauseRequestNs > 0 || nowNs() < pausedUntilNs;
}

void BrenzaSim::slowImageChunks(unsigned count, std::size_t pieceBytes, std::chrono::milliseconds gap)
{
    std::lock_guard<std::mutex> lock(simMutex);
    slowChunks = count;
    // A piece of 0 bytes would keep the loop in queuePacket() from advancing.
    slowPieceBytes = std::max<std::size_t>(pieceBytes, 1);
    slowGapNs = std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
}

void BrenzaSim::setRestartSilence(std::chrono::milliseconds silence)
{
    std::lock_guard<std::mutex> lock(simMutex);
    restartSilenceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(silence).count();
}

std::vector<BrenzaSim::SentPacket> BrenzaSim::sentLog() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return sent;
}

void BrenzaSim::streamAtOpen()
{
    std::lock_guard<std::mutex> lock(simMutex);
    // The same effect as the host writing 1 to register 0, but without an entry in the write log.
    registers[0] = 1;
    startStream();
}

void BrenzaSim::answerEveryOtherPing(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    everyOtherPing = on;
    // Even counts are answered, so after this reset the next ping gets a reply and the one after
    // it does not.
    pingCount = 0;
}

void BrenzaSim::setSilent(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    silent = on;
}

void BrenzaSim::jumpSequence(std::uint32_t by)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Wraps like the counter itself: 0xFFFFFF moved by 1 becomes 0.
    sequence = (sequence + by) & 0xFFFFFF;
}

void BrenzaSim::corruptNextPackets(unsigned count)
{
    std::lock_guard<std::mutex> lock(simMutex);
    corruptPackets = count;
}

void BrenzaSim::loseChunk(unsigned index)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Used up by the first image that reaches this chunk index; later images are whole again.
    lostChunk = index;
}

void BrenzaSim::misplaceChunk(unsigned index)
{
    std::lock_guard<std::mutex> lock(simMutex);
    misplacedChunk = index;
}

void BrenzaSim::sendOversizeType23(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Replaces the size of one type 23 packet, sent with the next record whatever the shape says.
    oversize23 = bytes;
}

void BrenzaSim::injectBytes(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(simMutex);
    injected.insert(injected.end(), bytes.begin(), bytes.end());
}

void BrenzaSim::setEndlessJunk(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    endlessJunk = on;
}

void BrenzaSim::corruptNextReplies(unsigned count)
{
    std::lock_guard<std::mutex> lock(simMutex);
    corruptReplies = count;
}

void BrenzaSim::garbleFileRequests(unsigned count)
{
    std::lock_guard<std::mutex> lock(simMutex);
    garbledRequests = count;
}

void BrenzaSim::refuseFileReads(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    refuseReads = on;
}

void BrenzaSim::repeatReadChunk(unsigned index)
{
    std::lock_guard<std::mutex> lock(simMutex);
    repeatedChunk = index;
}

void BrenzaSim::skipReadChunk(unsigned index)
{
    std::lock_guard<std::mutex> lock(simMutex);
    skippedChunk = index;
}

void BrenzaSim::corruptReadChunk(unsigned index)
{
    std::lock_guard<std::mutex> lock(simMutex);
    corruptChunk = index;
}

void BrenzaSim::refuseWriteChunks(unsigned count)
{
    std::lock_guard<std::mutex> lock(simMutex);
    refusedWrites = count;
}

void BrenzaSim::unplug()
{
    std::unique_lock<std::mutex> lock(simMutex);
    unplugRequested = true;
    // The wait releases the mutex, which serve() needs in order to close the master. On return the
    // line is closed, and a second call returns at once.
    unplugDone.wait(lock, [this] { return unplugged; });
}

// ---- values ----------------------------------------------------------------

void BrenzaSim::imuRawFor(std::uint32_t seq, std::int16_t raw[6])
{
    // Computed from the sequence number alone, so a reader can work out the expected values
    // without a log. Results lie in −4000 to 4000: number 1 gives 7 − 4000 = −3993 on channel 0
    // and 2011 − 4000 = −1989 on channel 2.
    for (int i = 0; i < 6; ++i)
        raw[i] = static_cast<std::int16_t>(static_cast<int>((seq * (7 + 2 * i) + 1000 * i) % 8001) - 4000);
}

std::uint8_t BrenzaSim::pixelFor(std::uint32_t tick, std::size_t offset)
{
    // The image's tick in its first four bytes, as a camera stamps it.
    if (offset < 4)
        return static_cast<std::uint8_t>(tick >> (8 * offset));
    // Without the last term the pattern would repeat every 256 bytes, as 13 · 256 is 0 in eight
    // bits. With it, neighbouring blocks of 512 differ by one, so data put at the wrong offset can
    // be seen.
    return static_cast<std::uint8_t>((tick * 7 + offset * 13 + (offset >> 9)) & 0xFF);
}

void BrenzaSim::targetFor(std::uint32_t tick, unsigned entry, std::int16_t& id, std::uint16_t coordinates[6])
{
    // Every seventh row empty, ids up to 600 and some negative raw values.
    id = entry % 7 == 6 ? 0 : static_cast<std::int16_t>(1 + (entry + tick) % 600);
    for (int c = 0; c < 6; ++c)
        coordinates[c] = static_cast<std::uint16_t>((tick * 31 + entry * 97 + static_cast<unsigned>(c) * 4099) & 0xFFFF);
}

std::vector<std::uint8_t> BrenzaSim::frame(std::uint8_t type, std::vector<std::uint8_t> body)
{
    // The length counts the whole packet: type, two length bytes and checksum add 4 to the body,
    // so 10 body bytes give 14. Type 23 has a three-byte length and adds 5. Type 3 carries no
    // length at all, so its body must keep a fixed size.
    std::vector<std::uint8_t> packet = {type};
    if (type == 23)
        put24(packet, static_cast<std::uint32_t>(body.size() + 5));
    else if (type != 3)
        put16(packet, static_cast<unsigned>(body.size() + 4));
    packet.insert(packet.end(), body.begin(), body.end());
    packet.push_back(0);
    seal(packet);
    return packet;
}

// ---- thread ----------------------------------------------------------------

void BrenzaSim::run()
{
    while (!stopRequested)
        serve();
}

// One pass of the worker: decide under the lock what to wait for, wait without the lock so that
// setters are not blocked, then read, produce and write under the lock again.
void BrenzaSim::serve()
{
    bool wantWrite = false;
    std::int64_t waitUs = idleWaitMs * 1000;
    {
        std::lock_guard<std::mutex> lock(simMutex);
        const std::int64_t serviceNs = nowNs();
        // The first pass has no predecessor, so it measures nothing.
        if (lastServiceNs != 0)
            longestServiceGapNs = std::max(longestServiceGapNs, serviceNs - lastServiceNs);
        lastServiceNs = serviceNs;
        // The master is closed here, on the thread that polls it, so it cannot vanish in the
        // middle of a poll or a write.
        if (unplugRequested && !unplugged) {
            pty.closeMaster();
            unplugged = true;
            streamOn = false;
            unplugDone.notify_all();
        }
        if (unplugged)
            waitUs = -1;
        else {
            const std::int64_t now = nowNs();
            const bool held = now < heldUntilNs;
            // Bytes under a hold do not ask for a writable line; if they did, the poll would
            // return at once and the worker would spin until the hold ends.
            wantWrite = (!pending.empty() && !held) || !injected.empty() || (streamOn && (!paced || endlessJunk));
            // Sleeps until the next record is due: 700000 ns ahead gives 700 µs. An overdue record
            // gives 0, and the cap of 5 ms lets new settings be noticed soon.
            if (streamOn && paced && !wantWrite)
                waitUs = std::clamp<std::int64_t>((nextDueNs - now) / 1000, 0, idleWaitMs * 1000);
            // Wakes at the end of the hold, but no later than the wait already chosen for the
            // stream.
            if (held && !wantWrite)
                waitUs = std::clamp<std::int64_t>((heldUntilNs - now) / 1000, 0, waitUs);
        }
    }
    // A negative wait marks the unplugged line, which must not be polled any more.
    if (waitUs < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return;
    }
    platform::PtyEvents events;
    if (!platform::pollPty(pty.master(), wantWrite, waitUs, events)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return;
    }
    if (events.noPeer) {
        {
            std::lock_guard<std::mutex> lock(simMutex);
            // The host may have written its last request (a stop frame)
            // just before it closed: take it as the device would have.
            readInput();
            input.clear();
            // Replies queued by that last read go as well, since nobody is left to take them. Half
            // a request or a file transfer must not carry over to the next host either, and the
            // fresh due time keeps the closed period from being made up in a burst. The stream
            // itself stays on unless the host stopped it.
            pending.clear();
            pendingHead = 0;
            pendingEnds.clear();
            holds.clear();
            transfer.reset();
            nextDueNs = nowNs();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return;
    }
    std::lock_guard<std::mutex> lock(simMutex);
    // Input comes before production, so a stop request takes effect before another record is made.
    if (events.readable)
        readInput();
    // Injected bytes join the end of the queue, so they never split a packet already in it. They
    // have no entry in pendingEnds and do not show in the sent log.
    if (!injected.empty()) {
        pending.insert(pending.end(), injected.begin(), injected.end());
        injected.clear();
    }
    if (transfer && transfer->chunkScheduled && nowNs() >= transfer->chunkDueNs) {
        transfer->chunkScheduled = false;
        sendFileChunk();
    }
    // Silence stops new records, while bytes already queued still go out below.
    if (!silent)
        produceStream();
    writePending();
}

void BrenzaSim::readInput()
{
    std::uint8_t chunk[4096];
    // Takes one buffer at most; what is left keeps the line readable for the next pass.
    const long n = platform::readPty(pty.master(), chunk, sizeof chunk);
    // Bytes sent at another speed arrive garbled: ignore them.
    if (n > 0 && !silent && nowNs() >= silentUntilNs && pty.slaveBaud() == baud) {
        // Appended rather than parsed alone, because a frame may arrive in several reads.
        input.insert(input.end(), chunk, chunk + n);
        parseInput();
    }
}

void BrenzaSim::writePending()
{
    while (pendingHead < pending.size()) {
        if (nowNs() < heldUntilNs)
            break;
        // The bytes before this hold are out, so its waiting time starts now. It is removed first,
        // and the next turn of the loop stops at heldUntilNs.
        if (!holds.empty() && holds.front().first <= pendingHead) {
            heldUntilNs = nowNs() + holds.front().second;
            holds.pop_front();
            continue;
        }
        // A write never runs past the next hold, otherwise the gap would come too late.
        const std::size_t end = holds.empty() ? pending.size() : holds.front().first;
        const long n = platform::writePty(pty.master(), pending.data() + pendingHead, end - pendingHead);
        // The line takes nothing at the moment; the rest stays queued for a later pass.
        if (n <= 0)
            break;
        pendingHead += static_cast<std::size_t>(n);
        // Stamp the packets whose last byte went out with this write.
        const std::int64_t now = nowNs();
        // One write can finish several packets or none, so all ends up to the new head are taken.
        while (!pendingEnds.empty() && pendingEnds.front().first <= pendingHead) {
            SentPacket packet = pendingEnds.front().second;
            packet.writtenNs = now;
            if (sentLogOn)
                sent.push_back(packet);
            pendingEnds.pop_front();
        }
    }
    // Drop what went out in one go rather than after every write.
    if (pendingHead == pending.size()) {
        // No end or hold is left over here: ends lie at or before the queue's end and holds lie
        // inside packets, so both have been passed.
        pending.clear();
        pendingHead = 0;
    } else if (pendingHead >= (1u << 16)) {
        // Erasing moves all the bytes that remain, so it waits until 64 KiB have gone out. Ends
        // and holds count from the start of the queue and are shifted by the same amount, before
        // the head returns to 0.
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(pendingHead));
        for (auto& entry : pendingEnds)
            entry.first -= pendingHead;
        for (auto& hold : holds)
            hold.first -= pendingHead;
        pendingHead = 0;
    }
}

// ---- requests --------------------------------------------------------------

std::size_t BrenzaSim::frameLength(std::size_t pos) const
{
    // Two results are not lengths: 0 tells parseInput() to wait for more bytes, the largest value
    // tells it to give up on this sync byte.
    constexpr std::size_t needMore = 0;
    constexpr std::size_t invalid = static_cast<std::size_t>(-1);
    if (pos + 1 >= input.size())
        return needMore;
    switch (input[pos + 1]) {
    case 0xC3: return 6;
    case 0xC4: return 7;
    case 0xC0:
        if (pos + 3 >= input.size())
            return needMore;
        // The byte at position 3 counts the inner payload, and 7 bytes surround it: a payload of 4
        // makes a frame of 11.
        return static_cast<std::size_t>(input[pos + 3]) + 7;
    case 0xC5:
    case 0xC6: {
        // The name starts at position 3 and ends with a zero. A checksum follows for C5; for C6
        // three size bytes come before it. A C5 name of three characters has its zero at 6 and a
        // frame of 8 bytes.
        for (std::size_t i = pos + 3; i < input.size(); ++i) {
            // Without this limit a name that never ends would keep the parser waiting and block
            // all later requests.
            if (i - pos > maxRequestBytes)
                return invalid;
            if (input[i] == 0)
                return i - pos + (input[pos + 1] == 0xC5 ? 2 : 5);
        }
        return input.size() - pos > maxRequestBytes ? invalid : needMore;
    }
    case 0xC7: return chunkBytes;
    default: return invalid;
    }
}

void BrenzaSim::parseInput()
{
    std::size_t pos = 0;
    while (pos < input.size()) {
        // The host's answer to a chunk of a file read is a bare byte.
        if (transfer && transfer->reading && transfer->awaitingAnswer) {
            // Checked before the search for a sync byte, which would throw this single byte away.
            // Only C7 asks for the next chunk; any other value ends the transfer.
            const std::uint8_t answer = input[pos++];
            answers.push_back(answer);
            transfer->awaitingAnswer = false;
            if (answer == 0xC7)
                scheduleFileChunk();
            else
                transfer.reset();
            continue;
        }
        if (input[pos] != sync) {
            ++pos;
            continue;
        }
        const std::size_t length = frameLength(pos);
        // The frame is not complete: its bytes stay in the input until the next read.
        if (length == 0)
            break;
        if (length == static_cast<std::size_t>(-1)) {
            // Moves on by one byte only, since a real frame may begin inside what looked like a
            // bad one.
            ++pos;
            continue;
        }
        if (pos + length > input.size())
            break;
        std::vector<std::uint8_t> frameBytes(input.begin() + static_cast<long>(pos),
                                             input.begin() + static_cast<long>(pos + length));
        // A damaged file chunk is let through, because the host expects a refusal for it from
        // handleChunkFromHost(). Other damaged frames get no answer.
        if (sum8(frameBytes.data(), frameBytes.size()) != 0 && frameBytes[1] != 0xC7) {
            ++pos;
            continue;
        }
        pos += length;
        requestLog.push_back(frameBytes);
        if (frameBytes[1] == 0xC7)
            handleChunkFromHost(frameBytes);
        else
            handleFrame(frameBytes);
    }
    // Removes what was consumed; an unfinished frame now starts at the front.
    input.erase(input.begin(), input.begin() + static_cast<long>(pos));
}

void BrenzaSim::handleFrame(const std::vector<std::uint8_t>& f)
{
    switch (f[1]) {
    case 0xC3: {
        const std::uint32_t address = get24(&f[2]);
        if (address == 3) {
            const bool answer = !everyOtherPing || (pingCount % 2) == 0;
            // Counted even while streaming, so the alternation advances with each ping received.
            ++pingCount;
            if (!answer || streamOn)
                return;  // a streaming device does not answer: its stream goes on
            ++pingsAnsweredCount;
        }
        if (streamOn)
            return;
        const auto it = registers.find(address);
        // Type, value and checksum: a register holding 5 is answered with C3 05 38, as C3 + 05 +
        // 38 adds up to 0x100.
        std::vector<std::uint8_t> reply = {0xC3, it == registers.end() ? std::uint8_t{0} : it->second, 0};
        seal(reply);
        queueReply(std::move(reply));
        break;
    }
    case 0xC4: {
        const std::uint32_t address = get24(&f[2]);
        const std::uint8_t value = f[5];
        writeLog.push_back({address, value});
        // Register 0 is the stream switch: 1 starts, 0 stops, and other values are only stored.
        if (address == 0) {
            registers[0] = value;
            if (value == 1)
                startStream();
            else if (value == 0)
                stopStream();
        } else if (address == 1) {
            // A 1 in register 1 acts as a restart: stream and file transfer end, and for the set
            // silence input is ignored and no record is made.
            if (value == 1) {
                stopStream();
                transfer.reset();
                silentUntilNs = nowNs() + restartSilenceNs;
            }
        } else if (address >= 4 && address <= 12) {
            // Other addresses reach the write log but are not stored, so the host cannot change
            // the ping value in register 3.
            registers[address] = value;
        }
        break;
    }
    case 0xC0: {
        if (streamOn)
            return;
        const std::size_t n = f[3];
        const std::uint8_t* imu = &f[4];
        // The inner IMU: A5, (index << 4) | opcode, payload, zero-sum.
        if (n < 3 || imu[0] != 0xA5 || sum8(imu, n) != 0)
            return;
        const std::uint8_t command = imu[1];
        std::vector<std::uint8_t> reply;
        // The low four bits select the operation. A read has 4 bytes (A5, command, address,
        // checksum) and gets a sealed answer; a write has one more for the value and is confirmed
        // by the bare command byte.
        switch (command & 0x0F) {
        case 0: reply = {command}; break;
        case 1:
            if (n != 4)
                return;
            reply = {command, imuRegisters[imu[2]], 0};
            seal(reply);
            break;
        case 2:
            if (n != 5)
                return;
            imuRegisters[imu[2]] = imu[3];
            reply = {command};
            break;
        default: return;
        }
        queueReply(std::move(reply));
        break;
    }
    case 0xC5: {
        if (streamOn)
            return;
        // frameLength() has found the terminating zero, so this string ends inside the frame.
        const std::string name(reinterpret_cast<const char*>(&f[3]));
        const auto it = files.find(name);
        // Size 0 is the refusal. An empty file looks the same to the host, and neither starts a
        // transfer.
        const std::size_t size = refuseReads || it == files.end() ? 0 : it->second.size();
        std::vector<std::uint8_t> reply = {0xC5};
        put24(reply, static_cast<std::uint32_t>(size));
        reply.push_back(0);
        seal(reply);
        // The type byte is changed after sealing, so the checksum no longer fits either, and no
        // transfer begins. The host has to ask again.
        if (garbledRequests > 0) {
            --garbledRequests;
            reply[0] = 0x35;
            pending.insert(pending.end(), reply.begin(), reply.end());
            return;
        }
        pending.insert(pending.end(), reply.begin(), reply.end());
        if (size == 0)
            return;
        transfer = Transfer{};
        transfer->reading = true;
        transfer->name = name;
        // A copy, so that setFile() during the transfer does not change what the host receives.
        transfer->data = it->second;
        transfer->size = size;
        // The first chunk follows the size without waiting for an answer; each later one waits for
        // the host's C7.
        scheduleFileChunk();
        break;
    }
    case 0xC6: {
        if (streamOn)
            return;
        const std::string name(reinterpret_cast<const char*>(&f[3]));
        // The three size bytes stand just before the checksum, which puts them four from the end.
        const std::size_t size = get24(&f[f.size() - 4]);
        transfer = Transfer{};
        transfer->reading = false;
        transfer->name = name;
        transfer->size = size;
        // Chunks are collected in this buffer, and the named file is replaced only when the write
        // is complete.
        transfer->data.assign(size, 0);
        pending.push_back(0xC6);
        break;
    }
    default: break;
    }
}

void BrenzaSim::queueReply(std::vector<std::uint8_t> reply)
{
    if (corruptReplies > 0) {
        --corruptReplies;
        // One more than the right checksum makes the sum 1 instead of 0. File replies and bare
        // answers do not come through here and stay intact.
        reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
    }
    pending.insert(pending.end(), reply.begin(), reply.end());
}

void BrenzaSim::sendFileChunk()
{
    Transfer& t = *transfer;
    // Rounded up, so a partial chunk counts: 1025 bytes need 3 chunks.
    const std::size_t chunks = (t.size + chunkData - 1) / chunkData;
    // nextChunk is the chunk about to go. To repeat chunk 2, the step back happens when it stands
    // at 3. This comes before the end check below, so even the last chunk can be repeated.
    if (repeatedChunk && t.nextChunk == *repeatedChunk + 1) {
        // Send the previous chunk once more before going on.
        repeatedChunk.reset();
        --t.nextChunk;
    }
    if (skippedChunk && t.nextChunk == *skippedChunk) {
        skippedChunk.reset();
        ++t.nextChunk;
    }
    // Reached after the answer to the last chunk, so the transfer stays alive until the host has
    // confirmed it.
    if (t.nextChunk >= chunks) {
        transfer.reset();
        return;
    }
    const std::size_t offset = t.nextChunk * chunkData;
    std::vector<std::uint8_t> chunk = {0xAB, 0xC7};
    put24(chunk, static_cast<std::uint32_t>(offset));
    // The last chunk is filled with zeros, as the length on the wire is the same for every chunk.
    for (std::size_t i = 0; i < chunkData; ++i)
        chunk.push_back(offset + i < t.size ? t.data[offset + i] : 0);
    chunk.push_back(0);
    seal(chunk);
    if (corruptChunk && t.nextChunk == *corruptChunk) {
        corruptChunk.reset();
        // Flipped after sealing, so the checksum shows the damage.
        chunk[100] ^= 0x01;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    ++t.nextChunk;
    // From here on parseInput() takes the next byte as the answer to this chunk.
    t.awaitingAnswer = true;
}

void BrenzaSim::scheduleFileChunk()
{
    if (chunkDelayNs == 0) {
        sendFileChunk();
        return;
    }
    // serve() sends it in the first pass after the due time, so the real delay can be somewhat
    // longer.
    transfer->chunkScheduled = true;
    transfer->chunkDueNs = nowNs() + chunkDelayNs;
}

void BrenzaSim::handleChunkFromHost(const std::vector<std::uint8_t>& chunk)
{
    // No write is open, so there is nothing to put the chunk into, and it is refused.
    if (!transfer || transfer->reading) {
        pending.push_back(0xC8);
        return;
    }
    Transfer& t = *transfer;
    const std::size_t offset = get24(&chunk[2]);
    // An accepted offset lies inside the file and on a chunk boundary, so the subtraction below
    // cannot go under zero and the copy stays within the buffer.
    if (sum8(chunk.data(), chunk.size()) != 0 || refusedWrites > 0 || offset >= t.size || offset % chunkData != 0) {
        if (refusedWrites > 0)
            --refusedWrites;
        pending.push_back(0xC8);
        return;
    }
    // The padding of the last chunk is left out: for a file of 600 bytes, the chunk at 512
    // supplies 88.
    const std::size_t count = std::min(chunkData, t.size - offset);
    std::copy(chunk.begin() + 5, chunk.begin() + 5 + static_cast<long>(count), t.data.begin() + static_cast<long>(offset));
    pending.push_back(0xC7);
    // The chunk that reaches the end of the file completes the write, so the host has to send it
    // last.
    if (offset + count == t.size) {
        files[t.name] = t.data;
        transfer.reset();
    }
}

// ---- stream ----------------------------------------------------------------

void BrenzaSim::startStream()
{
    streamOn = true;
    // The first record is due at once, and the time spent stopped is not made up.
    nextDueNs = nowNs();
}

void BrenzaSim::stopStream()
{
    streamOn = false;
    // Packets left from this stream must not turn up in the next. The two queues run in parallel
    // and are cleared together.
    sidePackets.clear();
    sideKeys.clear();
    // The device ends with the packet on the wire; what it had not begun
    // never leaves it.
    pending.clear();
    pendingHead = 0;
    pendingEnds.clear();
    holds.clear();
}

void BrenzaSim::queuePacket(std::uint8_t type, std::uint32_t key, std::vector<std::uint8_t> packet)
{
    if (corruptPackets > 0) {
        --corruptPackets;
        // Changed after sealing, so the receiver sees a wrong checksum in an otherwise whole
        // packet.
        packet.back() = static_cast<std::uint8_t>(packet.back() + 1);
    }
    if (type == 7 && slowChunks > 0) {
        --slowChunks;
        // Holds are placed before the packet is appended, so the queue's size is its start. With
        // 250 bytes and pieces of 100 they stand at 100 and 200, which gives pieces of 100, 100
        // and 50.
        for (std::size_t at = slowPieceBytes; at < packet.size(); at += slowPieceBytes)
            holds.push_back({pending.size() + at, slowGapNs});
    }
    pending.insert(pending.end(), packet.begin(), packet.end());
    // Lateness is measured against the record schedule, so only IMU records carry it.
    // writePending() fills in the write time once the last byte is out.
    SentPacket entry{type, key, 0, type == 3 ? recordLateNs : 0, {}};
    if (sentLogOn && sentBytesOn)
        entry.bytes = std::move(packet);
    // Taken after the append, so the offset is one past the packet's last byte.
    pendingEnds.push_back({pending.size(), std::move(entry)});
}

void BrenzaSim::produceStream()
{
    if (!streamOn || pty.slaveBaud() != baud)
        return;
    if (endlessJunk) {
        if (pending.size() < fastBatchBytes)
            pending.insert(pending.end(), 256, junkByte);
        return;
    }
    // Register 15 is the period in milliseconds: 1 gives 1000 Hz, 5 gives 200 Hz. A 0 counts as 1,
    // because a period of zero would never advance the schedule.
    const std::int64_t periodNs = 1000000LL * std::max<std::uint8_t>(imuRegisters[15], 1);
    const std::int64_t now = nowNs();
    if (pauseRequestNs > 0) {
        // The pause begins only when the host has read everything sent so far, so the silence
        // falls between packets and not inside one.
        if (pendingHead < pending.size() || pty.slaveUnread() != 0)
            return;
        pausedUntilNs = now + pauseRequestNs;
        pauseRequestNs = 0;
        // The schedule resumes at the end of the pause, so no records are owed for it.
        nextDueNs = pausedUntilNs;
    }
    if (now < pausedUntilNs || now < silentUntilNs)
        return;
    for (;;) {
        if (followHost && (pendingHead < pending.size() || pty.slaveUnread() > followSlackBytes)) {
            // The host has fallen behind: the stream waits for it, and owes
            // nothing for the wait.
            if (paced)
                nextDueNs = std::max(nextDueNs, now);
            return;
        }
        recordLateNs = 0;
        if (paced) {
            if (now < nextDueNs)
                return;
            // A lag of up to 100 periods is made up by further turns of this loop. A longer one is
            // dropped, so the host is not flooded after a stall.
            if (now - nextDueNs > 100 * periodNs)
                nextDueNs = now;  // the reader stalled: restart the schedule
            recordLateNs = now - nextDueNs;
            // Advancing from the due time and not from now keeps small delays from adding up to
            // drift.
            nextDueNs += periodNs;
        } else if (pending.size() >= fastBatchBytes) {
            return;
        }
        if (pending.size() >= maxPending)
            return;
        emitRecord();
    }
}

void BrenzaSim::emitRecord()
{
    const std::uint32_t seq = sequence;
    sequence = (sequence + 1) & 0xFFFFFF;
    ++records;
    FeedRecord fed;
    // The feed is told the host's settings beforehand, so it can supply data that suits them.
    fed.normalised = registers[4] == 1;
    fed.images = registers[5] == 1;
    // When the feed returns false it has ended: it is dropped, and this record and all later ones
    // use generated values.
    const bool fromFeed = feed && feed(seq, fed);
    if (feed && !fromFeed)
        feed = nullptr;
    // The test for 0 comes first because it switches markers off and avoids a division by zero.
    // With 20, the records 0, 20, 40 and so on carry one.
    const bool marker = fromFeed ? fed.marker : shape.frameEvery != 0 && seq % shape.frameEvery == 0;
    const std::uint8_t status = marker ? 0x20 : 0x00;
    std::int16_t raw[6];
    if (fromFeed)
        std::copy(fed.raw, fed.raw + 6, raw);
    else
        imuRawFor(seq, raw);
    std::vector<std::uint8_t> body;
    put24(body, seq);
    body.push_back(status);
    for (std::int16_t v : raw)
        put16(body, static_cast<std::uint16_t>(v));
    // The IMU record is queued at once, ahead of any side packet made for the same record.
    queuePacket(3, seq, frame(3, body));

    if (marker) {
        const std::size_t total = imageBytes(shape.imageFormat);
        // A fed image whose size does not match the format, such as an empty one, is not sent.
        const bool image = fromFeed ? fed.image.size() == total : true;
        if (registers[5] == 1 && image && total > 0 && shape.chunksPerImage > 0) {
            // All chunks share this one image, which lives until the last of their functions is
            // gone.
            const auto fedImage =
                fromFeed ? std::make_shared<const std::vector<std::uint8_t>>(std::move(fed.image)) : nullptr;
            // Rounded up so that the chunks cover the image: 307200 bytes in 7 chunks gives 43886
            // each and 43884 in the last. With very many chunks the image can end early, hence the
            // check in the loop.
            const std::size_t per = (total + shape.chunksPerImage - 1) / shape.chunksPerImage;
            for (unsigned c = 0; c < shape.chunksPerImage; ++c) {
                const std::size_t offset = c * per;
                if (offset >= total)
                    break;
                const std::size_t count = std::min(per, total - offset);
                if (lostChunk && *lostChunk == c) {
                    lostChunk.reset();
                    continue;
                }
                std::size_t wireOffset = offset;
                if (misplacedChunk && *misplacedChunk == c) {
                    misplacedChunk.reset();
                    // Only the offset written in the packet moves; the pixels are still those of
                    // the right place.
                    wireOffset += 100;
                }
                // Made when it leaves rather than all at the marker: a whole
                // image at once held the simulator off the line for longer
                // than the host's read time-out on a slow machine.
                const std::uint8_t format = shape.imageFormat;
                // Everything is captured by value, because the function runs with a later record,
                // when these locals are gone.
                sidePackets.push_back([seq, format, wireOffset, offset, count, fedImage] {
                    std::vector<std::uint8_t> chunk;
                    chunk.reserve(count + 8);
                    put32(chunk, seq);
                    chunk.push_back(format);
                    put24(chunk, static_cast<std::uint32_t>(wireOffset));
                    if (fedImage)
                        chunk.insert(chunk.end(), fedImage->begin() + static_cast<long>(offset),
                                     fedImage->begin() + static_cast<long>(offset + count));
                    else
                        for (std::size_t i = 0; i < count; ++i)
                            chunk.push_back(pixelFor(seq, offset + i));
                    return frame(7, std::move(chunk));
                });
                sideKeys.push_back({7, seq});
            }
        }
        const unsigned perPacket = std::max(1u, shape.targetsPerPacket);
        // Generated targets are left out when a feed supplies the record. With 10 targets and 4
        // per packet, the packets hold 4, 4 and 2.
        for (unsigned first = 0; !fromFeed && first < shape.targetsPerImage; first += perPacket) {
            const unsigned last = std::min(shape.targetsPerImage, first + perPacket);
            std::vector<std::uint8_t> targets;
            put24(targets, seq);
            const std::uint8_t normalised = registers[4] == 1 ? 0x01 : 0x00;
            // Bit 0 says that the coordinates are normalised, bit 1 marks the last packet of the
            // image.
            targets.push_back(static_cast<std::uint8_t>(normalised | (last == shape.targetsPerImage ? 0x02 : 0x00)));
            for (unsigned e = first; e < last; ++e) {
                std::int16_t id;
                std::uint16_t coordinates[6];
                targetFor(seq, e, id, coordinates);
                put16(targets, static_cast<std::uint16_t>(id));
                for (std::uint16_t c : coordinates)
                    put16(targets, c);
            }
            sidePackets.push_back(readyPacket(frame(4, std::move(targets))));
            sideKeys.push_back({4, seq});
        }
        std::vector<std::uint8_t> diagnostic;
        put32(diagnostic, seq);
        // Apart from the sequence number and the status, the contents are constants, so a reader
        // can compare them exactly.
        putFloat(diagnostic, 1.5f);
        put24(diagnostic, 0x012345);
        diagnostic.push_back(0x5A);
        putFloat(diagnostic, 2.25f);
        diagnostic.push_back(status);
        put32(diagnostic, 0xDEADBEEF);
        sidePackets.push_back(readyPacket(frame(13, std::move(diagnostic))));
        sideKeys.push_back({13, seq});
    }
    // Stands outside the marker branch, because a feed may deliver targets with any record.
    if (fromFeed && fed.hasTargets)
        queueFedTargets(fed.targets);
    // Falls in the middle of the interval: with 100 it comes at 50, 150 and so on, away from the
    // start of the sequence.
    if (oversize23 > 0 || (shape.type23Every != 0 && seq % shape.type23Every == shape.type23Every / 2)) {
        // The size counts the whole packet including its 5 bytes of framing, so the shape's value
        // is raised to at least 5 before the subtraction below.
        const std::size_t bytes = oversize23 > 0 ? oversize23 : std::max<std::size_t>(shape.type23Bytes, 5);
        oversize23 = 0;
        // Put at the front so that it goes out with this record, ahead of any waiting image
        // chunks.
        sidePackets.push_front(readyPacket(frame(23, std::vector<std::uint8_t>(bytes - 5, 0x23))));
        sideKeys.push_front({23, ++packetNumber});
    }
    // One side packet per record keeps the IMU records evenly spaced; image
    // chunks leave at most every chunkSpacing records, other packets pass
    // a chunk that has to wait.
    ++recordsSinceChunk;
    for (std::size_t i = 0; i < sidePackets.size(); ++i) {
        const bool chunk = sideKeys[i].first == 7;
        // The chunk keeps its place while the search goes on for a packet of another type.
        if (chunk && recordsSinceChunk < shape.chunkSpacing)
            continue;
        if (chunk)
            recordsSinceChunk = 0;
        // The packet is built here, by calling the stored function. Packet and key are then
        // removed together, as both queues must keep matching indices.
        queuePacket(sideKeys[i].first, sideKeys[i].second, sidePackets[i]());
        sidePackets.erase(sidePackets.begin() + static_cast<long>(i));
        sideKeys.erase(sideKeys.begin() + static_cast<long>(i));
        break;
    }
}

void BrenzaSim::queueFedTargets(const TargetData& targets)
{
    const bool normalised = registers[4] == 1;
    const unsigned perPacket = std::max(1u, shape.targetsPerPacket);
    unsigned rows = 0;
    // Counts up to the last row with an id, so gaps before it are sent as empty rows: ids 5, 0, 9
    // followed by zeros give 3 rows.
    for (unsigned r = 0; r < targetRows; ++r)
        if (targets.ids[r] != 0)
            rows = r + 1;
    // An image without detections still ends with one (empty) packet.
    unsigned first = 0;
    do {
        const unsigned last = std::min(rows, first + perPacket);
        std::vector<std::uint8_t> body;
        put24(body, targets.tick & 0xFFFFFF);
        // With no rows both sides are 0, so the single empty packet is also marked as the last.
        body.push_back(static_cast<std::uint8_t>((normalised ? 0x01 : 0x00) | (last == rows ? 0x02 : 0x00)));
        for (unsigned e = first; e < last; ++e) {
            put16(body, targets.ids[e]);
            for (int p = 0; p < 3; ++p)
                for (int c = 0; c < 2; ++c) {
                    const double v = targets.points[e][p][c];
                    // Normalised values are sent in steps of 1/10000 and signed, others in steps
                    // of 1/50 and unsigned: 0.1234 becomes 1234, and 320.5 becomes 16025.
                    const long scaled = std::lround(normalised ? v * 10000.0 : v * 50.0);
                    // Limited before the cast, which would otherwise wrap: a normalised 4.0 gives
                    // 40000 and is sent as 32767, and a negative value that is not normalised
                    // becomes 0.
                    put16(body, static_cast<std::uint16_t>(
                                    std::clamp<long>(scaled, normalised ? -32768 : 0, normalised ? 32767 : 65535)));
                }
        }
        sidePackets.push_back(readyPacket(frame(4, std::move(body))));
        sideKeys.push_back({4, targets.tick});
        first = last;
    } while (first < rows);
}

} // namespace kxtools
