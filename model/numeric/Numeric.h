#pragma once
// Numeric kernel of the models: vector kernels, plane rotations, products that
// skip zero factors, Cholesky, determinant, inverses, singular value
// decompositions, rotation conversions and the robust elementary functions.
//
// Conventions shared by every operation:
// - matrices are flat column-major arrays of doubles: element (i, j) of an
//   m-row matrix is at index i + j*m, so a 3x3 matrix is nine values column by
//   column;
// - vector kernels address a run of n values inside an array by a start
//   position counted from 1 (position p is index p - 1); two runs given to one
//   operation never overlap;
// - a point set is a 3xN matrix, point k at indices 3k, 3k + 1, 3k + 2.
// Nothing here allocates, keeps state or reports an error: singular,
// non-positive or invalid input gives IEEE infinities or NaN (or a stated
// fallback) and the caller decides.
#include <bit>
#include <cstdint>

namespace numeric {

// Special values of the models. The NaNs carry the sign bit.
inline constexpr double kNaN = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000ull});
inline constexpr double kInf = std::bit_cast<double>(std::uint64_t{0x7FF0000000000000ull});
inline constexpr double kMinusInf = std::bit_cast<double>(std::uint64_t{0xFFF0000000000000ull});
inline constexpr float kNaNf = std::bit_cast<float>(std::uint32_t{0xFFC00000u});
inline constexpr float kInff = std::bit_cast<float>(std::uint32_t{0x7F800000u});
inline constexpr float kMinusInff = std::bit_cast<float>(std::uint32_t{0xFF800000u});

// Machine epsilon of double; also the angle below which a rotation vector
// counts as zero.
inline constexpr double kEps = 2.220446049250313e-16;
// Most rows svdNx9 takes: two per observation for 60 observations.
inline constexpr int kSvdNx9MaxRows = 120;

// ---- Vector kernels (start positions count from 1) ----

// Euclidean norm of n values from position start, scaled by the largest
// magnitude met so far so that no square overflows or underflows. A NaN gives
// NaN, one infinity +Inf, two infinities NaN. n <= 0 gives 0.
double scaledNorm(int n, const double* x, int start);
// As scaledNorm, except that a single value gives its magnitude directly.
double scaledNormStrided(int n, const double* x, int start);
double norm3(const double* x);
double norm6(const double* x);
double norm9(const double* x);

double dotProduct(int n, const double* x, int xStart, const double* y, int yStart);
// y run := y run + alpha * x run, both runs in the array y. Nothing happens for
// n < 1 or alpha exactly 0 (infinities in the x run then stay out).
void addScaledVector(int n, double alpha, int xStart, double* y, int yStart);
// As addScaledVector with the x run read from x.
void addScaledVector2(int n, double alpha, const double* x, int xStart, double* y, int yStart);
// Multiplies unconditionally: alpha 0 turns infinities into NaN.
void scaleVector(int n, double alpha, double* x, int start);
void scaleVector9(double alpha, double* x, int start);
void scaleVector12(double alpha, double* x, int start);
void swapVectors(int n, double* x, int xStart, int yStart);
// mean := the mean of the N points; N = 0 gives NaN in every coordinate.
void sumPoints3(const double* points, int count, double* mean);

// ---- Plane rotations: x := c*x + s*y, y := c*y - s*x from the old values ----

void applyPlaneRotation(int n, double* a, int xStart, int yStart, double c, double s);
void applyPlaneRotation9(double* a, int xStart, int yStart, double c, double s);
void applyPlaneRotation12(double* a, int xStart, int yStart, double c, double s);

// ---- Products: C is cleared, then C(:, j) += B(k, j) * A(:, k) for every
// B(k, j) that is not exactly zero, so a zero in B keeps an infinity or NaN of
// A out of the result ----

// C (8 x n) := A (8 x 8) * B (8 x n); nothing for n <= 0.
void matrixProduct8(int n, const double* A, const double* B, double* C);
// C (6 x n) := A (6 x 6) * B (6 x n); nothing for n <= 0.
void matrixProduct6(int n, const double* A, const double* B, double* C);
// C (m x 3, column stride ldc) := A (m x 9, column stride lda) * B (9 x 3);
// nothing when m <= 0 or ldc <= 0.
void matrixProductStrided(int m, const double* A, int lda, const double* B, double* C, int ldc);

// ---- Factorisations, determinant, inverses ----

// In place: the upper factor R (R^T R = A) in the upper triangle, mirrored into
// the lower one. Stops silently at the first pivot d <= 0, leaving A(i, i) at
// its input value and the later columns untouched; a NaN pivot does not stop.
void choleskyFactor(double* A, int n);
// LU with partial pivoting in place: unit lower factor below the diagonal,
// upper factor on and above it; pivots := the 1-based row numbers 1, 2, 3
// permuted by the row exchanges (row k of the factors is input row
// pivots[k] - 1). A zero pivot yields non-finite entries.
void luDecompose3x3(double* A, double* pivots);
double determinant3x3(const double* A);
// Y := A^-1; a singular A gives infinities or NaN, no error.
void invert6x6(const double* A, double* Y);
void invert8x8(const double* A, double* Y);

// ---- Singular value decompositions A = U diag(S) V^T ----
// S non-negative and non-increasing; U and V orthonormal. A matrix holding NaN
// or an infinity gives NaN in every output.

// A has `rows` rows (0 to kSvdNx9MaxRows) and 9 columns; U is rows x rows, S
// holds min(rows, 9) values and V is 9 x 9 with the null space of A in its
// columns after the first `rows`. rows = 0 gives V = I; a count outside the
// range gives a NaN V.
void svdNx9(const double* A, int rows, double* U, double* S, double* V);
void svd3x3(const double* A, double* U, double* S, double* V);
void svd9x9(const double* A, double* U, double* S, double* V);
void svd12x12(const double* A, double* U, double* S, double* V);
// Largest singular value (spectral norm) of a 3x3 matrix.
double matrixNorm3x3(const double* A);

// ---- Rotations: r = axis * angle (rad), R 3x3, J 9x3 with
// J(row + 3*col, k) = dR(row, col)/dr_k ----

// R of r; the identity when |r| < kEps. Returns the angle |r|.
double rotationVectorToMatrix(const double* r, double* R);
// R and dR/dr; below kEps the identity and the derivative at zero.
void rodriguesWithJacobian(const double* r, double* R, double* J);
// r of R, R replaced by its nearest orthogonal matrix (a reflection stays one).
// A matrix failing the orthonormality or determinant check (NaN included) gives
// r = 0 and stays as it was.
void rotationMatrixToVector(double* R, double* r);

// ---- Elementary functions with fixed results for NaN, infinite and zero
// arguments ----

double robustAtan2(double y, double x);
float robustAtan2f(float y, float x);
double robustPow(double a, double b);

} // namespace numeric
