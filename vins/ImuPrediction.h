#pragma once

// The estimator's process model: one IMU measurement (specific force "acc",
// angular rate "gyr") moves the 147-dimensional state over dt: position,
// velocity, the IMU biases, the attitude, the camera extrinsics, the
// robocentric features (bearing, depth parameter and patch warp) and the
// extra pose; it also keeps the rate and the two no-motion clocks of the
// auxiliary and asks an inertial motion detector whether the IMU moves.
//
// Frames: C(att) turns IMU coordinates into world coordinates, -C(att)·vel is
// the rate of change of pos, g is the world's gravity; C(qCM) turns IMU
// coordinates into camera coordinates and MrMC is the camera position in the
// IMU frame; features are bearing and distance in the camera frame.
//
// The filter framework steps the safe state with it on the image thread (full
// model with Jacobians) and, in master mode, the front state on the IMU thread
// (state only) with a second object holding a copy of its settings; neither
// takes a lock of its own. The windowed motion detector is shared by every
// prediction, both of these included, unless a test gives it its own.

#include <array>
#include <mutex>

#include <Eigen/Core>

#include "filter/BlockSparseProduct.h"
#include "filter/FeatureCoordinates.h"
#include "filter/Prediction.h"
#include "vins/EstimatorTypes.h"

namespace ruzer {

// Motion detector over a window of IMU samples: a sample far from the
// window's mean, or a mean that drifted from the window's reference, raises a
// score; a large difference, a score of 4 or a window older than 10 s means
// motion and starts a new window. Components are compared by magnitude, so a
// turn or a braking in the negative direction counts as well. Locked, so
// predictions of several filters may share it.
class InertialMotionWindow {
 public:
  // True means motion. rateThreshold in rad/s, accelerationThreshold in m/s².
  bool detect(const Eigen::Vector3d& rate, const Eigen::Vector3d& acceleration, double dt, double rateThreshold,
              double accelerationThreshold);

  struct Values {
    Eigen::Vector3d referenceRate = Eigen::Vector3d::Zero();          // rad/s
    Eigen::Vector3d referenceAcceleration = Eigen::Vector3d::Zero();  // m/s²
    Eigen::Vector3d meanRate = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanAcceleration = Eigen::Vector3d::Zero();
    int windowCount = 0;
    float motionScore = 0.0f;
    double windowTime = 0.0;  // seconds
  };
  Values values() const;

 private:
  mutable std::mutex valuesMutex;  // guards started_ and values_
  bool started_ = false;           // the first sample set the references
  Values values_;
};

// The detector every prediction uses unless given its own.
InertialMotionWindow& sharedInertialMotionWindow();

class ImuPrediction : public kf::Prediction<EstimatorFilterState> {
 public:
  ImuPrediction();

  void copyModelSettings(const kf::Prediction<EstimatorFilterState>& from) override;

  // out may be in. A time step that is not positive and finite leaves the
  // state as it is (out := in).
  void evalPrediction(State& out, const State& in, const Noise& noise, double dt, bool stateOnly) override;
  // F and G at `state` and `meas`, noise 0; only the rows of pos, vel, acb,
  // gyb and att with coreOnly. Every entry outside the model's blocks is 0,
  // the rows of inactive feature slots included. A time step that is not
  // positive and finite gives the limit dt -> 0 (F identity blocks, G zero).
  void jacobianPreviousState(Eigen::MatrixXd& F, const State& state, double dt, bool coreOnly) override;
  void jacobianNoise(Eigen::MatrixXd& G, const State& state, double dt, bool coreOnly) override;
  // The measurement of a stretch without IMU samples: estimated rate and
  // gravity-compensated acceleration zero.
  void fillSubstituteMeasurement(FilterState& fs, Meas& measurement, double dt) override;

  // |acc - acb + C(att)ᵀ·g| > acceleration threshold or |gyr - gyb| > rate threshold.
  bool detectInertialMotion(const State& state, const Meas& measurement, double dt) const;
  bool detectInertialMotionWindowed(const State& state, const Meas& measurement, double dt);
  // Null restores the shared detector.
  void setMotionWindow(InertialMotionWindow* window);

  Eigen::Vector3d g;                  // world gravity, m/s²
  double inertialMotionRorTh = 0.1;   // "MotionDetection.inertialMotionRorTh", rad/s
  double inertialMotionAccTh = 0.5;   // "MotionDetection.inertialMotionAccTh", m/s²
  bool applyCustomZUPT = false;       // "MotionDetection.applyCustomZUPT": windowed detector
  int maxFeatUsed = 20;               // feature slots predicted; kept equal to "Common.maxFeatUsed" by the filter

 protected:
  void propagateCovarianceProduct(Eigen::MatrixXd& P, const Eigen::MatrixXd& F, const Eigen::MatrixXd& G) override;
  void extendToSecondOrder(Eigen::MatrixXd& F, Eigen::MatrixXd& G) override { sparseProduct_.extendToSecondOrder(F, G); }

 private:
  // What the prediction of one feature and its Jacobians share.
  struct FeatureStep {
    Eigen::Vector3d n;                  // bearing direction
    Eigen::Matrix<double, 3, 2> M;      // d n / d bearing increment
    double d, k;                        // distance and d p / d distance
    Eigen::Vector3d u;                  // rotation vector of the bearing over dt
    Eigen::Matrix<double, 2, 3> K;      // d (new bearing increment) / d u
    Eigen::Matrix2d B;                  // d (new bearing) / d (old bearing)
    kf::NormalVectorElement predicted;  // the new bearing
  };
  void stepFeature(FeatureStep& step, const kf::NormalVectorElement& bearing, const FeatureDistance& distance,
                   const Eigen::Vector3d& camRor, const Eigen::Vector3d& camVel, const Eigen::Vector3d& bearingNoise,
                   double dt, double s) const;
  int usedSlots() const;

  InertialMotionWindow* motionWindow_;
  FeatureCoordinates scratchCoordinates_;  // the feature being predicted, before it is overwritten
  FeatureDistance scratchDistance_;
  kf::BlockSparseProduct sparseProduct_{3};
  Eigen::MatrixXd fpf_, gqg_;
};

}  // namespace ruzer
