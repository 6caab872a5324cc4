#pragma once

// A function from an input state to an output state with its Jacobian, used
// to turn a state and its covariance into a derived quantity with a covariance.

#include <Eigen/Core>

#include "filter/ModelBase.h"

namespace kf {

template <typename Input, typename Output>
class CoordinateTransform : public ModelBase {
 public:
  using InputState = Input;
  using OutputState = Output;
  static constexpr int inputDim = Input::D;
  static constexpr int outputDim = Output::D;

  CoordinateTransform() : J(Output::D, Input::D), S(Output::D, Output::D) {}

  virtual void evalTransform(Output& output, const Input& input) = 0;
  virtual void jacobianTransform(Eigen::MatrixXd& jacobian, const Input& input) = 0;
  // Hook to add what the linear propagation misses; nothing by default.
  virtual void adjustOutputCovariance(Eigen::MatrixXd& /*outputCovariance*/, const Input& /*input*/) {}

  // out := J·P·Jᵀ (resized to the output dimension), then adjustOutputCovariance.
  // Does not evaluate the output state itself.
  void transformCovariance(const Input& input, const Eigen::MatrixXd& P, Eigen::MatrixXd& out) {
    jacobianTransform(J, input);
    out = J * P * J.transpose();
    adjustOutputCovariance(out, input);
  }

  Eigen::MatrixXd J;  // output dimension × input dimension
  Eigen::MatrixXd S;  // back-projection working matrix, output dimension square
  Output output;
};

}  // namespace kf
