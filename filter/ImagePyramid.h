#pragma once

// One camera image at nLevels resolutions, each level half the rows and
// columns of the one above (rounded down), with the offset of each level's
// pixel grid against level 0. Built by the estimator core for every image;
// copies are deep, so an image measurement waiting in a timeline never shares
// pixels with the pyramid the next image is built into. Not locked: one
// thread builds or copies a pyramid at a time.

#include <array>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "filter/FeatureCoordinates.h"

namespace ruzer {

template <int nLevels>
class ImagePyramid {
 public:
  ImagePyramid() { levelCenters.fill(cv::Point2f(0.0f, 0.0f)); }
  ImagePyramid(const ImagePyramid& other) { assign(other); }
  ImagePyramid& operator=(const ImagePyramid& other) {
    if (this != &other) assign(other);
    return *this;
  }
  virtual ~ImagePyramid() = default;

  // Deep copy of every level and centre.
  void assign(const ImagePyramid& other) {
    for (int l = 0; l < nLevels; ++l) {
      other.levelImages[l].copyTo(levelImages[l]);
      levelCenters[l] = other.levelCenters[l];
    }
  }

  // Builds every level from an 8-bit one-channel image. The level buffers
  // are reused while sizes stay. A level that would have no pixel stays empty,
  // as do the levels below it.
  void computeFromImage(const cv::Mat& image) {
    image.copyTo(levelImages[0]);
    levelCenters[0] = cv::Point2f(0.0f, 0.0f);
    for (int l = 1; l < nLevels; ++l) {
      const cv::Mat& above = levelImages[l - 1];
      const int rows = above.rows, cols = above.cols;
      if (rows / 2 == 0 || cols / 2 == 0) {
        levelImages[l].release();
      } else {
        cv::pyrDown(above, levelImages[l], cv::Size(cols / 2, rows / 2));
      }
      // The x offset takes the row count and the y offset the column count.
      const double scale = std::ldexp(1.0, l - 2);  // 0.5^(2 - l)
      levelCenters[l].x = static_cast<float>(levelCenters[l - 1].x - ((rows % 2) + 1) * scale);
      levelCenters[l].y = static_cast<float>(levelCenters[l - 1].y - ((cols % 2) + 1) * scale);
    }
  }

  // The pixel of c (on level l1) on level l2, with c's pixel warp when c has
  // a camera and a warp, else the identity; out carries no camera. Offsets in
  // double, the pixel in float. out may be c itself.
  void levelTransform(const FeatureCoordinates& c, int l1, int l2, FeatureCoordinates& out) const {
    const Eigen::Vector2f pixel = c.get_c();
    const bool keepWarp = c.camera != nullptr && c.prepareWarpC();
    const Eigen::Matrix2f warp = c.warp_c;
    const double scale = std::ldexp(1.0, l1 - l2);  // 0.5^(l2 - l1)
    const double offsetScale = std::ldexp(1.0, -l2);
    const cv::Point2f& z1 = levelCenters[l1];
    const cv::Point2f& z2 = levelCenters[l2];
    const Eigen::Vector2f moved(static_cast<float>(pixel.x() * scale + (double(z1.x) - z2.x) * offsetScale),
                                static_cast<float>(pixel.y() * scale + (double(z1.y) - z2.y) * offsetScale));
    out.camera = nullptr;
    out.cameraIndex = -1;
    out.trackWarp = false;
    out.set_c(moved, true);
    if (keepWarp) {
      out.set_warp_c(warp);
    } else {
      out.setWarpIdentity();
    }
  }

  std::array<cv::Mat, nLevels> levelImages;
  std::array<cv::Point2f, nLevels> levelCenters;  // level-0 pixels
};

}  // namespace ruzer
