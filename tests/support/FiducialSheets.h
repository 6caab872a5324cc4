#pragma once
// Camera images of painted fiducials on a background of 200 with known
// geometry (tools/FiducialPainter.h). The squares lie at least 8 pixels apart
// and from the border; ids include 0 and 32767. The 640 x 480 squares start
// at 1 (mod 4); those of the larger sheets at every phase of the 4-pixel grid.
#include "tools/FiducialPainter.h"

#include <cstdint>
#include <vector>

namespace kxtest {

struct FiducialSheet {
    int width;
    int height;
    std::vector<std::uint8_t> pixels;
    std::vector<kxtools::FiducialPlacement> fiducials;

    FiducialSheet(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, 200) {}

    // The image format code of the size.
    std::uint8_t code() const { return width == 640 ? 10 : height == 960 ? 40 : 30; }

    void add(bool large, int left, int top, int id, double angleDegrees)
    {
        kxtools::FiducialPlacement placement;
        placement.style = large ? kxtools::FiducialStyle::large() : kxtools::FiducialStyle::small();
        placement.left = left;
        placement.top = top;
        placement.id = id;
        placement.angleDegrees = angleDegrees;
        fiducials.push_back(placement);
        kxtools::paintFiducial(pixels.data(), width, height, placement);
    }
};

inline FiducialSheet fiducialSheet640x480()
{
    FiducialSheet s(640, 480);
    s.add(true, 9, 9, 0, 0.0);
    s.add(true, 149, 9, 32767, 135.0);
    s.add(false, 289, 9, 12, 17.0);
    s.add(false, 349, 9, 13, 290.0);
    s.add(false, 409, 9, 21930, 45.0);
    s.add(true, 501, 341, 5000, 200.0);
    s.add(false, 9, 421, 777, 90.0);
    return s;
}

inline FiducialSheet fiducialSheet1280x960()
{
    FiducialSheet s(1280, 960);
    s.add(true, 101, 101, 0, 0.0);
    s.add(true, 282, 103, 32767, 17.0);
    s.add(true, 463, 100, 12345, 135.0);
    s.add(false, 104, 302, 1, 30.0);
    s.add(false, 183, 303, 21930, 200.0);
    s.add(false, 262, 300, 10922, 290.0);
    s.add(true, 1100, 779, 4242, 90.0);
    s.add(false, 10, 907, 777, 45.0);
    return s;
}

inline FiducialSheet fiducialSheet1280x1024()
{
    FiducialSheet s(1280, 1024);
    s.add(true, 103, 102, 32767, 60.0);
    s.add(false, 300, 103, 0, 10.0);
    s.add(false, 383, 100, 9999, 100.0);
    s.add(true, 502, 503, 16384, 250.0);
    s.add(false, 603, 967, 31, 30.0);         // in rows a 1280 x 960 image does not have
    s.add(true, 1140, 894, 2, 300.0);
    return s;
}

} // namespace kxtest
