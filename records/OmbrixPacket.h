#pragma once
// The Ombrix IMU packet: fixed-length packets whose length and content mask
// are keyed by the packet type (byte 1), and the checksum routine every framed
// packet of the program uses.
#include "records/Records.h"

#include <cstddef>
#include <cstdint>

// Total packet length of a type, 0 for a type not in the table. Also sizes the
// IMU driver's reads.
std::size_t ombrixPacketLength(std::uint8_t type);
// Content mask of a type, 0 for a type not in the table and for the packed
// types 1 and 2.
std::uint32_t ombrixPacketContent(std::uint8_t type);

enum class OmbrixDecodeResult : std::uint8_t {
    ok,
    tooLong,      // more than 64 bytes offered
    tooShort,     // fewer bytes than the type's length (or no type byte)
    unknownType,  // byte 1 is not in the table
    badChecksum,  // the bytes of the packet do not sum to 0
};

// Decodes the packet at the start of bytes[0..available). Only the first
// ombrixPacketLength(type) bytes are read. On any result but ok the packet
// record is left as it was.
OmbrixDecodeResult decodeOmbrixPacket(const std::uint8_t* bytes, std::size_t available,
                                      ImuPacket& packet);

// 8-bit wrapping sum; a framed packet is valid when the sum of all its bytes,
// checksum byte included, is 0.
std::uint8_t byteSum(const std::uint8_t* bytes, std::size_t count);
