#pragma once
// The console's input as the menus and prompts read it: a stream buffer over
// a descriptor whose wait for input a stop can end, so that a stop signal
// reaches a program that waits at a menu.
#include <atomic>
#include <streambuf>

namespace platform {

// Reads one byte at a time, so nothing is taken from the descriptor beyond
// what the reader asked for, and waits in poll together with a wake-up that
// interrupt sets. Once interrupted, every read is the end of input: a line
// interrupted half way first ends with the character with code 4, which the
// menu kit takes as a cancel, rather than passing as the line typed so far.
// The end of input or a read error is the end for good, as a stdio stream's
// end is.
//
// One reading thread; interrupt may come from any thread and from a signal
// handler (it touches an atomic and writes to an eventfd).
class InterruptibleInput final : public std::streambuf {
public:
    // fd: the descriptor read (not owned).
    explicit InterruptibleInput(int fd);
    ~InterruptibleInput() override;
    InterruptibleInput(const InterruptibleInput&) = delete;
    InterruptibleInput& operator=(const InterruptibleInput&) = delete;

    // Ends the wait under way and every later one. Idempotent.
    void interrupt();

protected:
    int_type underflow() override;

private:
    int_type deliver(char c);

    const int fd;
    int wakeFd = -1;  // eventfd, written once by interrupt and never drained
    std::atomic<bool> interrupted{false};
    char held = 0;         // the byte the get area holds
    bool midLine = false;  // bytes of a line were delivered, its line end not yet
    bool ended = false;
};

// Standard input (descriptor 0) for std::cin, made by the first call; the
// program entry makes it before the stop signals are taken over. Never
// destroyed, as the standard streams that use it.
InterruptibleInput& consoleInput();

// consoleInput's interrupt; nothing before consoleInput was made. Safe in a
// signal handler.
void interruptConsoleInput();

} // namespace platform
