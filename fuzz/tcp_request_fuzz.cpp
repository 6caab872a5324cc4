// TCP command server on a real loopback connection: each input is the byte
// stream of one client (requests, file chunks, acknowledgements), sent and
// half-closed; the client then reads every reply until the server lets go.
// The server keeps running across inputs, as it does across clients.
#include "net/TcpServer.h"
#include "net/TrackerCommands.h"
#include "support/TcpCommandClient.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// A tracker whose commands succeed with fixed answers.
class AnsweringTracker final : public TrackerCommands {
public:
    explicit AnsweringTracker(std::string folder) : folder(std::move(folder)) {}

    int trackerIndex() const override { return 0; }
    std::string dataFolder() const override { return folder; }
    bool imuPassThrough(const std::uint8_t* frame, std::size_t length, std::uint8_t* reply,
                        std::size_t capacity) override
    {
        const std::size_t wanted = frame[length - 3];
        if (wanted > capacity)
            return false;
        std::fill_n(reply, wanted, std::uint8_t{0x42});
        return true;
    }
    std::uint8_t getConfig(std::uint32_t address) override { return static_cast<std::uint8_t>(address); }
    bool setConfig(std::uint32_t, std::uint8_t) override { return true; }
    bool readFile(const std::string&, std::uint8_t* buffer, std::uint32_t capacity,
                  std::uint32_t& size) override
    {
        size = std::min<std::uint32_t>(capacity, 1300);
        std::fill_n(buffer, size, std::uint8_t{0x5A});
        return true;
    }
    bool writeFile(const std::string&, const std::uint8_t*, std::uint32_t) override { return true; }
    bool upgradeFirmware(const std::uint8_t*, std::uint32_t) override { return true; }

private:
    const std::string folder;
};

struct Server {
    std::unique_ptr<AnsweringTracker> tracker;
    std::unique_ptr<TcpServer> server;

    Server()
    {
        const std::filesystem::path folder = kxfuzz::scratchDir() / "S1";
        std::filesystem::create_directories(folder);
        tracker = std::make_unique<AnsweringTracker>(folder.string());
        server = std::make_unique<TcpServer>(0, *tracker);
        server->start();
    }
    ~Server()
    {
        server.reset();
        tracker.reset();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Server server;
    // libFuzzer's timer signal can interrupt connect; that is no finding.
    std::unique_ptr<kxtest::TcpCommandClient> connection;
    while (!connection) {
        try {
            connection = std::make_unique<kxtest::TcpCommandClient>(server.server->port());
        } catch (const std::runtime_error&) {
            if (errno != EINTR)
                throw;
        }
    }
    kxtest::TcpCommandClient& client = *connection;
    client.send(kxtest::Bytes(data, data + size));
    client.finishSending();
    static_cast<void>(client.readToEnd());
    return 0;
}
