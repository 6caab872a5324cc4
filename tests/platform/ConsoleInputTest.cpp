// The console's input over a pipe: lines read as from any stream, and an
// interrupt from another thread ends the wait under way and every later one.
#include "platform/ConsoleInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <istream>
#include <string>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        closeWriter();
        close(fds[0]);
    }
    void write(const std::string& text) { EXPECT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
    void closeWriter()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(ConsoleInput, LinesAndTheEndOfInput)
{
    Pipe pipe;
    platform::InterruptibleInput buffer(pipe.fds[0]);
    std::istream in(&buffer);
    pipe.write("12\n\nab");
    pipe.closeWriter();
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "12");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "ab");
    EXPECT_TRUE(in.eof());
    in.clear();
    EXPECT_FALSE(std::getline(in, line));
    // Only what was asked for is taken from the descriptor.
    Pipe more;
    platform::InterruptibleInput other(more.fds[0]);
    std::istream otherIn(&other);
    more.write("1\n2\n");
    ASSERT_TRUE(std::getline(otherIn, line));
    char rest[4] = {};
    EXPECT_EQ(read(more.fds[0], rest, sizeof rest), 2);
    EXPECT_EQ(std::string(rest, 2), "2\n");
}

TEST(ConsoleInput, AnInterruptEndsTheWaitAndEveryLaterOne)
{
    for (const bool halfLine : {false, true}) {
        SCOPED_TRACE(halfLine ? "half a line read" : "at a line's start");
        Pipe pipe;
        platform::InterruptibleInput buffer(pipe.fds[0]);
        std::istream in(&buffer);
        if (halfLine)
            pipe.write("1");
        auto reading = std::async(std::launch::async, [&] {
            std::string line;
            const bool read = static_cast<bool>(std::getline(in, line));
            return std::make_pair(read, line);
        });
        // Whether the reader waits already or not yet, the interrupt holds.
        EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
        buffer.interrupt();
        ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
        const auto [read, line] = reading.get();
        // Half a line ends with the cancel character rather than passing as
        // the line typed so far.
        EXPECT_EQ(read, halfLine);
        EXPECT_EQ(line, halfLine ? "1\x04" : "");
        EXPECT_TRUE(in.eof());

        pipe.write("2\n");
        in.clear();
        std::string later;
        EXPECT_FALSE(std::getline(in, later));
    }
}

} // namespace
