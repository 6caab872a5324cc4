// The IMU stream's synchronisation, tick extension and marker checks, fed
// sample by sample with the status bytes of the simulated IMU's own
// synchronisation frames; expected ticks in closed form.
#include "devices/ImuStreamSync.h"

#include "tools/OmbrixSim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint8_t markerBit = 0x20;

// Feeds ticks first..last (inclusive) as the IMU would send them; skipped
// ticks are lost packets. Host time: 1 ms per tick.
struct Feeder {
    kxtools::OmbrixSim imu;
    ImuStreamSync sync;
    std::vector<std::uint32_t> markers;  // ticks that carry the marker bit

    ImuStreamSync::Step feed(std::uint32_t tick)
    {
        std::uint8_t status = imu.channelsFor(tick).status;
        for (std::uint32_t m : markers)
            if (m == tick)
                status |= markerBit;
        return sync.feed(static_cast<std::uint8_t>(tick & 0xFF), status, 1000000ULL + tick * 1000ULL);
    }
    // The steps of a run of ticks, skipping the listed ones.
    std::vector<ImuStreamSync::Step> run(std::uint32_t first, std::uint32_t last,
                                         const std::vector<std::uint32_t>& lost = {})
    {
        std::vector<ImuStreamSync::Step> steps;
        for (std::uint32_t t = first; t <= last; ++t) {
            bool skip = false;
            for (std::uint32_t l : lost)
                skip = skip || l == t;
            if (!skip)
                steps.push_back(feed(t));
        }
        return steps;
    }
};

std::size_t firstSynchronised(const std::vector<ImuStreamSync::Step>& steps)
{
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].synchronised)
            return i;
    return steps.size();
}

TEST(ImuStreamSync, NeedsOneWholeFrameBeforeTicksCount)
{
    constexpr std::uint32_t high = 0x1234;
    struct Case {
        const char* name;
        std::uint32_t first;
        std::vector<std::uint32_t> lost;
        std::uint32_t firstTick;  // tick of the first synchronised sample
    };
    const Case cases[] = {
        {"starts at counter 200", (high << 8) | 200, {}, ((high + 1) << 8) | 255},
        {"starts at counter 0", high << 8, {}, (high << 8) | 255},
        {"counter 130 lost", high << 8, {(high << 8) | 130}, ((high + 1) << 8) | 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        const auto steps = f.run(c.first, ((high + 2) << 8) | 10, c.lost);
        const std::size_t at = firstSynchronised(steps);
        ASSERT_LT(at, steps.size());
        EXPECT_TRUE(steps[at].synchronisedNow);
        EXPECT_EQ(steps[at].tick, c.firstTick);
        // From there on every sample has its own tick, across counter wraps.
        for (std::size_t i = at + 1; i < steps.size(); ++i) {
            ASSERT_TRUE(steps[i].synchronised);
            EXPECT_FALSE(steps[i].synchronisedNow);
            EXPECT_EQ(steps[i].tick, steps[i - 1].tick + 1) << i;
            EXPECT_EQ(steps[i].gap, 0u);
        }
        EXPECT_EQ(steps.back().tick, ((high + 2) << 8) | 10);
    }
}

TEST(ImuStreamSync, GapsRepeatsAndTheFrameValue)
{
    Feeder f;
    f.imu.setSyncValue(0x9AB);
    f.run(0x500, 0x5FF);  // synchronised at 0x5FF
    ASSERT_TRUE(f.sync.synchronised());
    EXPECT_FLOAT_EQ(f.sync.frameValue(), 0x9AB * 0.05f);

    EXPECT_EQ(f.feed(0x60A).gap, 0x60Au - 0x5FF);  // counters 255 -> 10
    EXPECT_EQ(f.feed(0x60C).gap, 2u);              // 10 -> 12
    const auto repeat = f.feed(0x60C);             // 12 -> 12: nothing to report
    EXPECT_EQ(repeat.tick, 0x60Cu);
    EXPECT_EQ(repeat.gap, 0u);

    // A frame value only changes with the next whole frame (the one of
    // 0x600 lost its start).
    f.imu.setSyncValue(0x123);
    f.run(0x60D, 0x7FE);
    EXPECT_FLOAT_EQ(f.sync.frameValue(), 0x9AB * 0.05f);
    f.feed(0x7FF);
    EXPECT_FLOAT_EQ(f.sync.frameValue(), 0x123 * 0.05f);

    // A new stream starts over: no tick until the next whole frame.
    f.sync.reset();
    EXPECT_FALSE(f.feed(0x800).synchronised);
    EXPECT_FLOAT_EQ(f.sync.frameValue(), 0x123 * 0.05f);
}

TEST(ImuStreamSync, MarkerSpacingAtThirtyFramesAndOneKilohertz)
{
    Feeder f;
    f.sync.setSamplesPerFrame(ImuStreamSync::samplesPerFrame(33333, 0.001));
    f.run(0, 255);
    // Spacings after the first marker at 300.
    f.markers = {300, 332, 365, 399, 434, 467};
    std::vector<std::int32_t> wrong;
    for (std::uint32_t t = 256; t <= 480; ++t) {
        const auto step = f.feed(t);
        EXPECT_EQ(step.marker, t == 300 || t == 332 || t == 365 || t == 399 || t == 434 || t == 467) << t;
        if (step.markerPeriodWrong)
            wrong.push_back(step.markerPeriod);
    }
    // 32, 33, 34 pass; 35 is reported; 33 passes again.
    EXPECT_EQ(wrong, std::vector<std::int32_t>{35});
}

TEST(ImuStreamSync, MarkerWatchdogAfterASecondWithoutMarker)
{
    ImuStreamSync sync;
    std::uint64_t host = 5000000;
    // A whole frame of zeros: synchronised at counter 255, tick 255.
    for (int c = 0; c < 256; ++c)
        sync.feed(static_cast<std::uint8_t>(c), 0, host);
    ASSERT_TRUE(sync.synchronised());
    EXPECT_FALSE(sync.feed(0, 0, host + 1000000).markerWatchdog);
    EXPECT_TRUE(sync.feed(1, 0, host + 1000001).markerWatchdog);
    // Counted from the last report.
    EXPECT_FALSE(sync.feed(2, 0, host + 2000001).markerWatchdog);
    EXPECT_FALSE(sync.feed(3, markerBit, host + 3500000).markerWatchdog);
    EXPECT_TRUE(sync.feed(4, 0, host + 4500001).markerWatchdog);
}

TEST(ImuStreamSync, SamplesPerFrameRoundsThePeriodToWholeMicroseconds)
{
    struct Case {
        std::uint32_t intervalUs;
        double periodS;
        std::uint32_t samples;
    };
    const Case cases[] = {
        {33333, 0.001, 33},
        {50000, static_cast<float>(5) / 1000.0f, 10},
        // 0.005f is 4999.99... µs: truncated it would give 7.
        {34993, static_cast<float>(5) / 1000.0f, 6},
        {33333, 0.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImuStreamSync::samplesPerFrame(c.intervalUs, c.periodS), c.samples) << c.intervalUs;
}

} // namespace
