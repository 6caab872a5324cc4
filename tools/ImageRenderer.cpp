#include "tools/ImageRenderer.h"

namespace kxtools {

ImageRenderer::ImageRenderer(const CameraModel& camera, const PlanarScene& scene) : camera(camera), scene(scene)
{
    rays.resize(static_cast<std::size_t>(camera.width()) * static_cast<std::size_t>(camera.height()));
    std::size_t i = 0;
    for (int v = 0; v < camera.height(); ++v) {
        for (int u = 0; u < camera.width(); ++u, ++i) {
            Eigen::Vector3d ray;
            rays[i] = camera.unproject(Eigen::Vector2d(u, v), ray) ? ray : Eigen::Vector3d::Zero();
        }
    }
}

void ImageRenderer::cameraPose(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                               Eigen::Vector3d& cameraPosition, Eigen::Matrix3d& cameraToWorld) const
{
    const Eigen::Matrix3d imuToWorld = imuAttitude.toRotationMatrix();
    cameraToWorld = imuToWorld * camera.cameraToImu();
    cameraPosition = imuPosition + imuToWorld * camera.cameraInImu();
}

void ImageRenderer::render(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                           std::vector<std::uint8_t>& pixels) const
{
    Eigen::Vector3d origin;
    Eigen::Matrix3d cameraToWorld;
    cameraPose(imuPosition, imuAttitude, origin, cameraToWorld);
    pixels.resize(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) {
        pixels[i] = rays[i].isZero() ? PlanarScene::backgroundGrey : scene.shade(origin, cameraToWorld * rays[i]);
    }
}

} // namespace kxtools
