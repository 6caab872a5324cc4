#pragma once
// What a synthetic recording or an in-process simulation is made of: the
// scenario (trajectory and scene), the IMU and its errors, the camera and its
// calibration, GPS, and the estimator parameter file written beside them.
#include "tools/FilterInfo.h"
#include "tools/ImuSimulator.h"
#include "tools/Trajectory.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <optional>
#include <string>

namespace kxtools {

// "ground": the original scene, a textured ground square seen by a downward
// camera under small sinusoidal motion (TrajectorySettings).
// "room" (60 s) and "outdoor" (120 s): the estimator's test scenes, with the
// trajectories of ScenarioTrajectory.h and a generated calibration.
// "marks": the ground scenario's motion over the marked ground of Marks.h,
// with a generated calibration: for checks of projection conventions.
enum class RecordingScenario { ground, room, outdoor, marks };

struct GpsSettings {
    double rateHz = 5.0;                // 0: no fixes
    double originLatitudeDeg = 46.9480; // world origin
    double originLongitudeDeg = 7.4474;
    float accuracyM = 2.0f;             // reported horizontal accuracy
    double noiseM = 0.0;                // standard deviation of the position error, per axis
};

struct RecordingSettings {
    std::uint64_t seed = 1;
    RecordingScenario scenario = RecordingScenario::ground;
    double durationS = 3.0;
    std::uint32_t imuRateHz = 200;      // 1000 / data-rate divisor: must divide 1000
    std::uint8_t packetType = 3;        // 3 (19 bytes) or 22 (42 bytes, with magnetometer)
    double frameRateHz = 20.0;          // 0: no images
    std::uint32_t exposureUs = 4000;
    double imageNoiseSigma = 0.0;       // grey levels of white noise on every rendered pixel (seeded)
    // Frames whose caller time lies in [darkStartS, darkStartS + darkDurationS)
    // are black (every pixel 0, no noise): the lens covered or the light off.
    double darkStartS = 0.0;
    double darkDurationS = 0.0;
    std::uint32_t firstTick = 4000;     // a multiple of 20 with whole-second durations: the progress bar ends
    double gravity = 9.81;              // m/s^2
    std::uint64_t hostStartUs = 10000000; // host time of the first IMU sample
    // Ground and marks scenarios: rest, ramp and motion; the start attitude is replaced
    // by one that points the camera straight down unless startAttitude is given.
    TrajectorySettings trajectory;
    std::optional<Eigen::Quaterniond> startAttitude;
    // Room and outdoor scenarios: a pause of the motion mid-run (Trajectory.h).
    StillPhase still;
    // Any scenario: a turn away and back on top of its motion (Trajectory.h).
    TurnPhase turn;
    ImuErrorSettings imuErrors;
    GpsSettings gps;
    // "SensorCal.xml" (1280 x 960 or 640 x 480). Empty: the built-in one for
    // the ground scenario, a generated one (lensModel, timeShiftS) otherwise.
    // Its time shift delays what every frame shows.
    std::string calibrationFile;
    int lensModel = 1;                  // 1 equidistant, 2 radial-tangential
    double timeShiftS = 0.0;            // calibration's timeshiftCamToIMU
    // "filter.info": this base (empty: baseFilterInfo()) with filterNoise.
    std::string filterInfoBase;
    ImuNoiseDensities filterNoise;
    // Ground, room and outdoor scenarios with frames: this many fiducials on a
    // panel (the ground's lies around the origin; the room's and the outdoor
    // one stand upright in front of the start, FiducialWall.h, and the rig
    // starts facing them), 0 none. The images then place the principal
    // point at the calibration's cc less one pixel: the fiducial path counts
    // pixels from 1.
    int fiducials = 0;
    // Frames whose render time lies in [from, until) show the ground without
    // the wall (and have no rows in "fiducials.csv"); an empty interval hides
    // nothing.
    double hideFiducialsFromS = 0.0;
    double hideFiducialsUntilS = 0.0;
    // Made for the fused tracking modes (fusionRecording): its "kxHub.info"
    // asks for mode 2, whose fusion core takes only undistorted fiducials.
    bool fusedModes = false;
};

// What a recording's "kxHub.info" sets for its replay: the tracking mode its
// scene is made for (2 for the fused modes' recording, 4 outdoors and 5 with
// fiducials there, 3 otherwise) and whether it asks for undistorted fiducial
// candidates, which the fused modes cannot do without (elsewhere the
// program's default stands).
struct ReplaySettings {
    int trackingMode = 3;
    bool undistort = false;
};
ReplaySettings replaySettings(const RecordingSettings& settings);

// The settings of a scenario: its duration, IMU errors (noise densities as in
// filterNoise, constant biases), 1 kHz IMU, 20 fps and, outdoors, 5 Hz GPS.
RecordingSettings scenarioRecording(RecordingScenario scenario, std::uint64_t seed);

// The recordings the visual-inertial tracking modes are replayed on (seed 1):
// mode 3 the room with 35 fiducials; modes 4 and 5 the outdoor track with
// magnetometer packets (type 22) and GPS fixes of 0.5 m noise, mode 5 starting
// between two fiducial panels (36 fiducials).
RecordingSettings vinsModeRecording(int mode);

// "ground", "room", "outdoor", "marks"; empty for any other name.
std::optional<RecordingScenario> recordingScenarioByName(const std::string& name);

// The recording of the fused tracking modes 1 and 2 (12 s): the ground
// scene's panel of 12 fiducials seen from 1.5 m (from the ground scenario's
// 2 m its orientation dilution of precision stays above what acquisition
// takes), 2 s at rest, then a small sway; a 200 Hz IMU with a good consumer
// unit's errors and the fusion core's gravity, frames with 2 grey levels of
// noise and a short exposure (the core pairs a frame with its marker sample).
RecordingSettings fusionRecording(std::uint64_t seed);

// kxgen's recordings by name: the scenarios above and "fusion"; empty for
// any other name.
std::optional<RecordingSettings> namedRecording(const std::string& name, std::uint64_t seed);

// A scene a simulated tracker plays over and over without a jump: the fusion
// recording's, its sway of one frequency, whose whole periods from
// loopStartS (rest and ramp done) to loopEndS end as they began.
struct LoopingScene {
    RecordingSettings settings;
    double loopStartS = 0.0;
    double loopEndS = 0.0;
};
LoopingScene loopingScene();

} // namespace kxtools
