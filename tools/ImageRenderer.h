#pragma once
// Grey camera images of a PlanarScene as the calibrated camera of a tracker
// sees it, for a given pose of the tracker's IMU. The ray of every pixel is
// computed once from the lens model; a frame then costs one rotation and one
// plane intersection per pixel.
#include "tools/CameraModel.h"
#include "tools/PlanarScene.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <vector>

namespace kxtools {

class ImageRenderer {
public:
    // Keeps references to both; they must outlive the renderer.
    ImageRenderer(const CameraModel& camera, const PlanarScene& scene);

    // width x height bytes, row by row. imuPosition: world, metres;
    // imuAttitude: body to world.
    void render(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                std::vector<std::uint8_t>& pixels) const;

    // Camera centre and rotation camera to world for an IMU pose.
    void cameraPose(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                    Eigen::Vector3d& cameraPosition, Eigen::Matrix3d& cameraToWorld) const;

private:
    const CameraModel& camera;
    const PlanarScene& scene;
    std::vector<Eigen::Vector3d> rays;  // camera frame, per pixel; zero where the lens has no ray
};

} // namespace kxtools
