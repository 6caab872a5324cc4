/*
 * Builds textured test scenes out of axis-aligned boxes and finds what a viewing ray sees in them.
 * A box names one surface per face, by index into the scene's surface list, with a negative index
 * for a face that shows nothing. To render, take a viewpoint for the camera position, trace each
 * ray from it to the nearest face, and shade the hit for its grey level. The ground, room and
 * outdoor builders fill the two lists, and buildings can then be added along a track. A face is
 * numbered 2 * axis, plus 1 for the high side, so 5 is the top.
 */
#include "tools/Scene.h"

#include "tools/Trajectory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace kxtools {

namespace {

// Texture axes of a face across axis k: columns along `first`, rows along `second`.
void faceAxes(int axis, int& first, int& second)
{
    // Upright faces get z as their row axis, so their textures stand upright; horizontal faces use
    // x and y.
    first = axis == 0 ? 1 : 0;
    second = axis == 2 ? 1 : 2;
}

int texels(double lengthM, double texelM)
{
    // Rounds to the nearest whole texel and never goes below 2: 0.5 m at 0.004 m gives 125.
    return std::max(2, static_cast<int>(std::lround(lengthM / texelM)));
}

// A surface whose texture covers a face of the given size exactly.
Surface coveringSurface(std::uint64_t seed, double widthM, double heightM, double texelM)
{
    const int cols = texels(widthM, texelM);
    const int rows = texels(heightM, texelM);
    Surface s;
    s.detail = std::make_shared<MipTexture>(generateTexture(seed, cols, rows));
    // The texel size is adjusted to make whole columns fill the width: 0.501 m at 0.004 m gives
    // 125 columns of 0.004008 m. The rows use the same size.
    s.texelM = widthM / cols;
    return s;
}

} // namespace

// Shifts the boxes so that the ray origin is at 0, once per camera position, which leaves only
// multiplications for each ray. The bounds are matched to the boxes by index, so a viewpoint must
// be taken again after boxes are added.
Scene::Viewpoint Scene::viewpoint(const Eigen::Vector3d& origin) const
{
    Viewpoint v;
    v.origin = origin;
    v.bounds.reserve(boxes.size());
    for (const SceneBox& box : boxes) {
        const Eigen::Vector3d low = box.low - origin, high = box.high - origin;
        v.bounds.push_back({low.x(), low.y(), low.z(), high.x(), high.y(), high.z()});
    }
    return v;
}

std::optional<SceneHit> Scene::trace(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const
{
    // Prepares all the boxes for a single ray; for many rays from one place, take the viewpoint
    // once and pass it in.
    return trace(viewpoint(origin), direction);
}

namespace {

// 0 .. count - 1, for the loop below; std::views::iota does not build with
// clang 14 on this standard library, and the fuzz build uses clang.
struct IndexRange {
    struct Iterator {
        std::size_t i;
        std::size_t operator*() const { return i; }
        Iterator& operator++()
        {
            ++i;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return i != other.i; }
    };
    std::size_t count;
    Iterator begin() const { return {0}; }
    Iterator end() const { return {count}; }
};

// Nearest face hit along a unit direction over the given box indexes, in the
// order given (the first of equally near faces wins).
template <typename Indexes>
std::optional<SceneHit> nearestHit(const std::vector<SceneBox>& boxes, const Scene::Viewpoint& from,
                                   const Eigen::Vector3d& direction, const Indexes& indexes)
{
    constexpr double minDistance = 1e-9;
    // A zero component gives an infinite inverse. The slab of that axis then spans everything if
    // the origin lies between its planes, and misses if it lies outside.
    const double ix = 1.0 / direction.x(), iy = 1.0 / direction.y(), iz = 1.0 / direction.z();
    double best = std::numeric_limits<double>::infinity();
    int bestBox = -1, bestFace = -1;
    for (const auto index : indexes) {
        const auto i = static_cast<std::size_t>(index);
        const std::array<double, 6>& b = from.bounds[i];
        // Slabs; a NaN (a ray along a face plane) fails the tests below.
        const double x1 = b[0] * ix, x2 = b[3] * ix;
        const double y1 = b[1] * iy, y2 = b[4] * iy;
        const double z1 = b[2] * iz, z2 = b[5] * iz;
        const double nx = std::min(x1, x2), ny = std::min(y1, y2), nz = std::min(z1, z2);
        const double fx = std::max(x1, x2), fy = std::max(y1, y2), fz = std::max(z1, z2);
        // The ray is inside the box from the last slab entry to the first slab exit. For a box
        // with x from 2 to 3 and y and z from -1 to 1, a ray along +x enters at 2 and leaves at 3.
        const double near = std::max(nx, std::max(ny, nz));
        const double far = std::min(fx, std::min(fy, fz));
        if (!(near <= far))
            continue;
        // Solid boxes show the face a ray enters by, enclosures the one it leaves by.
        const SceneBox& box = boxes[i];
        const double t = box.inside ? far : near;
        // Also drops faces at or behind the origin, so a solid box is not seen from within.
        // Written with a negation so that a NaN is rejected too.
        if (!(t > minDistance) || t >= best)
            continue;
        // Comparing for equality is exact here, because t is a copy of one of the three values. On
        // an edge or corner x wins over y, and y over z.
        const int axis = box.inside ? (t == fx ? 0 : t == fy ? 1 : 2) : (t == nx ? 0 : t == ny ? 1 : 2);
        // A ray along +x enters a solid box by its low x face (0) but leaves an enclosure by its
        // high x face (1).
        const bool positive = (direction[axis] > 0.0) == box.inside;
        const int face = 2 * axis + (positive ? 1 : 0);
        // Must come before best is updated: a face without a surface lets the ray go on to other
        // boxes instead of hiding them.
        if (box.faces[static_cast<std::size_t>(face)] < 0)
            continue;
        best = t;
        bestBox = static_cast<int>(i);
        bestFace = face;
    }
    if (bestBox < 0)
        return std::nullopt;
    SceneHit hit;
    hit.distance = best;
    hit.box = bestBox;
    hit.face = bestFace;
    hit.point = from.origin + best * direction;
    // Exactly on the plane, whatever the rounding of the distance.
    const SceneBox& box = boxes[static_cast<std::size_t>(bestBox)];
    hit.point[bestFace / 2] = bestFace % 2 ? box.high[bestFace / 2] : box.low[bestFace / 2];
    return hit;
}

} // namespace

std::optional<SceneHit> Scene::trace(const Viewpoint& from, const Eigen::Vector3d& direction) const
{
    // Tests every box in index order.
    return nearestHit(boxes, from, direction, IndexRange{boxes.size()});
}

// The candidates must be valid box indexes and include whatever the ray could hit first, since
// nothing else is tested. Their order matters only between equally near faces.
std::optional<SceneHit> Scene::trace(const Viewpoint& from, const Eigen::Vector3d& direction,
                                     std::span<const int> candidates) const
{
    return nearestHit(boxes, from, direction, candidates);
}

// Rows count downwards from the high edge, and whole numbers mean texel centres, hence the half.
// With texels of 0.01 m, a point 0.025 m from the low edge is at column 2.0. The face must have a
// surface.
Eigen::Vector2d Scene::texelOf(int boxIndex, int face, const Eigen::Vector3d& point) const
{
    const SceneBox& box = boxes[static_cast<std::size_t>(boxIndex)];
    const Surface& surface = surfaces[static_cast<std::size_t>(box.faces[static_cast<std::size_t>(face)])];
    int a, b;
    faceAxes(face / 2, a, b);
    return Eigen::Vector2d((point[a] - box.low[a]) / surface.texelM - 0.5, (box.high[b] - point[b]) / surface.texelM - 0.5);
}

// The inverse of texelOf: column 2.0 with texels of 0.01 m goes back to (2 + 0.5) * 0.01 = 0.025 m
// from the low edge.
Eigen::Vector3d Scene::pointOf(int boxIndex, int face, double column, double row) const
{
    const SceneBox& box = boxes[static_cast<std::size_t>(boxIndex)];
    const Surface& surface = surfaces[static_cast<std::size_t>(box.faces[static_cast<std::size_t>(face)])];
    int a, b;
    faceAxes(face / 2, a, b);
    Eigen::Vector3d p;
    p[face / 2] = face % 2 ? box.high[face / 2] : box.low[face / 2];
    p[a] = box.low[a] + (column + 0.5) * surface.texelM;
    p[b] = box.high[b] - (row + 0.5) * surface.texelM;
    return p;
}

// Expects a unit direction, whose component across the face is the cosine of the viewing angle. At
// a cosine of 0.25 the footprint doubles; the floor of 0.02 limits the stretch to about 7 and
// avoids a division by 0.
float Scene::shade(const SceneHit& hit, const Eigen::Vector3d& direction, double footprintM) const
{
    const SceneBox& box = boxes[static_cast<std::size_t>(hit.box)];
    const Surface& surface = surfaces[static_cast<std::size_t>(box.faces[static_cast<std::size_t>(hit.face)])];
    const int axis = hit.face / 2;
    // The footprint stretches by 1 / cos along the slope; the geometric mean of
    // the two axes neither blurs nor aliases too much at grazing angles.
    const double footprint = footprintM / std::sqrt(std::max(std::abs(direction[axis]), 0.02));
    int a, b;
    faceAxes(axis, a, b);
    const double u = hit.point[a] - box.low[a];
    const double v = box.high[b] - hit.point[b];
    // Each texture gets the footprint in its own texels, so detail and coarse shading are blurred
    // by the same width on the surface.
    float grey = surface.detail->sample(u / surface.texelM - 0.5, v / surface.texelM - 0.5, footprint / surface.texelM);
    if (surface.coarse) {
        const float shading = surface.coarse->sample(u / surface.coarseTexelM - 0.5, v / surface.coarseTexelM - 0.5,
                                                     footprint / surface.coarseTexelM);
        // The coarse texture scales the detail by 0.45 where it is black, 1 at about 126 and 1.56
        // at 255. The product is not limited to 255 here.
        grey *= 0.45f + shading / 230.0f;
    }
    return grey;
}

Scene makeGroundScene(std::uint64_t seed, double sizeM, int sizeTexels)
{
    return makeGroundScene(generateTexture(seed, sizeTexels, sizeTexels), sizeM);
}

Scene makeGroundScene(cv::Mat texture, double sizeM)
{
    // The negated comparison also turns away a NaN size.
    if (texture.type() != CV_8UC1 || texture.rows != texture.cols || texture.rows < 2 || !(sizeM > 0.0))
        throw std::invalid_argument("ground scene: the texture must be square, 8-bit grey");
    Scene scene;
    Surface surface;
    // Must be read before the next line moves the texture away.
    surface.texelM = sizeM / texture.cols;
    surface.detail = std::make_shared<MipTexture>(std::move(texture));
    scene.surfaces.push_back(surface);
    SceneBox ground;
    // A slab 1 m thick with its top at z = 0, centred on the origin; only the top gets a surface.
    ground.low = Eigen::Vector3d(-sizeM / 2, -sizeM / 2, -1.0);
    ground.high = Eigen::Vector3d(sizeM / 2, sizeM / 2, 0.0);
    ground.faces[5] = 0;
    scene.boxes.push_back(ground);
    return scene;
}

Scene makeRoomScene(std::uint64_t seed)
{
    constexpr double half = 4.0, height = 3.0, texel = 0.008;
    std::mt19937_64 random(seed ^ 0x7f4a7c15ULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Counted up before each use, so that every surface of the room gets a texture seed of its
    // own.
    std::uint64_t textureSeed = seed * 1000003ULL;

    Scene scene;
    scene.background = 40;
    SceneBox room;
    room.low = Eigen::Vector3d(-half, -half, 0.0);
    room.high = Eigen::Vector3d(half, half, height);
    room.inside = true;
    for (int face = 0; face < 6; ++face) {
        const bool horizontal = face / 2 == 2;
        room.faces[static_cast<std::size_t>(face)] = static_cast<int>(scene.surfaces.size());
        scene.surfaces.push_back(coveringSurface(++textureSeed, 2 * half, horizontal ? 2 * half : height, texel));
    }
    scene.boxes.push_back(room);

    // Furniture along the walls, clear of the space the trajectory uses.
    for (int i = 0; i < 6; ++i) {
        const Eigen::Vector3d size(0.4 + 0.6 * unit(random), 0.4 + 0.6 * unit(random), 0.3 + 1.0 * unit(random));
        const double along = -3.0 + 6.0 * unit(random);
        // The side facing the middle is at least 2.3 m out, well beyond the 1.5 m the room
        // trajectory reaches, and the far side at most 3.9 m, short of the wall at 4.
        const double across = 2.3 + (half - 0.1 - 2.3 - std::max(size.x(), size.y())) * unit(random);
        Eigen::Vector3d low;
        // Six pieces over four walls: +x and +y get two each, -x and -y one. On the negative sides
        // the size is subtracted to keep the inner side at the same distance.
        switch (i % 4) {
        case 0: low = Eigen::Vector3d(across, along, 0.0); break;
        case 1: low = Eigen::Vector3d(along, across, 0.0); break;
        case 2: low = Eigen::Vector3d(-across - size.x(), along, 0.0); break;
        default: low = Eigen::Vector3d(along, -across - size.y(), 0.0); break;
        }
        // Only the position along the wall can need this: a piece 1 m long placed at 3.0 would end
        // in the wall at 4.0 and is moved to 2.95. The gap of 0.05 m keeps furniture and wall
        // faces from coinciding.
        low.x() = std::clamp(low.x(), -half + 0.05, half - 0.05 - size.x());
        low.y() = std::clamp(low.y(), -half + 0.05, half - 0.05 - size.y());
        SceneBox box;
        box.low = low;
        box.high = low + size;
        for (int face = 0; face < 5; ++face) {
            if (face == 4)
                continue; // the bottom stands on the floor
            int a, b;
            faceAxes(face / 2, a, b);
            box.faces[static_cast<std::size_t>(face)] = static_cast<int>(scene.surfaces.size());
            scene.surfaces.push_back(coveringSurface(++textureSeed, size[a], size[b], 0.004));
        }
        box.faces[5] = static_cast<int>(scene.surfaces.size());
        scene.surfaces.push_back(coveringSurface(++textureSeed, size.x(), size.y(), 0.004));
        scene.boxes.push_back(box);
    }
    return scene;
}

Scene makeOutdoorScene(std::uint64_t seed, double half)
{
    constexpr double height = 25.0;
    std::uint64_t textureSeed = seed * 1000033ULL;
    Scene scene;
    scene.background = 210; // sky

    // Ground: a wrapped detail tile of 3.84 m, shaded over the whole area.
    Surface ground;
    // Paving is dull next to facades: its detail at a fraction of the contrast.
    cv::Mat paving = generateTexture(++textureSeed, 768, 768, true);
    constexpr double contrast = 0.35;
    // The offset keeps middle grey at 128 while the range shrinks: 0 becomes about 83 and 255
    // about 172.
    paving.convertTo(paving, -1, contrast, 128.0 * (1.0 - contrast));
    ground.detail = std::make_shared<MipTexture>(paving, true);
    ground.texelM = 0.005;
    ground.coarseTexelM = 0.5;
    const int coarseTexels = texels(2 * half, ground.coarseTexelM);
    // Unlike the detail this spans the whole area once, so repeated tiles do not look alike.
    ground.coarse = std::make_shared<MipTexture>(generateTexture(++textureSeed, coarseTexels, coarseTexels));
    scene.surfaces.push_back(ground);

    Surface wall;
    wall.detail = std::make_shared<MipTexture>(generateTexture(++textureSeed, 768, 768, true), true);
    wall.texelM = 0.025;
    wall.coarseTexelM = 0.5;
    SceneBox area;
    area.low = Eigen::Vector3d(-half, -half, 0.0);
    area.high = Eigen::Vector3d(half, half, height);
    area.inside = true;
    area.faces[4] = 0;
    for (int face = 0; face < 4; ++face) {
        // Each pushed copy keeps its own shading, while all four walls share the one detail
        // texture through the pointer.
        wall.coarse = std::make_shared<MipTexture>(
            generateTexture(++textureSeed, texels(2 * half, wall.coarseTexelM), texels(height, wall.coarseTexelM)));
        area.faces[static_cast<std::size_t>(face)] = static_cast<int>(scene.surfaces.size());
        scene.surfaces.push_back(wall);
    }
    scene.boxes.push_back(area);
    return scene;
}

double outdoorHalfFor(const Trajectory& track, double untilS)
{
    // The walls stay beyond the buildings' view ahead (50 m) with room to spare.
    constexpr double clearM = 80.0;
    double half = outdoorHalfM;
    // The extra step makes sure that a sample at or after untilS is included even when untilS is
    // no multiple of 0.25.
    for (double t = 0.0; t <= untilS + 0.25; t += 0.25)
        half = std::max(half, track.at(t).position.head<2>().cwiseAbs().maxCoeff() + clearM);
    return std::ceil(half);
}

void addOutdoorBuildings(Scene& scene, std::uint64_t seed, const Trajectory& track, double untilS)
{
    constexpr double startPathM = 8.0, aheadM = 50.0, clearanceM = 3.0, spacingM = 6.0;
    std::mt19937_64 random(seed ^ 0x6b43a9b5ULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto within = [&](double low, double high) { return low + (high - low) * unit(random); };
    std::uint64_t textureSeed = seed * 1000037ULL;

    // A few facades, shared: each a wrapped detail tile with its own shading.
    const int firstSurface = static_cast<int>(scene.surfaces.size());
    // Appended after the surfaces already there, so the existing face indexes stay valid; the
    // buildings refer to these by firstSurface plus an offset.
    constexpr int facades = 4;
    for (int i = 0; i < facades; ++i) {
        Surface facade;
        facade.detail = std::make_shared<MipTexture>(generateTexture(++textureSeed, 512, 512, true), true);
        facade.texelM = 0.02;
        facade.coarse = std::make_shared<MipTexture>(generateTexture(++textureSeed, 64, 64, true), true);
        facade.coarseTexelM = 0.5;
        scene.surfaces.push_back(facade);
    }

    // The track in the plane, every 0.25 s, to the view ahead of its end.
    std::vector<Eigen::Vector2d> path;
    std::vector<double> along;
    double length = 0.0, endLength = -1.0;
    for (double t = 0.0;; t += 0.25) {
        const Eigen::Vector2d p = track.at(t).position.head<2>();
        if (!path.empty())
            length += (p - path.back()).norm();
        // Notes the path length once, at the first sample at or after untilS; the -1 means not
        // reached yet. The path then runs on for another 50 m, so that buildings also stand ahead
        // of the last view.
        if (t >= untilS && endLength < 0.0)
            endLength = length;
        path.push_back(p);
        along.push_back(length);
        if (endLength >= 0.0 && length > endLength + aheadM)
            break;
        if (t > untilS + 600.0)
            break; // a track that stops: nothing more ahead
    }
    const auto clearOfTrack = [&](const Eigen::Vector2d& low, const Eigen::Vector2d& high) {
        for (const Eigen::Vector2d& p : path) {
            // Clamping the track point to the rectangle gives the rectangle's nearest point; a
            // track point inside it has distance 0 and fails.
            const Eigen::Vector2d nearest = p.cwiseMax(low).cwiseMin(high);
            if ((p - nearest).norm() < clearanceM)
                return false;
        }
        return true;
    };

    double next = startPathM;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (along[i] < next)
            continue;
        // Steps from the planned mark and not from along[i], so overshoot does not add up. While a
        // 0.25 s step is shorter than 6 m, a sample gets here only on crossing a mark, so its two
        // path points differ and the direction is defined.
        next += spacingM;
        const Eigen::Vector2d direction = (path[i] - path[i - 1]).normalized();
        const Eigen::Vector2d left(-direction.y(), direction.x());
        for (const double side : {1.0, -1.0}) {
            if (unit(random) < 0.25)
                continue; // a gap
            const Eigen::Vector2d size(within(3.0, 7.0), within(3.0, 7.0));
            const Eigen::Vector2d centre = path[i] + side * within(4.5, 8.0) * left + within(-1.5, 1.5) * direction;
            const Eigen::Vector2d low = centre - size / 2, high = centre + size / 2;
            const double height = within(3.0, 12.0);
            // Needed because the random placement alone does not keep the distance: a 7 m wide
            // building centred 4.5 m from the path would come within 1 m. Since the whole track is
            // checked, buildings also keep clear of where it bends back.
            if (!clearOfTrack(low, high))
                continue;
            SceneBox box;
            box.low = Eigen::Vector3d(low.x(), low.y(), 0.0);
            box.high = Eigen::Vector3d(high.x(), high.y(), height);
            // 0.7 picks facade 2; the remainder guards the index should the product round up to 4.
            const int facade = firstSurface + static_cast<int>(unit(random) * facades) % facades;
            // All the sides and the roof share one facade, and the bottom on the ground shows
            // nothing.
            for (int face = 0; face < 6; ++face)
                box.faces[static_cast<std::size_t>(face)] = face == 4 ? -1 : facade;
            scene.boxes.push_back(box);
        }
    }
}

} // namespace kxtools
