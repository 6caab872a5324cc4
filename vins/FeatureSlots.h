#pragma once

// Which feature slots of a filter state hold a feature: the flags of its
// feature set manager; a filter state without one holds no feature.

#include <cstddef>

namespace ruzer {

template <typename FilterStateT>
bool featureSlotValid(const FilterStateT& fs, int slot) {
  if constexpr (requires { fs.fsm.isValid[0]; })
    return fs.fsm.isValid[static_cast<std::size_t>(slot)];
  else
    return false;
}

template <typename FilterStateT>
void clearFeatureSlots(FilterStateT& fs) {
  if constexpr (requires { fs.fsm.isValid[0]; })
    for (auto& valid : fs.fsm.isValid) valid = false;
}

}  // namespace ruzer
