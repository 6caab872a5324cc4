// GPS track alignment: the transform against Eigen's least-squares
// (Umeyama) solution, the circular statistics of the residual angles, the
// track-length and window rules, and the rewrite of the window into the GPS
// frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "vins/GPSIntegration.h"

namespace {

using ruzer::GPSIntegration;
using ruzer::GpsFixRecord;

// An estimator output whose odometry point (x, -y) is p.
VinsState odometryAt(const Eigen::Vector2d& p, double z = 0.0)
{
    VinsState s;
    s.position[0] = static_cast<float>(p.x());
    s.position[1] = static_cast<float>(-p.y());
    s.position[2] = static_cast<float>(z);
    return s;
}

GpsFixRecord fixAt(const Eigen::Vector2d& p)
{
    GpsFixRecord f;
    f.position[0] = p.x();
    f.position[1] = p.y();
    return f;
}

Eigen::Matrix2d rotation(double angle)
{
    return Eigen::Rotation2Dd(angle).toRotationMatrix();
}

TEST(GpsAlignment, TransformMatchesUmeyamaOnRandomTracks)
{
    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::uniform_real_distribution<double> uniform(-60.0, 60.0);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 8 + trial * 5;
        const double angle = uniform(rng) / 20.0;
        const Eigen::Vector2d shift(uniform(rng), uniform(rng));
        std::vector<Eigen::Vector2d> a, b;
        Eigen::MatrixXd src(2, n), dst(2, n);
        for (int k = 0; k < n; ++k) {
            const Eigen::Vector2d p(uniform(rng), uniform(rng));
            const Eigen::Vector2d q = rotation(angle) * p + shift + Eigen::Vector2d(noise(rng), noise(rng));
            a.push_back(p);
            b.push_back(q);
            src.col(k) = p;
            dst.col(k) = q;
        }
        const Eigen::MatrixXd expected = Eigen::umeyama(src, dst, false);
        double found = 0.0, variance = 0.0, sigma = 0.0;
        ruzer::GpsAlignmentTransform transform;
        ASSERT_TRUE(ruzer::alignTracks2D(a, b, found, transform, variance, sigma));
        EXPECT_LT((transform.R - expected.topLeftCorner<2, 2>()).norm(), 1e-9) << trial;
        EXPECT_LT((transform.t - expected.topRightCorner<2, 1>()).norm(), 1e-9) << trial;
        EXPECT_NEAR(found, std::atan2(expected(1, 0), expected(0, 0)), 1e-12);
        EXPECT_GT(variance, 0.0);
        EXPECT_GT(sigma, 0.0);
    }
}

TEST(GpsAlignment, ExactTrackGivesItsRotationAndNoSpread)
{
    const double angle = M_PI / 6;
    const Eigen::Vector2d shift(12.0, -7.0);
    GPSIntegration gps;
    std::vector<Eigen::Vector2d> odometry;
    for (int k = 0; k < 30; ++k) {
        const Eigen::Vector2d p(2.0 * k, 0.05 * k * k);
        odometry.push_back(p);
        gps.addSample(odometryAt(p, -1.25), fixAt(rotation(angle) * p + shift));
    }
    double found = 0.0, variance = -1.0, sigma = -1.0, position[3] = {};
    bool first = false;
    ASSERT_TRUE(gps.computeAlignment(found, variance, sigma, position, first));
    EXPECT_NEAR(found, angle, 1e-8);  // odometry in floats
    EXPECT_NEAR(variance, 0.0, 1e-12);
    EXPECT_NEAR(sigma, 0.0, 1e-6);  // sqrt of a rounding error
    EXPECT_TRUE(first);
    // The newest odometry point moved into the GPS frame; the height is the output's.
    const Eigen::Vector2d newest = rotation(angle) * odometry.back() + shift;
    EXPECT_NEAR(position[0], newest.x(), 1e-4);
    EXPECT_NEAR(position[1], newest.y(), 1e-4);
    EXPECT_EQ(position[2], -1.25);
    // The window now lies in the GPS frame: the next alignment is the identity.
    for (std::size_t k = 0; k < gps.window().size(); ++k) {
        const VinsState& s = gps.window()[k].odometry;
        EXPECT_NEAR(s.position[0], gps.window()[k].gps.position[0], 1e-4);
        EXPECT_NEAR(-s.position[1], gps.window()[k].gps.position[1], 1e-4);
    }
    ASSERT_TRUE(gps.computeAlignment(found, variance, sigma, position, first));
    EXPECT_NEAR(found, 0.0, 1e-6);
    EXPECT_FALSE(first);

    // A reset empties the window but the first alignment stays behind it.
    gps.reset();
    EXPECT_TRUE(gps.window().empty());
    EXPECT_FALSE(gps.computeAlignment(found, variance, sigma, position, first));
    EXPECT_EQ(found, 0.0);
    EXPECT_EQ(variance, 1.0);
    EXPECT_EQ(sigma, 5.67769);
    for (const Eigen::Vector2d& p : odometry)
        gps.addSample(odometryAt(p), fixAt(p));
    first = true;
    ASSERT_TRUE(gps.computeAlignment(found, variance, sigma, position, first));
    EXPECT_FALSE(first);
}

TEST(GpsAlignment, MirroredTrackStillGivesAProperRotation)
{
    std::vector<Eigen::Vector2d> a, b;
    for (int k = 0; k < 12; ++k) {
        const Eigen::Vector2d p(3.0 * k, 0.2 * k * k - 4.0);
        a.push_back(p);
        b.emplace_back(p.x(), -p.y());  // a reflection
    }
    double angle = 0.0, variance = 0.0, sigma = 0.0;
    ruzer::GpsAlignmentTransform transform;
    ASSERT_TRUE(ruzer::alignTracks2D(a, b, angle, transform, variance, sigma));
    EXPECT_NEAR(transform.R.determinant(), 1.0, 1e-12);
    EXPECT_LT((transform.R.transpose() * transform.R - Eigen::Matrix2d::Identity()).norm(), 1e-12);
    EXPECT_GT(sigma, 0.1);
}

// The box diagonal gates the alignment at 40 m and starts trimming at 200 m
// (3-4-5 corners make the diagonals exact).
TEST(GpsAlignment, TrackSpreadAndWindowRules)
{
    struct Case {
        Eigen::Vector2d corner;
        bool aligned;
    };
    for (const Case& c : {Case{{24.0, 32.0}, true}, Case{{24.0, 31.99}, false}}) {
        GPSIntegration gps;
        for (const Eigen::Vector2d& p : {Eigen::Vector2d(0, 0), Eigen::Vector2d(10, 3), c.corner})
            gps.addSample(odometryAt(p), fixAt(p));
        double angle, variance, sigma, position[3];
        bool first = false;
        EXPECT_EQ(gps.computeAlignment(angle, variance, sigma, position, first), c.aligned) << c.corner.y();
    }

    // The last sample at exactly 200 m: of seven the oldest goes; six lose none.
    const Eigen::Vector2d far(120.0, 160.0);
    for (const std::size_t count : {6u, 7u}) {
        GPSIntegration gps;
        for (std::size_t k = 0; k + 1 < count; ++k)
            gps.addSample(odometryAt({double(k), 0.0}), fixAt({double(k), 0.0}));
        gps.addSample(odometryAt(far), fixAt(far));
        EXPECT_EQ(gps.window().size(), 6u) << count;
        EXPECT_EQ(gps.window().front().gps.position[0], count == 6 ? 0.0 : 1.0) << count;
    }
    // Just below 200 m nothing goes.
    GPSIntegration gps;
    for (int k = 0; k < 9; ++k)
        gps.addSample(odometryAt({double(k), 0.0}), fixAt({double(k), 0.0}));
    gps.addSample(odometryAt({119.99, 160.0}), fixAt({119.99, 160.0}));
    EXPECT_EQ(gps.window().size(), 10u);

    // Past 200 m one sample goes per fix, and the box lags one sample behind.
    for (int k = 0; k < 3; ++k)
        gps.addSample(odometryAt({150.0, 200.0}), fixAt({150.0, 200.0}));
    EXPECT_EQ(gps.window().size(), 10u);
    EXPECT_EQ(gps.window().front().gps.position[0], 3.0);
    EXPECT_EQ(gps.minX, 2.0);
}

TEST(GpsAlignment, WindowIsCappedAndItsBoxFollows)
{
    GPSIntegration gps;
    for (int k = 0; k < 3500; ++k) {
        const Eigen::Vector2d p(10.0 * k / 3500.0, 5.0 * std::sin(k * 0.01));
        gps.addSample(odometryAt(p), fixAt(p));
    }
    ASSERT_EQ(gps.window().size(), GPSIntegration::maxSamples);
    EXPECT_EQ(gps.window().front().gps.position[0], 10.0 * 500 / 3500.0);
    EXPECT_EQ(gps.minX, 10.0 * 500 / 3500.0);
    EXPECT_EQ(gps.maxX, 10.0 * 3499 / 3500.0);
}

TEST(GpsAlignment, PointsNearTheCentroidsGiveNoAlignment)
{
    // A long GPS track, but every odometry point within 1 m of its centroid.
    GPSIntegration gps;
    for (int k = 0; k < 10; ++k)
        gps.addSample(odometryAt({0.1 * k, 0.05 * k}), fixAt({5.0 * k, 0.0}));
    const VinsState before = gps.window().back().odometry;
    double angle, variance, sigma, position[3] = {7, 7, 7};
    bool first = false;
    EXPECT_FALSE(gps.computeAlignment(angle, variance, sigma, position, first));
    EXPECT_EQ(gps.window().back().odometry.position[0], before.position[0]);
    EXPECT_EQ(position[0], 7.0);
    EXPECT_FALSE(gps.alignedBefore);
}

TEST(GpsAlignment, CircularStatisticsTrimTheExtremes)
{
    double variance = -1.0, sigma = -1.0;
    EXPECT_FALSE(ruzer::circularStatistics({}, 0.05, false, variance, sigma));
    EXPECT_EQ(variance, -1.0);

    // Twenty residuals: the smallest and the largest are dropped, 18 remain.
    std::vector<double> twenty(20, 10.0);
    twenty[3] = 170.0;
    twenty[7] = -170.0;
    ASSERT_TRUE(ruzer::circularStatistics(twenty, 0.05, false, variance, sigma));
    EXPECT_NEAR(variance, 0.0, 1e-12);
    // Nine: none dropped.
    std::vector<double> nine(9, 0.2);
    nine[0] = 0.2 + M_PI;
    ASSERT_TRUE(ruzer::circularStatistics(nine, 0.05, true, variance, sigma));
    const double meanLength = 7.0 / 9.0;
    EXPECT_NEAR(variance, 1.0 - meanLength, 1e-12);
    EXPECT_NEAR(sigma, std::sqrt(-2.0 * std::log(meanLength)), 1e-12);
    // The fraction is clamped to 0.1; opposite angles clamp the length to 1e-7.
    ASSERT_TRUE(ruzer::circularStatistics({0.0, 180.0}, 0.5, false, variance, sigma));
    EXPECT_NEAR(variance, 1.0 - 1e-7, 1e-12);
    EXPECT_NEAR(sigma, 5.67769, 1e-5);
}

} // namespace
