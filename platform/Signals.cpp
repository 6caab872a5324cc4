/*
 * Handles stop and hang-up signals in two ways: through plain dispositions set with std::signal,
 * and through a watcher that reads them as data from a signalfd. The watcher's constructor blocks
 * the signals and starts a thread, which polls the signalfd together with an eventfd and runs the
 * callbacks. The destructor writes to the eventfd, joins the thread and only then closes both
 * descriptors. Blocking, reading and unblocking all use the set built by watchedSignals().
 */
#include "platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

std::atomic<bool> stopRequested{false};

namespace platform {

WorkInterrupt workInterrupt;

namespace {

sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGABRT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

} // namespace

bool installStopSignalHandler(void (*handler)(int))
{
    bool ok = true;
    // std::signal stands before ok in the expression, so a failure for one signal does not keep
    // the next from being installed.
    for (int sig : {SIGINT, SIGABRT, SIGTERM})
        ok = std::signal(sig, handler) != SIG_ERR && ok;
    return ok;
}

void ignoreShellSignals()
{
    for (int sig : {SIGPIPE, SIGXFSZ})
        std::signal(sig, SIG_IGN);
}

SignalWatcher::SignalWatcher(std::function<void(int)> stopCallback, std::function<void()> hangupCallback)
    : onStop(std::move(stopCallback)), onHangup(std::move(hangupCallback))
{
    const sigset_t set = watchedSignals();
    // Blocking comes before the thread starts, which inherits this mask; an unblocked signal would
    // run its disposition instead of staying pending for signalFd.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    maskChanged = true;
    signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    quitFd = eventfd(0, EFD_CLOEXEC);
    if (signalFd >= 0 && quitFd >= 0) {
        try {
            watcherThread = std::thread([this] { run(); });
            return;
        } catch (const std::system_error&) {
        }
    }
    if (signalFd >= 0)
        close(signalFd);
    if (quitFd >= 0)
        close(quitFd);
    signalFd = quitFd = -1;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    maskChanged = false;
}

SignalWatcher::~SignalWatcher()
{
    if (signalFd < 0)
        return;
    const std::uint64_t one = 1;
    while (write(quitFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcherThread.join();
    close(signalFd);
    close(quitFd);
    if (maskChanged) {
        const sigset_t set = watchedSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void SignalWatcher::run()
{
    bool hungUp = false;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Quit is checked first, so once the destructor has asked, a signal pending at the same
        // moment is left unread.
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info{};
        const auto n = read(signalFd, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info))
            continue;
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGHUP) {
            if (!hungUp) {
                hungUp = true;
                onHangup();
            }
        } else {
            onStop(sig);
        }
    }
}

} // namespace platform
