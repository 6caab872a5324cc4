#pragma once

// GPS track alignment: the planar rigid transform (rotation about the
// vertical and translation) that carries the estimator's odometry track onto
// the track of GPS positions in local metres. One sample per usable fix; an
// alignment is tried once the GPS track spans 40 m, and the window drops its
// oldest samples once it spans 200 m (or holds maxSamples). Used from the
// thread that hands GPS fixes to the estimator only; no lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <Eigen/Core>

#include "vins/outputs/VinsState.h"

namespace ruzer {

// The GPS side of a sample; only x and y are used here.
struct GpsFixRecord {
  double position[3] = {0.0, 0.0, 0.0};  // m, local: east, north, 0
  double std[3] = {0.0, 0.0, 0.0};       // m
  double time = 0.0;                     // s
  std::int32_t counter = 0;
  double heading = 0.0;  // rad
};

struct GpsAlignmentSample {
  VinsState odometry;  // the estimator's output matched to the fix; x and y are rewritten
  GpsFixRecord gps;
};

struct GpsAlignmentTransform {
  Eigen::Matrix2d R = Eigen::Matrix2d::Identity();
  Eigen::Vector2d t = Eigen::Vector2d::Zero();
};

class GPSIntegration {
 public:
  // The window's cap: one more sample drops the oldest.
  static constexpr std::size_t maxSamples = 3000;

  GPSIntegration();
  virtual ~GPSIntegration() = default;

  // Empties the window; alignedBefore stays.
  void reset();
  void addSample(const VinsState& odometry, const GpsFixRecord& gps);
  // Angle (rad) that turns the odometry track onto the GPS track, the
  // circular variance and standard deviation (rad) of the residual angles,
  // the newest sample's odometry position in the GPS frame (x, y, and the
  // output z) and whether this is the first alignment since construction.
  // False when the track is too short or gives no residual angle.
  bool computeAlignment(double& angle, double& circularVariance, double& circularStd, double position[3],
                        bool& first);

  const std::deque<GpsAlignmentSample>& window() const { return samples; }
  // Squared diagonal of the GPS box.
  double boxDiagonalSquared() const;

  double maxX, minX, maxY, minY;
  double minTrackSpread = 40.0;  // m
  double windowSpread = 200.0;   // m
  bool alignedBefore = false;

 private:
  void trimWindow();
  void recomputeBox();
  void applyAlignment(const GpsAlignmentTransform& transform);

  std::deque<GpsAlignmentSample> samples;  // oldest first
};

// Least-squares rotation and translation taking the points a onto b (both
// centred in place); the residual angles of the points at least √2 m from
// their centroids give the circular statistics. False without such a point.
bool alignTracks2D(std::vector<Eigen::Vector2d>& a, std::vector<Eigen::Vector2d>& b, double& angle,
                   GpsAlignmentTransform& transform, double& circularVariance, double& circularStd);

// Circular variance and standard deviation (rad) of angles (degrees unless
// radians), trimmed by the fraction (clamped to [0, 0.1]) at each end.
// False for an empty list (outputs untouched).
bool circularStatistics(std::vector<double> angles, double trimFraction, bool radians, double& circularVariance,
                        double& circularStd);

}  // namespace ruzer
