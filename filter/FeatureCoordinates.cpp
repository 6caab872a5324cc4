/*
 * Keeps an image feature's position as a pixel and as a bearing, converting between them through
 * the camera only when the absent form is requested. Setting one form marks the other invalid, and
 * the prepare methods fill it in and report whether that worked. The patch warp follows the same
 * scheme, with the projection Jacobian linking its pixel and bearing forms. Const getters write
 * these cached members, so even reads of one object must not run concurrently. The distance code
 * separately maps a depth to the filter's parameter p and supplies the derivatives of that
 * mapping.
 */
#include "filter/FeatureCoordinates.h"

#include <cmath>
#include <iostream>
#include <utility>

#include "filter/Camera.h"

namespace ruzer {

namespace {
void printCoordinateError(const char* what) {
  std::cout << "    \033[31mERROR: No valid coordinate data! " << what << "\033[0m" << std::endl;
}
void printWarpError(const char* accessor) {
  std::cout << "    \033[31mERROR: No valid warping data in " << accessor << "!\033[0m" << std::endl;
}
}  // namespace

// Starts without a position but with a valid identity pixel warp, so get_warp_c works at once
// while get_warp_nor first needs a position and a camera.
FeatureCoordinates::FeatureCoordinates()
    : c(0.0f, 0.0f),
      valid_c(false),
      valid_nor(false),
      camera(nullptr),
      pixelCovariance(Eigen::Matrix2d::Zero()),
      majorAxis(Eigen::Vector2d::UnitX()),
      minorAxis(Eigen::Vector2d::UnitY()),
      sigma1(0.0),
      sigma2(0.0),
      angle(0.0),
      cameraIndex(-1),
      warp_c(Eigen::Matrix2f::Identity()),
      valid_warp_c(true),
      warp_nor(Eigen::Matrix2d::Identity()),
      valid_warp_nor(false),
      warpIsIdentity(true),
      trackWarp(false),
      J(Eigen::Matrix2d::Zero()) {}

FeatureCoordinates::FeatureCoordinates(const Eigen::Vector2f& pixel) : FeatureCoordinates() {
  c = pixel;
  valid_c = true;
}

FeatureCoordinates::FeatureCoordinates(const FeatureCoordinates& other) { assign(other); }

FeatureCoordinates& FeatureCoordinates::operator=(const FeatureCoordinates& other) {
  assign(other);
  return *this;
}

// Both copy operations go through here, so a new data member must be added to this list. The
// camera pointer is shared, and of the bearing only the quaternion is copied, not its name.
void FeatureCoordinates::assign(const FeatureCoordinates& other) {
  if (this == &other) return;
  c = other.c;
  valid_c = other.valid_c;
  nor.q = other.nor.q;
  valid_nor = other.valid_nor;
  camera = other.camera;
  pixelCovariance = other.pixelCovariance;
  majorAxis = other.majorAxis;
  minorAxis = other.minorAxis;
  sigma1 = other.sigma1;
  sigma2 = other.sigma2;
  angle = other.angle;
  cameraIndex = other.cameraIndex;
  warp_c = other.warp_c;
  valid_warp_c = other.valid_warp_c;
  warp_nor = other.warp_nor;
  valid_warp_nor = other.valid_warp_nor;
  warpIsIdentity = other.warpIsIdentity;
  trackWarp = other.trackWarp;
  J = other.J;
  offsetBearing_.q = other.offsetBearing_.q;
}

bool FeatureCoordinates::prepareC() const {
  if (valid_c) return true;
  if (!valid_nor) return false;
  if (camera != nullptr && camera->bearingToPixel(nor, c)) valid_c = true;
  return valid_c;
}

const Eigen::Vector2f& FeatureCoordinates::get_c() const {
  // On failure the error is only printed and c is returned as it stands; call prepareC first where
  // conversion may fail.
  if (!prepareC()) printCoordinateError("c");
  return c;
}

bool FeatureCoordinates::prepareNor() const {
  if (valid_nor) return true;
  if (valid_c && camera != nullptr && camera->pixelToBearing(c, nor)) valid_nor = true;
  return valid_nor;
}

const kf::NormalVectorElement& FeatureCoordinates::get_nor() const {
  if (!prepareNor()) printCoordinateError("nor");
  return nor;
}

// Derivative of the pixel with respect to the bearing's two tangent coordinates. It is recomputed
// on each call because no flag tracks its validity, and c serves as an output of the projection
// too. The zero matrix left on failure has rank 0, which makes prepareWarpNor refuse to invert it.
const Eigen::Matrix2d& FeatureCoordinates::get_J() const {
  const kf::NormalVectorElement& bearing = get_nor();
  if (camera == nullptr || !camera->bearingToPixel(bearing, c, J)) {
    J.setZero();
    printCoordinateError("J");
  }
  return J;
}

void FeatureCoordinates::set_c(const Eigen::Vector2f& pixel, bool resetWarp) {
  c = pixel;
  valid_c = true;
  valid_nor = false;
  // A tracked warp belongs to the old position, so both forms are dropped and a new warp must be
  // set. With resetWarp false the warp survives the move.
  if (trackWarp && resetWarp) {
    valid_warp_c = false;
    valid_warp_nor = false;
  }
}

void FeatureCoordinates::setBearing(const kf::NormalVectorElement& bearing, bool resetWarp) {
  nor.q = bearing.q;
  valid_nor = true;
  valid_c = false;
  if (trackWarp && resetWarp) {
    valid_warp_c = false;
    valid_warp_nor = false;
  }
}

bool FeatureCoordinates::prepareWarpC() const {
  if (valid_warp_c) return true;
  if (!valid_warp_nor) return false;
  if (!prepareC() || !prepareNor()) return false;
  const Eigen::Matrix2d& jacobian = get_J();
  // warp_nor takes a patch offset to a bearing increment, and the Jacobian takes that on to
  // pixels.
  warp_c = (jacobian * warp_nor).cast<float>();
  valid_warp_c = true;
  return true;
}

const Eigen::Matrix2f& FeatureCoordinates::get_warp_c() const {
  if (!prepareWarpC()) printWarpError("get_warp_c");
  return warp_c;
}

bool FeatureCoordinates::prepareWarpNor() const {
  if (valid_warp_nor) return true;
  if (!valid_warp_c) return false;
  if (!prepareC() || !prepareNor()) return false;
  lu_.compute(get_J());
  // A rank-deficient Jacobian has no inverse; the bearing warp then stays invalid and the caller
  // gets false.
  if (lu_.rank() == 2) {
    warp_nor = lu_.inverse() * warp_c.cast<double>();
    valid_warp_nor = true;
  }
  return valid_warp_nor;
}

const Eigen::Matrix2d& FeatureCoordinates::get_warp_nor() const {
  if (!prepareWarpNor()) printWarpError("get_warp_nor");
  return warp_nor;
}

void FeatureCoordinates::setWarpIdentity() {
  warp_c.setIdentity();
  valid_warp_c = true;
  // Identity holds for the pixel form only; the bearing form becomes the inverse Jacobian and has
  // to be derived again.
  valid_warp_nor = false;
  warpIsIdentity = true;
}

void FeatureCoordinates::set_warp_c(const Eigen::Matrix2f& warp) {
  warp_c = warp;
  valid_warp_c = true;
  valid_warp_nor = false;
  warpIsIdentity = false;
}

void FeatureCoordinates::set_warp_nor(const Eigen::Matrix2d& warp) {
  warp_nor = warp;
  valid_warp_nor = true;
  valid_warp_c = false;
  warpIsIdentity = false;
}

// Moves the bearing by a patch offset (x, y) mapped through the bearing warp. The result gets its
// pixel on demand from the same camera and carries the default identity warp, not this feature's.
FeatureCoordinates FeatureCoordinates::offsetCoordinates(double x, double y) const {
  const Eigen::Vector2d increment = get_warp_nor() * Eigen::Vector2d(x, y);
  get_nor().applyIncrement(increment.data(), offsetBearing_);
  FeatureCoordinates result;
  result.setBearing(offsetBearing_, false);
  result.camera = camera;
  result.cameraIndex = cameraIndex;
  return result;
}

bool FeatureCoordinates::isInFront() const {
  // A valid pixel is accepted without looking at the bearing; otherwise the bearing needs a
  // strictly positive z.
  if (valid_c) return true;
  if (!valid_nor) return false;
  return nor.direction().z() > 0.0;
}

bool FeatureCoordinates::isWarpNearIdentity() const {
  if (warpIsIdentity) return true;
  if (!prepareWarpC()) return false;
  return (warp_c - Eigen::Matrix2f::Identity()).norm() < 1e-6f;
}

// Turns the covariance into the standard deviations and axes of its ellipse. It must be symmetric
// with no negative eigenvalue, or the square roots give NaN.
void FeatureCoordinates::setPixelCovariance(const Eigen::Matrix2d& covariance) {
  pixelCovariance = covariance;
  eigenSolver_.compute(covariance);
  const Eigen::Vector2d values = eigenSolver_.eigenvalues();
  const Eigen::Matrix2d vectors = eigenSolver_.eigenvectors();
  angle = std::atan2(vectors(1, 0), vectors(0, 0));
  sigma1 = std::sqrt(values(0));
  sigma2 = std::sqrt(values(1));
  majorAxis = vectors.col(0);
  minorAxis = vectors.col(1);
  // Keeps sigma1 as the larger one. For diag(4, 9) the solver yields 2 then 3, so the swap makes
  // sigma1 = 3 along y, and the angle gains a quarter turn. The angle fixes the axis line, though
  // it may point opposite to majorAxis.
  if (sigma2 > sigma1) {
    std::swap(sigma1, sigma2);
    std::swap(majorAxis, minorAxis);
    angle += 1.5707963267948966;
  }
}

namespace {
// Inverse depth keeps its value away from zero.
double awayFromZero(double v) {
  // Zero counts as positive, so an inverse depth of 0 reads as a distance of 1e6; other values
  // keep their sign.
  if (v >= 0.0 && v < 1e-6) return 1e-6;
  if (v < 0.0 && v > -1e-6) return -1e-6;
  return v;
}
}  // namespace

void FeatureDistance::setType(int newType) {
  if (newType < Depth || newType > HyperbolicDepth) {
    std::cout << "Invalid type for distance parameterization: " << newType << std::endl;
    newType = Depth;
  }
  // p is not converted: 0.5 stored as inverse depth means distance 2, but reads as 0.5 under
  // Depth. Call setDistance again after a change of type.
  type = newType;
}

// A distance of 4 is stored as 4, 0.25, log 4 = 1.386 or asinh 4 = 2.095, depending on the type.
// LogDepth needs d > 0.
void FeatureDistance::setDistance(double d) {
  switch (type) {
    case InverseDepth: p = 1.0 / awayFromZero(d); break;
    case LogDepth: p = std::log(d); break;
    case HyperbolicDepth: p = std::asinh(d); break;
    default: p = d; break;
  }
}

double FeatureDistance::getDistance() const {
  switch (type) {
    case InverseDepth: return 1.0 / awayFromZero(p);
    case LogDepth: return std::exp(p);
    case HyperbolicDepth: return std::sinh(p);
    default: return p;
  }
}

// Derivative of distance with respect to p; for inverse depth p = 0.25 it is -16.
double FeatureDistance::distanceDerivative() const {
  switch (type) {
    case InverseDepth: {
      const double v = awayFromZero(p);
      return -1.0 / (v * v);
    }
    case LogDepth: return std::exp(p);
    case HyperbolicDepth: return std::cosh(p);
    default: return 1.0;
  }
}

// Derivative of p with respect to distance, evaluated from p; it is the reciprocal of
// distanceDerivative, so p = 0.25 as inverse depth gives -0.0625.
double FeatureDistance::parameterDerivative() const {
  switch (type) {
    case InverseDepth: {
      const double v = awayFromZero(p);
      return -v * v;
    }
    case LogDepth: return std::exp(-p);
    case HyperbolicDepth: {
      const double s = std::sinh(p);
      return 1.0 / std::sqrt(s * s + 1.0);
    }
    default: return 1.0;
  }
}

double FeatureDistance::parameterDerivativeSlope() const {
  switch (type) {
    case InverseDepth: return -2.0 * awayFromZero(p);
    case LogDepth: return -std::exp(-p);
    case HyperbolicDepth: {
      const double s = std::sinh(p);
      return -s * std::cosh(p) / std::pow(s * s + 1.0, 1.5);
    }
    default: return 0.0;
  }
}

}  // namespace ruzer
