#pragma once

// A function from an input state to an output state with its Jacobian, used
// to turn a state and its covariance into a derived quantity with a covariance.

#include <array>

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
  // Does not evaluate the output state itself. Output Jacobians usually touch
  // a few rows of a large state: the columns of J that are all zero are left
  // out of the product, which changes nothing for a finite P.
  void transformCovariance(const Input& input, const Eigen::MatrixXd& P, Eigen::MatrixXd& out) {
    jacobianTransform(J, input);
    int used = 0;
    if (J.cols() == inputDim) {
      for (int k = 0; k < inputDim; ++k)
        if (!(J.col(k).array() == 0.0).all()) usedColumns_[used++] = k;
    }
    if (used == inputDim || J.cols() != inputDim) {
      out = J * P * J.transpose();
    } else {
      usedJ_.resize(J.rows(), used);
      usedP_.resize(used, used);
      for (int a = 0; a < used; ++a) {
        usedJ_.col(a) = J.col(usedColumns_[a]);
        for (int b = 0; b < used; ++b) usedP_(a, b) = P(usedColumns_[a], usedColumns_[b]);
      }
      out = usedJ_ * usedP_ * usedJ_.transpose();
    }
    adjustOutputCovariance(out, input);
  }

  Eigen::MatrixXd J;  // output dimension × input dimension
  Eigen::MatrixXd S;  // back-projection working matrix, output dimension square
  Output output;

 private:
  std::array<int, Input::D> usedColumns_{};
  Eigen::MatrixXd usedJ_;
  Eigen::MatrixXd usedP_;
};

}  // namespace kf
