#pragma once

// Rotation layer shared by the state elements and the estimator.
//
// Conventions (fixed, the whole filter relies on them):
// - A unit quaternion is stored x, y, z, w (Eigen::Quaterniond's coefficient
//   order); q and -q are the same rotation; the conjugate is (-x, -y, -z, w).
// - The product is the Hamilton product, which is Eigen's operator*.
// - R(q)·v is the vector part of q* ⊗ (v, 0) ⊗ q, i.e. R(q) is the TRANSPOSE
//   of Eigen's toRotationMatrix(); it composes as R(p ⊗ q) = R(q)·R(p).
// - n(q) = R(q)·e_z, t1(q) = R(q)·e_x, t2(q) = R(q)·e_y (t1 × t2 = n).

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace kf {

using Quaternion = Eigen::Quaterniond;

// Hamilton product p ⊗ q.
inline Quaternion hamiltonProduct(const Quaternion& p, const Quaternion& q) { return p * q; }

// Cross-product matrix [v]×.
Eigen::Matrix3d skewMatrix(const Eigen::Vector3d& v);

// R(q) as defined above.
Eigen::Matrix3d rotationMatrix(const Quaternion& q);

// R(q)·v.
Eigen::Vector3d rotate(const Quaternion& q, const Eigen::Vector3d& v);

// Direction n(q) and tangent basis t1(q), t2(q), closed form on the coefficients.
Eigen::Vector3d directionOf(const Quaternion& q);
Eigen::Vector3d tangent1Of(const Quaternion& q);
Eigen::Vector3d tangent2Of(const Quaternion& q);

// exp: rotation vector -> unit quaternion.
Quaternion rotationVectorToQuaternion(const Eigen::Vector3d& v);

// log: unit quaternion -> rotation vector with angle in [0, π]. The sign of
// q does not matter (q and -q give the same result, also near the identity).
Eigen::Vector3d rotationVectorFromQuaternion(const Quaternion& q);

// Right Jacobian Γ(v) of exp: exp(v + ε) ≈ exp(v) ⊗ exp(Γ(v)·ε).
Eigen::Matrix3d rotationVectorJacobian(const Eigen::Vector3d& v);

// Rotation vector r with R(exp(r))·a = b; `fallback` (unit, perpendicular to
// a) gives the axis for opposite vectors.
Eigen::Vector3d rotationBetweenUnitVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                           const Eigen::Vector3d& fallback);

// ∂r/∂a of rotationBetweenUnitVectors(a, b), a treated as a free 3-vector.
Eigen::Matrix3d rotationBetweenUnitVectorsJacobian(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Quaternion whose active rotation (Eigen's toRotationMatrix(), the transpose
// of R(q)) takes a onto b: the rotation kit's two-vector construction.
Quaternion quaternionFromTwoVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// x-y-z Euler angles (roll, pitch, yaw) with M = Rx(roll)·Ry(pitch)·Rz(yaw),
// M an active rotation matrix, made unique by uniqueEulerAngles.
Eigen::Vector3d eulerAnglesXyz(const Eigen::Matrix3d& activeRotation);
// The same for the active rotation of q (Eigen's toRotationMatrix()).
Eigen::Vector3d eulerAnglesXyz(const Quaternion& q);

// The unique-angle rule: every angle wrapped into [-π, π); a pitch beyond
// ±(π/2 + 0.001) is folded back (roll and yaw turned by π); within 0.001 of
// ±π/2 the yaw is moved into the roll.
Eigen::Vector3d uniqueEulerAngles(const Eigen::Vector3d& rollPitchYaw);

// qx(roll) ⊗ qy(pitch) ⊗ qz(yaw).
Quaternion quaternionFromEulerXyz(double roll, double pitch, double yaw);

// Wraps an angle into [-π, π).
double wrapAngle(double angle);

}  // namespace kf
