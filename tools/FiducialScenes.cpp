// Where the fiducial panels of the room and outdoor scenes stand.
#include "tools/FiducialWall.h"
#include "tools/Trajectory.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kxtools {

namespace {

// Sizes for the viewing distances: about the ground panel's pixel sizes
// from the rig's start.
constexpr double roomScale = 1.0;
constexpr double roomDistanceM = 1.9;
constexpr double roomHeightM = 3.0;
constexpr double outdoorScale = 1.1;
constexpr double outdoorDistanceM = 2.5;
constexpr double clearanceM = 0.6;
constexpr double groundGapM = 0.05;  // between the floor and a panel's lower edge

} // namespace

std::vector<WallPlacement> roomWallPlacements(int count)
{
    const Eigen::Vector2d size = fiducialWallSize(count, roomScale);
    if (size.y() + 2 * groundGapM > roomHeightM)
        throw std::runtime_error("the room is too low for a panel of " + std::to_string(count) + " fiducials");
    WallPlacement p;
    p.face = 0;  // facing -x, towards the start
    p.scale = roomScale;
    // Its middle near the height the camera looks at from the start.
    p.centre = Eigen::Vector3d(roomDistanceM, 0.0, std::max(0.95, size.y() / 2 + groundGapM));
    return {p};
}

std::vector<WallPlacement> outdoorWallPlacements(int count, const Trajectory& track)
{
    if (count < 2)
        throw std::runtime_error("the outdoor scene's two panels need 2 fiducials or more");
    const int left = (count + 1) / 2, right = count - left;
    // East-west extent of the path while it crosses the panels' depth (their
    // boxes reach 0.5 m behind the faces).
    double west = 1e9, east = -1e9;
    for (double t = 0.0; t < 600.0; t += 0.01) {
        const Eigen::Vector3d p = track.at(t).position;
        if (p.y() > outdoorDistanceM + 1.0)
            break;
        if (p.y() >= outdoorDistanceM - 0.5) {
            west = std::min(west, p.x());
            east = std::max(east, p.x());
        }
    }
    if (west > east)
        throw std::runtime_error("the track does not pass the fiducial panels");
    std::vector<WallPlacement> panels(2);
    for (int i = 0; i < 2; ++i) {
        const Eigen::Vector2d size = fiducialWallSize(i == 0 ? left : right, outdoorScale);
        WallPlacement& p = panels[static_cast<std::size_t>(i)];
        p.face = 2;  // facing -y, towards the start
        p.scale = outdoorScale;
        p.firstIndex = i == 0 ? 0 : left;
        const double x = i == 0 ? west - clearanceM - size.x() / 2 : east + clearanceM + size.x() / 2;
        p.centre = Eigen::Vector3d(x, outdoorDistanceM, size.y() / 2 + groundGapM);
    }
    return panels;
}

} // namespace kxtools
