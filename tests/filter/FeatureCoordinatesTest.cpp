// Feature coordinates: lazy conversions through the camera, the warp in both
// forms, the diagnostic lines, the uncertainty ellipse, offsets in the patch,
// and the depth parameterisations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include <Eigen/Eigenvalues>

#include "filter/Camera.h"
#include "filter/FeatureCoordinates.h"

namespace {

using ruzer::Camera;
using ruzer::FeatureCoordinates;
using ruzer::FeatureDistance;

// Captured output is compared as a whole with these strings, so indentation, colour codes and the
// number and order of lines all matter.
const std::string kNoC = "    \033[31mERROR: No valid coordinate data! c\033[0m\n";
const std::string kNoNor = "    \033[31mERROR: No valid coordinate data! nor\033[0m\n";
const std::string kNoJ = "    \033[31mERROR: No valid coordinate data! J\033[0m\n";

// A pinhole matrix with radial (k1, k2) and tangential (p1, p2) distortion. The distortion makes
// the projection nonlinear, so the Jacobian differs from pixel to pixel.
Camera lens() {
  Camera camera;
  camera.K << 458.7, 0.0, 321.4, 0.0, 457.3, 243.9, 0.0, 0.0, 1.0;
  camera.k1 = -0.283;
  camera.k2 = 0.074;
  camera.p1 = 1.9e-4;
  camera.p2 = 1.8e-5;
  return camera;
}

// Callers pass vectors that are not unit length, with z set to 1 or -1, so the sign of z tells
// whether the point lies ahead of the camera or behind it.
kf::NormalVectorElement bearing(const Eigen::Vector3d& v) {
  kf::NormalVectorElement n;
  n.setDirection(v);
  return n;
}

// The coordinates hold a pointer to the camera, so editing its intrinsics reveals when a
// conversion runs: a cached result stays put and a recomputed one moves.
TEST(FeatureCoordinates, ConversionsRunOncePerChangeOfThePoint) {
  Camera camera = lens();
  FeatureCoordinates f(Eigen::Vector2f(400.0f, 300.0f));
  f.camera = &camera;
  EXPECT_FALSE(f.valid_nor);
  const Eigen::Vector3d first = f.get_nor().direction();
  EXPECT_TRUE(f.valid_nor);
  // A second call uses the cached bearing: changed intrinsics do not show.
  camera.K(0, 0) *= 1.2;
  EXPECT_EQ(f.get_nor().direction(), first);
  // Setting even the same pixel drops the cached bearing. With the larger focal length, x before
  // undistortion goes from 78.6 / 458.7 = 0.171 to 78.6 / 550.4 = 0.143, well above the threshold.
  f.set_c(Eigen::Vector2f(400.0f, 300.0f), true);
  EXPECT_GT((f.get_nor().direction() - first).norm(), 1e-3);

  f.setBearing(bearing(Eigen::Vector3d(0.1, -0.2, 1.0)), true);
  EXPECT_FALSE(f.valid_c);
  const Eigen::Vector2f pixel = f.get_c();
  EXPECT_TRUE(f.valid_c);
  // The principal point is added after distortion, so a recomputed pixel moves by exactly 10
  // columns, up to float rounding.
  camera.K(0, 2) += 10.0;
  EXPECT_EQ(f.get_c(), pixel);
  f.setBearing(bearing(Eigen::Vector3d(0.1, -0.2, 1.0)), true);
  EXPECT_NEAR(f.get_c().x(), pixel.x() + 10.0f, 1e-3);
}

TEST(FeatureCoordinates, MissingFormsAndCamerasPrintTheirLines) {
  FeatureCoordinates fresh;
  testing::internal::CaptureStdout();
  // With neither form valid, the getter prints its line and still returns a value, here zero.
  EXPECT_EQ(fresh.get_c(), Eigen::Vector2f::Zero());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNoC);

  // A pixel without a camera cannot be converted: no bearing, zero J.
  FeatureCoordinates orphan(Eigen::Vector2f(10.0f, 20.0f));
  // A nonzero start shows that a failed get_J overwrites the matrix with zero.
  orphan.J.setConstant(4.0);
  testing::internal::CaptureStdout();
  orphan.get_nor();
  EXPECT_EQ(orphan.get_J(), Eigen::Matrix2d::Zero());
  // The first bearing line comes from get_nor itself. The second comes from get_J, which needs the
  // bearing first and then adds its own line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNoNor + kNoNor + kNoJ);
  EXPECT_FALSE(orphan.valid_nor);

  // A bearing looking away from the camera.
  const Camera camera = lens();
  FeatureCoordinates behind;
  behind.camera = &camera;
  // Written straight into the field, so valid_c stays false. The failed projection below must hand
  // back this stored pixel untouched.
  behind.c = Eigen::Vector2f(5.0f, 6.0f);
  behind.setBearing(bearing(Eigen::Vector3d(0.2, 0.1, -1.0)), false);
  EXPECT_FALSE(behind.isInFront());
  testing::internal::CaptureStdout();
  EXPECT_EQ(behind.get_c(), Eigen::Vector2f(5.0f, 6.0f));
  EXPECT_EQ(behind.get_J(), Eigen::Matrix2d::Zero());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNoC + kNoJ);

  FeatureCoordinates ahead;
  ahead.camera = &camera;
  ahead.setBearing(bearing(Eigen::Vector3d(0.2, 0.1, 1.0)), false);
  EXPECT_TRUE(ahead.isInFront());
  // No valid form counts as not in front, whereas a pixel alone counts as in front, even without a
  // camera.
  EXPECT_FALSE(FeatureCoordinates().isInFront());
  EXPECT_TRUE(FeatureCoordinates(Eigen::Vector2f(1.0f, 1.0f)).isInFront());
}

// Runs all eight combinations with both warp flags raised by hand, so a flag found lowered was
// lowered by the setter.
TEST(FeatureCoordinates, SettingAFormClearsTheWarpOnlyWhenTrackedAndAsked) {
  for (const bool track : {false, true}) {
    for (const bool reset : {false, true}) {
      for (const bool pixelForm : {false, true}) {
        FeatureCoordinates f;
        f.trackWarp = track;
        f.valid_warp_c = true;
        f.valid_warp_nor = true;
        if (pixelForm)
          f.set_c(Eigen::Vector2f(3.0f, 4.0f), reset);
        else
          f.setBearing(bearing(Eigen::Vector3d(0.1, 0.0, 1.0)), reset);
        const bool cleared = track && reset;
        EXPECT_EQ(f.valid_warp_c, !cleared) << track << reset << pixelForm;
        EXPECT_EQ(f.valid_warp_nor, !cleared) << track << reset << pixelForm;
        // The two forms exclude each other after a set: the one given is valid and the other has
        // to be recomputed.
        EXPECT_EQ(f.valid_c, pixelForm);
        EXPECT_EQ(f.valid_nor, !pixelForm);
      }
    }
  }
}

TEST(FeatureCoordinates, WarpConvertsBetweenPixelAndBearingForms) {
  const Camera camera = lens();
  FeatureCoordinates f(Eigen::Vector2f(520.0f, 110.0f));
  f.camera = &camera;
  Eigen::Matrix2f W;
  // Neither symmetric nor a multiple of the identity, so a transposed or swapped product would not
  // pass.
  W << 1.3f, 0.2f, -0.4f, 0.9f;
  f.set_warp_c(W);
  EXPECT_FALSE(f.warpIsIdentity);
  const Eigen::Matrix2d J = f.get_J();
  // J maps a change of bearing to a change of pixel, so a warp into pixels becomes a warp into
  // bearings through the inverse of J.
  const Eigen::Matrix2d expected = J.inverse() * W.cast<double>();
  EXPECT_LT((f.get_warp_nor() - expected).norm(), 1e-12 * expected.norm());
  EXPECT_TRUE(f.valid_warp_nor);

  // And back: the bearing form gives the pixel form J·W.
  f.set_warp_nor(expected);
  EXPECT_FALSE(f.valid_warp_c);
  // The pixel form is stored in float, hence a much looser tolerance than for the double bearing
  // form.
  EXPECT_LT((f.get_warp_c() - W).norm(), 1e-5f);

  // The identity: warp_nor becomes J⁻¹, near-identity needs no computation.
  f.setWarpIdentity();
  EXPECT_TRUE(f.isWarpNearIdentity());
  EXPECT_FALSE(f.valid_warp_nor);
  EXPECT_LT((f.get_warp_nor() - J.inverse()).norm(), 1e-12 * J.inverse().norm());
  f.set_warp_c(Eigen::Matrix2f::Identity());
  // The flag records a call to setWarpIdentity, not the value: an identity matrix set by hand
  // leaves it false, and the near-identity test then has to look at the entries.
  EXPECT_FALSE(f.warpIsIdentity);
  EXPECT_TRUE(f.isWarpNearIdentity());
  // A scale error of 0.001 is already too much to count as near identity.
  f.set_warp_c(Eigen::Matrix2f::Identity() * 1.001f);
  EXPECT_FALSE(f.isWarpNearIdentity());
  // A warp held in bearing form alone is converted for the test.
  f.set_warp_nor(J.inverse());
  EXPECT_TRUE(f.isWarpNearIdentity());
  // The query has a side effect: it stores the converted pixel form and marks it valid.
  EXPECT_TRUE(f.valid_warp_c);
}

TEST(FeatureCoordinates, SingularJacobianLeavesTheBearingWarpInvalid) {
  Camera flat = lens();
  flat.K(0, 0) = 0.0;  // every bearing lands on one column: J has rank 1
  FeatureCoordinates f;
  f.camera = &flat;
  f.setBearing(bearing(Eigen::Vector3d(0.1, 0.2, 1.0)), false);
  Eigen::Matrix2f W;
  W << 1.0f, 0.5f, 0.0f, 1.0f;
  f.set_warp_c(W);
  // Marker values written past the setter, so the returned matrix can be recognised as the old
  // content and not a new result.
  f.warp_nor << 7, 8, 9, 10;
  testing::internal::CaptureStdout();
  // prepareWarpNor reports failure through its return value alone; the single captured line comes
  // from get_warp_nor.
  EXPECT_FALSE(f.prepareWarpNor());
  const Eigen::Matrix2d stale = f.get_warp_nor();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "    \033[31mERROR: No valid warping data in get_warp_nor!\033[0m\n");
  EXPECT_EQ(stale(0, 0), 7.0);
  EXPECT_FALSE(f.valid_warp_nor);

  // Neither warp form valid: the pixel form cannot be made either.
  FeatureCoordinates none;
  none.valid_warp_c = false;
  testing::internal::CaptureStdout();
  none.get_warp_c();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "    \033[31mERROR: No valid warping data in get_warp_c!\033[0m\n");
}

TEST(FeatureCoordinates, PixelCovarianceEllipse) {
  // A fixed seed repeats the same matrices from run to run.
  std::mt19937 generator(11);
  std::normal_distribution<double> normal;
  FeatureCoordinates f;
  for (int i = 0; i < 50; ++i) {
    Eigen::Matrix2d A;
    A << normal(generator), normal(generator), normal(generator), normal(generator);
    // A times its transpose can be nearly singular; the added term keeps both eigenvalues at 0.01
    // or more, so neither axis collapses.
    const Eigen::Matrix2d P = A * A.transpose() + 0.01 * Eigen::Matrix2d::Identity();
    f.setPixelCovariance(P);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> oracle(P);
    EXPECT_EQ(f.pixelCovariance, P);
    // Eigen sorts eigenvalues in increasing order, so index 1 belongs to the major axis.
    EXPECT_NEAR(f.sigma1, std::sqrt(oracle.eigenvalues()(1)), 1e-12);
    EXPECT_NEAR(f.sigma2, std::sqrt(oracle.eigenvalues()(0)), 1e-12);
    // An eigenvector's sign is arbitrary, so unit vectors are compared by the size of their dot
    // product.
    EXPECT_NEAR(std::abs(f.majorAxis.dot(oracle.eigenvectors().col(1))), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(f.minorAxis.dot(oracle.eigenvectors().col(0))), 1.0, 1e-12);
    // The angle points along the major axis (either way round).
    EXPECT_NEAR(std::abs(f.majorAxis.dot(Eigen::Vector2d(std::cos(f.angle), std::sin(f.angle)))), 1.0, 1e-12);
  }
  // diag(9, 4): the solver lists 4 first, so the swap adds a quarter turn to
  // the angle of its eigenvector (the y axis) and the major axis lies along x.
  f.setPixelCovariance(Eigen::Vector2d(9.0, 4.0).asDiagonal());
  EXPECT_EQ(f.sigma1, 3.0);
  EXPECT_EQ(f.sigma2, 2.0);
  // The sine vanishes at 0 and at half a turn, so either direction along x passes.
  EXPECT_NEAR(std::abs(std::sin(f.angle)), 0.0, 1e-15);
}

TEST(FeatureCoordinates, OffsetErrorShrinksWithTheSquareOfTheOffset) {
  const Camera camera = lens();
  FeatureCoordinates f(Eigen::Vector2f(470.0f, 140.0f));
  f.camera = &camera;
  f.cameraIndex = 0;
  // With an identity warp, an offset in the patch equals the same offset in pixels, which gives
  // the expected position below.
  f.setWarpIdentity();
  double previous = 0.0;
  // Each offset has length s; for 32 it is (19.2, -25.6). The offset is applied linearly to the
  // bearing, so the error grows with the square of s and halving s should divide it by about 4.
  // The bounds of 3 and 5 bracket that, and the first pass only records its error.
  for (const double s : {32.0, 16.0, 8.0}) {
    const FeatureCoordinates o = f.offsetCoordinates(0.6 * s, -0.8 * s);
    EXPECT_EQ(o.camera, &camera);
    EXPECT_EQ(o.cameraIndex, 0);
    EXPECT_TRUE(o.valid_nor);
    // The result carries only a bearing; its pixel is projected on the first get_c.
    EXPECT_FALSE(o.valid_c);
    const Eigen::Vector2f expected = f.get_c() + Eigen::Vector2f(0.6f * s, -0.8f * s);
    const double error = (o.get_c() - expected).norm();
    if (previous > 0.0) {
      EXPECT_LT(error, previous / 3.0) << s;
      EXPECT_GT(error, previous / 5.0) << s;
    }
    previous = error;
  }
}

TEST(FeatureDistance, DerivativesAndClamp) {
  for (int type = 0; type <= 3; ++type) {
    // Values well away from zero, so the clamp stays out of the difference quotients.
    for (const double p0 : {0.3, 1.7, 4.0}) {
      FeatureDistance f(type);
      f.p = p0;
      const double h = 1e-6;
      FeatureDistance plus(type), minus(type);
      plus.p = p0 + h;
      minus.p = p0 - h;
      const double dd = (plus.getDistance() - minus.getDistance()) / (2 * h);
      // The tolerance is absolute for small derivatives and relative once they exceed 1.
      EXPECT_NEAR(f.distanceDerivative(), dd, 1e-6 * std::max(1.0, std::abs(dd))) << type << " " << p0;
      const double slope = (plus.parameterDerivative() - minus.parameterDerivative()) / (2 * h);
      EXPECT_NEAR(f.parameterDerivativeSlope(), slope, 1e-6 * std::max(1.0, std::abs(slope))) << type;
      // The two derivatives are reciprocal. For inverse depth at p = 0.3, the distance changes by
      // -1 / 0.09 = -11.1 per unit of p and p by -0.09 per unit of distance; the slope of the
      // latter over p is -0.6.
      EXPECT_NEAR(f.parameterDerivative() * f.distanceDerivative(), 1.0, 1e-12) << type;
      const double d = f.getDistance();
      FeatureDistance back(type);
      back.setDistance(d);
      EXPECT_NEAR(back.p, p0, 1e-12) << type;
    }
  }
  FeatureDistance inverse(FeatureDistance::InverseDepth);
  inverse.setDistance(0.0);
  // A distance of zero is raised to 1e-6 before the division, so the parameter stays finite.
  EXPECT_EQ(inverse.p, 1e6);
  // Closer to zero than 1e-6, so it is clamped to -1e-6 with its sign kept. The distance is then
  // -1e6, and the derivative uses the clamped value too.
  inverse.p = -1e-9;
  EXPECT_EQ(inverse.getDistance(), -1e6);
  EXPECT_EQ(inverse.distanceDerivative(), -1.0 / (1e-6 * 1e-6));

  FeatureDistance odd(9);  // an unknown type behaves as plain depth
  odd.setDistance(2.5);
  EXPECT_EQ(odd.p, 2.5);
  EXPECT_EQ(odd.distanceDerivative(), 1.0);
  testing::internal::CaptureStdout();
  // Unlike the constructor, which keeps the behaviour of plain depth for 9, this check also
  // confirms that setType reports the bad number and stores type 0.
  odd.setType(7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid type for distance parameterization: 7\n");
  EXPECT_EQ(odd.type, 0);
}

}  // namespace
