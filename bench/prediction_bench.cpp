// The estimator's IMU prediction with 20 active features: the estimate-only
// step of the front state per IMU sample (2 % of a 1 kHz period is 20 µs),
// the safe state's merged prediction with covariance over the samples of one
// image (20 fps at 200 Hz and at 1 kHz: 10 and 50 samples), forming F and G,
// the covariance step block-sparse and dense, and the image pyramid of a
// 640 x 480 image on one thread.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include <opencv2/core.hpp>

#include "filter/ImagePyramid.h"
#include "vins/ImuPrediction.h"

namespace {

using ruzer::EstimatorFilterState;
using ruzer::PredictionMeas;

// Builds a filter state with nonzero velocity, a tilted attitude and 20 features, so that the
// predictions do not run on trivial zeros. The caller owns the heap object. The covariance comes
// from Eigen's Random, so two calls in one process give different matrices.
std::unique_ptr<EstimatorFilterState> movingFilterState() {
  auto fs = std::make_unique<EstimatorFilterState>();
  auto& x = fs->state;
  x.vel() = Eigen::Vector3d(0.3, -0.2, 0.1);
  x.att() = kf::Quaternion(0.1, 0.2, 0.3, 0.9).normalized();
  // The bearings fan out around the z axis: x runs from -0.2 to 0.18 and y from 0.1 to -0.09,
  // while the distances run from 1.0 to 2.9.
  for (int i = 0; i < 20; ++i) {
    kf::NormalVectorElement n;
    n.setDirection(Eigen::Vector3d(0.02 * i - 0.2, 0.1 - 0.01 * i, 1.0));
    x.fea(i).coordinates.setBearing(n, false);
    x.fea(i).coordinates.cameraIndex = 0;
    x.fea(i).distance.type = ruzer::FeatureDistance::InverseDepth;
    x.fea(i).distance.setDistance(1.0 + 0.1 * i);
  }
  const Eigen::MatrixXd A = Eigen::MatrixXd::Random(147, 147) * 0.05;
  // A times its transpose is symmetric with no negative eigenvalue, and the added diagonal lifts
  // each eigenvalue to at least about 0.01, which makes this a valid covariance.
  fs->covariance = A * A.transpose() + Eigen::MatrixXd::Identity(147, 147) * 0.01;
  return fs;
}

// Measurements vary slightly with i, so consecutive samples differ yet repeat exactly between
// runs: i = 49 gives 0.149 as the first x value and -0.002 as the second y value.
PredictionMeas sample(int i) {
  PredictionMeas m;
  m.get<0>().value = Eigen::Vector3d(0.1 + 0.001 * i, -0.2, 9.7);
  m.get<1>().value = Eigen::Vector3d(0.05, -0.1 + 0.002 * i, 0.3);
  return m;
}

// The state is not reset between iterations: each one carries it 1 ms further, as a running filter
// would. The last argument, true, selects the step without covariance.
void BM_FrontPredictionPerSample(benchmark::State& st) {
  ruzer::ImuPrediction prediction;
  auto fs = movingFilterState();
  std::map<double, PredictionMeas> timeline;
  double t = 0.0;
  for (auto _ : st) {
    t += 0.001;
    timeline[t] = sample(static_cast<int>(t * 1000) % 50);
    prediction.predictMerged(*fs, t, timeline, true);
    // Removes the one sample just used, so the map does not grow with the iteration count. This
    // relies on predictMerged leaving the entry in place, since erasing from an empty map is
    // undefined.
    timeline.erase(timeline.begin());
    benchmark::DoNotOptimize(fs->state.pos().data());
  }
}
BENCHMARK(BM_FrontPredictionPerSample)->Unit(benchmark::kMicrosecond);

void BM_MergedPredictionWithCovariance(benchmark::State& st) {
  ruzer::ImuPrediction prediction;
  const auto start = movingFilterState();
  auto fs = movingFilterState();
  const int samples = static_cast<int>(st.range(0));
  // 10 samples give a period of 5 ms and 50 samples give 1 ms; both fill the same 0.05 s, so the
  // two runs differ in sample count, not in time covered.
  const double period = 0.05 / samples;  // one image interval at 20 fps
  std::map<double, PredictionMeas> timeline;
  for (int i = 1; i <= samples; ++i) timeline[i * period] = sample(i);
  for (auto _ : st) {
    // The prediction changes state and covariance, so each iteration starts again from the same
    // copy; the timer is paused because copying the 147 x 147 covariance is not part of the
    // prediction.
    st.PauseTiming();
    fs->assign(*start);
    st.ResumeTiming();
    prediction.predictMerged(*fs, 0.05, timeline, false);
    benchmark::DoNotOptimize(fs->covariance.data());
  }
}
BENCHMARK(BM_MergedPredictionWithCovariance)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_FormJacobians(benchmark::State& st) {
  ruzer::ImuPrediction prediction;
  auto fs = movingFilterState();
  // The Jacobian methods are called directly here, without predictMerged, so the measurement they
  // work with is set by hand first.
  prediction.meas = sample(3);
  for (auto _ : st) {
    prediction.jacobianPreviousState(fs->predictionJacobian, fs->state, 0.05, false);
    prediction.jacobianNoise(fs->noiseJacobian, fs->state, 0.05, false);
    benchmark::DoNotOptimize(fs->noiseJacobian.data());
  }
}
BENCHMARK(BM_FormJacobians)->Unit(benchmark::kMicrosecond);

// The covariance step alone: the block-sparse product, and the dense one.
class ExposedPrediction : public ruzer::ImuPrediction {
 public:
  using ruzer::ImuPrediction::propagateCovarianceProduct;
};

// F and G are formed once before the loop, so only the propagation is compared. Argument 1 selects
// the dense product, 0 the block-sparse one.
void BM_CovarianceStep(benchmark::State& st) {
  ExposedPrediction prediction;
  auto fs = movingFilterState();
  prediction.meas = sample(3);
  prediction.jacobianPreviousState(fs->predictionJacobian, fs->state, 0.05, false);
  prediction.jacobianNoise(fs->noiseJacobian, fs->state, 0.05, false);
  const Eigen::MatrixXd P = fs->covariance;
  const bool dense = st.range(0) == 1;
  Eigen::MatrixXd out = P;
  for (auto _ : st) {
    // Restarting from P keeps the values from drifting over many iterations. The copy is timed,
    // but equally in both variants.
    out = P;
    if (dense) {
      const Eigen::MatrixXd& F = fs->predictionJacobian;
      const Eigen::MatrixXd& G = fs->noiseJacobian;
      // out may stand on both sides because Eigen evaluates matrix products into temporaries by
      // default; adding noalias() here would break that.
      out = F * out * F.transpose() + G * prediction.prenoiP * G.transpose();
    } else {
      prediction.propagateCovarianceProduct(out, fs->predictionJacobian, fs->noiseJacobian);
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetLabel(dense ? "dense" : "block-sparse");
}
BENCHMARK(BM_CovarianceStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Pyramid640x480(benchmark::State& st) {
  // This OpenCV setting holds for the whole process, so it also applies to whatever runs after
  // this benchmark.
  cv::setNumThreads(1);
  cv::Mat image(480, 640, CV_8UC1);
  // The upper bound is exclusive, so pixels range from 0 to 254. The image is filled once and
  // reused for each pyramid.
  cv::randu(image, 0, 255);
  ruzer::ImagePyramid<4> pyramid;
  for (auto _ : st) {
    pyramid.computeFromImage(image);
    benchmark::DoNotOptimize(pyramid.levelImages[3].data);
  }
}
BENCHMARK(BM_Pyramid640x480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
