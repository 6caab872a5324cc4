// The measurement stage of the fusion sub-model: constellation and camera
// mounting copies, the observation rows with detections, the frame latch and
// its pairing with late detections, the orientation and position
// measurements with their chi-square gates, the tracking state machine and
// the update filters.
#include "model/fusion/FusionMath.h"
#include "model/fusion/FusionSubmodel.h"

#include <algorithm>
#include <cmath>

namespace {

using P = FusionParameters;
using namespace fusionmath;

// Both bounds belong to the range, and a NaN state is outside it.
bool inMeasuringStates(double state) { return state >= P::measureStateLow && state <= P::measureStateHigh; }

// n^T S^-1 n, S = H P H^T + R for an H that selects the first three states
// (as both measurement matrices do; the general product is formed all the
// same).
template <int N>
double gateStatistic(const double* h, const double* p, const double* r, const double* innovation)
{
    // hp is H P, s is S and x its inverse. With H selecting the first three states, S is the upper
    // left 3 x 3 block of P plus R. For a variance of 3e-4, noise of 1e-4 and an innovation of
    // 0.02 on one axis, the statistic is 4e-4 / 4e-4 = 1.
    double hp[3 * N], s[9], x[9];
    fusionfilter::multiply<3, N, N>(h, p, hp);
    fusionfilter::multiplyTransposed<3, N, 3>(hp, h, s);
    for (int i = 0; i < 9; ++i)
        s[i] += r[i];
    fusionfilter::invertByCholesky3(s, x);
    double statistic = 0.0;
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            statistic += innovation[row] * x[row + 3 * col] * innovation[col];
    return statistic;
}

// Written as two positive comparisons so that a NaN statistic fails them and counts as rejected.
bool withinGate(double statistic) { return P::gateLow <= statistic && statistic <= P::gateHigh; }

} // namespace

// The two flags form a delay line. One set in slot 1 is moved to slot 0 by the next call, and the
// call after that makes the copy and drops the flag. The refresh state copies without waiting.
void FusionSubmodel::refreshConstellation()
{
    if (constellationDelay[0] != 0 || machine.trackingState == P::refreshState)
        constellationWork = constellationCopy;
    constellationDelay[0] = constellationDelay[1];
    constellationDelay[1] = 0;
}

void FusionSubmodel::refreshCameraMounting()
{
    if (cameraMountingDelay[0] != 0 || machine.trackingState == P::refreshState) {
        // The parameter counts entries from one, the table from zero.
        const int entry = P::cameraMountingIndex - 1;
        for (int j = 0; j < 3; ++j)
            cameraLeverArm[j] = deviceTableCopy.at(entry, psePosition + j);
        for (int k = 0; k < 9; ++k) {
            // elementOrder holds one-based positions as floating-point numbers. A value of 4.0
            // gives m = 4 and reads column pseRotation + 3; the clamp keeps the offset within the
            // nine rotation elements.
            const int m = static_cast<int>(std::clamp(std::floor(P::elementOrder[k]), 1.0, 9.0));
            cameraMountingRotation[k] = deviceTableCopy.at(entry, pseRotation + m - 1);
        }
    }
    cameraMountingDelay[0] = cameraMountingDelay[1];
    cameraMountingDelay[1] = 0;
}

// Packs the rows with a nonzero id to the front in their original order. Rows beyond m.rows keep
// values of earlier steps, so readers must go by m.rows.
void FusionSubmodel::compactObservations()
{
    ObservationMatrix& m = observationMatrix;
    int n = 0;
    for (int i = 0; i < fiducialObservationRows; ++i) {
        if (observationColumns[0][i] == 0.0f)  // a NaN id counts as a detection
            continue;
        for (int c = 0; c < 7; ++c)
            m.values[c][n] = observationColumns[c][i];
        ++n;
    }
    observationCount = n;
    m.columns = 7;
    // The matrix never has fewer than one row: without detections it holds a single row of zeros.
    // observationCount stays 0 in that case, and it is the number to test for real detections.
    if (n == 0) {
        for (int c = 0; c < 7; ++c)
            m.values[c][0] = 0.0f;
        n = 1;
    }
    m.rows = n;
}

// Runs after compactObservations(), whose count it tests at the end. The latch is taken before the
// pairing, so an observation tick can match a latch made in this same step.
void FusionSubmodel::latchFrame()
{
    const bool restarting = machine.trackingState == P::latchState;
    const std::uint32_t sync = *syncValueInput;
    const bool latch = restarting || sync != 0;
    if (latch) {
        FrameLatch& l = frameLatch;
        l.roll = attitudeRoll;
        l.pitch = attitudePitch;
        l.yaw = attitudeYaw;
        std::copy_n(attitudeMatrix, 9, l.attitude);
        std::copy_n(outputPosition, 3, l.position);
        std::copy_n(outputVelocity, 3, l.velocity);
        std::copy_n(referenceAcceleration, 3, l.acceleration);
        std::copy_n(angularRate, 3, l.rate);
        l.interval = stepInterval;
        l.time = imuTickValue;
        l.startTime = stepStartTime;
        std::copy_n(alignmentRotation, 9, l.alignment);
        l.latchedTick = restarting ? P::noTickValue : static_cast<double>(sync);
        l.latchedState = machine.trackingState;
        // A second copy that goes on receiving corrections after the latch, while
        // frameLatch.attitude stays as it was taken.
        std::copy_n(attitudeMatrix, 9, frameAttitude);
    }

    // The detections of this step belong to the latch with their tick; the
    // pairing takes the frame attitude as latched, before this step's
    // correction.
    if (sync != 0 && previousSyncValue == 0)
        currentTick = static_cast<double>(sync);
    previousSyncValue = sync;
    const double observed = static_cast<double>(*observationTickInput);
    const bool tickMatch = observed == frameLatch.latchedTick;
    runWhileHeld(
        latchMatched, tickMatch,
        [&] {
            measurementLatch = frameLatch;
            // Replaces the attitude as first latched by the one corrected since, so the innovation
            // does not contain errors the filter has already removed.
            std::copy_n(frameAttitude, 9, measurementLatch.attitude);
            // In ticks, not seconds: a current tick of 1040 with an observation of tick 1024 gives
            // 16.
            measurementAge = currentTick - observed;
        },
        [&] {
            measurementLatch = FrameLatch{};
            measurementAge = 0.0;
        });

    // The frame attitude follows the corrections the orientation filter
    // applies to the live attitude; a step that latched copied an attitude
    // that already holds the last correction.
    const double* e = previousAttitudeCorrection;
    if (!latch && (e[0] != 0.0 || e[1] != 0.0 || e[2] != 0.0))
        applySmallRotation(e, frameAttitude);

    gatherEnable = machine.trackingState >= P::gatherMinState && observationCount >= P::gatherMinRows && tickMatch
                       ? 1
                       : 0;
}

void FusionSubmodel::formMeasurements()
{
    // Both the state at the latch and the present one must allow measuring, so a frame latched
    // before tracking reached that range is not used.
    const bool condition = inMeasuringStates(measurementLatch.latchedState) &&
                           inMeasuringStates(machine.trackingState) && poseSolved != 0;
    runWhileHeld(
        measurementsFormed, condition,
        [this] {
            // Orientation: the residual rotation between the measured and the
            // latched attitude, as angles.
            double q[9], m[9];
            // Filling column by column from rows stores the transpose: q is R^T for the rotation R
            // of the pose record, and m becomes R^T A^T with A the latched attitude. If R equals
            // A^T, m is the identity and all three angles are zero.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    q[c + 3 * r] = poseRecord.rows[r][c];
            multiplyTransposed3(q, measurementLatch.attitude, m);
            orientationInnovation[0] = numeric::robustAtan2(m[2 + 3 * 1], m[2 + 3 * 2]);
            // Rounding can push m[2] slightly beyond 1, where asin would return NaN; the clamp
            // prevents that.
            orientationInnovation[1] = P::pitchSign * std::asin(std::clamp(m[2], -1.0, 1.0));
            orientationInnovation[2] = numeric::robustAtan2(m[1], m[0]);
            std::fill_n(orientationMeasurementMatrix, 30, 0.0);
            std::fill_n(orientationMeasurementNoise, 9, 0.0);
            const double v = (P::orientationNoiseFactor * P::orientationNoiseSigma) *
                             (P::orientationNoiseFactor * P::orientationNoiseSigma);
            // The matrix is 3 x 10 by columns, so i + 3 * i picks state i for row i. In the 3 x 3
            // noise, 4 * i walks the diagonal at 0, 4 and 8.
            for (int i = 0; i < 3; ++i) {
                orientationMeasurementMatrix[i + 3 * i] = 1.0;
                orientationMeasurementNoise[4 * i] = v;
            }
            orientationMeasurementFormed = 1.0;

            // Position: latched minus measured, noise growing with depth.
            for (int i = 0; i < 3; ++i)
                positionInnovation[i] = measurementLatch.position[i] - poseRecord.rows[i][3];
            std::fill_n(positionMeasurementMatrix, 27, 0.0);
            std::fill_n(positionMeasurementNoise, 9, 0.0);
            const double d = solverOutputs.meanDepth;
            // The depth part and the floor add as variances. With a scale of 1, 0.01 per unit of
            // depth, a depth of 2 and a floor of 0.01, w is 0.0004 + 0.0001 = 0.0005.
            const double w = P::positionNoiseScale * (P::positionNoisePerDepth * P::positionNoisePerDepth * d * d +
                                                      P::positionNoiseFloor * P::positionNoiseFloor);
            for (int i = 0; i < 3; ++i) {
                positionMeasurementMatrix[i + 3 * i] = 1.0;
                positionMeasurementNoise[4 * i] = w;
            }
            positionMeasurementFormed = 1.0;
        },
        [this] {
            // Clears the formed flags along with the matrices, so evaluateGates() does not test a
            // measurement left from an earlier frame.
            std::fill_n(orientationMeasurementMatrix, 30, 0.0);
            std::fill_n(orientationMeasurementNoise, 9, 0.0);
            std::fill_n(orientationInnovation, 3, 0.0);
            orientationMeasurementFormed = 0.0;
            std::fill_n(positionMeasurementMatrix, 27, 0.0);
            std::fill_n(positionMeasurementNoise, 9, 0.0);
            std::fill_n(positionInnovation, 3, 0.0);
            positionMeasurementFormed = 0.0;
        });
}

void FusionSubmodel::evaluateGates()
{
    // Both against the filters' covariances of the previous step.
    if (settings.positionTracking != 0) {
        runWhileHeld(
            positionGateTested, positionMeasurementFormed > 0.0,
            [this] {
                const double statistic = gateStatistic<9>(positionMeasurementMatrix, previousPositionCovariance,
                                                          positionMeasurementNoise, positionInnovation);
                // A tested gate sets exactly one of the two flags. Both at zero mean that there
                // was nothing to test, which the state machine receives as a separate case.
                positionAccepted = withinGate(statistic) ? 1 : 0;
                positionRejected = positionAccepted != 0 ? 0 : 1;
            },
            [this] {
                positionAccepted = 0;
                positionRejected = 0;
            });
    } else {
        // Without position tracking the position counts as accepted, so that measurementAccepted
        // depends on the orientation alone.
        positionAccepted = 1;
        positionRejected = 0;
    }
    runWhileHeld(
        orientationGateTested, orientationMeasurementFormed > 0.0,
        [this] {
            orientationStatistic = gateStatistic<10>(orientationMeasurementMatrix, previousOrientationCovariance,
                                                     orientationMeasurementNoise, orientationInnovation);
            orientationAccepted = withinGate(orientationStatistic) ? 1 : 0;
            orientationRejected = orientationAccepted != 0 ? 0 : 1;
        },
        [this] {
            orientationAccepted = 0;
            orientationRejected = 0;
            orientationStatistic = 0.0;
        });
    orientationMeasurementValid = orientationAccepted != 0 ? 1.0 : 0.0;
    // A position measurement that failed its own gate does not update.
    positionMeasurementValid = positionMeasurementFormed > 0.0 && positionAccepted != 0 ? 1.0 : 0.0;
}

// The order matters: the latch and its pairing precede the measurements, the gates precede the
// state machine, and the filters come last because they use the validity flags and the advanced
// state.
void FusionSubmodel::measurementStage()
{
    refreshConstellation();
    refreshCameraMounting();
    compactObservations();
    latchFrame();
    correspondenceStage();

    // The pose record the navigation stage reads in the next step.
    keptPoseRecord = poseRecord;
    // Written to the kept copy only; poseRecord itself is left as it was.
    keptPoseRecord.measurementAge() = measurementAge;
    // Must be set before updateFilters(), where predictPositionCovariance() decides from it
    // whether to start from the fix variance.
    poseFixValid = poseRecord.poseFixValid();

    formMeasurements();
    evaluateGates();

    outcome = MeasurementOutcome{orientationAccepted, orientationRejected, positionAccepted, positionRejected,
                                 poseFixValid};
    // Called between forming the outcome and using it, so a hook that changes outcome also changes
    // measurementAccepted and the step of the state machine.
    if (measurementHook != nullptr)
        measurementHook(*this, measurementHookContext);
    measurementAccepted = outcome.orientationAccepted != 0 && outcome.positionAccepted != 0 ? 1 : 0;
    machine = advanceTrackingMachine(machine, outcome, stepInterval, settings.loseLockDelayFixed);

    for (int i = 0; i < 3; ++i)
        measuredPosition[i] = poseRecord.rows[i][3];
    // Advanced after the pairing, so measurementAge uses the tick of this step and the new value
    // applies to the next.
    currentTick += P::tickStep;

    updateFilters();
    // These copies are the predictions, not the updated covariances, and they must follow
    // updateFilters(). The gates of the next step are tested against them.
    std::copy_n(predictedOrientationCovariance, 100, previousOrientationCovariance);
    // Only the three attitude elements are kept; latchFrame() turns the frame attitude by them in
    // the next step.
    std::copy_n(orientationCorrection, 3, previousAttitudeCorrection);
    std::copy_n(predictedPositionCovariance, 81, previousPositionCovariance);
}
