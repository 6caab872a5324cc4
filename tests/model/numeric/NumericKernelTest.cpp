// Vector kernels, plane rotations, zero-skipping products, Cholesky, LU,
// determinant and inverses of the models' numeric kernel.
#include "model/numeric/Numeric.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each call draws from the caller's generator and advances it, so adding or reordering calls in a
// test changes the data of the draws after it. The values lie within -scale and scale.
std::vector<double> randomValues(std::mt19937& rng, int n, double scale = 1.0)
{
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<double> v(n);
    for (double& x : v) {
        x = dist(rng);
    }
    return v;
}

struct NormCase {
    const char* name;
    std::vector<double> values;
    double expected; // NaN: expect NaN
};

// Each row goes through the general norm, the strided form and, padded with zeros, the fixed-count
// forms. The expected value also selects the kind of comparison: NaN, infinity or a relative
// tolerance.
TEST(NumericNorm, ScaledNormEdgeCases)
{
    // Squaring 1e300 overflows and squaring 1e-310 underflows to 0, so a plain root of the sum of
    // squares fails the first three rows. A single infinity gives infinity, but a second one turns
    // the result into NaN.
    const std::vector<NormCase> cases = {
        {"two huge values", {1e300, 1e300}, 1e300 * std::sqrt(2.0)},
        {"one subnormal", {1e-310}, 1e-310},
        {"subnormals and zero", {0.0, 3e-320, 4e-320}, 5e-320},
        {"NaN among values", {1.0, nan, 2.0}, nan},
        {"NaN first", {nan, 1.0}, nan},
        {"one infinity", {1.0, -inf, 2.0}, inf},
        {"two infinities", {inf, 1.0, -inf}, nan},
        {"3-4-5", {3.0, -4.0}, 5.0},
    };
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.values.size());
        const double got = numeric::scaledNorm(n, c.values.data(), 1);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else if (std::isinf(c.expected)) {
            // Compared exactly, because the difference of two infinities is NaN and would fail a
            // tolerance check.
            EXPECT_EQ(got, c.expected);
        } else {
            // The tolerance is relative: 2e-15 for the expected 5. For the subnormal rows the
            // product underflows to 0, so those results must match exactly.
            EXPECT_NEAR(got, c.expected, std::fabs(c.expected) * 4e-16);
        }
        // The strided form differs only for a single value; the fixed-count
        // forms give exactly the scaled result.
        if (n > 1) {
            const double strided = numeric::scaledNormStrided(n, c.values.data(), 1);
            EXPECT_TRUE(strided == got || (std::isnan(strided) && std::isnan(got)));
        }
        // Trailing zeros do not change a norm, so one padded array serves the three fixed-count
        // forms. The longest row has three values, which means norm3 and norm6 still see each of
        // them.
        std::array<double, 9> padded{};
        std::copy(c.values.begin(), c.values.end(), padded.begin());
        const double full = numeric::scaledNorm(9, padded.data(), 1);
        // A form that reads fewer values than the row has is replaced by the full result, which
        // makes its comparison trivially true.
        for (double fixed : {numeric::norm9(padded.data()), n <= 6 ? numeric::norm6(padded.data()) : full,
                             n <= 3 ? numeric::norm3(padded.data()) : full}) {
            EXPECT_TRUE(fixed == full || (std::isnan(fixed) && std::isnan(full))) << fixed << " vs " << full;
        }
    }
    const double x[2] = {-7.0, 1.0};
    EXPECT_EQ(numeric::scaledNorm(0, x, 1), 0.0);
    EXPECT_EQ(numeric::scaledNorm(-3, x, 1), 0.0);
    EXPECT_EQ(numeric::scaledNormStrided(0, x, 1), 0.0);
    // With a single value the strided form returns its magnitude, so -7 gives 7.
    EXPECT_EQ(numeric::scaledNormStrided(1, x, 1), 7.0);
    EXPECT_EQ(numeric::scaledNorm(1, x, 2), 1.0); // start counts from 1
}

TEST(NumericNorm, RandomRunsAgreeWithEigen)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        const int n = 1 + trial % 13;
        // The exponent steps by 50 from -150 to 150: trial 0 uses 1e-150, trial 3 uses 1, and
        // trial 6 uses 1e150.
        const double scale = std::pow(10.0, static_cast<double>(trial % 7) * 50.0 - 150.0);
        // Two extra leading values are there to be skipped. Start 3 means index 2, which is why
        // Eigen maps from v.data() + 2.
        const std::vector<double> v = randomValues(rng, n + 2, scale);
        const double expected = Eigen::Map<const Eigen::VectorXd>(v.data() + 2, n).stableNorm();
        EXPECT_NEAR(numeric::scaledNorm(n, v.data(), 3), expected, expected * 1e-15);
    }
}

TEST(NumericVector, DotScaleSwapAndScaledAdditions)
{
    // The array is carried from step to step, so each expectation depends on the calls before it.
    double a[6] = {1, 2, 3, 4, 5, 6};
    const double b[4] = {10, 20, 30, 40};
    // Starts 2 and 3 pick a[1], a[2] and b[2], b[3], which gives 60 + 120 = 180.
    EXPECT_EQ(numeric::dotProduct(2, a, 2, b, 3), 2 * 30 + 3 * 40);
    EXPECT_EQ(numeric::dotProduct(0, a, 1, b, 1), 0.0);
    EXPECT_EQ(numeric::dotProduct(-1, a, 1, b, 1), 0.0);

    numeric::addScaledVector(2, 0.5, 5, a, 1); // a[0..1] += 0.5 * a[4..5]
    EXPECT_EQ(a[0], 3.5);
    EXPECT_EQ(a[1], 5.0);
    numeric::addScaledVector2(3, -1.0, b, 2, a, 4); // a[3..5] -= b[1..3]
    // The three updates are 4 - 20, 5 - 30 and 6 - 40.
    EXPECT_EQ(a[3], -16.0);
    EXPECT_EQ(a[4], -25.0);
    EXPECT_EQ(a[5], -34.0);

    // Exchanges a[0..1] with a[4..5], leaving a = {-25, -34, 3, -16, 3.5, 5}.
    numeric::swapVectors(2, a, 1, 5);
    EXPECT_EQ(a[0], -25.0);
    EXPECT_EQ(a[1], -34.0);
    EXPECT_EQ(a[4], 3.5);
    EXPECT_EQ(a[5], 5.0);

    // Start 2 scales a[1] and a[2]: -34 * -2 = 68 and 3 * -2 = -6.
    numeric::scaleVector(2, -2.0, a, 2);
    EXPECT_EQ(a[1], 68.0);
    EXPECT_EQ(a[2], -6.0);

    double twelve[13];
    for (int i = 0; i < 13; ++i) {
        twelve[i] = i;
    }
    // Triples indices 1 to 12; the next call then halves indices 0 to 8. Index 8 gets both
    // factors, 8 * 3 * 0.5 = 12, while index 9 keeps 9 * 3 = 27.
    numeric::scaleVector12(3.0, twelve, 2);
    numeric::scaleVector9(0.5, twelve, 1);
    EXPECT_EQ(twelve[0], 0.0);
    EXPECT_EQ(twelve[8], 8 * 3.0 * 0.5);
    EXPECT_EQ(twelve[9], 27.0);
    EXPECT_EQ(twelve[12], 36.0);
}

TEST(NumericVector, ExactZeroAlphaKeepsNonFiniteSourceOut)
{
    double y[4] = {1.0, 2.0, inf, nan};
    // The source is y[2..3]. Since 0 * inf and 0 * NaN are both NaN, y[0..1] stays intact only if
    // a zero alpha skips the update altogether.
    numeric::addScaledVector(2, 0.0, 3, y, 1);
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 2.0);
    double target[2] = {1.0, 2.0};
    const double source[2] = {-inf, nan};
    numeric::addScaledVector2(2, 0.0, source, 1, target, 1);
    // Negative zero compares equal to zero, so it must skip the update too.
    numeric::addScaledVector2(2, -0.0, source, 1, target, 1);
    EXPECT_EQ(target[0], 1.0);
    EXPECT_EQ(target[1], 2.0);
    numeric::addScaledVector2(0, 5.0, source, 1, target, 1);
    EXPECT_EQ(target[0], 1.0);

    // A NaN alpha is applied; scaling by zero is not skipped.
    const double ones[2] = {1.0, 1.0};
    numeric::addScaledVector2(1, nan, ones, 1, target, 1);
    EXPECT_TRUE(std::isnan(target[0]));
    // Unlike the additions, scaling multiplies even by zero: inf * 0 becomes NaN and 3 * 0 becomes
    // 0.
    double withInf[2] = {inf, 3.0};
    numeric::scaleVector(2, 0.0, withInf, 1);
    EXPECT_TRUE(std::isnan(withInf[0]));
    EXPECT_EQ(withInf[1], 0.0);
}

TEST(NumericVector, PlaneRotations)
{
    double a[6] = {1, 2, 3, 4, 5, 6};
    // The first run becomes c * x + s * y and the second c * y - s * x. With c = 0 and s = 1 the
    // runs trade places and the old first run changes sign.
    numeric::applyPlaneRotation(3, a, 1, 4, 0.0, 1.0);
    EXPECT_EQ((std::array<double, 6>{a[0], a[1], a[2], a[3], a[4], a[5]}),
              (std::array<double, 6>{4, 5, 6, -1, -2, -3}));
    numeric::applyPlaneRotation(0, a, 1, 4, 0.5, 0.5);
    EXPECT_EQ(a[0], 4.0);

    // Both new values come from the old ones, for every run length.
    std::mt19937 rng(3);
    for (int n : {9, 12}) {
        // Index 0 is a guard in front of the first run. The runs then start at indices 1 and n +
        // 1, passed as 2 and 2 + n because starts count from 1.
        std::vector<double> v = randomValues(rng, 2 * n + 1);
        const std::vector<double> old = v;
        const double c = std::cos(0.3);
        const double s = std::sin(0.3);
        if (n == 9) {
            numeric::applyPlaneRotation9(v.data(), 2, 2 + n, c, s);
        } else {
            numeric::applyPlaneRotation12(v.data(), 2, 2 + n, c, s);
        }
        EXPECT_EQ(v[0], old[0]);
        for (int i = 0; i < n; ++i) {
            EXPECT_DOUBLE_EQ(v[1 + i], c * old[1 + i] + s * old[1 + n + i]);
            // Uses the old first run. A kernel that stored the new first value before computing
            // the second would fail here.
            EXPECT_DOUBLE_EQ(v[1 + n + i], c * old[1 + n + i] - s * old[1 + i]);
        }
    }
}

TEST(NumericVector, SumPoints3)
{
    const double points[6] = {0, 0, 0, 2, 4, 6};
    double mean[3];
    // The points are packed as x, y, z triples and the sums are divided by the count: (0 + 2) / 2
    // = 1, (0 + 4) / 2 = 2, (0 + 6) / 2 = 3.
    numeric::sumPoints3(points, 2, mean);
    EXPECT_EQ((std::array<double, 3>{mean[0], mean[1], mean[2]}), (std::array<double, 3>{1, 2, 3}));
    // With no points the result is NaN in each coordinate rather than zero, so a caller with a
    // possibly empty set has to check the count itself.
    numeric::sumPoints3(points, 0, mean);
    EXPECT_TRUE(std::isnan(mean[0]) && std::isnan(mean[1]) && std::isnan(mean[2]));
}

TEST(NumericProduct, ZeroInBKeepsInfinityOfAOut)
{
    double A[64];
    double B[64] = {};
    for (int i = 0; i < 64; ++i) {
        A[i] = i + 1;
    }
    for (int i = 0; i < 8; ++i) {
        B[i + 8 * i] = 1.0;
    }
    // Column-major, so this is row 0, column 3. B is the identity; a plain product would add inf *
    // 0 = NaN to row 0 of the other columns, and C equals A only because zero entries of B are
    // skipped.
    A[0 + 8 * 3] = inf;
    double C[64];
    numeric::matrixProduct8(8, A, B, C);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(C[i], A[i]) << i;
    }

    // A NaN in B is not skipped.
    B[3 + 8 * 5] = nan;
    numeric::matrixProduct8(8, A, B, C);
    // The NaN sits in column 5 of B and affects only column 5 of C; column 4 still equals A's.
    EXPECT_TRUE(std::isnan(C[1 + 8 * 5]));
    EXPECT_EQ(C[1 + 8 * 4], A[1 + 8 * 4]);

    double A6[36];
    // A single column whose only nonzero entry selects column 1 of A6, which is all ones, so each
    // result is 2. The NaN in column 0 of A6 meets a zero and stays out.
    double B6[6] = {0, 2, 0, 0, 0, 0};
    for (int i = 0; i < 36; ++i) {
        A6[i] = i == 0 ? nan : 1.0;
    }
    double C6[6];
    numeric::matrixProduct6(1, A6, B6, C6);
    for (double c : C6) {
        EXPECT_EQ(c, 2.0);
    }
}

TEST(NumericProduct, RandomProductsAgreeWithEigen)
{
    std::mt19937 rng(11);
    using Eigen::MatrixXd;
    const std::vector<double> a8 = randomValues(rng, 64);
    const std::vector<double> b8 = randomValues(rng, 8 * 5);
    // One element more than the 8 x 5 result needs. It must still hold 99 afterwards, which
    // catches a write past the end.
    std::vector<double> c8(8 * 5 + 1, 99.0);
    numeric::matrixProduct8(5, a8.data(), b8.data(), c8.data());
    const MatrixXd e8 = Eigen::Map<const MatrixXd>(a8.data(), 8, 8) * Eigen::Map<const MatrixXd>(b8.data(), 8, 5);
    EXPECT_LT((Eigen::Map<const MatrixXd>(c8.data(), 8, 5) - e8).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_EQ(c8.back(), 99.0);

    const std::vector<double> a6 = randomValues(rng, 36);
    const std::vector<double> b6 = randomValues(rng, 6 * 7);
    std::vector<double> c6(6 * 7);
    numeric::matrixProduct6(7, a6.data(), b6.data(), c6.data());
    const MatrixXd e6 = Eigen::Map<const MatrixXd>(a6.data(), 6, 6) * Eigen::Map<const MatrixXd>(b6.data(), 6, 7);
    EXPECT_LT((Eigen::Map<const MatrixXd>(c6.data(), 6, 7) - e6).cwiseAbs().maxCoeff(), 1e-14);

    // m x 9 with column stride 7 times 9 x 3 into a stride of 6: the rows past
    // m in the output keep their values.
    const int m = 4;
    const std::vector<double> a = randomValues(rng, 7 * 9);
    const std::vector<double> b = randomValues(rng, 27);
    std::vector<double> c(6 * 3, 99.0);
    // The two strides are independent: 7 steps between columns of the left factor and 6 between
    // columns of the result, while only m = 4 rows take part.
    numeric::matrixProductStrided(m, a.data(), 7, b.data(), c.data(), 6);
    const MatrixXd expected = Eigen::Map<const MatrixXd, 0, Eigen::OuterStride<>>(a.data(), m, 9, Eigen::OuterStride<>(7)) *
                              Eigen::Map<const MatrixXd>(b.data(), 9, 3);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 6; ++i) {
            if (i < m) {
                EXPECT_NEAR(c[i + 6 * j], expected(i, j), 1e-14);
            } else {
                EXPECT_EQ(c[i + 6 * j], 99.0);
            }
        }
    }

    // Non-positive sizes touch nothing.
    std::fill(c.begin(), c.end(), 5.0);
    numeric::matrixProductStrided(0, a.data(), 7, b.data(), c.data(), 6);
    // A zero output stride counts as a non-positive size too, even with m = 4 rows to compute.
    numeric::matrixProductStrided(m, a.data(), 7, b.data(), c.data(), 0);
    numeric::matrixProduct8(0, a8.data(), b8.data(), c.data());
    numeric::matrixProduct6(-1, a6.data(), b6.data(), c.data());
    for (double v : c) {
        EXPECT_EQ(v, 5.0);
    }
}

TEST(NumericCholesky, MirroredFactorAndSilentStop)
{
    // The pivots are sqrt(4) = 2 and sqrt(5 - 1 * 1) = 2, with 2 / 2 = 1 below the diagonal. The
    // upper triangle receives the mirrored 1 instead of keeping the input's 2.
    double spd[4] = {4, 2, 2, 5};
    numeric::choleskyFactor(spd, 2);
    EXPECT_EQ((std::array<double, 4>{spd[0], spd[1], spd[2], spd[3]}), (std::array<double, 4>{2, 1, 1, 2}));

    // Second pivot exactly 0: the diagonal keeps its input value.
    double singular[4] = {4, 2, 2, 1};
    numeric::choleskyFactor(singular, 2);
    EXPECT_EQ((std::array<double, 4>{singular[0], singular[1], singular[2], singular[3]}),
              (std::array<double, 4>{2, 1, 1, 1}));

    // A stop in the middle column leaves the later columns untouched.
    double stop[9] = {1, 1, 7, 1, 1, 8, 7, 8, 9};
    numeric::choleskyFactor(stop, 3);
    EXPECT_EQ((std::array<double, 9>{stop[0], stop[1], stop[2], stop[3], stop[4], stop[5], stop[6], stop[7], stop[8]}),
              (std::array<double, 9>{1, 1, 7, 1, 1, 8, 7, 8, 9}));

    // A NaN pivot does not stop the factorisation.
    double withNan[4] = {nan, 1, 1, 2};
    numeric::choleskyFactor(withNan, 2);
    EXPECT_TRUE(std::isnan(withNan[0]));
    EXPECT_TRUE(std::isnan(withNan[2]) && std::isnan(withNan[1]));
}

TEST(NumericCholesky, RandomPositiveDefiniteAgreesWithEigen)
{
    std::mt19937 rng(5);
    for (int n : {1, 3, 6}) {
        const std::vector<double> g = randomValues(rng, n * n);
        const Eigen::MatrixXd G = Eigen::Map<const Eigen::MatrixXd>(g.data(), n, n);
        // G times its transpose has no negative eigenvalue, and adding the identity lifts each to
        // at least 1. The factorisation therefore never meets the silent stop.
        const Eigen::MatrixXd A = G * G.transpose() + Eigen::MatrixXd::Identity(n, n);
        // The factorisation works in place, so A is kept as the reference for Eigen.
        Eigen::MatrixXd F = A;
        numeric::choleskyFactor(F.data(), n);
        const Eigen::MatrixXd L = A.llt().matrixL();
        const Eigen::MatrixXd Lt = L.transpose();
        EXPECT_LT((F.triangularView<Eigen::Lower>().toDenseMatrix() - L).cwiseAbs().maxCoeff(), 1e-13);
        // The upper triangle must hold the transposed factor, not leftovers of A.
        EXPECT_LT((F.triangularView<Eigen::Upper>().toDenseMatrix() - Lt).cwiseAbs().maxCoeff(), 1e-13);
    }
}

TEST(NumericDeterminant, PermutationsAndSingular)
{
    // One exchange of rows gives -1; the cyclic order below amounts to two exchanges and gives +1.
    const double permutation[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(numeric::determinant3x3(permutation), -1.0);
    const double cyclic[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    EXPECT_EQ(numeric::determinant3x3(cyclic), 1.0);
    // Rows 0 and 2 equal.
    const double twoEqualRows[9] = {0.1, 0.7, 0.1, 0.3, 0.2, 0.3, 0.9, 1.1, 0.9};
    EXPECT_NEAR(numeric::determinant3x3(twoEqualRows), 0.0, 1e-15);
    // Stored by columns this is upper triangular, so the determinant is the product of the
    // diagonal, 2 * 3 * -4 = -24.
    const double upper[9] = {2, 0, 0, 5, 3, 0, 7, 1, -4};
    EXPECT_EQ(numeric::determinant3x3(upper), -24.0);
}

TEST(NumericLu, PivotsAndFactors)
{
    // Rows (0, 1, 0), (1, 0, 0), (0, 0, 1): one exchange, the factors are I.
    double p[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    double piv[3];
    numeric::luDecompose3x3(p, piv);
    // Pivots are 1-based row numbers stored as doubles: position k of the factored matrix holds
    // input row piv[k]. Here rows 1 and 2 have changed places.
    EXPECT_EQ((std::array<double, 3>{piv[0], piv[1], piv[2]}), (std::array<double, 3>{2, 1, 3}));
    EXPECT_EQ((std::array<double, 9>{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]}),
              (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    std::mt19937 rng(9);
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<double> a = randomValues(rng, 9);
        Eigen::Matrix3d lu = Eigen::Map<const Eigen::Matrix3d>(a.data());
        numeric::luDecompose3x3(lu.data(), piv);
        // Both factors share one array. The unit diagonal of L is implied and not stored, because
        // the diagonal holds U's pivots.
        Eigen::Matrix3d L = lu.triangularView<Eigen::UnitLower>();
        Eigen::Matrix3d U = lu.triangularView<Eigen::Upper>();
        Eigen::Matrix3d PA;
        for (int k = 0; k < 3; ++k) {
            // Builds the permuted input that L * U must reproduce; the cast and the - 1 turn a
            // stored pivot into an Eigen row index.
            PA.row(k) = Eigen::Map<const Eigen::Matrix3d>(a.data()).row(static_cast<int>(piv[k]) - 1);
        }
        EXPECT_LT((L * U - PA).cwiseAbs().maxCoeff(), 1e-15);
        EXPECT_LE(L.cwiseAbs().maxCoeff(), 1.0); // partial pivoting bounds the multipliers
        // Counts the pairs of pivots that are out of order; an odd count means an odd permutation
        // and flips the sign. {2, 1, 3} has one such pair and gives -1, {2, 3, 1} has two and
        // gives +1.
        const int inversions = (piv[0] > piv[1]) + (piv[0] > piv[2]) + (piv[1] > piv[2]);
        EXPECT_NEAR(U.diagonal().prod() * (inversions % 2 ? -1.0 : 1.0), numeric::determinant3x3(a.data()), 1e-14);
    }

    // A zero column gives a zero pivot and non-finite factors.
    double zeroColumn[9] = {0, 0, 0, 1, 2, 3, 4, 5, 7};
    // The multipliers of the first column become 0 / 0. No row exchange is recorded, so the pivots
    // alone do not reveal the singular input.
    numeric::luDecompose3x3(zeroColumn, piv);
    EXPECT_FALSE(std::isfinite(zeroColumn[1]));
    EXPECT_EQ((std::array<double, 3>{piv[0], piv[1], piv[2]}), (std::array<double, 3>{1, 2, 3}));
}

TEST(NumericInverse, RandomInversesAndSingularInput)
{
    std::mt19937 rng(13);
    for (int trial = 0; trial < 10; ++trial) {
        const std::vector<double> a6 = randomValues(rng, 36);
        const std::vector<double> a8 = randomValues(rng, 64);
        Eigen::Matrix<double, 6, 6> y6;
        Eigen::Matrix<double, 8, 8> y8;
        numeric::invert6x6(a6.data(), y6.data());
        numeric::invert8x8(a8.data(), y8.data());
        const auto A6 = Eigen::Map<const Eigen::Matrix<double, 6, 6>>(a6.data());
        const auto A8 = Eigen::Map<const Eigen::Matrix<double, 8, 8>>(a8.data());
        // The norm of the matrix times that of its inverse estimates the condition number. The
        // error of an inverse grows with it, so the bound does as well: an estimate of 100 allows
        // 1e-13.
        const double cond6 = A6.norm() * y6.norm();
        const double cond8 = A8.norm() * y8.norm();
        EXPECT_LT((y6 * A6 - Eigen::Matrix<double, 6, 6>::Identity()).cwiseAbs().maxCoeff(), 1e-15 * cond6);
        EXPECT_LT((y8 * A8 - Eigen::Matrix<double, 8, 8>::Identity()).cwiseAbs().maxCoeff(), 1e-15 * cond8);
    }

    std::vector<double> a8 = randomValues(rng, 64);
    // Zeroes the first column, which makes the matrix exactly singular.
    std::fill(a8.begin(), a8.begin() + 8, 0.0);
    const std::vector<double> before = a8;
    double y8[64];
    numeric::invert8x8(a8.data(), y8);
    // The input must survive the call, also when the inversion breaks down.
    EXPECT_EQ(a8, before);
    bool anyNonFinite = false;
    for (double v : y8) {
        anyNonFinite = anyNonFinite || !std::isfinite(v);
    }
    // Non-finite output is what marks a singular input here; at least one such entry is required,
    // not that the whole result be non-finite.
    EXPECT_TRUE(anyNonFinite);
}

TEST(NumericSpecialValues, SignBitsAndKinds)
{
    // NaN compares unequal even to itself, so its kind and its sign bit are checked separately.
    EXPECT_TRUE(std::isnan(numeric::kNaN) && std::signbit(numeric::kNaN));
    EXPECT_TRUE(std::isnan(numeric::kNaNf) && std::signbit(numeric::kNaNf));
    EXPECT_EQ(numeric::kInf, inf);
    EXPECT_EQ(numeric::kMinusInf, -inf);
    EXPECT_EQ(numeric::kInff, std::numeric_limits<float>::infinity());
    EXPECT_EQ(numeric::kMinusInff, -std::numeric_limits<float>::infinity());
    static_assert(numeric::kInf > 1e308, "usable in constant expressions");
}

} // namespace
