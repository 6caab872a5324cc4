#pragma once
// Coarse stage of the fiducial image sub-model: a quarter-size edge map of the
// camera image, its blobs as candidate boxes, and their order and nesting
// groups. Each function works on buffers its caller owns; none allocates.
#include <cstdint>
#include <vector>

namespace fiducial {

constexpr int maxCandidates = 250;
constexpr int maxReducedWidth = 320;
constexpr int maxReducedHeight = 256;
constexpr int maxReducedPixels = maxReducedWidth * maxReducedHeight;

// Blob limits in reduced pixels.
constexpr int minBoxHeight = 5;
constexpr int minBoxWidth = 5;
constexpr int maxBoxHeight = 50;
constexpr int maxBoxWidth = 50;
constexpr int minBlobArea = 25;
constexpr int maxBlobArea = 2500;
// Fill ratio limits in units of 1/16384 (0.075 and 0.95).
constexpr int minFillRatio = 1229;
constexpr int maxFillRatio = 15565;
constexpr int boxScale = 4;

// Entry of the coarse candidate table, reduced pixels; top and left counted
// from 1. Entries after the last blob hold -1 and a fill ratio of -16384.
struct CoarseBlob {
    int top = -1;
    int left = -1;
    int height = -1;
    int width = -1;
    int fillRatio = -16384;
    bool valid = false;
};

// Candidate box in full-resolution pixels; row and column counted from 1.
struct CandidateBox {
    int row = -1;
    int column = -1;
    int height = -1;
    int width = -1;
};

// Nearest-pixel reduction to a quarter in each direction (at most 320 x 256):
// reduced pixel (c, r) is the image pixel (4c + 2, 4r + 2), clamped into the image.
void downsampleImage(const std::uint8_t* image, int width, int height, std::uint8_t* reduced,
                     int& reducedWidth, int& reducedHeight);

// Diagonal edge energy of every reduced pixel into energy, and 1 in edges where
// it is above the mean energy.
void computeEdgeMap(const std::uint8_t* reduced, int width, int height, std::int32_t* energy,
                    std::uint8_t* edges);

// Buffers of findCoarseBlobs for the largest reduced image.
struct CoarseWorkspace {
    CoarseWorkspace();
    std::vector<std::uint8_t> framed;   // edge map inside a one-pixel frame of 0
    std::vector<int> stack;             // flood fill
};

// Blobs of 4-connected edge pixels that do not touch the border of the edge
// map, in scan order, with their validity; fills all maxCandidates entries
// of table and returns the number of blobs.
int findCoarseBlobs(const std::uint8_t* edges, int width, int height, CoarseWorkspace& workspace,
                    CoarseBlob* table);

// Sorts the first count boxes by area, largest first (equal areas keep their
// order), and gives each the group of the first, largest box that holds it
// (groups counted from 1).
void orderAndGroupCandidates(CandidateBox* boxes, std::uint8_t* groups, int count);

// Mean of the row means of an image.
double columnMeans(const std::uint8_t* image, int width, int height);

} // namespace fiducial
