#pragma once
// A damaged serial line between a simulated tracker and the host: a
// pseudo-terminal of its own that the host opens in place of the device's
// port. The host's bytes go to the device as they come, at the speed the
// host set; the device's go back as they come while it does not stream, and
// as whole packets (checked by their sums) while it does, so that faults
// land where a test wants them: a span in which every packet is lost, bytes
// put before the next packet (a false packet start, as a garbled or
// inserted byte makes), bytes lost from inside a packet, and a link that
// delivers late, in bursts. Two threads, one each way.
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

// How the device's stream is cut into packets, and how the host starts and
// stops it.
enum class RelayFraming {
    brenza,  // type byte, length by type; start and stop frames
    ombrix,  // sync byte, type, length by type; start and stop requests
};

class SerialFaultRelay {
public:
    // Opens the device's port; throws std::runtime_error when it cannot.
    explicit SerialFaultRelay(const std::string& devicePort, RelayFraming framing = RelayFraming::brenza);
    ~SerialFaultRelay();
    SerialFaultRelay(const SerialFaultRelay&) = delete;
    SerialFaultRelay& operator=(const SerialFaultRelay&) = delete;

    // The port the host opens.
    const std::string& port() const { return pty.slavePath(); }

    // Every streaming packet from the next one on is lost for this long.
    void losePackets(std::chrono::milliseconds span);
    // These bytes go to the host before the next streaming packet.
    void insertBeforeNextPacket(std::vector<std::uint8_t> bytes);

    // Bytes lost from inside the next whole streaming packet of a type (any
    // type when type < 0): count bytes from byte offset, counted back from
    // the packet's last byte when fromEnd (offset 0 is then the last byte).
    // With onlyValue >= 0, the first count bytes from there on (backwards
    // when fromEnd) that equal it; a packet without one passes whole and the
    // loss waits for the next.
    struct ByteLoss {
        int type = -1;
        std::size_t offset = 0;
        std::size_t count = 1;
        bool fromEnd = false;
        int onlyValue = -1;
    };
    void loseBytes(ByteLoss loss);

    // From now on the device's stream is held and passed on all at once
    // every period, as a late link delivers it (0: as it comes).
    void passEvery(std::chrono::milliseconds period);

    struct Counts {
        std::uint64_t packets = 0;      // streaming packets passed on (damaged ones included)
        std::uint64_t lost = 0;         // streaming packets lost by losePackets
        std::uint64_t lostRecords = 0;  // of them IMU records (Brenza type 3; every Ombrix packet)
        std::uint64_t insertions = 0;   // insertions made
        std::uint64_t damaged = 0;      // packets passed on without some of their bytes
        std::uint64_t bytesLost = 0;    // bytes lost from inside those packets
        std::uint64_t bursts = 0;       // held bytes passed on at once by passEvery
        std::uint64_t unframed = 0;     // stream bytes passed on outside a whole packet
    };
    Counts counts() const;
    // No fault waits for its packet, and no loss runs.
    bool faultsDone() const;

private:
    void towardsHost();
    void towardsDevice();
    // Frames the device's bytes while it streams and queues what goes on.
    void passStream(bool flushAll);
    // Sends what is queued, unless a hold runs and its time has not come.
    void deliver(bool now);
    void sendToHost(const std::uint8_t* bytes, std::size_t count);
    // Total length of the streaming packet that starts at p (left bytes in
    // hand); 0 when p is no packet start, SIZE_MAX when more bytes must come
    // before it is known.
    std::size_t packetLength(const std::uint8_t* p, std::size_t left) const;
    // Notes the host's start and stop of the stream among its bytes.
    void watchHost(std::vector<std::uint8_t>& recent);
    // Applies a pending byte loss to a whole packet; true when it did.
    bool damage(std::vector<std::uint8_t>& packet);

    const RelayFraming framing;
    PtyPair pty;
    platform::SerialHandle device = platform::invalidSerial;
    std::atomic<bool> stopping{false};
    // Set by the host's start, cleared by its stop.
    std::atomic<bool> streaming{false};
    // The Ombrix sync byte of the device index the host started.
    std::atomic<std::uint8_t> ombrixSync{0x05};

    mutable std::mutex faultMutex;  // guards the faults and the counts
    std::chrono::milliseconds loseSpan{0};
    bool losing = false;
    std::chrono::steady_clock::time_point loseUntil{};
    std::vector<std::uint8_t> insertion;
    std::vector<ByteLoss> byteLosses;
    std::chrono::milliseconds holdPeriod{0};
    Counts counted;

    // Host-bound thread only.
    std::vector<std::uint8_t> stream;    // device bytes not framed yet
    std::vector<std::uint8_t> outgoing;  // framed bytes not passed on yet
    std::chrono::steady_clock::time_point frontSince{};
    std::chrono::steady_clock::time_point nextBurst{};
    std::thread hostBound, deviceBound;
};

} // namespace kxtools
