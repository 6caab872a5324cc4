#pragma once
// Ground-truth motion of a simulated tracker: the pose of its IMU (body)
// frame in a world frame, as smooth closed-form functions of time, so that
// every derived quantity (IMU increments, camera poses, GPS fixes) comes from
// the same trajectory.
//
// Frames: world x east, y north, z up (metres); gravity points along -z.
// The body frame is the IMU frame. Every trajectory holds still at first and
// then ramps smoothly into its motion; position, velocity and acceleration
// (and attitude and rate) are continuous.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <memory>

namespace kxtools {

struct TrajectorySettings {
    std::uint64_t seed = 1;
    double restS = 1.0;                  // at rest from t = 0
    double rampS = 1.0;                  // blend from rest into full motion
    Eigen::Vector3d startPosition{0.0, 0.0, 2.0};                       // world, metres
    Eigen::Quaterniond startAttitude = Eigen::Quaterniond::Identity();  // body to world
    double positionAmplitudeM = 0.25;    // largest amplitude of one sinusoid, per axis
    double attitudeAmplitudeRad = 0.12;  // largest amplitude of one sinusoid, per axis
    double lowestFrequencyHz = 0.15;
    double highestFrequencyHz = 0.6;
};

// A pause in the motion of a scenario trajectory: it slows to a stop over
// its ramp, ending at startS, holds still for durationS and resumes over the
// ramp from where it stopped. durationS 0: none.
struct StillPhase {
    double startS = 0.0;
    double durationS = 0.0;
};

// The state at one instant.
struct TrajectorySample {
    Eigen::Vector3d position;        // IMU origin in the world, metres
    Eigen::Quaterniond attitude;     // rotation body to world
    Eigen::Vector3d velocity;        // world, m/s
    Eigen::Vector3d acceleration;    // world, m/s^2 (kinematic, without gravity)
    Eigen::Vector3d angularRate;     // body frame, rad/s
};

class Trajectory {
public:
    virtual ~Trajectory() = default;
    // t in seconds from the start of the recording; any t (before 0 it is at rest).
    virtual TrajectorySample at(double t) const = 0;
};

// At rest for restS, then blended over rampS into a sum of sinusoids in all
// six degrees of freedom.
class WaveTrajectory final : public Trajectory {
public:
    explicit WaveTrajectory(const TrajectorySettings& settings);

    TrajectorySample at(double t) const override;

    const TrajectorySettings& settings() const { return config; }

private:
    // One sinusoid a * sin(2 pi f (t - restS) + phase) - a * sin(phase): zero
    // at the end of the rest so that the blend starts from the start pose.
    struct Wave {
        double amplitude;
        double frequencyHz;
        double phase;
    };
    static constexpr int wavesPerAxis = 2;
    using AxisWaves = std::array<Wave, wavesPerAxis>;

    // Value and first two derivatives of the blended sum of one axis.
    void axis(const AxisWaves& waves, double t, double& value, double& first, double& second) const;

    TrajectorySettings config;
    std::array<AxisWaves, 3> positionWaves;
    std::array<AxisWaves, 3> rotationWaves;  // rotation vector components, body frame at start
};

// A turn of the body about one of its own axes, away and back: the angle
// rises smoothly (zero rate and acceleration at both ends) from 0 to angleRad
// over turnS from startS, holds for holdS and returns to 0 over turnS.
// angleRad 0: none.
struct TurnPhase {
    double startS = 0.0;
    double angleRad = 0.0;
    double turnS = 0.8;
    double holdS = 0.9;
    Eigen::Vector3d axis = Eigen::Vector3d::UnitX();  // body frame, unit length
};

// Another trajectory with a turn added in the body frame:
// R(t) = R_base(t) Exp(axis angle(t)); the position is the base's.
class TurningTrajectory final : public Trajectory {
public:
    TurningTrajectory(std::unique_ptr<Trajectory> base, const TurnPhase& turn);

    TrajectorySample at(double t) const override;

private:
    std::unique_ptr<Trajectory> base;
    TurnPhase turn;
};

// Rotation matrix of a rotation vector and the right Jacobian of SO(3).
Eigen::Matrix3d expSO3(const Eigen::Vector3d& rotationVector);
Eigen::Vector3d logSO3(const Eigen::Matrix3d& rotation);
Eigen::Matrix3d rightJacobianSO3(const Eigen::Vector3d& rotationVector);

} // namespace kxtools
