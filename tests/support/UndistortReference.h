#pragma once
// The fisheye undistortion iteration as written, without an early stop:
// 1000 rounds unless theta_d falls to 1e-8. Reference for Model::undistortPoint.
#include "model/Model.h"

#include <cmath>

namespace kxtest {

inline void referenceUndistort(const Model& m, float& u, float& v)
{
    const double yd = (v - m.cc[1]) / m.fc[1];
    const double xd = (u - m.cc[0]) / m.fc[0] - m.alpha_c * yd;
    double x = xd, y = yd;
    for (int i = 0; i < 1000; ++i) {
        const double r = std::sqrt(x * x + y * y);
        const double t = std::atan(r);
        const double s = t * t;
        const double td = ((((m.kc[3] * s + m.kc[2]) * s + m.kc[1]) * s + m.kc[0]) * s + 1.0) * t;
        if (!(td > 1e-8))
            break;
        x = (r / td) * xd;
        y = (r / td) * yd;
    }
    u = static_cast<float>(x);
    v = static_cast<float>(y);
}

} // namespace kxtest
