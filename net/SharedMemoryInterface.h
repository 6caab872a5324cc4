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
// Opened once by the tracker's constructor, closed by its destructor. The
// tracker's IMU thread hands images over (handOver), which never waits for
// the semaphore: a reader that holds it, however long, or dies holding it,
// would otherwise hold up the IMU samples behind it. The interface owns a
// writer thread, started by open and joined by close, which alone waits for
// the semaphore and copies the image into the block.
#include "records/NamedSemaphore.h"
#include "records/Records.h"
#include "platform/SharedMemory.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class SharedMemoryInterface {
public:
    static constexpr const char* defaultMappingName = "kxHubImage";
    static constexpr std::size_t blockSize = 4194304;  // 4 MiB
    static constexpr std::size_t headSize = 6;
    static constexpr std::size_t maxImageBytes = blockSize - headSize;
    // Opening clears the block under the semaphore; a holder that died with
    // it delays the opening (on the constructing thread) by this much, after
    // which the block is cleared all the same.
    static constexpr std::uint32_t openWaitMs = 100;
    // The writer waits for the semaphore in slices of this length, so that
    // closing ends a wait promptly, also one on a dead holder.
    static constexpr std::uint32_t waitSliceMs = 10;

    // What became of an image handed over.
    enum class HandOver {
        Queued,              // the writer takes it as soon as the semaphore is free
        QueuedOlderDropped,  // as Queued; the image still waiting for the semaphore was dropped for it
        NotOpen,
        Empty,
        TooLarge,
    };
    struct HandOverResult {
        HandOver outcome;
        // Images dropped since the writer last got the semaphore, this
        // hand-over's drop included: 1 starts a run of drops.
        std::uint32_t busyDropsInRow;
    };

    explicit SharedMemoryInterface(std::string mappingName = defaultMappingName);
    ~SharedMemoryInterface();
    SharedMemoryInterface(const SharedMemoryInterface&) = delete;
    SharedMemoryInterface& operator=(const SharedMemoryInterface&) = delete;

    // Creates or opens the block and the semaphore, clears the block while
    // holding the semaphore and starts the writer. False when the block, the
    // semaphore or the writer cannot be had; nothing stays open then.
    bool open();
    // Stops and joins the writer (an image still waiting is dropped) and
    // closes the block.
    void close();
    bool isOpen() const { return opened; }

    // Takes the image for the writer without waiting for the semaphore or
    // copying the pixels. Only the newest image waits: one handed over while
    // an older one still waits replaces it. From one thread at a time.
    HandOverResult handOver(ImageData&& image);

    const std::string& mappingName() const { return name; }
    static std::string semaphoreName(const std::string& mappingName) { return mappingName + "Sem"; }
    const std::string& lastError() const { return errorText; }

private:
    void runWriter();
    // Waits for the semaphore slice by slice; false once closing.
    bool acquireUnlessClosing();
    void writeBlock(const ImageData& image);

    const std::string name;
    platform::SharedMemory block;
    std::unique_ptr<NamedSemaphore> semaphore;
    bool opened = false;
    std::string errorText;

    // Guards pending and busyDrops. The writer, a background thread that a
    // busy machine may deschedule while it holds it, takes it only to swap
    // the image out: the IMU thread must not wait on it for more.
    std::mutex pendingMutex;
    std::condition_variable pendingChanged;
    std::optional<ImageData> pending;  // the newest image not yet taken by the writer
    std::uint32_t busyDrops = 0;
    // Set under pendingMutex, so that the writer's wait for an image sees
    // it; read without it between the writer's wait slices.
    std::atomic<bool> closing{false};
    std::thread writer;  // declared last: it runs on the members above
};
