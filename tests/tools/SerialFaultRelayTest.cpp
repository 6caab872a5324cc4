// The fault relay's own faults land where the tests that use it expect
// them: a device on a pseudo-terminal of the test's, a host on the relay's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/Pty.h"
#include "platform/SerialLine.h"
#include "records/OmbrixPacket.h"
#include "tools/PtyPair.h"
#include "tools/SerialFaultRelay.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kxtools::RelayFraming;
using kxtools::SerialFaultRelay;

// A packet whose bytes sum to 0: head, then zero fill to length - 1, then the checksum.
Bytes summed(Bytes head, std::size_t length)
{
    head.resize(length - 1, 0);
    // Negating the sum modulo 256 makes the whole packet sum to 0. For ombrixPacket(0) the head
    // adds up to 142, so the checksum is 114 and the total 256 wraps to 0.
    head.push_back(static_cast<std::uint8_t>(-byteSum(head.data(), head.size())));
    return head;
}

// The counter sits at offset 2 and the first zero after it at offset 5; the fill takes offsets 7
// to 17 and the checksum offset 18. The loss cases below name these offsets, so a change of layout
// moves them too.
Bytes ombrixPacket(std::uint8_t counter) { return summed({0x05, 3, counter, 0x40, 0x12, 0x00, 0x34}, 19); }
// Zero fill from offset 3 to 16, checksum at 17.
Bytes brenzaRecord(std::uint8_t sequence) { return summed({3, sequence, 0x55}, 18); }

class Line {
public:
    explicit Line(RelayFraming framing) : relay(device.slavePath(), framing)
    {
        host = platform::openSerialLine(relay.port());
        EXPECT_NE(host, platform::invalidSerial);
        EXPECT_EQ(platform::setupSerialLine(host, 115200), platform::SerialSetupResult::ok);
    }
    // The destructor's body runs before the members go, so the host's end is closed while the
    // relay and the device still exist.
    ~Line() { platform::closeSerialLine(host); }

    void fromHost(const Bytes& bytes) { platform::writeSerialLine(host, bytes.data(), bytes.size(), 1000); }

    void fromDevice(const Bytes& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // A write may take only part of the bytes, or none, so the loop goes on from where the
            // last one stopped.
            const long n = platform::writePty(device.master(), bytes.data() + at, bytes.size() - at);
            ASSERT_GE(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }

    // The device's stream seen by the host, until it has been quiet a while.
    Bytes atHost()
    {
        Bytes seen;
        std::uint8_t buffer[4096];
        for (;;) {
            std::size_t received = 0;
            // A failed read ends the collection just as silence does, so a broken line shows up in
            // the tests as a stream that is too short.
            if (!platform::readSerialLine(host, buffer, sizeof buffer, 1, 300, received) || received == 0)
                return seen;
            seen.insert(seen.end(), buffer, buffer + received);
        }
    }

    // The relay learns of the stream from the host's own bytes.
    void startStream(RelayFraming framing)
    {
        fromHost(framing == RelayFraming::ombrix ? Bytes{0xA5, 0x05, 0x56}
                                                 : Bytes{0xAB, 0xC4, 0x00, 0x00, 0x00, 0x01, 0x90});
        Bytes toDevice(64);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Any first bytes will do: the loop polls until something arrives or five seconds pass,
        // and does not compare what came with what was sent.
        while (got == 0 && std::chrono::steady_clock::now() < deadline) {
            const long n = platform::readPty(device.master(), toDevice.data(), toDevice.size());
            if (n > 0)
                got = static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(got, 0u) << "the host's start never reached the device";
    }

    // Members are built in this order: the relay's constructor needs the device's slave path, and
    // the constructor's body then opens the relay's port.
    kxtools::PtyPair device;
    SerialFaultRelay relay;
    platform::SerialHandle host = platform::invalidSerial;
};

struct LossCase {
    const char* name;
    RelayFraming framing;
    SerialFaultRelay::ByteLoss loss;
    std::size_t damagedPacket;  // which of the three packets loses bytes
    // Ascending, because the test erases them from the back.
    std::vector<std::size_t> lostAt;  // offsets in it
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class RelayByteLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(RelayByteLoss, TakesTheChosenBytesOfTheChosenPacketOnly)
{
    const LossCase& c = GetParam();
    Line line(c.framing);
    line.startStream(c.framing);
    // Set after the start bytes have passed and before the first packet, so that damagedPacket
    // counts from the first packet sent here.
    line.relay.loseBytes(c.loss);
    std::vector<Bytes> packets;
    for (std::uint8_t k = 0; k < 3; ++k)
        packets.push_back(c.framing == RelayFraming::ombrix ? ombrixPacket(k) : brenzaRecord(k));
    Bytes sent, expected;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        Bytes p = packets[k];
        sent.insert(sent.end(), p.begin(), p.end());
        if (c.framing == RelayFraming::ombrix)
            sent.insert(sent.end(), 13, 0);  // the padding passes as it is
        // Erasing from the highest offset down keeps the lower ones valid: for {4, 5, 6}, taking 4
        // first would shift the byte at 5 to 4.
        if (k == c.damagedPacket)
            for (auto at = c.lostAt.rbegin(); at != c.lostAt.rend(); ++at)
                p.erase(p.begin() + static_cast<std::ptrdiff_t>(*at));
        expected.insert(expected.end(), p.begin(), p.end());
        if (c.framing == RelayFraming::ombrix)
            expected.insert(expected.end(), 13, 0);
    }
    line.fromDevice(sent);
    // Reading until the line is quiet comes before the counts, so they are taken once the stream
    // has passed.
    EXPECT_EQ(line.atHost(), expected);
    const auto counts = line.relay.counts();
    EXPECT_EQ(counts.damaged, 1u);
    EXPECT_EQ(counts.bytesLost, c.lostAt.size());
    EXPECT_TRUE(line.relay.faultsDone());
}

// The expected offsets are worked out by hand from the packet layouts, not from the loss settings.
// In the last case the checksum is at 17, so the two zeroes before it are 15 and 16.
INSTANTIATE_TEST_SUITE_P(
    Faults, RelayByteLoss,
    ::testing::Values(
        LossCase{"OmbrixFirstZeroAfterTheCounter", RelayFraming::ombrix, {3, 3, 1, false, 0}, 0, {5}},
        LossCase{"OmbrixLastByte", RelayFraming::ombrix, {-1, 0, 1, true, -1}, 0, {18}},
        LossCase{"BrenzaMiddleBytes", RelayFraming::brenza, {3, 4, 3, false, -1}, 0, {4, 5, 6}},
        // Counted back from the checksum, the first two zeroes before it.
        LossCase{"BrenzaLastTwoOfTheFirstZeroes", RelayFraming::brenza, {-1, 0, 2, true, 0}, 0, {15, 16}}),
    [](const auto& info) { return info.param.name; });

TEST(RelayBursts, HoldsTheStreamAndPassesItOnWhole)
{
    Line line(RelayFraming::ombrix);
    line.startStream(RelayFraming::ombrix);
    line.relay.passEvery(40ms);
    Bytes sent;
    for (std::uint8_t k = 0; k < 100; ++k) {
        const Bytes p = ombrixPacket(k);
        line.fromDevice(p);
        sent.insert(sent.end(), p.begin(), p.end());
        // A hundred pauses of at least 1 ms stretch the sending over more than two 40 ms periods,
        // so at least one burst is due.
        std::this_thread::sleep_for(1ms);
    }
    // The quiet wait in atHost has to outlast the 40 ms hold, or the reading would stop between
    // two bursts.
    EXPECT_EQ(line.atHost(), sent);
    EXPECT_GE(line.relay.counts().bursts, 1u);
    EXPECT_EQ(line.relay.counts().packets, 100u);
}

} // namespace
