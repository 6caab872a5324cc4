/*
 * Adapts the pose core to the fiducial model's data layout and reporting rules. solvePose is the
 * production path: it checks the count, lets the core solve the selected set and turns the
 * estimate into camera axes, centre and bounded quality figures. The other functions expose single
 * stages of the solve; they check the count, repack the points into the caller's workspace and
 * call the core. They share the workspace buffers, so one workspace must not serve two calls at
 * once.
 */
#include "model/fiducial/PraPoseSolver.h"

#include <cmath>

namespace prasolver {

namespace {

// The core takes one point per column; the fiducial model keeps one row per
// correspondence.
void toColumns(const double* rows, int n, int dims, double* columns)
{
    // For n = 4 and dims = 2, the y of point 1 moves from rows[1 + 4] = rows[5] to columns[2 + 1]
    // = columns[3].
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < dims; ++k) {
            columns[dims * i + k] = rows[i + n * k];
        }
    }
}

// The upper bound keeps the repacked points within workspace buffers made for kMaxPoints.
bool validCount(int n) { return n >= 1 && n <= kMaxPoints; }

// Shared by solvePose and estimateCameraPose, so both judge depths alike.
constexpr posecore::DepthRules kDepthRules{.strictFrontTest = true, .checkRefinedDepths = false};

} // namespace

void solvePose(const SelectedSet& selected, PoseSolution& solution, Workspace& workspace)
{
    // Only a whole count from 4 to 60 is solved: fewer points leave the pose
    // undetermined, and more do not fit the set.
    const double count = selected.selectedCount;
    // 4.5, 61 and NaN all fail here and give n = 0. The test precedes the cast because converting
    // NaN or a value outside the range of int is undefined.
    const bool solvable = count >= 4.0 && count <= kMaxPoints && count == std::trunc(count);
    const int n = solvable ? static_cast<int>(count) : 0;
    double R[9];
    double t[3];
    // The set goes in without repacking; kMaxPoints tells the core the column length, which stays
    // 60 however few slots are used. The call is made for n = 0 too, so that R, t and the estimate
    // get their start values.
    const posecore::Estimate estimate =
        posecore::solveSelection(selected.imagePoints, selected.worldPoints, kMaxPoints, n, kUnsolvedFitError,
                                 kDepthRules, workspace.scratch(), R, t);

    solution.status = estimate.solutionFound;
    // Since X_c = R*X + t, the centre is -R^T*t: with R the identity and t = (0, 0, 5) it is (0,
    // 0, -5), and the forward axis is (0, 0, 1).
    posecore::cameraInWorld(R, t, kCameraAxisPermutation, kCentreFactor, solution.cameraRotation,
                            solution.cameraCentre);
    solution.meanDepth = estimate.meanDepth;
    for (int k = 0; k < 3; ++k) {
        solution.attitudeDeviation[k] = estimate.attitudeDeviation[k];
        solution.positionDeviation[k] = estimate.positionDeviation[k];
    }
    solution.gdop = posecore::clampDop(estimate.gdop, kDopLowerBound, kDopUpperBound);
    solution.rotationDop = posecore::clampDop(estimate.odop, kDopLowerBound, kDopUpperBound);
    solution.translationDop = posecore::clampDop(estimate.pdop, kDopLowerBound, kDopUpperBound);
    // The limit itself counts as unusable: 100 and the unsolved 1000 become -0.01, while 0.003 is
    // kept.
    solution.fitError = estimate.maxResidual >= kFitErrorLimit ? kFitErrorSubstitute : estimate.maxResidual;
}

posecore::Estimate estimateCameraPose(const double* world, const double* image, int n, Workspace& workspace,
                                      double* R, double* t)
{
    // Returns a default estimate and leaves R and t untouched. Unlike solvePose, this accepts
    // counts below 4.
    if (!validCount(n)) {
        return {};
    }
    toColumns(image, n, 2, workspace.image.data());
    toColumns(world, n, 3, workspace.world.data());
    return posecore::estimate(workspace.image.data(), workspace.world.data(), n, kDepthRules, workspace.scratch(), R,
                              t);
}

void initialCameraPose(const double* image, const double* world, int n, Workspace& workspace, double* r, double* t,
                       double* R, posecore::InitialPoseProbe* probe)
{
    // On a bad count the outputs keep whatever the caller had in them.
    if (!validCount(n)) {
        return;
    }
    toColumns(image, n, 2, workspace.image.data());
    toColumns(world, n, 3, workspace.world.data());
    posecore::initialPose(workspace.image.data(), workspace.world.data(), n, workspace.scratch(), r, t, R, probe);
}

void planeHomography(const double* image, const double* plane, int n, Workspace& workspace, double* H)
{
    if (!validCount(n)) {
        return;
    }
    toColumns(image, n, 2, workspace.image.data());
    toColumns(plane, n, 2, workspace.plane.data());
    posecore::homography(workspace.image.data(), workspace.plane.data(), n, workspace.scratch(), H);
}

void cameraPointsWithJacobian(const double* world, int n, const double* r, const double* t, Workspace& workspace,
                              double* points, double* derivatives)
{
    if (!validCount(n)) {
        return;
    }
    toColumns(world, n, 3, workspace.world.data());
    posecore::cameraPoints(workspace.world.data(), n, r, t, workspace.scratch(), workspace.cameraPoints.data(),
                           workspace.cameraDerivative.data());
    const double* Xc = workspace.cameraPoints.data();
    const double* D = workspace.cameraDerivative.data();
    // Points go back to one column per coordinate, while each derivative becomes its own 3 x 6
    // block. For n = 4, i = 1, k = 2, c = 1, D[3 + 2 + 12] = D[17] lands in block[5], which is
    // derivatives[23].
    for (int i = 0; i < n; ++i) {
        double* block = derivatives + 18 * i;
        for (int k = 0; k < 3; ++k) {
            points[i + n * k] = Xc[3 * i + k];
            for (int c = 0; c < 3; ++c) {
                block[k + 3 * c] = D[3 * i + k + 3 * n * c];
                // The last three columns are the derivative by t, the identity because t is simply
                // added to R*X.
                block[k + 3 * (c + 3)] = k == c ? 1.0 : 0.0;
            }
        }
    }
}

void projectPointsWithJacobian(const double* world, int n, const double* r, const double* t, Workspace& workspace,
                               double* projections, double* J)
{
    if (!validCount(n)) {
        return;
    }
    toColumns(world, n, 3, workspace.world.data());
    // J has 2n rows, so its three rotation columns fill 6n values and the translation columns
    // start right after them, at 24 for n = 4.
    posecore::projectPoints(workspace.world.data(), n, r, t, workspace.scratch(), projections, J, J + 6 * n);
}

void refinePose(double* r, double* t, const double* image, const double* world, int n, Workspace& workspace,
                double* R, double* e, double* C)
{
    if (!validCount(n)) {
        return;
    }
    // Only the points are repacked; r and t are passed straight through, so the caller's start
    // values are overwritten by the refined pose.
    toColumns(image, n, 2, workspace.image.data());
    toColumns(world, n, 3, workspace.world.data());
    posecore::refine(r, t, workspace.image.data(), workspace.world.data(), n, workspace.scratch(), R, e, C);
}

} // namespace prasolver
