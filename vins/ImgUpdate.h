#pragma once

// The image update as the filter holds it. Until patch tracking is built it
// is a stand-in: it registers its section's thresholds and reports every
// measurement finished in its first pre-processing, so a timeline of images
// passes through the filter without correcting it. It owns the feature
// management, whose keys are in this section and whose end-of-image call the
// post-processing makes, and the patch alignment of its pre-processing.

#include "filter/EstimatorStates.h"
#include "filter/OutlierDetection.h"
#include "filter/Update.h"
#include "vins/EstimatorTypes.h"
#include "vins/FeatureManagement.h"
#include "vins/ImgUpdateMeas.h"
#include "vins/MultilevelPatchAlignment.h"
#include "vins/ZeroVelocityUpdate.h"

namespace ruzer {

using ImgOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 2, 1>>;

class ImgUpdate
    : public kf::Update<ImgInnovation, EstimatorFilterState, ImgUpdateMeas, ImgUpdateNoise, ImgOutlierDetection> {
 public:
  ImgUpdate() {
    disablePreAndPostProcessingWarning = true;
    doubleRegister.registerVariable("uncertaintyTh", &uncertaintyTh);
    intRegister.registerVariable("darkTh", &darkTh);
    featureManagement.registerParameters(*this);
    // The zero-velocity trigger's settings live in the zero-velocity update's
    // sub-section beside that update's own keys.
    addSubHandler("ZeroVelocityUpdate", &zeroVelocityUpdate);
    zeroVelocityUpdate.boolRegister.registerVariable("isEnabled", &zeroVelocityUpdateEnabled);
    zeroVelocityUpdate.doubleRegister.registerVariable("minImgNoMotionTime", &minImgNoMotionTime);
    zeroVelocityUpdate.doubleRegister.registerVariable("minImuNoMotionTime", &minImuNoMotionTime);
  }

  void evalInnovation(ImgInnovation& y, const EstimatorState&, const ImgUpdateNoise&) override { y.setIdentity(); }
  void jacobianState(Eigen::MatrixXd& H, const EstimatorState&) override { H.setZero(innDim, D); }
  void jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState&) override { Hn.setZero(innDim, noiseDim); }
  void preProcessing(EstimatorFilterState&, const ImgUpdateMeas&, bool& finished) override { finished = true; }
  void postProcessing(EstimatorFilterState&, const ImgUpdateMeas&, ImgOutlierDetection&, bool& finished) override {
    finished = true;
  }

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
};

}  // namespace ruzer
