#pragma once

// The estimator's filter state: the framework's filter state plus the
// per-image working data of the visual-inertial estimator.

#include <opencv2/core.hpp>

#include "filter/EstimatorState.h"
#include "filter/EstimatorStates.h"
#include "filter/FeatureManager.h"
#include "filter/FilterState.h"
#include "filter/ImagePyramid.h"

namespace ruzer {

template <unsigned nMax, int nLevels, int patchSize, int nCam, int nPose>
class FilterState
    : public kf::FilterState<State<nMax, nLevels, patchSize, nCam, nPose>, PredictionMeas,
                             PredictionNoiseT<nMax, nCam, nPose>, 0> {
 public:
  using Base = kf::FilterState<State<nMax, nLevels, patchSize, nCam, nPose>, PredictionMeas,
                               PredictionNoiseT<nMax, nCam, nPose>, 0>;

  // Slot i of the feature set works on the state's feature element i.
  FilterState() {
    this->mergedPrediction = true;
    for (unsigned i = 0; i < nMax; ++i) {
      fsm.features[i].coordinates = &this->state.fea(i).coordinates;
      fsm.features[i].distance = &this->state.fea(i).distance;
      fsm.features[i].allocate();
    }
  }

  void assign(const FilterState& source) {
    if (this == &source) return;
    Base::assign(source);
    fsm.assign(source.fsm);
    featureOutput.template get<0>() = source.featureOutput.template get<0>();
    // Header assignment: the images share their pixel buffers until reallocated.
    frameImage = source.frameImage;
    patchImage = source.patchImage;
    patchImageBorder = source.patchImageBorder;
    patchImageCellSize = source.patchImageCellSize;
    imageTime = source.imageTime;
    imageCount = source.imageCount;
    pyramid = source.pyramid;
    doPoseVisualization = source.doPoseVisualization;
    predictedInFrameCount = source.predictedInFrameCount;
    predictedSigmaSum = source.predictedSigmaSum;
    accumulatedUncertainty = source.accumulatedUncertainty;
    lastTrackedTime = source.lastTrackedTime;
    trackedFeatureCount = source.trackedFeatureCount;
  }

  FeatureSetManager<nMax, nCam> fsm;  // the feature slots
  FeatureOutput featureOutput;        // one feature as seen from a camera
  cv::Mat frameImage;           // colour copy of the newest camera image, drawn on
  cv::Mat patchImage;           // 40 rows × 3 columns of square patch cells
  int patchImageBorder = 1;     // pixel offset of the first cell
  int patchImageCellSize = 66;  // pixels
  double imageTime = 0.0;       // filter time of the last processed image, seconds
  int imageCount = 0;
  // Camera 0's pyramid of the last processed image: the previous image of
  // the next one's feature checks and motion detection.
  ImagePyramid<nLevels> pyramid;
  bool doPoseVisualization = true;  // "PoseUpdate.doVisualization"

  // Book-keeping of the image update, read by the estimator's divergence
  // test and good-frame rule.
  int predictedInFrameCount = 0;        // features predicted inside the last image
  double predictedSigmaSum = 0.0;       // after an image: their mean predicted pixel standard deviation
  double accumulatedUncertainty = 0.0;  // sum of those means over consecutive uncertain images
  double lastTrackedTime = 0.0;         // s, last image with enough features in view
  int trackedFeatureCount = 0;          // features tracked in the last image
};

}  // namespace ruzer
