#include "net/Socket.h"

#include <atomic>
#include <cctype>

namespace {

std::atomic<int> socketUsers{0};

constexpr unsigned receiveTimeoutMs = 50;
constexpr long selectTimeoutDefaultUs = 50000;
constexpr int listenBacklog = 5;
constexpr std::size_t drainChunk = 100;
constexpr unsigned long highestPort = 65535;

// A client that vanished without a word (its host rebooted, a cable pulled)
// must not hold the single client slot until restart. Keepalive finds a
// silent peer: probes after 20 s without traffic, four unanswered 5 s apart
// drop it. While sent data is unacknowledged the system sends no probes; the
// user time-out drops such a peer at the same 40 s. The system's timers may
// each fire up to an eighth of their span late, so the drop comes within
// about 45 s. A live client answers the probes however long it stays idle.
constexpr unsigned keepaliveIdleS = 20;
constexpr unsigned keepaliveIntervalS = 5;
constexpr unsigned keepaliveProbes = 4;
constexpr unsigned deadPeerTimeoutMs = (keepaliveIdleS + keepaliveIntervalS * keepaliveProbes) * 1000;

bool startsWithDigit(const std::string& text)
{
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front()));
}

} // namespace

bool acquireWinsock()
{
    // Started only on the 0 -> 1 step; a failed start leaves the count at 0.
    int users = socketUsers.load();
    for (;;) {
        if (users == 0) {
            if (!platform::startSocketLibrary())
                return false;
        }
        if (socketUsers.compare_exchange_weak(users, users + 1))
            return true;
    }
}

void releaseWinsock()
{
    int users = socketUsers.load();
    while (users > 0) {
        if (socketUsers.compare_exchange_weak(users, users - 1)) {
            if (users == 1)
                platform::stopSocketLibrary();
            return;
        }
    }
}

int socketUserCount()
{
    return socketUsers.load();
}

std::string getLastErrorText()
{
    return platform::getLastErrorText();
}

// ---------------------------------------------------------------- TcpSocket

TcpSocket::TcpSocket()
{
    acquireWinsock();
}

TcpSocket::~TcpSocket()
{
    closeAll();
    releaseWinsock();
}

bool TcpSocket::fail(const std::string& message)
{
    lastErrorText = message;
    return false;
}

bool TcpSocket::failWithSystemText(const std::string& message)
{
    // The system text must be taken before any other call can change it.
    lastErrorText = message + getLastErrorText();
    return false;
}

bool TcpSocket::listen(std::uint16_t port)
{
    listening = platform::createSocket(platform::SocketType::Stream);
    if (listening == platform::invalidSocket)
        return failWithSystemText("Error creating socket...");
    if (!platform::setReuseAddress(listening))
        return failWithSystemText("Failed to set SO_REUSEADDR...");
    selectTimeoutUs = selectTimeoutDefaultUs;
    acceptTimeoutUs = static_cast<int>(selectTimeoutDefaultUs);
    if (!platform::setReceiveTimeoutMs(listening, receiveTimeoutMs))
        return failWithSystemText("Failed to set SO_RCVTIMEO...");
    if (!platform::setNoDelay(listening))
        return failWithSystemText("Failed to disable Nagle buffering...");

    platform::SocketAddress address;
    address.port = platform::hostToNetwork16(port);
    if (!platform::bindSocket(listening, address)) {
        failWithSystemText("Error binding socket...");
        platform::closeSocket(listening);
        listening = platform::invalidSocket;
        return false;
    }
    if (!platform::listenSocket(listening, listenBacklog))
        return failWithSystemText("Error listening...");
    return true;
}

void TcpSocket::closeClient()
{
    platform::closeSocket(client);
    client = platform::invalidSocket;
}

bool TcpSocket::acceptClient()
{
    if (client != platform::invalidSocket)
        closeClient();
    acceptFault = false;

    bool waiting = true;
    if (acceptTimeoutUs > 0)
        waiting = platform::waitReadable(listening, selectTimeoutUs) == 1;
    if (waiting) {
        client = platform::acceptConnection(listening);
        if (client == platform::invalidSocket && platform::lastSocketErrorKind() == platform::SocketErrorKind::Other) {
            acceptFault = true;
            failWithSystemText("");
        }
    }

    // Every receive on the client must return within the time-out so that the
    // server thread notices a stop request; Linux does not carry these options
    // over from the listening socket reliably, so they are set again here.
    if (client != platform::invalidSocket
        && (!platform::setReceiveTimeoutMs(client, receiveTimeoutMs) || !platform::setNoDelay(client)
            || !platform::setKeepAlive(client, keepaliveIdleS, keepaliveIntervalS, keepaliveProbes)
            || !platform::setUserTimeoutMs(client, deadPeerTimeoutMs))) {
        acceptFault = true;
        failWithSystemText("Failed to set up the client's socket...");
        closeClient();
    }

    isConnected = client != platform::invalidSocket;
    return isConnected;
}

bool TcpSocket::receive(void* buffer, std::size_t n, std::size_t& received)
{
    received = 0;
    if (client == platform::invalidSocket) {
        isConnected = false;
        return fail("Client not connected");
    }
    const long result = platform::receiveBytes(client, buffer, n);
    if (result > 0) {
        received = static_cast<std::size_t>(result);
        return true;
    }
    if (result == 0) {
        isConnected = false;
        return fail("Connection closed by client");
    }
    switch (platform::lastSocketErrorKind()) {
    case platform::SocketErrorKind::NoData:
        return true;
    case platform::SocketErrorKind::ConnectionLost:
        // A reset, or the system giving up on a silent peer, is not a close
        // by the client: the system's own text says which it was.
        isConnected = false;
        return fail(getLastErrorText());
    case platform::SocketErrorKind::Other:
        break;
    }
    return failWithSystemText("Read failed...");
}

bool TcpSocket::write(const void* data, std::size_t length)
{
    if (client == platform::invalidSocket) {
        isConnected = false;
        return fail("Client not connected");
    }
    if (platform::sendBytes(client, data, length) < 0)
        return failWithSystemText("Error writing to socket...");
    return true;
}

bool TcpSocket::drain()
{
    if (client == platform::invalidSocket) {
        isConnected = false;
        fail("Client not connected");
        return true;
    }
    unsigned char scratch[drainChunk];
    for (;;) {
        std::size_t waiting = 0;
        if (!platform::bytesAvailable(client, waiting))
            return false;
        if (waiting == 0)
            return true;
        std::size_t received = 0;
        if (!receive(scratch, sizeof scratch, received))
            return false;
    }
}

void TcpSocket::closeAll()
{
    platform::closeSocket(listening);
    listening = platform::invalidSocket;
    closeClient();
}

std::uint16_t TcpSocket::localPort() const
{
    platform::SocketAddress address;
    if (listening == platform::invalidSocket || !platform::localAddress(listening, address))
        return 0;
    return platform::networkToHost16(address.port);
}

// ---------------------------------------------------------------- UdpSocket

UdpSocket::~UdpSocket()
{
    platform::closeSocket(handle);
}

bool UdpSocket::fail(const std::string& message)
{
    lastErrorText = message;
    return false;
}

bool UdpSocket::failWithSystemText(const std::string& message)
{
    lastErrorText = message + getLastErrorText();
    return false;
}

int UdpSocket::parseAddress(const std::string& text, bool wildcardMeansBroadcast,
                            platform::SocketAddress& address)
{
    const std::size_t hostStart = text.find_first_not_of(':');
    std::string host;
    std::string port;
    if (hostStart != std::string::npos) {
        const std::size_t colon = text.find(':', hostStart);
        host = text.substr(hostStart, colon == std::string::npos ? std::string::npos : colon - hostStart);
        if (colon != std::string::npos) {
            const std::size_t portEnd = text.find('\n', colon + 1);
            port = text.substr(colon + 1, portEnd == std::string::npos ? std::string::npos : portEnd - colon - 1);
        }
    }
    if (host.empty())
        host = "*";
    if (port.empty())
        port = "*";

    address = platform::SocketAddress{};

    if (host == "localhost") {
        address.address = platform::hostToNetwork32(0x7F000001u);
    } else if (host == "*") {
        address.address = wildcardMeansBroadcast ? platform::hostToNetwork32(0xFFFFFFFFu) : 0u;
    } else if (startsWithDigit(host)) {
        // A mistyped numeric host must not turn into the broadcast address.
        if (!platform::parseDottedAddress(host, address.address))
            return badHost;
    } else {
        return badHost;
    }

    if (port == "*")
        return addressOk;
    if (!startsWithDigit(port))
        return badHost;
    unsigned long value = 0;
    std::size_t i = 0;
    for (; i < port.size() && std::isdigit(static_cast<unsigned char>(port[i])); ++i) {
        value = value * 10 + static_cast<unsigned long>(port[i] - '0');
        if (value > highestPort)
            return badPort;
    }
    if (i != port.size() || value == 0)
        return badPort;
    address.port = platform::hostToNetwork16(static_cast<std::uint16_t>(value));
    return addressOk;
}

bool UdpSocket::open(const std::string& addressText)
{
    platform::SocketAddress bindAddress;
    if (parseAddress("*:*", false, bindAddress) < 0)
        return fail("Error forming UDP server address");
    if (parseAddress(addressText, true, destination) < 0)
        return fail("Error forming UDP server write address");

    handle = platform::createSocket(platform::SocketType::Datagram);
    if (handle == platform::invalidSocket)
        return failWithSystemText("Error creating socket...");
    if (!platform::setBroadcast(handle))
        return failWithSystemText("Failed to set SO_BROADCAST...");
    if (!platform::setReuseAddress(handle))
        return failWithSystemText("Failed to set SO_REUSEADDR...");
    if (!platform::bindSocket(handle, bindAddress))
        return failWithSystemText("Failed to bind socket...");
    return true;
}

bool UdpSocket::send(const void* data, std::size_t length)
{
    if (platform::sendTo(handle, data, length, destination) < 0)
        return failWithSystemText("Error sending packet...");
    return true;
}
