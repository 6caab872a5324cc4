/*
 * Turns a GPS fix into a fixed-size datagram: the fields are copied to their offsets in a zeroed
 * buffer, then the check byte is computed over the whole of it.
 */
#include "tools/GpsDatagram.h"

#include <cstring>

namespace kxtools {

namespace {

// Low byte first, whatever the host's byte order.
template <typename T>
void put(std::vector<std::uint8_t>& d, std::size_t offset, const T& value)
{
    static_assert(sizeof(T) <= 8);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        d[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

} // namespace

void sealGps(std::vector<std::uint8_t>& d)
{
    if (d.size() < 4)
        return;
    // Cleared first so that an earlier check byte does not count, which lets a changed datagram be
    // sealed again.
    d[3] = 0;
    unsigned sum = 0;
    for (std::uint8_t b : d)
        sum += b;
    // A sum ending in 0x34 gives 0xCC; one ending in 0x00 gives 0x100, which the cast turns into
    // 0.
    d[3] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::vector<std::uint8_t> gpsDatagram(const GpsData& fix)
{
    std::vector<std::uint8_t> d(gpsDatagramBytes, 0);
    d[0] = 8;
    put(d, 1, static_cast<std::uint16_t>(gpsDatagramBytes));
    put(d, 4, fix.leadWord);
    put(d, 8, fix.latitude);
    put(d, 16, fix.longitude);
    put(d, 24, fix.extraSingle1);
    put(d, 28, fix.extraHalf);
    d[30] = static_cast<std::uint8_t>(fix.fixType);
    put(d, 31, fix.extraSingle2);
    put(d, 35, fix.accuracy);
    put(d, 39, fix.extraWord);
    put(d, 43, fix.extraDouble1);
    put(d, 51, fix.extraDouble2);
    for (std::size_t i = 0; i < 3; ++i)
        put(d, 59 + 4 * i, fix.extraTriple[i]);
    d[71] = fix.valid ? 1 : 0;
    // Must stay last: a byte changed after sealing breaks the zero sum.
    sealGps(d);
    return d;
}

} // namespace kxtools
