/*
 * Converts between bearings and pixels. Forward, a bearing is divided by its z, distorted by the
 * model that type selects, then scaled and shifted by the entries of K; the Jacobians of these
 * steps are multiplied by the chain rule. Backward, the intrinsics are undone first and the
 * distortion is inverted iteratively, using the same distort function and its Jacobian. A change
 * to a distortion formula therefore needs the matching change in its J, or both the derivatives
 * and the inversion suffer.
 */
#include "filter/Camera.h"

#include <cmath>
#include <iostream>

namespace ruzer {

// With all coefficients zero Radtan leaves points unchanged, and the identity K makes pixels equal
// to normalized coordinates until set-up writes real values.
Camera::Camera() : type(Radtan), K(Eigen::Matrix3d::Identity()), k1(0), k2(0), k3(0), k4(0), p1(0), p2(0) {}

void Camera::printCalibration() const {
  std::cout << "Projection Matrix:\n" << K << "\n";
  if (type == Equidist) {
    std::cout << "Lens distortion parameters (Equidist) to: k1(" << k1 << "), k2(" << k2 << "), k3(" << k3
              << "), k4(" << k4 << ")" << std::endl;
  } else if (type == Radtan) {
    std::cout << "Lens distortion parameters (Radtan) to: k1(" << k1 << "), k2(" << k2 << "), k3(" << k3
              << "), p1(" << p1 << "), p2(" << p2 << ")" << std::endl;
  } else {
    std::cout << "Pinhole" << std::endl;
  }
}

void Camera::distortRadtan(const Eigen::Vector2d& in, Eigen::Vector2d& out, Eigen::Matrix2d& J) const {
  const double x = in.x(), y = in.y();
  const double x2 = x * x, y2 = y * y, xy = x * y;
  const double r2 = x2 + y2;
  const double r4 = r2 * r2;
  // Radial factor 1 + k1·r² + k2·r⁴ + k3·r⁶ in nested form. With k1 = 0.1, the rest zero and in =
  // (1, 0), kr is 1.1, out is (1.1, 0) and J(0, 0) is 1.1 + 0.2 = 1.3, the slope of x + 0.1·x³ at
  // 1.
  const double kr = ((k3 * r2 + k2) * r2 + k1) * r2 + 1.0;
  J(0, 0) = kr + 2.0 * k1 * x2 + 4.0 * k2 * x2 * r2 + 6.0 * k3 * x2 * r4 + 2.0 * p1 * y + 6.0 * p2 * x;
  J(0, 1) = 2.0 * k1 * xy + 4.0 * k2 * xy * r2 + 6.0 * k3 * xy * r4 + 2.0 * p1 * x + 2.0 * p2 * y;
  // The two cross derivatives are equal for this model, tangential terms included.
  J(1, 0) = J(0, 1);
  J(1, 1) = kr + 2.0 * k1 * y2 + 4.0 * k2 * y2 * r2 + 6.0 * k3 * y2 * r4 + 6.0 * p1 * y + 2.0 * p2 * x;
  out.x() = x * kr + 2.0 * p1 * xy + p2 * (r2 + 2.0 * x2);
  out.y() = y * kr + p1 * (r2 + 2.0 * y2) + 2.0 * p2 * xy;
}

void Camera::distortEquidist(const Eigen::Vector2d& in, Eigen::Vector2d& out, Eigen::Matrix2d& J) const {
  const double x = in.x(), y = in.y();
  const double r = std::sqrt(x * x + y * y);
  // Near the axis the divisions by r below would break down. As r goes to 0, thetaD / r goes to 1,
  // so the identity is the limit.
  if (r < 1e-8) {
    out = in;
    J.setIdentity();
    return;
  }
  // r is the tangent of the angle to the optical axis. With zero coefficients, (1, 0) gives theta
  // = 0.785 and out = (0.785, 0).
  const double theta = std::atan(r);
  const double t2 = theta * theta, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
  const double thetaD = theta * (1.0 + k1 * t2 + k2 * t4 + k3 * t6 + k4 * t8);
  const double s = thetaD / r;
  const double dThetaD = 1.0 + 3.0 * k1 * t2 + 5.0 * k2 * t4 + 7.0 * k3 * t6 + 9.0 * k4 * t8;
  // Quotient rule for s = thetaD / r, where 1 / (1 + r²) is the derivative of atan. In the example
  // above this is 0.5 - 0.785 = -0.285, so J(0, 0) becomes 0.5.
  const double dsdr = dThetaD * 1.0 / (1.0 + r * r) / r - thetaD / (r * r);
  out.x() = s * x;
  out.y() = s * y;
  J(0, 0) = s + x * dsdr * x / r;
  J(0, 1) = x * dsdr * y / r;
  J(1, 0) = y * dsdr * x / r;
  J(1, 1) = s + y * dsdr * y / r;
}

void Camera::distort(const Eigen::Vector2d& in, Eigen::Vector2d& out) const {
  Eigen::Matrix2d unused;
  distort(in, out, unused);
}

void Camera::distort(const Eigen::Vector2d& in, Eigen::Vector2d& out, Eigen::Matrix2d& J) const {
  if (type == Pinhole) {
    out = in;
    J.setIdentity();
  } else if (type == Equidist) {
    distortEquidist(in, out, J);
  } else {
    distortRadtan(in, out, J);
  }
}

bool Camera::bearingToPixel(const Eigen::Vector3d& v, Eigen::Vector2f& c, Eigen::Matrix<double, 2, 3>& J) const {
  // A NaN or infinite bearing would otherwise give a NaN pixel reported as valid.
  if (!(v.z() > 0.0) || !v.allFinite()) return false;
  const Eigen::Vector2d u(v.x() / v.z(), v.y() / v.z());
  Eigen::Matrix<double, 2, 3> J1;
  J1 << 1.0 / v.z(), 0.0, -v.x() / (v.z() * v.z()), 0.0, 1.0 / v.z(), -v.y() / (v.z() * v.z());
  Eigen::Vector2d d;
  Eigen::Matrix2d J2;
  distort(u, d, J2);
  const double px = fx() * d.x() + cx();
  const double py = fy() * d.y() + cy();
  if (!std::isfinite(px) || !std::isfinite(py)) return false;
  c = Eigen::Vector2f(static_cast<float>(px), static_cast<float>(py));
  // Chain of 2x2 scaling, 2x2 distortion and 2x3 division. c and J are written only once the
  // checks have passed.
  J = Eigen::Vector2d(fx(), fy()).asDiagonal() * J2 * J1;
  return true;
}

bool Camera::bearingToPixel(const kf::NormalVectorElement& n, Eigen::Vector2f& c, Eigen::Matrix2d& J) const {
  Eigen::Matrix<double, 2, 3> J3;
  // J3 is local, so a failed projection leaves the caller's J untouched.
  if (!bearingToPixel(n.direction(), c, J3)) return false;
  J = J3 * n.directionDerivative();
  return true;
}

bool Camera::bearingToPixel(const kf::NormalVectorElement& n, Eigen::Vector2f& c) const {
  // Repeats the steps of the first overload without the Jacobian product; keep the two in step, or
  // the same bearing gives different pixels.
  const Eigen::Vector3d v = n.direction();
  if (!(v.z() > 0.0) || !v.allFinite()) return false;
  Eigen::Vector2d d;
  distort(Eigen::Vector2d(v.x() / v.z(), v.y() / v.z()), d);
  const double px = fx() * d.x() + cx();
  const double py = fy() * d.y() + cy();
  if (!std::isfinite(px) || !std::isfinite(py)) return false;
  c = Eigen::Vector2f(static_cast<float>(px), static_cast<float>(py));
  return true;
}

bool Camera::pixelToBearing(const Eigen::Vector2f& c, Eigen::Vector3d& v) const {
  const Eigen::Vector2d y((static_cast<double>(c.x()) - cx()) / fx(), (static_cast<double>(c.y()) - cy()) / fy());
  // The distorted point itself is the starting guess; without distortion the first residual is
  // already zero.
  Eigen::Vector2d yBar = y;
  Eigen::Vector2d yHat;
  Eigen::Matrix2d J;
  for (int iteration = 0; iteration < 100; ++iteration) {
    distort(yBar, yHat, J);
    const Eigen::Vector2d e = y - yHat;
    const Eigen::Matrix2d JtJ = J.transpose() * J;
    const double det = JtJ(0, 0) * JtJ(1, 1) - JtJ(0, 1) * JtJ(1, 0);
    Eigen::Matrix2d inverse;
    inverse << JtJ(1, 1), -JtJ(0, 1), -JtJ(1, 0), JtJ(0, 0);
    // The step is applied before the residual is tested, so the result is one step beyond the
    // point that passed. If det is 0 the step is not finite; a NaN residual then fails the
    // comparison below until the loop runs out.
    yBar += (inverse / det) * (J.transpose() * e);
    // Squared length in normalized coordinates: 1e-10 means a residual of 1e-5, or 0.004 pixels at
    // a focal length of 400.
    if (e.dot(e) <= 1e-10) {
      if (!yBar.allFinite()) return false;
      // Scaled to unit length with z positive, so the bearing lies in front of the image plane, as
      // bearingToPixel requires.
      v = Eigen::Vector3d(yBar.x(), yBar.y(), 1.0) / std::sqrt(yBar.x() * yBar.x() + yBar.y() * yBar.y() + 1.0);
      return true;
    }
  }
  return false;
}

bool Camera::pixelToBearing(const Eigen::Vector2f& c, kf::NormalVectorElement& n) const {
  Eigen::Vector3d v;
  if (!pixelToBearing(c, v)) return false;
  n.setDirection(v);
  return true;
}

}  // namespace ruzer
