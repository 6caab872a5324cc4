// Candidate analysis at full resolution: the helpers against OpenCV, and
// crafted regions for each way a candidate is taken or rejected.
#include "RegionSketch.h"
#include "model/fiducial/FiducialCandidate.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

using namespace fiducial;
using kxtools::FiducialStyle;

namespace {

cv::Mat randomRegion(std::mt19937& rng)
{
    std::uniform_int_distribution<int> side(20, maxRegionSide);
    cv::Mat region(side(rng), side(rng), CV_8UC1);
    // Two or three grey clusters of random centre and spread, in blobs.
    std::uniform_int_distribution<int> level(0, 255);
    std::uniform_real_distribution<double> spread(1.0, 30.0);
    const int clusters = 2 + static_cast<int>(rng() % 2);
    double mean[3], sigma[3];
    for (int k = 0; k < clusters; ++k) {
        mean[k] = level(rng);
        sigma[k] = spread(rng);
    }
    cv::Mat which(region.rows / 8 + 1, region.cols / 8 + 1, CV_8UC1);
    for (auto it = which.begin<std::uint8_t>(); it != which.end<std::uint8_t>(); ++it)
        *it = static_cast<std::uint8_t>(rng() % clusters);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (int r = 0; r < region.rows; ++r)
        for (int c = 0; c < region.cols; ++c) {
            const int k = which.at<std::uint8_t>(r / 8, c / 8);
            region.at<std::uint8_t>(r, c) = cv::saturate_cast<std::uint8_t>(mean[k] + sigma[k] * unit(rng));
        }
    return region;
}

// Binary region of random discs and bars, or sparse noise: few enough
// provisional labels to stay inside the labelling budget.
cv::Mat randomBinary(std::mt19937& rng)
{
    std::uniform_int_distribution<int> side(10, 120);
    cv::Mat binary = cv::Mat::zeros(side(rng), side(rng), CV_8UC1);
    if (rng() % 3 == 0) {
        cv::Mat small = cv::Mat::zeros(std::min(binary.rows, 30), std::min(binary.cols, 30), CV_8UC1);
        for (auto it = small.begin<std::uint8_t>(); it != small.end<std::uint8_t>(); ++it)
            *it = rng() % 8 == 0;
        return small;
    }
    const int shapes = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < shapes; ++k) {
        const cv::Point centre(static_cast<int>(rng() % binary.cols), static_cast<int>(rng() % binary.rows));
        if (rng() % 2)
            cv::circle(binary, centre, 1 + static_cast<int>(rng() % 8), 1, cv::FILLED);
        else
            cv::line(binary, centre, centre + cv::Point(static_cast<int>(rng() % 30) - 15, static_cast<int>(rng() % 30) - 15), 1, 1);
    }
    return binary;
}

} // namespace

TEST(CandidateHelpers, OtsuLevelAgreesWithOpenCv)
{
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        const cv::Mat region = randomRegion(rng);
        cv::Mat ignored;
        const double expected = cv::threshold(region, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        EXPECT_NEAR(otsuThreshold(region.ptr(), static_cast<int>(region.total())), expected, 1.0)
            << "region " << n << " " << region.rows << "x" << region.cols;
    }
}

TEST(CandidateHelpers, OtsuLevelOfOneAndTwoValuedRegions)
{
    struct Case {
        std::vector<std::uint8_t> pixels;
        int level;
    };
    const Case cases[] = {
        {std::vector<std::uint8_t>(400, 77), 0},     // no split leaves both classes filled
        {std::vector<std::uint8_t>(400, 0), 0},
        {std::vector<std::uint8_t>(400, 255), 0},
        {{50, 50, 180, 180, 180}, 50},               // every level from 50 to 179 ties: the first
        {{0, 255}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(otsuThreshold(c.pixels.data(), static_cast<int>(c.pixels.size())), c.level);
}

TEST(CandidateHelpers, ComponentsAgreeWithOpenCv)
{
    // Same components as OpenCV's, numbered by their first pixel in scan order.
    CandidateWorkspace ws;
    std::mt19937 rng(11);
    for (int n = 0; n < 300; ++n) {
        const cv::Mat binary = randomBinary(rng);
        for (const int connectivity : {8, 4}) {
            SCOPED_TRACE(testing::Message() << "region " << n << ", " << connectivity << " neighbours");
            cv::Mat cvLabels;
            const int expected = cv::connectedComponents(binary, cvLabels, connectivity, CV_32S) - 1;
            const auto label = connectivity == 8 ? labelComponents8 : labelComponents4;
            ASSERT_EQ(label(binary.ptr(), binary.rows, binary.cols, ws, ws.labels.data()), expected);
            std::vector<int> ours(static_cast<std::size_t>(expected) + 1, -1);
            int next = 1;
            for (int i = 0; i < static_cast<int>(binary.total()); ++i) {
                const int theirs = cvLabels.at<int>(i / binary.cols, i % binary.cols);
                if (theirs == 0) {
                    ASSERT_EQ(ws.labels[i], 0) << "pixel " << i;
                    continue;
                }
                if (ours[theirs] < 0)
                    ours[theirs] = next++;
                ASSERT_EQ(ws.labels[i], ours[theirs]) << "pixel " << i;
            }
        }
    }
}

TEST(CandidateHelpers, LabellingStopsWhenItsProvisionalLabelsAreSpent)
{
    // 20 x 20 isolated pixels (every other row and column): 400 components.
    CandidateWorkspace ws;
    Canvas canvas(40, 40, 0);
    for (int y = 0; y < 40; y += 2)
        for (int x = 0; x < 40; x += 2)
            canvas.at(x, y) = 1;
    for (auto label : {labelComponents8, labelComponents4}) {
        EXPECT_EQ(label(canvas.pixels.data(), 40, 40, ws, ws.labels.data()), 255);
        // The 255th pixel is the 15th of row 24; everything after it stays unlabelled.
        EXPECT_EQ(ws.labels[24 * 40 + 28], 255);
        EXPECT_EQ(ws.labels[24 * 40 + 30], 0);
        EXPECT_EQ(ws.labels[38 * 40 + 38], 0);
    }
    EXPECT_EQ(analyseBlobs(canvas.pixels.data(), 40, 40, ws), maxBlobs);
    EXPECT_EQ(ws.blobs[maxBlobs - 1].row, 5.0);    // row 4, column 18 (0-based): the 50th in scan order
    EXPECT_EQ(ws.blobs[maxBlobs - 1].column, 19.0);
}

TEST(CandidateHelpers, BlobsAgreeWithOpenCvStatistics)
{
    CandidateWorkspace ws;
    std::mt19937 rng(13);
    using Entry = std::tuple<int, int, int, int, int, double, double>;
    for (int n = 0; n < 300; ++n) {
        const cv::Mat binary = randomBinary(rng);
        cv::Mat labels, stats, centroids;
        const int components = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8) - 1;
        if (components > maxBlobs)
            continue;
        std::vector<Entry> expected;
        for (int k = 1; k <= components; ++k)
            expected.emplace_back(stats.at<int>(k, cv::CC_STAT_AREA), stats.at<int>(k, cv::CC_STAT_TOP) + 1,
                                  stats.at<int>(k, cv::CC_STAT_LEFT) + 1, stats.at<int>(k, cv::CC_STAT_HEIGHT),
                                  stats.at<int>(k, cv::CC_STAT_WIDTH), centroids.at<double>(k, 1) + 1.0,
                                  centroids.at<double>(k, 0) + 1.0);
        std::vector<Entry> actual;
        ASSERT_EQ(analyseBlobs(binary.ptr(), binary.rows, binary.cols, ws), components) << n;
        for (int k = 0; k < components; ++k) {
            const Blob& b = ws.blobs[k];
            actual.emplace_back(b.count, b.top, b.left, b.height, b.width, b.row, b.column);
        }
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        for (int k = 0; k < components; ++k) {
            EXPECT_EQ(std::get<0>(actual[k]), std::get<0>(expected[k])) << n;
            EXPECT_EQ(std::get<1>(actual[k]), std::get<1>(expected[k])) << n;
            EXPECT_EQ(std::get<2>(actual[k]), std::get<2>(expected[k])) << n;
            EXPECT_EQ(std::get<3>(actual[k]), std::get<3>(expected[k])) << n;
            EXPECT_EQ(std::get<4>(actual[k]), std::get<4>(expected[k])) << n;
            EXPECT_NEAR(std::get<5>(actual[k]), std::get<5>(expected[k]), 1e-9) << n;
            EXPECT_NEAR(std::get<6>(actual[k]), std::get<6>(expected[k]), 1e-9) << n;
        }
    }
}

TEST(CandidateHelpers, BrightnessBand)
{
    struct Case {
        std::vector<std::uint8_t> profile;
        int run;
        bool pass;
    };
    const Case cases[] = {
        {{200, 200, 30, 30, 30, 30}, 1, true},          // frame of two pixels
        {{200, 30, 30, 200, 10, 10}, 0, true},          // stops at the first bright pixel after the drop
        {{200, 190, 180, 170, 165, 161}, 0, false},     // never below 0.8 of the edge
        {{100, 90, 126, 20, 20}, 0, true},              // brighter than 1.25 of the edge: run 0 whatever dropped
        {{200, 180, 100, 90, 20, 20}, 1, true},         // the largest drop, not the first
        {{200}, 0, false},
    };
    for (const Case& c : cases) {
        const BandResult band = brightnessBand(c.profile.data(), static_cast<int>(c.profile.size()));
        EXPECT_EQ(band.run, c.run);
        EXPECT_EQ(band.pass, c.pass);
    }
}

// --- crafted regions --------------------------------------------------------

namespace {

CandidateResult analyse(const Canvas& canvas, CandidateSwitches switches = {})
{
    static CandidateWorkspace ws;
    canvas.loadInto(ws);
    return analyseCandidate(ws, switches);
}

// The large fiducial with its eyes placed by hand: P2 at angle -alpha/2 and
// P1 at +alpha/2 about the diagonal, so the angle at P0 is alpha.
Canvas eyesAtAngle(double alphaDegrees)
{
    Canvas canvas(124, 124, 200);
    canvas.rect(2, 2, 121, 121, 30);
    const double p0 = 62.0;
    const double rad = 3.14159265358979323846 / 180.0;
    for (const double direction : {45.0 - alphaDegrees / 2, 45.0 + alphaDegrees / 2}) {
        const double x = p0 + 36.0 * std::cos(direction * rad);
        const double y = p0 + 36.0 * std::sin(direction * rad);
        canvas.disc(x, y, 9.0, 200);
        canvas.disc(x, y, 4.0, 10);
    }
    canvas.cone(p0, p0, 4.0, 250, 30);
    return canvas;
}

// A dark pocket closed off in the top-left corner of the square: a fourth
// dark component at every level.
void cutCorner(Canvas& canvas)
{
    canvas.rect(6, 2, 6, 6, 200);
    canvas.rect(2, 6, 6, 6, 200);
}

bool finite(const CandidateResult& r)
{
    for (const RegionPoint& p : r.points)
        if (!std::isfinite(p.row) || !std::isfinite(p.column))
            return false;
    return true;
}

} // namespace

TEST(CandidateAnalysis, FixtureRegionsAreFound)
{
    for (const FiducialStyle& style : {FiducialStyle::large(), FiducialStyle::small()}) {
        const CandidateResult r = analyse(fiducialRegion(style, 12345, 30.0));
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.id, 12345);
        // P0 is the cone's peak: region (side / 2 + 3) counted from 1.
        EXPECT_EQ(r.points[0].row, style.side / 2 + 3);
        EXPECT_EQ(r.points[0].column, style.side / 2 + 3);
        EXPECT_EQ(r.vote, 1);   // a mostly dark region asks for more light
    }
}

TEST(CandidateAnalysis, InnerSizeAbove17)
{
    // Dark square in a frame of two pixels (border runs 1, inner = side - 2),
    // with a peak one pixel down-right of where the centre search starts.
    for (const int side : {19, 20}) {
        Canvas canvas(side, side, 200);
        canvas.rect(2, 2, side - 3, side - 3, 30);
        const int start = 1 + (side - 2 + 1) / 2;   // counted from 1
        canvas.at(start, start) = 250;              // 0-based: start + 1 counted from 1
        const CandidateResult r = analyse(canvas);
        EXPECT_FALSE(r.found);
        // Only a region that passes the size test reaches the centre search.
        EXPECT_EQ(r.points[0].row, side == 19 ? 0.0f : float(start + 1)) << side;
    }
}

TEST(CandidateAnalysis, AngleAtTheCornerEye)
{
    const struct {
        double alpha;
        bool found;
    } cases[] = {{44.0, false}, {46.0, true}, {90.0, true}, {134.0, true}, {136.0, false}};
    for (const auto& c : cases) {
        const CandidateResult r = analyse(eyesAtAngle(c.alpha));
        EXPECT_EQ(r.found, c.found) << c.alpha;
        if (c.found) {
            EXPECT_EQ(r.id, 0);   // no cell painted
        }
    }
}

TEST(CandidateAnalysis, InnerAreaChoosesThePath)
{
    // The corner pocket defeats the large path (four dark components) and
    // lies outside the small path's scan area.
    Canvas small48x50(50, 52, 200);
    small48x50.rect(2, 2, 47, 49, 30);
    kxtools::FiducialPlacement placement;
    placement.style = FiducialStyle::small();
    placement.style.side = 46;
    placement.left = placement.top = 2;
    placement.id = 21930;
    small48x50.paint(placement);
    cutCorner(small48x50);

    placement.style.side = 47;
    Canvas plain49x49(51, 51, 200);
    plain49x49.paint(placement);
    Canvas cut49x49 = plain49x49;
    cutCorner(cut49x49);

    const CandidateResult viaSmall = analyse(small48x50);
    EXPECT_TRUE(viaSmall.found);
    EXPECT_EQ(viaSmall.id, 21930);
    const CandidateResult viaLarge = analyse(plain49x49);
    EXPECT_TRUE(viaLarge.found);
    EXPECT_EQ(viaLarge.id, 21930);
    EXPECT_FALSE(analyse(cut49x49).found);
}

TEST(CandidateAnalysis, LargePathFallsBackToAHigherLevelButSamplesCellsAtTheFirst)
{
    // A bar across the top of the square and cell 0, both a little above the
    // Otsu level t: at t the bar cuts off a fourth dark component, at t + 5
    // it joins the inside. The eyes come from the labelling at t + 5; cell 0
    // so near t is not read, while a clearly bright cell 0 is.
    const FiducialStyle style = FiducialStyle::large();
    const auto geometry = [&] {
        kxtools::FiducialPlacement placement;
        placement.left = placement.top = 2;
        return kxtools::fiducialGeometry(placement);
    }();
    // The level moves with the grey of bar and cell: take a grey v that ends
    // up in (t, t + 5].
    Canvas canvas = fiducialRegion(style);
    int level = -1;
    for (int grey = 60; grey < 190; ++grey) {
        canvas = fiducialRegion(style);
        canvas.rect(2, 8, 121, 9, static_cast<std::uint8_t>(grey));
        canvas.disc(geometry.cells[0].x, geometry.cells[0].y, 4.0, static_cast<std::uint8_t>(grey));
        level = otsuThreshold(canvas.pixels.data(), 124 * 124);
        if (grey > level && grey <= level + 5)
            break;
    }
    CandidateWorkspace ws;
    canvas.loadInto(ws);
    for (const auto& [at, components] : {std::pair{level, 4}, std::pair{level + 5, 3}}) {
        for (int i = 0; i < 124 * 124; ++i)
            ws.binary[i] = ws.region[i] <= at;
        ASSERT_EQ(labelComponents8(ws.binary.data(), 124, 124, ws, ws.labels.data()), components);
    }
    const CandidateResult near = analyse(canvas);
    EXPECT_FALSE(near.found);
    EXPECT_EQ(near.id, 1 << 14);
    canvas.disc(geometry.cells[0].x, geometry.cells[0].y, 4.0, 200);
    const CandidateResult r = analyse(canvas);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.id, 1 << 14);
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(r.points[k].row, near.points[k].row);
        EXPECT_EQ(r.points[k].column, near.points[k].column);
    }
}

TEST(CandidateAnalysis, IdentifierAndItsFilter)
{
    const struct {
        int id;
        std::uint16_t mod;
        bool found;
    } cases[] = {{12, 4, true}, {13, 4, false}, {13, 0, true}, {0, 1, true}, {32767, 1, true}, {32767, 7, true}};
    for (const auto& c : cases) {
        CandidateSwitches switches;
        switches.filterFidMod = c.mod;
        const CandidateResult r = analyse(fiducialRegion(FiducialStyle::small(), c.id, 200.0), switches);
        EXPECT_EQ(r.found, c.found) << c.id << " mod " << c.mod;
        EXPECT_EQ(r.id, c.id);    // kept when the filter rejects it
        EXPECT_EQ(r.vote, c.found ? 1 : 0);
    }
}

TEST(CandidateAnalysis, CellsAllBrightOrAllDark)
{
    CandidateWorkspace ws;
    for (const auto& [value, id] : {std::pair{200, 32767}, std::pair{30, 0}}) {
        Canvas(60, 60, static_cast<std::uint8_t>(value)).loadInto(ws);
        RegionPoint p0{30, 30}, p1{42, 30}, p2{30, 42};
        EXPECT_EQ(sampleFiducialPattern(p0, p1, p2, 100, ws, 1).id, id);
    }
}

TEST(CandidateAnalysis, EyesTurnedTheOtherWayAreSwapped)
{
    CandidateWorkspace ws;
    fiducialRegion(FiducialStyle::large(), 12345).loadInto(ws);
    // Eyes of the painted fiducial (angle 0) given in the wrong order.
    RegionPoint p0{63, 63}, p1{63, 99}, p2{99, 63};
    const PatternResult pattern = sampleFiducialPattern(p0, p1, p2, 115, ws, 1);
    EXPECT_EQ(pattern.id, 12345);
    EXPECT_EQ(p1.row, 99.0f);
    EXPECT_EQ(p2.column, 99.0f);
}

TEST(CandidateAnalysis, InvertedRegionWithDarkCentredEyes)
{
    Canvas canvas = fiducialRegion(FiducialStyle::large(), 10922, 135.0);
    const CandidateResult bright = analyse(canvas);
    for (auto& v : canvas.pixels)
        v = static_cast<std::uint8_t>(255 - v);
    CandidateSwitches switches;
    switches.whiteCenterEyes = false;
    const CandidateResult dark = analyse(canvas, switches);
    ASSERT_TRUE(dark.found);
    EXPECT_EQ(dark.id, bright.id);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dark.points[k].row, bright.points[k].row);
        EXPECT_EQ(dark.points[k].column, bright.points[k].column);
    }
    EXPECT_EQ(dark.vote, -bright.vote);
}

TEST(CandidateAnalysis, RegionsThatMustBeRejected)
{
    Canvas flatEyes = fiducialRegion(FiducialStyle::small(), 0);
    {
        // Clipped black eyes: flat 3 x 4 blocks in bright rings. Their
        // weights sum to 0, which would make a NaN point.
        const auto g = [] {
            kxtools::FiducialPlacement placement;
            placement.style = FiducialStyle::small();
            placement.left = placement.top = 2;
            return kxtools::fiducialGeometry(placement);
        }();
        for (const auto& eye : {g.p1, g.p2}) {
            const int x = static_cast<int>(eye.x), y = static_cast<int>(eye.y);
            flatEyes.rect(x - 3, y - 3, x + 3, y + 4, 200);
            flatEyes.rect(x - 1, y - 1, x + 1, y + 2, 10);
        }
    }
    Canvas twoValued(124, 124, 200);
    twoValued.rect(2, 2, 121, 121, 30);
    Canvas noFrame = fiducialRegion(FiducialStyle::large(), 5);
    noFrame.rect(0, 0, 123, 1, 30);   // top border as dark as the square

    const struct {
        const char* name;
        Canvas canvas;
    } cases[] = {
        {"one value", Canvas(124, 124, 100)},
        {"one value black", Canvas(124, 124, 0)},
        {"two values", twoValued},
        {"flat small eyes", flatEyes},
        {"no frame at the top", noFrame},
        {"tiny", Canvas(3, 2, 200)},
        {"empty", Canvas(0, 0, 0)},
    };
    for (const auto& c : cases) {
        const CandidateResult r = analyse(c.canvas);
        EXPECT_FALSE(r.found) << c.name;
        EXPECT_EQ(r.vote, 0) << c.name;
        EXPECT_TRUE(finite(r)) << c.name;
    }
}

// The inside of a large fiducial's dark eye seen from close by, boxed by the
// coarse stage: a bright ring around a flat dark disc under camera noise of
// 2 grey levels. The noise offers a corner eye and dark spots a few levels
// apart, and no identifier is read from it.
TEST(CandidateAnalysis, NoiseInAFlatPatchIsNoFiducial)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 2.0);
    int found = 0;
    for (int k = 0; k < 300; ++k) {
        Canvas canvas(44, 44, 200);
        canvas.disc(21.5, 21.5, 17.0, static_cast<std::uint8_t>(10 + k % 40));
        for (auto& v : canvas.pixels)
            v = static_cast<std::uint8_t>(std::clamp(std::lround(v + noise(rng)), 0L, 255L));
        found += analyse(canvas).found ? 1 : 0;
    }
    EXPECT_EQ(found, 0);
}

// A cell whose sample lies near the bit threshold (a cell sampled off its
// edge) leaves the identifier unread; the same cell clearly bright or dark
// is read.
TEST(CandidateAnalysis, ACellNearTheThresholdIsNotRead)
{
    const int id = 21930;
    kxtools::FiducialPlacement placement;
    placement.style = FiducialStyle::large();
    placement.left = placement.top = 2;
    placement.id = id;
    const auto cell = kxtools::fiducialGeometry(placement).cells[3];
    const struct {
        std::uint8_t value;
        bool found;
    } cases[] = {{200, true}, {30, true}, {125, false}, {105, false}};
    for (const auto& c : cases) {
        Canvas canvas = fiducialRegion(FiducialStyle::large(), id);
        canvas.disc(cell.x, cell.y, placement.style.cellRadius, c.value);
        const CandidateResult r = analyse(canvas);
        EXPECT_EQ(r.found, c.found) << int(c.value);
        if (c.found) {
            EXPECT_EQ(r.id, c.value > 115 ? id | 1 << 11 : id & ~(1 << 11)) << int(c.value);
        }
    }
}

TEST(CandidateAnalysis, CornerEyeFoundOnEverySideOfTheSearchStart)
{
    // Perspective moves the corner eye off the middle of the inner area, where
    // the centre search starts. A square widened by 4 pixels on a side moves
    // that middle 2 pixels from the eye.
    constexpr int grow = 4;
    for (const FiducialStyle& style : {FiducialStyle::large(), FiducialStyle::small()})
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                SCOPED_TRACE(testing::Message() << "side " << style.side << " start moved " << dx << ", " << dy);
                const int width = style.side + 4 + (dx != 0 ? grow : 0);
                const int height = style.side + 4 + (dy != 0 ? grow : 0);
                Canvas canvas(width, height, 200);
                canvas.rect(2, 2, width - 3, height - 3, style.squareValue);
                kxtools::FiducialPlacement placement;
                placement.style = style;
                placement.left = 2 + (dx < 0 ? grow : 0);
                placement.top = 2 + (dy < 0 ? grow : 0);
                placement.id = 12345;
                placement.angleDegrees = 30.0;
                canvas.paint(placement);
                const CandidateResult r = analyse(canvas);
                ASSERT_TRUE(r.found);
                EXPECT_EQ(r.id, 12345);
                const auto g = kxtools::fiducialGeometry(placement);
                EXPECT_EQ(r.points[0].row, g.p0.y + 1);
                EXPECT_EQ(r.points[0].column, g.p0.x + 1);
            }
}

TEST(CandidateAnalysis, CentreSearchNeverLeavesTheRegion)
{
    // A gradient that keeps pulling the search up and left, in the smallest
    // regions that pass the size test.
    for (int side = 20; side <= 40; ++side) {
        Canvas canvas(side, side, 200);
        canvas.rect(1, 1, side - 2, side - 2, 0);
        for (int y = 1; y < side - 1; ++y)
            for (int x = 1; x < side - 1; ++x)
                canvas.at(x, y) = static_cast<std::uint8_t>(std::max(0, 150 - 6 * (x + y)));
        const CandidateResult r = analyse(canvas);
        EXPECT_FALSE(r.found);
    }
}
