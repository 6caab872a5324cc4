#pragma once

// A feature's photometric template on the four levels of the image pyramid,
// with the multilevel corner score. The filter state holds one per feature
// slot, detection one per candidate. Single precision; nothing allocates.

#include <Eigen/Core>

#include "filter/FeatureCoordinates.h"
#include "filter/Patch.h"

namespace ruzer {

class MultilevelPatch {
 public:
  static constexpr int levelCount = 4;

  MultilevelPatch();
  MultilevelPatch(const MultilevelPatch& other) = default;
  MultilevelPatch& operator=(const MultilevelPatch& other) = default;
  virtual ~MultilevelPatch() = default;

  // Extracts levels 0..L around the level-0 coordinates c, each from its
  // pyramid image at c transferred to that level. A level is valid only when
  // its extraction succeeded; levels above L keep their state. True when every
  // level succeeded. The pyramid provides levelImages and levelTransform.
  template <typename Pyramid>
  bool extract(const Pyramid& pyramid, const FeatureCoordinates& c, int L, bool withBorder) {
    bool all = true;
    for (int l = 0; l <= L && l < levelCount; ++l) {
      pyramid.levelTransform(c, 0, l, levelCoordinates_);
      levelValid[l] = levels[l].extract(pyramid.levelImages[l], levelCoordinates_, withBorder);
      all = all && levelValid[l];
    }
    return all;
  }

  // Corner score over the valid levels l1..l2, each level's structure matrix
  // weighted by 0.25^l; -1 when none of them is valid. Needs bordered levels.
  float computeScore(int l1, int l2);

  // RMS difference to another multilevel patch over all pixels of levels
  // l1..l2 after removing the mean difference (validity is not consulted).
  float averageDifference(const MultilevelPatch& other, int l1, int l2) const;

  Patch levels[levelCount];     // index = pyramid level
  bool levelValid[levelCount];  // the level holds extracted pixels
  Eigen::Matrix3f H;            // weighted sum of the levels' H
  float e0;
  float e1;
  float score;
  FeatureCoordinates c;  // scratch of candidate extraction; no meaning afterwards

 private:
  FeatureCoordinates levelCoordinates_;  // scratch of extract
};

}  // namespace ruzer
