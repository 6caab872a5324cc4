// Patch alignment on an analytic texture: images of it shifted or warped by a
// known map give the exact position the alignment must find.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filter/Camera.h"
#include "support/AllocationCounter.h"
#include "support/SinusoidTexture.h"
#include "vins/MultilevelPatchAlignment.h"

namespace {

using ruzer::FeatureCoordinates;
using ruzer::MultilevelPatch;
using ruzer::MultilevelPatchAlignment;
using Pyramid = MultilevelPatchAlignment::Pyramid;

// Both sizes divide by 8, so three halvings leave no remainder and level 3 is 40 x 30.
constexpr int cols = 320, rows = 240;

// Holds one reference patch, cut from the unshifted texture at the feature. Tests build a moved or
// warped pyramid, start the alignment somewhere and compare its result with the known position.
class PatchAlignment : public testing::Test {
 protected:
  void SetUp() override {
    base.computeFromImage(texture.shifted(cols, rows, Eigen::Vector2d::Zero()));
    // Taken with the border, because gradients are central differences and need one pixel beyond
    // the 8 x 8 patch. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(reference.extract(base, at(feature), 3, true));
  }

  // The result points at the fixture's camera and must not outlive the fixture. The position is
  // rounded to single precision.
  FeatureCoordinates at(const Eigen::Vector2d& p, const Eigen::Matrix2f* warp = nullptr) const {
    FeatureCoordinates c(p.cast<float>());
    c.camera = &camera;  // the level transfer keeps the warp of coordinates with a camera
    c.cameraIndex = 0;
    if (warp != nullptr) c.set_warp_c(*warp);
    return c;
  }

  // Moves the content by the shift: what the reference shows at p appears at p + shift, so the
  // expected answer is feature + shift.
  Pyramid shiftedBy(const Eigen::Vector2d& shift) const {
    Pyramid p;
    p.computeFromImage(texture.shifted(cols, rows, shift));
    return p;
  }

  static double distance(const FeatureCoordinates& c, const Eigen::Vector2d& p) {
    return (c.c.cast<double>() - p).norm();
  }

  kxtest::SinusoidTexture texture{3};
  ruzer::Camera camera;
  // Fractional on purpose in both axes, so the reference itself is made of interpolated pixels.
  const Eigen::Vector2d feature{160.3, 118.7};
  Pyramid base;
  MultilevelPatch reference;
  MultilevelPatchAlignment alignment;
};

TEST_F(PatchAlignment, ShiftedTextureIsFoundWithinTheTolerance) {
  const struct {
    double dx, dy;
    int l1, l2;
  } cases[] = {
      {3.0, 0.0, 1, 3}, {0.0, -3.0, 1, 3}, {2.1, -2.1, 1, 3}, {-1.7, 2.4, 1, 3},
      {1.0, 0.0, 0, 3}, {-0.6, 0.8, 0, 3}, {0.3, -0.9, 0, 3}, {0.0, 0.0, 0, 3},
  };
  // The start is the unshifted feature, so the shift is the initial error. Three pixels are only
  // 3/8 of a pixel on level 3; the rows that include level 0 stay within one pixel.
  for (const auto& c : cases) {
    const Eigen::Vector2d shift(c.dx, c.dy);
    const Pyramid moved = shiftedBy(shift);
    FeatureCoordinates out;
    EXPECT_TRUE(alignment.align(out, moved, reference, at(feature), c.l1, c.l2, 10, 0.03f))
        << shift.transpose() << " levels " << c.l1 << "-" << c.l2;
    EXPECT_LT(distance(out, feature + shift), 0.05) << shift.transpose() << " levels " << c.l1 << "-" << c.l2;
  }
}

TEST_F(PatchAlignment, ShiftsOfEightPixelsAreExactOnEveryLevel) {
  // A shift of 8 level-0 pixels is a whole-pixel shift on every level, where
  // the pyramid of the shifted image is the shifted pyramid: the alignment
  // must end on the truth, whatever the levels, from half a pixel off.
  for (const Eigen::Vector2d& shift : {Eigen::Vector2d(8, -8), Eigen::Vector2d(16, 8)}) {
    const Pyramid moved = shiftedBy(shift);
    // On level 3 a shift of 8 is one pixel and 16 is two. With no resampling error left, the bound
    // can be 1e-3 instead of the 0.05 used for general shifts.
    for (int l1 = 0; l1 <= 3; ++l1) {
      FeatureCoordinates out;
      EXPECT_TRUE(alignment.align(out, moved, reference, at(feature + shift + Eigen::Vector2d(0.5, 0.3)), l1, 3,
                                  20, 0.001f));
      EXPECT_LT(distance(out, feature + shift), 1e-3) << shift.transpose() << " levels " << l1 << "-3";
    }
  }
}

TEST_F(PatchAlignment, WarpedTextureIsFoundThroughTheFeatureWarp) {
  const double angle = 10.0 * M_PI / 180.0;
  Eigen::Matrix2d W;
  W << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  W *= 1.1;
  const Eigen::Vector2d truth = feature + Eigen::Vector2d(1.5, -1.0);
  Pyramid warped;
  // The warp turns by 10 degrees and enlarges by 1.1, with the feature's content placed at truth.
  // The alignment still starts at the feature, about 1.8 pixels away.
  warped.computeFromImage(texture.warped(cols, rows, W, feature, truth));
  const Eigen::Matrix2f warp = W.cast<float>();
  FeatureCoordinates out;
  EXPECT_TRUE(alignment.align(out, warped, reference, at(feature, &warp), 1, 3, 10, 0.03f));
  EXPECT_LT(distance(out, truth), 0.05);
  // Without the warp the template does not fit as well.
  FeatureCoordinates unwarped;
  // The return value is left open, as the iteration may or may not settle; what counts is that its
  // position is off.
  alignment.align(unwarped, warped, reference, at(feature), 1, 3, 10, 0.03f);
  EXPECT_GT(distance(unwarped, truth), 0.05);
}

TEST_F(PatchAlignment, ConstantPatchFailsAtOnce) {
  Pyramid flat;
  flat.computeFromImage(cv::Mat(rows, cols, CV_8UC1, cv::Scalar(100)));
  MultilevelPatch constant;
  ASSERT_TRUE(constant.extract(flat, at(feature), 3, true));
  FeatureCoordinates out;
  // A flat template has zero gradients, so the system has no unique solution. The output then has
  // to hold the start position, which the next line checks.
  EXPECT_FALSE(alignment.align(out, base, constant, at(feature), 0, 3, 10, 0.03f));
  EXPECT_EQ(out.c, at(feature).c);
}

TEST_F(PatchAlignment, NotANumberStartFailsBeforeAnyExtraction) {
  // Leaves a system of known size, three levels of 64 pixels, in the object. An attempt to build
  // one at a NaN position would change that row count, so the final check shows that none was
  // made.
  ASSERT_TRUE(alignment.buildLinearSystem(base, reference, at(feature), 1, 3));
  ASSERT_EQ(alignment.A.rows(), 3 * 64);
  FeatureCoordinates out;
  EXPECT_FALSE(alignment.align(out, base, reference, at(Eigen::Vector2d(NAN, 100.0)), 1, 3, 10, 0.03f));
  EXPECT_FALSE(alignment.align(out, base, reference, at(Eigen::Vector2d(100.0, NAN)), 1, 3, 10, 0.03f));
  EXPECT_EQ(alignment.A.rows(), 3 * 64);  // the last system was not rebuilt
}

TEST_F(PatchAlignment, LinearSystemCountsOnlyContributingLevels) {
  MultilevelPatch partial = reference;
  // Three of the four requested levels remain, so 192 rows are expected and not 256 with an empty
  // block.
  partial.levelValid[2] = false;
  ASSERT_TRUE(alignment.buildLinearSystem(base, partial, at(feature), 0, 3));
  EXPECT_EQ(alignment.A.rows(), 3 * 64);
  EXPECT_EQ(alignment.b.rows(), 3 * 64);
  // The free offset is removed.
  EXPECT_NEAR(alignment.b.mean(), 0.0f, 1e-4f);
  EXPECT_NEAR(alignment.A.col(0).mean(), 0.0f, 1e-4f);
  // At the same position the new image is the reference itself.
  EXPECT_LT(alignment.b.cwiseAbs().maxCoeff(), 1e-4f);
  // Near the border only the fine levels fit.
  ASSERT_TRUE(alignment.buildLinearSystem(base, reference, at(Eigen::Vector2d(cols - 8.0, 60.0)), 0, 3));
  // At x = 312 level 0 needs columns 308 to 315 and fits. On level 1 the centre is 156.25 in a
  // width of 160, where interpolation would need column 160, so that level and the coarser ones
  // drop out.
  EXPECT_EQ(alignment.A.rows(), 64);
  EXPECT_FALSE(alignment.buildLinearSystem(base, reference, at(Eigen::Vector2d(3.0, 60.0)), 0, 3));
  // A failed build empties the system; the rows of the previous call must not remain.
  EXPECT_EQ(alignment.A.rows(), 0);
}

TEST_F(PatchAlignment, ReducedSystemKeepsTheNormalEquations) {
  const double angle = -0.3;
  Eigen::Matrix2f W;
  W << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  W *= 0.9f;
  // The added shear makes the warp more than a rotation with scale.
  W(0, 1) += 0.15f;
  const Pyramid moved = shiftedBy(Eigen::Vector2d(0.8, -0.5));
  const Eigen::Matrix2f* warps[] = {nullptr, &W};
  for (const Eigen::Matrix2f* warp : warps) {
    Eigen::Matrix2f Ared;
    Eigen::Vector2f bred;
    // This call also leaves the full A and b in the object, which the comparison below relies on.
    // Equal normal equations mean that the 2 x 2 system has the same least-squares solution as the
    // full one.
    ASSERT_TRUE(alignment.buildReducedLinearSystem(moved, reference, at(feature, warp), 1, 3, Ared, bred));
    const Eigen::Matrix2f AtA = alignment.A.transpose() * alignment.A;
    const Eigen::Vector2f Atb = alignment.A.transpose() * alignment.b;
    EXPECT_LT((Ared.transpose() * Ared - AtA).norm(), 1e-4f * AtA.norm());
    EXPECT_LT((Ared.transpose() * bred - Atb).norm(), 1e-4f * Atb.norm());
  }
  Eigen::Matrix2f Ared;
  Eigen::Vector2f bred;
  EXPECT_FALSE(alignment.buildReducedLinearSystem(moved, reference, at(Eigen::Vector2d(2.0, 2.0)), 1, 3, Ared, bred));
}

TEST(PatchSearch, StartsPerSide) {
  // step = range · 2^(L+1); n = min(max, max(0, ceil(σ1·ratio/step − 0.5))).
  const struct {
    double sigma1;
    int topLevel;
    double range, ratio;
    int maxSamples, expected;
  } cases[] = {
      {4.0, 3, 1.0, 2.0, 5, 0},     // σ1·ratio = step/2
      {4.1, 3, 1.0, 2.0, 5, 1},     // just above
      {12.0, 3, 1.0, 2.0, 5, 1},    // σ1·ratio/step = 1.5
      {12.1, 3, 1.0, 2.0, 5, 2},
      {100.0, 3, 1.0, 2.0, 5, 5},   // capped
      {100.0, 3, 1.0, 2.0, 0, 0},
      {3.0, 1, 1.0, 2.0, 5, 1},     // step 4
      {0.0, 3, 1.0, 2.0, 5, 0},
      {NAN, 3, 1.0, 2.0, 5, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MultilevelPatchAlignment::samplesPerSide(c.sigma1, c.topLevel, c.range, c.ratio, c.maxSamples),
              c.expected)
        << c.sigma1 << " L " << c.topLevel << " max " << c.maxSamples;
}

TEST_F(PatchAlignment, SearchWithoutSamplesIsOneAlignment) {
  const Eigen::Vector2d shift(0.7, -1.2);
  const Pyramid moved = shiftedBy(shift);
  FeatureCoordinates predicted = at(feature);
  predicted.setPixelCovariance(Eigen::Matrix2d::Identity() * 4.0);  // σ1 = 2
  FeatureCoordinates out, direct;
  EXPECT_TRUE(alignment.alignWithSearch(out, moved, reference, predicted, 3, 1, 1.0, 2.0, 5));
  // 2 * 2/16 is below one half, so there are no extra starts. The value -1 says that no candidates
  // were compared.
  EXPECT_EQ(alignment.bestError, -1.0);
  EXPECT_TRUE(alignment.align(direct, moved, reference, predicted, 1, 3, 10, 0.03f));
  EXPECT_EQ(out.c, direct.c);
}

TEST_F(PatchAlignment, SearchAlongTheMajorAxisFindsAFarPrediction) {
  const Eigen::Vector2d shift(1.0, -0.5);
  const Eigen::Vector2d truth = feature + shift;
  const Pyramid moved = shiftedBy(shift);
  const double sigma1 = 24.0, axisAngle = 0.5;
  const Eigen::Vector2d axis(std::cos(axisAngle), std::sin(axisAngle));
  Eigen::Matrix2d R;
  R << axis.x(), -axis.y(), axis.y(), axis.x();
  // Standard deviation 24 along the axis and 3 across it. The prediction is set 36 pixels from the
  // truth along the long axis; 48/16 - 0.5 = 2.5 gives three starts per side.
  const Eigen::Matrix2d covariance = R * Eigen::Vector2d(sigma1 * sigma1, 9.0).asDiagonal() * R.transpose();
  FeatureCoordinates predicted = at(truth + 1.5 * sigma1 * axis);
  predicted.setPixelCovariance(covariance);
  // The sign of an eigenvector is arbitrary, hence the absolute value.
  ASSERT_NEAR(std::abs(predicted.majorAxis.dot(axis)), 1.0, 1e-9);

  FeatureCoordinates out;
  EXPECT_TRUE(alignment.alignWithSearch(out, moved, reference, predicted, 3, 1, 1.0, 2.0, 5));
  EXPECT_LT(distance(out, truth), 0.05);
  EXPECT_GE(alignment.bestError, 0.0);
  EXPECT_LT(alignment.bestError, 2.0);
  // From the prediction alone the alignment does not get there.
  FeatureCoordinates direct;
  alignment.align(direct, moved, reference, predicted, 1, 3, 10, 0.03f);
  EXPECT_GT(distance(direct, truth), 0.05);
}

TEST_F(PatchAlignment, SearchWithoutAConvergedCandidateFails) {
  Pyramid flat;
  flat.computeFromImage(cv::Mat(rows, cols, CV_8UC1, cv::Scalar(100)));
  MultilevelPatch constant;
  constant.extract(flat, at(feature), 3, true);
  FeatureCoordinates predicted = at(feature);
  // A sigma of 20 gives 40/16 - 0.5 = 2 starts per side, so the search really runs and fails on
  // each candidate.
  predicted.setPixelCovariance(Eigen::Matrix2d::Identity() * 400.0);
  FeatureCoordinates out;
  EXPECT_FALSE(alignment.alignWithSearch(out, base, constant, predicted, 3, 1, 1.0, 2.0, 5));
  EXPECT_EQ(alignment.bestError, -1.0);
}

TEST_F(PatchAlignment, SteadyStateAlignmentAllocatesNothing) {
  if (!kxtest::AllocationCounter::available()) GTEST_SKIP() << "no allocation counter in sanitizer builds";
  const Pyramid moved = shiftedBy(Eigen::Vector2d(0.6, 0.4));
  FeatureCoordinates out;
  const FeatureCoordinates start = at(feature);
  Eigen::Matrix2f Ared;
  Eigen::Vector2f bred;
  // The first calls let the buffers grow to their size. The counter is created after them and so
  // sees the repeated calls alone.
  ASSERT_TRUE(alignment.align(out, moved, reference, start, 1, 3, 10, 0.03f));
  ASSERT_TRUE(alignment.buildReducedLinearSystem(moved, reference, start, 1, 3, Ared, bred));
  kxtest::AllocationCounter counter;
  alignment.align(out, moved, reference, start, 1, 3, 10, 0.03f);
  alignment.buildReducedLinearSystem(moved, reference, start, 1, 3, Ared, bred);
  MultilevelPatch mp;
  mp.extract(moved, start, 3, true);
  mp.computeScore(1, 3);
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace
