// Rotation conversions against OpenCV's Rodrigues, the matrix-to-vector
// conversion near zero and near a half-turn, and the robust elementary
// functions.
#include "model/numeric/Numeric.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
constexpr double pi = std::numbers::pi;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Three independent normal values have no preferred direction, so normalising them spreads the
// axes evenly over the sphere. Uniform values from a cube would favour its corners.
Vector3d randomUnit(std::mt19937& rng)
{
    std::normal_distribution<double> dist;
    return Vector3d(dist(rng), dist(rng), dist(rng)).normalized();
}

// R and its 9x3 Jacobian in our layout from cv::Rodrigues.
void opencvRodrigues(const Vector3d& r, Matrix3d& R, Eigen::Matrix<double, 9, 3>& J)
{
    cv::Mat rv = (cv::Mat_<double>(3, 1) << r[0], r[1], r[2]);
    cv::Mat rm;
    cv::Mat jac;
    // A 3 x 1 input makes OpenCV convert vector to matrix and fill a 3 x 9 Jacobian, with one row
    // for each component of r.
    cv::Rodrigues(rv, rm, jac);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            R(row, col) = rm.at<double>(row, col);
            for (int k = 0; k < 3; ++k) {
                // Transposes the Jacobian and reorders the matrix elements from row-major to
                // column-major. R(1, 0), for example, is row 1 in our layout and column 3 in
                // OpenCV's.
                J(row + 3 * col, k) = jac.at<double>(k, 3 * row + col);
            }
        }
    }
}

// Elements are copied one by one because cv::Mat is row-major and Eigen column-major. Sharing the
// memory would pass the transpose, which is the inverse rotation, and negate the resulting vector.
Vector3d opencvVector(const Matrix3d& R)
{
    cv::Mat rm(3, 3, CV_64F);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            rm.at<double>(row, col) = R(row, col);
        }
    }
    cv::Mat rv;
    cv::Rodrigues(rm, rv);
    return Vector3d(rv.at<double>(0), rv.at<double>(1), rv.at<double>(2));
}

TEST(NumericRotation, VectorToMatrixSmallAndQuarterTurn)
{
    const double quarter[3] = {0, 0, pi / 2};
    Matrix3d R;
    // The return value is the rotation angle, that is, the length of the vector.
    EXPECT_DOUBLE_EQ(numeric::rotationVectorToMatrix(quarter, R.data()), pi / 2);
    Matrix3d expected;
    // Eigen's comma initialiser fills row by row, whatever the storage order.
    expected << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    EXPECT_LT((R - expected).cwiseAbs().maxCoeff(), 1e-15);

    const double tiny[3] = {0, 0, 1e-17};
    numeric::rotationVectorToMatrix(tiny, R.data());
    // Exact equality: at 1e-17 radians even the off-diagonal elements must be 0, not the sine of
    // the angle.
    EXPECT_EQ(R, Matrix3d::Identity());

    const double withNan[3] = {0.1, nan, 0};
    numeric::rotationVectorToMatrix(withNan, R.data());
    // One NaN component spoils the whole matrix, including elements that the other components
    // alone would determine.
    EXPECT_TRUE(R.array().isNaN().all());
}

TEST(NumericRotation, RodriguesWithJacobianAgreesWithOpenCV)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> angle(0.0, 3.1);
    // Fixed vectors cover what random draws hardly hit: zero, angles near 1e-8, an exact half-turn
    // and a negative component along an axis.
    std::vector<Vector3d> vectors = {Vector3d::Zero(), Vector3d(1e-8, 0, 0), Vector3d(0, -1e-8, 2e-8),
                                     Vector3d(0, 0, pi), Vector3d(-2.5, 0, 0)};
    for (int i = 0; i < 30; ++i) {
        vectors.push_back(randomUnit(rng) * angle(rng));
    }
    for (const Vector3d& r : vectors) {
        SCOPED_TRACE("r = " + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " + std::to_string(r[2]));
        Matrix3d R;
        Eigen::Matrix<double, 9, 3> J;
        numeric::rodriguesWithJacobian(r.data(), R.data(), J.data());
        Matrix3d Rcv;
        Eigen::Matrix<double, 9, 3> Jcv;
        opencvRodrigues(r, Rcv, Jcv);
        EXPECT_LT((R - Rcv).cwiseAbs().maxCoeff(), 1e-15);
        // Below 1e-8 both forms lose 1 - cos(theta) to rounding.
        EXPECT_LT((J - Jcv).cwiseAbs().maxCoeff(), r.norm() < 1e-6 ? 1e-8 : 1e-14);
        Matrix3d Rplain;
        numeric::rotationVectorToMatrix(r.data(), Rplain.data());
        // Compared exactly: the version without a Jacobian must produce the same bits of R, so a
        // change to the arithmetic of one has to be made in the other as well.
        EXPECT_EQ(R, Rplain);
    }

    // At zero: the constant table of the derivative.
    Matrix3d R;
    Eigen::Matrix<double, 9, 3> J;
    const double zero[3] = {};
    numeric::rodriguesWithJacobian(zero, R.data(), J.data());
    Eigen::Matrix<double, 9, 3> table;
    // Each column is the derivative of R, stored by columns, with respect to one component of r.
    // For x, index 5 is R(2, 1) with +1 and index 7 is R(1, 2) with -1.
    table.col(0) << 0, 0, 0, 0, 0, 1, 0, -1, 0;
    table.col(1) << 0, 0, -1, 0, 0, 0, 1, 0, 0;
    table.col(2) << 0, 1, 0, -1, 0, 0, 0, 0, 0;
    EXPECT_EQ(J, table);
    EXPECT_EQ(R, Matrix3d::Identity());
}

// The conversion rewrites its matrix argument, so a row expects a matrix as well as a vector. A
// NaN in the first component of the expected vector means that the vector is not checked.
struct ToVectorCase {
    std::string name;
    Matrix3d input;
    Vector3d expectedVector;
    Matrix3d expectedMatrix;
};

TEST(NumericRotation, MatrixToVectorTable)
{
    const Matrix3d oneRadX = Eigen::AngleAxisd(1.0, Vector3d::UnitX()).toRotationMatrix();
    // (1, 2, -2) has length 3, so the division makes it a unit axis.
    const Matrix3d some = Eigen::AngleAxisd(0.8, Vector3d(1, 2, -2) / 3.0).toRotationMatrix();
    Matrix3d halfZ;
    halfZ << -1, 0, 0, 0, -1, 0, 0, 0, 1;
    // Negating the third row leaves the matrix orthogonal but turns its determinant to -1. The
    // table expects such a matrix back unchanged.
    const Matrix3d reflection = Vector3d(1, 1, -1).asDiagonal() * some;
    const std::vector<ToVectorCase> cases = {
        {"identity", Matrix3d::Identity(), Vector3d::Zero(), Matrix3d::Identity()},
        {"half-turn about z", halfZ, Vector3d(0, 0, pi), halfZ},
        {"one radian about x", oneRadX, Vector3d(1, 0, 0), oneRadX},
        {"scaled rotation", 1.01 * some, 0.8 * Vector3d(1, 2, -2) / 3.0, some},
        {"50 times a rotation", 50.0 * some, 0.8 * Vector3d(1, 2, -2) / 3.0, some},
        {"reflection kept", reflection, Vector3d::Constant(nan), reflection},
    };
    for (const ToVectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the call replaces its input with the rotation it has extracted.
        Matrix3d R = c.input;
        Vector3d r;
        numeric::rotationMatrixToVector(R.data(), r.data());
        if (!std::isnan(c.expectedVector[0])) {
            EXPECT_LT((r - c.expectedVector).cwiseAbs().maxCoeff(), 1e-14) << r.transpose();
        }
        // For the scaled inputs this shows that the scale is gone: 1.01 and 50 times the same
        // rotation both come back as that rotation.
        EXPECT_LT((R - c.expectedMatrix).cwiseAbs().maxCoeff(), 1e-15);
    }

    // Rejected inputs: r = 0 and the matrix untouched.
    Matrix3d withNan = Matrix3d::Identity();
    withNan(2, 2) = nan;
    // 61 times a rotation: RtR - I passes, the determinant does not.
    Matrix3d tooLarge = 61.0 * some;
    for (Matrix3d* m : {&withNan, &tooLarge}) {
        const Matrix3d before = *m;
        // Starts at nonzero values, so the zero vector expected below has to be written by the
        // call.
        Vector3d r(5, 5, 5);
        numeric::rotationMatrixToVector(m->data(), r.data());
        EXPECT_EQ(r, Vector3d::Zero());
        // Compared as bytes because one matrix contains a NaN, which would make an elementwise
        // comparison fail even when nothing has changed.
        EXPECT_TRUE(std::memcmp(m->data(), before.data(), sizeof before) == 0);
    }
}

TEST(NumericRotation, MatrixToVectorRoundTrips)
{
    std::mt19937 rng(32);
    // Stops just short of pi. Below a half-turn the rotation vector is unique, so it can be
    // compared directly instead of through its matrix.
    std::uniform_real_distribution<double> angle(0.0, 3.14);
    for (int i = 0; i < 200; ++i) {
        const Vector3d truth = randomUnit(rng) * angle(rng);
        Matrix3d R;
        numeric::rotationVectorToMatrix(truth.data(), R.data());
        // Saved because the conversion overwrites R, and both OpenCV and the last check need the
        // matrix as it was.
        const Matrix3d original = R;
        Vector3d r;
        numeric::rotationMatrixToVector(R.data(), r.data());
        // Towards a half-turn the antisymmetric part shrinks with sin(angle).
        const double tol = 1e-13 / std::sin(truth.norm()) + 1e-15;
        EXPECT_LT((r - truth).cwiseAbs().maxCoeff(), tol) << truth.transpose();
        EXPECT_LT((r - opencvVector(original)).cwiseAbs().maxCoeff(), tol);
        EXPECT_LT((R - original).cwiseAbs().maxCoeff(), 1e-15);
    }
}

TEST(NumericRotation, ExactHalfTurnsKeepTheirAxis)
{
    std::mt19937 rng(33);
    const double h = std::sqrt(0.5);
    // In a half-turn the matrix is symmetric, 2 * a * aT - I, so the axis has to come from the
    // diagonal and its signs from the off-diagonal products. Axes with a zero component lose some
    // of those products: (0, h, -h) leaves only R(1, 2) = -1 to relate the signs.
    std::vector<Vector3d> axes = {Vector3d::UnitX(), Vector3d::UnitY(), Vector3d::UnitZ(), Vector3d(0, h, -h),
                                  Vector3d(h, 0, -h),  Vector3d(h, -h, 0), Vector3d(0, -h, h), Vector3d(-h, h, 0),
                                  Vector3d(1, -1, 1).normalized(), Vector3d(-1, -2, 3).normalized()};
    for (int i = 0; i < 300; ++i) {
        axes.push_back(randomUnit(rng));
    }
    for (const Vector3d& axis : axes) {
        SCOPED_TRACE("axis " + std::to_string(axis[0]) + ", " + std::to_string(axis[1]) + ", " + std::to_string(axis[2]));
        const Vector3d truth = pi * axis;
        Matrix3d R;
        numeric::rotationVectorToMatrix(truth.data(), R.data());
        const Matrix3d original = R;
        Vector3d r;
        numeric::rotationMatrixToVector(R.data(), r.data());
        // Stops the test at the first bad axis, since the comparisons below mean nothing for a
        // non-finite vector.
        ASSERT_TRUE(r.allFinite()) << r.transpose();
        // The tolerance is much wider than in the round trips above, where the angle stays below a
        // half-turn.
        EXPECT_NEAR(r.norm(), pi, 1e-7);
        // r and -r are the same half-turn: compare matrices.
        Matrix3d back;
        numeric::rotationVectorToMatrix(r.data(), back.data());
        EXPECT_LT((back - original).cwiseAbs().maxCoeff(), 1e-7) << r.transpose();
    }
}

TEST(NumericRobust, Atan2Table)
{
    struct Case {
        double y, x, expected;
    };
    // The zero rows differ from std::atan2, which returns pi for (0.0, -0.0); here two zeros give
    // 0 whatever their signs. EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign of a zero result
    // is not checked.
    const std::vector<Case> cases = {
        {0.0, -0.0, 0.0},       {-0.0, 0.0, 0.0},       {-0.0, -0.0, 0.0},          {1.0, 0.0, pi / 2},
        {-1.0, 0.0, -pi / 2},   {2.0, -0.0, pi / 2},    {inf, 0.0, pi / 2},         {-inf, -0.0, -pi / 2},
        {inf, inf, pi / 4},     {inf, -inf, 3 * pi / 4}, {-inf, inf, -pi / 4},      {-inf, -inf, -3 * pi / 4},
        {1.0, -inf, pi},        {-1.0, -1.0, -3 * pi / 4}, {0.0, -1.0, pi},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numeric::robustAtan2(c.y, c.x), c.expected) << c.y << ", " << c.x;
        // The same rows serve the float version, because infinities and signed zeros survive the
        // narrowing. The expected angle is rounded to float and must match exactly.
        EXPECT_EQ(numeric::robustAtan2f(static_cast<float>(c.y), static_cast<float>(c.x)), static_cast<float>(c.expected))
            << c.y << ", " << c.x;
    }
    // A NaN in either argument wins over the special cases for zero and infinity, and the result
    // must carry the sign bit.
    for (const auto& [y, x] : std::vector<std::array<double, 2>>{{nan, 1.0}, {1.0, nan}, {nan, 0.0}, {inf, nan}}) {
        const double d = numeric::robustAtan2(y, x);
        const float f = numeric::robustAtan2f(static_cast<float>(y), static_cast<float>(x));
        EXPECT_TRUE(std::isnan(d) && std::signbit(d));
        EXPECT_TRUE(std::isnan(f) && std::signbit(f));
    }
    std::mt19937 rng(34);
    std::uniform_real_distribution<double> dist(-10.0, 10.0);
    for (int i = 0; i < 100; ++i) {
        const double y = dist(rng);
        const double x = dist(rng);
        // For ordinary arguments the result must be bit for bit what the standard function
        // returns, with no tolerance.
        EXPECT_EQ(numeric::robustAtan2(y, x), std::atan2(y, x));
        EXPECT_EQ(numeric::robustAtan2f(static_cast<float>(y), static_cast<float>(x)),
                  std::atan2(static_cast<float>(y), static_cast<float>(x)));
    }
}

TEST(NumericRobust, PowTable)
{
    struct Case {
        double a, b, expected; // expected NaN: NaN with the sign bit
    };
    // Several rows depart from std::pow on purpose of this table: it returns 1 for NaN to the
    // power 0, for 1 to the power NaN and for 1 or -1 to an infinite power, where NaN is expected
    // here. A negative base has a real result only for an integer exponent, so -8 to the power 1.0
    // / 3.0 is NaN, not -2.
    const std::vector<Case> cases = {
        {nan, 0.0, nan},     {1.0, nan, nan},     {1.0, inf, nan},       {-1.0, -inf, nan},    {2.0, inf, inf},
        {-2.0, -inf, 0.0},   {0.5, inf, 0.0},     {0.5, -inf, inf},      {-0.5, -inf, inf},    {5.0, 0.0, 1.0},
        {inf, -0.0, 1.0},    {-7.0, 1.0, -7.0},   {4.0, -1.0, 0.25},     {0.0, -1.0, inf},     {-3.0, 2.0, 9.0},
        {2.0, 0.5, std::sqrt(2.0)}, {-2.0, 0.5, nan}, {-8.0, 1.0 / 3.0, nan}, {-8.0, 3.0, -512.0}, {-2.0, -2.0, 0.25},
        {inf, 0.5, inf},
    };
    for (const Case& c : cases) {
        const double got = numeric::robustPow(c.a, c.b);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got) && std::signbit(got)) << c.a << "^" << c.b << " = " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.a << "^" << c.b;
        }
    }
    const double root = numeric::robustPow(-0.0, 0.5);
    // The root of -0.0 keeps its sign, as with std::sqrt; std::pow would return +0.0. Comparing
    // with 0.0 cannot tell the two apart, hence the check of the sign bit.
    EXPECT_TRUE(root == 0.0 && std::signbit(root));

    std::mt19937 rng(35);
    std::uniform_real_distribution<double> base(0.0, 10.0);
    std::uniform_real_distribution<double> exponent(-5.0, 5.0);
    for (int i = 0; i < 100; ++i) {
        const double a = base(rng);
        const double b = exponent(rng);
        EXPECT_EQ(numeric::robustPow(a, b), std::pow(a, b));
        // Rounding makes the exponent an integer, so the negative base has a real result. A few
        // units in the last place are allowed here, unlike the exact match for positive bases.
        EXPECT_DOUBLE_EQ(numeric::robustPow(-a, std::round(b)), std::pow(-a, std::round(b)));
    }
}

} // namespace
