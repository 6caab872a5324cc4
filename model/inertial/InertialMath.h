#pragma once
// Small 3 x 3 and 3-vector kernels of the inertial sub-model's stages, column
// by column like the rest of the model. Internal to the sub-model's sources.
#include "model/numeric/Numeric.h"

namespace insmath {

// C := A B.
inline void multiply(const double* A, const double* B, double* C)
{
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            C[r + 3 * c] = A[r] * B[3 * c] + A[r + 3] * B[1 + 3 * c] + A[r + 6] * B[2 + 3 * c];
}

// C := A^T B.
inline void multiplyTransposed(const double* A, const double* B, double* C)
{
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            C[r + 3 * c] = A[3 * r] * B[3 * c] + A[1 + 3 * r] * B[1 + 3 * c] + A[2 + 3 * r] * B[2 + 3 * c];
}

// y := A x.
inline void apply(const double* A, const double* x, double* y)
{
    for (int r = 0; r < 3; ++r)
        y[r] = A[r] * x[0] + A[r + 3] * x[1] + A[r + 6] * x[2];
}

// y := A^T x.
inline void applyTransposed(const double* A, const double* x, double* y)
{
    for (int r = 0; r < 3; ++r)
        y[r] = A[3 * r] * x[0] + A[1 + 3 * r] * x[1] + A[2 + 3 * r] * x[2];
}

inline double dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void copy(const double* from, double* to, int n)
{
    for (int i = 0; i < n; ++i)
        to[i] = from[i];
}

// [v x] built from the sign pattern and the component table.
void skew(const double* v, double* K);

// C := C1 - gain C1 (C1^T C1 - I), one step towards the nearest orthonormal matrix.
void orthonormalise(const double* C1, double gain, double* C);

// Y := (base + A)^-1 by LU with partial pivoting, solving for the unit columns.
// A singular matrix gives non-finite entries.
void invertWithBase(const double* base, const double* A, double* Y);

// y := (base + A)^-1 (x - offset): a sensor vector through its calibration.
inline void removeCalibration(const double* base, const double* A, const double* x, const double* offset, double* y)
{
    double Yi[9];
    invertWithBase(base, A, Yi);
    const double v[3] = {x[0] - offset[0], x[1] - offset[1], x[2] - offset[2]};
    apply(Yi, v, y);
}

} // namespace insmath
