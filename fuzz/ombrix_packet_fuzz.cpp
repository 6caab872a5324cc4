// IMU packet decoder on arbitrary bytes, and once more with the checksum made
// right so that the channel decoding behind the checksum gate is reached.
#include "records/OmbrixPacket.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ImuPacket packet;
    decodeOmbrixPacket(data, size, packet);

    if (size < 2)
        return 0;
    const std::size_t length = ombrixPacketLength(data[1]);
    if (length == 0 || length > size)
        return 0;
    // An exact-size copy, so that ASan sees any read past the packet.
    std::vector<std::uint8_t> fixed(data, data + length);
    fixed.back() = static_cast<std::uint8_t>(fixed.back() - byteSum(fixed.data(), fixed.size()));
    ImuPacket decoded;
    if (decodeOmbrixPacket(fixed.data(), fixed.size(), decoded) != OmbrixDecodeResult::ok)
        __builtin_trap();  // a packet of a known type with a right checksum must decode
    return 0;
}
