#pragma once

// The small named states the estimator's models are instantiated with. Each
// adds no data to its kf::State; its constructor only sets element names
// (unnamed elements keep "def_" + index).

#include "filter/Elements.h"
#include "filter/RobocentricFeatureElement.h"
#include "filter/State.h"

namespace ruzer {

namespace detail {
template <typename S>
void nameElements(S& state, std::initializer_list<std::pair<int, const char*>> names) {
  // Not a structured binding: clang before 16 refuses one captured by the lambda.
  for (const std::pair<int, const char*>& entry : names) {
    const int index = entry.first;
    const char* const name = entry.second;
    [&]<int... i>(std::integer_sequence<int, i...>) {
      ((i == index ? (void)(state.template get<i>().name = name) : (void)0), ...);
    }(std::make_integer_sequence<int, S::elementCount>{});
  }
}
}  // namespace detail

// IMU prediction measurement: accelerometer (m/s²) and gyroscope (rad/s).
class PredictionMeas : public kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 2>> {
 public:
  static constexpr int _acc = 0;
  static constexpr int _gyr = 1;
  PredictionMeas() { detail::nameElements(*this, {{0, "acc"}, {1, "gyr"}}); }
};

// IMU prediction noise: one 3-vector of noise per 3 rows of the state.
template <unsigned nMax = 40, int nCam = 1, int nPose = 1>
class PredictionNoiseT
    : public kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 5>, kf::ArrayElement<kf::VectorElement<3>, nCam>,
                       kf::ArrayElement<kf::VectorElement<3>, nCam>,
                       kf::ArrayElement<kf::VectorElement<3>, static_cast<int>(nMax)>,
                       kf::ArrayElement<kf::VectorElement<3>, nPose>, kf::ArrayElement<kf::VectorElement<3>, nPose>> {
 public:
  PredictionNoiseT() {
    detail::nameElements(*this, {{0, "pos"}, {1, "vel"}, {2, "acb"}, {3, "gyb"}, {4, "att"},
                                 {5, "vep"}, {6, "vea"}, {7, "fea"}, {8, "pop"}, {9, "poa"}});
  }
};
using PredictionNoise = PredictionNoiseT<>;

// Pose measurement: position, attitude and their 6 x 6 covariance (position
// rows first).
class PoseUpdateMeas : public kf::State<kf::VectorElement<3>, kf::QuaternionElement> {
 public:
  PoseUpdateMeas() { covariance.setIdentity(); }
  Eigen::Vector3d& position() { return get<0>().value; }
  const Eigen::Vector3d& position() const { return get<0>().value; }
  kf::Quaternion& attitude() { return get<1>().value; }
  const kf::Quaternion& attitude() const { return get<1>().value; }

  Eigen::Matrix<double, 6, 6> covariance;
};
class PoseInnovation : public kf::State<kf::VectorElement<3>, kf::QuaternionElement> {};
class PoseUpdateNoise : public kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 2>> {
 public:
  PoseUpdateNoise() { detail::nameElements(*this, {{0, "pos"}, {1, "att"}}); }
};

class ImgInnovation : public kf::State<kf::VectorElement<2>> {
 public:
  ImgInnovation() { detail::nameElements(*this, {{0, "nor"}}); }
};
class ImgUpdateNoise : public kf::State<kf::VectorElement<2>> {
 public:
  ImgUpdateNoise() { detail::nameElements(*this, {{0, "nor"}}); }
};

class ZeroVelocityInnovation : public kf::State<kf::VectorElement<3>> {
 public:
  ZeroVelocityInnovation() { detail::nameElements(*this, {{0, "vel"}}); }
};
class ZeroVelocityUpdateNoise : public kf::State<kf::VectorElement<3>> {
 public:
  ZeroVelocityUpdateNoise() { detail::nameElements(*this, {{0, "vel"}}); }
};

// Output pose: position rows 0-2, velocity 3-5, rotational rate 6-8, attitude 9-11.
class StandardOutput : public kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 3>, kf::QuaternionElement> {};

// One feature as seen from a camera.
class FeatureOutput : public kf::State<RobocentricFeatureElement> {
 public:
  FeatureOutput() { detail::nameElements(*this, {{0, "fea"}}); }
};

class PixelOutput : public kf::State<kf::VectorElement<2>> {};

// Yaw, pitch and roll of an attitude.
class YprOutput : public kf::State<kf::VectorElement<3>> {};

}  // namespace ruzer
