#include "vins/ImgUpdate.h"

namespace ruzer {

ImgUpdate::ImgUpdate() : featureOutputJac(FeatureOutput::D, EstimatorState::D) {
  disablePreAndPostProcessingWarning = true;
  doubleRegister.registerVariable("uncertaintyTh", &uncertaintyTh);
  intRegister.registerVariable("darkTh", &darkTh);
  boolRegister.registerVariable("useDirectMethod", &useDirectMethod);
  featureManagement.registerParameters(*this);
  // The zero-velocity trigger's settings live in the zero-velocity update's
  // sub-section beside that update's own keys.
  addSubHandler("ZeroVelocityUpdate", &zeroVelocityUpdate);
  zeroVelocityUpdate.boolRegister.registerVariable("isEnabled", &zeroVelocityUpdateEnabled);
  zeroVelocityUpdate.doubleRegister.registerVariable("minImgNoMotionTime", &minImgNoMotionTime);
  zeroVelocityUpdate.doubleRegister.registerVariable("minImuNoMotionTime", &minImuNoMotionTime);
}

void ImgUpdate::evalFeatureOutput(const EstimatorState& state) {
  featureOutputCT.multiCamera = multiCamera;
  featureOutputCT.outputCameraIndex = 0;
  featureOutputCT.featureIndex = state.aux().activeFeature;
  featureOutputCT.evalTransform(featureOutput, state);
}

void ImgUpdate::evalInnovation(ImgInnovation& y, const EstimatorState& state, const ImgUpdateNoise& noise) {
  const int i = state.aux().activeFeature;
  if (useDirectMethod) {
    y.get<0>().value = state.aux().directInnovation[i] + noise.get<0>().value;
    return;
  }
  evalFeatureOutput(state);
  Eigen::Vector2d difference;
  featureOutput.get<0>().coordinates.get_nor().differenceTo(state.aux().bearingMeasurement[i], difference.data());
  y.get<0>().value = difference + noise.get<0>().value;
}

void ImgUpdate::jacobianState(Eigen::MatrixXd& H, const EstimatorState& state) {
  const int i = state.aux().activeFeature;
  evalFeatureOutput(state);
  featureOutputCT.jacobianTransform(featureOutputJac, state);
  const kf::NormalVectorElement& bearing = featureOutput.get<0>().coordinates.get_nor();
  H.resize(innDim, D);
  if (useDirectMethod) {
    // The photometric residual moves with the pixel: −A·∂pixel/∂bearing.
    Eigen::Matrix2d pixelJacobian = Eigen::Matrix2d::Zero();
    Eigen::Vector2f pixel;
    if (multiCamera != nullptr) multiCamera->cameras[0].bearingToPixel(bearing, pixel, pixelJacobian);
    H.noalias() = -(state.aux().directMatrix[i] * pixelJacobian) * featureOutputJac.topRows<2>();
  } else {
    bearing.differenceJacobian(state.aux().bearingMeasurement[i], differenceJacobian_);
    H.noalias() = differenceJacobian_ * featureOutputJac.topRows<2>();
  }
}

void ImgUpdate::jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState&) { Hn.setIdentity(innDim, noiseDim); }

}  // namespace ruzer
