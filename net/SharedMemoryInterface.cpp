#include "net/SharedMemoryInterface.h"

#include <cstring>
#include <utility>

SharedMemoryInterface::SharedMemoryInterface(std::string mappingName, std::uint32_t waitMs)
    : name(std::move(mappingName)), waitLimitMs(waitMs)
{
}

SharedMemoryInterface::~SharedMemoryInterface()
{
    close();
}

bool SharedMemoryInterface::open()
{
    close();
    if (!block.open(name, blockSize)) {
        errorText = block.lastError();
        return false;
    }
    semaphore = std::make_unique<NamedSemaphore>(semaphoreName(name), 1, 9999);
    if (!semaphore->isOpen()) {
        errorText = semaphore->lastError();
        close();
        return false;
    }
    // A reader copying an older image must not see it cleared under it. Should
    // the wait time out (a holder died with the semaphore) the block is
    // cleared all the same: nobody can be reading it consistently then.
    const bool held = semaphore->waitFor(waitLimitMs);
    std::memset(block.data(), 0, blockSize);
    if (held)
        semaphore->release();
    opened = true;
    return true;
}

void SharedMemoryInterface::close()
{
    block.close();
    semaphore.reset();
    opened = false;
}

bool SharedMemoryInterface::acquire()
{
    const bool held = busyDrops.load() == 0 ? semaphore->waitFor(waitLimitMs) : semaphore->tryWait();
    if (!held)
        busyDrops.fetch_add(1);
    return held;
}

SharedMemoryInterface::WriteResult SharedMemoryInterface::writeImage(std::uint32_t tick, std::uint8_t formatCode,
                                                                     const std::uint8_t* pixels, std::size_t size)
{
    if (pixels == nullptr || size == 0)
        return WriteResult::Empty;
    if (!opened)
        return WriteResult::NotOpen;
    if (size > maxImageBytes)
        return WriteResult::TooLarge;
    if (!acquire())
        return WriteResult::Busy;
    std::uint8_t* view = block.data();
    view[0] = 1;
    view[1] = static_cast<std::uint8_t>(tick);
    view[2] = static_cast<std::uint8_t>(tick >> 8);
    view[3] = static_cast<std::uint8_t>(tick >> 16);
    view[4] = static_cast<std::uint8_t>(tick >> 24);
    view[5] = formatCode;
    std::memcpy(view + headSize, pixels, size);
    semaphore->release();
    busyDrops.store(0);
    return WriteResult::Written;
}
