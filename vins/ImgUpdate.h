#pragma once

// The image update as the filter holds it: the innovation and Jacobians of
// one feature in the direct photometric and in the bearing mode. Until the
// feature selection is built its pre-processing reports every measurement
// finished at once, so a timeline of images passes through the filter
// without correcting it. It owns the feature
// management, whose keys are in this section and whose end-of-image call the
// post-processing makes, and the patch alignment of its pre-processing.

#include "filter/EstimatorStates.h"
#include "filter/OutlierDetection.h"
#include "filter/Update.h"
#include "vins/EstimatorTypes.h"
#include "vins/FeatureManagement.h"
#include "vins/FeatureOutputTransforms.h"
#include "vins/ImgUpdateMeas.h"
#include "vins/MultilevelPatchAlignment.h"
#include "vins/ZeroVelocityUpdate.h"

namespace ruzer {

using ImgOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 2, 1>>;

class ImgUpdate
    : public kf::Update<ImgInnovation, EstimatorFilterState, ImgUpdateMeas, ImgUpdateNoise, ImgOutlierDetection> {
 public:
  ImgUpdate();

  // The innovation and Jacobians of feature aux().activeFeature at the given
  // state. Direct mode: the reduced photometric residual (the state's
  // directInnovation) with H = −A·∂pixel/∂bearing·∂bearing/∂state, A the
  // state's directMatrix. Bearing mode: the predicted bearing's difference
  // to the measured (aligned) one.
  void evalInnovation(ImgInnovation& y, const EstimatorState& state, const ImgUpdateNoise& noise) override;
  void jacobianState(Eigen::MatrixXd& H, const EstimatorState& state) override;
  void jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState& state) override;
  void preProcessing(EstimatorFilterState&, const ImgUpdateMeas&, bool& finished) override { finished = true; }
  void postProcessing(EstimatorFilterState&, const ImgUpdateMeas&, ImgOutlierDetection&, bool& finished) override {
    finished = true;
  }

  EstimatorMultiCamera* multiCamera = nullptr;  // the filter's cameras; not owned
  bool useDirectMethod = true;  // photometric innovation, else the aligned bearing

  // Mean predicted pixel standard deviation above which uncertainty accumulates.
  double uncertaintyTh = 10.0;
  // Features predicted inside the image above which an image counts as tracked.
  int darkTh = 5;

  // Zero-velocity updates after an image: on at all, and the seconds of image
  // and IMU stillness they need.
  bool zeroVelocityUpdateEnabled = false;
  double minImgNoMotionTime = 1.0;
  double minImuNoMotionTime = 1.0;

  FeatureManagement featureManagement;
  MultilevelPatchAlignment alignment;
  ZeroVelocityUpdate zeroVelocityUpdate;

  // Feature i of the state as camera 0 sees it, and its Jacobian (3 x 147).
  TransformFeatureOutputCT featureOutputCT;
  FeatureOutput featureOutput;
  Eigen::MatrixXd featureOutputJac;

 private:
  void evalFeatureOutput(const EstimatorState& state);

  Eigen::MatrixXd differenceJacobian_;
};

}  // namespace ruzer
