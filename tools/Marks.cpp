/*
 * Makes a test ground with bright squares at known places and finds bright blobs in an image of
 * it. The mark centres and the blob centroids both use pixel centres at whole coordinates, so the
 * two can be compared once the marks are projected.
 */
#include "tools/Marks.h"

#include <opencv2/imgproc.hpp>

namespace kxtools {

MarkedGround makeMarkedGround(double sizeM, int texels, int spacingTexels, int markTexels)
{
    cv::Mat texture(texels, texels, CV_8UC1, cv::Scalar(0));
    std::vector<Eigen::Vector2d> centres;
    for (int r = 100; r < texels - 100; r += spacingTexels) {
        for (int c = 100; c < texels - 100; c += spacingTexels) {
            texture(cv::Rect(c, r, markTexels, markTexels)).setTo(255);
            // The centre of the covered texels: a 9-texel mark starting at 100 covers 100 to 108
            // and has its centre at 104.
            centres.emplace_back(c + (markTexels - 1) / 2.0, r + (markTexels - 1) / 2.0);
        }
    }
    MarkedGround ground{makeGroundScene(texture, sizeM), {}};
    for (const auto& c : centres)
        ground.marks.push_back(ground.scene.pointOf(0, 5, c.x(), c.y()));
    return ground;
}

std::vector<Eigen::Vector2d> blobCentroids(const std::vector<std::uint8_t>& pixels, int width, int height,
                                           std::uint8_t threshold, double margin)
{
    const cv::Mat image(height, width, CV_8UC1, const_cast<std::uint8_t*>(pixels.data()));
    cv::Mat labels;
    const int count = cv::connectedComponents(image > threshold, labels, 8, CV_32S);
    std::vector<double> sum(static_cast<std::size_t>(count), 0.0), sx(sum), sy(sum);
    std::vector<bool> nearEdge(static_cast<std::size_t>(count), false);
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const auto label = static_cast<std::size_t>(labels.at<int>(v, u));
            if (label == 0)
                continue;
            const double w = image.at<std::uint8_t>(v, u);
            sum[label] += w;
            sx[label] += w * u;
            sy[label] += w * v;
            // One pixel in the margin rules out the whole region, since a cut blob would shift its
            // centroid. With width 640 and margin 8, columns 9 to 630 pass.
            if (!(u > margin && v > margin && u < width - 1 - margin && v < height - 1 - margin))
                nearEdge[label] = true;
        }
    }
    std::vector<Eigen::Vector2d> centroids;
    // Label 0 is the background. Other regions hold only pixels above the threshold, so their sums
    // are positive and the division is defined.
    for (std::size_t l = 1; l < sum.size(); ++l) {
        if (!nearEdge[l])
            centroids.emplace_back(sx[l] / sum[l], sy[l] / sum[l]);
    }
    return centroids;
}

} // namespace kxtools
