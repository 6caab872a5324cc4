#pragma once
// The estimator parameter file ("filter.info", INFO format) of a synthetic
// recording: a base text with the prediction noise of the simulated IMU
// written over it, Q = density^2 per axis:
//   Prediction.PredictionNoise.vel_0..2  accelerometer white noise
//   Prediction.PredictionNoise.att_0..2  gyroscope white noise
//   Prediction.PredictionNoise.acb_0..2  accelerometer bias random walk
//   Prediction.PredictionNoise.gyb_0..2  gyroscope bias random walk
// Every other key of the base stays as it is.
#include <string>

namespace kxtools {

struct ImuNoiseDensities {
    double accelerometer = 2e-3;          // m/s^2 / sqrt(Hz)
    double gyroscope = 2e-4;              // rad/s / sqrt(Hz)
    double accelerometerBiasWalk = 2e-4;  // m/s^3 / sqrt(Hz)
    double gyroscopeBiasWalk = 2e-5;      // rad/s^2 / sqrt(Hz)
};

// The estimator's reference parameters, examples/demo/filter.info as it was
// when the tools were built.
std::string referenceFilterInfo();

// The base text a recording starts from when its settings give none: the
// reference parameters.
std::string baseFilterInfo();

// The base with the noise keys set; throws std::runtime_error when the base
// is not INFO text (a byte-order mark before it is skipped, UTF-16 refused).
std::string filterInfoWithNoise(const std::string& base, const ImuNoiseDensities& noise);

} // namespace kxtools
