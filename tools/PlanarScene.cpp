/*
 * Makes the ground's grey texture and answers what a ray sees of it. A texture, generated from a
 * seed or handed in, passes the checks of one constructor, which also fixes the texel size; no
 * method changes the scene after that. worldPoint() maps texels to metres, and shade() does the
 * reverse for the point where a ray meets the plane, so the half-texel offset and the flipped row
 * axis must stay the same in both.
 */
#include "tools/PlanarScene.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace kxtools {

namespace {

cv::Mat generateTexture(std::uint64_t seed, int size)
{
    std::mt19937_64 random(seed ^ 0x5ce9e5ce9eULL);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    // Smooth noise at several scales: random grids, bilinearly enlarged.
    cv::Mat sum(size, size, CV_32FC1, cv::Scalar(0.0));
    double weightSum = 0.0;
    for (const int period : {6, 24, 96, 384}) {
        // Each pixel also reads the node after its own, hence the two extra: size 2400 with period
        // 384 gives 8 nodes, and row 2399 lies between nodes 6 and 7.
        const int cells = size / period + 2;
        std::vector<float> grid(static_cast<std::size_t>(cells) * cells);
        for (float& g : grid)
            g = static_cast<float>(unit(random));
        const float weight = static_cast<float>(0.5 + period / 384.0);
        for (int r = 0; r < size; ++r) {
            const int r0 = r / period;
            const float fr = static_cast<float>(r % period) / period;
            const float* top = grid.data() + static_cast<std::size_t>(r0) * cells;
            const float* bottom = top + cells;
            float* out = sum.ptr<float>(r);
            for (int c = 0; c < size; ++c) {
                const int c0 = c / period;
                const float fc = static_cast<float>(c % period) / period;
                const float upper = top[c0] + fc * (top[c0 + 1] - top[c0]);
                const float lower = bottom[c0] + fc * (bottom[c0 + 1] - bottom[c0]);
                out[c] += weight * (upper + fr * (lower - upper));
            }
        }
        weightSum += weight;
    }
    cv::Mat texture;
    // Dividing by the sum of the weights keeps the noise within 48 to 208 whatever the weights
    // are, so the conversion does not saturate.
    sum.convertTo(texture, CV_8UC1, 160.0 / weightSum, 48.0);

    // Shapes with sharp corners and strong contrast.
    const int shapes = size * size / 1500;
    for (int i = 0; i < shapes; ++i) {
        const cv::Point centre(static_cast<int>(unit(random) * size), static_cast<int>(unit(random) * size));
        // The product of two draws favours small shapes; extents run from 4 to 63 texels.
        const int extent = 4 + static_cast<int>(unit(random) * unit(random) * 60.0);
        const cv::Scalar grey(unit(random) < 0.5 ? 10 + 60 * unit(random) : 180 + 70 * unit(random));
        switch (static_cast<int>(unit(random) * 3.0)) {
        case 0:
            cv::circle(texture, centre, extent / 2, grey, cv::FILLED, cv::LINE_AA);
            break;
        case 1: {
            const double angle = unit(random) * 3.14159265358979;
            const cv::RotatedRect box(cv::Point2f(centre), cv::Size2f(static_cast<float>(extent), static_cast<float>(extent) * (0.3f + static_cast<float>(unit(random)))),
                                      static_cast<float>(angle * 180.0 / 3.14159265358979));
            cv::Point2f corners[4];
            box.points(corners);
            cv::Point points[4];
            for (int k = 0; k < 4; ++k)
                points[k] = cv::Point(cvRound(corners[k].x), cvRound(corners[k].y));
            cv::fillConvexPoly(texture, points, 4, grey, cv::LINE_AA);
            break;
        }
        default:
            cv::rectangle(texture, cv::Rect(centre.x, centre.y, extent, extent / 2 + 2), grey, cv::FILLED);
            break;
        }
    }
    // A little blur keeps the rendering from aliasing at texel scale.
    cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0.7);
    return texture;
}

} // namespace

PlanarScene::PlanarScene(std::uint64_t seed, double sizeM, int sizeTexels)
    : PlanarScene(generateTexture(seed, sizeTexels), sizeM)
{
}

// Copying a cv::Mat shares its pixels, so a caller who later writes into his own texture changes
// the scene too.
PlanarScene::PlanarScene(cv::Mat texture, double sizeM) : image(std::move(texture)), halfSize(sizeM / 2.0)
{
    // The negated comparison also rejects a NaN size. An empty image fails the test on rows,
    // before the division below.
    if (image.type() != CV_8UC1 || image.rows != image.cols || image.rows < 2 || !(sizeM > 0.0))
        throw std::invalid_argument("PlanarScene: texture must be square, 8-bit grey");
    texel = sizeM / image.cols;
}

Eigen::Vector3d PlanarScene::worldPoint(double column, double row) const
{
    return Eigen::Vector3d(-halfSize + (column + 0.5) * texel, halfSize - (row + 0.5) * texel, 0.0);
}

std::uint8_t PlanarScene::shade(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const
{
    // Hit of origin + s direction with z = 0, in front of the camera only.
    if (std::abs(direction.z()) < 1e-12)
        return backgroundGrey;
    const double s = -origin.z() / direction.z();
    // An origin in the plane itself gives s = 0 and counts as a miss.
    if (!(s > 0.0))
        return backgroundGrey;
    const double x = origin.x() + s * direction.x();
    const double y = origin.y() + s * direction.y();
    // Inverse of worldPoint(): with halfSize 6 and texel 0.005, x = -5.99 gives c = 1.5, halfway
    // between the centres of columns 1 and 2.
    const double c = (x + halfSize) / texel - 0.5;
    const double r = (halfSize - y) / texel - 0.5;
    // The upper limits keep c0 + 1 and r0 + 1 inside the image, so the outermost half texel of the
    // square shows background. The negated tests also catch NaN before the casts to int.
    if (!(c >= 0.0) || !(r >= 0.0) || c >= image.cols - 1 || r >= image.rows - 1)
        return backgroundGrey;
    const int c0 = static_cast<int>(c);
    const int r0 = static_cast<int>(r);
    const double fc = c - c0;
    const double fr = r - r0;
    const std::uint8_t* row0 = image.ptr<std::uint8_t>(r0) + c0;
    const std::uint8_t* row1 = image.ptr<std::uint8_t>(r0 + 1) + c0;
    const double top = row0[0] + fc * (row0[1] - row0[0]);
    const double bottom = row1[0] + fc * (row1[1] - row1[0]);
    // The cast truncates, so the added 0.5 rounds to nearest: 99.6 becomes 100.
    return static_cast<std::uint8_t>(std::clamp(top + fr * (bottom - top) + 0.5, 0.0, 255.0));
}

} // namespace kxtools
