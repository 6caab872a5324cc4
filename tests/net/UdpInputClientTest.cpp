// GPS input over real loopback datagrams.
#include "net/UdpInputClient.h"
#include "net/Socket.h"
#include "support/GpsDatagram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kxtest::GpsCollector;
using kxtest::gpsDatagram;
using kxtest::sampleFix;
using Bytes = std::vector<std::uint8_t>;

// Sends from its own UDP socket to the loopback port under test. A failed open does not throw. It
// is kept in opened, so the first ASSERT_TRUE on send() reports it inside the test body.
class Sender {
public:
    explicit Sender(std::uint16_t port)
    {
        // Must come before open(), since on Windows no socket can be opened until Winsock has been
        // started.
        acquireWinsock();
        opened = socket.open("127.0.0.1:" + std::to_string(port));
    }
    // The check of opened short-circuits, so an unopened socket is never written to. An empty
    // vector is passed on with size 0, which the empty datagram case relies on.
    bool send(const Bytes& bytes) { return opened && socket.send(bytes.data(), bytes.size()); }

private:
    UdpSocket socket;
    bool opened = false;
};

// The callback holds the collector by reference, so the collector has to outlive the client. The
// tests declare collectors first, because locals are destroyed in reverse order.
std::unique_ptr<UdpInputClient> makeClient(std::uint16_t port, GpsCollector& collector)
{
    return std::make_unique<UdpInputClient>(
        port, [&collector](const GpsData& fix) { collector(fix); }, nullptr);
}

// A port no socket of this process holds right now.
std::uint16_t freePort()
{
    // Port 0 lets the system pick an unused port. The number is copied out before the probe is
    // destroyed, so the caller gets a port that the probe no longer occupies.
    UdpInputClient probe(0, nullptr, nullptr);
    return probe.localPort();
}

TEST(UdpInputClientTest, ValidDatagramGivesEveryField)
{
    GpsCollector collector;
    auto client = makeClient(0, collector);
    ASSERT_TRUE(client->start());
    Sender sender(client->localPort());
    // Four different bytes, so a lead word read in the wrong byte order cannot compare equal.
    GpsData sent = sampleFix(0x01020304);
    // Above 127, so a fix type widened as a signed byte would come out negative and fail the
    // comparison with 0xFEu.
    sent.fixType = 0xFE;
    ASSERT_TRUE(sender.send(gpsDatagram(sent)));
    ASSERT_TRUE(collector.waitFor(1));
    const GpsData got = collector.received().at(0);
    EXPECT_EQ(got.leadWord, sent.leadWord);
    EXPECT_EQ(got.latitude, sent.latitude);
    EXPECT_EQ(got.longitude, sent.longitude);
    EXPECT_EQ(got.extraSingle1, sent.extraSingle1);
    EXPECT_EQ(got.extraHalf, sent.extraHalf);
    EXPECT_EQ(got.fixType, 0xFEu);
    EXPECT_EQ(got.extraSingle2, sent.extraSingle2);
    EXPECT_EQ(got.accuracy, sent.accuracy);
    EXPECT_EQ(got.extraWord, sent.extraWord);
    EXPECT_EQ(got.extraDouble1, sent.extraDouble1);
    EXPECT_EQ(got.extraDouble2, sent.extraDouble2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got.extraTriple[i], sent.extraTriple[i]);
    EXPECT_TRUE(got.valid);
}

// One datagram to send ahead of a good fix. spoil receives a well-formed datagram by value and
// returns the bytes to send; a null spoil marks the one case that must be delivered rather than
// dropped.
struct DropCase {
    const char* name;
    std::function<Bytes(Bytes)> spoil;
};

TEST(UdpInputClientTest, BadDatagramsAreDroppedAndReceptionGoesOn)
{
    // Byte 0 holds the type and byte 1 the length. Cases that edit a datagram call sealGps again
    // afterwards, so that the named defect is the reason for the drop; the checksum case leaves
    // that out on purpose.
    const DropCase cases[] = {
        {"checksum", [](Bytes d) { d[20] ^= 0x10; return d; }},
        {"length field 71 on 72 bytes", [](Bytes d) { d[1] = 71; kxtest::sealGps(d); return d; }},
        {"71 bytes, length field 72", [](Bytes d) { d.pop_back(); kxtest::sealGps(d); return d; }},
        {"type 9", [](Bytes d) { d[0] = 9; kxtest::sealGps(d); return d; }},
        {"short datagram, matching length field",
         [](Bytes d) { d.resize(40); d[1] = 40; kxtest::sealGps(d); return d; }},
        {"73 bytes", [](Bytes d) { d.push_back(0); d[1] = 73; kxtest::sealGps(d); return d; }},
        {"empty datagram", [](Bytes) { return Bytes{}; }},
        {"valid flag 0 is still a fix", nullptr},
    };
    GpsCollector collector;
    auto client = makeClient(0, collector);
    ASSERT_TRUE(client->start());
    Sender sender(client->localPort());
    std::size_t expected = 0;
    // Good fixes carry lead and the datagram before them 1000 + lead, for example 1 and 1001, so a
    // bad one that slipped through is recognisable.
    std::uint32_t lead = 1;
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.spoil) {
            ASSERT_TRUE(sender.send(c.spoil(gpsDatagram(sampleFix(1000 + lead)))));
        } else {
            GpsData fix = sampleFix(1000 + lead);
            fix.valid = false;
            ASSERT_TRUE(sender.send(gpsDatagram(fix)));
            // This fix counts too, so the last case adds two: expected goes from 7 to 9.
            ++expected;
        }
        // The next good fix arrives, and nothing of the bad one before it.
        ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(lead))));
        ++expected;
        ASSERT_TRUE(collector.waitFor(expected));
        const auto fixes = collector.received();
        // The collector is never cleared, so the total covers all earlier cases as well. A late
        // delivery from one of them would show up here.
        ASSERT_EQ(fixes.size(), expected);
        EXPECT_EQ(fixes.back().leadWord, lead);
        // With nine fixes collected, index 7 is the one sent with valid false and index 8 the good
        // one after it.
        if (!c.spoil) {
            EXPECT_FALSE(fixes[expected - 2].valid);
        }
        ++lead;
    }
}

TEST(UdpInputClientTest, StartAndStopAreIdempotentAndStoppedClientsHearNothing)
{
    // Both clients need the same known port, so it is chosen beforehand instead of passing 0 to
    // each.
    const std::uint16_t port = freePort();
    GpsCollector collector, witness;
    auto client = makeClient(port, collector);
    auto witnessClient = makeClient(port, witness);
    client->stop();
    ASSERT_TRUE(client->start());
    // A second start must succeed without registering the client twice. A double delivery of fix 1
    // would break the count of 1 checked after the stop.
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(witnessClient->start());
    Sender sender(port);
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(1))));
    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_TRUE(witness.waitFor(1));

    // A fix is handed to every started client of the port in one pass: once
    // the started witness has fix 2, a stopped client that still heard would
    // have it too.
    client->stop();
    client->stop();
    EXPECT_FALSE(client->isRunning());
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(2))));
    ASSERT_TRUE(witness.waitFor(2));
    EXPECT_EQ(collector.received().size(), 1u);

    // With every client stopped the socket stays bound: the fix that came
    // meanwhile is read once a client starts again, in order with the next.
    witnessClient->stop();
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(3))));
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(4))));
    ASSERT_TRUE(collector.waitFor(3));
    std::vector<std::uint32_t> leads;
    for (const auto& fix : collector.received())
        leads.push_back(fix.leadWord);
    // Fix 2 is missing because the witness was running and its pass consumed the datagram while
    // this client was stopped. Fix 3 waited in the socket because nobody was reading.
    EXPECT_EQ(leads, (std::vector<std::uint32_t>{1, 3, 4}));
    EXPECT_EQ(witness.received().size(), 2u);
}

TEST(UdpInputClientTest, ClientsOnOnePortEachGetEveryFixWhileStarted)
{
    const std::uint16_t port = freePort();
    GpsCollector idle, first, second;
    auto idleClient = makeClient(port, idle);   // built by a tracker that is not streaming
    auto firstClient = makeClient(port, first);
    auto secondClient = makeClient(port, second);
    // The client built last starts first, so reception cannot depend on the order of construction.
    ASSERT_TRUE(secondClient->start());
    Sender sender(port);
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(1))));
    ASSERT_TRUE(second.waitFor(1));

    ASSERT_TRUE(firstClient->start());
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(2))));
    ASSERT_TRUE(first.waitFor(1));
    // Both clients must have fix 2 before one is destroyed, otherwise the reset could race with
    // its delivery.
    ASSERT_TRUE(second.waitFor(2));

    // Destroyed while running, without stop(). The remaining client must keep receiving on the
    // shared port.
    secondClient.reset();
    ASSERT_TRUE(sender.send(gpsDatagram(sampleFix(3))));
    ASSERT_TRUE(first.waitFor(2));
    // Fix 1 came before this client started, so its list begins with 2.
    EXPECT_EQ(first.received()[0].leadWord, 2u);
    EXPECT_EQ(first.received()[1].leadWord, 3u);
    EXPECT_TRUE(idle.received().empty());
}

// The input port is not shared with another program, whether that program
// asks for address reuse or not, and whichever binds first.
TEST(UdpInputClientTest, ThePortIsNotSharedWithAnotherProgram)
{
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "the other socket asks for address reuse" : "the other socket does not");
        const std::uint16_t port = freePort();
        platform::SocketAddress address;
        address.port = platform::hostToNetwork16(port);
        const auto otherSocket = [reuse] {
            const platform::SocketHandle socket = platform::createSocket(platform::SocketType::Datagram);
            // The option is requested only when reuse is true, and before the bind, since address
            // reuse has to be set by then to affect it.
            EXPECT_TRUE(!reuse || platform::setReuseAddress(socket));
            return socket;
        };

        const platform::SocketHandle first = otherSocket();
        ASSERT_TRUE(platform::bindSocket(first, address));
        try {
            // Binding happens in the constructor, so the conflict surfaces as an exception here
            // and start() is never needed.
            UdpInputClient refused(port, nullptr, nullptr);
            ADD_FAILURE() << "bound beside another socket";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bind: Address already in use");
        }
        // Frees the port for the second half, where the client binds first and the other socket
        // comes later.
        platform::closeSocket(first);

        UdpInputClient client(port, nullptr, nullptr);
        const platform::SocketHandle second = otherSocket();
        const bool bound = platform::bindSocket(second, address);
        // Saved at once, because closing the socket may overwrite errno.
        const int error = errno;
        platform::closeSocket(second);
        EXPECT_FALSE(bound);
        EXPECT_EQ(error, EADDRINUSE);
    }
}

} // namespace
