/*
 * Turns one raw IMU packet into an ImuPacket. The type in byte 1 selects a length and a content
 * mask from two tables; after the length and checksum tests, types 1 and 2 go to a decoder for
 * their bit-packed layout, and the other known types are walked channel by channel in ascending
 * mask-bit order. A compile-time check ties the two tables together, so the walk needs no bounds
 * test of its own.
 */
#include "records/OmbrixPacket.h"

#include "console/Console.h"

#include <cstring>

namespace {

constexpr std::size_t typeCount = 23;

// Indexed by packet type; 0 marks a type not in the table.
constexpr std::uint8_t ombrixPacketLengths[typeCount] = {
    0, 15, 17, 19, 21, 13, 15, 25, 27, 29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 38, 42};

// Bit n stands for channel n: 0x3d sets bits 0, 2, 3, 4 and 5. Every mask here with bit 5 also has
// bit 0, because channel 5 takes its axis from the status byte of channel 0.
constexpr std::uint32_t ombrixPacketContents[typeCount] = {
    0, 0, 0, 0x1d, 0x3d, 0x45, 0x85, 0x105, 0x7d, 0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x783f, 0xf83f, 0x1f81f};

// Bytes of each channel on the wire, by mask bit.
constexpr std::size_t channelBytes[17] = {1, 1, 2, 6, 6, 2, 6, 8, 6, 6, 6, 2, 2, 5, 1, 5, 6};

// Sync, type and counter bytes, the channels of the mask, the checksum byte.
constexpr bool tableLengthsCoverChannels()
{
    for (std::size_t type = 3; type < typeCount; ++type) {
        if (ombrixPacketContents[type] == 0)
            continue;
        // Type 3 has mask 0x1d, so 4 + 1 + 2 + 6 + 6 = 19, exactly its table length; type 22 needs
        // 41 of its 42 bytes.
        std::size_t bytes = 4;
        for (int bit = 0; bit < 17; ++bit) {
            if (ombrixPacketContents[type] & (1u << bit))
                bytes += channelBytes[bit];
        }
        if (bytes > ombrixPacketLengths[type])
            return false;
    }
    return true;
}
static_assert(tableLengthsCoverChannels(), "a packet length is shorter than its channels");

constexpr std::uint32_t packedContentMask = 0x1d;
constexpr std::uint32_t packedMagneticBit = 0x20;

constexpr float velocityScale = 3.90625e-5f;
constexpr float angleScale = 6.25e-6f;
constexpr float magneticScale = 2.5e-4f;
constexpr float extra6Scale = 1e-4f;
constexpr float unitScale = 3.0517578125e-5f;  // 2^-15
constexpr float extra11Scale = 0.0014648f;
constexpr float extra12Scale = 0.05f;
constexpr float extra15AScale = 2.4414e-5f;
constexpr float extra15AFactor = 1000.0f;
constexpr float extra15BScale = 0.0020833f;
constexpr float packedVelocityScale = 0.0025f;
constexpr float packedAngleScale = 1e-4f;

std::int16_t s16(const std::uint8_t* p)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

std::uint16_t u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The low `bits` bits of value as a two's complement number.
int signExtend(unsigned value, unsigned bits)
{
    // Works for 1 to 31 bits. Flipping the sign bit and subtracting its weight maps the upper half
    // to negatives: for 10 bits, 0x3ff becomes 0x1ff, and 511 - 512 = -1.
    const unsigned mask = (1u << bits) - 1u;
    const unsigned sign = 1u << (bits - 1u);
    value &= mask;
    return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

void scaledTriple(const std::uint8_t* p, float scale, float out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<float>(s16(p + 2 * i)) * scale;
}

// Six little-endian words start at byte 2. The low 10 bits of the first three are velocities and
// the low 12 bits of the last three are angles; the bits left over in the high bytes hold the
// counter, status and extra2. The caller must have cleared the record, since a type 1 packet
// leaves the magnetic fields untouched.
void decodeLegacyOmbrixPacket(const std::uint8_t* b, ImuPacket& packet)
{
    unsigned word[6];
    for (int i = 0; i < 6; ++i)
        word[i] = b[2 + 2 * i] | (b[3 + 2 * i] << 8);
    for (int i = 0; i < 3; ++i) {
        packet.deltaVelocity[i] = static_cast<float>(signExtend(word[i], 10)) * packedVelocityScale;
        packet.deltaAngle[i] = static_cast<float>(signExtend(word[3 + i], 12)) * packedAngleScale;
    }
    // The counter is split over two high nibbles: b[3] = 0xa5 and b[5] = 0x3c give 0xa3.
    packet.counter = static_cast<std::uint8_t>((b[3] & 0xf0) | (b[5] >> 4));
    packet.status = static_cast<std::uint8_t>((((b[3] >> 2) & 3) << 6) | (((b[5] >> 2) & 3) << 4) |
                                              (((b[7] >> 2) & 3) << 2));
    packet.extra2 = static_cast<std::uint16_t>(((b[7] >> 4) << 12) | ((b[9] >> 4) << 8) |
                                               ((b[11] >> 4) << 4) | (b[13] >> 4));
    packet.contentMask = packedContentMask;
    if (packet.packetType == 2) {
        packet.contentMask |= packedMagneticBit;
        // The top two bits name the axis and the low 14 hold the value; signExtend masks the axis
        // bits off. Axis 0 means no reading, and the index below would be -1 without the test.
        packet.magAxis = static_cast<std::uint8_t>(b[15] >> 6);
        if (packet.magAxis >= 1)
            packet.magnetic[packet.magAxis - 1] =
                static_cast<float>(signExtend(b[14] | (b[15] << 8), 14)) * magneticScale;
    }
}

// Decodes the channel of mask bit `channel` at p.
void decodeChannel(int channel, const std::uint8_t* p, ImuPacket& packet)
{
    switch (channel) {
    case 0:
        packet.status = p[0];
        break;
    case 1:
        packet.extra1 = p[0];
        break;
    case 2:
        packet.extra2 = u16(p);
        break;
    case 3:
        for (int i = 0; i < 3; ++i) {
            packet.deltaVelocityRaw[i] = s16(p + 2 * i);
            packet.deltaVelocity[i] = static_cast<float>(packet.deltaVelocityRaw[i]) * velocityScale;
        }
        break;
    case 4:
        for (int i = 0; i < 3; ++i) {
            packet.deltaAngleRaw[i] = s16(p + 2 * i);
            packet.deltaAngle[i] = static_cast<float>(packet.deltaAngleRaw[i]) * angleScale;
        }
        break;
    case 5:
        // Needs channel 0 decoded first, as status supplies the axis. One packet carries a single
        // axis, so the other two are zeroed; axis 0 leaves all three at zero.
        packet.magAxis = packet.status & 3;
        packet.magnetic[0] = packet.magnetic[1] = packet.magnetic[2] = 0.0f;
        if (packet.magAxis >= 1)
            packet.magnetic[packet.magAxis - 1] = static_cast<float>(s16(p)) * magneticScale;
        break;
    case 6:
        scaledTriple(p, extra6Scale, packet.extra6);
        break;
    case 7:
        for (int i = 0; i < 4; ++i)
            packet.extra7[i] = static_cast<float>(s16(p + 2 * i)) * unitScale;
        break;
    case 8:
        scaledTriple(p, unitScale, packet.extra8);
        break;
    case 9:
        scaledTriple(p, unitScale, packet.extra9);
        break;
    case 10:
        scaledTriple(p, unitScale, packet.extra10);
        break;
    case 11:
        // Read as unsigned, unlike channel 12: bytes ff ff count as 65535 here and as -1 there.
        packet.extra11 = static_cast<float>(u16(p)) * extra11Scale;
        break;
    case 12:
        packet.extra12 = static_cast<float>(s16(p)) * extra12Scale;
        break;
    case 13:
        // The first byte holds two fields, 3 bits above 5: 0xa7 splits into 5 and 7.
        packet.extra13High = static_cast<std::uint8_t>(p[0] >> 5);
        packet.extra13Low = static_cast<std::uint8_t>(p[0] & 0x1f);
        packet.extra13Byte = p[1];
        break;
    case 14:
        packet.extra14 = p[0];
        break;
    case 15: {
        // An unsigned 24-bit little-endian value, followed by a signed 16-bit one at offset 3.
        const std::uint32_t value = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
        packet.extra15A = static_cast<float>(value) * extra15AScale * extra15AFactor;
        packet.extra15B = static_cast<float>(s16(p + 3)) * extra15BScale;
        break;
    }
    case 16:
        scaledTriple(p, magneticScale, packet.magnetic);
        break;
    }
}

} // namespace

std::size_t ombrixPacketLength(std::uint8_t type)
{
    return type < typeCount ? ombrixPacketLengths[type] : 0;
}

std::uint32_t ombrixPacketContent(std::uint8_t type)
{
    return type < typeCount ? ombrixPacketContents[type] : 0;
}

OmbrixDecodeResult decodeOmbrixPacket(const std::uint8_t* bytes, std::size_t available,
                                      ImuPacket& packet)
{
    // Tests everything offered, not just the packet, so even a valid packet followed by too many
    // bytes is refused. Up to the limit, trailing bytes are ignored.
    if (available > imuPacketMaxLength)
        return OmbrixDecodeResult::tooLong;
    if (available < 2)
        return OmbrixDecodeResult::tooShort;
    const std::uint8_t type = bytes[1];
    const std::size_t length = ombrixPacketLength(type);
    if (length == 0)
        return OmbrixDecodeResult::unknownType;
    if (available < length)
        return OmbrixDecodeResult::tooShort;
    // Sums the table length rather than all available bytes; anything after the packet would spoil
    // the result.
    if (byteSum(bytes, length) != 0)
        return OmbrixDecodeResult::badChecksum;

    // Reset only once every test has passed, so a rejected packet leaves the record alone. It
    // clears channels that an earlier packet of another type had set, and also tick, which the
    // caller therefore has to fill after decoding. The input must not lie inside this record, or
    // it would be wiped before the copy.
    packet = ImuPacket{};
    packet.packetType = type;
    packet.rawLength = static_cast<std::uint8_t>(length);
    std::memcpy(packet.raw, bytes, length);
    if (type == 1 || type == 2) {
        decodeLegacyOmbrixPacket(bytes, packet);
        return OmbrixDecodeResult::ok;
    }
    packet.contentMask = ombrixPacketContent(type);
    packet.counter = bytes[2];
    packet.hostTime = getTimeMicroseconds();
    // The table lengths cover every channel of the mask (checked above; some
    // types carry extra bytes after them), so the reads stay within the packet.
    std::size_t position = 3;
    // Ascending order matches the wire layout. For type 4 the channels start at bytes 3, 4, 6, 12
    // and 18, which leaves byte 20 for the checksum of the 21-byte packet.
    for (int channel = 0; channel <= 16; ++channel) {
        if (packet.contentMask & (1u << channel)) {
            decodeChannel(channel, bytes + position, packet);
            position += channelBytes[channel];
        }
    }
    return OmbrixDecodeResult::ok;
}

std::uint8_t byteSum(const std::uint8_t* bytes, std::size_t count)
{
    // Byte lanes wrap modulo 256 on their own, which is exactly the sum wanted;
    // the fixed-width inner loop lets the compiler use vector additions.
    constexpr std::size_t block = 32;
    std::uint8_t lanes[block] = {};
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j)
            lanes[j] = static_cast<std::uint8_t>(lanes[j] + bytes[i + j]);
    }
    std::uint8_t sum = 0;
    for (std::size_t j = 0; j < block; ++j)
        sum = static_cast<std::uint8_t>(sum + lanes[j]);
    // Adds what does not fill a block: the last 10 bytes of a 42-byte packet, or the whole of one
    // shorter than 32. A count of 0 returns 0.
    for (; i < count; ++i)
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return sum;
}
