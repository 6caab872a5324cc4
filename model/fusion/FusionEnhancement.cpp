// Enhancement stage: a smoothed attitude pulled toward the navigation
// stage's attitude with a gain that grows with the rotation rate, and a
// position that follows the reported one only by the part of each axis's
// difference beyond the dead band ("FusionCore.enhancement", metres).
#include "model/fusion/FusionMath.h"
#include "model/fusion/FusionSubmodel.h"

#include <algorithm>
#include <cmath>

namespace {

using P = FusionParameters;
using namespace fusionmath;

double norm3(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// A NaN x passes through unchanged, because both comparisons with it are false.
double clampTo(double x, double low, double high)
{
    return std::min(std::max(x, low), high);
}

// Knee gain: slope x (value beyond the knee), within [0, limit].
double kneeGain(double slope, double value, double knee)
{
    // Up to the knee the difference is 0, so slow motion adds no gain; beyond it the gain starts
    // from 0 without a jump.
    return clampTo(slope * (value - std::min(value, knee)), 0.0, P::enhancementGainLimit);
}

// R := R - gain R (R^T R - I).
void orthonormalise(double* r)
{
    double rtr[9], correction[9];
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            rtr[row + 3 * col] = r[3 * row] * r[3 * col] + r[3 * row + 1] * r[3 * col + 1] + r[3 * row + 2] * r[3 * col + 2];
    for (int i = 0; i < 3; ++i)
        rtr[4 * i] -= 1.0;
    multiply3(r, rtr, correction);
    for (int i = 0; i < 9; ++i)
        r[i] -= P::orthonormalisationGain * correction[i];
}

bool positionState(double state)
{
    return state == P::stateAcquiring || state == P::stateTracking;
}

} // namespace

// Corrects attitude and position first, then sets the dead-banded rates that propagateEnhancedPose
// integrates, so that call has to come last.
void FusionSubmodel::enhancementStage()
{
    // Written as a negation so that a NaN setting also leaves the stage off.
    if (!(settings.enhancementEnabled > 0.0))
        return;
    const double band = settings.enhancement;
    const bool fix = poseFixValid != 0.0;
    if (fix)
        std::copy_n(attitudeMatrix, 9, smoothedAttitude);

    // E = S A^T; e its small-angle error.
    double e3[9];
    multiplyTransposed3(smoothedAttitude, attitudeMatrix, e3);
    // One off-diagonal element per axis gives the rotation from A to S, which holds only for small
    // angles. After a fix S equals A and the error is practically 0.
    const double error[3] = {-e3[1 + 3 * 2], -e3[2 + 3 * 0], -e3[0 + 3 * 1]};
    const double rateGain = kneeGain(P::attitudeGainSlope, norm3(angularRate), P::gainKnee);
    const double gain = rateGain + P::baseGain;
    const double pull[3] = {-gain * error[0], -gain * error[1], -gain * error[2]};
    applySmallRotation(pull, smoothedAttitude);

    double d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = outputPosition[i] - smoothedPosition[i];
    // A fix takes the full gain, yet the dead band still applies below: with a band of 0.01 and a
    // difference of 0.03 the position moves 0.02 and stays 0.01 short.
    double k = 1.0;
    if (!fix) {
        const double kv = kneeGain(P::velocityGainSlope, norm3(outputVelocity), P::gainKnee);
        const double distance = norm3(d);
        const double kd = clampTo(P::distanceGainSlope * (distance - std::min(distance, band)), 0.0, P::enhancementGainLimit);
        // The base gain keeps a slow pull even at rest, and turning speeds up the position as well
        // as the attitude.
        k = clampTo(kv + kd + P::baseGain + rateGain, 0.0, P::enhancementGainLimit);
    }
    // In other states the smoothed position is held while the attitude keeps following.
    if (positionState(machine.trackingState))
        for (int i = 0; i < 3; ++i)
            smoothedPosition[i] += (d[i] - clampTo(d[i], -band, band)) * k;
    for (int i = 0; i < 3; ++i) {
        deadbandRate[i] = std::abs(angularRate[i]) < P::rateDeadband ? 0.0 : angularRate[i];
        deadbandVelocity[i] = std::abs(outputVelocity[i]) < P::velocityDeadband ? 0.0 : outputVelocity[i];
    }
    propagateEnhancedPose();
}

void FusionSubmodel::propagateEnhancedPose()
{
    const bool fix = poseFixValid != 0.0;
    double theta[3];
    for (int i = 0; i < 3; ++i)
        theta[i] = stepInterval * deadbandRate[i];
    const double phi = norm3(theta);
    double r[9];
    // Without rotation there is no axis to turn about, so the attitude is copied.
    if (phi > 0.0) {
        double increment[9];
        rodrigues(theta, phi, increment);
        multiply3(smoothedAttitude, increment, r);
        orthonormalise(r);
    } else {
        std::copy_n(smoothedAttitude, 9, r);
    }
    orthonormalise(r);
    std::copy_n(r, 9, enhancedAttitude);
    // The propagated attitude is also the start of the next step's correction.
    std::copy_n(r, 9, smoothedAttitude);

    if (!positionState(machine.trackingState))
        return;
    for (int i = 0; i < 3; ++i) {
        // On a fix the stored velocity belongs to the motion before it, so the current one serves
        // for both ends of the interval.
        const double previous = fix ? deadbandVelocity[i] : previousDeadbandVelocity[i];
        smoothedPosition[i] += (P::trapezoidWeight * previous + P::trapezoidWeight * deadbandVelocity[i]) * stepInterval;
        enhancedPosition[i] = smoothedPosition[i];
        previousDeadbandVelocity[i] = deadbandVelocity[i];
    }
}
