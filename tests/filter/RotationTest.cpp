/*
 * Pins down the rotation conventions of the filter and checks its formulas against Eigen, finite
 * differences and hand-worked cases. The matrix of a quaternion here is the transpose of Eigen's,
 * so vectors turn the opposite way and products compose in reverse order; the later tests build on
 * that. Random inputs come from generators with fixed seeds, while the special angles at which a
 * formula changes branch are tested separately with exact values.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "filter/Rotation.h"

namespace {

using kf::Quaternion;
using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr double kPi = 3.14159265358979323846;

// Normalising four independent normal values gives unit quaternions spread evenly over all
// rotations, including those with negative w. The order in which the constructor arguments are
// evaluated is left to the compiler, so the same seed may give other values elsewhere.
Quaternion randomQuaternion(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  Quaternion q(n(rng), n(rng), n(rng), n(rng));
  q.normalize();
  return q;
}

// The scale bounds each component, not the length, which can reach scale · √3.
Vector3d randomVector(std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  return {u(rng), u(rng), u(rng)};
}

// Same rotation: equal up to the sign of the quaternion.
void expectSameRotation(const Quaternion& a, const Quaternion& b, double tol) {
  const double d = std::min((a.coeffs() - b.coeffs()).norm(), (a.coeffs() + b.coeffs()).norm());
  EXPECT_LT(d, tol) << a.coeffs().transpose() << " vs " << b.coeffs().transpose();
}

TEST(Rotation, MatrixIsTransposeOfEigenAndMatchesConjugationProduct) {
  std::mt19937 rng(1);
  for (int k = 0; k < 50; ++k) {
    const Quaternion q = randomQuaternion(rng);
    const Vector3d v = randomVector(rng, 2.0);
    EXPECT_TRUE(kf::rotationMatrix(q).isApprox(q.toRotationMatrix().transpose(), 1e-12));
    // A vector is embedded as a quaternion with zero real part; the conjugation product keeps it
    // that way, so its vector part is the rotated vector.
    Quaternion pure;
    pure.vec() = v;
    pure.w() = 0.0;
    const Quaternion rotated = q.conjugate() * pure * q;  // Hamilton products
    EXPECT_TRUE(kf::rotate(q, v).isApprox(rotated.vec(), 1e-12));
    const Matrix3d r = kf::rotationMatrix(q);
    EXPECT_TRUE(kf::directionOf(q).isApprox(r.col(2), 1e-12));
    EXPECT_TRUE(kf::tangent1Of(q).isApprox(r.col(0), 1e-12));
    EXPECT_TRUE(kf::tangent2Of(q).isApprox(r.col(1), 1e-12));
    const Quaternion p = randomQuaternion(rng);
    // The order is reversed because of the transpose: (A·B)ᵀ = Bᵀ·Aᵀ.
    EXPECT_TRUE(kf::rotationMatrix(p * q).isApprox(kf::rotationMatrix(q) * kf::rotationMatrix(p), 1e-12));
  }
}

TEST(Rotation, ExpAndLogAgreeWithAngleAxis) {
  std::mt19937 rng(2);
  for (int k = 0; k < 200; ++k) {
    // The length is at most 1.8 · √3 ≈ 3.12, just below π. Beyond π the logarithm would return the
    // shorter rotation the other way round and not v.
    const Vector3d v = randomVector(rng, 1.8);  // |v| < π
    const Quaternion q = kf::rotationVectorToQuaternion(v);
    const Quaternion reference(Eigen::AngleAxisd(v.norm(), v.normalized()));
    EXPECT_LT((q.coeffs() - reference.coeffs()).norm(), 1e-14);
    EXPECT_LT((kf::rotationVectorFromQuaternion(q) - v).norm(), 1e-12);
    // The opposite quaternion is the same rotation, so it has the same log.
    Quaternion negated = q;
    negated.coeffs() = -q.coeffs();
    EXPECT_LT((kf::rotationVectorFromQuaternion(negated) - v).norm(), 1e-12);
    // Any unit quaternion: log agrees with AngleAxis (angle in [0, π]).
    const Quaternion r = randomQuaternion(rng);
    const Eigen::AngleAxisd aa(r);
    const Vector3d expected = aa.angle() * aa.axis();
    const Vector3d logR = kf::rotationVectorFromQuaternion(r);
    EXPECT_LE(logR.norm(), kPi + 1e-12);
    // The logarithm treats a quaternion and its negative alike, so the way back may end at either
    // sign; the comparison has to ignore it.
    expectSameRotation(kf::rotationVectorToQuaternion(logR), r, 1e-12);
    // At a half-turn the vectors π·axis and −π·axis describe the same rotation. Close to it Eigen
    // and this code may pick different signs, so the vectors are only compared further away.
    if (aa.angle() < kPi - 1e-6) {
      EXPECT_LT((logR - expected).norm(), 1e-10);
    }
  }
}

TEST(Rotation, ExpAndLogEdgeCases) {
  // Eigen keeps the coefficients as x, y, z, w, so the identity has its 1 at the end, whereas the
  // constructor used further down takes w first.
  EXPECT_EQ(kf::rotationVectorToQuaternion(Vector3d::Zero()).coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_LT((kf::rotationVectorToQuaternion(Vector3d(kPi, 0, 0)).coeffs() - Eigen::Vector4d(1, 0, 0, 0)).norm(),
            1e-15);
  // Series and closed form meet at 2^-13.
  for (double t : {0.0001220703125 * (1 - 1e-9), 0.0001220703125 * (1 + 1e-9), 1e-5, 1e-9}) {
    const Quaternion q = kf::rotationVectorToQuaternion(Vector3d(t, 0, 0));
    // Dividing by t keeps the check meaningful for tiny angles: both sides are close to 0.5,
    // whatever the size of t.
    EXPECT_NEAR(q.x() / t, std::sin(t / 2) / t, 1e-15);
  }
  EXPECT_EQ(kf::rotationVectorFromQuaternion(Quaternion(1, 0, 0, 0)), Vector3d::Zero());
  EXPECT_EQ(kf::rotationVectorFromQuaternion(Quaternion(-1, 0, 0, 0)), Vector3d::Zero());
  // Half-turns: the axis sign makes the first non-zero coordinate positive.
  EXPECT_LT((kf::rotationVectorFromQuaternion(Quaternion(0, 0, -1, 0)) - Vector3d(0, kPi, 0)).norm(), 1e-15);
  // With w = 0 both signs of the axis are valid. The first non-zero coordinate is −0.6, so the
  // axis is flipped to (0.6, −0.8, 0).
  EXPECT_LT((kf::rotationVectorFromQuaternion(Quaternion(0, -0.6, 0.8, 0)) - kPi * Vector3d(0.6, -0.8, 0)).norm(),
            1e-14);
  // Tiny angle, either sign of w: both are the same small rotation.
  const Vector3d small(2e-7, -1e-7, 3e-7);
  const Quaternion qs = kf::rotationVectorToQuaternion(small);
  Quaternion qsNeg = qs;
  qsNeg.coeffs() = -qs.coeffs();
  // The vector is about 3.7e-7 long, so w differs from 1 by only about 1.7e-14. An arccosine of w
  // would lose most digits; this tolerance requires the angle to come from the vector part.
  EXPECT_LT((kf::rotationVectorFromQuaternion(qs) - small).norm(), 1e-20);
  EXPECT_LT((kf::rotationVectorFromQuaternion(qsNeg) - small).norm(), 1e-20);
}

TEST(Rotation, RightJacobianOfExpMatchesFiniteDifferences) {
  std::mt19937 rng(3);
  EXPECT_EQ(kf::rotationVectorJacobian(Vector3d::Zero()), Matrix3d::Identity());
  for (int k = 0; k < 30; ++k) {
    const Vector3d v = randomVector(rng, 2.0);
    const Matrix3d gamma = kf::rotationVectorJacobian(v);
    // A change along v alters only the angle and not the axis, so v passes through the Jacobian
    // unchanged.
    EXPECT_LT((gamma * v - v).norm(), 1e-12);
    const Quaternion q0inv = kf::rotationVectorToQuaternion(v).conjugate();
    Matrix3d numeric;
    // The central difference has an error of the order of h² = 1e-12, and rounding adds about
    // 1e-16 / h = 1e-10. Both stay well below the tolerance of 1e-8.
    const double h = 1e-6;
    for (int i = 0; i < 3; ++i) {
      const Vector3d e = Vector3d::Unit(i) * h;
      // Multiplying by the inverse of exp(v) from the left leaves just the small rotation caused
      // by the step, whose logarithm divided by the step is one column of the right Jacobian.
      numeric.col(i) = (kf::rotationVectorFromQuaternion(q0inv * kf::rotationVectorToQuaternion(v + e)) -
                        kf::rotationVectorFromQuaternion(q0inv * kf::rotationVectorToQuaternion(v - e))) /
                       (2 * h);
    }
    EXPECT_LT((numeric - gamma).norm(), 1e-8);
  }
}

TEST(Rotation, RotationBetweenUnitVectors) {
  std::mt19937 rng(4);
  for (int k = 0; k < 50; ++k) {
    const Vector3d a = randomVector(rng, 1.0).normalized();
    const Vector3d b = randomVector(rng, 1.0).normalized();
    // For opposite vectors the axis is not determined; the function then turns by π about this
    // one, which has to be a unit vector perpendicular to a.
    const Vector3d fallback = a.unitOrthogonal();
    const Vector3d r = kf::rotationBetweenUnitVectors(a, b, fallback);
    EXPECT_LT((kf::rotate(kf::rotationVectorToQuaternion(r), a) - b).norm(), 1e-10);
    EXPECT_EQ(kf::rotationBetweenUnitVectors(a, a, fallback), Vector3d::Zero());
    EXPECT_EQ(kf::rotationBetweenUnitVectors(a, -a, fallback), kPi * fallback);
    EXPECT_LT((kf::rotate(kf::rotationVectorToQuaternion(kPi * fallback), a) + a).norm(), 1e-12);
    // Perpendicular vectors: a quarter turn.
    const Vector3d perp = (b - b.dot(a) * a).normalized();
    // Removing the part of b along a and normalising gives a unit vector at a right angle to a.
    const Vector3d rp = kf::rotationBetweenUnitVectors(a, perp, fallback);
    EXPECT_NEAR(rp.norm(), kPi / 2, 1e-12);
    EXPECT_LT((kf::rotate(kf::rotationVectorToQuaternion(rp), a) - perp).norm(), 1e-12);
  }
}

TEST(Rotation, RotationBetweenUnitVectorsJacobianMatchesFiniteDifferences) {
  std::mt19937 rng(5);
  for (int k = 0; k < 30; ++k) {
    const Vector3d a = randomVector(rng, 1.0).normalized();
    const Vector3d b = randomVector(rng, 1.0).normalized();
    const Vector3d f = a.unitOrthogonal();
    Matrix3d numeric;
    const double h = 1e-7;
    for (int i = 0; i < 3; ++i) {
      const Vector3d e = Vector3d::Unit(i) * h;
      // The shifted vectors are no longer exactly of unit length. They go in as they are, so the
      // derivative covers all three directions of a.
      numeric.col(i) = (kf::rotationBetweenUnitVectors(a + e, b, f) - kf::rotationBetweenUnitVectors(a - e, b, f)) /
                       (2 * h);
    }
    EXPECT_LT((numeric - kf::rotationBetweenUnitVectorsJacobian(a, b)).norm(), 1e-6);
    // For nearly equal vectors the rotation vector is about b × a, because rotate uses the
    // transposed matrix. Its derivative with respect to a is the skew matrix of b, which equals a
    // here.
    EXPECT_EQ(kf::rotationBetweenUnitVectorsJacobian(a, a), kf::skewMatrix(a));
    EXPECT_EQ(kf::rotationBetweenUnitVectorsJacobian(a, -a), Matrix3d::Zero());
  }
}

TEST(Rotation, TwoVectorQuaternionTurnsFirstOntoSecond) {
  std::mt19937 rng(6);
  for (int k = 0; k < 20; ++k) {
    const Vector3d a = randomVector(rng, 1.0).normalized();
    const Vector3d b = randomVector(rng, 1.0).normalized();
    const Quaternion q = kf::quaternionFromTwoVectors(a, b);
    // The direction differs from the previous tests: here Eigen's matrix turns a onto b, so the
    // filter's own matrix has to be transposed to do the same.
    EXPECT_LT((q.toRotationMatrix() * a - b).norm(), 1e-12);
    EXPECT_LT((kf::rotationMatrix(q).transpose() * a - b).norm(), 1e-12);
  }
}

TEST(Rotation, EulerAnglesRoundTripAndStayInRange) {
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    const Quaternion q = randomQuaternion(rng);
    const Vector3d e = kf::eulerAnglesXyz(q);
    for (int i = 0; i < 3; ++i) {
      // The range is half open: −π is allowed, π is not.
      EXPECT_GE(e(i), -kPi);
      EXPECT_LT(e(i), kPi);
    }
    EXPECT_LE(std::abs(e(1)), kPi / 2 + 0.001);
    // Within 0.001 of a pitch of ±π/2 the yaw is folded into the roll, which keeps the rotation
    // only approximately, so the strict comparison is left out there.
    if (std::abs(std::abs(e(1)) - kPi / 2) > 0.001) expectSameRotation(kf::quaternionFromEulerXyz(e(0), e(1), e(2)), q, 1e-9);
    // Hamilton order: qx ⊗ qy ⊗ qz has active matrix Rx·Ry·Rz.
    const Matrix3d m = Eigen::AngleAxisd(e(0), Vector3d::UnitX()).toRotationMatrix() *
                       Eigen::AngleAxisd(e(1), Vector3d::UnitY()).toRotationMatrix() *
                       Eigen::AngleAxisd(e(2), Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(kf::quaternionFromEulerXyz(e(0), e(1), e(2)).toRotationMatrix().isApprox(m, 1e-12));
  }
}

TEST(Rotation, EulerRuleWrapsFoldsAndResolvesGimbalLock) {
  struct Case {
    Vector3d in, out;
  };
  // Folding replaces (roll, pitch, yaw) by (roll ± π, ±π − pitch, yaw ± π), for instance a pitch
  // of 2.0 by about 1.14. In the band the yaw becomes 0 and moves into the roll: 0.3 + 0.2 = 0.5
  // at +π/2, but 0.3 − 0.2 = 0.1 at −π/2.
  const Case cases[] = {
      {{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}},
      {{kPi, 0.0, -kPi}, {-kPi, 0.0, -kPi}},                         // π wraps to -π
      {{0.1 + 2 * kPi, -0.2 - 4 * kPi, 0.3}, {0.1, -0.2, 0.3}},      // whole turns
      {{0.2, 2.0, -0.3}, {0.2 - kPi, kPi - 2.0, kPi - 0.3}},         // pitch beyond π/2: fold
      {{-0.2, -2.0, 0.3}, {kPi - 0.2, -(kPi - 2.0), 0.3 - kPi}},     // pitch beyond -π/2: fold
      {{0.3, kPi / 2 - 0.0005, 0.2}, {0.5, kPi / 2 - 0.0005, 0.0}},  // band at +π/2
      {{0.3, -kPi / 2 + 0.0005, 0.2}, {0.1, -kPi / 2 + 0.0005, 0.0}},
  };
  for (const auto& c : cases) {
    const Vector3d got = kf::uniqueEulerAngles(c.in);
    // The angles are subtracted directly, so returning π where −π is expected fails, although both
    // mean the same rotation.
    EXPECT_LT((got - c.out).norm(), 1e-12) << c.in.transpose() << " -> " << got.transpose();
    // Folding keeps the rotation; the band keeps it to within the band.
    const double tol = std::abs(std::abs(c.in(1)) - kPi / 2) < 0.01 ? 2e-3 : 1e-12;
    expectSameRotation(kf::quaternionFromEulerXyz(got(0), got(1), got(2)),
                       kf::quaternionFromEulerXyz(c.in(0), c.in(1), c.in(2)), tol);
  }
}

}  // namespace
