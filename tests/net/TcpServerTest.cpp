// The TCP command server on real loopback sockets, driven by a client written
// from the protocol tables, serving a tracker double that records the
// commands it is asked for.
#include "net/TcpServer.h"

#include "net/TrackerCommands.h"
#include "support/ConsoleCapture.h"
#include "support/FileSyncLog.h"
#include "support/TcpCommandClient.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;
using kxtest::TcpCommandClient;
using Kind = kxtest::FileSyncLog::Kind;

// Zero bytes of content, so no chunk follows this reply. Its bytes obey the same rule as other
// framed replies: C5 + 3B is 0x100, so the whole sums to 0 modulo 256.
const Bytes getFileFailure{0xC5, 0x00, 0x00, 0x00, 0x3B};
// A reply of length zero: C0 + 40 is 0x100. A successful pass-through that asks for 0 answer bytes
// has exactly these three bytes too, so the two cannot be told apart on the wire.
const Bytes passThroughFailure{0xC0, 0x00, 0x40};

// Test content in which a misplaced chunk shows. i * 7 alone repeats after 256 bytes, so two
// 512-byte chunks would look alike; the i >> 8 term shifts each block of 256 by one. With seed 1,
// byte 0 is 1, byte 256 is 2 and byte 512 is 3.
Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// The characters only, without a terminating zero, so the size equals the length a file reply
// announces.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The lines a file transfer printed about its tries, in order, from "TCP: "
// on (the console's prefix cut off).
std::vector<std::string> tryLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // Each failed try ends in one of these two messages: the wait for the acknowledgement
        // failed, or the copy could not be written at all. Counting both keeps one line for each
        // try, however the connection broke.
        for (const char* kind : {"TCP: No ACK received - ", "TCP: Writing to socket failed - "}) {
            const auto at = line.find(kind);
            if (at != std::string::npos)
                lines.push_back(line.substr(at));
        }
    }
    return lines;
}

// A tracker that answers from a script and records what the server asked.
class ScriptedTracker final : public TrackerCommands {
public:
    // The parameter has the member's name and has been moved from by the time the body runs, so
    // the body must say this->folder to reach the path.
    explicit ScriptedTracker(fs::path folder) : folder(std::move(folder)) { fs::create_directories(this->folder); }

    int trackerIndex() const override { return 0; }
    std::string dataFolder() const override { return folder.string(); }

    // One recorded transfer to the tracker, used for files and firmware alike; a firmware image
    // has no name, so its name stays empty.
    struct FileCall {
        std::string name;
        Bytes data;
    };

    // Script; the test thread may change it between requests.
    std::atomic<bool> passThroughOk{true};
    // These settings are atomic because the server calls the tracker from its own thread while the
    // test changes them. The file answer is not a single value, so it goes through setTrackerFile
    // and the mutex instead.
    std::atomic<std::uint8_t> configValue{0x5A};
    std::atomic<std::uint32_t> reportedSizeExtra{0};  // readFile reports this much more than it wrote
    std::atomic<bool> writeOk{true};
    std::atomic<bool> upgradeOk{true};
    void setTrackerFile(std::optional<Bytes> file)
    {
        std::lock_guard lock(callsMutex);
        trackerFile = std::move(file);
    }

    bool imuPassThrough(const std::uint8_t* frame, std::size_t length, std::uint8_t* reply,
                        std::size_t capacity) override
    {
        std::lock_guard lock(callsMutex);
        // Recorded before the outcome is decided, so a frame the tracker then refuses still counts
        // as having reached it.
        passThroughFrames.emplace_back(frame, frame + length);
        // The frame is AB, C0, one byte, n, the n command bytes, then the wanted answer length r.
        // The command starts at index 4, so r is at 4 + n: with n = 2 it is frame[6].
        const std::size_t wanted = frame[frame[3] + 4];
        if (!passThroughOk || wanted > capacity)
            return false;
        // The answer counts up from 0x10, so the test can tell from each reply byte that it came
        // from here and stands in its place.
        for (std::size_t i = 0; i < wanted; ++i)
            reply[i] = static_cast<std::uint8_t>(0x10 + i);
        return true;
    }
    // The same value answers whatever the address, so a test learns which address the server
    // decoded from configReads, not from the reply.
    std::uint8_t getConfig(std::uint32_t address) override
    {
        std::lock_guard lock(callsMutex);
        configReads.push_back(address);
        return configValue;
    }
    // Reports failure although the write is recorded. The tests still expect the C4 reply, so that
    // reply must not depend on this result.
    bool setConfig(std::uint32_t address, std::uint8_t value) override
    {
        std::lock_guard lock(callsMutex);
        configWrites.emplace_back(address, value);
        return false;
    }
    bool readFile(const std::string& name, std::uint8_t* buffer, std::uint32_t capacity,
                  std::uint32_t& size) override
    {
        std::lock_guard lock(callsMutex);
        // Name and capacity are recorded before the file is looked at, so calls that then fail
        // appear in the records as well.
        readCapacities.push_back(capacity);
        readNames.push_back(name);
        if (!trackerFile || trackerFile->size() > capacity)
            return false;
        std::copy(trackerFile->begin(), trackerFile->end(), buffer);
        // Only the real bytes were copied above; the extra merely inflates the reported size. With
        // 600 bytes and an extra of 64000 the server is told 64600, more than the capacity it
        // offered.
        size = static_cast<std::uint32_t>(trackerFile->size()) + reportedSizeExtra;
        return true;
    }
    bool writeFile(const std::string& name, const std::uint8_t* data, std::uint32_t size) override
    {
        std::lock_guard lock(callsMutex);
        // The bytes are copied and kept whatever writeOk says, so a test can check the data of a
        // write that was answered with failure. upgradeFirmware does the same.
        written.push_back({name, Bytes(data, data + size)});
        return writeOk;
    }
    bool upgradeFirmware(const std::uint8_t* image, std::uint32_t size) override
    {
        std::lock_guard lock(callsMutex);
        firmware.push_back({"", Bytes(image, image + size)});
        return upgradeOk;
    }

    // Copies a record while the lock is held, so a test can read it while the server thread may
    // still be adding to it. The member comes in by reference and is first read under the lock;
    // the copy is complete before the lock is released.
    template <typename T>
    T snapshot(const T& member)
    {
        std::lock_guard lock(callsMutex);
        return member;
    }

    const fs::path folder;
    std::mutex callsMutex;  // guards trackerFile and the records below
    std::optional<Bytes> trackerFile;  // readFile answer; none: failure
    std::vector<Bytes> passThroughFrames;
    std::vector<std::uint32_t> configReads;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> configWrites;
    std::vector<std::uint32_t> readCapacities;
    std::vector<std::string> readNames;
    std::vector<FileCall> written;
    std::vector<FileCall> firmware;
};

// A tracker double with its data folder in a scratch directory, and a server
// on a port the system picks.
class TcpServerTest : public ::testing::Test {
protected:
    // The tracker must exist before the server, which is given a reference to it. Port 0 lets the
    // system choose a free port, so clients must ask server->port() after start() for the real
    // one.
    void SetUp() override
    {
        tracker = std::make_unique<ScriptedTracker>(dataFolder());
        // A client on a loaded machine may pause between the pieces of a
        // chunk for longer than one receive time-out; the bound itself is
        // tested on a server with the default.
        server = std::make_unique<TcpServer>(0, *tracker, tolerantStallMs);
        server->start();
    }
    // The server goes first: until it is gone, its thread may still call into the tracker.
    void TearDown() override
    {
        server.reset();
        tracker.reset();
    }

    // One level below the scratch directory, so that a test can place a file just outside the data
    // folder and check that no name reaches it.
    fs::path dataFolder() const { return work.path() / "S1"; }
    std::unique_ptr<TcpCommandClient> connect() { return std::make_unique<TcpCommandClient>(server->port()); }

    // The stream is closed on return, so the content has been handed to the system before a test
    // sends the request that reads it.
    void writeDataFile(const std::string& name, const Bytes& bytes)
    {
        std::ofstream out(dataFolder() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Passed as the server's third argument in SetUp. It bounds the pause inside a chunk the
    // server is receiving; the wait for an acknowledgement stays at 50 ms, as the expected lines
    // of the transfer tests show.
    static constexpr unsigned tolerantStallMs = 5000;

    // A get-file request for a file of two chunks that the client, doing its
    // part after the request, never acknowledges; the tries' lines once the
    // server has given the transfer up.
    std::vector<std::string> triesOfAnUnacknowledgedTransfer(const std::function<void(TcpCommandClient&)>& clientPart)
    {
        writeDataFile("two.bin", pattern(600, 1));
        // Capturing starts before the client connects, so no try can print its line unseen.
        kxtest::ConsoleCapture console;
        auto client = connect();
        EXPECT_TRUE(client->send(TcpCommandClient::getFileRequest(0, "two.bin")));
        clientPart(*client);
        // This message comes once the tries are used up, so waiting for it makes the list
        // complete. The client object lives until the text is taken, so a client meant to be
        // silent stays connected through all the tries.
        EXPECT_TRUE(console.waitFor("Failed to send two.bin via TCP", std::chrono::seconds(60)));
        return tryLines(console.text());
    }

    kxtest::TempWorkDir work{"kx-tcp"};
    std::unique_ptr<ScriptedTracker> tracker;
    std::unique_ptr<TcpServer> server;
};

// The reply is complete and its bytes sum to 0 modulo 256.
void expectFramedReply(const Bytes& reply, std::size_t length)
{
    // The length has to be checked first, since an empty reply would also sum to 0.
    ASSERT_EQ(reply.size(), length);
    EXPECT_EQ(TcpCommandClient::sum8(reply), 0u);
}

// Checks the fixed requests end to end: the reply bytes on one side, the address and value the
// tracker was given on the other.
TEST_F(TcpServerTest, RequestsFromTheTablesGetTheirReplies)
{
    auto client = connect();

    // Requests and replies of the protocol, byte for byte.
    ASSERT_TRUE(client->send({0xAB, 0xC3, 0x05, 0x00, 0x00, 0x8D}));
    const Bytes config = client->read(3);
    expectFramedReply(config, 3);
    EXPECT_EQ(config[0], 0xC3);
    EXPECT_EQ(config[1], 0x5A);

    ASSERT_TRUE(client->send({0xAB, 0xC4, 0x05, 0x00, 0x00, 0x01, 0x8B}));
    // A config write is answered by its command byte alone, with no length and no checksum.
    EXPECT_EQ(client->read(1), Bytes{0xC4});

    // All three address bytes count, low byte first.
    tracker->configValue = 0xE1;
    // The expected checksum wraps below zero and the cast brings it back: 0x100 - C3 - E1 becomes
    // 5C, and C3 + E1 + 5C is 0x200.
    EXPECT_EQ(client->readConfig(0x123456), (Bytes{0xC3, 0xE1, static_cast<std::uint8_t>(0x100 - 0xC3 - 0xE1)}));
    // The address 0xABFFFE holds the start byte AB inside the request. The server must take it as
    // data there and not as the beginning of a new request.
    ASSERT_TRUE(client->send(TcpCommandClient::request(0xC4, {0xFE, 0xFF, 0xAB, 0x07})));
    EXPECT_EQ(client->read(1), Bytes{0xC4});

    EXPECT_EQ(tracker->snapshot(tracker->configReads), (std::vector<std::uint32_t>{5, 0x123456}));
    const auto writes = tracker->snapshot(tracker->configWrites);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_pair(std::uint32_t{5}, std::uint8_t{1}));
    EXPECT_EQ(writes[1], std::make_pair(std::uint32_t{0xABFFFE}, std::uint8_t{7}));
}

// Follows the limits of both directions. A frame has n + 7 bytes, so n = 248 gives the full 255. A
// reply has r + 3 bytes, so r = 13 gives 16, and r = 14 is refused before the tracker is asked.
TEST_F(TcpServerTest, PassThroughHandsTheWholeFrameOverAndBoundsTheReply)
{
    // Whether the tracker is reached and whether an answer comes are kept apart, because the same
    // failure reply has two causes: the server refuses an answer length itself, or the tracker is
    // asked and cannot answer.
    struct Case {
        std::size_t commandBytes;   // n
        std::uint8_t replyBytes;    // r
        bool trackerOk;
        bool reachesTracker;
        bool answered;              // false: the failure reply
    };
    const Case cases[] = {
        {2, 4, true, true, true},
        {0, 0, true, true, true},
        {248, 13, true, true, true},    // the longest frame and the largest answer that fit
        {3, 14, true, false, false},    // the answer would not fit the reply area
        {3, 255, true, false, false},
        {3, 2, false, true, false},     // the tracker cannot answer
    };
    // One connection serves all the cases, so each one also shows that a failure before it left
    // the stream in step.
    auto client = connect();
    std::size_t expectedCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.commandBytes << " r=" << int(c.replyBytes));
        tracker->passThroughOk = c.trackerOk;
        Bytes body{0x11, static_cast<std::uint8_t>(c.commandBytes)};
        const Bytes command = pattern(c.commandBytes, 0x20);
        body.insert(body.end(), command.begin(), command.end());
        body.push_back(c.replyBytes);
        body.push_back(0x22);
        const Bytes frame = TcpCommandClient::request(0xC0, body);
        // The 7 bytes beside the command are the start byte, the command code, the four other body
        // bytes and the checksum.
        ASSERT_EQ(frame.size(), c.commandBytes + 7);
        ASSERT_TRUE(client->send(frame));

        if (c.answered) {
            // The reply is C0, r, the r answer bytes and a checksum. For r = 4 that is C0 04 10 11
            // 12 13 F6, seven bytes in all.
            const Bytes reply = client->read(c.replyBytes + 3u);
            expectFramedReply(reply, c.replyBytes + 3u);
            EXPECT_EQ(reply[0], 0xC0);
            EXPECT_EQ(reply[1], c.replyBytes);
            for (std::size_t i = 0; i < c.replyBytes; ++i)
                EXPECT_EQ(reply[2 + i], 0x10 + i);
        } else {
            EXPECT_EQ(client->read(3), passThroughFailure);
        }
        if (c.reachesTracker)
            ++expectedCalls;
        const auto frames = tracker->snapshot(tracker->passThroughFrames);
        // A refused case must leave the count as it was: after the first three cases it is 3, it
        // stays 3 through r = 14 and r = 255, and the last case makes it 4.
        ASSERT_EQ(frames.size(), expectedCalls);
        if (c.reachesTracker) {
            // The tracker gets the frame exactly as the client sent it, start byte and checksum
            // included.
            EXPECT_EQ(frames.back(), frame);
        }
    }
}

TEST_F(TcpServerTest, StrayBytesAndBadRequestsInOneBurstLeaveTheNextRequestServed)
{
    auto client = connect();
    testing::internal::CaptureStdout();
    // C3 is a command code, but without AB before it the server must skip it like any other stray
    // byte.
    Bytes burst{0x00, 0x17, 0xC3};                                // stray bytes
    // AB + C3 + 05 is 0x173, which leaves 0x73 instead of 0 modulo 256.
    const Bytes badSum{0xAB, 0xC3, 0x05, 0x00, 0x00, 0x00};       // checksum off
    burst.insert(burst.end(), badSum.begin(), badSum.end());
    const Bytes good = TcpCommandClient::readConfigRequest(9);
    burst.insert(burst.end(), good.begin(), good.end());
    ASSERT_TRUE(client->send(burst));
    const Bytes reply = client->read(3);
    const std::string output = testing::internal::GetCapturedStdout();
    expectFramedReply(reply, 3);
    // Only address 9 was read: the request with the wrong sum, which asked for address 5, never
    // got as far as the tracker.
    EXPECT_EQ(tracker->snapshot(tracker->configReads), std::vector<std::uint32_t>{9});
    EXPECT_NE(output.find("TCP: Command checksum failure"), std::string::npos) << output;
}

// Requests that must get no reply at all: each goes on its own connection,
// which the client then half-closes, so the server's whole answer is what
// arrives before it closes its side.
TEST_F(TcpServerTest, RejectedRequestsGetNoReply)
{
    auto name = [](std::size_t n) { return std::string(n, 'n'); };
    // With n = 249 the frame is 249 + 7 = 256 bytes, one more than the longest the server takes.
    Bytes longPassThrough{0x11, 249};
    const Bytes command(249, 0x01);
    longPassThrough.insert(longPassThrough.end(), command.begin(), command.end());
    longPassThrough.push_back(1);
    longPassThrough.push_back(0);
    struct Case {
        const char* label;
        Bytes bytes;
        const char* message;
    };
    // The name limits follow from the same 255 bytes. A get-file frame adds five to the name:
    // start, command, source, terminator and checksum, so 250 fits and 251 does not. A put-file
    // frame also carries the three-byte size, so its limit is 247.
    const Case cases[] = {
        {"bad checksum", {0xAB, 0xC3, 0x05, 0x00, 0x00, 0x00}, "TCP: Command checksum failure"},
        {"unknown command", {0xAB, 0x99, 0x01, 0x02, 0x03}, "TCP: Unrecognized command (99)\n"},
        {"truncated", {0xAB, 0xC3, 0x05, 0x00}, "failed to read remainder of command\n"},
        {"get without terminator", {0xAB, 0xC5, 0x00, 'a', 'b'}, nullptr},
        {"pass-through frame over 255 bytes", TcpCommandClient::request(0xC0, longPassThrough),
         "TCP: Command too long (c0)\n"},
        {"get-file name over 250 bytes", TcpCommandClient::getFileRequest(0, name(251)), "TCP: Command too long (c5)\n"},
        {"put-file name over 247 bytes", TcpCommandClient::putFileRequest(0, name(248), 1),
         "TCP: Command too long (c6)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto client = connect();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(client->send(c.bytes));
        // The half-close tells the server that no more bytes will come, so the truncated request
        // ends at the end of the stream. The client can still receive, and so would see any reply.
        client->finishSending();
        const Bytes answer = client->readToEnd();
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(answer.empty());
        // The request without a terminator is judged only by its missing reply; no message is
        // expected of it.
        if (c.message) {
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
        }
        EXPECT_NE(output.find("TCP: Client disconnected"), std::string::npos) << output;
    }
    // Checked before the requests below, whose config read does reach the tracker and would no
    // longer leave this record empty.
    EXPECT_TRUE(tracker->snapshot(tracker->configReads).empty());
    EXPECT_TRUE(tracker->snapshot(tracker->passThroughFrames).empty());

    // The longest names that fit a frame are served.
    auto client = connect();
    // There is no such file, so the failure reply is the right answer here. Getting a reply at all
    // shows that the name was accepted; one byte more gets silence.
    EXPECT_EQ(client->getFile(0, name(250)).head, getFileFailure);
    const Bytes data{1, 2, 3};
    EXPECT_EQ(client->putFile(0, name(247), data), (Bytes{0xC6, 0xC7}));
    // The last C7 acknowledges the chunk, not the stored file. Requests are handled in order, so
    // the reply to this one shows that the put is finished and the file can be read.
    EXPECT_EQ(client->readConfig(1).size(), 3u);
    EXPECT_EQ(kxtest::readBytes(dataFolder() / name(247)), data);
}

TEST_F(TcpServerTest, GetFileServesVersionTextsUnlessTheDataFolderHasTheFile)
{
    const std::pair<const char*, const char*> versions[] = {
        {"kxHubVersion.inf", "kxHub Version: 5.06 (Dec  8 2017)"},
        {"kxRxVersion.inf", "kxHub Version: 5.06 (Dec  8 2017)"},
        {"kxCoreVersion.inf", "kxCore Version: N/A"},
        {"kxTxVersion.inf", "Kavelo FW Version: N/A"},
    };
    auto client = connect();
    for (const auto& [file, version] : versions) {
        SCOPED_TRACE(file);
        const auto result = client->getFile(0, file);
        ASSERT_TRUE(result.complete);
        Bytes head{0xC5};
        // The announced length is that of the text without a terminating zero and without the
        // chunk's fill: "kxCore Version: N/A" announces 19 although 512 data bytes travel.
        TcpCommandClient::append24(head, static_cast<std::uint32_t>(std::string(version).size()));
        head.push_back(TcpCommandClient::checksum(head));
        EXPECT_EQ(result.head, head);
        ASSERT_EQ(result.chunks.size(), 1u);
        Bytes expectedData = text(version);
        expectedData.resize(512, 0);
        // A chunk is 518 bytes: AB, C7, a three-byte offset, 512 data bytes and a checksum.
        // Cutting 5 from the front and 1 from the end leaves the data with its zero fill.
        EXPECT_EQ(Bytes(result.chunks[0].begin() + 5, result.chunks[0].end() - 1), expectedData);
    }

    testing::internal::CaptureStdout();
    // Names are compared exactly; other names and other sources fail.
    EXPECT_EQ(client->getFile(0, "kxhubversion.inf").head, getFileFailure);
    EXPECT_EQ(client->getFile(0, "missing.txt").head, getFileFailure);
    EXPECT_EQ(client->getFile(2, "kxHubVersion.inf").head, getFileFailure);
    // A file of that name in the data folder wins over the built-in text.
    writeDataFile("kxCoreVersion.inf", text("site build 7"));
    // getFile gives the data without the chunk's fill, so it can be compared with the 12
    // characters of the text.
    EXPECT_EQ(client->getFile(0, "kxCoreVersion.inf").data, text("site build 7"));
    EXPECT_EQ(client->readConfig(1).size(), 3u);  // the last message is out
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Failed to load missing.txt from disk"), std::string::npos) << output;
    EXPECT_NE(output.find("Sent kxCoreVersion.inf via TCP"), std::string::npos) << output;
}

TEST_F(TcpServerTest, FilesTravelInZeroFilledChunksOf512Bytes)
{
    auto client = connect();
    // The sizes stand at the edges of a chunk: none, one byte, exactly one full chunk, and one
    // byte more, which needs a second. 70000 does not fit 16 bits, so the third byte of the size
    // and offset fields counts as well.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{512}, std::size_t{513},
                                   std::size_t{70000}}) {
        SCOPED_TRACE(size);
        const Bytes content = pattern(size, static_cast<std::uint8_t>(size));
        writeDataFile("blob.bin", content);
        const auto result = client->getFile(0, "blob.bin");
        ASSERT_TRUE(result.complete);
        ASSERT_EQ(result.head.size(), 5u);
        EXPECT_EQ(result.head[0], 0xC5);
        EXPECT_EQ(TcpCommandClient::read24(result.head, 1), size);
        EXPECT_EQ(TcpCommandClient::sum8(result.head), 0u);
        // Rounds up to whole chunks: 512 gives 1, 513 gives 2 and 70000 gives 137. An empty file
        // has none.
        ASSERT_EQ(result.chunks.size(), (size + 511) / 512);
        for (std::size_t i = 0; i < result.chunks.size(); ++i) {
            const Bytes& chunk = result.chunks[i];
            EXPECT_EQ(chunk[0], 0xAB);
            EXPECT_EQ(chunk[1], 0xC7);
            EXPECT_EQ(TcpCommandClient::read24(chunk, 2), i * 512);
            EXPECT_EQ(TcpCommandClient::sum8(chunk), 0u);
        }
        if (!result.chunks.empty()) {
            // The bytes of the last chunk that belong to the file; the rest must be zero. For
            // 70000 bytes in 137 chunks that is 70000 - 69632 = 368, followed by 144 zeros. At 512
            // the chunk is full and the expected fill is empty.
            const std::size_t used = size - (result.chunks.size() - 1) * 512;
            const Bytes& last = result.chunks.back();
            EXPECT_EQ(Bytes(last.begin() + 5 + static_cast<long>(used), last.end() - 1), Bytes(512 - used, 0));
        }
        EXPECT_EQ(result.data, content);
    }
    // An empty file looks exactly like the failure reply.
    writeDataFile("empty.bin", {});
    EXPECT_EQ(client->getFile(0, "empty.bin").head, getFileFailure);
}

TEST_F(TcpServerTest, GetFileFromTheTracker)
{
    auto client = connect();
    testing::internal::CaptureStdout();
    tracker->setTrackerFile(pattern(600, 3));
    const auto result = client->getFile(1, "SensorCal.xml");
    EXPECT_EQ(result.data, pattern(600, 3));

    // The reported size becomes 64600 while the buffer holds 64000. The server must judge the
    // reported size before sending, or it would send bytes from beyond its buffer.
    tracker->reportedSizeExtra = 64000;  // claims more than the buffer holds
    EXPECT_EQ(client->getFile(1, "SensorCal.xml").head, getFileFailure);
    tracker->setTrackerFile(std::nullopt);
    EXPECT_EQ(client->getFile(1, "SensorCal.xml").head, getFileFailure);
    const std::string output = testing::internal::GetCapturedStdout();

    // All three requests reached the tracker, each with the same 64000-byte capacity, including
    // the two whose answers were refused.
    EXPECT_EQ(tracker->snapshot(tracker->readCapacities), (std::vector<std::uint32_t>(3, 64000)));
    EXPECT_EQ(tracker->snapshot(tracker->readNames), std::vector<std::string>(3, "SensorCal.xml"));
    EXPECT_NE(output.find("Retrieved SensorCal.xml from tracker"), std::string::npos) << output;
    EXPECT_NE(output.find("Failed to retrieve SensorCal.xml from tracker"), std::string::npos) << output;
}

TEST_F(TcpServerTest, FileBeyondTheSizeFieldIsRefused)
{
    {
        // The inner scope closes the stream, so the file exists and is no longer open when it is
        // resized.
        std::ofstream create(dataFolder() / "huge.bin");
    }
    fs::resize_file(dataFolder() / "huge.bin", 0x1000000);  // sparse, one byte over 24 bits
    auto client = connect();
    EXPECT_EQ(client->getFile(0, "huge.bin").head, getFileFailure);
    // The refused file must leave nothing behind on the connection, so the next reply is this
    // request's own three bytes.
    EXPECT_EQ(client->readConfig(1).size(), 3u);
}

TEST_F(TcpServerTest, UnacknowledgedChunkIsSentTenTimesThenTheTransferFails)
{
    writeDataFile("two.bin", pattern(600, 1));
    auto client = connect();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client->send(TcpCommandClient::getFileRequest(0, "two.bin")));
    ASSERT_EQ(client->read(5).size(), 5u);
    std::vector<Bytes> copies;
    // The client keeps its connection open and never answers, so the server sends the same 518
    // bytes again after each wait, ten copies in all.
    for (int i = 0; i < 10; ++i)
        copies.push_back(client->read(518));
    // Only after the tenth copy does the client half-close. The last try may then end by time-out
    // or by the closed connection, which is why the count below looks only at the beginning of the
    // message.
    client->finishSending();
    const Bytes rest = client->readToEnd();
    const std::string output = testing::internal::GetCapturedStdout();

    for (const Bytes& copy : copies) {
        ASSERT_EQ(copy.size(), 518u);
        EXPECT_EQ(TcpCommandClient::read24(copy, 2), 0u);
        EXPECT_EQ(copy, copies.front());
    }
    // Nothing may follow the tenth copy: no eleventh one, and not the second chunk, whose turn
    // comes only after the first is acknowledged.
    EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the tenth copy";
    std::size_t noAck = 0;
    for (std::size_t at = output.find("TCP: No ACK received - "); at != std::string::npos;
         at = output.find("TCP: No ACK received - ", at + 1))
        ++noAck;
    EXPECT_EQ(noAck, 10u) << output;
    EXPECT_NE(output.find("Failed to send two.bin via TCP"), std::string::npos) << output;
}

// Each of the ten tries says why it got no answer: how long the server
// waited for a client that is there but silent, or that the client closed;
// never a reason left over from an earlier client, and never none.
TEST_F(TcpServerTest, EachUnacknowledgedTrySaysWhyNoAnswerCame)
{
    const std::string timedOut = "TCP: No ACK received - no answer in 50 ms";
    const std::string closed = "TCP: No ACK received - Connection closed by client";
    struct Case {
        const char* label;
        std::function<void(TcpCommandClient&)> clientPart;
        std::string line;  // what each try prints
    };
    // The order matters. The first client finds a server with no earlier failure to report, and
    // the third follows one that closed, so a reason left over from that client would show up in
    // its lines.
    const Case cases[] = {
        {"silent, the first client", [](TcpCommandClient&) {}, timedOut},
        {"closes its side after the request", [](TcpCommandClient& client) { client.finishSending(); }, closed},
        {"reads every copy, acknowledges none, after a client that closed",
         [](TcpCommandClient& client) { EXPECT_EQ(client.read(5 + 10 * 518).size(), 5u + 10 * 518u); }, timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(triesOfAnUnacknowledgedTransfer(c.clientPart), std::vector<std::string>(10, c.line));
    }
}

// A client that aborts once the first chunk reached it: the tries before its
// reset arrived time out, the first try that meets it names the reset (in its
// No-ACK line, or, when the reset came between two tries, in the failed write
// of the next copy), and the copies after it cannot be written.
TEST_F(TcpServerTest, AResetDuringATransferIsNamed)
{
    const std::string timedOut = "TCP: No ACK received - no answer in 50 ms";
    // The server's lines carry the system's own text for the error, so the expected text is asked
    // from the system rather than written out here.
    const std::string reset = std::strerror(ECONNRESET);
    constexpr int attempts = 5;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::vector<std::string> lines = triesOfAnUnacknowledgedTransfer([](TcpCommandClient& client) {
            EXPECT_EQ(client.read(5 + 518).size(), 5u + 518u);
            client.reset();
        });
        ASSERT_EQ(lines.size(), 10u) << testing::PrintToString(lines);
        // The tries before the reset arrived all print the time-out line, and how many there are
        // depends on timing. The first line that differs is therefore the one that met the reset.
        const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line != timedOut; });
        // Every try timed out: the test thread was held off for all ten
        // time-outs before it could reset, and there is nothing to judge.
        if (named == lines.end())
            continue;
        EXPECT_TRUE(named->rfind("TCP: No ACK received - " + reset, 0) == 0
                    || named->rfind("TCP: Writing to socket failed - Error writing to socket..." + reset, 0) == 0)
            << *named;
        // Once the reset has been met the connection is gone, so each later try must already fail
        // at writing its copy and can no longer wait for an answer.
        for (auto later = named + 1; later != lines.end(); ++later)
            EXPECT_EQ(later->rfind("TCP: Writing to socket failed - Error writing to socket...", 0), 0u) << *later;
        // One attempt in which the reset came in time settles the matter; the others exist only
        // for runs where it came too late.
        return;
    }
    GTEST_SKIP() << "in " << attempts << " attempts the client's reset came only after all ten tries had "
                 << "timed out (the test thread was held off for over 0.5 s each time): nothing to judge";
}

TEST_F(TcpServerTest, MissedAcknowledgementRepeatsTheChunkAndTheTransferGoesOn)
{
    const Bytes content = pattern(600, 9);
    writeDataFile("two.bin", content);
    auto client = connect();
    ASSERT_TRUE(client->send(TcpCommandClient::getFileRequest(0, "two.bin")));
    ASSERT_EQ(client->read(5).size(), 5u);
    const Bytes first = client->read(518);
    const Bytes again = client->read(518);  // no acknowledgement: the same chunk once more
    EXPECT_EQ(again, first);
    ASSERT_TRUE(client->send({0xC7}));
    // A slow acknowledgement may have let one more copy go out already.
    Bytes second = client->read(518);
    // Copies of the first chunk that were already on their way are read past here. The server
    // sends a chunk at most ten times, so the loop is bounded, and pattern() makes the second
    // chunk differ from the first.
    for (int copies = 0; copies < 10 && second == first; ++copies)
        second = client->read(518);
    ASSERT_EQ(second.size(), 518u);
    // Offset 512 shows that the transfer went on to the second chunk after the repeated one.
    EXPECT_EQ(TcpCommandClient::read24(second, 2), 512u);
    ASSERT_TRUE(client->send({0xC7}));
    // A proper config reply shows that the transfer has ended and that the server is reading
    // requests again instead of waiting for acknowledgements.
    EXPECT_EQ(client->readConfig(1).size(), 3u);
}

TEST_F(TcpServerTest, NegativeAcknowledgementEndsTheTransfer)
{
    writeDataFile("two.bin", pattern(600, 2));
    auto client = connect();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client->send(TcpCommandClient::getFileRequest(0, "two.bin")));
    // The 5-byte head and the whole first chunk are read before the answer, so whatever arrives
    // later was sent after the C8.
    ASSERT_EQ(client->read(5 + 518).size(), 5u + 518u);
    ASSERT_TRUE(client->send({0xC8}));
    client->finishSending();
    const Bytes rest = client->readToEnd();
    const std::string output = testing::internal::GetCapturedStdout();
    // Unlike a missing answer, C8 brings no repeat: neither a second copy nor the next chunk may
    // follow it.
    EXPECT_TRUE(rest.empty());
    EXPECT_NE(output.find("TCP: Invalid data or nACK during file transfer"), std::string::npos) << output;
    EXPECT_NE(output.find("Failed to send two.bin via TCP"), std::string::npos) << output;
}

TEST_F(TcpServerTest, PutFileGoesToTheDataFolderTheTrackerOrTheFirmware)
{
    auto client = connect();
    testing::internal::CaptureStdout();
    const Bytes large = pattern(70000, 4);  // larger than the initial transfer buffer
    // One answer to the request and one for each chunk: 1 + 137 = 138 bytes for 70000. All start
    // as C7, and the first is then set to C6, the answer that accepts the request.
    const Bytes acks(1 + (large.size() + 511) / 512, 0xC7);
    Bytes expectedAnswers = acks;
    expectedAnswers[0] = 0xC6;

    // Each put is followed by a request whose reply shows the put was handled.
    auto put = [&](std::uint8_t destination, const std::string& name, const Bytes& data) {
        const Bytes answers = client->putFile(destination, name, data);
        EXPECT_EQ(client->readConfig(1).size(), 3u);
        return answers;
    };
    EXPECT_EQ(put(0, "saved.bin", large), expectedAnswers);
    // The old file is longer than the new one, so bytes of it left behind after the 513 new ones
    // would be found by the comparison below.
    writeDataFile("old.bin", pattern(2000, 1));
    EXPECT_EQ(put(0, "old.bin", pattern(513, 5)), (Bytes{0xC6, 0xC7, 0xC7}));
    EXPECT_EQ(put(0, "empty.bin", {}), Bytes{0xC6});
    EXPECT_EQ(put(1, "SensorCal.xml", pattern(513, 6)), (Bytes{0xC6, 0xC7, 0xC7}));
    EXPECT_EQ(put(2, "image.bin", pattern(1024, 7)), (Bytes{0xC6, 0xC7, 0xC7}));
    // A put that could not be stored, and one to an unknown destination
    // (which stores nothing), take the chunks and then end with C8.
    auto failedPut = [&](std::uint8_t destination, const std::string& name, const Bytes& data) {
        // putFile collects the answer to the request and one for each chunk. The verdict comes
        // after the last chunk, as one more byte, and only when the put failed, so it is read
        // separately.
        Bytes answers = client->putFile(destination, name, data);
        const Bytes final = client->read(1);
        answers.insert(answers.end(), final.begin(), final.end());
        EXPECT_EQ(client->readConfig(1).size(), 3u);
        return answers;
    };
    // The earlier puts each waited for a config reply, so none of them is still under way when the
    // tracker starts to refuse.
    tracker->upgradeOk = false;
    tracker->writeOk = false;
    EXPECT_EQ(failedPut(2, "image.bin", pattern(10, 8)), (Bytes{0xC6, 0xC7, 0xC8}));
    EXPECT_EQ(failedPut(1, "SensorCal.xml", pattern(10, 8)), (Bytes{0xC6, 0xC7, 0xC8}));
    // The server writes a put under the name with .part added. A directory of that name makes
    // opening it fail, which is where the message "Is a directory" below comes from.
    fs::create_directory(dataFolder() / "blocked.bin.part");
    EXPECT_EQ(failedPut(0, "blocked.bin", pattern(600, 2)), (Bytes{0xC6, 0xC7, 0xC7, 0xC8}));
    EXPECT_EQ(failedPut(3, "other.bin", pattern(600, 9)), (Bytes{0xC6, 0xC7, 0xC7, 0xC8}));
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(kxtest::readBytes(dataFolder() / "saved.bin"), large);
    EXPECT_EQ(kxtest::readBytes(dataFolder() / "old.bin"), pattern(513, 5));
    EXPECT_TRUE(fs::exists(dataFolder() / "empty.bin"));
    EXPECT_EQ(fs::file_size(dataFolder() / "empty.bin"), 0u);
    EXPECT_FALSE(fs::exists(dataFolder() / "other.bin"));
    EXPECT_FALSE(fs::exists(dataFolder() / "blocked.bin"));
    const auto written = tracker->snapshot(tracker->written);
    // One successful and one refused write: the tracker double records a write before it answers,
    // and puts to the data folder or an unknown destination do not reach it.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].name, "SensorCal.xml");
    EXPECT_EQ(written[0].data, pattern(513, 6));
    const auto firmware = tracker->snapshot(tracker->firmware);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].data, pattern(1024, 7));
    EXPECT_EQ(firmware[1].data, pattern(10, 8));
    for (const char* message : {"Saved saved.bin to disk", "Sent SensorCal.xml to tracker",
                                "Failed to send SensorCal.xml to tracker", "Firmware upgrade complete",
                                "Firmware upgrade failed", "Failed to save blocked.bin to disk: Is a directory\n"})
        EXPECT_NE(output.find(message), std::string::npos) << message << "\n" << output;
}

// A put replaces the data folder's file whole, never emptying it in place: a
// reader that has the old table open (a recording starting meanwhile) keeps
// it whole, and the new one is on the disk before its name is, the folder
// flushed after.
TEST_F(TcpServerTest, PutFileReplacesTheFileWholeFlushedBeforeItsRename)
{
    writeDataFile("environmentPSEs.cfg", pattern(2000, 1));
    const std::string path = (dataFolder() / "environmentPSEs.cfg").string();
    // The flushes are compared with the folder's resolved path, in case the scratch directory is
    // reached through a link; the rename is compared with the path as it is formed from the data
    // folder.
    const std::string canonicalFolder = fs::canonical(dataFolder()).string();
    // Opened before the put and read only after it, as a recording would do that starts just
    // before the table is replaced.
    std::ifstream oldTable(path, std::ios::binary);
    // Created after the old table is written and before the put, so that the log covers the
    // replacement.
    kxtest::FileSyncLog log;

    auto client = connect();
    EXPECT_EQ(client->putFile(0, "environmentPSEs.cfg", pattern(513, 5)), (Bytes{0xC6, 0xC7, 0xC7}));
    EXPECT_EQ(client->readConfig(1).size(), 3u);  // the put was handled

    EXPECT_EQ(kxtest::readBytes(path), pattern(513, 5));
    // A rename gives the name to a new file and leaves the old one to those who have it open, so
    // this stream still yields all 2000 old bytes.
    const Bytes old((std::istreambuf_iterator<char>(oldTable)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old, pattern(2000, 1));
    const auto events = log.events();
    // The order is what keeps the table whole through a power loss. The content is flushed while
    // it still has the .part name, so the real name never refers to unwritten data, and flushing
    // the folder then makes the rename itself last.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::fsync);
    EXPECT_EQ(events[0].path, canonicalFolder + "/environmentPSEs.cfg.part");
    EXPECT_EQ(events[1].kind, Kind::rename);
    EXPECT_EQ(events[1].to, path);
    EXPECT_EQ(events[2].kind, Kind::fsync);
    EXPECT_EQ(events[2].path, canonicalFolder);
}

TEST_F(TcpServerTest, BadChunkIsRefusedAndNothingIsStored)
{
    auto client = connect();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client->send(TcpCommandClient::putFileRequest(0, "bad.bin", 600)));
    ASSERT_EQ(client->read(1), Bytes{0xC6});
    const Bytes data = pattern(600, 1);
    ASSERT_TRUE(client->send(TcpCommandClient::chunk(0, data.data(), 512)));
    ASSERT_EQ(client->read(1), Bytes{0xC7});
    Bytes broken = TcpCommandClient::chunk(512, data.data() + 512, 88);
    // The chunk holds 5 bytes of head and 88 of data, so index 100 lies in the zero fill. One
    // flipped bit there shifts the sum by one, and the chunk must be refused although the file's
    // own bytes are intact.
    broken[100] ^= 0x01;
    ASSERT_TRUE(client->send(broken));
    EXPECT_EQ(client->read(1), Bytes{0xC8});
    EXPECT_EQ(client->readConfig(1).size(), 3u);
    const std::string output = testing::internal::GetCapturedStdout();
    // The first chunk was good and acknowledged, yet nothing of it may be stored: a file appears
    // whole or not at all.
    EXPECT_FALSE(fs::exists(dataFolder() / "bad.bin"));
    EXPECT_NE(output.find("Failed to read bad.bin from TCP client"), std::string::npos) << output;
}

TEST_F(TcpServerTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    // Lies directly above the data folder, so "../secret.inf" names a file that really exists and
    // the refusal cannot come from a missing file.
    work.write("secret.inf", "outside the data folder");
    // Besides paths, this covers a name that merely contains two dots, the empty name, and names
    // with control characters, among them the line break.
    const std::string names[] = {"../secret.inf", "/etc/hostname", "sub/file", "sub\\file", "..", "a..b",
                                 "", std::string("x\x01y"), std::string("x\x7Fy"), std::string("kx\nHub")};
    auto client = connect();
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        for (std::uint8_t source : {0, 1})
            EXPECT_EQ(client->getFile(source, name).head, getFileFailure);
        for (std::uint8_t destination : {0, 1, 2}) {
            // The whole transfer is taken, then refused.
            Bytes answers = client->putFile(destination, name, pattern(600, 3));
            const Bytes final = client->read(1);
            answers.insert(answers.end(), final.begin(), final.end());
            EXPECT_EQ(answers, (Bytes{0xC6, 0xC7, 0xC7, 0xC8}));
        }
    }
    EXPECT_EQ(client->readConfig(1).size(), 3u);
    // Names for the tracker are held to the same rule: the refusal comes before the tracker is
    // asked, even for firmware, where the tracker is given no name at all.
    EXPECT_TRUE(tracker->snapshot(tracker->readNames).empty());
    EXPECT_TRUE(tracker->snapshot(tracker->written).empty());
    EXPECT_TRUE(tracker->snapshot(tracker->firmware).empty());
    EXPECT_EQ(kxtest::readBytes(work.path() / "secret.inf"), text("outside the data folder"));
    std::size_t entries = 0;
    // Counts whatever entry is there, so a .part file left by a refused put would be noticed too.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dataFolder()))
        ++entries;
    EXPECT_EQ(entries, 0u);
}

TEST_F(TcpServerTest, RequestAndChunkSplitAcrossSegmentsAreReadWhole)
{
    // Pieces a few milliseconds apart, well inside one receive time-out.
    auto sendInPieces = [](TcpCommandClient& client, const Bytes& bytes, std::initializer_list<std::size_t> cuts) {
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            ASSERT_TRUE(client.send(Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut))));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            from = cut;
        }
        ASSERT_TRUE(client.send(Bytes(bytes.begin() + static_cast<long>(from), bytes.end())));
    };
    auto client = connect();
    // The cut falls inside the three address bytes: AB C3 03 goes first, and the rest of 0x0203
    // follows.
    sendInPieces(*client, TcpCommandClient::readConfigRequest(0x0203), {3});
    expectFramedReply(client->read(3), 3);

    Bytes body{0x11, 8};
    const Bytes command = pattern(8, 1);
    body.insert(body.end(), command.begin(), command.end());
    body.push_back(2);
    body.push_back(0);
    // The first piece ends right after the length byte n, the second in the middle of the 8
    // command bytes, so the server has to go on reading both for the length and for the data.
    sendInPieces(*client, TcpCommandClient::request(0xC0, body), {4, 9});
    expectFramedReply(client->read(5), 5);

    const Bytes data = pattern(300, 2);
    ASSERT_TRUE(client->send(TcpCommandClient::putFileRequest(0, "split.bin", 300)));
    ASSERT_EQ(client->read(1), Bytes{0xC6});
    // A chunk is 518 bytes however little data it has, so these pieces are 100, 200 and 218 bytes
    // long.
    sendInPieces(*client, TcpCommandClient::chunk(0, data.data(), data.size()), {100, 300});
    EXPECT_EQ(client->read(1), Bytes{0xC7});
    EXPECT_EQ(client->readConfig(1).size(), 3u);
    EXPECT_EQ(kxtest::readBytes(dataFolder() / "split.bin"), data);
    EXPECT_EQ(tracker->snapshot(tracker->configReads), (std::vector<std::uint32_t>{0x0203, 1}));
}

TEST_F(TcpServerTest, AStalledChunkIsRefusedAfterOneReceiveTimeOut)
{
    // The fixture's server has the long time-out; it gives way to one built without that argument,
    // which uses the default.
    server.reset();
    TcpServer strict(0, *tracker);
    strict.start();
    TcpCommandClient client(strict.port());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.send(TcpCommandClient::putFileRequest(0, "stalled.bin", 100)));
    ASSERT_EQ(client.read(1), Bytes{0xC6});
    const Bytes data = pattern(100, 3);
    const Bytes chunk = TcpCommandClient::chunk(0, data.data(), data.size());
    // 200 of the 518 bytes hold all 100 data bytes and part of the fill. The server must still
    // wait for the whole chunk and then give it up.
    ASSERT_TRUE(client.send(Bytes(chunk.begin(), chunk.begin() + 200)));  // the rest never comes
    EXPECT_EQ(client.read(1), Bytes{0xC8});
    // After the refusal the connection is still in step, and the next request on it is served.
    EXPECT_EQ(client.readConfig(1).size(), 3u);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dataFolder() / "stalled.bin"));
    EXPECT_NE(output.find("Failed to read stalled.bin from TCP client"), std::string::npos) << output;
}

TEST_F(TcpServerTest, OneClientAtATimeAndANewOneAfterADisconnect)
{
    testing::internal::CaptureStdout();
    auto first = connect();
    EXPECT_EQ(first->readConfig(1).size(), 3u);
    // A second client waits in the backlog while the first is served.
    auto second = connect();
    // Sending works although nobody serves this client yet: the system has completed the
    // connection and keeps the bytes until the server accepts it.
    ASSERT_TRUE(second->send(TcpCommandClient::readConfigRequest(2)));
    EXPECT_EQ(first->readConfig(3).size(), 3u);
    // The first client's request was sent later and has been answered, while the second, sent
    // earlier, still has no reply.
    EXPECT_FALSE(second->hasPending());
    first->close();
    EXPECT_EQ(second->read(3).size(), 3u);
    second->close();
    auto third = connect();
    EXPECT_EQ(third->readConfig(4).size(), 3u);
    const std::string output = testing::internal::GetCapturedStdout();
    // The order in which requests were served: 2 was sent before 3 but had to wait until the first
    // client had closed.
    EXPECT_EQ(tracker->snapshot(tracker->configReads), (std::vector<std::uint32_t>{1, 3, 2, 4}));
    EXPECT_NE(output.find("TCP: Client connected"), std::string::npos) << output;
    EXPECT_NE(output.find("TCP: Client disconnected"), std::string::npos) << output;
}

// A client whose host went away says nothing: keepalive finds it gone, and
// the client waiting behind it is served within a minute.
TEST_F(TcpServerTest, AVanishedClientIsLetGoAndTheNextOneIsServed)
{
    testing::internal::CaptureStdout();
    auto gone = connect();
    ASSERT_EQ(gone->readConfig(1).size(), 3u);
    auto next = connect();
    ASSERT_TRUE(next->send(TcpCommandClient::readConfigRequest(2)));
    if (!gone->vanish()) {
        // errno is saved at once, since the calls that follow may change it before it is printed.
        const int error = errno;
        // The capture must be ended before the test is left, because the framework allows only one
        // at a time and the next test could not start its own.
        testing::internal::GetCapturedStdout();
        GTEST_SKIP() << "a client cannot vanish without TCP_REPAIR, which needs CAP_NET_ADMIN: "
                     << std::strerror(error);
    }
    // The server gets no word that the client has gone, so the wait covers the whole time until
    // keepalive gives up on it.
    EXPECT_EQ(next->read(3, std::chrono::seconds(60)).size(), 3u);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tracker->snapshot(tracker->configReads), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_NE(output.find("TCP: Client disconnected"), std::string::npos) << output;
}

// A live client that sends nothing for a while keeps its connection (it
// answers the keepalive probes), and the next client keeps waiting.
TEST_F(TcpServerTest, AnIdleClientIsServedAfterThirtySeconds)
{
    testing::internal::CaptureStdout();
    auto idle = connect();
    ASSERT_EQ(idle->readConfig(1).size(), 3u);
    auto waiting = connect();
    ASSERT_TRUE(waiting->send(TcpCommandClient::readConfigRequest(2)));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    EXPECT_EQ(idle->readConfig(3).size(), 3u);
    EXPECT_FALSE(waiting->hasPending());
    const std::string output = testing::internal::GetCapturedStdout();
    // Address 2 is missing: the waiting client's request has not been taken up while the idle
    // client keeps its connection.
    EXPECT_EQ(tracker->snapshot(tracker->configReads), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(output.find("TCP: Client disconnected"), std::string::npos) << output;
}

TEST_F(TcpServerTest, StopEndsTheServerWhileAClientIsConnected)
{
    auto idle = connect();
    EXPECT_EQ(idle->readConfig(1).size(), 3u);
    // The name has no terminator and no checksum follows, so the server is in the middle of a
    // request when it is told to stop.
    ASSERT_TRUE(idle->send({0xAB, 0xC5, 0x00, 'a', 'b'}));  // a request left half-sent
    // stop() runs on a thread of its own so that the time it takes can be bounded here.
    auto stopped = std::async(std::launch::async, [this] { server->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The stop closes the connection, and the half-sent request gets no reply.
    EXPECT_TRUE(idle->readToEnd().empty());
    EXPECT_EQ(server->port(), 0u);
    server.reset();  // a second stop is harmless
}

} // namespace
