/*
 * Computes where a moving tracker is, how it is turned and what its IMU feels at any time, for a
 * room and an outdoor track. The constructors draw the wave parameters from the seed once; nothing
 * changes afterwards, so samples may be asked for in any order. at() warps t into tau, lets the
 * derived class's rigAt evaluate the motion and its derivatives by tau, and converts these to
 * derivatives by t and to the IMU's frame. Values and derivatives are separate closed formulas, so
 * a change to one needs the matching change in the others.
 */
#include "tools/ScenarioTrajectory.h"

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace kxtools {

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;

// Adds sign times one ramp starting at t0 to the warped time and its first
// two derivatives by t: the integral of the quintic smoothstep over the ramp,
// then t itself.
void addRamp(double t, double t0, double sign, double& tau, double& rate, double& acceleration)
{
    // A finished ramp has gained half its length: 3 s of ramp add 1.5 s to tau. Both branches give
    // that at u = 1, so tau, rate and acceleration join without a jump.
    const double ramp = RigTrajectory::rampS;
    const double u = (t - t0) / ramp;
    if (u <= 0.0)
        return;
    if (u >= 1.0) {
        tau += sign * ramp * (u - 0.5);
        rate += sign;
        return;
    }
    tau += sign * ramp * u * u * u * u * (2.5 + u * (-3.0 + u));
    rate += sign * u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
    acceleration += sign * 30.0 * u * u * (1.0 - u) * (1.0 - u) / ramp;
}

// Warped time: speed 0 during the rest, up over the first ramp; down to 0
// over the ramp before a still phase and up again after it.
void warp(double t, double restS, const StillPhase& still, double& tau, double& rate, double& acceleration)
{
    // The ramps add up. With a rest of 2.5 s and a still phase from 20 s for 5 s, the slowing ramp
    // starts at 17 s; tau is 16 - 1.5 = 14.5 at 20 s and still 14.5 at 25 s, as the two rates
    // cancel.
    tau = rate = acceleration = 0.0;
    addRamp(t, restS, 1.0, tau, rate, acceleration);
    if (still.durationS > 0.0) {
        addRamp(t, still.startS - RigTrajectory::rampS, -1.0, tau, rate, acceleration);
        addRamp(t, still.startS + still.durationS, 1.0, tau, rate, acceleration);
    }
}

Eigen::Matrix3d yawPitchRoll(const Eigen::Vector3d& angles)
{
    return (Eigen::AngleAxisd(angles.z(), Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(angles.y(), Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(angles.x(), Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

} // namespace

void RigTrajectory::Wave::add(double tau, double& value, double& first, double& second) const
{
    const double x = omega * tau + phase;
    // Only the value is shifted to 0 at tau = 0; the slope there is generally not 0. The rig rests
    // at the start because the warp's rate is 0.
    value += amplitude * (std::sin(x) - std::sin(phase));
    first += amplitude * omega * std::cos(x);
    second -= amplitude * omega * omega * std::sin(x);
}

RigTrajectory::RigTrajectory(const Eigen::Matrix3d& imuToRig, const StillPhase& still, double restDurationS)
    : imuToRig(imuToRig), still(still), rest(restDurationS)
{
    // Two ramps after the rest (8.5 s by default) let the first ramp finish before the slowing one
    // begins, which keeps the warp's rate between 0 and 1. With a duration of 0 there is no still
    // phase and its start is not checked.
    if (still.durationS < 0.0 || (still.durationS > 0.0 && still.startS < rest + 2.0 * rampS))
        throw std::invalid_argument("a still phase must start " + std::to_string(rest + 2.0 * rampS) +
                                    " s or later and not last less than 0 s");
}

TrajectorySample RigTrajectory::at(double t) const
{
    double tau, tauRate, tauAcceleration;
    warp(t, rest, still, tau, tauRate, tauAcceleration);
    const RigState rig = rigAt(tau);

    TrajectorySample s;
    s.position = rig.position;
    s.velocity = rig.velocity * tauRate;
    // Chain rule applied twice: the second term is the push felt while the warp's rate changes,
    // and without it the accelerometer would disagree with the positions during a ramp.
    s.acceleration = rig.acceleration * tauRate * tauRate + rig.velocity * tauAcceleration;
    s.attitude = Eigen::Quaterniond(yawPitchRoll(rig.angles) * imuToRig).normalized();

    // Body rate of yaw-pitch-roll angles, then turned into the IMU frame.
    const double roll = rig.angles.x(), pitch = rig.angles.y();
    const Eigen::Vector3d d = rig.angleRates * tauRate;
    const Eigen::Vector3d rigRate(d.x() - d.z() * std::sin(pitch),
                                  d.y() * std::cos(roll) + d.z() * std::cos(pitch) * std::sin(roll),
                                  -d.y() * std::sin(roll) + d.z() * std::cos(pitch) * std::cos(roll));
    // The transpose undoes imuToRig only if that matrix is a pure rotation.
    s.angularRate = imuToRig.transpose() * rigRate;
    return s;
}

RoomTrajectory::RoomTrajectory(std::uint64_t seed, const Eigen::Matrix3d& imuToRig, const StillPhase& still,
                               std::optional<double> startYawRad)
    : RigTrajectory(imuToRig, still), start(0.0, 0.0, 1.4)
{
    std::mt19937_64 random(seed ^ 0x2545f4914f6cdd1dULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto wave = [&](double amplitude, double lowHz, double highHz) {
        return Wave{amplitude, twoPi * (lowHz + (highHz - lowHz) * unit(random)), twoPi * unit(random)};
    };
    // Drawn even when the caller replaces it, so that the waves drawn next stay the same for a
    // seed.
    startYaw = twoPi * unit(random);
    if (startYawRad)
        startYaw = *startYawRad;
    // Two waves of amplitude a stay within +-4a; speeds within 2 a w_max.
    for (int i = 0; i < 3; ++i) {
        // Gives 4 * 0.36 = 1.44 m sideways and 4 * 0.07 = 0.28 m in height, inside the bounds
        // promised in the header.
        const double amplitude = i < 2 ? 0.36 : 0.07;
        position[static_cast<std::size_t>(i)] = {wave(amplitude, 0.04, 0.12), wave(amplitude, 0.04, 0.12)};
    }
    for (int i = 0; i < 2; ++i)
        angles[static_cast<std::size_t>(i)] = {wave(0.065, 0.05, 0.2), wave(0.065, 0.05, 0.2)};
    angles[2] = {wave(0.26, 0.04, 0.15), wave(0.26, 0.04, 0.15)};
}

RigTrajectory::RigState RoomTrajectory::rigAt(double tau) const
{
    RigState r;
    for (int i = 0; i < 3; ++i) {
        double v = 0, d = 0, dd = 0, a = 0, da = 0, dda = 0;
        for (const Wave& w : position[static_cast<std::size_t>(i)])
            w.add(tau, v, d, dd);
        for (const Wave& w : angles[static_cast<std::size_t>(i)])
            w.add(tau, a, da, dda);
        r.position[i] = start[i] + v;
        r.velocity[i] = d;
        r.acceleration[i] = dd;
        r.angles[i] = a;
        r.angleRates[i] = da;
    }
    r.angles.z() += startYaw;
    return r;
}

OutdoorTrajectory::OutdoorTrajectory(std::uint64_t seed, const Eigen::Matrix3d& imuToRig, const StillPhase& still,
                                     std::optional<double> headingRad)
    : RigTrajectory(imuToRig, still, outdoorRestS)
{
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto within = [&](double low, double high) { return low + (high - low) * unit(random); };
    heading = within(25.0, 65.0) * std::numbers::pi / 180.0;
    if (headingRad)
        heading = *headingRad;
    speed = within(1.8, 2.0);
    // Along-track speed varies by at most +-0.24 m/s, the lateral by +-0.4 m/s.
    for (Wave& w : along) {
        w.omega = twoPi * within(0.01, 0.04);
        // Dividing by omega fixes the speed amplitude at 0.12 m/s whatever the frequency. Two
        // waves take at most 0.24 off the lowest speed of 1.8, so the walk never drops below 1.56
        // m/s along its heading.
        w.amplitude = 0.12 / w.omega;
        w.phase = twoPi * unit(random);
    }
    for (Wave& w : lateral) {
        w.omega = twoPi * within(0.005, 0.015);
        w.amplitude = within(0.1, 0.2) / w.omega;
        w.phase = twoPi * unit(random);
    }
    // The cosine swings the height by up to twice climbM, 2 to 3 m, starting level at 0.
    climbM = within(1.0, 1.5);
    climbOmega = twoPi / within(60.0, 90.0);
    roll[0] = Wave{0.02, twoPi * within(0.2, 0.5), twoPi * unit(random)};
    pitch[0] = Wave{0.02, twoPi * within(0.2, 0.5), twoPi * unit(random)};
    // Some 2 m/s² and 0.15 rad/s at 1.7 to 2 steps a second.
    const double stepOmega = twoPi * within(1.7, 2.0);
    bounce = Wave{0.015, stepOmega, 0.0};
    // A phase of a quarter turn makes the nod a cosine less its peak, so it runs from 0 to -0.024
    // rad and only lifts the nose.
    nod = Wave{0.012, stepOmega, 0.5 * std::numbers::pi};
}

RigTrajectory::RigState OutdoorTrajectory::rigAt(double tau) const
{
    double s = speed * tau, ds = speed, dds = 0.0;
    double l = 0.0, dl = 0.0, ddl = 0.0;
    for (const Wave& w : along)
        w.add(tau, s, ds, dds);
    for (const Wave& w : lateral)
        w.add(tau, l, dl, ddl);
    const double c = std::cos(heading), sn = std::sin(heading);
    RigState r;
    double z = 0.0, dz = 0.0, ddz = 0.0;
    bounce.add(tau, z, dz, ddz);
    r.position = Eigen::Vector3d(c * s - sn * l, sn * s + c * l, 1.5 + climbM * (1.0 - std::cos(climbOmega * tau)) + z);
    r.velocity =
        Eigen::Vector3d(c * ds - sn * dl, sn * ds + c * dl, climbM * climbOmega * std::sin(climbOmega * tau) + dz);
    r.acceleration = Eigen::Vector3d(c * dds - sn * ddl, sn * dds + c * ddl,
                                     climbM * climbOmega * climbOmega * std::cos(climbOmega * tau) + ddz);
    // Facing along the path: its direction in the path frame and its turn rate.
    const double pathYaw = std::atan2(dl, ds);
    const double pathYawRate = (ds * ddl - dl * dds) / (ds * ds + dl * dl);
    double rollValue = 0, rollRate = 0, unused = 0, pitchValue = 0, pitchRate = 0;
    roll[0].add(tau, rollValue, rollRate, unused);
    pitch[0].add(tau, pitchValue, pitchRate, unused);
    nod.add(tau, pitchValue, pitchRate, unused);
    r.angles = Eigen::Vector3d(rollValue, pitchValue, heading + pathYaw);
    r.angleRates = Eigen::Vector3d(rollRate, pitchRate, pathYawRate);
    return r;
}

Eigen::Matrix3d forwardCamera(double tiltRad)
{
    // With no tilt the optical axis is the rig's x; a positive tilt turns it to (c, 0, -s),
    // towards the ground.
    const double c = std::cos(tiltRad), s = std::sin(tiltRad);
    Eigen::Matrix3d cameraToRig;
    // columns: camera x (right), y (down), z (forward, tilted down) in the rig
    cameraToRig << 0.0, -s, c, -1.0, 0.0, 0.0, 0.0, -c, -s;
    return cameraToRig;
}

} // namespace kxtools
