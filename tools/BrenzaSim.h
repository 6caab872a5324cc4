#pragma once
// A simulated Brenza tracker on a pseudo-terminal, written from the device's
// protocol tables for driver and tracker tests. It answers only frames that
// come at its baud rate (read on the master) and sum to 0:
//   C3 get register (3-byte reply: C3, value, checksum; register 3 is the
//     ping), C4 set register (0: 1 start / 0 stop streaming, 1 restart,
//     4-12 stored; every write logged),
//   C0 pass-through to an inner Ombrix IMU register model (register 15 is
//     the rate divisor; replies as the IMU gives them),
//   C5 / C6 file read and write requests with 518-byte C7 chunks over a
//     store of named files.
// While streaming it sends, at 1000 / divisor records per second, type-3 IMU
// records; every frameEvery-th record carries the camera bit and starts an
// image: its type-7 chunks (while register 5 is 1) and its type-4 targets
// follow, one packet per record, then a type-13 diagnostic; now and then a
// type-23 packet. A feed may supply the records and detections in place of
// the built-in patterns. Knobs inject the faults a driver must survive, slow
// file transfers and pauses in the stream. One thread
// serves the master; it sleeps while no slave is open and checks for
// shutdown every few milliseconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/Records.h"
#include "tools/PtyPair.h"

namespace kxtools {

class BrenzaSim {
public:
    struct RegisterWrite {
        std::uint32_t address = 0;
        std::uint8_t value = 0;
    };
    // One packet whose last byte reached the master, for latency figures.
    struct SentPacket {
        std::uint8_t type = 0;
        std::uint32_t key = 0;       // type 3: 24-bit sequence; others: image tick or running number
        std::int64_t writtenNs = 0;  // steady clock
        // Type 3 on a paced stream: how far behind its schedule the
        // simulator made the record. A late simulator sends the records it
        // owes in one burst, which a host must not be blamed for.
        std::int64_t lateNs = 0;
        std::vector<std::uint8_t> bytes;  // the whole packet, when the log keeps bytes
    };
    // One record of a feed: the raw increments (velocity, then angle: the
    // Ombrix channels 3 and 4), whether it marks a camera frame (a
    // diagnostic follows it as in the built-in stream, and the image the
    // feed gives, of the stream's format, while register 5 is 1) and the
    // detections to send after it. Their
    // coordinates are taken as they are: normalised while register 4 is 1
    // (sent as value x 10000), pixels otherwise (value x 50); the packets
    // carry the low 24 bits of targets.tick.
    struct FeedRecord {
        bool normalised = false;  // in: register 4 is 1
        bool images = false;      // in: register 5 is 1
        std::int16_t raw[6] = {};
        bool marker = false;
        std::vector<std::uint8_t> image;
        bool hasTargets = false;
        TargetData targets;
    };
    // Called on the simulator's thread, under its lock, with the sequence
    // number of the record to send; false ends the feed (the built-in
    // patterns take over).
    using Feed = std::function<bool(std::uint32_t sequence, FeedRecord& record)>;
    struct StreamShape {
        unsigned frameEvery = 33;       // records between camera frames (30 fps at 1 kHz); 0: none
        std::uint8_t imageFormat = 10;  // format code of the images
        unsigned chunksPerImage = 5;
        unsigned targetsPerImage = 250;
        unsigned targetsPerPacket = 125;  // several packets per image
        unsigned type23Every = 500;       // records between type-23 packets; 0: none
        std::size_t type23Bytes = 40;
        unsigned chunkSpacing = 1;        // records between image chunks
    };

    explicit BrenzaSim(std::uint32_t baud = 460800);
    ~BrenzaSim();
    BrenzaSim(const BrenzaSim&) = delete;
    BrenzaSim& operator=(const BrenzaSim&) = delete;

    const std::string& port() const { return pty.slavePath(); }
    std::string devName() const { return pty.slaveDevName(); }

    std::uint8_t registerValue(std::uint32_t address) const;
    void setRegister(std::uint32_t address, std::uint8_t value);
    std::vector<RegisterWrite> registerWrites() const;
    std::uint8_t imuRegister(std::uint8_t address) const;
    void setImuRegister(std::uint8_t address, std::uint8_t value);
    // Every frame the simulator accepted, in order (bytes as received).
    std::vector<std::vector<std::uint8_t>> requests() const;
    // Acknowledge bytes the host sent for chunks of file reads.
    std::vector<std::uint8_t> chunkAnswers() const;
    unsigned pingsAnswered() const;
    // The longest the simulator's thread went between two looks at the line,
    // or has gone since its last look (it waits at most a few milliseconds):
    // longer means the machine held it off, and a host that changed the
    // line's speed meanwhile had its last frames judged at the new speed.
    std::chrono::nanoseconds longestServiceGap() const;
    // Measures the longest service gap afresh from now on.
    void restartServiceGap();

    void setFile(const std::string& name, std::vector<std::uint8_t> data);
    std::optional<std::vector<std::uint8_t>> file(const std::string& name) const;

    // Stream.
    void setShape(const StreamShape& shape);
    void setSequence(std::uint32_t next24);  // sequence number of the next record
    bool streaming() const;
    std::uint64_t recordsSent() const;
    void setPaced(bool paced);  // false: as fast as the slave reads
    // On: the stream never runs ahead of a host that has fallen behind: a
    // record is made only once the host has read nearly all that was sent,
    // and the time it took to catch up is not owed. A host slower than the
    // stream (a sanitized build, a loaded machine) meets a slower stream,
    // never a backlog, nor the silence of a simulator busy making one.
    void setFollowHost(bool on);
    // keepBytes: every packet's bytes too (images make that large).
    void setSentLog(bool on, bool keepBytes = false);
    void setFeed(Feed feed);
    std::vector<SentPacket> sentLog() const;
    // The values the simulator puts in a record, an image or a target entry.
    static void imuRawFor(std::uint32_t sequence, std::int16_t raw[6]);
    static std::uint8_t pixelFor(std::uint32_t tick, std::size_t offset);
    static void targetFor(std::uint32_t tick, unsigned entry, std::int16_t& id, std::uint16_t coordinates[6]);
    // A whole packet as the simulator frames it, for golden tests.
    static std::vector<std::uint8_t> frame(std::uint8_t type, std::vector<std::uint8_t> body);

    // Faults.
    void streamAtOpen();                      // streaming from the start, as after a host crash
    void answerEveryOtherPing(bool on);
    void setSilent(bool on);                  // neither replies nor stream
    void jumpSequence(std::uint32_t by);      // skip sequence numbers
    void corruptNextPackets(unsigned count);  // bad sums of streaming packets
    void loseChunk(unsigned index);           // of the next image, chunk index never sent
    void misplaceChunk(unsigned index);       // of the next image, chunk index with a wrong offset
    void sendOversizeType23(std::size_t bytes);
    void injectBytes(const std::vector<std::uint8_t>& bytes);
    void setEndlessJunk(bool on);
    void corruptNextReplies(unsigned count);  // C3 and C0 replies with a bad sum
    void garbleFileRequests(unsigned count);  // next replies to C5 with a wrong first byte
    void refuseFileReads(bool on);            // C5 answers size 0
    void repeatReadChunk(unsigned index);     // file reads: chunk index sent twice
    void skipReadChunk(unsigned index);       // file reads: chunk index never sent
    void corruptReadChunk(unsigned index);    // file reads: chunk index with a bad sum
    void refuseWriteChunks(unsigned count);   // file writes: next chunks answered C8
    void unplug();
    // Each chunk of a file read leaves this long after the previous answer.
    void setFileChunkDelay(std::chrono::milliseconds delay);
    // Nothing is streamed for this long, from the moment the host has read
    // everything sent before (a host that fell behind still meets a silent
    // line); the records of the pause are not sent, the sequence goes on
    // after it. paused(): the pause is waiting or running.
    void pauseStream(std::chrono::milliseconds pause);
    bool paused() const;
    // The next `count` image chunks leave in pieces of pieceBytes, each
    // piece gap after the previous one: a chunk that crosses the line more
    // slowly than the host's read time-out while its bytes keep coming.
    void slowImageChunks(unsigned count, std::size_t pieceBytes, std::chrono::milliseconds gap);
    // A restart (register 1 := 1) leaves the device silent this long
    // (default 3.5 s: a stopped host, pinging once a second, misses three).
    void setRestartSilence(std::chrono::milliseconds silence);

private:
    struct Transfer;

    void run();
    void serve();
    void readInput();
    void parseInput();
    std::size_t frameLength(std::size_t pos) const;
    void handleFrame(const std::vector<std::uint8_t>& frame);
    void handleChunkFromHost(const std::vector<std::uint8_t>& chunk);
    void sendFileChunk();
    void scheduleFileChunk();
    void produceStream();
    void emitRecord();
    void queueFedTargets(const TargetData& targets);
    void queuePacket(std::uint8_t type, std::uint32_t key, std::vector<std::uint8_t> packet);
    void writePending();
    void queueReply(std::vector<std::uint8_t> reply);
    void startStream();
    void stopStream();

    PtyPair pty;
    mutable std::mutex simMutex;  // guards everything below
    std::condition_variable unplugDone;
    std::uint32_t baud;
    std::map<std::uint32_t, std::uint8_t> registers;
    std::uint8_t imuRegisters[256] = {};
    std::vector<RegisterWrite> writeLog;
    std::vector<std::vector<std::uint8_t>> requestLog;
    std::vector<std::uint8_t> answers;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> pending;
    std::size_t pendingHead = 0;  // bytes of pending already written
    // Packets whose last byte lies at the given end offset of pending.
    std::deque<std::pair<std::size_t, SentPacket>> pendingEnds;
    // Offsets of pending at which writing stops for the given time (slow
    // chunks), and the end of the current stop.
    std::deque<std::pair<std::size_t, std::int64_t>> holds;
    std::int64_t heldUntilNs = 0;
    unsigned slowChunks = 0;
    std::size_t slowPieceBytes = 0;
    std::int64_t slowGapNs = 0;
    bool sentLogOn = false;
    bool sentBytesOn = false;
    Feed feed;
    std::int64_t chunkDelayNs = 0;
    std::int64_t pausedUntilNs = 0;
    std::int64_t pauseRequestNs = 0;  // a pause waiting for the host to read all
    std::int64_t restartSilenceNs = 3500000000LL;
    std::int64_t silentUntilNs = 0;
    std::int64_t lastServiceNs = 0;
    std::int64_t longestServiceGapNs = 0;
    std::vector<SentPacket> sent;

    // File transfer in progress: a read (device sends chunks) or a write
    // (host sends chunks).
    struct Transfer {
        bool reading = false;
        std::string name;
        std::vector<std::uint8_t> data;
        std::size_t size = 0;
        std::size_t nextChunk = 0;
        bool awaitingAnswer = false;
        bool chunkScheduled = false;  // the next chunk leaves at chunkDueNs
        std::int64_t chunkDueNs = 0;
    };
    std::optional<Transfer> transfer;

    StreamShape shape;
    bool streamOn = false;
    bool paced = true;
    bool followHost = false;
    std::uint32_t sequence = 1;
    std::uint64_t records = 0;
    std::uint32_t packetNumber = 0;
    std::int64_t nextDueNs = 0;
    std::int64_t recordLateNs = 0;  // of the record being made
    // Image chunks, targets, diagnostics waiting; each made as it leaves.
    std::deque<std::function<std::vector<std::uint8_t>()>> sidePackets;
    std::deque<std::pair<std::uint8_t, std::uint32_t>> sideKeys;
    unsigned recordsSinceChunk = 0;

    bool everyOtherPing = false;
    unsigned pingCount = 0;
    unsigned pingsAnsweredCount = 0;
    bool silent = false;
    unsigned corruptPackets = 0;
    std::optional<unsigned> lostChunk;
    std::optional<unsigned> misplacedChunk;
    std::size_t oversize23 = 0;
    std::vector<std::uint8_t> injected;
    bool endlessJunk = false;
    unsigned corruptReplies = 0;
    unsigned garbledRequests = 0;
    bool refuseReads = false;
    std::optional<unsigned> repeatedChunk;
    std::optional<unsigned> skippedChunk;
    std::optional<unsigned> corruptChunk;
    unsigned refusedWrites = 0;
    bool unplugRequested = false;
    bool unplugged = false;
    std::atomic<bool> stopRequested{false};
    std::thread worker;
};

} // namespace kxtools
