// GPS input datagram parser on arbitrary datagrams, and once more on a
// 72-byte datagram with type, length field and checksum made right.
#include "net/UdpInputClient.h"
#include "records/OmbrixPacket.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exact-size copy: the parser gets no bytes beyond the datagram.
    std::vector<std::uint8_t> datagram(data, data + size);
    GpsData fix;
    UdpInputClient::parseGps(datagram.data(), datagram.size(), fix);

    std::vector<std::uint8_t> valid(UdpInputClient::gpsDatagramSize, 0);
    std::copy_n(data, std::min(size, valid.size()), valid.begin());
    valid[0] = UdpInputClient::gpsDatagramType;
    valid[1] = static_cast<std::uint8_t>(UdpInputClient::gpsDatagramSize);
    valid[2] = 0;
    valid[70] = 0;
    valid[70] = static_cast<std::uint8_t>(-byteSum(valid.data(), valid.size()));
    if (!UdpInputClient::parseGps(valid.data(), valid.size(), fix))
        __builtin_trap();
    return 0;
}
