/*
 * Evaluates poses, velocities, accelerations and body rates in closed form at a requested time.
 * WaveTrajectory draws its sinusoids once, in the constructor, so its at() depends on t alone and
 * can be called in any order. TurningTrajectory takes a sample from the trajectory it owns and
 * composes a turn onto attitude and rate, leaving position, velocity and acceleration untouched.
 * Both build rotations with expSO3.
 */
#include "tools/Trajectory.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>

namespace kxtools {

namespace {

// skew(v) * w equals the cross product of v and w.
Eigen::Matrix3d skew(const Eigen::Vector3d& v)
{
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

} // namespace

Eigen::Matrix3d expSO3(const Eigen::Vector3d& rotationVector)
{
    const double angle = rotationVector.norm();
    // At rest the vector is zero and dividing by its norm would give NaN, so tiny angles use the
    // first-order term.
    if (angle < 1e-12)
        return Eigen::Matrix3d::Identity() + skew(rotationVector);
    return Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
}

// Inverts expSO3 up to full turns: a vector of length 3 pi / 2 about z comes back as pi / 2 about
// -z.
Eigen::Vector3d logSO3(const Eigen::Matrix3d& rotation)
{
    const Eigen::AngleAxisd aa(rotation);
    return aa.angle() * aa.axis();
}

Eigen::Matrix3d rightJacobianSO3(const Eigen::Vector3d& rotationVector)
{
    const double angle = rotationVector.norm();
    const Eigen::Matrix3d k = skew(rotationVector);
    // Near zero, 1 - cos and angle - sin cancel to rounding noise; 1/2 and 1/6 are the limits of
    // the two factors.
    if (angle < 1e-6)
        return Eigen::Matrix3d::Identity() - 0.5 * k + k * k / 6.0;
    const double a2 = angle * angle;
    return Eigen::Matrix3d::Identity() - (1.0 - std::cos(angle)) / a2 * k + (angle - std::sin(angle)) / (a2 * angle) * k * k;
}

WaveTrajectory::WaveTrajectory(const TrajectorySettings& settings) : config(settings)
{
    // axis() divides by rampS and its square.
    config.rampS = std::max(config.rampS, 1e-3);
    config.startAttitude.normalize();
    std::mt19937_64 random(config.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto waves = [&](double amplitude) {
        AxisWaves w{};
        for (auto& wave : w) {
            // The order of the draws is part of what a seed means: reordering them changes the
            // trajectory. The factor lies in 0.4 to 1, so 0.25 m gives amplitudes from 0.1 to 0.25
            // m.
            wave.amplitude = amplitude * (0.4 + 0.6 * unit(random));
            wave.frequencyHz = config.lowestFrequencyHz + (config.highestFrequencyHz - config.lowestFrequencyHz) * unit(random);
            wave.phase = 2.0 * std::numbers::pi * unit(random);
        }
        return w;
    };
    for (auto& w : positionWaves)
        w = waves(config.positionAmplitudeM);
    for (auto& w : rotationWaves)
        w = waves(config.attitudeAmplitudeRad);
}

void WaveTrajectory::axis(const AxisWaves& waves, double t, double& value, double& first, double& second) const
{
    value = first = second = 0.0;
    if (t <= config.restS)
        return;
    // Quintic blend: value, slope and curvature are 0 where the motion starts.
    const double ramp = config.rampS;
    const double u = std::min((t - config.restS) / ramp, 1.0);
    double s = 1.0, ds = 0.0, dds = 0.0;
    if (u < 1.0) {
        // Halfway, u = 0.5, this gives s = 0.125 * (10 - 6) = 0.5, ds = 1.875 / ramp and dds = 0.
        s = u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
        ds = 30.0 * u * u * (1.0 - u) * (1.0 - u) / ramp;
        dds = 60.0 * u * (1.0 - u) * (1.0 - 2.0 * u) / (ramp * ramp);
    }
    double g = 0.0, dg = 0.0, ddg = 0.0;
    for (const Wave& w : waves) {
        const double omega = 2.0 * std::numbers::pi * w.frequencyHz;
        const double x = omega * (t - config.restS) + w.phase;
        g += w.amplitude * (std::sin(x) - std::sin(w.phase));
        dg += w.amplitude * omega * std::cos(x);
        ddg -= w.amplitude * omega * omega * std::sin(x);
    }
    // Product rule on s(t) g(t), which keeps the derivatives exact during the blend too.
    value = s * g;
    first = ds * g + s * dg;
    second = dds * g + 2.0 * ds * dg + s * ddg;
}

TrajectorySample WaveTrajectory::at(double t) const
{
    TrajectorySample sample;
    Eigen::Vector3d theta, thetaRate;
    for (int i = 0; i < 3; ++i) {
        double v, d, dd;
        axis(positionWaves[static_cast<std::size_t>(i)], t, v, d, dd);
        sample.position[i] = config.startPosition[i] + v;
        sample.velocity[i] = d;
        sample.acceleration[i] = dd;
        axis(rotationWaves[static_cast<std::size_t>(i)], t, v, d, dd);
        theta[i] = v;
        thetaRate[i] = d;
    }
    // R(t) = R0 Exp(theta(t)): the body rate is the right Jacobian times theta'.
    sample.attitude = Eigen::Quaterniond(config.startAttitude.toRotationMatrix() * expSO3(theta));
    sample.attitude.normalize();
    sample.angularRate = rightJacobianSO3(theta) * thetaRate;
    return sample;
}

TurningTrajectory::TurningTrajectory(std::unique_ptr<Trajectory> motion, const TurnPhase& phase)
    : base(std::move(motion)), turn(phase)
{
    // A unit axis makes angleRad the true angle of the turn.
    turn.axis.normalize();
    turn.turnS = std::max(turn.turnS, 1e-3);
}

TrajectorySample TurningTrajectory::at(double t) const
{
    TrajectorySample sample = base->at(t);
    // Quintic smooth step of the turn's fraction, and its rate.
    const double backAt = turn.startS + turn.turnS + turn.holdS;
    const bool returning = t >= backAt;
    // Clamping covers the times before, between and after the turns, where ds is 0. With startS 0,
    // turnS 0.8 and holdS 0.9 the return starts at 1.7: t = 1 gives s = 1, t = 2.1 gives s = 0.5
    // with a negative rate.
    const double u = std::clamp((returning ? t - backAt : t - turn.startS) / turn.turnS, 0.0, 1.0);
    double s = u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
    double ds = 30.0 * u * u * (1.0 - u) * (1.0 - u) / turn.turnS;
    if (returning) {
        s = 1.0 - s;
        ds = -ds;
    }
    const Eigen::Matrix3d twist = expSO3(turn.axis * (turn.angleRad * s));
    sample.attitude = Eigen::Quaterniond(sample.attitude.toRotationMatrix() * twist).normalized();
    // The base's rate is in the body frame before the turn, so the transpose carries it into the
    // turned one. The twist leaves its own axis unchanged, so the turn's rate adds directly.
    sample.angularRate = twist.transpose() * sample.angularRate + turn.axis * (turn.angleRad * ds);
    return sample;
}

} // namespace kxtools
