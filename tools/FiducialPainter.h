#pragma once
// Paints fiducials into 8-bit grey images with known geometry, for tests of
// the fiducial image model and for generated scenes. A fiducial is an
// axis-aligned dark square; near its middle a bright cone (the corner eye P0);
// two dark eyes P1 = P0 + L V and P2 = P0 + L U in bright rings, with
// U = (cos a, sin a) and V = (-sin a, cos a) in (x, y), y down; and fifteen
// cells on two rings around P0, a bright disc for each set bit of the 15-bit
// identifier (bit 0 the most significant). Every pixel is the mean of 4 x 4
// samples, rounded to nearest.
#include <array>
#include <cstdint>

namespace kxtools {

struct FiducialStyle {
    int side;               // square side, pixels
    double coneRadius;      // the cone falls from coneTop to squareValue here
    double eyeDistance;     // L
    double eyeRadius;
    double ringRadius;      // outer radius of the bright ring around an eye
    double cellRadius;
    std::uint8_t squareValue = 30;
    std::uint8_t coneTop = 250;
    std::uint8_t eyeValue = 10;
    std::uint8_t ringValue = 200;
    std::uint8_t cellValue = 200;

    static FiducialStyle large() { return {120, 4.0, 36.0, 4.0, 9.0, 4.0}; }
    static FiducialStyle small() { return {44, 3.0, 12.0, 2.0, 4.0, 2.0}; }
};

struct FiducialPlacement {
    FiducialStyle style = FiducialStyle::large();
    int left = 0;           // square's first column and row, 0-based pixels
    int top = 0;
    int id = 0;             // 0 to 32767
    double angleDegrees = 0.0;
    bool inverted = false;  // every pixel v of the fiducial painted as 255 - v
};

struct ImagePoint {
    double x = 0.0;         // 0-based pixel centres
    double y = 0.0;
};

struct FiducialGeometry {
    ImagePoint p0;          // at the pixel centre (left + side / 2, top + side / 2)
    ImagePoint p1;
    ImagePoint p2;
    std::array<ImagePoint, 15> cells;
};

FiducialGeometry fiducialGeometry(const FiducialPlacement& placement);

// The square covers whole pixels; those outside the image are skipped.
void paintFiducial(std::uint8_t* image, int width, int height, const FiducialPlacement& placement);

} // namespace kxtools
