/*
 * Corrects the filter state from an image one tracked patch at a time, by photometric residual or
 * aligned bearing. prepareFeature predicts a feature's place and uncertainty in camera 0, aligns
 * it if necessary and leaves a measurement in the state's auxiliary, where evalInnovation and
 * jacobianState pick it up. judgeUpdate then checks the corrected state against the same image.
 * The stages are tied together by the cursor in the auxiliary, by doAlignment and by each
 * feature's status, so none of these may change between a feature's preparation and its verdict.
 * finishImage runs last and stores the pyramid that the next image is compared with.
 */
#include "vins/ImgUpdate.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include <Eigen/LU>

#include "filter/Patch.h"
#include "platform/Clock.h"
#include "vins/TrackingImageDrawing.h"

namespace ruzer {

namespace {

// Components separated by single spaces.
template <typename Vector>
std::string row(const Vector& v) {
  std::ostringstream out;
  for (int k = 0; k < v.size(); ++k) out << (k == 0 ? "" : " ") << v(k);
  return out.str();
}

std::string row(const kf::NormalVectorElement& n) { return row(n.direction()); }

// Whether a patch around c (level 0) lies inside the pyramid's level l.
bool patchInFrame(const ImagePyramid<kPyramidLevels>& pyramid, const FeatureCoordinates& c, int l, bool withBorder,
                  FeatureCoordinates& scratch) {
  // Rejects a level outside the pyramid before it is used as an index into levelImages.
  if (l < 0 || l >= kPyramidLevels) return false;
  pyramid.levelTransform(c, 0, l, scratch);
  return Patch::isInFrame(pyramid.levelImages[l], scratch, withBorder);
}

// In front, with a pixel warp and a patch inside level l.
bool usable(const ImagePyramid<kPyramidLevels>& pyramid, const FeatureCoordinates& c, int l, bool withBorder,
            FeatureCoordinates& scratch) {
  // The order matters: a bearing behind the camera is rejected before its warp is asked for, and
  // the level test runs only once both hold. scratch is therefore written only when the first two
  // tests pass.
  return c.isInFront() && c.prepareWarpC() && patchInFrame(pyramid, c, l, withBorder, scratch);
}

// ANSI terminal colour sequences. Each coloured message has to end with kReset, or the colour runs
// on into later output.
const char* const kRed = "\033[31m";
const char* const kGreen = "\033[32m";
const char* const kYellow = "\033[33m";
const char* const kReset = "\033[0m";

}  // namespace

ImgUpdate::ImgUpdate()
    : featureOutputCov(FeatureOutput::D, FeatureOutput::D),
      featureOutputJac(FeatureOutput::D, EstimatorState::D),
      pixelOutputCov(PixelOutput::D, PixelOutput::D) {
  disablePreAndPostProcessingWarning = true;
  // One plain noise value per mode instead of per-axis entries, and no
  // iteration settings of its own.
  doubleRegister.removeVariable(&updnoiP(0, 0));
  // Entries are removed by the address of the variable they are bound to, so the same element has
  // to be named here as was registered.
  doubleRegister.removeVariable(&updnoiP(1, 1));
  intRegister.removeVariable(&maxNumIteration);
  doubleRegister.removeVariable(&updateVecNormTermination);
  doubleRegister.registerVariable("UpdateNoise.nor", &bearingNoise);
  doubleRegister.registerVariable("UpdateNoise.int", &photometricNoise);

  boolRegister.registerVariable("useDirectMethod", &useDirectMethod);
  intRegister.registerVariable("startLevel", &startLevel);
  intRegister.registerVariable("endLevel", &endLevel);
  doubleRegister.registerVariable("matchingPixelThreshold", &matchingPixelThreshold);
  intRegister.registerVariable("minNoAlignment", &minNoAlignment);
  doubleRegister.registerVariable("alignConvergencePixelRange", &alignConvergencePixelRange);
  doubleRegister.registerVariable("alignCoverageRatio", &alignCoverageRatio);
  intRegister.registerVariable("alignMaxUniSample", &alignMaxUniSample);
  doubleRegister.registerVariable("patchRejectionTh", &patchRejectionTh);
  doubleRegister.registerVariable("bearingVectorMahalTh", &bearingVectorMahalTh);
  doubleRegister.registerVariable("specialLinearizationThreshold", &specialLinearizationThreshold);
  boolRegister.registerVariable("useCrossCameraMeasurements", &useCrossCameraMeasurements);
  boolRegister.registerVariable("doFrameVisualisation", &doFrameVisualisation);
  boolRegister.registerVariable("visualizePatches", &visualizePatches);

  boolRegister.registerVariable("removeNegativeFeatureAfterUpdate", &removeNegativeFeatureAfterUpdate);
  doubleRegister.registerVariable("minTimeBetweenPatchUpdate", &minTimeBetweenPatchUpdate);
  doubleRegister.registerVariable("minRelativeSTScore", &minRelativeSTScore);
  doubleRegister.registerVariable("uncertaintyTh", &uncertaintyTh);
  intRegister.registerVariable("darkTh", &darkTh);
  boolRegister.registerVariable("MotionDetection.isEnabled", &motionDetectionEnabled);
  doubleRegister.registerVariable("MotionDetection.rateOfMovingFeaturesTh", &rateOfMovingFeaturesTh);
  doubleRegister.registerVariable("MotionDetection.pixelCoordinateMotionTh", &pixelCoordinateMotionTh);
  intRegister.registerVariable("MotionDetection.minFeatureCountForNoMotionDetection",
                               &minFeatureCountForNoMotionDetection);
  featureManagement.registerParameters(*this);
  // The zero-velocity trigger's settings live in the zero-velocity update's
  // sub-section beside that update's own keys.
  addSubHandler("ZeroVelocityUpdate", &zeroVelocityUpdate);
  zeroVelocityUpdate.boolRegister.registerVariable("isEnabled", &zeroVelocityUpdateEnabled);
  zeroVelocityUpdate.doubleRegister.registerVariable("minImgNoMotionTime", &minImgNoMotionTime);
  zeroVelocityUpdate.doubleRegister.registerVariable("minImuNoMotionTime", &minImuNoMotionTime);
  // Makes updnoiP match the default mode and noise values even if no settings are ever read.
  applyLoadedParameters();
}

void ImgUpdate::applyLoadedParameters() {
  // updnoiP is derived, so a change to useDirectMethod or to either noise value has no effect
  // until this runs again. With the defaults the direct mode gives 4.0 on the diagonal.
  updnoiP = Eigen::MatrixXd::Identity(noiseDim, noiseDim) * (useDirectMethod ? photometricNoise : bearingNoise);
}

FeatureManagement::ImageSettings ImgUpdate::imageSettings() const {
  // Built afresh for every image, so changed limits or levels reach the feature management with
  // the next image.
  FeatureManagement::ImageSettings settings;
  settings.maxFeatUsed = maxFeatUsed;
  settings.verbose = verbose;
  settings.startLevel = startLevel;
  settings.endLevel = endLevel;
  return settings;
}

// ---- innovation and Jacobians ---------------------------------------------------

void ImgUpdate::evalFeatureOutput(const EstimatorState& state) {
  // featureOutputCT is shared with prepareFeature, so its camera and feature are set before every
  // evaluation. The feature comes from the cursor of the state passed in, which must still point
  // at the slot whose measurement was prepared.
  featureOutputCT.multiCamera = multiCamera;
  featureOutputCT.outputCameraIndex = 0;
  featureOutputCT.featureIndex = state.aux().activeFeature;
  featureOutputCT.evalTransform(featureOutput, state);
}

void ImgUpdate::evalInnovation(ImgInnovation& y, const EstimatorState& state, const ImgUpdateNoise& noise) {
  const int i = state.aux().activeFeature;
  if (verbose) {
    std::cout << "    " << kGreen << "Making update with feature " << i << " from camera "
              << state.fea(i).coordinates.cameraIndex << " in camera " << 0 << kReset << std::endl;
  }
  evalFeatureOutput(state);
  if (useDirectMethod) {
    // The residual carried from the pixel it was built at to this state's
    // pixel to first order, so that the iterated step, which evaluates the
    // innovation at every iterate, does not apply the same residual again
    // and again.
    const Eigen::Vector2d pixel = featureOutput.get<0>().coordinates.get_c().cast<double>();
    // On one axis with A = 2 and b = 6, an iterate 3 pixels away from directLinearizationPixel
    // gives 6 − 2·3 = 0, so an iterate that already explains the residual asks for no further
    // movement. At directLinearizationPixel itself the value is b.
    y.get<0>().value = state.aux().directInnovation[i] -
                       state.aux().directMatrix[i] * (pixel - directLinearizationPixel) + noise.get<0>().value;
    return;
  }
  Eigen::Vector2d difference;
  featureOutput.get<0>().coordinates.get_nor().differenceTo(state.aux().bearingMeasurement[i], difference.data());
  y.get<0>().value = difference + noise.get<0>().value;
}

void ImgUpdate::jacobianState(Eigen::MatrixXd& H, const EstimatorState& state) {
  const int i = state.aux().activeFeature;
  // Has to come first: both branches read the bearing from featureOutput, and it must belong to
  // the state at which the Jacobian is taken.
  evalFeatureOutput(state);
  featureOutputCT.jacobianTransform(featureOutputJac, state);
  const kf::NormalVectorElement& bearing = featureOutput.get<0>().coordinates.get_nor();
  H.resize(innDim, D);
  if (useDirectMethod) {
    // The photometric residual moves with the pixel: −A·∂pixel/∂bearing.
    Eigen::Matrix2d pixelJacobian = Eigen::Matrix2d::Zero();
    Eigen::Vector2f pixel;
    // Without cameras pixelJacobian stays zero, which makes H zero, and the step then corrects
    // nothing.
    if (multiCamera != nullptr) multiCamera->cameras[0].bearingToPixel(bearing, pixel, pixelJacobian);
    // Only the two bearing rows of featureOutputJac enter; the third row belongs to the distance,
    // which does not affect the pixel once the bearing in camera 0 is given. The minus sign
    // matches evalInnovation, where the residual falls by A for each pixel moved.
    H.noalias() = -(state.aux().directMatrix[i] * pixelJacobian) * featureOutputJac.topRows<2>();
  } else {
    bearing.differenceJacobian(state.aux().bearingMeasurement[i], differenceJacobian_);
    H.noalias() = differenceJacobian_ * featureOutputJac.topRows<2>();
  }
}

// The noise is simply added to the innovation in both modes, hence the identity.
void ImgUpdate::jacobianNoise(Eigen::MatrixXd& Hn, const EstimatorState&) { Hn.setIdentity(innDim, noiseDim); }

// ---- feature selection ----------------------------------------------------------

void ImgUpdate::advanceCursor(EstimatorState& state) const {
  auto& aux = state.aux();
  // The decision uses the counter from before the increment. Starting at slot 3 with counter 0,
  // the call ends at slot 4 with counter 0 again.
  const int old = aux.activeCameraCounter;
  aux.activeCameraCounter += 1;
  if (old == 0 || !useCrossCameraMeasurements) {
    aux.activeCameraCounter = 0;
    aux.activeFeature += 1;
  }
}

// On success it returns without moving the cursor, because the innovation, the Jacobian and
// postProcessing all look up the feature through it. Slots that are invalid or yield no
// measurement are stepped over here and never reach a Kalman step.
void ImgUpdate::preProcessing(EstimatorFilterState& fs, const ImgUpdateMeas& meas, bool& finished) {
  auto& aux = fs.state.aux();
  if (finished) {
    finished = false;
    if (doFrameVisualisation) startTrackingImage(fs.frameImage, meas.pyr[0].levelImages[0]);
    fs.imageTime = fs.time;
    fs.imageCount += 1;
    aux.activeFeature = 0;
    aux.activeCameraCounter = 0;
    fs.predictedInFrameCount = 0;
    fs.predictedSigmaSum = 0.0;
    // Must run while fs.pyramid still holds the previous image, and after imageCount was raised,
    // since the detector uses that count to recognise the first image.
    detectImageMotion(fs, meas);
  }
  // Repeated on every call and not once per image, because the Kalman step of the previous feature
  // may have changed the extrinsics in the state.
  if (multiCamera != nullptr) fs.state.updateMultiCameraExtrinsics(*multiCamera);
  while (aux.activeFeature < maxFeatUsed) {
    const int i = aux.activeFeature;
    if (fs.fsm.isValid[i] && prepareFeature(fs, meas, i)) return;
    advanceCursor(fs.state);
  }
  finished = true;
}

// Works in stages: predict the feature and its covariance in camera 0, decide whether to align,
// test the match, then store the measurement. Every path that returns false sets a status first,
// so the reason for the missing measurement stays with the feature.
bool ImgUpdate::prepareFeature(EstimatorFilterState& fs, const ImgUpdateMeas& meas, int i) {
  FeatureManager& f = fs.fsm.features[i];
  FeatureStatistics& statistics = *f.statistics;
  const ImagePyramid<kPyramidLevels>& pyramid = meas.pyr[0];
  auto& aux = fs.state.aux();

  // A slot that comes back for its second attempt still carries UpdateFailed from the rejected
  // direct step, so its statistics are not started twice for one image.
  if (aux.activeCameraCounter == 0 && statistics.status != FeatureStatistics::UpdateFailed) {
    if (verbose)
      std::cout << "=========== Feature " << f.idx << " ==================================================== "
                << std::endl;
    statistics.startFrame(fs.time);
  }
  if (verbose) {
    std::cout << "  ========== Camera  " << 0 << " ================= " << std::endl;
    std::cout << "  Normal in feature frame: " << row(fs.state.fea(i).coordinates.get_nor()) << std::endl;
    std::cout << "  with depth: " << fs.state.fea(i).distance.getDistance() << std::endl;
  }

  featureOutputCT.multiCamera = multiCamera;
  featureOutputCT.featureIndex = i;
  featureOutputCT.outputCameraIndex = 0;
  featureOutputCT.evalTransform(featureOutput, fs.state);
  // Uses the state and covariance as the earlier features of this image left them, so later
  // features are predicted with the corrections already made.
  featureOutputCT.transformCovariance(fs.state, fs.covariance, featureOutputCov);
  FeatureCoordinates& c = featureOutput.get<0>().coordinates;
  if (verbose) std::cout << "    Normal in camera frame: " << row(c.get_nor()) << std::endl;

  if (!usable(fs.pyramid, c, startLevel, false, levelCoordinates)) {
    statistics.status = FeatureStatistics::NotInFrame;
    if (verbose) std::cout << "    NOT in frame" << std::endl;
    return false;
  }

  // Second link of the chain from state to bearing and distance to pixel. The covariance has to be
  // set on c before sigma1 is read, because the sum below and the choice of alignment depend on
  // it.
  pixelOutputCT.evalTransform(pixelOutput, featureOutput);
  pixelOutputCT.transformCovariance(featureOutput, featureOutputCov, pixelOutputCov);
  c.setPixelCovariance(pixelOutputCov);
  fs.predictedInFrameCount += 1;
  fs.predictedSigmaSum += c.sigma1;
  if (doFrameVisualisation) drawPrediction(fs.frameImage, c, f.idx);

  // Mode decision.
  useSpecialLinearizationPoint = false;
  // With the default minNoAlignment of 5, a frameCount of 3 gives 4 < 5 and aligns, while 4 gives
  // 5 and may go direct if sigma1 is at most 4 pixels. The bearing mode aligns every time, since
  // the aligned bearing is its measurement.
  if (!useDirectMethod || c.sigma1 > matchingPixelThreshold || statistics.frameCount + 1 < minNoAlignment) {
    doAlignment = true;
  } else {
    // A failed direct step of this image is repeated with alignment.
    doAlignment = statistics.status == FeatureStatistics::UpdateFailed;
    if (!doAlignment && verbose) std::cout << "    Do direct update (without alignment)" << std::endl;
  }

  if (doAlignment) {
    // Shared exit for the tests of the match: the feature is marked Failed and the caller moves on
    // to the next slot. Failed, unlike UpdateFailed, does not ask for another attempt.
    const auto failed = [&](const std::string& line) {
      statistics.status = FeatureStatistics::Failed;
      if (verbose) std::cout << line << std::endl;
      return false;
    };
    if (!alignment.alignWithSearch(alignedCoordinates, pyramid, *f.multilevelPatch, c, startLevel, endLevel,
                                   alignConvergencePixelRange, alignCoverageRatio, alignMaxUniSample))
      return failed(std::string("    ") + kRed + "NOT FOUND (matching failed)" + kReset);
    if (verbose) std::cout << "    Found match: " << row(alignedCoordinates.get_nor()) << std::endl;
    if (!usable(pyramid, alignedCoordinates, startLevel, false, levelCoordinates))
      return failed(std::string("    ") + kRed + "Not in frame after alignment" + kReset);
    // A negative threshold switches the patch comparison off, both here and in judgeUpdate.
    if (patchRejectionTh >= 0.0) {
      patchScratch.extract(pyramid, alignedCoordinates, startLevel, false);
      const float error = patchScratch.averageDifference(*f.multilevelPatch, endLevel, startLevel);
      if (error > patchRejectionTh) return failed(std::string("    ") + kRed + "REJECTED (error too large)" + kReset);
    }
    Eigen::Vector2d d;
    alignedCoordinates.get_nor().differenceTo(c.get_nor(), d.data());
    // Spread expected between predicted and matched bearing. bearingNoise counts here in the
    // direct mode too. With a predicted variance of 0.0001 per axis S is 0.00011, so an offset of
    // 0.03 gives 0.0009 / 0.00011 ≈ 8.2 and passes the default 9.21, while 0.04 gives about 14.5
    // and is refused.
    const Eigen::Matrix2d S =
        featureOutputCov.topLeftCorner<2, 2>() + bearingNoise * Eigen::Matrix2d::Identity();
    const double mahalanobis = d.dot(S.inverse() * d);
    if (doFrameVisualisation) alignedCoordinates.drawPoint(fs.frameImage, colour::magenta);
    // Written as a negated comparison so that a NaN distance is rejected as well.
    if (!(mahalanobis < bearingVectorMahalTh)) {
      std::ostringstream line;
      line << "    " << kRed << "Match too far! Mahalanobis distance: " << mahalanobis << kReset;
      return failed(line.str());
    }
    // Below the threshold the prediction is kept as the linearization point, and in the direct
    // mode the alignment has then served only as a check of the match.
    useSpecialLinearizationPoint = d.norm() > specialLinearizationThreshold;
    if (verbose) std::cout << "    useSpecialLinearizationPoint: " << useSpecialLinearizationPoint << std::endl;
    // c refers into featureOutput, so this replaces the prediction there. The photometric system
    // below is then built at the matched place instead of the predicted one.
    if (useSpecialLinearizationPoint) c = alignedCoordinates;
  }

  // The measurement of feature i.
  if (useSpecialLinearizationPoint) {
    // The copy differs from the current state only in the coordinates of feature i, so the offset
    // handed to the filter comes from that one replacement.
    linearizationPoint = fs.state;
    linearizationPoint.fea(i).coordinates.setBearing(alignedCoordinates.get_nor(), true);
    linearizationPoint.differenceTo(fs.state, fs.linearizationOffset);
    if (verbose)
      std::cout << "    Backprojection: " << row(linearizationPoint.fea(i).coordinates.get_nor()) << std::endl;
  }
  if (useDirectMethod) {
    Eigen::Matrix2f A;
    Eigen::Vector2f b;
    if (!alignment.buildReducedLinearSystem(pyramid, *f.multilevelPatch, c, endLevel, startLevel, A, b)) {
      statistics.status = FeatureStatistics::UpdateFailed;
      if (verbose) std::cout << "    " << kRed << "Failed construction of linear equation!" << kReset << std::endl;
      return false;
    }
    // Kept in the auxiliary because evalInnovation and jacobianState receive nothing but a state.
    aux.directMatrix[i] = A.cast<double>();
    aux.directInnovation[i] = b.cast<double>();
    // Must be the very pixel at which A and b were built; evalInnovation measures the movement of
    // each iterate from it.
    directLinearizationPixel = c.get_c().cast<double>();
  } else {
    aux.bearingMeasurement[i].q = alignedCoordinates.get_nor().q;
  }
  if (doFrameVisualisation) c.drawPoint(fs.frameImage, colour::green);
  // Only a step without alignment can be taken back. The copy is made after the measurement was
  // stored and includes the cursor, so restoring it also points back at this slot.
  if (!doAlignment) {
    stateBeforeDirectStep_ = fs.state;
    covarianceBeforeDirectStep_ = fs.covariance;
  }
  return true;
}

// ---- after a feature's step -----------------------------------------------------

void ImgUpdate::postProcessing(EstimatorFilterState& fs, const ImgUpdateMeas& meas, ImgOutlierDetection& od,
                               bool& finished) {
  // finished stays true here, so no slot is judged and the cursor is left alone.
  if (finished) {
    finishImage(fs, meas);
    return;
  }
  auto& aux = fs.state.aux();
  const int i = aux.activeFeature;
  // Keeps the loops within the fixed slot arrays and the bitset whatever value was configured.
  const int slots = std::clamp(maxFeatUsed, 0, static_cast<int>(kMaxFeatures));
  std::bitset<kMaxFeatures> removed;
  if (removeNegativeFeatureAfterUpdate) {
    // Looks at all used slots, not just the active one, because a step can move other features
    // through their correlations.
    for (int j = 0; j < slots; ++j) {
      if (!fs.fsm.isValid[j]) continue;
      const double distance = fs.state.fea(j).distance.getDistance();
      if (!(distance < 1e-8)) continue;
      fs.fsm.isValid[j] = false;
      // Remembered because restoring the covariance further down would undo the reset that
      // follows.
      removed.set(j);
      resetFeatureCovariance(fs, j, Eigen::Matrix3d::Identity());
      if (verbose) {
        std::cout << "    " << kYellow << "Removed feature " << fs.fsm.features[j].idx
                  << " with invalid distance parameter " << distance << "!" << kReset << std::endl;
      }
    }
  }
  const bool inSlots = i >= 0 && i < static_cast<int>(kMaxFeatures);
  // The active feature may itself have just been removed; it then gets no verdict and the cursor
  // moves on.
  if (inSlots && fs.fsm.isValid[i]) judgeUpdate(fs, meas, od, i);

  // Allows at most one repeat per image. The UpdateFailed status makes prepareFeature choose
  // alignment, so after the second attempt doAlignment is true and the cursor advances whatever
  // the verdict.
  if (inSlots && !doAlignment && fs.fsm.features[i].statistics->status == FeatureStatistics::UpdateFailed) {
    // A step the image itself rejects must not move the estimate: on a dark
    // or occluded patch the photometric residual is the reference patch's
    // own texture, and keeping such steps walks the state away frame by
    // frame. The aligned second attempt starts from where this one did.
    fs.state = stateBeforeDirectStep_;
    fs.covariance = covarianceBeforeDirectStep_;
    // Validity is kept outside the state and survives the restore, but the saved covariance
    // predates the removals, so the reset is applied to those slots again.
    for (int j = 0; j < slots; ++j)
      if (removed.test(j)) resetFeatureCovariance(fs, j, Eigen::Matrix3d::Identity());
    if (verbose) std::cout << "    " << kYellow << "Do second attempt with pre-alignment!" << kReset << std::endl;
  } else {
    advanceCursor(fs.state);
  }
  finished = false;
}

// Three tests in order: the filter's outlier decision, the corrected position lying inside the
// image, and the patch difference there. Only a feature that passes all of them becomes Tracked;
// any other result is UpdateFailed, which after a direct step leads to the second attempt.
void ImgUpdate::judgeUpdate(EstimatorFilterState& fs, const ImgUpdateMeas& meas, const ImgOutlierDetection& od,
                            int i) {
  FeatureManager& f = fs.fsm.features[i];
  FeatureStatistics& statistics = *f.statistics;
  // Evaluated again because the Kalman step has changed the state since the prediction.
  evalFeatureOutput(fs.state);
  const FeatureCoordinates& c = featureOutput.get<0>().coordinates;
  FeatureOutcome outcome = FeatureOutcome::tracked;
  double value = 0.0;
  if (od.isOutlier(0)) {
    statistics.status = FeatureStatistics::UpdateFailed;
    outcome = FeatureOutcome::outlier;
    value = od.lastMahalanobisDistance(0);
    if (verbose) std::cout << "    " << kRed << "Recognized as outlier by filter: " << value << kReset << std::endl;
  } else if (usable(meas.pyr[0], c, startLevel, false, levelCoordinates)) {
    float error = 0.0f;
    if (patchRejectionTh >= 0.0) {
      patchScratch.extract(meas.pyr[0], c, startLevel, false);
      error = patchScratch.averageDifference(*f.multilevelPatch, endLevel, startLevel);
    }
    // The limit itself still passes: with the default 10, an error of 10.0 is tracked and 10.5
    // fails.
    if (patchRejectionTh < 0.0 || error <= patchRejectionTh) {
      statistics.status = FeatureStatistics::Tracked;
    } else {
      statistics.status = FeatureStatistics::UpdateFailed;
      outcome = FeatureOutcome::patchError;
      value = error;
      if (verbose) std::cout << "    " << kRed << "Too large pixel error after update: " << error << kReset << std::endl;
    }
  } else {
    statistics.status = FeatureStatistics::UpdateFailed;
    outcome = FeatureOutcome::notInFrame;
    if (verbose) std::cout << "    " << kRed << "Not in frame after update!" << kReset << std::endl;
  }
  if (doFrameVisualisation) drawUpdateOutcome(fs.frameImage, c, outcome, value);
}

// ---- after the image ------------------------------------------------------------

void ImgUpdate::finishImage(EstimatorFilterState& fs, const ImgUpdateMeas& meas) {
  // Book-keeping of the divergence test.
  if (fs.predictedInFrameCount >= 1) fs.predictedSigmaSum /= fs.predictedInFrameCount;
  // predictedSigmaSum is by now the mean over the predicted features, or 0 if there were none.
  // With the default threshold of 10, means of 12 and 11 in a row accumulate 23, and one following
  // image at 8 sets it back to 0.
  if (fs.predictedSigmaSum > uncertaintyTh)
    fs.accumulatedUncertainty += fs.predictedSigmaSum;
  else
    fs.accumulatedUncertainty = 0.0;
  // With the default darkTh at least 6 predicted features are needed to renew the time. The value
  // 0.0 stands for not yet set, so the first image sets it regardless.
  if (fs.predictedInFrameCount > darkTh || fs.lastTrackedTime == 0.0) fs.lastTrackedTime = fs.time;

  if (multiCamera != nullptr) fs.state.updateMultiCameraExtrinsics(*multiCamera);
  // Runs before new features are added, so the tracked count covers only features that were
  // already there for this image.
  refreshPatches(fs, meas);

  const std::uint64_t managementStart = platform::steadyNanoseconds();
  const std::vector<int>& added = featureManagement.manageFeatures(fs, meas.pyr[0], fs.time, imageSettings());
  lastManagementSeconds = static_cast<double>(platform::steadyNanoseconds() - managementStart) * 1e-9;
  if (doFrameVisualisation) {
    for (const int slot : added) drawNewFeature(fs.frameImage, fs.state.fea(slot).coordinates, fs.fsm.features[slot].idx);
    drawTrackingOverlay(fs, 0);
  }
  if (verbose) {
    const kf::Quaternion& q = fs.state.cameraRotation(0);
    std::cout << "Camera extrinsics: " << 0 << std::endl;
    std::cout << "  " << q.w() << " " << q.x() << " " << q.y() << " " << q.z() << std::endl;
    std::cout << "  " << row(fs.state.cameraPosition(0)) << std::endl;
  }
  // Replaced only after everything that needs the previous image is done; from here on this image
  // is the previous one.
  fs.pyramid = meas.pyr[0];
  if (doFrameVisualisation) drawPositionText(fs.frameImage, fs.state.pos());

  if (!zeroVelocityUpdateEnabled) return;
  const double imageStill = fs.state.aux().timeWithoutImageMotion;
  const double imuStill = fs.state.aux().timeWithoutInertialMotion;
  const bool imuStillEnough = imuStill > minImuNoMotionTime;
  if (!imuStillEnough) return;
  drawZeroVelocityText(fs.frameImage, imageStill > minImgNoMotionTime, imageStill, imuStill);
  zeroVelocityUpdate.ekfUpdate(fs, zeroVelocityMeas_);
}

// Replaces the reference patch of tracked features by their present appearance, but not too often
// and only where the new patch is textured enough. The tracked count is taken in the same pass,
// whether or not a patch was replaced.
void ImgUpdate::refreshPatches(EstimatorFilterState& fs, const ImgUpdateMeas& meas) {
  const int slots = std::clamp(maxFeatUsed, 0, static_cast<int>(kMaxFeatures));
  const float absoluteScore = static_cast<float>(featureManagement.minAbsoluteSTScore);
  const float relativeScore = static_cast<float>(minRelativeSTScore);
  int tracked = 0;
  for (int j = 0; j < slots; ++j) {
    if (!fs.fsm.isValid[j]) continue;
    FeatureManager& f = fs.fsm.features[j];
    FeatureStatistics& statistics = *f.statistics;
    if (statistics.status == FeatureStatistics::Tracked &&
        fs.time - statistics.lastPatchUpdateTime > minTimeBetweenPatchUpdate) {
      // Works on a copy so that the feature keeps its warp if the new patch is turned down.
      coordinatesScratch = fs.state.fea(j).coordinates;
      coordinatesScratch.setWarpIdentity();
      if (usable(meas.pyr[0], coordinatesScratch, startLevel, true, levelCoordinates)) {
        patchScratch.extract(meas.pyr[0], coordinatesScratch, startLevel, true);
        const float score = patchScratch.computeScore(endLevel, startLevel);
        // Both limits must hold. With the default ratio of 0.2 and an old score of 50, the new
        // patch needs at least 10 and also the absolute minimum.
        if (score >= absoluteScore && score >= relativeScore * f.multilevelPatch->score) {
          *f.multilevelPatch = patchScratch;
          // The old warp related the image to the replaced patch. The new one was cut without
          // warp, so keeping the old value would distort it in the next alignment.
          fs.state.fea(j).coordinates.setWarpIdentity();
          statistics.lastPatchUpdateTime = fs.time;
        }
      }
    }
    if (statistics.status == FeatureStatistics::Tracked) ++tracked;
  }
  fs.trackedFeatureCount = tracked;
  trackedFeatureCount = tracked;
}

// ---- image no-motion detector ---------------------------------------------------

void ImgUpdate::detectImageMotion(EstimatorFilterState& fs, const ImgUpdateMeas& meas) {
  // This method only ever sets the stillness time back to zero and never increases it. With the
  // detector disabled, or on the first image, when there is no earlier image to compare with, it
  // is reset every time.
  auto& aux = fs.state.aux();
  if (!motionDetectionEnabled || fs.imageCount < 2) {
    aux.timeWithoutImageMotion = 0.0;
    return;
  }
  const int slots = std::clamp(maxFeatUsed, 0, static_cast<int>(kMaxFeatures));
  const float threshold = static_cast<float>(pixelCoordinateMotionTh);
  int tested = 0, moving = 0;
  for (int j = 0; j < slots; ++j) {
    if (!fs.fsm.isValid[j]) continue;
    // The same coordinates are cut from both pyramids, so the difference shows change at a fixed
    // place in the image and does not depend on a match being found.
    coordinatesScratch = fs.state.fea(j).coordinates;
    coordinatesScratch.setWarpIdentity();
    if (!usable(fs.pyramid, coordinatesScratch, startLevel, true, levelCoordinates)) continue;
    patchScratch.extract(fs.pyramid, coordinatesScratch, startLevel, true);
    patchScratch.computeScore(endLevel, startLevel);
    const float e1 = patchScratch.e1;
    patchScratch2.extract(meas.pyr[0], coordinatesScratch, startLevel, true);
    // If d is 12 and e1 is 36, the estimate below is 12 / 6 = 2 pixels, which counts as moving
    // under the default threshold of 1.
    const float d = patchScratch.averageDifference(patchScratch2, endLevel, startLevel);
    ++tested;
    // The photometric change over the gradient strength: a displacement in pixels.
    if (static_cast<float>(d / std::sqrt(e1)) > threshold) ++moving;
  }
  // Motion means that more than the given share of the tested features moved. At a rate of 0.5
  // with 10 tested, 6 moving give 10·0.5/6 ≈ 0.83 and reset the time, while 5 give exactly 1 and
  // do not. With none moving the floating-point division yields infinity, so only the minimum
  // count can still reset it.
  if (static_cast<double>(tested) * (rateOfMovingFeaturesTh / moving) < 1.0 ||
      tested < minFeatureCountForNoMotionDetection)
    aux.timeWithoutImageMotion = 0.0;
}

}  // namespace ruzer
