/*
 * Turns raw channel values into the bytes of an IMU packet. A table gives each type its total
 * length and a mask of channels; the general encoder writes a three-byte header, then the masked
 * channels in rising order, and closes with a checksum. Types 1 and 2 pack their values into
 * shared 16-bit words and have an encoder of their own. Both encoders return an empty packet for a
 * type they do not handle.
 */
#include "tools/OmbrixEncoder.h"

namespace kxtools {
namespace {

struct TypeEntry {
    std::uint8_t type;
    std::uint8_t length;
    std::uint32_t mask;
};

// Lengths count the three header bytes and the checksum. Type 3 has mask 0x1d, channels 0, 2, 3
// and 4: 1 + 2 + 6 + 6 bytes plus 4 gives 19. Mask 0 marks the packed types.
constexpr TypeEntry typeTable[] = {
    {1, 15, 0},       {2, 17, 0},       {3, 19, 0x1d},    {4, 21, 0x3d},
    {5, 13, 0x45},    {6, 15, 0x85},    {7, 25, 0x105},   {8, 27, 0x7d},
    {9, 29, 0xbd},    {20, 32, 0x783f}, {21, 38, 0xf83f}, {22, 42, 0x1f81f},
};

const TypeEntry* findType(std::uint8_t type)
{
    for (const TypeEntry& entry : typeTable) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

void put8(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Low byte first, the order of all 16-bit fields in a packet.
void put16(std::vector<std::uint8_t>& out, unsigned value)
{
    put8(out, value);
    put8(out, value >> 8);
}

void putS16(std::vector<std::uint8_t>& out, std::int16_t value)
{
    put16(out, static_cast<std::uint16_t>(value));
}

template <int N>
void putS16s(std::vector<std::uint8_t>& out, const std::int16_t (&values)[N])
{
    for (std::int16_t v : values)
        putS16(out, v);
}

void putChannel(int bit, const OmbrixRawChannels& c, std::vector<std::uint8_t>& out)
{
    switch (bit) {
    case 0: put8(out, c.status); break;
    case 1: put8(out, c.extra1); break;
    case 2: put16(out, c.extra2); break;
    case 3: putS16s(out, c.deltaVelocity); break;
    case 4: putS16s(out, c.deltaAngle); break;
    case 5: putS16(out, c.magAxisValue); break;
    case 6: putS16s(out, c.extra6); break;
    case 7: putS16s(out, c.extra7); break;
    case 8: putS16s(out, c.extra8); break;
    case 9: putS16s(out, c.extra9); break;
    case 10: putS16s(out, c.extra10); break;
    case 11: put16(out, c.extra11); break;
    case 12: putS16(out, c.extra12); break;
    case 13:
        for (std::uint8_t b : c.extra13)
            put8(out, b);
        break;
    case 14: put8(out, c.extra14); break;
    case 15:
        // A 24-bit value in three bytes, lowest first; bits above 23 are not sent.
        put16(out, c.extra15A & 0xffff);
        put8(out, (c.extra15A >> 16) & 0xff);
        putS16(out, c.extra15B);
        break;
    case 16: putS16s(out, c.magnetic); break;
    default: break;
    }
}

} // namespace

std::size_t ombrixEncodedLength(std::uint8_t type)
{
    const TypeEntry* entry = findType(type);
    return entry ? entry->length : 0;
}

std::uint32_t ombrixEncodedMask(std::uint8_t type)
{
    const TypeEntry* entry = findType(type);
    return entry ? entry->mask : 0;
}

void setOmbrixChecksum(std::vector<std::uint8_t>& packet)
{
    if (packet.empty())
        return;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < packet.size(); ++i)
        sum += packet[i];
    // The complement of the sum of the other bytes: a sum of 0x1A5 leaves 165, so the last byte is
    // 91. The outer mask turns 256 into 0 when the sum is already a multiple of 256.
    packet.back() = static_cast<std::uint8_t>((256 - (sum & 0xff)) & 0xff);
}

std::vector<std::uint8_t> encodeOmbrixPacket(std::uint8_t type, std::uint8_t counter,
                                             const OmbrixRawChannels& channels,
                                             std::uint8_t imuIndex)
{
    const TypeEntry* entry = findType(type);
    if (entry == nullptr || entry->mask == 0)
        return {};
    std::vector<std::uint8_t> out;
    out.reserve(entry->length);
    // The sync byte has the device index in its high nibble: index 1 gives 0x15.
    put8(out, (imuIndex << 4) | 5);
    put8(out, type);
    put8(out, counter);
    for (int bit = 0; bit <= 16; ++bit) {
        if (entry->mask & (1u << bit))
            putChannel(bit, channels, out);
    }
    // Fills up to the table's length with zeros, which also makes room for the checksum. Type 22
    // has 37 channel bytes, so one zero stands before its checksum.
    out.resize(entry->length, 0);
    setOmbrixChecksum(out);
    return out;
}

std::vector<std::uint8_t> encodePackedOmbrixPacket(std::uint8_t type,
                                                   const OmbrixPackedValues& v,
                                                   std::uint8_t imuIndex)
{
    if (type != 1 && type != 2)
        return {};
    std::vector<std::uint8_t> out(type == 1 ? 15 : 17, 0);
    out[0] = static_cast<std::uint8_t>((imuIndex << 4) | 5);
    out[1] = type;
    // Six little-endian words at bytes 2-13: a 10-bit velocity or 12-bit angle
    // in the low bits, the counter, status pairs and extra2 nibbles above them.
    unsigned words[6] = {};
    // The mask keeps the two's complement low bits, so a velocity of -1 becomes 0x3ff and its sign
    // does not spill into the fields above.
    for (int i = 0; i < 3; ++i) {
        words[i] = static_cast<std::uint16_t>(v.deltaVelocity[i]) & 0x3ff;
        words[3 + i] = static_cast<std::uint16_t>(v.deltaAngle[i]) & 0xfff;
    }
    // The counter is split over two words: 0xAB puts 0xA in the top nibble of word 0 and 0xB in
    // that of word 1. Likewise an extra2 of 0x1234 puts 1, 2, 3 and 4 in words 2 to 5.
    words[0] |= (v.statusPairs[0] & 3u) << 10 | (v.counter >> 4) << 12;
    words[1] |= (v.statusPairs[1] & 3u) << 10 | (v.counter & 0xfu) << 12;
    words[2] |= (v.statusPairs[2] & 3u) << 10 | ((v.extra2 >> 12) & 0xfu) << 12;
    words[3] |= ((v.extra2 >> 8) & 0xfu) << 12;
    words[4] |= ((v.extra2 >> 4) & 0xfu) << 12;
    words[5] |= (v.extra2 & 0xfu) << 12;
    for (int i = 0; i < 6; ++i) {
        out[2 + 2 * i] = static_cast<std::uint8_t>(words[i] & 0xff);
        out[3 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    }
    if (type == 2) {
        // The value takes the low 14 bits and the axis the top two: axis 2 with value 5 gives
        // 0x8005.
        const unsigned mag = (static_cast<std::uint16_t>(v.magValue) & 0x3fffu) | (v.magAxis & 3u) << 14;
        out[14] = static_cast<std::uint8_t>(mag & 0xff);
        out[15] = static_cast<std::uint8_t>(mag >> 8);
    }
    setOmbrixChecksum(out);
    return out;
}

} // namespace kxtools
