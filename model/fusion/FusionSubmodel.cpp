#include "model/fusion/FusionSubmodel.h"

#include "model/fusion/FusionMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<FusionSubmodel>, "states are zeroed bytewise");

namespace {

using P = FusionParameters;
using namespace fusionmath;

// Refills the rotation and lever-arm tables of all five device entries.
void reloadMountingTables(const DeviceTable& table, double* rotations, double* leverArms)
{
    for (int d = 0; d < DeviceTable::records; ++d) {
        for (int k = 0; k < 9; ++k) {
            const int m = static_cast<int>(std::clamp(std::floor(P::elementOrder[k]), 1.0, 9.0));
            rotations[k + 9 * d] = table.at(d, pseRotation + m - 1);
        }
        for (int j = 0; j < 3; ++j)
            leverArms[j + 3 * d] = table.at(d, psePosition + j);
    }
}

void shift(std::uint8_t (&bits)[2])
{
    bits[0] = bits[1];
    bits[1] = 0;
}

} // namespace

TrackingMachine advanceTrackingMachine(const TrackingMachine& machine, const MeasurementOutcome& outcome,
                                       double stepInterval, double loseLockDelay)
{
    TrackingMachine m = machine;
    const bool accepted = outcome.orientationAccepted != 0 && outcome.positionAccepted != 0;
    const bool changed = m.trackingState != m.previousTrackingState;
    const bool restart = accepted || changed;
    if (restart)
        m.rejectCount = 0;
    if (outcome.orientationRejected != 0 || outcome.positionRejected != 0)
        ++m.rejectCount;
    if (changed || m.rejectCount > P::acquireRejectLimit)
        m.acceptCount = 0;
    if (accepted)
        ++m.acceptCount;
    if (restart && m.restartLevel != 1)
        m.stateTimer = 0.0;
    m.restartLevel = restart ? 1 : 0;

    const double s = m.trackingState;
    const bool fix = outcome.poseFixValid != 0.0;  // NaN counts as a fix
    if (m.stateResetRequest != 0) {
        m.trackingState = P::initialTrackingState;
        m.stateResetRequest = 0;
    } else if (s == P::initialTrackingState) {
        m.trackingState = P::stateSearching;
    } else if (s == P::stateSearching && fix) {
        m.trackingState = P::stateAcquiring;
    } else if (s == P::stateAcquiring && m.rejectCount > P::acquireRejectLimit) {
        m.trackingState = P::stateSearching;
    } else if (s == P::stateAcquiring && m.acceptCount > P::acquireAcceptCount) {
        m.trackingState = P::stateTracking;
    } else if (s == P::stateAcquiring && m.stateTimer > P::acquireTimeout) {
        m.trackingState = P::stateSearching;
    } else if (s == P::stateTracking && m.stateTimer > loseLockDelay) {
        m.trackingState = P::stateLockLost;
    } else if (s == P::stateTracking && m.rejectCount > P::acquireRejectLimit) {
        m.trackingState = P::stateLockLost;
    } else if (s == P::stateLockLost && fix) {
        m.trackingState = P::stateTracking;
    } else if (s == P::stateLockLost && m.stateTimer > P::coastTimeout) {
        m.trackingState = P::stateSearching;
    }
    m.stateTimer += stepInterval;
    m.previousTrackingState = s;
    return m;
}

void FusionSubmodel::zeroStates()
{
    // What construction set survives: the error slot, the settings, the hook.
    const char** error = errorStatus;
    const FusionCoreSettings own = settings;
    const MeasurementHook hook = measurementHook;
    void* context = measurementHookContext;
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    errorStatus = error;
    settings = own;
    measurementHook = hook;
    measurementHookContext = context;
}

void FusionSubmodel::initialize(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t& output)
{
    // Stage start values beyond the zeroed states. Navigation: the identity
    // attitude at rest at the origin.
    identity3(navAttitude);
    identity3(attitudeMatrix);
    identity3(alignmentRotation);
    timeOffset = P::initialTimeOffset;
    stillness.stillTime = P::initialStillTime;
    // Measurement stage: the position gate counts as passed until it runs;
    // the filters start from their initial variances.
    positionAccepted = 1;
    observationMatrix.columns = 7;
    orientationFilter.initialize(P::orientationInitialVariance);
    positionFilter.initialize(P::positionInitialVariance);
    // Enhancement: the identity one metre below the origin; outputs 0.
    identity3(smoothedAttitude);
    smoothedPosition[2] = P::smoothedHeight;
    // Inertial stage: levels itself on its first step; its change detectors
    // and reset flags were set by the model frame.
    std::fill_n(levelledAttitude, 9, 0.0f);
    levelledAttitude[0] = levelledAttitude[4] = levelledAttitude[8] = 1.0f;
    levelFailed = 1;
    firstStageStep = 1;
    ahrsStillTime = P::initialStillTime;

    // Tables, rotations and lever arms are zero; so are the table copies.
    ahrsArmed = 0;
    motionFlag = 0;
    record = CoreAhrsRecord{};
    machine = TrackingMachine{};
    machine.trackingState = P::initialTrackingState;
    output = 0;

    correctionsPending = 0;
    // Two bits: the tables are read on steps 1 and 2; step 1 still sees the
    // zero table copies, which are taken at the end of a step.
    for (auto* bits : {&mountingTableDelay, &mountingRotationDelay, &leverArmDelay, &constellationDelay,
                       &cameraMountingDelay, &measuredMountingTableDelay, &measuredRotationDelay,
                       &measuredLeverArmDelay}) {
        (*bits)[0] = 1;
        (*bits)[1] = 1;
    }
    armingDelay = 1;
    lastImuTick = 0;

    block = CoreStateBlock{};
}

void FusionSubmodel::step(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t,
                          const double (&deltaAngle)[3], const double (&deltaVelocity)[3],
                          const double& dt, const std::uint32_t& syncValue,
                          const FiducialObservation (&observations)[fiducialObservationRows],
                          const std::uint32_t& observationTick, const std::uint8_t (&)[8],
                          std::uint32_t imuTick, const double (&)[6],
                          const ConstellationTable& constellation, const DeviceTable& deviceTable,
                          std::int32_t&, std::uint8_t enableFusion)
{
    // The platform-attitude path never runs with the wrapper's zero inputs,
    // so its counter, attitude and the reserved input are not read.
    if (enableFusion == 0) {
        // Switched off after running: the conditional parts drop their held
        // outputs once.
        if (enabledBefore != 0 && inertialStageActive != 0) {
            resetInertialStage();
            inertialStageActive = 0;
        }
        enabledBefore = 0;
        return;
    }
    enabledBefore = 1;

    // 1. The inputs the stages read.
    coreBlock = &block;
    dtInput = &dt;
    syncValueInput = &syncValue;
    observationTickInput = &observationTick;

    // 2. Observation rows into columns.
    for (int i = 0; i < fiducialObservationRows; ++i) {
        const FiducialObservation& row = observations[i];
        const float values[7] = {row.id, row.x1, row.y1, row.x2, row.y2, row.x3, row.y3};
        for (int c = 0; c < 7; ++c)
            observationColumns[c][i] = values[c];
    }

    // 3. errorCorrection and previousPoseRecord were kept by the last step (17).
    // 4. The IMU values, the increments rounded to single precision.
    imuTickCopy = static_cast<double>(imuTick);
    for (int i = 0; i < 3; ++i) {
        deltaAngleSingle[i] = static_cast<float>(deltaAngle[i]);
        deltaAngleCopy[i] = deltaAngleSingle[i];
        deltaVelocityCopy[i] = static_cast<float>(deltaVelocity[i]);
    }
    // 5. Noise of the inertial stage's filters.
    for (int k = 0; k < 5; ++k)
        std::fill_n(processNoise[k], 3, P::processNoise[k]);

    // A lost or repeated sample restarts tracking in this very step: the
    // state machine below takes the request, so that the pose integrated
    // across the gap goes out in state 0, never as tracking.
    if (lastImuTick != P::noTick && imuTick != lastImuTick + P::tickStepShort &&
        imuTick != lastImuTick + P::tickStepLong)
        machine.stateResetRequest = 1;
    lastImuTick = imuTick;

    // 6.-8. Attitude and output stage (applies errorCorrection when
    // correctionsPending), measurement stage with the state machine.
    navigationStage();
    measurementStage();
    adoptFixOfThisStep();

    // 9. Enhancement, then the fused solution: the stage's only when it ran.
    enhancementStage();
    if (settings.enhancementEnabled > 0.0) {
        std::copy_n(enhancedAttitude, 9, attitude);
        std::copy_n(enhancedPosition, 3, fusedPosition);
    } else {
        std::copy_n(attitudeMatrix, 9, attitude);
        std::copy_n(outputPosition, 3, fusedPosition);
    }

    const bool restarting = machine.trackingState == P::initialTrackingState;
    // 10. Mounting reload.
    if (mountingTableDelay[0] != 0 || restarting)
        reloadMountingTables(deviceTableCopy, mountingTable, leverArmTable);
    if (mountingRotationDelay[0] != 0)
        std::copy_n(mountingTable + 9 * (P::mountingIndex - 1), 9, mountingRotation);

    // 11. Fused attitude with its mounting.
    multiply3(attitude, mountingRotation, mountedAttitude);

    // 12. Measured mounting reload, picked like the mounting.
    if (measuredMountingTableDelay[0] != 0 || restarting)
        reloadMountingTables(deviceTableCopy, measuredMountingTable, measuredLeverArmTable);
    if (measuredRotationDelay[0] != 0)
        std::copy_n(measuredMountingTable + 9 * (P::mountingIndex - 1), 9, measuredMountingRotation);
    if (measuredLeverArmDelay[0] != 0)
        std::copy_n(measuredLeverArmTable + 3 * (P::leverArmIndex - 1), 3, measuredLeverArm);

    // 13. Lever arms and mounted values.
    if (leverArmDelay[0] != 0)
        std::copy_n(leverArmTable + 3 * (P::leverArmIndex - 1), 3, leverArm);
    double offset[3];
    apply3(attitude, leverArm, offset);
    for (int i = 0; i < 3; ++i)
        leverArmPosition[i] = fusedPosition[i] + offset[i];
    apply3(measuredAttitude, measuredLeverArm, offset);
    for (int i = 0; i < 3; ++i)
        measuredLeverArmPosition[i] = measuredPosition[i] + offset[i];
    multiply3(measuredAttitude, measuredMountingRotation, measuredMountedAttitude);
    applyTransposed3(mountingRotation, angularRate, mountedRate);

    // 14. Arming.
    if (armingDelay != 0 || restarting) {
        ahrsArmed = 1;
        identity3(alignmentRotation);
        timeOffset = P::initialTimeOffset;
    }

    // 15. Table copies, read by the stages from the next step on.
    // Parameter by parameter, each parameter's 600 values are contiguous.
    constexpr int points = ConstellationTable::records;
    std::copy_n(constellation.values + points * pseIdentifier, points, constellationCopy.pointId);
    for (int j = 0; j < 3; ++j)
        std::copy_n(constellation.values + points * (psePosition + j), points, constellationCopy.position[j]);
    deviceTableCopy = deviceTable;

    // 16. Inertial attitude stage in states 0 and 1.
    runWhileHeld(
        inertialStageActive, machine.trackingState <= P::inertialStateLow, [this] { runInertialStage(); },
        [this] { resetInertialStage(); });

    // 17. Outputs, and what the next step takes over.
    std::copy_n(ahrsOutputs, CoreAhrsRecord::count, record.values);
    writeBlock(block);
    elapsedTime = stepEndTime;
    std::copy_n(orientationCorrection, 10, errorCorrection);
    std::copy_n(positionCorrection, 9, errorCorrection + 10);
    previousPoseRecord = keptPoseRecord;
    correctionsPending = orientationUpdated;
    positionCorrectionsPending = positionUpdated;
    // The measurement stage shifts its own constellation and camera bits.
    for (auto* bits : {&mountingTableDelay, &mountingRotationDelay, &leverArmDelay, &measuredMountingTableDelay,
                       &measuredRotationDelay, &measuredLeverArmDelay})
        shift(*bits);
    armingDelay = 0;
}

void FusionSubmodel::writeBlock(CoreStateBlock& block) const
{
    using B = CoreStateBlock;
    double* b = block.values;
    auto put = [b](int at, const double* values, int n) { std::copy_n(values, n, b + at); };
    // Platform values (0 in this system) and the reserved elements.
    std::fill_n(b + B::platformValid, 4, 0.0);
    std::fill_n(b + B::platformEuler, 6, 0.0);
    std::fill_n(b + B::reserved165, 6, 0.0);
    b[B::reserved172] = 0.0;
    put(B::attitude, attitude, 9);
    b[B::imuTick] = imuTickValue;
    eulerAngles(attitude, b[B::attitudeEuler], b[B::attitudeEuler + 1], b[B::attitudeEuler + 2]);
    put(B::mountedAttitude, mountedAttitude, 9);
    put(B::leverArmPosition, leverArmPosition, 3);
    put(B::velocity, outputVelocity, 3);
    put(B::referenceAcceleration, referenceAcceleration, 3);
    put(B::mountedRate, mountedRate, 3);
    b[B::stepInterval] = stepInterval;
    put(B::sigma10, sigma10, 10);
    put(B::covariance10, covariance10, 100);
    b[B::alignmentEuler] = alignmentRoll;
    b[B::alignmentEuler + 1] = alignmentPitch;
    b[B::alignmentEuler + 2] = alignmentYaw;
    b[B::trackingState] = machine.trackingState;
    b[B::observationTick] = static_cast<double>(*observationTickInput);
    put(B::correspondenceMatrix, correspondenceMatrix, 100);
    b[B::measurementAge] = measurementAge;
    b[B::orientationStatistic] = orientationStatistic;
    b[B::measurementAccepted] = measurementAccepted;
    b[B::observationCount] = observationCount;
    put(B::correspondenceInfo, correspondenceInfo, 5);
    put(B::measuredMountedAttitude, measuredMountedAttitude, 9);
    put(B::measuredLeverArmPosition, measuredLeverArmPosition, 3);
    put(B::correspondenceInfo2, correspondenceInfo2, 3);
    b[B::motionFlag] = motionFlag;
    b[B::ahrsArmed] = ahrsArmed;
}
