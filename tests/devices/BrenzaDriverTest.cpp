#include "devices/BrenzaDriver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Sanitized.h"
#include "tools/BrenzaSim.h"
#include "tools/PtyPair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t countOf(const std::vector<Bytes>& log, const Bytes& frame)
{
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), frame));
}

// Polls until the condition holds; false when it does not within 20 s.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The simulator takes frames on its own thread: wait for one to show.
bool logged(const kxtools::BrenzaSim& sim, const Bytes& frame)
{
    return eventually([&] { return countOf(sim.requests(), frame) > 0; });
}

// The acknowledgements of file chunks the simulator has taken once it has
// answered a ping sent after them: it reads the line in order.
Bytes answersAfterPing(const kxtools::BrenzaSim& sim, BrenzaDriver& driver)
{
    EXPECT_TRUE(driver.ping()) << driver.lastError();
    return sim.chunkAnswers();
}

const Bytes pingFrame = {0xAB, 0xC3, 0x03, 0x00, 0x00, 0x8F};
const Bytes startFrame = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x01, 0x90};
const Bytes stopFrame = {0xAB, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x91};

Bytes fileData(std::size_t size)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    return data;
}

class BrenzaDriverOnSim : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(driver.open(sim.port())) << driver.lastError(); }

    // A stream of IMU records alone: no camera frames, no type-23 packets.
    void recordsOnly()
    {
        kxtools::BrenzaSim::StreamShape shape;
        shape.frameEvery = 0;
        shape.type23Every = 0;
        sim.setShape(shape);
    }

    kxtools::BrenzaSim sim;
    BrenzaDriver driver;
};

TEST_F(BrenzaDriverOnSim, GoldenFramesOfTheFixedRequests)
{
    EXPECT_EQ(driver.foundBaudRate(), 460800u);
    EXPECT_EQ(sim.requests().front(), pingFrame);
    EXPECT_EQ(countOf(sim.requests(), pingFrame), 4u);

    std::uint8_t divisor = 0;
    sim.setImuRegister(15, 5);
    ASSERT_TRUE(driver.readImuRateDivisor(divisor)) << driver.lastError();
    EXPECT_EQ(divisor, 5);
    EXPECT_TRUE(logged(sim, {0xAB, 0xC0, 0x02, 0x04, 0xA5, 0x01, 0x0F, 0x4B, 0x03, 0x0A, 0x82}));

    // The caller's pass-through frame reads IMU register 0; the driver fills
    // in 0x0A and the checksum.
    Bytes frame = {0xAB, 0xC0, 0x07, 0x04, 0xA5, 0x01, 0x00, 0x5A, 0x03, 0x00, 0x00};
    Bytes reply(3);
    ASSERT_TRUE(driver.imuPassThrough(frame, reply)) << driver.lastError();
    EXPECT_EQ(frame, (Bytes{0xAB, 0xC0, 0x07, 0x04, 0xA5, 0x01, 0x00, 0x5A, 0x03, 0x0A, 0x7D}));
    EXPECT_EQ(reply, (Bytes{0x01, 0x16, 0xE9}));

    std::uint8_t buffer[2000];
    std::size_t size = 0;
    sim.setFile("a.txt", fileData(1300));
    ASSERT_TRUE(driver.readFile("a.txt", buffer, sizeof buffer, size));
    EXPECT_TRUE(logged(sim, {0xAB, 0xC5, 0x00, 'a', '.', 't', 'x', 't', 0x00, 0xA1}));
    const Bytes data = fileData(1300);
    ASSERT_TRUE(driver.writeFile("a.txt", data.data(), data.size()));
    EXPECT_TRUE(logged(sim, {0xAB, 0xC6, 0x01, 'a', '.', 't', 'x', 't', 0x00, 0x14, 0x05, 0x00, 0x86}));

    ASSERT_TRUE(driver.startStreaming());
    EXPECT_TRUE(logged(sim, startFrame));
    ASSERT_TRUE(driver.stopStreaming());
    EXPECT_TRUE(logged(sim, stopFrame));
}

TEST(BrenzaDriverOpen, ProbesTheRatesInOrder)
{
    kxtools::BrenzaSim sim(230400);
    BrenzaDriver driver;
    ASSERT_TRUE(driver.open(sim.port())) << driver.lastError();
    EXPECT_EQ(driver.foundBaudRate(), 230400u);
    EXPECT_TRUE(driver.isConnected());
    EXPECT_FALSE(driver.isStreaming());
}

TEST(BrenzaDriverOpen, StopsADeviceThatIsAlreadyStreaming)
{
    // A simulator thread held off longer than the stop's settle time reads
    // the stop frame after the driver moved the line to the next rate, where
    // the device cannot take it: such a run says nothing of the driver and
    // is repeated.
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        kxtools::BrenzaSim sim;
        sim.setSequence(0x100);
        sim.streamAtOpen();
        BrenzaDriver driver;
        const bool opened = driver.open(sim.port());
        if (!opened && attempt < attempts && sim.longestServiceGap() > std::chrono::milliseconds(20))
            continue;
        ASSERT_TRUE(opened) << driver.lastError();
        EXPECT_FALSE(sim.streaming());
        EXPECT_TRUE(logged(sim, stopFrame));
        // Three in a row at least; a slow machine may see a reply come late.
        EXPECT_GE(sim.pingsAnswered(), 3u);
        return;
    }
}

TEST(BrenzaDriverOpen, FailuresCloseThePortWithTheLastReason)
{
    {
        // Answered, unanswered, answered...: never three in a row either way.
        kxtools::BrenzaSim sim;
        sim.answerEveryOtherPing(true);
        BrenzaDriver driver;
        EXPECT_FALSE(driver.open(sim.port()));
        EXPECT_EQ(countOf(sim.requests(), pingFrame), static_cast<std::size_t>(BrenzaDriver::maxPingsPerBaud));
        EXPECT_EQ(driver.lastError(), "port timeout");
        EXPECT_FALSE(driver.isConnected());
    }
    {
        kxtools::PtyPair silent;
        BrenzaDriver driver;
        EXPECT_FALSE(driver.open(silent.slavePath()));
        EXPECT_EQ(driver.lastError(), "port timeout");
        SerialPort other;
        EXPECT_TRUE(other.open(silent.slavePath())) << "port left open";
    }
    BrenzaDriver driver;
    EXPECT_FALSE(driver.open("/nonexistent/ttyKX0"));
    EXPECT_EQ(driver.lastError(), "Failed to open serial port: Unable to open port...No such file or directory");
}

TEST_F(BrenzaDriverOnSim, RegisterAndImuTransactions)
{
    std::uint8_t value = 0;
    sim.setRegister(7, 0x42);
    ASSERT_TRUE(driver.getRegister(7, value));
    EXPECT_EQ(value, 0x42);
    sim.corruptNextReplies(1);
    EXPECT_FALSE(driver.getRegister(7, value));
    EXPECT_EQ(driver.lastError(), "Bad response checksum");
    ASSERT_TRUE(driver.setRegister(9, 0x33));
    EXPECT_TRUE(eventually([&] { return sim.registerValue(9) == 0x33; }));
    EXPECT_FALSE(driver.getRegister(0x1000000, value));

    sim.corruptNextReplies(1);
    EXPECT_FALSE(driver.readImuRateDivisor(value));
    EXPECT_EQ(driver.lastError(), "Bad Ombrix response");
    Bytes frame = {0xAB, 0xC0, 0x07, 0x04, 0xA5, 0x01, 0x0F, 0x4B, 0x03, 0x00, 0x00};
    Bytes reply(3);
    sim.corruptNextReplies(1);
    EXPECT_FALSE(driver.imuPassThrough(frame, reply));
    EXPECT_EQ(driver.lastError(), "bad OM response checksum");
    // Refused before anything is sent: a reply longer than the IMU's, an n
    // that does not match the frame.
    const auto sentBefore = sim.requests().size();
    Bytes longReply(4);
    EXPECT_FALSE(driver.imuPassThrough(frame, longReply));
    Bytes shortFrame(frame.begin(), frame.end() - 1);
    EXPECT_FALSE(driver.imuPassThrough(shortFrame, reply));
    EXPECT_EQ(sim.requests().size(), sentBefore);

    sim.setSilent(true);
    EXPECT_FALSE(driver.getRegister(7, value));
    EXPECT_EQ(driver.lastError(), "port timeout");
    EXPECT_FALSE(driver.readImuRateDivisor(value));
    EXPECT_EQ(driver.lastError(), "Read timeout or port error");
    EXPECT_FALSE(driver.ping());
    EXPECT_EQ(driver.lastError(), "port timeout");
    sim.setSilent(false);

    ASSERT_TRUE(driver.startStreaming());
    EXPECT_FALSE(driver.getRegister(7, value));
    EXPECT_EQ(driver.lastError(), "currently streaming");
    EXPECT_FALSE(driver.imuPassThrough(frame, reply));
    EXPECT_EQ(driver.lastError(), "currently streaming");
    EXPECT_FALSE(driver.ping());
    EXPECT_EQ(driver.lastError(), "not connected or currently streaming");
    EXPECT_FALSE(driver.startStreaming());
    EXPECT_EQ(driver.lastError(), "currently streaming");

    driver.close();
    EXPECT_EQ(driver.lastError(), "");
    EXPECT_FALSE(driver.setRegister(4, 1));
    EXPECT_EQ(driver.lastError(), "not connected");
    EXPECT_FALSE(driver.stopStreaming());
    EXPECT_EQ(driver.lastError(), "not connected");
}

// Long enough for a reader slowed by load or a sanitizer to work through
// what the simulator sent before.
constexpr auto readDeadline = std::chrono::seconds(20 * kxtest::slowdown);

// Reads packets until done(type, length) holds for one of them, type 0
// standing for a read that ended with a time-out; false at the deadline.
// Other failed reads are skipped: a busy machine can delay an image chunk
// past the read time-out, and the stream then reads as garbage until the
// driver finds a packet start again.
bool readUntil(BrenzaDriver& driver, Bytes& buffer, const std::function<bool(std::uint8_t, std::size_t)>& done)
{
    const auto deadline = Clock::now() + readDeadline;
    while (Clock::now() < deadline) {
        std::size_t length = 0;
        std::uint8_t type = 0;
        try {
            driver.readPacket(buffer.data(), buffer.size(), length, type);
        } catch (const BrenzaDriver::BadStateException&) {
            throw;
        } catch (const BrenzaDriver::ReadTimeoutException&) {
            type = 0;
        } catch (const std::exception&) {
            continue;
        }
        if (done(type, length))
            return true;
    }
    return false;
}

// The length of the next packet of the type (0: none before the deadline).
std::size_t readUntil(BrenzaDriver& driver, Bytes& buffer, std::uint8_t wanted)
{
    std::size_t found = 0;
    readUntil(driver, buffer, [&](std::uint8_t type, std::size_t length) {
        if (type != wanted)
            return false;
        found = length;
        return true;
    });
    return found;
}

// True once a read ends with a time-out before the deadline.
bool readsUntilTimeout(BrenzaDriver& driver, Bytes& buffer)
{
    return readUntil(driver, buffer, [](std::uint8_t type, std::size_t) { return type == 0; });
}

std::uint32_t sequenceOf(const Bytes& packet)
{
    return packet[1] | (packet[2] << 8) | (packet[3] << 16);
}

TEST_F(BrenzaDriverOnSim, ReadsEveryStreamingTypeWhole)
{
    kxtools::BrenzaSim::StreamShape shape;
    shape.frameEvery = 10;
    shape.type23Every = 20;
    // Chunks small enough that a busy machine does not stretch one past the
    // read time-out (the benchmark streams the 61,440-byte ones).
    shape.chunksPerImage = 40;
    sim.setShape(shape);
    sim.setSequence(1000);
    ASSERT_TRUE(driver.startStreaming());
    Bytes buffer(65536);

    ASSERT_EQ(readUntil(driver, buffer, 3), 18u);
    const std::uint32_t sequence = sequenceOf(buffer);
    std::int16_t raw[6];
    kxtools::BrenzaSim::imuRawFor(sequence, raw);
    EXPECT_EQ(buffer[5] | (buffer[6] << 8), static_cast<std::uint16_t>(raw[0]));

    // Images of format 10 in 40 chunks of 7,680 pixel bytes.
    EXPECT_EQ(readUntil(driver, buffer, 7), 7680u + 12);
    EXPECT_EQ(buffer[7], 10);
    // 250 targets in two packets of 125.
    EXPECT_EQ(readUntil(driver, buffer, 4), 8u + 125 * 14);
    EXPECT_EQ(readUntil(driver, buffer, 13), 25u);
    EXPECT_EQ(buffer[14], 0x5A);
    const std::size_t length23 = readUntil(driver, buffer, 23);
    EXPECT_EQ(length23, 40u);
    EXPECT_EQ(buffer[1] | (buffer[2] << 8) | (buffer[3] << 16), 40);
    ASSERT_TRUE(driver.stopStreaming());
}

TEST_F(BrenzaDriverOnSim, ReadPacketFaults)
{
    recordsOnly();
    // A reader slowed by the machine's load meets each fault soon after it
    // is set, not behind a backlog of records.
    sim.setFollowHost(true);
    Bytes buffer(1024);
    std::size_t length = 0;
    std::uint8_t type = 0;
    EXPECT_THROW(driver.readPacket(buffer.data(), buffer.size(), length, type), BrenzaDriver::BadStateException);
    EXPECT_EQ(driver.lastError(), "not streaming");
    ASSERT_TRUE(driver.startStreaming());
    ASSERT_EQ(readUntil(driver, buffer, 3), 18u);

    // Each disturbance costs at most the packet it hits; the records after
    // it are whole and in order.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool badSum;
        bool tooLong;
    };
    const Case cases[] = {
        {"junk", [&] { sim.injectBytes({0x00, 0x11, 0xEE, 0xAB}); }, false, false},
        {"bad sum", [&] { sim.corruptNextPackets(1); }, true, false},
        {"length below the type's fields", [&] { sim.injectBytes({0x04, 0x05, 0x00}); }, true, false},
        {"type 23 longer than the buffer", [&] { sim.sendOversizeType23(1500); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        bool sawBadSum = false;
        bool sawTooLong = false;
        std::uint32_t last = 0;
        int records = 0;
        // Records already received when the fault was set come first.
        const auto deadline = Clock::now() + readDeadline;
        while (Clock::now() < deadline && (records < 30 || sawBadSum != c.badSum || sawTooLong != c.tooLong)) {
            try {
                driver.readPacket(buffer.data(), buffer.size(), length, type);
            } catch (const BrenzaDriver::BadChecksumException&) {
                sawBadSum = true;
                continue;
            } catch (const BrenzaDriver::InsufficientBufferException&) {
                sawTooLong = true;
                continue;
            } catch (const BrenzaDriver::ReadTimeoutException&) {
                continue;
            }
            ASSERT_EQ(type, 3);
            const std::uint32_t sequence = sequenceOf(buffer);
            if (records > 0 && !c.badSum) {
                EXPECT_EQ(sequence, last + 1);
            }
            last = sequence;
            ++records;
        }
        EXPECT_GE(records, 30);
        EXPECT_EQ(sawBadSum, c.badSum);
        EXPECT_EQ(sawTooLong, c.tooLong);
    }

    // Once the records already received are read, junk that keeps coming
    // ends the scan with a time-out instead of holding it for ever.
    sim.setEndlessJunk(true);
    EXPECT_TRUE(readsUntilTimeout(driver, buffer));
    sim.setEndlessJunk(false);
    // Silent: what was sent before is read, up to the first time-out.
    sim.setSilent(true);
    EXPECT_TRUE(readsUntilTimeout(driver, buffer));
    const auto start = Clock::now();
    EXPECT_THROW(driver.readPacket(buffer.data(), buffer.size(), length, type), BrenzaDriver::ReadTimeoutException);
    EXPECT_GE(msSince(start), 99.0);
    sim.setSilent(false);
    driver.close();
    EXPECT_THROW(driver.readPacket(buffer.data(), buffer.size(), length, type), BrenzaDriver::BadStateException);
    EXPECT_EQ(driver.lastError(), "not connected");
}

// A false packet start between records (a garbled or inserted byte that
// reads as a type byte and a length): refused, and the records behind it
// read at once, none lost. A length no packet of its type has is refused
// before its body is read; a plausible one reads records as its body until
// its checksum refuses it, and they are searched again. Such a body passes
// its checksum one time in 256; then the false start is tried again.
TEST_F(BrenzaDriverOnSim, FalseStartCostsNoRecords)
{
    recordsOnly();
    sim.setFollowHost(true);
    ASSERT_TRUE(driver.startStreaming());
    Bytes buffer(65536);
    ASSERT_EQ(readUntil(driver, buffer, 3), 18u);
    std::uint32_t last = sequenceOf(buffer);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // None of the bytes after the type byte is an accepted type.
    const Case cases[] = {
        {"targets of 61,424 bytes", {0x04, 0xF0, 0xEF}},
        {"diagnostic of 64 bytes", {0x0D, 0x40, 0x00}},
        {"image chunk past its image's end", {0x07, 0x00, 0x05, 0x10, 0x11, 0x12, 0x14, 30, 0x00, 0x00, 0x14}},
        {"image chunk of no format", {0x07, 0x00, 0x05, 0x10, 0x11, 0x12, 0x14, 0x01, 0x00, 0x00, 0x00}},
        // 8 records and 4 bytes of the ninth, whose status byte follows.
        {"targets that swallow records", {0x04, 151, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int refused = 0, records = 0;
        bool passed = false;  // the false start passed its checksum: what it swallowed is not judged
        std::string lost;
        for (int attempt = 0; attempt < 3 && refused == 0; ++attempt) {
            sim.injectBytes(c.bytes);
            const auto deadline = Clock::now() + readDeadline;
            passed = false;
            records = 0;
            while (Clock::now() < deadline && !passed && (refused == 0 || records < 20)) {
                std::size_t length = 0;
                std::uint8_t type = 0;
                try {
                    driver.readPacket(buffer.data(), buffer.size(), length, type);
                } catch (const BrenzaDriver::BadChecksumException&) {
                    ++refused;
                    continue;
                } catch (const BrenzaDriver::ReadTimeoutException&) {
                    continue;
                }
                passed = type != 3;
                if (passed)
                    continue;
                const std::uint32_t sequence = sequenceOf(buffer);
                if (sequence != last + 1 && lost.size() < 200)
                    lost += " " + std::to_string(last) + " to " + std::to_string(sequence);
                last = sequence;
                records += refused > 0 ? 1 : 0;
            }
            if (passed) {
                ASSERT_EQ(readUntil(driver, buffer, 3), 18u);
                last = sequenceOf(buffer);
            }
        }
        EXPECT_EQ(refused, 1);
        EXPECT_GE(records, 20);
        EXPECT_EQ(lost, "") << "records lost";
    }
}

// A time-out needs the line silent for a whole read time-out, the pieces of
// a slow chunk being 10 or 20 ms apart: only a simulator thread that the
// machine held off that long (a sanitized build's, a loaded machine's) gives
// a real one. A read is judged when the simulator's longest service gap
// while it ran stayed below this; otherwise its time-out is excused.
constexpr double heldOffLimitMs = BrenzaDriver::readTimeoutMs - 20;

double heldOffMs(const kxtools::BrenzaSim& sim)
{
    return std::chrono::duration<double, std::milli>(sim.longestServiceGap()).count();
}

// An image chunk that takes longer than the read time-out to cross, while
// its bytes keep coming, is read whole and the records behind it stay in
// step; cut at the time-out, the rest of the chunk would be scanned as
// packets. A body that trickles on is still a time-out, after a bound.
TEST_F(BrenzaDriverOnSim, SlowImageChunkIsReadWholeAndTheStreamStaysInStep)
{
    kxtools::BrenzaSim::StreamShape shape;
    shape.frameEvery = 100;
    shape.chunksPerImage = 5;  // 61,440 pixel bytes a chunk
    shape.targetsPerImage = 0;
    shape.type23Every = 0;
    sim.setShape(shape);
    sim.setSequence(1);
    // About 300 ms a chunk.
    const auto armSlowChunks = [&] { sim.slowImageChunks(2, 2048, std::chrono::milliseconds(10)); };
    armSlowChunks();
    ASSERT_TRUE(driver.startStreaming());
    Bytes buffer(65536);
    // Each read is judged by the simulator's hold-off while it ran. After an
    // excused time-out the stream is out of step (the scan may take a false
    // start in the pixels, whose checksum passes one time in 256, for a
    // short chunk) until records come in sequence again; then two more slow
    // chunks are sent, a few times at most.
    constexpr int armingsAtMost = 4;
    constexpr int recordsBackInStep = 20;
    constexpr int slowChunksToShow = 2;
    // The chunks armed leave within this many chunks: the rest of an image
    // already under way and the next one's first.
    constexpr int chunksPastArmed = 7;
    int armings = 1;
    int chunksSinceArming = 0;
    bool inStep = true;
    int inSequence = 0;
    int failures = 0, wrongLength = 0, stepsOut = 0;
    int chunks = 0, records = 0, slowChunksRead = 0;
    std::uint32_t last = 0;
    std::string faults, excused;
    // The next record read: whether it follows the last one.
    const auto nextRecord = [&] {
        const std::uint32_t sequence = sequenceOf(buffer);
        const bool next = records > 0 && sequence == last + 1;
        last = sequence;
        ++records;
        inSequence = next ? inSequence + 1 : 0;
        return next;
    };
    const auto stillToShow = [&] {
        return slowChunksRead < slowChunksToShow && (chunksSinceArming < chunksPastArmed || armings < armingsAtMost);
    };
    const auto deadline = Clock::now() + readDeadline;
    while (Clock::now() < deadline && (chunks < 8 || records < 300 || stillToShow())) {
        if (inStep && slowChunksRead < slowChunksToShow && chunksSinceArming >= chunksPastArmed && armings < armingsAtMost) {
            armSlowChunks();
            ++armings;
            chunksSinceArming = 0;
        }
        std::size_t length = 0;
        std::uint8_t type = 0;
        sim.restartServiceGap();
        const auto start = Clock::now();
        std::string failed;
        try {
            driver.readPacket(buffer.data(), buffer.size(), length, type);
        } catch (const BrenzaDriver::ReadTimeoutException&) {
            failed = "time-out";
        } catch (const std::exception&) {
            failed = "bad packet";
        }
        const double tookMs = msSince(start);
        const double heldOff = heldOffMs(sim);
        char figures[160];
        std::snprintf(figures, sizeof figures, "%s after %.0f ms, the simulator held off %.0f ms at most; ",
                      failed.empty() ? "read" : failed.c_str(), tookMs, heldOff);
        if (!failed.empty()) {
            if (heldOff >= heldOffLimitMs) {
                excused += inStep ? figures : "";
                inStep = false;
                chunksSinceArming = chunksPastArmed;
            } else if (inStep) {
                ++failures;
                faults += faults.size() < 2000 ? figures : "";
            }
            inSequence = 0;
            continue;
        }
        if (type == 7) {
            ++chunks;
            if (!inStep)
                continue;
            ++chunksSinceArming;
            if (length != 61440u + 12) {
                ++wrongLength;
                faults += faults.size() < 2000 ? figures : "";
            } else if (tookMs > 2.0 * BrenzaDriver::readTimeoutMs) {
                ++slowChunksRead;
            }
        } else if (type == 3) {
            const bool next = nextRecord();
            if (!inStep && inSequence >= recordsBackInStep)
                inStep = true;
            else if (inStep && records > 1 && !next)
                ++stepsOut;
        }
    }
    EXPECT_GE(chunks, 8);
    EXPECT_EQ(failures, 0) << faults;
    EXPECT_EQ(wrongLength, 0) << faults;
    EXPECT_EQ(stepsOut, 0);
    // What this run could not show, with the figures that excuse it.
    std::string notShown;
    const auto notShownToo = [&](const std::string& what) { notShown += (notShown.empty() ? "" : "; ") + what; };
    if (slowChunksRead < slowChunksToShow)
        notShownToo(std::to_string(slowChunksRead) + " of " + std::to_string(slowChunksToShow) +
                    " slow chunks read over more than two read time-outs in " + std::to_string(armings) +
                    " tries; excused: " + (excused.empty() ? std::string("none") : excused));

    // 64-byte pieces 20 ms apart: the body never ends in time, and the
    // read ends at the body's limit, unless the simulator was held off for
    // a read time-out first. Sent once the stream is in step.
    const auto timeoutDeadline = Clock::now() + readDeadline;
    while (!inStep && Clock::now() < timeoutDeadline) {
        std::size_t length = 0;
        std::uint8_t type = 0;
        try {
            driver.readPacket(buffer.data(), buffer.size(), length, type);
        } catch (const std::exception&) {
            inSequence = 0;
            continue;
        }
        if (type == 3)
            nextRecord();
        inStep = inSequence >= recordsBackInStep;
    }
    if (!inStep) {
        notShownToo("the stream did not come back in step for the trickling body");
        GTEST_SKIP() << "not shown under this load: " << notShown;
    }
    sim.slowImageChunks(1, 64, std::chrono::milliseconds(20));
    bool timedOut = false;
    while (Clock::now() < timeoutDeadline && !timedOut) {
        std::size_t length = 0;
        std::uint8_t type = 0;
        sim.restartServiceGap();
        const auto start = Clock::now();
        try {
            driver.readPacket(buffer.data(), buffer.size(), length, type);
        } catch (const BrenzaDriver::ReadTimeoutException&) {
            timedOut = true;
            const double tookMs = msSince(start);
            const double heldOff = heldOffMs(sim);
            // A hold-off excuses only a time-out before the body's limit.
            if (tookMs >= 0.9 * BrenzaDriver::packetBodyLimitMs)
                continue;
            char figures[160];
            std::snprintf(figures, sizeof figures,
                          "the trickling body timed out after %.0f ms, the simulator held off %.0f ms", tookMs,
                          heldOff);
            if (heldOff < heldOffLimitMs)
                ADD_FAILURE() << figures;
            else
                notShownToo(figures);
        } catch (const std::exception&) {
            ADD_FAILURE() << "a bad packet before the trickling body";
        }
    }
    EXPECT_TRUE(timedOut);
    if (!notShown.empty())
        GTEST_SKIP() << "not shown under this load: " << notShown;
}

TEST_F(BrenzaDriverOnSim, SetRegisterWhileStreamingKeepsTheReceivedStream)
{
    recordsOnly();
    ASSERT_TRUE(driver.startStreaming());
    Bytes buffer(1024);
    ASSERT_EQ(readUntil(driver, buffer, 3), 18u);
    std::uint32_t last = sequenceOf(buffer);
    // Records arrive while the host is busy; the write must not drop them.
    const std::uint64_t sent = sim.recordsSent();
    ASSERT_TRUE(eventually([&] { return sim.recordsSent() >= sent + 20; }));
    ASSERT_TRUE(driver.setRegister(4, 1));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(readUntil(driver, buffer, 3), 18u);
        ASSERT_EQ(sequenceOf(buffer), last + 1);
        last = sequenceOf(buffer);
    }
    EXPECT_EQ(sim.registerValue(4), 1);
}

TEST_F(BrenzaDriverOnSim, FileReads)
{
    const Bytes data = fileData(1300);
    sim.setFile("cal.xml", data);
    Bytes buffer(4096);
    std::size_t size = 0;
    ASSERT_TRUE(driver.readFile("cal.xml", buffer.data(), buffer.size(), size));
    ASSERT_EQ(size, 1300u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1300), data);
    EXPECT_EQ(answersAfterPing(sim, driver), (Bytes{0xC7, 0xC7, 0xC7}));

    // A repeated chunk is acknowledged and ignored.
    sim.repeatReadChunk(1);
    std::fill(buffer.begin(), buffer.end(), 0);
    ASSERT_TRUE(driver.readFile("cal.xml", buffer.data(), buffer.size(), size));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1300), data);
    EXPECT_EQ(answersAfterPing(sim, driver).size(), 3u + 4u);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
    };
    const Case refused[] = {
        {"skipped chunk", [&] { sim.skipReadChunk(1); }, "file chunk out of order"},
        {"bad chunk", [&] { sim.corruptReadChunk(2); }, nullptr},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto answersBefore = sim.chunkAnswers().size();
        EXPECT_FALSE(driver.readFile("cal.xml", buffer.data(), buffer.size(), size));
        if (c.error) {
            EXPECT_EQ(driver.lastError(), c.error);
        }
        const auto answers = answersAfterPing(sim, driver);
        ASSERT_GT(answers.size(), answersBefore);
        EXPECT_EQ(answers.back(), 0xC8);
    }

    EXPECT_FALSE(driver.readFile("cal.xml", buffer.data(), 1000, size));
    EXPECT_EQ(driver.lastError(), "Insufficient file buffer size");

    // Refused by the device: one request, the text untouched.
    driver.close();
    ASSERT_TRUE(driver.open(sim.port()));
    sim.refuseFileReads(true);
    const auto requestsBefore = sim.requests().size();
    const std::string textBefore = driver.lastError();
    EXPECT_FALSE(driver.readFile("cal.xml", buffer.data(), buffer.size(), size));
    EXPECT_EQ(sim.requests().size(), requestsBefore + 1);
    EXPECT_EQ(driver.lastError(), textBefore);
    sim.refuseFileReads(false);

    sim.garbleFileRequests(5);
    EXPECT_FALSE(driver.readFile("cal.xml", buffer.data(), buffer.size(), size));
    EXPECT_EQ(driver.lastError(), "Failed to initiate read: bad read request response");
    sim.garbleFileRequests(4);
    EXPECT_TRUE(driver.readFile("cal.xml", buffer.data(), buffer.size(), size));

    EXPECT_FALSE(driver.readFile(std::string(508, 'n'), buffer.data(), buffer.size(), size));
}

TEST_F(BrenzaDriverOnSim, FileWrites)
{
    const Bytes data = fileData(1300);
    ASSERT_TRUE(driver.writeFile("nv.bin", data.data(), data.size()));
    EXPECT_EQ(sim.file("nv.bin"), data);
    std::size_t chunks = 0;
    for (const auto& request : sim.requests())
        chunks += request.size() == BrenzaDriver::chunkBytes && request[1] == 0xC7;
    EXPECT_EQ(chunks, 3u);

    // Two refusals of a chunk cost two of its five tries.
    const Bytes second = fileData(700);
    sim.refuseWriteChunks(2);
    ASSERT_TRUE(driver.writeFile("two.bin", second.data(), second.size()));
    EXPECT_EQ(sim.file("two.bin"), second);
    sim.refuseWriteChunks(5);
    EXPECT_FALSE(driver.writeFile("three.bin", second.data(), second.size()));
    EXPECT_FALSE(sim.file("three.bin").has_value());

    const auto requestsBefore = sim.requests().size();
    EXPECT_FALSE(driver.writeFile("empty.bin", data.data(), 0));
    EXPECT_FALSE(driver.writeFile(std::string(505, 'n'), data.data(), 10));
    EXPECT_EQ(sim.requests().size(), requestsBefore);
}

} // namespace
