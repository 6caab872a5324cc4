// Singular value decompositions of the numeric kernel: the decomposition's
// properties on random, rank-deficient, tall and wide matrices, the values
// against OpenCV, and non-finite input.
#include "model/numeric/Numeric.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// U is square with A's row count, S holds the singular values as a plain vector, and V is square
// and not transposed, so A = U diag(S) VT.
struct Decomposition {
    MatrixXd U;
    VectorXd S;
    MatrixXd V;
};

// The member for A's size; svdNx9 for n x 9 (also 9 x 9 when asked).
Decomposition decompose(const MatrixXd& A, bool nx9 = false)
{
    const auto rows = A.rows();
    const auto cols = A.cols();
    Decomposition d;
    // A 9 x 9 matrix fits two kernel functions and goes to svd9x9 unless the caller asks for
    // svdNx9.
    if (cols == 9 && (rows != 9 || nx9)) {
        // Filled with a value that no orthonormal matrix or list of singular values can contain,
        // so an element the kernel leaves unwritten makes the later checks fail.
        d.U = MatrixXd::Constant(rows, rows, -7.0);
        // With fewer than nine rows there are only that many singular values, while V stays 9 x 9.
        d.S = VectorXd::Constant(std::min<Eigen::Index>(rows, 9), -7.0);
        d.V = MatrixXd::Constant(9, 9, -7.0);
        numeric::svdNx9(A.data(), static_cast<int>(rows), d.U.data(), d.S.data(), d.V.data());
        return d;
    }
    d.U = MatrixXd::Constant(rows, rows, -7.0);
    d.S = VectorXd::Constant(rows, -7.0);
    d.V = MatrixXd::Constant(rows, rows, -7.0);
    switch (rows) {
    case 3:
        numeric::svd3x3(A.data(), d.U.data(), d.S.data(), d.V.data());
        break;
    case 9:
        numeric::svd9x9(A.data(), d.U.data(), d.S.data(), d.V.data());
        break;
    case 12:
        numeric::svd12x12(A.data(), d.U.data(), d.S.data(), d.V.data());
        break;
    default:
        // Records a failure without leaving the function, so the caller still receives the
        // prefilled matrices.
        ADD_FAILURE() << "no member for " << rows << " rows";
    }
    return d;
}

// U diag(S) V^T = A, U and V orthonormal, S non-negative, non-increasing and
// equal to OpenCV's values.
void expectValidDecomposition(const MatrixXd& A, const Decomposition& d)
{
    const auto rows = A.rows();
    const auto values = std::min<Eigen::Index>(rows, A.cols());
    // Relative to the size of A, but never below 1e-13, which leaves room for rounding when A is
    // zero or small.
    const double tol = 1e-13 * std::max(1.0, A.norm());
    EXPECT_LT((d.U.transpose() * d.U - MatrixXd::Identity(rows, rows)).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LT((d.V.transpose() * d.V - MatrixXd::Identity(A.cols(), A.cols())).cwiseAbs().maxCoeff(), 1e-13);
    // Has A's shape, so the same product rebuilds tall, wide and square matrices; rows or columns
    // past the last value stay zero.
    MatrixXd sigma = MatrixXd::Zero(rows, A.cols());
    for (Eigen::Index i = 0; i < values; ++i) {
        sigma(i, i) = d.S[i];
        EXPECT_GE(d.S[i], 0.0);
        if (i > 0) {
            EXPECT_LE(d.S[i], d.S[i - 1]);
        }
    }
    EXPECT_LT((d.U * sigma * d.V.transpose() - A).cwiseAbs().maxCoeff(), tol);

    // Copied element by element because cv::Mat stores rows and Eigen stores columns.
    cv::Mat a(static_cast<int>(rows), static_cast<int>(A.cols()), CV_64F);
    for (int i = 0; i < a.rows; ++i) {
        for (int j = 0; j < a.cols; ++j) {
            a.at<double>(i, j) = A(i, j);
        }
    }
    cv::Mat w;
    cv::Mat u;
    cv::Mat vt;
    cv::SVDecomp(a, w, u, vt, cv::SVD::FULL_UV);
    for (Eigen::Index i = 0; i < values; ++i) {
        // Only the values are compared with OpenCV. Singular vectors are not unique: a pair may
        // change sign together, and equal values allow any basis of their space.
        EXPECT_NEAR(d.S[i], w.at<double>(static_cast<int>(i)), tol) << "value " << i;
    }
}

// A negative rank gives independent normal entries. Otherwise the matrix is a rows x rank factor
// times a rank x cols factor, whose rank cannot exceed the inner size.
MatrixXd randomMatrix(std::mt19937& rng, int rows, int cols, int rank = -1)
{
    std::normal_distribution<double> dist;
    auto fill = [&](int r, int c) {
        MatrixXd m(r, c);
        for (int j = 0; j < c; ++j) {
            for (int i = 0; i < r; ++i) {
                m(i, j) = dist(rng);
            }
        }
        return m;
    };
    if (rank < 0) {
        return fill(rows, cols);
    }
    return fill(rows, rank) * fill(rank, cols);
}

TEST(NumericSvd, PropertiesOnRandomAndRankDeficientSquareMatrices)
{
    std::mt19937 rng(21);
    for (int n : {3, 9, 12}) {
        // No rank limit, one short of full, and a single independent direction; for n = 3 the
        // limited ranks are 2 and 1.
        for (int rank : {-1, n - 1, 1}) {
            for (int trial = 0; trial < 5; ++trial) {
                SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(n) + " rank " + std::to_string(rank));
                const MatrixXd A = randomMatrix(rng, n, n, rank);
                const MatrixXd copy = A;
                const Decomposition d = decompose(A);
                // The kernel must leave its input as it was.
                EXPECT_EQ(A, copy);
                expectValidDecomposition(A, d);
                if (rank > 0) {
                    EXPECT_LT(d.S[n - 1], 1e-13 * d.S[0]);
                }
            }
        }
        SCOPED_TRACE("zero " + std::to_string(n));
        // With A = 0 the vectors are not determined by the data, yet U and V must still come out
        // as complete orthonormal bases.
        expectValidDecomposition(MatrixXd::Zero(n, n), decompose(MatrixXd::Zero(n, n)));
    }
}

TEST(NumericSvd, Rank8NineByNineHasNullVectorLast)
{
    std::mt19937 rng(22);
    const MatrixXd A = randomMatrix(rng, 9, 9, 8);
    const Decomposition d = decompose(A);
    EXPECT_LT(d.S[8], 1e-14 * d.S[0]);
    // Because the values are sorted, the null vector of a rank 8 matrix is the last column of V,
    // where a solver of A x = 0 can pick it up.
    EXPECT_LT((A * d.V.col(8)).norm(), 1e-13 * A.norm());
}

TEST(NumericSvd, TallAndWideNx9)
{
    std::mt19937 rng(23);
    for (int rows : {1, 2, 5, 8, 9, 10, 24, 120}) {
        for (int rank : {-1, std::min(rows, 9) - 1}) {
            // One row gives min(1, 9) - 1 = 0. A zero matrix has norm 0, and the strict comparison
            // with 1e-13 * 0 below could not hold.
            if (rank == 0) {
                continue;
            }
            SCOPED_TRACE(std::to_string(rows) + "x9 rank " + std::to_string(rank));
            const MatrixXd A = randomMatrix(rng, rows, 9, rank);
            // The flag sends the nine-row case to svdNx9 as well, instead of svd9x9.
            const Decomposition d = decompose(A, true);
            expectValidDecomposition(A, d);
            // The columns past the rank span the null space; the last one
            // always does.
            const int effectiveRank = rank < 0 ? std::min(rows, 9) : rank;
            // Five rows of full rank leave columns 5 to 8 to check, 24 rows of rank 8 leave only
            // column 8, and nine or more rows of full rank leave none.
            for (int k = effectiveRank; k < 9; ++k) {
                EXPECT_LT((A * d.V.col(k)).norm(), 1e-13 * A.norm()) << "column " << k;
            }
        }
    }
}

TEST(NumericSvd, Nx9WithNoRowsGivesIdentity)
{
    MatrixXd V = MatrixXd::Constant(9, 9, 3.0);
    double untouched = 5.0;
    // With no rows, U and S have no elements, so their pointers may lead to a single double that
    // must keep its value. V is still written in full.
    numeric::svdNx9(nullptr, 0, &untouched, &untouched, V.data());
    EXPECT_EQ(V, MatrixXd::Identity(9, 9));
    EXPECT_EQ(untouched, 5.0);

    // One row over the limit is refused: V is filled with NaN, while U and S stay untouched, so
    // only V shows the refusal.
    numeric::svdNx9(nullptr, numeric::kSvdNx9MaxRows + 1, &untouched, &untouched, V.data());
    EXPECT_TRUE(V.array().isNaN().all());
    EXPECT_EQ(untouched, 5.0);
}

TEST(NumericSvd, MatrixNorm)
{
    const double zero[9] = {};
    EXPECT_EQ(numeric::matrixNorm3x3(zero), 0.0);
    const double diag[9] = {1, 0, 0, 0, -5, 0, 0, 0, 2};
    // The norm is the largest singular value: 5 here, where the root of the summed squares would
    // be sqrt(30), about 5.48.
    EXPECT_NEAR(numeric::matrixNorm3x3(diag), 5.0, 1e-15);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    EXPECT_NEAR(numeric::matrixNorm3x3(rotation.data()), 1.0, 1e-15);
    std::mt19937 rng(24);
    const MatrixXd A = randomMatrix(rng, 3, 3);
    EXPECT_NEAR(numeric::matrixNorm3x3(A.data()), Eigen::JacobiSVD<MatrixXd>(A).singularValues()[0], 1e-14);
}

TEST(NumericSvd, NonFiniteInputGivesNaNEverywhere)
{
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        for (int rows : {2, 3, 9, 12, 30}) {
            SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(bad));
            // Two and 30 rows get nine columns and go through svdNx9; the other sizes are square
            // and use their own functions.
            const int cols = rows == 2 || rows == 30 ? 9 : rows;
            MatrixXd A = MatrixXd::Ones(rows, cols);
            // A single bad element, away from the first row and column, must be enough to turn the
            // complete output into NaN.
            A(rows - 1, cols / 2) = bad;
            const Decomposition d = decompose(A);
            EXPECT_TRUE(d.U.array().isNaN().all());
            EXPECT_TRUE(d.S.array().isNaN().all());
            EXPECT_TRUE(d.V.array().isNaN().all());
        }
        Eigen::Matrix3d A = Eigen::Matrix3d::Identity();
        // Off the diagonal, so the norm has to look at more than the diagonal elements to notice
        // it.
        A(1, 2) = bad;
        EXPECT_TRUE(std::isnan(numeric::matrixNorm3x3(A.data())));
    }
}

} // namespace
