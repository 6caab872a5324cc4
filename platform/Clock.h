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

// Seconds since 1970-01-01 00:00 UTC by the system's real-time clock.
double utcSeconds();
// A UTC time (seconds since 1970-01-01 00:00 UTC) as a decimal year: the
// year plus the part of it elapsed (2024.5 is noon of 2 July 2024, a leap year).
double decimalYear(double utcSeconds);

void sleepMs(unsigned ms);
void sleepUs(unsigned us);

} // namespace platform
