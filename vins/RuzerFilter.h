#pragma once

// The estimator's filter: the framework's filter driver with the IMU
// prediction and the four updates (image, fiducial pose, GPS position, GPS
// yaw), the one camera, and the estimator-wide parameters of "filter.info".
// Built once per estimator core; set up (parameter file, calibration) while
// the tracking threads give it no input.

#include <atomic>
#include <limits>
#include <string>

#include "filter/FilterBase.h"
#include "vins/EstimatorTypes.h"
#include "vins/ImgUpdate.h"
#include "vins/ImuPrediction.h"
#include "vins/PoseUpdate.h"

namespace ruzer {

class RuzerFilter
    : public kf::FilterBase<ImuPrediction, ImgUpdate, FiducialPoseUpdate, ExtraPoseUpdate, ExtraPoseUpdate> {
 public:
  // Update indices.
  static constexpr std::size_t imgUpdateIndex = 0;
  static constexpr std::size_t poseUpdateIndex = 1;
  static constexpr std::size_t xyzUpdateIndex = 2;
  static constexpr std::size_t yawUpdateIndex = 3;

  RuzerFilter();

  // Reads a parameter file into the registry (a file that cannot be read
  // changes nothing), then prints one console line for each of the
  // divergence and tracking thresholds the file lacks, with the value kept.
  // The lines use the console, which stays on while standard output is off.
  void readParameters(const std::string& path);

  // After every read: "Common.maxFeatUsed" clamped to the 40 slots (with a
  // console line when it had to be), the prediction told, and the first
  // maxFeatUsed features of the initial state given "Common.depthType".
  void applyLoadedParameters() override;

  ImgUpdate& imgUpdate() { return update<imgUpdateIndex>(); }
  FiducialPoseUpdate& poseUpdate() { return update<poseUpdateIndex>(); }
  ExtraPoseUpdate& xyzUpdate() { return update<xyzUpdateIndex>(); }
  ExtraPoseUpdate& yawUpdate() { return update<yawUpdateIndex>(); }

  EstimatorMultiCamera camera;  // the one camera and its extrinsics

  std::string calibrationFile;      // "Camera0.CalibrationFile"; read by nothing
  double timeshiftCamToImu = 0.0;   // "Camera0.TimeshiftCamToImu", s: subtracted from measurement times

  // Divergence thresholds. Without a file value they stay +inf, which turns
  // their criterion off.
  static constexpr double unset = std::numeric_limits<double>::infinity();
  double resetPosCovTh = unset;          // m²
  double resetVelCovTh = unset;          // (m/s)²
  double resetAcbCovTh = unset;          // no effect
  double resetGybCovTh = unset;          // no effect
  double resetAttCovTh = unset;          // no effect
  double resetUncertaintyTh = unset;     // accumulated mean pixel standard deviation
  double resetDarkTimeTh = unset;        // s
  // Keys without effect.
  double poseOutPosCovTh = unset, poseOutVelCovTh = unset, poseOutAcbCovTh = unset, poseOutGybCovTh = unset,
         poseOutAttCovTh = unset;
  double slamPosCovTh = unset, slamAttCovTh = unset, slamPosTol = unset;

  int depthType = FeatureDistance::InverseDepth;  // "Common.depthType"
  int maxFeatUsed = 20;                           // "Common.maxFeatUsed": slots 0 .. maxFeatUsed - 1 are used
  bool verbose = false;                           // "Common.verbose"

  // Output values of the image step.
  std::atomic<int> validFeatureCount{0};
  double accumulatedUncertainty = 0.0;
  double darkTime = 0.0;  // s

  double goodFrameUncertainty = 5.0;  // "GoodFrame.uncertainty"
  int goodFrameFeatureCount = 10;     // "GoodFrame.ftCount"

 private:
  void registerCameraKeys();
  void registerPoseKeys(ExtraPoseUpdate& update);

  std::string parameterPath_;  // of the last read, for the console lines
};

}  // namespace ruzer
