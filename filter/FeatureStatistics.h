#pragma once

// Tracking record of one feature: how often it was seen and tracked, with
// exponentially fading local quality and visibility, from which feature
// management decides whether the feature is worth its slot. One frame is
// closed per image, at the feature's first examination in that image.

namespace ruzer {

class FeatureStatistics {
 public:
  // Tracking status of the current frame.
  enum Status { None = 0, NotInFrame = 1, Failed = 2, UpdateFailed = 3, Tracked = 4 };

  FeatureStatistics();
  virtual ~FeatureStatistics() = default;

  // Fresh statistics from time t (s).
  void reset(double t);
  // Closes the current frame with its status and starts a new one at t (s);
  // a t not after the current frame's start is reported and accepted.
  void startFrame(double t);
  // Whether quality times visibility, as the current frame would leave them,
  // clears a bar that falls from upper towards lower as the feature's global
  // tracking rate rises.
  bool passesQualityTest(double upper, double lower) const;

  double lastTime;  // s, start of the current frame
  int frameCount;   // frames closed since the last reset
  int trackedCount; // of those, frames closed with status Tracked
  int localQualityRange;
  double localQuality;
  int localVisibilityRange;
  double localVisibility;
  int minGlobalQualityRange;
  double lastPatchUpdateTime;  // s
  int status;                  // Status of the current frame

 private:
  // localQuality and localVisibility as closing a frame of status s leaves them.
  double closedQuality(int s) const;
  double closedVisibility(int s) const;
};

}  // namespace ruzer
