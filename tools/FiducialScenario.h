#pragma once
// Fiducial-and-IMU scenarios for the fusion core: a seeded stream, sample by
// sample, of what a Kavelo tracker's IMU thread receives (ImuPacket, and the
// TargetData of each camera frame some samples later) with the ground truth
// of every sample. Built on kxgen's Trajectory, ImuSimulator and CameraModel
// and the constellations of FiducialLayout.
//
// Frames: navigation = D world (x east, y south, z down; FiducialLayout.h),
// gravity +9.806650161743164 m/s^2 on navigation z; the body frame is the IMU.
// Samples are numbered from 0 at time 0; sample n has tick firstTick + n
// (32-bit, wrapping) and counter tick mod 256. Camera frames are taken at
// j / frameRate; the sample nearest a frame time carries status bit 0x20, and
// that frame's detections, tagged with its tick, arrive with the sample
// detectionDelay samples later.
#include "records/Records.h"
#include "tools/FiducialLayout.h"
#include "tools/ImuSimulator.h"
#include "tools/SimulatedCalibration.h"
#include "tools/Trajectory.h"

#include <Eigen/Core>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kxtools {

inline constexpr double scenarioGravity = 9.806650161743164;  // single-precision 9.80665

// Faults put into the stream; a sample or frame number of 0 leaves one off.
struct ScenarioFaults {
    std::uint64_t tickGapAtSample = 0;     // these samples are lost: ...
    std::uint32_t tickGapLength = 0;       // ... this many from tickGapAtSample on
    std::uint64_t duplicateAtSample = 0;   // this sample is delivered twice
    int lateFrameEvery = 0;                // every n-th frame's detections arrive ...
    int lateExtraSamples = 0;              // ... this many samples later than the others
    int wrongIdEvery = 0;                  // every n-th detection: another fiducial's id, or one absent
    int shiftedPointEvery = 0;             // every n-th detection: its first point moved by ...
    double shiftNormalised = 0.05;         // ... this much in x (normalised)
    int nanPointEvery = 0;                 // every n-th detection: NaN in its second point
    double occlusionStartS = -1.0;         // detections missing in [start, end) ...
    double occlusionEndS = -1.0;
    bool occludeAll = false;               // ... all of them, or those east of the origin
    bool emptySlots = false;               // detections in every other slot, id-0 slots between
};

struct ScenarioSettings {
    std::uint64_t seed = 1;
    double durationS = 10.0;
    double imuRateHz = 1000.0;
    double frameRateHz = 30.0;
    std::uint32_t firstTick = 1000;
    int detectionDelay = 3;                // L, samples
    IncrementModel increments = IncrementModel::consistent;
    bool quantised = false;                // increments in the packet's raw units
    ImuErrorSettings imuErrors;
    double pointSigmaPx = 0.0;             // point noise, pixels (normalised by the focal length)
    bool pixelPoints = false;              // 1-based distorted pixels (undistort flag 0)
    bool volume = false;                   // 3-D constellation instead of the floor
    LayoutSettings layout;
    TrajectorySettings trajectory;         // start attitude: camera straight down, unless ...
    std::optional<Eigen::Matrix3d> startAttitude;  // ... this body-to-navigation attitude is given
    ScenarioFaults faults;
    // What the consumer runs it with: tracking mode 1 (3DOF) or 2 (6DOF) and
    // "FusionCore.enhancement".
    int trackingMode = 2;
    double enhancement = 0.0;
};

// Ground truth of one sample (navigation frame).
struct ScenarioTruth {
    std::uint32_t tick = 0;
    double timeS = 0.0;
    Eigen::Matrix3d attitude;              // body to navigation
    Eigen::Vector3d position;              // IMU origin, m
    Eigen::Vector3d velocity;              // m/s
    Eigen::Vector3d leverArmPosition;      // position + attitude tic
    Eigen::Matrix3d mountedAttitude;       // attitude x descriptor_Rib
};

struct ScenarioStep {
    ImuPacket imu;
    Eigen::Vector3d deltaAngle;            // rad, double, as generated (before the packet's float)
    Eigen::Vector3d deltaVelocity;         // m/s
    ScenarioTruth truth;
    bool frame = false;                    // this sample marks a camera frame
    int visible = 0;                       // fiducials in view at that frame
    double largestDistanceM = 0.0;         // of their points from the camera
    bool hasTargets = false;               // targets are delivered with this sample
    TargetData targets;
};

class ScenarioGenerator {
public:
    explicit ScenarioGenerator(const ScenarioSettings& settings);
    ScenarioGenerator(const ScenarioGenerator&) = delete;
    ScenarioGenerator& operator=(const ScenarioGenerator&) = delete;

    // The next sample of the stream; false at the end.
    bool next(ScenarioStep& step);

    const ScenarioSettings& settings() const { return config; }
    const SensorCalibration& calibration() const { return sensorCal; }
    const CameraModel& camera() const { return *cameraModel; }
    const std::vector<Fiducial>& fiducials() const { return layout; }
    std::uint64_t sampleCount() const { return samples; }

private:
    struct Pending {
        std::uint64_t dueSample;
        TargetData targets;
    };

    void makeStep(std::uint64_t n, ScenarioStep& step);
    void observeFrame(std::uint64_t n, std::uint32_t tick, ScenarioStep& step);

    ScenarioSettings config;
    SensorCalibration sensorCal;
    std::unique_ptr<CameraModel> cameraModel;
    std::vector<Fiducial> layout;
    WaveTrajectory trajectory;
    ImuSimulator imu;
    Eigen::Matrix3d mounting;              // descriptor_Rib as a matrix
    double period;
    std::uint64_t samples;
    std::uint64_t nextSample = 0;
    std::uint64_t nextFrame = 0;
    std::uint64_t frameCount = 0;
    std::uint64_t detectionCount = 0;
    bool repeatPending = false;
    ScenarioStep repeated;
    std::deque<Pending> pending;
};

// The calibration of the scenarios: the built-in camera, Rsi = R_ic [e3 e1 e2]
// from the camera's placement, a non-trivial output mounting.
SensorCalibration scenarioCalibration();

// Named presets; nullopt for an unknown name.
std::optional<ScenarioSettings> scenarioPreset(const std::string& name);
std::vector<std::string> scenarioPresetNames();

// Writes "environmentPSEs.cfg", "devicePSEs.cfg", "SensorCal.xml",
// "truth.csv" (one row per sample) and "targets.csv" (one row per delivered
// detection) into the folder, creating it.
void writeScenarioFolder(const std::string& folder, const ScenarioSettings& settings);

} // namespace kxtools
