#pragma once
// Writes a complete synthetic recording folder of a Kavelo tracker, in the
// log format the data logger writes and playback reads, from one ground-truth
// trajectory (Trajectory.h):
//   "imu.bin"      one Ombrix packet per sample (ImuSimulator.h), built with
//                  the packet encoder; status bit 4 carries the 256-bit
//                  synchronisation frame, bit 5 marks the samples that
//                  trigger a camera frame;
//   "img.bin"      640 x 480 grey renderings of a PlanarScene by the
//                  calibrated camera (ImageRenderer.h), format code 10, each
//                  stamped with the tick of its marker sample and rendered at
//                  mid-exposure: time of the marker + exposure / 2;
//   "gps.bin"      fixes of the IMU position, flat-earth from a chosen origin;
//   "SensorCal.xml", "kxHub.info", "environmentPSEs.cfg" (a placeholder: the
//                  scene has no fiducials yet);
//   "groundtruth.csv" one row per IMU sample: time_s (from the first
//                  sample), tick, position (world, m), attitude quaternion
//                  w x y z (body to world), velocity (world, m/s).
// Time t of the sample with tick k is (k - firstTick) * period.
#include "tools/CameraModel.h"
#include "tools/ImuSimulator.h"
#include "tools/Trajectory.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kxtools {

struct GpsSettings {
    double rateHz = 5.0;                // 0: no fixes
    double originLatitudeDeg = 46.9480; // world origin
    double originLongitudeDeg = 7.4474;
    float accuracyM = 2.0f;             // reported horizontal accuracy
    double noiseM = 0.0;                // standard deviation of the position error, per axis
};

struct RecordingSettings {
    std::uint64_t seed = 1;
    double durationS = 3.0;
    std::uint32_t imuRateHz = 200;      // 1000 / data-rate divisor: must divide 1000
    std::uint8_t packetType = 3;        // 3 (19 bytes) or 22 (42 bytes, with magnetometer)
    double frameRateHz = 20.0;          // 0: no images
    std::uint32_t exposureUs = 4000;
    std::uint32_t firstTick = 4000;     // a multiple of 20 with whole-second durations: the progress bar ends
    double gravity = 9.81;              // m/s^2
    std::uint64_t hostStartUs = 10000000; // host time of the first IMU sample
    // Rest, ramp and motion; the start attitude is replaced by one that
    // points the camera straight down unless startAttitude is given.
    TrajectorySettings trajectory;
    std::optional<Eigen::Quaterniond> startAttitude;
    ImuErrorSettings imuErrors;
    GpsSettings gps;
    std::string calibrationFile;        // "SensorCal.xml" (1280 x 960 or 640 x 480); empty: the built-in one
};

struct RecordingSummary {
    std::uint64_t imuRecords = 0;
    std::uint64_t imageRecords = 0;
    std::uint64_t gpsRecords = 0;
    std::uint32_t firstTick = 0;
    std::uint32_t lastTick = 0;
    double periodS = 0.0;
};

// Creates the folder (and its parents) and writes every file; throws
// std::runtime_error on bad settings, an unreadable calibration or a file
// that cannot be written.
RecordingSummary generateRecording(const std::string& folder, const RecordingSettings& settings);

// Rotation body to world that points the camera's optical axis straight
// down, with the image's top edge to the north.
Eigen::Quaterniond downwardLooking(const CameraModel& camera);

// The built-in calibration: 1280 x 960 (the images are the binned 640 x 480),
// equidistant lens, camera axes turned against the IMU's and slightly offset.
std::string builtInSensorCal();

} // namespace kxtools
