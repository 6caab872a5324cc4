#pragma once
// Tells when a packet listener has handled everything a finished program
// sent it. On loopback a datagram is in the receiver's queue once sent, and
// each port's queue is handled in order; so a marker datagram sent to every
// port after the program ended is handled after all of its packets.
//
// The listener's handler passes each datagram to passed() first and skips
// the marker (a one-byte datagram no stream sends).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/Sockets.h"

namespace kxtest {

// Sends one datagram to a port of 127.0.0.1 from a socket of its own; true
// when it went out whole.
inline bool sendToLoopback(std::uint16_t port, const std::uint8_t* data, std::size_t size)
{
    const platform::SocketHandle handle = platform::createSocket(platform::SocketType::Datagram);
    if (handle == platform::invalidSocket)
        throw std::runtime_error("sendToLoopback: socket: " + platform::getLastErrorText());
    platform::SocketAddress to;
    to.address = platform::hostToNetwork32(0x7F000001u);
    to.port = platform::hostToNetwork16(port);
    const bool sent = platform::sendTo(handle, data, size, to) == static_cast<long>(size);
    platform::closeSocket(handle);
    return sent;
}

class DatagramFence {
public:
    static constexpr std::uint8_t marker = 0xFE;

    // True for the marker, which the handler then skips.
    bool passed(std::uint16_t port, const std::uint8_t* data, std::size_t size)
    {
        if (size != 1 || data[0] != marker)
            return false;
        {
            std::lock_guard lock(mutex);
            reached.insert(port);
        }
        changed.notify_all();
        return true;
    }

    // Sends the marker to each port of 127.0.0.1 and waits until the
    // handler has seen it on all of them.
    bool close(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds bound)
    {
        for (const std::uint16_t port : ports)
            sendToLoopback(port, &marker, 1);
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] {
            for (const std::uint16_t port : ports)
                if (!reached.count(port))
                    return false;
            return true;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint16_t> reached;
};

} // namespace kxtest
