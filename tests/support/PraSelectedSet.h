#pragma once
// The fiducial pose solver's selected set filled from a generated scene.
#include "model/fiducial/PraPoseSolver.h"
#include "support/PoseSceneFixture.h"

namespace kxtest {

inline prasolver::SelectedSet selectedSetOf(const PoseScene& scene)
{
    prasolver::SelectedSet set;
    set.selectedCount = scene.count();
    for (int i = 0; i < scene.count(); ++i) {
        set.imagePoints[i] = scene.image[i][0];
        set.imagePoints[prasolver::kMaxPoints + i] = scene.image[i][1];
        for (int k = 0; k < 3; ++k) {
            set.worldPoints[i + prasolver::kMaxPoints * k] = scene.world[i][k];
        }
    }
    return set;
}

} // namespace kxtest
