// The fiducial image model on whole camera images: painted fiducials with
// known geometry, sheets of many, uniform and hostile images.
//
// Fixture (background 200, square 30 axis-aligned with its top-left at
// 0-based (101, 101) plus a phase of 0-3 pixels in each axis on the 4-pixel
// grid of the coarse stage):
//   large: side 120, P0 at pixel centre (161, 161), a cone from 250 falling
//          linearly to 30 at radius 4; L = 36; eyes 10 of radius 4 in rings
//          200 of outer radius 9; cells 200 of radius 4;
//   small: side 44, P0 (123, 123), cone 3, L = 12, eyes 2, rings 4, cells 2;
//   P1 = P0 + L V, P2 = P0 + L U, U = (cos a, sin a), V = (-sin a, cos a)
//   in (x, y), y down; one disc per set identifier bit at the cell positions.
// Whatever the phase, the coarse box holds the square with a bright border
// of 1-4 pixels on each side (expectedSpan gives it exactly), the centre
// search starts one pixel up-left of the peak, and the expected results are: valid, the exact id, P0 exactly at
// its centre + (1, 1) (outputs count the first pixel as 1), P1 and P2 within
// 0.1 px (large) or 0.2 px (small) of their centres + (1, 1).
#include "calibration/Calibration.h"
#include "model/IpModel.h"
#include "support/AllocationCounter.h"
#include "support/FiducialSheets.h"
#include "tools/FiducialPainter.h"
#include "tools/Texture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kxtools::FiducialPlacement;
using kxtools::FiducialStyle;

namespace {

struct Image {
    int width;
    int height;
    std::uint8_t code;
    std::vector<std::uint8_t> pixels;

    Image(int w, int h, std::uint8_t fill = 200)
        : width(w), height(h), code(w == 640 ? 10 : h == 960 ? 40 : 30), pixels(static_cast<std::size_t>(w) * h, fill) {}
    void paint(const FiducialPlacement& placement) { kxtools::paintFiducial(pixels.data(), width, height, placement); }
    void invert()
    {
        for (auto& v : pixels)
            v = static_cast<std::uint8_t>(255 - v);
    }
};

struct Switches {
    bool whiteCenterEyes = true;
    std::uint16_t filterFidMod = 1;
    bool autoExposure = true;
};

// What IpModel::getOutputs hands the image-processing thread.
struct Outputs {
    std::uint32_t count = 0;
    std::uint16_t ids[candidateSlots] = {};
    float points[candidateSlots][6] = {};
    std::uint8_t valid[candidateSlots] = {};
    std::int16_t boxes[candidateSlots][4] = {};
    std::int32_t exposureDecision = 0;

    bool operator==(const Outputs& o) const
    {
        return count == o.count && exposureDecision == o.exposureDecision &&
               std::memcmp(ids, o.ids, sizeof ids) == 0 && std::memcmp(points, o.points, sizeof points) == 0 &&
               std::memcmp(valid, o.valid, sizeof valid) == 0 && std::memcmp(boxes, o.boxes, sizeof boxes) == 0;
    }
};

// The image model as the image-processing thread uses it: setImage, a step
// of the model, getOutputs.
class Detector {
public:
    explicit Detector(Switches s = {})
        : ip(std::make_unique<IpModel>(s.whiteCenterEyes, s.filterFidMod, s.autoExposure, SensorCalibration{}))
    {
        read();
    }

    const Outputs& detect(const Image& image)
    {
        ip->setImage(image.pixels.data(), image.pixels.size(), image.code);
        ip->step();
        return read();
    }
    const Outputs& switchOff()
    {
        ip->model.inputs().enables.enableImage = 0;
        ip->step();
        ip->model.inputs().enables.enableImage = 1;
        return read();
    }
    const Outputs& outputs() const { return *out; }

private:
    const Outputs& read()
    {
        ip->getOutputs(out->count, out->ids, &out->points[0][0], out->valid, &out->boxes[0][0],
                       out->exposureDecision);
        return *out;
    }

    std::unique_ptr<IpModel> ip;
    std::unique_ptr<Outputs> out = std::make_unique<Outputs>();
};

FiducialPlacement placed(const FiducialStyle& style, int left, int top, int id, double angle)
{
    FiducialPlacement placement;
    placement.style = style;
    placement.left = left;
    placement.top = top;
    placement.id = id;
    placement.angleDegrees = angle;
    return placement;
}

// The box the coarse stage gives a square, one axis: its cells sample the
// third pixel of every four, so the first dark cell is c0 = ceil((start - 2)
// / 4) and the last c1 = floor((start + side - 3) / 4); the square's edge
// blob reaches from the bright cell before c0 to c1, and the box spans its
// cells from one pixel before the first: 0-based [4 c0 - 2, 4 c1 + 7).
struct BoxSpan {
    int start;
    int length;
};

BoxSpan expectedSpan(int start, int side)
{
    const int c0 = (start - 2 + 3) / 4;
    const int c1 = (start + side - 3) / 4;
    return {4 * c0 - 2, 4 * (c1 - c0) + 9};
}

void expectBox(const std::int16_t* box, const FiducialPlacement& placement)
{
    const BoxSpan x = expectedSpan(placement.left, placement.style.side);
    const BoxSpan y = expectedSpan(placement.top, placement.style.side);
    EXPECT_EQ(box[0], x.start);
    EXPECT_EQ(box[1], y.start);
    EXPECT_EQ(box[2], x.length);
    EXPECT_EQ(box[3], y.length);
}

// Checks one painted fiducial against its slot; returns the slot or -1.
int expectFound(const Outputs& out, const FiducialPlacement& placement)
{
    const auto g = kxtools::fiducialGeometry(placement);
    for (int i = 0; i < candidateSlots; ++i) {
        if (!out.valid[i] || out.ids[i] != static_cast<std::uint16_t>(placement.id))
            continue;
        const int side = placement.style.side;
        expectBox(out.boxes[i], placement);
        EXPECT_EQ(out.points[i][0], g.p0.x + 1);
        EXPECT_EQ(out.points[i][1], g.p0.y + 1);
        const double tolerance = side > 100 ? 0.1 : 0.2;
        EXPECT_LT(std::hypot(out.points[i][2] - (g.p1.x + 1), out.points[i][3] - (g.p1.y + 1)), tolerance);
        EXPECT_LT(std::hypot(out.points[i][4] - (g.p2.x + 1), out.points[i][5] - (g.p2.y + 1)), tolerance);
        return i;
    }
    ADD_FAILURE() << "id " << placement.id << " at (" << placement.left << ", " << placement.top << ") not found";
    return -1;
}

// What holds for every output: the count is the number of valid slots, valid
// points are finite and inside their box, a skipped nested slot is empty
// with its three points on one spot.
void expectConsistent(const Outputs& out)
{
    int valid = 0;
    for (int i = 0; i < candidateSlots; ++i) {
        const float* p = out.points[i];
        const std::int16_t* box = out.boxes[i];
        if (out.valid[i]) {
            ++valid;
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(std::isfinite(p[2 * k]) && std::isfinite(p[2 * k + 1])) << "slot " << i;
                EXPECT_GE(p[2 * k], box[0]) << "slot " << i;
                EXPECT_LE(p[2 * k], box[0] + box[2]) << "slot " << i;
                EXPECT_GE(p[2 * k + 1], box[1]) << "slot " << i;
                EXPECT_LE(p[2 * k + 1], box[1] + box[3]) << "slot " << i;
            }
        } else if (box[0] == 0 && box[1] == 0 && box[2] == 0 && box[3] == 0) {
            EXPECT_EQ(out.ids[i], 0) << "slot " << i;
            EXPECT_TRUE(p[0] == p[2] && p[2] == p[4] && p[1] == p[3] && p[3] == p[5]) << "slot " << i;
        }
    }
    EXPECT_EQ(out.count, static_cast<std::uint32_t>(valid));
}

} // namespace

// --- the fixture -------------------------------------------------------------

struct FixtureCase {
    bool large;
    double angle;
};

class FiducialFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(FiducialFixture, FoundWhereItWasPainted)
{
    const FiducialStyle style = GetParam().large ? FiducialStyle::large() : FiducialStyle::small();
    for (const int id : {1, 12345, 21930, 10922, 32767}) {
        SCOPED_TRACE("id " + std::to_string(id));
        Image image(1280, 960);
        const FiducialPlacement placement = placed(style, 101, 101, id, GetParam().angle);
        image.paint(placement);
        Detector detector;
        const Outputs& out = detector.detect(image);
        EXPECT_EQ(out.count, 1u);
        const int slot = expectFound(out, placement);
        EXPECT_EQ(slot, 0);   // the square's box is the largest
        EXPECT_EQ(out.exposureDecision, 1);
        expectConsistent(out);
    }
}

// A square may start anywhere on the 4-pixel grid of the coarse stage.
TEST(FiducialFixturePhase, FoundWhateverTheSquaresPhaseOnTheGrid)
{
    for (const bool large : {true, false}) {
        const FiducialStyle style = large ? FiducialStyle::large() : FiducialStyle::small();
        for (int dx = 0; dx < 4; ++dx) {
            for (int dy = 0; dy < 4; ++dy) {
                for (const double angle : {0.0, 30.0}) {
                    SCOPED_TRACE(std::string(large ? "large" : "small") + " phase (" + std::to_string(dx) +
                                 ", " + std::to_string(dy) + ") angle " + std::to_string(angle));
                    Image image(1280, 960);
                    const FiducialPlacement placement = placed(style, 100 + dx, 100 + dy, 21930, angle);
                    image.paint(placement);
                    Detector detector;
                    const Outputs& out = detector.detect(image);
                    EXPECT_EQ(out.count, 1u);
                    expectFound(out, placement);
                    expectConsistent(out);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FiducialFixture, testing::ValuesIn([] {
    std::vector<FixtureCase> cases;
    for (const bool large : {true, false})
        for (const double angle : {0.0, 17.0, 30.0, 45.0, 90.0, 135.0, 200.0, 290.0})
            cases.push_back({large, angle});
    return cases;
}()), [](const auto& info) {
    return std::string(info.param.large ? "Large" : "Small") + std::to_string(int(info.param.angle));
});

// --- exposure and switching off ----------------------------------------------

TEST(ImageModel, ExposureDecisionFromTheBrightnessOfAnImageWithoutCandidates)
{
    const struct {
        std::uint8_t grey;
        bool autoExposure;
        int decision;
    } cases[] = {{99, true, 1}, {100, true, 0}, {156, true, 0}, {157, true, -1}, {0, false, 0}, {255, false, 0}};
    for (const auto& c : cases) {
        Detector detector({true, 1, c.autoExposure});
        const Outputs& out = detector.detect(Image(1280, 960, c.grey));
        EXPECT_EQ(out.count, 0u);
        EXPECT_EQ(out.exposureDecision, c.decision) << int(c.grey);
    }
}

TEST(ImageModel, SwitchingOffRestoresTheInitialOutputs)
{
    Detector detector;
    const auto initial = std::make_unique<Outputs>(detector.outputs());
    Image image(1280, 960, 99);
    image.paint(placed(FiducialStyle::large(), 101, 101, 5, 0.0));
    ASSERT_EQ(detector.detect(image).count, 1u);
    EXPECT_TRUE(detector.switchOff() == *initial);

    // Likewise after an exposure decision without candidates, and the next
    // image without candidates after one with them.
    ASSERT_EQ(detector.detect(Image(1280, 960, 99)).exposureDecision, 1);
    EXPECT_TRUE(detector.switchOff() == *initial);
    ASSERT_EQ(detector.detect(image).count, 1u);
    EXPECT_TRUE(detector.detect(Image(1280, 960, 128)) == *initial);
}

// --- sheets of fiducials -----------------------------------------------------

namespace {

struct Sheet {
    Image image;
    std::vector<FiducialPlacement> fiducials;

    explicit Sheet(const kxtest::FiducialSheet& s) : image(s.width, s.height), fiducials(s.fiducials)
    {
        image.pixels = s.pixels;
    }
};

} // namespace

class FiducialSheets : public testing::TestWithParam<int> {
protected:
    Sheet sheet() const
    {
        switch (GetParam()) {
        case 10: return Sheet(kxtest::fiducialSheet640x480());
        case 30: return Sheet(kxtest::fiducialSheet1280x1024());
        default: return Sheet(kxtest::fiducialSheet1280x960());
        }
    }
};

TEST_P(FiducialSheets, EveryFiducialFoundAndVotingForMoreLight)
{
    const Sheet s = sheet();
    ASSERT_EQ(s.image.code, GetParam());
    Detector detector;
    const Outputs& out = detector.detect(s.image);
    EXPECT_EQ(out.count, s.fiducials.size());
    for (const FiducialPlacement& placement : s.fiducials)
        expectFound(out, placement);
    EXPECT_EQ(out.exposureDecision, static_cast<int>(s.fiducials.size()));
    expectConsistent(out);
}

TEST_P(FiducialSheets, InvertedImageWithDarkCentredEyes)
{
    Sheet s = sheet();
    Detector bright;
    const Outputs expected = bright.detect(s.image);
    s.image.invert();
    Detector dark({false, 1, true});
    const Outputs& out = dark.detect(s.image);
    EXPECT_EQ(out.count, expected.count);
    EXPECT_EQ(std::memcmp(out.ids, expected.ids, sizeof out.ids), 0);
    EXPECT_EQ(std::memcmp(out.points, expected.points, sizeof out.points), 0);
    EXPECT_EQ(std::memcmp(out.boxes, expected.boxes, sizeof out.boxes), 0);
    EXPECT_EQ(std::memcmp(out.valid, expected.valid, sizeof out.valid), 0);
    EXPECT_EQ(out.exposureDecision, -expected.exposureDecision);
}

INSTANTIATE_TEST_SUITE_P(ImageCodes, FiducialSheets, testing::Values(40, 10, 30),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

TEST(FiducialSheet, IdentifierFilter)
{
    const Sheet s(kxtest::fiducialSheet640x480());
    Detector detector({true, 4, true});
    const Outputs& out = detector.detect(s.image);
    int expected = 0;
    for (const FiducialPlacement& placement : s.fiducials) {
        if (placement.id % 4 == 0) {
            ++expected;
            expectFound(out, placement);
            continue;
        }
        // Analysed like the others, rejected by the filter with its id kept.
        int slots = 0;
        for (int i = 0; i < candidateSlots; ++i)
            if (out.ids[i] == placement.id && !out.valid[i]) {
                ++slots;
                expectBox(out.boxes[i], placement);
            }
        EXPECT_EQ(slots, 1) << placement.id;
    }
    EXPECT_EQ(out.count, static_cast<std::uint32_t>(expected));
    EXPECT_EQ(out.exposureDecision, expected);
}

TEST(FiducialSheet, VotesOf130FiducialsSaturate)
{
    kxtest::FiducialSheet sheet(1280, 960);
    for (int i = 0; i < 130; ++i)
        sheet.add(false, 9 + 56 * (i % 22), 9 + 56 * (i / 22), (i * 2531 + 7) % 32768, (i * 37) % 360);
    const Sheet s(sheet);
    Detector detector;
    const Outputs& out = detector.detect(s.image);
    EXPECT_EQ(out.count, 130u);
    EXPECT_EQ(out.exposureDecision, 127);
    expectConsistent(out);
}

// --- hostile images ----------------------------------------------------------

TEST(HostileImages, OutputsStayConsistent)
{
    std::vector<std::pair<std::string, Image>> images;
    for (const int code : {40, 10, 30}) {
        const int width = code == 10 ? 640 : 1280;
        const int height = code == 10 ? 480 : code == 40 ? 960 : 1024;
        const std::string size = std::to_string(width) + "x" + std::to_string(height) + " ";
        std::mt19937 rng(code);
        Image noise(width, height);
        for (auto& v : noise.pixels)
            v = static_cast<std::uint8_t>(rng());
        images.emplace_back(size + "noise", noise);
        images.emplace_back(size + "black", Image(width, height, 0));
        images.emplace_back(size + "white", Image(width, height, 255));
        for (const int scale : {1, 2, 3, 4, 5, 7, 8, 13, 16, 33, 64}) {
            Image board(width, height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    board.pixels[static_cast<std::size_t>(y) * width + x] = ((x / scale + y / scale) % 2) ? 230 : 20;
            images.emplace_back(size + "checkerboard " + std::to_string(scale), board);
        }
        for (const int period : {2, 3, 8, 17, 40}) {
            Image rows(width, height), columns(width, height), diagonal(width, height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    rows.pixels[i] = (y / period) % 2 ? 240 : 10;
                    columns.pixels[i] = (x / period) % 2 ? 240 : 10;
                    diagonal.pixels[i] = ((x + y) / period) % 2 ? 240 : 10;
                }
            images.emplace_back(size + "rows " + std::to_string(period), rows);
            images.emplace_back(size + "columns " + std::to_string(period), columns);
            images.emplace_back(size + "diagonal " + std::to_string(period), diagonal);
        }
        const cv::Mat generated = kxtools::generateTexture(static_cast<std::uint64_t>(code), width, height);
        Image texture(width, height);
        std::copy_n(generated.ptr<std::uint8_t>(0), texture.pixels.size(), texture.pixels.data());
        images.emplace_back(size + "texture", texture);
    }
    Detector detector;
    Detector inverted({false, 3, true});
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        expectConsistent(detector.detect(image));
        expectConsistent(inverted.detect(image));
    }
}

TEST(ImageModel, StepsWithoutHeapUse)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    const Sheet sheets[] = {Sheet(kxtest::fiducialSheet1280x960()), Sheet(kxtest::fiducialSheet640x480()),
                            Sheet(kxtest::fiducialSheet1280x1024())};
    Image noise(1280, 960);
    std::mt19937 rng(5);
    for (auto& v : noise.pixels)
        v = static_cast<std::uint8_t>(rng());
    Detector detector;
    Detector inverted({false, 4, true});
    std::uint32_t found = 0;
    kxtest::AllocationCounter counter;
    for (const Sheet& s : sheets) {
        found += detector.detect(s.image).count;
        inverted.detect(s.image);
    }
    detector.detect(noise);
    detector.switchOff();
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(found, 8u + 7u + 6u);
}
