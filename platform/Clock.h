#pragma once
#include <cstdint>

namespace platform {

// Monotonic counter and its frequency (counts per second); the pair stands in
// for a high-resolution performance counter.
std::uint64_t monotonicCount();
std::uint64_t monotonicFrequency();

// count * 1,000,000 / frequency without overflowing the intermediate product.
constexpr std::uint64_t countToMicroseconds(std::uint64_t count, std::uint64_t frequency)
{
    const std::uint64_t whole = count / frequency;
    const std::uint64_t rest = count % frequency;
    return whole * 1000000ULL + rest * 1000000ULL / frequency;
}

// Nanoseconds of the steady clock (image time stamps).
std::uint64_t steadyNanoseconds();

// CPU time the calling thread has used, in microseconds.
std::uint64_t threadCpuMicroseconds();

void sleepMs(unsigned ms);
void sleepUs(unsigned us);

} // namespace platform
