// Feature management on hand-built filter states: statistics, covariance
// reset, removal, initial distance, candidate selection, and detection on a
// generated camera frame.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/RecordingSettings.h"
#include "tools/Simulation.h"
#include "vins/FeatureManagement.h"

namespace {

using ruzer::EstimatorFilterState;
using ruzer::FeatureManagement;
using ruzer::FeatureStatistics;

// Held as an int so that it can stand in the status columns beside the raw codes, which the cases
// below use as 0 none yet, 1 not in frame, 2 alignment failed and 3 update failed.
constexpr int tracked = FeatureStatistics::Tracked;

// The first frame of the generated ground scenario: a textured plane seen
// from above, 640 x 480.
const cv::Mat& generatedFrame() {
  // Rendered on the first call and then shared by every later one, so tests must treat the image
  // as read-only. The loop skips simulation steps until the first one that carries a camera frame.
  static const cv::Mat frame = [] {
    kxtools::Simulation simulation(kxtools::RecordingSettings{});
    std::uint64_t k = 0;
    while (!simulation.isFrame(k)) ++k;
    std::vector<std::uint8_t> pixels;
    simulation.render(simulation.frame(k), pixels);
    // The Mat header only borrows the vector's memory, and the vector dies when the lambda
    // returns, so the clone is what gives the static frame pixels of its own.
    return cv::Mat(480, 640, CV_8UC1, pixels.data()).clone();
  }();
  return frame;
}

// Supplies a one-camera setup and an otherwise default filter state, which the tests fill slot by
// slot. Several tests call SetUp() again in mid-test to start over, so whatever a derived fixture
// adds there must also survive being run twice.
class FeatureManagementTest : public testing::Test {
 protected:
  void SetUp() override {
    ruzer::Camera& camera = cameras.cameras[0];
    // Focal length 400 with the principal point at the centre of a 640 x 480 image: a bearing
    // (0.1, -0.05, 1) lands on pixel (360, 220).
    camera.K << 400.0, 0.0, 320.0, 0.0, 400.0, 240.0, 0.0, 0.0, 1.0;
    // A second SetUp() replaces the whole state here, so slots, statistics and covariance from an
    // earlier case cannot leak into the next one.
    fs = std::make_unique<EstimatorFilterState>();
    // The state refers to the fixture's cameras by address. They are declared before fs and
    // therefore destroyed after it.
    fs->fsm.multiCamera = &cameras;
  }

  // Slot i used, at a pixel of camera 0, with the given statistics.
  void place(int i, const Eigen::Vector2f& pixel, int status = tracked, double quality = 1.0,
             double visibility = 1.0, int frames = 0, int trackedFrames = 0) {
    auto& f = fs->fsm.features[i];
    fs->fsm.isValid[i] = true;
    // The running index is set apart from the slot number, so an expectation on printed or copied
    // indices cannot be met by a slot number: slot 5 shows up as 105.
    f.idx = 100 + i;
    f.coordinates->set_c(pixel, true);
    f.coordinates->camera = &cameras.cameras[0];
    f.coordinates->cameraIndex = 0;
    FeatureStatistics& s = *f.statistics;
    s.status = status;
    s.localQuality = quality;
    s.localVisibility = visibility;
    s.frameCount = frames;
    s.trackedCount = trackedFrames;
  }

  // Scans all 40 slots upwards, so the result is sorted and can be compared with a plain ascending
  // list.
  std::vector<int> usedSlots() const {
    std::vector<int> used;
    for (int i = 0; i < 40; ++i)
      if (fs->fsm.isValid[i]) used.push_back(i);
    return used;
  }

  ruzer::EstimatorMultiCamera cameras;
  std::unique_ptr<EstimatorFilterState> fs;
  FeatureManagement management;
};

// The counts given are those before the open frame is closed, so 99 frames stand for 100. In the
// first case g = 1/1 · 1/100 = 0.01 and the bar is 0.9 − 0.01 · 0.8 = 0.892. In the poor but
// always tracked case g = 1, the bar falls to 0.1, and quality 0.28 times visibility 0.604, about
// 0.17, clears it. At 50 frames, or with half of 100 tracked, g = 0.5 lifts the bar to 0.5 and the
// same product fails.
TEST(FeatureStatisticsTest, QualityTestPerStatusWithTheGlobalTerm) {
  // Fresh statistics close a frame to quality q, visibility v; the bar is
  // upper − g·(upper − lower) with g the global tracking rate, weighted by
  // how many frames were seen against minGlobalQualityRange (100).
  const struct {
    const char* name;
    int status, frames, trackedFrames;
    double quality, visibility, upper, lower;
    bool passes;
  } cases[] = {
      {"tracked, fresh: 1 > 0.892", tracked, 0, 0, 1.0, 1.0, 0.9, 0.1, true},
      {"alignment failed, fresh: 0.9 > 0.9 fails", 2, 0, 0, 1.0, 1.0, 0.9, 0.1, false},
      {"update failed, fresh", 3, 0, 0, 1.0, 1.0, 0.9, 0.1, false},
      {"not in frame keeps quality: 0.99 > 0.9", 1, 0, 0, 1.0, 1.0, 0.9, 0.1, true},
      {"none yet", 0, 0, 0, 1.0, 1.0, 0.9, 0.1, true},
      {"poor but always tracked over 100 frames: g = 1", tracked, 99, 99, 0.2, 0.6, 0.9, 0.1, true},
      {"the same over 50 frames: g = 0.5", tracked, 49, 49, 0.2, 0.6, 0.9, 0.1, false},
      {"the same, half tracked over 100 frames", tracked, 99, 49, 0.2, 0.6, 0.9, 0.1, false},
      {"negative quality counts as 0", 2, 0, 0, -1.0, 1.0, -0.5, -1.0, true},
  };
  for (const auto& c : cases) {
    FeatureStatistics s;
    s.status = c.status;
    s.frameCount = c.frames;
    s.trackedCount = c.trackedFrames;
    s.localQuality = c.quality;
    s.localVisibility = c.visibility;
    // The comparison is strict, which the alignment case pins at 0.9 against 0.9. In the last case
    // the quality would close at -0.9, below the bar of -0.5, and passes only because it is raised
    // to 0 first.
    EXPECT_EQ(s.passesQualityTest(c.upper, c.lower), c.passes) << c.name;
  }
}

// startFrame() books the status left by the previous frame into the counts and running means, then
// sets it back to 0. The status must therefore be assigned before each call, and each expectation
// describes the frame just ended.
TEST(FeatureStatisticsTest, FramesCloseWithTheirStatus) {
  FeatureStatistics s;
  EXPECT_EQ(s.localQualityRange, 10);
  EXPECT_EQ(s.localVisibilityRange, 100);
  EXPECT_EQ(s.minGlobalQualityRange, 100);
  // A new feature starts tracked, so its first frame counts as tracked.
  s.reset(2.0);
  s.status = tracked;
  testing::internal::CaptureStdout();
  s.startFrame(2.05);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(s.trackedCount, 1);
  EXPECT_EQ(s.frameCount, 1);
  EXPECT_EQ(s.status, 0);
  EXPECT_DOUBLE_EQ(s.lastTime, 2.05);
  EXPECT_DOUBLE_EQ(s.localQuality, 1.0);
  // Failed, then not in frame.
  s.status = 2;
  // A range of 10 gives the newest frame a weight of 1/10, so one failure takes quality from 1 to
  // 0.9. The feature was still visible, so visibility stays at 1.
  s.startFrame(2.10);
  EXPECT_DOUBLE_EQ(s.localQuality, 0.9);
  EXPECT_DOUBLE_EQ(s.localVisibility, 1.0);
  s.status = 1;
  // A frame in which the feature was out of view says nothing about its quality, which stays at
  // 0.9. Visibility loses 1/100 under its range of 100.
  s.startFrame(2.15);
  EXPECT_DOUBLE_EQ(s.localQuality, 0.9);
  EXPECT_DOUBLE_EQ(s.localVisibility, 0.99);
  EXPECT_EQ(s.trackedCount, 1);
  EXPECT_EQ(s.frameCount, 3);
  // Time must advance; the frame is closed anyway.
  testing::internal::CaptureStdout();
  // An equal timestamp already counts as not advancing, since 2.15 repeats the time of the call
  // before.
  s.startFrame(2.15);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: timing is not incremental\n");
  EXPECT_EQ(s.frameCount, 4);
}

TEST_F(FeatureManagementTest, CovarianceResetPutsTheBlockInPlace) {
  Eigen::MatrixXd& P = fs->covariance;
  // A constant non-zero fill makes both kinds of mistake visible: a cross term left uncleared
  // stays 0.5, and an entry wrongly touched stops being 0.5.
  P = Eigen::MatrixXd::Constant(147, 147, 0.5);
  const Eigen::MatrixXd before = P;
  Eigen::Matrix3d M;
  // Nine different values in an asymmetric matrix, so a transposed or reordered copy cannot pass.
  M << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  ruzer::resetFeatureCovariance(*fs, 5, M);
  // Slot blocks start at 21 and take three entries each, the two bearing entries first and the
  // distance last. Slot 5 gives d = 36 and r = 38, so M(0, 0) = 1 belongs at P(38, 38) and M(0, 1)
  // = 2 at P(38, 36).
  const int d = 21 + 15, r = 23 + 15;
  // M(0, ·) is the distance row: rows and columns (r, d, d + 1) in M's order.
  const int rows[3] = {r, d, d + 1};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_EQ(P(rows[a], rows[b]), M(a, b)) << a << "," << b;
  for (int k = 0; k < 147; ++k) {
    if (k == d || k == d + 1 || k == r) continue;
    for (const int row : rows) {
      EXPECT_EQ(P(row, k), 0.0);
      EXPECT_EQ(P(k, row), 0.0);
    }
  }
  // Filling the three rows and columns with the old constant undoes the permitted changes, after
  // which one comparison of the whole matrix covers everything else.
  P.row(d).setConstant(0.5);
  P.row(d + 1).setConstant(0.5);
  P.row(r).setConstant(0.5);
  P.col(d).setConstant(0.5);
  P.col(d + 1).setConstant(0.5);
  P.col(r).setConstant(0.5);
  EXPECT_EQ(P, before);  // nothing else touched
}

TEST_F(FeatureManagementTest, AddFeatureGivesRunningIndicesUntilTheSlotsRunOut) {
  auto& fsm = fs->fsm;
  // Slot 0 is occupied without drawing an index, which separates the two numberings: the first
  // free slot is 1 while the first index handed out is 0.
  fsm.isValid[0] = true;
  EXPECT_EQ(fsm.addFeature(), 1);
  EXPECT_EQ(fsm.features[1].idx, 0);
  EXPECT_EQ(fsm.addFeature(), 2);
  EXPECT_EQ(fsm.features[2].idx, 1);
  fsm.isValid.fill(true);
  testing::internal::CaptureStdout();
  // With no slot free the call returns -1, so callers must check before using the result as a
  // subscript. The index counter does not advance on this path.
  EXPECT_EQ(fsm.addFeature(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Feature Manager: maximal number of feature reached\n");
  EXPECT_EQ(fsm.nextIndex, 2);
}

TEST_F(FeatureManagementTest, FilterStateCopiesEverySlotDeeply) {
  place(3, Eigen::Vector2f(100, 120), 2, 0.7, 0.8, 5, 4);
  fs->fsm.features[3].multilevelPatch->levels[2].pixels[7] = 42.0f;
  fs->fsm.features[3].multilevelPatch->levelValid[2] = true;
  fs->fsm.nextIndex = 9;
  auto copy = std::make_unique<EstimatorFilterState>();
  copy->assign(*fs);
  // The source is changed only after the copy. If a slot's patch, statistics or coordinates were
  // shared between the two states, these writes would show up in the values checked below.
  fs->fsm.features[3].multilevelPatch->levels[2].pixels[7] = 0.0f;
  fs->fsm.features[3].statistics->frameCount = 0;
  fs->fsm.features[3].coordinates->set_c(Eigen::Vector2f(1, 1), true);
  fs->fsm.isValid[3] = false;
  const auto& slot = copy->fsm.features[3];
  EXPECT_TRUE(copy->fsm.isValid[3]);
  EXPECT_EQ(copy->fsm.nextIndex, 9);
  EXPECT_EQ(copy->fsm.multiCamera, &cameras);
  EXPECT_EQ(slot.idx, 103);
  EXPECT_EQ(slot.multilevelPatch->levels[2].pixels[7], 42.0f);
  EXPECT_TRUE(slot.multilevelPatch->levelValid[2]);
  EXPECT_EQ(slot.statistics->frameCount, 5);
  EXPECT_EQ(slot.statistics->trackedCount, 4);
  // The slot works on the copy's own state.
  EXPECT_EQ(slot.coordinates, &copy->state.fea(3).coordinates);
  EXPECT_EQ(slot.distance, &copy->state.fea(3).distance);
  EXPECT_EQ(slot.coordinates->c, Eigen::Vector2f(100, 120));
}

// 18 used slots: 0-3 tracked, 4-17 not; the global rate g = 0.5 makes the bar
// m·0.5 for the untracked ones, whose quality·visibility is given per slot.
class FeatureRemoval : public FeatureManagementTest {
 protected:
  void SetUp() override {
    FeatureManagementTest::SetUp();
    for (int i = 0; i < 4; ++i) place(i, Eigen::Vector2f(50 + 20 * i, 50));
    // These are the quality·visibility products wanted at the time of the test, for slots 4 to 17
    // in order. The three low values fail in different passes, and the equal ones show where a
    // pass stops.
    const double products[14] = {0.58, 0.52, 0.63, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9};
    for (int i = 4; i < 18; ++i) {
      // Not in frame: quality stays, visibility fades by 0.99.
      place(i, Eigen::Vector2f(50 + 20 * i, 200), 1, products[i - 4] / 0.99, 1.0, 99, 50);
    }
  }

  std::string remove(const FeatureManagement::ImageSettings& settings) { return remove(management, settings); }
  std::string remove(FeatureManagement& m, const FeatureManagement::ImageSettings& settings) {
    // Captures the output so that tests can compare the removal list and the warnings as text. The
    // call works on the fixture's fs, whichever manager is passed in.
    testing::internal::CaptureStdout();
    m.removeFeatures(*fs, settings);
    return testing::internal::GetCapturedStdout();
  }

  static std::vector<int> range(int from, int to) {
    std::vector<int> r;
    for (int i = from; i < to; ++i) r.push_back(i);
    return r;
  }
};

TEST_F(FeatureRemoval, BoundsGrowUntilEnoughSlotsAreTrackedOrFree) {
  // trunc(20·0.5 − 4) = 6 free slots wanted: four untracked features go, in
  // the pass whose factor (1.1, 1.21, 1.331, ..., 1.1^7) first fails them.
  FeatureManagement::ImageSettings settings;
  settings.verbose = true;
  // The list shows running indices in order of removal. Factor 1.1 puts the bar at 0.55 and fails
  // slot 5 (0.52); 1.21 gives 0.605 and fails slot 4 (0.58); 1.331 gives about 0.666 and fails
  // slot 6 (0.63). The 0.9 slots hold until 1.1^7, where the bar is about 0.97. Slot 7 goes first
  // and completes the six free slots, so the pass ends there and slots 8 to 17 stay.
  EXPECT_EQ(remove(settings), "Removing features:  | 105, 104, 106, 107, \n");
  std::vector<int> expected = range(0, 4);
  for (int i = 8; i < 18; ++i) expected.push_back(i);
  EXPECT_EQ(usedSlots(), expected);
  // A removed feature's covariance block is the identity.
  EXPECT_EQ((fs->covariance.block<3, 3>(21 + 3 * 5, 21 + 3 * 5)), Eigen::Matrix3d::Identity());
}

// Each case traces a single pass. Factor 1.0 leaves the bar at 0.5, below the lowest product of
// 0.52. A lower bound of 0 gives 1.1 · 0.45 = 0.495, and an upper bound of -0.1 gives 0, so
// neither removes anything. With NaN every comparison is false, so untracked slots fail in slot
// order until six are free. Asking for 20 · 1.5 − 4 = 26 free slots removes only slot 5, under the
// bar of 0.55.
TEST_F(FeatureRemoval, ConfigurationsOutsideTheLimitsMakeOnePass) {
  const double nan = std::nan("");
  const struct {
    const char* key;
    double FeatureManagement::*member;
    double value;
    std::vector<int> removed;
  } cases[] = {
      {"removalFactor", &FeatureManagement::removalFactor, 1.0, {}},
      {"removalFactor", &FeatureManagement::removalFactor, nan, {4, 5, 6, 7}},
      {"trackingLowerBound", &FeatureManagement::trackingLowerBound, 0.0, {}},
      {"trackingUpperBound", &FeatureManagement::trackingUpperBound, -0.1, {}},
      // 26 free slots can never be had: one pass at factor 1.1.
      {"minTrackedAndFreeFeatures", &FeatureManagement::minTrackedAndFreeFeatures, 1.5, {5}},
  };
  for (const auto& c : cases) {
    SetUp();
    // A new manager for each case, because the warning is remembered per manager: a shared one
    // would stay silent for a key it had already reported.
    FeatureManagement m;
    m.*c.member = c.value;
    const std::string printed = remove(m, FeatureManagement::ImageSettings{});
    EXPECT_NE(printed.find("ImgUpdate." + std::string(c.key) + " is outside"), std::string::npos) << printed;
    std::vector<int> expected;
    for (int i = 0; i < 18; ++i)
      if (std::find(c.removed.begin(), c.removed.end(), i) == c.removed.end()) expected.push_back(i);
    EXPECT_EQ(usedSlots(), expected) << c.key << " = " << c.value;
    // Warned once, not per image.
    EXPECT_EQ(remove(m, FeatureManagement::ImageSettings{}), "") << c.key;
  }
}

TEST_F(FeatureRemoval, EndsWhenOnlyTrackedFeaturesAreLeft) {
  // Slots above "Common.maxFeatUsed" stay out of reach, so the wanted free
  // slots never come: the passes stop once nothing removable is left.
  FeatureManagement::ImageSettings settings;
  settings.maxFeatUsed = 10;
  // With these twelve, 30 slots are in use. Removing slots 4 to 9 still leaves 24, more than the
  // limit of 10, so a loop waiting only for free slots would not end.
  for (int i = 18; i < 30; ++i) place(i, Eigen::Vector2f(10, 10), 1);
  EXPECT_EQ(remove(settings), "");
  std::vector<int> expected = range(0, 4);
  for (int i = 10; i < 30; ++i) expected.push_back(i);
  EXPECT_EQ(usedSlots(), expected);
}

// A feature votes when σ / d is below the threshold and it lies in front of the camera: 2.8 / 7 =
// 0.4 is too uncertain at 0.3. Three voters are too few and yield the fallback of 0.5. Four are
// enough, and the sorted depths 1, 2, 4, 5 give the element at index 2, which is 4. A threshold of
// 0 admits nobody.
TEST_F(FeatureManagementTest, InitialDistanceIsTheMedianOfConfidentFeatures) {
  // Depth parameterisation: the relative uncertainty is σ / d.
  struct Feature {
    double depth, sigma;
    bool inFront;
  };
  const struct {
    const char* name;
    std::vector<Feature> features;
    double threshold, expected;
  } cases[] = {
      {"five voters", {{2, 0.1, true}, {5, 0.2, true}, {1, 0.1, true}, {4, 0.3, true}, {3, 0.2, true}}, 0.3, 3.0},
      {"three voters", {{2, 0.1, true}, {5, 0.2, true}, {1, 0.1, true}}, 0.3, 0.5},
      {"four voters: the upper middle", {{2, 0.1, true}, {5, 0.2, true}, {1, 0.1, true}, {4, 0.3, true}}, 0.3, 4.0},
      {"uncertain and hidden features do not vote",
       {{2, 0.1, true}, {5, 0.2, true}, {1, 0.1, true}, {4, 0.3, true}, {7, 2.8, true}, {9, 0.1, false}},
       0.3,
       4.0},
      {"voting off", {{2, 0.1, true}, {5, 0.2, true}, {1, 0.1, true}, {4, 0.3, true}, {3, 0.2, true}}, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    SetUp();
    for (std::size_t i = 0; i < c.features.size(); ++i) {
      // Only odd slots are filled, so the computation has to go by the valid flags and cannot
      // assume that the used slots lie next to each other.
      const int slot = static_cast<int>(2 * i + 1);
      auto& f = fs->state.fea(slot);
      kf::NormalVectorElement bearing;
      // The bearings step sideways by 0.1 and stay inside the image, up to x = 520 for the sixth.
      // A negative z points the bearing behind the camera and so takes the feature out of the
      // vote.
      bearing.setDirection(Eigen::Vector3d(0.1 * i, -0.05, c.features[i].inFront ? 1.0 : -1.0));
      f.coordinates.setBearing(bearing, false);
      f.coordinates.camera = &cameras.cameras[0];
      f.distance.type = ruzer::FeatureDistance::Depth;
      f.distance.p = c.features[i].depth;
      // The distance is the third entry of the slot's block, hence 23 rather than 21, and the
      // diagonal holds a variance, so σ is squared.
      fs->covariance(23 + 3 * slot, 23 + 3 * slot) = c.features[i].sigma * c.features[i].sigma;
      fs->fsm.isValid[slot] = true;
    }
    EXPECT_DOUBLE_EQ(management.computeInitialDistance(*fs, 0.5, c.threshold), c.expected) << c.name;
  }
}

// 25 candidates placed by hand on a frame, far apart.
class CandidateSelection : public FeatureManagementTest {
 protected:
  void SetUp() override {
    FeatureManagementTest::SetUp();
    pyramid.computeFromImage(generatedFrame());
    // The list belongs to the fixture and outlives a repeated SetUp(). Without clearing it, the 25
    // candidates would be appended a second time.
    candidates.clear();
    for (int y = 60; y <= 420; y += 90)
      for (int x = 60; x <= 540; x += 120) candidates.append().c.set_c(Eigen::Vector2f(x + 0.25f * (y % 7), y), true);
  }

  // Scores the candidates and places the best of them, returning the slots filled. Only the
  // minimum score, the number to add and the bucket count vary between tests. Both fs and the
  // candidates' scores are changed, so consecutive calls build on each other unless SetUp() runs
  // in between.
  std::vector<int> select(double minScore, int maxAdded = 40, int buckets = 100) {
    std::vector<int> added;
    ruzer::addBestCandidates(fs->fsm, candidates, pyramid, 0, 1, 3, maxAdded, buckets, 0.5, 20.0, 100.0, minScore,
                             added);
    return added;
  }

  // Pixels are matched by exact float equality, so a slot corresponds to a candidate only if it
  // kept that candidate's coordinates bit for bit.
  std::set<std::pair<float, float>> addedPixels(const std::vector<int>& slots) const {
    std::set<std::pair<float, float>> pixels;
    for (const int slot : slots) {
      const Eigen::Vector2f& c = fs->fsm.features[slot].coordinates->c;
      pixels.insert({c.x(), c.y()});
    }
    return pixels;
  }

  ruzer::FeaturePyramid pyramid;
  ruzer::CandidateList candidates;
};

TEST_F(CandidateSelection, PlacesTheBestCandidatesWithTheirPatches) {
  const std::vector<int> added = select(0.2, 5);
  ASSERT_EQ(added.size(), 5u);
  // The state starts empty, so the five features take the lowest slots in order.
  EXPECT_EQ(added, (std::vector<int>{0, 1, 2, 3, 4}));
  float lowest = 1e30f;
  for (const int slot : added) {
    const auto& f = fs->fsm.features[slot];
    EXPECT_EQ(f.coordinates->cameraIndex, 0);
    EXPECT_EQ(f.coordinates->camera, &cameras.cameras[0]);
    EXPECT_TRUE(f.coordinates->isWarpNearIdentity());
    EXPECT_TRUE(f.multilevelPatch->levelValid[3]);
    EXPECT_GT(f.multilevelPatch->score, 0.2f);
    lowest = std::min(lowest, f.multilevelPatch->score);
  }
  // No candidate left out scores clearly above those taken (buckets sort coarsely).
  int better = 0;
  for (int k = 0; k < candidates.size(); ++k)
    if (candidates.scores[k] > 1.1f * lowest && !addedPixels(added).count({candidates[k].c.c.x(), candidates[k].c.c.y()}))
      ++better;
  EXPECT_EQ(better, 0);
}

TEST_F(CandidateSelection, CandidateOnAnExistingFeatureIsNeverChosen) {
  const Eigen::Vector2f taken = candidates[10].c.c;
  place(0, taken);
  // A minimum of -1 keeps the score from ruling anyone out, and 39 free slots are more than enough
  // for 24. Only the closeness to the feature in slot 0 can exclude a candidate.
  const std::vector<int> added = select(-1.0);
  EXPECT_EQ(addedPixels(added).count({taken.x(), taken.y()}), 0u);
  EXPECT_EQ(static_cast<int>(added.size()), 24);  // every other candidate is taken
}

TEST_F(CandidateSelection, LowestScoreJoinsNoBucketAndNothingBelowTheMinimum) {
  // Adding at most 0 features still fills in the scores while leaving every slot free for the real
  // selection below.
  select(-1.0, 0);  // scores only
  int lowest = 0;
  for (int k = 0; k < candidates.size(); ++k)
    if (candidates.scores[k] > 0.0f && candidates.scores[k] < candidates.scores[lowest]) lowest = k;
  // The minimum is set to exactly the lowest positive score, the boundary case: that candidate
  // must be left out while higher ones are still placed.
  const double minScore = candidates.scores[lowest];
  const Eigen::Vector2f lowestPixel = candidates[lowest].c.c;
  std::vector<int> added = select(minScore, 40);
  EXPECT_EQ(addedPixels(added).count({lowestPixel.x(), lowestPixel.y()}), 0u);
  EXPECT_GT(added.size(), 0u);

  // The previous selection occupied slots at the candidates' own pixels, which alone would keep
  // them from being chosen again. Only on a fresh state does an empty result speak for the score
  // limit or the bucket count.
  SetUp();
  EXPECT_TRUE(select(1e9).empty());
  SetUp();
  EXPECT_TRUE(select(0.2, 40, 1).empty());  // only bucket 0, which is never drawn from
}

TEST_F(FeatureManagementTest, DetectionRunsOnlyBelowItsThreshold) {
  ruzer::FeaturePyramid pyramid;
  pyramid.computeFromImage(generatedFrame());
  FeatureManagement::ImageSettings settings;
  settings.verbose = true;
  // All 18 are tracked, so the removal step of the same call leaves them alone and the count
  // reaching the detection test is exactly 18.
  for (int i = 0; i < 18; ++i) place(i, Eigen::Vector2f(30 + 30 * i, 30 + 20 * i));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(management.manageFeatures(*fs, pyramid, 1.0, settings).empty());
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("Adding keypoints"), std::string::npos) << printed;  // 18 is not below 0.9·20

  // 17 is below the threshold of 18, so detection runs and fills up to 20: the freed slot 17
  // first, then 18 and 19.
  fs->fsm.isValid[17] = false;
  testing::internal::CaptureStdout();
  const std::vector<int> added = management.manageFeatures(*fs, pyramid, 1.0, settings);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(added, (std::vector<int>{17, 18, 19}));
  EXPECT_NE(printed.find("Adding keypoints\n== Detected "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" on levels 1-3 ("), std::string::npos) << printed;
  EXPECT_NE(printed.find("== Got 20 after adding 3 features in camera 0 ("), std::string::npos) << printed;
}

TEST_F(FeatureManagementTest, NewFeaturesStartTrackedWithTheInitialDistanceAndCovariance) {
  ruzer::FeaturePyramid pyramid;
  pyramid.computeFromImage(generatedFrame());
  // Three different variances expose any mix-up in order. The first is for the distance, at d + 2
  // in the slot's block, and the other two are for the bearing, at d and d + 1.
  management.initCovFeature = {2.0, 3.0, 4.0};
  management.initDepth = 0.7;
  const std::vector<int> added = management.manageFeatures(*fs, pyramid, 4.25, {});
  ASSERT_FALSE(added.empty());
  for (const int slot : added) {
    const auto& f = fs->fsm.features[slot];
    EXPECT_EQ(f.statistics->status, tracked);
    EXPECT_EQ(f.statistics->frameCount, 0);
    EXPECT_EQ(f.statistics->lastTime, 4.25);
    EXPECT_EQ(f.statistics->lastPatchUpdateTime, 4.25);
    // The state held no feature that could vote on a median distance, so the configured initial
    // depth is used.
    EXPECT_EQ(f.distance->p, 0.7);
    const int d = 21 + 3 * slot;
    EXPECT_EQ(fs->covariance(d + 2, d + 2), 2.0);
    EXPECT_EQ(fs->covariance(d, d), 3.0);
    EXPECT_EQ(fs->covariance(d + 1, d + 1), 4.0);
  }
  // Nothing scores above the minimum: nothing is added, and that is said.
  auto empty = std::make_unique<EstimatorFilterState>();
  // Raises the bar beyond any score, so detection still runs on the empty state but selection
  // comes back with nothing.
  management.minAbsoluteSTScore = 1e9;
  FeatureManagement::ImageSettings settings;
  settings.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(management.manageFeatures(*empty, pyramid, 4.25, settings).empty());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("== Got 0 after adding 0 features in camera 0"),
            std::string::npos);
}

TEST_F(FeatureManagementTest, EmptyStateGetsFeaturesSpreadOverTheFrame) {
  ruzer::FeaturePyramid pyramid;
  pyramid.computeFromImage(generatedFrame());
  const std::vector<int> added = management.manageFeatures(*fs, pyramid, 1.0, {});
  ASSERT_EQ(added.size(), 20u);
  std::set<int> quadrants;
  std::vector<Eigen::Vector2f> pixels;
  for (const int slot : added) {
    const Eigen::Vector2f c = fs->fsm.features[slot].coordinates->c;
    // Compares each feature with all those before it, so every pair is covered once. At least 10
    // pixels must lie between any two.
    for (const Eigen::Vector2f& other : pixels) EXPECT_GE((c - other).norm(), 10.0f) << c.transpose();
    pixels.push_back(c);
    // Encodes the quadrant as 0 to 3, split at the image centre: a pixel at (400, 100) gives 1 and
    // one at (100, 300) gives 2. Four distinct codes mean that no quarter of the frame was left
    // empty.
    quadrants.insert((c.x() >= 320 ? 1 : 0) + (c.y() >= 240 ? 2 : 0));
  }
  EXPECT_EQ(quadrants.size(), 4u);
  // The same image into an empty state gives the same features in the same slots.
  auto again = std::make_unique<EstimatorFilterState>();
  again->fsm.multiCamera = &cameras;
  // A separate manager and state, so nothing remembered from the first run can help to reproduce
  // it. Equal results then depend on the image and the settings alone.
  FeatureManagement second;
  ASSERT_EQ(second.manageFeatures(*again, pyramid, 1.0, {}), added);
  for (const int slot : added) EXPECT_EQ(again->fsm.features[slot].coordinates->c, fs->fsm.features[slot].coordinates->c);
}

}  // namespace
