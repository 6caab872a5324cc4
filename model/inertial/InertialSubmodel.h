#pragma once
// The inertial sub-model: navigates from the IMU increments alone. A strapdown
// integration of attitude, velocity and position is corrected by an error-state
// Kalman filter whose only aiding is a zero-velocity measurement while the
// device stands still; a static alignment levels the attitude (and takes the
// heading from a magnetic field when one is supplied) and captures the gyro
// bias; a record is written each time the device comes to rest.
//
// Every model carries and steps one, but no wrapper switches it on
// (enableInertial stays 0), so in this system a step only advances the two
// counters and rewrites the outputs from the states. Tests reach the enabled
// computation by setting the byte on a FusionCoreModel they build.
//
// An aggregate with public states, stepped by the thread that steps its model:
// the frame zeroes it (zeroStates), points errorStatus at its slot and
// initialises it. Everything a step touches lives in the object, so a step
// allocates nothing. All stages work on this object's named states; nothing
// passes between stages on the call stack.
//
// Conventions: matrices column by column (element (r, c) of an m-row matrix at
// r + m c); the attitude maps body axes to navigation axes; the navigation
// frame's third axis points down (gravity +9.81 along it). The error state has
// room for 55 elements; only the laid-out ones (attitude 1-3, position 4-6,
// velocity 7-9, 1-based) take part, and the products run over that leading
// block of the 55 x 55 storage (the rest stays 0, the transition's diagonal 1).
#include "model/areas/ModelRecords.h"

#include <cstdint>

inline constexpr int insStateSize = 55;
inline constexpr int insLayoutSize = 100;
inline constexpr int insGroupCount = 20;
inline constexpr int insStopRecordSize = 22;

// Error-state groups in layout order; the flag of group g is layout element
// g + 1.
enum class InsGroup : int {
    attitude,
    gyroBias,
    gyroBiasRate,
    position,
    velocity,
    accelBias,
    gyroMatrix,
    gyroAsymmetry,
    gyroCubic,
    spare,
    gyroQuadratic,
    gSensitivity,
    accelMatrix,
    accelAsymmetry,
    accelCubic,
    accelQuadratic,
    magBias,
    magMatrix,
    magReference,
    declination,
};

// The calibration terms of the sensor model; all 0 at initialise and at each
// alignment.
struct InsCalibration {
    double insGyroBias[3];        // rad/s
    double insGyroBiasRate[3];    // rad/s^2
    double insGyroMatrix[9];      // added to the identity
    double insGyroAsymmetry[3];
    double insGyroCubic[3];
    double insGyroQuadratic[3];
    double insGSensitivity[9];
    double insAccelBias[3];       // m/s^2
    double insAccelMatrix[9];     // added to the identity
    double insAccelAsymmetry[3];
    double insAccelCubic[3];
    double insAccelQuadratic[3];
    double insMagBias[3];
    double insMagMatrix[9];       // added to the identity
    double insMagReference[3];    // navigation frame, set by the alignment
    double insMagDeclination;
};

// Noise levels of the filter: 38 fields, filled once from the table of a code.
struct InsNoiseSet {
    double attSigma0[3];          // rad, initial attitude error
    double posSigma0;             // m
    double velSigma0;             // m/s
    double biasRateTau;           // s
    double gyroNoise;             // rad/sqrt(s)
    double gyroScaleSigma;
    double gyroMisalignSigma;
    double gSensSigma;
    double gyroAsymSigma;
    double gyroQuadSigma;
    double gyroCubicSigma;
    double gyroBiasSigma0;
    double biasRateSigma0;
    double biasRateNoise;
    double velNoise;
    double accelScaleSigma;
    double accelMisalignSigma;
    double accelAsymSigma;
    double accelQuadSigma;
    double accelCubicSigma;
    double accelBiasSigma;
    double accelBiasNoise;
    double unreadFields[16];      // nothing in this configuration reads them; 0
};

namespace ins {

// A running-mean stillness detector over the three rates and the three
// specific forces of the raw increments. (In a namespace of its own: the
// fusion sub-model has a detector record of the same name.)
struct StillnessDetector {
    std::uint8_t started;   // mean and reference seeded
    double mean[6];         // since the last reset
    double reference[6];    // the mean frozen at the tenth sample or at the last reset
    double sampleCount;     // samples since the last reset
    double windowTime;      // s since the last reset: the detector's still time
    double outlierScore;    // +1 per outlier step, -0.5 per quiet step, never below 0
};

// One detector step with the sample x = (rates, specific forces) and the
// instance's sigmas; dtPrime is never 0.
void stepStillnessDetector(StillnessDetector& detector, const double (&x)[6], const double (&sigmas)[6],
                           bool timeLimitReset, double dtPrime);

} // namespace ins

// Constant parameters; never written.
struct InertialParameters {
    // Frame.
    static constexpr double insOutputTag = 1.0;
    static constexpr std::uint16_t insCounterStep = 1;
    static constexpr std::uint16_t insCounterLimit = 65535;
    static constexpr std::uint16_t insCounterRestart = 0;
    static constexpr double insSigmaReset = 0.0;
    static constexpr double insInitialAttitude[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static constexpr double insGroupSizes[6] = {3, 6, 0, 0, 0, 0};  // A..F of the first enabled step

    // Strapdown and error-state propagation.
    static constexpr int noiseSetCode = 42;
    static constexpr double insCorrectionBase[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // [v x] column by column: sign and component of v of each element.
    static constexpr double insSkewPattern[9] = {0, 1, -1, -1, 0, 1, 1, -1, 0};
    static constexpr int skewComponent[9] = {0, 2, 1, 2, 0, 0, 1, 0, 0};
    static constexpr double insCorrectionGain = 0.5;
    static constexpr double gyroMatrixBase[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static constexpr double accelMatrixBase[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static constexpr double magMatrixBase[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static constexpr double insCompDtMax = 10.0;
    static constexpr double insCompDtMin = 0.0001;
    static constexpr double insRotationThreshold = 0.0;
    static constexpr double insOrthoGain = 0.5;
    static constexpr double insGravity[3] = {0, 0, 9.81};
    static constexpr double insTrapezoidNew = 0.5;
    static constexpr double insTrapezoidOld = 0.5;
    static constexpr double insMinRateDt = 0.001;
    static constexpr double insUseHorizontalForce = 0.0;
    static constexpr double insCovarianceScale = 1.0;
    static constexpr double insSymmetryFactor = 0.5;
    static constexpr double attitudeRateNoiseShare = 0.01;    // of each increment, to the fourth power
    static constexpr double attitudeAngleNoiseShare = 3e-5;   // of the increment's length, to the fourth power
    static constexpr double velocityNoiseFloor = 1.0000000000000002e-10;
    static constexpr double jerkDivisor = 12.0;

    // Stillness detection and alignment.
    static constexpr double zeroDtSubstitute = 0.0001;
    static constexpr double outlierSigmas = 4.0;
    static constexpr double resetSigmas = 8.0;
    static constexpr double referenceCount = 10.0;
    static constexpr double outlierDecay = 0.5;
    static constexpr double outlierLimit = 4.0;
    static constexpr double windowTimeLimit = 10.0;
    static constexpr double thresholdSigmas[6] = {0.05, 0.05, 0.05, 0.1, 0.1, 0.1};
    static constexpr double stillnessSigmas[6] = {1.5 * 0.05, 1.5 * 0.05, 1.5 * 0.05, 1.5 * 0.1, 1.5 * 0.1, 1.5 * 0.1};
    static constexpr double alignmentSigmas[6] = {0.5 * 0.03, 0.5 * 0.03, 0.5 * 0.03, 0.5 * 0.05, 0.5 * 0.05, 0.5 * 0.05};
    static constexpr double thresholdWindowStart = 0.5;  // s, thresholdDetector window time at initialise
    static constexpr double gravityMagnitude = 9.81;
    static constexpr std::uint8_t adaptiveThreshold = 1;
    static constexpr double thresholdGateTime = 0.02;
    static constexpr double descentFactor = 0.75;
    static constexpr double thresholdOffset = 1.5;
    static constexpr double thresholdMax = 20.0;
    static constexpr double thresholdMin = 1.5;
    static constexpr double fixedThresholdBase = 8.0;
    static constexpr double normFactor = 0.3;
    static constexpr double verticalFactor = 0.25;
    static constexpr double rateFactor = 0.3;
    static constexpr double yRateFactor = 0.2;
    static constexpr double minStillTime = 0.02;
    static constexpr double zuptHoldTime = 0.1;
    static constexpr double zuptGapTime = 0.3;
    static constexpr double zuptTimerStart = 1.0;
    static constexpr std::uint8_t zuptLatchStart = 1;
    static constexpr double profileLow = 6.0;
    static constexpr double profileHigh = 8.0;
    static constexpr double stillLevel = 0.0;
    static constexpr double stopLevel = 0.0;
    static constexpr double weightLevel = 0.0;
    static constexpr double descentLimit = -0.1;
    static constexpr double firCoefficients[10] = {1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.5, 0.5, 0.5, 0.5};
    static constexpr double firGain = 0.3;
    static constexpr std::uint8_t magLatchTable[8] = {0, 1, 0, 0, 1, 1, 0, 0};
    static constexpr std::uint8_t magRestartTable[8] = {1, 0, 1, 1, 0, 0, 0, 0};
    static constexpr double alignTime = 3.0;
    static constexpr double biasCaptureTime = 3.0;
    static constexpr std::uint8_t alignedValue = 1;
    static constexpr double resetCalibrationSwitch = 1.0;
    static constexpr InsCalibration calibrationDefaults{};
    static constexpr double alignMagBase[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static constexpr double levelSign = -1.0;
    static constexpr double levelEps = 1e-10;
    static constexpr double headingEps = 1e-10;
    static constexpr double referenceAxis[3] = {1, 0, 0};
    static constexpr double headingOffset = 0.0;
    static constexpr double magEastReference = 0.0;
    static constexpr double alignPosition[3] = {0, 0, 0};
    static constexpr double alignVelocity[3] = {0, 0, 0};
    static constexpr std::uint8_t headingFromFirstColumn = 0;
    static constexpr double recordRotation[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};  // rows (0,0,1), (0,1,0), (-1,0,0)
    static constexpr double radToDeg = 57.29577951308232;
    static constexpr float recordScale = 1.0f;

    // Aiding measurement and update.
    static constexpr double modeTable[4] = {1, 0, 0, 0};
    static constexpr std::uint8_t forceModeSwitch = 0;
    static constexpr double forcedMode = 0.0;
    static constexpr double insNoMode = 0.0;
    static constexpr double insNoiseScale = 2.0;
    static constexpr std::uint8_t rowsFull = 3;
    static constexpr std::uint8_t rowsTwo = 2;
    static constexpr std::uint8_t rowsOne = 1;
    static constexpr double gateModeA = 3.0;
    static constexpr double gateModeB = 7.0;
    static constexpr double gateStillMode = 1.0;
    static constexpr double gateStillLevel = 0.25;
    static constexpr double gateLimit = 7.8;
    static constexpr double errorReset = 0.0;
    static constexpr double magHeadingStill = 0.15;
    static constexpr double headingSign = -1.0;
    static constexpr double positionReference[3] = {0, 0, 0};
};

// Laid-out error-state positions: element 0 the count, 1..20 the group flags,
// 21..99 the 1-based indices of the groups' elements (fixed slots per group).
struct InsErrorLayout {
    double values[insLayoutSize];
};

// The error-state layout of the six group sizes A..F.
InsErrorLayout buildErrorLayout(const double (&sizes)[6]);
// Elements of a group, and its first layout slot (21..99).
int insGroupSize(InsGroup group);
int insLayoutSlot(InsGroup group);
// The noise set of a table code; only code 42 has a table (any other gives 0).
InsNoiseSet fillNoiseSet(int code);
struct InertialSubmodel {
    using P = InertialParameters;

    // Zeroes every state (not errorStatus).
    void zeroStates();
    // Start state; remembers where the stop record and distance go.
    void initialize(float (&stopRecord)[insStopRecordSize], float& distance);
    // One model step. magField and magValid are the model's auxiliary inputs
    // (0 in this system); any non-zero magValid counts as 1.
    void step(const double& dt, const double (&deltaAngle)[3], const double (&deltaVelocity)[3],
              const double (&magField)[3], std::uint8_t magValid, double profile,
              InertialOutputs& outputs, std::uint8_t enableInertial);

    // Stages, in the order the enabled step runs them.
    void coreStage();
    void feedbackErrors();
    void detectStillness();
    void staticAlignment();
    void compensateSensors();
    void integrateStrapdown();
    void buildInitialCovariance();
    void processModel();
    void stopRecordStage();
    void propagateCovariance();
    void selectAidingMode();
    void buildMeasurement();
    void measurementUpdate();
    void resetErrorState();
    void updateSigmas();
    void switchOff();
    void writeOutputs(InertialOutputs& outputs);

    // 0-based error-state index of element k of a group (laid out or not: -1).
    int groupIndex(InsGroup group, int k) const;
    bool groupLaidOut(InsGroup group) const;

    const char** errorStatus;

    // ---- Frame ----
    std::uint16_t insCounterA;
    std::uint16_t insCounterB;
    std::uint8_t insWasEnabled;
    std::uint8_t insSizesSet;
    std::uint8_t insLayoutBuilt;
    std::uint8_t insAttSigmaSet;
    std::uint8_t insPosSigmaSet;
    std::uint8_t insVelSigmaSet;
    std::uint8_t insNoiseSetFilled;   // InsNoiseSet and insInitialCovariance filled
    float insStopPosition[3];         // position at the previous stop event
    float insDistance;                // sum of straight lines between stop events
    float* stopRecordPlace;           // places in the output area (initialize)
    float* distancePlace;
    double insProfile;
    double insGroupSizeSet[6];        // A..F
    InsErrorLayout insErrorLayout;
    int insElementCount;              // laid-out elements: indices 0..count-1

    // The step's inputs (valid during the step).
    double stepDt;
    const double* stepDeltaAngle;
    const double* stepDeltaVelocity;
    const double* stepMagField;
    std::uint8_t stepMagValid;        // 0 or 1

    // ---- Strapdown and error-state propagation ----
    double insErrorState[insStateSize];                  // the update's output, fed back next step
    double insCovariance[insStateSize * insStateSize];   // predicted, then updated
    double insInitialCovariance[insStateSize * insStateSize];
    double insTransition[insStateSize * insStateSize];
    double insProcessNoise[insStateSize * insStateSize];
    double predictionWork[insStateSize * insStateSize];  // transition times covariance
    InsNoiseSet insNoiseSet;
    InsCalibration calibration;
    double insAttitude[9];            // body to navigation
    double insVelocity[3];            // m/s, navigation frame
    double insPosition[3];            // m, navigation frame
    double insPrevVelocity[3];
    double insStepAttitude[9];
    double insStepVelocity[3];
    double insStepPosition[3];
    double insStepAcceleration[3];    // m/s^2, navigation frame
    double insStepRate[3];            // rad/s, body
    double insCompDeltaAngle[3];      // rad, after compensation
    double insCompDeltaVelocity[3];   // m/s, after compensation
    double insCompMagField[3];        // written only while magValid is set
    double insPrevNavForce[3];        // m/s^2, previous step's navigation-frame specific force
    std::uint8_t insPrevNavForceSet;

    // ---- Stillness detection and alignment ----
    ins::StillnessDetector thresholdDetector;
    ins::StillnessDetector stillnessDetector;
    ins::StillnessDetector alignmentDetector;
    double gravityResidual;           // m/s^2
    double gravityStillTime;          // s
    double zuptTimer;                 // s
    std::uint8_t zuptLatch;
    double zuptWeight;
    double stillnessSignal;
    double prevStillness;
    std::uint8_t insStopEvent;
    std::uint8_t insAlignNow;
    std::uint8_t insAligned;
    std::uint8_t descentFlag;
    double heightAtStill;
    double residualRing[9];
    std::int32_t ringIndex;
    double thresholdDelay[10];        // [0] the oldest
    std::uint8_t magLatch;
    std::uint32_t magAverageCount;
    double magSum[3];
    double magAverage[3];
    double prevMagAverage[3];
    double compMagAverage[3];
    double alignStillTime;            // s, alignmentDetector window time
    double alignRateMean[3];          // rad/s
    double alignForceMean[3];         // m/s^2
    double runTime;                   // s of enabled steps
    std::uint32_t segRateCount;
    std::uint32_t segMagCount;
    double segRateSum[3];
    double segRateMean[3];
    double segMagSum[3];
    double segMagMean[3];
    double prevSegRateMean[3];
    double prevSegMagMean[3];
    double prevSegStillness;
    double prevRecordStillness;
    double prevAlignTime;
    double prevRecordAttitude[9];
    double resetCalibrationEcho;
    double inclinationDeg;
    double fieldStrength;

    // ---- Aiding measurement and update ----
    double aidingMode;
    double modeCounters[4];
    double insUsedMode;
    double insMeasurementMatrix[3 * insStateSize];   // H
    double insMeasurementNoise[9];                   // R
    double scaledNoise[9];                           // insNoiseScale R
    double insInnovation[3];
    double headingInnovation;
    double declinationCopy;
    std::uint8_t insMeasurementValid;
    double insInverseS[3][9];                        // for 3, 2 and 1 active rows
    double innovationCovariance[9];                  // S
    double covarianceTimesHt[insStateSize * 3];      // P H^T
    double gain[insStateSize * 3];                   // K
    double insErrorWork[insStateSize];
    std::uint8_t insErrorStateValid;
    std::uint8_t insUpdatePending;
    double insUpdatedCovariance[insStateSize * insStateSize];
    double insVariances[insStateSize];               // diagonal the previous step left

    // Standard deviations of the three groups and the step's nine.
    double attSigmas[3];
    double posSigmas[3];
    double velSigmas[3];
    double insStepSigmas[9];
};
