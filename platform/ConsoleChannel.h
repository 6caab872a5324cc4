#pragma once
// Standard output or error written without ever waiting longer than asked
// for whatever is behind it: a terminal paused with Ctrl+S, a pipe nobody
// reads, a stalled SSH link or log socket.
//
// Pipes, FIFOs and terminals are written through a file description of the
// channel's own, opened anew with O_NONBLOCK, so the description shared with
// the parent shell keeps its blocking mode; a socket is sent to with
// MSG_DONTWAIT. A regular file or another device (/dev/null, /dev/full) is
// written as it is: it never stalls for a reader, and a description of our
// own would write at an offset of its own.
//
// One thread at a time.
#include <cstddef>

namespace platform {

class ConsoleChannel {
public:
    // fd: 1 or 2, as the process has it now.
    explicit ConsoleChannel(int fd);
    ~ConsoleChannel();
    ConsoleChannel(const ConsoleChannel&) = delete;
    ConsoleChannel& operator=(const ConsoleChannel&) = delete;

    struct Written {
        std::size_t bytes = 0; // taken from the front of the data
        bool failed = false;   // refused for good (reader gone, device full, closed): the rest is lost
    };

    // Writes what the output takes, waiting at most waitMs for it to take
    // anything; 0 bytes and not failed when it took nothing in that time.
    Written write(const char* data, std::size_t size, int waitMs);

private:
    enum class Kind { plain, nonBlocking, polled, socket };

    int fd;
    bool ownDescription = false;
    Kind kind = Kind::plain;
};

} // namespace platform
