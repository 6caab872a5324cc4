/*
 * Turns a trajectory into IMU samples, one interval per call. sampleEndingAt forms the increments,
 * adds bias and noise, derives the rates and finally quantises. The random generator and the
 * quantisation remainders carry over between calls, so the output depends on the call order.
 */
#include "tools/ImuSimulator.h"

#include <algorithm>
#include <cmath>

namespace kxtools {

namespace {

std::int16_t quantise(double value, double unit, double& remainder)
{
    // With unit 6.25e-6, a value of 1e-5 gives round(1.6) = 2 and leaves -2.5e-6; the same value
    // next gives round(1.2) = 1. What the clamp cuts off also stays in the remainder and goes out
    // with later samples.
    const double wanted = value + remainder;
    const double raw = std::clamp(std::round(wanted / unit), -32768.0, 32767.0);
    remainder = wanted - raw * unit;
    return static_cast<std::int16_t>(raw);
}

} // namespace

Eigen::Vector3d specificForce(const TrajectorySample& state, double gravity)
{
    // At rest and level this is (0, 0, gravity). The conjugate inverts the rotation only for a
    // unit quaternion.
    return state.attitude.conjugate() * (state.acceleration + Eigen::Vector3d(0.0, 0.0, gravity));
}

// Keeps a reference to the trajectory, which must outlive the simulator.
ImuSimulator::ImuSimulator(const Trajectory& trajectory, double periodS, double gravity,
                           const ImuErrorSettings& errors, std::uint64_t seed)
    : trajectory(trajectory), period(periodS), gravityWorld(0.0, 0.0, -gravity), errors(errors), random(seed ^ 0x1a2b3c4dULL)
{
}

ImuSample ImuSimulator::sampleEndingAt(double t)
{
    const TrajectorySample begin = trajectory.at(t - period);
    const TrajectorySample end = trajectory.at(t);
    const Eigen::Matrix3d rBegin = begin.attitude.toRotationMatrix();

    ImuSample s;
    if (increments == IncrementModel::consistent) {
        s.deltaAngle = logSO3(rBegin.transpose() * end.attitude.toRotationMatrix());
        s.deltaVelocity = rBegin.transpose() * (end.velocity - begin.velocity - gravityWorld * period);
    } else {
        constexpr int subSteps = 100;
        const double h = period / subSteps;
        s.deltaAngle.setZero();
        s.deltaVelocity.setZero();
        for (int i = 0; i < subSteps; ++i) {
            // The specific force is turned by the attitude of each sub-step, not that of the
            // interval's start.
            const TrajectorySample at = trajectory.at(t - period + (i + 0.5) * h);
            s.deltaAngle += at.angularRate * h;
            s.deltaVelocity += at.attitude.toRotationMatrix().transpose() * (at.acceleration - gravityWorld) * h;
        }
    }

    // White noise of density d over one interval has standard deviation d sqrt(period).
    const double rootPeriod = std::sqrt(period);
    // A density of 0.01 at a period of 0.01 s gives a deviation of 0.001. A zero density draws no
    // random number.
    for (int i = 0; i < 3; ++i) {
        s.deltaAngle[i] += errors.gyroscopeBias[i] * period;
        s.deltaVelocity[i] += errors.accelerometerBias[i] * period;
        if (errors.gyroscopeNoiseDensity > 0.0)
            s.deltaAngle[i] += errors.gyroscopeNoiseDensity * rootPeriod * normal(random);
        if (errors.accelerometerNoiseDensity > 0.0)
            s.deltaVelocity[i] += errors.accelerometerNoiseDensity * rootPeriod * normal(random);
    }
    s.accelerationMps2 = s.deltaVelocity / period;
    s.rateRadps = s.deltaAngle / period;
    for (int i = 0; i < 3; ++i) {
        s.rawVelocity[i] = quantise(s.deltaVelocity[i], velocityUnit, velocityRemainder[i]);
        s.rawAngle[i] = quantise(s.deltaAngle[i], angleUnit, angleRemainder[i]);
    }
    return s;
}

} // namespace kxtools
