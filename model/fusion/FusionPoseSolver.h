#pragma once
// Camera pose solver of the fusion sub-model: from up to 50 pairs of a
// fiducial position (constellation frame) and the normalised image point where
// it was seen, the camera's attitude and position with the largest residual,
// three dilution figures, the mean depth, an attitude uncertainty and a
// validity flag. The correspondence stage runs solvePose once per image, on
// the thread that steps the owning KxCoreModel; nothing is kept between calls.
//
// Conventions: Xc = R*X + t, p = (om, t) with om the rotation vector; points
// one per column (image 2 x N, fiducials 3 x N); residuals E 2 x N, observed
// minus projected. The solver shares its arithmetic with the fiducial pose
// model's (posecore); its inputs, outputs and limits are its own. Scratch
// lives in the caller's Workspace: a solve allocates nothing.
#include "model/numeric/PoseSolverCore.h"

#include <cstdint>

namespace fusionsolver {

inline constexpr int kMaxPairs = 50;

// The solver's entries of the sub-model's parameters.
// Rows (0, 1, 0), (0, 0, 1), (1, 0, 0): cameraAttitude = R^T P has the rows 2,
// 0 and 1 of R as its columns (optical axis, first and second image axis).
inline constexpr double kPoseAxisPermutation[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
inline constexpr double kPositionSign = -1.0;
inline constexpr double kDopUpperBound = 100.0;
inline constexpr double kDopLowerBound = -1.0;
// poseMaxResidual is the substitute from the limit on.
inline constexpr double kResidualLimit = 100.0;
inline constexpr double kResidualInvalidValue = -0.01;
inline constexpr double kAttitudeSigma = 0.008726646259971648; // 0.5 degree, rad
inline constexpr double kAttitudeCovarianceShape[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline constexpr double kPositionSigma = 0.005;
inline constexpr double kPositionCovarianceShape[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Largest residual when the solver does not run (reported as the substitute).
inline constexpr double kUnsolvedResidual = 1000.0;

using Workspace = posecore::Workspace<kMaxPairs>;

// The selection of the correspondence stage and the settings the solver reads.
struct PoseSolverInputs {
    double selectedCount = 0.0;
    double selectedImagePoints[kMaxPairs * 2] = {};    // 50 x 2 column by column: u of rows 0-49, then v
    double selectedFiducialPoints[kMaxPairs * 3] = {}; // 50 x 3 column by column
    double trackingState = 0.0;
    double maxPraError = 0.0;
    double odopThreshold[4] = {};                      // by tracking state: others, 2, 3, 4
};

// Every output is rewritten by each call.
struct PoseSolverOutputs {
    double cameraAttitude[9] = {};    // R^T P
    double cameraPosition[3] = {};    // -R^T t, fiducial length unit
    double poseGdop = 0.0;            // clamped to [-1, 100]
    double posePdop = 0.0;
    double poseOdop = 0.0;
    double poseMaxResidual = 0.0;     // largest residual, -0.01 from 100 on
    std::uint8_t poseValid = 0;
    double meanDepth = 0.0;
    double attitudeUncertainty[3] = {};
    double attitudeMeasurementCovariance[9] = {};
    double positionMeasurementCovariance[9] = {};
};

// Runs for N = trunc(selectedCount) from 4 to 50 when none of the 100 image
// values is NaN; otherwise every output keeps its start value.
void solvePose(const PoseSolverInputs& inputs, PoseSolverOutputs& outputs, Workspace& workspace);

// Initial pose, front test (a negative depth fails), refinement, the refined
// depths (one at or behind 0 rejects the pose, keeping it in R and t) and the
// statistics, unclamped. n from 1 to kMaxPairs.
posecore::Estimate estimateCameraPose(const double* image, const double* fiducials, int n, Workspace& workspace,
                                      double* R, double* t);

// Closed-form (om, t, R).
void initialPose(const double* image, const double* fiducials, int n, Workspace& workspace, double* om, double* t,
                 double* R, posecore::InitialPoseProbe* probe = nullptr);

// At most three Gauss-Newton updates of (om, t) in place; R of the final om,
// E (2 x N) and C (6 x 6) of the last linearisation, before its update.
void refinePose(double* om, double* t, const double* image, const double* fiducials, int n, Workspace& workspace,
                double* R, double* E, double* C);

// Projections (2 x N) with dxhat/dom and dxhat/dt (each 2N x 3).
void projectPoints(const double* fiducials, int n, const double* om, const double* t, Workspace& workspace,
                   double* projections, double* byRotation, double* byTranslation);

// Camera coordinates (3 x N) with dXc/dom and dXc/dt (each 3N x 3).
void rigidMotion(const double* fiducials, int n, const double* om, const double* t, Workspace& workspace,
                 double* points, double* byRotation, double* byTranslation);

// H (3 x 3, H(2,2) = 1) mapping plane points (2 x N) to image points (2 x N).
void computeHomography(const double* image, const double* plane, int n, Workspace& workspace, double* H);

// The decomposition of the homography's linear step for at most four points:
// the kernel's svdNx9 (A with `rows` rows and 9 columns, U rows x rows,
// min(rows, 9) values, full V with the null space last).
void svdMx9(const double* A, int rows, double* U, double* S, double* V);

} // namespace fusionsolver
