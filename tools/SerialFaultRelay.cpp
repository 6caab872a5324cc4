/*
 * Two threads carry bytes between the serial device and the pseudo-terminal the host opens. The
 * device-bound one scans what the host sends for start and stop commands and sets streaming from
 * them. The host-bound one passes device bytes straight through while streaming is off; while it
 * is on, passStream cuts them into checksummed packets, applies the pending faults and queues the
 * result, which deliver sends at once or in bursts. Faults and counts are shared with the caller's
 * threads under faultMutex, while the stream, the queue and their two times belong to the
 * host-bound thread and need no lock.
 */
#include "tools/SerialFaultRelay.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/Pty.h"
#include "records/OmbrixPacket.h"

namespace kxtools {

namespace {

using Clock = std::chrono::steady_clock;

// Start and stop differ only in the sixth byte and in the last, which brings the sum of each frame
// to a multiple of 256: AB + C4 + 01 + 90 is 512.
constexpr std::uint8_t brenzaStart[7] = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x01, 0x90};
constexpr std::uint8_t brenzaStop[7] = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x91};
constexpr std::uint8_t ombrixRequest = 0xA5;
constexpr std::uint8_t ombrixStopOp = 0;
constexpr std::uint8_t ombrixStartOp = 5;
// Bounds the threads' waits for input, so that both look at stopping again soon and the
// destructor's joins return.
constexpr int waitMs = 10;
constexpr std::size_t unknownYet = std::numeric_limits<std::size_t>::max();
// A packet start whose packet is not whole after this long is passed on as
// it is: the relay never holds the line.
constexpr auto frontLimit = std::chrono::milliseconds(200);

// A byte of another value cannot start a packet, so passStream lets it through alone.
bool brenzaType(std::uint8_t byte)
{
    return byte == 3 || byte == 4 || byte == 7 || byte == 13 || byte == 23;
}

// The offset just past the last of the frame in bytes, 0 when it is not there.
std::size_t endOfLast(const std::vector<std::uint8_t>& bytes, const std::uint8_t (&frame)[7])
{
    // A match ends at offset 7 or later, so 0 is free to mean absent.
    const auto found = std::find_end(bytes.begin(), bytes.end(), std::begin(frame), std::end(frame));
    return found == bytes.end() ? 0 : static_cast<std::size_t>(found - bytes.begin()) + sizeof frame;
}

} // namespace

SerialFaultRelay::SerialFaultRelay(const std::string& devicePort, RelayFraming framingKind) : framing(framingKind)
{
    device = platform::openSerialLine(devicePort);
    if (device == platform::invalidSerial)
        throw std::runtime_error("SerialFaultRelay: " + devicePort + ": " + platform::getLastErrorText());
    if (platform::setupSerialLine(device, 115200) != platform::SerialSetupResult::ok) {
        // The error text is taken before the port is closed, since closing may replace the last
        // error.
        const std::string error = platform::getLastErrorText();
        platform::closeSerialLine(device);
        throw std::runtime_error("SerialFaultRelay: " + devicePort + ": " + error);
    }
    // The threads start last: a constructor that throws runs no destructor, and a std::thread
    // destroyed while joinable ends the program.
    hostBound = std::thread([this] { towardsHost(); });
    deviceBound = std::thread([this] { towardsDevice(); });
}

SerialFaultRelay::~SerialFaultRelay()
{
    // Both threads use the device until they end, so the handle is closed only after the joins.
    // The flag also ends a sendToHost that is waiting for room.
    stopping.store(true);
    hostBound.join();
    deviceBound.join();
    platform::closeSerialLine(device);
}

void SerialFaultRelay::losePackets(std::chrono::milliseconds span)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    losing = true;
    loseSpan = span;
    // The cleared time makes the span begin at the next whole packet, not at this call: with 500
    // ms and a first packet 2 s from now, packets are lost from 2 s to 2.5 s.
    loseUntil = {};
}

void SerialFaultRelay::insertBeforeNextPacket(std::vector<std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    // Replaces an insertion that still waits; the two are not joined.
    insertion = std::move(bytes);
}

void SerialFaultRelay::loseBytes(ByteLoss loss)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    byteLosses.push_back(loss);
}

void SerialFaultRelay::passEvery(std::chrono::milliseconds period)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    holdPeriod = period;
}

SerialFaultRelay::Counts SerialFaultRelay::counts() const
{
    std::lock_guard<std::mutex> lock(faultMutex);
    return counted;
}

// A loss span ends only when a packet arrives after it, so on a silent line this stays false past
// the span.
bool SerialFaultRelay::faultsDone() const
{
    std::lock_guard<std::mutex> lock(faultMutex);
    return !losing && insertion.empty() && byteLosses.empty();
}

void SerialFaultRelay::sendToHost(const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0 && !stopping.load()) {
        const long n = platform::writePty(pty.master(), bytes, count);
        if (n < 0)
            return;  // no host: what it would have read is gone
        // Nothing was taken: pause briefly and offer the same bytes again, until the destructor
        // sets stopping.
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

std::size_t SerialFaultRelay::packetLength(const std::uint8_t* p, std::size_t left) const
{
    if (framing == RelayFraming::ombrix) {
        if (p[0] != ombrixSync.load())
            return 0;
        if (left < 2)
            return unknownYet;
        return ombrixPacketLength(p[1]);
    }
    if (!brenzaType(p[0]))
        return 0;
    if (p[0] == 3)
        return 18;
    // The length follows the type byte, low byte first, and counts the whole packet with its
    // header: 04 2C 01 announces 0x012C = 300 bytes. Type 23 has a third length byte.
    const std::size_t header = p[0] == 23 ? 4 : 3;
    if (left < header)
        return unknownYet;
    const std::size_t total = p[1] | (static_cast<std::size_t>(p[2]) << 8) |
                              (header == 4 ? static_cast<std::size_t>(p[3]) << 16 : 0);
    // A length that does not reach past its own header cannot be a packet, so the byte is treated
    // as no start.
    return total > header ? total : 0;
}

// The caller holds faultMutex. On false the packet is unchanged and the loss stays queued for a
// later one.
bool SerialFaultRelay::damage(std::vector<std::uint8_t>& packet)
{
    // Only the oldest loss that fits the packet's type is tried; if it cannot apply, later ones
    // are not looked at for this packet.
    const auto match = std::find_if(byteLosses.begin(), byteLosses.end(), [&](const ByteLoss& loss) {
        const std::uint8_t type = framing == RelayFraming::ombrix ? packet[1] : packet[0];
        return loss.type < 0 || loss.type == type;
    });
    if (match == byteLosses.end())
        return false;
    const ByteLoss loss = *match;
    if (loss.offset >= packet.size())
        return false;
    std::vector<std::size_t> gone;
    // In an 18-byte packet, offset 2 from the end gives index 15, and a count of 3 then takes 15,
    // 14 and 13.
    const std::size_t first = loss.fromEnd ? packet.size() - 1 - loss.offset : loss.offset;
    for (std::size_t k = 0; k < packet.size() && gone.size() < loss.count; ++k) {
        // Ends the walk at the packet's edge; backwards this also keeps first - k from wrapping
        // below zero.
        if (loss.fromEnd ? k > first : first + k >= packet.size())
            break;
        const std::size_t at = loss.fromEnd ? first - k : first + k;
        if (loss.onlyValue < 0 || packet[at] == loss.onlyValue)
            gone.push_back(at);
    }
    if (gone.empty())
        return false;
    // Erasing from the highest index down keeps the remaining indexes valid.
    std::sort(gone.rbegin(), gone.rend());
    for (const std::size_t at : gone)
        packet.erase(packet.begin() + static_cast<std::ptrdiff_t>(at));
    byteLosses.erase(match);
    ++counted.damaged;
    counted.bytesLost += gone.size();
    return true;
}

// Works from the front of the stream and stops at a packet that is not whole yet, which stays
// there for the next call. Bytes that belong to no packet go out unchanged, so the host still sees
// them in order.
void SerialFaultRelay::passStream(bool flushAll)
{
    std::size_t at = 0;
    std::uint64_t unframed = 0;
    const auto passRaw = [&](std::size_t count) {
        outgoing.insert(outgoing.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
        unframed += count;
    };
    std::vector<std::uint8_t> packet;
    while (at < stream.size()) {
        const std::size_t left = stream.size() - at;
        const std::uint8_t* p = stream.data() + at;
        // The stream has stopped, so no rest of a packet is awaited and what was held goes out as
        // it is.
        if (flushAll) {
            passRaw(left);
            break;
        }
        const std::size_t total = packetLength(p, left);
        if (total == 0) {
            passRaw(1);
            continue;
        }
        if (total == unknownYet || left < total) {
            // Not whole yet: wait for the rest, up to a bound.
            if (frontSince == Clock::time_point{})
                frontSince = Clock::now();
            if (Clock::now() - frontSince < frontLimit)
                break;
            frontSince = {};
            // Only the first byte is given up. A false start that announces 300 bytes may hide a
            // real packet a few bytes further on, so the search resumes at the next byte.
            passRaw(1);
            continue;
        }
        frontSince = {};
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < total; ++i)
            sum = static_cast<std::uint8_t>(sum + p[i]);
        // A type value can also occur inside a payload; a nonzero sum shows that, and moving on by
        // one byte finds the next true start.
        if (sum != 0) {
            passRaw(1);
            continue;
        }
        packet.assign(p, p + total);
        std::vector<std::uint8_t> inserted;
        bool lose = false;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            // Taking the bytes out makes the insertion happen once. They go out even when the
            // packet behind them is lost.
            inserted.swap(insertion);
            counted.insertions += inserted.empty() ? 0 : 1;
            if (losing) {
                const auto now = Clock::now();
                if (loseUntil == Clock::time_point{})
                    loseUntil = now + loseSpan;
                // The first packet at or after the end of the span clears the loss and is itself
                // passed on.
                losing = now < loseUntil;
                lose = losing;
            }
            if (lose) {
                ++counted.lost;
                counted.lostRecords += framing == RelayFraming::ombrix || p[0] == 3 ? 1 : 0;
            } else {
                ++counted.packets;
                // Lost packets do not use up a byte loss; it waits for one that is passed on.
                damage(packet);
            }
        }
        outgoing.insert(outgoing.end(), inserted.begin(), inserted.end());
        if (!lose)
            outgoing.insert(outgoing.end(), packet.begin(), packet.end());
        // Advances by the length in the stream, which is longer than packet when bytes were
        // removed from it.
        at += total;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    if (unframed != 0) {
        std::lock_guard<std::mutex> lock(faultMutex);
        counted.unframed += unframed;
    }
}

void SerialFaultRelay::deliver(bool now)
{
    std::chrono::milliseconds period;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        // The period is copied so that the lock is not held during sending, where a slow host
        // would block the caller's threads.
        period = holdPeriod;
    }
    if (period.count() > 0 && !now) {
        const auto time = Clock::now();
        if (nextBurst == Clock::time_point{})
            nextBurst = time + period;
        if (time < nextBurst)
            return;
        // Bursts keep their rhythm; one that came late does not make the next one early.
        nextBurst = std::max(nextBurst + period, time);
        if (!outgoing.empty()) {
            std::lock_guard<std::mutex> lock(faultMutex);
            ++counted.bursts;
        }
    } else {
        nextBurst = {};
    }
    sendToHost(outgoing.data(), outgoing.size());
    outgoing.clear();
}

void SerialFaultRelay::towardsHost()
{
    std::uint8_t buffer[4096];
    while (!stopping.load()) {
        int wait = waitMs;
        if (nextBurst != Clock::time_point{}) {
            const auto untilBurst =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextBurst - Clock::now()).count();
            // A burst due in 3 ms shortens the read's wait to 3 ms, so that it is not sent up to
            // 10 ms late.
            wait = static_cast<int>(std::clamp<std::int64_t>(untilBurst, 1, waitMs));
        }
        std::size_t received = 0;
        const bool read = platform::readSerialLine(device, buffer, sizeof buffer, 1, wait, received);
        // With a burst pending the loop goes on after a failed read, since the held bytes must
        // still be delivered.
        if (!read && nextBurst == Clock::time_point{}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            continue;
        }
        if (!streaming.load()) {
            // What is left of the stream is queued before the new bytes, which keeps the device's
            // order; the hold period does not apply here.
            passStream(true);
            outgoing.insert(outgoing.end(), buffer, buffer + (read ? received : 0));
            deliver(true);
            continue;
        }
        if (read)
            stream.insert(stream.end(), buffer, buffer + received);
        passStream(false);
        deliver(false);
    }
}

void SerialFaultRelay::watchHost(std::vector<std::uint8_t>& recent)
{
    if (framing == RelayFraming::brenza) {
        const std::size_t started = endOfLast(recent, brenzaStart);
        const std::size_t stopped = endOfLast(recent, brenzaStop);
        // The offsets are equal only when neither frame was found, and then the state stays as it
        // is. Otherwise the later frame wins.
        if (started != stopped)
            streaming.store(started > stopped);
        // Six bytes are one less than a frame: a frame split over two reads is still found, and
        // one already seen is not found again.
        recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(recent.size(), 6)));
        return;
    }
    // Ombrix requests: A5, (index << 4) | opcode, checksum. The last start or
    // stop among the bytes decides.
    for (std::size_t i = 0; i + 3 <= recent.size(); ++i) {
        if (recent[i] != ombrixRequest || byteSum(&recent[i], 3) != 0)
            continue;
        const std::uint8_t op = recent[i + 1] & 0x0F;
        if (op == ombrixStartOp) {
            // Stored before streaming is set, so that the host-bound thread frames with the new
            // sync byte. For index 2 it is 0x25.
            ombrixSync.store(recent[i + 1]);
            streaming.store(true);
        } else if (op == ombrixStopOp) {
            streaming.store(false);
        }
    }
    // Two bytes, one less than a request, for the same reason as with the other framing.
    recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(recent.size(), 2)));
}

void SerialFaultRelay::towardsDevice()
{
    std::uint8_t buffer[4096];
    std::uint32_t baud = 0;
    std::vector<std::uint8_t> recent;  // the host's last bytes, for its start and stop
    while (!stopping.load()) {
        platform::PtyEvents events;
        // Without a host the thread sleeps, so that a poll returning at once does not make it
        // spin.
        if (!platform::pollPty(pty.master(), false, waitMs * 1000, events) || events.noPeer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            continue;
        }
        if (!events.readable)
            continue;
        const long n = platform::readPty(pty.master(), buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // The device takes frames at the speed the host set for them.
        const std::uint32_t hostBaud = platform::ptySlaveBaud(pty.master());
        // The speed is remembered only when the setup succeeded, so a failed change is tried again
        // with the next bytes.
        if (hostBaud != 0 && hostBaud != baud && platform::setupSerialLine(device, hostBaud) == platform::SerialSetupResult::ok)
            baud = hostBaud;
        recent.insert(recent.end(), buffer, buffer + n);
        // Done before the write: the device can answer a start at once, and its first packets must
        // already be framed.
        watchHost(recent);
        platform::writeSerialLine(device, buffer, static_cast<std::size_t>(n), 1000);
    }
}

} // namespace kxtools
