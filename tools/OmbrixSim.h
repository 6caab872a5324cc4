#pragma once
// A simulated Ombrix IMU on a pseudo-terminal, speaking the device's serial
// protocol for driver and tracker tests. It answers only requests that come
// at its current baud rate, for one of its device indices, and that sum to
// 0: opcode 0 (stop streaming / ping), 1 (read register), 2 (write
// register; 14 moves the baud rate to 921600 / value after the reply, 15
// sets the rate divisor, 16 the packet type, 160 the padding) and 5 (start
// streaming). Streaming packets come from the encoder, with the 8-bit
// counter = tick & 0xFF, status bit 4 carrying the synchronisation frame and
// bit 5 the camera frame marker; a feed may supply recorded packets in place
// of the built-in motion. Knobs inject the faults a driver must survive. One thread of its own serves the master; it sleeps while no slave
// is open and checks for shutdown every few milliseconds.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/OmbrixEncoder.h"
#include "tools/PtyPair.h"

namespace kxtools {

class OmbrixSim {
public:
    enum class ReplyFault { none, wrongEcho, wrongLength, wrongSum, missing };

    struct Request {
        std::uint8_t index = 0;
        std::uint8_t opcode = 0;
        std::vector<std::uint8_t> bytes;  // the whole request, checksum included
    };
    struct RegisterWrite {
        std::uint8_t index = 0;
        std::uint8_t address = 0;
        std::uint8_t value = 0;
    };

    // Devices at the given indices, each with register 0 = 22 and the
    // registers of a device at baud (14 = 921600 / baud).
    explicit OmbrixSim(std::uint32_t baud = 115200, std::vector<std::uint8_t> indices = {0});
    ~OmbrixSim();
    OmbrixSim(const OmbrixSim&) = delete;
    OmbrixSim& operator=(const OmbrixSim&) = delete;

    const std::string& port() const { return pty.slavePath(); }
    std::string devName() const { return pty.slaveDevName(); }
    std::uint32_t baud() const;

    std::uint8_t registerValue(std::uint8_t index, std::uint8_t address) const;
    void setRegister(std::uint8_t index, std::uint8_t address, std::uint8_t value);

    std::vector<Request> requests() const;
    std::vector<RegisterWrite> writes() const;
    void clearLog();

    // Stream shape.
    void setNextTick(std::uint32_t tick);
    std::uint32_t nextTick() const;
    // Bit 5 on every k-th tick (tick % k == 0), hook called with the tick
    // from the simulator's thread when the packet is made; 0 turns it off.
    void setMarker(unsigned everyK, std::function<void(std::uint32_t)> hook = {});
    // The 12-bit value in bytes 25-26 of the synchronisation frame.
    void setSyncValue(std::uint16_t value);
    // A recorded stream in place of the built-in one: the packet with tick
    // firstTick + n is the feed's packet n (any type 3-9 or 20-22) with its
    // counter and synchronisation bit rewritten for that tick and its
    // checksum resealed; its frame marker (status bit 5) stays and calls the
    // marker hook. Paced at periodUs instead of register 15's period. The
    // feed runs on the simulator's thread under its lock; false (or a packet
    // shorter than 5 bytes) ends the stream. Sets the next tick to firstTick.
    // `after`, when set, is asked under the same lock once packet n is made
    // for what goes out right after it apart from the line (a recording's GPS
    // fix): that runs on the simulator's thread, outside its lock, once the
    // packet's last byte has gone onto the line and before the next packet
    // is made. It is lost with the packet when nobody holds the port.
    struct Feed {
        std::uint32_t firstTick = 0;
        std::int64_t periodUs = 1000;
        std::function<bool(std::uint64_t n, std::vector<std::uint8_t>& packet)> packet;
        std::function<std::function<void()>(std::uint64_t n)> after;
    };
    void setFeed(Feed feed);
    // Paced at 1000 / register 15 packets per second (default), or as fast
    // as the slave reads.
    void setPaced(bool paced);
    // Keeps every packet sent (after faults) for comparison.
    void setRecording(bool on);
    std::vector<std::vector<std::uint8_t>> sentPackets() const;
    // While on, notes for each stream packet the steady-clock time (ns) at
    // which its last byte went onto the line; take hands them over.
    void setTiming(bool on);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> takePacketTimes();
    bool streaming() const;
    std::uint64_t packetsSent() const;

    // What the stream carries at a tick, faults aside.
    OmbrixRawChannels channelsFor(std::uint32_t tick) const;
    std::vector<std::uint8_t> packetFor(std::uint32_t tick) const;

    // Faults.
    void injectBytes(const std::vector<std::uint8_t>& bytes);  // before the next packet or reply
    void corruptNextChecksums(unsigned count);
    void skipTicks(unsigned count);
    // The count replies after the next `after` ones go wrong.
    void faultReplies(ReplyFault fault, unsigned count, unsigned after = 0);
    void silenceAfter(std::uint64_t packets);  // stream stops after that many more
    void setEndlessJunk(bool on);              // non-sync bytes instead of packets
    std::uint64_t junkBytesMade() const;      // so far, sent or waiting to be
    // Closes the master (the device leaves the bus); returns once done.
    void unplug();

private:
    struct Device {
        std::uint8_t registers[256] = {};
    };

    void run();
    void serve(std::vector<std::function<void()>>& calls);
    void parseRequests();
    void handle(const Request& request);
    void queueReply(std::vector<std::uint8_t> reply);
    // Takes count bytes off the front of pending: written to the line, or
    // dropped.
    void consumePending(std::size_t count, bool written);
    void produceStream(std::vector<std::function<void()>>& calls);
    std::vector<std::uint8_t> makePacket(std::uint32_t tick, std::vector<std::function<void()>>& calls);
    OmbrixRawChannels channelsLocked(std::uint32_t tick) const;
    const Device* deviceLocked(std::uint8_t index) const;

    PtyPair pty;
    mutable std::mutex simMutex;  // guards everything below
    std::condition_variable unplugDone;
    std::map<std::uint8_t, Device> devices;
    std::uint32_t currentBaud;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> pending;  // bytes waiting for room on the line
    std::uint64_t pendingFront = 0;     // bytes taken off pending's front so far
    bool timing = false;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> inFlight;  // end in the byte stream, tick
    // What follows a packet (Feed::after): waiting for its end in the byte
    // stream to be written, then due to run.
    std::deque<std::pair<std::uint64_t, std::function<void()>>> sequels;
    std::vector<std::function<void()>> sequelsDue;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> packetTimes;
    std::vector<Request> requestLog;
    std::vector<RegisterWrite> writeLog;
    bool streamOn = false;
    std::uint8_t streamIndex = 0;
    std::uint32_t tick = 0;
    unsigned markerEvery = 0;
    std::function<void(std::uint32_t)> markerHook;
    Feed feed;
    std::uint16_t syncValue = 0;
    bool paced = true;
    bool recording = false;
    std::vector<std::vector<std::uint8_t>> recorded;
    std::uint64_t sent = 0;
    std::int64_t nextDueUs = 0;
    std::vector<std::uint8_t> injected;
    unsigned badSums = 0;
    ReplyFault replyFault = ReplyFault::none;
    unsigned faultyReplies = 0;
    unsigned goodRepliesFirst = 0;
    std::int64_t packetsLeft = -1;  // -1: no silence planned
    bool endlessJunk = false;
    std::uint64_t junkMade = 0;
    bool unplugRequested = false;
    bool unplugged = false;
    std::atomic<bool> stopRequested{false};
    std::thread worker;
};

} // namespace kxtools
