#pragma once
// A richly textured plane for simulated camera images: the world plane z = 0
// (the ground; world frame as in Trajectory.h) carrying a grey texture that
// covers a square centred on the world origin. Outside the square, and along
// rays that miss the plane, the scene shows a flat background grey.
//
// The texture is either generated from a seed (noise at several scales plus
// random shapes with sharp corners, so feature trackers find plenty to hold
// on to) or given by the caller (tests place known marks). Texel (column c,
// row r) covers world x from -halfSize + c * texelM, y from +halfSize - r *
// texelM downwards: the image's top row is the north edge.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>

namespace kxtools {

class PlanarScene {
public:
    static constexpr std::uint8_t backgroundGrey = 96;

    // Generated texture of sizeTexels x sizeTexels.
    PlanarScene(std::uint64_t seed, double sizeM = 12.0, int sizeTexels = 2400);
    // Caller's texture: 8-bit, one channel, square.
    PlanarScene(cv::Mat texture, double sizeM);

    // Grey value seen along a ray from origin (world frame); the texture is
    // sampled bilinearly at the hit point.
    std::uint8_t shade(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const;

    // World point (z = 0) at the centre of a texel position (fractional texels allowed).
    Eigen::Vector3d worldPoint(double column, double row) const;

    double texelM() const { return texel; }
    const cv::Mat& texture() const { return image; }

private:
    cv::Mat image;  // CV_8UC1
    double halfSize;
    double texel;
};

} // namespace kxtools
