/*
 * Moves the estimator state over one IMU interval and supplies the matrices that move its
 * covariance with it. evalPrediction turns rate and acceleration into the new state,
 * jacobianPreviousState and jacobianNoise linearise the same equations, and
 * propagateCovarianceProduct combines the two Jacobians with the noise diagonal. Bearing and depth
 * go through stepFeature in all three, so an edit to the feature motion must be carried into the
 * blocks derived from it. The motion detectors run at the end of a prediction and drive the
 * no-motion clock. Scratch members are reused between calls, so one object serves one thread at a
 * time.
 */
#include "vins/ImuPrediction.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "filter/Rotation.h"

namespace ruzer {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using kf::rotationMatrix;
using kf::rotationVectorJacobian;
using kf::rotationVectorToQuaternion;
using kf::skewMatrix;

// Covariance rows (and noise entries) of the state's elements.
constexpr int kPos = 0, kVel = 3, kAcb = 6, kGyb = 9, kAtt = 12, kVep = 15, kVea = 18, kPop = 141, kPoa = 144;

// Strict and per component: a value equal to the threshold does not count, and a NaN component
// compares false.
bool anyAbove(const Vector3d& v, double threshold) { return (v.cwiseAbs().array() > threshold).any(); }

// A step that cannot be taken (not positive, not finite) counts as no time.
double usableStep(double dt) { return dt > 0.0 && std::isfinite(dt) ? dt : 0.0; }

}  // namespace

// Works on raw samples: the running mean is updated first, then the sample is compared with the
// mean and the mean with the reference. The order matters, because every difference below already
// includes the current sample.
bool InertialMotionWindow::detect(const Vector3d& rate, const Vector3d& acceleration, double dt, double rateThreshold,
                                  double accelerationThreshold) {
  std::lock_guard lock(valuesMutex);
  Values& v = values_;
  if (!started_) {
    v.referenceRate = rate;
    v.referenceAcceleration = acceleration;
    v.meanRate = rate;
    v.meanAcceleration = acceleration;
    started_ = true;
  }
  // A count of 0 gives the old mean no weight, so the first sample after a restart replaces it and
  // the means need no clearing.
  const double c = v.windowCount;
  v.meanRate = (v.meanRate * c + rate) / (c + 1.0);
  v.meanAcceleration = (v.meanAcceleration * c + acceleration) / (c + 1.0);
  // Reached on the eleventh sample of a window (counts 0 to 10). Until then the reference is the
  // previous window's mean, or the very first sample, so a change across a restart still shows up
  // as drift.
  if (v.windowCount == 10) {
    v.referenceRate = v.meanRate;
    v.referenceAcceleration = v.meanAcceleration;
  }
  // The sample has already pulled the mean towards itself, so its deviation shrinks by c / (c +
  // 1). With c = 1 a jump of 1.0 rad/s leaves 0.5, and with c = 0 the difference is zero and only
  // the drift terms can respond.
  const Vector3d dr = rate - v.meanRate;
  const Vector3d da = acceleration - v.meanAcceleration;
  const Vector3d mr = v.meanRate - v.referenceRate;
  const Vector3d ma = v.meanAcceleration - v.referenceAcceleration;
  auto beyond = [&](double factor) {
    return anyAbove(dr, factor * rateThreshold) || anyAbove(mr, factor * rateThreshold) ||
           anyAbove(da, factor * accelerationThreshold) || anyAbove(ma, factor * accelerationThreshold);
  };
  // Four samples in a row beyond the fourfold threshold reach the score of 4. Hits alternating
  // with quiet samples gain 0.5 per pair and reach it at the seventh hit, while one hit in three
  // decays back to 0.
  if (beyond(4.0)) {
    v.motionScore += 1.0f;
  } else {
    v.motionScore -= 0.5f;
    if (v.motionScore < 0.0f) v.motionScore = 0.0f;
  }
  // The age test makes even a still IMU report motion once its window has passed 10 s, which also
  // restarts the clock kept by evalPrediction. windowTime does not yet include this sample's dt.
  const bool motion = beyond(8.0) || v.motionScore >= 4.0f || v.windowTime > 10.0;
  if (!motion) {
    ++v.windowCount;
    v.windowTime += dt;
    return false;
  }
  // The finished window's mean becomes the reference of the next one, so the new window is first
  // judged against the old level.
  v.windowCount = 0;
  v.windowTime = 0.0;
  v.referenceRate = v.meanRate;
  v.referenceAcceleration = v.meanAcceleration;
  v.motionScore = 0.0f;
  return true;
}

// Returns a copy taken under the lock, so the fields belong to the same sample.
InertialMotionWindow::Values InertialMotionWindow::values() const {
  std::lock_guard lock(valuesMutex);
  return values_;
}

// Built on first use; the language makes that initialisation thread-safe.
InertialMotionWindow& sharedInertialMotionWindow() {
  static InertialMotionWindow window;
  return window;
}

// The registers receive addresses of this object's members, so the settings are written straight
// into it and the object has to stay where it was built.
ImuPrediction::ImuPrediction() : g(0.0, 0.0, -9.81), motionWindow_(&sharedInertialMotionWindow()) {
  disablePreAndPostProcessingWarning = true;
  doubleRegister.registerVariable("MotionDetection.inertialMotionRorTh", &inertialMotionRorTh);
  doubleRegister.registerVariable("MotionDetection.inertialMotionAccTh", &inertialMotionAccTh);
  boolRegister.registerVariable("MotionDetection.applyCustomZUPT", &applyCustomZUPT);

  // Shared keys replace the per-row ones of the extrinsics and of the feature
  // slots in use when the filter is built; the extra pose's rows get their
  // keys from the filter.
  auto withdraw = [this](int row) { doubleRegister.removeVariable(&prenoiP(row, row)); };
  for (int row = kVep; row < kVep + 6; ++row) withdraw(row);
  for (int row = kPop; row < kPop + 6; ++row) withdraw(row);
  // maxFeatUsed still has its in-class default of 20 here. A later change does not rerun these
  // loops, so slots above that keep their per-row keys.
  for (int i = 0; i < maxFeatUsed; ++i)
    for (int j = 0; j < 3; ++j) withdraw(featureRow(i) + j);
  // One key is bound to several diagonal entries, which gives the three axes the same noise.
  // Removal goes by address, so it has to come before the new key is registered for the same
  // entry.
  for (int j = 0; j < 3; ++j) {
    doubleRegister.registerVariable("PredictionNoise.vep", &prenoiP(kVep + j, kVep + j));
    doubleRegister.registerVariable("PredictionNoise.vea", &prenoiP(kVea + j, kVea + j));
  }
  for (int i = 0; i < maxFeatUsed; ++i) {
    const int row = featureRow(i);
    doubleRegister.registerVariable("PredictionNoise.nor", &prenoiP(row, row));
    doubleRegister.registerVariable("PredictionNoise.nor", &prenoiP(row + 1, row + 1));
    doubleRegister.registerVariable("PredictionNoise.dep", &prenoiP(row + 2, row + 2));
  }
}

// The cast is unchecked: `from` must really be an ImuPrediction. The detector is shared by
// pointer, so samples predicted by the copy enter the same window as those of the original.
void ImuPrediction::copyModelSettings(const kf::Prediction<EstimatorFilterState>& from) {
  kf::Prediction<EstimatorFilterState>::copyModelSettings(from);
  const auto& other = static_cast<const ImuPrediction&>(from);
  g = other.g;
  inertialMotionRorTh = other.inertialMotionRorTh;
  inertialMotionAccTh = other.inertialMotionAccTh;
  applyCustomZUPT = other.applyCustomZUPT;
  maxFeatUsed = other.maxFeatUsed;
  motionWindow_ = other.motionWindow_;
}

// The window is not owned; it must outlive this prediction and every prediction that copied its
// settings.
void ImuPrediction::setMotionWindow(InertialMotionWindow* window) {
  motionWindow_ = window != nullptr ? window : &sharedInertialMotionWindow();
}

// The setting is a plain int that may hold anything; the clamp keeps slot loops inside the feature
// arrays.
int ImuPrediction::usedSlots() const { return std::clamp(maxFeatUsed, 0, static_cast<int>(kMaxFeatures)); }

// Fills `step` for one feature in camera 0. The Jacobians pass zero noise and s = 0, so they
// linearise about the noise-free motion.
void ImuPrediction::stepFeature(FeatureStep& step, const kf::NormalVectorElement& bearing,
                                const FeatureDistance& distance, const Vector3d& camRor, const Vector3d& camVel,
                                const Vector3d& bearingNoise, double dt, double s) const {
  step.n = bearing.direction();
  step.M = bearing.directionDerivative();
  step.d = distance.getDistance();
  step.k = distance.parameterDerivative();
  // The rotation about the bearing itself is removed, as it does not move the direction. For n =
  // (0,0,1), camVel = (1,0,0), d = 2 and dt = 0.01 the translation part is (0, 0.005, 0). The
  // distance must not be zero.
  step.u = dt * (step.n.cross(camVel) / step.d + camRor - step.n.dot(camRor) * step.n) +
           s * (bearingNoise(0) * bearing.tangent1() + bearingNoise(1) * bearing.tangent2());
  const kf::Quaternion turn = rotationVectorToQuaternion(step.u);
  step.predicted.q = bearing.q * turn;
  const Matrix3d nNewCross = skewMatrix(step.predicted.direction());
  const Eigen::Matrix<double, 3, 2> mNew = step.predicted.directionDerivative();
  const Matrix3d lambda = rotationVectorJacobian(step.u);
  // Maps a change of u to the two tangent coordinates at the new bearing, so it needs
  // step.predicted to be set first.
  step.K = mNew.transpose() * nNewCross * lambda;
  // d u / d n at fixed camera motion and depth.
  const Matrix3d dudn = -skewMatrix(camVel) / step.d - step.n.dot(camRor) * Matrix3d::Identity() -
                        step.n * camRor.transpose();
  // The old bearing acts in two ways: it changes the rotation u, and it is itself carried along by
  // the turn. Both are projected onto the tangents of the new bearing.
  step.B = mNew.transpose() * (dt * nNewCross * lambda * dudn + rotationMatrix(turn)) * step.M;
}

void ImuPrediction::evalPrediction(State& out, const State& in, const Noise& noise, double dt, bool stateOnly) {
  // A rejected step also leaves the clocks as they were and feeds nothing to the motion detector.
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    if (&out != &in) out = in;
    return;
  }
  // Noise is scaled with the root of time so that its variance grows linearly with dt.
  const double s = std::sqrt(dt);
  const Vector3d acc = meas.get<PredictionMeas::_acc>().value;
  const Vector3d gyr = meas.get<PredictionMeas::_gyr>().value;
  // Every input is read before anything is written: out may be in.
  const Vector3d pos = in.pos(), vel = in.vel(), acb = in.acb(), gyb = in.gyb();
  const kf::Quaternion att = in.att();
  const Vector3d MrMC = in.cameraPosition(0);
  const kf::Quaternion qCM = in.cameraRotation(0);
  const Vector3d IrIW = in.pop(0);
  const kf::Quaternion qWI = in.poa(0);
  const double inertialStill = in.aux().timeWithoutInertialMotion;
  const double imageStill = in.aux().timeWithoutImageMotion;

  // Stored without the noise term, unlike omega below, which drives the motion.
  out.aux().estimatedRate = gyr - gyb;
  out.aux().measuredRate = gyr;
  // Dividing by s makes the later multiplication by dt come out as s times the noise: with dt =
  // 0.01 and s = 0.1, 0.01 / 0.1 = 0.1.
  const Vector3d omega = gyr - gyb + noise.get<4>().value / s;
  const Vector3d dOmega = dt * omega;

  // With stateOnly no feature is read or written, so a separate `out` keeps the features it had;
  // the same holds for slots beyond usedSlots().
  const int slots = stateOnly ? 0 : usedSlots();
  if (slots > 0) {
    const Matrix3d A = rotationMatrix(qCM);
    const Vector3d camRor = A * omega;
    // The IMU's own velocity is -vel, since pos changes by -C * vel; the cross product adds the
    // lever arm of the camera.
    const Vector3d camVel = A * (omega.cross(MrMC) - vel);
    FeatureStep step;
    for (int i = 0; i < slots; ++i) {
      const RobocentricFeatureElement& source = in.fea(i);
      RobocentricFeatureElement& target = out.fea(i);
      if (&out != &in) {
        target.coordinates.assign(source.coordinates);
        target.distance.type = source.distance.type;
        target.distance.p = source.distance.p;
      }
      // A feature outside camera 0 has been copied but gets no motion step.
      if (source.coordinates.cameraIndex != 0) continue;
      // source and target are the same object when out is in, so the step works from a private
      // copy while the target is overwritten.
      scratchCoordinates_.assign(source.coordinates);
      scratchDistance_.type = source.distance.type;
      scratchDistance_.p = source.distance.p;
      const Vector3d featureNoise = noise.get<7>().array[i].value;
      stepFeature(step, scratchCoordinates_.get_nor(), scratchDistance_, camRor, camVel, featureNoise, dt, s);
      // Moving towards the feature shortens its distance, and k converts that to the parameter.
      // For p = 1/d at d = 2, k = -0.25, so 1 m/s along the bearing for 0.01 s takes p from 0.5 to
      // 0.5025.
      target.distance.p = scratchDistance_.p - dt * step.k * step.n.dot(camVel) + s * featureNoise(2);
      target.coordinates.setBearing(step.predicted, true);
      // The warp is expressed in bearing increments, so the same B that maps an old increment to a
      // new one carries it along.
      if (scratchCoordinates_.trackWarp) target.coordinates.set_warp_nor(step.B * scratchCoordinates_.get_warp_nor());
    }
  }

  const Matrix3d C = rotationMatrix(att);
  out.pos() = pos - dt * C * vel + s * noise.get<0>().value;
  // For a level IMU at rest, acc - acb is (0, 0, 9.81) and cancels C^T * g, so the velocity stays
  // put.
  out.vel() = (Matrix3d::Identity() - skewMatrix(dOmega)) * vel - dt * (acc - acb + C.transpose() * g) +
              s * noise.get<1>().value;
  out.acb() = acb + s * noise.get<2>().value;
  out.gyb() = gyb + s * noise.get<3>().value;
  out.att() = rotationVectorToQuaternion(-dOmega) * att;
  const Vector3d newMrMC = MrMC + s * noise.get<5>().array[0].value;
  kf::Quaternion newqCM = qCM * rotationVectorToQuaternion(s * noise.get<6>().array[0].value);
  newqCM.normalize();
  // During calibration the extrinsics are estimated states; otherwise the auxiliary holds them.
  // The Jacobian makes the same distinction.
  if (out.aux().doVECalibration) {
    out.vep(0) = newMrMC;
    out.vea(0) = newqCM;
  } else {
    out.aux().MrMC[0] = newMrMC;
    out.aux().qCM[0] = newqCM;
  }
  out.pop(0) = IrIW + s * noise.get<8>().array[0].value;
  out.poa(0) = qWI * rotationVectorToQuaternion(s * noise.get<9>().array[0].value);

  // Normalised before the detector runs, because detectInertialMotion builds a rotation matrix
  // from the new attitude.
  out.get<State::_att>().normalizeValue();
  for (int i = 0; i < slots; ++i) out.fea(i).normalizeValue();
  out.get<State::_poa>().normalizeValue();

  // The detector sees the biases and attitude just predicted.
  const bool motion =
      applyCustomZUPT ? detectInertialMotionWindowed(out, meas, dt) : detectInertialMotion(out, meas, dt);
  // Both clocks continue from the values read from `in`. The image clock only grows here, whatever
  // the IMU does.
  out.aux().timeWithoutInertialMotion = motion ? 0.0 : inertialStill + dt;
  out.aux().timeWithoutImageMotion = imageStill + dt;
}

// Expects the state before the step, with `meas` still holding the measurement of that step, or
// the blocks belong to another linearisation point than the prediction.
void ImuPrediction::jacobianPreviousState(Eigen::MatrixXd& F, const State& state, double dtIn, bool coreOnly) {
  const double dt = usableStep(dtIn);
  F.setZero(D, D);
  const Vector3d gyr = meas.get<PredictionMeas::_gyr>().value;
  const Vector3d vel = state.vel();
  const Vector3d omega = gyr - state.gyb();
  const Vector3d dOmega = dt * omega;
  const Matrix3d C = rotationMatrix(state.att());
  const Matrix3d I = Matrix3d::Identity();

  F.block<3, 3>(kPos, kPos) = I;
  F.block<3, 3>(kPos, kVel) = -dt * C;
  F.block<3, 3>(kPos, kAtt) = -dt * skewMatrix(C * vel);
  F.block<3, 3>(kVel, kVel) = I - skewMatrix(dOmega);
  F.block<3, 3>(kVel, kAcb) = dt * I;
  F.block<3, 3>(kVel, kGyb) = -dt * skewMatrix(vel);
  F.block<3, 3>(kVel, kAtt) = dt * C.transpose() * skewMatrix(g);
  F.block<3, 3>(kAcb, kAcb) = I;
  F.block<3, 3>(kGyb, kGyb) = I;
  // Attitude increments are in world axes: the turn by the body rate leaves them unchanged, hence
  // the identity below, while a gyro bias error must be rotated there by C.
  F.block<3, 3>(kAtt, kGyb) = dt * C * rotationVectorJacobian(-dOmega);
  F.block<3, 3>(kAtt, kAtt) = I;
  if (coreOnly) return;
  F.block<3, 3>(kVep, kVep) = I;
  F.block<3, 3>(kVea, kVea) = I;
  F.block<3, 3>(kPop, kPop) = I;
  F.block<3, 3>(kPoa, kPoa) = I;

  const int slots = usedSlots();
  if (slots == 0) return;
  const bool calibrating = state.aux().doVECalibration;
  const Vector3d rCM = state.cameraPosition(0);
  const Matrix3d A = rotationMatrix(state.cameraRotation(0));
  const Vector3d camRor = A * omega;
  const Vector3d camVel = A * (omega.cross(rCM) - vel);
  const Matrix3d camVelCross = skewMatrix(camVel);
  const Matrix3d omegaCross = skewMatrix(omega);
  const Matrix3d rCross = skewMatrix(rCM);
  FeatureStep step;
  for (int i = 0; i < slots; ++i) {
    const RobocentricFeatureElement& feature = state.fea(i);
    // The slot's rows stay zero, its diagonal included.
    if (feature.coordinates.cameraIndex != 0) continue;
    stepFeature(step, feature.coordinates.get_nor(), feature.distance, camRor, camVel, Vector3d::Zero(), dt, 0.0);
    const int row = featureRow(i);
    const Matrix3d nCross = skewMatrix(step.n);
    const Matrix3d perpendicular = I - step.n * step.n.transpose();
    const double k = step.k, d = step.d;
    const Eigen::RowVector3d nT = step.n.transpose();

    F.block<2, 3>(row, kVel) = -(dt / d) * step.K * nCross * A;
    F.block<1, 3>(row + 2, kVel) = dt * k * nT * A;
    // A gyro bias error reaches the bearing twice: through the camera's turn (perpendicular part)
    // and through the velocity the lever arm produces (rCross part).
    F.block<2, 3>(row, kGyb) = dt * step.K * (nCross * A * rCross / d - perpendicular * A);
    F.block<1, 3>(row + 2, kGyb) = -dt * k * nT * A * rCross;
    // Without calibration the extrinsics come from the auxiliary, so the features do not depend on
    // the vep and vea states and these blocks stay zero.
    if (calibrating) {
      F.block<2, 3>(row, kVep) = (dt / d) * step.K * nCross * A * omegaCross;
      F.block<1, 3>(row + 2, kVep) = -dt * k * nT * A * omegaCross;
      F.block<2, 3>(row, kVea) = dt * step.K * (nCross * camVelCross / d + perpendicular * skewMatrix(camRor));
      F.block<1, 3>(row + 2, kVea) = -dt * k * nT * camVelCross;
    }
    F.block<2, 2>(row, row) = step.B;
    F.block<1, 2>(row + 2, row) = -dt * k * camVel.transpose() * step.M;
    // Derivative of 1/d by the depth parameter. For p = 1/d the distance derivative is -d^2, so
    // the factor reduces to +dt.
    F.block<2, 1>(row, row + 2) =
        -dt * (feature.distance.distanceDerivative() / (d * d)) * step.K * step.n.cross(camVel);
    F(row + 2, row + 2) = 1.0 - dt * feature.distance.parameterDerivativeSlope() * step.n.dot(camVel);
  }
}

// Gyro noise enters omega as +noise/s where the bias enters as -gyb, so the kAtt columns here are
// the kGyb columns of F with opposite sign and s in place of dt.
void ImuPrediction::jacobianNoise(Eigen::MatrixXd& G, const State& state, double dtIn, bool coreOnly) {
  const double dt = usableStep(dtIn);
  const double s = std::sqrt(dt);
  G.setZero(D, noiseDim);
  const Vector3d gyr = meas.get<PredictionMeas::_gyr>().value;
  const Vector3d omega = gyr - state.gyb();
  const Matrix3d C = rotationMatrix(state.att());
  const Matrix3d sI = s * Matrix3d::Identity();

  G.block<3, 3>(kPos, kPos) = sI;
  G.block<3, 3>(kVel, kVel) = sI;
  G.block<3, 3>(kVel, kAtt) = s * skewMatrix(state.vel());
  G.block<3, 3>(kAcb, kAcb) = sI;
  G.block<3, 3>(kGyb, kGyb) = sI;
  G.block<3, 3>(kAtt, kAtt) = -s * C * rotationVectorJacobian(-dt * omega);
  if (coreOnly) return;
  G.block<3, 3>(kVep, kVep) = sI;
  G.block<3, 3>(kVea, kVea) = sI;
  G.block<3, 3>(kPop, kPop) = sI;
  G.block<3, 3>(kPoa, kPoa) = sI;

  const int slots = usedSlots();
  if (slots == 0) return;
  const Vector3d rCM = state.cameraPosition(0);
  const Matrix3d A = rotationMatrix(state.cameraRotation(0));
  const Vector3d camRor = A * omega;
  const Vector3d camVel = A * (omega.cross(rCM) - state.vel());
  const Matrix3d rCross = skewMatrix(rCM);
  FeatureStep step;
  // The feature step uses the extrinsics from before their own noise is added, so extrinsic noise
  // has no block in the feature rows.
  for (int i = 0; i < slots; ++i) {
    const RobocentricFeatureElement& feature = state.fea(i);
    if (feature.coordinates.cameraIndex != 0) continue;
    const kf::NormalVectorElement& bearing = feature.coordinates.get_nor();
    stepFeature(step, bearing, feature.distance, camRor, camVel, Vector3d::Zero(), dt, 0.0);
    const int row = featureRow(i);
    const Matrix3d nCross = skewMatrix(step.n);
    const Matrix3d perpendicular = Matrix3d::Identity() - step.n * step.n.transpose();
    G.block<2, 3>(row, kAtt) = -s * step.K * (nCross * A * rCross / step.d - perpendicular * A);
    G.block<1, 3>(row + 2, kAtt) = s * step.k * step.n.transpose() * A * rCross;
    Eigen::Matrix<double, 3, 2> N;
    N.col(0) = bearing.tangent1();
    N.col(1) = bearing.tangent2();
    // N turns the two bearing noise values into a rotation along the tangents, the way stepFeature
    // adds them to u.
    G.block<2, 2>(row, row) = s * step.K * N;
    G(row + 2, row + 2) = s;
  }
}

// Inverts the motion equations for zero rate and zero acceleration. The velocity is then kept
// rather than zeroed, so the position goes on moving with it.
void ImuPrediction::fillSubstituteMeasurement(FilterState& fs, Meas& measurement, double) {
  measurement.get<PredictionMeas::_gyr>().value = fs.state.gyb();
  measurement.get<PredictionMeas::_acc>().value = fs.state.acb() - rotationMatrix(fs.state.att()).transpose() * g;
}

// Keeps no history, so each sample is judged alone. A level, unbiased IMU reading 10.4 m/s² leaves
// 0.59, above the default 0.5.
bool ImuPrediction::detectInertialMotion(const State& state, const Meas& measurement, double) const {
  const Vector3d specific = measurement.get<PredictionMeas::_acc>().value - state.acb() +
                            rotationMatrix(state.att()).transpose() * g;
  const Vector3d rate = measurement.get<PredictionMeas::_gyr>().value - state.gyb();
  return specific.norm() > inertialMotionAccTh || rate.norm() > inertialMotionRorTh;
}

// Biases are not subtracted: a constant bias sits in the window's mean and reference alike and
// drops out of the differences.
bool ImuPrediction::detectInertialMotionWindowed(const State&, const Meas& measurement, double dt) {
  return motionWindow_->detect(measurement.get<PredictionMeas::_gyr>().value,
                               measurement.get<PredictionMeas::_acc>().value, dt, inertialMotionRorTh,
                               inertialMotionAccTh);
}

// The products go to separate buffers because P is still an input while they are formed. prenoiP
// is not scaled by dt here, since G carries s on both sides and so contributes the factor dt.
void ImuPrediction::propagateCovarianceProduct(Eigen::MatrixXd& P, const Eigen::MatrixXd& F,
                                               const Eigen::MatrixXd& G) {
  sparseProduct_.sandwich(F, P, fpf_);
  sparseProduct_.sandwich(G, prenoiP, gqg_);
  P = fpf_ + gqg_;
}

}  // namespace ruzer
