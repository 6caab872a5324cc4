#include "platform/ConsoleChannel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// True when the descriptor may take data now or has failed (the write that
// follows then says how); false when waitMs passed first.
bool writable(int fd, int waitMs)
{
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, waitMs);
    // An interrupted wait counts as ready: the write tells.
    return ready != 0;
}

} // namespace

ConsoleChannel::ConsoleChannel(int standardFd) : fd(standardFd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return; // written as it is: its writes fail as the descriptor does
    if (S_ISSOCK(st.st_mode)) {
        kind = Kind::socket;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(fd)))
        return;
    // Opening the descriptor's /proc entry gives a new description of the
    // same pipe or terminal. O_NOCTTY: a terminal opened here must not become
    // the controlling terminal of a process that has none.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        fd = own;
        ownDescription = true;
        kind = Kind::nonBlocking;
        return;
    }
    // No /proc, or the pipe not ours to open: wait for room before each
    // write, and write no more than a pipe takes at once.
    kind = Kind::polled;
}

ConsoleChannel::~ConsoleChannel()
{
    if (ownDescription)
        close(fd);
}

ConsoleChannel::Written ConsoleChannel::write(const char* data, std::size_t size, int waitMs)
{
    if (size == 0)
        return {};
    std::size_t count = size;
    bool waited = false;
    if (kind == Kind::polled) {
        if (!writable(fd, waitMs))
            return {};
        waited = true;
        count = std::min<std::size_t>(size, PIPE_BUF);
    }
    for (;;) {
        const ssize_t n = kind == Kind::socket ? send(fd, data, count, MSG_DONTWAIT | MSG_NOSIGNAL)
                                               : ::write(fd, data, count);
        if (n >= 0)
            return {static_cast<std::size_t>(n), false};
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || kind == Kind::plain)
            return {0, true};
        if (waited || !writable(fd, waitMs))
            return {};
        waited = true;
    }
}

} // namespace platform
