/*
 * Fills a slot's missing objects and copies values between slots; the owning pointers, set only in
 * allocate, decide whether coordinates and distance may be overwritten.
 */
#include "filter/FeatureManager.h"

namespace ruzer {

void FeatureManager::allocate() {
  // An object bound before this call is kept, so binding comes first; a repeated call creates
  // nothing new.
  if (coordinates == nullptr) {
    ownedCoordinates_ = std::make_unique<FeatureCoordinates>();
    coordinates = ownedCoordinates_.get();
  }
  if (distance == nullptr) {
    ownedDistance_ = std::make_unique<FeatureDistance>(FeatureDistance::Depth);
    distance = ownedDistance_.get();
  }
  if (statistics == nullptr) {
    ownedStatistics_ = std::make_unique<FeatureStatistics>();
    statistics = ownedStatistics_.get();
  }
  if (multilevelPatch == nullptr) {
    ownedMultilevelPatch_ = std::make_unique<MultilevelPatch>();
    multilevelPatch = ownedMultilevelPatch_.get();
  }
}

void FeatureManager::assign(const FeatureManager& other) {
  if (this == &other) return;
  idx = other.idx;
  if (ownedCoordinates_ && other.coordinates != nullptr) coordinates->assign(*other.coordinates);
  if (ownedDistance_ && other.distance != nullptr) *distance = *other.distance;
  // The objects are assigned, never the pointers, so the two slots keep separate ones.
  if (statistics != nullptr && other.statistics != nullptr) *statistics = *other.statistics;
  if (multilevelPatch != nullptr && other.multilevelPatch != nullptr) *multilevelPatch = *other.multilevelPatch;
}

}  // namespace ruzer
