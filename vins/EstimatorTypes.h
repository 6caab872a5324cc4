#pragma once

// The estimator's instantiation of the filter state: 40 feature slots, 4
// pyramid levels, 8 x 8 patches, one camera and one extra pose.

#include "filter/EstimatorFilterState.h"
#include "filter/EstimatorState.h"
#include "filter/MultiCamera.h"

namespace ruzer {

constexpr unsigned kMaxFeatures = 40;
constexpr int kPyramidLevels = 4;
constexpr int kPatchSize = 8;
constexpr int kCameras = 1;
constexpr int kExtraPoses = 1;

using EstimatorState = State<kMaxFeatures, kPyramidLevels, kPatchSize, kCameras, kExtraPoses>;
using EstimatorFilterState = FilterState<kMaxFeatures, kPyramidLevels, kPatchSize, kCameras, kExtraPoses>;
using EstimatorMultiCamera = MultiCamera<kCameras>;

// First covariance row of feature slot i: bearing rows 21 + 3i, 22 + 3i, depth 23 + 3i.
constexpr int featureRow(int i) { return EstimatorState::template elementStart<EstimatorState::_fea>() + 3 * i; }

}  // namespace ruzer
