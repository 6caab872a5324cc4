/*
 * Wraps a platform semaphore that may carry a system-wide name and adds a maximum count, which the
 * platform calls are not given. The constructor obtains the handle or leaves it null; the waiting
 * methods go straight to that handle, while release compares the count with the maximum before
 * posting. Opening and unlinking clean a name the same way, so both reach the same object.
 */
#include "records/NamedSemaphore.h"

#include <stdexcept>

namespace {

const std::string globalPrefix = "Global\\";

// Leaves room for the system's own prefix within the 255-byte name limit.
constexpr std::size_t maxSystemNameLength = 200;

// Cuts the length first, then replaces byte by byte, so a multi-byte character becomes one '_' per
// byte. "img 1/a" gives "img_1_a", ".." gives "_.." and an empty name gives "_".
std::string plainName(const std::string& name)
{
    std::string out;
    for (char c : name.substr(0, maxSystemNameLength)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out += keep ? c : '_';
    }
    // "." and ".." are not usable as object names.
    if (out.empty() || out == "." || out == "..")
        out.insert(0, "_");
    return out;
}

} // namespace

NamedSemaphore::NamedSemaphore(std::uint32_t initialCount, std::uint32_t maximumCount)
    : NamedSemaphore(std::nullopt, initialCount, maximumCount)
{
}

NamedSemaphore::NamedSemaphore(const std::optional<std::string>& name, std::uint32_t initialCount,
                               std::uint32_t maximumCount)
    : named(name.has_value()), maximum(maximumCount)
{
    if (named)
        nameText = globalPrefix + *name;
    // Bad counts skip both platform calls, so the handle stays null: an unnamed semaphore then
    // throws below, a named one is left closed with this text.
    if (maximumCount == 0 || initialCount > maximumCount)
        errorText = "Invalid semaphore counts";
    else if (named)
        semaphore = platform::Semaphore::openNamed(plainName(*name), initialCount, errorText);
    else
        semaphore = platform::Semaphore::createLocal(initialCount, errorText);
    if (!semaphore && !named)
        throw std::runtime_error("Failed to create semaphore - " + errorText);
}

NamedSemaphore::~NamedSemaphore() = default;

bool NamedSemaphore::wait()
{
    return semaphore && semaphore->wait();
}

bool NamedSemaphore::tryWait()
{
    return semaphore && semaphore->tryWait();
}

bool NamedSemaphore::waitFor(std::uint32_t timeoutMs)
{
    return semaphore && semaphore->waitFor(timeoutMs);
}

bool NamedSemaphore::release()
{
    if (!semaphore)
        return false;
    // Without the lock, two threads could both read maximum - 1 and both post.
    std::lock_guard<std::mutex> lock(releaseMutex);
    const int count = semaphore->value();
    if (count < 0 || static_cast<std::uint32_t>(count) >= maximum)
        return false;
    return semaphore->post();
}

std::string NamedSemaphore::systemName(const std::string& name)
{
    return "/" + plainName(name);
}

bool NamedSemaphore::unlink(const std::string& name)
{
    return platform::Semaphore::unlinkNamed(plainName(name));
}
