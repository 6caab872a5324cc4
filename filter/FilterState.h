#pragma once

// What the filter driver advances as one unit: time, estimate, covariance,
// the Jacobians of the last prediction, the choice of update step, the
// merged-prediction switch and the offset of a special linearisation point.
// Takes no locks; the driver decides which thread works on which filter state.

#include <Eigen/Core>

namespace kf {

// P := (P + Pᵀ)/2 entry by entry, so P(i, j) and P(j, i) end bit-identical.
void symmetrizeCovariance(Eigen::MatrixXd& P);

template <typename StateT, typename PredictionMeasT, typename PredictionNoiseT, int noiseExtension = 0>
class FilterState {
 public:
  using State = StateT;
  using PredictionMeas = PredictionMeasT;
  using PredictionNoise = PredictionNoiseT;
  static constexpr int D = State::D;
  static constexpr int noiseDim = PredictionNoise::D;

  FilterState()
      : covariance(D, D), predictionJacobian(D, D), noiseJacobian(D, noiseDim), linearizationOffset(D) {
    state.setIdentity();
    covariance.setIdentity();
    predictionJacobian.setIdentity();
    noiseJacobian.setZero();
    linearizationOffset.setZero();
    linearizationOffset(0) = 1.0;
  }
  FilterState(const FilterState&) = delete;
  FilterState& operator=(const FilterState&) = delete;
  virtual ~FilterState() = default;

  // Copies mode switches, time, state (names and values), matrices and offset.
  void assign(const FilterState& source) {
    if (this == &source) return;
    updateMode = source.updateMode;
    mergedPrediction = source.mergedPrediction;
    time = source.time;
    state = source.state;
    covariance = source.covariance;
    predictionJacobian = source.predictionJacobian;
    noiseJacobian = source.noiseJacobian;
    linearizationOffset = source.linearizationOffset;
  }

  int updateMode = 1;             // 1: iterated extended Kalman step; otherwise the plain step
  bool mergedPrediction = false;  // one merged prediction over several measurements
  double time = 0.0;              // seconds, predicted up to here
  State state;
  Eigen::MatrixXd covariance;           // D×D
  Eigen::MatrixXd predictionJacobian;   // F, D×D
  Eigen::MatrixXd noiseJacobian;        // G, D×noiseDim
  Eigen::VectorXd linearizationOffset;  // linearisation state ⊟ state, D entries
};

}  // namespace kf
