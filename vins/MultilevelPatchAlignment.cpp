/*
 * Aligns a patch by linearising the intensity differences over several pyramid levels in the two
 * pixel coordinates. One routine builds the system; the iteration solves it by SVD, while the
 * direct update gets it reduced by QR. The search runs the iteration from points spread along the
 * uncertainty axis and keeps the converged result with the smallest error. These steps share A, b
 * and the scratch coordinates, so each build replaces the previous system.
 */
#include "vins/MultilevelPatchAlignment.h"

#include <algorithm>
#include <cmath>

namespace ruzer {

namespace {
constexpr int rowsPerLevel = Patch::pixelCount;
int firstLevel(int l) { return std::max(l, 0); }
int lastLevel(int l) { return std::min(l, MultilevelPatch::levelCount - 1); }
}  // namespace

MultilevelPatchAlignment::MultilevelPatchAlignment() : A(0, 2), b(0), bestError(-1.0) {}

bool MultilevelPatchAlignment::buildLinearSystem(const Pyramid& pyramid, MultilevelPatch& reference,
                                                 const FeatureCoordinates& c, int l1, int l2) {
  bool contributes[MultilevelPatch::levelCount] = {};
  int levels = 0;
  if (c.isInFront() && c.prepareWarpC()) {
    for (int l = firstLevel(l1); l <= lastLevel(l2); ++l) {
      if (!reference.levelValid[l]) continue;
      pyramid.levelTransform(c, 0, l, levelCoordinates);
      if (!Patch::isInFrame(pyramid.levelImages[l], levelCoordinates, false)) continue;
      reference.levels[l].computeGradients();
      if (!extracted_[l].extract(pyramid.levelImages[l], levelCoordinates, false)) continue;
      contributes[l] = true;
      ++levels;
    }
  }
  // An empty system replaces the old one, so no rows of an earlier call remain after a failure.
  if (levels == 0) {
    A.resize(0, 2);
    b.resize(0);
    return false;
  }

  // Sized once for all levels, so a system of the previous size reuses its storage.
  A.resize(rowsPerLevel * levels, 2);
  b.resize(rowsPerLevel * levels);
  const bool identity = c.isWarpNearIdentity();
  Eigen::Matrix2f Winv = Eigen::Matrix2f::Identity();
  if (!identity) {
    const Eigen::Matrix2f& W = c.warp_c;
    const float det = W(0, 0) * W(1, 1) - W(1, 0) * W(0, 1);
    // Closed-form inverse of the 2 x 2 warp; the loop below multiplies the reference gradients by
    // it.
    Winv << W(1, 1) / det, -W(0, 1) / det, -W(1, 0) / det, W(0, 0) / det;
  }
  int row = 0;
  float s = 1.0f;
  // Starts at 0 rather than l1 so that s is 2^-l at each level, skipped ones included: level 2 has
  // s = 0.25.
  for (int l = 0; l <= lastLevel(l2); ++l, s *= 0.5f) {
    if (!contributes[l]) continue;
    const Patch& ref = reference.levels[l];
    const Patch& cur = extracted_[l];
    for (int k = 0; k < rowsPerLevel; ++k, ++row) {
      // Sign convention: A·u = b moves the new patch towards the reference. On level 1 (s = 0.5)
      // with gx = 2 and a difference of -3, the row reads -1·u = -3, so u = 3 level-0 pixels.
      b(row) = cur.pixels[k] - ref.pixels[k];
      const float gx = ref.dx[k], gy = ref.dy[k];
      if (identity) {
        A(row, 0) = -s * gx;
        A(row, 1) = -s * gy;
      } else {
        // The row is -s·gᵀ·W⁻¹, so the gradient meets the columns of Winv, not its rows.
        A(row, 0) = -s * (Winv(0, 0) * gx + Winv(1, 0) * gy);
        A(row, 1) = -s * (Winv(0, 1) * gx + Winv(1, 1) * gy);
      }
    }
  }
  // A free intensity offset between the patches drops out.
  b.array() -= b.mean();
  // The columns lose their means as b did, which eliminates one constant shared by all levels;
  // centring b alone would bias the solution.
  A.col(0).array() -= A.col(0).mean();
  A.col(1).array() -= A.col(1).mean();
  return true;
}

bool MultilevelPatchAlignment::buildReducedLinearSystem(const Pyramid& pyramid, MultilevelPatch& reference,
                                                        const FeatureCoordinates& c, int l1, int l2,
                                                        Eigen::Matrix2f& reducedA, Eigen::Vector2f& reducedB) {
  if (!buildLinearSystem(pyramid, reference, c, l1, l2)) return false;
  qr.compute(A);
  // A·P = Q·R, so A = Q·R·Pᵀ: the leading 2 x 2 of R with its columns in A's order.
  Eigen::Matrix2f R = qr.matrixQR().topLeftCorner<2, 2>();
  // Below the diagonal, matrixQR() stores reflection vectors, not zeros.
  R(1, 0) = 0.0f;
  // Column j of A·P is column indices(j) of A.
  const auto& permutation = qr.colsPermutation().indices();
  // With indices (1, 0), column 0 of R goes to column 1 of reducedA.
  for (int j = 0; j < 2; ++j) reducedA.col(permutation(j)) = R.col(j);
  // First two entries of Qᵀ·b: the reflections of Q applied to a copy of b,
  // the first one first.
  qtb_ = b;
  const Eigen::Index rows = A.rows();
  for (Eigen::Index k = 0; k < 2; ++k) {
    float workspace = 0.0f;
    // Reflection k leaves the first k entries alone. Its vector has an implicit leading 1, so only
    // rows - k - 1 entries are stored; one float of workspace is enough for the single column b.
    qtb_.tail(rows - k).applyHouseholderOnTheLeft(qr.matrixQR().col(k).tail(rows - k - 1), qr.hCoeffs()(k),
                                                  &workspace);
  }
  reducedB = qtb_.head<2>();
  return true;
}

bool MultilevelPatchAlignment::align(FeatureCoordinates& out, const Pyramid& pyramid, MultilevelPatch& reference,
                                     const FeatureCoordinates& start, int l1, int l2, int maxIterations,
                                     float minPixelUpdate) {
  // start is not read after this copy, which is why out may be the same object.
  out.assign(start);
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    const Eigen::Vector2f pixel = out.get_c();
    if (std::isnan(pixel.x()) || std::isnan(pixel.y())) return false;
    if (!buildLinearSystem(pyramid, reference, out, l1, l2)) return false;
    svd.compute(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Both directions must be observable; a patch with a single straight edge gives rank 1. The
    // test also keeps the division by sigma below away from zero.
    if (svd.rank() < 2) return false;
    // The least-squares solution V·Σ⁻¹·Uᵀ·b, in fixed-size pieces.
    Eigen::Vector2f projected;
    projected.noalias() = svd.matrixU().transpose() * b;
    const Eigen::Vector2f sigma = svd.singularValues();
    const Eigen::Matrix2f V = svd.matrixV();
    const Eigen::Vector2f update = V * projected.cwiseQuotient(sigma);
    out.set_c(pixel + update, false);
    // The update has already been applied here, so out includes the last short step. Squares are
    // compared to spare a root.
    if (update.squaredNorm() < minPixelUpdate * minPixelUpdate) return true;
  }
  return false;
}

int MultilevelPatchAlignment::samplesPerSide(double sigma1, int topLevel, double convergencePixelRange,
                                             double coverageRatio, int maxSamples) {
  // One start covers convergencePixelRange to either side, hence twice that range, scaled by
  // 2^topLevel to level-0 pixels: range 1 at level 2 gives a step of 8.
  const double step = convergencePixelRange * std::ldexp(1.0, topLevel + 1);
  // Smallest n with (n + 0.5)·step >= sigma1·coverageRatio. For sigma1 = 10, ratio 2 and step 8:
  // 20 / 8 - 0.5 = 2, so starts at -16 to 16 cover ±20 pixels.
  const double wanted = std::ceil(sigma1 * coverageRatio / step - 0.5);
  // Written as a negation so that NaN also gives 0.
  if (!(wanted > 0.0) || maxSamples <= 0) return 0;
  // Compared as double before the cast, since a huge value would not fit an int.
  return wanted >= maxSamples ? maxSamples : static_cast<int>(wanted);
}

bool MultilevelPatchAlignment::alignWithSearch(FeatureCoordinates& out, const Pyramid& pyramid,
                                               MultilevelPatch& reference, const FeatureCoordinates& predicted,
                                               int topLevel, int bottomLevel, double convergencePixelRange,
                                               double coverageRatio, int maxSamples) {
  bestError = -1.0;
  out.assign(predicted);
  const int n = samplesPerSide(predicted.sigma1, topLevel, convergencePixelRange, coverageRatio, maxSamples);
  // Without a search bestError stays -1, even when the alignment succeeds.
  if (n == 0) return align(out, pyramid, reference, predicted, bottomLevel, topLevel, 10, 0.03f);

  const int top = std::clamp(topLevel, 0, MultilevelPatch::levelCount - 1);
  const Eigen::Vector2f center = predicted.get_c();
  const Eigen::Vector2f axis = predicted.majorAxis.cast<float>();
  // Must equal the step in samplesPerSide, or the n samples no longer cover the intended range.
  const float step = static_cast<float>(convergencePixelRange * std::ldexp(1.0, topLevel + 1));
  bool found = false;
  for (int i = -n; i <= n; ++i) {
    // Each start is measured from the prediction, not from where the previous alignment ended.
    out.set_c(center + (static_cast<float>(i) * step) * axis, false);
    if (!align(out, pyramid, reference, out, bottomLevel, topLevel, 10, 0.03f)) continue;
    if (!out.isInFront() || !out.prepareWarpC()) continue;
    pyramid.levelTransform(out, 0, top, levelCoordinates);
    if (!Patch::isInFrame(pyramid.levelImages[top], levelCoordinates, false)) continue;
    candidatePatch.extract(pyramid, out, top, false);
    const double error = candidatePatch.averageDifference(reference, bottomLevel, topLevel);
    // A later candidate wins only with a strictly smaller error.
    if (!found || bestError > error) {
      // Copied because out is moved on to the next start.
      bestCoordinates.assign(out);
      bestError = error;
      found = true;
    }
  }
  // On failure out holds the last point tried, not the prediction.
  if (!found) return false;
  out.assign(bestCoordinates);
  return true;
}

}  // namespace ruzer
