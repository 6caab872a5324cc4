#pragma once
// Writes a complete synthetic recording folder of a Kavelo tracker, in the
// log format the data logger writes and playback reads, from one simulated
// run (Simulation.h):
//   "imu.bin"      one Ombrix packet per sample (ImuSimulator.h), built with
//                  the packet encoder; status bit 4 carries the 256-bit
//                  synchronisation frame, bit 5 marks the samples that
//                  trigger a camera frame;
//   "img.bin"      640 x 480 grey renderings of the scenario's scene by the
//                  calibrated camera (ImageRenderer.h), format code 10, each
//                  stamped with the tick of its marker sample and showing the
//                  scene at the marker's time + exposure / 2 - time shift;
//   "gps.bin"      fixes of the IMU position, flat-earth from a chosen origin;
//   "SensorCal.xml", "kxHub.info" (the mode the scene is made for,
//                  replaySettings), "environmentPSEs.cfg" (the wall's
//                  fiducials, FiducialLayout.h; a comment line without a
//                  wall), "filter.info" (FilterInfo.h);
//   "groundtruth.csv" one row per IMU sample: time_s (from the first
//                  sample), tick, position (world, m), attitude quaternion
//                  w x y z (body to world), velocity (world, m/s), body rate
//                  (rad/s), specific force (body, m/s^2, without errors),
//                  accelerometer and gyroscope biases;
//   "frames.csv"   one row per frame: tick, render time (s, as time_s), IMU
//                  position and attitude, camera position and attitude
//                  (camera to world) at that time;
//   "fiducials.csv" with a fiducial wall only: one row per frame and fiducial
//                  whose three points the frame shows: tick, id, inside (1
//                  when its square lies 8 pixels or more inside the image),
//                  the points P0, P1, P2 in 1-based pixels (u, v), then
//                  normalised (x/z, y/z of the camera frame); frames that
//                  hide the wall (RecordingSettings.h) have none.
// Time t of the sample with tick k is (k - firstTick) * period.
#include "tools/CameraModel.h"
#include "tools/RecordingSettings.h"
#include "tools/SimulatedCalibration.h"

#include <cstdint>
#include <string>

namespace kxtools {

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

// The world position (x east, y north, m) of a geodetic one, in the
// spherical mapping about the origin that the generator writes its fixes in.
Eigen::Vector2d worldEastNorth(const GpsSettings& gps, double latitudeDeg, double longitudeDeg);

// Rotation body to world that points the camera's optical axis straight
// down, with the image's top edge to the north.
Eigen::Quaterniond downwardLooking(const CameraModel& camera);

// XML of the ground scenario's calibration (builtInCalibration()).
std::string builtInSensorCal();

} // namespace kxtools
