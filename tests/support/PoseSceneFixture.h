#pragma once
// Generated camera-pose scenes with ground truth for the pose solvers' tests:
// a pinhole camera with unit focal length looking at a set of world points,
// planar (normal along no world axis, or along world z) or spread in depth,
// from 0.5 to 5 m away, tilted up to 60 degrees against the target and turned
// by any angle about its optical axis; image points exact or with Gaussian
// noise in normalised units. X_c = R X + t.
#include <Eigen/Geometry>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kxtest {

enum class SceneShape {
    TiltedPlane, // coplanar, normal along no world axis
    GroundPlane, // coplanar on a plane z = const of the world
    Volume,      // spread in depth (use six points or more)
};

struct SceneOptions {
    int count = 12;
    SceneShape shape = SceneShape::TiltedPlane;
    double noise = 0.0;                          // sigma of the image noise, normalised units
    double minDepth = 0.5;                       // distance of the target centre, metres
    double maxDepth = 5.0;
    double maxTilt = std::numbers::pi / 3.0;     // between optical axis and target normal
    std::optional<Eigen::Matrix3d> rotation = std::nullopt; // fixed world-to-camera rotation
    double targetSize = 0.3;                     // half-width of the target per metre of depth
    double depthSpread = 0.3;                    // half-depth of a volume target per metre of depth
};

struct PoseScene {
    Eigen::Matrix3d R;                  // world to camera
    Eigen::Vector3d t;
    std::vector<Eigen::Vector3d> world;
    std::vector<Eigen::Vector2d> image; // normalised, noise included
    std::vector<Eigen::Vector2d> exactImage;

    int count() const { return static_cast<int>(world.size()); }
    // One point per column: 3 x N and 2 x N.
    std::vector<double> worldColumns() const
    {
        std::vector<double> out;
        for (const auto& p : world) {
            out.insert(out.end(), {p[0], p[1], p[2]});
        }
        return out;
    }
    std::vector<double> imageColumns() const
    {
        std::vector<double> out;
        for (const auto& p : image) {
            out.insert(out.end(), {p[0], p[1]});
        }
        return out;
    }
    // One row per correspondence, column by column: N x 3 and N x 2.
    std::vector<double> worldRows() const { return rows(world); }
    std::vector<double> imageRows() const { return rows(image); }
    Eigen::Vector3d rotationVector() const
    {
        const Eigen::AngleAxisd aa(R);
        return aa.angle() * aa.axis();
    }

private:
    template <typename V>
    static std::vector<double> rows(const std::vector<V>& points)
    {
        const auto n = points.size();
        std::vector<double> out(n * V::RowsAtCompileTime);
        for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < V::RowsAtCompileTime; ++k) {
                out[i + n * k] = points[i][k];
            }
        }
        return out;
    }
};

// "tilted plane N=12 noise=0.000500 seed=2", for test traces.
inline std::string describeScene(const SceneOptions& o, int seed)
{
    const char* shape = o.shape == SceneShape::TiltedPlane   ? "tilted plane"
                        : o.shape == SceneShape::GroundPlane ? "ground plane"
                                                             : "volume";
    return std::string(shape) + " N=" + std::to_string(o.count) + " noise=" + std::to_string(o.noise) +
           (o.rotation ? " fixed rotation" : "") + " seed=" + std::to_string(seed);
}

inline Eigen::Matrix3d randomRotation(std::mt19937& rng)
{
    std::normal_distribution<double> g;
    Eigen::Quaterniond q(g(rng), g(rng), g(rng), g(rng));
    return q.normalized().toRotationMatrix();
}

// Projection of camera-frame points with unit focal length.
inline Eigen::Vector2d project(const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const Eigen::Vector3d& X)
{
    const Eigen::Vector3d c = R * X + t;
    return {c[0] / c[2], c[1] / c[2]};
}

inline PoseScene makePoseScene(std::mt19937& rng, const SceneOptions& options)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> depthDist(options.minDepth, options.maxDepth);
    std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
    std::uniform_real_distribution<double> tiltDist(0.0, options.maxTilt);
    const double depth = depthDist(rng);
    const double half = options.targetSize * depth;

    // Target frame: points on z = 0 or spread in z, centred on the origin.
    std::vector<Eigen::Vector3d> local;
    for (int i = 0; i < options.count; ++i) {
        const double z = options.shape == SceneShape::Volume ? unit(rng) * options.depthSpread * depth : 0.0;
        local.emplace_back(unit(rng) * half, unit(rng) * half, z);
    }

    // Camera from target: tilt about an in-plane axis, any turn about the
    // optical axis, the target centre at `depth` near the optical axis.
    const double axisAngle = angle(rng);
    const Eigen::Vector3d tiltAxis(std::cos(axisAngle), std::sin(axisAngle), 0.0);
    const Eigen::Matrix3d cameraFromTarget = Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                                             Eigen::AngleAxisd(tiltDist(rng), tiltAxis).toRotationMatrix();
    const Eigen::Vector3d centre(unit(rng) * 0.05 * depth, unit(rng) * 0.05 * depth, depth);

    // World from target.
    Eigen::Matrix3d worldFromTarget;
    if (options.rotation) {
        worldFromTarget = options.rotation->transpose() * cameraFromTarget;
    } else if (options.shape == SceneShape::GroundPlane) {
        worldFromTarget = Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    } else {
        // Keep the normal away from every world axis.
        do {
            worldFromTarget = randomRotation(rng);
        } while (worldFromTarget.col(2).cwiseAbs().minCoeff() < 0.1 || worldFromTarget.col(2).cwiseAbs().maxCoeff() > 0.95);
    }
    const Eigen::Vector3d worldOffset(unit(rng) * 3.0, unit(rng) * 3.0, unit(rng) * 3.0);

    PoseScene scene;
    scene.R = cameraFromTarget * worldFromTarget.transpose();
    scene.t = centre - scene.R * worldOffset;
    std::normal_distribution<double> noise(0.0, 1.0);
    for (const auto& p : local) {
        const Eigen::Vector3d X = worldFromTarget * p + worldOffset;
        scene.world.push_back(X);
        const Eigen::Vector2d exact = project(scene.R, scene.t, X);
        scene.exactImage.push_back(exact);
        Eigen::Vector2d seen = exact;
        if (options.noise > 0.0) {
            seen += options.noise * Eigen::Vector2d(noise(rng), noise(rng));
        }
        scene.image.push_back(seen);
    }
    return scene;
}

// Five points whose scatter matrix has the singular values 2a^2, 2b^2 and
// 4c^2 with 4c^2 / 2b^2 = ratio (a = 0.3, b = 0.25), exactly imaged by a
// camera 2 m away.
inline PoseScene makeFivePointScene(double ratio)
{
    const double a = 0.3;
    const double b = 0.25;
    const double c = std::sqrt(ratio * 2.0 * b * b / 4.0);
    const std::vector<Eigen::Vector3d> local = {{a, 0, c}, {-a, 0, c}, {0, b, -c}, {0, -b, -c}, {0, 0, 0}};
    const Eigen::Matrix3d worldFromLocal =
        Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d offset(1, 1, 1);
    PoseScene scene;
    scene.R = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix() * worldFromLocal.transpose();
    scene.t = Eigen::Vector3d(0.1, -0.05, 2.0) - scene.R * offset;
    for (const auto& p : local) {
        const Eigen::Vector3d X = worldFromLocal * p + offset;
        scene.world.push_back(X);
        scene.image.push_back(project(scene.R, scene.t, X));
    }
    scene.exactImage = scene.image;
    return scene;
}

} // namespace kxtest
