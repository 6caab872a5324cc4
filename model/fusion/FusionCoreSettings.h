#pragma once
// The "FusionCore." settings of one tracker as handed to KxCoreModel; zero
// until filled.
#include <cstdint>

struct FusionCoreSettings {
    double ahStopCriteriaRoll = 0.0;
    double ahStopCriteriaPitch = 0.0;
    double ahStopCriteriaYaw = 0.0;
    double ahStopCriteriaTau = 0.0;
    std::uint8_t isPlatformAHRS = 0;
    double ahExcessiveDriftJump = 0.0;
    double ahExcessiveDriftDrift = 0.0;
    double loseLockDelayMotion = 0.0;  // seconds
    double loseLockDelayFixed = 0.0;   // seconds
    double maxPraError = 0.0;
    double odopThreshold[4] = {};      // tracking states 1 to 4
    std::uint8_t positionTracking = 0;   // six degrees of freedom: 1 unless mode 1
    double enhancementEnabled = 0.0;     // 1.0 when enhancement >= 1, else 0.0
    double enhancement = 0.0;
};
