/*
 * Implements the manifold arithmetic of two filter state elements, a rotation and a unit
 * direction, each stored as a quaternion. An increment is applied by multiplying its rotation onto
 * the right of the stored quaternion. A difference comes back as a rotation vector, which the
 * direction reduces to two tangent coordinates. The Jacobians differentiate these same
 * differences, so a sign or basis changed in one place must change in the other.
 */
#include "filter/Elements.h"

#include <algorithm>
#include <cmath>

namespace kf {

void QuaternionElement::applyIncrement(const double* increment, QuaternionElement& out) const {
  out.value = value * rotationVectorToQuaternion(Eigen::Map<const Eigen::Vector3d>(increment));
}

void QuaternionElement::differenceTo(const QuaternionElement& other, double* out) const {
  Eigen::Map<Eigen::Vector3d> result(out);
  result = rotationVectorFromQuaternion(other.value.conjugate() * value);
}

void QuaternionElement::differenceJacobian(const QuaternionElement& other, Eigen::MatrixXd& out) const {
  Eigen::Vector3d delta;
  differenceTo(other, delta.data());
  const Eigen::Matrix3d gamma = rotationVectorJacobian(delta);
  // Adjugate over determinant: closed form, no allocation.
  Eigen::Matrix3d adjugate;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Cyclic indices carry the cofactor sign, so no (-1)^(i+j) factor is needed: i=0, j=1 gives
      // g(2,1)g(0,2) - g(2,2)g(0,1), already negated.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      adjugate(i, j) = gamma(r0, c0) * gamma(r1, c1) - gamma(r0, c1) * gamma(r1, c0);
    }
  }
  const double determinant = gamma.row(0).dot(adjugate.col(0));
  out.resize(3, 3);
  out = adjugate / determinant;
}

void QuaternionElement::printValue() const {
  std::cout << value.w() << " " << value.x() << " " << value.y() << " " << value.z() << std::endl;
}

void QuaternionElement::randomize(int& seed) {
  std::mt19937 generator(static_cast<std::mt19937::result_type>(seed));
  std::normal_distribution<double> normal(0.0, 1.0);
  // Four independent normal draws, once normalized, give a uniformly distributed rotation.
  value.w() = normal(generator);
  value.x() = normal(generator);
  value.y() = normal(generator);
  value.z() = normal(generator);
  normalizeValue();
  ++seed;
}

void QuaternionElement::normalizeValue() { value.coeffs() /= value.coeffs().norm(); }

void NormalVectorElement::applyIncrement(const double* increment, NormalVectorElement& out) const {
  const Eigen::Vector3d r = increment[0] * tangent1() + increment[1] * tangent2();
  out.q = q * rotationVectorToQuaternion(r);
}

// The result is expressed in other's tangent basis, the one other.applyIncrement uses, so adding
// it to other leads back to this direction.
void NormalVectorElement::differenceTo(const NormalVectorElement& other, double* out) const {
  const Eigen::Vector3d otherT1 = other.tangent1();
  const Eigen::Vector3d r = rotationBetweenUnitVectors(other.direction(), direction(), otherT1);
  out[0] = otherT1.dot(r);
  out[1] = other.tangent2().dot(r);
}

Eigen::Matrix<double, 3, 2> NormalVectorElement::directionDerivative() const {
  Eigen::Matrix<double, 3, 2> m;
  m.col(0) = tangent2();
  m.col(1) = -tangent1();
  return m;
}

void NormalVectorElement::setDirection(const Eigen::Vector3d& v) {
  const double length = v.norm();
  // The negated comparison also sends a NaN length to the identity.
  if (!(length > 1e-6)) {
    q = Quaternion::Identity();
    return;
  }
  const Eigen::Vector3d unit = v / length;
  const Eigen::Vector3d c = Eigen::Vector3d::UnitZ().cross(unit);
  const double s = c.norm();
  const double cosine = unit.z();
  Eigen::Vector3d rho;
  // s is the sine of the angle from e_z, so c / s is the unit axis. For v = (0, 2, 0), c = (-1, 0,
  // 0), s = 1 and rho = (pi/2, 0, 0). Near e_z, angle / s tends to 1 and the division is dropped;
  // near -e_z, c no longer fixes an axis.
  if (s >= 1e-6)
    rho = -c * (std::acos(std::clamp(cosine, -1.0, 1.0)) / s);
  else if (cosine > 0.0)
    rho = -c;
  else
    rho = Eigen::Vector3d(3.14159265358979323846, 0.0, 0.0);
  q = rotationVectorToQuaternion(rho);
}

void NormalVectorElement::differenceJacobian(const NormalVectorElement& other, Eigen::MatrixXd& out) const {
  Eigen::Matrix<double, 3, 2> otherTangents;
  otherTangents.col(0) = other.tangent1();
  otherTangents.col(1) = other.tangent2();
  out.resize(2, 2);
  // Chain rule, 2x3 times 3x3 times 3x2. The directions are passed in the reverse order of
  // differenceTo, which flips the rotation vector, hence the minus.
  out = -otherTangents.transpose() * directionRotationJacobian(*this, other) * directionDerivative();
}

void NormalVectorElement::printValue() const { std::cout << direction() << std::endl; }

void NormalVectorElement::randomize(int& seed) {
  std::mt19937 generator(static_cast<std::mt19937::result_type>(seed));
  std::normal_distribution<double> normal(0.0, 1.0);
  q.w() = normal(generator);
  q.x() = normal(generator);
  q.y() = normal(generator);
  q.z() = normal(generator);
  normalizeValue();
  ++seed;
}

void NormalVectorElement::normalizeValue() { q.coeffs() /= q.coeffs().norm(); }

Eigen::Matrix3d directionRotationJacobian(const NormalVectorElement& a, const NormalVectorElement& b) {
  return rotationBetweenUnitVectorsJacobian(a.direction(), b.direction());
}

}  // namespace kf
