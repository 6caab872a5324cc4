#pragma once
// The flushes and renames this process makes through the platform layer
// (platform::FileSyncCalls), in their order, with the path of each flushed
// file or folder, the calling thread and the time; the system's own calls
// still run. One log at a time; it puts the system's calls back when it goes.
// Header-only.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/FileSync.h"

namespace kxtest {

class FileSyncLog {
public:
    enum class Kind { fsync, fdatasync, rename };
    struct Event {
        Kind kind;
        std::string path;  // the file or folder flushed; the rename's source
        std::string to;    // the rename's target
        bool succeeded;
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;
    };

    FileSyncLog()
    {
        clear();
        previous = platform::exchangeFileSyncCalls({&loggedFsync, &loggedFdatasync, &loggedRename});
    }
    ~FileSyncLog() { platform::exchangeFileSyncCalls(previous); }
    FileSyncLog(const FileSyncLog&) = delete;
    FileSyncLog& operator=(const FileSyncLog&) = delete;

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().events.clear();
    }

    // Index of the first event of the kind on path (the rename's source, or
    // with to its target) at or after from; -1 when there is none.
    static long find(const std::vector<Event>& events, Kind kind, const std::string& path, std::size_t from = 0,
                     bool byTarget = false)
    {
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].kind == kind && (byTarget ? events[i].to : events[i].path) == path)
                return static_cast<long>(i);
        return -1;
    }
    static std::size_t count(const std::vector<Event>& events, Kind kind, const std::string& path,
                             bool byTarget = false)
    {
        std::size_t n = 0;
        for (const Event& e : events)
            n += e.kind == kind && (byTarget ? e.to : e.path) == path;
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Event> events;
    };
    static State& state()
    {
        static State s;
        return s;
    }

    static std::string pathOf(int fd)
    {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }
    // Keeps errno: the caller reads the call's error after this.
    static void note(Kind kind, std::string path, std::string to, bool succeeded)
    {
        const int error = errno;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().events.push_back({kind, std::move(path), std::move(to), succeeded, std::this_thread::get_id(),
                                      std::chrono::steady_clock::now()});
        }
        errno = error;
    }
    static int loggedFsync(int fd)
    {
        const std::string path = pathOf(fd);
        const int result = ::fsync(fd);
        note(Kind::fsync, path, {}, result == 0);
        return result;
    }
    static int loggedFdatasync(int fd)
    {
        const std::string path = pathOf(fd);
        const int result = ::fdatasync(fd);
        note(Kind::fdatasync, path, {}, result == 0);
        return result;
    }
    static int loggedRename(const char* from, const char* to)
    {
        const int result = ::rename(from, to);
        note(Kind::rename, from, to, result == 0);
        return result;
    }

    platform::FileSyncCalls previous{};
};

} // namespace kxtest
