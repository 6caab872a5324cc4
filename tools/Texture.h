#pragma once
// Grey surface textures of the simulated scenes: generated procedurally from
// a seed, and sampled through a chain of box-filtered levels so that a
// texture seen from afar or at a grazing angle is averaged over the pixel's
// footprint instead of aliasing.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace kxtools {

// cols x rows, 8-bit: smooth noise at several scales plus random shapes with
// sharp corners and strong contrast, so feature trackers find plenty to hold
// on to. The same seed gives the same texture. A seamless texture continues
// across its opposite edges, for surfaces that repeat it.
cv::Mat generateTexture(std::uint64_t seed, int cols, int rows, bool seamless = false);

class MipTexture {
public:
    // 8-bit, one channel, at least 2 x 2. A wrapped texture repeats in both
    // directions; otherwise the border texels extend outwards.
    explicit MipTexture(cv::Mat texture, bool wrap = false);

    // Grey at level-0 texel coordinates (the centre of texel (0, 0) is (0, 0)),
    // averaged over a footprint of about footprintTexels level-0 texels.
    float sample(double column, double row, double footprintTexels) const;

    const cv::Mat& image() const { return images.front(); }

private:
    struct Level {
        const std::uint8_t* data;
        int cols, rows;
        std::size_t step;   // bytes per row
        double scale;       // 2^-level
    };
    float bilinear(const Level& level, double column, double row) const;

    std::vector<cv::Mat> images; // each half the size of the one before
    std::vector<Level> levels;
    bool wrap;
};

} // namespace kxtools
