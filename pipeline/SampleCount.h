#pragma once
// The estimator's sample count of one stream: the 32-bit IMU tick made into
// a count that goes on across the tick's wrap (2^32 samples: 49.7 days at
// 1 kHz), so that the estimator's times keep increasing.
//
// Each sample adds its tick's difference from the newest one, taken as a
// signed 32-bit number; the first sample after a restart starts the count at
// its own tick, so that a stream that never wraps counts exactly its ticks
// and gives the times of tick x period to the last digit. A tick that goes
// back goes back in the count as well.
//
// Threads: the IMU thread calls advance; the image threads call place; a
// mode change or reset calls restart, possibly while the IMU thread steps.
#include <atomic>
#include <cstdint>
#include <limits>

class SampleCount {
public:
    // The next sample starts a new stream.
    void restart() { newest.store(none); }

    // The count of a new sample, which becomes the newest.
    std::int64_t advance(std::uint32_t tick)
    {
        std::int64_t current = newest.load();
        // A restart between the load and the store would be overwritten:
        // the exchange sees it and counts the sample as the stream's first.
        while (!newest.compare_exchange_weak(current, countOf(tick, current))) {
        }
        return countOf(tick, current);
    }

    // The count of a tick near the newest sample's (an image's, a fiducial
    // pose's), before or after it; the tick itself before any sample.
    std::int64_t place(std::uint32_t tick) const { return countOf(tick, newest.load()); }

    // Estimator time of a count, in seconds: the product that tick x period
    // gave before the count, so that times without a wrap stay bit-identical.
    static double seconds(std::int64_t count, double periodS) { return static_cast<double>(count) * periodS; }

private:
    static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();

    static std::int64_t countOf(std::uint32_t tick, std::int64_t newestCount)
    {
        if (newestCount == none)
            return tick;
        return newestCount + static_cast<std::int32_t>(tick - static_cast<std::uint32_t>(newestCount));
    }

    std::atomic<std::int64_t> newest{none};
};
