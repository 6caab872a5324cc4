/*
 * Checks how a filter innovation is gated: testInnovation compares the distance yᵀ·Py⁻¹·y of a
 * block of rows with a threshold and, when that entry is enabled, neutralises the block by
 * rewriting Py and H in place. The tests build small matrices whose distance can be worked out by
 * hand, then look at both the matrices and the flags, counts and distances kept in the detector.
 * That state lives on between calls, so the order of calls within a test matters.
 */
#include "filter/OutlierDetection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Od2 = kf::OutlierDetection<kf::ODEntry<0, 2, 1>>;
using Od3 = kf::OutlierDetection<kf::ODEntry<0, 3, 1>>;
using Od6 = kf::OutlierDetection<kf::ODEntry<0, 6, 1>>;
using Od23 = kf::OutlierDetection<kf::ODEntry<0, 2, 1>, kf::ODEntry<2, 3, 1>>;

TEST(OutlierDetection, DefaultThresholdsAreBitExactAndDetectionStartsOff)
{
    Od2 od2;
    Od3 od3;
    Od6 od6;
    EXPECT_EQ(od2.mahalanobisThreshold(0), 5.8858356);
    // one unit in the last place below the double nearest to 7.6899976
    EXPECT_EQ(od3.mahalanobisThreshold(0), std::nextafter(7.6899976, 0.0));
    EXPECT_EQ(od6.mahalanobisThreshold(0), 12.6511204);
    EXPECT_EQ(kf::defaultMahalanobisThreshold(0), 2.05183);
    EXPECT_EQ(od2.lastMahalanobisDistance(0), 0.0);
    EXPECT_EQ(od2.outlierCount(0), 0);
    EXPECT_FALSE(od2.isOutlier(0));

    // disabled: an innovation far above the threshold passes untouched
    Eigen::VectorXd y(2);
    // With a variance of 2 the distance is 100² / 2 = 5000, against a threshold of about 5.89.
    y << 100.0, 0.0;
    Eigen::MatrixXd Py = Eigen::MatrixXd::Identity(2, 2) * 2.0;
    Eigen::MatrixXd H = Eigen::MatrixXd::Ones(2, 5);
    // testInnovation works on its arguments in place, so copies are needed to show that nothing
    // changed.
    const Eigen::MatrixXd Py0 = Py, H0 = H;
    od2.testInnovation(y, Py, H);
    EXPECT_FALSE(od2.isOutlier(0));
    EXPECT_EQ(od2.lastMahalanobisDistance(0), 5000.0);
    EXPECT_EQ(od2.outlierCount(0), 1);  // the count ignores the enabled flag
    EXPECT_EQ(Py, Py0);
    EXPECT_EQ(H, H0);
}

TEST(OutlierDetection, CountsConsecutiveExceedancesAndGates)
{
    Od6 od;
    od.setEnabledAll(true);
    // The accessor returns a reference, so the threshold is set by writing through it. Row 0 has
    // unit variance, which makes the distance y0²: 3.0 gives 9, above the threshold, and 2.0 gives
    // exactly 4.
    od.mahalanobisThreshold(0) = 4.0;
    auto run = [&](double y0) {
        Eigen::VectorXd y = Eigen::VectorXd::Zero(6);
        y(0) = y0;
        Eigen::MatrixXd Py = Eigen::MatrixXd::Identity(6, 6);
        Py(0, 1) = Py(1, 0) = 0.0;
        // A variance other than 1 reveals whether Py was replaced by the identity. It leaves the
        // distance alone because y(5) is 0.
        Py(5, 5) = 3.0;
        Eigen::MatrixXd H = Eigen::MatrixXd::Constant(6, 8, 0.5);
        od.testInnovation(y, Py, H);
        return std::make_pair(Py, H);
    };
    for (int i = 1; i <= 3; ++i) {
        auto [Py, H] = run(3.0);
        EXPECT_TRUE(od.isOutlier(0));
        EXPECT_EQ(od.outlierCount(0), i);
        EXPECT_EQ(Py, Eigen::MatrixXd::Identity(6, 6));
        EXPECT_TRUE(H.isZero(0.0));
    }
    // exactly at the threshold: not an outlier, count back to 0, nothing gated
    auto [Py, H] = run(2.0);
    EXPECT_EQ(od.lastMahalanobisDistance(0), 4.0);
    EXPECT_FALSE(od.isOutlier(0));
    EXPECT_EQ(od.outlierCount(0), 0);
    EXPECT_EQ(Py(5, 5), 3.0);
    EXPECT_EQ(H(0, 0), 0.5);

    // An exceedance comes first so that the reset has a raised flag and a count of 1 to clear.
    run(3.0);
    od.resetOutlierFlags();
    EXPECT_FALSE(od.isOutlier(0));
    EXPECT_EQ(od.outlierCount(0), 0);
}

TEST(OutlierDetection, NonFiniteDistanceIsAnOutlier)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A greater-than comparison with NaN is false, so a plain threshold test would let it pass;
    // the entry must be flagged all the same.
    for (double bad : {nan, inf}) {
        Od2 od;
        od.setEnabled(0, true);
        Eigen::VectorXd y(2);
        y << 1.0, bad;
        Eigen::MatrixXd Py = Eigen::MatrixXd::Identity(2, 2);
        Eigen::MatrixXd H = Eigen::MatrixXd::Ones(2, 3);
        od.testInnovation(y, Py, H);
        EXPECT_TRUE(od.isOutlier(0)) << bad;
        EXPECT_EQ(od.outlierCount(0), 1);
        EXPECT_TRUE(H.isZero(0.0));
    }
    // a singular block of Py
    Od2 od;
    od.setEnabledAll(true);
    Eigen::VectorXd y(2);
    y << 1.0, 1.0;
    // A zero covariance has no inverse and so yields no usable distance. The entry is gated and
    // its block ends up as the identity.
    Eigen::MatrixXd Py = Eigen::MatrixXd::Zero(2, 2);
    Eigen::MatrixXd H = Eigen::MatrixXd::Ones(2, 3);
    od.testInnovation(y, Py, H);
    EXPECT_TRUE(od.isOutlier(0));
    EXPECT_EQ(Py, Eigen::MatrixXd::Identity(2, 2));
}

TEST(OutlierDetection, ChainAddressesEntriesByIndex)
{
    Od23 od;
    EXPECT_EQ(od.mahalanobisThreshold(1), std::nextafter(7.6899976, 0.0));
    // Entry 0 covers rows 0 and 1, entry 1 covers rows 2 to 4. With just entry 1 enabled, both
    // exceed and count, but only the lower rows may be rewritten.
    od.setEnabled(1, true);
    Eigen::VectorXd y = Eigen::VectorXd::Zero(5);
    y(0) = 100.0;  // first block far out, but disabled
    y(3) = 100.0;  // second block far out and enabled
    // The 0.1 off the diagonal couples the two blocks. Gating has to clear these cross terms as
    // well, or the neutralised rows would still be correlated with the first block.
    Eigen::MatrixXd Py = Eigen::MatrixXd::Constant(5, 5, 0.1) + Eigen::MatrixXd::Identity(5, 5);
    Eigen::MatrixXd H = Eigen::MatrixXd::Ones(5, 4);
    const Eigen::MatrixXd Py0 = Py;
    od.testInnovation(y, Py, H);
    EXPECT_FALSE(od.isOutlier(0));
    EXPECT_TRUE(od.isOutlier(1));
    EXPECT_EQ(od.outlierCount(0), 1);
    EXPECT_EQ(od.outlierCount(1), 1);
    EXPECT_EQ(Py.topLeftCorner(2, 2), Py0.topLeftCorner(2, 2));
    EXPECT_EQ(Py.bottomRightCorner(3, 3), Eigen::MatrixXd::Identity(3, 3));
    EXPECT_TRUE(Py.topRightCorner(2, 3).isZero(0.0));
    EXPECT_TRUE(Py.bottomLeftCorner(3, 2).isZero(0.0));
    EXPECT_EQ(H.topRows(2), Eigen::MatrixXd::Ones(2, 4));
    EXPECT_TRUE(H.bottomRows(3).isZero(0.0));

    // Two entries make 2 the first invalid index; 7 lies well past the end.
    for (unsigned bad : {2u, 7u}) {
        EXPECT_THROW(
            {
                try {
                    // The inner handler checks the message and rethrows, so that EXPECT_THROW
                    // still sees the exception.
                    od.isOutlier(bad);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Outlier index out of range.");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_THROW(od.setEnabled(bad, true), std::runtime_error);
        EXPECT_THROW(od.outlierCount(bad), std::runtime_error);
        EXPECT_THROW(od.mahalanobisThreshold(bad), std::runtime_error);
        EXPECT_THROW(od.lastMahalanobisDistance(bad), std::runtime_error);
    }
    EXPECT_NO_THROW(od.setEnabledAll(false));
    EXPECT_NO_THROW(od.resetOutlierFlags());
    EXPECT_THROW(Od2().isOutlier(1), std::runtime_error);
}

TEST(OutlierDetection, RegistersThresholdsPerEntry)
{
    Od23 od;
    kf::PropertyHandler handler;
    od.registerThresholds(handler, "MahalanobisTh", 0);
    // The registry is keyed by the variable's address and holds its name, so the lookups also
    // prove that the thresholds themselves were registered, not copies.
    const auto& entries = handler.doubleRegister.entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(&od.mahalanobisThreshold(0)), "MahalanobisTh0");
    EXPECT_EQ(entries.at(&od.mahalanobisThreshold(1)), "MahalanobisTh1");
}

}  // namespace
