#pragma once
// The calibrated camera of a simulated Kavelo tracker, built from its
// "SensorCal.xml" record: intrinsics, lens distortion and mounting on the IMU.
//
// Camera frame: x right, y down, z along the optical axis (metres). Pixels:
// column u, row v, with (0, 0) the centre of the top-left pixel.
// Lens: "model" 1 is equidistant (theta_d = theta (1 + k1 theta^2 + k2 theta^4
// + k3 theta^6 + k4 theta^8), kc[0..3]); any other model is radial-tangential
// (k1 = kc[0], k2 = kc[1], p1 = kc[2], p2 = kc[3], k3 = kc[4]). Then
// u = fx (xd + alpha_c yd) + cx, v = fy yd + cy.
// A Kavelo tracker is calibrated at full resolution (1280 x 960) and streams
// 2 x 2 binned 640 x 480 images; the pipeline then scales fx, fy, cx and cy
// by one half, and so does a model built with scale 0.5.
// Mounting, read as the estimator reads it: Ric turns IMU-frame vectors into
// camera-frame vectors (v_cam = Ric v_imu), and tic is the camera centre in
// the IMU frame, metres.
#include "calibration/Calibration.h"

#include <Eigen/Core>

namespace kxtools {

class CameraModel {
public:
    // scale multiplies the image size, fx, fy, cx and cy.
    explicit CameraModel(const SensorCalibration& calibration, double scale = 1.0);

    // False for a point not in front of the lens (or, equidistant, beyond 90 degrees).
    bool project(const Eigen::Vector3d& pointCamera, Eigen::Vector2d& pixel) const;
    // Unit ray through a pixel, camera frame; false where the lens model
    // cannot be inverted.
    bool unproject(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const;

    int width() const { return imageWidth; }
    int height() const { return imageHeight; }
    const Eigen::Matrix3d& cameraToImu() const { return rotationCameraToImu; }
    const Eigen::Vector3d& cameraInImu() const { return cameraPositionInImu; }

private:
    // Normalised distorted coordinates of a direction.
    Eigen::Vector2d distort(const Eigen::Vector3d& direction) const;

    int imageWidth;
    int imageHeight;
    bool equidistant;
    double fx, fy, cx, cy, skew;
    double k[5];   // equidistant: k1..k4; radial-tangential: k1, k2, p1, p2, k3
    Eigen::Matrix3d rotationCameraToImu;
    Eigen::Vector3d cameraPositionInImu;
};

} // namespace kxtools
