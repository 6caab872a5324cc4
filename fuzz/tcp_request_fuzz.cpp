// TCP command server on a real loopback connection: each input is the byte
// stream of one client (requests, file chunks, acknowledgements), sent and
// half-closed; the client then reads every reply until the server lets go.
// The server keeps running across inputs, as it does across clients.
#include "config/ConfigStore.h"
#include "net/TcpServer.h"
#include "pipeline/Sensor.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/SharedImageNames.h"
#include "support/TcpCommandClient.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <memory>

namespace {

// A tracker whose operations succeed with fixed answers.
class AnsweringSensor final : public Sensor {
public:
    AnsweringSensor(const std::string& dataPath, const std::string& sharedMemoryName)
        : Sensor(0, 2, dataPath, sharedMemoryName)
    {
        start();
    }
    ~AnsweringSensor() override { shutdown(); }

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
};

struct Server {
    kxtest::SharedImageNames shmNames;
    ScopedFakeModels models;
    ScopedFakeVins vins;
    std::unique_ptr<AnsweringSensor> sensor;
    std::unique_ptr<TcpServer> server;

    Server()
    {
        const std::string config =
            "Version 2.08\nGeneral\n{\n  numSensors 1\n  Master\n  {\n    trkMode 1\n    logData 0\n  }\n}\n"
            "Communication\n{\n  Master\n  {\n    tcpPort 0\n    inputPort 0\n    udpMeta \"\"\n"
            "    udpCore \"\"\n    udpNft \"\"\n    udpImg \"\"\n    serialPort auto\n  }\n}\n";
        kxfuzz::writeFile("kxHub.info", reinterpret_cast<const std::uint8_t*>(config.data()), config.size());
        if (!ConfigStore::instance().load(kxfuzz::scratchDir())) {
            std::fprintf(stderr, "configuration: %s\n", ConfigStore::instance().lastMessage().c_str());
            std::abort();
        }
        sensor = std::make_unique<AnsweringSensor>((kxfuzz::scratchDir() / "S1").string(), shmNames.mappingName());
        server = std::make_unique<TcpServer>(0, *sensor);
        server->start();
    }
    ~Server()
    {
        server.reset();
        sensor.reset();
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
