/*
 * Dense linear algebra, rotation conversions and guarded elementary functions, all working on raw
 * arrays that the caller owns and keeping no state between calls. Matrices are stored column by
 * column, and the start arguments of the vector and plane-rotation kernels are 1-based positions
 * in a larger array. Inverses and singular value decompositions go through fixed-size Eigen types,
 * while the small kernels are written out as loops. The rotation routines build on the rest: the
 * matrix-to-vector conversion uses the norm, the determinant and the 3x3 decomposition in turn. No
 * routine returns a status; failure shows only in the values written, often as NaN.
 */
#include "model/numeric/Numeric.h"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace numeric {

namespace {

// Starting scale of the norms: it is never zero, so the quotient a / scale stays defined even when
// every element is zero.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kReciprocalSmallestNormal = 4.49423283715579e307;

// One step of the scaled sum of squares.
inline void scaledStep(double v, double& scale, double& sumSq)
{
    // Keeps scale^2 * sumSq equal to the sum of squares so far, with scale the largest magnitude
    // seen, so squaring large or tiny values neither overflows nor underflows. For 3 then 4: scale
    // 3, sumSq 1; then q = 0.75, sumSq = 1.5625, scale 4, and the norm is 4 * 1.25 = 5. A NaN
    // fails the comparison and reaches sumSq through the else branch.
    const double a = std::fabs(v);
    if (a > scale) {
        const double q = scale / a;
        sumSq = 1.0 + sumSq * q * q;
        scale = a;
    } else {
        const double q = a / scale;
        sumSq += q * q;
    }
}

// Fixed-count norm: the first value starts the scale directly, which gives the
// same result as starting from the smallest normal.
inline double fixedNorm(const double* x, int n)
{
    double scale = kSmallestNormal;
    double sumSq;
    const double f = std::fabs(x[0]);
    if (f > kSmallestNormal) {
        scale = f;
        sumSq = 1.0;
    } else {
        // A first element at or below the smallest normal, zero included, keeps the starting
        // scale; a NaN also lands here and carries through to the result.
        const double q = f * kReciprocalSmallestNormal;
        sumSq = q * q;
    }
    for (int i = 1; i < n; ++i) {
        scaledStep(x[i], scale, sumSq);
    }
    return scale * std::sqrt(sumSq);
}

// Computes C = A B for an N x N matrix A and an N x n matrix B as sums of A's columns. Each result
// column is built in a local and stored only when finished, so C may be the same array as B but
// must not overlap A. A zero in B skips its column of A, so an infinity or NaN there does not turn
// the result into NaN.
template <int N>
void productSkippingZeros(int n, const double* A, const double* B, double* C)
{
    if (n <= 0) {
        return;
    }
    using Column = Eigen::Matrix<double, N, 1>;
    for (int j = 0; j < n; ++j) {
        Column c = Column::Zero();
        for (int k = 0; k < N; ++k) {
            const double b = B[k + N * j];
            if (b == 0.0) {
                continue;
            }
            c += b * Eigen::Map<const Column>(A + N * k);
        }
        Eigen::Map<Column>(C + N * j) = c;
    }
}

template <int N>
void invertByLu(const double* A, double* Y)
{
    using Mat = Eigen::Matrix<double, N, N>;
    // Eigen's partial-pivoting LU neither asserts nor divides on a zero pivot;
    // the solve then runs into the zero diagonal and gives infinities or NaN.
    const Eigen::PartialPivLU<Mat> lu{Eigen::Map<const Mat>(A)};
    // The factorisation holds its own copy of A, so Y may be the same array as A.
    Eigen::Map<Mat> y(Y);
    y = lu.inverse();
}

// The factors of a decomposition into the caller's arrays; all NaN when it
// failed: on non-finite input it returns before forming anything.
template <typename Svd, typename MapU, typename MapS, typename MapV>
void storeSvd(const Svd& svd, MapU& u, MapS& s, MapV& v)
{
    // The result must be tested before the factors are read, because a failed decomposition has
    // none to give.
    if (svd.info() != Eigen::Success) {
        u.setConstant(kNaN);
        s.setConstant(kNaN);
        v.setConstant(kNaN);
        return;
    }
    u = svd.matrixU();
    s = svd.singularValues();
    v = svd.matrixV();
}

// Full U and V of a square matrix through Eigen's one-sided Jacobi SVD, whose
// singular values come out non-negative and sorted.
template <int N>
void squareSvd(const double* A, double* U, double* S, double* V)
{
    using Mat = Eigen::Matrix<double, N, N>;
    using Vec = Eigen::Matrix<double, N, 1>;
    Eigen::Map<Mat> u(U);
    Eigen::Map<Vec> s(S);
    Eigen::Map<Mat> v(V);
    // Both full bases are requested because callers receive square U and V, including the
    // directions that belong to zero singular values.
    const Eigen::JacobiSVD<Mat> svd(Eigen::Map<const Mat>(A), Eigen::ComputeFullU | Eigen::ComputeFullV);
    storeSvd(svd, u, s, v);
}

// out := [w]x, column-major.
inline void crossMatrix(const double* w, double* out)
{
    // Multiplying the result by x gives the cross product w x x. For w = (1, 2, 3) the columns are
    // (0, 3, -2), (-3, 0, 1) and (2, -1, 0).
    out[0] = 0.0;
    out[1] = w[2];
    out[2] = -w[1];
    out[3] = -w[2];
    out[4] = 0.0;
    out[5] = w[0];
    out[6] = w[1];
    out[7] = -w[0];
    out[8] = 0.0;
}

// Angle-near-pi magnitude sqrt((R(k,k) + 1)/2), kept real where rounding puts
// the diagonal just below -1.
inline double halfTurnComponent(double diagonal)
{
    return std::sqrt(std::max(0.0, (diagonal + 1.0) / 2.0));
}

} // namespace

// ---- Vector kernels ----

double scaledNorm(int n, const double* x, int start)
{
    if (n <= 0) {
        return 0.0;
    }
    double scale = kSmallestNormal;
    double sumSq = 0.0;
    // The start is 1-based: start 1 is x[0]. An n of zero or less has already returned 0 without
    // touching x.
    const double* p = x + (start - 1);
    for (int i = 0; i < n; ++i) {
        scaledStep(p[i], scale, sumSq);
    }
    return scale * std::sqrt(sumSq);
}

double scaledNormStrided(int n, const double* x, int start)
{
    // A single element needs no scaling. Longer ranges are read from consecutive elements, as in
    // scaledNorm.
    if (n == 1) {
        return std::fabs(x[start - 1]);
    }
    return scaledNorm(n, x, start);
}

double norm3(const double* x) { return fixedNorm(x, 3); }
double norm6(const double* x) { return fixedNorm(x, 6); }
double norm9(const double* x) { return fixedNorm(x, 9); }

double dotProduct(int n, const double* x, int xStart, const double* y, int yStart)
{
    // Plain summation in index order without scaling; an n of zero or less gives 0.
    double sum = 0.0;
    const double* a = x + (xStart - 1);
    const double* b = y + (yStart - 1);
    for (int i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

void addScaledVector(int n, double alpha, int xStart, double* y, int yStart)
{
    // Source and target are both ranges of the same array, such as two columns of one matrix. They
    // should not overlap, since later terms would then read elements already updated.
    addScaledVector2(n, alpha, y, xStart, y, yStart);
}

void addScaledVector2(int n, double alpha, const double* x, int xStart, double* y, int yStart)
{
    // A zero factor leaves y untouched, even where x holds an infinity or NaN.
    if (n < 1 || alpha == 0.0) {
        return;
    }
    const double* a = x + (xStart - 1);
    double* b = y + (yStart - 1);
    for (int i = 0; i < n; ++i) {
        b[i] += alpha * a[i];
    }
}

void scaleVector(int n, double alpha, double* x, int start)
{
    double* p = x + (start - 1);
    for (int i = 0; i < n; ++i) {
        p[i] *= alpha;
    }
}

void scaleVector9(double alpha, double* x, int start) { scaleVector(9, alpha, x, start); }
void scaleVector12(double alpha, double* x, int start) { scaleVector(12, alpha, x, start); }

void swapVectors(int n, double* x, int xStart, int yStart)
{
    // Both ranges lie in x, typically two columns of one matrix.
    double* a = x + (xStart - 1);
    double* b = x + (yStart - 1);
    for (int i = 0; i < n; ++i) {
        std::swap(a[i], b[i]);
    }
}

void sumPoints3(const double* points, int count, double* mean)
{
    double sx = 0.0;
    double sy = 0.0;
    double sz = 0.0;
    for (int k = 0; k < count; ++k) {
        sx += points[3 * k];
        sy += points[3 * k + 1];
        sz += points[3 * k + 2];
    }
    // Writes the mean of the points, not their sum. With no points the divisor is 0 and the mean
    // becomes 0/0, NaN in all three elements.
    const double n = count > 0 ? static_cast<double>(count) : 0.0;
    mean[0] = sx / n;
    mean[1] = sy / n;
    mean[2] = sz / n;
}

// ---- Plane rotations ----

void applyPlaneRotation(int n, double* a, int xStart, int yStart, double c, double s)
{
    double* x = a + (xStart - 1);
    double* y = a + (yStart - 1);
    for (int i = 0; i < n; ++i) {
        // Both old values are read before either is written, since the second line needs the
        // original x. With c = 0 and s = 1 the pair (x, y) becomes (y, -x).
        const double xi = x[i];
        const double yi = y[i];
        x[i] = c * xi + s * yi;
        y[i] = c * yi - s * xi;
    }
}

void applyPlaneRotation9(double* a, int xStart, int yStart, double c, double s)
{
    applyPlaneRotation(9, a, xStart, yStart, c, s);
}

void applyPlaneRotation12(double* a, int xStart, int yStart, double c, double s)
{
    applyPlaneRotation(12, a, xStart, yStart, c, s);
}

// ---- Products ----

void matrixProduct8(int n, const double* A, const double* B, double* C) { productSkippingZeros<8>(n, A, B, C); }
void matrixProduct6(int n, const double* A, const double* B, double* C) { productSkippingZeros<6>(n, A, B, C); }

void matrixProductStrided(int m, const double* A, int lda, const double* B, double* C, int ldc)
{
    // Computes C = A B for an m x 9 block A and a 9 x 3 matrix B; lda and ldc are the distances
    // between column starts, so the blocks can sit inside larger matrices. Rows of C beyond m keep
    // their values. C must not overlap A or B, because each target column is cleared before the
    // inputs are read.
    if (m <= 0 || ldc <= 0) {
        return;
    }
    for (int j = 0; j < 3; ++j) {
        double* c = C + ldc * j;
        std::fill(c, c + m, 0.0);
        for (int k = 0; k < 9; ++k) {
            const double b = B[k + 9 * j];
            if (b == 0.0) {
                continue;
            }
            const double* a = A + lda * k;
            for (int i = 0; i < m; ++i) {
                c[i] += b * a[i];
            }
        }
    }
}

// ---- Factorisations, determinant, inverses ----

void choleskyFactor(double* A, int n)
{
    // Replaces A by its factor R with A = R^T R, reading only the upper triangle and mirroring
    // each off-diagonal element below. For [4 2; 2 5]: the first diagonal is 2, the off-diagonal 2
    // / 2 = 1, the last diagonal sqrt(5 - 1) = 2.
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < i; ++j) {
            double g = A[j + n * i];
            for (int k = 0; k < j; ++k) {
                g -= A[k + n * j] * A[k + n * i];
            }
            g /= A[j + n * j];
            A[j + n * i] = g;
            A[i + n * j] = g;
            sum += g * g;
        }
        const double d = A[i + n * i] - sum;
        // A matrix that is not positive definite stops here with no signal to the caller: earlier
        // columns hold the factor, this column's off-diagonals are already replaced, and the
        // diagonal from here on is still the input's.
        if (d <= 0.0) {
            return;
        }
        A[i + n * i] = std::sqrt(d);
    }
}

void luDecompose3x3(double* A, double* pivots)
{
    // pivots[j] is the 1-based original row that ends up in row j. U is left on and above the
    // diagonal, the multipliers of the unit lower factor below it.
    pivots[0] = 1.0;
    pivots[1] = 2.0;
    pivots[2] = 3.0;
    for (int j = 0; j < 2; ++j) {
        // First row with the strictly largest magnitude; an exchange only for a
        // non-zero pivot.
        int p = j;
        double largest = std::fabs(A[j + 3 * j]);
        for (int i = j + 1; i < 3; ++i) {
            const double a = std::fabs(A[i + 3 * j]);
            if (a > largest) {
                largest = a;
                p = i;
            }
        }
        if (p != j && A[p + 3 * j] != 0.0) {
            // Whole rows are exchanged, including multipliers already stored to the left, so that
            // they stay with their rows. A first column (1, 2, 4) becomes (4, 2, 1), with
            // multipliers 0.5 and 0.25 and pivots (3, 2, 1).
            for (int c = 0; c < 3; ++c) {
                std::swap(A[j + 3 * c], A[p + 3 * c]);
            }
            std::swap(pivots[j], pivots[p]);
        }
        const double pivot = A[j + 3 * j];
        for (int i = j + 1; i < 3; ++i) {
            const double l = A[i + 3 * j] / pivot;
            A[i + 3 * j] = l;
            for (int c = j + 1; c < 3; ++c) {
                A[i + 3 * c] -= l * A[j + 3 * c];
            }
        }
    }
}

double determinant3x3(const double* A) { return Eigen::Map<const Eigen::Matrix3d>(A).determinant(); }

void invert6x6(const double* A, double* Y) { invertByLu<6>(A, Y); }
void invert8x8(const double* A, double* Y) { invertByLu<8>(A, Y); }

// ---- Singular value decompositions ----

void svdNx9(const double* A, int rows, double* U, double* S, double* V)
{
    // Fixed maximum sizes keep every buffer, the QR preconditioner's included,
    // inside the decomposition object.
    using MatNx9 = Eigen::Matrix<double, Eigen::Dynamic, 9, Eigen::ColMajor, kSvdNx9MaxRows, 9>;
    using Mat9 = Eigen::Matrix<double, 9, 9>;
    Eigen::Map<Mat9> v(V);
    // Outside the supported row range only V is marked with NaN; U and S are not written.
    if (rows < 0 || rows > kSvdNx9MaxRows) {
        v.setConstant(kNaN);
        return;
    }
    if (rows == 0) {
        // Eigen asserts on an empty matrix; every direction is null.
        v.setIdentity();
        return;
    }
    // U is rows x rows and S has min(rows, 9) values, while V is 9 x 9 in every case. With 8 rows
    // there are 8 singular values, and the ninth column of V spans a direction that A maps to
    // zero.
    const int values = std::min(rows, 9);
    Eigen::Map<Eigen::MatrixXd> u(U, rows, rows);
    Eigen::Map<Eigen::VectorXd> s(S, values);
    const Eigen::JacobiSVD<MatNx9> svd(Eigen::Map<const MatNx9>(A, rows, 9), Eigen::ComputeFullU | Eigen::ComputeFullV);
    storeSvd(svd, u, s, v);
}

void svd3x3(const double* A, double* U, double* S, double* V) { squareSvd<3>(A, U, S, V); }
void svd9x9(const double* A, double* U, double* S, double* V) { squareSvd<9>(A, U, S, V); }
void svd12x12(const double* A, double* U, double* S, double* V) { squareSvd<12>(A, U, S, V); }

double matrixNorm3x3(const double* A)
{
    // The 2-norm is the largest singular value, which comes first in the sorted list; no U or V is
    // formed for it.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd{Eigen::Map<const Eigen::Matrix3d>(A)};
    if (svd.info() != Eigen::Success) {
        return kNaN;
    }
    return svd.singularValues()[0];
}

// ---- Rotations ----

double rotationVectorToMatrix(const double* r, double* R)
{
    Eigen::Map<Eigen::Matrix3d> out(R);
    const double theta = norm3(r);
    // Below the threshold the axis r / theta is not well defined, so the rotation is the identity.
    // The angle is returned so that rodriguesWithJacobian can take the matching branch.
    if (theta < kEps) {
        out.setIdentity();
        return theta;
    }
    const Eigen::Vector3d axis(r[0] / theta, r[1] / theta, r[2] / theta);
    out = Eigen::AngleAxisd(theta, axis).toRotationMatrix();
    return theta;
}

void rodriguesWithJacobian(const double* r, double* R, double* J)
{
    const double theta = rotationVectorToMatrix(r, R);
    // Same threshold as in rotationVectorToMatrix, so R and J agree on the branch and the
    // divisions by theta below never see zero.
    if (theta < kEps) {
        // Derivative at zero: column k is [e_k]x.
        for (int k = 0; k < 3; ++k) {
            const double e[3] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
            crossMatrix(e, J + 9 * k);
        }
        return;
    }
    const double w[3] = {r[0] / theta, r[1] / theta, r[2] / theta};
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const double c1 = 1.0 - c;
    double wx[9];
    crossMatrix(w, wx);
    for (int k = 0; k < 3; ++k) {
        // dw/dr_k = (e_k - w * w_k) / theta
        double dw[3];
        for (int i = 0; i < 3; ++i) {
            dw[i] = ((i == k ? 1.0 : 0.0) - w[i] * w[k]) / theta;
        }
        double dwx[9];
        crossMatrix(dw, dwx);
        // Column k of the 9 x 3 matrix J is the derivative of R, stacked column by column, with
        // respect to r[k].
        double* col = J + 9 * k;
        for (int b = 0; b < 3; ++b) {
            for (int a = 0; a < 3; ++a) {
                const int idx = a + 3 * b;
                const double identity = a == b ? 1.0 : 0.0;
                // Product rule on R = c I + s [w]x + (1 - c) w w^T, using d(theta)/dr_k = w_k. For
                // r = (0, 0, pi/2) and k = 2, dw is zero and the first element is -s = -1, the
                // slope of cos(theta) at a quarter turn.
                col[idx] = -s * w[k] * identity + c * w[k] * wx[idx] + s * dwx[idx] + s * w[k] * w[a] * w[b] +
                           c1 * (dw[a] * w[b] + w[a] * dw[b]);
            }
        }
    }
}

void rotationMatrixToVector(double* R, double* r)
{
    constexpr double kAcceptBound = 222044.6049250313;
    Eigen::Map<Eigen::Matrix3d> m(R);
    const Eigen::Matrix3d error = m.transpose() * m - Eigen::Matrix3d::Identity();
    const double errorNorm = matrixNorm3x3(error.data());
    const double detError = std::fabs(determinant3x3(R) - 1.0);
    // Written as a negated test so that NaN is rejected too: any comparison with NaN is false. A
    // rejected matrix gives the zero vector and stays unmodified.
    if (!(errorNorm < kAcceptBound && detError < kAcceptBound)) {
        r[0] = r[1] = r[2] = 0.0;
        return;
    }
    Eigen::Matrix3d u;
    Eigen::Vector3d sv;
    Eigen::Matrix3d v;
    svd3x3(R, u.data(), sv.data(), v.data());
    m = u * v.transpose();

    // Rounding in U V^T can put an exact half-turn's cosine just below -1.
    const double x = std::clamp((m(0, 0) + m(1, 1) + m(2, 2) - 1.0) / 2.0, -1.0, 1.0);
    const double theta = std::acos(x);
    const double sinTheta = std::sin(theta);
    if (sinTheta >= 1e-4) {
        // The differences of opposite elements equal 2 sin(theta) times the axis, so f scales them
        // to theta times the axis. A quarter turn about z has m(1,0) - m(0,1) = 2 and f = pi/4,
        // giving r[2] = pi/2. Small sines are kept out because the quotient loses accuracy there.
        const double f = theta / (2.0 * sinTheta);
        r[0] = f * (m(2, 1) - m(1, 2));
        r[1] = f * (m(0, 2) - m(2, 0));
        r[2] = f * (m(1, 0) - m(0, 1));
        return;
    }
    // A small sine with a positive cosine means an angle near zero, which is returned as exactly
    // zero.
    if (x > 0.0) {
        r[0] = r[1] = r[2] = 0.0;
        return;
    }
    // Near a half-turn R ~ 2ww^T - I: the magnitudes come from the diagonal,
    // the signs relative to the largest component from the symmetric part.
    double w[3] = {halfTurnComponent(m(0, 0)), halfTurnComponent(m(1, 1)), halfTurnComponent(m(2, 2))};
    // The largest component is the most reliable sign reference and stays positive; at a half-turn
    // w and -w describe the same rotation. For the axis (1, -1, 0)/sqrt(2) the magnitudes are
    // 0.7071, 0.7071 and 0, and m(0,1) + m(1,0) = -2 makes the second one negative.
    int k = 0;
    for (int j = 1; j < 3; ++j) {
        if (w[j] > w[k]) {
            k = j;
        }
    }
    for (int j = 0; j < 3; ++j) {
        if (j != k && m(k, j) + m(j, k) < 0.0) {
            w[j] = -w[j];
        }
    }
    r[0] = theta * w[0];
    r[1] = theta * w[1];
    r[2] = theta * w[2];
}

// ---- Elementary functions ----

double robustAtan2(double y, double x)
{
    if (std::isnan(y) || std::isnan(x)) {
        return kNaN;
    }
    if (std::isinf(y) && std::isinf(x)) {
        // Two infinities are reduced to their signs, so the result is the diagonal of the
        // quadrant: y = +inf with x = -inf gives 3 pi/4.
        return std::atan2(y > 0.0 ? 1.0 : -1.0, x > 0.0 ? 1.0 : -1.0);
    }
    // Matches negative zero as well, so y = 0 with x = -0.0 gives 0 here, where std::atan2 gives
    // plus or minus pi.
    if (x == 0.0) {
        if (y > 0.0) {
            return 1.5707963267948966;
        }
        if (y < 0.0) {
            return -1.5707963267948966;
        }
        return 0.0;
    }
    return std::atan2(y, x);
}

float robustAtan2f(float y, float x)
{
    // Same case order as robustAtan2, kept in single precision throughout.
    constexpr float kHalfPi = 1.5707963267948966f;
    if (std::isnan(y) || std::isnan(x)) {
        return kNaNf;
    }
    if (std::isinf(y) && std::isinf(x)) {
        return std::atan2(y > 0.0f ? 1.0f : -1.0f, x > 0.0f ? 1.0f : -1.0f);
    }
    if (x == 0.0f) {
        if (y > 0.0f) {
            return kHalfPi;
        }
        if (y < 0.0f) {
            return -kHalfPi;
        }
        return 0.0f;
    }
    return std::atan2(y, x);
}

double robustPow(double a, double b)
{
    // Tested first, so a NaN base gives NaN even for exponent 0, where std::pow returns 1.
    if (std::isnan(a) || std::isnan(b)) {
        return kNaN;
    }
    if (std::isinf(b)) {
        const double magnitude = std::fabs(a);
        // A base of 1 or -1 with an infinite exponent gives NaN, unlike std::pow, which returns 1.
        if (magnitude == 1.0) {
            return kNaN;
        }
        if (magnitude > 1.0) {
            return b > 0.0 ? kInf : 0.0;
        }
        return b > 0.0 ? 0.0 : kInf;
    }
    if (b == 0.0) {
        return 1.0;
    }
    if (b == 1.0) {
        return a;
    }
    if (b == -1.0) {
        return 1.0 / a;
    }
    if (b == 2.0) {
        return a * a;
    }
    // A negative base falls through to the next test, which turns a fractional exponent into NaN.
    if (b == 0.5 && a >= 0.0) {
        return std::sqrt(a);
    }
    // b > floor(b) holds only for a non-integer exponent: (-8)^(1/3) gives NaN, while (-2)^3 goes
    // on to std::pow and gives -8.
    if (a < 0.0 && b > std::floor(b)) {
        return kNaN;
    }
    return std::pow(a, b);
}

} // namespace numeric
