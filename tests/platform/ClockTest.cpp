// The UTC clock and the decimal year the declination is asked for.
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Clock, DecimalYearOfUtcTimes)
{
    struct Case {
        const char* when;
        double utcSeconds, year;
    };
    // The fraction is the time elapsed in the year over that year's own length: 1 March 2000 has
    // 31 + 29 = 60 whole days behind it, out of 366.
    const Case cases[] = {
        {"1970-01-01 00:00", 0.0, 1970.0},
        {"2000-03-01 00:00, leap year", 951868800.0, 2000.0 + 60.0 / 366.0},
        {"2023-12-31 12:00", 1704024000.0, 2023.0 + 364.5 / 365.0},
        {"2024-01-01 00:00", 1704067200.0, 2024.0},
        {"2024-07-02 00:00, leap year", 1719878400.0, 2024.0 + 183.0 / 366.0},
        {"2024-12-31 23:59:59.5", 1735689599.5, 2025.0 - 0.5 / (366.0 * 86400.0)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(platform::decimalYear(c.utcSeconds), c.year, 1e-12) << c.when;
}

TEST(Clock, UtcSecondsFollowTheSystemClock)
{
    const double expected =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two clock readings are taken one after the other, so they can't match exactly; one
    // second leaves room for the delay between them.
    EXPECT_NEAR(platform::utcSeconds(), expected, 1.0);
}

} // namespace
