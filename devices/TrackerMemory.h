#pragma once
// The two formats kept in a Kavelo tracker's memory areas (little-endian):
// - the NVRAM file (area 0): magic 0xABCD, a 16-bit length, the data; the
//   area holds one file, "SensorCal.xml";
// - the firmware image (area 1, written unchanged): signature 0x5943, two
//   header bytes, sections of a 32-bit word count c and, when c is not 0, a
//   32-bit load address and c words; a count of 0 ends them and is followed
//   by a 32-bit entry address and a 32-bit checksum, the wrapping sum of all
//   section words.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::uint16_t nvramFileMagic = 0xABCD;
inline constexpr std::size_t nvramHeaderSize = 4;
inline constexpr std::uint32_t nvramMaxFileSize = 0xFFFF;
inline constexpr std::uint16_t firmwareImageSignature = 0x5943;

// The NVRAM form of a file: header and data. size must not exceed
// nvramMaxFileSize (the length field would wrap).
std::vector<std::uint8_t> buildNvramFile(std::span<const std::uint8_t> data);

// The data length of an NVRAM header (at least nvramHeaderSize bytes); false
// when the magic says no file is stored.
bool parseNvramHeader(const std::uint8_t* header, std::uint32_t& length);

// The validity test of a firmware image, reading nothing outside image. On
// rejection reason is one of "File format error - failed to parse file
// header", "Invalid firmware image signature: 0x" + the signature in
// lower-case hexadecimal, "Invalid firmware image checksum"; empty when the
// image is valid.
bool checkFirmwareImageBytes(std::span<const std::uint8_t> image, std::string& reason);
