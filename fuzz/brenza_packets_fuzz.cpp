// The Brenza tracker's packet parsers on arbitrary packet sequences. The
// input is a flags byte (enabled at the start, tracking mode) followed by
// packets, each a 16-bit length and its bytes; a packet's type byte chooses
// the parser (any other value is mapped onto one), and every packet is an
// exact-size copy so that ASan sees any read past it. The parsers keep their
// state from packet to packet, as in the tracker's read thread.
#include "devices/BrenzaPackets.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1)
        return 0;
    std::atomic<bool> enabled{(data[0] & 1) != 0};
    std::atomic<std::int32_t> state{2};
    BrenzaPackets packets(0, enabled, state);
    ImuPacket record;
    TargetData targets;
    ImageData image;
    DiagnosticData diagnostic;
    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::size_t length = std::min<std::size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
        pos += 2;
        std::vector<std::uint8_t> packet(data + pos, data + pos + length);
        pos += length;
        if (packet.empty())
            continue;
        static constexpr std::uint8_t types[4] = {3, 4, 7, 13};
        const std::uint8_t type = packet[0] == 3 || packet[0] == 4 || packet[0] == 7 || packet[0] == 13
                                      ? packet[0]
                                      : types[packet[0] % 4];
        switch (type) {
        case 3: packets.parseImuPacket(packet, record); break;
        case 4: packets.parseTargetPacket(packet, targets); break;
        case 13: packets.parseDiagnosticPacket(packet, diagnostic); break;
        default: packets.parseImagePacket(packet, image); break;
        }
        if (packet.size() >= 33) {
            double values[4];
            std::memcpy(values, packet.data() + 1, sizeof values);
            BrenzaPackets::trackingStatus(values[0], data[0] & 2);
            BrenzaPackets::qualityScore(values[0], values[1], values[2], values[3], packet[32], data[0] & 2);
        }
    }
    return 0;
}
