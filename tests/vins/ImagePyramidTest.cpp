// Image pyramid: level sizes and grid offsets for even and odd sizes, deep
// copies, and images too small for every level.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "filter/ImagePyramid.h"

namespace {

using Pyramid = ruzer::ImagePyramid<4>;

// The ramp climbs by 3 per row and 5 per column and wraps at 256, so column 52 of row 0 holds 260
// % 256 = 4. The wraps put sharp edges into the image for the reduction to smooth.
cv::Mat gradient(int cols, int rows) {
  cv::Mat image(rows, cols, CV_8UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) image.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>((3 * r + 5 * c) % 256);
  return image;
}

TEST(ImagePyramid, LevelSizesAndCentres) {
  struct Case {
    int cols, rows;
    cv::Size sizes[4];
    cv::Point2f centres[4];
  };
  // Centres build on the level before: the step from level l to l+1 subtracts 2^l / 2 if the size
  // that governs it is even and 2^l if it is odd. In the 90x70 case, level 2 is 22x17, so x
  // becomes -2.5 - 4 = -6.5 and y becomes -2.5 - 2 = -4.5.
  const Case cases[] = {
      {640, 480, {{640, 480}, {320, 240}, {160, 120}, {80, 60}}, {{0, 0}, {-0.5f, -0.5f}, {-1.5f, -1.5f}, {-3.5f, -3.5f}}},
      // Odd sizes: the x offset follows the row count, the y offset the column count.
      {641, 481, {{641, 481}, {320, 240}, {160, 120}, {80, 60}}, {{0, 0}, {-1.0f, -1.0f}, {-2.0f, -2.0f}, {-4.0f, -4.0f}}},
      {640, 481, {{640, 481}, {320, 240}, {160, 120}, {80, 60}}, {{0, 0}, {-1.0f, -0.5f}, {-2.0f, -1.5f}, {-4.0f, -3.5f}}},
      {90, 70, {{90, 70}, {45, 35}, {22, 17}, {11, 8}}, {{0, 0}, {-0.5f, -0.5f}, {-2.5f, -2.5f}, {-6.5f, -4.5f}}},
  };
  for (const Case& c : cases) {
    Pyramid pyramid;
    const cv::Mat image = gradient(c.cols, c.rows);
    pyramid.computeFromImage(image);
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(pyramid.levelImages[l].size(), c.sizes[l]) << c.cols << "x" << c.rows << " level " << l;
      EXPECT_EQ(pyramid.levelCenters[l], c.centres[l]) << c.cols << "x" << c.rows << " level " << l;
      EXPECT_EQ(pyramid.levelImages[l].type(), CV_8UC1);
    }
    // Level 0 is a copy, level 1 OpenCV's reduction of it.
    EXPECT_NE(pyramid.levelImages[0].data, image.data);
    EXPECT_EQ(cv::norm(pyramid.levelImages[0], image, cv::NORM_INF), 0.0);
    cv::Mat reduced;
    // The size must be passed because pyrDown rounds up by default: 641 columns would give 321,
    // while the pyramid rounds down to 320.
    cv::pyrDown(image, reduced, cv::Size(c.cols / 2, c.rows / 2));
    EXPECT_EQ(cv::norm(pyramid.levelImages[1], reduced, cv::NORM_INF), 0.0);
  }
}

TEST(ImagePyramid, CopiesAreDeepAndBuffersAreReused) {
  Pyramid source;
  source.computeFromImage(gradient(640, 480));
  const uchar* level2 = source.levelImages[2].data;
  Pyramid copy;
  copy.assign(source);
  const Pyramid constructed(source);
  // Cloned because a plain cv::Mat copy would share its pixels with the pyramid under test.
  const cv::Mat kept = copy.levelImages[3].clone();
  // The flat image overwrites source in its existing buffers, so a copy still sharing them would
  // now read 200 instead of the gradient.
  source.computeFromImage(cv::Mat(480, 640, CV_8UC1, cv::Scalar(200)));
  EXPECT_EQ(source.levelImages[2].data, level2);  // same size: same buffer
  for (const Pyramid* p : {static_cast<const Pyramid*>(&copy), &constructed}) {
    EXPECT_EQ(cv::norm(p->levelImages[3], kept, cv::NORM_INF), 0.0);
    EXPECT_EQ(p->levelCenters[3], cv::Point2f(-3.5f, -3.5f));
    EXPECT_NE(p->levelImages[0].data, source.levelImages[0].data);
  }
}

TEST(ImagePyramid, LevelsWithoutPixelsStayEmpty) {
  Pyramid pyramid;
  // Halving rounds down, so 5x3 becomes 2x1 and then 1x0, which has no pixels.
  pyramid.computeFromImage(gradient(5, 3));
  EXPECT_EQ(pyramid.levelImages[1].size(), cv::Size(2, 1));
  EXPECT_TRUE(pyramid.levelImages[2].empty());
  EXPECT_TRUE(pyramid.levelImages[3].empty());
  // The same object is used again, so levels 0 and 1 must lose what the 5x3 image left in them.
  pyramid.computeFromImage(cv::Mat());
  for (const cv::Mat& level : pyramid.levelImages) EXPECT_TRUE(level.empty());
}

}  // namespace
