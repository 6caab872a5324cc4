#pragma once
// Simulated trackers that play a scene live: a recording (LiveRecording.h)
// on a Kavelo tracker's IMU and camera stand-in or on a Brenza device, and a
// fiducial-and-IMU scenario of the generator (FiducialScenario.h) on a Brenza
// device. The recording and the parts must outlive the play.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "records/Records.h"

namespace kxtools {

class BrenzaSim;
class LiveRecording;
class OmbrixSim;
class SimCameraBackend;
struct ScenarioSettings;

// Kavelo: the IMU streams the recording's packets at its pace (its build
// variant register telling the host the packet type), each frame marker
// triggers a camera frame showing the recording's frame for it, and the
// NVRAM holds the recording's calibration. The marker hook stays set: call
// imu.setMarker(0) before the camera goes. With sendFix, the recording's
// loaded GPS fixes (LiveRecording::loadFixes) go to it on the IMU's thread,
// each right after the packet it follows, before the next one is made; it
// must outlive the play.
void playOnKavelo(LiveRecording& recording, OmbrixSim& imu, SimCameraBackend& camera,
                  std::function<void(const GpsData&)> sendFix = {});

// The host's settings the recording's pace needs: "Kavelo.omDataDiv" and
// "Kavelo.frameInterval" (us, from the recording's first two markers; 0
// with fewer).
struct KaveloPace {
    unsigned dataDivisor = 0;
    std::uint32_t frameIntervalUs = 0;
};
KaveloPace kaveloPace(const LiveRecording& recording);

// Brenza: the recording's IMU records and frame markers with their
// diagnostics, its frames as images while the host asks for them (every
// frame, or as many as one side packet per record leaves room for), and the
// detections of "fiducials.csv" a little after each marker, normalised or
// in 1-based pixels of the calibration's camera as the host asks; the IMU
// rate divisor of its pace, and the device files "devicePSEs.cfg" and
// "Fisheye_calib.xml" of its calibration (written through scratch).
void playOnBrenza(LiveRecording& recording, BrenzaSim& device, const std::filesystem::path& scratch);

// Brenza: the scenario's records and detections (the scenario started again
// whenever it ends; pixel points when the host does not ask for normalised
// ones), its rate divisor and device files.
void playOnBrenza(const ScenarioSettings& scenario, BrenzaSim& device, const std::filesystem::path& scratch);

} // namespace kxtools
