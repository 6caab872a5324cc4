#pragma once

// Output transforms from the estimator state to one feature as seen from a
// camera, and from that feature to its pixel. Chained through the framework's
// transformCovariance they turn the state covariance into a feature
// covariance and that into the pixel covariance. Used by the thread that runs
// the image update; no locks.

#include <Eigen/Core>

#include "filter/CoordinateTransform.h"
#include "filter/EstimatorStates.h"
#include "vins/EstimatorTypes.h"

namespace ruzer {

class TransformFeatureOutputCT : public kf::CoordinateTransform<EstimatorState, FeatureOutput> {
 public:
  TransformFeatureOutputCT();

  // The output becomes feature `featureIndex` of the input as seen from camera
  // `outputCameraIndex` (with one camera: a copy), its bearing warp carried
  // over when the feature tracks its warp. An index outside the slots or a
  // missing camera container leaves the output unchanged.
  void evalTransform(FeatureOutput& output, const EstimatorState& input) override;
  // 3 x 147: the identity on the feature's three rows; all zero for an index
  // outside the slots.
  void jacobianTransform(Eigen::MatrixXd& J, const EstimatorState& input) override;

  int outputCameraIndex;
  int featureIndex;                   // 0..39; -1 until the user sets it
  EstimatorMultiCamera* multiCamera;  // the filter's cameras; not owned
};

class PixelOutputCT : public kf::CoordinateTransform<FeatureOutput, PixelOutput> {
 public:
  PixelOutputCT() = default;

  // The feature's pixel (stale when it cannot be projected).
  void evalTransform(PixelOutput& output, const FeatureOutput& input) override;
  // 2 x 3: the pixel Jacobian on the two bearing columns, zero depth column.
  void jacobianTransform(Eigen::MatrixXd& J, const FeatureOutput& input) override;
};

}  // namespace ruzer
