#pragma once

// Pulls the estimator's velocity towards zero while the tracker stands still.
// Not one of the filter's timeline updates: the image update owns one, keeps
// its keys in the sub-section "ZeroVelocityUpdate" of its own section, and
// applies it with a plain Kalman step (ekfUpdate) to the filter state it is
// correcting, after the features of an image. The measurement carries no
// value: it states that the velocity is zero.

#include "filter/Elements.h"
#include "filter/EstimatorStates.h"
#include "filter/OutlierDetection.h"
#include "filter/Update.h"
#include "vins/EstimatorTypes.h"

namespace ruzer {

class ZeroVelocityUpdateMeasAuxiliary : public kf::AuxiliaryBase<ZeroVelocityUpdateMeasAuxiliary> {};

class ZeroVelocityUpdateMeas : public kf::State<ZeroVelocityUpdateMeasAuxiliary> {
 public:
  ZeroVelocityUpdateMeas() { detail::nameElements(*this, {{0, "aux"}}); }
};

using ZeroVelocityOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 3, 1>>;

class ZeroVelocityUpdate : public kf::Update<ZeroVelocityInnovation, EstimatorFilterState, ZeroVelocityUpdateMeas,
                                             ZeroVelocityUpdateNoise, ZeroVelocityOutlierDetection> {
 public:
  ZeroVelocityUpdate() {
    disablePreAndPostProcessingWarning = true;
    // A single plain step: the iteration settings would be dead keys.
    intRegister.removeVariable(&maxNumIteration);
    doubleRegister.removeVariable(&updateVecNormTermination);
    // Registered, but switched off: a still tracker is never an outlier.
    outlierDetection.registerThresholds(*this, "MahalanobisTh", 0);
  }

  // The velocity itself, plus the noise.
  void evalInnovation(ZeroVelocityInnovation& y, const EstimatorState& state,
                      const ZeroVelocityUpdateNoise& noise) override {
    y.get<0>().value = state.vel() + noise.get<0>().value;
  }
  void jacobianState(Eigen::MatrixXd& H, const EstimatorState&) override {
    H.setZero(innDim, D);
    H.block<3, 3>(0, EstimatorState::elementStart<EstimatorState::_vel>()).setIdentity();
  }
  void jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState&) override { Hn.setIdentity(innDim, noiseDim); }
};

}  // namespace ruzer
