// Soak test: a long generated recording replayed by the kxHub process at a
// high speed factor, with loopback listeners on its Meta, Core, Nft and Img
// streams and a TCP client exchanging requests with its command server for
// the whole run, once in a fusion-core mode (Meta and Core packets) and once
// in a visual-inertial mode with fiducials and GPS (Meta and Nft packets, the
// image threads busy). Checks that the process ends by itself with exit code
// 0, that every received packet decodes, that every TCP answer is right, that
// camera images reach the shared-memory block and that the process's resident
// memory stays flat after warm-up.
//
// Longer by hand: KX_SOAK_SECONDS (wall seconds of replay over both modes,
// default 40, 20 in sanitizer builds) and KX_SOAK_SPEED (replay speed factor,
// default 10), e.g.
//   KX_SOAK_SECONDS=600 build/bin/test_app_soak
#include "support/DatagramFence.h"
#include "support/PacketDecoder.h"
#include "support/FreePort.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/TcpCommandClient.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "tools/PacketListener.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;
using kxtest::TcpCommandClient;
using Clock = std::chrono::steady_clock;

// Resident memory may grow by this much after warm-up. A leaked image per
// frame or a few hundred bytes per IMU sample pass it within the default run.
constexpr long growthBoundKiB = 8 * 1024;

double envNumber(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end != text && value > 0.0) ? value : fallback;
}

fs::path program()
{
    return kxtest::programPath();
}

using kxtest::ProgramSharedMemory;

using kxtest::freePort;

// ---------------------------------------------------------------- UDP streams

enum Stream { meta, core, nft, img, streamCount };
const char* const streamNames[] = {"Meta", "Core", "Nft", "Img"};

struct StreamTally {
    std::uint64_t packets = 0;
    std::uint64_t malformed = 0;
    std::map<int, std::uint64_t> types;
};

// Decodes every datagram as it arrives with the independent decoder; a packet
// type that does not belong to its stream counts as malformed too.
class StreamWatch {
public:
    StreamWatch()
        : listener({0, 0, 0, 0}, [this](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
              onPacket(port, data, size);
          })
    {
    }

    const std::vector<std::uint16_t>& ports() const { return listener.ports(); }

    // True once the listener has handled every datagram a finished program sent.
    bool drained(std::chrono::milliseconds bound) { return fence.close(ports(), bound); }

    struct Snapshot {
        StreamTally streams[streamCount];
        std::uint64_t tickRegressions = 0;
        std::uint64_t gpsBlocks = 0;
        std::optional<std::uint32_t> firstTick, lastTick;
        Clock::time_point lastMetaAt;
        std::vector<std::string> errors;
    };
    Snapshot snapshot()
    {
        std::lock_guard lock(tallyMutex);
        return tally;
    }

private:
    void onPacket(std::uint16_t port, const std::uint8_t* data, std::size_t size)
    {
        if (fence.passed(port, data, size))
            return;
        const auto at = std::find(ports().begin(), ports().end(), port);
        const auto stream = static_cast<Stream>(at - ports().begin());
        std::lock_guard lock(tallyMutex);
        if (stream >= streamCount)
            return;
        StreamTally& s = tally.streams[stream];
        ++s.packets;
        const int type = size > 0 ? data[0] : -1;
        ++s.types[type];
        try {
            const kxtest::ByteReader r(data, size);
            switch (stream) {
            case meta: {
                if (type != 19)
                    throw kxtest::DecodeError("type " + std::to_string(type));
                const auto m = kxtest::decodeMeta(r);
                if (tally.lastTick && m.tick <= *tally.lastTick)
                    ++tally.tickRegressions;
                if (!tally.firstTick)
                    tally.firstTick = m.tick;
                tally.lastTick = m.tick;
                tally.lastMetaAt = Clock::now();
                tally.gpsBlocks += m.gps ? 1 : 0;
                break;
            }
            case core:
                if (type == 10)
                    kxtest::decodeCore(r);
                else if (type == 15)
                    kxtest::decodePra(r);
                else
                    throw kxtest::DecodeError("type " + std::to_string(type));
                break;
            case nft:
                if (type != 14)
                    throw kxtest::DecodeError("type " + std::to_string(type));
                kxtest::decodeNft(r);
                break;
            default:
                if (type != 7)
                    throw kxtest::DecodeError("type " + std::to_string(type));
                kxtest::decodeImageChunk(r);
                break;
            }
        } catch (const std::exception& e) {
            ++s.malformed;
            if (tally.errors.size() < 10)
                tally.errors.push_back(std::string(streamNames[stream]) + ": " + e.what() + ", " +
                                       std::to_string(size) + " bytes");
        }
    }

    std::mutex tallyMutex;  // guards tally
    Snapshot tally;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener;  // last: its threads stop before the tally goes
};

// ---------------------------------------------------------------- memory

struct MemorySample {
    Clock::time_point at;
    double seconds = 0;  // since the process started
    long rssKiB = 0;
    long anonKiB = 0;
};

// VmRSS and RssAnon of a running kxHub; nothing once it has ended (a zombie
// has no VmRSS) or the id names another program.
std::optional<MemorySample> readMemory(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, name;
    MemorySample sample;
    bool haveRss = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Name:")
            fields >> name;
        else if (key == "VmRSS:")
            haveRss = static_cast<bool>(fields >> sample.rssKiB);
        else if (key == "RssAnon:")
            fields >> sample.anonKiB;
    }
    if (name != "kxHub" || !haveRss)
        return std::nullopt;
    return sample;
}

struct MemoryFigures {
    long startKiB = 0, warmKiB = 0, peakAfterWarmKiB = 0, endKiB = 0;
    long warmAnonKiB = 0, endAnonKiB = 0;
    double warmS = 0, endS = 0;
    double slopeKiBPerMin = 0;  // least squares over the samples after warm-up
    std::size_t samples = 0;
    long growthKiB() const { return peakAfterWarmKiB - warmKiB; }
};

// Warm-up is the first quarter of the run (at least 2 s): the pipeline's
// buffers, the shared-memory pages and the allocator's arenas fill there.
MemoryFigures summarise(const std::vector<MemorySample>& samples)
{
    MemoryFigures f;
    f.samples = samples.size();
    if (samples.empty())
        return f;
    const double warmEnd = std::max(2.0, samples.back().seconds / 4.0);
    f.startKiB = samples.front().rssKiB;
    std::vector<MemorySample> after;
    for (const auto& s : samples) {
        if (s.seconds <= warmEnd) {
            f.warmKiB = std::max(f.warmKiB, s.rssKiB);
            f.warmAnonKiB = std::max(f.warmAnonKiB, s.anonKiB);
            f.warmS = s.seconds;
        } else {
            after.push_back(s);
            f.peakAfterWarmKiB = std::max(f.peakAfterWarmKiB, s.rssKiB);
        }
    }
    f.endKiB = samples.back().rssKiB;
    f.endAnonKiB = samples.back().anonKiB;
    f.endS = samples.back().seconds;
    if (after.size() >= 2) {
        double mt = 0, mr = 0;
        for (const auto& s : after) {
            mt += s.seconds;
            mr += static_cast<double>(s.rssKiB);
        }
        mt /= static_cast<double>(after.size());
        mr /= static_cast<double>(after.size());
        double num = 0, den = 0;
        for (const auto& s : after) {
            num += (s.seconds - mt) * (static_cast<double>(s.rssKiB) - mr);
            den += (s.seconds - mt) * (s.seconds - mt);
        }
        f.slopeKiBPerMin = den > 0 ? 60.0 * num / den : 0.0;
    } else {
        f.peakAfterWarmKiB = f.warmKiB;
    }
    return f;
}

// ---------------------------------------------------------------- TCP client

Bytes configAnswer(std::uint8_t value)
{
    Bytes answer{0xC3, value};
    answer.push_back(TcpCommandClient::checksum(answer));
    return answer;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    char b[4];
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02x ", bytes[i]);
        text += b;
    }
    return text + "(" + std::to_string(bytes.size()) + " bytes)";
}

// AB C0 x n, the IMU register-read command of n = 4 bytes, r = 3 answer bytes, y.
Bytes passThroughRequest(std::uint8_t reg)
{
    const std::uint8_t imuSum = static_cast<std::uint8_t>(0xA5 + 0x01 + reg);
    return TcpCommandClient::request(0xC0, {0, 4, 0xA5, 0x01, reg, static_cast<std::uint8_t>(0x100 - imuSum), 3, 0});
}

struct TcpTally {
    std::uint64_t exchanges = 0;
    std::uint64_t connections = 0;
    std::uint64_t failures = 0;
    std::vector<std::string> failureTexts;
    std::uint64_t puts = 0;      // files put and read back whole
    std::uint64_t refusedPuts = 0;  // puts answered C8 for a chunk
    bool lastRefused = false;        // no round was answered whole after the last such put
};

// A wrong answer; `cut` when it is only shorter than expected, as when the
// server goes away with the process's end.
struct WrongAnswer {
    std::string text;
    bool cut = false;
    bool refused = false;  // a put answered C8 for a chunk
};

// A chunk that reaches the server after its 50 ms wait is refused, and the
// server then reads it as a request of its own: the line below. Only such
// refusals are the protocol's answer to a busy machine; the client cannot
// tell them by its own clock, as a loaded machine may hold a sent chunk on
// its way through loopback.
constexpr const char* lateChunkLine = "TCP: Unrecognized command (c7)";

WrongAnswer wrong(const std::string& what, const Bytes& got, const Bytes& expected)
{
    const bool cut = got.size() < expected.size() && std::equal(got.begin(), got.end(), expected.begin());
    return {what + ": " + hex(got), cut};
}

// One round of requests on one connection; every answer is checked against
// the protocol tables and what playback answers. Returns the first wrong
// answer, or nothing.
class SoakClient {
public:
    SoakClient(std::uint8_t trackingMode, TcpTally& tally) : mode(trackingMode), tally(tally) {}

    std::optional<WrongAnswer> round(TcpCommandClient& client, std::uint32_t n)
    {
        struct Config {
            std::uint32_t address;
            std::uint8_t value;
        };
        // Answers of playback: 3 device present, 14/15 firmware 5.06, 17
        // output image type, 18 device type, 19 tracking mode; others 0.
        for (const Config& c : {Config{3, 1}, Config{14, 6}, Config{15, 5}, Config{17, 0}, Config{18, 2},
                                Config{19, mode}, Config{0x123456, 0}}) {
            const Bytes answer = client.readConfig(c.address);
            if (answer != configAnswer(c.value))
                return wrong("read configuration " + std::to_string(c.address), answer, configAnswer(c.value));
            ++tally.exchanges;
        }

        // Image transfer of the camera images stays on: the shared-memory
        // block keeps being written.
        for (const Config& c : {Config{5, 1}, Config{17, 0}}) {
            client.send(TcpCommandClient::request(0xC4, {static_cast<std::uint8_t>(c.address), 0, 0, c.value}));
            if (const Bytes answer = client.readReply(1); answer != Bytes{0xC4})
                return wrong("write configuration " + std::to_string(c.address), answer, {0xC4});
            ++tally.exchanges;
        }

        // Register 4 of the IMU is answered from the recording's serial number,
        // register 7 is refused.
        client.send(passThroughRequest(4));
        const Bytes answered = client.readReply(6);
        if (answered.size() != 6 || answered[0] != 0xC0 || answered[1] != 3 || answered[2] != 1 ||
            answered[3] + answered[4] != 255 || TcpCommandClient::sum8(answered) != 0 ||
            (serialByte && *serialByte != answered[3]))
            return WrongAnswer{"pass-through of register 4: " + hex(answered),
                               answered.size() < 6 && (answered.empty() || answered[0] == 0xC0)};
        serialByte = answered[3];
        ++tally.exchanges;
        client.send(passThroughRequest(7));
        if (const Bytes refused = client.readReply(3); refused != Bytes{0xC0, 0x00, 0x40})
            return wrong("pass-through of register 7", refused, {0xC0, 0x00, 0x40});
        ++tally.exchanges;

        const std::pair<const char*, const char*> versions[] = {
            {"kxHubVersion.inf", "kxHub Version: 5.06 (Dec  8 2017)"},
            {"kxCoreVersion.inf", "kxCore Version: N/A"},
        };
        for (const auto& [name, text] : versions) {
            if (auto answer = getFile(client, name, Bytes(text, text + std::char_traits<char>::length(text))))
                return answer;
        }
        if (const auto absent = client.getFile(0, "absent.inf"); absent.head != Bytes{0xC5, 0, 0, 0, 0x3B})
            return wrong("get file absent.inf", absent.head, {0xC5, 0, 0, 0, 0x3B});
        ++tally.exchanges;

        // A file of three chunks saved to the recording folder and read back.
        Bytes data(1100);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>((i * 31 + n * 7) >> 2);
        if (const Bytes put = client.putFile(0, "soak.bin", data); put != Bytes{0xC6, 0xC7, 0xC7, 0xC7}) {
            // Refusals are matched with the server's lines after the run.
            auto answer = wrong("put file soak.bin", put, {0xC6, 0xC7, 0xC7, 0xC7});
            answer.refused = put.size() >= 2 && put.back() == TcpCommandClient::nack;
            return answer;
        }
        ++tally.exchanges;
        if (auto answer = getFile(client, "soak.bin", data))
            return answer;
        ++tally.puts;
        return std::nullopt;
    }

private:
    std::optional<WrongAnswer> getFile(TcpCommandClient& client, const std::string& name, const Bytes& expected)
    {
        const auto got = client.getFile(0, name);
        const std::string what = "get file " + name + ": head " + hex(got.head) + ", data " + hex(got.data);
        if (!got.complete)
            return WrongAnswer{what, got.head.empty() || got.head[0] == 0xC5};
        if (got.head.size() != 5 || got.head[0] != 0xC5 || TcpCommandClient::read24(got.head, 1) != expected.size() ||
            TcpCommandClient::sum8(got.head) != 0 || got.data != expected)
            return WrongAnswer{what};
        for (const Bytes& chunk : got.chunks)
            if (TcpCommandClient::sum8(chunk) != 0)
                return WrongAnswer{"get file " + name + ": chunk checksum"};
        ++tally.exchanges;
        return std::nullopt;
    }

    std::uint8_t mode;
    TcpTally& tally;
    std::optional<std::uint8_t> serialByte;
};

// ---------------------------------------------------------------- the run

struct PhaseResult {
    kxtest::ProcessResult process;
    StreamWatch::Snapshot streams;
    TcpTally tcp;
    MemoryFigures memory;
    std::uint64_t sharedLooks = 0;
    std::uint64_t sharedImages = 0;  // looks that found an image of the recording written in this run
    std::uint32_t lastSharedTick = 0;
    double seconds = 0;
};

std::string configText(int mode, const std::vector<std::uint16_t>& udp, std::uint16_t tcp)
{
    const auto to = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
    return "Version 2.08\nGeneral\n{\n  appMode 1\n  numSensors 1\n  Master\n  {\n    sensorType 2\n    trkMode " +
           std::to_string(mode) + "\n    logData 0\n  }\n}\n"
           "Communication\n{\n  Master\n  {\n    tcpPort " + std::to_string(tcp) + "\n    imgTx 1\n    inputPort " +
           std::to_string(freePort(SOCK_DGRAM)) + "\n    udpMeta " + to(udp[meta]) + "\n    udpCore " +
           to(udp[core]) + "\n    udpNft " + to(udp[nft]) + "\n    udpImg " + to(udp[img]) + "\n  }\n}\n"
           "VINS\n{\n  Master\n  {\n    outImgType 0\n  }\n}\n";
}

PhaseResult runPhase(const kxtest::TempWorkDir& dir, int mode, double speed, double expectedS,
                     const kxtools::RecordingSummary& recording)
{
    PhaseResult result;
    StreamWatch watch;
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    dir.write("kxHub.info", configText(mode, watch.ports(), tcpPort));

    // The block's name is fixed and every kxHub on the machine writes to it;
    // the recording's own tick range tells our images apart.
    platform::SharedMemory block;
    const bool blockOpen = block.open(SharedMemoryInterface::defaultMappingName, SharedMemoryInterface::blockSize);
    EXPECT_TRUE(blockOpen) << block.lastError();

    // Our image in the block: written, format 10, a tick of the recording
    // other than the one an earlier run left there.
    const auto imageTick = [&]() -> std::optional<std::uint32_t> {
        std::uint8_t head[SharedMemoryInterface::headSize];
        std::memcpy(head, block.data(), sizeof head);
        const std::uint32_t tick = head[1] | (head[2] << 8) | (head[3] << 16) | (std::uint32_t(head[4]) << 24);
        if (head[0] == 1 && head[5] == 10 && tick >= recording.firstTick && tick <= recording.lastTick)
            return tick;
        return std::nullopt;
    };
    const auto leftTick = blockOpen ? imageTick() : std::nullopt;

    std::atomic<pid_t> pid{0};
    std::atomic<bool> finished{false};
    const auto start = Clock::now();
    std::thread runner([&] {
        kxtest::ProcessOptions options;
        options.timeout = std::chrono::milliseconds(static_cast<long>(1000 * (3 * expectedS + 60)));
        options.started = [&](pid_t child) { pid = child; };
        char speedText[32];
        std::snprintf(speedText, sizeof speedText, "%g", speed);
        result.process = kxtest::runProcess(program(), {"-r", "rec", "-s", speedText}, dir.path(), options);
        finished = true;
    });

    std::vector<MemorySample> samples;
    std::thread sampler([&] {
        while (!finished) {
            if (blockOpen) {
                ++result.sharedLooks;
                if (const auto tick = imageTick(); tick && tick != leftTick) {
                    ++result.sharedImages;
                    result.lastSharedTick = *tick;
                }
            }
            if (const pid_t child = pid.load(); child > 0) {
                if (auto s = readMemory(child)) {
                    s->at = Clock::now();
                    s->seconds = std::chrono::duration<double>(s->at - start).count();
                    samples.push_back(*s);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // The client runs until the process ends; a wrong answer is a failure,
    // and so is one cut short unless the process ends within moments.
    SoakClient soak(static_cast<std::uint8_t>(mode), result.tcp);
    const auto endedSoon = [&] {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!finished && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return finished.load();
    };
    std::uint32_t n = 0;
    const auto connectDeadline = Clock::now() + std::chrono::seconds(20);
    while (!finished) {
        std::unique_ptr<TcpCommandClient> client;
        try {
            client = std::make_unique<TcpCommandClient>(tcpPort);
        } catch (const std::exception&) {
            // Before the server listens a refusal is expected; later, only
            // when the process is ending.
            const bool starting = result.tcp.connections == 0 && Clock::now() < connectDeadline;
            if (!starting && !endedSoon()) {
                ++result.tcp.failures;
                if (result.tcp.failureTexts.size() < 10)
                    result.tcp.failureTexts.push_back("no connection to the TCP server");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        ++result.tcp.connections;
        // A new connection now and then: the server goes back to accepting.
        for (int k = 0; k < 25 && !finished; ++k, ++n) {
            const auto answer = soak.round(*client, n);
            // A refusal as the program ends may be followed by a round on a
            // connection the system took for the closing server and that is
            // never answered; only a round answered whole shows the server
            // read on after the refusal.
            if (!answer)
                result.tcp.lastRefused = false;
            else if (answer->refused)
                result.tcp.lastRefused = true;
            if (answer) {
                // The refused chunk may still reach the server: a new
                // connection leaves it to the old one.
                if (answer->refused) {
                    ++result.tcp.refusedPuts;
                } else if (!answer->cut || !endedSoon()) {
                    ++result.tcp.failures;
                    if (result.tcp.failureTexts.size() < 10)
                        result.tcp.failureTexts.push_back(answer->text);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    runner.join();
    sampler.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(watch.drained(std::chrono::seconds(60))) << "the listener did not catch up with the program's packets";
    result.streams = watch.snapshot();
    // Up to the last Meta packet: the replay's end, before the tear-down frees.
    std::erase_if(samples, [&](const MemorySample& s) { return s.at > result.streams.lastMetaAt; });
    result.memory = summarise(samples);
    return result;
}

void report(int mode, const PhaseResult& r, const kxtools::RecordingSummary& recording)
{
    const auto& m = r.memory;
    std::printf("\n=== soak, tracking mode %d: %.1f s ===\n", mode, r.seconds);
    std::printf("process: exit %d, signal %d, timed out %s\n", r.process.exitCode, r.process.termSignal,
                r.process.timedOut ? "yes" : "no");
    std::printf("VmRSS (KiB): start %ld, after warm-up (%.1f s) %ld, peak after warm-up %ld, end of replay (%.1f s) %ld; "
                "growth %ld; slope %.1f KiB/min; RssAnon %ld -> %ld; %zu samples\n",
                m.startKiB, m.warmS, m.warmKiB, m.peakAfterWarmKiB, m.endS, m.endKiB, m.growthKiB(),
                m.slopeKiBPerMin, m.warmAnonKiB, m.endAnonKiB, m.samples);
    for (int s = 0; s < streamCount; ++s) {
        const auto& t = r.streams.streams[s];
        std::printf("%-4s packets %llu, malformed %llu, types:", streamNames[s],
                    static_cast<unsigned long long>(t.packets), static_cast<unsigned long long>(t.malformed));
        for (const auto& [type, count] : t.types)
            std::printf(" %d x %llu", type, static_cast<unsigned long long>(count));
        std::printf("\n");
    }
    std::printf("Meta: %llu of %llu IMU records (%.1f%%), %llu with a GPS block, tick regressions %llu\n",
                static_cast<unsigned long long>(r.streams.streams[meta].packets),
                static_cast<unsigned long long>(recording.imuRecords),
                100.0 * static_cast<double>(r.streams.streams[meta].packets) /
                    static_cast<double>(std::max<std::uint64_t>(1, recording.imuRecords)),
                static_cast<unsigned long long>(r.streams.gpsBlocks),
                static_cast<unsigned long long>(r.streams.tickRegressions));
    std::printf("TCP: %llu exchanges on %llu connections, %llu failures; %llu files put and read back, %llu puts "
                "refused for a chunk (%zu chunks read after the wait)\n",
                static_cast<unsigned long long>(r.tcp.exchanges), static_cast<unsigned long long>(r.tcp.connections),
                static_cast<unsigned long long>(r.tcp.failures), static_cast<unsigned long long>(r.tcp.puts),
                static_cast<unsigned long long>(r.tcp.refusedPuts), kxtest::occurrences(r.process.out, lateChunkLine));
    const auto count = [&](const std::string& text) { return kxtest::occurrences(r.process.out, text); };
    std::printf("shared memory: an image of this run in %llu of %llu looks, the last of tick %u\n",
                static_cast<unsigned long long>(r.sharedImages), static_cast<unsigned long long>(r.sharedLooks),
                r.lastSharedTick);
    std::printf("console: %zu IMU sample drop, %zu frame drop, %zu shared memory busy lines, %zu bytes\n",
                count("IMU samples dropped"), count("frame drop"), count("Shared memory busy"),
                r.process.out.size());
    std::fflush(stdout);
}

TEST(Soak, ReplayUnderListenersAndTcpClientStaysHealthy)
{
    // Sanitizer builds look for reports, not for slow growth: a shorter run
    // keeps their much slower recording generation within the time-out.
    const double totalS = envNumber("KX_SOAK_SECONDS", kxtest::sanitized ? 20.0 : 40.0);
    const double speed = envNumber("KX_SOAK_SPEED", 10.0);
    const int modes[] = {1, 5};
    const double phaseS = totalS / std::size(modes);

    ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-soak");
    kxtools::RecordingSettings settings;
    settings.durationS = std::max(1.0, std::round(phaseS * speed));
    // Two frames a second of recording, at most 3000 frames (900 MB).
    settings.frameRateHz = std::min(2.0, 3000.0 / settings.durationS);
    // Ticks of their own, apart from those of other runs that write the same
    // shared-memory block (ticks stay below 2^24: slots of 100000).
    if (settings.durationS * settings.imuRateHz < 100000.0)
        settings.firstTick = 4000u + 100000u * (static_cast<std::uint32_t>(::getpid()) % 160u);
    const auto recording = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    std::printf("recording: %.0f s, %llu IMU, %llu image, %llu GPS records; speed %gx, about %.0f s per mode\n",
                settings.durationS, static_cast<unsigned long long>(recording.imuRecords),
                static_cast<unsigned long long>(recording.imageRecords),
                static_cast<unsigned long long>(recording.gpsRecords), speed, settings.durationS / speed);

    for (const int mode : modes) {
        SCOPED_TRACE("tracking mode " + std::to_string(mode));
        const PhaseResult r = runPhase(dir, mode, speed, settings.durationS / speed, recording);
        report(mode, r, recording);

        // Ended by itself, cleanly, after the whole recording.
        ASSERT_FALSE(r.process.timedOut);
        EXPECT_EQ(r.process.termSignal, 0);
        EXPECT_EQ(r.process.exitCode, 0) << r.process.err;
        EXPECT_EQ(r.process.err, "");
        // The summary, matched on the output's tail (a regular expression over
        // the whole megabyte would be slow and deep); the TCP server may still
        // report the client's last exchange after it.
        const std::regex summary("\nPlayback complete\nTime elapsed: [0-9:]+\nIMU Records:   " +
                                 std::to_string(recording.imuRecords - 1) + "\nImage Records: " +
                                 std::to_string(recording.imageRecords) + "\nGPS Records:   " +
                                 std::to_string(recording.gpsRecords) + "\n");
        const auto at = r.process.out.rfind("\nPlayback complete\n");
        ASSERT_NE(at, std::string::npos);
        const std::string tail = r.process.out.substr(at);
        EXPECT_TRUE(std::regex_search(tail, summary, std::regex_constants::match_continuous)) << tail;

        // Every packet well-formed, the pipeline alive to the end. Samples
        // may be dropped under congestion, never reordered.
        for (int s = 0; s < streamCount; ++s)
            EXPECT_EQ(r.streams.streams[s].malformed, 0u) << streamNames[s];
        for (const auto& e : r.streams.errors)
            ADD_FAILURE() << e;
        // Replay loses no sample: one Meta packet per recorded IMU record.
        EXPECT_EQ(r.streams.streams[meta].packets, recording.imuRecords);
        EXPECT_EQ(r.streams.tickRegressions, 0u);
        ASSERT_TRUE(r.streams.lastTick.has_value());
        EXPECT_GE(*r.streams.lastTick - recording.firstTick, (recording.lastTick - recording.firstTick) * 9 / 10);
        if (mode == 1) {
            EXPECT_GT(r.streams.streams[core].types.count(10) ? r.streams.streams[core].types.at(10) : 0, 0u);
        }
        EXPECT_EQ(r.streams.streams[img].packets, 0u);

        // Camera images went on to the shared-memory block.
        EXPECT_GT(r.sharedImages, 0u);

        // The TCP server answered correctly throughout.
        EXPECT_EQ(r.tcp.failures, 0u);
        for (const auto& f : r.tcp.failureTexts)
            ADD_FAILURE() << f;
        EXPECT_GE(r.tcp.exchanges, 100u);
        EXPECT_GE(r.tcp.puts, 1u);
        // Each refused put a chunk the server had given up waiting for; the
        // last one may find the server gone before it reads the chunk.
        const std::size_t lateChunks = kxtest::occurrences(r.process.out, lateChunkLine);
        EXPECT_LE(lateChunks, r.tcp.refusedPuts);
        EXPECT_GE(lateChunks + (r.tcp.lastRefused ? 1 : 0), r.tcp.refusedPuts) << "puts refused for chunks in time";
        EXPECT_GE(r.tcp.connections, 2u);

        // Memory flat after warm-up; sanitizers keep freed memory in
        // quarantine and their shadow grows, so there it is only reported.
        EXPECT_GE(r.memory.samples, 10u);
        if (!kxtest::sanitized) {
            EXPECT_LT(r.memory.growthKiB(), growthBoundKiB);
        }
    }
}

} // namespace
