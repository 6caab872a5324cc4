/*
 * Folds each closed frame's status into fading averages of quality and visibility. The quality
 * test applies the same closing formulas without storing the result, so it can judge the frame
 * still open.
 */
#include "filter/FeatureStatistics.h"

#include <algorithm>
#include <iostream>

namespace ruzer {

FeatureStatistics::FeatureStatistics()
    : lastTime(0.0),
      frameCount(0),
      trackedCount(0),
      localQualityRange(10),
      localQuality(1.0),
      localVisibilityRange(100),
      localVisibility(1.0),
      minGlobalQualityRange(100),
      lastPatchUpdateTime(0.0),
      status(None) {
  reset(0.0);
}

void FeatureStatistics::reset(double t) {
  status = None;
  localQuality = 1.0;
  frameCount = 0;
  trackedCount = 0;
  lastTime = t;
  localVisibility = 1.0;
}

double FeatureStatistics::closedQuality(int s) const {
  const double fade = 1.0 - 1.0 / localQualityRange;
  // From 1.0 with range 10, a failure gives 0.9 and a track after it 0.91; other statuses change
  // nothing.
  if (s == Failed || s == UpdateFailed) return fade * localQuality;
  if (s == Tracked) return fade * localQuality + 1.0 / localQualityRange;
  return localQuality;
}

double FeatureStatistics::closedVisibility(int s) const {
  const double v = (1.0 - 1.0 / localVisibilityRange) * localVisibility;
  // A failed frame still counts as seen; an unseen one takes 1.0 to 0.99 with range 100.
  return s == Failed || s == UpdateFailed || s == Tracked ? v + 1.0 / localVisibilityRange : v;
}

void FeatureStatistics::startFrame(double t) {
  if (lastTime >= t) std::cout << "ERROR: timing is not incremental" << std::endl;
  if (status == Tracked) ++trackedCount;
  // Both averages read the old status, so it is cleared only afterwards.
  localVisibility = closedVisibility(status);
  localQuality = closedQuality(status);
  status = None;
  ++frameCount;
  lastTime = t;
}

bool FeatureStatistics::passesQualityTest(double upper, double lower) const {
  double q = closedQuality(status);
  // The negated comparison turns NaN into zero too.
  if (!(q > 0.0)) q = 0.0;
  const double v = closedVisibility(status);
  const double frames = frameCount + 1.0;
  // With range 100, 49 closed frames, 40 of them tracked, and a failed open one give 0.5 * 40 / 50
  // = 0.4.
  const double g = std::min(1.0, frames / minGlobalQualityRange) * (trackedCount + (status == Tracked ? 1 : 0)) / frames;
  return q * v > upper - g * (upper - lower);
}

}  // namespace ruzer
