#include "records/GeodeticState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double R = 6378137.0;
constexpr double pi = 3.14159265358979323846;
const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(GeodeticState, FirstFixBecomesOriginAndIsDeliveredOnce)
{
    GeodeticState g;
    double p[3] = {9, 9, 9}, d[3] = {9, 9, 9};
    EXPECT_FALSE(g.localPosition(p, d));
    EXPECT_EQ(p[0], 9.0); // untouched without a fix

    g.setFix(47.0, 8.0, 2.5);
    ASSERT_TRUE(g.localPosition(p, d));
    EXPECT_NEAR(p[0], 0.0, 1e-9);
    EXPECT_NEAR(p[1], 0.0, 1e-9);
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(d[0], 2.5);
    EXPECT_EQ(d[1], 2.5);
    EXPECT_EQ(d[2], 1e9);
    EXPECT_FALSE(g.localPosition(p, d));

    // The origin stays; fixes in between replace each other.
    g.setFix(47.5, 8.0, 1.0);
    g.setFix(47.0, 8.5, 3.0);
    ASSERT_TRUE(g.localPosition(p, d));
    EXPECT_GT(p[0], 30000.0);
    EXPECT_NEAR(p[1], 0.0, 200.0);
    EXPECT_EQ(d[0], 3.0);

    // After a reset the next fix is the origin again.
    g.reset();
    EXPECT_FALSE(g.localPosition(p, d));
    g.setFix(10.0, 20.0, 1.0);
    ASSERT_TRUE(g.localPosition(p, d));
    EXPECT_NEAR(p[0], 0.0, 1e-9);
    EXPECT_NEAR(p[1], 0.0, 1e-9);
}

TEST(GeodeticState, FixAtZeroZeroLeavesOriginUnset)
{
    GeodeticState g;
    double p[3], d[3];
    g.setFix(0.0, 0.0, 1.0);
    ASSERT_TRUE(g.localPosition(p, d));
    g.setFix(1.0, 2.0, 1.0); // becomes the origin
    ASSERT_TRUE(g.localPosition(p, d));
    EXPECT_NEAR(p[0], 0.0, 1e-9);
    EXPECT_NEAR(p[1], 0.0, 1e-9);
}

TEST(GeodeticState, SmallOffsetsMatchClosedForms)
{
    struct Case {
        double lat0, lon0, lat, lon, east, north;
    };
    const double m = R * 0.001 * pi / 180.0; // 111.3195 m
    const Case cases[] = {
        {0.0, 1e-9, 0.0, 0.001 + 1e-9, m, 0.0},                        // east on the equator
        {1e-9, 0.0, 0.001 + 1e-9, 0.0, 0.0, m},                        // north on the equator
        {60.0, 10.0, 60.0, 10.001, m * 0.5, 0.0},                     // east shrinks with cos(lat)
        {-33.0, 151.0, -33.001, 151.0, 0.0, -m},                      // south
    };
    for (const Case& c : cases) {
        GeodeticState g;
        double p[3], d[3];
        g.setFix(c.lat0, c.lon0, 1.0);
        ASSERT_TRUE(g.localPosition(p, d));
        g.setFix(c.lat, c.lon, 1.0);
        ASSERT_TRUE(g.localPosition(p, d));
        EXPECT_NEAR(p[0], c.east, 0.01) << c.lat0 << "," << c.lon0;
        EXPECT_NEAR(p[1], c.north, 0.01) << c.lat0 << "," << c.lon0;
    }
    EXPECT_NEAR(m, 111.32, 0.01);
}

TEST(GeodeticState, LocalPositionRoundTripsThroughTheOutputFrameToLatLon)
{
    const double fixes[][2] = {{47.001, 8.002}, {46.998, 7.9995}, {47.0, 8.003}, {47.0025, 8.0}};
    for (const auto& f : fixes) {
        GeodeticState g;
        double p[3], d[3];
        g.setFix(47.0, 8.0, 1.0);
        ASSERT_TRUE(g.localPosition(p, d));
        g.setFix(f[0], f[1], 1.0);
        ASSERT_TRUE(g.localPosition(p, d));
        // The estimator's output of that fix: y south.
        const float local[3] = {float(p[0]), -float(p[1]), 12.5f};
        double geo[3];
        g.toLatLon(local, geo);
        EXPECT_NEAR(geo[0], f[0], 1e-6);
        EXPECT_NEAR(geo[1], f[1], 1e-6);
        EXPECT_EQ(geo[2], 12.5);
    }
}

TEST(GeodeticState, ToLatLonBeforeAnyFixIsAboutZeroZero)
{
    GeodeticState g;
    const float local[3] = {float(R * pi / 180.0), float(-2 * R * pi / 180.0), -1.0f};
    double geo[3];
    g.toLatLon(local, geo);
    EXPECT_NEAR(geo[0], 2.0, 1e-5); // north, from y south
    EXPECT_NEAR(geo[1], 1.0, 1e-5); // east
    EXPECT_EQ(geo[2], -1.0);
}

TEST(GeodeticState, HeadingCases)
{
    struct Case {
        float mag[3];
        double declinationDeg;
        double expected;
    };
    const double off = GeodeticState::headingOffset;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 0.0, -off},                         // no data yet: atan2(0, 0)
        {{0.7f, 0.0f, 0.0f}, 0.0, 0.0},                          // implausibly long
        {{float(nan), 0.0f, 0.0f}, 0.0, 0.0},                    // not a number
        {{0.3f, 0.0f, 0.0f}, 0.0, -off},                         // along x
        {{0.0f, -0.3f, 0.1f}, 0.0, pi / 2 - off},                // along -y
        {{0.0f, 0.3f, 0.0f}, 10.0, -pi / 2 + 10.0 * pi / 180.0 - off},
    };
    for (const Case& c : cases) {
        GeodeticState g;
        g.setMagnetic(c.mag, identity, c.declinationDeg);
        EXPECT_NEAR(g.magneticHeading(), c.expected, 1e-9) << c.mag[0] << " " << c.mag[1] << " " << c.declinationDeg;
    }

    // reset clears the magnetic state again
    GeodeticState g;
    g.setMagnetic(cases[3].mag, identity, 30.0);
    g.reset();
    EXPECT_NEAR(g.magneticHeading(), -off, 1e-12);
}

// A horizontal field seen by a body rolled and pitched (x forward, z down) gives
// the same heading as the level body: the tilt is compensated.
TEST(GeodeticState, TiltCompensationRecoversYaw)
{
    const double angles[][3] = {{0.0, 0.0, 0.7}, {0.4, -0.3, 0.7}, {-1.0, 0.8, -2.0}, {0.2, 1.2, 2.9}};
    for (const auto& a : angles) {
        const double roll = a[0], pitch = a[1], yaw = a[2];
        const double world[3] = {0.2, 0.0, 0.4}; // north and down
        // Rz(yaw)
        const double v1[3] = {std::cos(yaw) * world[0] + std::sin(yaw) * world[1],
                              -std::sin(yaw) * world[0] + std::cos(yaw) * world[1], world[2]};
        // Ry(pitch)
        const double v2[3] = {std::cos(pitch) * v1[0] - std::sin(pitch) * v1[2], v1[1],
                              std::sin(pitch) * v1[0] + std::cos(pitch) * v1[2]};
        // Rx(roll)
        const double v3[3] = {v2[0], std::cos(roll) * v2[1] + std::sin(roll) * v2[2],
                              -std::sin(roll) * v2[1] + std::cos(roll) * v2[2]};
        const double h = tiltCompensatedHeading(v3[0], v3[1], v3[2], roll, pitch);
        EXPECT_NEAR(std::remainder(h - yaw, 2 * pi), 0.0, 1e-9) << roll << " " << pitch << " " << yaw;
    }
}

// magneticHeading takes roll and pitch from the attitude matrix's last row.
TEST(GeodeticState, HeadingUsesRollAndPitchOfAttitude)
{
    const double roll = 0.3, pitch = -0.2;
    // Last row of Rx(roll) * Ry(pitch) style attitude: (-sin p, sin r cos p, cos r cos p)
    const float att[9] = {1, 0, 0, 0, 1, 0, float(-std::sin(pitch)), float(std::sin(roll) * std::cos(pitch)),
                          float(std::cos(roll) * std::cos(pitch))};
    const float mag[3] = {0.1f, 0.2f, 0.3f};
    GeodeticState g;
    g.setMagnetic(mag, att, 5.0);
    const double expected = tiltCompensatedHeading(0.1f, 0.2f, 0.3f, roll, pitch) + 5.0 * pi / 180.0
        - GeodeticState::headingOffset;
    EXPECT_NEAR(g.magneticHeading(), expected, 1e-6);
}

} // namespace
