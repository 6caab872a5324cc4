// Patches and multilevel patches: extraction against independent samplers,
// the in-frame rule, bounds of extraction, gradients and scores, and the
// transfer of pixel coordinates between pyramid levels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <opencv2/imgproc.hpp>

#include "filter/Camera.h"
#include "filter/MultilevelPatch.h"
#include "support/SinusoidTexture.h"
#include "filter/ImagePyramid.h"

namespace {

using ruzer::FeatureCoordinates;
using ruzer::MultilevelPatch;
using ruzer::Patch;
using Pyramid = ruzer::ImagePyramid<4>;

// Coordinates without a camera and with the identity warp; the level transform does not carry a
// warp from such coordinates.
FeatureCoordinates at(float x, float y) { return FeatureCoordinates(Eigen::Vector2f(x, y)); }

FeatureCoordinates warpedAt(float x, float y, const Eigen::Matrix2f& W) {
  FeatureCoordinates c = at(x, y);
  c.set_warp_c(W);
  return c;
}

// The generator's output is fixed by the C++ standard and its low byte is used directly, without a
// distribution, so a seed gives the same image on every platform.
cv::Mat noiseImage(int cols, int rows, unsigned seed) {
  cv::Mat image(rows, cols, CV_8UC1);
  std::mt19937 rng(seed);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) image.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(rng() & 0xff);
  return image;
}

// An image whose buffer ends exactly at its last pixel, so AddressSanitizer
// sees any read past it.
struct ExactImage {
  ExactImage(int cols, int rows, std::uint8_t fill) : data(static_cast<std::size_t>(cols) * rows, fill) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + fill);
    // The matrix only refers to the vector's buffer and does not own it. Use the object in place:
    // a copy would have its matrix still pointing into the original's data.
    image = cv::Mat(rows, cols, CV_8UC1, data.data());
  }
  std::vector<std::uint8_t> data;
  cv::Mat image;
};

TEST(PatchExtraction, IdentityWarpMatchesOpenCvSubPixelRectangles) {
  // OpenCV gives a zero column fraction a weight of 1e-4, so it serves as the
  // oracle where that fraction is positive; integer centres read the image.
  const cv::Mat image = noiseImage(64, 48, 11);
  for (const auto& [x, y] : {std::pair{30.0f, 20.0f}, {30.25f, 20.75f}, {17.5f, 33.125f}, {9.75f, 7.0f}}) {
    for (const bool border : {false, true}) {
      SCOPED_TRACE(testing::Message() << "centre " << x << ", " << y << " border " << border);
      const int n = border ? Patch::borderedSize : Patch::size, h = n / 2;
      cv::Mat expected;
      // A patch of size n around a whole-numbered centre x covers pixels x - n/2 to x + n/2 - 1,
      // so the centre lies on the edge between two pixels. At x = 30 the plain patch reads columns
      // 26 to 33.
      if (x == std::floor(x) && y == std::floor(y)) {
        image(cv::Rect(static_cast<int>(x) - h, static_cast<int>(y) - h, n, n)).convertTo(expected, CV_32F);
      } else {
        // OpenCV puts the centre of an even rectangle between its two middle pixels, 3.5 from the
        // first one for n = 8. Subtracting 0.5 makes the first sample fall on x - 4, as it does in
        // Patch.
        cv::getRectSubPix(image, cv::Size(n, n), cv::Point2f(x - 0.5f, y - 0.5f), expected, CV_32F);
      }
      Patch patch;
      ASSERT_TRUE(patch.extract(image, at(x, y), border));
      const float* got = border ? patch.borderedPixels : patch.pixels;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) ASSERT_NEAR(got[i * n + j], expected.at<float>(i, j), 1e-3) << i << "," << j;
      if (border) {
        // The plain pixels are the inner 8 x 8 of the bordered ones.
        for (int i = 0; i < Patch::size; ++i)
          for (int j = 0; j < Patch::size; ++j)
            EXPECT_EQ(patch.pixels[i * Patch::size + j], patch.borderedPixels[(i + 1) * n + j + 1]);
      }
    }
  }
}

TEST(PatchExtraction, WarpedPatchOfAPlaneImageFollowsTheSamplingConvention) {
  // I = alpha + beta·x + gamma·y holds exactly at every pixel, and bilinear
  // interpolation reproduces a plane, so every warped sample is known.
  const float alpha = 20.0f, beta = 2.0f, gamma = 1.0f;
  // The size keeps the plane within 8 bits: the largest value is 20 + 2 * 69 + 89 = 247. A wrapped
  // value would break the plane and with it the expected samples.
  cv::Mat image(90, 70, CV_8UC1);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c) image.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(alpha + beta * c + gamma * r);
  Eigen::Matrix2f W;
  // With W01 and W10 different in size and sign, a transposed matrix or swapped axes give other
  // samples.
  W << 1.1f, 0.35f, -0.2f, 0.9f;  // W00 W01 / W10 W11, far from symmetric
  const float cx = 35.3f, cy = 41.6f;
  for (const bool border : {false, true}) {
    Patch patch;
    ASSERT_TRUE(patch.extract(image, warpedAt(cx, cy, W), border));
    const int h = border ? 5 : 4, n = 2 * h;
    const float* got = border ? patch.borderedPixels : patch.pixels;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Offsets run through the pixel centres of the patch, -3.5 to 3.5 for the plain one; W
        // maps them and the last 0.5 turns the position into a pixel index. With the identity warp
        // the first sample is cx - 4, the same as in the unwarped case.
        const float x = cx + W(0, 0) * (j - h + 0.5f) + W(0, 1) * (i - h + 0.5f) - 0.5f;
        const float y = cy + W(1, 0) * (j - h + 0.5f) + W(1, 1) * (i - h + 0.5f) - 0.5f;
        ASSERT_NEAR(got[i * n + j], alpha + beta * x + gamma * y, 1e-3) << i << "," << j << " border " << border;
      }
    }
  }
}

TEST(PatchExtraction, SuccessClearsCachedGradients) {
  const cv::Mat image = noiseImage(40, 40, 3);
  Patch patch;
  ASSERT_TRUE(patch.extract(image, at(20, 20), true));
  patch.computeGradients();
  ASSERT_TRUE(patch.gradientsValid);
  // The cached gradients belong to the old pixels. If the flag survived a new extraction, later
  // users would combine new intensities with old slopes.
  ASSERT_TRUE(patch.extract(image, at(21, 20), true));
  EXPECT_FALSE(patch.gradientsValid);
}

TEST(PatchInFrame, EdgesOfThePlainBorderedAndWarpedPatch) {
  const cv::Mat image(48, 64, CV_8UC1, cv::Scalar(0));
  const float cols = 64, rows = 48;
  Eigen::Matrix2f twice = 2.0f * Eigen::Matrix2f::Identity();
  kf::NormalVectorElement behind;
  // A negative z component: the bearing points away from the image plane, so there is no pixel
  // position to test.
  behind.setDirection(Eigen::Vector3d(0.1, 0.0, -1.0));
  FeatureCoordinates behindCamera;
  behindCamera.setBearing(behind, false);
  FeatureCoordinates noWarp = at(30, 20);
  // Both flags are cleared and no camera is set, so there is neither a stored warp nor a means to
  // derive one.
  noWarp.valid_warp_c = false;
  noWarp.warpIsIdentity = false;
  struct Case {
    std::string name;
    FeatureCoordinates c;
    bool border;
    bool inFrame;
  };
  // Limits are inclusive. For the plain patch in a width of 64, x = 59 reads columns 55 to 62 and
  // leaves column 63 as the right neighbour. For the doubled warp, x = 7.5 puts the first sample
  // at 7.5 - 7 - 0.5 = 0, and x = 56.5 puts the last at 63. The bordered patch needs one more
  // pixel on each side.
  const std::vector<Case> cases = {
      {"plain left edge", at(4.0f, 20), false, true},
      {"plain left of edge", at(3.999f, 20), false, false},
      {"plain right edge", at(cols - 5, 20), false, true},
      {"plain right of edge", at(cols - 4.999f, 20), false, false},
      {"plain top edge", at(30, 4.0f), false, true},
      {"plain bottom edge", at(30, rows - 5), false, true},
      {"plain below edge", at(30, rows - 4.999f), false, false},
      {"bordered left edge", at(5.0f, 20), true, true},
      {"bordered left of edge", at(4.999f, 20), true, false},
      {"bordered right edge", at(cols - 6, 20), true, true},
      {"bordered right of edge", at(cols - 5.999f, 20), true, false},
      // Corner samples at ±3.5·2 - 0.5 from the centre.
      {"warped left edge", warpedAt(7.5f, 20, twice), false, true},
      {"warped left of edge", warpedAt(7.49f, 20, twice), false, false},
      {"warped right edge", warpedAt(cols - 7.5f, 20, twice), false, true},
      {"warped right of edge", warpedAt(cols - 7.49f, 20, twice), false, false},
      {"warped bottom edge", warpedAt(30, rows - 7.5f, twice), false, true},
      {"warped below edge", warpedAt(30, rows - 7.49f, twice), false, false},
      {"behind the camera", behindCamera, false, false},
      {"without warp", noWarp, false, false},
      {"not a number", at(std::nanf(""), 20), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Patch::isInFrame(image, c.c, c.border), c.inFrame) << c.name;
}

TEST(PatchExtraction, ReadsOutsideTheImageFailWithoutReading) {
  // A neighbour with positive weight in the row or column after the last one
  // would be read; with zero fraction the last pixel itself is the limit.
  ExactImage exact(40, 30, 5);
  const cv::Mat& image = exact.image;
  const float cols = 40, rows = 30;
  // Thirty degrees with a scale of 1.2. The corner samples of the plain patch then reach 1.2 *
  // (0.866 + 0.5) * 3.5 = 5.74 pixels from the centre along each axis, which carries the four
  // border cases over their edge although an unwarped patch would fit or nearly fit.
  Eigen::Matrix2f rotation;
  rotation << 0.8660254f, -0.5f, 0.5f, 0.8660254f;
  rotation *= 1.2f;
  struct Case {
    std::string name;
    FeatureCoordinates c;
    bool border;
    bool extracted;
  };
  // Extraction allows one column more than the in-frame test when the fraction is zero. At x = 36
  // in a width of 40 it reads columns 32 to 39; at 36.5 it would need column 40. The huge and NaN
  // centres have to be refused before they are converted to int, since that conversion is
  // undefined for values out of range.
  const std::vector<Case> cases = {
      {"last column, no fraction", at(cols - 4, 15), false, true},
      {"last column, positive fraction", at(cols - 4 + 0.5f, 15), false, false},
      {"last row, no fraction", at(20, rows - 4), false, true},
      {"last row, positive fraction", at(20, rows - 4 + 0.25f), false, false},
      {"last corner, positive fractions", at(cols - 4 + 0.5f, rows - 4 + 0.5f), false, false},
      {"bordered last column, positive fraction", at(cols - 5 + 0.5f, 15), true, false},
      {"bordered last row, no fraction", at(20, rows - 5), true, true},
      {"first column", at(4.0f, 15), false, true},
      {"before the first column", at(3.5f, 15), false, false},
      {"before the first row", at(20, 3.75f), false, false},
      {"bordered before the first row", at(20, 4.5f), true, false},
      {"huge", at(1e30f, 15), false, false},
      {"not a number", at(20, std::nanf("")), false, false},
      {"warped across the left border", warpedAt(4.0f, 15, rotation), false, false},
      {"warped across the right border", warpedAt(cols - 4.5f, 15, rotation), false, false},
      {"warped across the top border", warpedAt(20, 4.5f, rotation), false, false},
      {"warped across the bottom border", warpedAt(20, rows - 4.0f, rotation), false, false},
      {"warped inside", warpedAt(20, 15, rotation), true, true},
  };
  for (const Case& c : cases) {
    Patch patch;
    testing::internal::CaptureStdout();
    EXPECT_EQ(patch.extract(image, c.c, c.border), c.extracted) << c.name;
    const std::string printed = testing::internal::GetCapturedStdout();
    // The name is used as data here: a case needs a name starting with "warped" exactly when it
    // has a warp, or the check of the printed line below goes wrong.
    const bool warped = c.name.rfind("warped", 0) == 0;
    // The warped path reports the sample it refused.
    EXPECT_EQ(printed.find("u_r ") != std::string::npos, warped && !c.extracted) << c.name << ": " << printed;
  }
}

TEST(PatchGradients, RampHasItsSlopeAsGradientAndScore) {
  const float g = 3.0f;
  // With 80 columns the ramp ends at 10 + 3 * 79 = 247 and does not wrap in 8 bits.
  cv::Mat image(30, 80, CV_8UC1);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c) image.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(10 + g * c);
  // The second centre is fractional in both axes. Interpolating a linear ramp gives the ramp
  // again, so the same exact slopes are expected.
  for (const auto& [x, y] : {std::pair{40.0f, 15.0f}, {40.5f, 15.25f}}) {
    Patch patch;
    ASSERT_TRUE(patch.extract(image, at(x, y), true));
    patch.computeGradients();
    for (int k = 0; k < Patch::pixelCount; ++k) {
      ASSERT_FLOAT_EQ(patch.dx[k], g);
      ASSERT_FLOAT_EQ(patch.dy[k], 0.0f);
    }
    EXPECT_FLOAT_EQ(patch.e0, 0.0f);
    EXPECT_FLOAT_EQ(patch.e1, g * g);
    EXPECT_FLOAT_EQ(patch.score, g * g);
    // H adds up the outer products of (dx, dy, 1) over the 64 pixels and is not averaged: here
    // 576, 192 and 64. The eigenvalues and the score refer to the mean, hence plain g * g above.
    EXPECT_FLOAT_EQ(patch.H(0, 0), 64 * g * g);
    EXPECT_FLOAT_EQ(patch.H(0, 2), 64 * g);
    EXPECT_FLOAT_EQ(patch.H(2, 2), 64.0f);
  }
}

TEST(PatchGradients, TexturedPatchEigenvaluesMatchTheStructureMatrix) {
  const cv::Mat image = noiseImage(50, 40, 29);
  const int cx = 22, cy = 17;
  Patch patch;
  ASSERT_TRUE(patch.extract(image, at(cx, cy), true));
  patch.computeGradients();
  // Central differences read straight from the image at an integer centre.
  Eigen::Matrix2d mean = Eigen::Matrix2d::Zero();
  // At a whole-numbered centre, patch pixel (i, j) is image pixel (cy - 4 + i, cx - 4 + j) without
  // interpolation, so the slopes are exact halves and can be compared directly.
  auto I = [&](int r, int c) { return static_cast<double>(image.at<std::uint8_t>(r, c)); };
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int r = cy - 4 + i, c = cx - 4 + j;
      const double gx = (I(r, c + 1) - I(r, c - 1)) / 2, gy = (I(r + 1, c) - I(r - 1, c)) / 2;
      ASSERT_FLOAT_EQ(patch.dx[i * 8 + j], gx);
      ASSERT_FLOAT_EQ(patch.dy[i * 8 + j], gy);
      mean += Eigen::Vector2d(gx, gy) * Eigen::Vector2d(gx, gy).transpose() / 64.0;
    }
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(mean);
  // Both tolerances scale with the larger eigenvalue. The smaller one comes from a difference of
  // larger numbers, so its error follows their size and not its own. The solver returns the
  // eigenvalues in increasing order.
  EXPECT_NEAR(patch.e0, solver.eigenvalues()(0), 1e-4 * solver.eigenvalues()(1));
  EXPECT_NEAR(patch.e1, solver.eigenvalues()(1), 1e-4 * solver.eigenvalues()(1));
  EXPECT_NEAR(patch.score, mean.trace(), 1e-4 * mean.trace());
}

TEST(PatchGradients, NearlyIsotropicTextureKeepsAFiniteScore) {
  // These mean values make t² − 4(ac − m²) come out at −0.25 in single precision.
  float e0 = 0, e1 = 0;
  // The square of the trace is about 2.26 million, where neighbouring floats are 0.25 apart. A
  // discriminant that is nearly zero can thus round below zero, and its square root would be NaN.
  ruzer::structureEigenvalues(752.398499f, 752.398682f, 0.114822626f, e0, e1);
  EXPECT_TRUE(std::isfinite(e0) && std::isfinite(e1));
  EXPECT_NEAR(e0, 752.3985f, 0.01f);
  EXPECT_NEAR(e1, 752.3985f, 0.01f);

  // A patch of that kind: B(i, j) = (f(i) + f(j)) / 2.
  const float f[10] = {185.681122f, 10.6011152f, 209.41304f, 193.233994f, 193.931351f,
                       130.917267f, 1.82153559f, 45.4985695f, 107.165489f, 99.9604034f};
  // The bordered pixels are filled by hand, as they are the input of the gradients. Because B is
  // symmetric in i and j, the sums of dx^2 and dy^2 are equal, and the mixed sum is small since
  // the differences of f nearly cancel over the patch.
  Patch patch;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) patch.borderedPixels[i * 10 + j] = 0.5f * (f[i] + f[j]);
  patch.computeGradients();
  EXPECT_TRUE(std::isfinite(patch.score));
  EXPECT_TRUE(std::isfinite(patch.e0));
  // The order of the two must hold even when they are almost equal.
  EXPECT_LE(patch.e0, patch.e1);
}

class MultilevelPatchTest : public testing::Test {
 protected:
  void SetUp() override {
    kxtest::SinusoidTexture texture(4);
    // Level 3 of this image is 20 x 15. The centre (80, 60) used by the tests lies at (10.4375,
    // 7.9375) there, which leaves room for a bordered patch on all four levels.
    pyramid.computeFromImage(texture.shifted(160, 120, Eigen::Vector2d::Zero()));
  }
  Pyramid pyramid;
};

TEST_F(MultilevelPatchTest, ScoreWithoutValidLevelIsMinusOne) {
  MultilevelPatch mp;
  EXPECT_EQ(mp.computeScore(0, 3), -1.0f);
  EXPECT_EQ(mp.e0, 0.0f);
  EXPECT_EQ(mp.e1, 0.0f);
  // Fills levels 0 and 1. A range without a valid level scores -1, which no sum of squared
  // gradients can give, while a range that is partly valid is scored from the levels it has.
  mp.extract(pyramid, at(80, 60), 1, true);
  EXPECT_EQ(mp.computeScore(2, 3), -1.0f);
  EXPECT_GT(mp.computeScore(0, 3), 0.0f);
}

TEST_F(MultilevelPatchTest, ScoreWeightsTheLevelsByAQuarterPerLevel) {
  MultilevelPatch mp;
  ASSERT_TRUE(mp.extract(pyramid, at(80, 60), 3, true));
  const float score = mp.computeScore(1, 3);
  Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
  // A pixel of level l spans 2^l pixels of level 0, so a slope per level pixel shrinks by 2^-l
  // when expressed per level-0 pixel and its square by 0.25^l. The weights for levels 1 to 3 are
  // 0.25, 0.0625 and 0.015625.
  for (int l = 1; l <= 3; ++l) H += std::pow(0.25f, l) * mp.levels[l].H;
  EXPECT_TRUE(mp.H.isApprox(H, 1e-6f));
  // Divided by the number of pixels, 64 on each of three levels, and not by the sum of the
  // weights.
  const float t = (H(0, 0) + H(1, 1)) / (64 * 3);
  EXPECT_NEAR(score, t, 1e-4 * t);
  EXPECT_NEAR(mp.e0 + mp.e1, score, 1e-4 * t);
}

TEST_F(MultilevelPatchTest, AverageDifferenceIgnoresABrightnessOffset) {
  MultilevelPatch mp;
  ASSERT_TRUE(mp.extract(pyramid, at(80, 60), 3, false));
  MultilevelPatch brighter = mp;
  // The same offset on every pixel must drop out, so the measure has to compare patches after
  // removing their mean difference.
  for (auto& level : brighter.levels)
    for (float& p : level.pixels) p += 17.0f;
  EXPECT_NEAR(mp.averageDifference(brighter, 0, 3), 0.0f, 1e-4f);
  MultilevelPatch other;
  ASSERT_TRUE(other.extract(pyramid, at(82, 61), 3, false));
  EXPECT_GT(mp.averageDifference(other, 1, 3), 1.0f);
}

TEST_F(MultilevelPatchTest, LevelIsValidOnlyWhereItsExtractionSucceeded) {
  // Near the right edge levels 0-2 fit, the coarsest level does not.
  MultilevelPatch mp;
  // Set beforehand to show that a failed extraction clears the flag and does not merely leave it
  // unset.
  mp.levelValid[3] = true;
  // At x = 135, level 2 has its centre at 34.125 in a width of 40 and fits. On level 3 the centre
  // is 17.3125 in a width of 20, and the patch would run past the last column. One failed level
  // makes the whole call return false, yet the others stay usable.
  EXPECT_FALSE(mp.extract(pyramid, at(160 - 25.0f, 60), 3, false));
  EXPECT_TRUE(mp.levelValid[0]);
  EXPECT_TRUE(mp.levelValid[1]);
  EXPECT_TRUE(mp.levelValid[2]);
  EXPECT_FALSE(mp.levelValid[3]);
  // Levels above L keep their state.
  MultilevelPatch partial;
  partial.levelValid[3] = true;
  EXPECT_TRUE(partial.extract(pyramid, at(80, 60), 1, false));
  EXPECT_TRUE(partial.levelValid[3]);
  EXPECT_FALSE(partial.levelValid[2]);
}

TEST(LevelTransform, OffsetsScaleAndRoundTrip) {
  Pyramid pyramid;
  // Both sizes can be halved three times without a remainder, which gives the level centres listed
  // below.
  pyramid.computeFromImage(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)));
  // Centres (0, 0), (−0.5, −0.5), (−1.5, −1.5), (−3.5, −3.5).
  const struct {
    int l1, l2;
    float x, y, ex, ey;
  } cases[] = {
      {0, 1, 100.0f, 40.0f, 50.25f, 20.25f},  {0, 2, 100.0f, 40.0f, 25.375f, 10.375f},
      {0, 3, 100.0f, 40.0f, 12.9375f, 5.4375f}, {3, 0, 12.9375f, 5.4375f, 100.0f, 40.0f},
      {1, 2, 50.25f, 20.25f, 25.375f, 10.375f}, {2, 2, 7.125f, 3.5f, 7.125f, 3.5f},
  };
  // A position x on level 0 maps to (x + 1.5)/4 on level 2: 100 becomes 25.375 and 40 becomes
  // 10.375. On level 3 it is (x + 3.5)/8, so 100 becomes 12.9375. Going from level 1 to 2 has to
  // agree with going through level 0.
  for (const auto& c : cases) {
    FeatureCoordinates out;
    pyramid.levelTransform(at(c.x, c.y), c.l1, c.l2, out);
    EXPECT_FLOAT_EQ(out.c.x(), c.ex) << c.l1 << "->" << c.l2;
    EXPECT_FLOAT_EQ(out.c.y(), c.ey) << c.l1 << "->" << c.l2;
  }
  for (int l = 0; l < 4; ++l) {
    FeatureCoordinates up, back;
    pyramid.levelTransform(at(123.4f, 77.7f), 0, l, up);
    pyramid.levelTransform(up, l, 0, back);
    EXPECT_NEAR(back.c.x(), 123.4f, 1e-4f) << l;
    EXPECT_NEAR(back.c.y(), 77.7f, 1e-4f) << l;
  }
}

TEST(LevelTransform, CarriesTheWarpOnlyFromCoordinatesWithACamera) {
  Pyramid pyramid;
  pyramid.computeFromImage(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)));
  ruzer::Camera camera;
  Eigen::Matrix2f W;
  W << 1.1f, 0.2f, -0.1f, 0.9f;
  FeatureCoordinates withCamera = warpedAt(30, 20, W);
  withCamera.camera = &camera;
  withCamera.cameraIndex = 0;
  FeatureCoordinates out;
  pyramid.levelTransform(withCamera, 0, 2, out);
  // The output has no camera, so this can succeed only because the warp was stored with the
  // coordinates. The matrix is unchanged: it relates patch offsets to image offsets, and both
  // scale alike between levels.
  EXPECT_TRUE(out.prepareWarpC());
  EXPECT_EQ(out.warp_c, W);
  EXPECT_EQ(out.camera, nullptr);
  EXPECT_EQ(out.cameraIndex, -1);
  // The output still holds W from the call before, so this also shows that an old warp is replaced
  // by the identity.
  pyramid.levelTransform(warpedAt(30, 20, W), 0, 2, out);
  EXPECT_TRUE(out.isWarpNearIdentity());
  // In place.
  pyramid.levelTransform(withCamera, 0, 1, withCamera);
  EXPECT_FLOAT_EQ(withCamera.c.x(), 15.25f);
  EXPECT_EQ(withCamera.warp_c, W);
}

}  // namespace
