/*
 * Keeps a sliding window of matched odometry and GPS positions and fits the planar rotation and
 * translation between the two tracks. Adding a sample grows the bounding box of the GPS positions,
 * and that box decides both when old samples go and when an alignment may be tried. The fit
 * centres both tracks, solves for the rotation by SVD, and rates it by the angles left between
 * paired points. A successful fit is written back into the window's odometry. Odometry y is
 * negated on every read and again on write.
 */
#include "vins/GPSIntegration.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

namespace ruzer {

GPSIntegration::GPSIntegration() { reset(); }

void GPSIntegration::reset() {
  samples.clear();
  // The extremes start inverted so that the first sample sets all four.
  maxX = -DBL_MAX;
  minX = DBL_MAX;
  maxY = -DBL_MAX;
  minY = DBL_MAX;
}

double GPSIntegration::boxDiagonalSquared() const {
  const double dx = maxX - minX, dy = maxY - minY;
  return dx * dx + dy * dy;
}

void GPSIntegration::addSample(const VinsState& odometry, const GpsFixRecord& gps) {
  samples.push_back({odometry, gps});
  minX = std::min(minX, gps.position[0]);
  maxX = std::max(maxX, gps.position[0]);
  minY = std::min(minY, gps.position[1]);
  maxY = std::max(maxY, gps.position[1]);
  trimWindow();
  // At most one sample arrives per call, so dropping one is enough to hold the cap, even if the
  // trim above removed nothing.
  if (samples.size() > maxSamples) {
    samples.pop_front();
    recomputeBox();
  }
}

void GPSIntegration::recomputeBox() {
  maxX = -DBL_MAX;
  minX = DBL_MAX;
  maxY = -DBL_MAX;
  minY = DBL_MAX;
  for (const GpsAlignmentSample& s : samples) {
    minX = std::min(minX, s.gps.position[0]);
    maxX = std::max(maxX, s.gps.position[0]);
    minY = std::min(minY, s.gps.position[1]);
    maxY = std::max(maxY, s.gps.position[1]);
  }
}

// At most one sample per call; the box kept still covers the sample dropped
// until a later trim recomputes it.
void GPSIntegration::trimWindow() {
  // A box of 160 m by 120 m has a squared diagonal of 40000, which equals 200 squared, so trimming
  // starts there.
  if (windowSpread * windowSpread > boxDiagonalSquared()) return;
  // Six samples always survive the trim, however far apart they lie.
  if (samples.size() <= 6) return;
  recomputeBox();
  samples.pop_front();
}

bool GPSIntegration::computeAlignment(double& angle, double& circularVariance, double& circularStd,
                                      double position[3], bool& first) {
  angle = 0.0;
  circularVariance = 1.0;
  // This equals sqrt(-2 ln 1e-7), the largest deviation circularStatistics can return, so a failed
  // call reads as no agreement at all.
  circularStd = 5.67769;
  // The empty test is needed: the inverted extremes of an empty box overflow to an infinite
  // diagonal, which would pass the spread test.
  if (samples.empty() || minTrackSpread * minTrackSpread > boxDiagonalSquared()) return false;
  std::vector<Eigen::Vector2d> odometry, gps;
  odometry.reserve(samples.size());
  gps.reserve(samples.size());
  for (const GpsAlignmentSample& s : samples) {
    odometry.emplace_back(static_cast<double>(s.odometry.position[0]), -static_cast<double>(s.odometry.position[1]));
    gps.emplace_back(s.gps.position[0], s.gps.position[1]);
  }
  GpsAlignmentTransform transform;
  if (!alignTracks2D(odometry, gps, angle, transform, circularVariance, circularStd)) return false;
  first = !alignedBefore;
  alignedBefore = true;
  // Must precede the read of the newest position below. The window keeps the moved track, so a
  // second fit on the same samples would find almost no rotation left.
  applyAlignment(transform);
  const VinsState& newest = samples.back().odometry;
  position[0] = newest.position[0];
  position[1] = -static_cast<double>(newest.position[1]);
  position[2] = newest.position[2];
  return true;
}

void GPSIntegration::applyAlignment(const GpsAlignmentTransform& transform) {
  for (GpsAlignmentSample& s : samples) {
    const Eigen::Vector2d p(s.odometry.position[0], -static_cast<double>(s.odometry.position[1]));
    const Eigen::Vector2d q = transform.R * p + transform.t;
    s.odometry.position[0] = static_cast<float>(q.x());
    s.odometry.position[1] = static_cast<float>(-q.y());
  }
}

bool alignTracks2D(std::vector<Eigen::Vector2d>& a, std::vector<Eigen::Vector2d>& b, double& angle,
                   GpsAlignmentTransform& transform, double& circularVariance, double& circularStd) {
  transform = GpsAlignmentTransform();
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return false;
  Eigen::Vector2d ca = Eigen::Vector2d::Zero(), cb = Eigen::Vector2d::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    ca += a[k];
    cb += b[k];
  }
  ca /= static_cast<double>(n);
  cb /= static_cast<double>(n);
  Eigen::Matrix2d M = Eigen::Matrix2d::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    a[k] -= ca;
    b[k] -= cb;
    // Sum of outer products of the centred pairs; from its SVD, V times U transposed is the
    // orthogonal matrix that best turns a onto b.
    M += a[k] * b[k].transpose();
  }
  const Eigen::JacobiSVD<Eigen::Matrix2d> svd(M, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::Matrix2d U = svd.matrixU(), V = svd.matrixV();
  // A negative determinant means the best fit is a mirror image. Flipping the direction of the
  // smaller singular value, which Eigen sorts last, gives the best proper rotation instead.
  const double s = (V * U.transpose()).determinant() > 0.0 ? 1.0 : -1.0;
  transform.R = V * Eigen::Vector2d(1.0, s).asDiagonal() * U.transpose();
  transform.t = cb - transform.R * ca;
  angle = std::atan2(transform.R(1, 0), transform.R(0, 0));

  std::vector<double> residuals;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector2d r = transform.R * a[k];
    const Eigen::Vector2d& g = b[k];
    // Close to the centroid a small position error swings the direction widely, so such pairs get
    // no vote.
    if (r.squaredNorm() < 2.0 || g.squaredNorm() < 2.0 || r.isZero(0.0) || g.isZero(0.0)) continue;
    const double cross = r.x() * g.y() - r.y() * g.x();
    const double dot = r.x() * g.x() + r.y() * g.y();
    // In degrees, hence the false passed below. For r = (2, 0) and g = (2, 2), cross and dot are
    // both 4, giving 45.
    residuals.push_back(std::abs(std::atan2(cross, dot)) * 57.29577951308232);
  }
  return circularStatistics(std::move(residuals), 0.05, false, circularVariance, circularStd);
}

bool circularStatistics(std::vector<double> angles, double trimFraction, bool radians, double& circularVariance,
                        double& circularStd) {
  if (angles.empty()) return false;
  const double f = std::clamp(trimFraction, 0.0, 0.1);
  const std::size_t n = angles.size();
  // Rounded down: 50 angles at 0.05 lose 2 at each end, and fewer than 20 lose none. With the
  // fraction capped at 0.1, the divisor n - 2m stays positive.
  const std::size_t m = static_cast<std::size_t>(f * static_cast<double>(n));
  std::sort(angles.begin(), angles.end());
  double C = 0.0, S = 0.0;
  for (std::size_t i = m; i + m < n; ++i) {
    const double value = radians ? angles[i] : angles[i] * M_PI / 180.0;
    C += std::cos(value);
    S += std::sin(value);
  }
  // The lower bound keeps the logarithm finite; the upper one stops rounding from making the
  // root's argument negative. Angles of 0 and 90 degrees give length 0.707, variance 0.293 and
  // deviation 0.83 rad.
  const double meanLength = std::clamp(std::sqrt(C * C + S * S) / static_cast<double>(n - 2 * m), 1e-7, 1.0);
  circularVariance = 1.0 - meanLength;
  circularStd = std::sqrt(-2.0 * std::log(meanLength));
  return true;
}

}  // namespace ruzer
