#pragma once
// A reusable byte buffer in which one outgoing UDP packet or embedded block is
// assembled, with the little-endian field writers every packet is built from.
// The buffer keeps its capacity between packets, so that building allocates
// nothing once it has grown to its working size.
//
// Frame of every packet and block: byte 0 type, bytes 1-2 total length
// (checksum included, little-endian), the fields, and a last byte that makes
// the 8-bit sum of all bytes 0.
#include <cstddef>
#include <cstdint>
#include <vector>

class PacketBuffer {
public:
    void clear() { bytes.clear(); }
    void reserve(std::size_t capacity) { bytes.reserve(capacity); }

    void appendU8(std::uint8_t value) { bytes.push_back(value); }
    void appendU16(std::uint16_t value);
    void appendU32(std::uint32_t value);
    void appendU64(std::uint64_t value);
    void appendF32(float value);
    void appendF32Array(const float* values, std::size_t count);
    // Rounded to the nearest single-precision value.
    void appendF64AsF32(double value);
    void appendF64ArrayAsF32(const double* values, std::size_t count);
    // Three consecutive doubles, unchanged.
    void appendF64Triple(const double* values);
    void appendZeros(std::size_t count);
    void appendBytes(const std::uint8_t* data, std::size_t count);

    // Overwrites bytes already appended (offsets of blocks found later).
    void putU8At(std::size_t offset, std::uint8_t value) { bytes[offset] = value; }
    void putU16At(std::size_t offset, std::uint16_t value);

    const std::uint8_t* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    std::size_t capacity() const { return bytes.capacity(); }

private:
    std::vector<std::uint8_t> bytes;
};

// After the last field and a placeholder checksum byte: writes the length into
// bytes 1-2 and the checksum into the last byte.
void finishPacket(PacketBuffer& packet);

// Integer field taken from a 64-bit float: truncated toward zero, then cut to
// the field's width by the caller's cast. NaN and values beyond the 64-bit
// range give 0 rather than undefined behaviour.
std::uint64_t truncatedBits(double value);
