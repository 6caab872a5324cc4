#include "platform/Signals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::atomic<bool> stopRequested{false};

namespace platform {

namespace {

constexpr char hangupByte = 'H';
constexpr char quitByte = 'Q';

// Written only while no handler can run (before install, after restore).
volatile sig_atomic_t hangupWriteFd = -1;

void onHangupSignal(int)
{
    const int savedErrno = errno;
    if (hangupWriteFd >= 0) {
        [[maybe_unused]] const auto n = write(hangupWriteFd, &hangupByte, 1);
    }
    errno = savedErrno;
}

} // namespace

bool installStopSignalHandler(void (*handler)(int))
{
    bool ok = true;
    for (int sig : {SIGINT, SIGABRT, SIGTERM})
        ok = std::signal(sig, handler) != SIG_ERR && ok;
    return ok;
}

HangupWatcher::HangupWatcher(std::function<void()> callback) : onHangup(std::move(callback))
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // A full pipe must never block the signal handler.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    hangupWriteFd = fds[1];
    struct sigaction action {};
    action.sa_handler = onHangupSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &action, nullptr) != 0) {
        hangupWriteFd = -1;
        close(fds[0]);
        close(fds[1]);
        return;
    }
    readFd = fds[0];
    writeFd = fds[1];
    watcherThread = std::thread([this] { run(); });
}

HangupWatcher::~HangupWatcher()
{
    if (readFd < 0)
        return;
    std::signal(SIGHUP, SIG_DFL);
    hangupWriteFd = -1;
    // Blocking write: the quit byte must arrive even if the pipe was full.
    fcntl(writeFd, F_SETFL, 0);
    while (write(writeFd, &quitByte, 1) < 0 && errno == EINTR) {
    }
    watcherThread.join();
    close(readFd);
    close(writeFd);
}

void HangupWatcher::run()
{
    bool handled = false;
    for (;;) {
        char byte = 0;
        const auto n = read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || byte == quitByte)
            return;
        if (!handled) {
            handled = true;
            onHangup();
        }
    }
}

} // namespace platform
