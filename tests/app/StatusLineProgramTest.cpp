// kxHub streaming `kxsim kavelo`, its status line as a service's log file
// gets it (a line per change of a slot's state, nothing for the spinner) and
// as a terminal shows it (redrawn every 50 ms, the spinner turning).
#include "app/KxsimKavelo.h"
#include "app/StreamStart.h"
#include "support/Sanitized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool isStatusLine(const std::string& line)
{
    static const std::regex status(R"(\(.\)S[1-4]( \(.\)S[1-4])*)");
    return std::regex_match(line, status);
}

std::vector<std::string> statusLines(const std::string& out)
{
    std::vector<std::string> status;
    for (const std::string& line : linesOf(out))
        if (isStatusLine(line))
            status.push_back(line);
    return status;
}

class StatusLineProgram : public kxtest::KxsimKavelo {
protected:
    StatusLineProgram() : KxsimKavelo("kx-status-line") {}

    void SetUp() override
    {
        KxsimKavelo::SetUp();
        settings["General.Master.logData"] = "0";
        writeSettings();
    }
};

// Standard output into a file, as a service has it: after the first status
// line of the stream, ten seconds of streaming add none; the tracker pulled
// out adds one. The file is clean lines: no spinner runs joined by carriage
// returns, "Stopping sensors..." on a line of its own.
TEST_F(StatusLineProgram, AFileGetsALinePerChange)
{
    kxtest::ProcessOptions options = hubOptions();
    options.outputFile = work.path() / "kxHub.log";
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), options);
    ASSERT_TRUE(kxtest::awaitStreaming(hub, 0, 60s * kxtest::slowdown, [&] { return replug(); })) << hub.output();
    ASSERT_TRUE(hub.waitForLine("(|)S1", 10s * kxtest::slowdown)) << hub.output();

    const std::size_t streamingLines = statusLines(hub.output()).size();
    std::this_thread::sleep_for(10s);
    ASSERT_EQ(hub.countLines("Kavelo disconnected"), 0u) << "the stream was lost:\n" << hub.output();
    EXPECT_EQ(statusLines(hub.output()).size(), streamingLines) << hub.output();

    // Pulled out.
    simulator->signal(SIGINT);
    simulator->wait(30s);
    simulator.reset();
    ASSERT_TRUE(hub.waitForLine("Kavelo disconnected", 30s * kxtest::slowdown)) << hub.output();
    const auto searching = [&] { return statusLines(hub.output()).size() > streamingLines; };
    for (const auto deadline = std::chrono::steady_clock::now() + 10s * kxtest::slowdown;
         !searching() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s); // for a line too many

    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> status = statusLines(r.out);
    ASSERT_EQ(status.size(), streamingLines + 1) << r.out;
    EXPECT_EQ(status[streamingLines - 1], "(|)S1");
    EXPECT_EQ(status.back(), "(S)S1");

    // The banner's carriage return is its own, not the status line's.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 1) << r.out;
    const std::vector<std::string> lines = linesOf(r.out);
    std::size_t longestMessage = 0;
    for (const std::string& line : lines)
        if (line.starts_with("[ "))
            longestMessage = std::max(longestMessage, line.size());
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), longestMessage) << line;
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Stopping sensors...done") != lines.end() ||
                std::find(lines.begin(), lines.end(), "Stopping sensors...") != lines.end())
        << r.out;
}

// On a terminal the status line is redrawn in place at least ten times a
// second (its period is 50 ms), the spinner turning.
TEST_F(StatusLineProgram, ATerminalRedrawsItWithItsSpinner)
{
    kxtest::ProcessOptions options = hubOptions();
    options.terminal = true;
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), options);
    ASSERT_TRUE(kxtest::awaitStreaming(hub, 0, 60s * kxtest::slowdown, [&] { return replug(); })) << hub.output();

    constexpr auto window = 3s;
    const std::size_t from = hub.output().size();
    std::this_thread::sleep_for(window);
    const std::string shown = hub.output().substr(from);
    static const std::regex draw(R"(\(([\\|/-])\)S1 \r)");
    std::size_t draws = 0;
    std::set<std::string> spinner;
    for (std::sregex_iterator it(shown.begin(), shown.end(), draw), end; it != end; ++it, ++draws)
        spinner.insert((*it)[1]);
    EXPECT_GE(draws, static_cast<std::size_t>(10 * window.count() / kxtest::slowdown)) << shown;
    EXPECT_EQ(spinner.size(), 4u) << shown;

    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\rStopping sensors..."), std::string::npos) << r.out;
}

} // namespace
