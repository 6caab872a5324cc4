/*
 * Exercises a container that keeps measurements ordered by time: replacement at equal times, exact
 * lookup, strict search for the next entry, pruning, and lowering a safe time according to two
 * wait limits. The int payloads act as tags that show which insertion an entry came from.
 */
#include "filter/MeasurementTimeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Timeline = kf::MeasurementTimeline<int>;

std::vector<double> times(const Timeline& tl)
{
    std::vector<double> out;
    for (const auto& [t, m] : tl.measurements())
        out.push_back(t);
    return out;
}

TEST(MeasurementTimeline, KeepsTimeOrderAndReplacesAtEqualTime)
{
    Timeline tl;
    tl.insertMeasurement(3, 0.3);
    tl.insertMeasurement(1, 0.1);
    tl.insertMeasurement(2, 0.2);
    // Same time as the entry tagged 2, so the tag 22 must take its place without adding an entry.
    tl.insertMeasurement(22, 0.2);
    EXPECT_EQ(times(tl), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(tl.countMeasurementsAt(0.2), 1u);
    EXPECT_EQ(tl.measurementAt(0.2), 22);
    EXPECT_EQ(tl.newestTime(), 0.3);
}

TEST(MeasurementTimeline, ComparesTimesExactly)
{
    Timeline tl;
    tl.insertMeasurement(1, 0.1 + 0.2);  // 0.30000000000000004
    tl.insertMeasurement(2, 0.3);
    EXPECT_EQ(tl.size(), 2u);
    EXPECT_EQ(tl.countMeasurementsAt(0.3), 1u);
    EXPECT_EQ(tl.measurementAt(0.3), 2);
    EXPECT_EQ(tl.countMeasurementsAt(0.30000000000000001), 1u);  // same double as 0.3
    EXPECT_EQ(tl.countMeasurementsAt(0.29999999999999999), 1u);
    // About two representable steps below 0.3, hence another key. The literal in the line above
    // differs by less than half a step and rounds to 0.3.
    EXPECT_EQ(tl.countMeasurementsAt(0.2999999999999999), 0u);

    // next after t is strictly after t
    auto it = tl.nextMeasurementAfter(0.3);
    ASSERT_NE(it, tl.end());
    EXPECT_EQ(it->second, 1);
    EXPECT_EQ(tl.nextMeasurementAfter(0.1 + 0.2), tl.end());
    EXPECT_EQ(tl.nextMeasurementAfter(0.0)->first, 0.3);
}

TEST(MeasurementTimeline, RemovesStrictlyOlderEntriesAndClears)
{
    Timeline tl;
    for (int i = 0; i < 10; ++i)
        tl.insertMeasurement(i, 0.1 * i);
    // The same product as in the loop, so the cut equals the stored key bit for bit. Entries 0 to
    // 3 go and 4 to 9 stay.
    tl.removeMeasurementsBefore(0.1 * 4);
    EXPECT_EQ(tl.size(), 6u);
    EXPECT_EQ(tl.measurements().begin()->first, 0.1 * 4);  // exact time kept
    tl.removeMeasurementsBefore(100.0);
    EXPECT_TRUE(tl.empty());

    tl.insertMeasurement(1, 1.0);
    tl.clear();
    EXPECT_TRUE(tl.empty());
}

TEST(MeasurementTimeline, LimitSafeTime)
{
    struct Case {
        double maxWait, minWait;
        std::vector<double> entries;
        double tNow, tSafeIn, tSafeOut;
    };
    // The expected values follow min(tSafeIn, max(tNow − maxWait, newest + minWait)). With newest
    // 8, now 10 and minWait 0.5, a maxWait of 1 gives max(9, 8.5) = 9, and a maxWait of 3 gives
    // max(7, 8.5) = 8.5.
    const Case cases[] = {
        {0.05, 0.0, {}, 10.0, 10.0, 10.0},            // empty timeline: untouched
        {0.05, 0.0, {9.9}, 10.0, 10.0, 9.95},         // trails the newest prediction by the maximal wait
        {0.05, 0.0, {9.98}, 10.0, 10.0, 9.98},        // newest entry allows more
        {0.0, 0.0, {1.0, 2.0}, 10.0, 10.0, 10.0},     // both waits 0: never lowered
        {0.0, 0.0, {20.0}, 10.0, 7.0, 7.0},           // never raised
        {1.0, 0.5, {8.0}, 10.0, 10.0, 9.0},
        {3.0, 0.5, {8.0}, 10.0, 10.0, 8.5},
    };
    for (const Case& c : cases) {
        Timeline tl;
        tl.setWaitTimes(c.maxWait, c.minWait);
        for (double t : c.entries)
            tl.insertMeasurement(0, t);
        // limitSafeTime changes its second argument in place, so it works on a copy of the
        // constant input.
        double tSafe = c.tSafeIn;
        tl.limitSafeTime(c.tNow, tSafe);
        EXPECT_EQ(tSafe, c.tSafeOut) << "maxWait " << c.maxWait << " minWait " << c.minWait;
    }
}

}  // namespace
