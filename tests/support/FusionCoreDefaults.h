#pragma once
// The "FusionCore." defaults of the configuration as a tracker hands them to
// its KxCoreModel: six degrees of freedom unless told otherwise, enhancement
// off unless a dead band of at least 1 is given.
#include "model/fusion/FusionCoreSettings.h"

namespace kxtest {

inline FusionCoreSettings defaultFusionSettings(bool positionTracking = true, double enhancement = 0.0)
{
    FusionCoreSettings f;
    f.loseLockDelayFixed = 0.75;
    f.maxPraError = 0.5;
    f.odopThreshold[0] = f.odopThreshold[1] = 5.0;
    f.odopThreshold[2] = f.odopThreshold[3] = 15.0;
    f.positionTracking = positionTracking ? 1 : 0;
    f.enhancement = enhancement;
    f.enhancementEnabled = enhancement >= 1.0 ? 1.0 : 0.0;
    return f;
}

} // namespace kxtest
