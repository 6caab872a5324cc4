// Packet writers, frame finishing and the chunked image sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "net/PacketBuffer.h"
#include "net/UdpServer.h"
#include "support/PacketDecoder.h"
#include "support/UdpReceiver.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the buffer's current content into a vector, so a whole packet can be compared in one
// expectation that prints both sides on a mismatch.
Bytes bytesOf(const PacketBuffer& buffer)
{
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

} // namespace

TEST(PacketWriterTest, WritersAppendLittleEndianFields)
{
    PacketBuffer b;
    b.appendU8(0xAB);
    b.appendU16(0x0102);
    b.appendU32(258);
    b.appendU64(0x0102030405060708ULL);
    b.appendF32(1.0f);
    // 0.1 has no exact binary form, so this pins the narrowing to float: the nearest one is
    // 0x3DCCCCCD, stored low byte first.
    b.appendF64AsF32(0.1);
    const float pair[] = {-2.0f, 0.5f};
    b.appendF32Array(pair, 2);
    const double doubles[] = {0.5, -2.0, 1.0};
    // The count is 2 although the array holds three values, so 1.0 must not appear here; the
    // triple after it writes all three as full 8-byte doubles.
    b.appendF64ArrayAsF32(doubles, 2);
    b.appendF64Triple(doubles);
    b.appendZeros(3);
    const std::uint8_t raw[] = {9, 8, 7};
    b.appendBytes(raw, 3);
    // A null pointer with length 0 must add nothing: the expected bytes end with 9, 8, 7.
    b.appendBytes(nullptr, 0);

    const Bytes expected = {
        0xAB,
        0x02, 0x01,
        0x02, 0x01, 0x00, 0x00,
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x00, 0x00, 0x80, 0x3F,
        0xCD, 0xCC, 0xCC, 0x3D,
        0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F,
        0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xC0,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,
        0x00, 0x00, 0x00,
        0x09, 0x08, 0x07,
    };
    EXPECT_EQ(bytesOf(b), expected);
}

TEST(PacketWriterTest, FinishPacketWritesLengthAndChecksum)
{
    // Byte 0 is the type, the zero U16 after it holds the place of the length and the last zero
    // byte that of the checksum. finishPacket fills both in, so they must be appended first. Here
    // the length is 7 and the other bytes sum to 7 + 7 + 0 + 1 + 2 + 3 = 20, so the checksum is
    // 256 - 20 = 0xEC.
    PacketBuffer b;
    b.appendU8(7);
    b.appendU16(0);
    const std::uint8_t fields[] = {1, 2, 3};
    b.appendBytes(fields, 3);
    b.appendU8(0);
    finishPacket(b);
    EXPECT_EQ(bytesOf(b), (Bytes{7, 7, 0, 1, 2, 3, 0xEC}));

    // Reused: a longer packet in the same buffer, length above 255.
    b.clear();
    b.appendU8(99);
    b.appendU16(0);
    b.appendZeros(300);
    // Four 0xFF bytes push the byte sum far past 255, so the checksum has to work modulo 256.
    b.appendU32(0xFFFFFFFF);
    b.appendU8(0);
    finishPacket(b);
    ASSERT_EQ(b.size(), 308u);
    // 308 is 0x134, so the length bytes are 0x34 and then 0x01.
    EXPECT_EQ(b.data()[1], 308 & 0xFF);
    EXPECT_EQ(b.data()[2], 308 >> 8);
    EXPECT_EQ(kxtest::sumOfBytes(b.data(), b.size()), 0);
}

TEST(PacketWriterTest, IntegerFieldsFromDoublesTruncateTowardZero)
{
    struct Case {
        double value;
        std::uint8_t low8;
        std::uint16_t low16;
    };
    // The fraction is dropped first, then the low bits are kept: 300.7 becomes 300 = 0x12C, whose
    // low byte is 0x2C = 44, and -2.7 becomes -2, not -3. NaN, infinity and 1e300 have to give 0;
    // a plain C++ cast of these to an integer type is undefined.
    const Case cases[] = {
        {3.99, 3, 3},
        {-1.0, 0xFF, 0xFFFF},
        {-2.7, 0xFE, 0xFFFE},
        {300.7, 44, 300},
        {65536.0 + 5.0, 5, 5},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {1e300, 0, 0},
        {-std::numeric_limits<double>::infinity(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(static_cast<std::uint8_t>(truncatedBits(c.value)), c.low8);
        EXPECT_EQ(static_cast<std::uint16_t>(truncatedBits(c.value)), c.low16);
    }
}

// The image chunk format: at most 65,000 pixel bytes per chunk, 3 ms apart.
constexpr std::size_t chunkPixelBytes = 65000;
constexpr unsigned chunkPauseMs = 3;

class ImageSenderTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ImageSenderTest, ChunksReassembleToTheImage)
{
    const std::size_t size = GetParam();
    // Rounds up: 0 bytes need no chunk, 65000 need one, 65001 need two.
    const std::size_t chunks = (size + chunkPixelBytes - 1) / chunkPixelBytes;
    Bytes image(size);
    // i * 7 alone repeats every 256 bytes; the i / 251 term breaks that, so data displaced by 256
    // bytes does not pass as correct.
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);

    kxtest::UdpReceiver receiver;
    UdpServer server(receiver.address());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.sendImage(image.data(), image.size(), 10, 0xA1B2C3D4));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Sleeps never end early, so the pauses give a lower bound only.
    if (chunks > 1) {
        // Pauses are counted between chunks only: five chunks need four, at least 12 ms.
        EXPECT_GE(elapsed, std::chrono::milliseconds(chunkPauseMs * (chunks - 1)));
    }

    // A marker after the image shows that nothing else was sent.
    const std::uint8_t marker[] = {0xEE};
    ASSERT_TRUE(server.send(marker, 1));

    // A surplus datagram would arrive ahead of the marker and take its place as the last one read.
    // For the empty image the marker is the only datagram expected.
    const auto datagrams = receiver.take(chunks + 1);
    ASSERT_EQ(datagrams.size(), chunks + 1);
    EXPECT_EQ(datagrams.back().bytes, Bytes{0xEE});

    Bytes rebuilt(size, 0);
    for (std::size_t c = 0; c < chunks; ++c) {
        SCOPED_TRACE(c);
        const auto chunk = kxtest::decodeImageChunk(kxtest::ByteReader(datagrams[c].bytes));
        // Every chunk but the last must be full; for 65001 bytes the second carries a single pixel
        // byte. Each datagram adds 12 bytes to its pixels.
        const std::size_t expectedBytes = std::min(chunkPixelBytes, size - c * chunkPixelBytes);
        EXPECT_EQ(datagrams[c].bytes.size(), expectedBytes + 12);
        EXPECT_EQ(chunk.offset, c * chunkPixelBytes);
        EXPECT_EQ(chunk.tick, 0xA1B2C3D4u);
        EXPECT_EQ(chunk.formatCode, 10);
        // Must stop the test on failure, since the copy below would otherwise write past the end
        // of rebuilt.
        ASSERT_LE(chunk.offset + chunk.pixels.size(), size);
        std::copy(chunk.pixels.begin(), chunk.pixels.end(), rebuilt.begin() + chunk.offset);
    }
    EXPECT_EQ(rebuilt, image);
    if (size == 307200) {
        // A 640 x 480 image: offsets 0, 65000, 130000, 195000, 260000; the last chunk carries 47,200 bytes.
        ASSERT_EQ(chunks, 5u);
        EXPECT_EQ(kxtest::decodeImageChunk(kxtest::ByteReader(datagrams[4].bytes)).offset, 260000u);
        EXPECT_EQ(datagrams[4].bytes.size(), 47200u + 12);
    }
}

// No chunk, a tiny one, exactly one full chunk, one byte over the limit, and a five-chunk image.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageSenderTest, ::testing::Values(0, 1, 65000, 65001, 307200));

TEST(ImageSenderTest, StopsAtTheFirstFailedChunk)
{
    // Port 0 forms a valid stream whose sends the system refuses.
    UdpServer server("127.0.0.1");
    // One byte more than a chunk holds, so a second chunk would follow if the first were sent.
    Bytes image(65001, 1);
    EXPECT_FALSE(server.sendImage(image.data(), image.size(), 10, 1));
    // rfind with position 0 matches only at the start, which makes this a prefix test; the next
    // check requires further text after the prefix.
    EXPECT_EQ(server.lastError().rfind("Error sending packet...", 0), 0u) << server.lastError();
    EXPECT_GT(server.lastError().size(), std::string("Error sending packet...").size());
}
