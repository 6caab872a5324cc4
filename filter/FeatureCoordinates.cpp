#include "filter/FeatureCoordinates.h"

#include <cmath>
#include <iostream>

namespace ruzer {

FeatureCoordinates::FeatureCoordinates()
    : c(0.0f, 0.0f),
      valid_c(false),
      valid_nor(false),
      camera(nullptr),
      cameraIndex(-1),
      warp_c(Eigen::Matrix2f::Identity()),
      valid_warp_c(true),
      warp_nor(Eigen::Matrix2d::Identity()),
      valid_warp_nor(false),
      warpIsIdentity(true),
      trackWarp(false) {}

FeatureCoordinates::FeatureCoordinates(const FeatureCoordinates& other) { assign(other); }

FeatureCoordinates& FeatureCoordinates::operator=(const FeatureCoordinates& other) {
  assign(other);
  return *this;
}

void FeatureCoordinates::assign(const FeatureCoordinates& other) {
  if (this == &other) return;
  c = other.c;
  valid_c = other.valid_c;
  nor.q = other.nor.q;
  valid_nor = other.valid_nor;
  camera = other.camera;
  cameraIndex = other.cameraIndex;
  warp_c = other.warp_c;
  valid_warp_c = other.valid_warp_c;
  warp_nor = other.warp_nor;
  valid_warp_nor = other.valid_warp_nor;
  warpIsIdentity = other.warpIsIdentity;
  trackWarp = other.trackWarp;
}

const kf::NormalVectorElement& FeatureCoordinates::get_nor() const {
  if (!valid_nor) std::cout << "    \033[31mERROR: No valid coordinate data! nor\033[0m" << std::endl;
  return nor;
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

void FeatureCoordinates::setWarpIdentity() {
  warp_c.setIdentity();
  valid_warp_c = true;
  valid_warp_nor = false;
  warpIsIdentity = true;
}

namespace {
// Inverse depth keeps its value away from zero.
double awayFromZero(double v) {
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
  type = newType;
}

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
