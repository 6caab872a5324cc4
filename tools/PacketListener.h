#pragma once
// A listener for kxHub's UDP output streams, for the demo and end-to-end
// tests: receives datagrams on a set of UDP ports and turns each into one
// line of text (packet type, tick, host time, pose fields).
//
// The lines come from the independent packet decoder of the tests, written
// from the packet layouts field by field, so what the listener shows is what
// a client program decoding the packets would see.
#include "platform/Sockets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtools {

// One line, without line end: "Meta tick=... host=...us imu=19B ...",
// "Core ...", "Nft ...", "Pose ...", "Image ..."; a packet that does not
// decode gives "Bad packet (<reason>), <n> bytes".
std::string describePacket(const std::uint8_t* data, std::size_t size);

// One receiving thread per port (owned, joined by the destructor). Port 0
// takes a free port; ports() tells which. Sockets bind to all local
// addresses. Throws std::runtime_error when a port cannot be bound.
class PacketListener {
public:
    // Called on the receiving threads, one call at a time.
    using Handler = std::function<void(std::uint16_t port, const std::uint8_t* data, std::size_t size)>;

    PacketListener(const std::vector<std::uint16_t>& ports, Handler handler);
    ~PacketListener();
    PacketListener(const PacketListener&) = delete;
    PacketListener& operator=(const PacketListener&) = delete;

    const std::vector<std::uint16_t>& ports() const { return boundPorts; }

private:
    void receive(std::size_t slot);

    Handler handler;
    std::vector<platform::SocketHandle> sockets;
    std::vector<std::uint16_t> boundPorts;
    std::atomic<bool> stopping{false};
    std::mutex handlerMutex;  // serialises handler calls
    std::vector<std::thread> threads;
};

} // namespace kxtools
