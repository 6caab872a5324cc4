// The real kxHub with a Brenza tracker on a simulated device that this test
// hosts on a pseudo-terminal (listed in a sysfs tree, KX_SYSFS_ROOT). Checks
// the console, the fetched device files, the Meta, Core and Img streams
// against what the device sent, the TCP commands and the stop signal.
#include "app/ProgramRig.h"
#include "support/PacketDecoder.h"
#include "support/TcpCommandClient.h"
#include "support/TextFiles.h"
#include "tools/BrenzaSim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kxtest::Bytes;

Bytes bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

bool isIdleMeta(const kxtest::MetaPacket& m)
{
    return m.tick == 0 && m.diagnostic && m.diagnostic->trackerState != 2;
}

const std::map<std::string, Bytes>& deviceFiles()
{
    static const std::map<std::string, Bytes> files = [] {
        std::string table;
        for (int i = 0; i < 100; ++i)
            table += std::to_string(i) + " 0.5 0.25 0.125\n";
        return std::map<std::string, Bytes>{{"devicePSEs.cfg", bytesOf(table)},
                                            {"Fisheye_calib.xml", bytesOf("<opencv_storage/>\n")},
                                            {"kxTxVersion.inf", bytesOf("kxTx 3.1.4 (simulated)\n")}};
    }();
    return files;
}

// The hardware, hosted here, and the program's working directory.
struct Rig : kxtest::ProgramRig {
    kxtools::BrenzaSim device{230400};
    kxtest::UdpReceiver img;
    std::string ttyDir;

    Rig() : ProgramRig("kx-brenza-program")
    {
        for (const auto& [name, data] : deviceFiles())
            device.setFile(name, data);
        work.write("S1/environmentPSEs.cfg", "0 0 0 0\n");
        ttyDir = addSerialFunction("3-1", "0525", "a4a7");
    }

    void listDevice() { tree.addTty(ttyDir, "ttyACM0", device.devName()); }

    void writeConfig(const std::string& port, const std::string& secondPort = "",
                     const std::map<std::string, std::string>& more = {})
    {
        auto settings = trackerSettings(1, port);
        settings["Communication.Master.udpImg"] = "\"" + img.address() + "\"";
        settings["Communication.Master.imgTx"] = "1";
        settings["ImgProc.Master.undistort"] = "1";
        for (const auto& [key, value] : more)
            settings[key] = value;
        if (!secondPort.empty()) {
            settings["General.numSensors"] = "2";
            settings.insert({{"Communication.S2.serialPort", secondPort},
                             {"Communication.S2.tcpPort", "0"},
                             {"Communication.S2.udpMeta", "\"\""},
                             {"Communication.S2.udpCore", "\"\""},
                             {"Communication.S2.udpImg", "\"\""}});
        }
        ProgramRig::writeConfig(settings);
    }
};

// What the device sent, by kind.
struct DeviceLog {
    std::map<std::uint32_t, Bytes> records;                // extended tick -> 18-byte record
    std::map<std::uint32_t, std::vector<Bytes>> targets;   // 24-bit image tick -> type-4 packets
    std::map<std::uint32_t, Bytes> diagnostics;            // 32-bit tick -> type-13 packet

    explicit DeviceLog(const std::vector<kxtools::BrenzaSim::SentPacket>& sent)
    {
        std::uint32_t wraps = 0;
        std::uint32_t last = 0;
        bool first = true;
        for (const auto& p : sent) {
            if (p.type == 3) {
                if (!first && p.key < last)
                    ++wraps;
                first = false;
                last = p.key;
                records[(wraps << 24) + p.key] = p.bytes;
            } else if (p.type == 4) {
                targets[p.key & 0xFFFFFF].push_back(p.bytes);
            } else if (p.type == 13) {
                diagnostics[p.key] = p.bytes;
            }
        }
    }
};

Bytes rebuiltPacket(const Bytes& record)
{
    Bytes packet = {0x05, 3, record[1], record[4], 0, 0};
    packet.insert(packet.end(), record.begin() + 5, record.begin() + 17);
    std::uint8_t sum = 0;
    for (std::uint8_t b : packet)
        sum = static_cast<std::uint8_t>(sum + b);
    packet.push_back(static_cast<std::uint8_t>(0x100 - sum));
    return packet;
}

TEST(BrenzaProgram, StreamsTheDeviceAndAnswersCommands)
{
    Rig rig;
    rig.listDevice();
    rig.device.setSentLog(true, true);
    rig.device.setSequence(16777200);  // the 24-bit wrap within the first records
    // A program slowed by a sanitizer or a loaded machine meets a slower
    // stream, not read time-outs from a simulator busy making a backlog.
    rig.device.setFollowHost(true);
    kxtools::BrenzaSim::StreamShape shape;
    shape.targetsPerImage = 250;
    shape.targetsPerPacket = 125;
    shape.type23Every = 200;
    // Chunks of 15,360 bytes: a whole 61,440-byte chunk read within the
    // driver's 100 ms time-out is not sure on a loaded machine, and a body
    // cut short desynchronises the stream.
    shape.chunksPerImage = 20;
    rig.device.setShape(shape);
    rig.writeConfig(rig.device.port());
    kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), rig.options());

    ASSERT_TRUE(hub.waitForLine("Streaming on", 60s)) << hub.output();
    EXPECT_EQ(hub.countLines("Brenza connected (" + rig.device.port() + ")"), 1u);
    for (const auto& [name, data] : deviceFiles()) {
        EXPECT_EQ(hub.countLines("Fetched " + name + " (" + std::to_string(data.size()) + " bytes)"), 1u) << name;
        EXPECT_EQ(kxtest::readBytes(rig.work.path() / "S1" / name), data) << name;
    }

    // The stream, against what the device sent.
    std::vector<kxtest::MetaPacket> metas;
    for (const auto& d : rig.meta.take(1200, 60s)) {
        auto m = kxtest::decodeMeta(kxtest::ByteReader(d.bytes));
        if (!isIdleMeta(m))
            metas.push_back(std::move(m));
    }
    std::map<std::uint32_t, Bytes> images;
    std::map<std::uint32_t, std::uint8_t> imageCodes;
    for (const auto& d : rig.img.take(30, 30s)) {
        const auto chunk = kxtest::decodeImageChunk(kxtest::ByteReader(d.bytes));
        Bytes& image = images[chunk.tick];
        if (image.size() == chunk.offset)
            image.insert(image.end(), chunk.pixels.begin(), chunk.pixels.end());
        imageCodes[chunk.tick] = chunk.formatCode;
    }
    const DeviceLog log(rig.device.sentLog());
    EXPECT_EQ(metas.front().tick, 16777200u);
    // A busy machine may make the tracker reconnect (ten read time-outs),
    // which starts the ticks afresh: the first stream is checked.
    for (std::size_t i = 1; i < metas.size(); ++i)
        if (metas[i].tick < metas[i - 1].tick) {
            EXPECT_GT(hub.countLines("Brenza disconnected"), 0u) << "ticks went back at " << i;
            metas.resize(i);
            break;
        }
    ASSERT_GE(metas.size(), 300u) << hub.output();
    // Each streaming Meta goes out just after its Core packet: the Core
    // packets up to the last Meta checked.
    std::map<std::uint64_t, kxtest::CorePacket> cores;
    while (cores.empty() || cores.rbegin()->first < metas.back().hostTimeUs) {
        const auto d = rig.core.next(60s);
        ASSERT_TRUE(d) << cores.size() << " Core packets";
        auto c = kxtest::decodeCore(kxtest::ByteReader(d->bytes));
        cores.emplace(c.hostTimeUs, std::move(c));
    }
    std::size_t missing = 0;
    std::size_t withTargets = 0;
    std::size_t withDiagnostic = 0;
    std::size_t withCore = 0;
    for (std::size_t i = 0; i < metas.size(); ++i) {
        const auto& m = metas[i];
        // Consecutive ticks, unless a busy machine made the tracker flush
        // its queue or drop a bad packet (which it reports): counted below.
        if (i > 0) {
            ASSERT_GT(m.tick, metas[i - 1].tick);
            missing += m.tick - metas[i - 1].tick - 1;
        }
        const auto record = log.records.find(m.tick);
        ASSERT_NE(record, log.records.end()) << m.tick;
        ASSERT_EQ(m.rawImu, rebuiltPacket(record->second)) << m.tick;
        if (m.targets) {
            ++withTargets;
            std::vector<std::pair<std::uint16_t, std::array<float, 6>>> sent;
            for (const Bytes& packet : log.targets.at(m.targets->tick & 0xFFFFFF)) {
                EXPECT_EQ(packet[6] & 0x01, 1);  // normalised: undistortion is on
                for (std::size_t at = 7; at + 14 < packet.size(); at += 14) {
                    const auto id = static_cast<std::uint16_t>(packet[at] | (packet[at + 1] << 8));
                    if (id == 0)
                        continue;
                    std::array<float, 6> xy;
                    for (int c = 0; c < 6; ++c)
                        xy[c] = static_cast<std::int16_t>(packet[at + 2 + 2 * c] | (packet[at + 3 + 2 * c] << 8)) /
                                10000.0f;
                    sent.emplace_back(id, xy);
                }
            }
            ASSERT_EQ(m.targets->rows.size(), sent.size()) << m.tick;
            for (std::size_t r = 0; r < sent.size(); ++r) {
                EXPECT_EQ(m.targets->rows[r].id, sent[r].first);
                EXPECT_EQ(m.targets->rows[r].points, sent[r].second);
            }
            EXPECT_EQ(m.targets->undistorted, 1);
        }
        if (m.diagnostic) {
            ++withDiagnostic;
            const Bytes& packet = log.diagnostics.at(m.diagnostic->tick);
            EXPECT_EQ(m.diagnostic->exposure24, packet[11] | (packet[12] << 8) | (packet[13] << 16));
            EXPECT_EQ(m.diagnostic->status, packet[14]);
            EXPECT_EQ(m.diagnostic->imuStatus, packet[19]);
            EXPECT_EQ(m.diagnostic->trackerState, 2);
            EXPECT_EQ(m.diagnostic->deviceType, 1);
            EXPECT_EQ(m.diagnostic->trackingMode, 2);
        }
        const auto core = cores.find(m.hostTimeUs);
        if (core != cores.end()) {
            ++withCore;
            EXPECT_EQ(core->second.extension.has_value(), m.targets.has_value()) << m.tick;
        }
    }
    if (missing > 0) {
        // Every record missing was counted in a drop line (its run's last
        // count comes a second after the run) or was a bad packet.
        const auto reported = [&] {
            return kxtest::samplesSaidDropped(hub.output()) + hub.countLines("kxTx packet checksum failure");
        };
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (reported() < missing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(reported(), missing) << "records lost silently";
    }
    EXPECT_GE(withTargets, metas.size() / 33 / 2);
    EXPECT_GE(withDiagnostic, metas.size() / 33 / 2);
    EXPECT_EQ(withCore, metas.size());
    std::size_t wholeImages = 0;
    for (const auto& [tick, image] : images) {
        if (image.size() != 640u * 480u)
            continue;
        ++wholeImages;
        EXPECT_EQ(imageCodes[tick], 10);
        EXPECT_EQ(image[0] | (image[1] << 8) | (image[2] << 16) | (std::uint32_t(image[3]) << 24), tick);
        for (std::size_t at = 0; at < image.size(); at += 997)
            ASSERT_EQ(image[at], kxtools::BrenzaSim::pixelFor(tick, at)) << tick << " " << at;
    }
    EXPECT_GE(wholeImages, 3u);
    EXPECT_FALSE(fs::exists(rig.work.path() / "logs"));

    // A busy machine may make the tracker reconnect (ten read time-outs);
    // the set-up then starts the stream again.
    const auto disconnects = [&] { return hub.countLines("Brenza disconnected"); };
    const auto awaitStream = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(rig.device.streaming() && hub.countLines("Streaming on") == 1 + disconnects())
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    };

    // TCP while streaming: the device is not asked. A reconnection during
    // the requests (it asks the device) is reported; the requests are then
    // made again, once per reconnection.
    kxtest::TcpCommandClient tcp(rig.tcpPort);
    const auto passThrough = [&](std::uint8_t m) {
        tcp.send(kxtest::TcpCommandClient::request(0xC0, {0x00, 4, 0xA5, 0x01, 0x0F, 0x4B, m, 0x00}));
        return tcp.readReply(m <= 3 ? 3u + m : 3u);
    };
    for (int reconnections = 0;; ++reconnections) {
        ASSERT_LT(reconnections, 5);
        awaitStream();
        const std::size_t disconnectsBefore = disconnects();
        const std::size_t requests = rig.device.requests().size();
        std::vector<Bytes> configReplies;
        for (std::uint32_t address : {2u, 4u, 13u, 18u})
            configReplies.push_back(tcp.readConfig(address));
        const Bytes imuWhileStreaming = passThrough(3);
        const Bytes fileWhileStreaming = tcp.getFile(1, "kxTxVersion.inf").head;
        const Bytes putWhileStreaming = tcp.putFileAndOutcome(1, "note.txt", bytesOf("note"));
        if (disconnects() != disconnectsBefore ||
            (rig.device.requests().size() != requests &&
             hub.waitForLine("Brenza disconnected", 10s, disconnectsBefore + 1)))
            continue;
        for (const Bytes& reply : configReplies) {
            ASSERT_EQ(reply.size(), 3u);
            EXPECT_EQ(reply[1], 255);
            EXPECT_EQ(kxtest::TcpCommandClient::sum8(reply), 0u);
        }
        EXPECT_EQ(imuWhileStreaming, (Bytes{0xC0, 0x00, 0x40}));
        EXPECT_EQ(fileWhileStreaming, (Bytes{0xC5, 0x00, 0x00, 0x00, 0x3B}));
        // The put is taken, then refused, and both say why.
        EXPECT_EQ(putWhileStreaming, (Bytes{0xC6, 0xC7, 0xC8}));
        EXPECT_TRUE(hub.waitForLine(
            "[S1] File transfer needs a stopped tracker: stop its stream first (address 0 = 0)", 10s, 2))
            << hub.output();
        EXPECT_EQ(rig.device.requests().size(), requests);
        break;
    }

    // Stopped: the stop frame, a state-3 Meta about once a second.
    awaitStream();
    tcp.send(kxtest::TcpCommandClient::request(0xC4, {0, 0, 0, 0}));
    EXPECT_EQ(tcp.readReply(1), Bytes{0xC4});
    ASSERT_TRUE(hub.waitForLine("Streaming off", 10s)) << hub.output();
    EXPECT_FALSE(rig.device.streaming());
    // Stream packets still on their way may come first; from the first idle
    // one on, every one is idle.
    const auto stoppedMeta = [&] {
        const auto d = rig.meta.next(10s);
        if (!d)
            return false;
        const auto m = kxtest::decodeMeta(kxtest::ByteReader(d->bytes));
        return isIdleMeta(m) && m.diagnostic->trackerState == 3;
    };
    const auto streamEnd = std::chrono::steady_clock::now() + 30s;
    while (!stoppedMeta())
        ASSERT_LT(std::chrono::steady_clock::now(), streamEnd) << "no idle Meta packet";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(stoppedMeta()) << i;

    struct Read {
        std::uint32_t address;
        std::uint8_t value;
    };
    for (const Read& r : std::initializer_list<Read>{{2, 0},  {3, 1},  {4, 1},  {5, 1},  {6, 0},   {7, 0},
                                                      {8, 0},  {9, 0},  {11, 0}, {12, 0}, {13, 2},  {14, 6},
                                                      {15, 5}, {17, 255}, {18, 1}}) {
        const Bytes reply = tcp.readConfig(r.address);
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[1], r.value) << r.address;
        EXPECT_EQ(kxtest::TcpCommandClient::sum8(reply), 0u);
    }
    EXPECT_TRUE(hub.waitForLine("Warning: ignored config address for read: 17", 5s));

    const Bytes imuReply = passThrough(3);
    ASSERT_EQ(imuReply.size(), 6u);
    EXPECT_EQ(Bytes(imuReply.begin(), imuReply.begin() + 4), (Bytes{0xC0, 0x03, 0x01, rig.device.imuRegister(15)}));
    EXPECT_EQ(kxtest::TcpCommandClient::sum8(imuReply), 0u);
    const std::size_t requestsStopped = rig.device.requests().size();
    EXPECT_EQ(passThrough(4), (Bytes{0xC0, 0x00, 0x40}));
    EXPECT_EQ(rig.device.requests().size(), requestsStopped);

    EXPECT_EQ(tcp.getFile(1, "kxTxVersion.inf").data, deviceFiles().at("kxTxVersion.inf"));
    EXPECT_EQ(tcp.getFile(0, "kxTxVersion.inf").data, deviceFiles().at("kxTxVersion.inf"));

    // A new device table, the restart, the reconnection fetches it.
    const Bytes table = bytesOf("1 2 3 4\n");
    EXPECT_EQ(tcp.putFileAndOutcome(1, "devicePSEs.cfg", table), (Bytes{0xC6, 0xC7}));
    ASSERT_TRUE(hub.waitForLine("Sent devicePSEs.cfg to tracker", 10s)) << hub.output();
    tcp.send(kxtest::TcpCommandClient::request(0xC4, {1, 0, 0, 1}));
    EXPECT_EQ(tcp.readReply(1), Bytes{0xC4});
    const std::size_t disconnectsBeforeRestart = disconnects();
    ASSERT_TRUE(hub.waitForLine("[TCP] Restarting kxTx...", 10s));
    ASSERT_TRUE(hub.waitForLine("Brenza disconnected (" + rig.device.port() + ")", 30s,
                                disconnectsBeforeRestart + 1))
        << hub.output();
    ASSERT_TRUE(hub.waitForLine("Fetched devicePSEs.cfg (8 bytes)", 30s)) << hub.output();
    EXPECT_EQ(kxtest::readBytes(rig.work.path() / "S1/devicePSEs.cfg"), table);
    awaitStream();

    // The stop signal ends the stream and the program.
    hub.signal(SIGINT);
    const auto result = hub.wait(30s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(hub.countLines("Streaming off"), 2u);
    EXPECT_NE(result.out.find("done"), std::string::npos);
    const auto writes = rig.device.registerWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().address, 0u);
    EXPECT_EQ(writes.back().value, 0);
    EXPECT_FALSE(rig.device.streaming());
}

// kxHub held up for 10 s (SIGSTOP, SIGCONT) while its tracker streams, as
// on a machine that froze: the tracker comes back by itself, and the stall
// costs a handful of lines, not one per record, with the records dropped
// counted.
TEST(BrenzaProgram, AStallCostsAFewLinesThatCountTheDrops)
{
    using Clock = std::chrono::steady_clock;
    constexpr std::uint32_t firstRecord = 1000;
    Rig rig;
    rig.listDevice();
    rig.device.setSequence(firstRecord);
    rig.writeConfig(rig.device.port(), "", {{"Communication.Master.imgTx", "0"}});
    kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), rig.options());
    ASSERT_TRUE(hub.waitForLine("Streaming on", 60s)) << hub.output();

    std::vector<std::uint32_t> ticks;
    const auto follow = [&](std::chrono::milliseconds span, std::chrono::milliseconds quiet) {
        for (const Clock::time_point until = Clock::now() + span; Clock::now() < until;) {
            const auto d = rig.meta.next(quiet);
            if (!d) {
                if (quiet < span)
                    return;
                continue;
            }
            const auto m = kxtest::decodeMeta(kxtest::ByteReader(d->bytes));
            if (!isIdleMeta(m))
                ticks.push_back(m.tick);
        }
    };
    follow(2s, 2s);
    ASSERT_FALSE(ticks.empty()) << hub.output();
    const std::size_t outputBefore = hub.output().size();
    const std::uint64_t sentBefore = rig.device.recordsSent();
    hub.signal(SIGSTOP);
    std::this_thread::sleep_for(10s);
    hub.signal(SIGCONT);
    const Clock::time_point resumed = Clock::now();
    const std::uint64_t sentInStall = rig.device.recordsSent() - sentBefore;
    // The backlog the device built is read and processed; the runs of
    // queue lines end a second after it.
    follow(8s, 8s);
    hub.signal(SIGINT);
    EXPECT_EQ(hub.wait(30s).exitCode, 0);
    follow(10s, 500ms);
    const double sinceResumeS = std::chrono::duration<double>(Clock::now() - resumed).count();
    const std::string out = hub.output();
    const std::string stall = out.substr(std::min(outputBefore, out.size()));

    std::uint64_t missing = ticks.front() - firstRecord;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        ASSERT_GT(ticks[i], ticks[i - 1]) << hub.output();
        missing += ticks[i] - ticks[i - 1] - 1;
    }
    const std::uint64_t said = kxtest::samplesSaidDropped(out);
    const std::size_t lines = kxtest::occurrences(stall, "\n");
    std::printf("stall: %llu records sent in it, %llu missing from the Meta stream, %llu said dropped; %zu lines\n",
                static_cast<unsigned long long>(sentInStall), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(said), lines);
    std::printf("%s", stall.c_str());
    EXPECT_EQ(hub.countLines("Brenza disconnected"), 0u) << out;
    EXPECT_GT(ticks.back(), ticks.front() + sentInStall) << "the stream did not come back";
    // A handful of lines; a machine too loaded to catch up within a few
    // seconds adds at most one a second of each kind.
    EXPECT_LE(static_cast<double>(lines), std::max(20.0, 6.0 + 3.0 * sinceResumeS)) << stall;
    EXPECT_GE(kxtest::occurrences(stall, "IMU samples dropped: "), 1u) << stall;
    // Every record missing was dropped and counted, but those lost on the
    // line (which say their own gap); a flush just before the stop may
    // count records whose successor was never processed.
    if (hub.countLines("IMU sequence ID gap") == 0) {
        EXPECT_GE(said, missing) << stall;
        EXPECT_LE(said, missing + 10) << stall;
    } else {
        EXPECT_LE(said, missing + 10) << stall;
    }
}

// "auto" searches the device tree; a port another tracker names is left to it.
TEST(BrenzaProgram, AutoFindsTheDeviceAndLeavesReservedPorts)
{
    {
        Rig rig;
        rig.writeConfig("AUTO");
        kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), rig.options());
        // Nothing listed: idle Meta packets in state 1, about every 50 ms.
        std::size_t idle = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (const auto& d : rig.meta.take(20, 20s)) {
            const auto m = kxtest::decodeMeta(kxtest::ByteReader(d.bytes));
            idle += isIdleMeta(m) && m.diagnostic->trackerState == 1;
        }
        EXPECT_EQ(idle, 20u);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 19 * 50ms);
        EXPECT_EQ(hub.countLines("Brenza connected"), 0u);
        rig.listDevice();
        ASSERT_TRUE(hub.waitForLine("Brenza connected (" + rig.device.port() + ")", 30s)) << hub.output();
        ASSERT_TRUE(hub.waitForLine("Streaming on", 30s)) << hub.output();
        hub.signal(SIGINT);
        EXPECT_EQ(hub.wait(30s).exitCode, 0);
    }
    for (const std::string prefix : {"", "/dev/"}) {
        SCOPED_TRACE(prefix);
        Rig rig;
        rig.listDevice();
        // A second port that sorts after the reserved one and leads nowhere:
        // the searching tracker's failure on it shows that it went past the
        // reserved one.
        rig.tree.addTty(rig.addSerialFunction("3-2", "0525", "a4a7"), "ttyACM9", "ttyKXnone");
        rig.writeConfig("auto", prefix + rig.device.devName(), {{"General.verbosity", "1"}});
        kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), rig.options());
        ASSERT_TRUE(hub.waitForLine("[S2] Brenza connected", 30s)) << hub.output();
        ASSERT_TRUE(hub.waitForLine("[S1] Failed to open Brenza: Failed to open serial port: Unable to open port", 30s)) << hub.output();
        EXPECT_EQ(hub.countLines("Brenza connected"), 1u) << hub.output();
        hub.signal(SIGINT);
        EXPECT_EQ(hub.wait(30s).exitCode, 0);
    }
}

} // namespace
