#pragma once
// Trajectories of the estimator's test scenarios, as a rig (x forward, y left,
// z up when level) carrying the tracker. Each holds still for restS, then
// ramps into its motion by warping time: tau(t) runs with speed 0 during the
// rest and rises smoothly to 1 over rampS, and the motion is a closed-form
// function of tau. A still phase (StillPhase) brings that speed down to 0
// and back the same way. Velocities and rates are those of tau times dtau/dt <= 1,
// so the motion's bounds hold during the ramp too.
//
// The rig's attitude is yaw, pitch, roll (R = Rz(yaw) Ry(pitch) Rx(roll)); the
// IMU's is the rig's times the fixed rotation IMU to rig of the mounting.
#include "tools/Trajectory.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>

namespace kxtools {

class RigTrajectory : public Trajectory {
public:
    // The room's rest; the outdoor track's is long enough to show the
    // zero-velocity update at work before it moves off.
    static constexpr double restS = 2.5;
    static constexpr double outdoorRestS = 3.5;
    static constexpr double rampS = 3.0;

    double restDurationS() const { return rest; }

    TrajectorySample at(double t) const override;

protected:
    // imuToRig: IMU-frame vectors to rig-frame vectors. Throws
    // std::invalid_argument for a still phase whose slowing down would begin
    // before the first ramp ends.
    RigTrajectory(const Eigen::Matrix3d& imuToRig, const StillPhase& still, double restDurationS = restS);

    struct RigState {
        Eigen::Vector3d position, velocity, acceleration; // world; derivatives by tau
        Eigen::Vector3d angles, angleRates;               // roll, pitch, yaw; derivatives by tau
    };
    virtual RigState rigAt(double tau) const = 0;

    // a (sin(w tau + phase) - sin(phase)): 0 at tau = 0, within +-2a.
    struct Wave {
        double amplitude, omega, phase;
        void add(double tau, double& value, double& first, double& second) const;
    };

private:
    Eigen::Matrix3d imuToRig;
    StillPhase still;
    double rest;
};

// Hand-held in a room: within +-1.5 m in x and y and +-0.3 m in z of the start
// (0, 0, 1.4), yaw within +-60 degrees of the start heading, roll and pitch
// within +-15 degrees, at most 1 m/s and 1 rad/s.
class RoomTrajectory final : public RigTrajectory {
public:
    // startYawRad replaces the seeded start heading.
    RoomTrajectory(std::uint64_t seed, const Eigen::Matrix3d& imuToRig, const StillPhase& still = {},
                   std::optional<double> startYawRad = {});

private:
    RigState rigAt(double tau) const override;

    Eigen::Vector3d start;
    double startYaw;
    std::array<std::array<Wave, 2>, 3> position;
    std::array<std::array<Wave, 2>, 3> angles;
};

// A walk outdoors from (0, 0, 1.5), at rest for outdoorRestS, then 1.5 to
// 3 m/s along a gently winding path that starts at a heading of 25 to 65
// degrees (north of east), rising and falling by a metre or more over a
// minute, the rig facing along the path with small roll and pitch and
// bouncing with the steps; some 220 m in two minutes.
class OutdoorTrajectory final : public RigTrajectory {
public:
    // headingRad replaces the seeded heading.
    OutdoorTrajectory(std::uint64_t seed, const Eigen::Matrix3d& imuToRig, const StillPhase& still = {},
                      std::optional<double> headingRad = {});

private:
    RigState rigAt(double tau) const override;

    double heading;
    double speed;
    std::array<Wave, 2> along, lateral;
    double climbM, climbOmega;
    std::array<Wave, 1> roll, pitch;
    // The steps: a bounce and a nod at the step rate, so that the IMU never
    // reads as still while the rig walks.
    Wave bounce, nod;
};

// The camera's pointing in the rig: looking forward, tilted down by tiltRad
// (camera x right, y down, z along the optical axis). Returns camera to rig.
Eigen::Matrix3d forwardCamera(double tiltRad);

} // namespace kxtools
