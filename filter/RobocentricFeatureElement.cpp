/*
 * Treats a bearing and a depth parameter as one three-entry manifold point: entries 0 and 1 of an
 * increment move the bearing in its tangent plane, entry 2 is added to the depth. Bearing
 * arithmetic is delegated to the normal-vector element inside coordinates, and new bearings go
 * back through setBearing. Even const methods write to mutable scratch members, so calls on one
 * object must not overlap across threads.
 */
#include "filter/RobocentricFeatureElement.h"

#include <iostream>
#include <random>

namespace ruzer {

RobocentricFeatureElement::RobocentricFeatureElement()
    : distance(FeatureDistance::Depth), bearingDifference_(Eigen::Vector2d::Zero()), bearingJacobian_(3, 3) {
  // With the bearing's own name empty, registerCoefficients files the quaternion under just prefix
  // plus element name.
  coordinates.nor.name.clear();
}

void RobocentricFeatureElement::applyIncrement(const double* increment, RobocentricFeatureElement& out) const {
  // out may be this same element; its other data is then already in place and only bearing and
  // depth change.
  if (&out != this) {
    out.coordinates.assign(coordinates);
    out.distance.type = distance.type;
    out.distance.p = distance.p;
  }
  const double depthParameter = distance.p;
  coordinates.get_nor().applyIncrement(increment, incrementedBearing_);
  out.coordinates.setBearing(incrementedBearing_, false);
  out.distance.p = depthParameter + increment[2];
}

void RobocentricFeatureElement::differenceTo(const RobocentricFeatureElement& other, double* out) const {
  coordinates.get_nor().differenceTo(other.coordinates.get_nor(), bearingDifference_.data());
  out[0] = bearingDifference_(0);
  out[1] = bearingDifference_(1);
  out[2] = distance.p - other.distance.p;
}

void RobocentricFeatureElement::differenceJacobian(const RobocentricFeatureElement& other,
                                                   Eigen::MatrixXd& out) const {
  // The depth difference is a plain subtraction, so its diagonal entry stays 1 and only the 2×2
  // bearing block is overwritten.
  out.setIdentity();
  coordinates.get_nor().differenceJacobian(other.coordinates.get_nor(), bearingJacobian_);
  out.topLeftCorner(2, 2) = bearingJacobian_.topLeftCorner(2, 2);
}

void RobocentricFeatureElement::printValue() const {
  std::cout << "Bearing vector: " << coordinates.nor.direction() << " ,depth-parameter: " << distance.p
            << std::endl;
}

void RobocentricFeatureElement::resetToIdentity() {
  incrementedBearing_.q.setIdentity();
  coordinates.setBearing(incrementedBearing_, true);
  coordinates.setWarpIdentity();
  distance.p = 1.0;
}

void RobocentricFeatureElement::randomize(int& seed) {
  incrementedBearing_.randomize(seed);
  coordinates.setBearing(incrementedBearing_, true);
  // The depth is drawn around 1.0, the value resetToIdentity sets. Advancing seed afterwards gives
  // the next caller a different sequence.
  std::mt19937 generator(static_cast<std::mt19937::result_type>(seed));
  std::normal_distribution<double> normal(0.0, 1.0);
  distance.p = normal(generator) + 1.0;
  ++seed;
}

void RobocentricFeatureElement::normalizeValue() {
  incrementedBearing_.q = coordinates.get_nor().q;
  incrementedBearing_.normalizeValue();
  coordinates.setBearing(incrementedBearing_, false);
}

void RobocentricFeatureElement::registerCoefficients(kf::PropertyHandler& handler, const std::string& prefix) {
  handler.doubleRegister.registerQuaternion(prefix + name + coordinates.nor.name, coordinates.nor.q);
  handler.doubleRegister.registerVariable(prefix + name + "_d", &distance.p);
}

}  // namespace ruzer
