#pragma once
// Signals: the stop flag that SIGINT, SIGABRT and SIGTERM set, the
// interrupt that Ctrl+C gives work it stops without ending the program, and
// SIGHUP (the controlling terminal went away, as when a console window is
// closed) turned into a call on an ordinary thread.
#include <atomic>
#include <functional>
#include <thread>

// Set once a stop signal arrived; nothing clears it. Read by the run loop
// and by anything long-running on the main thread.
extern std::atomic<bool> stopRequested;

namespace platform {

// Ctrl+C (SIGINT) during work that it stops without ending the program (a
// replay picked from the playback menu). The main thread arms it for the
// work's duration; meanwhile the stop signal handler hands SIGINT to it
// (take) instead of stopping the program, and the work ends as on a stop.
// Lock-free, so the handler may run in signal context.
class WorkInterrupt {
public:
    // Forgets an interrupt of earlier work.
    void arm() { state.store(armed); }
    void disarm() { state.store(idle); }
    // True when armed; the interrupt is then the work's.
    bool take()
    {
        int expected = armed;
        return state.compare_exchange_strong(expected, taken);
    }
    // From a take until the next arm or disarm.
    bool interrupted() const { return state.load() == taken; }

private:
    enum : int { idle, armed, taken };
    std::atomic<int> state{idle};
};

// The main thread's interruptible work.
extern WorkInterrupt workInterrupt;

// Installs handler for SIGINT, SIGABRT and SIGTERM. The handler runs in
// signal context: it may only touch lock-free atomics and make
// async-signal-safe calls (write).
bool installStopSignalHandler(void (*handler)(int));

// Ignores what a shell's surroundings send a process that writes: SIGPIPE
// (a console whose reader went away; its writes then fail with EPIPE) and
// SIGXFSZ (a file-size limit; the write past it fails with EFBIG). Both
// become write failures, which the writers handle as any other. Kept across
// exec, as ignored signals are.
void ignoreShellSignals();

// Receives SIGINT, SIGABRT, SIGTERM and SIGHUP on a thread of its own: each
// stop signal calls onStop(signal number); the first SIGHUP calls onHangup,
// later ones are ignored. Both run on the watcher's thread, so they may lock
// mutexes and delete objects.
//
// The four signals are blocked in the constructing thread and so in every
// thread it starts afterwards, and taken from the process's pending set by
// the watcher alone: a signal cannot land on an arbitrary thread between a
// flag check and a wait, nor be held back (as a sanitizer's runtime may do)
// until a thread blocked in a system call wakes. Construct it on the main
// thread before any other thread starts; signals sent to one particular
// thread (raise, pthread_kill) are not seen: send them to the process.
//
// The destructor stops and joins the thread (waiting for a running callback)
// and restores the constructing thread's signal mask; a signal that arrives
// after that finds the process's own dispositions. One watcher at a time.
class SignalWatcher {
public:
    SignalWatcher(std::function<void(int)> onStop, std::function<void()> onHangup);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the signals could not be taken over; the mask is then as it was.
    bool active() const { return signalFd >= 0; }

private:
    void run();

    std::function<void(int)> onStop;
    std::function<void()> onHangup;
    int signalFd = -1;
    int quitFd = -1;  // eventfd: the destructor's wake-up
    bool maskChanged = false;
    std::thread watcherThread;
};

} // namespace platform
