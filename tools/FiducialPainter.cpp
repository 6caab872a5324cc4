/*
 * Computes where the parts of a fiducial lie in an image and paints them by sampling.
 * fiducialGeometry turns a placement into the points P0, P1, P2 and the cell centres, and
 * paintFiducial measures each sample's distance to those points to choose its grey value. Both
 * work from the placement alone, so a caller can ask for the exact geometry of what was painted.
 */
#include "tools/FiducialPainter.h"

#include <algorithm>
#include <cmath>

namespace kxtools {

namespace {

struct CellCoefficients {
    int a;
    int b;
    int d;
};

// Q_i = P0 + (A_i U - B_i V) / D_i with U = P2 - P0, V = P1 - P0. Written
// out here again rather than taken from the model, so that images painted
// with it check the model's table.
constexpr CellCoefficients cellCoefficients[15] = {
    {-634, -773, 850}, {-882, -471, 850}, {-995, -98, 850}, {-957, 290, 850},
    {-773, 634, 850},  {-471, 882, 850},  {-98, 995, 850},  {290, 957, 850},
    {634, 773, 850},   {882, 471, 850},   {-707, -707, 1417}, {-1000, 0, 1417},
    {-707, 707, 1417}, {0, 1000, 1417},   {707, 707, 1417},
};

} // namespace

FiducialGeometry fiducialGeometry(const FiducialPlacement& placement)
{
    FiducialGeometry g;
    // The integer division puts P0 on a whole pixel for odd sides too: 45 gives 22, the middle
    // one.
    const double half = placement.style.side / 2;
    g.p0 = {placement.left + half, placement.top + half};
    const double a = placement.angleDegrees * (3.14159265358979323846 / 180.0);
    const double l = placement.style.eyeDistance;
    // With y down, a positive angle turns clockwise on the screen. At angle 0 P2 is right of P0
    // and P1 is below it.
    const ImagePoint u{l * std::cos(a), l * std::sin(a)};
    const ImagePoint v{-l * std::sin(a), l * std::cos(a)};
    g.p1 = {g.p0.x + v.x, g.p0.y + v.y};
    g.p2 = {g.p0.x + u.x, g.p0.y + u.y};
    for (int i = 0; i < 15; ++i) {
        const CellCoefficients& c = cellCoefficients[i];
        g.cells[i] = {g.p0.x + (c.a * u.x - c.b * v.x) / c.d, g.p0.y + (c.a * u.y - c.b * v.y) / c.d};
    }
    return g;
}

void paintFiducial(std::uint8_t* image, int width, int height, const FiducialPlacement& placement)
{
    const FiducialStyle& s = placement.style;
    const FiducialGeometry g = fiducialGeometry(placement);
    // Squared distances: the painter shades 16 samples a pixel.
    const double cell2 = s.cellRadius * s.cellRadius;
    const double eye2 = s.eyeRadius * s.eyeRadius;
    const double ring2 = s.ringRadius * s.ringRadius;
    const double cone2 = s.coneRadius * s.coneRadius;
    auto distance2 = [](double x, double y, const ImagePoint& p) {
        return (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
    };
    // Later shapes overwrite earlier ones: cells, then eyes and rings, then the cone. Identifier 1
    // lights cell 14 and 16384 lights cell 0.
    auto shade = [&](double x, double y) {
        double value = s.squareValue;
        for (int i = 0; i < 15; ++i)
            if ((placement.id >> (14 - i) & 1) && distance2(x, y, g.cells[i]) < cell2)
                value = s.cellValue;
        for (const ImagePoint& eye : {g.p1, g.p2}) {
            const double d2 = distance2(x, y, eye);
            if (d2 < eye2)
                value = s.eyeValue;
            else if (d2 < ring2)
                value = s.ringValue;
        }
        const double d02 = distance2(x, y, g.p0);
        // The cone meets the square's grey at its radius without a step; in the default style it
        // is 250 at the centre and 140 halfway out.
        if (d02 < cone2)
            value = s.coneTop - (s.coneTop - s.squareValue) * std::sqrt(d02) / s.coneRadius;
        return value;
    };

    // A square wholly outside the image gives an empty range, so nothing is written.
    const int x0 = std::max(placement.left, 0);
    const int x1 = std::min(placement.left + s.side, width);
    const int y0 = std::max(placement.top, 0);
    const int y1 = std::min(placement.top + s.side, height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            double sum = 0.0;
            // The offsets -0.375, -0.125, 0.125 and 0.375 are symmetric about the pixel centre, so
            // the mean has no shift.
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    sum += shade(x - 0.375 + 0.25 * j, y - 0.375 + 0.25 * i);
            const int value = static_cast<int>(std::floor(sum / 16.0 + 0.5));
            // Rows must follow each other without padding, width bytes each.
            image[static_cast<long>(y) * width + x] = static_cast<std::uint8_t>(placement.inverted ? 255 - value : value);
        }
}

} // namespace kxtools
