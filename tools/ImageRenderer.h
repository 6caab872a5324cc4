#pragma once
// Grey camera images of a Scene as the calibrated camera of a tracker sees
// it, for a given pose of the tracker's IMU. The ray of every pixel is
// computed once from the lens model; a frame then costs one rotation, one
// nearest-hit search and one filtered texture lookup per pixel. Textures are
// filtered over each pixel's footprint; pixels on the edge between two faces
// are supersampled, so silhouettes are anti-aliased too.
//
// The image is rendered in square tiles. Each tile's rays lie in a cone
// fixed by the lens; per frame, a box wholly outside a tile's cone is left
// out of that tile's searches, which cannot change any hit.
//
// render and pointAt are const and keep no state between calls: several
// threads may render with one renderer.
#include "tools/CameraModel.h"
#include "tools/Scene.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <span>
#include <vector>

namespace kxtools {

class ImageRenderer {
public:
    // Keeps references to both; they must outlive the renderer. cullBoxes
    // false searches every box for every ray (the same image, slower).
    ImageRenderer(const CameraModel& camera, const Scene& scene, bool cullBoxes = true);

    // width x height bytes, row by row. imuPosition: world, metres;
    // imuAttitude: body to world.
    void render(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                std::vector<std::uint8_t>& pixels) const;

    // Camera centre and rotation camera to world for an IMU pose.
    void cameraPose(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                    Eigen::Vector3d& cameraPosition, Eigen::Matrix3d& cameraToWorld) const;

    // The world point seen at a pixel position (column, row; (0, 0) the centre
    // of the top-left pixel; any real position): the nearest hit of the
    // pixel's exact ray. False where the lens has no ray or the ray meets no face.
    bool pointAt(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                 const Eigen::Vector2d& pixel, Eigen::Vector3d& world) const;

private:
    // A tile of pixels [u0, u1) x [v0, v1) and the cone (camera frame) that
    // holds every ray its pixels and their sub-samples use.
    struct Tile {
        int u0, v0, u1, v1;
        Eigen::Vector3d axis;       // unit
        double cosHalf, sinHalf;    // of the cone's half-angle
        bool empty;                 // no ray at all
        bool wide;                  // too wide a cone to cull by
    };
    // Boxes each tile's rays may meet, for a camera pose: per tile, the
    // indexes in candidates[offsets[t], offsets[t + 1]).
    void cull(const Scene::Viewpoint& from, const Eigen::Matrix3d& cameraToWorld, std::vector<int>& candidates,
              std::vector<std::size_t>& offsets) const;

    // Ray through a position inside the grid, interpolated from the four
    // nearest pixel rays; false where one of them is missing.
    bool rayAt(int u, int v, float du, float dv, Eigen::Vector3d& ray) const;
    float shadeRay(const Scene::Viewpoint& from, std::span<const int> boxes, const Eigen::Matrix3d& cameraToWorld,
                   const Eigen::Vector3d& ray, double footprintRad, int& face) const;

    const CameraModel& camera;
    const Scene& scene;
    int gridWidth;                          // image width + 2: a ring of rays around the image
    std::vector<Eigen::Vector3f> rays;      // camera frame, unit; zero where the lens has no ray
    std::vector<float> pixelAngle;          // angle one pixel subtends, radians, per image pixel
    std::vector<Tile> tiles;
    bool cullBoxes;
};

} // namespace kxtools
