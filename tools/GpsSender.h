#pragma once
// Sends GPS fixes to a GPS input such as kxHub's "Communication.inputPort",
// one UDP datagram per fix (GpsDatagram.h). One thread at a time sends: the
// simulated IMU's, right after the sample each fix follows. Owns its socket.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Sockets.h"
#include "records/Records.h"

namespace kxtools {

class GpsSender {
public:
    // destination "HOST:PORT": HOST localhost or a dotted IPv4 address, PORT
    // 1 to 65535. Throws std::runtime_error saying what is wrong with it, or
    // why there is no socket.
    explicit GpsSender(const std::string& destination);
    ~GpsSender();
    GpsSender(const GpsSender&) = delete;
    GpsSender& operator=(const GpsSender&) = delete;

    std::uint16_t port() const { return platform::networkToHost16(to.port); }
    // False when the system did not take the datagram; lastError says why.
    bool send(const GpsData& fix);
    const std::string& lastError() const { return error; }

    // The address of "HOST:PORT"; nothing, with the reason in why, when it
    // is not one.
    static std::optional<platform::SocketAddress> parseDestination(const std::string& text, std::string& why);

private:
    platform::SocketAddress to;
    platform::SocketHandle handle = platform::invalidSocket;
    std::string error;
};

} // namespace kxtools
