#pragma once
// Signals: the stop flag that SIGINT, SIGABRT and SIGTERM set, and SIGHUP
// (the controlling terminal went away, as when a console window is closed)
// turned into a call on an ordinary thread.
#include <atomic>
#include <functional>
#include <thread>

// Set once a stop signal arrived; nothing clears it. Read by the run loop
// and by anything long-running on the main thread.
extern std::atomic<bool> stopRequested;

namespace platform {

// Installs handler for SIGINT, SIGABRT and SIGTERM. The handler runs in
// signal context: it may only touch lock-free atomics.
bool installStopSignalHandler(void (*handler)(int));

// While alive, a SIGHUP makes the watcher's own thread call onHangup, once;
// later SIGHUPs are ignored. The signal handler only writes one byte to a
// pipe, so onHangup may lock mutexes and delete objects. The destructor
// restores the default SIGHUP action and joins the thread (waiting for a
// running onHangup). One watcher at a time.
class HangupWatcher {
public:
    explicit HangupWatcher(std::function<void()> onHangup);
    ~HangupWatcher();
    HangupWatcher(const HangupWatcher&) = delete;
    HangupWatcher& operator=(const HangupWatcher&) = delete;

    // False when the pipe or the handler could not be set up.
    bool active() const { return readFd >= 0; }

private:
    void run();

    std::function<void()> onHangup;
    int readFd = -1;
    int writeFd = -1;
    std::thread watcherThread;
};

} // namespace platform
