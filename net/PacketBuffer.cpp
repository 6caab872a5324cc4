/*
 * Splits each number into bytes by shifting, so the wire order is little-endian whatever the
 * host's own order, and closes a packet by filling in its frame. Floating-point values pass as bit
 * patterns through the integer writers. finishPacket runs last, since its length and checksum
 * cover all bytes appended before it.
 */
#include "net/PacketBuffer.h"

#include <bit>
#include <cmath>

void PacketBuffer::appendU16(std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PacketBuffer::appendU32(std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PacketBuffer::appendU64(std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PacketBuffer::appendF32(float value)
{
    appendU32(std::bit_cast<std::uint32_t>(value));
}

void PacketBuffer::appendF32Array(const float* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        appendF32(values[i]);
}

void PacketBuffer::appendF64AsF32(double value)
{
    appendF32(static_cast<float>(value));
}

void PacketBuffer::appendF64ArrayAsF32(const double* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        appendF64AsF32(values[i]);
}

void PacketBuffer::appendF64Triple(const double* values)
{
    for (int i = 0; i < 3; ++i)
        appendU64(std::bit_cast<std::uint64_t>(values[i]));
}

void PacketBuffer::appendZeros(std::size_t count)
{
    bytes.insert(bytes.end(), count, std::uint8_t{0});
}

void PacketBuffer::appendBytes(const std::uint8_t* data, std::size_t count)
{
    if (count > 0)
        bytes.insert(bytes.end(), data, data + count);
}

void PacketBuffer::putU16At(std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void finishPacket(PacketBuffer& packet)
{
    const std::size_t length = packet.size();
    // The length goes in before the sum is taken, because bytes 1-2 are part of it. The buffer
    // must already hold the type, both length bytes and the checksum byte.
    packet.putU16At(1, static_cast<std::uint16_t>(length));
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; ++i)
        sum = static_cast<std::uint8_t>(sum + packet.data()[i]);
    // Negated modulo 256: a sum of 8 gives 248, a sum of 0 stays 0.
    packet.putU8At(length - 1, static_cast<std::uint8_t>(-sum));
}

std::uint64_t truncatedBits(double value)
{
    // 2^63: the first value beyond the signed 64-bit range, either sign.
    constexpr double limit = 9223372036854775808.0;
    // The negated comparison also catches NaN, which compares false with everything.
    if (!(std::fabs(value) < limit))
        return 0;
    // The signed step keeps negative values defined: -3.7 becomes -3, whose low byte is 253.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}
