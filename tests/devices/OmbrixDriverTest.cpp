/*
 * Runs a real OmbrixDriver against the simulated IMU over a serial line and checks both ends: what
 * the driver returns or throws, and what the simulator logged as requests, writes and sent
 * packets. Most tests start from a fixture that has already detected the simulator and emptied its
 * log; the detection tests build their own pair instead. Registers can only be used while the
 * driver is not streaming, so each test sets up registers and faults first, then starts, reads and
 * stops. The simulator works on its own thread, which is why several checks retry or wait instead
 * of expecting an answer at once.
 */
#include "devices/OmbrixDriver.h"

#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "records/OmbrixPacket.h"
#include "tools/OmbrixSim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Fault = kxtools::OmbrixSim::ReplyFault;
using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, so the time bounds below are not compared with a truncated
// value.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Drops everything but the raw bytes of each request, so that a log can be compared with literal
// byte lists in the order of arrival.
std::vector<Bytes> loggedBytes(const kxtools::OmbrixSim& sim)
{
    std::vector<Bytes> out;
    for (const auto& request : sim.requests())
        out.push_back(request.bytes);
    return out;
}

// The next packet; a busy machine may hold the simulator's thread past the
// 50 ms read time-out, which delays the stream but loses nothing.
std::size_t readNext(OmbrixDriver& driver, std::array<std::uint8_t, OmbrixDriver::packetBufferSize>& buffer)
{
    // The count starts at 0 and the exception is passed on when it has reached 20, so the 21st
    // time-out in a row ends the wait: about a second at 50 ms each. A simulator that has really
    // gone quiet therefore fails the test instead of hanging it.
    for (int timeouts = 0;; ++timeouts) {
        std::size_t length = 0;
        try {
            driver.readPacket(buffer, length);
            return length;
        } catch (const OmbrixDriver::ReadTimeoutException&) {
            if (timeouts == 20)
                throw;
        }
    }
}

// A driver connected to a simulator at 115200 baud and index 0, the
// combination that detection tries first.
class OmbrixDriverOnSim : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may rely on a connected
    // driver.
    void SetUp() override
    {
        // A simulator starved by a busy machine can miss the detection's
        // 50 ms answers; the tracker's search tries again, and so does this.
        bool detected = false;
        for (int attempt = 0; attempt < 5 && !detected; ++attempt)
            detected = driver.detect(sim.port());
        ASSERT_TRUE(detected) << driver.lastError();
        // The number of attempts varies, so their requests are dropped; tests that count requests
        // or expect none start from an empty log.
        sim.clearLog();
    }

    // Members are destroyed in reverse order, so the driver goes while the simulator at the other
    // end of the line still exists. Keep the driver declared last.
    std::array<std::uint8_t, OmbrixDriver::packetBufferSize> buffer{};
    kxtools::OmbrixSim sim;
    OmbrixDriver driver;
};

TEST_F(OmbrixDriverOnSim, DetectsAtTheFirstCombinationWithTheDocumentedRequests)
{
    EXPECT_TRUE(driver.isConnected());
    EXPECT_FALSE(driver.isStreaming());
    EXPECT_EQ(driver.baudRate(), 115200u);
    EXPECT_EQ(driver.index(), 0);
    OmbrixDriver again;
    EXPECT_FALSE(again.detect(sim.port()));  // the first driver holds the port
    EXPECT_FALSE(again.isConnected());
    EXPECT_EQ(again.lastError(), "Unable to open port...Device or resource busy");

    driver.close();
    sim.clearLog();
    // With the log cleared after the close, it holds just this detection. The last byte of a
    // request brings its sum to 0 modulo 256: 0xA5 + 0x00 + 0x5B = 0x100, and 0xA5 + 0x01 + 0x00 +
    // 0x5A = 0x100.
    ASSERT_TRUE(driver.detect(sim.port()));
    // Stop, ping (the same three bytes), then register 0.
    EXPECT_EQ(loggedBytes(sim), (std::vector<Bytes>{{0xA5, 0x00, 0x5B}, {0xA5, 0x00, 0x5B}, {0xA5, 0x01, 0x00, 0x5A}}));
}

TEST(OmbrixDriverDetect, SkipsAForeignDeviceAndGoesOnToTheNextIndex)
{
    kxtools::OmbrixSim sim(115200, {3, 4});
    // Another value in register 0 makes index 3 answer as a foreign device, while index 4 keeps
    // the simulator's default.
    sim.setRegister(3, 0, 21);
    OmbrixDriver driver;
    ASSERT_TRUE(driver.detect(sim.port()));
    EXPECT_EQ(driver.index(), 4);
    EXPECT_EQ(driver.lastError(), "Non-Ombrix device detected (ignored)");
    // Reading the error text also clears it, so a second call returns an empty string. Tests that
    // need the text twice have to keep a copy.
    EXPECT_EQ(driver.lastError(), "");
}

TEST(OmbrixDriverDetect, FollowsTheDeviceToTheBaudRateOfRegister14)
{
    kxtools::OmbrixSim sim(115200, {3});
    OmbrixDriver driver;
    ASSERT_TRUE(driver.detect(sim.port()));
    EXPECT_EQ(driver.index(), 3);
    const auto log = loggedBytes(sim);
    ASSERT_FALSE(log.empty());
    // The index sits in the upper half of the command byte: 0x31 is the register read 0x01 sent to
    // index 3. The sum still closes, as 0xA5 + 0x31 + 0x00 + 0x2A = 0x100.
    EXPECT_EQ(log.back(), (Bytes{0xA5, 0x31, 0x00, 0x2A}));

    // The write is still reported as a success although it moves the device to another baud rate.
    ASSERT_TRUE(driver.writeRegister(14, 2));
    EXPECT_EQ(sim.baud(), 460800u);
    // The device no longer understands the host until it follows.
    EXPECT_FALSE(driver.ping());
    EXPECT_EQ(driver.lastError(), "No response");
    // A second detect on a driver that is already connected has to find the device again at its
    // new rate, without a close in between.
    ASSERT_TRUE(driver.detect(sim.port()));
    EXPECT_EQ(driver.baudRate(), 460800u);
    EXPECT_EQ(driver.index(), 3);
    std::uint8_t value = 0;
    ASSERT_TRUE(driver.readRegisters(14, std::span<std::uint8_t>(&value, 1)));
    EXPECT_EQ(value, 2);
}

TEST(OmbrixDriverDetect, NothingOnTheLineClosesThePort)
{
    kxtools::PtyPair silent;
    OmbrixDriver driver;
    const auto start = Clock::now();
    EXPECT_FALSE(driver.detect(silent.slavePath()));
    // 5 baud rates x 8 indices, each a 50 ms settle and four 50 ms pings.
    EXPECT_GE(msSince(start), 9500.0);
    EXPECT_FALSE(driver.isConnected());
    EXPECT_EQ(driver.lastError(), "Nothing detected");
    // A port that is still held refuses a second open, so this open succeeds only if the failed
    // detection has let go of it.
    SerialPort other;
    EXPECT_TRUE(other.open(silent.slavePath())) << other.lastError();
}

TEST_F(OmbrixDriverOnSim, FailedRepliesAreRetriedFourTimesInAll)
{
    struct Case {
        Fault fault;
        bool ping;
        const char* text;
    };
    // The same wrong length reads differently by request: a register read reports the length, a
    // ping reports no response.
    const Case cases[] = {
        {Fault::wrongEcho, true, "Invalid echo"},
        {Fault::wrongEcho, false, "Invalid echo"},
        {Fault::wrongSum, false, "Invalid checksum"},
        {Fault::wrongLength, false, "Incorrect response length"},
        {Fault::wrongLength, true, "No response"},
        {Fault::missing, false, "No response"},
    };
    for (const Case& c : cases) {
        // Four faults use up all attempts and the call fails; three leave the fourth attempt a
        // good reply.
        for (unsigned faults : {4u, 3u}) {
            SCOPED_TRACE(std::string(c.text) + (c.ping ? " ping" : " read") + " x" + std::to_string(faults));
            const bool wanted = faults == 3;
            bool ok = false;
            std::uint8_t value = 0;
            std::size_t attempts = 0;
            std::string text;
            // A busy machine can hold a good reply past the 50 ms time-out,
            // which spoils that run; it is run again.
            for (int run = 0; run < 3; ++run) {
                sim.clearLog();
                sim.faultReplies(c.fault, faults);
                ok = c.ping ? driver.ping() : driver.readRegisters(2, std::span<std::uint8_t>(&value, 1));
                // The simulator takes requests on its own thread: the last
                // may come after the driver gave up on its reply.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // Waits for the fourth request to be logged; the deadline only keeps a driver that
                // sends fewer from hanging the test.
                while (sim.requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                attempts = sim.requests().size();
                text = driver.lastError();
                // A failing run must also end with the expected text, since a late reply can turn
                // the last error into another one.
                if (ok == wanted && (ok || text == c.text))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Four attempts either way: failing, or succeeding at the last.
            EXPECT_EQ(attempts, 4u);
            EXPECT_EQ(ok, wanted);
            if (wanted) {
                // A ping does not touch value, which keeps its initial 0.
                EXPECT_EQ(value, c.ping ? 0 : sim.registerValue(0, 2));
            } else {
                EXPECT_EQ(text, c.text);
            }
        }
    }
}

TEST_F(OmbrixDriverOnSim, RegisterRangesRefusalsAndPartWayFailures)
{
    std::array<std::uint8_t, 7> values{};
    // Seven registers from 250 would end at 256, one past the last address. From 249 they end at
    // 255 and just fit. The refusal comes before anything is sent, as the empty log shows.
    EXPECT_FALSE(driver.readRegisters(250, values));
    EXPECT_EQ(driver.lastError(), "Count out of range");
    EXPECT_TRUE(sim.requests().empty());
    // The 8-bit address wraps from 255 to 0, which ends the loop after the seven registers 249 to
    // 255.
    for (std::uint8_t a = 249; a != 0; ++a)
        sim.setRegister(0, a, static_cast<std::uint8_t>(a ^ 0x5A));
    ASSERT_TRUE(driver.readRegisters(249, values)) << driver.lastError();
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], static_cast<std::uint8_t>((249 + i) ^ 0x5A));

    // The third register fails for good: the first two stay read.
    values.fill(0);
    // Lets two replies pass, then drops four: all the attempts for the third register. Registers
    // are fetched one request at a time, so 249 and 250 are already stored when 251 fails.
    sim.faultReplies(Fault::missing, 4, 2);
    EXPECT_FALSE(driver.readRegisters(249, values));
    EXPECT_EQ(values[0], 249 ^ 0x5A);
    EXPECT_EQ(values[1], 250 ^ 0x5A);
    EXPECT_EQ(values[2], 0);

    ASSERT_TRUE(driver.writeRegister(160, 13));
    EXPECT_EQ(sim.registerValue(0, 160), 13);
    ASSERT_FALSE(sim.writes().empty());
    EXPECT_EQ(sim.writes().back().address, 160);

    ASSERT_TRUE(driver.startStreaming());
    EXPECT_FALSE(driver.readRegisters(0, values));
    EXPECT_EQ(driver.lastError(), "currently streaming");
    EXPECT_FALSE(driver.writeRegister(1, 1));
    EXPECT_EQ(driver.lastError(), "currently streaming");
    EXPECT_FALSE(driver.startStreaming());
    EXPECT_EQ(driver.lastError(), "currently streaming");
    ASSERT_TRUE(driver.stopStreaming());

    // A driver that was never connected. The texts differ in case between calls, and ping reports
    // the state of the port instead, so each is compared exactly.
    OmbrixDriver idle;
    EXPECT_FALSE(idle.readRegisters(0, values));
    EXPECT_EQ(idle.lastError(), "not connected");
    EXPECT_FALSE(idle.writeRegister(0, 0));
    EXPECT_EQ(idle.lastError(), "not connected");
    EXPECT_FALSE(idle.startStreaming());
    EXPECT_EQ(idle.lastError(), "not connected");
    EXPECT_FALSE(idle.stopStreaming());
    EXPECT_EQ(idle.lastError(), "Not connected");
    EXPECT_FALSE(idle.ping());
    EXPECT_EQ(idle.lastError(), "Port is not open");
}

TEST_F(OmbrixDriverOnSim, StartStreamingNeedsAKnownPacketType)
{
    sim.setRegister(0, 16, 13);
    EXPECT_FALSE(driver.startStreaming());
    EXPECT_EQ(driver.lastError(), "Unsupported packet type");
    // The type is read from the device at each start. Register 16 still holds 13, but with all
    // four replies missing the failed read is reported instead of the unsupported type.
    sim.faultReplies(Fault::missing, 4);
    EXPECT_FALSE(driver.startStreaming());
    EXPECT_EQ(driver.lastError(), "Failed to get packet type");
    EXPECT_FALSE(driver.isStreaming());
}

TEST_F(OmbrixDriverOnSim, StreamsEveryPacketAsSentForTwoSeconds)
{
    // Starts at 0x012343D4, counter 212, so the counter wraps early and the block 0x01234500 to
    // 0x012345FF arrives whole, as packets 300 to 555.
    constexpr std::uint32_t firstTick = 0x0123'4500 - 300;
    constexpr std::uint16_t syncValue = 0xABC;
    sim.setNextTick(firstTick);
    sim.setSyncValue(syncValue);
    sim.setMarker(33);
    sim.setRecording(true);
    // Set by hand, so that the check after the start shows that startStreaming clears it.
    driver.syncActive = true;
    ASSERT_TRUE(driver.startStreaming());
    EXPECT_FALSE(driver.syncActive);
    EXPECT_EQ(driver.streamPacketType(), 3);

    constexpr int count = 2000;
    std::vector<Bytes> received;
    std::uint8_t frame[32] = {};
    for (int i = 0; i < count; ++i) {
        const std::size_t length = readNext(driver, buffer);
        ASSERT_EQ(length, 19u);
        received.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(length));
        const std::uint32_t tick = firstTick + static_cast<std::uint32_t>(i);
        ImuPacket packet;
        ASSERT_EQ(decodeOmbrixPacket(buffer.data(), length, packet), OmbrixDecodeResult::ok);
        const auto expected = sim.channelsFor(tick);
        ASSERT_EQ(packet.counter, tick & 0xFF);
        EXPECT_EQ(packet.status, expected.status);
        EXPECT_EQ(packet.extra2, expected.extra2);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(packet.deltaVelocityRaw[axis], expected.deltaVelocity[axis]);
            EXPECT_EQ(packet.deltaAngleRaw[axis], expected.deltaAngle[axis]);
        }
        EXPECT_EQ((packet.status & 0x20) != 0, tick % 33 == 0);
        // The synchronisation frame of the block that starts at 0x012345 00.
        if ((tick >> 8) == 0x012345 && (packet.status & 0x10))
            frame[packet.counter / 8] |= static_cast<std::uint8_t>(1u << (packet.counter % 8));
    }
    ASSERT_TRUE(driver.stopStreaming());
    const auto sent = sim.sentPackets();
    // The simulator goes on sending until the stop request reaches it, so it may have sent more
    // than was read; the packets read must match the beginning of its list.
    ASSERT_GE(sent.size(), received.size());
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], sent[i]) << i;
    // The frame holds the low 16 bits of the tick above the counter: 0x45 + 256 * 0x23 = 0x2345.
    EXPECT_EQ(frame[10] + 256 * frame[11], 0x012345 & 0xFFFF);
    // The 12-bit value spans a byte and the lower half of the next: 0xBC + 256 * 0x0A = 0xABC.
    EXPECT_EQ(frame[25] + 256 * (frame[26] & 0x0F), syncValue);
}

TEST_F(OmbrixDriverOnSim, ReadPacketSurvivesOrReportsEachFault)
{
    struct Case {
        const char* name;
        std::function<void(kxtools::OmbrixSim&)> arrange;
        int padding;
    };
    // Each of these disturbances leaves the next packets readable.
    const Case tolerated[] = {
        {"junk between packets", [](auto& s) { s.injectBytes({0x11, 0xA5, 0x33, 0x00}); }, 0},
        {"sync byte with another type", [](auto& s) { s.injectBytes({0x05, 0x16, 0x05, 0x04}); }, 0},
        {"zero padding at index 0", [](auto&) {}, 13},
    };
    for (const Case& c : tolerated) {
        SCOPED_TRACE(c.name);
        // Written before the start because a streaming driver refuses register writes; it also
        // puts the padding back to 0 for the cases without any.
        ASSERT_TRUE(driver.writeRegister(160, static_cast<std::uint8_t>(c.padding)));
        sim.setNextTick(500);
        ASSERT_TRUE(driver.startStreaming());
        c.arrange(sim);
        // Twenty consecutive ticks must arrive unchanged, so a disturbance that cost even one
        // packet would show.
        for (std::uint32_t tick = 500; tick < 520; ++tick) {
            ASSERT_EQ(readNext(driver, buffer), 19u);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 19), sim.packetFor(tick));
        }
        ASSERT_TRUE(driver.stopStreaming());
    }

    // A bad sum costs that packet only.
    ASSERT_TRUE(driver.writeRegister(160, 0));
    sim.setNextTick(40);
    sim.corruptNextChecksums(1);
    ASSERT_TRUE(driver.startStreaming());
    // Starts at 7 so that the later check for 0 proves that readPacket resets the length when it
    // throws.
    std::size_t length = 7;
    bool badSum = false;
    for (int attempt = 0; attempt < 20 && !badSum; ++attempt) {
        try {
            driver.readPacket(buffer, length);
            // A good packet here means that the damaged one was passed over silently; the loop
            // ends and the check for the bad sum fails.
            break;
        } catch (const OmbrixDriver::BadChecksumException&) {
            badSum = true;
        } catch (const OmbrixDriver::ReadTimeoutException&) {
        }
    }
    EXPECT_TRUE(badSum);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(driver.lastError(), "bad checksum");
    readNext(driver, buffer);
    // Tick 40 was the damaged packet, so the next one read must be 41.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 19), sim.packetFor(41));
    ASSERT_TRUE(driver.stopStreaming());
}

TEST_F(OmbrixDriverOnSim, StreamsThatStopOrNeverFrameTimeOutPromptly)
{
    std::size_t length = 0;
    EXPECT_THROW(driver.readPacket(buffer, length), OmbrixDriver::BadStateException);
    EXPECT_EQ(driver.lastError(), "Not streaming");

    sim.silenceAfter(5);
    ASSERT_TRUE(driver.startStreaming());
    for (int i = 0; i < 5; ++i)
        readNext(driver, buffer);
    auto start = Clock::now();
    EXPECT_THROW(driver.readPacket(buffer, length), OmbrixDriver::ReadTimeoutException);
    EXPECT_EQ(driver.lastError(), "packet timeout");
    EXPECT_LT(msSince(start), 500.0);

    // Bytes keep coming but never a packet start: the scan gives up too.
    sim.setEndlessJunk(true);
    // Single reads keep succeeding here, so a time-out per read would never end the call; the
    // search for a packet start needs its own limit.
    start = Clock::now();
    EXPECT_THROW(driver.readPacket(buffer, length), OmbrixDriver::ReadTimeoutException);
    EXPECT_EQ(driver.lastError(), "packet timeout");
    EXPECT_LT(msSince(start), 500.0);
    sim.setEndlessJunk(false);

    sim.unplug();
    // Repeated because a vanished device must keep giving the same prompt time-out on later calls
    // as well.
    for (int call = 0; call < 3; ++call) {
        start = Clock::now();
        EXPECT_THROW(driver.readPacket(buffer, length), OmbrixDriver::ReadTimeoutException);
        EXPECT_LT(msSince(start), 500.0);
    }
    EXPECT_FALSE(driver.ping());
    EXPECT_EQ(driver.lastError(), "Flush failed...Input/output error");

    driver.close();
    EXPECT_THROW(driver.readPacket(buffer, length), OmbrixDriver::BadStateException);
    EXPECT_EQ(driver.lastError(), "Not connected");
}

TEST_F(OmbrixDriverOnSim, StopStreamingWaitsEvenForASilentDevice)
{
    ASSERT_TRUE(driver.startStreaming());
    // No reply can arrive, yet the stop succeeds: it does not depend on an answer, only on letting
    // the line settle for at least 50 ms.
    sim.faultReplies(Fault::missing, 10);
    const auto start = Clock::now();
    EXPECT_TRUE(driver.stopStreaming());
    EXPECT_GE(msSince(start), 50.0);
    EXPECT_FALSE(driver.isStreaming());
}

} // namespace
