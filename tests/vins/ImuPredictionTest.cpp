// IMU prediction: the model's special cases, its Jacobians against central
// differences through the element increments and the noise entries, the
// block-sparse covariance step against the dense one, the merged step against
// one step per sample, and both motion detectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/Rotation.h"
#include "vins/ImuPrediction.h"
#include "vins/RuzerFilter.h"

namespace {

using ruzer::EstimatorFilterState;
using ruzer::EstimatorState;
using ruzer::ImuPrediction;
using ruzer::PredictionMeas;
using ruzer::PredictionNoise;
using Eigen::Vector3d;
// Error-state layout the tests rely on: rows 0-14 inertial (att ends at row 14), 15-17 vep, 18-20
// vea, then three rows for each of 40 feature slots in 21-140, two for the bearing and one for the
// distance.
constexpr int D = EstimatorState::D;

// Both readings are raw: the biases are still in them, so a test that wants zero rate passes gyb
// and not zero.
PredictionMeas measurement(const Vector3d& acc, const Vector3d& gyr) {
  PredictionMeas m;
  m.get<0>().value = acc;
  m.get<1>().value = gyr;
  return m;
}

// Noise with its entries at their neutral values, which also serves as the base point that
// numericJacobians increments from.
PredictionNoise zeroNoise() {
  PredictionNoise n;
  n.setIdentity();
  return n;
}

kf::NormalVectorElement bearing(const Vector3d& v) {
  kf::NormalVectorElement n;
  n.setDirection(v);
  return n;
}

// A state with every element away from identity, feature slots active (camera
// 0) below `active`, free from there to `free`, and camera 0 beyond again
// (they lie past maxFeatUsed in the tests that use it).
std::unique_ptr<EstimatorState> randomState(int seed, int active, int free, bool trackWarp) {
  auto state = std::make_unique<EstimatorState>();
  state->setIdentity();
  int s = seed;
  state->randomize(s);
  std::mt19937 generator(static_cast<unsigned>(seed));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // The factor scales down the random velocity; tests that need rest overwrite it with zero.
  state->vel() *= 0.7;
  for (int i = 0; i < 40; ++i) {
    auto& feature = state->fea(i);
    // x and y stay within 0.5 of an axis with z = 1, so a bearing is at most about 35 degrees from
    // the optical axis, since atan(0.5 * sqrt(2)) = 35.3.
    feature.coordinates.setBearing(bearing(Vector3d(0.5 * uniform(generator), 0.5 * uniform(generator), 1.0)), false);
    // A cameraIndex of -1 marks a free slot. The slots from `free` up get camera 0 so that
    // maxFeatUsed alone, and not a negative index, decides whether they are skipped.
    feature.coordinates.cameraIndex = i < active || i >= free ? 0 : -1;
    feature.coordinates.trackWarp = trackWarp;
    Eigen::Matrix2d W;
    // The diagonal lies in 0.8 to 1.2 and the other entries within 0.3, so the determinant is at
    // least 0.64 - 0.09 = 0.55 and the warp stays invertible.
    W << 1.0 + 0.2 * uniform(generator), 0.3 * uniform(generator), 0.3 * uniform(generator), 1.0 + 0.2 * uniform(generator);
    feature.coordinates.set_warp_nor(W);
    // Cycles through four distance parametrizations. The type comes before setDistance because p
    // holds the distance in the form the type selects.
    feature.distance.type = i % 4;
    // Distances fall in 0.5 to 2.5, away from zero, where bearing rates divide by the distance.
    feature.distance.setDistance(1.5 + uniform(generator));
  }
  // A lever arm that is not zero makes rotation of the body move the camera, so the coupling of
  // rate and extrinsics takes part in the tests.
  state->vep(0) = Vector3d(0.05, 0.02, 0.01) + 0.05 * Vector3d(uniform(generator), uniform(generator), 0.0);
  return state;
}

// Gives each test its own motion window in place of the one predictions share by default, so
// samples don't carry over from one test to the next. The window is declared before the prediction
// that points to it and is therefore destroyed after it.
class Prediction : public testing::Test {
 protected:
  Prediction() { prediction.setMotionWindow(&window); }
  ruzer::InertialMotionWindow window;
  ImuPrediction prediction;
};

// Feeds the reading of a body at rest: the accelerometer term cancels gravity and the gyro shows
// only its bias. With zero velocity nothing may move, and only the two clocks advance.
TEST_F(Prediction, AtRestEveryElementKeepsItsValue) {
  auto state = randomState(3, 20, 20, true);
  state->vel().setZero();
  state->aux().doVECalibration = true;
  // Gravity is given in the world frame, so it is turned into the body frame with the transposed
  // attitude. The minus sign makes it the reaction an accelerometer senses at rest.
  const Vector3d gravityReaction = -kf::rotationMatrix(state->att()).transpose() * prediction.g;
  prediction.meas = measurement(state->acb() + gravityReaction, state->gyb());
  EstimatorState out = *state;
  prediction.evalPredictionNoiseFree(out, *state, 0.01, false);
  EXPECT_LT((out.pos() - state->pos()).norm(), 1e-15);
  EXPECT_LT((out.vel() - state->vel()).norm(), 1e-15);
  EXPECT_LT((out.att().coeffs() - state->att().coeffs()).norm(), 1e-15);
  for (int i = 0; i < 20; ++i) {
    EXPECT_LT((out.fea(i).coordinates.nor.direction() - state->fea(i).coordinates.nor.direction()).norm(), 1e-15);
    // Equality is exact here: with no camera velocity the distance parameter gets no increment,
    // whatever its type.
    EXPECT_EQ(out.fea(i).distance.p, state->fea(i).distance.p);
    EXPECT_LT((out.fea(i).coordinates.warp_nor - state->fea(i).coordinates.warp_nor).norm(), 1e-14);
  }
  EXPECT_EQ(out.aux().estimatedRate, Vector3d::Zero());
  // measuredRate keeps the raw gyro value, bias included, while estimatedRate above has the bias
  // removed and is therefore zero.
  EXPECT_EQ(out.aux().measuredRate, state->gyb());
  // The clock grows by dt because the detector sees no motion; a detected motion would put it back
  // to zero.
  EXPECT_EQ(out.aux().timeWithoutInertialMotion, state->aux().timeWithoutInertialMotion + 0.01);
  EXPECT_EQ(out.aux().timeWithoutImageMotion, state->aux().timeWithoutImageMotion + 0.01);
}

// Tells three outcomes apart by the distance parameter. A full step predicts active slots below
// maxFeatUsed, copies free ones there and doesn't write the rest; with stateOnly no feature slot
// is written, though pos and att still advance.
TEST_F(Prediction, FeatureSlotsPredictedCopiedOrLeftAlone) {
  prediction.maxFeatUsed = 10;
  auto state = randomState(4, 6, 10, false);  // 0-5 active, 6-9 free, 10-39 past maxFeatUsed
  prediction.meas = measurement(Vector3d(0.3, -0.2, 9.5), Vector3d(0.2, -0.1, 0.4));
  struct Case {
    const char* name;
    bool stateOnly;
  };
  for (const Case c : {Case{"full", false}, Case{"stateOnly", true}}) {
    EstimatorState out;  // a different object: copies show
    out.setIdentity();
    // -7 is a marker that randomState does not produce in the input, so a slot that still holds it
    // was not written.
    for (int i = 0; i < 40; ++i) out.fea(i).distance.p = -7.0;
    prediction.evalPredictionNoiseFree(out, *state, 0.01, c.stateOnly);
    for (int i = 0; i < 40; ++i) {
      // Slots 10-39 carry camera 0 in the input, so a prediction that checked only cameraIndex
      // would overwrite them and fail here.
      const bool copied = !c.stateOnly && i < 10;
      const bool predicted = copied && i < 6;
      const double p = out.fea(i).distance.p;
      if (!copied)
        EXPECT_EQ(p, -7.0) << c.name << " slot " << i;
      else if (predicted)
        EXPECT_NE(p, state->fea(i).distance.p) << c.name << " slot " << i;
      else
        EXPECT_EQ(p, state->fea(i).distance.p) << c.name << " slot " << i;
    }
    EXPECT_NE(out.pos(), state->pos()) << c.name;
    EXPECT_NE(out.att().coeffs(), state->att().coeffs()) << c.name;
  }
}

// Closed-form cases. Turning about the optical axis leaves a bearing on that axis alone and swings
// one at right angles to it; moving along the bearing changes only the distance, at a rate that
// depends on the parametrization.
TEST_F(Prediction, PureRotationAndMotionAlongTheBearing) {
  auto state = randomState(5, 3, 3, false);
  state->vel().setZero();
  // With a zero lever arm, rotation gives the camera no velocity, and the identity vea makes
  // camera and body axes coincide. The distances must then stay exactly equal.
  state->vep(0).setZero();
  state->vea(0).setIdentity();
  state->gyb().setZero();
  state->aux().doVECalibration = true;
  state->fea(0).coordinates.setBearing(bearing(Vector3d::UnitZ()), false);
  state->fea(1).coordinates.setBearing(bearing(Vector3d::UnitX()), false);
  const double w = 0.8, dt = 0.01;
  // The accelerometer value does not matter for the features: they are predicted from the velocity
  // before the step, which is zero.
  prediction.meas = measurement(Vector3d(0, 0, 9.81), Vector3d(0, 0, w));
  EstimatorState out = *state;
  prediction.evalPredictionNoiseFree(out, *state, dt, false);
  EXPECT_EQ(out.fea(0).distance.p, state->fea(0).distance.p);
  EXPECT_EQ(out.fea(1).distance.p, state->fea(1).distance.p);
  EXPECT_LT((out.fea(0).coordinates.nor.direction() - Vector3d::UnitZ()).norm(), 1e-15);
  const Vector3d expected =
      kf::rotationMatrix(kf::rotationVectorToQuaternion(Vector3d(0, 0, dt * w))) * state->fea(1).coordinates.nor.direction();
  EXPECT_LT((out.fea(1).coordinates.nor.direction() - expected).norm(), 1e-12);
  // Pins the sign convention of the rotation: seen from a camera turning by +0.008 rad about z,
  // the x axis moves to about (0.999968, -0.008, 0).
  EXPECT_NEAR(expected.x(), std::cos(dt * w), 1e-6);
  EXPECT_NEAR(expected.y(), -std::sin(dt * w), 1e-6);

  // Straight ahead, the camera approaching at v: camVel = (0, 0, v) with vel = -v·e_z.
  const double v = 0.6;
  state->vel() = Vector3d(0, 0, -v);
  prediction.meas = measurement(Vector3d(0, 0, 9.81), Vector3d::Zero());
  for (const int type : {ruzer::FeatureDistance::Depth, ruzer::FeatureDistance::InverseDepth}) {
    // The bearing of slot 0 is the z axis, so it is parallel to camVel and the cross product that
    // would turn it vanishes.
    auto& f = state->fea(0);
    f.distance.type = type;
    f.distance.p = 0.8;
    out = *state;
    prediction.evalPredictionNoiseFree(out, *state, dt, false);
    // Depth shrinks by dt * v: 0.8 - 0.006 = 0.794. For inverse depth p = 1/d the rate is p * p *
    // v, giving 0.8 + 0.01 * 0.64 * 0.6 = 0.80384.
    const double expectedP = type == ruzer::FeatureDistance::Depth ? 0.8 - dt * v : 0.8 + dt * 0.8 * 0.8 * v;
    EXPECT_NEAR(out.fea(0).distance.p, expectedP, 1e-15) << type;
  }
}

// With doVECalibration off, the extrinsics are read from aux and their noise goes there too,
// leaving vep and vea as they were. The second half compares the features of both modes when the
// two sources hold equal extrinsics.
TEST_F(Prediction, FixedExtrinsicsComeFromTheAuxiliary) {
  auto state = randomState(6, 4, 4, false);
  prediction.meas = measurement(Vector3d(0.3, -0.2, 9.5), Vector3d(0.2, -0.1, 0.4));
  state->aux().doVECalibration = false;
  // Equal values in aux and in the elements are what make the later comparison of the two modes
  // valid.
  state->aux().MrMC[0] = state->vep(0);
  state->aux().qCM[0] = state->vea(0);
  EstimatorState fixed = *state;
  PredictionNoise noise = zeroNoise();
  noise.get<5>().array[0].value = Vector3d(1, 2, 3);  // vep noise: lands on the fixed copy only
  prediction.evalPrediction(fixed, *state, noise, 0.01, false);
  EXPECT_EQ(fixed.vep(0), state->vep(0));
  EXPECT_EQ(fixed.vea(0).coeffs(), state->vea(0).coeffs());
  EXPECT_NE(fixed.aux().MrMC[0], state->aux().MrMC[0]);

  // The features saw the same extrinsics as with the elements selected.
  state->aux().doVECalibration = true;
  EstimatorState calibrating = *state;
  prediction.evalPredictionNoiseFree(calibrating, *state, 0.01, false);
  EstimatorState fixedFree = *state;
  fixedFree.aux().doVECalibration = false;
  // Input and output are the same object here, so this also requires the step to work in place.
  prediction.evalPredictionNoiseFree(fixedFree, fixedFree, 0.01, false);
  for (int i = 0; i < 4; ++i)
    EXPECT_LT((calibrating.fea(i).coordinates.nor.direction() - fixedFree.fea(i).coordinates.nor.direction()).norm(),
              1e-15);
}

// A substitute measurement must cancel the biases, gravity and the velocity coupling of the
// rotating body, so that a step with it leaves velocity and attitude unchanged while position and
// features still move on.
TEST_F(Prediction, SubstituteMeasurementHoldsRateAndVelocity) {
  EstimatorFilterState fs;
  fs.state = *randomState(7, 5, 5, false);
  PredictionMeas m;
  // The same 0.02 s is used for filling and for predicting, so the measurement is applied over the
  // interval it was made for.
  prediction.fillSubstituteMeasurement(fs, m, 0.02);
  prediction.meas = m;
  EstimatorState out = fs.state;
  prediction.evalPredictionNoiseFree(out, fs.state, 0.02, false);
  EXPECT_LT((out.vel() - fs.state.vel()).norm(), 1e-14);
  EXPECT_LT((out.att().coeffs() - fs.state.att().coeffs()).norm(), 1e-15);
  EXPECT_EQ(out.acb(), fs.state.acb());
  EXPECT_EQ(out.gyb(), fs.state.gyb());
  // vel carries the opposite sign of the body's motion, hence the minus: pos moves by -dt * R(att)
  // * vel.
  EXPECT_LT((out.pos() - (fs.state.pos() - 0.02 * kf::rotationMatrix(fs.state.att()) * fs.state.vel())).norm(), 1e-15);
  // The features move only with the camera's translation -vel.
  const Vector3d camVel = -kf::rotationMatrix(fs.state.vea(0)) * fs.state.vel();
  const auto& f = fs.state.fea(0);
  const Vector3d n = f.coordinates.nor.direction();
  const double d = f.distance.getDistance();
  const Vector3d expected =
      kf::rotationMatrix(kf::rotationVectorToQuaternion(0.02 * n.cross(camVel) / d)) * n;
  EXPECT_LT((out.fea(0).coordinates.nor.direction() - expected).norm(), 1e-14);
}

// Zero, negative, NaN and infinite steps must act as no step: the input is copied through, both
// Jacobians stay finite and the noise Jacobian is exactly zero.
TEST_F(Prediction, UnusableTimeStepsLeaveTheState) {
  auto state = randomState(8, 5, 5, false);
  prediction.meas = measurement(Vector3d(1, 2, 3), Vector3d(0.4, 0.5, 0.6));
  for (const double dt : {0.0, -0.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EstimatorState out;
    // Starting from identity and not from *state shows that the values were really copied to the
    // output.
    out.setIdentity();
    prediction.evalPredictionNoiseFree(out, *state, dt, false);
    EXPECT_EQ(out.pos(), state->pos()) << dt;
    EXPECT_EQ(out.att().coeffs(), state->att().coeffs()) << dt;
    EXPECT_EQ(out.fea(2).distance.p, state->fea(2).distance.p) << dt;
    Eigen::MatrixXd F, G;
    prediction.jacobianPreviousState(F, *state, dt, false);
    prediction.jacobianNoise(G, *state, dt, false);
    EXPECT_TRUE(F.allFinite() && G.allFinite()) << dt;
    EXPECT_EQ(G, Eigen::MatrixXd::Zero(D, D)) << dt;
  }
}

// Central differences of the noise-free prediction through the state's own
// increments (F) and through the noise entries (G).
struct Numeric {
  Eigen::MatrixXd F, G;
};

// Perturbs one component at a time in both directions, predicts, and takes the difference of the
// results as increments from the unperturbed prediction fx. Since fx is the common base, (dp - dm)
// / (2h) cancels the second-order terms.
Numeric numericJacobians(ImuPrediction& prediction, const EstimatorState& x, double dt) {
  Numeric out{Eigen::MatrixXd::Zero(D, D), Eigen::MatrixXd::Zero(D, D)};
  EstimatorState fx = x;
  prediction.evalPredictionNoiseFree(fx, x, dt, false);
  EstimatorState xp = x, xm = x, fp = x, fm = x;
  Eigen::VectorXd dp(D), dm(D), increment(D);
  // Small enough that bearing differences take the exact small-angle branch.
  const double h = 1e-7;
  for (int k = 0; k < D; ++k) {
    increment.setZero();
    increment(k) = h;
    x.applyIncrement(increment, xp);
    increment(k) = -h;
    x.applyIncrement(increment, xm);
    // The output starts as the perturbed input because the prediction does not write slots past
    // maxFeatUsed; otherwise they would keep values from an earlier column.
    fp = xp;
    fm = xm;
    prediction.evalPredictionNoiseFree(fp, xp, dt, false);
    prediction.evalPredictionNoiseFree(fm, xm, dt, false);
    fp.differenceTo(fx, dp);
    fm.differenceTo(fx, dm);
    out.F.col(k) = (dp - dm) / (2 * h);
  }
  for (int k = 0; k < D; ++k) {
    for (const double sign : {1.0, -1.0}) {
      PredictionNoise noise = zeroNoise();
      Eigen::VectorXd n = Eigen::VectorXd::Zero(D);
      n(k) = sign * h;
      // Increments the neutral noise rather than adding to raw numbers, so rotation and bearing
      // entries are perturbed through their own maps, as the state is.
      zeroNoise().applyIncrement(n, noise);
      EstimatorState& f = sign > 0 ? fp : fm;
      f = x;
      prediction.evalPrediction(f, x, noise, dt, false);
    }
    fp.differenceTo(fx, dp);
    fm.differenceTo(fx, dm);
    out.G.col(k) = (dp - dm) / (2 * h);
  }
  return out;
}

// Maps a row to its slot and tells whether the Jacobians fill it. In the test below row 56 is (56
// - 21) / 3 = slot 11 and active, row 57 is slot 12 and free, and row 69 is slot 16, past
// maxFeatUsed. Rows outside the feature range count as active.
bool rowIsActive(int row, int maxFeatUsed, const EstimatorState& x) {
  if (row < 21 || row > 140) return true;
  const int slot = (row - 21) / 3;
  return slot < maxFeatUsed && x.fea(slot).coordinates.cameraIndex == 0;
}

// Checks the analytic F and G entry by entry, with warp tracking and extrinsics calibration
// switched, and then the structure that the differences alone would not show.
TEST_F(Prediction, JacobiansMatchCentralDifferences) {
  prediction.maxFeatUsed = 16;
  struct Case {
    bool trackWarp;
    bool calibrating;
    double dt;
  };
  for (const Case c : {Case{false, true, 0.01}, Case{true, true, 0.05}, Case{true, false, 0.01}}) {
    const std::string what = "warp " + std::to_string(c.trackWarp) + " calibrating " + std::to_string(c.calibrating);
    auto x = randomState(11, 12, 14, c.trackWarp);  // 0-11 active, 12-13 free, 14-15 used again, 16+ beyond
    x->aux().doVECalibration = c.calibrating;
    // These extrinsics differ from vep(0) and vea(0), so reading the wrong source would change the
    // derivatives and show up in the comparison.
    x->aux().MrMC[0] = Vector3d(0.03, -0.02, 0.04);
    x->aux().qCM[0] = kf::Quaternion(0.1, 0.2, -0.1, 0.97).normalized();
    prediction.meas = measurement(Vector3d(0.4, -0.7, 9.3), Vector3d(0.3, -0.5, 0.8));
    Eigen::MatrixXd F, G;
    prediction.jacobianPreviousState(F, *x, c.dt, false);
    prediction.jacobianNoise(G, *x, c.dt, false);
    const Numeric numeric = numericJacobians(prediction, *x, c.dt);
    for (int r = 0; r < D; ++r) {
      // Such rows are tested for exact zeros and not against the differences: a free slot is
      // copied, so its numeric derivative would be the identity, while F and G leave the row
      // empty.
      if (!rowIsActive(r, prediction.maxFeatUsed, *x)) {
        EXPECT_EQ(F.row(r).norm(), 0.0) << what << " row " << r;
        EXPECT_EQ(G.row(r).norm(), 0.0) << what << " row " << r;
        continue;
      }
      // With fixed extrinsics the noise moves the fixed copies, yet G keeps
      // s·I on the unused elements' rows (checked below).
      const bool fixedExtrinsicsRow = !c.calibrating && r >= 15 && r < 21;
      for (int k = 0; k < D; ++k) {
        // The tolerance is absolute for entries up to 1 and relative above, so large entries are
        // not held to more digits than central differences give.
        EXPECT_NEAR(F(r, k), numeric.F(r, k), 1e-6 * std::max(1.0, std::abs(F(r, k)))) << what << " F " << r << "," << k;
        if (!fixedExtrinsicsRow) {
          EXPECT_NEAR(G(r, k), numeric.G(r, k), 1e-6 * std::max(1.0, std::abs(G(r, k)))) << what << " G " << r << "," << k;
        }
      }
    }
    if (!c.calibrating) {
      // No extrinsics columns in feature rows; their own rows stay I and s·I.
      EXPECT_EQ(F.block(21, 15, 120, 6).norm(), 0.0);
      EXPECT_EQ(Eigen::Matrix3d(F.block(15, 15, 3, 3)), Eigen::Matrix3d::Identity());
      // Noise enters with the square root of the step, so s is 0.1 for dt = 0.01 and the added
      // covariance grows linearly with dt.
      EXPECT_EQ(Eigen::Matrix3d(G.block(18, 18, 3, 3)), Eigen::Matrix3d(std::sqrt(c.dt) * Eigen::Matrix3d::Identity()));
    }
    if (c.trackWarp) {
      // The warp travels with the own-bearing block of F.
      EstimatorState out = *x;
      prediction.evalPredictionNoiseFree(out, *x, c.dt, false);
      for (int i = 0; i < 12; ++i) {
        // Slot i has its two bearing rows at 21 + 3i, so the leading 2x2 block there is the
        // derivative of the new bearing by the old one, which is also what carries the patch warp
        // forward.
        const Eigen::Matrix2d expected = F.block<2, 2>(21 + 3 * i, 21 + 3 * i) * x->fea(i).coordinates.warp_nor;
        EXPECT_LT((out.fea(i).coordinates.warp_nor - expected).norm(), 1e-14) << i;
      }
    }
  }
}

TEST_F(Prediction, JacobiansTendToIdentityAndZero) {
  prediction.maxFeatUsed = 40;
  auto x = randomState(12, 40, 40, true);
  prediction.meas = measurement(Vector3d(0.4, -0.7, 9.3), Vector3d(0.3, -0.5, 0.8));
  Eigen::MatrixXd F, G;
  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(D, D);
  prediction.jacobianPreviousState(F, *x, 0.0, false);
  prediction.jacobianNoise(G, *x, 0.0, false);
  EXPECT_LT((F - identity).norm(), 1e-15);  // every slot of this state is active
  EXPECT_EQ(G.norm(), 0.0);
  // Starting at infinity makes the first comparison pass, so the ratios are tested from the second
  // step on.
  double previousF = std::numeric_limits<double>::infinity(), previousG = previousF;
  for (const double dt : {1e-2, 1e-4, 1e-6}) {
    prediction.jacobianPreviousState(F, *x, dt, false);
    prediction.jacobianNoise(G, *x, dt, false);
    EXPECT_LT((F - identity).norm(), previousF / 50.0) << dt;
    EXPECT_LT(G.norm(), previousG / 5.0) << dt;
    previousF = (F - identity).norm();
    previousG = G.norm();
  }
  // Only the inertial rows with coreOnly.
  prediction.jacobianPreviousState(F, *x, 0.01, true);
  prediction.jacobianNoise(G, *x, 0.01, true);
  // coreOnly leaves the extrinsics rows empty as well as the feature rows: all from row 15 on.
  EXPECT_EQ(F.bottomRows(D - 15).norm(), 0.0);
  EXPECT_EQ(G.bottomRows(D - 15).norm(), 0.0);
  EXPECT_GT(F.topRows(15).norm(), 0.0);
}

// Exposes the covariance step the framework calls.
class CovarianceStep : public ImuPrediction {
 public:
  using ImuPrediction::propagateCovarianceProduct;
};

// propagateCovarianceProduct updates P in place and may skip blocks that are zero by structure;
// the result has to equal F P F' + G Q G' in both extrinsics modes, including the zero rows of
// free slots 15-16 and of slots from 20 up.
TEST(PredictionCovariance, BlockSparseStepEqualsTheDenseProduct) {
  CovarianceStep prediction;
  prediction.maxFeatUsed = 20;
  for (const bool calibrating : {true, false}) {
    auto x = randomState(13, 15, 17, true);
    x->aux().doVECalibration = calibrating;
    prediction.meas = measurement(Vector3d(0.4, -0.7, 9.3), Vector3d(0.3, -0.5, 0.8));
    // The diagonal varies from row to row, 1e-4 to 7e-4, so noise taken from the wrong row would
    // not go unnoticed.
    for (int r = 0; r < D; ++r) prediction.prenoiP(r, r) = 1e-4 * (1 + r % 7);
    Eigen::MatrixXd F, G;
    prediction.jacobianPreviousState(F, *x, 0.05, false);
    prediction.jacobianNoise(G, *x, 0.05, false);
    std::mt19937 generator(21);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(D, D);
    for (int i = 0; i < D * D; ++i) A.data()[i] = normal(generator);
    // A times its transpose is symmetric and positive semidefinite, as a covariance must be, and
    // is dense, so it exercises the cross terms between the blocks.
    Eigen::MatrixXd P = A * A.transpose() / D;
    // Computed before the call, since the call overwrites P.
    const Eigen::MatrixXd dense = F * P * F.transpose() + G * prediction.prenoiP * G.transpose();
    prediction.propagateCovarianceProduct(P, F, G);
    EXPECT_LT((P - dense).cwiseAbs().maxCoeff(), 1e-12 * dense.cwiseAbs().maxCoeff()) << calibrating;
  }
}

// The merged step over an image interval against one step per IMU sample
// (the filter's path with merging off), from the same state and covariance,
// with a measurement that turns and accelerates during the interval.
TEST(PredictionCovariance, MergedStepFollowsTheStepsPerSample) {
  for (const bool calibrating : {true, false}) {
    ImuPrediction prediction;
    ruzer::InertialMotionWindow window;
    prediction.setMotionWindow(&window);
    prediction.maxFeatUsed = 20;
    for (int r = 0; r < D; ++r) prediction.prenoiP(r, r) = 1e-4 * (1 + r % 7);
    auto start = std::make_unique<EstimatorFilterState>();
    start->state = *randomState(31, 16, 18, true);
    start->state.aux().doVECalibration = calibrating;
    std::mt19937 generator(37);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd A(D, D);
    for (int i = 0; i < D * D; ++i) A.data()[i] = normal(generator);
    start->covariance = 1e-2 * A * A.transpose() / D;
    std::map<double, PredictionMeas> samples;
    for (int k = 1; k <= 50; ++k) {
      // The 8 Hz wave covers 0.4 of a period in 50 ms and peaks near 31 ms, so the inputs do not
      // average to their starting values and a single linearization at the start is visibly off.
      const double t = 0.001 * k, wave = std::sin(2.0 * M_PI * 8.0 * t);
      samples[t] = measurement(Vector3d(0.4 + 2.0 * wave, -0.7, 9.3 - 1.5 * wave), Vector3d(0.3, -0.5 + 1.2 * wave, 0.8));
    }

    auto perSample = std::make_unique<EstimatorFilterState>();
    perSample->assign(*start);
    // The step is the gap from the state's own time, which performPrediction moves on, to the
    // sample's time.
    for (const auto& [t, m] : samples) prediction.performPrediction(*perSample, m, t - perSample->time, false);
    auto merged = std::make_unique<EstimatorFilterState>();
    merged->assign(*start);
    prediction.predictMerged(*merged, 0.05, samples, false);
    // One step at the start state with the mean measurement, unextended.
    Eigen::MatrixXd F, G;
    // The mean is formed as increments from the first sample: 50 differences weighted with 0.001 s
    // and divided by the 0.05 s interval.
    PredictionMeas mean = samples.begin()->second;
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(6), difference(6);
    for (const auto& [t, m] : samples) {
      m.differenceTo(samples.begin()->second, difference);
      sum += 0.001 * difference;
    }
    samples.begin()->second.applyIncrement(sum / 0.05, mean);
    prediction.meas = mean;
    prediction.jacobianPreviousState(F, start->state, 0.05, false);
    prediction.jacobianNoise(G, start->state, 0.05, false);
    const Eigen::MatrixXd startOnly =
        F * start->covariance * F.transpose() + G * prediction.prenoiP * G.transpose();

    const Eigen::MatrixXd& reference = perSample->covariance;
    // Normalizing by the change keeps the large starting covariance, common to all three results,
    // from hiding the errors.
    const double change = (reference - start->covariance).norm();
    // Relative to the covariance's change over the interval: about 0.003
    // merged, 0.02-0.03 from the start state alone.
    const double mergedError = (merged->covariance - reference).norm() / change;
    const double startOnlyError = (startOnly - reference).norm() / change;
    // With the typical figures, 0.003 has to stay below 0.3 * 0.02 = 0.006. The ratio tests the
    // gain from merging over a plain single step and not a fixed accuracy.
    EXPECT_LT(mergedError, 0.3 * startOnlyError) << calibrating << ": " << mergedError << " vs " << startOnlyError;
    EXPECT_EQ(merged->time, perSample->time);
    Eigen::VectorXd estimateDifference(D);
    merged->state.differenceTo(perSample->state, estimateDifference);
    // Only the covariance may be approximated by merging; the estimate has to agree with the steps
    // per sample to rounding.
    EXPECT_LT(estimateDifference.norm(), 1e-12) << calibrating;
  }
}

// Each case adds an offset to the reading of a body at rest with biases and a tilted attitude, so
// bias and gravity removal are part of what is tested. Negative offsets check that magnitudes are
// compared.
TEST(MotionDetection, InstantaneousThresholdsAreStrict) {
  ImuPrediction prediction;
  EstimatorState x;
  x.setIdentity();
  x.att() = kf::Quaternion(0.2, -0.1, 0.3, 0.9).normalized();
  x.acb() = Vector3d(0.1, -0.2, 0.05);
  x.gyb() = Vector3d(0.01, 0.02, -0.03);
  // Bias plus gravity reaction: the accelerometer reading that leaves no residual acceleration.
  const Vector3d still = x.acb() - kf::rotationMatrix(x.att()).transpose() * prediction.g;
  struct Case {
    Vector3d accOffset, rateOffset;
    bool motion;
  };
  const Case cases[] = {{Vector3d::Zero(), Vector3d(0.1, 0, 0), false},
                        {Vector3d::Zero(), Vector3d(0, 0.104, 0), true},
                        {Vector3d::Zero(), Vector3d(0, 0, -0.104), true},
                        {Vector3d(0, 0.5, 0), Vector3d::Zero(), false},
                        {Vector3d(0.0, 0.0, -0.51), Vector3d::Zero(), true},
                        {Vector3d(0.3, 0.3, 0.3), Vector3d(0.05, 0.05, 0.05), true}};
  for (const Case& c : cases) {
    const PredictionMeas m = measurement(still + c.accOffset, x.gyb() + c.rateOffset);
    EXPECT_EQ(prediction.detectInertialMotion(x, m, 0.01), c.motion)
        << c.accOffset.transpose() << " / " << c.rateOffset.transpose();
  }
}

// Exercises the ways a window ends or moves on: a sample far from the running mean, the score from
// a drifting mean, the time limit, and the move of the references to the means.
TEST(MotionDetection, WindowCountsMagnitudesAndRestarts) {
  const Vector3d acc(0.0, 0.0, 9.81);
  // A turn either way, after six still samples: |rate - mean| = 0.857 > 0.8.
  for (const double turn : {1.0, -1.0}) {
    ruzer::InertialMotionWindow window;
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(window.detect(Vector3d::Zero(), acc, 0.01, 0.1, 0.5));
    EXPECT_TRUE(window.detect(Vector3d(0, 0, turn), acc, 0.01, 0.1, 0.5)) << turn;
  }
  // Braking: an acceleration step of -5 m/s² after still samples.
  {
    ruzer::InertialMotionWindow window;
    for (int i = 0; i < 6; ++i) window.detect(Vector3d::Zero(), acc, 0.01, 0.1, 0.5);
    // The sample is already in the mean, which shifts by 5/7, so the deviation is 5 - 0.714 =
    // 4.286, above eight thresholds of 0.5.
    EXPECT_TRUE(window.detect(Vector3d::Zero(), acc + Vector3d(-5.0, 0, 0), 0.01, 0.1, 0.5));
  }
  // A constant input ends its window after 10 s: call 1002, and again 1002 later.
  {
    ruzer::InertialMotionWindow window;
    int motions = 0, lastMotion = 0;
    for (int call = 1; call <= 2004; ++call) {
      if (window.detect(Vector3d(0.01, 0.0, 0.0), acc, 0.01, 0.1, 0.5)) {
        ++motions;
        // lastMotion starts at 0, so the first motion is expected at call 1002 and the second at
        // 2004, the last call of the loop. The count after the loop catches a detector that never
        // fires.
        EXPECT_EQ(call, lastMotion + 1002);
        lastMotion = call;
      }
    }
    EXPECT_EQ(motions, 2);
  }
  // A rate step of 0.9 rad/s: the mean drifts from the reference by 0.45,
  // 0.6, 0.675, 0.72 (above four thresholds, below eight), and the score
  // reaches 4 on the fourth call.
  {
    ruzer::InertialMotionWindow window;
    window.detect(Vector3d::Zero(), acc, 0.01, 0.1, 0.5);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(window.detect(Vector3d(0.9, 0, 0), acc, 0.01, 0.1, 0.5)) << i;
    EXPECT_TRUE(window.detect(Vector3d(0.9, 0, 0), acc, 0.01, 0.1, 0.5));
    // A detected motion empties the window, so the next sample starts a new one.
    EXPECT_EQ(window.values().motionScore, 0.0f);
    EXPECT_EQ(window.values().windowCount, 0);
  }
  // The eleventh sample of a window moves the references to the means.
  {
    ruzer::InertialMotionWindow window;
    // The rates rise slowly so that the mean leaves the first sample, the old reference, without
    // nearing a motion limit: after the eleventh sample it is (0.045 + 0.02) / 11 = 0.0059.
    for (int i = 0; i < 10; ++i) window.detect(Vector3d(0.001 * i, 0, 0), acc, 0.01, 0.1, 0.5);
    window.detect(Vector3d(0.02, 0, 0), acc, 0.01, 0.1, 0.5);
    const auto v = window.values();
    EXPECT_EQ(v.windowCount, 11);
    EXPECT_EQ(v.referenceRate, v.meanRate);
    EXPECT_EQ(v.referenceAcceleration, v.meanAcceleration);
  }
}

// Two predictions without a window of their own advance the same counter; after setMotionWindow
// the samples of `a` go to its own window and the shared one stands still.
TEST(MotionDetection, PredictionsShareTheWindowUnlessGivenTheirOwn) {
  ImuPrediction a, b;
  a.applyCustomZUPT = b.applyCustomZUPT = true;
  EstimatorState x;
  x.setIdentity();
  const PredictionMeas m = measurement(Vector3d(0, 0, 9.81), Vector3d::Zero());
  // The shared window lives as long as the process and other tests may have fed it, so only the
  // growth of its count is checked.
  const int before = ruzer::sharedInertialMotionWindow().values().windowCount;
  a.detectInertialMotionWindowed(x, m, 0.01);
  b.detectInertialMotionWindowed(x, m, 0.01);
  EXPECT_EQ(ruzer::sharedInertialMotionWindow().values().windowCount, before + 2);

  ruzer::InertialMotionWindow own;
  a.setMotionWindow(&own);
  const int sharedBefore = ruzer::sharedInertialMotionWindow().values().windowCount;
  a.detectInertialMotionWindowed(x, m, 0.01);
  a.detectInertialMotionWindowed(x, m, 0.01);
  EXPECT_EQ(own.values().windowCount, 2);
  EXPECT_EQ(ruzer::sharedInertialMotionWindow().values().windowCount, sharedBefore);

  // The prediction's clock follows the selected detector.
  EstimatorState out = x;
  a.meas = m;
  out.aux().timeWithoutInertialMotion = 3.0;
  // Runs in place and with stateOnly, which shows that the clock advances even when the features
  // are skipped.
  a.evalPredictionNoiseFree(out, out, 0.01, true);
  EXPECT_DOUBLE_EQ(out.aux().timeWithoutInertialMotion, 3.01);
}

// The filter steps its front state with a prediction object of its own.
// Settings given to the configured prediction after the filter was built must
// reach it: after the same samples the front and the safe estimate agree, and
// both detectors feed the window the configured prediction was given.
TEST(MotionDetection, FrontAndSafeStepsFollowTheConfiguredPrediction) {
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "windowed" : "instantaneous");
    // The fail bit makes std::cout discard what is written while the filter is built and reset;
    // clear() turns output on again.
    std::cout.setstate(std::ios::failbit);
    ruzer::RuzerFilter filter;
    filter.resetFilter(0.0);
    std::cout.clear();
    ruzer::InertialMotionWindow window;
    ImuPrediction& configured = filter.prediction();
    // The measured 9.81 does not cancel this gravity, leaving a residual of length 0.25, between
    // the threshold set below and the default. A front step with default settings would therefore
    // differ in both velocity and motion clock.
    configured.g = Vector3d(0.2, -0.1, -9.7);
    configured.inertialMotionAccTh = 0.05;  // |(0.2, -0.1, 0.11)| is motion; the default 0.5 is not
    configured.applyCustomZUPT = windowed;
    configured.setMotionWindow(&window);

    // The safe update stops one sample behind the front, as at an image.
    constexpr int samples = 20;
    EstimatorState front;
    for (int k = 1; k <= samples + 1; ++k) {
      filter.addPredictionMeasurement(measurement(Vector3d(0.0, 0.0, 9.81), Vector3d::Zero()), 0.001 * k);
      filter.predictFrontTo(0.001 * k);
      // The front runs one sample further, to 21, so its state is saved at sample 20, the time the
      // safe update goes to.
      if (k == samples) front = filter.front_.state;
    }
    filter.runSafeUpdate(0.001 * samples);
    // The states are comparable only at the same time, so the test stops here if the safe update
    // ended elsewhere.
    ASSERT_EQ(filter.safe_.time, 0.001 * samples);
    const EstimatorState& safe = filter.safe_.state;
    EXPECT_LT((front.vel() - safe.vel()).norm(), 1e-15);
    EXPECT_LT((front.pos() - safe.pos()).norm(), 1e-15);
    EXPECT_LT((front.att().coeffs() - safe.att().coeffs()).norm(), 1e-15);
    EXPECT_NEAR(front.vel().z(), -0.11 * 0.001 * samples, 1e-12);  // the configured gravity
    if (windowed) {
      // 21 samples from the front and 20 from the safe update make 41. The count also shows that
      // no motion restarted the window in between.
      EXPECT_EQ(window.values().windowCount, 2 * samples + 1);  // every sample seen by each
    } else {
      // The residual exceeds the lowered threshold at each sample, so the clock is still at zero;
      // with the default threshold it would have grown.
      EXPECT_EQ(front.aux().timeWithoutInertialMotion, 0.0);
      EXPECT_EQ(safe.aux().timeWithoutInertialMotion, 0.0);
    }
  }
}

// Checks which diagonal entries of prenoiP each configuration key sets. Shared keys take over the
// rows of the extrinsics and of the first 20 feature slots, and the per-row keys of those rows
// disappear, while rows outside them keep theirs.
TEST(PredictionKeys, SharedNoiseKeysReplaceTheRowsInUse) {
  ImuPrediction prediction;
  std::map<std::string, std::vector<const double*>> keys;
  // Inverts the register, from address to key, since one shared key can stand for many addresses.
  for (const auto& [address, key] : prediction.doubleRegister.entries) keys[key].push_back(address);
  auto rowsOf = [&](const std::string& key) {
    std::vector<int> rows;
    // Diagonal entry r of the D x D matrix lies r * (D + 1) doubles from its start, so dividing
    // the offset by D + 1 gives the row back.
    for (const double* a : keys[key]) rows.push_back(static_cast<int>((a - prediction.prenoiP.data()) / (D + 1)));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(rowsOf("PredictionNoise.vep"), (std::vector<int>{15, 16, 17}));
  EXPECT_EQ(rowsOf("PredictionNoise.vea"), (std::vector<int>{18, 19, 20}));
  EXPECT_EQ(rowsOf("PredictionNoise.nor").size(), 40u);
  EXPECT_EQ(rowsOf("PredictionNoise.dep").front(), 23);
  // The distance row of slot 19: 21 + 3 * 19 + 2 = 80. Slot 20 starts at row 81, which is the
  // per-row key fea_60 below.
  EXPECT_EQ(rowsOf("PredictionNoise.dep").back(), 80);
  EXPECT_EQ(rowsOf("PredictionNoise.fea_60"), (std::vector<int>{81}));
  // Absence is tested with count() because keys[...] in rowsOf would insert an empty entry.
  EXPECT_EQ(keys.count("PredictionNoise.fea_59"), 0u);
  EXPECT_EQ(keys.count("PredictionNoise.pop_0"), 0u);
  EXPECT_EQ(keys.count("PredictionNoise.vep_0"), 0u);
  EXPECT_EQ(rowsOf("PredictionNoise.att_2"), (std::vector<int>{14}));
}

}  // namespace
