#pragma once

// The estimator's feature slots. A slot's FeatureManager ties together what
// belongs to one feature: its coordinates and distance (in the filter state
// these are the state's own feature element), its tracking statistics and its
// photometric template. FeatureSetManager holds the slots of one filter state
// and hands out free ones. Used by the image thread only.

#include <array>
#include <iostream>
#include <memory>

#include "filter/FeatureCoordinates.h"
#include "filter/FeatureStatistics.h"
#include "filter/MultiCamera.h"
#include "filter/MultilevelPatch.h"

namespace ruzer {

class FeatureManager {
 public:
  FeatureManager() = default;
  FeatureManager(const FeatureManager&) = delete;
  FeatureManager& operator=(const FeatureManager&) = delete;
  virtual ~FeatureManager() = default;

  // Creates, and owns, each of the four objects that is still missing.
  void allocate();
  // Copies the index and the values of the objects (coordinates and distance
  // only where this manager owns them: bound ones are copied with their state).
  void assign(const FeatureManager& other);

  int idx = -1;  // running index of the feature, -1 until one is placed
  FeatureCoordinates* coordinates = nullptr;
  FeatureDistance* distance = nullptr;
  FeatureStatistics* statistics = nullptr;
  MultilevelPatch* multilevelPatch = nullptr;

 private:
  std::unique_ptr<FeatureCoordinates> ownedCoordinates_;
  std::unique_ptr<FeatureDistance> ownedDistance_;
  std::unique_ptr<FeatureStatistics> ownedStatistics_;
  std::unique_ptr<MultilevelPatch> ownedMultilevelPatch_;
};

template <unsigned nMax, int nCam>
class FeatureSetManager {
 public:
  static constexpr int slotCount = static_cast<int>(nMax);

  FeatureSetManager() { isValid.fill(false); }
  FeatureSetManager(const FeatureSetManager&) = delete;
  FeatureSetManager& operator=(const FeatureSetManager&) = delete;
  virtual ~FeatureSetManager() = default;

  // Every slot's index, statistics and patch, the used flags, the next index
  // and the camera set.
  void assign(const FeatureSetManager& other) {
    if (this == &other) return;
    for (int i = 0; i < slotCount; ++i) features[i].assign(other.features[i]);
    isValid = other.isValid;
    nextIndex = other.nextIndex;
    multiCamera = other.multiCamera;
  }

  // The first free slot, marked used and given the next running index; -1
  // with a message when all slots are used.
  int addFeature() {
    for (int i = 0; i < slotCount; ++i) {
      if (isValid[i]) continue;
      features[i].idx = nextIndex++;
      isValid[i] = true;
      return i;
    }
    std::cout << "Feature Manager: maximal number of feature reached" << std::endl;
    return -1;
  }

  int validCount() const {
    int n = 0;
    for (bool v : isValid) n += v ? 1 : 0;
    return n;
  }

  std::array<FeatureManager, nMax> features;
  std::array<bool, nMax> isValid;  // slot in use
  int nextIndex = 0;
  MultiCamera<nCam>* multiCamera = nullptr;  // the estimator's cameras; not owned
};

}  // namespace ruzer
