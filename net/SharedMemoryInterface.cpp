#include "net/SharedMemoryInterface.h"

#include "platform/Process.h"

#include <cstring>
#include <system_error>
#include <utility>

SharedMemoryInterface::SharedMemoryInterface(std::string mappingName) : name(std::move(mappingName)) {}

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
    const bool held = semaphore->waitFor(openWaitMs);
    std::memset(block.data(), 0, blockSize);
    if (held)
        semaphore->release();
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        closing = false;
        busyDrops = 0;
    }
    try {
        writer = std::thread(&SharedMemoryInterface::runWriter, this);
    } catch (const std::system_error& e) {
        errorText = std::string("writer thread: ") + e.what();
        close();
        return false;
    }
    opened = true;
    return true;
}

void SharedMemoryInterface::close()
{
    if (writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            closing = true;
        }
        pendingChanged.notify_one();
        writer.join();
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pending.reset();
    }
    block.close();
    semaphore.reset();
    opened = false;
}

SharedMemoryInterface::HandOverResult SharedMemoryInterface::handOver(ImageData&& image)
{
    if (image.pixels.empty())
        return {HandOver::Empty, 0};
    if (!opened)
        return {HandOver::NotOpen, 0};
    if (image.pixels.size() > maxImageBytes)
        return {HandOver::TooLarge, 0};
    // Declared before the lock: the dropped image's pixels are freed after it
    // is let go.
    std::optional<ImageData> dropped;
    HandOverResult result{HandOver::Queued, 0};
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (pending) {
            dropped = std::move(pending);
            result = {HandOver::QueuedOlderDropped, ++busyDrops};
        }
        pending = std::move(image);
    }
    pendingChanged.notify_one();
    return result;
}

bool SharedMemoryInterface::acquireUnlessClosing()
{
    while (!closing.load()) {
        if (semaphore->waitFor(waitSliceMs))
            return true;
    }
    return false;
}

void SharedMemoryInterface::runWriter()
{
    // Woken by the IMU thread's hand-over, the copy must not take that
    // thread's processor before the thread is done with its sample; refused,
    // it only costs the IMU thread that wait.
    platform::makeCurrentThreadBackground();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(pendingMutex);
            pendingChanged.wait(lock, [this] { return closing || pending.has_value(); });
            if (closing)
                return;
        }
        if (!acquireUnlessClosing())
            return;
        // The newest image is taken only now: one handed over during the wait
        // replaced the one that started it.
        std::optional<ImageData> image;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            image.swap(pending);
            busyDrops = 0;
        }
        if (image)
            writeBlock(*image);
        semaphore->release();
    }
}

void SharedMemoryInterface::writeBlock(const ImageData& image)
{
    std::uint8_t* view = block.data();
    view[0] = 1;
    view[1] = static_cast<std::uint8_t>(image.tick);
    view[2] = static_cast<std::uint8_t>(image.tick >> 8);
    view[3] = static_cast<std::uint8_t>(image.tick >> 16);
    view[4] = static_cast<std::uint8_t>(image.tick >> 24);
    view[5] = image.formatCode;
    std::memcpy(view + headSize, image.pixels.data(), image.pixels.size());
}
