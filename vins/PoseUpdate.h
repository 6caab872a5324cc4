#pragma once

// The pose update (fiducial pose, and the GPS position and yaw instances) as
// the filter holds it. Until the pose updates are built it is a stand-in that
// reports every measurement finished in its first pre-processing.

#include "filter/EstimatorStates.h"
#include "filter/OutlierDetection.h"
#include "filter/Update.h"
#include "vins/EstimatorTypes.h"

namespace ruzer {

using PoseOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 6, 1>>;

class PoseUpdate : public kf::Update<PoseInnovation, EstimatorFilterState, PoseUpdateMeas, PoseUpdateNoise,
                                     PoseOutlierDetection> {
 public:
  PoseUpdate() { disablePreAndPostProcessingWarning = true; }

  void evalInnovation(PoseInnovation& y, const EstimatorState&, const PoseUpdateNoise&) override { y.setIdentity(); }
  void jacobianState(Eigen::MatrixXd& H, const EstimatorState&) override { H.setZero(innDim, D); }
  void jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState&) override { Hn.setZero(innDim, noiseDim); }
  void preProcessing(EstimatorFilterState&, const PoseUpdateMeas&, bool& finished) override { finished = true; }
  void postProcessing(EstimatorFilterState&, const PoseUpdateMeas&, PoseOutlierDetection&, bool& finished) override {
    finished = true;
  }

  // Reference frame I of the measurements (IrIW, qWI), set by the start
  // alignment; identity until the pose updates are built.
  Eigen::Vector3d IrIW = Eigen::Vector3d::Zero();
  kf::Quaternion qWI = kf::Quaternion::Identity();
  bool inertialAlignmentDone = false;
  // Noise used unless the measurement brings its own.
  Eigen::Matrix<double, 6, 6> defaultUpdateNoise = Eigen::Matrix<double, 6, 6>::Identity() * 0.0001;
};

}  // namespace ruzer
