#pragma once
// Counting semaphore with an optional system-wide name.
//
// Unnamed: process-local (the tracking and Brenza threads' wake-ups); failure
// to create one throws std::runtime_error. Named: every process of this
// machine that opens the same name shares one count (the shared-memory image
// block); the first creator's initial count applies. A named semaphore that
// cannot be created or opened has no handle (isOpen false) and every
// operation on it fails at once.
//
// The maximum is enforced here: release fails when the count has reached it.
// For a named semaphore that check cannot be atomic across processes; two
// processes releasing at the same moment may pass it together.
#include "platform/Semaphore.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class NamedSemaphore {
public:
    // Unnamed semaphore.
    NamedSemaphore(std::uint32_t initialCount, std::uint32_t maximumCount);
    // With a name: system-wide under "Global\" + name; without: as above.
    NamedSemaphore(const std::optional<std::string>& name, std::uint32_t initialCount,
                   std::uint32_t maximumCount);
    ~NamedSemaphore();

    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    bool isOpen() const { return semaphore != nullptr; }
    bool isNamed() const { return named; }
    // "Global\" + name, or empty for an unnamed semaphore.
    const std::string& fullName() const { return nameText; }
    const std::string& lastError() const { return errorText; }

    // Blocks without time limit until the count is above zero, then decrements it.
    bool wait();
    // Decrements when the count is above zero, otherwise returns false at once.
    bool tryWait();
    // As wait, giving up after timeoutMs milliseconds.
    bool waitFor(std::uint32_t timeoutMs);
    // Increments the count; false at the maximum or without a handle.
    bool release();

    // The system object name that "Global\" + name maps to: "/" followed by the
    // name with every character other than letters, digits, '.', '_' and '-'
    // replaced by '_'.
    static std::string systemName(const std::string& name);
    // Removes the system object of a named semaphore (tests clean up with it).
    static bool unlink(const std::string& name);

private:
    std::unique_ptr<platform::Semaphore> semaphore;
    bool named = false;
    std::string nameText;
    std::uint32_t maximum = 0;
    std::string errorText;
    std::mutex releaseMutex;  // makes the local maximum check and the post one step
};
