#pragma once

// The estimator's feature element: a bearing (two tangent coordinates) and a
// depth parameter (third coordinate).

#include "filter/Elements.h"
#include "filter/FeatureCoordinates.h"

namespace ruzer {

class RobocentricFeatureElement
    : public kf::ElementBase<RobocentricFeatureElement, RobocentricFeatureElement, 3, 3> {
 public:
  RobocentricFeatureElement();

  void applyIncrement(const double* increment, RobocentricFeatureElement& out) const override;
  void differenceTo(const RobocentricFeatureElement& other, double* out) const override;
  // Identity at the matrix's current size (callers make it 3×3), bearing block in rows/cols 0-1.
  void differenceJacobian(const RobocentricFeatureElement& other, Eigen::MatrixXd& out) const override;
  void printValue() const override;
  void resetToIdentity() override;
  void randomize(int& seed) override;
  void normalizeValue() override;
  RobocentricFeatureElement& valueAt(unsigned) override { return *this; }
  const RobocentricFeatureElement& valueAtConst(unsigned) const override { return *this; }
  void registerCoefficients(kf::PropertyHandler& handler, const std::string& prefix) override;

  FeatureCoordinates coordinates;  // its bearing `nor` is the estimated bearing
  FeatureDistance distance;        // its `p` is the estimated depth parameter

 private:
  mutable Eigen::Vector2d bearingDifference_;
  mutable Eigen::MatrixXd bearingJacobian_;
  mutable kf::NormalVectorElement incrementedBearing_;
};

}  // namespace ruzer
