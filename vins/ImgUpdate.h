#pragma once

// The image update as the filter holds it. For every image the framework's
// update loop calls preProcessing again and again: each call walks the
// feature slots from the cursor kept in the state's auxiliary and stops at
// the first feature that yields a measurement, which the framework then uses
// for one Kalman step (innovation and Jacobians below); postProcessing judges
// that step and moves the cursor. Once the cursor passed the last slot the
// end-of-image work runs: book-keeping for the divergence test, patch
// refresh, feature management, the stored pyramid and the zero-velocity
// decision. Two modes: the direct photometric residual (aligning first only
// when the prediction is uncertain, the feature young or a first direct step
// failed), or the difference to the always aligned bearing. Runs on the
// image thread, on the safe filter state.

#include <Eigen/Core>

#include "filter/EstimatorStates.h"
#include "filter/MultilevelPatch.h"
#include "filter/OutlierDetection.h"
#include "filter/Update.h"
#include "vins/EstimatorTypes.h"
#include "vins/FeatureManagement.h"
#include "vins/FeatureOutputTransforms.h"
#include "vins/ImgUpdateMeas.h"
#include "vins/MultilevelPatchAlignment.h"
#include "vins/ZeroVelocityUpdate.h"

namespace ruzer {

using ImgOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 2, 1>>;

class ImgUpdate
    : public kf::Update<ImgInnovation, EstimatorFilterState, ImgUpdateMeas, ImgUpdateNoise, ImgOutlierDetection> {
 public:
  ImgUpdate();

  // R = "UpdateNoise.int"·I in the direct mode, "UpdateNoise.nor"·I in the bearing mode.
  void applyLoadedParameters() override;

  // The innovation and Jacobians of feature aux().activeFeature at the given
  // state. Direct mode: the reduced photometric residual b (the state's
  // directInnovation, built at directLinearizationPixel) moved to the
  // state's pixel p, b − A·(p − directLinearizationPixel), with
  // H = −A·∂pixel/∂bearing·∂bearing/∂state, A the state's directMatrix.
  // Bearing mode: the predicted bearing's difference to the measured
  // (aligned) one.
  void evalInnovation(ImgInnovation& y, const EstimatorState& state, const ImgUpdateNoise& noise) override;
  void jacobianState(Eigen::MatrixXd& H, const EstimatorState& state) override;
  void jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState& state) override;

  // finished enters true at the start of an image; leaves false with the
  // next feature's measurement prepared, true when no feature is left.
  void preProcessing(EstimatorFilterState& fs, const ImgUpdateMeas& meas, bool& finished) override;
  // After a feature's step (finished false): its verdict and the cursor.
  // After the image (finished true): the end-of-image work.
  void postProcessing(EstimatorFilterState& fs, const ImgUpdateMeas& meas, ImgOutlierDetection& od,
                      bool& finished) override;

  // Keeps imageNoMotionTime of the state only when enough features of the
  // stored (previous) pyramid barely changed in the new one.
  void detectImageMotion(EstimatorFilterState& fs, const ImgUpdateMeas& meas);

  EstimatorMultiCamera* multiCamera = nullptr;  // the filter's cameras; not owned
  // Filter-wide settings, handed over by the filter after every read.
  int maxFeatUsed = 20;  // "Common.maxFeatUsed"
  bool verbose = false;  // "Common.verbose"

  // Measurement and alignment.
  bool useDirectMethod = true;  // photometric innovation, else the aligned bearing
  int startLevel = 3;           // coarsest pyramid level of the patches
  int endLevel = 1;             // finest pyramid level of alignment and errors
  double matchingPixelThreshold = 4.0;  // direct mode: align above this predicted sigma1 (pixels)
  int minNoAlignment = 5;               // direct mode: align while frame count + 1 is below
  double alignConvergencePixelRange = 1.0;
  double alignCoverageRatio = 2.0;
  int alignMaxUniSample = 5;
  double patchRejectionTh = 10.0;       // negative: no patch error test
  double bearingVectorMahalTh = 9.21;
  double specialLinearizationThreshold = 0.0025;
  bool useCrossCameraMeasurements = true;
  double bearingNoise = 0.00001;     // "UpdateNoise.nor"
  double photometricNoise = 4.0;     // "UpdateNoise.int"
  bool doFrameVisualisation = true;
  bool visualizePatches = false;     // accepted, no effect

  // After the update.
  bool removeNegativeFeatureAfterUpdate = true;
  double minTimeBetweenPatchUpdate = 1.0;  // s
  double minRelativeSTScore = 0.2;
  // Mean predicted pixel standard deviation above which uncertainty accumulates.
  double uncertaintyTh = 10.0;
  // Features predicted inside the image above which an image counts as tracked.
  int darkTh = 5;

  // Image no-motion detector.
  bool motionDetectionEnabled = false;
  double rateOfMovingFeaturesTh = 0.5;
  double pixelCoordinateMotionTh = 1.0;
  int minFeatureCountForNoMotionDetection = 5;

  // Zero-velocity updates after an image: on at all, and the seconds of image
  // and IMU stillness they need.
  bool zeroVelocityUpdateEnabled = false;
  double minImgNoMotionTime = 1.0;
  double minImuNoMotionTime = 1.0;

  FeatureManagement featureManagement;
  MultilevelPatchAlignment alignment;
  ZeroVelocityUpdate zeroVelocityUpdate;

  // Feature i of the state as camera 0 sees it, its covariance and Jacobian
  // (3 x 147), and its pixel with covariance.
  TransformFeatureOutputCT featureOutputCT;
  FeatureOutput featureOutput;
  Eigen::MatrixXd featureOutputCov;
  Eigen::MatrixXd featureOutputJac;
  PixelOutputCT pixelOutputCT;
  PixelOutput pixelOutput;
  Eigen::MatrixXd pixelOutputCov;

  MultilevelPatch patchScratch;
  MultilevelPatch patchScratch2;
  FeatureCoordinates coordinatesScratch;
  FeatureCoordinates levelCoordinates;    // scratch: coordinates on one pyramid level
  FeatureCoordinates alignedCoordinates;  // result of the last alignment
  EstimatorState linearizationPoint;      // the state with the aligned bearing
  bool doAlignment = false;               // the current feature was aligned before its step
  Eigen::Vector2d directLinearizationPixel = Eigen::Vector2d::Zero();  // of the current reduced system
  int trackedFeatureCount = 0;            // features tracked in the last image
  double lastManagementSeconds = 0.0;     // feature management of the last image (for the benchmarks)

 private:
  void evalFeatureOutput(const EstimatorState& state);
  // Prepares the measurement of used slot i; false when the cursor must move on.
  bool prepareFeature(EstimatorFilterState& fs, const ImgUpdateMeas& meas, int i);
  void advanceCursor(EstimatorState& state) const;
  void judgeUpdate(EstimatorFilterState& fs, const ImgUpdateMeas& meas, const ImgOutlierDetection& od, int i);
  void finishImage(EstimatorFilterState& fs, const ImgUpdateMeas& meas);
  void refreshPatches(EstimatorFilterState& fs, const ImgUpdateMeas& meas);
  FeatureManagement::ImageSettings imageSettings() const;

  Eigen::MatrixXd differenceJacobian_;
  ZeroVelocityUpdateMeas zeroVelocityMeas_;
  // State and covariance before the current direct step without alignment,
  // put back when that step is judged failed.
  EstimatorState stateBeforeDirectStep_;
  Eigen::MatrixXd covarianceBeforeDirectStep_;
};

}  // namespace ruzer
