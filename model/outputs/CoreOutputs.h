#pragma once
// What one fusion-core step produces: the attitude-reference record of the
// inertial attitude stage and the state block of the fused solution. Angles in
// radians; 3 x 3 matrices column by column (element (r, c) at r + 3c).

// 109 single-precision values; all 0 before the first step, then kept while
// the inertial stage does not run.
struct CoreAhrsRecord {
    static constexpr int ahrsEuler = 0;       // 0-2: roll, pitch, yaw
    static constexpr int ahrsAttitude = 3;    // 3-11
    static constexpr int ahrsGyroBias = 12;   // 12-14, rad/s
    static constexpr int ahrsAccelBias = 15;  // 15-17, m/s^2
    static constexpr int ahrsCovariance = 18; // 18-98: 9 x 9 (attitude, gyro bias, accelerometer bias)
    static constexpr int ahrsSigma = 99;      // 99-107: signed square roots of its diagonal
    static constexpr int ahrsDt = 108;        // the step's dt, single precision
    static constexpr int count = 109;

    float values[count] = {};
};

// 300 doubles; all 0 before the first step.
struct CoreStateBlock {
    static constexpr int platformValid = 0;          // 0 in this system
    static constexpr int platformRate = 1;           // 1-3: 0
    static constexpr int attitude = 4;               // 4-12: fused attitude
    static constexpr int imuTick = 13;
    static constexpr int attitudeEuler = 14;         // 14-16: roll, pitch, yaw of attitude
    static constexpr int mountedAttitude = 17;       // 17-25: attitude x mountingRotation
    static constexpr int platformEuler = 26;         // 26-28: 0
    static constexpr int platformVector = 29;        // 29-31: 0
    static constexpr int leverArmPosition = 32;      // 32-34, m
    static constexpr int velocity = 35;              // 35-37, m/s
    static constexpr int referenceAcceleration = 38; // 38-40, m/s^2
    static constexpr int mountedRate = 41;           // 41-43, rad/s
    static constexpr int stepInterval = 44;          // s
    static constexpr int sigma10 = 45;               // 45-54; 45-47: attitude error deviations
    static constexpr int covariance10 = 55;          // 55-154: 10 x 10
    static constexpr int gyroBias = 155;             // 155-157, rad/s
    static constexpr int accelBias = 158;            // 158-160, m/s^2
    static constexpr int alignmentEuler = 161;       // 161-163: roll, pitch, yaw
    static constexpr int timeOffset = 164;           // s, camera to IMU
    static constexpr int reserved165 = 165;          // 165-170: 0
    static constexpr int trackingState = 171;        // 0 initialising .. 4 lock lost
    static constexpr int reserved172 = 172;          // 0
    static constexpr int observationTick = 173;
    static constexpr int correspondenceMatrix = 174; // 174-273: 20 u, 20 v, 20 du, 20 dv, 20 ids
    static constexpr int measurementAge = 274;       // IMU steps since the image
    static constexpr int orientationStatistic = 275;
    static constexpr int measurementAccepted = 276;
    static constexpr int observationCount = 277;
    static constexpr int correspondenceInfo = 278;   // 278-282
    static constexpr int matchCount = 278;           // fiducial count of the quality figure
    static constexpr int measuredMountedAttitude = 283;  // 283-291
    static constexpr int measuredLeverArmPosition = 292; // 292-294
    static constexpr int correspondenceInfo2 = 295;  // 295-297: gdop, pdop, odop
    static constexpr int motionFlag = 298;           // 0
    static constexpr int ahrsArmed = 299;            // 1 from the first step on
    static constexpr int count = 300;

    double values[count] = {};
};

struct CoreOutputs {
    CoreAhrsRecord record;
    CoreStateBlock block;
};

static_assert(sizeof(CoreAhrsRecord) == 436, "CoreAhrsRecord layout");
static_assert(sizeof(CoreStateBlock) == 2400, "CoreStateBlock layout");
