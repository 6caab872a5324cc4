#pragma once

// A tracked feature's coordinates and depth parameter as the filter state
// holds them.

#include <string>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "filter/Elements.h"

namespace cv {
class Mat;
template <typename T>
class Scalar_;
typedef Scalar_<double> Scalar;
}  // namespace cv

namespace ruzer {

class Camera;

// One feature point in two forms, a pixel and a bearing (unit vector in the
// camera frame), converted lazily through `camera`, with the patch warp in
// both forms and the pixel uncertainty ellipse. The const accessors bring the
// cached forms up to date, so those fields are mutable; a feature is used by
// one thread at a time. Nothing here allocates: the decomposition objects and
// the scratch bearing are members. Accessors print a red line when a form
// cannot be computed and return the stored, possibly stale, value.
class FeatureCoordinates {
 public:
  FeatureCoordinates();
  explicit FeatureCoordinates(const Eigen::Vector2f& pixel);
  FeatureCoordinates(const FeatureCoordinates& other);
  FeatureCoordinates& operator=(const FeatureCoordinates& other);
  virtual ~FeatureCoordinates() = default;

  // Copies every field; the unit-vector elements keep their own names.
  void assign(const FeatureCoordinates& other);

  // Makes the pixel form current if possible (silently).
  bool prepareC() const;
  const Eigen::Vector2f& get_c() const;
  // The bearing, converted from the pixel form when needed.
  const kf::NormalVectorElement& get_nor() const;
  // Projects the bearing with its 2x2 Jacobian (pixel per bearing increment);
  // the pixel is written too, its validity flag left alone. Zero on failure.
  const Eigen::Matrix2d& get_J() const;

  // Setting one form invalidates the other; with resetWarp and trackWarp both
  // set, both warp forms become invalid too.
  void set_c(const Eigen::Vector2f& pixel, bool resetWarp);
  void setBearing(const kf::NormalVectorElement& bearing, bool resetWarp);

  bool prepareWarpC() const;
  const Eigen::Matrix2f& get_warp_c() const;
  // Needs an invertible J; a singular one leaves the bearing warp invalid.
  bool prepareWarpNor() const;
  const Eigen::Matrix2d& get_warp_nor() const;
  void setWarpIdentity();
  void set_warp_c(const Eigen::Matrix2f& warp);
  void set_warp_nor(const Eigen::Matrix2d& warp);

  // The point at offset (x, y) pixels of the warped patch, in bearing form.
  FeatureCoordinates offsetCoordinates(double x, double y) const;
  // Whether the point can lie in the image (known pixel, or bearing with z > 0).
  bool isInFront() const;
  bool isWarpNearIdentity() const;
  // Stores the covariance and its ellipse: sigma1 >= sigma2 along the unit
  // axes, angle of the major axis from the image x axis in radians.
  void setPixelCovariance(const Eigen::Matrix2d& covariance);

  // Marks on an 8-bit BGR image at the rounded pixel (get_c, which prints its
  // line when no pixel can be computed, and the stale pixel is used). An
  // image without pixels is left alone; marks are clipped at its border.
  // A filled disc of radius 2.
  void drawPoint(cv::Mat& image, const cv::Scalar& colour) const;
  // The uncertainty ellipse with semi-axes scale·sigma1 and scale·sigma2
  // (rounded half up, at least 1), turned by `angle`; withCentre adds drawPoint.
  void drawEllipse(cv::Mat& image, const cv::Scalar& colour, double scale, bool withCentre) const;
  // Text at the pixel as its bottom-left corner, simplex font, scale 0.4.
  void drawText(cv::Mat& image, const std::string& text, const cv::Scalar& colour) const;

  mutable Eigen::Vector2f c;            // pixel (x column, y row)
  mutable bool valid_c;
  mutable kf::NormalVectorElement nor;  // bearing in the camera frame
  mutable bool valid_nor;
  const Camera* camera;                 // used for conversions; not owned; null converts nothing
  Eigen::Matrix2d pixelCovariance;      // pixels²
  Eigen::Vector2d majorAxis;
  Eigen::Vector2d minorAxis;
  double sigma1;                        // pixels
  double sigma2;                        // pixels
  double angle;                         // radians
  int cameraIndex;                      // -1: belongs to no camera
  mutable Eigen::Matrix2f warp_c;       // patch warp, pixel form
  mutable bool valid_warp_c;
  mutable Eigen::Matrix2d warp_nor;     // patch warp, bearing tangent form
  mutable bool valid_warp_nor;
  bool warpIsIdentity;
  bool trackWarp;                       // setting a form invalidates the warps
  mutable Eigen::Matrix2d J;            // last d pixel / d bearing increment

 private:
  // Makes the bearing form current if possible (silently).
  bool prepareNor() const;

  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eigenSolver_;
  mutable Eigen::FullPivLU<Eigen::Matrix2d> lu_;
  mutable kf::NormalVectorElement offsetBearing_;
};

// Depth of a feature as one scalar parameter p in one of four parameterisations.
class FeatureDistance {
 public:
  enum Type { Depth = 0, InverseDepth = 1, LogDepth = 2, HyperbolicDepth = 3 };

  explicit FeatureDistance(int type = Depth) : p(1.0), type(type) {}
  virtual ~FeatureDistance() = default;

  void setType(int newType);
  void setDistance(double d);
  double getDistance() const;
  double distanceDerivative() const;       // dd/dp
  double parameterDerivative() const;      // dp/dd
  double parameterDerivativeSlope() const; // derivative of dp/dd with respect to p

  double p;
  int type;
};

}  // namespace ruzer
