#pragma once
// The named shared-memory block through which other programs of this machine
// take the newest camera or diagnostic image of a tracker.
//
// Every tracker of this process, and any other process, opens the same block
// and the same named semaphore ("Global\" + mapping name + "Sem", count 1 =
// free), which serialises every writer and reader. Block layout,
// little-endian: byte 0 is 1 once an image was written, bytes 1-4 the IMU
// tick, byte 5 the image format code, the pixels from byte 6. No size is
// stored: a reader derives it from the format code.
//
// Opened once by the tracker's constructor, written from the tracker's IMU
// thread, closed by its destructor.
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SharedMemoryInterface {
public:
    static constexpr const char* defaultMappingName = "kxHubImage";
    static constexpr std::size_t blockSize = 4194304;  // 4 MiB
    static constexpr std::size_t headSize = 6;
    static constexpr std::size_t maxImageBytes = blockSize - headSize;
    // A holder of the semaphore may have died with it; never stall the IMU
    // thread (or shutdown) longer than this for one image.
    static constexpr std::uint32_t semaphoreWaitMs = 100;

    enum class WriteResult { Written, NotOpen, Empty, TooLarge, Busy };

    explicit SharedMemoryInterface(std::string mappingName = defaultMappingName,
                                   std::uint32_t waitLimitMs = semaphoreWaitMs);
    ~SharedMemoryInterface();
    SharedMemoryInterface(const SharedMemoryInterface&) = delete;
    SharedMemoryInterface& operator=(const SharedMemoryInterface&) = delete;

    // Creates or opens the block and the semaphore and clears the block while
    // holding the semaphore. False when the block or the semaphore cannot be
    // had; nothing stays open then.
    bool open();
    void close();
    bool isOpen() const { return opened; }

    // Writes one image under the semaphore. After a wait that timed out, later
    // writes only try the semaphore until they get it again, so a dead holder
    // costs one bounded stall and not one per image.
    WriteResult writeImage(std::uint32_t tick, std::uint8_t formatCode, const std::uint8_t* pixels,
                           std::size_t size);
    // Images dropped in a row because the semaphore was busy (0 after a write).
    std::uint32_t busyDropsInRow() const { return busyDrops.load(); }

    const std::string& mappingName() const { return name; }
    static std::string semaphoreName(const std::string& mappingName) { return mappingName + "Sem"; }
    const std::string& lastError() const { return errorText; }

private:
    bool acquire();

    const std::string name;
    const std::uint32_t waitLimitMs;
    platform::SharedMemory block;
    std::unique_ptr<NamedSemaphore> semaphore;
    bool opened = false;
    std::atomic<std::uint32_t> busyDrops{0};
    std::string errorText;
};
