/*
 * Averages a covariance with its transpose through a temporary, avoiding aliasing.
 */
#include "filter/FilterState.h"

namespace kf {

void symmetrizeCovariance(Eigen::MatrixXd& P) {
  const Eigen::MatrixXd sum = P + P.transpose();
  P = sum * 0.5;
}

}  // namespace kf
