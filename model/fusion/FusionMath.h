#pragma once
// Small fixed-size helpers of the fusion sub-model's stages: 3 x 3 matrices
// column by column (element (r, c) at r + 3c), 3-vectors, and the rotation
// forms the stages share. Header-only so that the per-sample code inlines.
#include "model/numeric/Numeric.h"

#include <algorithm>
#include <cmath>

namespace fusionmath {

inline void identity3(double* m)
{
    std::fill_n(m, 9, 0.0);
    m[0] = m[4] = m[8] = 1.0;
}

// c := a b. c may not alias a or b.
inline void multiply3(const double* a, const double* b, double* c)
{
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            c[row + 3 * col] = a[row] * b[3 * col] + a[row + 3] * b[3 * col + 1] + a[row + 6] * b[3 * col + 2];
}

// c := a b^T.
inline void multiplyTransposed3(const double* a, const double* b, double* c)
{
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            c[row + 3 * col] = a[row] * b[col] + a[row + 3] * b[col + 3] + a[row + 6] * b[col + 6];
}

// y := m v.
inline void apply3(const double* m, const double* v, double* y)
{
    for (int row = 0; row < 3; ++row)
        y[row] = m[row] * v[0] + m[row + 3] * v[1] + m[row + 6] * v[2];
}

// y := m^T v.
inline void applyTransposed3(const double* m, const double* v, double* y)
{
    for (int col = 0; col < 3; ++col)
        y[col] = m[3 * col] * v[0] + m[3 * col + 1] * v[1] + m[3 * col + 2] * v[2];
}

// Roll, pitch, yaw of a body-to-navigation matrix; a NaN asin argument stays
// NaN through the clamp.
inline void eulerAngles(const double* a, double& roll, double& pitch, double& yaw)
{
    roll = numeric::robustAtan2(a[2 + 3 * 1], a[2 + 3 * 2]);
    pitch = std::asin(std::clamp(-a[2], -1.0, 1.0));
    yaw = numeric::robustAtan2(a[1], a[0]);
}

// m := (I + [e]x) m: the first-order feedback of a small navigation-frame
// rotation error e, without re-orthonormalising.
inline void applySmallRotation(const double* e, double* m)
{
    for (int col = 0; col < 3; ++col) {
        const double x = m[3 * col], y = m[3 * col + 1], z = m[3 * col + 2];
        m[3 * col] = x - e[2] * y + e[1] * z;
        m[3 * col + 1] = y + e[2] * x - e[0] * z;
        m[3 * col + 2] = z - e[1] * x + e[0] * y;
    }
}

// R := I + (sin t / t) [w]x + ((1 - cos t) / t^2) [w]x^2 for the angle t of w
// (t^2 formed as t t); the caller handles t == 0.
inline void rodrigues(const double* w, double t, double* R)
{
    const double a = std::sin(t) / t;
    const double b = (1.0 - std::cos(t)) / (t * t);
    const double x = w[0], y = w[1], z = w[2];
    // [w]x^2 = w w^T - |w|^2 I, with |w|^2 from the components.
    const double xx = x * x, yy = y * y, zz = z * z;
    R[0] = 1.0 + b * (-yy - zz);
    R[4] = 1.0 + b * (-xx - zz);
    R[8] = 1.0 + b * (-xx - yy);
    R[1] = a * z + b * x * y;   // (1, 0)
    R[3] = -a * z + b * x * y;  // (0, 1)
    R[2] = -a * y + b * x * z;  // (2, 0)
    R[6] = a * y + b * x * z;   // (0, 2)
    R[5] = a * x + b * y * z;   // (2, 1)
    R[7] = -a * x + b * y * z;  // (1, 2)
}

} // namespace fusionmath
