// The generator's scenarios against the estimator's own conventions: marks
// projected with the set-up's extrinsics and camera land on their rendered
// blobs, gravity at rest, corners on the pyramid levels, repeatable
// recordings, dead reckoning through the filter on the room trajectory, and
// the inertial motion detectors on its standstill and its motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>

#include "filter/Rotation.h"
#include "support/QuietEstimator.h"
#include "support/TempWorkDir.h"
#include "tools/Marks.h"
#include "tools/RecordingGenerator.h"
#include "tools/Simulation.h"
#include "filter/ImagePyramid.h"
#include "vins/RuzerCore.h"

namespace {

const std::string kReferenceFile = std::string(KX_SOURCE_DIR) + "/examples/demo/filter.info";

// The estimator's attitude for a body-to-world rotation: C(att) turns IMU
// coordinates into world coordinates.
kf::Quaternion estimatorAttitude(const Eigen::Quaterniond& bodyToWorld) { return bodyToWorld.conjugate(); }

TEST(ScenarioEstimator, MarksProjectedWithTheSetUpLandOnTheirBlobs) {
  for (const int lens : {1, 2}) {
    for (const double shift : {0.0, 0.003}) {
      SCOPED_TRACE("lens " + std::to_string(lens) + " shift " + std::to_string(shift));
      kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::marks, 5);
      settings.durationS = 4.0;
      settings.lensModel = lens;
      settings.timeShiftS = shift;
      const kxtools::Simulation run(settings);
      kxtest::QuietEstimator estimator;
      estimator.setup(kReferenceFile, run.calibration());
      const auto& init = estimator.filter->init_.state;
      const ruzer::Camera& camera = estimator.filter->camera.cameras[0];

      // A frame in the motion, where a wrong time shift moves the marks.
      std::uint64_t k = static_cast<std::uint64_t>(3.2 / run.periodS());
      while (!run.isFrame(k)) ++k;
      const kxtools::FrameInfo frame = run.frame(k);
      std::vector<std::uint8_t> pixels;
      run.render(frame, pixels);
      const std::vector<Eigen::Vector2d> blobs = kxtools::blobCentroids(pixels, 640, 480);

      // The IMU pose at the image's time as the estimator stamps it.
      const kxtools::TrajectorySample imu =
          run.trajectory().at(frame.callerTimeS - estimator.filter->timeshiftCamToImu);
      const Eigen::Matrix3d worldToImu = kf::rotationMatrix(estimatorAttitude(imu.attitude)).transpose();
      const Eigen::Matrix3d imuToCamera = kf::rotationMatrix(init.cameraRotation(0));
      std::vector<Eigen::Vector2d> projected;
      for (const Eigen::Vector3d& mark : run.marks()) {
        const Eigen::Vector3d inCamera = imuToCamera * (worldToImu * (mark - imu.position) - init.cameraPosition(0));
        Eigen::Vector2f pixel;
        Eigen::Matrix<double, 2, 3> J;
        if (camera.bearingToPixel(inCamera, pixel, J)) projected.emplace_back(pixel.cast<double>());
      }
      std::vector<double> distances;
      for (const auto& b : blobs) {
        double best = 1e9;
        for (const auto& p : projected) best = std::min(best, (p - b).norm());
        distances.push_back(best);
      }
      ASSERT_GT(distances.size(), 30u);
      std::sort(distances.begin(), distances.end());
      // Blob centroids move by a fraction of a pixel through sampling and
      // filtering; a convention error moves every mark by pixels.
      EXPECT_LT(distances.back(), 0.35);
      EXPECT_LT(distances[distances.size() / 2], 0.05);
    }
  }
}

TEST(ScenarioEstimator, AtRestTheSpecificForceBalancesTheEstimatorsGravity) {
  kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 8);
  settings.durationS = 2.0;
  settings.frameRateHz = 0.0;
  settings.imuErrors = {};
  kxtools::Simulation run(settings);
  ruzer::ImuPrediction prediction;
  ruzer::EstimatorState x;
  x.setIdentity();
  for (std::uint64_t k = 0; k < 400; k += 37) {
    const kxtools::TruthSample truth = run.truth(k);
    x.att() = estimatorAttitude(truth.state.attitude);
    const kxtools::ImuSample sample = run.imuSample(k);
    // C(att)ᵀ·(0, 0, 9.81): the reaction to the estimator's gravity g = (0, 0, -9.81).
    const Eigen::Vector3d expected = kf::rotationMatrix(x.att()).transpose() * Eigen::Vector3d(0, 0, 9.81);
    EXPECT_LT((sample.accelerationMps2 - expected).norm(), 1e-9) << k;
    EXPECT_LT((expected + kf::rotationMatrix(x.att()).transpose() * prediction.g).norm(), 1e-15);
    ruzer::PredictionMeas m;
    m.get<0>().value = sample.accelerationMps2;
    m.get<1>().value = sample.rateRadps;
    EXPECT_FALSE(prediction.detectInertialMotion(x, m, run.periodS())) << k;
  }
}

TEST(ScenarioEstimator, FastFindsCornersOnTheCoarseLevelsAcrossTheImage) {
  const kxtools::Simulation run(kxtools::scenarioRecording(kxtools::RecordingScenario::room, 3));
  std::uint64_t k = static_cast<std::uint64_t>(8.0 / run.periodS());
  while (!run.isFrame(k)) ++k;
  std::vector<std::uint8_t> pixels;
  run.render(run.frame(k), pixels);
  ruzer::ImagePyramid<4> pyramid;
  pyramid.computeFromImage(cv::Mat(480, 640, CV_8UC1, pixels.data()));
  const cv::Ptr<cv::FastFeatureDetector> detector = cv::FastFeatureDetector::create(10);
  for (int level = 1; level <= 3; ++level) {
    std::vector<cv::KeyPoint> corners;
    detector->detect(pyramid.levelImages[level], corners);
    // Corners in every cell of a 3 x 3 grid over the level.
    const cv::Size size = pyramid.levelImages[level].size();
    int cells[3][3] = {};
    for (const cv::KeyPoint& corner : corners)
      ++cells[std::min(2, static_cast<int>(3 * corner.pt.y / size.height))]
             [std::min(2, static_cast<int>(3 * corner.pt.x / size.width))];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_GT(cells[r][c], 0) << "level " << level << " cell " << r << "," << c;
    EXPECT_GT(corners.size(), 20u) << "level " << level;
  }
}

std::vector<std::pair<std::string, std::string>> folderContents(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(std::filesystem::relative(entry.path(), folder).string(),
                       std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ScenarioEstimator, TheSameSeedGivesAnIdenticalFolder) {
  kxtest::TempWorkDir dir("kx-scenario-seed");
  kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 12);
  settings.durationS = 3.0;
  settings.frameRateHz = 4.0;
  kxtools::generateRecording((dir.path() / "a").string(), settings);
  kxtools::generateRecording((dir.path() / "b").string(), settings);
  settings.seed = 13;
  kxtools::generateRecording((dir.path() / "c").string(), settings);
  const auto a = folderContents(dir.path() / "a");
  ASSERT_GT(a.size(), 4u);
  EXPECT_TRUE(a == folderContents(dir.path() / "b"));
  EXPECT_FALSE(a == folderContents(dir.path() / "c"));
}

// A filter whose initial state is the run's true pose and velocity at its
// first sample, biases zero, as after an alignment at rest.
std::unique_ptr<ruzer::RuzerFilter> filterAtTruth(const kxtools::Simulation& run) {
  std::cout.setstate(std::ios::failbit);
  auto filter = std::make_unique<ruzer::RuzerFilter>();
  const kxtools::TruthSample start = run.truth(0);
  auto& init = filter->init_.state;
  init.att() = estimatorAttitude(start.state.attitude);
  init.pos() = start.state.position;
  // pos moves with -C(att)·vel: vel is the world velocity, negated, in IMU coordinates.
  init.vel() = -kf::rotationMatrix(init.att()).transpose() * start.state.velocity;
  filter->resetFilter(start.timeS);
  std::cout.clear();
  return filter;
}

// Hands sample k to the filter and predicts the front state to it, as the
// IMU thread does in master mode.
kxtools::TruthSample feedSample(kxtools::Simulation& run, ruzer::RuzerFilter& filter, std::uint64_t k) {
  const kxtools::ImuSample sample = run.imuSample(k);
  const kxtools::TruthSample truth = run.truth(k);
  ruzer::PredictionMeas m;
  m.get<0>().value = sample.accelerationMps2;
  m.get<1>().value = sample.rateRadps;
  filter.addPredictionMeasurement(m, truth.timeS);
  filter.predictFrontTo(truth.timeS);
  return truth;
}

// Dead reckoning on the noise-free room trajectory through the filter driver,
// from the true start: the front state predicted at every sample (state
// only), the safe state by merged predictions over 10 samples.
struct DeadReckoning {
  double attitude = 0.0, position = 0.0, velocity = 0.0;  // worst errors: rad, m, m/s
  double frontSafe = 0.0;                                 // worst difference of position and attitude
};

DeadReckoning deadReckon(std::uint32_t rateHz, double seconds) {
  kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 6);
  settings.durationS = seconds;
  settings.imuRateHz = rateHz;
  settings.frameRateHz = 0.0;
  settings.imuErrors = {};
  kxtools::Simulation run(settings);
  const auto filter = filterAtTruth(run);

  DeadReckoning worst;
  Eigen::Vector3d previousPosition = filter->front_.state.pos();
  kf::Quaternion previousAttitude = filter->front_.state.att();
  for (std::uint64_t k = 1; k <= run.lastIndex(); ++k) {
    const kxtools::TruthSample truth = feedSample(run, *filter, k);
    const auto& front = filter->front_.state;
    EXPECT_EQ(filter->front_.time, truth.timeS);
    const Eigen::Matrix3d C = kf::rotationMatrix(front.att());
    const Eigen::Matrix3d error = truth.state.attitude.toRotationMatrix().transpose() * C;
    worst.attitude = std::max(worst.attitude, Eigen::AngleAxisd(error).angle());
    worst.position = std::max(worst.position, (front.pos() - truth.state.position).norm());
    worst.velocity = std::max(worst.velocity, (-C * front.vel() - truth.state.velocity).norm());
    if (k % 10 == 1 && k > 1) {
      // The safe state up to the previous sample, as an image there would take it.
      const double previousTime = run.truth(k - 1).timeS;
      filter->runSafeUpdate(previousTime);
      EXPECT_EQ(filter->safe_.time, previousTime);
      worst.frontSafe = std::max(worst.frontSafe, (filter->safe_.state.pos() - previousPosition).norm());
      worst.frontSafe =
          std::max(worst.frontSafe, (filter->safe_.state.att().coeffs() - previousAttitude.coeffs()).norm());
    }
    previousPosition = front.pos();
    previousAttitude = front.att();
  }
  return worst;
}

TEST(ScenarioEstimator, DeadReckoningOnTheRoomTrajectory) {
  struct Case {
    std::uint32_t rateHz;
    double position, velocity;  // bounds: m, m/s
  };
  for (const Case c : {Case{200, 0.02, 0.005}, Case{1000, 0.004, 0.001}}) {
    const DeadReckoning worst = deadReckon(c.rateHz, 10.0);
    std::cout << c.rateHz << " Hz: attitude " << worst.attitude << " rad, position " << worst.position
              << " m, velocity " << worst.velocity << " m/s, front-safe " << worst.frontSafe << std::endl;
    // The increments are exact, so an interval off by one sample shows here.
    EXPECT_LT(worst.attitude, 1e-9) << c.rateHz;
    EXPECT_LT(worst.position, c.position) << c.rateHz;
    EXPECT_LT(worst.velocity, c.velocity) << c.rateHz;
    EXPECT_LT(worst.frontSafe, 1e-9) << c.rateHz;
  }
}

// Both detectors on the room run with its IMU noise and biases, through the
// front prediction's no-motion clock. The room stands still for 2.5 s; its
// motion then stays below 0.25 rad/s and 0.35 m/s², so the windowed
// detector, whose score starts at four times the thresholds, answers motion
// only when its 10 s window ends.
TEST(ScenarioEstimator, InertialMotionOnTheRoomsStandstillAndMotion) {
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "windowed" : "instantaneous");
    kxtools::RecordingSettings settings = kxtools::scenarioRecording(kxtools::RecordingScenario::room, 6);
    settings.durationS = 20.0;
    settings.frameRateHz = 0.0;
    kxtools::Simulation run(settings);
    const auto filter = filterAtTruth(run);
    ruzer::InertialMotionWindow window;
    filter->prediction().setMotionWindow(&window);
    filter->prediction().applyCustomZUPT = windowed;
    const double rateThreshold = filter->prediction().inertialMotionRorTh;

    const double start = run.truth(0).timeS;
    double firstMotion = -1.0, restEnd = 0.0, stillAtRestEnd = 0.0;
    int turnsMissed = 0, turns = 0;
    for (std::uint64_t k = 1; k <= run.lastIndex(); ++k) {
      const kxtools::TruthSample truth = feedSample(run, *filter, k);
      const double still = filter->front_.state.aux().timeWithoutInertialMotion;
      if (still == 0.0 && firstMotion < 0.0) firstMotion = truth.timeS;
      if (truth.timeS < 2.5) {
        restEnd = truth.timeS - start;
        stillAtRestEnd = still;
      }
      // A turn well above the threshold, where noise cannot hide it.
      if (truth.state.angularRate.norm() > 1.5 * rateThreshold) {
        ++turns;
        if (still != 0.0) ++turnsMissed;
      }
    }
    // The clock ran through the standstill, so a zero-velocity update may use it.
    EXPECT_GT(restEnd, 2.49);
    EXPECT_NEAR(stillAtRestEnd, restEnd, 1e-9);
    ASSERT_GT(turns, 1000);
    if (windowed) {
      // 10 s of window time, summed in steps of 1 ms.
      EXPECT_NEAR(firstMotion, 10.0, 0.0025);
    } else {
      // In the ramp into the motion, and every fast turn seen.
      EXPECT_GT(firstMotion, 2.5);
      EXPECT_LT(firstMotion, 5.5);
      EXPECT_EQ(turnsMissed, 0);
    }
  }
}

}  // namespace
