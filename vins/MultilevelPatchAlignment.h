#pragma once

// Finds where a feature's multilevel patch fits a new image best: Gauss-Newton
// steps on the intensities with a free intensity offset, the linear system
// built from the reference patch's gradients and solved by a singular value
// decomposition; optionally started from several points along the major axis
// of the predicted pixel uncertainty. Also gives the system in the reduced
// 2 x 2 form the direct photometric update uses. One instance belongs to the
// image update and is used by its thread only. Single precision; once A has
// had the row count of a call, nothing allocates.

#include <Eigen/Core>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "filter/FeatureCoordinates.h"
#include "filter/MultilevelPatch.h"
#include "filter/ImagePyramid.h"

namespace ruzer {

class MultilevelPatchAlignment {
 public:
  using Pyramid = ImagePyramid<MultilevelPatch::levelCount>;

  MultilevelPatchAlignment();
  virtual ~MultilevelPatchAlignment() = default;

  // A and b over the levels l1..l2 that contribute: the reference patch's
  // level is valid and a plain patch at c on that level lies in the image and
  // can be extracted. Rows in level-0 pixels, offsets removed. False when c is
  // not in front, has no pixel warp, or no level contributes. Computes the
  // reference levels' gradients (they need bordered reference patches).
  bool buildLinearSystem(const Pyramid& pyramid, MultilevelPatch& reference, const FeatureCoordinates& c, int l1,
                         int l2);

  // The same system reduced by the column-pivoting QR to two equations with
  // the same least-squares solution and normal equations.
  bool buildReducedLinearSystem(const Pyramid& pyramid, MultilevelPatch& reference, const FeatureCoordinates& c,
                                int l1, int l2, Eigen::Matrix2f& reducedA, Eigen::Vector2f& reducedB);

  // Gauss-Newton from start over the levels l1..l2; true once a pixel update
  // is shorter than minPixelUpdate. out holds the last iterate in any case
  // and may be start itself.
  bool align(FeatureCoordinates& out, const Pyramid& pyramid, MultilevelPatch& reference,
             const FeatureCoordinates& start, int l1, int l2, int maxIterations, float minPixelUpdate);

  // Aligns over levels bottomLevel..topLevel from the prediction, or, when
  // its uncertainty is large against the step of convergencePixelRange
  // top-level pixels, from up to 2 * maxSamples + 1 points along its major
  // axis, keeping the converged result of smallest photometric error.
  bool alignWithSearch(FeatureCoordinates& out, const Pyramid& pyramid, MultilevelPatch& reference,
                       const FeatureCoordinates& predicted, int topLevel, int bottomLevel,
                       double convergencePixelRange, double coverageRatio, int maxSamples);

  // Samples per side for a prediction with major standard deviation sigma1 (pixels).
  static int samplesPerSide(double sigma1, int topLevel, double convergencePixelRange, double coverageRatio,
                            int maxSamples);

  Eigen::MatrixXf A;  // 2 columns, 64 rows per contributing level
  Eigen::VectorXf b;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXf> qr;
  Eigen::JacobiSVD<Eigen::MatrixXf> svd;
  FeatureCoordinates bestCoordinates;  // best aligned position of the running search
  double bestError;                    // its photometric error; -1 while there is none
  MultilevelPatch candidatePatch;      // extracted at a candidate position
  FeatureCoordinates levelCoordinates; // scratch: coordinates on one level

 private:
  Patch extracted_[MultilevelPatch::levelCount];  // the new image around c, per level
  Eigen::VectorXf qtb_;                           // Qᵀ·b of the reduced system
};

}  // namespace ruzer
