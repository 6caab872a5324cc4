/*
 * Turns one image's selected pairs into a camera pose, a verdict on it and fixed covariances.
 * solvePose settles the pair count, has posecore solve for R and t, converts them to the camera's
 * pose in the world and then judges the raw estimate. Most of the other functions expose single
 * stages of the same arithmetic behind a count check. Working memory comes from the caller's
 * Workspace, so calls that overlap in time need one each.
 */
#include "model/fusion/FusionPoseSolver.h"

#include "model/numeric/Numeric.h"

#include <algorithm>
#include <cmath>

namespace fusionsolver {

namespace {

// Shared by solvePose and estimateCameraPose, so both judge depths alike.
constexpr posecore::DepthRules kDepthRules{.strictFrontTest = false, .checkRefinedDepths = true};

// The upper bound keeps n within the scratch, which is sized for kMaxPairs.
bool validCount(int n) { return n >= 1 && n <= kMaxPairs; }

// Exact comparison of the tracking state code.
double odopThresholdFor(const PoseSolverInputs& inputs)
{
    if (inputs.trackingState == 2.0) {
        return inputs.odopThreshold[1];
    }
    if (inputs.trackingState == 3.0) {
        return inputs.odopThreshold[2];
    }
    if (inputs.trackingState == 4.0) {
        return inputs.odopThreshold[3];
    }
    // State 1, a NaN and a fraction such as 2.5 all end here.
    return inputs.odopThreshold[0];
}

} // namespace

void solvePose(const PoseSolverInputs& inputs, PoseSolverOutputs& outputs, Workspace& workspace)
{
    // Four pairs at least determine a pose; the arrays hold 50.
    const double count = inputs.selectedCount;
    // The range is tested before the cast because converting a NaN or an out-of-range double to
    // int is undefined. 50.9 gives 50, while 3.9, 51 and NaN give 0.
    const int n = count >= 4.0 && count < kMaxPairs + 1.0 ? static_cast<int>(count) : 0;
    double R[9];
    double t[3];
    const posecore::Estimate estimate =
        posecore::solveSelection(inputs.selectedImagePoints, inputs.selectedFiducialPoints, kMaxPairs, n,
                                 kUnsolvedResidual, kDepthRules, workspace.scratch(), R, t);

    outputs.meanDepth = estimate.meanDepth;
    std::copy(estimate.attitudeDeviation, estimate.attitudeDeviation + 3, outputs.attitudeUncertainty);
    // Done before the verdict, so a rejected pose is written out too; readers must look at
    // poseValid.
    posecore::cameraInWorld(R, t, kPoseAxisPermutation, kPositionSign, outputs.cameraAttitude,
                            outputs.cameraPosition);

    const double threshold = odopThresholdFor(inputs);
    // The setting's limit (0.5 by default) lets a pose of a wrong
    // correspondence pass, which as a fix while searching or after lock loss
    // would replace the navigation state unchecked.
    const bool valid = estimate.maxResidual <= inputs.maxPraError &&
                       estimate.maxResidual < posecore::kWrongCorrespondenceResidual &&
                       estimate.solutionFound != 0.0 && estimate.odop <= threshold;
    // A NaN residual or odop fails its comparison and so makes the pose invalid. The test takes
    // the unclamped odop: 250 clamped to 100 would pass a threshold of 100.
    outputs.poseValid = valid ? 1 : 0;
    outputs.poseGdop = posecore::clampDop(estimate.gdop, kDopLowerBound, kDopUpperBound);
    outputs.posePdop = posecore::clampDop(estimate.pdop, kDopLowerBound, kDopUpperBound);
    outputs.poseOdop = posecore::clampDop(estimate.odop, kDopLowerBound, kDopUpperBound);
    // An unsolved 1000 becomes -0.01, which would pass a plain upper limit, so this value means
    // little without poseValid.
    outputs.poseMaxResidual = estimate.maxResidual >= kResidualLimit ? kResidualInvalidValue : estimate.maxResidual;
    // Both covariances are constants, independent of the estimate and its validity: diagonals of
    // about 7.6e-5 and 2.5e-5.
    for (int i = 0; i < 9; ++i) {
        outputs.attitudeMeasurementCovariance[i] = kAttitudeSigma * kAttitudeSigma * kAttitudeCovarianceShape[i];
        outputs.positionMeasurementCovariance[i] = kPositionSigma * kPositionSigma * kPositionCovarianceShape[i];
    }
}

posecore::Estimate estimateCameraPose(const double* image, const double* fiducials, int n, Workspace& workspace,
                                      double* R, double* t)
{
    // No four-pair minimum here; a bad count leaves R and t untouched.
    if (!validCount(n)) {
        return {};
    }
    return posecore::estimate(image, fiducials, n, kDepthRules, workspace.scratch(), R, t);
}

void initialPose(const double* image, const double* fiducials, int n, Workspace& workspace, double* om, double* t,
                 double* R, posecore::InitialPoseProbe* probe)
{
    if (!validCount(n)) {
        return;
    }
    posecore::initialPose(image, fiducials, n, workspace.scratch(), om, t, R, probe);
}

void refinePose(double* om, double* t, const double* image, const double* fiducials, int n, Workspace& workspace,
                double* R, double* E, double* C)
{
    // om and t then keep their start values, and nothing reports the skipped refinement.
    if (!validCount(n)) {
        return;
    }
    posecore::refine(om, t, image, fiducials, n, workspace.scratch(), R, E, C);
}

void projectPoints(const double* fiducials, int n, const double* om, const double* t, Workspace& workspace,
                   double* projections, double* byRotation, double* byTranslation)
{
    if (!validCount(n)) {
        return;
    }
    posecore::projectPoints(fiducials, n, om, t, workspace.scratch(), projections, byRotation, byTranslation);
}

void rigidMotion(const double* fiducials, int n, const double* om, const double* t, Workspace& workspace,
                 double* points, double* byRotation, double* byTranslation)
{
    if (!validCount(n)) {
        return;
    }
    posecore::cameraPoints(fiducials, n, om, t, workspace.scratch(), points, byRotation);
    const int rows = 3 * n;
    std::fill(byTranslation, byTranslation + rows * 3, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Xc = R*X + t makes each point's block the identity, stored by columns. With n = 2,
            // point 1 and k = 2 give 3 + 2 + 6 * 2 = 17, the last of 18 entries.
            byTranslation[3 * i + k + rows * k] = 1.0;
        }
    }
}

void computeHomography(const double* image, const double* plane, int n, Workspace& workspace, double* H)
{
    if (!validCount(n)) {
        return;
    }
    posecore::homography(image, plane, n, workspace.scratch(), H);
}

// Has no count check: the arrays must fit `rows`. Eight rows need 72 values in A, 64 in U, 8 in S
// and 81 in V.
void svdMx9(const double* A, int rows, double* U, double* S, double* V) { numeric::svdNx9(A, rows, U, S, V); }

} // namespace fusionsolver
