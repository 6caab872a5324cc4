#pragma once
// The camera image of the fiducial image fuzz target, built from arbitrary
// bytes (all values little-endian; missing bytes read as 0):
//   byte 0      image size: value % 3 gives 1280 x 960 (code 40), 640 x 480
//               (code 10), 1280 x 1024 (code 30)
//   byte 1      bit 0 whiteCenterEyes, bit 1 autoExposure
//   bytes 2-3   filterFidMod
//   byte 4      background grey
//   then at most 16 records, each a kind byte (value % 3) and its fields:
//   0 tile      left u16, top u16, width u8, height u8, then width x height
//               grey values (the tile repeats what bytes there are)
//   1 fiducial  left u16, top u16 (of the square; 32 pixels beyond each
//               border allowed), id u16 (15 bits), angle u16 (1/65536 turn),
//               flags u8 (bit 0 inverted, bit 1 large, bit 2 own geometry);
//               with own geometry: side u8, then cone radius, eye distance,
//               eye radius, ring radius, cell radius u8 each (quarter
//               pixels), then square, cone top, eye, ring, cell greys u8
//   2 rectangle left u16, top u16, width u16, height u16, grey u8
// Painted fiducials are those of tools/FiducialPainter.h.
#include "tools/FiducialPainter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kxfuzz {

struct FiducialImage {
    int width = 1280;
    int height = 960;
    std::uint8_t code = 40;
    bool whiteCenterEyes = true;
    bool autoExposure = true;
    std::uint16_t filterFidMod = 1;
    std::vector<std::uint8_t> pixels;
};

class ByteSource {
public:
    ByteSource(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    std::uint8_t u8() { return at < size ? data[at++] : 0; }
    std::uint16_t u16()
    {
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | u8() << 8);
    }
    // The next count bytes (fewer at the end).
    const std::uint8_t* take(std::size_t count, std::size_t& got)
    {
        got = std::min(count, size - std::min(at, size));
        const std::uint8_t* p = data + std::min(at, size);
        at += got;
        return p;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

inline void buildFiducialImage(const std::uint8_t* data, std::size_t size, FiducialImage& image)
{
    ByteSource in(data, size);
    switch (in.u8() % 3) {
    case 0: image.width = 1280; image.height = 960; image.code = 40; break;
    case 1: image.width = 640; image.height = 480; image.code = 10; break;
    default: image.width = 1280; image.height = 1024; image.code = 30; break;
    }
    const std::uint8_t switches = in.u8();
    image.whiteCenterEyes = switches & 1;
    image.autoExposure = switches & 2;
    image.filterFidMod = in.u16();
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, in.u8());
    const int w = image.width, h = image.height;
    auto at = [&](int x, int y) -> std::uint8_t& { return image.pixels[static_cast<std::size_t>(y) * w + x]; };

    for (int record = 0; record < 16 && !in.empty(); ++record) {
        const int kind = in.u8() % 3;
        if (kind == 0) {
            const int left = in.u16() % w, top = in.u16() % h;
            const int tileWidth = in.u8() + 1, tileHeight = in.u8() + 1;
            std::size_t got = 0;
            const std::uint8_t* grey = in.take(static_cast<std::size_t>(tileWidth) * tileHeight, got);
            if (got == 0)
                continue;
            for (int y = 0; y < tileHeight && top + y < h; ++y)
                for (int x = 0; x < tileWidth && left + x < w; ++x)
                    at(left + x, top + y) = grey[(static_cast<std::size_t>(y) * tileWidth + x) % got];
        } else if (kind == 1) {
            kxtools::FiducialPlacement placement;
            placement.left = in.u16() % (w + 64) - 32;
            placement.top = in.u16() % (h + 64) - 32;
            placement.id = in.u16() & 0x7fff;
            placement.angleDegrees = in.u16() * (360.0 / 65536.0);
            const std::uint8_t flags = in.u8();
            placement.inverted = flags & 1;
            placement.style = (flags & 2) ? kxtools::FiducialStyle::large() : kxtools::FiducialStyle::small();
            if (flags & 4) {
                kxtools::FiducialStyle& s = placement.style;
                s.side = std::max<int>(in.u8(), 4);
                s.coneRadius = in.u8() / 4.0;
                s.eyeDistance = in.u8() / 4.0;
                s.eyeRadius = in.u8() / 4.0;
                s.ringRadius = in.u8() / 4.0;
                s.cellRadius = in.u8() / 4.0;
                s.squareValue = in.u8();
                s.coneTop = in.u8();
                s.eyeValue = in.u8();
                s.ringValue = in.u8();
                s.cellValue = in.u8();
            }
            kxtools::paintFiducial(image.pixels.data(), w, h, placement);
        } else {
            const int left = in.u16() % w, top = in.u16() % h;
            const int right = std::min(w, left + in.u16()), bottom = std::min(h, top + in.u16());
            const std::uint8_t grey = in.u8();
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x)
                    at(x, y) = grey;
        }
    }
}

} // namespace kxfuzz
