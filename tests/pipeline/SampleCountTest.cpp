#include "pipeline/SampleCount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t wrap = std::int64_t{1} << 32;

// Each case: the ticks of one stream in order and the counts they get.
TEST(SampleCount, CountsGoOnAcrossTheWrapAndBackWithTheTicks)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> ticks;
        std::vector<std::int64_t> counts;
    };
    const Case cases[] = {
        {"small ticks are their own counts", {4000, 4001, 4003}, {4000, 4001, 4003}},
        {"a first tick just below the wrap", {0xFFFFFFFFu, 0u, 1u}, {wrap - 1, wrap, wrap + 1}},
        {"a gap across the wrap", {0xFFFFFF00u, 0x100u}, {wrap - 0x100, wrap + 0x100}},
        {"ticks that go back", {5000, 6000, 1000, 1001}, {5000, 6000, 1000, 1001}},
        {"back across the wrap", {2u, 0xFFFFFFF0u, 3u}, {2, -16, 3}},
        {"a second wrap", {0xFFFFFFFFu, 0u, 0x7FFFFFFFu, 0xF0000000u, 0xFFFFFFFFu, 0u},
         {wrap - 1, wrap, wrap + 0x7FFFFFFF, wrap + 0xF0000000, 2 * wrap - 1, 2 * wrap}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleCount count;
        for (std::size_t i = 0; i < c.ticks.size(); ++i)
            EXPECT_EQ(count.advance(c.ticks[i]), c.counts[i]) << i;
    }
}

TEST(SampleCount, PlacesTicksNearTheNewestAndRestarts)
{
    SampleCount count;
    EXPECT_EQ(count.place(0xFFFFFFF0u), 0xFFFFFFF0);  // before any sample: the tick itself
    count.advance(0xFFFFFFFEu);
    EXPECT_EQ(count.place(1u), wrap + 1);             // ahead of the newest, past the wrap
    count.advance(3u);
    EXPECT_EQ(count.place(0xFFFFFFFCu), wrap - 4);    // behind it, before the wrap
    EXPECT_EQ(count.place(3u), wrap + 3);
    count.restart();
    EXPECT_EQ(count.place(3u), 3);
    EXPECT_EQ(count.advance(20u), 20);
    // Times are count x period, as tick x period gave them.
    EXPECT_EQ(SampleCount::seconds(0xFFFFFFFF, 0.001), 0xFFFFFFFFu * 0.001);
    EXPECT_NEAR(SampleCount::seconds(wrap, 0.005) - SampleCount::seconds(wrap - 1, 0.005), 0.005, 1e-8);
}

} // namespace
