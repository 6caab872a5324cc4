#include "tools/FiducialWall.h"

#include "tools/FiducialPainter.h"
#include "tools/Scene.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace kxtools {

namespace {

constexpr double texelM = 0.002;
constexpr double pitchM = 0.45;       // grid spacing of the fiducials
constexpr double marginM = 0.1;       // plain panel around the grid
constexpr double heightM = 0.001;     // panel top above the ground
constexpr std::uint8_t panelValue = 200;
constexpr int squareExtension = 7;    // texels added right of and below each square

// The painter's styles, scaled to texels: at 2.2 texels a pixel (2 m away)
// about 85 and 44 pixels across.
FiducialStyle scaled(const FiducialStyle& s, double k)
{
    FiducialStyle out = s;
    out.side = static_cast<int>(std::lround(s.side * k));
    out.coneRadius = s.coneRadius * k;
    out.eyeDistance = s.eyeDistance * k;
    out.eyeRadius = s.eyeRadius * k;
    out.ringRadius = s.ringRadius * k;
    out.cellRadius = s.cellRadius * k;
    return out;
}

// Eyes sized for the image model's points to lie within 0.3 px of the truth
// in perspective: a large fiducial's dark eyes are located by the centroid of
// their thresholded pixels, whose error falls as they grow; a small one's by a
// weighted centroid in a window of 7 x 7 pixels that must hold the whole eye.
// Cells as large as their rings leave room for: the image model samples each
// at one point placed from the three eyes as if the view were square-on, and
// seen obliquely from close by that point falls a few pixels off the centre
// of an outer cell, off the painter's cells of a ninth of the eye distance.
FiducialStyle largeStyle()
{
    FiducialStyle s = FiducialStyle::large();
    s.eyeRadius = 6.0;
    s.ringRadius = 11.0;
    s.cellRadius = 7.0;
    return scaled(s, 1.55);
}

FiducialStyle smallStyle()
{
    FiducialStyle s = FiducialStyle::small();
    s.eyeRadius = 1.75;
    s.cellRadius = 2.5;
    return scaled(s, 2.2);
}

} // namespace

SquareView squareViewOf(const CameraModel& camera, const CameraPose& pose, const WallFiducial& fiducial,
                        double marginPx)
{
    SquareView view;
    view.inside = true;
    Eigen::Vector2d low(INFINITY, INFINITY), high(-INFINITY, -INFINITY);
    for (const Eigen::Vector3d& corner : fiducial.corners) {
        Eigen::Vector2d pixel;
        if (!camera.project(pose.rotation.transpose() * (corner - pose.centre), pixel)) {
            view.inside = false;
            continue;
        }
        low = low.cwiseMin(pixel);
        high = high.cwiseMax(pixel);
        view.inside = view.inside && pixel.x() >= marginPx && pixel.y() >= marginPx &&
                      pixel.x() <= camera.width() - 1 - marginPx && pixel.y() <= camera.height() - 1 - marginPx;
    }
    view.extentPx = std::max(high.x() - low.x(), high.y() - low.y());
    return view;
}

namespace {

int gridColumns(int count) { return static_cast<int>(std::ceil(std::sqrt(count * 4.0 / 3.0))); }

} // namespace

Eigen::Vector2d fiducialWallSize(int count, double scale)
{
    const int columns = gridColumns(count);
    const int rows = (count + columns - 1) / columns;
    const double texel = texelM * scale;
    return Eigen::Vector2d(std::lround((columns * pitchM + 2 * marginM) / texelM) * texel,
                           std::lround((rows * pitchM + 2 * marginM) / texelM) * texel);
}

std::vector<WallFiducial> addFiducialWall(Scene& scene, int count, const WallPlacement& where)
{
    if (count < 1 || count > 48)
        throw std::invalid_argument("the fiducial wall holds 1 to 48 fiducials");
    if (!(where.scale > 0.0) || where.face < 0 || where.face > 5)
        throw std::invalid_argument("a fiducial wall needs a face 0 to 5 and a scale above 0");
    const int columns = gridColumns(count);
    const int rows = (count + columns - 1) / columns;
    const double widthM = columns * pitchM + 2 * marginM;
    const double depthM = rows * pitchM + 2 * marginM;
    cv::Mat texture(static_cast<int>(std::lround(depthM / texelM)), static_cast<int>(std::lround(widthM / texelM)),
                    CV_8UC1, cv::Scalar(panelValue));

    // The face's texture axes: columns along a, rows down b (Scene.h).
    const int k = where.face / 2;
    const int a = k == 0 ? 1 : 0, b = k == 2 ? 1 : 2;
    const Eigen::Vector3d outward = (where.face % 2 ? 1.0 : -1.0) * Eigen::Vector3d::Unit(k);
    // Seen from in front with b up, the columns run to the viewer's left on
    // some faces: the painting is then flipped left to right.
    const bool mirrored = (-outward).cross(Eigen::Vector3d::Unit(b))[a] < 0.0;

    // The texture goes in once painted; the points are placed by the surface's texel size.
    Surface surface;
    surface.texelM = texelM * where.scale;
    const int surfaceIndex = static_cast<int>(scene.surfaces.size());
    scene.surfaces.push_back(surface);
    SceneBox panel;
    panel.low[a] = where.centre[a] - texture.cols * surface.texelM / 2;
    panel.high[a] = where.centre[a] + texture.cols * surface.texelM / 2;
    panel.low[b] = where.centre[b] - texture.rows * surface.texelM / 2;
    panel.high[b] = where.centre[b] + texture.rows * surface.texelM / 2;
    panel.low[k] = where.face % 2 ? where.centre[k] - 0.5 - 0.001 : where.centre[k];
    panel.high[k] = where.face % 2 ? where.centre[k] : where.centre[k] + 0.5 + 0.001;
    panel.faces[static_cast<std::size_t>(where.face)] = surfaceIndex;
    const int boxIndex = static_cast<int>(scene.boxes.size());
    scene.boxes.push_back(panel);

    const Eigen::Matrix3d toNavigation = worldToNavigation();
    // Evaluated here: the product would otherwise refer to the point's temporary.
    const auto pointAt = [&](double column, double row) -> Eigen::Vector3d {
        return toNavigation * scene.pointOf(boxIndex, where.face, mirrored ? texture.cols - 1 - column : column, row);
    };
    std::vector<WallFiducial> wall;
    for (int i = 0; i < count; ++i) {
        const int column = i % columns, row = i / columns;
        FiducialPlacement placement;
        placement.style = (column + row) % 2 == 0 ? largeStyle() : smallStyle();
        placement.id = 4 * (where.firstIndex + i + 1);
        placement.angleDegrees = std::fmod(37.0 * i + 10.0, 360.0);
        const double centreColumn = (marginM + (column + 0.5) * pitchM) / texelM;
        const double centreRow = (marginM + (row + 0.5) * pitchM) / texelM;
        placement.left = static_cast<int>(std::lround(centreColumn - placement.style.side / 2.0));
        placement.top = static_cast<int>(std::lround(centreRow - placement.style.side / 2.0));
        const int fullSide = placement.style.side + squareExtension;
        texture(cv::Rect(placement.left, placement.top, fullSide, fullSide)).setTo(placement.style.squareValue);
        paintFiducial(texture.ptr(), texture.cols, texture.rows, placement);

        const FiducialGeometry g = fiducialGeometry(placement);
        WallFiducial f;
        f.fiducial.id = placement.id;
        const ImagePoint points[3] = {g.p0, g.p1, g.p2};
        for (int j = 0; j < 3; ++j)
            f.fiducial.points[j] = pointAt(points[j].x, points[j].y);
        const double x0 = placement.left - 0.5, y0 = placement.top - 0.5;
        const double x1 = x0 + fullSide, y1 = y0 + fullSide;
        f.corners = {pointAt(x0, y0), pointAt(x1, y0), pointAt(x1, y1), pointAt(x0, y1)};
        wall.push_back(f);
    }
    if (mirrored)
        cv::flip(texture, texture, 1);
    scene.surfaces[static_cast<std::size_t>(surfaceIndex)].detail = std::make_shared<MipTexture>(std::move(texture));
    return wall;
}

} // namespace kxtools
