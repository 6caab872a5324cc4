#pragma once
// Test-unique names for the shared-memory image block and its semaphore, so
// `ctest -j` runs never share one; both system objects are removed when the
// object goes.
#include <atomic>
#include <string>

#include <unistd.h>

#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"

namespace kxtest {

class SharedImageNames {
public:
    SharedImageNames()
    {
        static std::atomic<int> counter{0};
        mapping = "kxTestImage-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        removeObjects();
    }
    ~SharedImageNames() { removeObjects(); }
    SharedImageNames(const SharedImageNames&) = delete;
    SharedImageNames& operator=(const SharedImageNames&) = delete;

    const std::string& mappingName() const { return mapping; }
    std::string semaphoreName() const { return SharedMemoryInterface::semaphoreName(mapping); }

private:
    void removeObjects()
    {
        platform::SharedMemory::unlink(mapping);
        NamedSemaphore::unlink(semaphoreName());
    }

    std::string mapping;
};

} // namespace kxtest
