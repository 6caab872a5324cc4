#include "filter/Patch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include <opencv2/core.hpp>

#include "filter/FeatureCoordinates.h"

namespace ruzer {

Patch::Patch() : H(Eigen::Matrix3f::Zero()), score(0.0f), e0(0.0f), e1(0.0f), gradientsValid(false) {}

void structureEigenvalues(float a, float c, float m, float& e0, float& e1) {
  const float t = a + c;
  // Nearly isotropic texture makes t² and 4(ac − m²) almost equal; their
  // difference must not turn negative by rounding.
  const float q = std::sqrt(std::max(0.0f, t * t - 4.0f * (a * c - m * m)));
  e0 = 0.5f * (t - q);
  e1 = 0.5f * (t + q);
}

bool Patch::isInFrame(const cv::Mat& image, const FeatureCoordinates& c, bool withBorder) {
  if (!c.isInFront() || !c.prepareWarpC() || !c.prepareC()) return false;
  const int h = withBorder ? halfSize + 1 : halfSize;
  const float x = c.c.x(), y = c.c.y();
  if (c.isWarpNearIdentity()) {
    return x >= h && x <= image.cols - h - 1 && y >= h && y <= image.rows - h - 1;
  }
  const Eigen::Matrix2f& W = c.warp_c;
  const float r = h - 0.5f;
  for (const float dx : {-r, r}) {
    for (const float dy : {-r, r}) {
      const float sx = x + W(0, 0) * dx + W(0, 1) * dy - 0.5f;
      const float sy = y + W(1, 0) * dx + W(1, 1) * dy - 0.5f;
      if (!(sx >= 0.0f && sx <= image.cols - 1 && sy >= 0.0f && sy <= image.rows - 1)) return false;
    }
  }
  return true;
}

namespace {

// For the diagnostic line only: a sample position as an int without
// undefined conversions of NaN or huge values.
int printableIndex(float v) {
  if (!(v == v)) return std::numeric_limits<int>::min();
  if (v <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (v >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// The four neighbour weights of a fractional position, in the order
// (u, v), (u + 1, v), (u, v + 1), (u + 1, v + 1).
struct BilinearWeights {
  BilinearWeights(float fx, float fy)
      : w00((1.0f - fx) * (1.0f - fy)), w01(fx * (1.0f - fy)), w10((1.0f - fx) * fy), w11(fx * fy) {}
  float w00, w01, w10, w11;
};

// A neighbour with weight 0 is not read: its offset is 0, so the sample adds
// 0 times the pixel itself, which leaves the sum as it is.
inline float interpolate(const std::uint8_t* p, int nextColumn, int nextRow, const BilinearWeights& w) {
  return w.w00 * p[0] + w.w01 * p[nextColumn] + w.w10 * p[nextRow] + w.w11 * p[nextRow + nextColumn];
}

}  // namespace

bool Patch::extract(const cv::Mat& image, const FeatureCoordinates& c, bool withBorder) {
  if (image.type() != CV_8UC1 || !c.prepareC()) return false;
  const int h = withBorder ? halfSize + 1 : halfSize;
  const int n = 2 * h;
  float* out = withBorder ? borderedPixels : pixels;
  const int cols = image.cols, rows = image.rows;
  const int step = static_cast<int>(image.step[0]);
  const float x = c.c.x(), y = c.c.y();

  if (c.isWarpNearIdentity()) {
    // Every sample has the fractions of the centre; the block read spans
    // floor(c) - h .. floor(c) + h - 1, one more where the fraction is positive.
    const float uf = std::floor(x), vf = std::floor(y);
    if (!(uf >= h && vf >= h && uf <= cols - h && vf <= rows - h)) return false;
    const int u = static_cast<int>(uf), v = static_cast<int>(vf);
    const float fx = x - uf, fy = y - vf;
    const int nextColumn = fx > 0.0f ? 1 : 0;
    const int nextRow = fy > 0.0f ? step : 0;
    if (u + h - 1 + nextColumn > cols - 1 || v + h - 1 + (fy > 0.0f ? 1 : 0) > rows - 1) return false;
    const BilinearWeights w(fx, fy);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* row = image.ptr<std::uint8_t>(v - h + i) + (u - h);
      for (int j = 0; j < n; ++j) out[i * n + j] = interpolate(row + j, nextColumn, nextRow, w);
    }
  } else {
    if (!c.prepareWarpC()) return false;
    const Eigen::Matrix2f& W = c.warp_c;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const float sj = j - h + 0.5f, si = i - h + 0.5f;
        const float sx = x + W(0, 0) * sj + W(0, 1) * si - 0.5f;
        const float sy = y + W(1, 0) * sj + W(1, 1) * si - 0.5f;
        const float uf = std::floor(sx), vf = std::floor(sy);
        const float fx = sx - uf, fy = sy - vf;
        // The neighbour to the right or below is read only with a positive
        // fraction, and it must lie in the image as well.
        const bool inside = uf >= 0.0f && vf >= 0.0f && uf + (fx > 0.0f ? 1.0f : 0.0f) <= cols - 1 &&
                            vf + (fy > 0.0f ? 1.0f : 0.0f) <= rows - 1;
        if (!inside) {
          char text[1024];
          std::snprintf(text, sizeof text, "\n\nu_r %d, v_r %d, cols %d, rows %d, refStep %d, x %f, y %f, [%f, %f, %f, %f]\n\n",
                        printableIndex(uf), printableIndex(vf), cols, rows, step, static_cast<double>(sx),
                        static_cast<double>(sy), static_cast<double>(W(0, 0)), static_cast<double>(W(0, 1)),
                        static_cast<double>(W(1, 0)), static_cast<double>(W(1, 1)));
          // Through std::cout, which the program hands to its console.
          std::cout << text;
          return false;
        }
        const std::uint8_t* p = image.ptr<std::uint8_t>(static_cast<int>(vf)) + static_cast<int>(uf);
        out[i * n + j] = interpolate(p, fx > 0.0f ? 1 : 0, fy > 0.0f ? step : 0, BilinearWeights(fx, fy));
      }
    }
  }

  if (withBorder) {
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j) pixels[i * size + j] = borderedPixels[(i + 1) * borderedSize + j + 1];
  }
  gradientsValid = false;
  return true;
}

void Patch::computeGradients() {
  if (gradientsValid) return;
  const float* B = borderedPixels;
  const int s = borderedSize;
  H.setZero();
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      const int k = i * size + j;
      dx[k] = 0.5f * (B[(i + 1) * s + j + 2] - B[(i + 1) * s + j]);
      dy[k] = 0.5f * (B[(i + 2) * s + j + 1] - B[i * s + j + 1]);
      H(0, 0) += dx[k] * dx[k];
      H(0, 1) += dx[k] * dy[k];
      H(0, 2) += dx[k];
      H(1, 1) += dy[k] * dy[k];
      H(1, 2) += dy[k];
    }
  }
  H(2, 2) = static_cast<float>(pixelCount);
  H(1, 0) = H(0, 1);
  H(2, 0) = H(0, 2);
  H(2, 1) = H(1, 2);
  structureEigenvalues(H(0, 0) / pixelCount, H(1, 1) / pixelCount, H(0, 1) / pixelCount, e0, e1);
  score = e0 + e1;
  gradientsValid = true;
}

}  // namespace ruzer
