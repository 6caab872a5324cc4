#pragma once
// The world a simulated camera looks at: axis-aligned boxes with textured
// faces, in the world frame of Trajectory.h (x east, y north, z up, metres).
// A box is either solid (seen from outside: furniture, the ground slab) or an
// enclosure seen from inside (a room's floor, walls and ceiling; an outdoor
// area's ground and distant walls). A face without a surface lets rays pass;
// a ray that meets no face sees the background grey.
//
// Face texture coordinates: for a face across axis k the texture's columns run
// along the first other axis from the box's low corner, its rows along the
// second other axis from the box's high corner downwards (x then y for floors,
// y or x then z for walls), one texel per texelM.
//
// Built once; tracing and shading are const and may run on several threads.
#include "tools/Texture.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kxtools {

struct Surface {
    std::shared_ptr<const MipTexture> detail;
    double texelM = 0.01;
    // Optional large-scale shading multiplied in: breaks up the repetition of
    // a wrapped detail texture over a large face.
    std::shared_ptr<const MipTexture> coarse;
    double coarseTexelM = 1.0;
};

struct SceneBox {
    Eigen::Vector3d low, high;
    bool inside = false;                      // enclosure seen from inside
    std::array<int, 6> faces{-1, -1, -1, -1, -1, -1}; // surface per face -x, +x, -y, +y, -z, +z; -1 none
};

struct SceneHit {
    double distance = 0.0;    // along the (unit) ray, metres
    int box = -1;
    int face = -1;            // 0..5 as in SceneBox::faces
    Eigen::Vector3d point;    // world
};

class Scene {
public:
    std::uint8_t background = 96;
    std::vector<Surface> surfaces;
    std::vector<SceneBox> boxes;

    // Nearest face hit in front of origin along a unit direction.
    std::optional<SceneHit> trace(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const;

    // The box bounds relative to one origin, for tracing many rays from it.
    struct Viewpoint {
        Eigen::Vector3d origin;
        std::vector<std::array<double, 6>> bounds; // low - origin, high - origin, per box
    };
    Viewpoint viewpoint(const Eigen::Vector3d& origin) const;
    std::optional<SceneHit> trace(const Viewpoint& from, const Eigen::Vector3d& direction) const;
    // The same over the listed boxes only (indexes, increasing), for a ray
    // known to miss all others: the same hit as over all of them.
    std::optional<SceneHit> trace(const Viewpoint& from, const Eigen::Vector3d& direction,
                                  std::span<const int> candidates) const;

    // Grey of a hit seen along a unit direction; footprintM is the size of the
    // pixel's cone at the hit's distance, across the ray.
    float shade(const SceneHit& hit, const Eigen::Vector3d& direction, double footprintM) const;

    // Texture coordinates (level-0 texels) of a point on a face.
    Eigen::Vector2d texelOf(int box, int face, const Eigen::Vector3d& point) const;
    // The point on a face at texture coordinates (column, row).
    Eigen::Vector3d pointOf(int box, int face, double column, double row) const;
};

// The original test scene: a textured square of sizeM on the ground (z = 0)
// centred on the world origin, generated from the seed or given.
Scene makeGroundScene(std::uint64_t seed, double sizeM = 12.0, int sizeTexels = 2400);
Scene makeGroundScene(cv::Mat texture, double sizeM);

// A room of 8 x 8 x 3 m around the origin (floor at z = 0) with textured
// floor, walls and ceiling and boxes along the walls, clear of x, y in
// [-2, 2].
Scene makeRoomScene(std::uint64_t seed);

class Trajectory;

// Half the side of the outdoor area, enough for the two-minute walk.
constexpr double outdoorHalfM = 320.0;

// Dull paving over 2 halfM x 2 halfM around the origin, bounded by 25 m
// high textured walls; open sky.
Scene makeOutdoorScene(std::uint64_t seed, double halfM = outdoorHalfM);

// The half side an outdoor area needs for a track up to untilS: outdoorHalfM,
// or more where the track (with the view ahead of it) would reach the walls.
double outdoorHalfFor(const Trajectory& track, double untilS);


// Buildings on both sides of a track, as a street has them: what a camera
// looking along the path sees at 5 to 50 m, so that the view holds features
// whose depth the motion reveals besides the ground's and the far walls'.
// Placed along the track from 8 m of path (the start stays open) to where it
// is at untilS plus the view ahead, each at least 3 m from the track.
void addOutdoorBuildings(Scene& scene, std::uint64_t seed, const Trajectory& track, double untilS);

} // namespace kxtools
