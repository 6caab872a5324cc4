// The image update's state Jacobian against central differences over the
// whole state: the bearing innovation directly, the direct mode's −A·J_pix·J2
// against differences of the predicted pixel.
#include <gtest/gtest.h>

#include <memory>

#include "vins/ImgUpdate.h"

namespace {

using ruzer::EstimatorState;
constexpr int D = EstimatorState::D;
constexpr int slot = 5;

class ImgUpdateJacobian : public testing::Test {
 protected:
  void SetUp() override {
    ruzer::Camera& camera = cameras.cameras[0];
    camera.K << 458.7, 0.0, 321.4, 0.0, 457.3, 243.9, 0.0, 0.0, 1.0;
    camera.k1 = -0.283;
    camera.k2 = 0.074;
    state = std::make_unique<EstimatorState>();
    state->setIdentity();
    int seed = 11;
    state->randomize(seed);
    // The slot is filled in after randomize, which would otherwise replace the chosen bearing and
    // distance. The bearing has to project to a valid pixel for the direct mode test.
    auto& feature = state->fea(slot);
    kf::NormalVectorElement n;
    n.setDirection(Eigen::Vector3d(0.2, -0.15, 1.0));
    feature.coordinates.setBearing(n, false);
    feature.coordinates.camera = &camera;
    feature.coordinates.cameraIndex = 0;
    feature.distance.setDistance(2.5);
    state->aux().activeFeature = slot;
    // Slightly off the feature's own bearing, so the innovation is differentiated away from zero.
    state->aux().bearingMeasurement[slot].setDirection(Eigen::Vector3d(0.21, -0.16, 1.0));
    // Not symmetric, so using the transpose by mistake would change the expected Jacobian.
    state->aux().directMatrix[slot] << 3.0, -1.0, 0.5, 2.0;
    img.multiCamera = &cameras;
  }

  // Central differences of f(state ⊞ ε·e_k) for every column k.
  template <typename F>
  Eigen::MatrixXd differences(F f, double eps) {
    Eigen::MatrixXd J(2, D);
    EstimatorState moved;
    Eigen::VectorXd increment = Eigen::VectorXd::Zero(D);
    for (int k = 0; k < D; ++k) {
      increment(k) = eps;
      state->applyIncrement(increment, moved);
      const Eigen::Vector2d plus = f(moved);
      increment(k) = -eps;
      state->applyIncrement(increment, moved);
      J.col(k) = (plus - f(moved)) / (2.0 * eps);
      // Cleared so that the next column moves its own coordinate alone.
      increment(k) = 0.0;
    }
    return J;
  }

  // Declared before state and img, which keep pointers into it, and therefore destroyed after
  // them.
  ruzer::EstimatorMultiCamera cameras;
  std::unique_ptr<EstimatorState> state;
  ruzer::ImgUpdate img;
};

TEST_F(ImgUpdateJacobian, BearingModeMatchesDifferencesOfTheInnovation) {
  img.useDirectMethod = false;
  Eigen::MatrixXd H;
  img.jacobianState(H, *state);
  const ruzer::ImgUpdateNoise noNoise;
  const Eigen::MatrixXd numeric = differences(
      [&](const EstimatorState& s) {
        ruzer::ImgInnovation y;
        img.evalInnovation(y, s, noNoise);
        return Eigen::Vector2d(y.get<0>().value);
      },
      1e-6);
  // Guards the comparison below, which two all-zero matrices would also pass.
  ASSERT_GT(H.cwiseAbs().maxCoeff(), 0.5);
  EXPECT_LT((H - numeric).cwiseAbs().maxCoeff(), 1e-6);
  // Only the feature's own bearing rows matter with one camera.
  EXPECT_EQ(H.leftCols(ruzer::featureRow(slot)).cwiseAbs().maxCoeff(), 0.0);
}

TEST_F(ImgUpdateJacobian, DirectModeIsMinusAPixelJacobianTimesTheBearingRows) {
  Eigen::MatrixXd H;
  img.jacobianState(H, *state);
  // The step is larger than in bearing mode because the pixel is a float. Near 400 px floats are
  // about 3e-5 apart, which adds up to 0.15 to a derivative at a step of 1e-4 but about 15 at
  // 1e-6.
  const Eigen::MatrixXd numeric = differences(
      [&](const EstimatorState& s) {
        ruzer::TransformFeatureOutputCT transform;
        transform.multiCamera = &cameras;
        transform.featureIndex = slot;
        ruzer::FeatureOutput out;
        transform.evalTransform(out, s);
        Eigen::Vector2f pixel;
        Eigen::Matrix2d unused;
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
        // used in a lambda that returns one.
        EXPECT_TRUE(cameras.cameras[0].bearingToPixel(out.get<0>().coordinates.get_nor(), pixel, unused));
        return Eigen::Vector2d(pixel.cast<double>());
      },
      1e-4);
  // The differences give the derivative of the pixel itself; the innovation falls by A times the
  // pixel's movement, hence the minus sign.
  const Eigen::MatrixXd expected = -state->aux().directMatrix[slot] * numeric;
  ASSERT_GT(expected.cwiseAbs().maxCoeff(), 100.0);
  EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-3 * expected.cwiseAbs().maxCoeff());
  // At the pixel the system was built at the innovation is the stored
  // reduced residual plus the noise; elsewhere it moves with −A·Δpixel.
  state->aux().directInnovation[slot] << 1.5, -2.0;
  Eigen::Vector2f pixel;
  Eigen::Matrix2d unused;
  ASSERT_TRUE(cameras.cameras[0].bearingToPixel(state->fea(slot).coordinates.get_nor(), pixel, unused));
  // Linearising at the predicted pixel makes the pixel difference zero, leaving 1.5 + 0.25 = 1.75
  // and -2 + 0.5 = -1.5. These values are exact in binary, so the check can ask for equality.
  img.directLinearizationPixel = pixel.cast<double>();
  ruzer::ImgUpdateNoise noise;
  noise.get<0>().value << 0.25, 0.5;
  ruzer::ImgInnovation y;
  img.evalInnovation(y, *state, noise);
  EXPECT_EQ(y.get<0>().value, Eigen::Vector2d(1.75, -1.5));
  // Moving the linearisation pixel by (0.5, -0.25) makes the prediction's offset from it the
  // negative of that, so the two minus signs cancel. A times the shift is (1.75, -0.25), and the
  // innovation becomes (3.5, -1.75).
  img.directLinearizationPixel += Eigen::Vector2d(0.5, -0.25);
  img.evalInnovation(y, *state, noise);
  const Eigen::Vector2d moved = Eigen::Vector2d(1.75, -1.5) + state->aux().directMatrix[slot] * Eigen::Vector2d(0.5, -0.25);
  EXPECT_LT((y.get<0>().value - moved).norm(), 1e-12);
}

}  // namespace
