#pragma once
// Camera pose solver of the fiducial pose model: the pose of a calibrated
// pinhole camera from 4 to 60 correspondences between normalised image points
// and world points, with the fit error, dilutions of precision and deviations
// that decide whether the pose is used. The fiducial pose subsystem calls
// solvePose once per processed image, on the image-processing thread.
//
// Conventions: X_c = R*X + t (world to camera), p = (r, t) with r the
// rotation vector; image and world points one row per correspondence, N x 2
// and N x 3 column by column; residuals and projections two values per
// correspondence, x then y. Scratch lives in the caller's Workspace: a solve
// allocates nothing.
#include "model/numeric/PoseSolverCore.h"

namespace prasolver {

inline constexpr int kMaxPoints = 60;

// Built-in parameters the solver reads.
// Camera axis permutation P (columns e3, e1, e2): R_c = R^T P puts the camera's
// forward, right and down axes into the columns of R_c.
inline constexpr double kCameraAxisPermutation[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
inline constexpr double kCentreFactor = -1.0;
inline constexpr double kDopUpperBound = 100.0;
inline constexpr double kDopLowerBound = -1.0;
// Fit errors at or above the limit are reported as the substitute.
inline constexpr double kFitErrorLimit = 100.0;
inline constexpr double kFitErrorSubstitute = -0.01;
// Fit error before any solve (reported as the substitute).
inline constexpr double kUnsolvedFitError = 1000.0;

using Workspace = posecore::Workspace<kMaxPoints>;

// The correspondences selected for one image. Slots past the count hold 0.
struct SelectedSet {
    double selectedCount = 0.0;
    double imagePoints[kMaxPoints * 2] = {}; // 60 x 2 column by column: x of slots 0-59, then y
    double worldPoints[kMaxPoints * 3] = {}; // 60 x 3 column by column
};

// What a solve leaves for the fiducial pose subsystem.
struct PoseSolution {
    double status = 0.0;            // 1 when a pose was solved
    double cameraRotation[9] = {};  // R_c: world directions of the camera's forward, right, down axes
    double cameraCentre[3] = {};    // camera centre in world coordinates
    double meanDepth = 0.0;         // of the points under the refined pose
    double attitudeDeviation[3] = {}; // sigma_a, rad
    double positionDeviation[3] = {}; // sigma_p, world units
    double gdop = 0.0;
    double rotationDop = 0.0;
    double translationDop = 0.0;
    double fitError = 0.0;          // largest residual, normalised image units; -0.01 when unusable
};

// Solves for a whole selectedCount from 4 to 60 when no image slot (all 60,
// also past the count) holds NaN; otherwise keeps the start values (status 0,
// R_c = P, centre 0, fit error -0.01).
void solvePose(const SelectedSet& selected, PoseSolution& solution, Workspace& workspace);

// Initial pose, front test (a depth that is not positive and finite fails),
// refinement and statistics. R and t receive the initial pose, and the refined
// one when the front test passes. n from 1 to kMaxPoints.
posecore::Estimate estimateCameraPose(const double* world, const double* image, int n, Workspace& workspace,
                                      double* R, double* t);

// Closed-form pose (r, t, R) from the correspondences.
void initialCameraPose(const double* image, const double* world, int n, Workspace& workspace, double* r, double* t,
                       double* R, posecore::InitialPoseProbe* probe = nullptr);

// H (3 x 3, H(2,2) = 1) mapping plane points (N x 2) to image points (N x 2).
void planeHomography(const double* image, const double* plane, int n, Workspace& workspace, double* H);

// Camera points (N x 3) and, per point, the 3 x 6 derivative by p (N blocks of
// 18 values, column by column).
void cameraPointsWithJacobian(const double* world, int n, const double* r, const double* t, Workspace& workspace,
                              double* points, double* derivatives);

// Projections (2N) and their derivative J (2N x 6) by p.
void projectPointsWithJacobian(const double* world, int n, const double* r, const double* t, Workspace& workspace,
                               double* projections, double* J);

// At most three Gauss-Newton steps from (r, t), replaced by the result; R of
// the result, residuals e (2N) and C = (J^T J)^-1 of the last linearisation.
void refinePose(double* r, double* t, const double* image, const double* world, int n, Workspace& workspace,
                double* R, double* e, double* C);

} // namespace prasolver
