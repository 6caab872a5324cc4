#pragma once
// Tracking status byte and quality figure from the models' outputs, shared by
// the tracking threads and by the trackers that run their own fusion core.
#include <cstdint>

// Truncation of a model's floating-point output to an integer code; values
// that do not fit (NaN included) become -1, which no table maps to a good
// state.
int truncatedCode(double value);

// Status byte of a fusion-core tracking state code (0 initialising,
// 1 searching, 2 acquiring, 3 tracking, 4 lock lost): 3 tracking -> 2; lock
// lost -> 1 without position tracking; anything else 3.
std::uint8_t fusionCoreTrackingStatus(int code, bool positionTracking);

// Whether a fusion-core state earns a quality figure at all: tracking, or
// without position tracking also lock lost.
bool fusionCoreQualityApplies(int code, bool positionTracking);

// Quality figure 1..100 from three attitude scores, optionally three position
// scores, and a count saturating at divisor; 0 when any input is not a number.
// Each score is max(threshold - max(value - offset, 0), 0) / threshold.
std::uint8_t qualityScore(double count, double divisor, const double values[3], const double thresholds[3],
                          const double offsets[3], const double positionValues[3] = nullptr,
                          const double positionThresholds[3] = nullptr, const double positionOffsets[3] = nullptr);
