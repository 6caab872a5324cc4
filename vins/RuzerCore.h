#pragma once

// The estimator core: drives the estimator's filter for the wrapper. Here its
// set-up from the parameter file and the tracker calibration; it runs on the
// thread that changes the tracking mode while the tracking threads give the
// estimator no input.

#include <memory>
#include <string>

#include <Eigen/Core>

#include "vins/RuzerFilter.h"

struct SensorCalibration;

namespace ruzer {

class RuzerCore {
 public:
  explicit RuzerCore(std::shared_ptr<RuzerFilter> filter);
  virtual ~RuzerCore() = default;
  RuzerCore(const RuzerCore&) = delete;
  RuzerCore& operator=(const RuzerCore&) = delete;

  virtual void onImuPredicted(double /*t*/) {}
  virtual void onImageUpdated(double /*t*/) {}

  // Reads the parameter file, then takes the camera intrinsics, lens model,
  // extrinsics, time shift and output transform from the calibration (they
  // win over the file) and prints them; then finishSetup. Repeated set-ups
  // give the same result.
  void setup(const std::string& parameterPath, const SensorCalibration& calibration, bool masterMode,
             bool subsample);
  // Front and safe states from the initial one; with subsample, the
  // intrinsics halved for half-size images.
  void finishSetup(bool masterMode, bool subsample);

  bool masterMode = true;  // predict the front state at every IMU sample
  // Fixed transform of the outputs: rotation (row-major descriptor_Rib) and
  // translation (descriptor_trans_ib).
  Eigen::Matrix<double, 3, 4> outputTransform;
  std::shared_ptr<RuzerFilter> filter;
};

}  // namespace ruzer
