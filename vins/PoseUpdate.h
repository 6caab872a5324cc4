#pragma once

// The pose update: corrects the estimator with the measured pose (position
// and attitude) of a frame V rigidly attached to the IMU frame M, expressed in
// a reference frame I. In the fixed-frame class (inertialPoseIndex -1) I is
// the update's own IrIW, qWI; in the extra-pose class it is the state's extra
// pose inertialPoseIndex ("pop", "poa"). The frame offset MrMV, qVM is always
// the update's own (bodyPoseIndex -1). The fiducial pose uses the fixed-frame
// class, the GPS position and GPS yaw measurements the extra-pose class.
//
// R(q) below is the active rotation of q (Eigen's toRotationMatrix()).
// Runs inside the filter's safe update on the image thread; takes no lock.

#include <cmath>
#include <iostream>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "filter/EstimatorStates.h"
#include "filter/OutlierDetection.h"
#include "filter/Rotation.h"
#include "filter/Update.h"
#include "vins/EstimatorTypes.h"

namespace ruzer {

using PoseOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 6, 1>>;

template <typename FilterStateT, int inertialPoseIndex, int bodyPoseIndex>
class PoseUpdate
    : public kf::Update<PoseInnovation, FilterStateT, PoseUpdateMeas, PoseUpdateNoise, PoseOutlierDetection> {
  static_assert(bodyPoseIndex == -1, "the frame offset is always the update's own");

 public:
  using Base = kf::Update<PoseInnovation, FilterStateT, PoseUpdateMeas, PoseUpdateNoise, PoseOutlierDetection>;
  using State = typename Base::State;
  using FilterState = FilterStateT;
  static constexpr bool extraPose = inertialPoseIndex >= 0;
  static constexpr int D = Base::D;
  static constexpr int posRow = State::template elementStart<State::_pos>();
  static constexpr int attRow = State::template elementStart<State::_att>();
  static constexpr int popRow = State::template elementStart<State::_pop>() + 3 * (extraPose ? inertialPoseIndex : 0);
  static constexpr int poaRow = State::template elementStart<State::_poa>() + 3 * (extraPose ? inertialPoseIndex : 0);

  PoseUpdate() {
    this->disablePreAndPostProcessingWarning = true;
    // The iteration settings and the base's noise keys are not read from the
    // file: the noise comes from defaultUpdateNoise or the measurement.
    this->intRegister.removeVariable(&this->maxNumIteration);
    this->doubleRegister.removeVariable(&this->updateVecNormTermination);
    for (int i = 0; i < 6; ++i) this->doubleRegister.removeVariable(&this->updnoiP(i, i));

    auto& doubles = this->doubleRegister;
    auto& bools = this->boolRegister;
    doubles.registerVector3("MrMV", MrMV);
    doubles.registerQuaternion("qVM", qVM);
    doubles.registerVector3("IrIW", IrIW);
    doubles.registerQuaternion("qWI", qWI);
    doubles.registerVariable("timeOffset", &timeOffset);
    bools.registerVariable("enablePosition", &enablePosition);
    bools.registerVariable("enableAttitude", &enableAttitude);
    bools.registerVariable("noFeedbackToRuzer", &noFeedbackToRuzer);
    // One key, two switches: absent, the alignment runs with the gravity
    // test; present, either without it (true) or not at all (false).
    bools.registerVariable("doInertialAlignmentAtStart", &doInertialAlignmentAtStart);
    bools.registerVariable("doInertialAlignmentAtStart", &gravityCheckBypass);
    bools.registerVariable("useOdometryCov", &useOdometryCov);
    doubles.registerVariable("gravityDiffTh", &gravityDiffTh);
    const char* names[6] = {"pos_0", "pos_1", "pos_2", "att_0", "att_1", "att_2"};
    for (int i = 0; i < 6; ++i)
      doubles.registerVariable(std::string("UpdateNoise.") + names[i], &defaultUpdateNoise(i, i));
  }

  // The reference frame I the innovation uses.
  Eigen::Vector3d referencePosition(const State& state) const {
    if constexpr (extraPose)
      return state.pop(inertialPoseIndex);
    else
      return IrIW;
  }
  kf::Quaternion referenceAttitude(const State& state) const {
    if constexpr (extraPose)
      return state.poa(inertialPoseIndex);
    else
      return qWI;
  }

  void evalInnovation(PoseInnovation& y, const State& state, const PoseUpdateNoise& noise) override {
    const Eigen::Vector3d& np = noise.template get<0>().value;
    const Eigen::Vector3d& na = noise.template get<1>().value;
    Eigen::Vector3d& yp = y.template get<0>().value;
    kf::Quaternion& ya = y.template get<1>().value;
    const kf::Quaternion qWIv = referenceAttitude(state);
    if (enablePosition) {
      const Eigen::Vector3d predicted =
          referencePosition(state) +
          qWIv.toRotationMatrix() * (state.pos() + state.att().toRotationMatrix().transpose() * MrMV);
      yp = predicted - this->meas.position() + np;
    } else {
      yp = np;
    }
    if (enableAttitude) {
      const kf::Quaternion predicted = qWIv * state.att().conjugate() * qVM;
      ya = this->meas.attitude().conjugate() * predicted * kf::rotationVectorToQuaternion(na);
    } else {
      ya = kf::rotationVectorToQuaternion(na);
    }
  }

  void jacobianState(Eigen::MatrixXd& H, const State& state) override {
    H.setZero(6, D);
    const Eigen::Matrix3d RWI = referenceAttitude(state).toRotationMatrix();
    const Eigen::Vector3d u = state.att().toRotationMatrix().transpose() * MrMV;
    const Eigen::Vector3d v = state.pos() + u;
    const Eigen::Matrix3d RB = (state.att().conjugate() * qVM).toRotationMatrix();
    if (enablePosition) {
      if (!noFeedbackToRuzer) {
        H.template block<3, 3>(0, posRow) = RWI;
        H.template block<3, 3>(0, attRow) = RWI * kf::skewMatrix(u);
      }
      if constexpr (extraPose) {
        H.template block<3, 3>(0, popRow).setIdentity();
        H.template block<3, 3>(0, poaRow) = -RWI * kf::skewMatrix(v);
      }
    }
    if (enableAttitude) {
      if (!noFeedbackToRuzer) H.template block<3, 3>(3, attRow) = -RB.transpose();
      if constexpr (extraPose) H.template block<3, 3>(3, poaRow) = RB.transpose();
    }
  }

  void jacobianNoise(Eigen::MatrixXd& Hn, const State&) override { Hn.setIdentity(6, 6); }

  void preProcessing(FilterState& fs, const PoseUpdateMeas& measurement, bool& finished) override {
    finished = false;
    State& state = fs.state;
    if (!inertialAlignmentDone && doInertialAlignmentAtStart) {
      if (gravityDiffTh > 0.0 && !gravityCheckBypass) {
        qWI = measurement.attitude() * qVM.conjugate() * state.att();
        const double x = qWI.x(), y = qWI.y();
        const double tilt = 1000.0 * std::acos(1.0 - 2.0 * (x * x + y * y));
        std::cout << "Filter: PRA - gravity diff : " << tilt << " (mrad) ";
        if (tilt > gravityDiffTh) {
          std::cout << " rejected" << std::endl;
          finished = true;
          return;
        }
        std::cout << " accepted" << std::endl;
      } else {
        std::cout << "Filter: GPS - lock in " << std::endl;
      }
      if constexpr (extraPose) state.poa(inertialPoseIndex) = qWI;
      IrIW = measurement.position() -
             qWI.toRotationMatrix() * (state.pos() + state.att().toRotationMatrix().transpose() * MrMV);
      if constexpr (extraPose) state.pop(inertialPoseIndex) = IrIW;
      inertialAlignmentDone = true;
    }
    this->updnoiP = useOdometryCov ? measurement.covariance : defaultUpdateNoise;
    if (enablePosition != enableAttitude) {
      this->updnoiP.template block<3, 3>(0, 3).setZero();
      this->updnoiP.template block<3, 3>(3, 0).setZero();
    }
  }

  void postProcessing(FilterState&, const PoseUpdateMeas&, PoseOutlierDetection&, bool& finished) override {
    finished = true;
  }

  Eigen::Vector3d MrMV = Eigen::Vector3d::Zero();      // position of V in M
  kf::Quaternion qVM = kf::Quaternion::Identity();     // rotation between V and M
  Eigen::Vector3d IrIW = Eigen::Vector3d::Zero();      // reference frame: position part
  kf::Quaternion qWI = kf::Quaternion::Identity();     // reference frame: attitude part
  bool enablePosition = true;
  bool enableAttitude = true;
  bool noFeedbackToRuzer = true;  // no Jacobian columns for the IMU position and attitude
  bool doInertialAlignmentAtStart = true;
  bool gravityCheckBypass = false;
  bool useOdometryCov = false;  // noise from the measurement instead of defaultUpdateNoise
  double gravityDiffTh = -1.0;  // mrad; 0 or less: no gravity test
  double timeOffset = 0.0;      // read, used by nothing
  bool inertialAlignmentDone = false;
  Eigen::Matrix<double, 6, 6> defaultUpdateNoise = Eigen::Matrix<double, 6, 6>::Identity() * 0.0001;
};

// The fiducial pose update, in the fixed frame of its parameters.
using FiducialPoseUpdate = PoseUpdate<EstimatorFilterState, -1, -1>;
// The GPS position and yaw updates, in the state's extra pose 0.
using ExtraPoseUpdate = PoseUpdate<EstimatorFilterState, 0, -1>;

}  // namespace ruzer
