#pragma once

// One level of a feature's photometric template: 8 x 8 intensities cut out of
// one pyramid image by bilinear interpolation, optionally through the
// feature's pixel warp, with a one-pixel border for the gradients. All
// arithmetic is single precision; nothing here allocates. A patch is used by
// one thread at a time.

#include <Eigen/Core>

namespace cv {
class Mat;
}

namespace ruzer {

class FeatureCoordinates;

class Patch {
 public:
  static constexpr int size = 8;
  static constexpr int halfSize = size / 2;
  static constexpr int borderedSize = size + 2;
  static constexpr int pixelCount = size * size;

  Patch();
  virtual ~Patch() = default;

  // Whether the patch (with its border when asked) around c lies inside the
  // 8-bit image: false for coordinates that are not in front or have no pixel
  // warp; the four outer samples are tested for a warped patch.
  static bool isInFrame(const cv::Mat& image, const FeatureCoordinates& c, bool withBorder);

  // Samples the patch (the bordered one when asked) centred at c from an
  // 8-bit one-channel image. False, with the samples written so far, when a
  // sample or a neighbour it would read with positive weight lies outside the
  // image, or when c has no pixel. Success clears gradientsValid.
  bool extract(const cv::Mat& image, const FeatureCoordinates& c, bool withBorder);

  // Gradients, H and the corner score from borderedPixels; does nothing while
  // gradientsValid is set.
  void computeGradients();

  float pixels[pixelCount];                       // row by row
  float borderedPixels[borderedSize * borderedSize];  // row by row, the patch with a one-pixel border
  float dx[pixelCount];                           // horizontal intensity gradient, grey levels per pixel
  float dy[pixelCount];                           // vertical intensity gradient
  Eigen::Matrix3f H;                              // sum of [dx, dy, 1]ᵀ[dx, dy, 1]
  float score;                                    // e0 + e1
  float e0;                                       // smaller eigenvalue of the mean gradient structure matrix
  float e1;                                       // larger eigenvalue
  bool gradientsValid;                            // dx .. e1 belong to borderedPixels
};

// The eigenvalues (smaller, larger) of the symmetric [a m; m c], in single
// precision; a radicand that rounding makes slightly negative counts as 0.
void structureEigenvalues(float a, float c, float m, float& e0, float& e1);

}  // namespace ruzer
