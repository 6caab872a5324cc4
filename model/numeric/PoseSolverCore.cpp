/*
 * Recovers a camera pose from matched image and world points: a closed-form start, then
 * Gauss-Newton on the reprojection residuals. solveSelection copies table rows into the scratch
 * and hands them to estimate, which runs initialPose, tests depths, calls refine and derives its
 * statistics from the residuals and covariance that refine leaves in the scratch. Planar sets go
 * through homography; refine gets its derivatives from projectPoints, which builds on
 * cameraPoints. The steps share the scratch buffers and pack them by the current n, so their
 * contents hold only until the next solve.
 */
#include "model/numeric/PoseSolverCore.h"

#include "model/numeric/Numeric.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace posecore {

namespace {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;

// Compared with a ratio of scatter values, which are sums of squared distances: 0.001 means a
// thickness of about 3 % of the set's second extent, since sqrt(0.001) is 0.032.
constexpr double kPlanarityRatio = 0.001;
constexpr int kPlanarBelowCount = 5;
constexpr double kPlaneNormalTolerance = 1e-6;
constexpr int kHomographyIterations = 10;
constexpr int kRefineIterations = 3;
constexpr double kRefineStopRatio = 1e-10;

// depth of world point i under (R, t): row 2 of R times X_i, plus t_2.
inline double depthOf(const double* R, const double* t, const double* X)
{
    // Column-major storage puts row 2 of R at indices 2, 5 and 8.
    return R[2] * X[0] + R[5] * X[1] + R[8] * X[2] + t[2];
}

// N = A^T A for an m x Cols matrix A (column stride m), exactly symmetric.
template <int Cols>
void normalMatrix(const double* A, int m, double* N)
{
    using Tall = Eigen::Matrix<double, Eigen::Dynamic, Cols>;
    using Square = Eigen::Matrix<double, Cols, Cols>;
    Eigen::Map<Square> out(N);
    const Eigen::Map<const Tall> a(A, m, Cols);
    out.noalias() = a.transpose() * a;
    // Copying the upper triangle down removes rounding differences between the two halves of the
    // product.
    out.template triangularView<Eigen::StrictlyLower>() = out.transpose();
}

// y = M v for a Rows x m matrix M (column stride Rows); each sum runs over the
// columns in order.
template <int Rows>
void productWithVector(const double* M, int m, const double* v, double* y)
{
    // Summing into a local array leaves y unwritten until M and v have been read completely.
    double sums[Rows] = {};
    for (int col = 0; col < m; ++col) {
        for (int a = 0; a < Rows; ++a) {
            sums[a] += M[a + Rows * col] * v[col];
        }
    }
    for (int a = 0; a < Rows; ++a) {
        y[a] = sums[a];
    }
}

} // namespace

// Solves a linear system for the null vector h, undoes the image normalisation, and refines only
// when n > 4: four points give eight equations for eight free entries, so no redundancy is left to
// average over. The image points must spread in both coordinates; if all share one u or one v, su
// or sv is 0 and H becomes NaN.
void homography(const double* image, const double* plane, int n, const Scratch& scratch, double* H)
{
    const int rows = 2 * n;
    const double count = static_cast<double>(n);

    // Affine normalisation of the image points: mean and mean absolute deviation.
    double mu = 0.0;
    double mv = 0.0;
    for (int i = 0; i < n; ++i) {
        mu += image[2 * i];
        mv += image[2 * i + 1];
    }
    mu /= count;
    mv /= count;
    double su = 0.0;
    double sv = 0.0;
    for (int i = 0; i < n; ++i) {
        su += std::fabs(image[2 * i] - mu);
        sv += std::fabs(image[2 * i + 1] - mv);
    }
    su /= count;
    sv /= count;
    // The normalisation is u' = au * u + bu. For u = 1, 2, 3, 6 the mean is 3 and the mean
    // absolute deviation (2 + 1 + 0 + 3) / 4 = 1.5, so 6 maps to 4 - 2 = 2.
    const double au = 1.0 / su;
    const double bu = -mu / su;
    const double av = 1.0 / sv;
    const double bv = -mv / sv;

    double* L = scratch.homographySystem;
    for (int i = 0; i < n; ++i) {
        const double X = plane[2 * i];
        const double Y = plane[2 * i + 1];
        const double u = au * image[2 * i] + bu;
        const double v = av * image[2 * i + 1] + bv;
        // Multiplying u = (h0 X + h1 Y + h2) / (h6 X + h7 Y + h8) by its denominator makes the
        // equation linear in h; the row times h equals zero for an exact match. The v row does the
        // same with h3 to h5.
        const double ru[9] = {X, Y, 1.0, 0.0, 0.0, 0.0, -u * X, -u * Y, -u};
        const double rv[9] = {0.0, 0.0, 0.0, X, Y, 1.0, -v * X, -v * Y, -v};
        for (int c = 0; c < 9; ++c) {
            L[2 * i + rows * c] = ru[c];
            L[2 * i + 1 + rows * c] = rv[c];
        }
    }

    double V[81];
    double S[9];
    // With more points the 9 x 9 normal matrix keeps the decomposition the same size for every n,
    // and its V has the same directions as that of L. With up to four points L has at most eight
    // rows, and svdNx9 still delivers the null space in the last columns of V.
    if (n > 4) {
        double LtL[81];
        double U[81];
        normalMatrix<9>(L, rows, LtL);
        numeric::svd9x9(LtL, U, S, V);
    } else {
        double U[64]; // at most 8 x 8
        numeric::svdNx9(L, rows, U, S, V);
    }
    double h[9];
    for (int k = 0; k < 9; ++k) {
        // Singular values are non-increasing, so the last column of V belongs to the smallest one.
        // Dividing by its ninth entry fixes the free scale and sign and makes h[8] equal to 1.
        h[k] = V[k + 9 * 8] / V[8 + 9 * 8];
    }
    Mat3 Hr;
    Hr << h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8];
    Mat3 Hi;
    // Inverse of the normalisation, u = su * u' + mu. Its bottom row (0, 0, 1) leaves the last row
    // of Hr unchanged, so H(2,2) stays 1.
    Hi << su, 0.0, mu, 0.0, sv, mv, 0.0, 0.0, 1.0;
    Eigen::Map<Mat3> out(H);
    out = Hi * Hr;
    if (n <= 4) {
        return;
    }

    // Gauss-Newton on q = (H00, H01, H02, H10, H11, H12, H20, H21), H22 = 1,
    // on the residuals in the caller's image coordinates.
    double q[8] = {out(0, 0), out(0, 1), out(0, 2), out(1, 0), out(1, 1), out(1, 2), out(2, 0), out(2, 1)};
    double* Gt = scratch.homographyDerivative; // 8 x 2n: G^T, G = dresidual/dq
    double* product = scratch.homographyProduct;
    double* r = scratch.homographyResiduals;
    // Runs a fixed number of passes with no convergence test; each one linearises again at the
    // updated q.
    for (int iteration = 0; iteration < kHomographyIterations; ++iteration) {
        for (int i = 0; i < n; ++i) {
            const double X = plane[2 * i];
            const double Y = plane[2 * i + 1];
            const double a = q[0] * X + q[1] * Y + q[2];
            const double b = q[3] * X + q[4] * Y + q[5];
            const double w = q[6] * X + q[7] * Y + 1.0;
            const double p0 = X / w;
            const double p1 = Y / w;
            const double p2 = 1.0 / w;
            const double uh = a / w;
            const double vh = b / w;
            r[2 * i] = image[2 * i] - uh;
            r[2 * i + 1] = image[2 * i + 1] - vh;
            // Derivatives of the residual, hence the minus signs: a / w changes by X / w per unit
            // of q[0] and by -uh * X / w per unit of q[6].
            const double gu[8] = {-p0, -p1, -p2, 0.0, 0.0, 0.0, uh * p0, uh * p1};
            const double gv[8] = {0.0, 0.0, 0.0, -p0, -p1, -p2, vh * p0, vh * p1};
            for (int c = 0; c < 8; ++c) {
                Gt[c + 8 * (2 * i)] = gu[c];
                Gt[c + 8 * (2 * i + 1)] = gv[c];
            }
        }
        double GtG[64];
        {
            Eigen::Map<Eigen::Matrix<double, 8, 8>> out(GtG);
            const Eigen::Map<const Eigen::Matrix<double, 8, Eigen::Dynamic>> g(Gt, 8, rows);
            // Gt already holds G transposed, so this product is G^T G.
            out.noalias() = g * g.transpose();
            out.triangularView<Eigen::StrictlyLower>() = out.transpose();
        }
        double inverse[64];
        numeric::invert8x8(GtG, inverse);
        numeric::matrixProduct8(rows, inverse, Gt, product);
        double delta[8];
        productWithVector<8>(product, rows, r, delta);
        for (int a = 0; a < 8; ++a) {
            // The step is subtracted because G differentiates the residual; refine differentiates
            // the projection instead and adds its step.
            q[a] -= delta[a];
        }
    }
    out << q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], 1.0;
}

// Both routes first produce a rotation matrix and a translation, then reduce the rotation to r;
// the last line rebuilds R from r so that both outputs describe the same rotation. The scatter of
// the world points about their mean decides the route.
void initialPose(const double* image, const double* world, int n, const Scratch& scratch, double* r, double* t,
                 double* R, InitialPoseProbe* probe)
{
    double mean[3];
    numeric::sumPoints3(world, n, mean);
    double scatter[9] = {};
    for (int i = 0; i < n; ++i) {
        const double y[3] = {world[3 * i] - mean[0], world[3 * i + 1] - mean[1], world[3 * i + 2] - mean[2]};
        for (int b = 0; b < 3; ++b) {
            for (int a = 0; a < 3; ++a) {
                scatter[a + 3 * b] += y[a] * y[b];
            }
        }
    }
    Mat3 U;
    Vec3 s;
    Mat3 V;
    numeric::svd3x3(scatter, U.data(), s.data(), V.data());

    Eigen::Map<Mat3> rotation(R);
    Eigen::Map<Vec3> translation(t);
    // The values in s are non-increasing, so s[2] measures the spread across the best-fitting
    // plane. A NaN ratio, as 0 / 0 gives, compares false and leaves the choice to the point count.
    const bool planar = s[2] / s[1] < kPlanarityRatio || n < kPlanarBelowCount;
    if (probe != nullptr) {
        probe->route = planar ? InitialRoute::Planar : InitialRoute::General;
    }
    if (planar) {
        // Frame that turns the best-fitting plane into z = 0.
        Mat3 Rp = V.transpose();
        // The rows of Rp are the principal axes, the last being the plane normal. When both of
        // these entries vanish the normal is already along world z, and the identity keeps the
        // world axes instead of an arbitrary in-plane turn.
        const double normalTilt[2] = {Rp(0, 2), Rp(1, 2)};
        if (numeric::scaledNorm(2, normalTilt, 1) < kPlaneNormalTolerance) {
            Rp.setIdentity();
        }
        // V may be a reflection. Negating a 3 x 3 matrix flips the sign of its determinant, so Rp
        // ends as a proper rotation.
        if (numeric::determinant3x3(Rp.data()) < 0.0) {
            Rp = -Rp;
        }
        // Applied after the sign correction, so nothing below repairs a twist that is itself a
        // reflection. The frame reported to the probe includes the twist.
        if (probe != nullptr && probe->planeFrameTwist != nullptr) {
            Rp = Eigen::Map<const Mat3>(probe->planeFrameTwist) * Rp;
        }
        if (probe != nullptr) {
            Eigen::Map<Mat3>(probe->planeFrame) = Rp;
        }
        // Moves the mean of the points to the origin of the plane frame.
        const Vec3 tp = -(Rp * Eigen::Map<const Vec3>(mean));
        for (int i = 0; i < n; ++i) {
            const Vec3 p = Rp * Eigen::Map<const Vec3>(world + 3 * i) + tp;
            scratch.plane[2 * i] = p[0];
            scratch.plane[2 * i + 1] = p[1];
        }
        Mat3 H;
        homography(image, scratch.plane, n, scratch, H.data());
        // For a plane at z = 0 the columns of H are r1, r2 and the translation, times one common
        // factor. Rotation columns have unit length, so the mean length of the first two recovers
        // that factor: lengths 0.4 and 0.6 give 0.5, and H(2,2) = 1 becomes a depth of 2. The
        // scale is positive, so the plane's origin lands in front of the camera.
        const double scale = (numeric::norm3(H.col(0).data()) + numeric::norm3(H.col(1).data())) / 2.0;
        H /= scale;
        Mat3 frame;
        frame.col(0) = H.col(0) / numeric::norm3(H.col(0).data());
        // Removes the part of the second column along the first, then normalises it; the cross
        // product completes a right-handed frame.
        Vec3 r2 = H.col(1) - frame.col(0).dot(H.col(1)) * frame.col(0);
        r2 /= numeric::norm3(r2.data());
        frame.col(1) = r2;
        frame.col(2) = frame.col(0).cross(r2);
        numeric::rotationMatrixToVector(frame.data(), r);
        Mat3 Rc;
        numeric::rotationVectorToMatrix(r, Rc.data());
        // Expanding Rc * (Rp * X + tp) + H.col(2) gives the rotation Rc * Rp and this translation
        // for the original world points.
        translation = H.col(2) + Rc * tp;
        rotation = Rc * Rp;
        numeric::rotationMatrixToVector(R, r);
    } else {
        // Two equations per point in the nine entries of R (column by column)
        // and t: u (R_2 X + t2) = R_0 X + t0 and v (R_2 X + t2) = R_1 X + t1.
        const int rows = 2 * n;
        double* A = scratch.linearSystem;
        for (int i = 0; i < n; ++i) {
            const double u = image[2 * i];
            const double v = image[2 * i + 1];
            const double x = world[3 * i];
            const double y = world[3 * i + 1];
            const double z = world[3 * i + 2];
            const double ru[12] = {-x, 0.0, u * x, -y, 0.0, u * y, -z, 0.0, u * z, -1.0, 0.0, u};
            const double rv[12] = {0.0, x, -v * x, 0.0, y, -v * y, 0.0, z, -v * z, 0.0, 1.0, -v};
            for (int c = 0; c < 12; ++c) {
                A[2 * i + rows * c] = ru[c];
                A[2 * i + 1 + rows * c] = rv[c];
            }
        }
        double AtA[144];
        double Ua[144];
        double Sa[12];
        double Va[144];
        normalMatrix<12>(A, rows, AtA);
        numeric::svd12x12(AtA, Ua, Sa, Va);
        double p[12];
        for (int k = 0; k < 12; ++k) {
            // The direction of the smallest singular value solves the homogeneous system best, but
            // only up to scale and sign.
            p[k] = Va[k + 12 * 11];
        }
        // The sign is chosen so that the rotation part has a positive determinant. All twelve
        // entries flip together, since the translation shares the sign.
        if (numeric::determinant3x3(p) < 0.0) {
            for (double& value : p) {
                value = -value;
            }
        }
        Mat3 Uq;
        Vec3 Sq;
        Mat3 Vq;
        numeric::svd3x3(p, Uq.data(), Sq.data(), Vq.data());
        // Dropping the singular values gives the orthogonal matrix nearest to the first nine
        // entries of p.
        rotation = Uq * Vq.transpose();
        // A rotation has norm sqrt(3), so k is the scale carried by p. If its nine rotation
        // entries have norm 0.866, k is 0.5 and the translation is doubled.
        const double k = numeric::norm9(p) / numeric::norm9(R);
        translation = Vec3(p[9], p[10], p[11]) / k;
        // rotationMatrixToVector may replace its argument, so it works on a copy.
        Mat3 copy = rotation;
        numeric::rotationMatrixToVector(copy.data(), r);
    }
    numeric::rotationVectorToMatrix(r, R);
}

// Applies the chain rule: dX_c/dR (3N x 9) times dR/dr (9 x 3) gives the derivative by r.
void cameraPoints(const double* world, int n, const double* r, const double* t, const Scratch& scratch,
                  double* points, double* derivative)
{
    double R[9];
    double dR[27];
    numeric::rodriguesWithJacobian(r, R, dR);
    const int rows = 3 * n;
    double* dXdR = scratch.rotationDerivative;
    // Only three of the nine entries in each row are set below, and the column stride depends on
    // n, so values from an earlier call would otherwise remain in between.
    std::fill(dXdR, dXdR + rows * 9, 0.0);
    for (int i = 0; i < n; ++i) {
        const double* X = world + 3 * i;
        for (int k = 0; k < 3; ++k) {
            points[3 * i + k] = R[k] * X[0] + R[k + 3] * X[1] + R[k + 6] * X[2] + t[k];
            // dX_c,k / dR(k, j) = X_j
            dXdR[3 * i + k + rows * k] = X[0];
            dXdR[3 * i + k + rows * (k + 3)] = X[1];
            dXdR[3 * i + k + rows * (k + 6)] = X[2];
        }
    }
    numeric::matrixProductStrided(rows, dXdR, rows, dR, derivative, rows);
}

// Overwrites the scratch's cameraPoints and cameraDerivative, then applies the quotient rule to
// each point.
void projectPoints(const double* world, int n, const double* r, const double* t, const Scratch& scratch,
                   double* projections, double* byRotation, double* byTranslation)
{
    const double* Xc = scratch.cameraPoints;
    const double* D = scratch.cameraDerivative;
    cameraPoints(world, n, r, t, scratch, scratch.cameraPoints, scratch.cameraDerivative);
    const int rows = 2 * n;
    const int pointRows = 3 * n;
    for (int i = 0; i < n; ++i) {
        const double w = 1.0 / Xc[3 * i + 2];
        const double uh = Xc[3 * i] * w;
        const double vh = Xc[3 * i + 1] * w;
        // d(x/z) = w * dx + a * dz with w = 1/z. For x = 1, z = 2 this gives w = 0.5 and a =
        // -0.25, so a depth increase of 0.1 moves the projection by about -0.025.
        const double a = -uh * w;
        const double b = -vh * w;
        projections[2 * i] = uh;
        projections[2 * i + 1] = vh;
        for (int c = 0; c < 3; ++c) {
            const double* d = D + pointRows * c + 3 * i;
            byRotation[2 * i + rows * c] = w * d[0] + a * d[2];
            byRotation[2 * i + 1 + rows * c] = w * d[1] + b * d[2];
            // dX_c/dt is the identity; the zeros are multiplied all the same,
            // so an infinite factor at depth 0 gives NaN as with dX_c/dr.
            const double e[3] = {c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0};
            byTranslation[2 * i + rows * c] = w * e[0] + a * e[2];
            byTranslation[2 * i + 1 + rows * c] = w * e[1] + b * e[2];
        }
    }
}

// Each pass projects at the current p, forms C = (J^T J)^-1 and moves p by C * J^T * e. Since e
// and C are filled before p moves, they describe the pose before the last step, while r, t and R
// describe the one after it.
void refine(double* r, double* t, const double* image, const double* world, int n, const Scratch& scratch,
            double* R, double* e, double* C)
{
    const int rows = 2 * n;
    double p[6] = {r[0], r[1], r[2], t[0], t[1], t[2]};
    std::fill(e, e + rows, 0.0);
    std::fill(C, C + 36, 0.0);
    double* J = scratch.jacobian;
    double* Jt = scratch.jacobianTransposed;
    double* CJt = scratch.stepMatrix;
    for (int iteration = 0; iteration < kRefineIterations; ++iteration) {
        // The two derivative blocks land side by side in J: rotation in columns 0 to 2,
        // translation in columns 3 to 5.
        projectPoints(world, n, p, p + 3, scratch, scratch.projections, J, J + 3 * rows);
        for (int k = 0; k < rows; ++k) {
            e[k] = image[k] - scratch.projections[k];
        }
        double JtJ[36];
        normalMatrix<6>(J, rows, JtJ);
        numeric::invert6x6(JtJ, C);
        for (int row = 0; row < rows; ++row) {
            for (int c = 0; c < 6; ++c) {
                Jt[c + 6 * row] = J[row + rows * c];
            }
        }
        numeric::matrixProduct6(rows, C, Jt, CJt);
        double step[6];
        productWithVector<6>(CJt, rows, e, step);
        for (int a = 0; a < 6; ++a) {
            p[a] += step[a];
        }
        const double ratio = numeric::norm6(step) / numeric::norm6(p);
        // Written as a negation so that a NaN ratio also ends the loop. The step has already been
        // added by then.
        if (!(ratio > kRefineStopRatio)) {
            break;
        }
    }
    std::copy(p, p + 3, r);
    std::copy(p + 3, p + 6, t);
    numeric::rotationVectorToMatrix(r, R);
}

// An empty set counts as in front.
bool pointsInFront(const double* R, const double* t, const double* world, int n)
{
    for (int i = 0; i < n; ++i) {
        if (depthOf(R, t, world + 3 * i) <= 0.0) {
            return false;
        }
    }
    return true;
}

// An early return hands back the start values with solutionFound at 0, so callers must check that
// field before using R and t: they then hold the initial pose, or the refined one if the second
// depth check rejected it.
Estimate estimate(const double* image, const double* world, int n, const DepthRules& rules, const Scratch& scratch,
                  double* R, double* t, InitialPoseProbe* probe)
{
    Estimate result;
    double r[3];
    initialPose(image, world, n, scratch, r, t, R, probe);
    for (int i = 0; i < n; ++i) {
        const double depth = depthOf(R, t, world + 3 * i);
        // The negated strict form also catches NaN, which fails both comparisons. Under the loose
        // rule a NaN or zero depth passes.
        const bool behind = rules.strictFrontTest ? !(depth > 0.0 && depth < std::numeric_limits<double>::infinity())
                                                  : depth < 0.0;
        if (behind) {
            return result;
        }
    }

    const double* e = scratch.residuals;
    const double* C = scratch.covariance;
    refine(r, t, image, world, n, scratch, R, scratch.residuals, scratch.covariance);

    // The refinement can carry a planar set over to its mirror image behind
    // the camera, which reprojects just as well.
    if (rules.checkRefinedDepths && !pointsInFront(R, t, world, n)) {
        return result;
    }
    double depthSum = 0.0;
    for (int i = 0; i < n; ++i) {
        depthSum += depthOf(R, t, world + 3 * i);
    }
    result.meanDepth = depthSum / static_cast<double>(n);

    // Largest residual; NaN ones never start or replace the maximum.
    double largest = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < n; ++i) {
        const double residual = std::sqrt(e[2 * i] * e[2 * i] + e[2 * i + 1] * e[2 * i + 1]);
        if (std::isnan(largest) || residual > largest) {
            largest = residual;
        }
    }
    result.maxResidual = largest;
    result.solutionFound = 1.0;
    // The diagonal of the 6 x 6 covariance sits at multiples of 7: 0, 7, 14 for rotation and 21,
    // 28, 35 for translation. Hence gdop squared is odop squared plus pdop squared.
    result.gdop = std::sqrt(C[0] + C[7] + C[14] + C[21] + C[28] + C[35]);
    result.odop = std::sqrt(C[0] + C[7] + C[14]);
    result.pdop = std::sqrt(C[21] + C[28] + C[35]);

    const int rows = 2 * n;
    double spread = 0.0;
    if (rows > 0) {
        double mean = 0.0;
        for (int k = 0; k < rows; ++k) {
            mean += e[k];
        }
        mean /= static_cast<double>(rows);
        double sumSq = 0.0;
        for (int k = 0; k < rows; ++k) {
            sumSq += (e[k] - mean) * (e[k] - mean);
        }
        spread = std::sqrt(sumSq / static_cast<double>(rows > 1 ? rows - 1 : 1));
    }
    // The floor keeps the deviations above zero when the residuals vanish. A spread of 0.002 gives
    // 0.0002 + 0.000313 = 0.000513, and three times that, about 0.00154, scales the root of each
    // variance.
    const double sigma = 0.1 * spread + kResidualNoiseFloor;
    for (int k = 0; k < 3; ++k) {
        result.attitudeDeviation[k] = 3.0 * sigma * std::sqrt(C[k + 6 * k]);
        result.positionDeviation[k] = 3.0 * sigma * std::sqrt(C[(k + 3) + 6 * (k + 3)]);
    }
    return result;
}

Estimate solveSelection(const double* imageTable, const double* worldTable, int capacity, int n,
                        double unsolvedResidual, const DepthRules& rules, const Scratch& scratch, double* R, double* t)
{
    Eigen::Map<Mat3> rotation(R);
    Eigen::Map<Vec3> translation(t);
    // Set before the checks so that an unsolved return leaves a defined pose.
    rotation.setIdentity();
    translation.setZero();
    bool anyNaN = false;
    for (int k = 0; k < 2 * capacity; ++k) {
        anyNaN = anyNaN || std::isnan(imageTable[k]);
    }
    // The limit on scratch.capacity keeps the copy below inside the scratch arrays, which may be
    // sized differently from the table.
    if (anyNaN || n < 1 || n > capacity || n > scratch.capacity) {
        Estimate unsolved;
        unsolved.maxResidual = unsolvedResidual;
        return unsolved;
    }
    for (int i = 0; i < n; ++i) {
        // Turns the table's separate columns into one column per point: with capacity 60, row 3
        // has u at index 3 and v at 63, and they go to 6 and 7.
        scratch.image[2 * i] = imageTable[i];
        scratch.image[2 * i + 1] = imageTable[capacity + i];
        for (int k = 0; k < 3; ++k) {
            scratch.world[3 * i + k] = worldTable[i + capacity * k];
        }
    }
    return estimate(scratch.image, scratch.world, n, rules, scratch, R, t);
}

double clampDop(double d, double lower, double upper)
{
    // NaN fails both comparisons and reaches the final return unchanged.
    if (d > upper) {
        return upper;
    }
    if (d < lower) {
        return lower;
    }
    return d;
}

// Setting X_c = 0 in X_c = R X + t puts the camera centre at -R^T t, which is what sign = -1
// yields. The permutation multiplies from the right and so recombines the camera axes, not the
// world axes. The attitude is written before R is read again for the position, so the two must not
// share storage.
void cameraInWorld(const double* R, const double* t, const double* permutation, double sign, double* attitude,
                   double* position)
{
    const Eigen::Map<const Mat3> rotation(R);
    Eigen::Map<Mat3> cameraAttitude(attitude);
    Eigen::Map<Vec3> cameraPosition(position);
    cameraAttitude = rotation.transpose() * Eigen::Map<const Mat3>(permutation);
    cameraPosition = sign * (rotation.transpose() * Eigen::Map<const Vec3>(t));
}

} // namespace posecore
