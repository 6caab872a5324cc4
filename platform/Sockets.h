#pragma once
// Thin layer over the BSD socket calls, so that the socket classes in net/
// stay portable. IPv4 only. Every call that fails leaves the system error of
// the calling thread for getLastErrorText(), which must be read at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SystemError.h"

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle invalidSocket = -1;

inline constexpr std::uint16_t addressFamilyIpv4 = 2;

// An IPv4 socket address; port and address are kept in network byte order.
struct SocketAddress {
    std::uint16_t family = addressFamilyIpv4;
    std::uint16_t port = 0;
    std::uint32_t address = 0;
};

std::uint16_t hostToNetwork16(std::uint16_t value);
std::uint16_t networkToHost16(std::uint16_t value);
std::uint32_t hostToNetwork32(std::uint32_t value);
std::uint32_t networkToHost32(std::uint32_t value);

// Strict dotted-decimal "a.b.c.d"; false for anything else.
bool parseDottedAddress(const std::string& text, std::uint32_t& addressNetworkOrder);

// Nothing to start on Linux; kept so the reference count has something to do.
bool startSocketLibrary();
void stopSocketLibrary();

enum class SocketType { Stream, Datagram };

SocketHandle createSocket(SocketType type);
void closeSocket(SocketHandle socket);

bool setReuseAddress(SocketHandle socket);
bool setBroadcast(SocketHandle socket);
bool setReceiveTimeoutMs(SocketHandle socket, unsigned milliseconds);
bool setNoDelay(SocketHandle socket);
// Keepalive probes on a connection: the first after idleSeconds without
// traffic, then one every intervalSeconds; count unanswered ones drop it.
bool setKeepAlive(SocketHandle socket, unsigned idleSeconds, unsigned intervalSeconds, unsigned count);
// Drops a connection whose sent data stays unacknowledged this long; with
// keepalive on, also the bound for its probes to go unanswered.
bool setUserTimeoutMs(SocketHandle socket, unsigned milliseconds);
// Asks for a larger receive buffer; the system may grant less.
bool setReceiveBufferBytes(SocketHandle socket, int bytes);

bool bindSocket(SocketHandle socket, const SocketAddress& address);
bool listenSocket(SocketHandle socket, int backlog);
bool connectSocket(SocketHandle socket, const SocketAddress& address);
bool localAddress(SocketHandle socket, SocketAddress& address);

// 1 readable, 0 time-out, -1 error. A negative time-out waits without limit.
int waitReadable(SocketHandle socket, long timeoutUs);

// invalidSocket on failure.
SocketHandle acceptConnection(SocketHandle listening);

// How a failed receive or send is to be read by the caller.
enum class SocketErrorKind {
    NoData,          // time-out, would block, or no error code at all
    ConnectionLost,  // aborted, reset, not connected, broken pipe, timed out
    Other,
};
SocketErrorKind lastSocketErrorKind();

// Results as recv/send: bytes, 0 for an orderly close (receive), -1 error.
// Sends never raise SIGPIPE.
long receiveBytes(SocketHandle socket, void* buffer, std::size_t length);
long sendBytes(SocketHandle socket, const void* data, std::size_t length);
long sendTo(SocketHandle socket, const void* data, std::size_t length, const SocketAddress& destination);
long receiveFrom(SocketHandle socket, void* buffer, std::size_t length, SocketAddress* source);

// Bytes waiting to be read; false when the query fails.
bool bytesAvailable(SocketHandle socket, std::size_t& count);

// Ends both directions of a connection; a receive blocked on it returns 0.
void shutdownSocket(SocketHandle socket);

// Local (Unix-domain) stream sockets, named by a file system path of at most
// 107 bytes. Binding fails when the path exists; removeLocalSocketName
// removes a bound name (the file stays after the socket closes).
SocketHandle createLocalStreamSocket();
bool bindLocalSocket(SocketHandle socket, const std::string& path);
bool connectLocalSocket(SocketHandle socket, const std::string& path);
void removeLocalSocketName(const std::string& path);

} // namespace platform
