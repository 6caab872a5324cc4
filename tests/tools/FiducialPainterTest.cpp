// The fiducial painter draws where its geometry says.
#include "tools/FiducialPainter.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

using kxtools::FiducialPlacement;
using kxtools::FiducialStyle;

namespace {

// Centroid of (ring grey - pixel) inside a circle between the eye and the
// outer edge of its ring, which holds the whole dark disc.
cv::Point2d eyeCentroid(const cv::Mat& image, const kxtools::ImagePoint& eye, const FiducialStyle& style)
{
    // The limit lies halfway across the ring, where the weight is zero, so it makes no difference
    // which edge pixels the circle takes in.
    const double radius = (style.eyeRadius + style.ringRadius) / 2;
    // One spare pixel on each side makes up for the cast's truncation. With eye.x 100.5 and radius
    // 5 the box runs from 94 to 106, around a circle from 95.5 to 105.5. It is not clipped, so the
    // eye must lie at least this far inside the image.
    const cv::Rect roi(static_cast<int>(eye.x - radius) - 1, static_cast<int>(eye.y - radius) - 1,
                       static_cast<int>(2 * radius) + 3, static_cast<int>(2 * radius) + 3);
    cv::Mat weights(roi.size(), CV_64FC1, cv::Scalar(0.0));
    for (int y = 0; y < roi.height; ++y)
        for (int x = 0; x < roi.width; ++x)
            if (std::hypot(roi.x + x - eye.x, roi.y + y - eye.y) < radius)
                weights.at<double>(y, x) = style.ringValue - image.at<std::uint8_t>(roi.y + y, roi.x + x);
    // The moments count from the corner of the box, hence the added origin. If nothing dark were
    // painted, m00 would be 0 and the NaN result would fail the caller's EXPECT_NEAR.
    const cv::Moments m = cv::moments(weights);
    return {roi.x + m.m10 / m.m00, roi.y + m.m01 / m.m00};
}

} // namespace

TEST(FiducialPainter, EyesAndCellsWhereTheGeometrySays)
{
    for (const FiducialStyle& style : {FiducialStyle::large(), FiducialStyle::small()})
        for (const double angle : {0.0, 17.0, 30.0, 45.0, 200.0, 290.0}) {
            cv::Mat image(400, 500, CV_8UC1, cv::Scalar(200));
            FiducialPlacement placement;
            placement.style = style;
            placement.left = 137;
            placement.top = 90;
            // Bit 15 is already clear, so the mask keeps 0x5a5a and all 15 bits have a cell to go
            // to.
            placement.id = 0x5a5a & 0x7fff;
            placement.angleDegrees = angle;
            kxtools::paintFiducial(image.ptr(), image.cols, image.rows, placement);
            const auto g = kxtools::fiducialGeometry(placement);
            SCOPED_TRACE(std::to_string(style.side) + " at " + std::to_string(angle));

            EXPECT_EQ(g.p0.x, placement.left + style.side / 2);
            const int x0 = static_cast<int>(g.p0.x), y0 = static_cast<int>(g.p0.y);
            const int peak = image.at<std::uint8_t>(y0, x0);
            // Equal neighbours on all four sides show that the centre mark is symmetric about p0;
            // a shift of part of a pixel would make one side brighter.
            for (const auto& [dx, dy] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}})
                EXPECT_EQ(image.at<std::uint8_t>(y0 + dy, x0 + dx), image.at<std::uint8_t>(y0, x0 + 1));
            EXPECT_GT(peak, image.at<std::uint8_t>(y0, x0 + 1));
            // p2 lies along the turned x axis and p1 a quarter turn from it. At 30 degrees their x
            // offsets are 0.866 and -0.5 eye distances.
            const double rad = angle * 3.14159265358979323846 / 180.0;
            EXPECT_NEAR(g.p2.x - g.p0.x, style.eyeDistance * std::cos(rad), 1e-12);
            EXPECT_NEAR(g.p1.x - g.p0.x, -style.eyeDistance * std::sin(rad), 1e-12);
            // 4 x 4 samples a pixel put the centroid of a disc of radius 4
            // up to 0.032 px off its centre (0.03 at 30 degrees); a painter
            // half a sample or pixel off misses by 0.125 px or more.
            for (const auto& eye : {g.p1, g.p2}) {
                const cv::Point2d c = eyeCentroid(image, eye, style);
                EXPECT_NEAR(c.x, eye.x, 0.035);
                EXPECT_NEAR(c.y, eye.y, 0.035);
            }
            for (int i = 0; i < 15; ++i) {
                // A turned cell centre falls between pixels, so the nearest pixel is read.
                const int v = image.at<std::uint8_t>(static_cast<int>(std::lround(g.cells[i].y)),
                                                     static_cast<int>(std::lround(g.cells[i].x)));
                // Cell 0 shows the highest bit. For 0x5a5a, cells 0, 1 and 2 read bits 14, 13 and
                // 12, which are 1, 0 and 1.
                EXPECT_EQ(v, (placement.id >> (14 - i) & 1) ? style.cellValue : style.squareValue) << "cell " << i;
            }
            // The square covers whole pixels; outside it nothing changed.
            EXPECT_EQ(image.at<std::uint8_t>(placement.top, placement.left), style.squareValue);
            EXPECT_EQ(image.at<std::uint8_t>(placement.top - 1, placement.left), 200);
            EXPECT_EQ(image.at<std::uint8_t>(placement.top + style.side, placement.left + style.side - 1), 200);
        }
}

TEST(FiducialPainter, InvertedAndCutByTheImageBorder)
{
    cv::Mat plain(160, 160, CV_8UC1, cv::Scalar(0)), inverted(160, 160, CV_8UC1, cv::Scalar(0));
    FiducialPlacement placement;
    placement.left = placement.top = 20;
    placement.id = 12345;
    placement.angleDegrees = 30.0;
    kxtools::paintFiducial(plain.ptr(), 160, 160, placement);
    placement.inverted = true;
    kxtools::paintFiducial(inverted.ptr(), 160, 160, placement);
    // The loop must stay on the 120-pixel square: both backgrounds are 0, so a pixel outside would
    // sum to 0, not 255.
    for (int y = 20; y < 140; ++y)
        for (int x = 20; x < 140; ++x)
            ASSERT_EQ(plain.at<std::uint8_t>(y, x) + inverted.at<std::uint8_t>(y, x), 255) << x << "," << y;

    // Partly outside: the rest is painted, nothing is written outside.
    std::vector<std::uint8_t> small(50 * 40, 7);
    placement.inverted = false;
    placement.left = -30;
    placement.top = -50;
    kxtools::paintFiducial(small.data(), 50, 40, placement);
    // Pixel (0, 0) here is 30 columns and 50 rows into the square, which in the plain image starts
    // at 20, hence row 70 and column 50. Exact equality holds because the two placements differ by
    // whole pixels.
    EXPECT_EQ(small[0], plain.at<std::uint8_t>(70, 50));
    // The last byte of the buffer, column 49 and row 39, is row 109 and column 99 of the plain
    // image.
    EXPECT_EQ(small[49 + 39 * 50], plain.at<std::uint8_t>(20 + 50 + 39, 20 + 30 + 49));
}
