/*
 * Finds coarse fiducial candidates in a grey image: it samples the image down by four, marks
 * pixels whose diagonal differences exceed the mean energy, and collects connected marks into
 * boxes. The edge map and the blob search work on the reduced size that the downsampling returns.
 * A separate step sorts candidate boxes by area and groups nested ones. Results go into buffers of
 * the caller, and the flood fill borrows its map and stack from a CoarseWorkspace, so concurrent
 * searches need one each.
 */
#include "model/fiducial/CoarseCandidates.h"

#include "model/fiducial/FiducialCandidate.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace fiducial {

namespace {

// Largest reduced image plus a one-pixel frame on every side. It also bounds the fill stack, since
// a pixel is pushed at most once.
constexpr int framedPixels = (maxReducedWidth + 2) * (maxReducedHeight + 2);

// The product is formed in 64 bits and then saturated to the 32-bit range, so huge boxes compare
// as equal.
long long boxArea(const CandidateBox& box)
{
    return std::clamp(static_cast<long long>(box.height) * box.width, static_cast<long long>(INT32_MIN),
                      static_cast<long long>(INT32_MAX));
}

// Shared borders count as inside, so two identical boxes hold each other.
bool holds(const CandidateBox& outer, const CandidateBox& inner)
{
    return outer.row <= inner.row && outer.row + outer.height >= inner.row + inner.height &&
           outer.column <= inner.column && outer.column + outer.width >= inner.column + inner.width;
}

} // namespace

CoarseWorkspace::CoarseWorkspace() : framed(framedPixels), stack(framedPixels) {}

void downsampleImage(const std::uint8_t* image, int width, int height, std::uint8_t* reduced,
                     int& reducedWidth, int& reducedHeight)
{
    // Rounds to the nearest quarter; an image beyond the maximum is cropped at the right and
    // bottom, not scaled further.
    reducedWidth = std::min(maxReducedWidth, (width + 2) / 4);
    reducedHeight = std::min(maxReducedHeight, (height + 2) / 4);
    for (int r = 0; r < reducedHeight; ++r) {
        const int row = std::min(4 * r + 2, height - 1);
        const std::uint8_t* source = image + static_cast<long>(row) * width;
        // The clamp matters when rounding went up: width 6 gives 2 columns, and the second would
        // read column 6, so it reads 5.
        for (int c = 0; c < reducedWidth; ++c)
            reduced[r * reducedWidth + c] = source[std::min(4 * c + 2, width - 1)];
    }
}

void computeEdgeMap(const std::uint8_t* reduced, int width, int height, std::int32_t* energy,
                    std::uint8_t* edges)
{
    const int pixels = width * height;
    for (int y = 0; y < height; ++y) {
        const int y1 = std::min(y + 1, height - 1);
        for (int x = 0; x < width; ++x) {
            const int x1 = std::min(x + 1, width - 1);
            const int d1 = reduced[y1 * width + x] - reduced[y * width + x1];
            const int d2 = reduced[y * width + x] - reduced[y1 * width + x1];
            energy[y * width + x] = 64 * d1 * d1 + 64 * d2 * d2;
        }
    }
    // Mean energy in fixed point: every term e R / 2^31 rounded, R = 2^31 / pixels.
    const long long reciprocal =
        std::min<long long>((2147483648LL + pixels / 2) / std::max(pixels, 1), INT32_MAX);
    long long mean = 0;
    for (int i = 0; i < pixels; ++i) {
        // Each term is rounded by itself, so weak pixels add nothing: at 320 x 240 the reciprocal
        // is 27962 and energies up to 38400 round to 0. A flat image has mean 0 and, the
        // comparison below being strict, no edges.
        const long long term = (energy[i] * reciprocal + (1LL << 30)) >> 31;
        mean = std::min<long long>(mean + term, INT32_MAX);
    }
    // The edge gain is 1.0: the threshold is the mean itself.
    for (int i = 0; i < pixels; ++i)
        edges[i] = energy[i] > mean;
}

// The table needs room for maxCandidates entries; unused ones are reset. A group of unsuitable
// area takes no entry, while one failing the shape tests keeps its entry with valid false. The
// scan ends once the table is full.
int findCoarseBlobs(const std::uint8_t* edges, int width, int height, CoarseWorkspace& workspace,
                    CoarseBlob* table)
{
    const int stride = width + 2;
    std::uint8_t* map = workspace.framed.data();
    int* stack = workspace.stack.data();
    std::fill_n(map, stride * (height + 2), std::uint8_t{0});
    for (int y = 0; y < height; ++y)
        std::copy_n(edges + y * width, width, map + (y + 1) * stride + 1);

    // 4-connected flood fill from `start`, clearing the pixels it visits; the
    // frame of 0 keeps it inside the map.
    struct Extent {
        int count = 0, minRow = INT32_MAX, maxRow = -1, minColumn = INT32_MAX, maxColumn = -1;
    };
    auto fill = [&](int start) {
        Extent extent;
        int depth = 0;
        stack[depth++] = start;
        map[start] = 0;
        while (depth > 0) {
            const int i = stack[--depth];
            const int row = i / stride - 1;
            const int column = i % stride - 1;
            ++extent.count;
            extent.minRow = std::min(extent.minRow, row);
            extent.maxRow = std::max(extent.maxRow, row);
            extent.minColumn = std::min(extent.minColumn, column);
            extent.maxColumn = std::max(extent.maxColumn, column);
            for (const int j : {i - stride, i + stride, i - 1, i + 1})
                if (map[j]) {
                    // Cleared when pushed, not when popped, so no neighbour can push it twice.
                    map[j] = 0;
                    stack[depth++] = j;
                }
        }
        return extent;
    };

    // Groups touching the outermost rows or columns are no candidates.
    for (int x = 0; x < width; ++x) {
        for (const int y : {0, height - 1}) {
            const int i = (y + 1) * stride + x + 1;
            if (map[i])
                fill(i);
        }
    }
    for (int y = 0; y < height; ++y) {
        for (const int x : {0, width - 1}) {
            const int i = (y + 1) * stride + x + 1;
            if (map[i])
                fill(i);
        }
    }

    std::fill_n(table, maxCandidates, CoarseBlob{});
    int blobs = 0;
    for (int y = 1; y + 1 < height && blobs < maxCandidates; ++y) {
        for (int x = 1; x + 1 < width && blobs < maxCandidates; ++x) {
            const int i = (y + 1) * stride + x + 1;
            if (!map[i])
                continue;
            const Extent extent = fill(i);
            if (extent.count < minBlobArea || extent.count > maxBlobArea)
                continue;
            CoarseBlob& blob = table[blobs++];
            // Extents count from 0, the table's top and left from 1.
            blob.top = extent.minRow + 1;
            blob.left = extent.minColumn + 1;
            blob.height = extent.maxRow - extent.minRow + 1;
            blob.width = extent.maxColumn - extent.minColumn + 1;
            // Share of the box covered, with 16384 as full: 100 pixels in a 20 x 20 box give 4096.
            blob.fillRatio = 16384 * extent.count / (blob.height * blob.width);
            blob.valid = blob.height <= 2 * blob.width && blob.width <= 2 * blob.height &&
                         blob.height >= minBoxHeight && blob.height <= maxBoxHeight &&
                         blob.width >= minBoxWidth && blob.width <= maxBoxWidth &&
                         blob.fillRatio >= minFillRatio && blob.fillRatio <= maxFillRatio;
        }
    }
    return blobs;
}

// Sorts largest first, so a container precedes what it holds, then gives each box the group of the
// first box holding it. An unclaimed box opens group i + 1, so numbers can skip: two nested boxes
// followed by a separate one get 1, 1, 3. The groups array needs maxCandidates entries, and 0
// means unassigned.
void orderAndGroupCandidates(CandidateBox* boxes, std::uint8_t* groups, int count)
{
    // Insertion sort: stable, in place, no allocation.
    for (int i = 1; i < count; ++i) {
        const CandidateBox box = boxes[i];
        const long long area = boxArea(box);
        int j = i;
        for (; j > 0 && boxArea(boxes[j - 1]) < area; --j)
            boxes[j] = boxes[j - 1];
        boxes[j] = box;
    }
    std::fill_n(groups, maxCandidates, std::uint8_t{0});
    for (int i = 0; i < count; ++i) {
        if (groups[i] == 0)
            groups[i] = static_cast<std::uint8_t>(i + 1);
        for (int j = i + 1; j < count; ++j)
            if (groups[j] == 0 && holds(boxes[i], boxes[j]))
                groups[j] = groups[i];
    }
}

double columnMeans(const std::uint8_t* image, int width, int height)
{
    return regionColumnMeans(image, height, width);
}

} // namespace fiducial
