#pragma once
// Full-resolution analysis of one coarse fiducial candidate: decides whether
// the candidate's region holds a fiducial, finds its three eyes, reads its
// 15-bit identifier and casts an exposure vote. The image sub-model runs it
// once per candidate; the helpers are reachable here for tests.
//
// Conventions: a region is stored row after row; positions inside it are
// (row, column) counted from 1, as are the points of a result. Every buffer
// lives in a CandidateWorkspace built once; nothing here allocates afterwards.
// No pixel content can make the analysis read outside its region.
#include <cstdint>
#include <vector>

namespace fiducial {

// A candidate box is at most 50 reduced pixels, four full-resolution pixels
// each, and the pixel before the first.
constexpr int maxRegionSide = 201;
constexpr int maxRegionPixels = maxRegionSide * maxRegionSide;
// Labelling budgets.
constexpr int maxProvisionalLabels = 255;
constexpr int maxBlobs = 50;

struct RegionPoint {
    float row = 0.0f;
    float column = 0.0f;
};

struct Blob {
    int count = 0;
    double row = 0.0;     // centroid, counted from 1
    double column = 0.0;
    int top = 0;          // box, counted from 1
    int left = 0;
    int height = 0;
    int width = 0;
};

struct BandResult {
    int run = 0;          // step at which the intensity drops most
    bool pass = false;
};

struct PatternResult {
    std::int16_t id = 0;
    bool found = false;
    // Smallest distance of a bright cell's sample above the threshold, and of
    // a dark one's below it; 1e9 without such a cell.
    double brightMargin = 1e9;
    double darkMargin = 1e9;
};

struct CandidateSwitches {
    bool whiteCenterEyes = true;
    std::uint16_t filterFidMod = 1;
    bool autoExposure = true;
};

struct CandidateResult {
    RegionPoint points[3];   // P0 (corner eye), P1, P2; as far as computed
    std::int16_t id = 0;
    bool found = false;
    std::int8_t vote = 0;
};

// Working buffers of the candidate analysis, sized for the largest region.
class CandidateWorkspace {
public:
    CandidateWorkspace();

    // The region under analysis: height x width pixels, row after row.
    int height = 0;
    int width = 0;
    std::vector<std::uint8_t> region;

    std::vector<std::uint8_t> mask;      // eyes already taken
    std::vector<std::uint8_t> binary;    // thresholded pixels of a region or window
    std::vector<std::uint8_t> labels;    // component numbers of a labelling
    std::vector<std::uint8_t> visited;   // flood fill of analyseBlobs
    std::vector<int> stack;              // flood fill of analyseBlobs
    std::vector<std::uint8_t> profile;   // centre line of a border strip
    std::vector<Blob> blobs;
    // Union-find over the provisional labels (index 0 unused).
    std::vector<int> parent;
    std::vector<int> size;
    std::vector<int> number;
};

// Copies the box (top row and left column counted from 1, height, width) out
// of an image of imageWidth x imageHeight into the workspace region. Parts of
// the box outside the image, and beyond maxRegionSide, are cut off.
void extractCandidateRegion(const std::uint8_t* image, int imageWidth, int imageHeight,
                            int top, int left, int height, int width,
                            CandidateWorkspace& workspace);

// Border run of a strip given by the pixels of its centre line, the first at
// the region edge. steps >= 1.
BandResult brightnessBand(const std::uint8_t* profile, int steps);

// Otsu level of count pixels: pixels above it are the bright class. Levels
// that leave a class empty are skipped; a one-valued region gives 0.
int otsuThreshold(const std::uint8_t* pixels, int count);

// Two-pass labelling of the non-zero pixels of binary (height x width) with 8
// or 4 neighbours; labels gets each pixel's component (numbered from 1 in the
// order of their first provisional label, 0 for background and for pixels
// past the budget of 255 provisional labels). Returns the component count.
int labelComponents8(const std::uint8_t* binary, int height, int width,
                     CandidateWorkspace& workspace, std::uint8_t* labels);
int labelComponents4(const std::uint8_t* binary, int height, int width,
                     CandidateWorkspace& workspace, std::uint8_t* labels);

// 8-connected components of the non-zero pixels of binary in scan order (by
// their first pixel, row by row), at most maxBlobs; fills workspace.blobs and
// returns their count.
int analyseBlobs(const std::uint8_t* binary, int height, int width, CandidateWorkspace& workspace);

// Sums of each row of pixels into sums (height values).
void columnSums(const std::uint8_t* pixels, int height, int width, std::uint32_t* sums);
// Mean of the row means of a region.
double regionColumnMeans(const std::uint8_t* pixels, int height, int width);

// Identifier from the fifteen cells around p0. Orders p1 and p2 in place so
// that they turn the way the cell table expects.
PatternResult sampleFiducialPattern(const RegionPoint& p0, RegionPoint& p1, RegionPoint& p2,
                                    int threshold, const CandidateWorkspace& workspace,
                                    std::uint16_t filterFidMod);

// Analyses the region held by the workspace (inverting it in place when
// whiteCenterEyes is clear).
CandidateResult analyseCandidate(CandidateWorkspace& workspace, const CandidateSwitches& switches);

} // namespace fiducial
