#pragma once

// The estimator's camera: projects a bearing (a direction in the camera
// frame, z along the optical axis, x along the image columns, y along the
// rows) to a pixel through the lens distortion, and back. Pixels are floats,
// everything else double. Every operation is fixed-size arithmetic without
// allocation; the estimator's threads call the const operations of one
// camera concurrently, set-up writes the parameters while no one converts.

#include <Eigen/Core>

#include "filter/Elements.h"

namespace ruzer {

class Camera {
 public:
  enum ModelType { Radtan = 0, Equidist = 1, Pinhole = 2 };

  Camera();
  virtual ~Camera() = default;

  // Intrinsic matrix and distortion on standard output.
  void printCalibration() const;

  void distortRadtan(const Eigen::Vector2d& in, Eigen::Vector2d& out, Eigen::Matrix2d& J) const;
  void distortEquidist(const Eigen::Vector2d& in, Eigen::Vector2d& out, Eigen::Matrix2d& J) const;
  // By type: Pinhole leaves the point, Equidist, anything else Radtan.
  void distort(const Eigen::Vector2d& in, Eigen::Vector2d& out) const;
  void distort(const Eigen::Vector2d& in, Eigen::Vector2d& out, Eigen::Matrix2d& J) const;

  // False, writing nothing, for a bearing that is not strictly in front of the
  // image plane (z <= 0), that is not finite, or whose pixel would not be finite.
  bool bearingToPixel(const Eigen::Vector3d& v, Eigen::Vector2f& c, Eigen::Matrix<double, 2, 3>& J) const;
  // J is the derivative with respect to the element's two-dimensional increment.
  bool bearingToPixel(const kf::NormalVectorElement& n, Eigen::Vector2f& c, Eigen::Matrix2d& J) const;
  bool bearingToPixel(const kf::NormalVectorElement& n, Eigen::Vector2f& c) const;

  // Inverts the distortion by Gauss-Newton; false, writing nothing, when it
  // does not converge within 100 iterations (or converges on a singular step).
  bool pixelToBearing(const Eigen::Vector2f& c, Eigen::Vector3d& v) const;
  bool pixelToBearing(const Eigen::Vector2f& c, kf::NormalVectorElement& n) const;

  double fx() const { return K(0, 0); }
  double fy() const { return K(1, 1); }
  double cx() const { return K(0, 2); }
  double cy() const { return K(1, 2); }

  int type;           // ModelType
  Eigen::Matrix3d K;  // [fx 0 cx; 0 fy cy; 0 0 1], pixels
  double k1, k2, k3, k4;
  double p1, p2;
};

}  // namespace ruzer
