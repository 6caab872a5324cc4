/*
 * Captures standard output around the console's printing functions and matches it with regular
 * expressions, since the time in each prefix varies. Prints from one thread go through captured(),
 * while the tests with many threads start the capture before the threads and read it after the
 * joins, so that no output is missed. The Console fixture resets the global verbosity after each
 * test, and WholeLines also puts a line buffer under std::cout. The last test checks the clock
 * arithmetic and captures nothing.
 */
#include "console/Console.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// At least one blank must follow the opening bracket, then the digits with exactly three decimals
// and a blank before the closing one, as in "[   0.012 ]".
const std::string stamp = R"(\[ +[0-9]+\.[0-9]{3} \])";

// Takes a plain function pointer, so a lambda passed here cannot capture anything and has to reach
// what it needs through globals such as verbosity.
std::string captured(void (*print)())
{
    ::testing::internal::CaptureStdout();
    print();
    return ::testing::internal::GetCapturedStdout();
}

class Console : public ::testing::Test {
protected:
    // Verbosity is global: left at -1 by the last case of the filter test, it would silence the
    // messages of later tests.
    void TearDown() override { verbosity = 0; }
};

TEST_F(Console, PrefixAndTag)
{
    // Sensors count from 0 but their tags from 1, so 0 gives S1 and 3 gives S4, and -1 gives no
    // tag. The size comparison below holds while the time fits seven characters, up to 999.999.
    EXPECT_TRUE(std::regex_match(makeTimestampPrefix(-1), std::regex(stamp)));
    EXPECT_TRUE(std::regex_match(makeTimestampPrefix(0), std::regex(stamp + R"(\[S1\])")));
    EXPECT_TRUE(std::regex_match(makeTimestampPrefix(3), std::regex(stamp + R"(\[S4\])")));
    // Seven characters at least, three decimals: "  0.012".
    EXPECT_EQ(makeTimestampPrefix(-1).size(), std::string("[   0.000 ]").size());
}

TEST_F(Console, MessagesArePrintedLiterally)
{
    // Used as a format, these texts would read arguments that were never passed, and %n would
    // write through one.
    const std::string out = captured([] {
        printMessage("100% %s %d");
        printSensorMessage(1, "%n%n%n");
    });
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + R"( 100% %s %d\n)" + stamp + R"(\[S2\] %n%n%n\n)")))
        << out;
}

TEST_F(Console, FormattedOutputCarriesItsOwnLineEnd)
{
    // The argument x%d must come out as it is, without being expanded a second time.
    const std::string out = captured([] {
        printFormatted("value %d of %s\n", 7, "x%d");
        printSensorFormatted(0, "no line end");
    });
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + R"( value 7 of x%d\n)" + stamp + R"(\[S1\] no line end)")))
        << out;
}

TEST_F(Console, VerbosityFiltersLevels)
{
    struct Case {
        int verbosity;
        std::string shown; // levels 0, 1, 2 in order, then formatted
    };
    // A message shows when its level is not above the verbosity, so 1 lets levels 0 and 1 through,
    // and -1 hides even level 0. Formatted output appears in every case. The empty message leaves
    // nothing once prefix and line end are removed.
    const Case cases[] = {{0, "0F"}, {1, "01F"}, {2, "012F"}, {-1, "F"}};
    for (const auto& c : cases) {
        verbosity = c.verbosity;
        const std::string out = captured([] {
            printSensorMessage(0, "0", 0);
            printSensorMessage(0, "1", 1);
            printSensorMessage(-1, "2", 2);
            printMessage("");
            printFormatted("F\n");
        });
        static const std::regex prefix(stamp + R"((\[S1\])? )");
        std::string shown = std::regex_replace(out, prefix, "");
        shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
        EXPECT_EQ(shown, c.shown) << "verbosity " << c.verbosity;
    }
}

TEST_F(Console, LinesOfManyThreadsDoNotMix)
{
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                printSensorMessage(t % 4, "thread " + std::to_string(t) + " line " + std::to_string(i));
                printFormatted("formatted %d %d\n", t, i);
            }
        });
    for (auto& th : threads)
        th.join();
    std::istringstream lines(::testing::internal::GetCapturedStdout());
    const std::regex one(stamp + R"((\[S[1-4]\] thread [0-7] line [0-9]+| formatted [0-7] [0-9]+))");
    int count = 0;
    // The assertion leaves the test at the first mixed line, which is possible here because all
    // threads have been joined.
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_TRUE(std::regex_match(line, one)) << line;
    EXPECT_EQ(count, 8 * 200 * 2);
}

// std::cout on a WholeLineBuffer for the test's length.
class WholeLines : public Console {
protected:
    void SetUp() override { previous = std::cout.rdbuf(&buffer); }
    void TearDown() override
    {
        // std::cout has to get its own buffer back before the fixture, and the buffer in it, is
        // destroyed, or later output would go through a dangling pointer.
        std::cout.rdbuf(previous);
        Console::TearDown();
    }
    WholeLineBuffer buffer{ConsoleStream::out};
    std::streambuf* previous = nullptr;
};

// Lines put together piece by piece by many threads come out whole, beside
// the printed messages.
TEST_F(WholeLines, LinesOfManyThreadsComeOutWhole)
{
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::cout << "piece " << t << " of " << i << std::endl;
                std::cout << "\n-- two " << t << "\n\tlines " << i << '\n';
                printSensorMessage(t % 4, "thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    for (auto& th : threads)
        th.join();
    std::istringstream lines(::testing::internal::GetCapturedStdout());
    // The whole group is optional so that an empty line matches too. Each turn prints five lines:
    // the piece, an empty one, the two of the second text and the message, which makes 8000 in all
    // with 1600 empty.
    const std::regex one(R"((piece [0-7] of [0-9]+|-- two [0-7]|\tlines [0-9]+|)" + stamp +
                         R"(\[S[1-4]\] thread [0-7] line [0-9]+)?)");
    int count = 0, empty = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, one)) << "[" << line << "]";
        empty += line.empty() ? 1 : 0;
    }
    EXPECT_EQ(count, 8 * 200 * 5);
    EXPECT_EQ(empty, 8 * 200);
}

// Text without a line end goes out when its thread ends, or on a flush (a prompt).
TEST_F(WholeLines, TextWithoutALineEndGoesOutOnAFlushOrAtTheThreadsEnd)
{
    ::testing::internal::CaptureStdout();
    std::thread([] { std::cout << "no line end " << 1; }).join();
    std::cout << ", prompt? " << std::flush;
    // Neither a line end nor a flush follows, so this text must be missing from the first capture
    // and appear in the second, together with its line end.
    std::cout << "held";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no line end 1, prompt? ");
    ::testing::internal::CaptureStdout();
    std::cout << '\n';
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "held\n");
}

TEST(ConsoleTime, MicrosecondConversionIsExact)
{
    // Beyond 2^64 / 10^6 the naive product would overflow.
    constexpr std::uint64_t frequency = 10'000'000;
    constexpr std::uint64_t count = 0xFFFF'FFFF'FFFF'FFF0ULL;
    static_assert(platform::countToMicroseconds(count, frequency) == count / 10);
    // The result is rounded down: one count above a second still gives 1000000, and one count
    // below gives 999999.
    EXPECT_EQ(platform::countToMicroseconds(3'000'000'001ULL, 3'000'000'000ULL), 1'000'000u);
    EXPECT_EQ(platform::countToMicroseconds(2'999'999'999ULL, 3'000'000'000ULL), 999'999u);
    const std::uint64_t a = getTimeMicroseconds();
    const std::uint64_t b = getTimeMicroseconds();
    // Two readings may fall within the same microsecond, so equal values are allowed.
    EXPECT_LE(a, b);
}

} // namespace
