#pragma once
// A fixture for checks of projection conventions: white square marks on a
// black ground square, their world centres, and the blobs they leave in an
// image. Rendering then projecting the marks with another camera model must
// put each blob's centroid on its mark's projection.
#include "tools/Scene.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kxtools {

struct MarkedGround {
    Scene scene;
    std::vector<Eigen::Vector3d> marks; // world centres of the marks, z = 0
};

// A ground square of sizeM with texels x texels, marks of markTexels every
// spacingTexels, starting 100 texels in from the edges.
MarkedGround makeMarkedGround(double sizeM = 8.0, int texels = 4000, int spacingTexels = 60, int markTexels = 9);

// Intensity-weighted centroids (column, row) of the connected regions above
// threshold that lie wholly more than margin pixels inside the image.
std::vector<Eigen::Vector2d> blobCentroids(const std::vector<std::uint8_t>& pixels, int width, int height,
                                           std::uint8_t threshold = 20, double margin = 8.0);

} // namespace kxtools
