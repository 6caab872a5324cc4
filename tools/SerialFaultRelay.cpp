#include "tools/SerialFaultRelay.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Pty.h"

namespace kxtools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t startFrame[7] = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x01, 0x90};
constexpr std::uint8_t stopFrame[7] = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x91};
constexpr int waitMs = 10;
// A packet start whose packet is not whole after this long is passed on as
// it is: the relay never holds the line.
constexpr auto frontLimit = std::chrono::milliseconds(200);

bool streamingType(std::uint8_t byte)
{
    return byte == 3 || byte == 4 || byte == 7 || byte == 13 || byte == 23;
}

// The offset just past the last of the frame in bytes, 0 when it is not there.
std::size_t endOfLast(const std::vector<std::uint8_t>& bytes, const std::uint8_t (&frame)[7])
{
    const auto found = std::find_end(bytes.begin(), bytes.end(), std::begin(frame), std::end(frame));
    return found == bytes.end() ? 0 : static_cast<std::size_t>(found - bytes.begin()) + sizeof frame;
}

} // namespace

SerialFaultRelay::SerialFaultRelay(const std::string& devicePort)
{
    device = platform::openSerialLine(devicePort);
    if (device == platform::invalidSerial)
        throw std::runtime_error("SerialFaultRelay: " + devicePort + ": " + platform::getLastErrorText());
    if (platform::setupSerialLine(device, 115200) != platform::SerialSetupResult::ok) {
        const std::string error = platform::getLastErrorText();
        platform::closeSerialLine(device);
        throw std::runtime_error("SerialFaultRelay: " + devicePort + ": " + error);
    }
    hostBound = std::thread([this] { towardsHost(); });
    deviceBound = std::thread([this] { towardsDevice(); });
}

SerialFaultRelay::~SerialFaultRelay()
{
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
    loseUntil = {};
}

void SerialFaultRelay::insertBeforeNextPacket(std::vector<std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    insertion = std::move(bytes);
}

SerialFaultRelay::Counts SerialFaultRelay::counts() const
{
    std::lock_guard<std::mutex> lock(faultMutex);
    return counted;
}

bool SerialFaultRelay::faultsDone() const
{
    std::lock_guard<std::mutex> lock(faultMutex);
    return !losing && insertion.empty();
}

void SerialFaultRelay::sendToHost(const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0 && !stopping.load()) {
        const long n = platform::writePty(pty.master(), bytes, count);
        if (n < 0)
            return;  // no host: what it would have read is gone
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

void SerialFaultRelay::passStream(bool flushAll)
{
    std::size_t at = 0;
    const auto passRaw = [&](std::size_t count) {
        sendToHost(stream.data() + at, count);
        at += count;
        std::lock_guard<std::mutex> lock(faultMutex);
        counted.unframed += count;
    };
    while (at < stream.size()) {
        const std::size_t left = stream.size() - at;
        const std::uint8_t* p = stream.data() + at;
        if (flushAll) {
            passRaw(left);
            break;
        }
        if (!streamingType(p[0])) {
            passRaw(1);
            continue;
        }
        const std::size_t header = p[0] == 3 ? 1 : p[0] == 23 ? 4 : 3;
        std::size_t total = 18;
        if (left >= header && header > 1)
            total = p[1] | (static_cast<std::size_t>(p[2]) << 8) | (header == 4 ? static_cast<std::size_t>(p[3]) << 16 : 0);
        if (left < header || left < total) {
            // Not whole yet: wait for the rest, up to a bound.
            if (frontSince == Clock::time_point{})
                frontSince = Clock::now();
            if (Clock::now() - frontSince < frontLimit && total > header)
                break;
            frontSince = {};
            passRaw(1);
            continue;
        }
        frontSince = {};
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < total; ++i)
            sum = static_cast<std::uint8_t>(sum + p[i]);
        if (total <= header || sum != 0) {
            passRaw(1);
            continue;
        }
        std::vector<std::uint8_t> inserted;
        bool lose = false;
        {
            std::lock_guard<std::mutex> lock(faultMutex);
            inserted.swap(insertion);
            counted.insertions += inserted.empty() ? 0 : 1;
            if (losing) {
                const auto now = Clock::now();
                if (loseUntil == Clock::time_point{})
                    loseUntil = now + loseSpan;
                losing = now < loseUntil;
                lose = losing;
            }
            if (lose) {
                ++counted.lost;
                counted.lostRecords += p[0] == 3 ? 1 : 0;
            } else {
                ++counted.packets;
            }
        }
        sendToHost(inserted.data(), inserted.size());
        if (!lose)
            sendToHost(p, total);
        at += total;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
}

void SerialFaultRelay::towardsHost()
{
    std::uint8_t buffer[4096];
    while (!stopping.load()) {
        std::size_t received = 0;
        if (!platform::readSerialLine(device, buffer, sizeof buffer, 1, waitMs, received)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            continue;
        }
        if (!streaming.load()) {
            passStream(true);
            sendToHost(buffer, received);
            continue;
        }
        stream.insert(stream.end(), buffer, buffer + received);
        passStream(false);
    }
}

void SerialFaultRelay::towardsDevice()
{
    std::uint8_t buffer[4096];
    std::uint32_t baud = 0;
    std::vector<std::uint8_t> recent;  // the host's last bytes, for its start and stop frames
    while (!stopping.load()) {
        platform::PtyEvents events;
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
        if (hostBaud != 0 && hostBaud != baud && platform::setupSerialLine(device, hostBaud) == platform::SerialSetupResult::ok)
            baud = hostBaud;
        recent.insert(recent.end(), buffer, buffer + n);
        const std::size_t started = endOfLast(recent, startFrame);
        const std::size_t stopped = endOfLast(recent, stopFrame);
        if (started != stopped)
            streaming.store(started > stopped);
        recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(recent.size(), 6)));
        platform::writeSerialLine(device, buffer, static_cast<std::size_t>(n), 1000);
    }
}

} // namespace kxtools
