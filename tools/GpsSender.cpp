/*
 * Sends GPS fixes as UDP datagrams to one destination fixed at construction. The constructor
 * parses the address and opens the socket, throwing if either fails; each send then builds a
 * sealed datagram and passes it to that socket, which the destructor closes.
 */
#include "tools/GpsSender.h"

#include "tools/GpsDatagram.h"

#include <stdexcept>

namespace kxtools {

GpsSender::GpsSender(const std::string& destination)
{
    std::string why;
    // Parsed before the socket exists: the destructor does not run when a constructor throws, so a
    // bad address leaves nothing open.
    const auto address = parseDestination(destination, why);
    if (!address)
        throw std::runtime_error(why);
    to = *address;
    handle = platform::createSocket(platform::SocketType::Datagram);
    if (handle == platform::invalidSocket)
        throw std::runtime_error("no UDP socket: " + platform::getLastErrorText());
}

GpsSender::~GpsSender()
{
    platform::closeSocket(handle);
}

bool GpsSender::send(const GpsData& fix)
{
    const auto datagram = gpsDatagram(fix);
    // A partial send counts as a failure too.
    if (platform::sendTo(handle, datagram.data(), datagram.size(), to) == static_cast<long>(datagram.size()))
        return true;
    error = platform::getLastErrorText();
    return false;
}

std::optional<platform::SocketAddress> GpsSender::parseDestination(const std::string& text, std::string& why)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        why = "no port in \"" + text + "\": HOST:PORT wanted";
        return std::nullopt;
    }
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    platform::SocketAddress address;
    if (host == "localhost") {
        address.address = platform::hostToNetwork32(0x7F000001u);
    } else if (!platform::parseDottedAddress(host, address.address)) {
        why = "\"" + host + "\" is neither localhost nor a dotted IPv4 address";
        return std::nullopt;
    }
    unsigned long value = 0;
    // Five digits are enough for 65535 and keep the value small; "70000" passes here and is
    // refused by the range check below.
    bool digits = !port.empty() && port.size() <= 5;
    for (const char c : port) {
        digits = digits && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
        why = "port \"" + port + "\" is not a number from 1 to 65535";
        return std::nullopt;
    }
    address.port = platform::hostToNetwork16(static_cast<std::uint16_t>(value));
    return address;
}

} // namespace kxtools
