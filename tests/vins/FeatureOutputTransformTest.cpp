// Feature output transforms: state feature -> feature output -> pixel, with
// their Jacobians checked against central differences over the whole state.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "vins/FeatureOutputTransforms.h"

namespace {

using ruzer::EstimatorState;
using ruzer::FeatureOutput;
using ruzer::PixelOutput;
constexpr int D = EstimatorState::D;

// The fixture holds one camera and a randomised state whose 40 feature slots are then overwritten
// with known bearings and distances. Each test picks its slot through transform.featureIndex,
// which has to be set before the transform is evaluated. Fixed seeds keep every run on the same
// numbers.
class FeatureOutputTransforms : public testing::Test {
 protected:
  void SetUp() override {
    ruzer::Camera& camera = cameras.cameras[0];
    camera.K << 458.7, 0.0, 321.4, 0.0, 457.3, 243.9, 0.0, 0.0, 1.0;
    camera.k1 = -0.283;
    camera.k2 = 0.074;
    state = std::make_unique<EstimatorState>();
    state->setIdentity();
    int seed = 3;
    state->randomize(seed);
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> uniform(-0.4, 0.4);
    for (int i = 0; i < 40; ++i) {
      auto& feature = state->fea(i);
      kf::NormalVectorElement n;
      // With x and y within 0.4 of zero and z at 1, no bearing leans more than about 29.5 degrees
      // (atan of 0.4 times sqrt 2) from the optical axis, so each one lies in front of the camera.
      n.setDirection(Eigen::Vector3d(uniform(generator), uniform(generator), 1.0));
      feature.coordinates.setBearing(n, false);
      feature.coordinates.camera = &camera;
      feature.coordinates.cameraIndex = 0;
      // The type cycles with the slot, so tests on different slots cover different types: slot 5
      // gets type 1 at distance 2.0, slot 39 type 3 at 5.4.
      feature.distance.type = i % 4;
      feature.distance.setDistance(1.5 + i * 0.1);
    }
    // The transform keeps a pointer to the fixture's own cameras and writes the extrinsics through
    // it; the calibration flag test reads them back from there.
    transform.multiCamera = &cameras;
  }

  ruzer::EstimatorMultiCamera cameras;
  std::unique_ptr<EstimatorState> state;
  ruzer::TransformFeatureOutputCT transform;
  ruzer::PixelOutputCT pixel;
};

TEST_F(FeatureOutputTransforms, WithoutWarpTrackingTheOutputIsAnExactCopy) {
  auto& source = state->fea(7);
  source.coordinates.get_c();
  // Four different entries in a non-symmetric matrix, so a transposed or partial copy would fail
  // the comparison.
  source.coordinates.set_warp_c((Eigen::Matrix2f() << 1.1f, 0.2f, -0.3f, 0.8f).finished());
  source.coordinates.setPixelCovariance(Eigen::Vector2d(2.0, 3.0).asDiagonal());
  transform.featureIndex = 7;
  FeatureOutput out;
  transform.evalTransform(out, *state);
  const auto& a = out.get<0>();
  const auto& f = source.coordinates;
  // The comparisons use no tolerance: a value that was recomputed and rounded differently, rather
  // than copied, would fail.
  EXPECT_EQ(a.coordinates.c, f.c);
  EXPECT_EQ(a.coordinates.valid_c, f.valid_c);
  EXPECT_EQ(a.coordinates.nor.q.coeffs(), f.nor.q.coeffs());
  EXPECT_EQ(a.coordinates.valid_nor, f.valid_nor);
  EXPECT_EQ(a.coordinates.camera, f.camera);
  EXPECT_EQ(a.coordinates.cameraIndex, f.cameraIndex);
  EXPECT_EQ(a.coordinates.warp_c, f.warp_c);
  EXPECT_EQ(a.coordinates.valid_warp_c, f.valid_warp_c);
  EXPECT_EQ(a.coordinates.valid_warp_nor, f.valid_warp_nor);
  EXPECT_EQ(a.coordinates.warpIsIdentity, f.warpIsIdentity);
  EXPECT_EQ(a.coordinates.pixelCovariance, f.pixelCovariance);
  EXPECT_EQ(a.coordinates.sigma1, f.sigma1);
  EXPECT_EQ(a.distance.type, source.distance.type);
  EXPECT_EQ(a.distance.p, source.distance.p);
  EXPECT_EQ(out.get<0>().name, "fea");
}

TEST_F(FeatureOutputTransforms, ExtrinsicsFollowTheCalibrationFlag) {
  // The state and aux get clearly different extrinsics, so the result shows which of the two was
  // used.
  state->vep(0) = Eigen::Vector3d(0.05, 0.02, 0.01);
  state->aux().MrMC[0] = Eigen::Vector3d(-1, -2, -3);
  state->aux().qCM[0] = kf::Quaternion(0.0, 1.0, 0.0, 0.0);
  transform.featureIndex = 0;
  FeatureOutput out;
  state->aux().doVECalibration = true;
  transform.evalTransform(out, *state);
  EXPECT_EQ(cameras.MrMC[0], state->vep(0));
  EXPECT_EQ(cameras.qCM[0].coeffs(), state->vea(0).coeffs());
  // The same transform and cameras are used again, so the second evaluation must overwrite what
  // the first one wrote.
  state->aux().doVECalibration = false;
  transform.evalTransform(out, *state);
  EXPECT_EQ(cameras.MrMC[0], Eigen::Vector3d(-1, -2, -3));
  EXPECT_EQ(cameras.qCM[0].coeffs(), kf::Quaternion(0.0, 1.0, 0.0, 0.0).coeffs());
}

TEST_F(FeatureOutputTransforms, JacobianTouchesOnlyTheFeatureColumns) {
  // The first and last slots, which catch an offset error at either end of the feature block.
  for (const int i : {0, 39}) {
    transform.featureIndex = i;
    Eigen::MatrixXd J;
    transform.jacobianTransform(J, *state);
    ASSERT_EQ(J.rows(), 3);
    ASSERT_EQ(J.cols(), D);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(3, D);
    // Feature i owns three columns starting at 21 + 3 * i: columns 21 to 23 for slot 0, 138 to 140
    // for slot 39. The block is the identity because the feature passes through unchanged.
    expected.block<3, 3>(0, 21 + 3 * i).setIdentity();
    EXPECT_EQ(J, expected) << i;
  }
  // An index that names no slot reads nothing and changes nothing.
  for (const int i : {-1, 40}) {
    transform.featureIndex = i;
    FeatureOutput out;
    kf::NormalVectorElement n;
    n.setDirection(Eigen::Vector3d(0.3, 0.2, 1.0));
    // The output is filled with recognisable values first, so that leaving it untouched can be
    // told from writing defaults.
    out.get<0>().coordinates.setBearing(n, false);
    out.get<0>().distance.p = 42.0;
    transform.evalTransform(out, *state);
    EXPECT_EQ(out.get<0>().coordinates.nor.q.coeffs(), n.q.coeffs()) << i;
    EXPECT_EQ(out.get<0>().distance.p, 42.0);
    // Starts at ones, so the zeros expected below show that the Jacobian is cleared and not merely
    // left alone.
    Eigen::MatrixXd J = Eigen::MatrixXd::Constant(3, D, 1.0);
    transform.jacobianTransform(J, *state);
    EXPECT_EQ(J, Eigen::MatrixXd::Zero(3, D)) << i;
    Eigen::MatrixXd covariance;
    transform.transformCovariance(*state, Eigen::MatrixXd::Identity(D, D), covariance);
    EXPECT_EQ(covariance, Eigen::MatrixXd::Zero(3, 3));
  }
}

// The pixel of feature i of a state, through both transforms.
Eigen::Vector2d pixelOf(ruzer::TransformFeatureOutputCT& transform, ruzer::PixelOutputCT& pixel,
                        const EstimatorState& state) {
  // The slot comes from transform.featureIndex, so the caller must set it before calling.
  FeatureOutput feature;
  transform.evalTransform(feature, state);
  PixelOutput out;
  pixel.evalTransform(out, feature);
  return out.get<0>().value;
}

TEST_F(FeatureOutputTransforms, PixelCovarianceMatchesNumericJacobian) {
  std::mt19937 generator(9);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd A(D, D);
  for (int r = 0; r < D; ++r)
    for (int c = 0; c < D; ++c) A(r, c) = normal(generator);
  // A * A.transpose() is symmetric and positive semidefinite; the small diagonal term makes P
  // positive definite. P is dense, so picking the wrong block or dropping cross terms changes the
  // result.
  const Eigen::MatrixXd P = A * A.transpose() / D + 1e-3 * Eigen::MatrixXd::Identity(D, D);

  for (const int i : {5, 39}) {
    transform.featureIndex = i;
    FeatureOutput feature;
    transform.evalTransform(feature, *state);
    Eigen::MatrixXd featureCovariance, pixelCovariance;
    // The covariance goes through in two steps, D x D to 3 x 3 for the feature and then to 2 x 2
    // for the pixel, while the numeric check below differentiates the whole chain at once.
    transform.transformCovariance(*state, P, featureCovariance);
    pixel.transformCovariance(feature, featureCovariance, pixelCovariance);
    // The feature block of P, exactly.
    EXPECT_EQ(featureCovariance, Eigen::MatrixXd(P.block(21 + 3 * i, 21 + 3 * i, 3, 3)));

    Eigen::MatrixXd numeric = Eigen::MatrixXd::Zero(2, D);
    // Floats between 256 and 512 are about 3e-5 apart; divided by 2 * h that is an error of some
    // 0.015 in a derivative, small beside a focal length of 458. A much smaller step would let the
    // rounding dominate.
    const double h = 1e-3;  // the pixel is a float
    EstimatorState perturbed = *state;
    for (int k = 0; k < D; ++k) {
      Eigen::VectorXd increment = Eigen::VectorXd::Zero(D);
      increment(k) = h;
      // Both steps start from the unperturbed state, so increments never accumulate from one
      // column to the next.
      state->applyIncrement(increment, perturbed);
      const Eigen::Vector2d plus = pixelOf(transform, pixel, perturbed);
      increment(k) = -h;
      state->applyIncrement(increment, perturbed);
      const Eigen::Vector2d minus = pixelOf(transform, pixel, perturbed);
      numeric.col(k) = (plus - minus) / (2 * h);
    }
    const Eigen::MatrixXd expected = numeric * P * numeric.transpose();
    EXPECT_LT((pixelCovariance - expected).norm(), 1e-3 * expected.norm()) << i << "\n"
                                                                           << pixelCovariance << "\n"
                                                                           << expected;
  }
}

TEST_F(FeatureOutputTransforms, TrackedWarpIsCarriedIntoTheOutputsBearingBasis) {
  const Eigen::Matrix2d W = (Eigen::Matrix2d() << 1.2, -0.3, 0.4, 0.7).finished();
  // The sign of the distance decides the sign of the carried warp: 2.0 must give W, -2.0 must give
  // -W.
  for (const double d : {2.0, -2.0}) {
    auto& source = state->fea(3);
    source.coordinates.trackWarp = true;
    source.distance.type = ruzer::FeatureDistance::Depth;
    source.distance.p = d;
    source.coordinates.set_warp_nor(W);
    transform.featureIndex = 3;
    FeatureOutput out;
    transform.evalTransform(out, *state);
    const auto& c = out.get<0>().coordinates;
    EXPECT_TRUE(c.valid_warp_nor);
    EXPECT_FALSE(c.valid_warp_c);
    EXPECT_FALSE(c.warpIsIdentity);
    EXPECT_LT((c.warp_nor - (d > 0 ? W : Eigen::Matrix2d(-W))).norm(), 1e-14) << d;
  }
  // A warp that cannot be formed is copied as it is.
  auto& source = state->fea(4);
  source.coordinates.trackWarp = true;
  source.coordinates.valid_warp_c = false;
  source.coordinates.valid_warp_nor = false;
  // Written to the member directly, so the flags cleared above stay false while the matrix still
  // holds a value to compare.
  source.coordinates.warp_nor = W;
  transform.featureIndex = 4;
  FeatureOutput out;
  transform.evalTransform(out, *state);
  EXPECT_FALSE(out.get<0>().coordinates.valid_warp_nor);
  EXPECT_EQ(out.get<0>().coordinates.warp_nor, W);
}

TEST_F(FeatureOutputTransforms, PixelOfABearingLookingAwayIsStaleWithZeroJacobian) {
  FeatureOutput feature;
  auto& c = feature.get<0>().coordinates;
  c.camera = &cameras.cameras[0];
  // A marker pixel that the bearing set below does not project to. Both numbers are exact in a
  // float, so the stale value can be compared without tolerance.
  c.c = Eigen::Vector2f(12.0f, 34.0f);
  kf::NormalVectorElement away;
  away.setDirection(Eigen::Vector3d(0.1, 0.2, -1.0));
  c.setBearing(away, false);
  PixelOutput out;
  Eigen::MatrixXd J;
  // Capture has to start before both calls, since each prints its own error line, and the expected
  // text fixes their order.
  testing::internal::CaptureStdout();
  pixel.evalTransform(out, feature);
  pixel.jacobianTransform(J, feature);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "    \033[31mERROR: No valid coordinate data! c\033[0m\n"
            "    \033[31mERROR: No valid coordinate data! J\033[0m\n");
  EXPECT_EQ(out.get<0>().value, Eigen::Vector2d(12.0, 34.0));
  EXPECT_EQ(J, Eigen::MatrixXd::Zero(2, 3));
}

}  // namespace
