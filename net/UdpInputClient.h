#pragma once
// GPS fixes arriving as UDP datagrams on a tracker's input port.
//
// Every tracker builds one client on its "Communication.inputPort", and by
// default they all share one port. On Linux a unicast datagram reaches only
// one of several sockets bound to a port, so the clients of one port share a
// single receiver (socket, event loop and receive thread) that hands every
// fix to each client that is started. The receiver's socket is bound from the
// first client's construction to the last one's destruction, so datagrams
// that arrive while no client runs wait in the system's buffer.
//
// start and stop are called by the owning tracker's threads, never from the
// GPS callback; once stop returns, the client's callback is not running and
// is not called again until the next start.
#include "records/Records.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Platform pose input: no datagram type is decoded into it yet.
struct PlatformPoseData {};

class UdpInputClient {
public:
    using GpsCallback = std::function<void(const GpsData&)>;
    using PlatformPoseCallback = std::function<void(const PlatformPoseData&)>;

    static constexpr std::uint8_t gpsDatagramType = 8;
    static constexpr std::size_t gpsDatagramSize = 72;
    static constexpr std::size_t receiveBufferSize = 1024;

    // Binds (or joins the receiver already bound to) 0.0.0.0:port, without
    // address reuse, so another program cannot bind the port beside it; port
    // 0 takes a port of the system's choice for this client alone. Throws
    // std::runtime_error with the system text when the socket cannot be set
    // up ("bind: Address already in use"). Not started.
    UdpInputClient(std::uint16_t port, GpsCallback gpsCallback, PlatformPoseCallback platformPoseCallback);
    ~UdpInputClient();
    UdpInputClient(const UdpInputClient&) = delete;
    UdpInputClient& operator=(const UdpInputClient&) = delete;

    // True when running afterwards; false when the receive thread cannot be started.
    bool start();
    void stop();
    bool isRunning() const { return running.load(); }
    std::uint16_t localPort() const;

    // A GPS datagram is exactly 72 bytes: type 8, length field 72, byte sum 0.
    static bool parseGps(const std::uint8_t* bytes, std::size_t size, GpsData& fix);

    class Receiver;

private:
    friend class Receiver;
    void deliverGps(const GpsData& fix);

    GpsCallback gpsCallback;
    PlatformPoseCallback platformPoseCallback;
    std::shared_ptr<Receiver> receiver;
    std::mutex startStopMutex;  // serialises start and stop of this client
    std::atomic<bool> running{false};
};
