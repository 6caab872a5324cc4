#pragma once
// Fiducial constellations of simulated scenes, their table files, and the
// projector that says where a tracker's camera sees them.
//
// Frame of the tables and of every position here: the navigation frame
// D world = (x east, y south, z down), D = diag(1, -1, -1) of the generator's
// world (x east, y north, z up). A fiducial is three points: P0, P1 = P0 + L V
// and P2 = P0 + L U, with U, V orthonormal in its plane; its records carry the
// identifiers k, k + 1, k + 2 (k a multiple of 4) in parameter 5 and the
// points in parameters 14..16 ("environmentPSEs.cfg").
#include "calibration/Calibration.h"
#include "tools/CameraModel.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace kxtools {

// D: world (z up) to navigation (z down).
Eigen::Matrix3d worldToNavigation();

struct Fiducial {
    int id = 0;                          // k, a multiple of 4
    Eigen::Vector3d points[3];           // P0, P1, P2, navigation frame, metres
};

struct LayoutSettings {
    int count = 40;                      // fiducials
    std::uint64_t seed = 1;
    double sideM = 0.12;                 // L, metres
    double areaM = 4.0;                  // spread of the layout around the origin, metres
    int firstId = 4;                     // id of the first fiducial, then + 4 each
};

// Fiducials lying on the floor (world z = 0) around the origin, which kxgen's
// downward camera looks at from its start height.
std::vector<Fiducial> planarLayout(const LayoutSettings& settings);
// Fiducials in planes of varying tilt at world heights from 0 to 1.2 m.
std::vector<Fiducial> volumeLayout(const LayoutSettings& settings);

// "environmentPSEs.cfg": three records per fiducial (a comment line first).
void writeEnvironmentTable(const std::string& path, const std::vector<Fiducial>& fiducials);
// "devicePSEs.cfg": line 1 descriptor_trans_ib and descriptor_Rib, line 2
// tic and Rsi (rotations row by row in parameters 20..28).
void writeDeviceTable(const std::string& path, const SensorCalibration& calibration);

// A camera pose in the navigation frame.
struct CameraPose {
    Eigen::Matrix3d rotation;            // camera to navigation
    Eigen::Vector3d centre;              // navigation, metres
};

// The camera of a tracker whose IMU (body) has attitude R (body to
// navigation) and position p: rotation R R_ic, centre p + R tic.
CameraPose cameraPoseOf(const CameraModel& camera, const Eigen::Matrix3d& bodyToNavigation,
                        const Eigen::Vector3d& bodyPosition);

// One fiducial as the camera sees it.
struct FiducialView {
    bool visible = false;                // all three points >= 0.1 m in front and inside the image
    Eigen::Vector2d normalised[3];       // x/z, y/z of the camera frame (x right, y down)
    Eigen::Vector2d pixels[3];           // 0-based pixel centres through the lens model
    double largestDistanceM = 0.0;       // of its three points from the camera centre
};

FiducialView viewOf(const CameraModel& camera, const CameraPose& pose, const Fiducial& fiducial);

} // namespace kxtools
