/*
 * Turns one feature of the estimator state into that feature as seen from a chosen camera, and
 * then into a pixel, each step paired with its Jacobian. The caller sets the slot, the camera and
 * the camera container before the first step; its output is the second step's input. Out-of-range
 * slots are caught in both the value and the Jacobian.
 */
#include "vins/FeatureOutputTransforms.h"

#include <cmath>

namespace ruzer {

TransformFeatureOutputCT::TransformFeatureOutputCT()
    : outputCameraIndex(0), featureIndex(-1), multiCamera(nullptr) {}

namespace {
bool isSlot(int index) { return index >= 0 && index < static_cast<int>(kMaxFeatures); }
}  // namespace

void TransformFeatureOutputCT::evalTransform(FeatureOutput& output, const EstimatorState& input) {
  if (!isSlot(featureIndex) || multiCamera == nullptr) return;
  input.updateMultiCameraExtrinsics(*multiCamera);
  const RobocentricFeatureElement& feature = input.fea(featureIndex);
  RobocentricFeatureElement& out = output.get<0>();
  multiCamera->transferFeature(outputCameraIndex, feature.coordinates, feature.distance, out.coordinates,
                               out.distance);
  // Bearing and distance are already in the output here, so this return and the one below leave
  // out the warp alone.
  if (!feature.coordinates.trackWarp || !feature.coordinates.prepareWarpNor()) return;
  // The warp moves with the bearing's tangent plane; it is expressed in the
  // output's own bearing basis, which is what get_warp_c reads it in.
  const double d = feature.distance.getDistance();
  const kf::NormalVectorElement& bearing = feature.coordinates.get_nor();
  const double dOut = (d * bearing.direction()).norm();
  if (!(dOut > 0.0) || !std::isfinite(dOut)) return;
  const Eigen::Matrix<double, 3, 2> mIn = bearing.directionDerivative();
  const Eigen::Matrix<double, 3, 2> mOut = out.coordinates.get_nor().directionDerivative();
  // Read from the right: the warp's columns become 3D shifts at distance d, are projected onto the
  // output's tangent basis, and are divided by the output distance to become bearing changes
  // again.
  const Eigen::Matrix2d warp = (1.0 / dOut) * mOut.transpose() * (d * mIn) * feature.coordinates.get_warp_nor();
  out.coordinates.set_warp_nor(warp);
}

void TransformFeatureOutputCT::jacobianTransform(Eigen::MatrixXd& J, const EstimatorState&) {
  J.setZero(FeatureOutput::D, EstimatorState::D);
  // Without a valid slot the Jacobian stays zero, so a covariance passed through it comes out
  // zero.
  if (isSlot(featureIndex)) J.block<3, 3>(0, featureRow(featureIndex)).setIdentity();
}

void PixelOutputCT::evalTransform(PixelOutput& output, const FeatureOutput& input) {
  output.get<0>().value = input.get<0>().coordinates.get_c().cast<double>();
}

void PixelOutputCT::jacobianTransform(Eigen::MatrixXd& J, const FeatureOutput& input) {
  J.setZero(PixelOutput::D, FeatureOutput::D);
  J.block<2, 2>(0, 0) = input.get<0>().coordinates.get_J();
}

}  // namespace ruzer
