// Coarse stage of the fiducial image model on hand-made edge maps and boxes.
#include "model/fiducial/CoarseCandidates.h"

#include <gtest/gtest.h>

#include <vector>

using namespace fiducial;

namespace {

// Row-major map with one byte per pixel, 0 for background and 1 for an edge. Coordinates are
// 0-based and unchecked, so a shape that leaves the map writes into the wrong row or past the
// vector. Shapes take height before width.
struct EdgeMap {
    int width;
    int height;
    std::vector<std::uint8_t> pixels;
    EdgeMap(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, 0) {}
    void set(int x, int y) { pixels[static_cast<std::size_t>(y) * width + x] = 1; }
    // Outline of a box, top-left (x, y), 0-based.
    void outline(int x, int y, int h, int w)
    {
        for (int i = 0; i < w; ++i) {
            set(x + i, y);
            set(x + i, y + h - 1);
        }
        for (int j = 0; j < h; ++j) {
            set(x, y + j);
            set(x + w - 1, y + j);
        }
    }
    void fill(int x, int y, int h, int w)
    {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                set(x + i, y + j);
    }
};

// Runs the blob search once on construction. The table must already hold maxCandidates entries
// when the constructor body runs, because the search writes through its raw pointer.
struct Blobs {
    CoarseWorkspace workspace;
    std::vector<CoarseBlob> table = std::vector<CoarseBlob>(maxCandidates);
    int count = 0;
    explicit Blobs(const EdgeMap& map)
    {
        count = findCoarseBlobs(map.pixels.data(), map.width, map.height, workspace, table.data());
    }
};

} // namespace

TEST(CoarseBlobs, BoxValidity)
{
    struct Case {
        const char* name;
        int height;
        int width;
        bool filled;
        bool valid;
    };
    // Each row sits on one side of a limit: height 5 passes and 4 fails, a side of 50 passes and
    // 51 fails, and 20 x 10 is exactly twice as high as wide.
    const Case cases[] = {
        {"5 x 10", 5, 10, false, true},
        {"4 x 10", 4, 10, false, false},      // 24 + 3 pixels: only too low
        {"50 x 30", 50, 30, false, true},
        {"51 x 30", 51, 30, false, false},
        {"30 x 51", 30, 51, false, false},
        {"20 x 10", 20, 10, false, true},
        {"21 x 10", 21, 10, false, false},    // height more than twice the width
        {"10 x 21", 10, 21, false, false},
        {"filled 10 x 10", 10, 10, true, false},   // fill above 0.95
        {"filled 5 x 5", 5, 5, true, false},
    };
    for (const Case& c : cases) {
        EdgeMap map(80, 80);
        if (c.filled)
            map.fill(3, 4, c.height, c.width);
        else
            map.outline(3, 4, c.height, c.width);
        // The outline of the 4 x 10 box has only 2 * 10 + 2 * 2 = 24 pixels, one short of the
        // minimum count. Three inner pixels bring it to 27, so the blob is kept and its height
        // alone makes it invalid.
        if (c.height == 4)
            map.fill(4, 5, 1, 3);
        const Blobs blobs(map);
        // A box that fails the shape rules still takes a table entry; only its valid flag tells it
        // apart.
        ASSERT_EQ(blobs.count, 1) << c.name;
        const CoarseBlob& b = blobs.table[0];
        EXPECT_EQ(b.valid, c.valid) << c.name;
        // Blob positions count from 1, so a box drawn at x = 3, y = 4 is reported at left 4, top
        // 5.
        EXPECT_EQ(b.top, 5) << c.name;
        EXPECT_EQ(b.left, 4) << c.name;
        EXPECT_EQ(b.height, c.height) << c.name;
        EXPECT_EQ(b.width, c.width) << c.name;
        // The entry after the last blob must read as empty: top -1, fill ratio -16384 and not
        // valid.
        EXPECT_EQ(blobs.table[1].top, -1);
        EXPECT_EQ(blobs.table[1].fillRatio, -16384);
        EXPECT_FALSE(blobs.table[1].valid);
    }
}

TEST(CoarseBlobs, SparseBlobIsBelowTheFillLimit)
{
    // An L of 50 + 49 pixels in a 50 x 50 box: 0.04, below 0.075; its
    // outline (196 pixels, 0.078) is above.
    EdgeMap sparse(60, 60), outline(60, 60);
    // A vertical stroke in column 3, rows 3 to 52. The next stroke starts beside its lowest pixel,
    // so both form one blob whose box matches the outline's, and only the fill differs.
    sparse.fill(3, 3, 50, 1);
    sparse.fill(4, 52, 1, 49);
    outline.outline(3, 3, 50, 50);
    EXPECT_FALSE(Blobs(sparse).table[0].valid);
    EXPECT_TRUE(Blobs(outline).table[0].valid);
}

TEST(CoarseBlobs, PixelCountLimits)
{
    const struct {
        int pixels;
        // Both limits are inclusive. Only the count is checked here: 25 pixels form a single row,
        // far too low for a valid box, yet the blob is kept.
        int kept;
    } cases[] = {{24, 0}, {25, 1}, {2500, 1}, {2501, 0}};
    for (const auto& c : cases) {
        EdgeMap map(60, 60);
        // Pixels fill rows of 52 from (3, 3). Even 2501 of them end in row 51, clear of the
        // border, so only the pixel count can drop the blob.
        for (int i = 0; i < c.pixels; ++i)
            map.set(3 + i % 52, 3 + i / 52);
        EXPECT_EQ(Blobs(map).count, c.kept) << c.pixels;
    }
}

TEST(CoarseBlobs, BlobsTouchingTheBorderAreDropped)
{
    EdgeMap map(60, 60);
    map.outline(10, 10, 12, 12);            // kept
    map.outline(30, 30, 12, 12);            // tied to the right border by a line
    // The box itself ends at column 41; the line carries the blob to column 59, the last one, and
    // the whole blob goes with it.
    for (int x = 41; x < 60; ++x)
        map.set(x, 35);
    map.outline(0, 45, 10, 10);             // on the left border
    map.outline(10, 49, 11, 11);            // on the bottom row
    const Blobs blobs(map);
    ASSERT_EQ(blobs.count, 1);
    EXPECT_EQ(blobs.table[0].top, 11);
    EXPECT_EQ(blobs.table[0].left, 11);
}

TEST(CoarseBlobs, AtMost250BlobsInScanOrder)
{
    EdgeMap map(maxReducedWidth, maxReducedHeight);
    int drawn = 0;
    // Blocks repeat every 7 pixels, leaving gaps of 2 so that they never merge. Being completely
    // filled they are not valid boxes, but they still count towards the cap.
    for (int y = 2; y + 6 < map.height; y += 7)
        for (int x = 2; x + 6 < map.width; x += 7, ++drawn)
            map.fill(x, y, 5, 5);   // 25 pixels each
    ASSERT_GT(drawn, maxCandidates);
    const Blobs blobs(map);
    EXPECT_EQ(blobs.count, maxCandidates);
    const int perRow = (map.width - 8) / 7 + 1;
    // The last kept entry shows that the cap cuts in scan order. With a width of 320, perRow is
    // 312 / 7 + 1 = 45, so entry 249 is in block row 5, block column 24: top 3 + 35 = 38, left 3 +
    // 168 = 171.
    EXPECT_EQ(blobs.table[maxCandidates - 1].top, 3 + 7 * ((maxCandidates - 1) / perRow));
    EXPECT_EQ(blobs.table[maxCandidates - 1].left, 3 + 7 * ((maxCandidates - 1) % perRow));
}

TEST(CoarseBlobs, OrderedBySizeAndGroupedByNesting)
{
    // row, column, height, width (full resolution, counted from 1)
    CandidateBox boxes[] = {
        {120, 120, 40, 40},   // inside the second
        {100, 100, 200, 200},
        {500, 500, 80, 80},
        {600, 100, 40, 40},   // same area as the first, separate: keeps its place after it
        {110, 110, 100, 100}, // inside the second
    };
    // Left uninitialised on purpose of the check below: the 0 expected after the fifth group has
    // to be written by the call.
    std::uint8_t groups[maxCandidates];
    orderAndGroupCandidates(boxes, groups, 5);
    const int expectedRows[] = {100, 110, 500, 120, 600};
    // A group number is the 1-based sorted position of the outermost box, so numbers can skip.
    // Areas sort as 40000, 10000, 6400, 1600, 1600; the first, second and fourth nest and share 1,
    // while the separate boxes get their own positions 3 and 5.
    const int expectedGroups[] = {1, 1, 3, 1, 5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(boxes[i].row, expectedRows[i]) << i;
        EXPECT_EQ(groups[i], expectedGroups[i]) << i;
    }
    EXPECT_EQ(groups[5], 0);
}

TEST(CoarseStage, ReducedImageSizesAndSampling)
{
    const struct {
        int width;
        int height;
        int reducedWidth;
        // The reduction is by 4 up to 320 x 256. The 2000 x 2000 image would give 500 x 500, so it
        // is cut to the limit.
        int reducedHeight;
    } cases[] = {{640, 480, 160, 120}, {1280, 960, 320, 240}, {1280, 1024, 320, 256}, {2000, 2000, 320, 256}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(c.width) * c.height);
        // Only pixels at offset 2 in both directions of each 4 x 4 cell are 1. Sampling at another
        // offset, or with a step other than 4 for the largest image, would hit zeros.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                image[static_cast<std::size_t>(y) * c.width + x] = static_cast<std::uint8_t>(x % 4 == 2 && y % 4 == 2);
        std::vector<std::uint8_t> reduced(maxReducedPixels);
        int w = 0, h = 0;
        downsampleImage(image.data(), c.width, c.height, reduced.data(), w, h);
        EXPECT_EQ(w, c.reducedWidth);
        EXPECT_EQ(h, c.reducedHeight);
        for (int i = 0; i < w * h; ++i)
            ASSERT_EQ(reduced[i], 1) << c.width << "x" << c.height << " at " << i;
    }
}

TEST(CoarseStage, EdgesAreAboveTheMeanDiagonalEnergy)
{
    // One bright pixel in a dark reduced image: its own diagonals and those
    // of its up-left neighbours carry energy.
    std::vector<std::uint8_t> reduced(40 * 30, 10);
    // The step is 110 - 10 = 100. The pixel belongs to four 2 x 2 squares and lies on one diagonal
    // of each, which gives the four equal energies checked below.
    reduced[12 * 40 + 20] = 110;
    std::vector<std::int32_t> energy(reduced.size());
    std::vector<std::uint8_t> edges(reduced.size());
    computeEdgeMap(reduced.data(), 40, 30, energy.data(), edges.data());
    EXPECT_EQ(energy[12 * 40 + 20], 64 * 100 * 100);   // one diagonal sees the step
    EXPECT_EQ(energy[11 * 40 + 19], 64 * 100 * 100);
    EXPECT_EQ(energy[11 * 40 + 20], 64 * 100 * 100);
    EXPECT_EQ(energy[12 * 40 + 19], 64 * 100 * 100);
    int count = 0;
    for (const auto e : edges)
        count += e;
    // Edges are 0 or 1, so the sum counts them. Four energies of 640000 spread over 1200 pixels
    // give a mean near 2133, which only those four exceed.
    EXPECT_EQ(count, 4);
    // A uniform image has no edge at all.
    std::fill(reduced.begin(), reduced.end(), 77);
    computeEdgeMap(reduced.data(), 40, 30, energy.data(), edges.data());
    // Energy and mean are both 0 here, so the comparison has to be strict; accepting equality
    // would mark every pixel.
    EXPECT_EQ(std::count(edges.begin(), edges.end(), 1), 0);
}
