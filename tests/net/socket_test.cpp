// Socket wrappers on real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "net/Socket.h"
#include "net/UdpServer.h"
#include "platform/Sockets.h"
#include "support/UdpReceiver.h"

namespace {

// Converts to host order first, so that the highest byte is the first part of the text on any
// machine: 0x7F000001 gives 127.0.0.1.
std::string dotted(std::uint32_t addressNetworkOrder)
{
    const std::uint32_t a = platform::networkToHost32(addressNetworkOrder);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255)
        + "." + std::to_string(a & 255);
}

// One row of the address table. The result is 0 or one of the UdpSocket error codes; on an error
// the address is null and must not be compared.
struct AddressCase {
    const char* text;
    bool broadcast;
    int result;
    const char* address;   // expected when result is 0
    int port;
};

// A plain TCP client for the server side under test.
class TcpClient {
public:
    explicit TcpClient(std::uint16_t port)
    {
        handle = platform::createSocket(platform::SocketType::Stream);
        platform::SocketAddress server;
        server.address = platform::hostToNetwork32(0x7F000001u);
        server.port = platform::hostToNetwork16(port);
        // The connection attempt is skipped if no socket could be made. It can succeed before the
        // server accepts, because the system completes connections for a listening socket, so a
        // test may connect and accept in one thread.
        connected = handle != platform::invalidSocket && platform::connectSocket(handle, server);
    }
    ~TcpClient() { close(); }
    void close()
    {
        platform::closeSocket(handle);
        // Forgetting the handle matters because the destructor closes again after an explicit
        // close, and the old handle value may by then belong to another socket.
        handle = platform::invalidSocket;
    }
    // True only if a single call took the whole text; a partial send counts as a failure.
    bool send(const std::string& text) { return platform::sendBytes(handle, text.data(), text.size()) == long(text.size()); }
    // Reads until n bytes arrived or the peer stops sending for a while.
    std::string read(std::size_t n)
    {
        // May return more than n bytes, as each pass takes whatever has arrived, up to the buffer
        // size. An empty result means that the peer closed or stayed silent.
        std::string got;
        char buffer[256];
        while (got.size() < n && platform::waitReadable(handle, 5000000) == 1) {
            const long k = platform::receiveBytes(handle, buffer, sizeof buffer);
            if (k <= 0)
                break;
            got.append(buffer, std::size_t(k));
        }
        return got;
    }
    bool connected = false;

private:
    platform::SocketHandle handle = platform::invalidSocket;
};

// Accepts until the client shows up; each try waits at most 50 ms.
bool acceptWithin(TcpSocket& server, int tries = 100)
{
    for (int i = 0; i < tries; ++i)
        if (server.acceptClient())
            return true;
    return false;
}

} // namespace

TEST(UdpSocketTest, ParseAddressTable)
{
    // A missing or starred port gives 0, but a written 0 is refused. A port that starts with a
    // digit and then goes wrong is a bad port, while one that starts with another character is
    // reported as a bad host. The broadcast flag only matters for a starred or empty host.
    const AddressCase cases[] = {
        {"localhost:9001", true, 0, "127.0.0.1", 9001},
        {"*:9002", true, 0, "255.255.255.255", 9002},
        {"*:*", false, 0, "0.0.0.0", 0},
        {"*:*", true, 0, "255.255.255.255", 0},
        {"", true, 0, "255.255.255.255", 0},
        {"::localhost:9001", true, 0, "127.0.0.1", 9001},
        {"192.168.1.20:32767", true, 0, "192.168.1.20", 32767},
        {"192.168.1.20:32768", true, 0, "192.168.1.20", 32768},
        {"192.168.1.20:65535", true, 0, "192.168.1.20", 65535},
        {"192.168.1.20", true, 0, "192.168.1.20", 0},
        {"192.168.1.20:", true, 0, "192.168.1.20", 0},
        {"localhost:9001\n", true, 0, "127.0.0.1", 9001},
        {"localhost:9001\nignored", true, 0, "127.0.0.1", 9001},
        {"192.168.1.20:65536", true, UdpSocket::badPort, nullptr, 0},
        {"192.168.1.20:0", true, UdpSocket::badPort, nullptr, 0},
        {"192.168.1.20:123456789012345678901234", true, UdpSocket::badPort, nullptr, 0},
        {"192.168.1.20:90a", true, UdpSocket::badPort, nullptr, 0},
        {"localhost:9001:1", true, UdpSocket::badPort, nullptr, 0},
        {"192.168.1.20:a90", true, UdpSocket::badHost, nullptr, 0},
        {"192.168.1.20: 90", true, UdpSocket::badHost, nullptr, 0},
        {"trackhost:9001", true, UdpSocket::badHost, nullptr, 0},
        {"Localhost:9001", true, UdpSocket::badHost, nullptr, 0},
        {"192.168.1:9001", true, UdpSocket::badHost, nullptr, 0},
        {"192.168.1.300:9001", true, UdpSocket::badHost, nullptr, 0},
        {"1nvalid:9001", true, UdpSocket::badHost, nullptr, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        platform::SocketAddress address;
        // A value that no row expects, so that a port of 0 proves the parser wrote it and did not
        // leave the field alone.
        address.port = 77;
        ASSERT_EQ(UdpSocket::parseAddress(c.text, c.broadcast, address), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(address.family, platform::addressFamilyIpv4);
        EXPECT_EQ(dotted(address.address), c.address);
        EXPECT_EQ(platform::networkToHost16(address.port), c.port);
    }
}

TEST(UdpSocketTest, OpenRefusesBadDestinationsWithItsText)
{
    // Bad hosts and bad ports are mixed because open() reports both with the same text. The server
    // class turns the same refusal into an exception.
    for (const char* text : {"trackhost:9001", "192.168.1.20:65536", "192.168.1.20:x", "10.0.0.256:9001"}) {
        SCOPED_TRACE(text);
        UdpSocket socket;
        EXPECT_FALSE(socket.open(text));
        EXPECT_EQ(socket.lastError(), "Error forming UDP server write address");
        EXPECT_THROW(UdpServer server(text), std::runtime_error);
    }
    UdpSocket portless;
    // A destination without a port is accepted when opening, and success leaves the error text
    // empty.
    EXPECT_TRUE(portless.open("127.0.0.1"));
    EXPECT_EQ(portless.lastError(), "");
}

TEST(UdpSocketTest, SendsToLoopbackReceiver)
{
    kxtest::UdpReceiver receiver;
    UdpSocket socket;
    ASSERT_TRUE(socket.open(receiver.address())) << socket.lastError();
    const std::uint8_t payload[] = {1, 2, 3, 250};
    ASSERT_TRUE(socket.send(payload, sizeof payload));
    // The first datagram is taken out before the second is sent, so the size check further down
    // cannot see the wrong one.
    auto got = receiver.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, std::vector<std::uint8_t>(payload, payload + sizeof payload));

    UdpSocket viaName;
    ASSERT_TRUE(viaName.open("localhost:" + std::to_string(receiver.port())));
    ASSERT_TRUE(viaName.send(payload, 1));
    got = receiver.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes.size(), 1u);
}

TEST(SocketLibraryTest, ReferenceCountFollowsUsers)
{
    kxtest::UdpReceiver receiver;
    // Taken after the receiver exists, so any use of the library by the receiver is already part
    // of the starting value.
    const int before = socketUserCount();
    {
        UdpServer meta(receiver.address());
        UdpServer core(receiver.address());
        TcpSocket tcp;
        EXPECT_EQ(socketUserCount(), before + 3);
        // The destructor does not run for an object whose constructor throws, so the constructor
        // itself has to give back the reference it took. Otherwise the count would stay one too
        // high.
        EXPECT_THROW(UdpServer refused("trackhost:1"), std::runtime_error);
        EXPECT_EQ(socketUserCount(), before + 3);
    }
    EXPECT_EQ(socketUserCount(), before);
    releaseWinsock();   // an extra release must not drive the count negative
    EXPECT_GE(socketUserCount(), 0);
}

TEST(TcpSocketTest, WithoutClientEveryOperationSaysSo)
{
    TcpSocket server;
    // Port 0 lets the system choose a free port, so tests do not collide; clients learn it from
    // localPort().
    ASSERT_TRUE(server.listen(0)) << server.lastError();
    // No connection pending: returns after the select time-out.
    EXPECT_FALSE(server.acceptClient());
    EXPECT_FALSE(server.connected());

    char buffer[8];
    // Starts at a wrong value to show that receive() sets the length to 0 even when it fails.
    std::size_t received = 99;
    EXPECT_FALSE(server.receive(buffer, sizeof buffer, received));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(server.lastError(), "Client not connected");
    EXPECT_FALSE(server.write("x", 1));
    EXPECT_EQ(server.lastError(), "Client not connected");
    // Having no client is not an error for drain(), in contrast to receive() and write().
    EXPECT_TRUE(server.drain());
    server.closeAll();
}

TEST(TcpSocketTest, ReceiveTimesOutThenReadsThenSeesClose)
{
    TcpSocket server;
    ASSERT_TRUE(server.listen(0)) << server.lastError();
    TcpClient client(server.localPort());
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(acceptWithin(server));
    EXPECT_TRUE(server.connected());

    // A silent client: each receive comes back empty after its time-out.
    char buffer[64];
    std::size_t received = 99;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        // A time-out is a success with 0 bytes. False is kept for a lost or missing client, and
        // callers must test the two separately.
        EXPECT_TRUE(server.receive(buffer, sizeof buffer, received));
        EXPECT_EQ(received, 0u);
    }
    // A loose upper bound for three time-outs together; it fails if a receive blocks far longer
    // than it should.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    ASSERT_TRUE(client.send("hello"));
    std::size_t total = 0;
    std::string text;
    // TCP keeps no message borders, so the five bytes may come in several pieces, and a receive
    // that times out in between adds nothing.
    for (int i = 0; i < 100 && total < 5; ++i) {
        ASSERT_TRUE(server.receive(buffer, sizeof buffer, received));
        text.append(buffer, received);
        total += received;
    }
    EXPECT_EQ(text, "hello");

    ASSERT_TRUE(server.write("reply", 5));
    EXPECT_EQ(client.read(5), "reply");

    client.close();
    bool sawClose = false;
    // The close may take a moment to arrive, so empty receives are tolerated until one returns
    // false. That same call also drops the client, which is why connected() is false afterwards.
    for (int i = 0; i < 100 && !sawClose; ++i)
        sawClose = !server.receive(buffer, sizeof buffer, received);
    ASSERT_TRUE(sawClose);
    EXPECT_EQ(server.lastError(), "Connection closed by client");
    EXPECT_FALSE(server.connected());
    server.closeAll();
}

TEST(TcpSocketTest, WritingToAVanishedClientFailsWithoutSignal)
{
    TcpSocket server;
    ASSERT_TRUE(server.listen(0));
    {
        // The inner scope destroys the client and closes its socket while the server still holds
        // the accepted connection.
        TcpClient client(server.localPort());
        ASSERT_TRUE(acceptWithin(server));
    }
    // The first write may still be accepted locally; the peer's reset makes a
    // later one fail. Without MSG_NOSIGNAL this would end the process.
    const std::string block(4096, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !server.write(block.data(), block.size());
    ASSERT_TRUE(failed);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The next check requires more text after it, the part that gives the reason.
    EXPECT_EQ(server.lastError().rfind("Error writing to socket...", 0), 0u) << server.lastError();
    EXPECT_GT(server.lastError().size(), std::strlen("Error writing to socket..."));
    server.closeAll();
}

TEST(TcpSocketTest, DrainDiscardsUnreadBytes)
{
    TcpSocket server;
    ASSERT_TRUE(server.listen(0));
    TcpClient client(server.localPort());
    ASSERT_TRUE(acceptWithin(server));
    ASSERT_TRUE(client.send(std::string(250, 'a')));
    // Give the bytes time to arrive: wait until the first one is readable.
    char first = 0;
    std::size_t received = 0;
    for (int i = 0; i < 100 && received == 0; ++i)
        ASSERT_TRUE(server.receive(&first, 1, received));
    // One byte is consumed here, leaving 249 for drain() to discard.
    ASSERT_EQ(received, 1u);
    EXPECT_TRUE(server.drain());
    char buffer[16];
    // Still succeeds with 0 bytes: draining empties the connection but does not close it.
    EXPECT_TRUE(server.receive(buffer, sizeof buffer, received));
    EXPECT_EQ(received, 0u);
    server.closeAll();
}

TEST(TcpSocketTest, AcceptReplacesThePreviousClient)
{
    TcpSocket server;
    ASSERT_TRUE(server.listen(0));
    TcpClient first(server.localPort());
    ASSERT_TRUE(acceptWithin(server));
    TcpClient second(server.localPort());
    ASSERT_TRUE(acceptWithin(server));
    // The first connection was closed by the server.
    EXPECT_EQ(first.read(1), "");
    ASSERT_TRUE(server.write("2", 1));
    EXPECT_EQ(second.read(1), "2");
    server.closeAll();
}

TEST(TcpSocketTest, BindingAnOccupiedPortFails)
{
    TcpSocket holder;
    ASSERT_TRUE(holder.listen(0));
    TcpSocket second;
    // The holder must still be listening at this point, since its port is what makes the bind
    // fail.
    EXPECT_FALSE(second.listen(holder.localPort()));
    EXPECT_EQ(second.lastError().rfind("Error binding socket...", 0), 0u) << second.lastError();
    EXPECT_GT(second.lastError().size(), std::strlen("Error binding socket..."));
    EXPECT_EQ(second.localPort(), 0);   // closed after the failed bind
    holder.closeAll();
}
