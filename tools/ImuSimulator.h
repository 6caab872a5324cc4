#pragma once
// Inertial samples of a simulated Ombrix IMU moving along a Trajectory: the
// velocity and angle increments of each sample interval, with optional white
// noise and constant biases, quantised to the packet's raw units.
//
// Increments of the interval [t - period, t], both in the body frame at
// t - period:
//   deltaAngle    = Log(R(t - period)^T R(t))
//   deltaVelocity = R(t - period)^T (v(t) - v(t - period) - g_world period)
// with g_world = (0, 0, -gravity). Integrating back,
//   R(t) = R(t - period) Exp(deltaAngle),
//   v(t) = v(t - period) + R(t - period) deltaVelocity + g_world period,
// recovers the trajectory up to quantisation. Quantisation carries its
// remainder into the next sample, so the error of the integral stays within
// one raw unit instead of growing with time.
#include "tools/Trajectory.h"

#include <Eigen/Core>

#include <cstdint>
#include <random>

namespace kxtools {

// How the increments of one interval are formed: "consistent" ones are the
// exact attitude and velocity differences above, which a navigation filter
// integrates back without error; "physical" ones are what a real IMU
// accumulates, the integrals of the body rate and of the specific force over
// the interval (100 midpoint sub-steps), which differ from the consistent
// ones by the coning and sculling terms.
enum class IncrementModel { consistent, physical };

struct ImuErrorSettings {
    double accelerometerNoiseDensity = 0.0;  // m/s^2 / sqrt(Hz)
    double gyroscopeNoiseDensity = 0.0;      // rad/s / sqrt(Hz)
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();  // m/s^2, body frame
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();      // rad/s, body frame
};

// Raw units of the increments in the packet (channels 3 and 4).
inline constexpr double velocityUnit = 3.90625e-5;  // m/s
inline constexpr double angleUnit = 6.25e-6;        // rad

struct ImuSample {
    Eigen::Vector3d deltaVelocity;  // m/s, before quantisation
    Eigen::Vector3d deltaAngle;     // rad, before quantisation
    // The increments over the period: what the tracking threads hand the
    // estimator, without the packet's quantisation.
    Eigen::Vector3d accelerationMps2;
    Eigen::Vector3d rateRadps;
    std::int16_t rawVelocity[3];
    std::int16_t rawAngle[3];
};

// What an ideal accelerometer senses at an instant: R^T (a - g_world), body frame.
Eigen::Vector3d specificForce(const TrajectorySample& state, double gravity);

class ImuSimulator {
public:
    ImuSimulator(const Trajectory& trajectory, double periodS, double gravity, const ImuErrorSettings& errors,
                 std::uint64_t seed);

    // The sample that ends at t; call with t increasing by one period.
    ImuSample sampleEndingAt(double t);

    void setIncrementModel(IncrementModel model) { increments = model; }

private:
    const Trajectory& trajectory;
    double period;
    Eigen::Vector3d gravityWorld;
    ImuErrorSettings errors;
    std::mt19937_64 random;
    std::normal_distribution<double> normal{0.0, 1.0};
    Eigen::Vector3d velocityRemainder = Eigen::Vector3d::Zero();
    Eigen::Vector3d angleRemainder = Eigen::Vector3d::Zero();
    IncrementModel increments = IncrementModel::consistent;
};

} // namespace kxtools
