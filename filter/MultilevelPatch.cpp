/*
 * Rates a multilevel patch as a corner and measures how far two patches differ in brightness
 * pattern. Both clamp the requested levels to existing ones. Scoring uses the validity flags set
 * by extraction and stores its result in the patch; comparing changes nothing.
 */
#include "filter/MultilevelPatch.h"

#include <algorithm>
#include <cmath>

namespace ruzer {

namespace {
// Level ranges come from the configuration; only existing levels are touched.
int firstLevel(int l) { return std::max(l, 0); }
int lastLevel(int l) { return std::min(l, MultilevelPatch::levelCount - 1); }
}  // namespace

MultilevelPatch::MultilevelPatch() : H(Eigen::Matrix3f::Identity()), e0(0.0f), e1(0.0f), score(0.0f) {
  for (bool& v : levelValid) v = false;
}

float MultilevelPatch::computeScore(int l1, int l2) {
  H.setZero();
  int n = 0;
  float weight = 1.0f;
  // Counts from level 0 even if l1 is higher, so skipped levels still shrink the weight: level 2
  // gets 0.0625.
  for (int l = 0; l <= lastLevel(l2); ++l, weight *= 0.25f) {
    if (l < firstLevel(l1) || !levelValid[l]) continue;
    levels[l].computeGradients();
    H += weight * levels[l].H;
    ++n;
  }
  // Leaving here also avoids dividing by a zero count.
  if (n == 0) {
    e0 = e1 = 0.0f;
    score = -1.0f;
    return score;
  }
  const float count = static_cast<float>(Patch::pixelCount * n);
  structureEigenvalues(H(0, 0) / count, H(1, 1) / count, H(0, 1) / count, e0, e1);
  score = e0 + e1;
  return score;
}

float MultilevelPatch::averageDifference(const MultilevelPatch& other, int l1, int l2) const {
  const int first = firstLevel(l1), last = lastLevel(l2);
  // An empty range, such as l1 = 4, yields 0, the same as identical patches.
  if (last < first) return 0.0f;
  const float count = static_cast<float>(Patch::pixelCount * (last - first + 1));
  float mean = 0.0f;
  for (int l = first; l <= last; ++l)
    for (int k = 0; k < Patch::pixelCount; ++k) mean += levels[l].pixels[k] - other.levels[l].pixels[k];
  mean /= count;
  float sum = 0.0f;
  for (int l = first; l <= last; ++l) {
    for (int k = 0; k < Patch::pixelCount; ++k) {
      // Removing the mean cancels a uniform brightness offset: differences 5, 5, 5 contribute 0.
      const float d = levels[l].pixels[k] - other.levels[l].pixels[k] - mean;
      sum += d * d;
    }
  }
  return std::sqrt(sum / count);
}

}  // namespace ruzer
