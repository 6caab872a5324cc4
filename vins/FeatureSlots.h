#pragma once

// Which feature slots of a filter state hold a feature. The slots' managers
// live in the filter state's feature set manager once it exists; until then
// no slot holds one.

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
