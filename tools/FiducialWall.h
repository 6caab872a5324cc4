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

// Adds the panel (a surface and a box whose top lies 1 mm above the ground)
// with count fiducials to the scene; returns them. Throws
// std::invalid_argument for a count outside 1 .. 48.
std::vector<WallFiducial> addFiducialWall(Scene& scene, int count);

} // namespace kxtools
