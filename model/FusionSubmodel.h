#pragma once
// The fusion sub-model: fuses the IMU samples of one tracker with its fiducial
// observations into CoreOutputs. It runs in the model of a KxCoreModel
// (enableFusion), one step per IMU sample, on the thread that steps that
// wrapper, and touches nothing outside its own object and the areas it is
// handed.
//
// All stages work on this one object: each reads and writes its named states
// and signals; nothing passes between stages on the call stack. Matrices are
// column by column (element (r, c) of an m-row matrix at r + m c), rotations
// map body axes to navigation axes, the navigation frame's third axis points
// down.
//
// Stages still stand-ins: measurementStage evaluates no gate (its outcome can
// be supplied by a test through measurementHook), and the enhancement and
// inertial stages do nothing.
#include "model/FusionCoreSettings.h"
#include "model/ModelRecords.h"

#include <cstdint>

// Constant parameters of the fusion sub-model; never written.
struct FusionParameters {
    static constexpr double initialTrackingState = 0.0;
    static constexpr double stateSearching = 1.0;
    static constexpr double stateAcquiring = 2.0;
    static constexpr double stateTracking = 3.0;
    static constexpr double stateLockLost = 4.0;
    static constexpr int acquireRejectLimit = 1;   // rejectCount above it leaves states 2 and 3
    static constexpr int acquireAcceptCount = 50;  // acceptCount above it moves 2 to 3
    static constexpr double acquireTimeout = 30.0; // s, state 2 back to 1
    static constexpr double coastTimeout = 600.0;  // s, state 4 back to 1
    static constexpr std::uint32_t tickStepShort = 1;
    static constexpr std::uint32_t tickStepLong = 2;
    static constexpr std::uint32_t noTick = 0;     // lastImuTick that suppresses the tick test
    static constexpr double inertialStateLow = 1.0;  // the inertial stage runs up to this state
    static constexpr int mountingIndex = 1;        // 1-based DeviceTable entry of mountingRotation
    static constexpr int leverArmIndex = 2;        // 1-based DeviceTable entry of leverArm
    // Numbers 20..28 of an entry (row by row) into a column-by-column matrix.
    static constexpr double elementOrder[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    // Noise triples of the inertial stage's filters, each a product of
    // parameters taken in this order.
    static constexpr double processNoise[5] = {0.2 * 0.017453292519943295 * 1.0, 0.002 * 1.0,
                                               0.002 * 1.0, 0.18 * 0.0002908882086657216 * 1.0,
                                               7.2e-06 * 1.0};
    static constexpr double initialTimeOffset = 0.02;  // s, camera to IMU

    // Navigation and output stage.
    static constexpr int historyLength = 150;            // IMU steps the replay can reach back
    static constexpr double incrementIntervalMin = 1e-4; // s, bias removal interval bounds
    static constexpr double incrementIntervalMax = 10.0;
    static constexpr double rateIntervalMin = 0.001;     // s, divisor of rates
    static constexpr double gravityNav = static_cast<double>(9.80665f);  // m/s^2, navigation z
    static constexpr double gravityReplay = 9.80665;
    static constexpr double poseFixThreshold = 0.5;
    static constexpr double navStillRateSigma = 0.03;    // rad/s per axis
    static constexpr double navStillAccelSigma = 0.05;   // m/s^2 per axis
    static constexpr double softFactor = 4.0;
    static constexpr double hardFactor = 8.0;
    static constexpr double stillRefreshCount = 10.0;
    static constexpr double motionScoreLimit = 4.0;
    static constexpr double motionScoreDecay = 0.5;
    static constexpr double stillIntervalIfZero = 1e-4;  // s
    static constexpr double initialStillTime = 0.5;      // s

    // Orientation error-state model.
    static constexpr double rateTrackerHalfWidth = 0.2 / 2;  // rad/s: backlash of the rate tracker
    static constexpr double rateDeadZone = 0.1;              // rad/s either side of 0
    static constexpr double incrementNoiseGain = 0.003;
    static constexpr double quarticNoiseScale = 0.01;
    static constexpr double quarticNoiseGain = 0.0;
    static constexpr double rateNoiseFactor = 2.0;
    static constexpr double crossNoiseFactor = 2.0;
    static constexpr double crossNoiseWeights[3] = {1.0, 1.0, 1.0};
    static constexpr double platformNoiseWeights[3] = {0.1, 0.1, 0.5};
    static constexpr double platformNoiseScale = 0.019444444444444445;
    static constexpr double platformNoiseFactor = 2.0;
    static constexpr double timeOffsetTransition = 1.0;
    static constexpr double resetThreshold = 0.5;        // on poseFixValid
    static constexpr double reacquireThreshold = 1.5;    // on fixKind
    static constexpr double maskValues[10] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
};

// The measured pose of one step (correspondence stage): three rows of 15.
// Row r: 0..2 column r of the measured attitude, 3 position component r,
// 4 velocity component r, 5..7 and 8..10 columns of the attitude and position
// measurement covariances, 11..13 column r of the record noise (row 2
// element 13: measurementAge), 14: poseFixValid (row 0), fixKind (row 1),
// poseAvailable (row 2).
struct PoseRecord {
    double rows[3][15];

    double& poseFixValid() { return rows[0][14]; }
    double& fixKind() { return rows[1][14]; }
    double& poseAvailable() { return rows[2][14]; }
    double& measurementAge() { return rows[2][13]; }
};

// One step of the navigation stage's history: the bias-corrected increments.
struct ImuHistoryEntry {
    double deltaAngle[3];     // rad
    double deltaVelocity[3];  // m/s
    double dt;                // s
};

struct ReplayPose {
    double attitude[9];
    double position[3];
    double velocity[3];
};

// Means and references of the rate and specific force since the last motion.
struct StillnessDetector {
    double meanRate[3], meanAccel[3];
    double refRate[3], refAccel[3];
    double stillCount;        // still steps since the last hard exceedance
    double stillTime;         // s
    double motionScore;       // soft exceedances, decaying on quiet steps
    std::uint8_t started;
};

// The tracking state machine's memory: a whole record so that one pass is a
// pure function of it and the step's measurement outcome.
struct TrackingMachine {
    double trackingState;          // 0 initialising, 1 searching, 2 acquiring, 3 tracking, 4 lock lost
    double previousTrackingState;  // the code before the last pass
    double stateTimer;             // s since the last restart of the timer
    std::uint8_t rejectCount;      // rejected steps since the last restart (wraps)
    std::uint8_t acceptCount;      // accepted steps since the last change or excess rejection (wraps)
    std::uint8_t restartLevel;     // the restart condition of the last pass (rising edge)
    std::uint8_t stateResetRequest;  // start over; consumed by the next pass
};

// What the measurement stage found in one step.
struct MeasurementOutcome {
    std::uint8_t orientationAccepted;  // the orientation gate was evaluated and passed
    std::uint8_t orientationRejected;  // ... and failed
    std::uint8_t positionAccepted;     // 1 when the position gate was not evaluated
    std::uint8_t positionRejected;
    double poseFixValid;               // non-zero (NaN too): a pose solved in state 1 or 4
};

// One pass of the tracking state machine; stepInterval advances the timer,
// loseLockDelay (s) is the tracker's "FusionCore.loseLockDelayFixed".
TrackingMachine advanceTrackingMachine(const TrackingMachine& machine, const MeasurementOutcome& outcome,
                                       double stepInterval, double loseLockDelay);

// A part that is "computed while its condition holds, reset once when it
// stops, then held": run() on every step with the condition, reset() on the
// first step without it after one with it. `active` is the part's memory.
template <typename Run, typename Reset>
void runWhileHeld(std::uint8_t& active, bool condition, Run&& run, Reset&& reset)
{
    if (condition) {
        active = 1;
        run();
    } else if (active != 0) {
        reset();
        active = 0;
    }
}

struct FusionSubmodel;
// Test hook: fills a step's measurement outcome (gate outcomes, poseFixValid,
// fixKind, measurementAge, PoseRecord) in place of the gates. Null in
// production.
using MeasurementHook = void (*)(FusionSubmodel& submodel, void* context);

// The table copies of the step; of the constellation only the point ids
// (number 5) and positions (numbers 14..16) that the stages read.
struct ConstellationCopy {
    double pointId[600];
    double position[3][600];  // x, y, z of each point
};

struct FusionSubmodel {
    void zeroStates();
    void initialize(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t& output);
    void step(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t newDataCounter,
              const double (&deltaAngle)[3], const double (&deltaVelocity)[3], const double& dt,
              const std::uint32_t& syncValue,
              const FiducialObservation (&observations)[fiducialObservationRows],
              const std::uint32_t& observationTick, const std::uint8_t (&reservedInput)[8],
              std::uint32_t imuTick, const double (&platformAttitude)[6],
              const ConstellationTable& constellation, const DeviceTable& deviceTable,
              std::int32_t& output, std::uint8_t enableFusion);

    // Stages, in step order.
    void navigationStage();
    // Parts of the navigation stage.
    void applyPendingCorrections();
    void correctImuIncrements();
    void propagateNavigation();
    void replayHistory();
    void adoptReplayedPose();
    void buildOrientationModel();
    void detectStillness();
    void measurementStage();
    void enhancementStage();
    void runInertialStage();
    void resetInertialStage();
    // The state block from its signals; the navigation stage writes the
    // biases and the time offset (155..160, 164) itself.
    void writeBlock(CoreStateBlock& block) const;

    // ---- Set at construction, kept by initialise.
    const char** errorStatus;
    FusionCoreSettings settings;        // the owning tracker's own settings
    MeasurementHook measurementHook;    // tests only
    void* measurementHookContext;

    // ---- Inputs of the step (pointers into the model's input area).
    const double* dtInput;
    const std::uint32_t* syncValueInput;
    const std::uint32_t* observationTickInput;
    CoreStateBlock* coreBlock;

    // ---- Frame states.
    TrackingMachine machine;
    std::uint32_t lastImuTick;
    std::uint8_t ahrsArmed;
    std::uint8_t motionFlag;            // platform path; never set in this system
    std::uint8_t enabledBefore;         // the enable byte was set at the last step
    std::uint8_t inertialStageActive;   // the inertial stage ran at the last step
    std::uint8_t changeDetectorMemory[8];  // the inertial stage's change detectors
    // Reload delay bits: [0] acts this step, [1] takes over next step.
    std::uint8_t mountingTableDelay[2];
    std::uint8_t mountingRotationDelay[2];
    std::uint8_t leverArmDelay[2];
    std::uint8_t constellationDelay[2];
    std::uint8_t measuredMountingTableDelay[2];
    std::uint8_t measuredRotationDelay[2];
    std::uint8_t measuredLeverArmDelay[2];
    std::uint8_t armingDelay;
    std::uint8_t correctionsPending;    // the orientation filter updated in the previous step
    double errorCorrection[19];         // orientation (10) then position (9) corrections of the previous step
    PoseRecord previousPoseRecord;
    float observationColumns[7][fiducialObservationRows];  // ids, x1, y1, x2, y2, x3, y3
    ConstellationCopy constellationCopy;
    DeviceTable deviceTableCopy;
    double mountingTable[9 * 5];        // (k, d): rotation element k of entry d
    double measuredMountingTable[9 * 5];
    double leverArmTable[3 * 5];        // (j, d): numbers 14 + j of entry d
    double measuredLeverArmTable[3 * 5];
    double mountingRotation[9];
    double measuredMountingRotation[9];
    double leverArm[3];
    double measuredLeverArm[3];
    double processNoise[5][3];
    double imuTickCopy;                 // the step's imuTick
    float deltaAngleSingle[3];          // the step's increments rounded to single precision
    double deltaAngleCopy[3];
    double deltaVelocityCopy[3];

    // ---- Navigation and output stage: states.
    double navAttitude[9];              // body to navigation
    double navPosition[3];              // m
    double navVelocity[3];              // m/s
    double gyroBias[3];                 // rad/s
    double accelBias[3];                // m/s^2, body axes
    double alignmentRotation[9];        // applied to the measured pose
    double timeOffset;                  // s, camera to IMU
    double elapsedTime;                 // s since start: stepEndTime of the last step
    double previousVelocity[3];         // m/s, the trapezoid's other end
    double lastMeasuredPosition[3];     // from the last pose record that carried a pose
    double lastMeasuredVelocity[3];
    ImuHistoryEntry imuHistory[FusionParameters::historyLength];
    double historyIndex;                // 1-based entry last written, 0 before the first
    ReplayPose replayPose;              // the measured pose carried forward to the present
    double replayDelay;                 // entries to replay
    std::uint8_t replayActive;          // a fix was seen in an earlier step
    StillnessDetector stillness;
    PoseRecord poseSnapshot;            // the previous step's pose record as the stage read it

    // ---- Navigation and output stage: signals.
    double correctedDeltaAngle[3];      // rad, biases removed
    double correctedDeltaVelocity[3];   // m/s
    double attitudeMatrix[9];           // after this step's propagation
    double stepInterval;                // s
    double referenceAcceleration[3];    // m/s^2, navigation frame, gravity included
    double angularRate[3];              // rad/s, body
    double inertialVelocity[3];         // m/s
    double inertialPosition[3];         // m
    double outputPosition[3];           // m, reported
    double outputVelocity[3];           // m/s, reported
    double attitudeRoll, attitudePitch, attitudeYaw;
    double alignmentRoll, alignmentPitch, alignmentYaw;
    double stepStartTime, stepEndTime;  // s
    double imuTickValue;                // the step's IMU tick
    double stillTime;                   // s of uninterrupted stillness

    // ---- Orientation error-state model (10 states: attitude, gyro bias,
    // alignment, time offset), 10 x 10 column by column.
    double orientationTransition[100];
    double orientationProcessNoise[100];
    double orientationUpdateMask[10];   // 0: the update leaves the state alone
    double trackedRate[3];              // rad/s, the rate tracker with backlash
    double platformNoise[9];

    // ---- Signals of the measurement stage, its correspondence stage and
    // its update filters.
    MeasurementOutcome outcome;
    std::uint8_t measurementAccepted;
    std::uint8_t orientationUpdated;    // the orientation filter applied an update this step
    double measurementAge;              // IMU steps between the image and the present
    double orientationStatistic;
    double observationCount;            // rows with a detection in this step
    double fixKind;                     // 1 fix in state 1, 2 fix in state 4
    PoseRecord poseRecord;              // this step's, as kept for the next (row 2 element 13 measurementAge)
    double measuredAttitude[9];         // aligned tracker attitude of the solved pose
    double measuredPosition[3];
    double orientationCorrection[10];
    double positionCorrection[9];
    double sigma10[10];
    double covariance10[100];
    double correspondenceMatrix[100];
    double correspondenceInfo[5];       // matchCount, selectedCount, imageSpread, poseMaxResidual, poseValid
    double correspondenceInfo2[3];      // poseGdop, posePdop, poseOdop

    // ---- Output values of the inertial attitude stage (CoreAhrsRecord).
    float ahrsOutputs[CoreAhrsRecord::count];

    // ---- Signals of the enhancement stage.
    double enhancedAttitude[9];
    double enhancedPosition[3];

    // ---- Assembled by the step.
    double attitude[9];                 // the fused attitude
    double fusedPosition[3];
    double mountedAttitude[9];
    double leverArmPosition[3];
    double measuredLeverArmPosition[3];
    double measuredMountedAttitude[9];
    double mountedRate[3];
};

// What the model frame writes into changeDetectorMemory at initialise.
constexpr std::uint8_t initialChangeDetectorMemory[8] = {1, 1, 1, 3, 3, 3, 3, 3};
