// kxlisten: prints one line per UDP packet that kxHub sends, until Ctrl+C.
//
//   kxlisten [port ...]          default: 9001 9002 9007 9003 (Meta, Core, Nft, Img)
//   kxlisten --count N [port ...] ends after N packets
#include "platform/Clock.h"
#include "platform/Signals.h"
#include "tools/PacketListener.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Only raises the flag that main's wait loop polls. The printing and the shutdown stay in main,
// because very little may be done inside a signal handler.
void onStopSignal(int)
{
    stopRequested.exchange(true);
}

} // namespace

int main(int argc, char* argv[])
{
    std::vector<std::uint16_t> ports;
    unsigned long limit = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --count with nothing after it falls through to the port parser, fails there and ends
        // in the usage text. A count of 0 means no limit.
        if (arg == "--count" && i + 1 < argc) {
            limit = std::strtoul(argv[++i], nullptr, 10);
            continue;
        }
        char* end = nullptr;
        const unsigned long port = std::strtoul(argv[i], &end, 10);
        // Refuses text without digits, trailing characters as in "9001x", and numbers that the
        // 16-bit cast below would cut off.
        if (end == argv[i] || *end != '\0' || port > 65535) {
            std::fprintf(stderr, "usage: kxlisten [--count N] [port ...]\n");
            return 2;
        }
        ports.push_back(static_cast<std::uint16_t>(port));
    }
    if (ports.empty())
        ports = {9001, 9002, 9007, 9003};

    platform::installStopSignalHandler(onStopSignal);
    std::atomic<unsigned long> received{0};
    try {
        kxtools::PacketListener listener(ports, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
            // Packets can still arrive between the stop request and the wait loop's next look at
            // the flag, up to 50 ms later. They are neither printed nor counted.
            if (limit != 0 && received.load() >= limit)
                return;
            std::printf("%u %s\n", port, kxtools::describePacket(data, size).c_str());
            // Flushed per packet so that lines show at once when the output goes to a pipe.
            std::fflush(stdout);
            if (++received == limit)
                stopRequested.exchange(true);
        });
        std::fprintf(stderr, "kxlisten: listening on UDP");
        for (const auto p : listener.ports())
            std::fprintf(stderr, " %u", p);
        std::fprintf(stderr, " (Ctrl+C ends)\n");
        while (!stopRequested.load())
            platform::sleepMs(50);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kxlisten: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "kxlisten: %lu packets\n", received.load());
    return 0;
}
