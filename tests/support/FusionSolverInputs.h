#pragma once
// The fusion pose solver's inputs filled from a generated scene, with settings
// that accept any solved pose (tracking state 3, largest residual up to 1,
// no ODOP limit).
#include "model/fusion/FusionPoseSolver.h"
#include "support/PoseSceneFixture.h"

#include <limits>

namespace kxtest {

inline fusionsolver::PoseSolverInputs fusionInputsOf(const PoseScene& scene)
{
    fusionsolver::PoseSolverInputs in;
    in.selectedCount = scene.count();
    for (int i = 0; i < scene.count(); ++i) {
        in.selectedImagePoints[i] = scene.image[i][0];
        in.selectedImagePoints[fusionsolver::kMaxPairs + i] = scene.image[i][1];
        for (int k = 0; k < 3; ++k) {
            in.selectedFiducialPoints[i + fusionsolver::kMaxPairs * k] = scene.world[i][k];
        }
    }
    in.trackingState = 3.0;
    in.maxPraError = 1.0;
    for (double& theta : in.odopThreshold) {
        theta = std::numeric_limits<double>::infinity();
    }
    return in;
}

} // namespace kxtest
