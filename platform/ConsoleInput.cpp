/*
 * Feeds a stream from a descriptor one byte at a time, with a wait that another thread can break.
 * underflow polls the input and an eventfd together; interrupt sets a flag and then signals the
 * eventfd. An interrupted reader gets end of input, preceded by a cancel character if it was
 * inside a line.
 */
#include "platform/ConsoleInput.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char cancelChar = '\x04';
// Without an eventfd the wait looks at the interrupt this often.
constexpr int unwokenPollMs = 100;

std::atomic<InterruptibleInput*> processInput{nullptr};

} // namespace

InterruptibleInput::InterruptibleInput(int fd) : fd(fd), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // An empty get area, so the first read goes to underflow.
    setg(&held, &held + 1, &held + 1);
}

InterruptibleInput::~InterruptibleInput()
{
    if (wakeFd >= 0)
        close(wakeFd);
}

void InterruptibleInput::interrupt()
{
    // The flag before the wake-up: a wait that starts in between sees it.
    interrupted.store(true);
    if (wakeFd < 0)
        return;
    const std::uint64_t one = 1;
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

InterruptibleInput::int_type InterruptibleInput::deliver(char c)
{
    held = c;
    setg(&held, &held, &held + 1);
    midLine = c != '\n';
    return traits_type::to_int_type(c);
}

InterruptibleInput::int_type InterruptibleInput::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    while (!ended) {
        if (interrupted.load()) {
            if (!midLine)
                return traits_type::eof();
            const int_type cancel = deliver(cancelChar);
            // deliver has just set midLine, as the cancel character is no newline; without
            // clearing it the next call would deliver another cancel instead of end of input.
            midLine = false;
            return cancel;
        }
        // poll ignores a negative descriptor, so without an eventfd only the timeout brings the
        // loop back to the flag.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, wakeFd >= 0 ? -1 : unwokenPollMs);
        if (ready < 0 && errno != EINTR)
            ended = true;
        // The wake-up is looked at before the input, so an interrupt wins over bytes already
        // waiting.
        if (ready <= 0 || fds[1].revents != 0)
            continue;
        char c = 0;
        const auto n = read(fd, &c, 1);
        if (n == 1)
            return deliver(c);
        // Another reader of a shared description may have taken the byte.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        ended = true;
    }
    return traits_type::eof();
}

InterruptibleInput& consoleInput()
{
    static InterruptibleInput* const input = [] {
        // Never deleted, so the pointer in processInput stays valid until the process ends.
        auto* made = new InterruptibleInput(0);
        processInput.store(made);
        return made;
    }();
    return *input;
}

void interruptConsoleInput()
{
    if (InterruptibleInput* input = processInput.load())
        input->interrupt();
}

} // namespace platform
