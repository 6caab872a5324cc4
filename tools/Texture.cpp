/*
 * Makes random grey textures and the chain of halved images used to sample them at a distance. A
 * texture starts as smooth noise summed over several grid sizes, gets sharp-edged shapes on top
 * and is lightly blurred at the end. One random generator runs through all these steps, so adding
 * or moving a draw changes everything after it. In seamless mode the noise, the shapes and the
 * blur each wrap around the edges, and all three must do so for the tiles to join. MipTexture
 * keeps the images and a table of raw pointers into them.
 */
#include "tools/Texture.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace kxtools {

namespace {

// The average of each 2 x 2 block; an odd last row or column is dropped, so
// texel centres keep the mapping of levelCoordinate.
cv::Mat halve(const cv::Mat& in)
{
    cv::Mat out(in.rows / 2, in.cols / 2, CV_8UC1);
    for (int r = 0; r < out.rows; ++r) {
        const std::uint8_t* a = in.ptr<std::uint8_t>(2 * r);
        const std::uint8_t* b = in.ptr<std::uint8_t>(2 * r + 1);
        std::uint8_t* o = out.ptr<std::uint8_t>(r);
        // The sum is formed in int, so four bytes cannot overflow, and the added 2 rounds to
        // nearest: 10, 10, 11, 11 gives 44 / 4 = 11.
        for (int c = 0; c < out.cols; ++c)
            o[c] = static_cast<std::uint8_t>((a[2 * c] + a[2 * c + 1] + b[2 * c] + b[2 * c + 1] + 2) / 4);
    }
    return out;
}

} // namespace

cv::Mat generateTexture(std::uint64_t seed, int cols, int rows, bool seamless)
{
    if (cols < 2 || rows < 2)
        throw std::invalid_argument("generateTexture: at least 2 x 2 texels");
    std::mt19937_64 random(seed ^ 0x5ce9e5ce9eULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    // Smooth noise at several scales: random grids, bilinearly enlarged.
    cv::Mat sum(rows, cols, CV_32FC1, cv::Scalar(0.0));
    double weightSum = 0.0;
    for (const int period : {6, 24, 96, 384}) {
        // A seamless texture has whole grid cells per side, the last one
        // interpolating towards the first.
        const int cellsX = seamless ? std::max(1, (cols + period / 2) / period) : cols / period + 2;
        // With 100 texels and period 24, the plain grid has 4 + 2 = 6 values, as texel 99 lies at
        // 4.125 and reads values 4 and 5. Seamless, it has (100 + 12) / 24 = 4 cells of 25 texels;
        // texel 99 lies at 3.96 and reads value 3 and, wrapped, value 0.
        const int cellsY = seamless ? std::max(1, (rows + period / 2) / period) : rows / period + 2;
        const double cellWidth = seamless ? static_cast<double>(cols) / cellsX : period;
        const double cellHeight = seamless ? static_cast<double>(rows) / cellsY : period;
        std::vector<float> grid(static_cast<std::size_t>(cellsX) * cellsY);
        for (float& g : grid)
            g = static_cast<float>(unit(random));
        const auto at = [&](int x, int y) {
            if (seamless) {
                x %= cellsX;
                y %= cellsY;
            }
            return grid[static_cast<std::size_t>(y) * cellsX + x];
        };
        // Coarser grids weigh more: about 0.52 for period 6 and 1.5 for period 384.
        const float weight = static_cast<float>(0.5 + period / 384.0);
        for (int r = 0; r < rows; ++r) {
            const double rr = r / cellHeight;
            const int r0 = static_cast<int>(rr);
            const float fr = static_cast<float>(rr - r0);
            float* out = sum.ptr<float>(r);
            for (int c = 0; c < cols; ++c) {
                const double cc = c / cellWidth;
                const int c0 = static_cast<int>(cc);
                const float fc = static_cast<float>(cc - c0);
                const float upper = at(c0, r0) + fc * (at(c0 + 1, r0) - at(c0, r0));
                const float lower = at(c0, r0 + 1) + fc * (at(c0 + 1, r0 + 1) - at(c0, r0 + 1));
                out[c] += weight * (upper + fr * (lower - upper));
            }
        }
        weightSum += weight;
    }
    cv::Mat texture;
    // Dividing by the weight sum brings the noise to 0..1, so the greys run from 48 to 208. The
    // shapes below can be darker or brighter than that.
    sum.convertTo(texture, CV_8UC1, 160.0 / weightSum, 48.0);

    // Shapes with sharp corners and strong contrast.
    const int shapes = std::max(1, cols * rows / 1500);
    // Seamless: every shape is drawn again one period over in each direction.
    const int copies = seamless ? 1 : 0;
    for (int i = 0; i < shapes; ++i) {
        const cv::Point centre(static_cast<int>(unit(random) * cols), static_cast<int>(unit(random) * rows));
        // The product of two uniform draws averages 0.25, which favours small shapes; the extent
        // ranges from 4 to 63 texels.
        const int extent = 4 + static_cast<int>(unit(random) * unit(random) * 60.0);
        const cv::Scalar grey(unit(random) < 0.5 ? 10 + 60 * unit(random) : 180 + 70 * unit(random));
        const int kind = static_cast<int>(unit(random) * 3.0);
        // Angle and aspect are drawn for every kind although just the rotated box uses them, so
        // each shape takes the same number of draws.
        const double angle = unit(random) * std::numbers::pi;
        const float aspect = 0.3f + static_cast<float>(unit(random));
        // What sticks out on one side comes back on the other: in 512 columns a circle at x = 505
        // with radius 10 reaches 515, and its copy at -7 covers the columns up to 3. OpenCV clips
        // the parts outside the image.
        for (int dy = -copies; dy <= copies; ++dy) {
            for (int dx = -copies; dx <= copies; ++dx) {
                const cv::Point at = centre + cv::Point(dx * cols, dy * rows);
                if (kind == 0) {
                    cv::circle(texture, at, extent / 2, grey, cv::FILLED, cv::LINE_AA);
                } else if (kind == 1) {
                    const cv::RotatedRect box(cv::Point2f(at),
                                              cv::Size2f(static_cast<float>(extent), static_cast<float>(extent) * aspect),
                                              static_cast<float>(angle * 180.0 / std::numbers::pi));
                    cv::Point2f corners[4];
                    box.points(corners);
                    cv::Point points[4];
                    for (int k = 0; k < 4; ++k)
                        points[k] = cv::Point(cvRound(corners[k].x), cvRound(corners[k].y));
                    cv::fillConvexPoly(texture, points, 4, grey, cv::LINE_AA);
                } else {
                    cv::rectangle(texture, cv::Rect(at.x, at.y, extent, extent / 2 + 2), grey, cv::FILLED);
                }
            }
        }
    }
    // A little blur keeps the rendering from aliasing at texel scale.
    if (seamless) {
        cv::Mat padded;
        // The 3 x 3 blur needs one neighbour on each side, so with a wrapped border of 2 the edge
        // texels mix with those of the opposite edge. The crop then drops the border, whose outer
        // ring was blurred with OpenCV's default edge handling.
        cv::copyMakeBorder(texture, padded, 2, 2, 2, 2, cv::BORDER_WRAP);
        cv::GaussianBlur(padded, padded, cv::Size(3, 3), 0.7);
        padded(cv::Rect(2, 2, cols, rows)).copyTo(texture);
    } else {
        cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0.7);
    }
    return texture;
}

MipTexture::MipTexture(cv::Mat texture, bool wrap) : wrap(wrap)
{
    if (texture.type() != CV_8UC1 || texture.rows < 2 || texture.cols < 2)
        throw std::invalid_argument("MipTexture: 8-bit grey, at least 2 x 2");
    // cv::Mat shares its pixels, so level 0 is the caller's image and not a copy; writing to it
    // later would change this level but not the smaller ones.
    images.push_back(texture);
    // Stopping below 4 keeps both sides of the last level at 2 or more: 64 x 16 goes through 32 x
    // 8 and 16 x 4 to 8 x 2.
    while (images.back().rows >= 4 && images.back().cols >= 4)
        images.push_back(halve(images.back()));
    double scale = 1.0;
    for (const cv::Mat& image : images) {
        // The pointers stay valid as long as `images` holds the matrices. The scale is exactly
        // halved per level even where an odd column was dropped: widths 10, 5, 2 get 1, 0.5, 0.25.
        levels.push_back({image.ptr<std::uint8_t>(0), image.cols, image.rows, image.step[0], scale});
        scale *= 0.5;
    }
}

} // namespace kxtools
