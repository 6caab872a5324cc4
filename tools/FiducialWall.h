#pragma once
// The fiducial wall of generated recordings: a plain light panel laid on the
// ground scene around the world origin, with fiducials drawn into its texture
// by the fiducial painter, so that the downward camera of the ground scenario
// sees them in perspective.
//
// Fiducials of two sizes alternate on a grid (ids 4, 8, 12, ...): about 90 and
// 45 pixels across from the ground scenario's 2 m, so that the image model
// takes both of its analysis paths. Each dark square is drawn a little wider
// and taller than the painter's, to the right and downwards, so that the
// corner eye peaks 1-2 pixels up-left of the square's centre.
#include "tools/FiducialLayout.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace kxtools {

class Scene;
class Trajectory;

struct WallFiducial {
    Fiducial fiducial;                         // P0, P1, P2 in the navigation frame
    std::array<Eigen::Vector3d, 4> corners;    // of its dark square, navigation frame
};

// The dark square of a wall fiducial as a camera sees it.
struct SquareView {
    bool inside = false;       // all four corners in front and >= marginPx inside the image
    double extentPx = 0.0;     // larger side of the corners' bounding box, pixels
};

SquareView squareViewOf(const CameraModel& camera, const CameraPose& pose, const WallFiducial& fiducial,
                        double marginPx);

// Where a panel stands: the face of its box that carries the fiducials
// (SceneBox::faces order: -x, +x, -y, +y, -z, +z, the face's outward
// normal pointing at the viewer), the world centre of that face, and a size
// factor: sizes times scale give the same pixel sizes from scale times the
// distance. The texture is laid so that a viewer in front of the face with
// +z (or, on a floor panel, +y) up sees the fiducials as painted, not
// mirrored. The box reaches 0.5 m behind the face. firstIndex numbers the
// panel's fiducials on from others: ids 4 (firstIndex + 1),
// 4 (firstIndex + 2), ...
struct WallPlacement {
    int face = 5;
    Eigen::Vector3d centre{0.0, 0.0, 0.001};
    double scale = 1.0;
    int firstIndex = 0;
};

// Adds the panel (a surface and a box; by default lying on the ground, its
// top 1 mm above it) with count fiducials to the scene; returns them. Throws
// std::invalid_argument for a count outside 1 .. 48 or a scale not above 0.
std::vector<WallFiducial> addFiducialWall(Scene& scene, int count, const WallPlacement& placement = {});

// Width and height of the panel's face for count fiducials, metres.
Eigen::Vector2d fiducialWallSize(int count, double scale = 1.0);

// The upright panels of the room and outdoor scenes (FiducialScenes.cpp),
// count fiducials in all (panel i holds those from its firstIndex to the
// next panel's). Their rigs start facing them: the room's at a start yaw of
// 0 (east), the outdoor track heading north.
constexpr double roomWallStartYawRad = 0.0;
constexpr double outdoorWallHeadingRad = 1.5707963267948966;
// Room: one panel across x, east of the start, in front of the furniture,
// standing on the floor. Throws std::runtime_error when the panel is
// higher than the room allows.
std::vector<WallPlacement> roomWallPlacements(int count);
// Outdoor: two panels across the track north of the start, left and right
// of the path where the track passes between them (at least 0.6 m from
// it), so that the rig sees both from the start and walks through. Throws
// std::runtime_error when the track does not pass them.
std::vector<WallPlacement> outdoorWallPlacements(int count, const Trajectory& track);

} // namespace kxtools
