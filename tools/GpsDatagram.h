#pragma once
// The GPS input datagram a receiver sends kxHub: type 8, 72 bytes,
// little-endian, the check byte at byte 3 (not the last) making the 8-bit sum
// of all bytes 0, then the fix's fields at their fixed offsets. Shared by the
// simulator, which sends a recording's fixes, and the tests that send their
// own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "records/Records.h"

namespace kxtools {

inline constexpr std::size_t gpsDatagramBytes = 72;

// Sets byte 3 so that the 8-bit sum of all bytes is 0; nothing with fewer
// than 4 bytes.
void sealGps(std::vector<std::uint8_t>& datagram);

// The datagram of a fix, sealed.
std::vector<std::uint8_t> gpsDatagram(const GpsData& fix);

} // namespace kxtools
