// The signal watcher with real signals sent to the test process while other
// threads sleep in system calls or spin.
#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

bool blockedHere(int sig)
{
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, sig) == 1;
}

// What the watcher's callbacks saw, in order.
struct Received {
    std::mutex receivedMutex;  // guards the members below
    std::condition_variable changed;
    std::vector<std::pair<int, std::thread::id>> calls;  // signal (SIGHUP for onHangup), thread

    void add(int sig)
    {
        std::lock_guard lock(receivedMutex);
        calls.emplace_back(sig, std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock lock(receivedMutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
    }
    std::vector<std::pair<int, std::thread::id>> snapshot()
    {
        std::lock_guard lock(receivedMutex);
        return calls;
    }
};

TEST(SignalWatcher, EverySignalSentToTheProcessReachesTheWatcherThread)
{
    Received received;
    {
        platform::SignalWatcher watcher([&](int sig) { received.add(sig); }, [&] { received.add(SIGHUP); });
        ASSERT_TRUE(watcher.active());
        for (int sig : {SIGINT, SIGABRT, SIGTERM, SIGHUP})
            EXPECT_TRUE(blockedHere(sig)) << sig;

        // Threads started afterwards inherit the mask; one sleeps in a read
        // that never returns on its own, one spins.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        std::atomic<bool> maskInherited{false};
        std::thread sleeper([&] {
            maskInherited = blockedHere(SIGTERM) && blockedHere(SIGHUP);
            char byte;
            [[maybe_unused]] const auto n = ::read(pipeFds[0], &byte, 1);
        });
        std::atomic<bool> spinning{true};
        std::thread spinner([&] {
            while (spinning.load()) {
            }
        });

        std::vector<int> sent;
        for (int round = 0; round < 10; ++round) {
            for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
                ::kill(::getpid(), sig);
                sent.push_back(sig);
                ASSERT_TRUE(received.waitFor(sent.size())) << "signal " << sig << " in round " << round;
            }
            if (round == 3) {
                ::kill(::getpid(), SIGHUP);
                sent.push_back(SIGHUP);
                ASSERT_TRUE(received.waitFor(sent.size()));
            }
            // A second hang-up is ignored. The lowest pending signal is taken
            // first, so it is gone before the next stop signal arrives.
            if (round == 6)
                ::kill(::getpid(), SIGHUP);
        }
        spinning = false;
        spinner.join();
        ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
        sleeper.join();
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        EXPECT_TRUE(maskInherited.load());

        const auto calls = received.snapshot();
        ASSERT_EQ(calls.size(), sent.size());
        const std::thread::id watcherThread = calls[0].second;
        EXPECT_NE(watcherThread, std::this_thread::get_id());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].first, sent[i]) << i;
            EXPECT_EQ(calls[i].second, watcherThread) << i;
        }
    }
    // The mask is as it was before the watcher.
    for (int sig : {SIGINT, SIGABRT, SIGTERM, SIGHUP})
        EXPECT_FALSE(blockedHere(sig)) << sig;
}

} // namespace
