#pragma once

// A tracked feature's coordinates and depth parameter as the filter state
// holds them. Only the bearing side lives here; the conversions through the
// camera model (pixel form, warps) belong to the estimator.

#include <Eigen/Core>

#include "filter/Elements.h"

namespace ruzer {

class Camera;

class FeatureCoordinates {
 public:
  FeatureCoordinates();
  FeatureCoordinates(const FeatureCoordinates& other);
  FeatureCoordinates& operator=(const FeatureCoordinates& other);
  virtual ~FeatureCoordinates() = default;

  // Copies every field; the unit-vector elements keep their own names.
  void assign(const FeatureCoordinates& other);

  // The bearing; prints the red "nor" error when no form is valid and still
  // returns the stored bearing.
  const kf::NormalVectorElement& get_nor() const;

  // Sets the bearing form (pixel form invalid); with resetWarp and trackWarp
  // both set, both warp forms become invalid.
  void setBearing(const kf::NormalVectorElement& bearing, bool resetWarp);
  void setWarpIdentity();

  Eigen::Vector2f c;                    // pixel (x column, y row)
  bool valid_c;
  kf::NormalVectorElement nor;          // bearing in the camera frame
  bool valid_nor;
  const Camera* camera;                 // used for conversions; not owned
  int cameraIndex;
  Eigen::Matrix2f warp_c;               // patch warp, pixel form
  bool valid_warp_c;
  Eigen::Matrix2d warp_nor;             // patch warp, bearing tangent form
  bool valid_warp_nor;
  bool warpIsIdentity;
  bool trackWarp;                       // setting a form invalidates the warps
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
