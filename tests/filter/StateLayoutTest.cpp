#include <gtest/gtest.h>

#include "filter/CoordinateTransform.h"
#include "filter/EstimatorFilterState.h"
#include "filter/EstimatorState.h"
#include "filter/EstimatorStates.h"

namespace {

using EstimatorState = ruzer::State<40, 4, 8, 1, 1>;

TEST(EstimatorStateLayout, DimensionNamesAndRows) {
  EstimatorState s;
  EXPECT_EQ(EstimatorState::D, 147);
  EXPECT_EQ(EstimatorState::elementCount, 11);
  EXPECT_EQ(s.get<EstimatorState::_aux>().name, "auxiliary");
  ruzer::FilterState<40, 4, 8, 1, 1> f;
  EXPECT_TRUE(f.mergedPrediction);
}

}  // namespace
