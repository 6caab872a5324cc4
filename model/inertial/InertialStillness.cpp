// The inertial sub-model's stillness detection, static alignment and stop
// record.
#include "model/inertial/InertialMath.h"
#include "model/inertial/InertialSubmodel.h"

#include <cmath>

namespace {

using P = InertialParameters;

// Decides from the sensor increments whether the unit stands still, and uses still periods to
// align it and to record stops. detectStillness runs three sliding detectors and a gravity test
// and publishes stillnessSignal, insStopEvent, insAlignNow and the sensor means. staticAlignment
// turns those means into attitude, position, velocity, magnetic reference and gyro bias, while
// stopRecordStage averages rate and field per segment and writes a record on a stop event. Both
// build on what detectStillness leaves in the members, and the prev members carry values from the
// preceding step.
constexpr double pi = 3.141592653589793;

} // namespace

namespace ins {

// Keeps a running mean of six channels and lets windowTime grow until the samples stray. Two
// limits apply: crossing the outlier limit merely adds to a score, while crossing the reset limit
// closes the window at once.
void stepStillnessDetector(StillnessDetector& detector, const double (&x)[6], const double (&sigmas)[6],
                           bool timeLimitReset, double dtPrime)
{
    StillnessDetector& d = detector;
    if (d.started == 0) {
        for (int i = 0; i < 6; ++i) {
            d.mean[i] = x[i];
            d.reference[i] = x[i];
        }
        d.started = 1;
    }
    // With a count of 2, a mean of 3 and a new sample of 6 the mean becomes (2 * 3 + 6) / 3 = 4.
    // With a count of 0 the old mean drops out, which is how a closed window is forgotten.
    for (int i = 0; i < 6; ++i)
        d.mean[i] = (d.sampleCount * d.mean[i] + x[i]) / (d.sampleCount + 1.0);
    // Freezes the early mean as the reference, so that a slow drift which the running mean would
    // follow still shows up as mean minus reference.
    if (d.sampleCount == P::referenceCount)
        for (int i = 0; i < 6; ++i)
            d.reference[i] = d.mean[i];

    bool outlier = false;
    bool beyondReset = false;
    for (int i = 0; i < 6; ++i) {
        const double fromMean = std::fabs(x[i] - d.mean[i]);
        outlier = outlier || fromMean > P::outlierSigmas * sigmas[i] ||
                  std::fabs(d.mean[i] - d.reference[i]) > P::outlierSigmas * sigmas[i];
        beyondReset = beyondReset || fromMean > P::resetSigmas * sigmas[i] ||
                      std::fabs(x[i] - d.reference[i]) > P::resetSigmas * sigmas[i];
    }
    // One outlier takes 1 / outlierDecay quiet samples to work off, so scattered spikes are
    // tolerated and clustered ones close the window.
    if (outlier) {
        d.outlierScore += 1.0;
    } else {
        d.outlierScore -= P::outlierDecay;
        if (d.outlierScore < 0.0)
            d.outlierScore = 0.0;
    }

    if (beyondReset || d.outlierScore >= P::outlierLimit || (timeLimitReset && d.windowTime > P::windowTimeLimit)) {
        d.sampleCount = 0.0;
        d.windowTime = 0.0;
        for (int i = 0; i < 6; ++i)
            d.reference[i] = d.mean[i];
        d.outlierScore = 0.0;
    } else {
        d.sampleCount += 1.0;
        d.windowTime += dtPrime;
    }
}

} // namespace ins

void InertialSubmodel::detectStillness()
{
    const double dt = stepDt;
    // The substitute keeps the detector inputs finite when dt is 0; the gravity test below divides
    // by the real dt on purpose.
    const double dtPrime = dt == 0.0 ? P::zeroDtSubstitute : dt;
    double x[6];
    for (int i = 0; i < 3; ++i) {
        x[i] = stepDeltaAngle[i] / dtPrime;
        x[3 + i] = stepDeltaVelocity[i] / dtPrime;
    }

    // 1. The detector that gates the adaptive threshold.
    ins::stepStillnessDetector(thresholdDetector, x, P::thresholdSigmas, true, dtPrime);

    // 2. Gravity test on the raw increments in navigation axes; a zero dt
    // gives non-finite values, with which every comparison says "not still".
    double fn[3];
    double wn[3];
    insmath::apply(insAttitude, stepDeltaVelocity, fn);
    insmath::apply(insAttitude, stepDeltaAngle, wn);
    for (int i = 0; i < 3; ++i) {
        fn[i] /= dt;
        wn[i] /= dt;
    }
    gravityResidual = std::fabs(numeric::norm3(fn) - P::gravityMagnitude);

    // The adaptive base starts from the filtered residual stored ten calls earlier, or from 0 once
    // the detector's window has reached thresholdGateTime. A set descentFlag shrinks it, then the
    // offset is added and the result is clamped.
    double base = P::fixedThresholdBase;
    if (P::adaptiveThreshold == 1) {
        double v = thresholdDetector.windowTime < P::thresholdGateTime ? thresholdDelay[0] : 0.0;
        v = v - descentFlag * v * P::descentFactor + P::thresholdOffset;
        base = v > P::thresholdMax ? P::thresholdMax : (v < P::thresholdMin ? P::thresholdMin : v);
    }
    // At rest fn[2] is close to -gravityMagnitude, hence the plus sign in the vertical test. The
    // negated tests let NaN through, so rejecting a zero dt rests on the first comparison, which
    // must keep its form.
    const bool still = gravityResidual <= P::normFactor * base &&
                       !(std::fabs(fn[2] + P::gravityMagnitude) > P::verticalFactor * base) &&
                       !(numeric::norm3(wn) > P::rateFactor * base) &&
                       !(std::fabs(wn[1]) > P::yRateFactor * base);
    gravityStillTime = still ? gravityStillTime + dt : 0.0;
    // z stays 0 until minStillTime has passed, then jumps to the whole accumulated time, waiting
    // included.
    const double z = still && gravityStillTime > P::minStillTime ? gravityStillTime : 0.0;

    // Gate: after a short break the zero-velocity weight waits until the
    // timer shows zuptGapTime since the last period opened.
    double gate = 1.0;
    if (z == 0.0) {
        zuptTimer += dt;
        zuptLatch = 0;
        gate = 0.0;
    } else if (z > P::zuptHoldTime) {
        // Up to zuptHoldTime the weight passes freely. Beyond it, a period that began too soon
        // after the last is held at 0 until zuptTimer reaches zuptGapTime; the latch then keeps it
        // open until z returns to 0.
        if (zuptLatch == 0 && zuptTimer < P::zuptGapTime) {
            gate = 0.0;
            zuptTimer += dt;
        } else {
            zuptTimer = 0.0;
            zuptLatch = 1;
        }
    }
    // insAligned is set at the end of this method, so the weight stays 0 through the aligning step
    // itself.
    zuptWeight = gate * z * insAligned;

    // 3, 4. Stillness signal.
    ins::stepStillnessDetector(stillnessDetector, x, P::stillnessSigmas, true, dtPrime);
    stillnessSignal = P::profileLow <= insProfile && insProfile <= P::profileHigh ? zuptWeight
                                                                                 : stillnessDetector.windowTime;

    // 5. Magnetic average.
    const int m = magLatch + 4 * stepMagValid;
    if (P::magRestartTable[m] == 1 || prevStillness == P::stillLevel)
        magAverageCount = 0;
    ++magAverageCount;
    // prevMagAverage receives the average without the current sample; staticAlignment works from
    // that one.
    double previousAverage[3];
    insmath::copy(magAverage, previousAverage, 3);
    for (int i = 0; i < 3; ++i) {
        if (magAverageCount < 2) {
            magSum[i] = stepMagField[i];
            magAverage[i] = stepMagField[i];
        } else {
            magSum[i] += stepMagField[i];
            magAverage[i] = magSum[i] / magAverageCount;
        }
    }
    insmath::copy(previousAverage, prevMagAverage, 3);
    magLatch = P::magLatchTable[m];

    // 6. Stop event.
    insStopEvent = prevStillness == P::stillLevel && stillnessSignal > P::stopLevel ? 1 : 0;
    prevStillness = stillnessSignal;

    // 7. Descent check.
    if (zuptWeight > P::weightLevel) {
        // Compares the height with that of the last weighted step, then moves the reference along.
        // The flag acts on the threshold from the next call on.
        descentFlag = heightAtStill - insPosition[2] < P::descentLimit ? 1 : 0;
        heightAtStill = insPosition[2];
    }

    // 8. Filtered residual over this and the nine previous residuals.
    double y = P::firCoefficients[0] * gravityResidual;
    // ringIndex marks the newest stored residual, so k = 1 reads the previous step and k = 9 the
    // oldest. This has to happen before step 10 overwrites the oldest slot.
    for (int k = 1; k < 10; ++k)
        y += P::firCoefficients[k] * residualRing[(ringIndex + k - 1) % 9];

    // 9. The detector whose window and means drive the alignment.
    ins::stepStillnessDetector(alignmentDetector, x, P::alignmentSigmas, false, dtPrime);
    alignStillTime = alignmentDetector.windowTime;
    for (int i = 0; i < 3; ++i) {
        alignRateMean[i] = alignmentDetector.mean[i];
        alignForceMean[i] = alignmentDetector.mean[3 + i];
    }

    // 10. Delay line and residual ring.
    for (int k = 0; k < 9; ++k)
        thresholdDelay[k] = thresholdDelay[k + 1];
    thresholdDelay[9] = P::firGain * y;
    // Stepping backwards makes the new slot the newest: from 0 the index goes to 8, and the next
    // call then reads slots 8, 0, 1 and so on.
    ringIndex = ringIndex == 0 ? 8 : ringIndex - 1;
    residualRing[ringIndex] = gravityResidual;

    // 11. Alignment decision.
    insAlignNow = alignStillTime >= P::alignTime && insAligned == 0 ? 1 : 0;
    if (insAlignNow != 0)
        insAligned = P::alignedValue;
}

// Builds the attitude in two parts, levelling from the mean specific force and heading from the
// averaged magnetic field, then restarts position and velocity from their alignment values.
void InertialSubmodel::staticAlignment()
{
    resetCalibrationEcho = P::resetCalibrationSwitch;
    // The defaults must be in place before the magnetic average is corrected with them, and before
    // the reference field and gyro bias are written at the end.
    if (resetCalibrationEcho > 0.0)
        calibration = P::calibrationDefaults;
    if (resetCalibrationEcho > 0.0)
        insmath::removeCalibration(P::alignMagBase, calibration.insMagMatrix, prevMagAverage, calibration.insMagBias,
                                   compMagAverage);

    // Levelling: the down axis from the mean specific force, the first level
    // axis from the reference body axis.
    double d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = P::levelSign * alignForceMean[i];
    // The small term avoids a division by zero when the mean force vanishes; headingEps does the
    // same when the reference axis is parallel to z.
    const double dNorm = numeric::norm3(d) + P::levelEps;
    double z[3];
    for (int i = 0; i < 3; ++i)
        z[i] = d[i] / dNorm;
    // Removing the part of the reference axis along z leaves a level vector; y = z cross x then
    // completes a right-handed set.
    const double along = insmath::dot(P::referenceAxis, z);
    double r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = P::referenceAxis[i] - along * z[i];
    const double rNorm = numeric::norm3(r) + P::headingEps;
    double x[3];
    for (int i = 0; i < 3; ++i)
        x[i] = r[i] / rNorm;
    const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};

    // Magnetic heading.
    const double* mag = compMagAverage;
    const double mx = insmath::dot(mag, x);
    const double my = insmath::dot(mag, y);
    const double mz = insmath::dot(mag, z);
    const double h = std::sqrt(mx * mx + my * my);
    inclinationDeg = numeric::robustAtan2(mz, h) * 180.0 / pi;
    // Apart from the offset, this is the turn that brings the level field onto the first axis: mx
    // = 0 and my = -1 give psi = 90 degrees.
    const double psi = numeric::robustAtan2(-my, mx) + P::headingOffset;
    fieldStrength = std::sqrt(mz * mz + h * h);

    // insAttitude = Rz(psi) L, L with the rows x, y, z.
    double L[9];
    for (int c = 0; c < 3; ++c) {
        L[0 + 3 * c] = x[c];
        L[1 + 3 * c] = y[c];
        L[2 + 3 * c] = z[c];
    }
    const double cs = std::cos(psi);
    const double sn = std::sin(psi);
    const double Rz[9] = {cs, sn, 0, -sn, cs, 0, 0, 0, 1};
    insmath::multiply(Rz, L, insAttitude);

    const double inclination = inclinationDeg * pi / 180.0;
    // Rebuilds the field in navigation axes from strength and inclination, so its level part lies
    // along the first axis apart from magEastReference.
    calibration.insMagReference[0] = std::cos(inclination) * fieldStrength;
    calibration.insMagReference[1] = P::magEastReference;
    calibration.insMagReference[2] = std::sin(inclination) * fieldStrength;

    // The whole mean rate of the still window is taken as gyro bias, on the premise that the unit
    // did not turn.
    insmath::copy(alignRateMean, calibration.insGyroBias, 3);
    insmath::copy(P::alignPosition, insPosition, 3);
    insmath::copy(P::alignVelocity, insVelocity, 3);
}

void InertialSubmodel::stopRecordStage()
{
    const double dt = stepDt;
    // A falling signal means the still period broke off, so both means start afresh with this
    // sample.
    if (stillnessSignal < prevSegStillness) {
        segMagCount = 0;
        segRateCount = 0;
    }
    ++segRateCount;
    ++segMagCount;
    for (int i = 0; i < 3; ++i) {
        const double rate = insCompDeltaAngle[i] / dt;
        if (segRateCount < 2) {
            segRateSum[i] = rate;
            segRateMean[i] = rate;
        } else {
            segRateSum[i] += rate;
            segRateMean[i] = segRateSum[i] / segRateCount;
        }
        if (segMagCount < 2) {
            segMagSum[i] = insCompMagField[i];
            segMagMean[i] = insCompMagField[i];
        } else {
            segMagSum[i] += insCompMagField[i];
            segMagMean[i] = segMagSum[i] / segMagCount;
        }
    }
    runTime += dt;

    // Everything but runTime comes from the prev members, so the record describes the step before
    // the event. The copies at the end of the method must therefore stay after this block.
    if (insStopEvent != 0) {
        const double* A = prevRecordAttitude;
        const double* rm = prevSegRateMean;
        double N[9];
        if (P::headingFromFirstColumn == 1)
            insmath::copy(A, N, 9);
        else
            insmath::multiply(A, P::recordRotation, N);
        const double heading = numeric::robustAtan2(N[1], N[0]);
        double mn[3];
        insmath::apply(A, prevSegMagMean, mn);

        double record[insStopRecordSize];
        record[0] = runTime;
        record[1] = prevRecordStillness;
        for (int i = 0; i < 3; ++i) {
            record[2 + i] = rm[i];
            record[6 + i] = rm[i];
        }
        record[5] = prevAlignTime;
        record[9] = heading;
        // The difference is not wrapped: a heading of 3 rad and a field azimuth of -3 rad are
        // stored as 6 rad.
        record[10] = heading - numeric::robustAtan2(mn[1], mn[0]);
        record[11] = numeric::norm3(mn);
        record[12] = numeric::robustAtan2(mn[2], std::sqrt(mn[0] * mn[0] + mn[1] * mn[1])) * P::radToDeg;
        // The attitude fills entries 13 to 21 column by column, so insStopRecordSize must be at
        // least 22.
        for (int i = 0; i < 9; ++i)
            record[13 + i] = A[i];
        for (int i = 0; i < insStopRecordSize; ++i)
            stopRecordPlace[i] = static_cast<float>(record[i]) * P::recordScale;
    }

    prevSegStillness = stillnessSignal;
    prevRecordStillness = stillnessSignal;
    insmath::copy(segRateMean, prevSegRateMean, 3);
    insmath::copy(segMagMean, prevSegMagMean, 3);
    prevAlignTime = alignStillTime;
    insmath::copy(insStepAttitude, prevRecordAttitude, 9);
}
