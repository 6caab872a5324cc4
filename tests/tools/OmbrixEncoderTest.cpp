// Golden bytes of the encoder, laid out by hand from the packet tables.
#include "tools/OmbrixEncoder.h"

#include <gtest/gtest.h>

#include <vector>

using kxtools::encodeOmbrixPacket;
using kxtools::encodePackedOmbrixPacket;

TEST(OmbrixEncoder, TypeThreeGoldenBytes)
{
    kxtools::OmbrixRawChannels c;
    c.status = 0x20;
    c.extra2 = 0x1234;
    c.deltaVelocity[0] = 1;
    c.deltaVelocity[1] = -1;
    c.deltaVelocity[2] = 0x0102;
    c.deltaAngle[0] = -32768;
    c.extra1 = 0xff;          // not in the type-3 mask: not written
    c.magAxisValue = 0x7777;  // likewise
    const std::vector<std::uint8_t> expected = {
        0x15, 3, 9,                                // sync of IMU 1, type, counter
        0x20,                                      // status
        0x34, 0x12,                                // extra2
        0x01, 0x00, 0xff, 0xff, 0x02, 0x01,        // delta velocity
        0x00, 0x80, 0x00, 0x00, 0x00, 0x00,        // delta angle
        0x00};                                     // checksum, below
    auto bytes = encodeOmbrixPacket(3, 9, c, 1);
    ASSERT_EQ(bytes.size(), 19u);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(bytes[i], expected[i]) << i;
        sum += bytes[i];
    }
    EXPECT_EQ((sum + bytes[18]) & 0xff, 0u);
}

TEST(OmbrixEncoder, TypeSevenPadsToItsTableLength)
{
    kxtools::OmbrixRawChannels c;
    c.extra8[2] = -2;
    const auto bytes = encodeOmbrixPacket(7, 0, c);
    ASSERT_EQ(bytes.size(), 25u);
    EXPECT_EQ(bytes[10], 0xfe);  // extra8[2] low byte after status, extra2, two values
    EXPECT_EQ(bytes[11], 0xff);
    for (std::size_t i = 12; i < 24; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

TEST(OmbrixEncoder, PackedTypeGoldenBytes)
{
    kxtools::OmbrixPackedValues v;
    v.deltaVelocity[0] = -1;   // 0x3ff
    v.deltaAngle[2] = 0x123;
    v.counter = 0x6c;
    v.statusPairs[0] = 2;
    v.extra2 = 0xa000;
    v.magAxis = 1;
    v.magValue = -1;           // 0x3fff
    const auto bytes = encodePackedOmbrixPacket(2, v);
    ASSERT_EQ(bytes.size(), 17u);
    EXPECT_EQ(bytes[2], 0xff);
    EXPECT_EQ(bytes[3], 0x6b);  // counter high nibble 6, status pair 2 in bits 2-3, velocity bits 8-9
    EXPECT_EQ(bytes[5], 0xc0);  // counter low nibble
    EXPECT_EQ(bytes[7], 0xa0);  // extra2 high nibble
    EXPECT_EQ(bytes[12], 0x23);
    EXPECT_EQ(bytes[13], 0x01);
    EXPECT_EQ(bytes[14], 0xff);
    EXPECT_EQ(bytes[15], 0x7f);  // axis 1 in bits 6-7, value bits 8-13
    unsigned sum = 0;
    for (std::uint8_t b : bytes)
        sum += b;
    EXPECT_EQ(sum & 0xff, 0u);
}

TEST(OmbrixEncoder, UnknownTypesGiveNoPacket)
{
    kxtools::OmbrixRawChannels c;
    kxtools::OmbrixPackedValues v;
    EXPECT_TRUE(encodeOmbrixPacket(10, 0, c).empty());
    EXPECT_TRUE(encodeOmbrixPacket(1, 0, c).empty());
    EXPECT_TRUE(encodePackedOmbrixPacket(3, v).empty());
    EXPECT_EQ(kxtools::ombrixEncodedLength(22), 42u);
    EXPECT_EQ(kxtools::ombrixEncodedLength(23), 0u);
}
