#pragma once
// Counting semaphores of the operating system: process-local ones, and named
// ones that every process of this machine opening the same name shares.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class Semaphore {
public:
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Process-local semaphore; null with errorText set when the system refuses.
    static std::unique_ptr<Semaphore> createLocal(std::uint32_t initialCount, std::string& errorText);
    // Creates the named semaphore (readable and writable by owner and group
    // only) with initialCount, or opens the existing one, whose count is kept.
    // The name is a plain name without slashes. Null with errorText on failure.
    static std::unique_ptr<Semaphore> openNamed(const std::string& name, std::uint32_t initialCount,
                                                std::string& errorText);
    // Removes a named semaphore from the system; holders keep using it.
    static bool unlinkNamed(const std::string& name);

    // Blocks until the count is above zero and decrements it; interrupted
    // waits resume. False only on a system error.
    bool wait();
    // Decrements when the count is above zero; never blocks.
    bool tryWait();
    // As wait, giving up after timeoutMs milliseconds (monotonic clock).
    bool waitFor(std::uint32_t timeoutMs);
    bool post();
    // Current count; -1 on a system error.
    int value();

private:
    struct Handle;
    explicit Semaphore(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle;
};

} // namespace platform
