#pragma once
// A disk that takes this process's log-file writes (platform::FileWriter) at
// a set pace: each write waits as long as its bytes take at that many bytes a
// second, then goes to the system. A write of one thread does not wait for
// another's, as on a paced pass-through file system. One at a time; it puts
// the system's call back when it goes. Header-only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/FileWriter.h"

namespace kxtest {

class SlowDisk {
public:
    explicit SlowDisk(std::uint64_t bytesPerSecond)
    {
        rate() = bytesPerSecond;
        previous() = platform::exchangeWriteAtCall(&paced);
    }
    ~SlowDisk() { platform::exchangeWriteAtCall(previous()); }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

private:
    static std::atomic<std::uint64_t>& rate()
    {
        static std::atomic<std::uint64_t> bytesPerSecond{0};
        return bytesPerSecond;
    }
    static platform::WriteAtCall& previous()
    {
        static platform::WriteAtCall call = nullptr;
        return call;
    }
    static std::int64_t paced(int fd, const void* data, std::size_t count, std::uint64_t offset)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(count * 1'000'000 / rate().load()));
        return previous()(fd, data, count, offset);
    }
};

} // namespace kxtest
