#include "model/fiducial/FiducialCandidate.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace fiducial {

namespace {

// nearest(a / b) for a >= 0, b > 0: halves away from zero.
int nearestRatio(int a, int b)
{
    return (2 * a + b) / (2 * b);
}

// Grey levels by which the corner eye must rise above the bit threshold. A
// real eye stands some 50-100 levels above it; a flat patch (plain texture,
// the inside of a large fiducial's dark eye) offers a "corner eye" and "dark
// spots" in its camera noise, a few levels apart, and every identifier read
// from it is noise.
constexpr int minimumEyeContrast = 16;
// A cell is read only when its sample lies this share of the way from the
// threshold to the corner eye above it, or to the dark eyes below it. Real
// cells lie 0.6 or more of the way; a sample nearer the threshold is one
// taken off a cell's edge or in texture, and the identifier is not read.
constexpr double minimumCellMargin = 1.0 / 3.0;

struct Cell {
    int a;
    int b;
    int d;
};

// Cells 0 to 9 on the outer ring at 22.5 degree steps, 10 to 14 on the inner
// ring at 45 degree steps, on the side of the corner eye away from the others.
constexpr Cell cellTable[15] = {
    {-634, -773, 850}, {-882, -471, 850}, {-995, -98, 850}, {-957, 290, 850},
    {-773, 634, 850},  {-471, 882, 850},  {-98, 995, 850},  {290, 957, 850},
    {634, 773, 850},   {882, 471, 850},   {-707, -707, 1417}, {-1000, 0, 1417},
    {-707, 707, 1417}, {0, 1000, 1417},   {707, 707, 1417},
};

class RegionView {
public:
    explicit RegionView(const CandidateWorkspace& ws) : data(ws.region.data()), h(ws.height), w(ws.width) {}
    // (row, column) counted from 1.
    int at(int row, int column) const { return data[(row - 1) * w + (column - 1)]; }
    bool inside(int row, int column) const { return row >= 1 && row <= h && column >= 1 && column <= w; }
    int height() const { return h; }
    int width() const { return w; }

private:
    const std::uint8_t* data;
    int h;
    int w;
};

// The pixel under a point of the region, rounded to the nearest pixel.
int valueNear(const RegionView& view, const RegionPoint& p)
{
    const int row = std::clamp(static_cast<int>(std::lround(p.row)), 1, view.height());
    const int column = std::clamp(static_cast<int>(std::lround(p.column)), 1, view.width());
    return view.at(row, column);
}

// budgetSpentOut: whether the provisional labels ran out before the last pixel.
template <bool eight>
int labelComponents(const std::uint8_t* binary, int height, int width, CandidateWorkspace& ws,
                    std::uint8_t* labels, bool* budgetSpentOut = nullptr)
{
    const int n = height * width;
    std::fill_n(labels, n, std::uint8_t{0});
    int* parent = ws.parent.data();
    int* size = ws.size.data();
    auto find = [parent](int a) {
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    };
    auto unite = [&](int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b)
            return;
        if (size[a] < size[b])
            std::swap(a, b);
        parent[b] = a;
        size[a] += size[b];
    };

    int used = 0;
    bool budgetSpent = false;
    for (int y = 0; y < height && !budgetSpent; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            if (!binary[i])
                continue;
            // Set neighbours that touch each other were joined when the later
            // of them was labelled: join only those that may still differ.
            const int left = x > 0 ? labels[i - 1] : 0;
            const int up = y > 0 ? labels[i - width] : 0;
            int label = 0;
            if (eight) {
                const int upLeft = y > 0 && x > 0 ? labels[i - width - 1] : 0;
                const int upRight = y > 0 && x + 1 < width ? labels[i - width + 1] : 0;
                if (up != 0) {
                    label = up;
                } else if (upRight != 0) {
                    label = upRight;
                    if (upLeft != 0)
                        unite(upRight, upLeft);
                    else if (left != 0)
                        unite(upRight, left);
                } else {
                    label = upLeft != 0 ? upLeft : left;
                }
            } else {
                label = up != 0 ? up : left;
                if (up != 0 && left != 0)
                    unite(up, left);
            }
            if (label == 0) {
                if (used == maxProvisionalLabels) {
                    budgetSpent = true;
                    break;
                }
                label = ++used;
                parent[label] = label;
                size[label] = 1;
            }
            labels[i] = static_cast<std::uint8_t>(label);
        }
    }

    if (budgetSpentOut)
        *budgetSpentOut = budgetSpent;
    // Number the roots in the order of their first provisional label.
    int* number = ws.number.data();
    std::fill_n(number, used + 1, 0);
    int count = 0;
    for (int l = 1; l <= used; ++l) {
        const int root = find(l);
        if (number[root] == 0)
            number[root] = ++count;
    }
    // size[] is free again: final number per provisional label.
    for (int l = 1; l <= used; ++l)
        size[l] = number[find(l)];
    for (int i = 0; i < n; ++i)
        if (labels[i])
            labels[i] = static_cast<std::uint8_t>(size[labels[i]]);
    return count;
}

// A window of half size `half` around (row, column), which must lie inside
// the region: the 4-connected component under its centre among the marked
// pixels, grown by the cross neighbourhood when small, and its weighted centroid.
struct WindowComponent {
    bool centreMarked = false;
    bool touchesBorder = false;
    bool weighted = false;  // the weights have a positive sum
    double row = 0.0;
    double column = 0.0;
};

enum class Spot { dark, bright };

// untilBorder: a component that reaches the window border is of no further
// interest; its point is not computed.
WindowComponent windowComponent(CandidateWorkspace& ws, int row, int column, int half, int threshold,
                                Spot spot, int growLimit, bool untilBorder)
{
    WindowComponent out;
    const RegionView view(ws);
    const int side = 2 * half + 1;
    const int n = side * side;
    const int top = row - half;
    const int left = column - half;
    auto value = [&](int k) { return view.at(top + k / side, left + k % side); };
    auto marked = [&](int k) { return spot == Spot::dark ? value(k) < threshold : value(k) > threshold; };
    auto onBorder = [side](int k) {
        const int i = k / side, j = k % side;
        return i == 0 || j == 0 || i == side - 1 || j == side - 1;
    };
    const int centre = half * side + half;

    // Component pixels in list[0, count), membership in member[].
    std::uint8_t* member = ws.visited.data();
    int* list = ws.stack.data();
    std::fill_n(member, n, std::uint8_t{0});
    int count = 0;
    // Provisional labels of a 4-connected labelling never touch each other,
    // so a window of at most twice the label budget cannot run out of them:
    // there a flood fill from the centre finds the labelling's component.
    if (n <= 2 * maxProvisionalLabels) {
        if (!marked(centre))
            return out;
        if (untilBorder) {
            // Most spots lie in flat dark areas: a straight run of marked
            // pixels to the border settles them without a fill.
            for (const int step : {-side, side, -1, 1}) {
                int k = centre;
                int reach = 0;
                while (reach < half && marked(k + step)) {
                    k += step;
                    ++reach;
                }
                if (reach == half) {
                    out.centreMarked = true;
                    out.touchesBorder = true;
                    return out;
                }
            }
        }
        member[centre] = 1;
        list[count++] = centre;
        for (int next = 0; next < count; ++next) {
            const int k = list[next];
            if (onBorder(k)) {
                out.touchesBorder = true;
                if (untilBorder) {
                    out.centreMarked = true;
                    return out;
                }
            }
            const int i = k / side, j = k % side;
            for (const int m : {k - side, k + side, k - 1, k + 1}) {
                const bool inside = (m == k - side && i > 0) || (m == k + side && i + 1 < side) ||
                                    (m == k - 1 && j > 0) || (m == k + 1 && j + 1 < side);
                if (inside && !member[m] && marked(m)) {
                    member[m] = 1;
                    list[count++] = m;
                }
            }
        }
    } else {
        std::uint8_t* marks = ws.binary.data();
        for (int k = 0; k < n; ++k)
            marks[k] = marked(k);
        std::uint8_t* labels = ws.labels.data();
        labelComponents<false>(marks, side, side, ws, labels);
        const int label = labels[centre];
        if (label == 0)
            return out;
        for (int k = 0; k < n; ++k)
            if (labels[k] == label) {
                member[k] = 1;
                list[count++] = k;
                out.touchesBorder = out.touchesBorder || onBorder(k);
            }
        if (untilBorder && out.touchesBorder) {
            out.centreMarked = true;
            return out;
        }
    }
    out.centreMarked = true;

    int total = count;
    if (count <= growLimit) {
        for (int c = 0; c < count; ++c) {
            const int k = list[c];
            const int i = k / side, j = k % side;
            const int neighbours[4] = {i > 0 ? k - side : -1, i + 1 < side ? k + side : -1,
                                       j > 0 ? k - 1 : -1, j + 1 < side ? k + 1 : -1};
            for (const int m : neighbours)
                if (m >= 0 && !member[m]) {
                    member[m] = 1;
                    list[total++] = m;
                }
        }
    }

    int extreme = spot == Spot::dark ? 0 : 255;
    for (int c = 0; c < total; ++c)
        extreme = spot == Spot::dark ? std::max(extreme, value(list[c])) : std::min(extreme, value(list[c]));
    long long sum = 0;
    long long sumRow = 0;
    long long sumColumn = 0;
    for (int c = 0; c < total; ++c) {
        const int k = list[c];
        const int weight = spot == Spot::dark ? extreme - value(k) : value(k) - extreme;
        sum += weight;
        sumRow += static_cast<long long>(weight) * (top + k / side);
        sumColumn += static_cast<long long>(weight) * (left + k % side);
    }
    if (sum > 0) {
        out.weighted = true;
        out.row = static_cast<double>(sumRow) / static_cast<double>(sum);
        out.column = static_cast<double>(sumColumn) / static_cast<double>(sum);
    }
    return out;
}

// Pixel counts and centroids (counted from 1) of the components 1 .. count
// (at most maxBlobs) of a labelling into workspace.blobs, as analyseBlobs
// computes them.
int componentCentroids(const std::uint8_t* labels, int height, int width, int count, CandidateWorkspace& ws)
{
    long long pixels[256] = {};
    long long sumRow[256] = {};
    long long sumColumn[256] = {};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* line = labels + y * width;
        for (int x = 0; x < width; ++x) {
            const int l = line[x];
            pixels[l] += 1;
            sumRow[l] += y;
            sumColumn[l] += x;
        }
    }
    for (int l = 1; l <= count; ++l) {
        Blob& blob = ws.blobs[l - 1];
        blob.count = static_cast<int>(pixels[l]);
        blob.row = static_cast<double>(sumRow[l]) / static_cast<double>(pixels[l]) + 1.0;
        blob.column = static_cast<double>(sumColumn[l]) / static_cast<double>(pixels[l]) + 1.0;
    }
    return count;
}

void markSquare(CandidateWorkspace& ws, int row, int column, int half)
{
    const int r0 = std::max(row - half, 1);
    const int r1 = std::min(row + half, ws.height);
    const int c0 = std::max(column - half, 1);
    const int c1 = std::min(column + half, ws.width);
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c)
            ws.mask[(r - 1) * ws.width + (c - 1)] = 1;
}

// A point lies `margin` pixels inside the region.
bool insideBy(const CandidateWorkspace& ws, int row, int column, int margin)
{
    return row >= margin && column >= margin && row <= ws.height - margin &&
           column <= ws.width - margin;
}

// Border strips along the centre lines (the line's pixels from the edge inward).
BandResult stripRun(CandidateWorkspace& ws, bool alongRows, bool fromFarEdge)
{
    const RegionView view(ws);
    const int length = alongRows ? ws.height : ws.width;
    const int across = alongRows ? ws.width : ws.height;
    const int centre = across / 2;
    // Near strips run to floor(length / 4 + 3), far ones back to floor(length / 4 - 3).
    int steps;
    if (fromFarEdge)
        steps = length - std::max(length / 4 - 3, 1) + 1;
    else
        steps = std::min(length / 4 + 3, length);
    std::uint8_t* profile = ws.profile.data();
    for (int i = 0; i < steps; ++i) {
        const int along = fromFarEdge ? length - i : 1 + i;
        profile[i] = static_cast<std::uint8_t>(alongRows ? view.at(along, centre) : view.at(centre, along));
    }
    return brightnessBand(profile, steps);
}

} // namespace

CandidateWorkspace::CandidateWorkspace()
    : region(maxRegionPixels),
      mask(maxRegionPixels),
      binary(maxRegionPixels),
      labels(maxRegionPixels),
      visited(maxRegionPixels),
      stack(maxRegionPixels),
      profile(maxRegionSide),
      blobs(maxBlobs),
      parent(maxProvisionalLabels + 1),
      size(maxProvisionalLabels + 1),
      number(maxProvisionalLabels + 1)
{
}

void extractCandidateRegion(const std::uint8_t* image, int imageWidth, int imageHeight, int top,
                            int left, int height, int width, CandidateWorkspace& ws)
{
    const int row0 = top - 1;
    const int column0 = left - 1;
    if (row0 < 0 || column0 < 0 || row0 >= imageHeight || column0 >= imageWidth) {
        ws.height = 0;
        ws.width = 0;
        return;
    }
    ws.height = std::clamp(std::min(height, imageHeight - row0), 0, maxRegionSide);
    ws.width = std::clamp(std::min(width, imageWidth - column0), 0, maxRegionSide);
    for (int r = 0; r < ws.height; ++r)
        std::copy_n(image + static_cast<long>(row0 + r) * imageWidth + column0, ws.width,
                    ws.region.data() + r * ws.width);
}

BandResult brightnessBand(const std::uint8_t* profile, int steps)
{
    BandResult out;
    const int a = profile[0];
    const int low = nearestRatio(8 * a, 10);
    const int high = std::min(nearestRatio(5 * a, 4), 255);
    int lowest = a;
    int largestDrop = 0;
    for (int i = 0; i + 1 < steps; ++i) {
        const int c = profile[i];
        const int n = profile[i + 1];
        if (c >= n && c - n > largestDrop) {
            out.run = i;
            largestDrop = c - n;
        }
        lowest = std::min(lowest, c);
        if (lowest < low) {
            out.pass = true;
            if (2 * n > a + lowest)
                break;
        }
        if (c > high) {
            out.run = 0;
            out.pass = true;
            break;
        }
    }
    return out;
}

int otsuThreshold(const std::uint8_t* pixels, int count)
{
    long long histogram[256] = {};
    for (int i = 0; i < count; ++i)
        ++histogram[pixels[i]];
    long long totalMoment = 0;
    for (int v = 0; v < 256; ++v)
        totalMoment += v * histogram[v];

    // Between-class variance times count^2: (count S_k - N_k S_T)^2 / (N_k (count - N_k)),
    // compared exactly as fractions.
    using Wide = unsigned __int128;
    Wide bestNumerator = 0;
    Wide bestDenominator = 1;
    int best = 0;
    long long below = 0;
    long long moment = 0;
    for (int k = 0; k < 255; ++k) {
        below += histogram[k];
        moment += k * histogram[k];
        if (below == 0 || below == count)
            continue;
        const long long difference = count * moment - below * totalMoment;
        const Wide magnitude = static_cast<Wide>(difference < 0 ? -difference : difference);
        const Wide numerator = magnitude * magnitude;
        const Wide denominator = static_cast<Wide>(below) * static_cast<Wide>(count - below);
        if (numerator * bestDenominator > bestNumerator * denominator) {
            bestNumerator = numerator;
            bestDenominator = denominator;
            best = k;
        }
    }
    return best;
}

int labelComponents8(const std::uint8_t* binary, int height, int width, CandidateWorkspace& ws,
                     std::uint8_t* labels)
{
    return labelComponents<true>(binary, height, width, ws, labels);
}

int labelComponents4(const std::uint8_t* binary, int height, int width, CandidateWorkspace& ws,
                     std::uint8_t* labels)
{
    return labelComponents<false>(binary, height, width, ws, labels);
}

int analyseBlobs(const std::uint8_t* binary, int height, int width, CandidateWorkspace& ws)
{
    const int n = height * width;
    std::uint8_t* visited = ws.visited.data();
    std::fill_n(visited, n, std::uint8_t{0});
    int* stack = ws.stack.data();
    int found = 0;
    for (int start = 0; start < n; ++start) {
        if (!binary[start] || visited[start])
            continue;
        if (found == maxBlobs)
            break;
        int depth = 0;
        stack[depth++] = start;
        visited[start] = 1;
        long long count = 0;
        long long sumRow = 0;
        long long sumColumn = 0;
        int minRow = height, maxRow = -1, minColumn = width, maxColumn = -1;
        while (depth > 0) {
            const int i = stack[--depth];
            const int y = i / width;
            const int x = i - y * width;
            ++count;
            sumRow += y;
            sumColumn += x;
            minRow = std::min(minRow, y);
            maxRow = std::max(maxRow, y);
            minColumn = std::min(minColumn, x);
            maxColumn = std::max(maxColumn, x);
            const int x0 = x > 0 ? -1 : 0;
            const int x1 = x + 1 < width ? 1 : 0;
            for (int dy = y > 0 ? -1 : 0, y1 = y + 1 < height ? 1 : 0; dy <= y1; ++dy) {
                const int rowStart = i + dy * width;
                for (int dx = x0; dx <= x1; ++dx) {
                    const int j = rowStart + dx;
                    if (binary[j] && !visited[j]) {
                        visited[j] = 1;
                        stack[depth++] = j;
                    }
                }
            }
        }
        Blob& blob = ws.blobs[found++];
        blob.count = static_cast<int>(count);
        blob.row = static_cast<double>(sumRow) / static_cast<double>(count) + 1.0;
        blob.column = static_cast<double>(sumColumn) / static_cast<double>(count) + 1.0;
        blob.top = minRow + 1;
        blob.left = minColumn + 1;
        blob.height = maxRow - minRow + 1;
        blob.width = maxColumn - minColumn + 1;
    }
    return found;
}

void columnSums(const std::uint8_t* pixels, int height, int width, std::uint32_t* sums)
{
    for (int r = 0; r < height; ++r) {
        std::uint32_t sum = 0;
        for (int c = 0; c < width; ++c)
            sum += pixels[r * width + c];
        sums[r] = sum;
    }
}

double regionColumnMeans(const std::uint8_t* pixels, int height, int width)
{
    if (height <= 0 || width <= 0)
        return 0.0;
    double meanOfMeans = 0.0;
    for (int r = 0; r < height; ++r) {
        std::uint32_t sum = 0;
        columnSums(pixels + r * width, 1, width, &sum);
        meanOfMeans += static_cast<double>(sum) / width;
    }
    return meanOfMeans / height;
}

PatternResult sampleFiducialPattern(const RegionPoint& p0, RegionPoint& p1, RegionPoint& p2,
                                    int threshold, const CandidateWorkspace& ws,
                                    std::uint16_t filterFidMod)
{
    PatternResult out;
    out.found = true;
    {
        const double aRow = p1.row - p0.row, aColumn = p1.column - p0.column;
        const double bRow = p2.row - p0.row, bColumn = p2.column - p0.column;
        if (bColumn * aRow - bRow * aColumn <= 0.0)
            std::swap(p1, p2);
    }
    const double uRow = p2.row - p0.row, uColumn = p2.column - p0.column;
    const double vRow = p1.row - p0.row, vColumn = p1.column - p0.column;
    const RegionView view(ws);
    const double maxRow = view.height() - 1;
    const double maxColumn = view.width() - 1;
    int id = 0;
    for (int i = 0; i < 15; ++i) {
        const Cell& cell = cellTable[i];
        double row = p0.row + (cell.a * uRow - cell.b * vRow) / cell.d;
        double column = p0.column + (cell.a * uColumn - cell.b * vColumn) / cell.d;
        row = std::isnan(row) ? maxRow : std::clamp(row, 1.0, maxRow);
        column = std::isnan(column) ? maxColumn : std::clamp(column, 1.0, maxColumn);
        const int r = static_cast<int>(row);
        const int c = static_cast<int>(column);
        const double fr = row - r;
        const double fc = column - c;
        const double sample = (1.0 - fr) * ((1.0 - fc) * view.at(r, c) + fc * view.at(r, c + 1)) +
                              fr * ((1.0 - fc) * view.at(r + 1, c) + fc * view.at(r + 1, c + 1));
        if (threshold < sample)
            id |= 1 << (14 - i);
        if (threshold < sample)
            out.brightMargin = std::min(out.brightMargin, sample - threshold);
        else
            out.darkMargin = std::min(out.darkMargin, threshold - sample);
    }
    out.id = static_cast<std::int16_t>(id);
    if (filterFidMod != 0 && id % filterFidMod != 0)
        out.found = false;
    return out;
}

CandidateResult analyseCandidate(CandidateWorkspace& ws, const CandidateSwitches& switches)
{
    CandidateResult out;
    const int height = ws.height;
    const int width = ws.width;
    const int pixels = height * width;

    if (!switches.whiteCenterEyes)
        for (int i = 0; i < pixels; ++i)
            ws.region[i] = static_cast<std::uint8_t>(255 - ws.region[i]);

    // An inner size above 17 needs a region side above 17; smaller regions
    // would not even hold the border strips.
    if (height <= 17 || width <= 17)
        return out;

    const BandResult top = stripRun(ws, true, false);
    const BandResult left = stripRun(ws, false, false);
    const BandResult bottom = stripRun(ws, true, true);
    const BandResult right = stripRun(ws, false, true);
    if (!(top.pass && left.pass && bottom.pass && right.pass))
        return out;

    const int innerWidth = std::max(0, std::min(width, 255) - left.run - right.run);
    const int innerHeight = std::max(0, std::min(height, 255) - top.run - bottom.run);
    if (innerWidth <= 17 || innerHeight <= 17)
        return out;

    const int e = nearestRatio(std::max(innerWidth, innerHeight), 20) + 1;
    const RegionView view(ws);

    // Centre search: climb from the middle of the inner area to the brightest
    // pixel of the 3 x 3 neighbourhood until the middle one is the brightest,
    // the peak of the corner eye wherever perspective put it.
    int r = std::min(top.run + nearestRatio(innerHeight, 2), 255);
    int c = std::min(left.run + nearestRatio(innerWidth, 2), 255);
    bool atRest = false;
    for (int step = 0; step < e + 1; ++step) {
        if (!view.inside(r - 1, c - 1) || !view.inside(r + 1, c + 1))
            return out;
        int bestRow = r, bestColumn = c;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc)
                if (view.at(r + dr, c + dc) > view.at(bestRow, bestColumn)) {
                    bestRow = r + dr;
                    bestColumn = c + dc;
                }
        if (bestRow == r && bestColumn == c) {
            atRest = true;
            break;
        }
        r = bestRow;
        c = bestColumn;
    }
    if (!atRest)
        return out;
    out.points[0] = {static_cast<float>(r), static_cast<float>(c)};
    if (!insideBy(ws, r, c, e + 2))
        return out;
    const int centreValue = view.at(r, c);

    std::fill_n(ws.mask.begin(), pixels, std::uint8_t{0});
    markSquare(ws, r, c, e);

    const bool small = innerWidth * innerHeight < 2401;
    int half = e;
    int bitThreshold = 0;
    if (small) {
        // Small fiducial: the two dark eyes are the first dark spots, column
        // by column, whose component a bright ring closes off.
        half = e > 3 ? 2 * e - 3 : e;
        if (!insideBy(ws, r, c, half + 2))
            return out;
        const int marginColumn = std::max(half, nearestRatio(innerWidth, 6));
        const int marginRow = std::max(half, nearestRatio(innerHeight, 6));
        // Every window of the scan stays inside the region.
        const int c0 = std::max(std::clamp(left.run + 1 + marginColumn, 0, 255), 1 + half);
        const int c1 = std::min(std::clamp(left.run + innerWidth - marginColumn, 0, 255), width - half);
        const int r0 = std::max(std::clamp(top.run + 1 + marginRow, 0, 255), 1 + half);
        const int r1 = std::min(std::clamp(top.run + innerHeight - marginRow, 0, 255), height - half);
        int taken = 0;
        for (int sc = c0; sc <= c1 && taken < 2; ++sc) {
            for (int sr = r0; sr <= r1 && taken < 2; ++sr) {
                if (ws.mask[(sr - 1) * width + (sc - 1)])
                    continue;
                const int v = view.at(sr, sc);
                if (v > centreValue || v > view.at(sr + 1, sc) || v > view.at(sr - 1, sc + 1) ||
                    v > view.at(sr, sc + 1) || v > view.at(sr + 1, sc + 1))
                    continue;
                const int threshold = nearestRatio(v + centreValue, 2);
                const WindowComponent spot =
                    windowComponent(ws, sr, sc, half, threshold, Spot::dark, 9, true);
                if (!spot.centreMarked || spot.touchesBorder)
                    continue;
                // A flat spot has no weights: no point to take.
                if (!spot.weighted)
                    return out;
                out.points[1 + taken] = {static_cast<float>(spot.row), static_cast<float>(spot.column)};
                bitThreshold = std::max(bitThreshold, threshold);
                if (taken == 0)
                    markSquare(ws, sr, sc, half);
                ++taken;
            }
        }
        if (taken < 2)
            return out;
    } else {
        // Large fiducial: the dark parts are the inside of the frame and the two eyes.
        const int t = otsuThreshold(ws.region.data(), pixels);
        const int levels[3] = {t, std::min(t + 5, 255), std::max(t - 5, 0)};
        int blobs = 0;
        for (const int level : levels) {
            for (int i = 0; i < pixels; ++i)
                ws.binary[i] = ws.region[i] <= level;
            bool budgetSpent = false;
            if (labelComponents<true>(ws.binary.data(), height, width, ws, ws.labels.data(), &budgetSpent) == 3) {
                // A labelling that covered the whole region numbers its
                // components by their first pixel, as the flood fill does:
                // their centroids come from one pass over the labels.
                blobs = budgetSpent ? analyseBlobs(ws.binary.data(), height, width, ws)
                                    : componentCentroids(ws.labels.data(), height, width, 3, ws);
                break;
            }
        }
        if (blobs < 3)
            return out;
        out.points[1] = {static_cast<float>(ws.blobs[1].row), static_cast<float>(ws.blobs[1].column)};
        out.points[2] = {static_cast<float>(ws.blobs[2].row), static_cast<float>(ws.blobs[2].column)};
        bitThreshold = t;
    }

    // Corner refinement: centroid of the bright spot under the search's rest point.
    const WindowComponent corner = windowComponent(ws, r, c, half, bitThreshold, Spot::bright, 9, false);
    if (!corner.centreMarked || !corner.weighted)
        return out;
    out.points[0] = {static_cast<float>(corner.row), static_cast<float>(corner.column)};

    const double aRow = out.points[1].row - out.points[0].row;
    const double aColumn = out.points[1].column - out.points[0].column;
    const double bRow = out.points[2].row - out.points[0].row;
    const double bColumn = out.points[2].column - out.points[0].column;
    const double cosine = std::clamp((aRow * bRow + aColumn * bColumn) /
                                         (std::hypot(aRow, aColumn) * std::hypot(bRow, bColumn)),
                                     -1.0, 1.0);
    const double angle = std::acos(cosine) * (180.0 / 3.14159265358979323846);
    if (!(angle >= 45.0 && angle <= 135.0))
        return out;

    const int eyeRise = centreValue - bitThreshold;
    if (eyeRise < minimumEyeContrast)
        return out;
    const PatternResult pattern = sampleFiducialPattern(out.points[0], out.points[1], out.points[2],
                                                        bitThreshold, ws, switches.filterFidMod);
    out.id = pattern.id;
    // The dark eyes show how far below the threshold dark is.
    const int eyeDepth = bitThreshold - std::min(valueNear(view, out.points[1]), valueNear(view, out.points[2]));
    out.found = pattern.found && pattern.brightMargin >= minimumCellMargin * eyeRise &&
                pattern.darkMargin >= minimumCellMargin * eyeDepth;

    if (out.found && switches.autoExposure) {
        const double mean = regionColumnMeans(ws.region.data(), height, width);
        if (mean < 100.0)
            out.vote = switches.whiteCenterEyes ? 1 : -1;
        else if (mean > 156.0)
            out.vote = switches.whiteCenterEyes ? -1 : 1;
    }
    return out;
}

} // namespace fiducial
