#pragma once
// Builds Ombrix IMU packets from raw channel values, for tests, the log
// generator and the simulated IMU. Written from the packet layout on its own,
// so that a decoder can be checked against it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kxtools {

// Raw values of every channel, as they travel on the wire; a packet type
// writes only the channels of its content mask.
struct OmbrixRawChannels {
    std::uint8_t status = 0;               // channel 0; bits 0-1 name the channel-5 axis
    std::uint8_t extra1 = 0;               // channel 1
    std::uint16_t extra2 = 0;              // channel 2
    std::int16_t deltaVelocity[3] = {};    // channel 3, units of 3.90625e-5
    std::int16_t deltaAngle[3] = {};       // channel 4, units of 6.25e-6
    std::int16_t magAxisValue = 0;         // channel 5, units of 2.5e-4
    std::int16_t extra6[3] = {};           // channel 6, units of 1e-4
    std::int16_t extra7[4] = {};           // channel 7, units of 2^-15
    std::int16_t extra8[3] = {};           // channel 8, units of 2^-15
    std::int16_t extra9[3] = {};           // channel 9, units of 2^-15
    std::int16_t extra10[3] = {};          // channel 10, units of 2^-15
    std::uint16_t extra11 = 0;             // channel 11, units of 0.0014648
    std::int16_t extra12 = 0;              // channel 12, units of 0.05
    std::uint8_t extra13[5] = {};          // channel 13: bits 7-5 | bits 4-0, a byte, three spare bytes
    std::uint8_t extra14 = 0;              // channel 14
    std::uint32_t extra15A = 0;            // channel 15, low 24 bits, units of 2.4414e-2
    std::int16_t extra15B = 0;             // channel 15, units of 0.0020833
    std::int16_t magnetic[3] = {};         // channel 16, units of 2.5e-4
};

// Raw values of the packed types 1 and 2.
struct OmbrixPackedValues {
    std::int16_t deltaVelocity[3] = {};  // 10-bit signed, units of 0.0025
    std::int16_t deltaAngle[3] = {};     // 12-bit signed, units of 1e-4
    std::uint8_t counter = 0;
    std::uint8_t statusPairs[3] = {};    // 2-bit fields that become status bits 7-6, 5-4, 3-2
    std::uint16_t extra2 = 0;            // four nibbles, most significant first
    std::uint8_t magAxis = 0;            // type 2: 0-3
    std::int16_t magValue = 0;           // type 2: 14-bit signed, units of 2.5e-4
};

// Packet length and content mask of a type as the encoder knows them; 0 for
// types it cannot build.
std::size_t ombrixEncodedLength(std::uint8_t type);
std::uint32_t ombrixEncodedMask(std::uint8_t type);

// A type 3-9 or 20-22 packet with its checksum; bytes that follow the channels
// are 0. Empty for any other type.
std::vector<std::uint8_t> encodeOmbrixPacket(std::uint8_t type, std::uint8_t counter,
                                             const OmbrixRawChannels& channels,
                                             std::uint8_t imuIndex = 0);
// A packed type 1 or 2 packet with its checksum; empty for any other type.
std::vector<std::uint8_t> encodePackedOmbrixPacket(std::uint8_t type,
                                                   const OmbrixPackedValues& values,
                                                   std::uint8_t imuIndex = 0);

// Sets the last byte so that all bytes sum to 0 modulo 256.
void setOmbrixChecksum(std::vector<std::uint8_t>& packet);

} // namespace kxtools
