/*
 * Reads the system clocks, converts UTC seconds to a decimal year and puts the calling thread to
 * sleep, keeping no state between calls. The monotonic count is in nanoseconds, hence its fixed
 * frequency. utcSeconds follows the real-time clock, which can be set back, so intervals belong to
 * the monotonic functions.
 */
#include "platform/Clock.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <time.h>

namespace platform {

std::uint64_t monotonicCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t monotonicFrequency()
{
    return 1000000000ULL;
}

std::uint64_t steadyNanoseconds()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::uint64_t threadCpuMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000ULL;
}

double utcSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double decimalYear(double utcSeconds)
{
    using namespace std::chrono;
    // Floor rather than a plain cast, so that -0.5 becomes second -1 and lands in 1969, not 1970.
    const auto whole = static_cast<long long>(std::floor(utcSeconds));
    const year_month_day date{floor<days>(sys_seconds{seconds{whole}})};
    const auto start = static_cast<double>(sys_seconds{sys_days{date.year() / January / 1}}.time_since_epoch().count());
    const auto next =
        static_cast<double>(sys_seconds{sys_days{(date.year() + years{1}) / January / 1}}.time_since_epoch().count());
    // 15768000 s is half of the 31536000 s of 1970 and gives 1970.5; taking the span between two
    // January firsts accounts for leap years.
    return static_cast<int>(date.year()) + (utcSeconds - start) / (next - start);
}

void sleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void sleepUs(unsigned us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

} // namespace platform
