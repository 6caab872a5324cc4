#pragma once
// Grey surface textures of the simulated scenes: generated procedurally from
// a seed, and sampled through a chain of box-filtered levels so that a
// texture seen from afar or at a grazing angle is averaged over the pixel's
// footprint instead of aliasing.
#include <opencv2/core.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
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

// Sampling runs for every pixel of every rendered frame: defined here so that
// the shading code inlines it.

namespace detail {

// log2 within 0.09, enough to choose between texture levels: frexp's
// exponent - 2 + 2 mantissa, read from the bits of a normal number.
inline double roughLog2(double x)
{
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF) {
        int exponent;
        const double mantissa = std::frexp(x, &exponent);
        return exponent - 2.0 + 2.0 * mantissa;
    }
    // The mantissa in [0.5, 1): the same bits with the exponent of 0.5.
    const double mantissa = std::bit_cast<double>((bits & ~(0x7FFULL << 52)) | (0x3FEULL << 52));
    return (biased - 1022) - 2.0 + 2.0 * mantissa;
}

} // namespace detail

[[gnu::always_inline]] inline float MipTexture::bilinear(const Level& level, double column, double row) const
{
    // Level-0 coordinate x is (x + 0.5) 2^-level - 0.5 on the level.
    const double c = (column + 0.5) * level.scale - 0.5;
    const double r = (row + 0.5) * level.scale - 0.5;
    int c0, c1, r0, r1;
    float fc, fr;
    if (wrap) {
        const double cf = std::floor(c), rf = std::floor(r);
        fc = static_cast<float>(c - cf);
        fr = static_cast<float>(r - rf);
        // Most lookups fall on the first copy of the tile: no division then.
        if (cf >= 0.0 && cf < level.cols) {
            c0 = static_cast<int>(cf);
        } else {
            c0 = static_cast<int>(static_cast<long long>(cf) % level.cols);
            c0 += c0 < 0 ? level.cols : 0;
        }
        if (rf >= 0.0 && rf < level.rows) {
            r0 = static_cast<int>(rf);
        } else {
            r0 = static_cast<int>(static_cast<long long>(rf) % level.rows);
            r0 += r0 < 0 ? level.rows : 0;
        }
        c1 = c0 + 1 == level.cols ? 0 : c0 + 1;
        r1 = r0 + 1 == level.rows ? 0 : r0 + 1;
    } else {
        const double cc = std::clamp(c, 0.0, level.cols - 1.0);
        const double rc = std::clamp(r, 0.0, level.rows - 1.0);
        c0 = std::min(static_cast<int>(cc), level.cols - 2);
        r0 = std::min(static_cast<int>(rc), level.rows - 2);
        c1 = c0 + 1;
        r1 = r0 + 1;
        fc = static_cast<float>(cc - c0);
        fr = static_cast<float>(rc - r0);
    }
    const std::uint8_t* top = level.data + static_cast<std::size_t>(r0) * level.step;
    const std::uint8_t* bottom = level.data + static_cast<std::size_t>(r1) * level.step;
    const float upper = top[c0] + fc * (top[c1] - top[c0]);
    const float lower = bottom[c0] + fc * (bottom[c1] - bottom[c0]);
    return upper + fr * (lower - upper);
}

inline float MipTexture::sample(double column, double row, double footprintTexels) const
{
    if (!(footprintTexels > 1.0))
        return bilinear(levels[0], column, row);
    const double lod = std::min(detail::roughLog2(footprintTexels), static_cast<double>(levels.size() - 1));
    const std::size_t lower = static_cast<std::size_t>(lod);
    const float f = static_cast<float>(lod - static_cast<double>(lower));
    const float a = bilinear(levels[lower], column, row);
    if (lower + 1 >= levels.size() || f < 1e-3f)
        return a;
    return a + f * (bilinear(levels[lower + 1], column, row) - a);
}

} // namespace kxtools
