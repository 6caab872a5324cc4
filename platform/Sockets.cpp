/*
 * Wraps the POSIX socket calls for IPv4 and Unix-domain sockets behind handles, bool results and
 * byte counts. SocketAddress holds port and address in network byte order, and the two converters
 * copy them without swapping. Failed system calls leave their reason in errno, which
 * lastSocketErrorKind() sorts into a few kinds, so it has to be asked before another call changes
 * errno. Sockets created or accepted here are closed on exec.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

sockaddr_in toSockaddr(const SocketAddress& address)
{
    sockaddr_in native{};
    native.sin_family = AF_INET;
    // Copied as it is: the caller has already put the port in network order, for example with
    // hostToNetwork16, and a second swap would turn port 80 into 20480.
    native.sin_port = address.port;
    native.sin_addr.s_addr = address.address;
    return native;
}

SocketAddress fromSockaddr(const sockaddr_in& native)
{
    SocketAddress address;
    address.port = native.sin_port;
    address.address = native.sin_addr.s_addr;
    return address;
}

bool setIntOption(SocketHandle socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

} // namespace

std::uint16_t hostToNetwork16(std::uint16_t value) { return htons(value); }
std::uint16_t networkToHost16(std::uint16_t value) { return ntohs(value); }
std::uint32_t hostToNetwork32(std::uint32_t value) { return htonl(value); }
std::uint32_t networkToHost32(std::uint32_t value) { return ntohl(value); }

bool parseDottedAddress(const std::string& text, std::uint32_t& addressNetworkOrder)
{
    in_addr parsed{};
    // inet_pton returns 1 only for a complete dotted IPv4 address; host names and short forms
    // fail, and the output then keeps its old value.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    addressNetworkOrder = parsed.s_addr;
    return true;
}

bool startSocketLibrary() { return true; }
void stopSocketLibrary() {}

SocketHandle createSocket(SocketType type)
{
    const int native = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    // The close-on-exec flag is set in the same call, leaving no moment in which another thread's
    // fork and exec could inherit the descriptor.
    const int handle = ::socket(AF_INET, native | SOCK_CLOEXEC, 0);
    return handle < 0 ? invalidSocket : handle;
}

void closeSocket(SocketHandle socket)
{
    if (socket != invalidSocket)
        ::close(socket);
}

bool setReuseAddress(SocketHandle socket) { return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }
bool setBroadcast(SocketHandle socket) { return setIntOption(socket, SOL_SOCKET, SO_BROADCAST, 1); }
bool setNoDelay(SocketHandle socket) { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }
bool setReceiveBufferBytes(SocketHandle socket, int bytes) { return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes); }

bool setKeepAlive(SocketHandle socket, unsigned idleSeconds, unsigned intervalSeconds, unsigned count)
{
    // The chain stops at the first option that fails, and those set before it stay set. With idle
    // 10, interval 5 and count 3, a silent peer is given up after about 10 + 3 * 5 = 25 seconds.
    return setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1)
        && setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idleSeconds))
        && setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intervalSeconds))
        && setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(count));
}

bool setUserTimeoutMs(SocketHandle socket, unsigned milliseconds)
{
    return setIntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(milliseconds));
}

bool setReceiveTimeoutMs(SocketHandle socket, unsigned milliseconds)
{
    timeval timeout{};
    // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A value of 0
    // turns the time-out off, so a receive may wait without limit.
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool bindSocket(SocketHandle socket, const SocketAddress& address)
{
    const sockaddr_in native = toSockaddr(address);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
}

bool listenSocket(SocketHandle socket, int backlog)
{
    return ::listen(socket, backlog) == 0;
}

bool connectSocket(SocketHandle socket, const SocketAddress& address)
{
    const sockaddr_in native = toSockaddr(address);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
}

// After a bind to port 0 this tells which port the system picked, in network order like every
// SocketAddress.
bool localAddress(SocketHandle socket, SocketAddress& address)
{
    sockaddr_in native{};
    socklen_t length = sizeof native;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return false;
    address = fromSockaddr(native);
    return true;
}

// Returns 1 when readable, 0 on time-out and -1 on error. A negative time-out waits without limit,
// 0 only looks, and 2500 µs is rounded up to 3 ms.
int waitReadable(SocketHandle socket, long timeoutUs)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLIN;
    // poll counts in milliseconds; round up so a short wait is not a busy one.
    const int timeoutMs = timeoutUs < 0 ? -1 : static_cast<int>((timeoutUs + 999) / 1000);
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        // A hang-up or socket error also makes poll return above 0, so 1 does not promise data;
        // the receive that follows reports what happened.
        return ready > 0 ? 1 : 0;
    }
}

SocketHandle acceptConnection(SocketHandle listening)
{
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    return client < 0 ? invalidSocket : client;
}

SocketErrorKind lastSocketErrorKind()
{
    switch (errno) {
    case 0:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, because a repeated case label is an error.
    case EWOULDBLOCK:
#endif
    case EINTR:
        return SocketErrorKind::NoData;
    // A receive time-out is EAGAIN here; ETIMEDOUT is a connection given up
    // by keepalive or the user time-out.
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
        return SocketErrorKind::ConnectionLost;
    default:
        return SocketErrorKind::Other;
    }
}

long receiveBytes(SocketHandle socket, void* buffer, std::size_t length)
{
    // May return fewer bytes than asked for; on a stream, 0 for a nonzero length means that the
    // peer has closed its side.
    return static_cast<long>(::recv(socket, buffer, length, 0));
}

long sendBytes(SocketHandle socket, const void* data, std::size_t length)
{
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which counts as
    // ConnectionLost, instead of a SIGPIPE that would by default end the process.
    return static_cast<long>(::send(socket, data, length, MSG_NOSIGNAL));
}

long sendTo(SocketHandle socket, const void* data, std::size_t length, const SocketAddress& destination)
{
    const sockaddr_in native = toSockaddr(destination);
    return static_cast<long>(::sendto(socket, data, length, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&native), sizeof native));
}

long receiveFrom(SocketHandle socket, void* buffer, std::size_t length, SocketAddress* source)
{
    sockaddr_in native{};
    socklen_t nativeLength = sizeof native;
    const long received = static_cast<long>(
        ::recvfrom(socket, buffer, length, 0, reinterpret_cast<sockaddr*>(&native), &nativeLength));
    // The source is filled in only when the receive succeeded, and a caller that does not need it
    // passes null.
    if (received >= 0 && source != nullptr)
        *source = fromSockaddr(native);
    return received;
}

bool bytesAvailable(SocketHandle socket, std::size_t& count)
{
    int waiting = 0;
    if (::ioctl(socket, FIONREAD, &waiting) != 0)
        return false;
    count = waiting < 0 ? 0 : static_cast<std::size_t>(waiting);
    return true;
}

void shutdownSocket(SocketHandle socket)
{
    // The descriptor stays open, but a thread blocked in a receive on it wakes up.
    // SocketVideoBackend relies on this to end its receiver before closing the socket.
    if (socket != invalidSocket)
        ::shutdown(socket, SHUT_RDWR);
}

namespace {

bool toLocalAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one exactly as long as sun_path is refused
    // too. errno is set by hand so that callers find a reason as after a failed system call.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

SocketHandle createLocalStreamSocket()
{
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return handle < 0 ? invalidSocket : handle;
}

bool bindLocalSocket(SocketHandle socket, const std::string& path)
{
    sockaddr_un address;
    if (!toLocalAddress(path, address))
        return false;
    // bind creates the name in the file system and fails with EADDRINUSE when it already exists.
    // Closing the socket leaves the name behind; removeLocalSocketName takes it away.
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool connectLocalSocket(SocketHandle socket, const std::string& path)
{
    sockaddr_un address;
    if (!toLocalAddress(path, address))
        return false;
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void removeLocalSocketName(const std::string& path)
{
    ::unlink(path.c_str());
}

} // namespace platform
