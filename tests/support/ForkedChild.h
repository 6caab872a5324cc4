#pragma once
// A child process of the test with a pipe each way: the parent tells it to
// go on, it says when it got somewhere. body(toParent, fromParent) runs in
// the child and its result is the child's exit code; it never returns into
// the test framework. A child still running when this goes is killed.
//
// Fork before the test starts threads of its own where it can: a child of a
// process with other threads may find a lock one of them held (the
// allocator's, say) taken for good, so a body forked then calls nothing that
// takes one.
#include "support/Sanitized.h"

#include <chrono>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxtest {

class ForkedChild {
public:
    template <typename Body>
    explicit ForkedChild(Body body)
    {
        int up[2], down[2];
        if (::pipe(up) != 0)
            return;
        if (::pipe(down) != 0) {
            ::close(up[0]);
            ::close(up[1]);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            ::_exit(body(up[1], down[0]));
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild = up[0];
        toChild = down[1];
    }
    ~ForkedChild()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            exitCode();
        }
        if (fromChild >= 0)
            ::close(fromChild);
        if (toChild >= 0)
            ::close(toChild);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    void tell() { (void)!::write(toChild, "g", 1); }
    // True once the child said something, within the bound (stretched in
    // sanitizer builds).
    bool heard(std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        pollfd p{fromChild, POLLIN, 0};
        char c = 0;
        return fromChild >= 0 && ::poll(&p, 1, static_cast<int>((bound * slowdown).count())) == 1 &&
               ::read(fromChild, &c, 1) == 1;
    }
    void kill()
    {
        if (pid > 0 && !reaped)
            ::kill(pid, SIGKILL);
    }
    // Waits for the child; its exit code, -1 when a signal ended it.
    int exitCode()
    {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -2;
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the child, from within body, writes to say it got somewhere.
    static bool say(int toParent) { return ::write(toParent, "s", 1) == 1; }

private:
    pid_t pid = -1;
    int fromChild = -1;
    int toChild = -1;
    bool reaped = false;
};

} // namespace kxtest
