/*
 * Checks how raw device packets become parsed records, and the state the parser carries from one
 * packet to the next. Small builders write little-endian bodies and have the simulator frame them,
 * so a test states field values and not raw bytes. One parser per test takes the packets: an IMU
 * record must first open the gate and set the reference sequence, after which target, image and
 * diagnostic packets are accepted and placed in time. The last two tests need no parser state and
 * check the static status and quality calculations against tables.
 */
#include "devices/BrenzaPackets.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "tools/BrenzaSim.h"
#include "tools/OmbrixEncoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kxtools::BrenzaSim;

void put16(Bytes& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Three bytes, low byte first: 0x123456 goes out as 56 34 12. Bits above the 24th are dropped by
// the cast, so a caller passes the wrapped sequence and not the extended tick.
void put24(Bytes& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}

void put32(Bytes& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The six channel values are a function of the sequence, so a test can call imuRawFor again with
// the same number to get what the record must hold.
Bytes imuRecord(std::uint32_t sequence, std::uint8_t status = 0)
{
    std::int16_t raw[6];
    BrenzaSim::imuRawFor(sequence, raw);
    Bytes body;
    put24(body, sequence);
    body.push_back(status);
    for (std::int16_t v : raw)
        put16(body, static_cast<std::uint16_t>(v));
    return BrenzaSim::frame(3, body);
}

// The coordinates are kept as raw 16-bit words because their meaning depends on the packet's
// flags: the same 65535 is read as unsigned pixels or as a signed normalised value.
struct Target {
    std::int16_t id;
    std::uint16_t xy[6];
};

// Flag 0x02 marks the last packet of an image and 0x01 says the coordinates are normalised, so
// 0x03 is a whole normalised image in one packet. An empty entry list still gives a valid packet.
Bytes targetPacket(std::uint32_t tick24, std::uint8_t flags, const std::vector<Target>& entries)
{
    Bytes body;
    put24(body, tick24);
    body.push_back(flags);
    for (const Target& t : entries) {
        put16(body, static_cast<std::uint16_t>(t.id));
        for (std::uint16_t c : t.xy)
            put16(body, c);
    }
    return BrenzaSim::frame(4, body);
}

// The tick is written in full 32 bits, unlike the 24-bit one of target packets. The offset counts
// pixel bytes from the start of the image, and the single fill value lets a test tell which chunk
// a pixel came from.
Bytes imageChunk(std::uint32_t tick, std::uint8_t format, std::uint32_t offset, std::size_t count,
                 std::uint8_t fill = 0x42)
{
    Bytes body;
    put32(body, tick);
    body.push_back(format);
    put24(body, offset);
    body.insert(body.end(), count, fill);
    return BrenzaSim::frame(7, body);
}

class BrenzaPacketsTest : public ::testing::Test {
protected:
    // Feeds IMU records until the parser is enabled at the given sequence.
    void enableAt(std::uint32_t sequence)
    {
        ImuPacket record;
        ASSERT_TRUE(packets.parseImuPacket(imuRecord(sequence), record));
    }

    // The parser works on these two atomics themselves: it sets and clears the first, and reads
    // the second when it fills a diagnostic. They must stay declared before it, as members are
    // constructed in declaration order.
    std::atomic<bool> enabled{false};
    std::atomic<std::int32_t> state{2};
    BrenzaPackets packets{0, enabled, state};
};

TEST_F(BrenzaPacketsTest, ImuRecordBecomesTheOmbrixPacketItStandsFor)
{
    const std::uint32_t sequence = 0x123456;
    ImuPacket record;
    ASSERT_TRUE(packets.parseImuPacket(imuRecord(sequence, 0x35), record));
    std::int16_t raw[6];
    BrenzaSim::imuRawFor(sequence, raw);
    kxtools::OmbrixRawChannels channels;
    channels.status = 0x35;
    for (int i = 0; i < 3; ++i) {
        channels.deltaVelocity[i] = raw[i];
        channels.deltaAngle[i] = raw[3 + i];
    }
    // The expected packet is built by a separate encoder from the same channels. Its counter is
    // the low byte of the sequence, 0x56 of 0x123456, while the tick keeps the whole number.
    const Bytes expected = kxtools::encodeOmbrixPacket(3, 0x56, channels);
    ASSERT_EQ(record.rawLength, expected.size());
    EXPECT_EQ(Bytes(record.raw, record.raw + record.rawLength), expected);
    EXPECT_EQ(record.counter, 0x56);
    EXPECT_EQ(record.status, 0x35);
    EXPECT_EQ(record.tick, sequence);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(record.deltaVelocityRaw[i], raw[i]);
        EXPECT_EQ(record.deltaAngleRaw[i], raw[3 + i]);
    }
}

TEST_F(BrenzaPacketsTest, SequenceExtensionAndGapMessages)
{
    struct Step {
        std::uint32_t sequence;
        std::uint32_t tick;
        bool gapLine;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // After 16777215 a sequence of 0 is the next record, so the tick goes on to 16777216 with no
    // gap line. A repeat or a small step back must not be taken for a wrap: 99 after 100 stays 99
    // and is not raised by 2^24.
    const Case cases[] = {
        {"24-bit wrap", {{16777214, 16777214, false}, {16777215, 16777215, false}, {0, 16777216, false}, {1, 16777217, false}}},
        {"jump", {{100, 100, false}, {105, 105, true}}},
        {"repeat", {{100, 100, false}, {100, 100, false}}},
        {"step back", {{100, 100, false}, {99, 99, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one parser, so the wrap count and last sequence of one would leak into
        // the next. The first record after a reset has no predecessor and reports no gap, even at
        // 16777214.
        packets.resetSequence();
        for (const Step& step : c.steps) {
            ImuPacket record;
            testing::internal::CaptureStdout();
            EXPECT_TRUE(packets.parseImuPacket(imuRecord(step.sequence), record));
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(record.tick, step.tick);
            EXPECT_EQ(out.find("IMU sequence ID gap") != std::string::npos, step.gapLine) << out;
            if (step.gapLine) {
                EXPECT_NE(out.find("IMU sequence ID gap (prev: 100, cur: 105)\n"), std::string::npos) << out;
            }
        }
    }
}

TEST_F(BrenzaPacketsTest, NothingPassesUntilARecordWithATick)
{
    TargetData targets;
    ImageData image;
    DiagnosticData diagnostic;
    // A marker value: the packet's own tick bytes are 0x11, so 77 surviving shows that a refused
    // packet leaves the output untouched.
    diagnostic.tick = 77;
    const Bytes diagnosticPacket = BrenzaSim::frame(13, Bytes(21, 0x11));
    EXPECT_FALSE(packets.parseTargetPacket(targetPacket(5, 0x02, {{1, {}}}), targets));
    EXPECT_FALSE(packets.parseImagePacket(imageChunk(5, 10, 0, 100), image));
    EXPECT_FALSE(packets.parseDiagnosticPacket(diagnosticPacket, diagnostic));
    EXPECT_EQ(targets.tick, 0u);
    EXPECT_TRUE(image.pixels.empty());
    EXPECT_EQ(diagnostic.tick, 77u);

    ImuPacket record;
    // Sequence 0 right after a reset gives tick 0, which does not open the gate; the next record
    // does.
    EXPECT_FALSE(packets.parseImuPacket(imuRecord(0), record));
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(packets.parseImuPacket(imuRecord(1), record));
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(packets.parseDiagnosticPacket(diagnosticPacket, diagnostic));

    packets.resetSequence();
    EXPECT_FALSE(enabled);
    EXPECT_EQ(packets.lastSequence, 0u);
}

TEST_F(BrenzaPacketsTest, TargetsOfOneImageAcrossPackets)
{
    enableAt(1000);
    TargetData targets;
    const Target a = {7, {100, 200, 300, 400, 500, 600}};
    const Target empty = {0, {1, 2, 3, 4, 5, 6}};
    // Two packets of image 990, then one of image 995: all three dropped.
    EXPECT_FALSE(packets.parseTargetPacket(targetPacket(990, 0, {a}), targets));
    EXPECT_FALSE(packets.parseTargetPacket(targetPacket(990, 0, {a}), targets));
    // The 0x02 flag does not complete this image because 990 was still open: a change of tick in
    // mid-image discards what was gathered along with the packet that brought it.
    EXPECT_FALSE(packets.parseTargetPacket(targetPacket(995, 0x02, {a}), targets));
    EXPECT_EQ(targets.tick, 0u);
    EXPECT_EQ(packets.targetIdCount, 0u);

    // Pixels (unsigned / 50), then the last packet completes the image.
    EXPECT_FALSE(packets.parseTargetPacket(targetPacket(996, 0, {a, empty}), targets));
    // Entries go on from the slot where the previous packet stopped, so this one lands in slot 2.
    // The entry with id 0 keeps slot 1 but is marked invalid and not counted, hence a count of 2
    // over three slots.
    EXPECT_TRUE(packets.parseTargetPacket(targetPacket(996, 0x02, {{-3, {65535, 1, 2, 3, 4, 5}}}), targets));
    EXPECT_EQ(targets.tick, 996u);
    EXPECT_EQ(targets.count, 2u);
    EXPECT_EQ(targets.undistorted, 0);
    EXPECT_EQ(targets.ids[0], 7);
    EXPECT_EQ(targets.ids[1], 0);
    EXPECT_EQ(static_cast<std::int16_t>(targets.ids[2]), -3);
    EXPECT_EQ((std::vector<int>{targets.valid[0], targets.valid[1], targets.valid[2]}), (std::vector<int>{1, 0, 1}));
    EXPECT_FLOAT_EQ(targets.points[0][0][0], 2.0f);
    EXPECT_FLOAT_EQ(targets.points[0][2][1], 12.0f);
    EXPECT_FLOAT_EQ(targets.points[2][0][0], 65535.0f / 50.0f);

    // The next packet starts afresh; normalised values are signed / 10000.
    EXPECT_TRUE(packets.parseTargetPacket(targetPacket(997, 0x03, {{9, {65535, 10000, 0, 0, 0, 0}}}), targets));
    // The word 65535 is now read as -1, giving -0.0001, where the pixel form above gave 1310.7.
    EXPECT_EQ(targets.tick, 997u);
    EXPECT_EQ(targets.count, 1u);
    EXPECT_EQ(targets.undistorted, 1);
    EXPECT_FLOAT_EQ(targets.points[0][0][0], -0.0001f);
    EXPECT_FLOAT_EQ(targets.points[0][0][1], 1.0f);
    EXPECT_EQ(targets.ids[1], 0);

    // Short packets are refused; more than 250 entries are cut.
    EXPECT_FALSE(packets.parseTargetPacket(Bytes{4, 7, 0, 0, 0, 0, 0}, targets));
    // Ten entries over the limit, with a different id placed beyond the cut. The 250 kept entries
    // of six coordinates each make the 1500 values checked below.
    std::vector<Target> many(260, a);
    many[255].id = 3;
    EXPECT_TRUE(packets.parseTargetPacket(targetPacket(998, 0x02, many), targets));
    EXPECT_EQ(targets.count, 250u);
    EXPECT_EQ(packets.targetIdCount, 250u);
    EXPECT_EQ(packets.targetValueCount, 1500u);
}

TEST_F(BrenzaPacketsTest, TargetTickTakesTheWrapOfItsImage)
{
    // Sequence wrapped once: an image taken just before the wrap keeps the
    // old wrap count, one after it the new one.
    ImuPacket record;
    packets.parseImuPacket(imuRecord(16777200), record);
    packets.parseImuPacket(imuRecord(16777215), record);
    packets.parseImuPacket(imuRecord(5), record);
    // The last sequence is held extended, here 16777221. Adding the current wrap to an image tick
    // of 16777210 would put it at 33554426, far ahead of the IMU, so that image belongs to the
    // previous wrap; tick 3 becomes 16777219.
    ASSERT_EQ(packets.lastSequence, 16777216u + 5);
    TargetData targets;
    EXPECT_TRUE(packets.parseTargetPacket(targetPacket(16777210, 0x02, {}), targets));
    EXPECT_EQ(targets.tick, 16777210u);
    EXPECT_TRUE(packets.parseTargetPacket(targetPacket(3, 0x02, {}), targets));
    EXPECT_EQ(targets.tick, 16777216u + 3);
}

TEST_F(BrenzaPacketsTest, ImageAssembly)
{
    enableAt(1);
    ImageData image;
    constexpr std::size_t whole = 640 * 480;
    // 307,200 pixels in five chunks of 61,440, so the image is complete with the fifth and not
    // before.
    constexpr std::size_t chunk = whole / 5;
    for (std::uint32_t c = 0; c < 5; ++c) {
        const bool done = packets.parseImagePacket(imageChunk(50, 10, c * chunk, chunk, static_cast<std::uint8_t>(c)), image);
        EXPECT_EQ(done, c == 4);
    }
    ASSERT_EQ(image.pixels.size(), whole);
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 480u);
    EXPECT_EQ(image.tick, 50u);
    EXPECT_EQ(image.formatCode, 10);
    // Offset 184,320 is the first byte of the fourth chunk, whose fill is 3; a chunk stored in the
    // wrong place would show here.
    EXPECT_EQ(image.pixels[chunk * 3], 3);

    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::size_t pixelsAfter;
    };
    // Each case opens with a chunk at offset 0, which restarts the image, so what the previous
    // case left does not matter. A chunk that does not fit empties the image, but a packet that is
    // too short is ignored and the pixels gathered so far stay.
    const Case cases[] = {
        {"wrong offset empties", {imageChunk(60, 10, 0, chunk), imageChunk(60, 10, chunk + 1, chunk)}, 0},
        {"offset 0 restarts", {imageChunk(60, 10, 0, chunk), imageChunk(61, 10, 0, 10)}, 10},
        {"overshoot empties", {imageChunk(60, 10, 0, chunk), imageChunk(60, 10, chunk, whole)}, 0},
        {"another tick ends the image", {imageChunk(60, 10, 0, chunk), imageChunk(61, 10, chunk, chunk)}, 0},
        {"unknown code", {imageChunk(60, 10, 0, chunk), imageChunk(60, 13, chunk, chunk)}, 0},
        {"too short", {imageChunk(60, 10, 0, chunk), Bytes{7, 11, 0, 0, 0, 0, 0, 10, 0, 0, 0}}, chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& packet : c.chunks)
            EXPECT_FALSE(packets.parseImagePacket(packet, image));
        EXPECT_EQ(image.pixels.size(), c.pixelsAfter);
        EXPECT_FALSE(packets.imageComplete);
    }
    // After a lost chunk the next image assembles whole.
    image.pixels.clear();
    for (std::uint32_t c = 0; c < 5; ++c)
        packets.parseImagePacket(imageChunk(70, 10, c * chunk, chunk), image);
    EXPECT_TRUE(packets.imageComplete);
    EXPECT_EQ(image.pixels.size(), whole);
}

TEST_F(BrenzaPacketsTest, DiagnosticFieldsAtTheirOffsets)
{
    enableAt(1);
    // The tracking state is not in the packet; the parser copies it from the shared atomic, so it
    // is set before the parse.
    state = 3;
    Bytes body;
    put32(body, 0x01020304);
    float deviceValue = 12.5f;
    // The float's bit pattern is copied into an integer to be written byte by byte. It comes back
    // unchanged, which is why the checks below can compare floats exactly.
    std::uint32_t bits;
    std::memcpy(&bits, &deviceValue, 4);
    put32(body, bits);
    put24(body, 0xABCDEF);
    body.push_back(0x5A);
    float frameValue = -3.25f;
    std::memcpy(&bits, &frameValue, 4);
    put32(body, bits);
    body.push_back(0x21);
    put32(body, 0xCAFEF00D);
    DiagnosticData diagnostic;
    ASSERT_TRUE(packets.parseDiagnosticPacket(BrenzaSim::frame(13, body), diagnostic));
    EXPECT_EQ(diagnostic.tick, 0x01020304u);
    EXPECT_EQ(diagnostic.deviceValue, 12.5f);
    EXPECT_EQ(diagnostic.exposure, 0xABCDEFu);
    EXPECT_EQ(diagnostic.deviceFlags, 0x5A);
    EXPECT_EQ(diagnostic.frameValue, -3.25f);
    EXPECT_EQ(diagnostic.imuStatus, 0x21);
    EXPECT_EQ(diagnostic.deviceWord, 0xCAFEF00Du);
    EXPECT_EQ(diagnostic.state, 3);
    EXPECT_FALSE(packets.parseDiagnosticPacket(Bytes(24, 0), diagnostic));
}

TEST(BrenzaStatus, StatusTableForBothTrackingModes)
{
    // The three arrays are read by the same index and must keep equal lengths. Code 4 is the one
    // whose status depends on the mode, 1 without position tracking and 3 with it; a code of no
    // known state, NaN included, gives 3.
    const double codes[] = {0, 1, 2, 3, 4, 5, 6, -1, std::nan("")};
    const std::uint8_t orientationOnly[] = {3, 3, 3, 2, 1, 3, 3, 3, 3};
    const std::uint8_t withPosition[] = {3, 3, 3, 2, 3, 3, 3, 3, 3};
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        EXPECT_EQ(BrenzaPackets::trackingStatus(codes[i], 0), orientationOnly[i]) << codes[i];
        EXPECT_EQ(BrenzaPackets::trackingStatus(codes[i], 1), withPosition[i]) << codes[i];
    }
    // The code is truncated and not rounded: 3.9 counts as 3.
    EXPECT_EQ(BrenzaPackets::trackingStatus(3.9, 1), 2);
}

TEST(BrenzaStatus, QualityScore)
{
    constexpr double deg = 0.017453292519943295;
    // The closed form, in double.
    auto closedForm = [](double e, double n) {
        // The limits are 3 and 0.2 degrees in radians. Errors up to 0.2 cost nothing, then the
        // factor t falls linearly to 0 at 3.2. With three equal errors the score is t squared
        // times the count factor: 1.7 degrees gives t = 0.5, and 10 or more points give 25.
        const double a = 0.05235987755983333, b = 0.003490658503988889;
        const double t = std::max(a - std::max(e - b, 0.0), 0.0) / a;
        const int q = static_cast<int>(std::min(n / 10, 1.0) * ((t + t) * 0.5) * t * 100);
        return std::max(q, 1);
    };
    struct Case {
        double code, error, count;
        std::uint8_t positionTracking, expected;
    };
    // At 3.2 degrees the product is 0 but a tracked pose still scores 1. A score of 0 is kept for
    // states that do not count as tracking in the given mode, and for NaN input.
    const Case cases[] = {
        {3, 0.1 * deg, 20, 1, 100}, {3, 0.1 * deg, 5, 1, 50},  {3, 3.2 * deg, 20, 1, 1},
        {3, 1.7 * deg, 10, 1, 25},  {4, 0.1 * deg, 20, 0, 100}, {4, 0.1 * deg, 20, 1, 0},
        {2, 0.1 * deg, 20, 0, 0},   {3, std::nan(""), 20, 0, 0}, {std::nan(""), 0.1 * deg, 20, 0, 0},
    };
    for (const Case& c : cases) {
        const auto q = BrenzaPackets::qualityScore(c.code, c.error, c.error, c.error, c.count, c.positionTracking);
        EXPECT_EQ(q, c.expected) << c.code << " " << c.error / deg << " " << c.count;
        // The closed form knows neither code nor mode and does not go below 1, so it cannot be
        // compared where 0 is expected.
        if (c.expected > 0) {
            EXPECT_EQ(q, closedForm(c.error, c.count));
        }
    }
}

} // namespace
