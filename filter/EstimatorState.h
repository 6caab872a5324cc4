#pragma once

// The state the estimator estimates: 147 tangent dimensions for 40 features,
// one camera and one extra pose, with the non-estimated data that travels
// with it in its last element.
//
// rows: pos 0-2, vel 3-5, acb 6-8, gyb 9-11, att 12-14, vep 15-17,
//       vea 18-20, fea 21-140 (feature i: bearing 21+3i, 22+3i, depth 23+3i),
//       pop 141-143, poa 144-146; the auxiliary owns no row.

#include <array>

#include <Eigen/Core>

#include "filter/Elements.h"
#include "filter/MultiCamera.h"
#include "filter/RobocentricFeatureElement.h"
#include "filter/State.h"

namespace ruzer {

template <unsigned nMax, int nLevels, int patchSize, int nCam, int nPose>
class StateAuxiliary : public kf::AuxiliaryBase<StateAuxiliary<nMax, nLevels, patchSize, nCam, nPose>> {
 public:
  StateAuxiliary() {
    estimatedRate.setZero();
    measuredRate.setZero();
    rateCovariance.setIdentity();
    for (auto& m : directMatrix) m.setIdentity();
    for (auto& v : directInnovation) v.setZero();
    for (auto& b : bearingMeasurement) b.name.clear();
    for (auto& q : qCM) q.setIdentity();
    for (auto& r : MrMC) r.setZero();
    poseUpdateAttitude.setIdentity();
    poseUpdatePosition.setZero();
  }
  // Every field and the bearing values; the element name and the bearing
  // names stay empty.
  StateAuxiliary(const StateAuxiliary& other) : kf::AuxiliaryBase<StateAuxiliary>() { copyFields(other); }
  // The element name and every field; of the bearings only their values.
  StateAuxiliary& operator=(const StateAuxiliary& other) {
    if (this != &other) {
      this->name = other.name;
      copyFields(other);
    }
    return *this;
  }

  Eigen::Vector3d estimatedRate;   // gyroscope measurement minus "gyb", rad/s
  Eigen::Vector3d measuredRate;    // gyroscope measurement, rad/s
  Eigen::Matrix3d rateCovariance;  // added to the output's rate block
  std::array<Eigen::Matrix2d, nMax> directMatrix;
  std::array<Eigen::Vector2d, nMax> directInnovation;
  std::array<kf::NormalVectorElement, nMax> bearingMeasurement;
  // Camera extrinsics used while doVECalibration is off: C(qCM) turns IMU
  // coordinates into camera coordinates; MrMC is the camera position in the
  // IMU frame (metres).
  std::array<kf::Quaternion, nCam> qCM;
  std::array<Eigen::Vector3d, nCam> MrMC;
  bool doVECalibration = true;
  int activeFeature = 0;
  int activeCameraCounter = 0;
  double timeWithoutInertialMotion = 0.0;  // seconds
  double timeWithoutImageMotion = 0.0;     // seconds
  kf::Quaternion poseUpdateAttitude;
  Eigen::Vector3d poseUpdatePosition;

 private:
  void copyFields(const StateAuxiliary& other) {
    estimatedRate = other.estimatedRate;
    measuredRate = other.measuredRate;
    rateCovariance = other.rateCovariance;
    directMatrix = other.directMatrix;
    directInnovation = other.directInnovation;
    for (unsigned i = 0; i < nMax; ++i) bearingMeasurement[i].q = other.bearingMeasurement[i].q;
    qCM = other.qCM;
    MrMC = other.MrMC;
    doVECalibration = other.doVECalibration;
    activeFeature = other.activeFeature;
    activeCameraCounter = other.activeCameraCounter;
    timeWithoutInertialMotion = other.timeWithoutInertialMotion;
    timeWithoutImageMotion = other.timeWithoutImageMotion;
    poseUpdateAttitude = other.poseUpdateAttitude;
    poseUpdatePosition = other.poseUpdatePosition;
  }
};

template <unsigned nMax, int nLevels, int patchSize, int nCam, int nPose>
class State
    : public kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 4>, kf::QuaternionElement,
                       kf::ArrayElement<kf::VectorElement<3>, nCam>, kf::ArrayElement<kf::QuaternionElement, nCam>,
                       kf::ArrayElement<RobocentricFeatureElement, static_cast<int>(nMax)>,
                       kf::ArrayElement<kf::VectorElement<3>, nPose>, kf::ArrayElement<kf::QuaternionElement, nPose>,
                       StateAuxiliary<nMax, nLevels, patchSize, nCam, nPose>> {
 public:
  using Base = kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 4>, kf::QuaternionElement,
                         kf::ArrayElement<kf::VectorElement<3>, nCam>, kf::ArrayElement<kf::QuaternionElement, nCam>,
                         kf::ArrayElement<RobocentricFeatureElement, static_cast<int>(nMax)>,
                         kf::ArrayElement<kf::VectorElement<3>, nPose>, kf::ArrayElement<kf::QuaternionElement, nPose>,
                         StateAuxiliary<nMax, nLevels, patchSize, nCam, nPose>>;
  using Auxiliary = StateAuxiliary<nMax, nLevels, patchSize, nCam, nPose>;

  // Element indices.
  static constexpr int _pos = 0;
  static constexpr int _vel = 1;
  static constexpr int _acb = 2;
  static constexpr int _gyb = 3;
  static constexpr int _att = 4;
  static constexpr int _vep = 5;
  static constexpr int _vea = 6;
  static constexpr int _fea = 7;
  static constexpr int _pop = 8;
  static constexpr int _poa = 9;
  static constexpr int _aux = 10;

  static constexpr const char* elementNames[] = {"pos", "vel", "acb", "gyb", "att", "vep",
                                                 "vea", "fea", "pop", "poa", "auxiliary"};

  State() {
    this->forEachIndex([this]<int i>() { std::get<i>(this->elements).name = elementNames[i]; });
  }
  State(const State& other) = default;
  State& operator=(const State& other) = default;

  Eigen::Vector3d& pos() { return this->template get<_pos>().value; }
  const Eigen::Vector3d& pos() const { return this->template get<_pos>().value; }
  Eigen::Vector3d& vel() { return this->template get<_vel>().value; }
  const Eigen::Vector3d& vel() const { return this->template get<_vel>().value; }
  Eigen::Vector3d& acb() { return this->template get<_acb>().value; }
  const Eigen::Vector3d& acb() const { return this->template get<_acb>().value; }
  Eigen::Vector3d& gyb() { return this->template get<_gyb>().value; }
  const Eigen::Vector3d& gyb() const { return this->template get<_gyb>().value; }
  kf::Quaternion& att() { return this->template get<_att>().value; }
  const kf::Quaternion& att() const { return this->template get<_att>().value; }
  Eigen::Vector3d& vep(unsigned camera) { return this->template get<_vep>().array[camera].value; }
  const Eigen::Vector3d& vep(unsigned camera) const { return this->template get<_vep>().array[camera].value; }
  kf::Quaternion& vea(unsigned camera) { return this->template get<_vea>().array[camera].value; }
  const kf::Quaternion& vea(unsigned camera) const { return this->template get<_vea>().array[camera].value; }
  RobocentricFeatureElement& fea(unsigned feature) { return this->template get<_fea>().array[feature]; }
  const RobocentricFeatureElement& fea(unsigned feature) const { return this->template get<_fea>().array[feature]; }
  Eigen::Vector3d& pop(unsigned pose) { return this->template get<_pop>().array[pose].value; }
  const Eigen::Vector3d& pop(unsigned pose) const { return this->template get<_pop>().array[pose].value; }
  kf::Quaternion& poa(unsigned pose) { return this->template get<_poa>().array[pose].value; }
  const kf::Quaternion& poa(unsigned pose) const { return this->template get<_poa>().array[pose].value; }
  Auxiliary& aux() { return this->template get<_aux>(); }
  const Auxiliary& aux() const { return this->template get<_aux>(); }

  // Camera extrinsics as this state holds them: the "vep"/"vea" elements while
  // the extrinsics are calibrated, otherwise the fixed copies of the auxiliary.
  const Eigen::Vector3d& cameraPosition(unsigned camera) const {
    return aux().doVECalibration ? vep(camera) : aux().MrMC[camera];
  }
  const kf::Quaternion& cameraRotation(unsigned camera) const {
    return aux().doVECalibration ? vea(camera) : aux().qCM[camera];
  }

  void updateMultiCameraExtrinsics(MultiCamera<nCam>& multiCamera) const {
    for (int i = 0; i < nCam; ++i) {
      multiCamera.MrMC[i] = cameraPosition(i);
      multiCamera.qCM[i] = cameraRotation(i);
    }
  }
};

}  // namespace ruzer
