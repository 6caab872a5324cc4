/*
 * Draws grey images of a scene by ray casting through a lens model. The constructor does the lens
 * work once: a grid of rays one pixel larger than the image on each side, the angle a pixel spans,
 * and a bounding cone for each tile. For a frame, render turns the IMU pose into a camera pose,
 * has cull list the boxes for each tile, shades one ray per pixel while noting the face it met,
 * then shades sub-samples where neighbouring faces differ. pointAt uses the same pose for a single
 * position, without tiles.
 */
#include "tools/ImageRenderer.h"

#include <algorithm>
#include <cmath>

namespace kxtools {

namespace {

// Rotated-grid sub-pixel positions of the edge pixels.
constexpr float subSamples[4][2] = {{-0.125f, -0.375f}, {0.375f, -0.125f}, {0.125f, 0.375f}, {-0.375f, 0.125f}};

// shadeRay numbers faces box * 6 + face, so with indexes from 0 upwards -1 collides with none of
// them, and the border between a box and the background counts as an edge too.
constexpr int missFace = -1;

// In pixels. Smaller tiles have narrower cones and so shorter box lists, but cull goes through the
// boxes once per non-empty tile in each frame.
constexpr int tileSize = 16;
// Added to each tile cone's half-angle: covers the rounding of the rays
// (single precision) many times over.
constexpr double coneMarginRad = 1e-3;
// A sub-sample's ray, interpolated between rays of a cone, stays inside it
// while the cone is narrower than a right angle; wider tiles are not culled.
constexpr double widestConeRad = 1.0;

} // namespace

// The ray grid has to be filled first, because the pixel angles and the tile cones are derived
// from it. It is not rebuilt later, so the lens model must stay unchanged while the renderer is in
// use.
ImageRenderer::ImageRenderer(const CameraModel& camera, const Scene& scene, bool cullBoxes)
    : camera(camera), scene(scene), gridWidth(camera.width() + 2), cullBoxes(cullBoxes)
{
    const int w = camera.width(), h = camera.height();
    rays.resize(static_cast<std::size_t>(gridWidth) * static_cast<std::size_t>(h + 2));
    std::size_t i = 0;
    // i advances in the same order as the index (v + 1) * gridWidth + u + 1 used elsewhere. For w
    // = 640 the grid is 642 wide and pixel (0, 0) lies at 643.
    for (int v = -1; v <= h; ++v) {
        for (int u = -1; u <= w; ++u, ++i) {
            Eigen::Vector3d ray;
            // The zero vector marks a position without a ray; a unit ray cannot be mistaken for it
            // by isZero.
            rays[i] = camera.unproject(Eigen::Vector2d(u, v), ray) ? Eigen::Vector3f(ray.cast<float>()) : Eigen::Vector3f::Zero();
        }
    }
    pixelAngle.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            // Thanks to the ring, the right and lower neighbours exist in the grid even for the
            // last column and row.
            const Eigen::Vector3f& centre = rays[static_cast<std::size_t>((v + 1) * gridWidth + u + 1)];
            const Eigen::Vector3f& right = rays[static_cast<std::size_t>((v + 1) * gridWidth + u + 2)];
            const Eigen::Vector3f& below = rays[static_cast<std::size_t>((v + 2) * gridWidth + u + 1)];
            // The distance between two unit rays is nearly the angle between them when that angle
            // is small. A missing neighbour is left out; with both missing the angle stays 0.
            // Where the centre itself has no ray, render shades nothing with this value.
            float angle = 0.0f;
            if (!right.isZero())
                angle = std::max(angle, (right - centre).norm());
            if (!below.isZero())
                angle = std::max(angle, (below - centre).norm());
            pixelAngle[static_cast<std::size_t>(v * w + u)] = angle;
        }
    }
    // Each tile's cone holds the rays of its pixels and of the ring around
    // them: a pixel's sub-samples interpolate between its neighbours' rays.
    for (int v0 = 0; v0 < h; v0 += tileSize) {
        for (int u0 = 0; u0 < w; u0 += tileSize) {
            // The end bounds are exclusive and cut at the image border: a width of 40 gives
            // columns 0 to 16, 16 to 32 and 32 to 40.
            Tile tile{u0, v0, std::min(w, u0 + tileSize), std::min(h, v0 + tileSize), Eigen::Vector3d::Zero(), -1.0, 0.0,
                      true, false};
            const auto ringRays = [&](auto&& visit) {
                // Starting one before and including v1 and u1 visits the ring around the tile; at
                // the image border that is the grid's own ring.
                for (int v = tile.v0 - 1; v <= tile.v1; ++v)
                    for (int u = tile.u0 - 1; u <= tile.u1; ++u) {
                        const Eigen::Vector3f& ray = rays[static_cast<std::size_t>((v + 1) * gridWidth + u + 1)];
                        if (!ray.isZero())
                            visit(ray.cast<double>().normalized());
                    }
            };
            ringRays([&](const Eigen::Vector3d& ray) {
                tile.axis += ray;
                tile.empty = false;
            });
            if (!tile.empty) {
                tile.axis.normalize();
                double half = 0.0;
                // The normalised sum is only a mean direction, so a second pass finds the ray
                // farthest from it. The clamp keeps a dot product rounded past 1 from making acos
                // return NaN.
                ringRays([&](const Eigen::Vector3d& ray) {
                    half = std::max(half, std::acos(std::clamp(tile.axis.dot(ray), -1.0, 1.0)));
                });
                // The margin is added before the width test and the sine and cosine, so these
                // describe the widened cone.
                half += coneMarginRad;
                tile.wide = !(half < widestConeRad);
                tile.cosHalf = std::cos(half);
                tile.sinHalf = std::sin(half);
            }
            // Empty tiles are stored as well: render still has to fill their pixels with
            // background, and offsets are matched to tiles by index.
            tiles.push_back(tile);
        }
    }
}

void ImageRenderer::cull(const Scene::Viewpoint& from, const Eigen::Matrix3d& cameraToWorld,
                         std::vector<int>& candidates, std::vector<std::size_t>& offsets) const
{
    // Each box's bounding sphere as seen from the camera: its direction and
    // the sine and cosine of the angle it spans; boxes around the camera
    // (enclosures) are always candidates.
    struct Bound {
        Eigen::Vector3d direction;
        double cosSpan, sinSpan;
        bool around;
    };
    std::vector<Bound> bounds;
    bounds.reserve(from.bounds.size());
    for (const auto& b : from.bounds) {
        // The corners are used as relative to the camera in world axes, so the length of the
        // centre is its distance.
        const Eigen::Vector3d low(b[0], b[1], b[2]), high(b[3], b[4], b[5]);
        const Eigen::Vector3d centre = 0.5 * (low + high);
        const double radius = 0.5 * (high - low).norm();
        const double distance = centre.norm();
        // Inside or on the sphere no spanned angle exists. Sorting that case out first also
        // prevents a division by zero and keeps sinSpan below 1 for the square root.
        Bound bound{Eigen::Vector3d::Zero(), -1.0, 0.0, !(distance > radius * (1.0 + 1e-9))};
        if (!bound.around) {
            bound.direction = centre / distance;
            // A radius of 1 m at 2 m gives sinSpan 0.5 and cosSpan 0.866, a half-angle of 30
            // degrees.
            bound.sinSpan = radius / distance;
            bound.cosSpan = std::sqrt(1.0 - bound.sinSpan * bound.sinSpan);
        }
        bounds.push_back(bound);
    }
    candidates.clear();
    // There is one more offset than tiles, and an empty tile repeats the last one. Tiles with 3, 0
    // and 2 boxes give 0, 3, 3, 5.
    offsets.assign(1, 0);
    for (const Tile& tile : tiles) {
        if (!tile.empty) {
            const Eigen::Vector3d axis = cameraToWorld * tile.axis;
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                const Bound& bound = bounds[i];
                // Kept when the angle between the axis and the sphere's centre
                // is at most the cone's half-angle plus the sphere's (their
                // sum stays below 180 degrees, where cos falls).
                bool keep = !cullBoxes || tile.wide || bound.around;
                // The right side is cos(a + b) written out, which avoids an acos per box and tile.
                // A cone of 10 degrees and a sphere of 30 give 0.985 * 0.866 - 0.174 * 0.5 =
                // 0.766, the cosine of 40 degrees.
                if (!keep)
                    keep = axis.dot(bound.direction) >= tile.cosHalf * bound.cosSpan - tile.sinHalf * bound.sinSpan;
                if (keep)
                    candidates.push_back(static_cast<int>(i));
            }
        }
        offsets.push_back(candidates.size());
    }
}

void ImageRenderer::cameraPose(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                               Eigen::Vector3d& cameraPosition, Eigen::Matrix3d& cameraToWorld) const
{
    const Eigen::Matrix3d imuToWorld = imuAttitude.toRotationMatrix();
    cameraToWorld = imuToWorld * camera.cameraToImu();
    // The camera's offset is given in IMU axes, so it must turn with the attitude before it is
    // added to the world position.
    cameraPosition = imuPosition + imuToWorld * camera.cameraInImu();
}

bool ImageRenderer::rayAt(int u, int v, float du, float dv, Eigen::Vector3d& ray) const
{
    // Grid index of pixel (u, v) is (v + 1) * gridWidth + u + 1.
    const int u0 = du < 0.0f ? u - 1 : u;
    // A negative offset moves to the cell before the pixel and counts from there: du = -0.375
    // becomes column u - 1 with fu = 0.625, the same position.
    const int v0 = dv < 0.0f ? v - 1 : v;
    const float fu = du < 0.0f ? 1.0f + du : du;
    const float fv = dv < 0.0f ? 1.0f + dv : dv;
    const std::size_t i = static_cast<std::size_t>((v0 + 1) * gridWidth + u0 + 1);
    const Eigen::Vector3f& a = rays[i];
    const Eigen::Vector3f& b = rays[i + 1];
    const Eigen::Vector3f& c = rays[i + static_cast<std::size_t>(gridWidth)];
    const Eigen::Vector3f& d = rays[i + static_cast<std::size_t>(gridWidth) + 1];
    // The pixel itself is one of the four corners in each case, so a pixel without a ray gets no
    // interpolated ray either.
    if (a.isZero() || b.isZero() || c.isZero() || d.isZero())
        return false;
    const Eigen::Vector3f top = a + fu * (b - a);
    const Eigen::Vector3f bottom = c + fu * (d - c);
    ray = (top + fv * (bottom - top)).cast<double>().normalized();
    return true;
}

float ImageRenderer::shadeRay(const Scene::Viewpoint& from, std::span<const int> boxes,
                              const Eigen::Matrix3d& cameraToWorld, const Eigen::Vector3d& ray, double footprintRad,
                              int& face) const
{
    const Eigen::Vector3d direction = cameraToWorld * ray;
    const auto hit = scene.trace(from, direction, boxes);
    if (!hit) {
        face = missFace;
        return scene.background;
    }
    face = hit->box * 6 + hit->face;
    // Distance times angle is the width the ray covers on the surface: 5 m at 0.002 rad is 0.01 m.
    return scene.shade(*hit, direction, hit->distance * footprintRad);
}

void ImageRenderer::render(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                           std::vector<std::uint8_t>& pixels) const
{
    Eigen::Vector3d origin;
    Eigen::Matrix3d cameraToWorld;
    cameraPose(imuPosition, imuAttitude, origin, cameraToWorld);
    const Scene::Viewpoint from = scene.viewpoint(origin);
    const int w = camera.width(), h = camera.height();
    pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    std::vector<int> faces(pixels.size());
    std::vector<int> candidates;
    std::vector<std::size_t> offsets;
    cull(from, cameraToWorld, candidates, offsets);
    // Adding 0.5 before the cast, which truncates, rounds to nearest: 127.6 becomes 128. The clamp
    // comes first because a value outside the byte range must not reach the cast.
    const auto toByte = [](float grey) { return static_cast<std::uint8_t>(std::clamp(grey + 0.5f, 0.0f, 255.0f)); };
    // Tile by tile: the pixel's column, row and index, and its tile's boxes.
    const auto eachPixel = [&](auto&& visit) {
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            const Tile& tile = tiles[t];
            const std::span<const int> boxes(candidates.data() + offsets[t], offsets[t + 1] - offsets[t]);
            for (int v = tile.v0; v < tile.v1; ++v)
                for (int u = tile.u0; u < tile.u1; ++u)
                    visit(u, v, static_cast<std::size_t>(v * w + u), boxes);
        }
    };

    eachPixel([&](int u, int v, std::size_t p, std::span<const int> boxes) {
        const Eigen::Vector3f& ray = rays[static_cast<std::size_t>((v + 1) * gridWidth + u + 1)];
        if (ray.isZero()) {
            faces[p] = missFace;
            pixels[p] = scene.background;
            return;
        }
        pixels[p] = toByte(shadeRay(from, boxes, cameraToWorld, ray.cast<double>(), pixelAngle[p], faces[p]));
    });

    // Pixels where the face changes towards a neighbour mix their sub-samples.
    eachPixel([&](int u, int v, std::size_t p, std::span<const int> boxes) {
        // Neighbours may lie in tiles visited later, so the first pass must have finished the
        // whole image. This pass writes pixels but not faces, so its result does not depend on the
        // visiting order.
        const int f = faces[p];
        const bool edge = (u > 0 && faces[p - 1] != f) || (u + 1 < w && faces[p + 1] != f) ||
                          (v > 0 && faces[p - static_cast<std::size_t>(w)] != f) ||
                          (v + 1 < h && faces[p + static_cast<std::size_t>(w)] != f);
        if (!edge)
            return;
        // Four sub-samples share the pixel's area, so each covers half its width.
        const double footprint = pixelAngle[p] * 0.5;
        float sum = 0.0f;
        for (const auto& s : subSamples) {
            Eigen::Vector3d ray;
            int face;
            // A sub-sample without a ray counts as background, so the divisor stays 4. The face is
            // needed only as an argument here.
            sum += rayAt(u, v, s[0], s[1], ray) ? shadeRay(from, boxes, cameraToWorld, ray, footprint, face)
                                                : static_cast<float>(scene.background);
        }
        pixels[p] = toByte(sum / 4.0f);
    });
}

bool ImageRenderer::pointAt(const Eigen::Vector3d& imuPosition, const Eigen::Quaterniond& imuAttitude,
                            const Eigen::Vector2d& pixel, Eigen::Vector3d& world) const
{
    Eigen::Vector3d ray;
    if (!camera.unproject(pixel, ray))
        return false;
    Eigen::Vector3d origin;
    Eigen::Matrix3d cameraToWorld;
    cameraPose(imuPosition, imuAttitude, origin, cameraToWorld);
    // No box list is passed, since the candidates belong to tiles and this position may lie
    // outside the image.
    const auto hit = scene.trace(origin, cameraToWorld * ray);
    if (!hit)
        return false;
    world = hit->point;
    return true;
}

} // namespace kxtools
