#pragma once
// The two socket wrappers behind the program's network outputs: TcpSocket for
// the TCP command server (listening socket plus one client), UdpSocket for a
// UDP output stream (one fixed destination). Both report failure by their
// result and keep a last-error text for the owner's message; nothing here
// throws or prints.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Sockets.h"

// Reference count of socket users: the first user starts the socket library,
// the last one cleans it up. Users are built and destroyed only while
// trackers are, never on two threads at once; the count is atomic anyway.
bool acquireWinsock();
void releaseWinsock();
int socketUserCount();

// The system's text for the calling thread's last socket or system error.
std::string getLastErrorText();

// Listening socket and the single client connection of the TCP command
// server. Used by the server thread only. Construction takes a socket-library
// reference and destruction gives it back; the owner closes the sockets
// (closeAll) before destroying it, the destructor closes what is left.
class TcpSocket {
public:
    TcpSocket();
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Listens on 0.0.0.0:port (port 0: the system picks one, see localPort).
    bool listen(std::uint16_t port);
    // Drops any previous client, then waits up to the select time-out (50 ms)
    // for one connection. Returns whether a client is connected afterwards.
    // A client that vanishes without closing is found within about 45 s (40 s
    // of keepalive and user time-out, plus the system's timer slack); its next
    // receive then fails as a lost connection.
    bool acceptClient();
    // The last acceptClient found a client waiting but could not take it
    // (too many open files, no memory): lastError says why. A client that
    // went before it was taken is no such failure.
    bool acceptFailed() const { return acceptFault; }
    // One receive of at most n bytes; true with 0 bytes after the 50 ms
    // receive time-out. A short read is not continued. On failure the last
    // error says why: "Connection closed by client" when the client closed,
    // the system's text when the connection was reset or given up.
    bool receive(void* buffer, std::size_t n, std::size_t& received);
    // One send of the whole range; a partial send is not continued.
    bool write(const void* data, std::size_t length);
    // Throws away everything the client sent that nobody has read.
    bool drain();
    void closeAll();

    bool connected() const { return isConnected; }
    std::string lastError() const { return lastErrorText; }
    // Port the listening socket is bound to, host byte order; 0 when none.
    std::uint16_t localPort() const;

private:
    bool fail(const std::string& message);
    bool failWithSystemText(const std::string& message);
    bool acceptFault = false;
    void closeClient();

    bool isConnected = false;
    platform::SocketHandle listening = platform::invalidSocket;
    platform::SocketHandle client = platform::invalidSocket;
    std::string lastErrorText;
    long selectTimeoutUs = 0;   // wait for a connection per acceptClient
    int acceptTimeoutUs = 0;    // 0 or less: acceptClient waits without limit
};

// Datagram socket with one fixed destination behind every UDP output stream.
// Used for sending by one thread at a time.
class UdpSocket {
public:
    // parseAddress results
    static constexpr int addressOk = 0;
    static constexpr int badHost = -1;
    static constexpr int badPort = -2;

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // "host:port". Host "localhost", "*" (broadcast, or any address when the
    // wildcard does not mean broadcast) or a dotted IPv4 address; host names
    // are refused (badHost). Port 1..65535, or "*" for 0 (badPort otherwise).
    // A missing host or port counts as "*"; the port ends at a line feed.
    static int parseAddress(const std::string& text, bool wildcardMeansBroadcast,
                            platform::SocketAddress& address);

    bool open(const std::string& addressText);
    bool send(const void* data, std::size_t length);
    std::string lastError() const { return lastErrorText; }

private:
    bool fail(const std::string& message);
    bool failWithSystemText(const std::string& message);

    platform::SocketHandle handle = platform::invalidSocket;
    platform::SocketAddress destination;
    std::string lastErrorText;
};
