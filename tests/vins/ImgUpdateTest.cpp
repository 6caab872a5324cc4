// The image update through the framework's update loop on a sinusoid
// texture shifted by a known amount between the stored and the new image:
// feature selection, mode decision, verdicts and the cursor, the end of the
// image with its book-keeping, patch refresh and zero-velocity decision, and
// the image no-motion detector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/SinusoidTexture.h"
#include "vins/ImgUpdate.h"
#include "vins/TrackingImageDrawing.h"

namespace {

using ruzer::EstimatorFilterState;
using ruzer::FeatureStatistics;
using ruzer::ImgUpdate;

constexpr int kCols = 640, kRows = 480;
constexpr double kFocal = 400.0;
const Eigen::Vector2d kShift(0.3, -0.2);  // pixels, from the stored to the new image

// Records what the update loop selects and how each step ended.
class RecordingImgUpdate : public ImgUpdate {
 public:
  struct Selection {
    int feature;
    bool aligned;
    bool special;
    int frameCount;
  };
  void preProcessing(EstimatorFilterState& fs, const ruzer::ImgUpdateMeas& meas, bool& finished) override {
    ++preCalls;
    ImgUpdate::preProcessing(fs, meas, finished);
    if (!finished) {
      const int i = fs.state.aux().activeFeature;
      selections.push_back({i, doAlignment, useSpecialLinearizationPoint, fs.fsm.features[i].statistics->frameCount});
    }
  }
  void postProcessing(EstimatorFilterState& fs, const ruzer::ImgUpdateMeas& meas, ruzer::ImgOutlierDetection& od,
                      bool& finished) override {
    const int i = fs.state.aux().activeFeature;
    const bool feature = !finished;
    ImgUpdate::postProcessing(fs, meas, od, finished);
    if (feature) {
      verdicts.push_back(fs.fsm.features[i].statistics->status);
      statesAfter.push_back(fs.state);
      covariancesAfter.push_back(fs.covariance);
    }
  }
  int preCalls = 0;
  std::vector<Selection> selections;
  std::vector<int> verdicts;
  // State and covariance after each feature's post-processing.
  std::vector<ruzer::EstimatorState> statesAfter;
  std::vector<Eigen::MatrixXd> covariancesAfter;
};

class ImgUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    ruzer::Camera& camera = cameras.cameras[0];
    camera.type = ruzer::Camera::Pinhole;
    camera.K << kFocal, 0.0, 320.0, 0.0, kFocal, 240.0, 0.0, 0.0, 1.0;
    img.multiCamera = &cameras;
    img.outlierDetection.setEnabledAll(true);
    // Nothing but the features' own updates: no new features, no refresh.
    img.featureManagement.startDetectionTh = 0.0;
    img.minTimeBetweenPatchUpdate = 1e9;
    img.doFrameVisualisation = false;
    stored.computeFromImage(texture.shifted(kCols, kRows, Eigen::Vector2d::Zero()));
    meas.pyr[0].computeFromImage(texture.shifted(kCols, kRows, kShift));
    meas.isValidPyr[0] = true;
    fs = freshState();
  }

  std::unique_ptr<EstimatorFilterState> freshState() {
    auto state = std::make_unique<EstimatorFilterState>();
    state->fsm.multiCamera = &cameras;
    state->updateMode = 1;
    state->time = 2.0;
    state->covariance = Eigen::MatrixXd::Identity(ruzer::EstimatorState::D, ruzer::EstimatorState::D) * 1e-8;
    state->pyramid = stored;
    state->imageCount = 5;
    return state;
  }

  // Slot i at a pixel of the stored image with its patch from there, a
  // bearing standard deviation of sigmaPixels, seen in `frames` frames.
  void place(EstimatorFilterState& state, int i, const Eigen::Vector2f& pixel, double sigmaPixels, int frames) {
    auto& f = state.fsm.features[i];
    state.fsm.isValid[i] = true;
    f.idx = 10 + i;
    ruzer::FeatureCoordinates& c = *f.coordinates;
    c.camera = &cameras.cameras[0];
    c.cameraIndex = 0;
    c.set_c(pixel, true);
    c.setWarpIdentity();
    f.distance->setDistance(2.0);
    ASSERT_TRUE(f.multilevelPatch->extract(stored, c, 3, true));
    f.multilevelPatch->computeScore(1, 3);
    f.statistics->reset(0.0);
    f.statistics->frameCount = frames;
    f.statistics->lastPatchUpdateTime = 1.5;
    const int r = ruzer::featureRow(i);
    const double v = std::pow(sigmaPixels / kFocal, 2);
    state.covariance(r, r) = v;
    state.covariance(r + 1, r + 1) = v;
    state.covariance(r + 2, r + 2) = 0.01;
  }

  // σ1 of slot i's prediction as the update computes it.
  double predictedSigma(int i) {
    auto probe = freshState();
    probe->fsm.assign(fs->fsm);
    probe->state = fs->state;
    probe->covariance = fs->covariance;
    RecordingImgUpdate p;
    configureLike(p);
    p.maxFeatUsed = i + 1;
    bool finished = true;
    p.preProcessing(*probe, meas, finished);
    return p.featureOutput.get<0>().coordinates.sigma1;
  }

  void configureLike(ImgUpdate& other) const {
    other.multiCamera = img.multiCamera;
    other.outlierDetection.setEnabledAll(true);
    other.featureManagement.startDetectionTh = 0.0;
    other.minTimeBetweenPatchUpdate = 1e9;
    other.doFrameVisualisation = false;
  }

  Eigen::Vector2d pixelOf(const EstimatorFilterState& state, int i) const {
    return state.state.fea(i).coordinates.get_c().cast<double>();
  }

  kxtest::SinusoidTexture texture{7};
  ruzer::EstimatorMultiCamera cameras;
  ruzer::ImagePyramid<ruzer::kPyramidLevels> stored;
  ruzer::ImgUpdateMeas meas;
  std::unique_ptr<EstimatorFilterState> fs;
  RecordingImgUpdate img;
};

TEST_F(ImgUpdateTest, NoUsedSlotFinishesAtOnceWithoutAStep) {
  img.performUpdate(*fs, meas);
  EXPECT_EQ(img.preCalls, 1);
  EXPECT_TRUE(img.selections.empty());
  EXPECT_EQ(fs->imageCount, 6);
  EXPECT_EQ(fs->imageTime, 2.0);
  EXPECT_EQ(fs->state.aux().activeFeature, img.maxFeatUsed);
  EXPECT_EQ(fs->predictedInFrameCount, 0);
}

// Both modes move the feature onto the shifted texture: its predicted pixel
// ends within 0.1 px of where the texture went.
TEST_F(ImgUpdateTest, BothModesTrackTheShiftedTexture) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "bearing");
    fs = freshState();
    img.useDirectMethod = direct;
    img.applyLoadedParameters();
    const Eigen::Vector2f start(250.0f, 200.0f);
    place(*fs, 3, start, 3.5, 10);  // well above the bearing noise of 1.3 px
    img.selections.clear();
    img.verdicts.clear();
    img.performUpdate(*fs, meas);
    ASSERT_EQ(img.verdicts.size(), 1u);
    EXPECT_EQ(img.verdicts[0], FeatureStatistics::Tracked);
    EXPECT_EQ(img.selections[0].aligned, !direct);
    EXPECT_LT((pixelOf(*fs, 3) - (start.cast<double>() + kShift)).norm(), 0.1);
    EXPECT_EQ(fs->trackedFeatureCount, 1);
    EXPECT_EQ(img.trackedFeatureCount, 1);
    EXPECT_EQ(fs->predictedInFrameCount, 1);
  }
}

// Direct mode aligns when σ1 is strictly above matchingPixelThreshold or
// the frame count (after this image's statistics step) + 1 is below
// minNoAlignment.
TEST_F(ImgUpdateTest, ModeDecisionAtItsThresholds) {
  place(*fs, 0, Eigen::Vector2f(250.0f, 200.0f), 3.0, 10);
  const double sigma = predictedSigma(0);
  ASSERT_NEAR(sigma, 3.0, 0.3);
  struct Case {
    double matchingPixelThreshold;
    int framesBefore;
    bool aligned;
  };
  const Case cases[] = {
      {sigma, 10, false},
      {std::nextafter(sigma, 0.0), 10, true},
      {sigma, 3, false},  // frame count 4 at the decision
      {sigma, 2, true},   // frame count 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.matchingPixelThreshold) + " " + std::to_string(c.framesBefore));
    auto state = freshState();
    place(*state, 0, Eigen::Vector2f(250.0f, 200.0f), 3.0, c.framesBefore);
    RecordingImgUpdate u;
    configureLike(u);
    u.matchingPixelThreshold = c.matchingPixelThreshold;
    u.performUpdate(*state, meas);
    ASSERT_EQ(u.selections.size(), 1u);
    EXPECT_EQ(u.selections[0].aligned, c.aligned);
    EXPECT_EQ(u.selections[0].frameCount, c.framesBefore + 1);
    EXPECT_EQ(u.verdicts[0], FeatureStatistics::Tracked);
  }
}

// A direct step rejected by the filter's outlier test is repeated at once
// with alignment and without a second statistics step; after that second
// attempt the cursor moves on whatever its outcome.
TEST_F(ImgUpdateTest, FailedDirectStepGetsOneAlignedSecondAttempt) {
  place(*fs, 2, Eigen::Vector2f(250.0f, 200.0f), 2.0, 10);
  place(*fs, 6, Eigen::Vector2f(420.0f, 300.0f), 2.0, 10);
  img.outlierDetection.mahalanobisThreshold(0) = 1e-12;
  img.performUpdate(*fs, meas);
  ASSERT_EQ(img.selections.size(), 4u);
  const int expectedFeatures[] = {2, 2, 6, 6};
  const bool expectedAligned[] = {false, true, false, true};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(img.selections[k].feature, expectedFeatures[k]) << k;
    EXPECT_EQ(img.selections[k].aligned, expectedAligned[k]) << k;
    EXPECT_EQ(img.selections[k].frameCount, 11) << k;
    EXPECT_EQ(img.verdicts[k], FeatureStatistics::UpdateFailed) << k;
  }
  EXPECT_EQ(fs->predictedInFrameCount, 4);  // the second attempt predicts again
  EXPECT_EQ(fs->trackedFeatureCount, 0);
}

// A direct step that the image judges failed (here a black frame: the
// residual is the reference patch's own texture, the step passes the filter
// and the patch error after it is far too large) leaves state and
// covariance as they were before it; the aligned second attempt then finds
// nothing and makes no step.
TEST_F(ImgUpdateTest, FailedDirectStepLeavesNoTrace) {
  img.outlierDetection.setEnabledAll(false);
  ruzer::ImgUpdateMeas black;
  black.pyr[0].computeFromImage(cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(0)));
  black.isValidPyr[0] = true;
  place(*fs, 2, Eigen::Vector2f(250.0f, 200.0f), 2.0, 10);
  fs->state.vel() = Eigen::Vector3d(0.1, -0.2, 0.3);
  fs->covariance(ruzer::featureRow(2), 3) = 1e-9;  // the feature correlated with the velocity
  fs->covariance(3, ruzer::featureRow(2)) = 1e-9;
  const ruzer::EstimatorState before = fs->state;
  const Eigen::MatrixXd covarianceBefore = fs->covariance;

  img.performUpdate(*fs, black);
  ASSERT_EQ(img.selections.size(), 1u);  // the aligned attempt fails before a step
  EXPECT_FALSE(img.selections[0].aligned);
  ASSERT_EQ(img.verdicts.size(), 1u);
  EXPECT_EQ(img.verdicts[0], FeatureStatistics::UpdateFailed);
  EXPECT_EQ(fs->fsm.features[2].statistics->status, FeatureStatistics::Failed);
  Eigen::VectorXd moved(ruzer::EstimatorState::D);
  img.statesAfter[0].differenceTo(before, moved);
  EXPECT_EQ(moved.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ((img.covariancesAfter[0] - covarianceBefore).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(img.skippedUpdateCount, 0u);  // a step was made and then undone
}

// The aligned bearing's Mahalanobis distance equal to bearingVectorMahalTh
// rejects; a bearing difference equal to specialLinearizationThreshold does
// not linearise at the aligned bearing.
TEST_F(ImgUpdateTest, AlignmentTestsAtTheirThresholds) {
  img.useDirectMethod = false;
  img.applyLoadedParameters();
  place(*fs, 4, Eigen::Vector2f(300.0f, 260.0f), 2.0, 10);
  auto probe = freshState();
  probe->fsm.assign(fs->fsm);
  probe->state = fs->state;
  probe->covariance = fs->covariance;
  bool finished = true;
  img.preProcessing(*probe, meas, finished);
  ASSERT_FALSE(finished);
  Eigen::Vector2d d;
  img.alignedCoordinates.get_nor().differenceTo(fs->state.fea(4).coordinates.get_nor(), d.data());
  const Eigen::Matrix2d S = img.featureOutputCov.topLeftCorner<2, 2>() + img.bearingNoise * Eigen::Matrix2d::Identity();
  const double mahalanobis = d.dot(S.inverse() * d);
  ASSERT_GT(d.norm(), 5e-4);

  struct Case {
    double mahalanobisTh, specialTh;
    int status;
    bool special;
  };
  const Case cases[] = {
      {mahalanobis, 0.0, FeatureStatistics::Failed, false},
      {std::nextafter(mahalanobis, 1e9), d.norm(), FeatureStatistics::Tracked, false},
      {std::nextafter(mahalanobis, 1e9), std::nextafter(d.norm(), 0.0), FeatureStatistics::Tracked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mahalanobisTh) + " " + std::to_string(c.specialTh));
    auto state = freshState();
    place(*state, 4, Eigen::Vector2f(300.0f, 260.0f), 2.0, 10);
    RecordingImgUpdate u;
    configureLike(u);
    u.useDirectMethod = false;
    u.applyLoadedParameters();
    u.bearingVectorMahalTh = c.mahalanobisTh;
    u.specialLinearizationThreshold = c.specialTh;
    u.performUpdate(*state, meas);
    EXPECT_EQ(state->fsm.features[4].statistics->status, c.status);
    if (c.status == FeatureStatistics::Failed) {
      EXPECT_TRUE(u.selections.empty());  // never updated without an accepted alignment
    } else {
      ASSERT_EQ(u.selections.size(), 1u);
      EXPECT_EQ(u.selections[0].special, c.special);
    }
  }
}

// With patchRejectionTh negative no patch is extracted for the error test
// and an updated feature that stays in the image is tracked; a failed
// reduced system or a feature predicted outside the stored image moves the
// cursor on without a step.
TEST_F(ImgUpdateTest, PatchTestOffAndFeaturesWithoutAStep) {
  img.patchRejectionTh = -1.0;
  place(*fs, 0, Eigen::Vector2f(250.0f, 200.0f), 2.0, 10);
  place(*fs, 1, Eigen::Vector2f(250.0f, 330.0f), 2.0, 10);
  place(*fs, 5, Eigen::Vector2f(420.0f, 300.0f), 2.0, 10);
  fs->fsm.features[1].coordinates->set_c(Eigen::Vector2f(3.0f, 240.0f), true);  // its top-level patch leaves the image
  fs->fsm.features[5].multilevelPatch->levelValid[1] = false;  // no level contributes to its system
  fs->fsm.features[5].multilevelPatch->levelValid[2] = false;
  fs->fsm.features[5].multilevelPatch->levelValid[3] = false;
  for (bool& valid : img.patchScratch.levelValid) valid = false;
  img.performUpdate(*fs, meas);
  ASSERT_EQ(img.selections.size(), 1u);
  EXPECT_EQ(img.selections[0].feature, 0);
  EXPECT_EQ(fs->fsm.features[0].statistics->status, FeatureStatistics::Tracked);
  EXPECT_EQ(fs->fsm.features[1].statistics->status, FeatureStatistics::NotInFrame);
  EXPECT_EQ(fs->fsm.features[5].statistics->status, FeatureStatistics::UpdateFailed);
  for (const bool valid : img.patchScratch.levelValid) EXPECT_FALSE(valid);
  EXPECT_EQ(fs->predictedInFrameCount, 2);
}

// ---- end of the image ------------------------------------------------------------

class ImgUpdateEndOfImage : public ImgUpdateTest {
 protected:
  void SetUp() override {
    ImgUpdateTest::SetUp();
    blank.pyr[0].computeFromImage(cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(128)));
    blank.isValidPyr[0] = true;
  }
  void finish(EstimatorFilterState& state, const ruzer::ImgUpdateMeas& m) {
    bool finished = true;
    img.postProcessing(state, m, img.outlierDetection, finished);
    EXPECT_TRUE(finished);
  }
  ruzer::ImgUpdateMeas blank;  // no corner, no texture
};

TEST_F(ImgUpdateEndOfImage, BookKeepingOfTheDivergenceTest) {
  img.uncertaintyTh = 10.0;
  img.darkTh = 5;
  struct Case {
    int inFrame;
    double sigmaSum, lastTracked, accumulated;
    double expectMean, expectLastTracked, expectAccumulated;
  };
  const Case cases[] = {
      {0, 0.0, 0.0, 0.0, 0.0, 2.0, 0.0},       // nothing in frame: set only while still 0
      {0, 0.0, 0.5, 0.0, 0.0, 0.5, 0.0},
      {5, 5.0, 0.5, 0.0, 1.0, 0.5, 0.0},       // 5 is not above darkTh
      {6, 6.0, 0.5, 0.0, 1.0, 2.0, 0.0},
      {2, 22.0, 0.5, 3.0, 11.0, 0.5, 14.0},    // mean above uncertaintyTh accumulates
      {2, 20.0, 0.5, 3.0, 10.0, 0.5, 0.0},     // equal resets
      {0, 12.0, 0.5, 3.0, 12.0, 0.5, 15.0},    // no feature: the sum is not divided
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inFrame) + " " + std::to_string(c.sigmaSum));
    auto state = freshState();
    state->predictedInFrameCount = c.inFrame;
    state->predictedSigmaSum = c.sigmaSum;
    state->lastTrackedTime = c.lastTracked;
    state->accumulatedUncertainty = c.accumulated;
    finish(*state, blank);
    EXPECT_EQ(state->predictedSigmaSum, c.expectMean);
    EXPECT_EQ(state->lastTrackedTime, c.expectLastTracked);
    EXPECT_EQ(state->accumulatedUncertainty, c.expectAccumulated);
  }
}

// A tracked feature's patch is refreshed from the new image once
// minTimeBetweenPatchUpdate has passed and its score is good enough; a
// refresh scoring too low keeps patch and time. The stored pyramid becomes
// the measurement's.
TEST_F(ImgUpdateEndOfImage, PatchRefreshAndStoredPyramid) {
  img.minTimeBetweenPatchUpdate = 0.4;
  struct Case {
    const ruzer::ImgUpdateMeas* image;
    double age;  // s since the last refresh
    int status;
    bool refreshed;
  };
  const Case cases[] = {
      {&meas, 0.5, FeatureStatistics::Tracked, true},
      {&meas, 0.4, FeatureStatistics::Tracked, false},  // not strictly above
      {&meas, 0.5, FeatureStatistics::UpdateFailed, false},
      {&blank, 0.5, FeatureStatistics::Tracked, false},  // score 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.age) + " " + std::to_string(c.status));
    auto state = freshState();
    state->time = 2.0;
    place(*state, 0, Eigen::Vector2f(250.0f, 200.0f), 2.0, 10);
    auto& f = state->fsm.features[0];
    f.statistics->status = c.status;
    f.statistics->lastPatchUpdateTime = state->time - c.age;
    const double before = f.statistics->lastPatchUpdateTime;
    const float oldPixel = f.multilevelPatch->levels[1].pixels[0];
    finish(*state, *c.image);
    EXPECT_EQ(f.statistics->lastPatchUpdateTime, c.refreshed ? state->time : before);
    EXPECT_EQ(f.multilevelPatch->levels[1].pixels[0] != oldPixel, c.refreshed);
    EXPECT_EQ(state->trackedFeatureCount, c.status == FeatureStatistics::Tracked ? 1 : 0);
    EXPECT_EQ(cv::norm(state->pyramid.levelImages[2], c.image->pyr[0].levelImages[2], cv::NORM_INF), 0.0);
  }
}

// Applied when the IMU was still strictly longer than minImuNoMotionTime;
// "Filter Based" when the image was still strictly longer too.
TEST_F(ImgUpdateEndOfImage, ZeroVelocityDecisionAtBothThresholds) {
  img.zeroVelocityUpdateEnabled = true;
  img.minImgNoMotionTime = 1.0;
  img.minImuNoMotionTime = 2.0;
  img.doFrameVisualisation = true;
  const double above = std::nextafter(1.0, 2.0), imuAbove = std::nextafter(2.0, 3.0);
  struct Case {
    double imageStill, imuStill;
    bool applied, filterBased;
  };
  const Case cases[] = {
      {above, imuAbove, true, true},  {1.0, imuAbove, true, false}, {above, 2.0, false, false},
      {5.0, 2.0, false, false},       {0.0, 3.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.imageStill) + " / " + std::to_string(c.imuStill));
    auto state = freshState();
    state->state.vel() = Eigen::Vector3d(0.4, -0.2, 0.1);
    state->covariance.block<3, 3>(3, 3).setIdentity();
    state->state.aux().timeWithoutImageMotion = c.imageStill;
    state->state.aux().timeWithoutInertialMotion = c.imuStill;
    ruzer::startTrackingImage(state->frameImage, blank.pyr[0].levelImages[0]);
    // The same image without the zero-velocity step, its text drawn by hand.
    auto reference = freshState();
    reference->state = state->state;
    reference->covariance = state->covariance;
    reference->frameImage = state->frameImage.clone();
    img.zeroVelocityUpdateEnabled = false;
    finish(*reference, blank);
    if (c.applied) ruzer::drawZeroVelocityText(reference->frameImage, c.filterBased, c.imageStill, c.imuStill);
    img.zeroVelocityUpdateEnabled = true;
    finish(*state, blank);
    EXPECT_EQ(state->state.vel().norm() < 0.01, c.applied);
    EXPECT_EQ(cv::norm(state->frameImage, reference->frameImage, cv::NORM_INF), 0.0);
  }
}

// Five features tested: three moving (5 × 0.5 / 3 < 1) is motion, two
// moving keeps the no-motion time; too few tested, the detector off or the
// first images reset it.
TEST_F(ImgUpdateEndOfImage, ImageNoMotionDetector) {
  img.motionDetectionEnabled = true;
  const cv::Mat still = texture.shifted(kCols, kRows, Eigen::Vector2d::Zero());
  const cv::Mat other = kxtest::SinusoidTexture(99).shifted(kCols, kRows, Eigen::Vector2d::Zero());
  const float xs[] = {100.0f, 220.0f, 340.0f, 460.0f, 560.0f};
  struct Case {
    int features, moving, imageCount;
    bool enabled, keeps;
  };
  const Case cases[] = {
      {5, 3, 2, true, false}, {5, 2, 2, true, true}, {4, 0, 2, true, false},
      {5, 0, 1, true, false}, {5, 0, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.features) + " features, " + std::to_string(c.moving) + " moving");
    cv::Mat changed = still.clone();
    for (int k = 0; k < c.moving; ++k) {
      const cv::Rect box(static_cast<int>(xs[k]) - 52, 240 - 52, 104, 104);
      other(box & cv::Rect(0, 0, kCols, kRows)).copyTo(changed(box & cv::Rect(0, 0, kCols, kRows)));
    }
    ruzer::ImgUpdateMeas next;
    next.pyr[0].computeFromImage(changed);
    auto state = freshState();
    for (int k = 0; k < c.features; ++k) place(*state, k, Eigen::Vector2f(xs[k], 240.0f), 2.0, 10);
    state->imageCount = c.imageCount;
    state->state.aux().timeWithoutImageMotion = 3.0;
    img.motionDetectionEnabled = c.enabled;
    img.detectImageMotion(*state, next);
    EXPECT_EQ(state->state.aux().timeWithoutImageMotion, c.keeps ? 3.0 : 0.0);
  }
}

}  // namespace
