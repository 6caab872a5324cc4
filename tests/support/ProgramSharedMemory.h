#pragma once
// The kxHub program's own shared-memory block, for tests that run the
// program: removed afterwards unless it was there before (a kxHub running on
// this machine). Tests holding it carry the CTest resource lock "kxHubImage".
#include "net/SharedMemoryInterface.h"
#include "pipeline/NamedSemaphore.h"
#include "platform/SharedMemory.h"

#include <filesystem>

namespace kxtest {

class ProgramSharedMemory {
public:
    ProgramSharedMemory() : existed(std::filesystem::exists("/dev/shm/kxHubImage")) {}
    ~ProgramSharedMemory()
    {
        if (!existed) {
            platform::SharedMemory::unlink("kxHubImage");
            NamedSemaphore::unlink(SharedMemoryInterface::semaphoreName("kxHubImage"));
        }
    }
    ProgramSharedMemory(const ProgramSharedMemory&) = delete;
    ProgramSharedMemory& operator=(const ProgramSharedMemory&) = delete;

private:
    bool existed;
};

inline std::filesystem::path programPath()
{
    return std::filesystem::path(KX_BINARY_DIR) / "bin" / "kxHub";
}

} // namespace kxtest
