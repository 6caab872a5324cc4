// The decoder checked against packets built by the independent encoder.
#include "console/Console.h"
#include "records/OmbrixPacket.h"
#include "tools/OmbrixEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using kxtools::OmbrixPackedValues;
using kxtools::OmbrixRawChannels;

namespace {

// Scales as the packet tables give them, written out here on their own.
constexpr float kVel = 3.90625e-5f;
constexpr float kAng = 6.25e-6f;
constexpr float kMag = 2.5e-4f;
constexpr float kE6 = 1e-4f;
// This is 2 to the power of -15, so a signed 16-bit value maps to the range from -1 to just under
// 1; -16384 gives -0.5.
constexpr float kUnit = 3.0517578125e-5f;

// Gives the channels and their axes different values, so that a decoder that swaps two of them or
// reads at a wrong offset fails. The ends of the 16-bit range check the sign handling.
OmbrixRawChannels distinctChannels()
{
    OmbrixRawChannels c;
    c.status = 0x22;  // channel-5 axis 2, frame marker bit
    c.extra1 = 0x9c;
    c.extra2 = 0xfedc;
    const std::int16_t dv[3] = {-32768, 32767, -1234};
    const std::int16_t da[3] = {1, -2, 30000};
    for (int i = 0; i < 3; ++i) {
        c.deltaVelocity[i] = dv[i];
        c.deltaAngle[i] = da[i];
        c.extra6[i] = static_cast<std::int16_t>(-100 * (i + 1));
        c.extra8[i] = static_cast<std::int16_t>(1000 + i);
        c.extra9[i] = static_cast<std::int16_t>(-2000 - i);
        c.extra10[i] = static_cast<std::int16_t>(3000 + i);
        c.magnetic[i] = static_cast<std::int16_t>(-4000 + 1500 * i);
    }
    for (int i = 0; i < 4; ++i)
        c.extra7[i] = static_cast<std::int16_t>(-16384 + 10000 * i);
    c.magAxisValue = -1600;
    c.extra11 = 0xffff;
    c.extra12 = -321;
    c.extra13[0] = 0xb7;  // high 3 bits 5, low 5 bits 23
    c.extra13[1] = 0x44;
    c.extra13[2] = 0x11;
    c.extra13[3] = 0x22;
    c.extra13[4] = 0x33;
    c.extra14 = 0xe1;
    c.extra15A = 0xabcdef;
    c.extra15B = -777;
    return c;
}

// Every field of a decoded packet against the raw values, channel by channel;
// channels outside the mask must stay 0.
void expectChannels(const ImuPacket& p, const OmbrixRawChannels& c, std::uint32_t mask)
{
    // Bit n of the mask stands for channel n: type 3 has 0x1d, bits 0, 2, 3 and 4, so extra1 of
    // channel 1 must read 0.
    auto has = [mask](int bit) { return (mask & (1u << bit)) != 0; };
    EXPECT_EQ(p.contentMask, mask);
    EXPECT_EQ(p.status, has(0) ? c.status : 0);
    EXPECT_EQ(p.extra1, has(1) ? c.extra1 : 0);
    EXPECT_EQ(p.extra2, has(2) ? c.extra2 : 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.deltaVelocityRaw[i], has(3) ? c.deltaVelocity[i] : 0);
        // The exact float comparison relies on the same arithmetic on both sides: the integer
        // turned into a float, then one multiplication. Another order in the decoder may round
        // differently and fail.
        EXPECT_EQ(p.deltaVelocity[i], has(3) ? static_cast<float>(c.deltaVelocity[i]) * kVel : 0.0f);
        EXPECT_EQ(p.deltaAngleRaw[i], has(4) ? c.deltaAngle[i] : 0);
        EXPECT_EQ(p.deltaAngle[i], has(4) ? static_cast<float>(c.deltaAngle[i]) * kAng : 0.0f);
        EXPECT_EQ(p.extra6[i], has(6) ? static_cast<float>(c.extra6[i]) * kE6 : 0.0f);
        EXPECT_EQ(p.extra8[i], has(8) ? static_cast<float>(c.extra8[i]) * kUnit : 0.0f);
        EXPECT_EQ(p.extra9[i], has(9) ? static_cast<float>(c.extra9[i]) * kUnit : 0.0f);
        EXPECT_EQ(p.extra10[i], has(10) ? static_cast<float>(c.extra10[i]) * kUnit : 0.0f);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p.extra7[i], has(7) ? static_cast<float>(c.extra7[i]) * kUnit : 0.0f);

    float magnetic[3] = {0.0f, 0.0f, 0.0f};
    std::uint8_t axis = 0;
    // Channel 5 carries one axis per packet, named by the low two bits of the status. Status 0x22
    // names axis 2, so magnetic[1] becomes -1600 * 2.5e-4 = -0.4 and the others stay 0; axis 0
    // means that no element is filled.
    if (has(5)) {
        axis = c.status & 3;
        if (axis != 0)
            magnetic[axis - 1] = static_cast<float>(c.magAxisValue) * kMag;
    }
    // Channel 16 carries all three axes and leaves magAxis at 0 whatever the status bits say: type
    // 22 has status 0x22 but no channel 5, and gives -1, -0.625 and -0.25.
    if (has(16)) {
        for (int i = 0; i < 3; ++i)
            magnetic[i] = static_cast<float>(c.magnetic[i]) * kMag;
    }
    EXPECT_EQ(p.magAxis, axis);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.magnetic[i], magnetic[i]) << "axis " << i;

    EXPECT_EQ(p.extra11, has(11) ? static_cast<float>(c.extra11) * 0.0014648f : 0.0f);
    EXPECT_EQ(p.extra12, has(12) ? static_cast<float>(c.extra12) * 0.05f : 0.0f);
    EXPECT_EQ(p.extra13High, has(13) ? c.extra13[0] >> 5 : 0);
    EXPECT_EQ(p.extra13Low, has(13) ? c.extra13[0] & 0x1f : 0);
    EXPECT_EQ(p.extra13Byte, has(13) ? c.extra13[1] : 0);
    EXPECT_EQ(p.extra14, has(14) ? c.extra14 : 0);
    // Two multiplications from left to right; folding them into one constant could change the last
    // bit and break the exact match.
    EXPECT_EQ(p.extra15A,
              has(15) ? static_cast<float>(c.extra15A) * 2.4414e-5f * 1000.0f : 0.0f);
    EXPECT_EQ(p.extra15B, has(15) ? static_cast<float>(c.extra15B) * 0.0020833f : 0.0f);
}

struct TypeCase {
    std::uint8_t type;
    std::size_t length;
    std::uint32_t mask;
};

// Length and mask must change together: type 4 is type 3 plus channel 5, so two bytes and bit 5
// more; type 22 trades the two bytes of channel 5 for the six of channel 16, so 38 becomes 42.
// Types 1 and 2 have their own encoder and tests.
const TypeCase channelTypes[] = {
    {3, 19, 0x1d},  {4, 21, 0x3d},  {5, 13, 0x45},       {6, 15, 0x85},
    {7, 25, 0x105}, {8, 27, 0x7d},  {9, 29, 0xbd},       {20, 32, 0x783f},
    {21, 38, 0xf83f}, {22, 42, 0x1f81f},
};

std::vector<std::uint8_t> typeThreePacket()
{
    return kxtools::encodeOmbrixPacket(3, 0x42, distinctChannels());
}

} // namespace

TEST(OmbrixPacket, TablesGiveLengthAndMaskOfEveryType)
{
    for (const TypeCase& t : channelTypes) {
        EXPECT_EQ(ombrixPacketLength(t.type), t.length) << int(t.type);
        EXPECT_EQ(ombrixPacketContent(t.type), t.mask) << int(t.type);
    }
    EXPECT_EQ(ombrixPacketLength(1), 15u);
    EXPECT_EQ(ombrixPacketLength(2), 17u);
    // The numbers just outside the known ranges 1 to 9 and 20 to 22, plus the largest byte. An
    // unknown type has length 0, so code that steps through a buffer by this length must test for
    // it or it would stand still.
    for (int type : {0, 10, 19, 23, 255}) {
        EXPECT_EQ(ombrixPacketLength(static_cast<std::uint8_t>(type)), 0u) << type;
        EXPECT_EQ(ombrixPacketContent(static_cast<std::uint8_t>(type)), 0u) << type;
    }
}

TEST(OmbrixPacket, EveryChannelTypeRoundTripsWithExactValues)
{
    const OmbrixRawChannels channels = distinctChannels();
    for (const TypeCase& t : channelTypes) {
        SCOPED_TRACE(int(t.type));
        const auto bytes = kxtools::encodeOmbrixPacket(t.type, 0xa7, channels, 2);
        ASSERT_EQ(bytes.size(), t.length);
        // Exact-size heap copy: any read past the packet shows under the sanitizer.
        const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
        ImuPacket packet;
        // The decoder stamps channel types with the host time; the two readings around the call
        // bound a value that cannot be known exactly.
        const std::uint64_t before = getTimeMicroseconds();
        ASSERT_EQ(decodeOmbrixPacket(exact.data(), exact.size(), packet), OmbrixDecodeResult::ok);
        const std::uint64_t after = getTimeMicroseconds();
        EXPECT_EQ(packet.packetType, t.type);
        EXPECT_EQ(packet.counter, 0xa7);
        EXPECT_EQ(packet.tick, 0u);
        EXPECT_GE(packet.hostTime, before);
        EXPECT_LE(packet.hostTime, after);
        EXPECT_EQ(packet.rawLength, t.length);
        EXPECT_EQ(std::memcmp(packet.raw, exact.data(), t.length), 0);
        // The encoder's last argument, 2, lands in the high half of the first byte, next to 5 in
        // the low half: 0x25.
        EXPECT_EQ(packet.raw[0], (2 << 4) | 5);
        expectChannels(packet, channels, t.mask);
    }
}

TEST(OmbrixPacket, ChannelFiveFillsTheAxisNamedByTheStatus)
{
    struct Case {
        std::uint8_t status;
        std::uint8_t axis;
        float expected[3];
    };
    const Case cases[] = {
        {0x02, 2, {0.0f, 0.1f, 0.0f}},
        {0x00, 0, {0.0f, 0.0f, 0.0f}},
        {0x01, 1, {0.1f, 0.0f, 0.0f}},
        {0x23, 3, {0.0f, 0.0f, 0.1f}},
    };
    for (const Case& c : cases) {
        OmbrixRawChannels channels;
        channels.status = c.status;
        // 400 * 2.5e-4 = 0.1 on the chosen axis. Status 0x23 shows that bit 0x20 plays no part in
        // choosing it.
        channels.magAxisValue = 400;
        const auto bytes = kxtools::encodeOmbrixPacket(4, 1, channels);
        ImuPacket packet;
        ASSERT_EQ(decodeOmbrixPacket(bytes.data(), bytes.size(), packet), OmbrixDecodeResult::ok);
        EXPECT_EQ(packet.magAxis, c.axis);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(packet.magnetic[i], c.expected[i], 1e-6) << int(c.status) << " " << i;
    }
}

TEST(OmbrixPacket, ChannelElevenIsUnsigned)
{
    OmbrixRawChannels channels;
    // Read as signed this would be -1 and give about -0.0015 instead of about 96.
    channels.extra11 = 0xffff;
    const auto bytes = kxtools::encodeOmbrixPacket(20, 0, channels);
    ImuPacket packet;
    ASSERT_EQ(decodeOmbrixPacket(bytes.data(), bytes.size(), packet), OmbrixDecodeResult::ok);
    EXPECT_FLOAT_EQ(packet.extra11, 65535.0f * 0.0014648f);
}

TEST(OmbrixPacket, PackedTypesRoundTrip)
{
    OmbrixPackedValues v;
    // Both ends of a 10-bit signed range, and below of a 12-bit one; together with -1 they catch a
    // missing sign extension or bits leaking in from a neighbour.
    const std::int16_t dv[3] = {-512, 511, -1};
    const std::int16_t da[3] = {-2048, 2047, 5};
    for (int i = 0; i < 3; ++i) {
        v.deltaVelocity[i] = dv[i];
        v.deltaAngle[i] = da[i];
    }
    v.counter = 0xa5;
    v.statusPairs[0] = 3;
    v.statusPairs[1] = 1;
    v.statusPairs[2] = 2;
    v.extra2 = 0xbeef;
    v.magAxis = 3;
    v.magValue = -8192;

    for (std::uint8_t type : {std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(int(type));
        const auto bytes = kxtools::encodePackedOmbrixPacket(type, v);
        ASSERT_EQ(bytes.size(), type == 1 ? 15u : 17u);
        const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
        ImuPacket packet;
        ASSERT_EQ(decodeOmbrixPacket(exact.data(), exact.size(), packet), OmbrixDecodeResult::ok);
        EXPECT_EQ(packet.packetType, type);
        EXPECT_EQ(packet.counter, 0xa5);
        EXPECT_EQ(packet.status, 0xd8);  // pairs 3, 1, 2 in bits 7-6, 5-4, 3-2
        EXPECT_EQ(packet.extra2, 0xbeef);
        // Unlike the channel types, the packed ones leave hostTime at 0, so it must not be read as
        // a time of arrival.
        EXPECT_EQ(packet.hostTime, 0u);
        EXPECT_EQ(packet.tick, 0u);
        EXPECT_EQ(packet.rawLength, bytes.size());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(packet.deltaVelocity[i], static_cast<float>(dv[i]) * 0.0025f);
            EXPECT_EQ(packet.deltaAngle[i], static_cast<float>(da[i]) * 1e-4f);
            // The raw fields stay 0 although mask bits 3 and 4 are set, so a reader of raw counts
            // cannot go by the mask alone.
            EXPECT_EQ(packet.deltaVelocityRaw[i], 0);
            EXPECT_EQ(packet.deltaAngleRaw[i], 0);
        }
        if (type == 1) {
            EXPECT_EQ(packet.contentMask, 0x1du);
            EXPECT_EQ(packet.magAxis, 0);
            EXPECT_EQ(packet.magnetic[2], 0.0f);
        } else {
            EXPECT_EQ(packet.contentMask, 0x3du);
            EXPECT_EQ(packet.magAxis, 3);
            // -8192 is the lowest 14-bit signed value, and -8192 * 2.5e-4 = -2.048.
            EXPECT_FLOAT_EQ(packet.magnetic[2], -2.048f);
            EXPECT_EQ(packet.magnetic[0], 0.0f);
        }
    }
}

TEST(OmbrixPacket, PackedTypeTwoWithoutAxisStillMarksTheChannel)
{
    OmbrixPackedValues v;
    v.magAxis = 0;
    v.magValue = 1000;
    const auto bytes = kxtools::encodePackedOmbrixPacket(2, v);
    ImuPacket packet;
    ASSERT_EQ(decodeOmbrixPacket(bytes.data(), bytes.size(), packet), OmbrixDecodeResult::ok);
    // Bit 5 says that the channel was sent, not that an axis was filled, so readers must look at
    // magAxis too. The value 1000 is dropped.
    EXPECT_EQ(packet.contentMask, 0x3du);
    EXPECT_EQ(packet.magAxis, 0);
    for (float m : packet.magnetic)
        EXPECT_EQ(m, 0.0f);
}

TEST(OmbrixPacket, RefusedPacketsLeaveTheRecordAlone)
{
    const auto good = typeThreePacket();
    std::vector<std::uint8_t> badSum = good;
    badSum[5] = static_cast<std::uint8_t>(badSum[5] + 1);  // bytes now sum to 1
    std::vector<std::uint8_t> unknownBadSum = good;
    // The type is judged before the sum: this packet fails both and must report unknownType.
    unknownBadSum[1] = 10;                                 // also breaks the sum
    // One byte over the limit of 64. Type 3 needs just 19 bytes and the sum is wrong as well, yet
    // the excess length is what must be reported.
    std::vector<std::uint8_t> long65(65, 0);
    long65[1] = 3;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        OmbrixDecodeResult expected;
    };
    const Case cases[] = {
        {"one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
         OmbrixDecodeResult::tooShort},
        {"type byte only missing", std::vector<std::uint8_t>(good.begin(), good.begin() + 1),
         OmbrixDecodeResult::tooShort},
        {"empty", {}, OmbrixDecodeResult::tooShort},
        {"more than 64 bytes", long65, OmbrixDecodeResult::tooLong},
        {"type 0", {0x05, 0, 0, 0xfb}, OmbrixDecodeResult::unknownType},
        {"type 10 before checksum", unknownBadSum, OmbrixDecodeResult::unknownType},
        {"type 23", {0x05, 23, 0, 0xe0}, OmbrixDecodeResult::unknownType},
        {"type 255", {0x05, 255, 0, 0xfc}, OmbrixDecodeResult::unknownType},
        {"sum 1", badSum, OmbrixDecodeResult::badChecksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty case may pass a null pointer with length 0, so the length has to be checked
        // before a byte is read.
        const std::vector<std::uint8_t> exact(c.bytes.begin(), c.bytes.end());
        ImuPacket packet;
        // These differ from the defaults, so that a decoder that clears or half fills the record
        // before refusing is caught.
        packet.counter = 0x5a;
        packet.tick = 1234;
        packet.deltaVelocity[1] = 9.5f;
        EXPECT_EQ(decodeOmbrixPacket(exact.data(), exact.size(), packet), c.expected);
        EXPECT_EQ(packet.counter, 0x5a);
        EXPECT_EQ(packet.tick, 1234u);
        EXPECT_EQ(packet.deltaVelocity[1], 9.5f);
        EXPECT_EQ(packet.rawLength, 0);
    }
}

TEST(OmbrixPacket, ExtraBytesAfterThePacketAreNotPartOfIt)
{
    // Two packets back to back: the first decodes from the front of the buffer.
    auto bytes = typeThreePacket();
    const auto second = kxtools::encodeOmbrixPacket(5, 7, distinctChannels());
    bytes.insert(bytes.end(), second.begin(), second.end());
    ImuPacket packet;
    // 19 + 13 = 32 bytes, within the limit of 64. The packet's length comes from its type byte and
    // not from the buffer, so rawLength tells a caller where the next packet starts.
    ASSERT_EQ(decodeOmbrixPacket(bytes.data(), bytes.size(), packet), OmbrixDecodeResult::ok);
    EXPECT_EQ(packet.packetType, 3);
    EXPECT_EQ(packet.rawLength, 19);
    EXPECT_EQ(packet.raw[19], 0);
}

TEST(OmbrixPacket, ByteSumWrapsOverEveryLength)
{
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(65536 + 77);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    // 31 to 33 and 63 to 65 lie around sizes where a sum taken in blocks would pass to its
    // leftover bytes; 42 is the longest packet and 65613 the whole buffer.
    for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 42u, 63u, 64u, 65u, 100u, 65536u, 65613u}) {
        unsigned expected = 0;
        for (std::size_t i = 0; i < length; ++i)
            expected += data[i];
        EXPECT_EQ(byteSum(data.data(), length), expected & 0xff) << length;
        // An unaligned start must give the same as the plain sum.
        if (length + 3 <= data.size()) {
            // The whole-buffer length has no room for the shift and is left out; 65536 + 3 still
            // fits.
            unsigned shifted = 0;
            for (std::size_t i = 3; i < length + 3; ++i)
                shifted += data[i];
            EXPECT_EQ(byteSum(data.data() + 3, length), shifted & 0xff) << length;
        }
    }
    const auto packet = typeThreePacket();
    // A valid packet sums to 0 modulo 256, checksum included; the "sum 1" case above breaks this
    // rule by raising one byte.
    EXPECT_EQ(byteSum(packet.data(), packet.size()), 0);
}
