/*
 * Maps camera-frame points to pixels and pixels back to rays, for an equidistant or a
 * radial-tangential lens. The forward lens formula sits in distort; project follows it with the
 * linear pixel mapping, while unproject undoes that mapping and then inverts the lens by Newton
 * iteration. The polynomials and derivatives written out in unproject must stay in step with
 * distort. The constructor sets all state, and the const methods only read it.
 */
#include "tools/CameraModel.h"

#include <Eigen/LU>

#include <cmath>
#include <numbers>

namespace kxtools {

// The lens coefficients and the skew act on normalised coordinates, so they keep their values at
// any scale: with 0.5 a width of 1280 becomes 640 and fx halves, but kc does not change.
CameraModel::CameraModel(const SensorCalibration& c, double scale)
    : imageWidth(static_cast<int>(std::lround(c.width * scale))),
      imageHeight(static_cast<int>(std::lround(c.height * scale))),
      equidistant(c.model == 1),
      fx(c.fc[0] * scale),
      fy(c.fc[1] * scale),
      cx(c.cc[0] * scale),
      cy(c.cc[1] * scale),
      skew(c.alpha_c),
      k{c.kc[0], c.kc[1], c.kc[2], c.kc[3], c.kc[4]}
{
    // Ric is stored row by row; element 1 (row 0, column 1) lands at (1, 0). For a rotation the
    // transpose is the inverse.
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            rotationCameraToImu(col, r) = c.Ric[static_cast<std::size_t>(3 * r + col)]; // Ric transposed
    cameraPositionInImu = Eigen::Vector3d(c.tic[0], c.tic[1], c.tic[2]);
}

Eigen::Vector2d CameraModel::distort(const Eigen::Vector3d& d) const
{
    if (equidistant) {
        const double radial = std::hypot(d.x(), d.y());
        // On the axis the division by radial below would be 0 / 0.
        if (radial < 1e-15)
            return Eigen::Vector2d::Zero();
        const double theta = std::atan2(radial, d.z());
        const double t2 = theta * theta;
        const double thetaD = theta * (1.0 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
        return Eigen::Vector2d(d.x(), d.y()) * (thetaD / radial);
    }
    // Needs a non-zero z: project turns away z up to 1e-9, and unproject passes z = 1.
    const double x = d.x() / d.z();
    const double y = d.y() / d.z();
    const double r2 = x * x + y * y;
    const double radial = 1.0 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
    return Eigen::Vector2d(x * radial + 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x),
                           y * radial + k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y);
}

bool CameraModel::project(const Eigen::Vector3d& p, Eigen::Vector2d& pixel) const
{
    // On false the pixel is left untouched. True does not mean inside the image: the bounds are
    // not checked.
    if (equidistant ? std::atan2(std::hypot(p.x(), p.y()), p.z()) >= std::numbers::pi / 2 : p.z() <= 1e-9)
        return false;
    const Eigen::Vector2d xd = distort(p);
    pixel = Eigen::Vector2d(fx * (xd.x() + skew * xd.y()) + cx, fy * xd.y() + cy);
    return true;
}

bool CameraModel::unproject(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const
{
    // yd comes first because the skew term of xd needs it.
    const double yd = (pixel.y() - cy) / fy;
    const double xd = (pixel.x() - cx) / fx - skew * yd;
    if (equidistant) {
        const double thetaD = std::hypot(xd, yd);
        if (thetaD < 1e-15) {
            ray = Eigen::Vector3d::UnitZ();
            return true;
        }
        // Newton on theta_d(theta) = thetaD, from theta = thetaD.
        double theta = thetaD;
        for (int i = 0; i < 20; ++i) {
            const double t2 = theta * theta;
            const double f = theta * (1.0 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3])))) - thetaD;
            const double df = 1.0 + t2 * (3.0 * k[0] + t2 * (5.0 * k[1] + t2 * (7.0 * k[2] + t2 * 9.0 * k[3])));
            if (std::abs(df) < 1e-12)
                return false;
            const double step = f / df;
            theta -= step;
            if (std::abs(step) < 1e-14)
                break;
        }
        // Written as a negation so that a NaN is refused too.
        if (!(theta > 0.0) || theta >= std::numbers::pi / 2)
            return false;
        // (xd, yd) has length thetaD, so this scale gives it length sin(theta) and the ray unit
        // length. Without distortion, xd = 0.5 and yd = 0 give (0.479, 0, 0.878).
        const double s = std::sin(theta) / thetaD;
        ray = Eigen::Vector3d(xd * s, yd * s, std::cos(theta));
        return true;
    }
    // Newton on the distortion from the distorted point; plain fixed-point
    // iteration does not converge towards the corners of a strong lens.
    const Eigen::Vector2d target(xd, yd);
    Eigen::Vector2d x = target;
    for (int i = 0; i < 30; ++i) {
        const double r2 = x.squaredNorm();
        const double radial = 1.0 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]));
        // The Jacobian below uses it through the chain rule: r2 changes by 2x per unit of x, hence
        // the 2 x x dRadial term.
        const double dRadial = k[0] + r2 * (2.0 * k[1] + 3.0 * r2 * k[4]);  // d radial / d r2
        const Eigen::Vector2d f = distort(Eigen::Vector3d(x.x(), x.y(), 1.0)) - target;
        Eigen::Matrix2d J;
        J(0, 0) = radial + 2.0 * x.x() * x.x() * dRadial + 2.0 * k[2] * x.y() + 6.0 * k[3] * x.x();
        J(0, 1) = 2.0 * x.x() * x.y() * dRadial + 2.0 * k[2] * x.x() + 2.0 * k[3] * x.y();
        J(1, 0) = 2.0 * x.x() * x.y() * dRadial + 2.0 * k[2] * x.x() + 2.0 * k[3] * x.y();
        J(1, 1) = radial + 2.0 * x.y() * x.y() * dRadial + 6.0 * k[2] * x.y() + 2.0 * k[3] * x.x();
        if (std::abs(J.determinant()) < 1e-12)
            return false;
        const Eigen::Vector2d step = J.inverse() * f;
        x -= step;
        if (step.norm() < 1e-15)
            break;
    }
    // The loop can also end by running out of steps, so the result is put through the forward lens
    // again and must reproduce the target.
    const Eigen::Vector2d check = distort(Eigen::Vector3d(x.x(), x.y(), 1.0));
    if ((check - Eigen::Vector2d(xd, yd)).norm() > 1e-9)
        return false;
    ray = Eigen::Vector3d(x.x(), x.y(), 1.0).normalized();
    return true;
}

} // namespace kxtools
