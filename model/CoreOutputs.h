#pragma once
// What one fusion-core step produces: the attitude-reference record and the
// state block.

struct CoreAhrsRecord {
    static constexpr int ahrsEuler = 0;       // 0-2: roll, pitch, yaw (rad)
    static constexpr int ahrsGyroBias = 12;   // 12-14, rad/s
    static constexpr int ahrsAccelBias = 15;  // 15-17, m/s^2
    static constexpr int ahrsSigma = 99;      // 99-107
    static constexpr int count = 109;

    float values[count] = {};
};

struct CoreStateBlock {
    static constexpr int attitude = 4;               // 4-12, column by column
    static constexpr int imuTick = 13;
    static constexpr int mountedAttitude = 17;       // 17-25
    static constexpr int sigma10 = 45;               // 45-47: attitude error deviations (rad)
    static constexpr int trackingState = 171;        // 0 initialising .. 4 lock lost
    static constexpr int correspondenceMatrix = 174; // 174-273
    static constexpr int matchCount = 278;           // fiducial count of the quality figure
    static constexpr int count = 300;

    double values[count] = {};
};

struct CoreOutputs {
    CoreAhrsRecord record;
    CoreStateBlock block;
};

static_assert(sizeof(CoreAhrsRecord) == 436, "CoreAhrsRecord layout");
static_assert(sizeof(CoreStateBlock) == 2400, "CoreStateBlock layout");
