// The console's channel on the kinds of output standard output may be: a
// pipe or socket nobody reads never holds a write longer than asked, and
// leaves the descriptor it shares as it was; a reader gone or a full device
// is a failure; a regular file is written where the descriptor stands.
#include "platform/ConsoleChannel.h"
#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Writes until the output takes nothing more in waitMs; the bytes taken.
// Runs on its own thread, so a write that blocks fails the test instead of
// hanging it.
std::size_t fillUp(platform::ConsoleChannel& channel)
{
    auto filling = std::async(std::launch::async, [&] {
        const std::string block(4096, 'x');
        std::size_t total = 0;
        for (;;) {
            const auto w = channel.write(block.data(), block.size(), 20);
            EXPECT_FALSE(w.failed);
            if (w.failed || w.bytes == 0)
                return total;
            total += w.bytes;
        }
    });
    if (filling.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "a write waited for the reader";
        std::_Exit(1); // the blocked thread cannot be joined
    }
    return filling.get();
}

TEST(ConsoleChannel, AnUnreadPipeOrSocketNeverHoldsAWrite)
{
    platform::ignoreShellSignals();
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        const int reader = fds[0];
        const int writer = fds[1];
        {
            platform::ConsoleChannel channel(writer);
            EXPECT_GT(fillUp(channel), 0u);
            // The shared description keeps blocking, as the shell left it.
            EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, 0);

            // Read again: it takes more.
            fcntl(reader, F_SETFL, O_NONBLOCK);
            char buffer[4096];
            while (read(reader, buffer, sizeof buffer) > 0) {
            }
            const auto more = channel.write("more", 4, 1000);
            EXPECT_EQ(more.bytes, 4u);

            close(reader);
            const auto gone = channel.write("gone", 4, 1000);
            EXPECT_TRUE(gone.failed);
            EXPECT_EQ(gone.bytes, 0u);
        }
        close(writer);
    }
}

TEST(ConsoleChannel, AFullDeviceFailsAndAFileIsWrittenWhereItsDescriptorStands)
{
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    {
        platform::ConsoleChannel channel(full);
        EXPECT_TRUE(channel.write("x\n", 2, 1000).failed);
    }
    close(full);

    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kx-console-channel-" + std::to_string(getpid()));
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "ab", 2), 2);
    {
        platform::ConsoleChannel channel(file);
        const auto w = channel.write("cd", 2, 1000);
        EXPECT_EQ(w.bytes, 2u);
        EXPECT_FALSE(w.failed);
    }
    ASSERT_EQ(write(file, "ef", 2), 2);
    close(file);
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "abcdef");
    std::filesystem::remove(path);
}

} // namespace
