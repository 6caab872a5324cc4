#pragma once
// A damaged serial line between a simulated Brenza device and the host: a
// pseudo-terminal of its own that the host opens in place of the device's
// port. The host's bytes go to the device as they come, at the speed the
// host set; the device's go back as they come while it does not stream, and
// as whole packets (checked by their sums) while it does, so that faults go
// between packets: a span in which every packet is lost, and bytes put
// before the next packet (a false packet start, as a garbled or inserted
// byte makes). Two threads, one each way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialLine.h"
#include "tools/PtyPair.h"

namespace kxtools {

class SerialFaultRelay {
public:
    // Opens the device's port; throws std::runtime_error when it cannot.
    explicit SerialFaultRelay(const std::string& devicePort);
    ~SerialFaultRelay();
    SerialFaultRelay(const SerialFaultRelay&) = delete;
    SerialFaultRelay& operator=(const SerialFaultRelay&) = delete;

    // The port the host opens.
    const std::string& port() const { return pty.slavePath(); }

    // Every streaming packet from the next one on is lost for this long.
    void losePackets(std::chrono::milliseconds span);
    // These bytes go to the host before the next streaming packet.
    void insertBeforeNextPacket(std::vector<std::uint8_t> bytes);

    struct Counts {
        std::uint64_t packets = 0;      // streaming packets passed on
        std::uint64_t lost = 0;         // streaming packets lost by losePackets
        std::uint64_t lostRecords = 0;  // of them IMU records
        std::uint64_t insertions = 0;   // insertions made
        std::uint64_t unframed = 0;     // stream bytes passed on outside a whole packet
    };
    Counts counts() const;
    // No fault waits for its packet, and no loss runs.
    bool faultsDone() const;

private:
    void towardsHost();
    void towardsDevice();
    // Frames and passes on what the device sent while it streams.
    void passStream(bool flushAll);
    void sendToHost(const std::uint8_t* bytes, std::size_t count);

    PtyPair pty;
    platform::SerialHandle device = platform::invalidSerial;
    std::atomic<bool> stopping{false};
    // Set by the host's start frame, cleared by its stop frame.
    std::atomic<bool> streaming{false};

    mutable std::mutex faultMutex;  // guards the faults and the counts
    std::chrono::milliseconds loseSpan{0};
    bool losing = false;
    std::chrono::steady_clock::time_point loseUntil{};
    std::vector<std::uint8_t> insertion;
    Counts counted;

    std::vector<std::uint8_t> stream;  // device bytes not passed on yet (host-bound thread only)
    std::chrono::steady_clock::time_point frontSince{};
    std::thread hostBound, deviceBound;
};

} // namespace kxtools
