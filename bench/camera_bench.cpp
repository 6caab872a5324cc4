// Per-feature camera work of the estimator: 20 features at 20-30 images per
// second, several calls each, must stay well under 1 ms per image.
// Projection with Jacobian, undistortion (a typical pixel and one that runs
// into the 100-iteration cap), the warp conversion in both directions, and the
// chained state -> feature -> pixel covariance of one feature (with the dense
// 3 x 147 product for comparison).
#include <benchmark/benchmark.h>

#include <memory>

#include "filter/Camera.h"
#include "filter/FeatureCoordinates.h"
#include "vins/FeatureOutputTransforms.h"

namespace {

// Shared intrinsics for the benchmarks. The camera is returned by value, so a caller that stores
// its address must keep its own copy alive for as long as the pointer is used.
ruzer::Camera lens(int type = ruzer::Camera::Radtan) {
  ruzer::Camera camera;
  camera.type = type;
  camera.K << 458.7, 0.0, 321.4, 0.0, 457.3, 243.9, 0.0, 0.0, 1.0;
  camera.k1 = -0.283;
  camera.k2 = 0.074;
  camera.p1 = 1.9e-4;
  camera.p2 = 1.8e-5;
  return camera;
}

void BM_BearingToPixelWithJacobian(benchmark::State& st) {
  const ruzer::Camera camera = lens();
  kf::NormalVectorElement n;
  n.setDirection(Eigen::Vector3d(0.31, -0.22, 1.0));
  Eigen::Vector2f c;
  Eigen::Matrix2d J;
  for (auto _ : st) {
    benchmark::DoNotOptimize(camera.bearingToPixel(n, c, J));
    // The Jacobian is an output argument, so its address is passed as well to keep the compiler
    // from discarding the work behind it.
    benchmark::DoNotOptimize(J.data());
  }
}
BENCHMARK(BM_BearingToPixelWithJacobian);

// Uses the same direction as the benchmark above but as a plain vector, so the Jacobian has three
// columns instead of two and the two timings can be compared.
void BM_BearingVectorToPixelWithJacobian(benchmark::State& st) {
  const ruzer::Camera camera = lens();
  const Eigen::Vector3d v(0.31, -0.22, 1.0);
  Eigen::Vector2f c;
  Eigen::Matrix<double, 2, 3> J;
  for (auto _ : st) {
    benchmark::DoNotOptimize(camera.bearingToPixel(v, c, J));
    benchmark::DoNotOptimize(J.data());
  }
}
BENCHMARK(BM_BearingVectorToPixelWithJacobian);

void BM_PixelToBearing(benchmark::State& st) {
  const ruzer::Camera camera = lens();
  Eigen::Vector3d v;
  const Eigen::Vector2f c(612.0f, 431.0f);  // near a corner: several iterations
  for (auto _ : st) {
    benchmark::DoNotOptimize(camera.pixelToBearing(c, v));
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_PixelToBearing);

void BM_PixelToBearingIterationCap(benchmark::State& st) {
  ruzer::Camera camera = lens(ruzer::Camera::Equidist);
  // With k1 alone the distorted radius is theta - 0.5 theta^3, which peaks near 0.54 at theta =
  // 0.82. The pixel below sits at radius 0.7, so no angle maps to it and the iteration cannot
  // converge.
  camera.k1 = -0.5;
  camera.k2 = 0.0;
  Eigen::Vector3d v;
  // Past the fold of the strong fisheye: all 100 iterations run.
  const Eigen::Vector2f c(static_cast<float>(camera.cx() + 0.7 * camera.fx()), static_cast<float>(camera.cy()));
  for (auto _ : st) {
    benchmark::DoNotOptimize(camera.pixelToBearing(c, v));
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_PixelToBearingIterationCap);

void BM_WarpBothWays(benchmark::State& st) {
  const ruzer::Camera camera = lens();
  ruzer::FeatureCoordinates f(Eigen::Vector2f(402.0f, 181.0f));
  f.camera = &camera;
  f.get_nor();
  Eigen::Matrix2f W;
  W << 1.1f, 0.2f, -0.1f, 0.9f;
  for (auto _ : st) {
    f.set_warp_c(W);
    benchmark::DoNotOptimize(f.prepareWarpNor());
    // Clearing the flag makes get_warp_c derive the pixel warp again from the bearing warp.
    // Otherwise the matrix just set would still count as valid and only one direction would be
    // timed.
    f.valid_warp_c = false;
    benchmark::DoNotOptimize(f.get_warp_c().data());
  }
}
BENCHMARK(BM_WarpBothWays);

// The features and the transform hold pointers into the cameras member, so a copied or moved
// fixture would still point at the old object. Build it in place.
struct CovarianceFixture {
  CovarianceFixture() : state(std::make_unique<ruzer::EstimatorState>()) {
    ruzer::Camera& camera = cameras.cameras[0];
    camera = lens();
    state->setIdentity();
    for (int i = 0; i < 40; ++i) {
      kf::NormalVectorElement n;
      n.setDirection(Eigen::Vector3d(0.01 * i, -0.2, 1.0));
      state->fea(i).coordinates.setBearing(n, false);
      state->fea(i).coordinates.camera = &camera;
      state->fea(i).coordinates.cameraIndex = 0;
    }
    const int D = ruzer::EstimatorState::D;
    const Eigen::MatrixXd A = Eigen::MatrixXd::Random(D, D);
    // A times its transpose is symmetric and positive semidefinite, as a covariance must be.
    // Entries of A are uniform in -1 to 1 with variance 1/3, so dividing by D leaves the diagonal
    // near 1/3.
    P = A * A.transpose() / D;
    transform.multiCamera = &cameras;
    transform.featureIndex = 12;
    // Needs the camera and feature index set above. It fills the feature at which the pixel step
    // is later linearised.
    transform.evalTransform(feature, *state);
  }
  ruzer::EstimatorMultiCamera cameras;
  std::unique_ptr<ruzer::EstimatorState> state;
  ruzer::TransformFeatureOutputCT transform;
  ruzer::PixelOutputCT pixel;
  ruzer::FeatureOutput feature;
  Eigen::MatrixXd P;
};

void BM_StateToPixelCovariance(benchmark::State& st) {
  CovarianceFixture fx;
  Eigen::MatrixXd featureCovariance, pixelCovariance;
  for (auto _ : st) {
    fx.transform.transformCovariance(*fx.state, fx.P, featureCovariance);
    fx.pixel.transformCovariance(fx.feature, featureCovariance, pixelCovariance);
    benchmark::DoNotOptimize(pixelCovariance.data());
  }
}
BENCHMARK(BM_StateToPixelCovariance);

void BM_DenseFeatureCovarianceProduct(benchmark::State& st) {
  CovarianceFixture fx;
  Eigen::MatrixXd J;
  // Computed once outside the loop, so only the matrix product is timed, without the Jacobian or
  // the pixel step.
  fx.transform.jacobianTransform(J, *fx.state);
  Eigen::MatrixXd out;
  for (auto _ : st) {
    out = J * fx.P * J.transpose();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DenseFeatureCovarianceProduct);

}  // namespace

BENCHMARK_MAIN();
