#pragma once
// Captures the process's standard output while the object lives, so that a
// test can wait for the console lines of threads it does not control. The
// output goes into a pipe that a thread of this object drains, and on to the
// original standard output (where the test framework's own reports must
// still appear); that comes back on destruction. Header-only; POSIX.
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kxtest {

class ConsoleCapture {
public:
    ConsoleCapture()
    {
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        saved = dup(1);
        dup2(fds[1], 1);
        close(fds[1]);
        readEnd = fds[0];
        drain = std::thread([this] { run(); });
    }
    ~ConsoleCapture()
    {
        if (readEnd < 0)
            return;
        std::fflush(stdout);
        dup2(saved, 1);  // closes the pipe's last write end: the drain ends
        drain.join();
        close(saved);
        close(readEnd);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Returns once everything printed before the call has been captured.
    void settle()
    {
        std::fflush(stdout);
        std::size_t wanted = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wanted = ++settleRequests;
        }
        // Not under the lock: a full pipe waits for the drain, which takes it.
        const char mark = settleMark;
        if (write(1, &mark, 1) != 1)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        grown.wait_for(lock, std::chrono::seconds(10), [&] { return settled >= wanted; });
    }

    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }

    // Complete lines so far that contain part.
    std::size_t count(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(part);
    }

    // True once at least `occurrence` complete lines contain part. Each
    // wake-up reads only the lines that came since the last one: a tracker
    // printing a line a record would otherwise have the waiter rescan ever
    // more text under the lock that the drain needs, until the pipe fills
    // and the printing threads block.
    bool waitFor(const std::string& part, std::chrono::milliseconds bound = std::chrono::seconds(20),
                 std::size_t occurrence = 1) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::size_t found = 0;
        std::size_t scanned = 0;
        return grown.wait_for(lock, bound, [&] {
            found += countLinesFrom(part, scanned);
            return found >= occurrence;
        });
    }

    // Lines from the first one containing `from` on (empty when none).
    std::string from(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto at = captured.find(part);
        if (at == std::string::npos)
            return {};
        const auto lineStart = captured.rfind('\n', at);
        return captured.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    }

private:
    std::size_t countLocked(const std::string& part) const
    {
        std::size_t begin = 0;
        return countLinesFrom(part, begin);
    }

    // Complete lines from offset begin on that contain part; begin moves past
    // the last of them (the text only grows).
    std::size_t countLinesFrom(const std::string& part, std::size_t& begin) const
    {
        std::size_t n = 0;
        for (std::size_t end; (end = captured.find('\n', begin)) != std::string::npos; begin = end + 1) {
            if (std::string_view(captured).substr(begin, end - begin).find(part) != std::string_view::npos)
                ++n;
        }
        return n;
    }

    void run()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(readEnd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            std::string chunk(buffer, static_cast<std::size_t>(n));
            std::size_t marks = 0;
            for (std::size_t at; (at = chunk.find(settleMark)) != std::string::npos; ++marks)
                chunk.erase(at, 1);
            for (std::size_t done = 0; done < chunk.size();) {
                const ssize_t w = write(saved, chunk.data() + done, chunk.size() - done);
                if (w <= 0)
                    break;
                done += static_cast<std::size_t>(w);
            }
            std::lock_guard<std::mutex> lock(mutex);
            captured += chunk;
            settled += marks;
            grown.notify_all();
        }
    }

    // Written by settle(), never shown or kept.
    static constexpr char settleMark = '\x1e';

    int saved = -1;
    int readEnd = -1;
    mutable std::mutex mutex;
    mutable std::condition_variable grown;  // more text or a settle mark
    std::string captured;
    std::size_t settleRequests = 0;
    std::size_t settled = 0;
    std::thread drain;
};

} // namespace kxtest
