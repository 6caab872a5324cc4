#pragma once

// The estimator's cameras with their extrinsics. The system has one camera;
// the filter owns the container and every feature and feature output reaches
// the camera through it.

#include <array>

#include <Eigen/Core>

#include "filter/Camera.h"
#include "filter/FeatureCoordinates.h"
#include "filter/Rotation.h"

namespace ruzer {

template <int nCam>
class MultiCamera {
  static_assert(nCam == 1, "features are transferred between cameras only for the one camera");

 public:
  MultiCamera() {
    for (auto& r : MrMC) r.setZero();
    for (auto& q : qCM) q.setIdentity();
  }
  virtual ~MultiCamera() = default;

  // The feature as seen from the output camera. Every feature and every
  // output belongs to camera 0, so that view is the feature itself.
  void transferFeature(int /*outputCameraIndex*/, const FeatureCoordinates& coordinatesIn,
                       const FeatureDistance& distanceIn, FeatureCoordinates& coordinatesOut,
                       FeatureDistance& distanceOut) const {
    coordinatesOut.assign(coordinatesIn);
    distanceOut.type = distanceIn.type;
    distanceOut.p = distanceIn.p;
  }

  std::array<Eigen::Vector3d, nCam> MrMC;  // camera position in the IMU frame, metres
  std::array<kf::Quaternion, nCam> qCM;    // C(qCM) turns IMU coordinates into camera coordinates
  std::array<Camera, nCam> cameras;
};

}  // namespace ruzer
