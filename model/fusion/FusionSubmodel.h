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
#include "model/fusion/DelayedUpdateFilter.h"
#include "model/fusion/FusionCoreSettings.h"
#include "model/fusion/FusionPoseSolver.h"
#include "model/areas/ModelRecords.h"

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

    // Enhancement stage.
    static constexpr double rateDeadband = 0.02;          // rad/s, smaller rate components are 0
    static constexpr double velocityDeadband = 0.02;      // m/s
    static constexpr double gainKnee = 0.02;              // rate and speed below which their gains are 0
    static constexpr double attitudeGainSlope = 0.05;
    static constexpr double velocityGainSlope = 0.1;
    static constexpr double distanceGainSlope = 0.1;
    static constexpr double baseGain = 0.05;
    static constexpr double enhancementGainLimit = 0.8;
    static constexpr double orthonormalisationGain = 0.5;
    static constexpr double trapezoidWeight = 0.5;
    static constexpr double smoothedHeight = 1.0;         // initial smoothed position (0, 0, 1)
    static constexpr double motionScoreLimit = 4.0;
    static constexpr double motionScoreDecay = 0.5;
    static constexpr double stillIntervalIfZero = 1e-4;  // s
    static constexpr double initialStillTime = 0.5;      // s

    // Inertial attitude stage: single precision, each product formed in
    // double from its factors and rounded once; the stillness detector in
    // double.
    static constexpr float levelGravity = 9.80655f;          // m/s^2, divisor of the force when levelling
    static constexpr double levelTolerance = 0.01975172621884492;  // on |squared magnitude - 1|
    static constexpr float levelMinHorizontal = 1e-10f;      // below it levelling leaves out the roll
    static constexpr float updateGravity = 9.80665f;         // m/s^2, in the gravity measurement
    static constexpr float gravityMeasurementVariance = 0.2401f;  // (m/s^2)^2 per component
    static constexpr float stillUpdateTime = 0.5f;           // s of stillness before a gravity update
    static constexpr double stillRateSigma = 0.02;           // rad/s per axis
    static constexpr double stillAccelSigma = 0.2;           // m/s^2 per axis
    static constexpr double minInterval = 1e-4;              // s, rate divisor when dtFloat is 0
    static constexpr float initialAttitudeVariance[3] = {0.030461741611361504f, 0.030461741611361504f,
                                                         2.4674010276794434f};  // rad^2
    static constexpr float initialGyroBiasSigma = static_cast<float>(0.2 * 0.017453292519943295);  // rad/s
    static constexpr float initialAccelBiasSigma = static_cast<float>(0.009800000000000001 * 8);   // m/s^2
    static constexpr float angleRandomWalk = static_cast<float>(0.0002908882086657216 * 0.18);    // rad/sqrt(s)
    static constexpr float rotationNoiseFactor = 0.005f;     // attitude noise per rad of increment
    static constexpr float gyroBiasRandomWalk = static_cast<float>(1.0 * 7.2e-06);   // rad/s/sqrt(s)
    static constexpr float accelBiasRandomWalk = static_cast<float>(0.5 * 0.0002);   // m/s^2/sqrt(s)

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

    // Measurement stage.
    static constexpr double refreshState = 0.0;      // restarting refreshes the copies
    static constexpr int cameraMountingIndex = 2;    // 1-based DeviceTable entry of the camera
    static constexpr double latchState = 0.0;        // restarting latches every step
    static constexpr double noTickValue = -1.0;      // latchedTick of such a latch
    static constexpr double gatherMinState = 1.0;
    static constexpr double gatherMinRows = 4.0;
    static constexpr double measureStateLow = 2.0;   // latched and current state for measurements
    static constexpr double measureStateHigh = 3.0;
    static constexpr double orientationNoiseSigma = 0.003;  // rad
    static constexpr double orientationNoiseFactor = 3.0;
    static constexpr double positionNoisePerDepth = 0.003;
    static constexpr double positionNoiseFloor = 0.001;     // m
    static constexpr double positionNoiseScale = 0.1;
    static constexpr double pitchSign = -1.0;
    static constexpr double gateLow = 0.0;
    static constexpr double gateHigh = 11.34;        // chi-square, 3 degrees of freedom, 99 %
    static constexpr double tickStep = 1.0;

    // Correspondence stage.
    static constexpr int constellationRows = 600;
    static constexpr int secondPointOffset = 1;
    static constexpr int thirdPointOffset = 2;
    static constexpr float secondIdOffset = 1.0f;
    static constexpr float thirdIdOffset = 2.0f;
    static constexpr int maxMatchedFiducials = 200;
    static constexpr int maxCandidates = 600;
    static constexpr int selectionTarget = 20;
    static constexpr int solverCapacity = 50;
    static constexpr int minCandidates = 4;
    static constexpr double distanceCap = 100.0;     // on squared image distances
    static constexpr double spreadFactor = 0.5;
    static constexpr double minFiducials = 4.0;
    static constexpr double fiducialWeightMin = 4.0;
    static constexpr double fiducialWeightMax = 20.0;
    static constexpr double minSpreadProduct = 0.5;
    static constexpr double fixStateSearch = 1.0;
    static constexpr double fixStateLost = 4.0;
    static constexpr double fixKindLost = 2.0;
    static constexpr double minVelocityInterval = 0.01;  // s
    static constexpr double recordNoiseScale = 0.25;

    // Orientation error filter.
    static constexpr double orientationInitialVariance = 1e-7;
    static constexpr double orientationRestartVariance = 1e-6;
    static constexpr double predictionGain = 1.0;
    static constexpr double symmetryFactor = 0.5;
    static constexpr double validThreshold = 0.0;
    static constexpr double maskedGain = 0.0;
    static constexpr bool orientationUpdateFloor = false;
    static constexpr double orientationFloorSigma[10] = {8.726646259971648e-4, 8.726646259971648e-4,
                                                         8.726646259971648e-4, 3.878509448876288e-5,
                                                         3.878509448876288e-5, 3.878509448876288e-5,
                                                         8.726646259971648e-4, 8.726646259971648e-4,
                                                         8.726646259971648e-4, 0.002};

    // Position error filter.
    static constexpr double positionInitialVariance = 1e-7;
    static constexpr double positionFixVariance[9] = {1e-4, 1e-4, 1e-4, 0.04, 0.04, 0.04, 0.04, 0.04, 0.04};
    static constexpr bool positionPredictionFloor = true;
    static constexpr double predictionFloorSigma[9] = {5e-4, 5e-4, 5e-4, 1e-5, 1e-5, 1e-5, 0.07, 0.07, 0.07};
    static constexpr bool positionUpdateFloor = false;
    static constexpr double positionUpdateFloorSigma[9] = {5e-4, 5e-4, 5e-4, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5};
    static constexpr double positionMask[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    static constexpr double accelNoiseSigma = 0.007;
    static constexpr double accelNoiseWeight = 1.0;
    static constexpr double jerkNoiseRate = 0.1;
    static constexpr double jerkNoiseWeight = 5.0;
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
    double poseFixValid() const { return rows[0][14]; }
    double poseAvailable() const { return rows[2][14]; }
    double measurementAge() const { return rows[2][13]; }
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

// The inertial solution at a frame marker (or at every step while
// restarting), as the measurement stage latches it.
struct FrameLatch {
    double roll, pitch, yaw;
    double attitude[9];
    double position[3], velocity[3];
    double acceleration[3], rate[3];
    double interval, time, startTime;  // stepInterval, imuTickValue, stepStartTime
    double alignment[9];
    double latchedTick;                // syncValue, or -1 for a latch while restarting
    double latchedState;               // trackingState at the latch
};

// The observation rows of a step that hold a detection, in row order; one
// row of zeros when none does.
struct ObservationMatrix {
    std::int32_t rows;
    std::int32_t columns;              // 7
    float values[7][fiducialObservationRows];  // ids, x1, y1, x2, y2, x3, y3
};

// Fiducials matched to the constellation in one gathering pass: per point of
// the fiducial its constellation position, image point and id.
struct MatchedFiducials {
    float position[FusionParameters::maxMatchedFiducials][3][3];
    float image[FusionParameters::maxMatchedFiducials][3][2];
    float id[FusionParameters::maxMatchedFiducials][3];
};

// Candidate pairs: first points of all matched fiducials, then the second,
// then the third points.
struct CandidatePairs {
    double u[FusionParameters::maxCandidates], v[FusionParameters::maxCandidates];
    double x[FusionParameters::maxCandidates], y[FusionParameters::maxCandidates], z[FusionParameters::maxCandidates];
    double id[FusionParameters::maxCandidates];
    // Selection scratch: farthest partner, its squared distance, and the
    // smallest squared distance to the selection so far.
    int far[FusionParameters::maxCandidates];
    double farDistance[FusionParameters::maxCandidates];
    double nearestSelected[FusionParameters::maxCandidates];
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
// Test hook, called by the measurement stage after its gates and before the
// state machine: may replace the outcome (gate outcomes, poseFixValid) and
// the pose record kept for the next step (keptPoseRecord). Null in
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
    void replayHistory(const PoseRecord& record, double delay);
    void adoptReplayedPose();
    void adoptFixOfThisStep();
    void selectOutputs();
    void buildOrientationModel();
    void detectStillness();
    void measurementStage();
    // Parts of the measurement stage.
    void refreshConstellation();
    void refreshCameraMounting();
    void compactObservations();
    void latchFrame();
    void formMeasurements();
    void evaluateGates();
    void correspondenceStage();
    void gatherCorrespondences();
    void selectPoints();
    void buildPoseRecord();
    void stopGathering();
    // The update filters and their operations.
    void updateFilters();
    void predictOrientationCovariance();
    void accumulateOrientationTransition(bool latch);
    void updateOrientation(bool update);
    void clearOrientationUpdate();
    void predictPositionCovariance();
    void accumulatePositionTransition(bool latch);
    void updatePosition(bool update);
    void clearPositionUpdate();
    void resetPositionAccumulation();
    void enhancementStage();
    void propagateEnhancedPose();
    void runInertialStage();
    void resetInertialStage();
    // Parts of the inertial stage.
    void levelFromGravity();
    void ahrsFilterStep();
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
    std::uint8_t changeDetectorMemory[8];  // the inertial stage's reset flags and detectors (InertialResetBit)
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
    std::uint8_t positionCorrectionsPending;  // the position filter updated in the previous step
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

    // ---- Measurement stage: states.
    ConstellationCopy constellationWork;  // point ids and positions the correspondences read
    double cameraLeverArm[3];           // camera mounting: numbers 14..16 of its DeviceTable entry
    double cameraMountingRotation[9];   // numbers 20..28, camera axes to body axes
    std::uint8_t cameraMountingDelay[2];
    ObservationMatrix observationMatrix;
    double observationCount;            // rows with a detection in this step
    FrameLatch frameLatch;
    double frameAttitude[9];            // attitude at the last latch, kept corrected
    FrameLatch measurementLatch;        // the latch the detections of this step belong to
    std::uint8_t latchMatched;          // the last step paired its detections with the latch
    double currentTick;                 // IMU tick of the present step, counted from the last marker
    std::uint32_t previousSyncValue;
    double measurementAge;              // IMU steps between the image and the present
    std::uint8_t gatherEnable;
    std::uint8_t poseSolved;
    double orientationStatistic;
    std::uint8_t orientationAccepted, orientationRejected;
    std::uint8_t positionAccepted, positionRejected;
    std::uint8_t measurementAccepted;
    std::uint8_t measurementsFormed;    // the measurement groups were formed in the last step
    std::uint8_t positionGateTested;    // the position gate ran in the last step
    std::uint8_t orientationGateTested;
    double previousOrientationCovariance[100];
    double previousPositionCovariance[81];
    double previousAttitudeCorrection[3];

    // ---- Measurement stage: signals for the filters and the step.
    double orientationMeasurementMatrix[30];   // 3 x 10
    double orientationMeasurementNoise[9];
    double orientationInnovation[3];           // roll, pitch, yaw residuals, rad
    double orientationMeasurementFormed;       // 1.0 when formed
    double orientationMeasurementValid;        // 1.0 when formed and accepted
    double positionMeasurementMatrix[27];      // 3 x 9
    double positionMeasurementNoise[9];
    double positionInnovation[3];              // latched minus measured position, m
    double positionMeasurementFormed;
    double positionMeasurementValid;           // 1.0 when formed and accepted
    double poseFixValid;                       // of this step's pose record
    MeasurementOutcome outcome;                // what the state machine reads
    PoseRecord keptPoseRecord;                 // this step's pose record with the age, for the next step
    double measuredPosition[3];

    // ---- Correspondence stage.
    MatchedFiducials matched;
    CandidatePairs candidates;
    double matchCount;
    double consistencyCount;
    int pointCount;
    double imageSpread;                 // rad
    double selectedCount;
    int selectedIndex[FusionParameters::selectionTarget];  // candidates in selection order
    std::uint8_t solverGate;
    fusionsolver::PoseSolverInputs solverInputs;
    fusionsolver::PoseSolverOutputs solverOutputs;
    fusionsolver::Workspace solverWorkspace;
    double lastPoseTime;                // s, frame time of the last valid pose
    double lastAlignedPosition[3];
    std::uint8_t havePreviousPose;      // lastPoseTime and lastAlignedPosition hold a pose
    double poseVelocity[3];             // m/s
    std::uint8_t velocityValid;
    std::uint8_t poseMeasurementAvailable;  // valid, with a velocity, not a fix
    PoseRecord poseRecord;              // the measured pose of this step (held between passes)
    double measuredAttitude[9];         // current alignment applied to the tracker attitude
    double correspondenceInfo[5];       // matchCount, selectedCount, imageSpread, poseMaxResidual, poseValid
    double correspondenceInfo2[3];      // poseGdop, posePdop, poseOdop
    double correspondenceMatrix[100];   // 20 u, 20 v, 20 du, 20 dv, 20 ids
    std::uint8_t gatheringActive;       // once-flags: a gathering pass ran ...
    std::uint8_t solverRan;             // ... the solver ran ...
    std::uint8_t velocityFormed;        // ... a velocity flag was formed

    // ---- Update filters.
    fusionfilter::DelayedUpdateFilter<10> orientationFilter;
    fusionfilter::DelayedUpdateFilter<9> positionFilter;
    std::uint8_t positionFilterEnabled; // the position filter ran in the previous step
    double predictedOrientationCovariance[100];
    double predictedPositionCovariance[81];
    double orientationCorrection[10];
    double positionCorrection[9];
    std::uint8_t orientationUpdated;    // the orientation filter applied an update this step
    std::uint8_t positionUpdated;       // the position filter applied an update this step
    double positionTransition[81];      // the position filter's F and Q of the step
    double positionProcessNoise[81];
    double sigma10[10];
    double covariance10[100];

    // ---- Inertial attitude stage: states (single precision unless marked).
    float dtFloat;                      // s, the step's dt rounded
    float ahrsAttitude[9];              // body to reference, this step
    float ahrsPreviousAttitude[9];
    float levelledAttitude[9];          // the last levelling's result
    std::uint8_t levelRequest;          // levelling requested in this step
    std::uint8_t levelFailed;           // the last levelling failed its magnitude test
    std::uint8_t firstStageStep;        // 1 until the stage has run once
    std::uint32_t lastStageTick;        // imuTick of the stage's previous step
    float specificForce[3];             // m/s^2
    float correctedForce[3];            // less the previous step's accelerometer bias
    float ahrsGyroBias[3];              // rad/s
    float ahrsAccelBias[3];             // m/s^2
    float attitudeCorrection[3];        // rad, body axes: of the last gravity update
    float ahrsU[81];                    // unit upper triangular, column by column
    float ahrsD[9];                     // error covariance U D U^T
    double ahrsStillTime;               // s of stillness
    double ahrsStillCount;              // samples averaged since the last reset
    double ahrsMotionScore;
    double ahrsMeanRate[3], ahrsMeanAccel[3];
    double ahrsRefRate[3], ahrsRefAccel[3];
    // Once-reset memories: the value was set since it was last zeroed.
    std::uint8_t specificForceHeld;
    std::uint8_t accelBiasHeld;
    std::uint8_t attitudeCorrectionHeld;

    // ---- Output values of the inertial attitude stage (CoreAhrsRecord).
    float ahrsOutputs[CoreAhrsRecord::count];

    // ---- Enhancement stage: states and outputs.
    double smoothedAttitude[9];
    double smoothedPosition[3];
    double previousDeadbandVelocity[3];
    double deadbandRate[3];
    double deadbandVelocity[3];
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

// The bytes of changeDetectorMemory: the inertial stage's three reset flags
// (set by a detector, cleared at the end of each step), then the memories of
// its five change detectors.
enum InertialResetBit : int {
    reloadFlag, dResetFlag, uResetFlag,
    reloadDetector, dResetDetector, uResetDetector, gyroBiasDetector, accelBiasDetector
};

// What the model frame writes into changeDetectorMemory at initialise.
constexpr std::uint8_t initialChangeDetectorMemory[8] = {1, 1, 1, 3, 3, 3, 3, 3};

// Reports a request on its own step and on the next: fires when the input is
// 1, or 0 after a 1, and remembers the input. A memory of 3 (never set) lets
// a first 0 pass silently.
struct ChangeDetector {
    static constexpr std::uint8_t unset = 3;
    std::uint8_t& memory;

    bool operator()(bool input)
    {
        const bool fires = input || memory == 1;
        memory = input ? 1 : 0;
        return fires;
    }
};
