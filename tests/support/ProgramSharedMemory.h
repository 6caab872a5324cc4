#pragma once
// The kxHub program's own shared-memory block, for tests that run the
// program: removed afterwards unless it was there before (a kxHub running on
// this machine). Tests holding it carry the CTest resource lock "kxHubImage",
// which orders one CTest run only; a file lock held for the object's life
// also keeps test runs of other build trees on this machine out of the
// block, whose name is fixed.
#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace kxtest {

class ProgramSharedMemory {
public:
    ProgramSharedMemory() = default;
    ~ProgramSharedMemory()
    {
        if (!existed) {
            platform::SharedMemory::unlink("kxHubImage");
            NamedSemaphore::unlink(SharedMemoryInterface::semaphoreName("kxHubImage"));
        }
        if (lockFd >= 0)
            ::close(lockFd);
    }
    ProgramSharedMemory(const ProgramSharedMemory&) = delete;
    ProgramSharedMemory& operator=(const ProgramSharedMemory&) = delete;

private:
    static int lockMachineWide()
    {
        // The directory of the shared-memory objects itself: no lock file left behind.
        const int fd = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
        return fd;
    }

    // Declared first: the block is looked at only under the lock.
    int lockFd = lockMachineWide();
    bool existed = std::filesystem::exists("/dev/shm/kxHubImage");
};

inline std::filesystem::path programPath()
{
    return std::filesystem::path(KX_BINARY_DIR) / "bin" / "kxHub";
}

} // namespace kxtest
