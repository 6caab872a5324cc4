#pragma once

// Feature management of the image update, run once after every image: it
// removes features whose tracking quality is poor (harder when free slots are
// needed) and, while too few slots are used, detects FAST corners on several
// pyramid levels, scores them by their multilevel corner score, spreads the
// choice over the image with score buckets and distance penalties, and places
// the best into free slots with an initial distance and covariance. One
// instance belongs to the image update and runs on the image thread; its
// candidate list and bucket storage are kept from one detection to the next.

#include <array>
#include <deque>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "filter/EstimatorFilterState.h"
#include "filter/MultilevelPatch.h"
#include "filter/PropertyHandler.h"
#include "vins/EstimatorTypes.h"
#include "vins/FeatureOutputTransforms.h"
#include "filter/ImagePyramid.h"

namespace ruzer {

using FeaturePyramid = ImagePyramid<MultilevelPatch::levelCount>;
using EstimatorFeatureSet = FeatureSetManager<kMaxFeatures, kCameras>;

// Detection candidates, each a multilevel patch whose coordinates `c` hold
// the candidate's level-0 pixel, with its score. Cleared, not shrunk. A
// patch is kilobytes and an image gives thousands of corners, so growing
// never moves the patches already there.
class CandidateList {
 public:
  void clear() { count_ = 0; }
  int size() const { return count_; }
  // Makes patches for n candidates now: the first detection then fills
  // memory already in use instead of faulting in megabytes within one image.
  void prepare(int n);
  // Appends a candidate without camera and with the identity warp.
  MultilevelPatch& append();
  MultilevelPatch& operator[](int k) { return patches_[k]; }
  const MultilevelPatch& operator[](int k) const { return patches_[k]; }

  // Working storage of detection and selection, kept like the patches.
  std::vector<float> scores;           // per candidate, -1 when it cannot be scored
  std::vector<int> buckets;            // per candidate, its score bucket or -1
  std::vector<int> bucketSizes;        // per bucket
  std::vector<cv::KeyPoint> keypoints; // of one level

 private:
  std::deque<MultilevelPatch> patches_;
  int count_ = 0;
};

// Feature i's rows and columns of the covariance cleared, then its block set
// to M: M(0, 0) is the distance, the rest the two bearing rows.
void resetFeatureCovariance(EstimatorFilterState& filterState, int i, const Eigen::Matrix3d& M);

// Appends the FAST corners (non-maximum suppression on) of pyramid level l,
// each transferred to level 0, in the detector's order.
void detectCorners(const FeaturePyramid& pyramid, CandidateList& candidates, int l, int threshold);

// Scores the candidates over levels bottomLevel..topLevel and places up to
// maxAdded of them into free slots of camera cameraIndex: best score buckets
// first, candidates near existing or newly placed features demoted. The new
// slots are written to added, in the order they were filled.
void addBestCandidates(EstimatorFeatureSet& featureSet, CandidateList& candidates, const FeaturePyramid& pyramid,
                       int cameraIndex, int bottomLevel, int topLevel, int maxAdded, int bucketCount,
                       double scoreExponent, double penaltyDistance, double zeroDistancePenalty, double minScore,
                       std::vector<int>& added);

class FeatureManagement {
 public:
  // What the image update and the filter hand to the end-of-image call.
  struct ImageSettings {
    int maxFeatUsed = 20;  // "Common.maxFeatUsed"
    bool verbose = false;  // "Common.verbose"
    int startLevel = 3;    // top pyramid level of the patches
    int endLevel = 1;      // bottom pyramid level of the patches
  };

  FeatureManagement();

  // Registers this section's keys in the image update's handler.
  void registerParameters(kf::PropertyHandler& imageUpdate);

  // End of an image at time t (s): removal, then detection and new features
  // when too few slots are used. Returns the slots that received a new
  // feature (valid until the next call), for the image update to mark.
  const std::vector<int>& manageFeatures(EstimatorFilterState& filterState, const FeaturePyramid& pyramid, double t,
                                         const ImageSettings& settings);

  // The two steps of manageFeatures.
  void removeFeatures(EstimatorFilterState& filterState, const ImageSettings& settings);
  void addNewFeatures(EstimatorFilterState& filterState, const FeaturePyramid& pyramid, double t,
                      const ImageSettings& settings);

  // The median distance parameter of the features whose relative distance
  // uncertainty is below threshold, when at least 4 of them vote; otherwise,
  // or with a threshold of 0 or less, defaultValue.
  double computeInitialDistance(const EstimatorFilterState& filterState, double defaultValue, double threshold);

  // Keys of the image update's section.
  double trackingUpperBound = 0.9;
  double trackingLowerBound = 0.1;
  double minTrackedAndFreeFeatures = 0.5;
  double removalFactor = 1.1;
  double startDetectionTh = 0.9;
  int fastDetectionThreshold = 10;
  double minAbsoluteSTScore = 0.2;
  int nDetectionBuckets = 100;
  double scoreDetectionExponent = 0.5;
  double penaltyDistance = 20.0;
  double zeroDistancePenalty = 100.0;
  double initDepth = 0.5;
  double maxUncertaintyToDepthRatioForDepthInitialization = 0.3;
  std::array<double, 3> initCovFeature{1.0, 1.0, 1.0};  // distance, bearing, bearing
  bool doStereoInitialization = true;                   // nothing to do with one camera

  CandidateList candidates;

 private:
  void removeFeature(EstimatorFilterState& filterState, int slot, bool verbose);
  // The first key that keeps the repeated removal pass from ending, or null.
  const char* removalLimitViolation() const;

  std::vector<int> added_;
  TransformFeatureOutputCT featureOutputTransform_;
  FeatureOutput featureOutput_;
  Eigen::MatrixXd featureOutputCovariance_;
  std::array<double, kMaxFeatures> votes_{};
  std::string warnedRemovalSettings_;  // the out-of-limit settings last warned about
};

}  // namespace ruzer
