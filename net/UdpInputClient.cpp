#include "net/UdpInputClient.h"

#include "console/Console.h"
#include "records/OmbrixPacket.h"
#include "platform/Clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// One bound socket with its event loop and receive thread; shared by every
// client of one port. The thread runs while at least one client is started.
class UdpInputClient::Receiver {
public:
    explicit Receiver(std::uint16_t port);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool subscribe(UdpInputClient* client);
    void unsubscribe(UdpInputClient* client);
    std::uint16_t port() const { return boundPort; }

private:
    void armReceive();
    void onReceive(const boost::system::error_code& error, std::size_t bytes);
    void runLoop();
    void stopThread();

    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket{io};
    boost::asio::ip::udp::endpoint sender;  // filled by the receive, not looked at
    std::array<std::uint8_t, receiveBufferSize> buffer{};
    std::uint16_t boundPort = 0;

    // Lock order: threadMutex before clientsMutex.
    std::mutex threadMutex;   // guards starting and joining receiveThread
    std::thread receiveThread;
    std::mutex clientsMutex;  // guards clients; held while their callbacks run
    std::vector<UdpInputClient*> clients;
};

namespace {

// Receivers shared by port. Held while a shared receiver is created or
// destroyed, so that a port is never bound twice by this process.
std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::uint16_t, std::weak_ptr<UdpInputClient::Receiver>>& receivers()
{
    static std::map<std::uint16_t, std::weak_ptr<UdpInputClient::Receiver>> map;
    return map;
}

static_assert(std::endian::native == std::endian::little, "datagram fields are copied as stored");

template <typename T>
T readField(const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

} // namespace

UdpInputClient::Receiver::Receiver(std::uint16_t port)
{
    using boost::asio::ip::udp;
    try {
        // No address reuse: a second program on the port would take fixes
        // meant for this one. The trackers of this process share the receiver.
        socket.open(udp::v4());
        socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port));
        boundPort = socket.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error(e.what());
    }
    // One receive stays outstanding for the receiver's life; it survives the
    // event loop being stopped and resumed.
    armReceive();
}

UdpInputClient::Receiver::~Receiver()
{
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        stopThread();
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

bool UdpInputClient::Receiver::subscribe(UdpInputClient* client)
{
    std::lock_guard<std::mutex> threadLock(threadMutex);
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        clients.push_back(client);
    }
    if (receiveThread.joinable())
        return true;
    io.restart();
    try {
        receiveThread = std::thread([this] { runLoop(); });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(clientsMutex);
        clients.erase(std::find(clients.begin(), clients.end(), client));
        return false;
    }
    return true;
}

void UdpInputClient::Receiver::unsubscribe(UdpInputClient* client)
{
    std::lock_guard<std::mutex> threadLock(threadMutex);
    bool last = false;
    {
        // Taking the lock also waits for a callback of this client to end.
        std::lock_guard<std::mutex> lock(clientsMutex);
        const auto it = std::find(clients.begin(), clients.end(), client);
        if (it != clients.end())
            clients.erase(it);
        last = clients.empty();
    }
    if (last)
        stopThread();
}

void UdpInputClient::Receiver::stopThread()
{
    if (!receiveThread.joinable())
        return;
    io.stop();
    receiveThread.join();
}

void UdpInputClient::Receiver::runLoop()
{
    io.run();
}

void UdpInputClient::Receiver::armReceive()
{
    socket.async_receive_from(boost::asio::buffer(buffer), sender,
                              [this](const boost::system::error_code& error, std::size_t bytes) {
                                  onReceive(error, bytes);
                              });
}

void UdpInputClient::Receiver::onReceive(const boost::system::error_code& error, std::size_t bytes)
{
    if (error == boost::asio::error::operation_aborted)
        return;  // the socket is closing
    // Neither an error nor an empty datagram ends the input: a stray packet
    // must not silently cut off GPS. A short pause keeps a persistent error
    // from spinning the thread.
    if (error) {
        platform::sleepMs(1);
    } else if (bytes > 0 && buffer[0] == gpsDatagramType) {
        GpsData fix;
        if (parseGps(buffer.data(), bytes, fix)) {
            std::lock_guard<std::mutex> lock(clientsMutex);
            for (UdpInputClient* client : clients)
                client->deliverGps(fix);
        }
    }
    armReceive();
}

UdpInputClient::UdpInputClient(std::uint16_t port, GpsCallback gps, PlatformPoseCallback platformPose)
    : gpsCallback(std::move(gps)), platformPoseCallback(std::move(platformPose))
{
    std::lock_guard<std::mutex> lock(registryMutex());
    if (port != 0) {
        auto& slot = receivers()[port];
        receiver = slot.lock();
        if (!receiver) {
            receiver = std::make_shared<Receiver>(port);
            slot = receiver;
        }
    } else {
        receiver = std::make_shared<Receiver>(port);
    }
}

UdpInputClient::~UdpInputClient()
{
    stop();
    std::lock_guard<std::mutex> lock(registryMutex());
    receiver.reset();
}

bool UdpInputClient::start()
{
    std::lock_guard<std::mutex> lock(startStopMutex);
    if (running.load())
        return true;
    if (!receiver->subscribe(this))
        return false;
    running.store(true);
    return true;
}

void UdpInputClient::stop()
{
    std::lock_guard<std::mutex> lock(startStopMutex);
    if (!running.load())
        return;
    receiver->unsubscribe(this);
    running.store(false);
}

std::uint16_t UdpInputClient::localPort() const
{
    return receiver->port();
}

void UdpInputClient::deliverGps(const GpsData& fix)
{
    if (!gpsCallback)
        return;
    // An exception must not end the receive thread of every client of the port.
    try {
        gpsCallback(fix);
    } catch (const std::exception& e) {
        printMessage(std::string("UDP input: GPS handler failed - ") + e.what());
    }
}

bool UdpInputClient::parseGps(const std::uint8_t* bytes, std::size_t size, GpsData& fix)
{
    // Exactly 72 bytes: a shorter datagram would leave fields undefined.
    if (size != gpsDatagramSize || bytes[0] != gpsDatagramType)
        return false;
    if (readField<std::uint16_t>(bytes, 1) != size || byteSum(bytes, size) != 0)
        return false;
    fix.leadWord = readField<std::uint32_t>(bytes, 4);
    fix.latitude = readField<double>(bytes, 8);
    fix.longitude = readField<double>(bytes, 16);
    fix.extraSingle1 = readField<float>(bytes, 24);
    fix.extraHalf = readField<std::uint16_t>(bytes, 28);
    fix.fixType = bytes[30];
    fix.extraSingle2 = readField<float>(bytes, 31);
    fix.accuracy = readField<float>(bytes, 35);
    fix.extraWord = readField<std::uint32_t>(bytes, 39);
    fix.extraDouble1 = readField<double>(bytes, 43);
    fix.extraDouble2 = readField<double>(bytes, 51);
    for (int i = 0; i < 3; ++i)
        fix.extraTriple[i] = readField<float>(bytes, 59 + 4 * i);
    fix.valid = bytes[71] != 0;
    return true;
}
