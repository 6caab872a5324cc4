// The two update filters of the fusion sub-model: the orientation error
// filter (attitude, gyro bias, alignment, time offset) and the position error
// filter (position, velocity, accelerometer bias), both delayed-update error
// filters latched at the frame markers. They hand out corrections that the
// navigation stage applies in the next step.
#include "model/fusion/FusionSubmodel.h"

#include <algorithm>
#include <cmath>

namespace {

using P = FusionParameters;

// The ten variances that finish() receives in updateFilters(). The assertion below ties these
// literals to the parameter, so changing only one of the two stops the build.
constexpr double orientationRestart[10] = {1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6};
static_assert(P::orientationRestartVariance == 1e-6);

} // namespace

// Reads the covariance held in the filter and writes predictedOrientationCovariance. It has to run
// before the accumulation and the update of the same step, because both take that array as input.
void FusionSubmodel::predictOrientationCovariance()
{
    fusionfilter::DelayedUpdateFilter<10>::predict(orientationTransition, orientationFilter.covariance,
                                                   orientationProcessNoise, P::predictionGain, P::symmetryFactor,
                                                   predictedOrientationCovariance);
}

void FusionSubmodel::accumulateOrientationTransition(bool latch)
{
    // A restart latches under noTickValue even when a sync value is present; otherwise the sync
    // value itself names the latch. latchFrame() follows the same rule for its own latchedTick.
    const double tick = machine.trackingState == P::latchState ? P::noTickValue : static_cast<double>(*syncValueInput);
    orientationFilter.latchAndAccumulate(latch, tick, predictedOrientationCovariance);
}

void FusionSubmodel::clearOrientationUpdate() { orientationFilter.clearUpdate(); }

void FusionSubmodel::updateOrientation(bool update)
{
    // covariance10 takes Pn: the update's result, or the prediction.
    if (update) {
        orientationFilter.update(orientationMeasurementMatrix, orientationMeasurementNoise, orientationInnovation,
                                 orientationUpdateMask, P::maskedGain, predictedOrientationCovariance, covariance10);
        if constexpr (P::orientationUpdateFloor) {
            // The floor goes through a second array and is copied back, so the sigmas and finish()
            // in updateFilters() both see the floored covariance.
            double floored[100];
            fusionfilter::applyVarianceFloor<10>(covariance10, P::orientationFloorSigma, floored);
            std::copy_n(floored, 100, covariance10);
        }
    } else {
        if (orientationFilter.updateActive != 0)
            clearOrientationUpdate();
        std::copy_n(predictedOrientationCovariance, 100, covariance10);
    }
}

// Builds F and Q for nine states in blocks of three: position, velocity, accelerometer bias. Both
// are stored column by column, element (r, c) at r + 9c. The attitude, the step interval and
// poseFixValid must already be those of this step.
void FusionSubmodel::predictPositionCovariance()
{
    // The process model of the step: the accelerometer-bias error acts in
    // body axes through the attitude.
    const double dt = stepInterval;
    const double* a = attitudeMatrix;
    double* f = positionTransition;
    double* q = positionProcessNoise;
    std::fill_n(f, 81, 0.0);
    std::fill_n(q, 81, 0.0);
    for (int i = 0; i < 9; ++i)
        f[i + 9 * i] = 1.0;
    // Position takes dt times velocity plus dt^2/2 times the rotated bias, and velocity takes dt
    // times the rotated bias. For r = 1 the velocity term lands at f[1 + 9 * 4] = f[37], row 1 and
    // column 4.
    for (int r = 0; r < 3; ++r) {
        f[r + 9 * (3 + r)] = dt;
        for (int c = 0; c < 3; ++c) {
            f[r + 9 * (6 + c)] = 0.5 * dt * dt * a[r + 3 * c];
            f[3 + r + 9 * (6 + c)] = dt * a[r + 3 * c];
        }
    }
    const double g = P::accelNoiseSigma * P::accelNoiseSigma;
    // The rate is multiplied by dt before squaring, so j already holds a factor dt^2 on top of the
    // powers of dt in qb.
    const double j = (P::jerkNoiseRate * dt) * (P::jerkNoiseRate * dt);
    const double dt2 = dt * dt, dt3 = dt2 * dt, dt4 = dt3 * dt;
    // Blocks (row block, column block) of Qa and Qb on the diagonal of each.
    const double qa[3][3] = {{0.25 * dt4 * g, 0.5 * dt3 * g, 0.0}, {0.5 * dt3 * g, dt2 * g, 0.0}, {0.0, 0.0, 0.0}};
    // Both tables are outer products: qa of (dt^2/2, dt, 0) scaled by g, qb of (dt^2/2, dt, 1)
    // scaled by j. Only qb therefore feeds the bias states, and an edit to one entry must keep its
    // mirror entry equal.
    const double qb[3][3] = {{0.25 * dt4 * j, 0.5 * dt3 * j, 0.5 * dt2 * j},
                             {0.5 * dt3 * j, dt2 * j, dt * j},
                             {0.5 * dt2 * j, dt * j, j}};
    // Each block is a multiple of the 3 x 3 identity, so axes do not mix. With br = 0, bc = 1 and
    // i = 2 the entry is q[2 + 9 * 5] = q[47], the z position against the z velocity.
    for (int br = 0; br < 3; ++br)
        for (int bc = 0; bc < 3; ++bc)
            for (int i = 0; i < 3; ++i)
                q[3 * br + i + 9 * (3 * bc + i)] = P::accelNoiseWeight * qa[br][bc] + P::jerkNoiseWeight * qb[br][bc];

    // After a fix the prediction starts again from the fix variance.
    double fixed[81] = {};
    const double* p0 = positionFilter.covariance;
    // The replacement is diagonal, which drops all correlations between position, velocity and
    // bias. It is only the input of this prediction; positionFilter.covariance is not written
    // here.
    if (poseFixValid >= P::poseFixThreshold) {
        for (int i = 0; i < 9; ++i)
            fixed[i + 9 * i] = P::positionFixVariance[i];
        p0 = fixed;
    }
    double pm[81];
    fusionfilter::DelayedUpdateFilter<9>::predict(f, p0, q, P::predictionGain, P::symmetryFactor, pm);
    if constexpr (P::positionPredictionFloor)
        fusionfilter::applyVarianceFloor<9>(pm, P::predictionFloorSigma, predictedPositionCovariance);
    else
        std::copy_n(pm, 81, predictedPositionCovariance);
}

void FusionSubmodel::accumulatePositionTransition(bool latch)
{
    const double tick = machine.trackingState == P::latchState ? P::noTickValue : static_cast<double>(*syncValueInput);
    positionFilter.latchAndAccumulate(latch, tick, predictedPositionCovariance);
}

void FusionSubmodel::resetPositionAccumulation() { positionFilter.resetAccumulation(); }

void FusionSubmodel::clearPositionUpdate() { positionFilter.clearUpdate(); }

void FusionSubmodel::updatePosition(bool update)
{
    // The result stays local and reaches the filter through finish() at the end, unlike the
    // orientation covariance, which is kept in covariance10.
    double pn[81];
    if (update) {
        positionFilter.update(positionMeasurementMatrix, positionMeasurementNoise, positionInnovation, P::positionMask,
                              P::maskedGain, predictedPositionCovariance, pn);
        if constexpr (P::positionUpdateFloor) {
            double floored[81];
            fusionfilter::applyVarianceFloor<9>(pn, P::positionUpdateFloorSigma, floored);
            std::copy_n(floored, 81, pn);
        }
    } else {
        if (positionFilter.updateActive != 0)
            clearPositionUpdate();
        std::copy_n(predictedPositionCovariance, 81, pn);
    }
    // The position filter can only ask for a restart; a divergence the
    // orientation filter found in this step stands.
    const bool restarting = machine.trackingState == P::latchState;
    if (!positionFilter.finish(pn, restarting, P::positionFixVariance))
        machine.stateResetRequest = 1;
}

void FusionSubmodel::updateFilters()
{
    // measurementStage() has already advanced the machine when it calls this, so the state here
    // may differ from the one latchFrame() saw earlier in the step.
    const double state = machine.trackingState;
    const bool restarting = state == P::latchState;
    const bool latch = *syncValueInput != 0 || restarting;
    const double observed = static_cast<double>(*observationTickInput);

    // Orientation filter.
    predictOrientationCovariance();
    accumulateOrientationTransition(latch);
    // Compared after the accumulation has handed the filter this step's latch and tick. An
    // accepted measurement whose tick is not the latched one causes no update.
    const bool orientationUpdate =
        observed == orientationFilter.latchedTick && orientationMeasurementValid > P::validThreshold;
    orientationUpdated = orientationUpdate ? 1 : 0;
    updateOrientation(orientationUpdate);
    for (int i = 0; i < 10; ++i) {
        const double v = covariance10[i + 10 * i];
        // A negative variance gives a negative sigma instead of a NaN, so it stays visible: -4e-6
        // becomes -0.002.
        sigma10[i] = v >= 0.0 ? std::sqrt(v) : -std::sqrt(-v);
    }
    const bool finite = orientationFilter.finish(covariance10, restarting, orientationRestart);
    // Assigned in both directions, so a request from the step before is dropped here. It must come
    // before the position filter, which can only raise it.
    machine.stateResetRequest = finite ? 0 : 1;
    orientationFilter.carry(orientationMeasurementMatrix, orientationTransition);
    std::copy_n(orientationFilter.correction, 10, orientationCorrection);

    // Position filter: only with a usable pose and six degrees of freedom.
    positionUpdated = 0;
    const bool runs = poseMeasurementAvailable != 0 && motionFlag == 0 && settings.positionTracking != 0;
    if (!runs) {
        // Clears once, on the step that switches the filter off. Later idle steps return at once
        // and leave the correction at zero.
        if (positionFilterEnabled != 0) {
            clearPositionUpdate();
            std::fill_n(positionCorrection, 9, 0.0);
            positionFilterEnabled = 0;
        }
        return;
    }
    // Runs on the first step after a pause, before the prediction, so that nothing carried or
    // accumulated before the pause is combined with the new transitions.
    if (positionFilterEnabled == 0) {
        positionFilter.resetCarry();
        resetPositionAccumulation();
        positionFilterEnabled = 1;
    }
    predictPositionCovariance();
    accumulatePositionTransition(latch);
    const bool positionUpdate = observed == positionFilter.latchedTick && positionMeasurementValid > P::validThreshold;
    positionUpdated = positionUpdate ? 1 : 0;
    updatePosition(positionUpdate);
    std::copy_n(positionFilter.correction, 9, positionCorrection);
    positionFilter.carry(positionMeasurementMatrix, positionTransition);
}
