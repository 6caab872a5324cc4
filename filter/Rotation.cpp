/*
 * Converts between unit quaternions, rotation matrices, rotation vectors and Euler angles, and
 * supplies the derivatives needed to linearise them. The functions are stateless; closed forms are
 * paired with separate branches where an angle near zero or π would make them divide by zero or
 * lose the axis. The matrix built here is the transpose of Eigen's, which explains the minus signs
 * on cross products, while the Euler and two-vector functions work with Eigen's active rotation.
 */
#include "filter/Rotation.h"

#include <cmath>

namespace kf {

namespace {
constexpr double kPi = 3.14159265358979323846;
// Fourth root of the double machine epsilon: below it the series of sin(t/2)/t is exact.
constexpr double kExpSeriesThreshold = 0.0001220703125;
}  // namespace

Eigen::Matrix3d skewMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// The diagonal terms rely on q having unit length. For 90° about z, e_x is taken to -e_y, where
// Eigen's toRotationMatrix() would give +e_y.
Eigen::Matrix3d rotationMatrix(const Quaternion& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Eigen::Matrix3d r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y),
       2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
       2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y);
  return r;
}

Eigen::Vector3d rotate(const Quaternion& q, const Eigen::Vector3d& v) { return rotationMatrix(q) * v; }

// This is the third column of rotationMatrix(q); tangent1Of and tangent2Of are the first and
// second. A sign changed in one place must change in the other.
Eigen::Vector3d directionOf(const Quaternion& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  return {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)};
}

Eigen::Vector3d tangent1Of(const Quaternion& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)};
}

Eigen::Vector3d tangent2Of(const Quaternion& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  return {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)};
}

Quaternion rotationVectorToQuaternion(const Eigen::Vector3d& v) {
  const double t = v.norm();
  // A zero vector takes the series branch: c = 0.5 and w = 1 give the identity without a division
  // by zero.
  const double c = t >= kExpSeriesThreshold ? std::sin(t / 2) / t : 0.5 - t * t / 48.0;
  Quaternion q;
  q.vec() = c * v;
  q.w() = std::cos(t / 2);
  return q;
}

Eigen::Vector3d rotationVectorFromQuaternion(const Quaternion& input) {
  // q and -q are the same rotation: work on the one with w >= 0 so that the
  // small-angle branch cannot return the opposite rotation.
  Quaternion q = input;
  if (q.w() < 0.0) q.coeffs() = -q.coeffs();
  const double w = q.w();
  Eigen::Vector3d v;
  // Near the identity sin(θ/2) ≈ θ/2, so doubling the vector part gives the angle times the axis
  // without dividing by a vanishing n.
  if (1.0 - w * w < 1e-12) {
    v = 2.0 * q.vec();
  } else {
    const double n = q.vec().norm();
    // atan2 keeps full accuracy near w = ±1, where acos loses it.
    v = (2.0 * std::atan2(n, w) / n) * q.vec();
  }
  const double s = v.norm();
  if (s < 1e-12) return Eigen::Vector3d::Zero();
  // With w >= 0 the angle is at most π; below π the wrap below would only
  // add rounding (s + π loses the low bits of a small s).
  if (s < kPi) return v;
  double wrapped = s + kPi;
  wrapped -= 2 * kPi * std::floor(wrapped / (2 * kPi));
  if (wrapped >= 2 * kPi) wrapped -= 2 * kPi;
  if (wrapped < 0.0) wrapped += 2 * kPi;
  // Adding 2π to a tiny negative value can round to exactly 2π, which belongs at 0.
  if (wrapped >= 2 * kPi) wrapped = 0.0;
  const double a = wrapped - kPi;
  if (a > 0.0) return a * v / s;
  if (a == 0.0) return Eigen::Vector3d::Zero();
  // An s slightly above π becomes 2π - s about the opposite axis, the same rotation with an angle
  // below π.
  if (a > -kPi) return (-a) * (-v / s);
  // At exactly π both axis signs describe one rotation, so the first nonzero component is made
  // positive. For q = (-1, 0, 0, 0), v = (-π, 0, 0) becomes (π, 0, 0), the same result as for -q.
  Eigen::Vector3d u = v / s;
  for (int i = 0; i < 3; ++i) {
    if (u(i) != 0.0) {
      if (u(i) < 0.0) u = -u;
      break;
    }
  }
  return kPi * u;
}

Eigen::Matrix3d rotationVectorJacobian(const Eigen::Vector3d& v) {
  const double t = v.norm();
  // These are the limits of the two quotients below as t goes to 0, where both would be 0/0.
  double alpha = 0.5, beta = 1.0 / 6.0;
  if (t >= 1e-10) {
    alpha = (1.0 - std::cos(t)) / (t * t);
    beta = (t - std::sin(t)) / std::pow(t, 3);
  }
  const Eigen::Matrix3d k = skewMatrix(v);
  return Eigen::Matrix3d::Identity() - alpha * k + beta * k * k;
}

Eigen::Vector3d rotationBetweenUnitVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                           const Eigen::Vector3d& fallback) {
  const Eigen::Vector3d c = a.cross(b);
  const double s = c.norm();
  const double d = a.dot(b);
  // The minus sign follows from R being the transposed rotation: a = e_x, b = e_y gives
  // -(π/2)·e_z. For unit inputs the bound on s also keeps d far enough from ±1 for acos.
  if (s >= 1e-6) return -(std::acos(d) / s) * c;
  // For nearly parallel vectors θ/s tends to 1, leaving just the cross product. For opposite ones
  // the cross product vanishes, so the axis has to come from the caller.
  if (d > 0.0) return -c;
  return kPi * fallback;
}

Eigen::Matrix3d rotationBetweenUnitVectorsJacobian(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d c = a.cross(b);
  const double s = c.norm();
  const double d = a.dot(b);
  if (s >= 1e-6) {
    const double theta = std::acos(d);
    const Eigen::Vector3d ch = c / s;
    return (1.0 / s) * (ch * b.transpose() +
                        theta * (Eigen::Matrix3d::Identity() - ch * ch.transpose()) * skewMatrix(b));
  }
  // The branches must mirror rotationBetweenUnitVectors: there r = -a×b = b×a, whose derivative by
  // a is [b]×. In the opposite case r is π times the fallback, an expression without a, hence
  // zero.
  if (d > 0.0) return skewMatrix(b);
  return Eigen::Matrix3d::Zero();
}

Quaternion quaternionFromTwoVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  Quaternion q;
  q.setFromTwoVectors(a, b);
  return q;
}

double wrapAngle(double angle) {
  // For example, 3π/2 gives floor(1.25) = 1 and so -π/2, while π itself maps to -π. The two checks
  // after it catch rounding at the ends of the range.
  double wrapped = angle - 2 * kPi * std::floor((angle + kPi) / (2 * kPi));
  if (wrapped >= kPi) wrapped -= 2 * kPi;
  if (wrapped < -kPi) wrapped += 2 * kPi;
  return wrapped;
}

Eigen::Vector3d uniqueEulerAngles(const Eigen::Vector3d& rollPitchYaw) {
  constexpr double band = 0.001;
  double roll = wrapAngle(rollPitchYaw(0));
  double pitch = wrapAngle(rollPitchYaw(1));
  double yaw = wrapAngle(rollPitchYaw(2));
  // Turning roll and yaw by π and mirroring the pitch leaves the rotation unchanged: (0, 2.5, 0)
  // becomes about (-π, 0.64, -π). The turn's direction follows each angle's sign to stay within
  // [-π, π).
  if (pitch < -kPi / 2 - band || pitch > kPi / 2 + band) {
    roll = roll < 0.0 ? roll + kPi : roll - kPi;
    pitch = pitch < 0.0 ? -(pitch + kPi) : -(pitch - kPi);
    yaw = yaw < 0.0 ? yaw + kPi : yaw - kPi;
  } else if (std::abs(pitch + kPi / 2) <= band) {
    // At pitch -π/2 the rotation depends only on roll - yaw, at +π/2 only on roll + yaw, hence the
    // opposite signs in the two branches.
    roll -= yaw;
    yaw = 0.0;
  } else if (std::abs(pitch - kPi / 2) <= band) {
    roll += yaw;
    yaw = 0.0;
  }
  return {roll, pitch, yaw};
}

Eigen::Vector3d eulerAnglesXyz(const Eigen::Matrix3d& activeRotation) {
  return uniqueEulerAngles(activeRotation.eulerAngles(0, 1, 2));
}

Eigen::Vector3d eulerAnglesXyz(const Quaternion& q) { return eulerAnglesXyz(q.toRotationMatrix()); }

Quaternion quaternionFromEulerXyz(double roll, double pitch, double yaw) {
  const Quaternion qx(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
  const Quaternion qy(Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()));
  const Quaternion qz(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
  // This order matches M = Rx·Ry·Rz, so eulerAnglesXyz recovers the angles up to the unique-angle
  // rule.
  return qx * qy * qz;
}

}  // namespace kf
