#pragma once
// Small grey images drawn by hand for the fiducial tests: rectangles, discs
// and cones with 4 x 4 supersampled edges, on top of what the painter of
// tools/ draws. Coordinates are 0-based pixel centres (x = column, y = row).
#include "model/fiducial/FiducialCandidate.h"
#include "tools/FiducialPainter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

struct Canvas {
    int width;
    int height;
    std::vector<std::uint8_t> pixels;

    Canvas(int w, int h, std::uint8_t value) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, value) {}

    std::uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }

    // Inclusive pixel rectangle.
    void rect(int x0, int y0, int x1, int y1, std::uint8_t value)
    {
        for (int y = std::max(y0, 0); y <= std::min(y1, height - 1); ++y)
            for (int x = std::max(x0, 0); x <= std::min(x1, width - 1); ++x)
                at(x, y) = value;
    }

    // shade(x, y) gives a value inside the shape or a negative number outside.
    void shape(double cx, double cy, double r, const std::function<double(double)>& shadeAtDistance)
    {
        for (int y = std::max(0, int(cy - r) - 1); y <= std::min(height - 1, int(cy + r) + 1); ++y)
            for (int x = std::max(0, int(cx - r) - 1); x <= std::min(width - 1, int(cx + r) + 1); ++x) {
                double sum = 0.0;
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) {
                        const double d = std::hypot(x - 0.375 + 0.25 * j - cx, y - 0.375 + 0.25 * i - cy);
                        sum += d < r ? shadeAtDistance(d) : at(x, y);
                    }
                at(x, y) = static_cast<std::uint8_t>(std::floor(sum / 16.0 + 0.5));
            }
    }

    void disc(double cx, double cy, double r, std::uint8_t value)
    {
        shape(cx, cy, r, [value](double) { return value; });
    }

    void cone(double cx, double cy, double r, double top, double base)
    {
        shape(cx, cy, r, [=](double d) { return top - (top - base) * d / r; });
    }

    void paint(const kxtools::FiducialPlacement& placement) { kxtools::paintFiducial(pixels.data(), width, height, placement); }

    void loadInto(fiducial::CandidateWorkspace& ws) const
    {
        ws.height = height;
        ws.width = width;
        std::copy(pixels.begin(), pixels.end(), ws.region.begin());
    }
};

// A fiducial on background 200 with a border of two pixels, as the coarse
// stage cuts it out of an image when its square starts at 1 (mod 4).
inline Canvas fiducialRegion(const kxtools::FiducialStyle& style, int id = 0, double angle = 0.0)
{
    Canvas canvas(style.side + 4, style.side + 4, 200);
    kxtools::FiducialPlacement placement;
    placement.style = style;
    placement.left = placement.top = 2;
    placement.id = id;
    placement.angleDegrees = angle;
    canvas.paint(placement);
    return canvas;
}
