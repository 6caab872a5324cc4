/*
 * Keeps the filter's feature slots filled with usable image features, once per call of
 * manageFeatures. Poorly tracked features are dropped first, which frees slots; if too few remain,
 * FAST corners are collected from several pyramid levels, scored, sorted into buckets and picked
 * best first, with a penalty for lying close to a feature already held. A slot's valid flag and
 * its three covariance rows have to change together, so both removal and insertion go through
 * resetFeatureCovariance. New features start at the median distance parameter of the well-known
 * ones, or at a configured default.
 */
#include "vins/FeatureManagement.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>

namespace ruzer {

namespace {

// Levels come from settings and index the pyramid's images, so they are forced into range before
// use.
int clampLevel(int l) { return std::clamp(l, 0, MultilevelPatch::levelCount - 1); }
int clampSlots(int n) { return std::clamp(n, 0, static_cast<int>(kMaxFeatures)); }

double milliseconds(std::int64_t fromTicks) {
  return static_cast<double>(cv::getTickCount() - fromTicks) / cv::getTickFrequency() * 1000.0;
}

// The bucket a candidate at squared distance d2 from a feature sinks to from
// bucket b: down by up to zeroDistancePenalty buckets at distance 0 (kept
// among the buckets whatever the penalty's sign).
int demotedBucket(int b, double d2, double penaltyDistance, double zeroDistancePenalty, int lastBucket) {
  // Example: b = 80, penaltyDistance = 20, zeroDistancePenalty = 100 and a neighbour 10 pixels
  // away (d2 = 100) give 80 - 300 / 400 * 100 = 5. At 20 pixels the penalty has faded to nothing.
  const double p2 = penaltyDistance * penaltyDistance;
  const double target = std::trunc(b - (p2 - d2) / p2 * zeroDistancePenalty);
  // Written as a negation so that NaN also ends in bucket 0, which the selection never draws from.
  if (!(target > 0.0)) return 0;
  return target >= lastBucket ? lastBucket : static_cast<int>(target);
}

}  // namespace

// Grows the pool ahead of time so that append need not allocate during an image. It never shrinks
// the pool.
void CandidateList::prepare(int n) {
  while (static_cast<int>(patches_.size()) < n) patches_.emplace_back();
}

// Hands out the next pooled patch and allocates only when the pool is used up. A reused patch
// still carries the camera and warp of an earlier candidate, so these are reset here; its pixel is
// set by detectCorners and its level flags are cleared by addBestCandidates.
MultilevelPatch& CandidateList::append() {
  if (count_ == static_cast<int>(patches_.size())) patches_.emplace_back();
  MultilevelPatch& patch = patches_[count_++];
  patch.c.camera = nullptr;
  patch.c.cameraIndex = -1;
  patch.c.trackWarp = false;
  patch.c.setWarpIdentity();
  return patch;
}

// Cuts slot i loose from the rest of the filter: its rows and columns are zeroed, which removes
// every correlation with other states, and then its own 3 x 3 block is written. M is ordered
// distance first, then the two bearing axes, while the covariance holds bearing first and depth
// last. For slot 2 the bearing rows are 27 and 28 and the depth row is 29, so M(0, 0) lands at
// (29, 29).
void resetFeatureCovariance(EstimatorFilterState& filterState, int i, const Eigen::Matrix3d& M) {
  Eigen::MatrixXd& P = filterState.covariance;
  const int d = featureRow(i), r = d + 2;
  for (const int k : {d, d + 1, r}) {
    P.row(k).setZero();
    P.col(k).setZero();
  }
  P(r, r) = M(0, 0);
  P(r, d) = M(0, 1);
  P(r, d + 1) = M(0, 2);
  P(d, r) = M(1, 0);
  P(d + 1, r) = M(2, 0);
  P(d, d) = M(1, 1);
  P(d + 1, d) = M(2, 1);
  P(d, d + 1) = M(1, 2);
  P(d + 1, d + 1) = M(2, 2);
}

// Appends the FAST corners of one level to the list, with non-maximum suppression on. Corners are
// found in the pixels of their own level and converted in place to level 0, so that candidates of
// all levels can be compared by position later. A level without an image adds nothing.
void detectCorners(const FeaturePyramid& pyramid, CandidateList& candidates, int l, int threshold) {
  const int level = clampLevel(l);
  if (pyramid.levelImages[level].empty()) return;
  cv::Ptr<cv::FastFeatureDetector> detector = cv::FastFeatureDetector::create(threshold, true);
  candidates.keypoints.clear();
  detector->detect(pyramid.levelImages[level], candidates.keypoints);
  for (const cv::KeyPoint& keypoint : candidates.keypoints) {
    MultilevelPatch& candidate = candidates.append();
    candidate.c.set_c(Eigen::Vector2f(keypoint.pt.x, keypoint.pt.y), true);
    pyramid.levelTransform(candidate.c, level, 0, candidate.c);
  }
}

// Works in three passes over the candidates: score them, spread them over buckets by score, then
// draw from the best bucket down while each pick pushes its neighbours lower. The filled slots are
// returned in added; their statistics, distance and covariance are left for the caller to set.
void addBestCandidates(EstimatorFeatureSet& featureSet, CandidateList& candidates, const FeaturePyramid& pyramid,
                       int cameraIndex, int bottomLevel, int topLevel, int maxAdded, int bucketCount,
                       double scoreExponent, double penaltyDistance, double zeroDistancePenalty, double minScore,
                       std::vector<int>& added) {
  added.clear();
  const int n = candidates.size();
  const int top = clampLevel(topLevel);
  const int camera = std::clamp(cameraIndex, 0, kCameras - 1);

  // Scores.
  candidates.scores.assign(n, -1.0f);
  // A score of -1 marks a candidate that was skipped below.
  float best = -1.0f;
  FeatureCoordinates topCoordinates;
  for (int k = 0; k < n; ++k) {
    MultilevelPatch& patch = candidates[k];
    for (bool& valid : patch.levelValid) valid = false;
    const FeatureCoordinates& c = patch.c;
    if (!c.isInFront() || !c.prepareWarpC()) continue;
    pyramid.levelTransform(c, 0, top, topCoordinates);
    // The fit is tested at the coarsest level used, where a patch of fixed pixel size covers the
    // largest part of the scene.
    if (!Patch::isInFrame(pyramid.levelImages[top], topCoordinates, true)) continue;
    patch.extract(pyramid, c, top, true);
    candidates.scores[k] = patch.computeScore(bottomLevel, top);
    best = std::max(best, candidates.scores[k]);
  }
  // Two buckets are the minimum because bucket 0 only holds rejected candidates.
  if (!(best > minScore) || bucketCount < 2) return;

  // Buckets: a coarse sort by score. Bucket 0 is never drawn from.
  const float smin = static_cast<float>(minScore);
  const float exponent = static_cast<float>(scoreExponent);
  const int lastBucket = bucketCount - 1;
  candidates.buckets.assign(n, -1);
  candidates.bucketSizes.assign(bucketCount, 0);
  for (int k = 0; k < n; ++k) {
    // Example with minScore 0, best 50, exponent 0.5 and 100 buckets: a score of 12.5 gives lambda
    // 0.25, its root 0.5, and 0.5 * 99 = 49.5 is rounded up to bucket 50. Rounding up keeps weak
    // but acceptable candidates out of bucket 0.
    const float lambda = (candidates.scores[k] - smin) / (best - smin);
    // Scores at or below minScore, the skipped ones at -1 when minScore is not lower, and NaN keep
    // bucket -1 and take no further part.
    if (!(lambda > 0.0f)) continue;
    const float position = std::ceil(std::pow(lambda, exponent) * static_cast<float>(lastBucket));
    if (!(position >= 0.0f)) continue;
    const int b = position >= static_cast<float>(lastBucket) ? lastBucket : static_cast<int>(position);
    candidates.buckets[k] = b;
    // bucketSizes must match buckets at every step: the search for a candidate during selection
    // has no end check of its own and relies on a positive count.
    ++candidates.bucketSizes[b];
  }

  // Candidates in buckets 1..upTo near a pixel sink.
  const double reach2 = penaltyDistance * penaltyDistance;
  // Buckets -1 (unscored or already taken) and 0 are passed over. A candidate that sinks is not
  // lost; it can still be drawn when the selection reaches its new bucket.
  auto demoteNear = [&](const Eigen::Vector2f& pixel, int upTo) {
    for (int k = 0; k < n; ++k) {
      const int b = candidates.buckets[k];
      if (b < 1 || b > upTo) continue;
      const double d2 = (candidates[k].c.c - pixel).cast<double>().squaredNorm();
      if (!(d2 < reach2)) continue;
      const int demoted = demotedBucket(b, d2, penaltyDistance, zeroDistancePenalty, lastBucket);
      if (demoted == b) continue;
      --candidates.bucketSizes[b];
      ++candidates.bucketSizes[demoted];
      candidates.buckets[k] = demoted;
    }
  };

  // Existing features push the candidates around them down.
  FeatureCoordinates transferred;
  FeatureDistance transferredDistance;
  // All slots count here, including those beyond the configured maximum. With a camera set, each
  // feature is first transferred into the camera being searched, since pixel distances mean
  // something only within one image.
  for (int i = 0; i < EstimatorFeatureSet::slotCount; ++i) {
    if (!featureSet.isValid[i]) continue;
    const FeatureManager& f = featureSet.features[i];
    if (featureSet.multiCamera != nullptr) {
      featureSet.multiCamera->transferFeature(camera, *f.coordinates, *f.distance, transferred, transferredDistance);
    } else {
      transferred.assign(*f.coordinates);
    }
    if (transferred.isInFront()) demoteNear(transferred.get_c(), lastBucket);
  }

  // Selection from the best bucket down; a bucket gives up its lowest
  // candidate number first.
  for (int b = lastBucket; b >= 1; --b) {
    // The count is read again on every turn because demoteNear below may have emptied this bucket.
    while (static_cast<int>(added.size()) < maxAdded && candidates.bucketSizes[b] > 0) {
      // addFeature needs a free slot, so selection ends when all are taken, whatever maxAdded
      // still allows.
      if (featureSet.validCount() == EstimatorFeatureSet::slotCount) break;
      int k = 0;
      while (candidates.buckets[k] != b) ++k;
      // Taken out of its bucket before demoteNear runs, or the pick would demote itself at
      // distance 0 and could be drawn again.
      candidates.buckets[k] = -1;
      --candidates.bucketSizes[b];
      const int slot = featureSet.addFeature();
      FeatureManager& f = featureSet.features[slot];
      const Eigen::Vector2f pixel = candidates[k].c.c;
      f.coordinates->set_c(pixel, true);
      f.coordinates->cameraIndex = camera;
      f.coordinates->setWarpIdentity();
      f.coordinates->camera = featureSet.multiCamera != nullptr ? &featureSet.multiCamera->cameras[camera] : nullptr;
      *f.multilevelPatch = candidates[k];
      added.push_back(slot);
      demoteNear(pixel, b);
    }
  }
}

// Room for the covariance of one transformed feature; computeInitialDistance reads the distance
// variance from its last diagonal element.
FeatureManagement::FeatureManagement() : featureOutputCovariance_(3, 3) {}

// The registers are given the addresses of the members, so this object has to stay in place while
// the handler can write through them. Of the initCovFeature values, index 0 is the distance
// variance and 1 and 2 are the bearing variances, as resetFeatureCovariance expects.
void FeatureManagement::registerParameters(kf::PropertyHandler& imageUpdate) {
  auto& doubles = imageUpdate.doubleRegister;
  doubles.registerVariable("trackingUpperBound", &trackingUpperBound);
  doubles.registerVariable("trackingLowerBound", &trackingLowerBound);
  doubles.registerVariable("minTrackedAndFreeFeatures", &minTrackedAndFreeFeatures);
  doubles.registerVariable("removalFactor", &removalFactor);
  doubles.registerVariable("startDetectionTh", &startDetectionTh);
  imageUpdate.intRegister.registerVariable("fastDetectionThreshold", &fastDetectionThreshold);
  doubles.registerVariable("minAbsoluteSTScore", &minAbsoluteSTScore);
  imageUpdate.intRegister.registerVariable("nDetectionBuckets", &nDetectionBuckets);
  doubles.registerVariable("scoreDetectionExponent", &scoreDetectionExponent);
  doubles.registerVariable("penaltyDistance", &penaltyDistance);
  doubles.registerVariable("zeroDistancePenalty", &zeroDistancePenalty);
  doubles.registerVariable("initDepth", &initDepth);
  doubles.registerVariable("maxUncertaintyToDepthRatioForDepthInitialization",
                           &maxUncertaintyToDepthRatioForDepthInitialization);
  for (int i = 0; i < 3; ++i) doubles.registerVariable("initCovFeature_" + std::to_string(i), &initCovFeature[i]);
  imageUpdate.boolRegister.registerVariable("doStereoInitialization", &doStereoInitialization);
}

// Removal runs first so that its freed slots can be refilled from the same image. The list is
// cleared here because addNewFeatures may return before touching it. The returned reference is to
// a member and its content changes with the next call.
const std::vector<int>& FeatureManagement::manageFeatures(EstimatorFilterState& filterState,
                                                          const FeaturePyramid& pyramid, double t,
                                                          const ImageSettings& settings) {
  added_.clear();
  removeFeatures(filterState, settings);
  addNewFeatures(filterState, pyramid, t, settings);
  return added_;
}

// The slot stays part of the fixed-size state, so its block becomes the identity rather than zero:
// an unused slot then neither correlates with anything nor makes the covariance singular.
void FeatureManagement::removeFeature(EstimatorFilterState& filterState, int slot, bool verbose) {
  if (verbose) std::cout << filterState.fsm.features[slot].idx << ", ";
  filterState.fsm.isValid[slot] = false;
  resetFeatureCovariance(filterState, slot, Eigen::Matrix3d::Identity());
}

// Names the first setting that would keep the removal loop from ending by itself, or returns null.
// The bounds grow only if they are positive and the factor exceeds 1, and a share above 1 would
// ask for more slots than exist. The negated tests also catch NaN.
const char* FeatureManagement::removalLimitViolation() const {
  if (!(std::isfinite(removalFactor) && removalFactor > 1.0)) return "removalFactor";
  if (!(std::isfinite(trackingUpperBound) && trackingUpperBound > 0.0)) return "trackingUpperBound";
  if (!(std::isfinite(trackingLowerBound) && trackingLowerBound > 0.0)) return "trackingLowerBound";
  if (!(std::isfinite(minTrackedAndFreeFeatures) && minTrackedAndFreeFeatures <= 1.0))
    return "minTrackedAndFreeFeatures";
  return nullptr;
}

// Two stages: features failing the plain quality test go whatever their status, then untracked
// ones go under ever stricter bounds until enough slots are tracked or free.
void FeatureManagement::removeFeatures(EstimatorFilterState& filterState, const ImageSettings& settings) {
  EstimatorFeatureSet& fsm = filterState.fsm;
  const int slots = clampSlots(settings.maxFeatUsed);
  const bool verbose = settings.verbose;
  auto statistics = [&](int i) -> const FeatureStatistics& { return *fsm.features[i].statistics; };

  int tracked = 0;
  for (int i = 0; i < slots; ++i)
    if (fsm.isValid[i] && statistics(i).status == FeatureStatistics::Tracked) ++tracked;

  if (verbose) std::cout << "Removing features: ";
  for (int i = 0; i < slots; ++i)
    if (fsm.isValid[i] && !statistics(i).passesQualityTest(trackingUpperBound, trackingLowerBound))
      removeFeature(filterState, i, verbose);
  if (verbose) std::cout << " | ";

  // Untracked features go, under bounds that grow each pass, until enough
  // slots are tracked or free. Only inside the limits do the bounds outgrow
  // every quality; outside them one pass is made.
  const char* violation = removalLimitViolation();
  if (violation != nullptr) {
    std::ostringstream current;
    current << removalFactor << ' ' << trackingUpperBound << ' ' << trackingLowerBound << ' '
            << minTrackedAndFreeFeatures;
    // The settings are compared as text so that the warning appears once per combination and not
    // with every image.
    if (current.str() != warnedRemovalSettings_) {
      warnedRemovalSettings_ = current.str();
      std::cout << "Feature management: ImgUpdate." << violation
                << " is outside the limits of repeated removal (removalFactor > 1, positive tracking bounds, "
                   "minTrackedAndFreeFeatures <= 1); removing in one pass"
                << std::endl;
    }
  }
  // Example: 25 slots, a share of 0.5 and 8 tracked features give 12.5 - 8 = 4.5, so 4 free slots
  // are wanted. A negative result is met at once.
  const double wanted = std::trunc(slots * minTrackedAndFreeFeatures - tracked);
  auto enoughFree = [&] { return slots - fsm.validCount() >= wanted; };
  auto untrackedLeft = [&] {
    for (int i = 0; i < slots; ++i)
      if (fsm.isValid[i] && statistics(i).status != FeatureStatistics::Tracked) return true;
    return false;
  };
  // With removalFactor 1.1 and bounds 0.9 and 0.1, the first pass tests against 0.99 and 0.11, the
  // second against 1.089 and 0.121.
  for (double factor = removalFactor;; factor *= removalFactor) {
    bool stop = false;
    for (int i = 0; i < slots && !stop; ++i) {
      // Asked before each slot, so no more features go than needed; within a pass, lower slots go
      // first.
      stop = enoughFree();
      if (!stop && fsm.isValid[i] && statistics(i).status != FeatureStatistics::Tracked &&
          !statistics(i).passesQualityTest(factor * trackingUpperBound, factor * trackingLowerBound))
        removeFeature(filterState, i, verbose);
    }
    // With only tracked features left, further passes cannot free a slot.
    if (stop || violation != nullptr || enoughFree() || !untrackedLeft()) break;
  }
  if (verbose) std::cout << std::endl;
}

// Returns the median distance parameter of the features whose distance is already well known, seen
// from camera 0, where new features are added. A threshold of 0 or less turns this off. The result
// is a value of the parameter p, not a distance, and so is the default.
double FeatureManagement::computeInitialDistance(const EstimatorFilterState& filterState, double defaultValue,
                                                 double threshold) {
  if (threshold <= 0.0 || filterState.fsm.multiCamera == nullptr) return defaultValue;
  featureOutputTransform_.multiCamera = filterState.fsm.multiCamera;
  featureOutputTransform_.outputCameraIndex = 0;
  int count = 0;
  for (int i = 0; i < EstimatorFeatureSet::slotCount; ++i) {
    if (!filterState.fsm.isValid[i]) continue;
    featureOutputTransform_.featureIndex = i;
    featureOutputTransform_.evalTransform(featureOutput_, filterState.state);
    featureOutputTransform_.transformCovariance(filterState.state, filterState.covariance, featureOutputCovariance_);
    const RobocentricFeatureElement& feature = featureOutput_.get<0>();
    if (!feature.coordinates.isInFront()) continue;
    const double sigma = std::sqrt(featureOutputCovariance_(2, 2));
    // The derivative turns the deviation of p into one of the distance: sigma 0.05, derivative -4
    // and distance 2 give a relative error of 0.1, which votes under a threshold of 0.3.
    if (std::abs(sigma * feature.distance.distanceDerivative()) / feature.distance.getDistance() < threshold)
      votes_[count++] = feature.distance.p;
  }
  // Fewer than four votes are not trusted. For an even count the upper middle value is taken:
  // index 2 of 4.
  if (count < 4) return defaultValue;
  std::nth_element(votes_.begin(), votes_.begin() + count / 2, votes_.begin() + count);
  return votes_[count / 2];
}

void FeatureManagement::addNewFeatures(EstimatorFilterState& filterState, const FeaturePyramid& pyramid, double t,
                                       const ImageSettings& settings) {
  EstimatorFeatureSet& fsm = filterState.fsm;
  const bool verbose = settings.verbose;
  const int slots = clampSlots(settings.maxFeatUsed);
  // With 25 slots and startDetectionTh 0.8, detection runs only while fewer than 20 features are
  // valid.
  if (!(static_cast<double>(slots) * startDetectionTh > fsm.validCount())) return;
  // Computed before any slot is filled, so that new features with no distance of their own yet
  // cannot vote.
  const double distance =
      computeInitialDistance(filterState, initDepth, maxUncertaintyToDepthRatioForDepthInitialization);
  if (verbose) std::cout << "Adding keypoints" << std::endl;

  const int bottom = clampLevel(settings.endLevel), top = clampLevel(settings.startLevel);
  std::int64_t start = cv::getTickCount();
  candidates.clear();
  for (int l = bottom; l <= top; ++l) detectCorners(pyramid, candidates, l, fastDetectionThreshold);
  if (verbose) {
    std::cout << "== Detected " << candidates.size() << " on levels " << settings.endLevel << "-"
              << settings.startLevel << " (" << milliseconds(start) << " ms)" << std::endl;
  }

  start = cv::getTickCount();
  addBestCandidates(fsm, candidates, pyramid, 0, bottom, top, slots - fsm.validCount(),
                    nDetectionBuckets, scoreDetectionExponent, penaltyDistance, zeroDistancePenalty,
                    minAbsoluteSTScore, added_);
  if (verbose) {
    std::cout << "== Got " << fsm.validCount() << " after adding " << added_.size() << " features in camera " << 0
              << " (" << milliseconds(start) << " ms)" << std::endl;
  }

  Eigen::Matrix3d initialCovariance = Eigen::Matrix3d::Zero();
  for (int i = 0; i < 3; ++i) initialCovariance(i, i) = initCovFeature[i];
  for (const int slot : added_) {
    FeatureManager& f = fsm.features[slot];
    // The reset comes first so that the status and patch time set after it stand.
    f.statistics->reset(t);
    f.statistics->status = FeatureStatistics::Tracked;
    f.statistics->lastPatchUpdateTime = t;
    f.distance->p = distance;
    // Also removes whatever correlation the slot's rows held, so the new feature starts
    // independent of the other states.
    resetFeatureCovariance(filterState, slot, initialCovariance);
  }
}

}  // namespace ruzer
