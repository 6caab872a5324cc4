// kxHub whose console stops reading (a pipe nobody reads, as a paused
// terminal or a stalled log pipe) or goes away (`| head -c`): the command
// port answers, the tracker streams and records, the stop signals end it
// with 0 and a whole recording, and once the console reads again one line
// says how many lines it lost.
#include "app/KxsimKavelo.h"
#include "app/ProgramRig.h"
#include "app/StreamStart.h"
#include "support/Sanitized.h"
#include "support/TcpCommandClient.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The command port's answer to a read of address 19 (the tracking mode),
// connecting until the program has opened the port; empty when it has not
// within the bound.
kxtest::Bytes trackingModeAnswer(std::uint16_t port, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    for (;;) {
        try {
            kxtest::TcpCommandClient tcp(port);
            return tcp.readConfig(19);
        } catch (const std::runtime_error&) {
            if (Clock::now() >= deadline)
                return {};
            std::this_thread::sleep_for(50ms);
        }
    }
}

void expectTrackingMode2(const kxtest::Bytes& answer)
{
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0], 0xC3);
    EXPECT_EQ(answer[1], 2);
    EXPECT_EQ(kxtest::TcpCommandClient::sum8(answer), 0u);
}

// A read of each address from first on, none of which a Kavelo tracker
// serves: each is answered and said on the console ("[TCP] Ignored config
// address <n> for read"), a line of one length while the addresses have as
// many digits. False when an answer did not come.
bool readIgnoredAddresses(kxtest::TcpCommandClient& tcp, std::uint32_t first, std::uint32_t count)
{
    constexpr std::uint32_t batch = 50;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(batch, count - done);
        kxtest::Bytes requests;
        for (std::uint32_t i = 0; i < n; ++i) {
            const kxtest::Bytes one = kxtest::TcpCommandClient::readConfigRequest(first + done + i);
            requests.insert(requests.end(), one.begin(), one.end());
        }
        if (!tcp.send(requests) || tcp.read(3 * n, 30s * kxtest::slowdown).size() != 3 * n)
            return false;
        done += n;
    }
    return true;
}

// Every recording under logs/ ends on whole records; how many it has.
std::size_t wholeRecordings(const fs::path& work)
{
    std::size_t recordings = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work / "logs", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "imu.bin")
            continue;
        recordings += kxtest::readRecordingThrough(it->path().parent_path()).imu > 0;
    }
    return recordings;
}

// A console full before the program starts, never read: the tracker is
// built and its command port answers, and each stop signal (a hang-up
// standing in for a closed console window) ends the program with 0.
TEST(StalledConsoleFromTheStart, CommandPortAnswersAndStopSignalsEndIt)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        kxtest::ProgramRig rig("kx-full-console");
        rig.writeConfig(rig.trackerSettings(2, (rig.work.path() / "ttyNOPE").string()));
        kxtest::ProcessOptions options = rig.options();
        options.holdOutput = true;
        options.fillOutput = true;
        kxtest::RunningProcess hub(kxtest::programPath(), {}, rig.work.path(), options);
        expectTrackingMode2(trackingModeAnswer(rig.tcpPort, 20s * kxtest::slowdown));
        hub.signal(signal);
        const kxtest::ProcessResult r = hub.wait(20s * kxtest::slowdown);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << "signal " << r.termSignal << "\n" << r.err;
    }
}

// kxHub recording `kxsim kavelo` in mode 2, its Meta stream to a receiver of
// the test's.
class StalledConsole : public kxtest::KxsimKavelo {
protected:
    StalledConsole() : KxsimKavelo("kx-stalled-console") {}

    // Meta packets go on: count more of them, in tick order, from now.
    void expectMetaGoesOn(std::size_t count)
    {
        ASSERT_TRUE(meta.drain(30s * kxtest::slowdown)) << "the receiver did not catch up with the Meta stream";
        const auto after = meta.take(count, 30s * kxtest::slowdown);
        ASSERT_EQ(after.size(), count);
        std::uint32_t previous = 0;
        for (const auto& d : after) {
            ASSERT_GE(d.bytes.size(), 7u);
            const std::uint32_t tick = d.bytes[3] | (d.bytes[4] << 8) | (d.bytes[5] << 16)
                                       | (static_cast<std::uint32_t>(d.bytes[6]) << 24);
            EXPECT_GT(tick, previous);
            previous = tick;
        }
    }

};

// The console stops reading while the tracker streams, and the command port
// fills it with lines: the port answers each, Meta goes on, and once the
// console reads again the lines it kept come in order, then the count of
// those it lost. Stalled again, Ctrl+C ends the program with 0 and a whole
// recording.
TEST_F(StalledConsole, NothingWaitsForItAndItsLossIsSaid)
{
    kxtest::ProcessOptions options = hubOptions();
    options.holdOutput = true;  // a pipe of one page, read until the stall
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), options);
    hub.holdOutput(false);
    ASSERT_TRUE(kxtest::awaitStreaming(hub, 0, 60s * kxtest::slowdown, [&] { return replug(); })) << hub.output();

    hub.holdOutput(true);
    // Far more lines than the console may hold back.
    constexpr std::uint32_t first = 1000, lines = 6000;
    {
        kxtest::TcpCommandClient tcp(tcpPort);
        ASSERT_TRUE(readIgnoredAddresses(tcp, first, lines));
        expectTrackingMode2(tcp.readConfig(19));
    }
    expectMetaGoesOn(200);

    hub.holdOutput(false);
    ASSERT_TRUE(hub.waitForLine(" console lines dropped", 30s * kxtest::slowdown)) << hub.output().substr(0, 4000);
    const std::string out = hub.output();
    // The lines kept: the first ones, in order; after them the count, which
    // takes in every line lost.
    static const std::regex ignored(R"(\]\[S1\] \[TCP\] Ignored config address ([0-9]+) for read\n)");
    std::uint32_t expected = first;
    std::size_t lastKept = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), ignored), end; it != end; ++it, ++expected) {
        ASSERT_EQ(std::stoul((*it)[1]), expected);
        lastKept = static_cast<std::size_t>(it->position());
    }
    const std::uint32_t kept = expected - first;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, lines);
    std::smatch said;
    static const std::regex dropped(R"((^|[\n\r])\[ +[0-9]+\.[0-9]{3} \] ([0-9]+) console lines dropped\n)");
    ASSERT_TRUE(std::regex_search(out, said, dropped)) << out.substr(0, 4000);
    EXPECT_GT(static_cast<std::size_t>(said.position()), lastKept);
    EXPECT_GE(std::stoul(said[2]), lines - kept);
    EXPECT_EQ(kxtest::occurrences(out, " console lines dropped"), 1u);

    hub.holdOutput(true);
    {
        kxtest::TcpCommandClient tcp(tcpPort);
        ASSERT_TRUE(readIgnoredAddresses(tcp, 10000, lines));
    }
    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.termSignal;
    EXPECT_GE(wholeRecordings(work.path()), 1u);
}

// The console's reader goes away after 1300 bytes (`kxHub | head -c 1300`):
// the program goes on streaming and answering, also saying lines after it,
// and Ctrl+C ends it with 0 and a whole recording.
TEST_F(StalledConsole, AReaderThatLeftEndsNothing)
{
    constexpr std::size_t limit = 1300;
    kxtest::ProcessOptions options = hubOptions();
    options.outputLimit = limit;
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), options);
    ASSERT_EQ(meta.take(1, 60s * kxtest::slowdown).size(), 1u) << hub.output();
    {
        // A streaming tracker says little once it runs (off a terminal, not
        // even the status line's turns): the command port makes it say more.
        kxtest::TcpCommandClient tcp(tcpPort);
        ASSERT_TRUE(readIgnoredAddresses(tcp, 1000, 100));
        const auto deadline = Clock::now() + 60s * kxtest::slowdown;
        while (hub.output().size() < limit && !hub.finished() && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(hub.output().size(), limit) << hub.output();
        ASSERT_TRUE(readIgnoredAddresses(tcp, 2000, 100));
    }

    expectMetaGoesOn(400);
    expectTrackingMode2(trackingModeAnswer(tcpPort, 10s * kxtest::slowdown));
    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.termSignal;
    EXPECT_GE(wholeRecordings(work.path()), 1u);
}

} // namespace
