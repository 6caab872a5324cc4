#pragma once
// A UDP listener on 127.0.0.1 at a port the system picks, for tests that send
// on loopback. A background thread (owned, joined in the destructor) collects
// every datagram with its arrival time, so that bursts larger than the
// socket's receive buffer are not lost while the test thread is busy sending.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "support/DatagramFence.h"

namespace kxtest {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint64_t arrivalNs = 0;   // steady clock
};

class UdpReceiver {
public:
    UdpReceiver()
    {
        handle = platform::createSocket(platform::SocketType::Datagram);
        if (handle == platform::invalidSocket)
            throw std::runtime_error("UdpReceiver: socket: " + platform::getLastErrorText());
        // Room for a whole chunked image even when the reader thread is slow
        // to be scheduled; the system caps the request at its limit.
        platform::setReceiveBufferBytes(handle, 4 * 1024 * 1024);
        platform::SocketAddress local;
        local.address = platform::hostToNetwork32(0x7F000001u);
        if (!platform::bindSocket(handle, local) || !platform::localAddress(handle, local)) {
            const std::string text = platform::getLastErrorText();
            platform::closeSocket(handle);
            throw std::runtime_error("UdpReceiver: bind: " + text);
        }
        boundPort = platform::networkToHost16(local.port);
        reader = std::thread([this] { readLoop(); });
    }

    ~UdpReceiver()
    {
        {
            std::lock_guard lock(datagramsMutex);
            stopping = true;
        }
        reader.join();
        platform::closeSocket(handle);
    }

    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Called on the reader thread with every datagram as it arrives, before
    // it is queued; set before traffic comes. Once this returns, the previous
    // observer is neither running nor called again, so its owner may go.
    void setObserver(std::function<void(const std::vector<std::uint8_t>&)> callback)
    {
        std::lock_guard lock(observerMutex);
        observer = std::move(callback);
    }

    std::uint16_t port() const { return boundPort; }
    // Destination text for a UdpServer / UdpSocket.
    std::string address() const { return "127.0.0.1:" + std::to_string(boundPort); }

    // The next datagram, or nothing when none arrives within the time-out.
    std::optional<Datagram> next(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(datagramsMutex);
        if (!arrived.wait_for(lock, timeout, [this] { return !datagrams.empty(); }))
            return std::nullopt;
        Datagram front = std::move(datagrams.front());
        datagrams.pop_front();
        return front;
    }

    // Up to count datagrams; fewer when the time-out passes first.
    std::vector<Datagram> take(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::vector<Datagram> result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (result.size() < count) {
            auto one = nextBefore(deadline);
            if (!one)
                break;
            result.push_back(std::move(*one));
        }
        return result;
    }

    // Every datagram before a marker that this sends to its own port, once
    // whatever sent to it has finished: on loopback a sent datagram is queued
    // at once, so that is all it was sent. Nothing when the marker does not
    // come within the bound.
    std::optional<std::vector<Datagram>> drain(std::chrono::milliseconds bound)
    {
        if (!sendToLoopback(boundPort, &DatagramFence::marker, 1))
            return std::nullopt;
        std::vector<Datagram> result;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto one = nextBefore(deadline);
            if (!one)
                return std::nullopt;
            if (one->bytes.size() == 1 && one->bytes[0] == DatagramFence::marker)
                return result;
            result.push_back(std::move(*one));
        }
    }

private:
    std::optional<Datagram> nextBefore(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return next(std::max(left, std::chrono::milliseconds(0)));
    }

    void readLoop()
    {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            {
                std::lock_guard lock(datagramsMutex);
                if (stopping)
                    return;
            }
            if (platform::waitReadable(handle, 20000) != 1)
                continue;
            const long received = platform::receiveFrom(handle, buffer.data(), buffer.size(), nullptr);
            if (received < 0)
                continue;
            Datagram datagram;
            datagram.arrivalNs = platform::steadyNanoseconds();
            datagram.bytes.assign(buffer.begin(), buffer.begin() + received);
            {
                std::lock_guard lock(observerMutex);
                if (observer)
                    observer(datagram.bytes);
            }
            {
                std::lock_guard lock(datagramsMutex);
                datagrams.push_back(std::move(datagram));
            }
            arrived.notify_all();
        }
    }

    platform::SocketHandle handle = platform::invalidSocket;
    std::uint16_t boundPort = 0;
    std::mutex datagramsMutex;   // guards datagrams and stopping
    std::condition_variable arrived;
    std::deque<Datagram> datagrams;
    std::mutex observerMutex;  // held while the observer runs
    std::function<void(const std::vector<std::uint8_t>&)> observer;
    bool stopping = false;
    std::thread reader;
};

} // namespace kxtest
