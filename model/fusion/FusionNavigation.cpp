// The navigation and output stage of the fusion sub-model: feedback of the
// filters' corrections, strapdown propagation, the increment history with the
// replay of a measured pose to the present, the orientation error-state model
// and the stillness detector.
#include "model/fusion/FusionMath.h"
#include "model/fusion/FusionSubmodel.h"

#include <algorithm>
#include <cmath>

namespace {

using P = FusionParameters;
using namespace fusionmath;

constexpr double tracking = P::stateTracking;
constexpr double acquiring = P::stateAcquiring;

// A NaN interval gives the lower bound.
double rateInterval(double dt) { return std::fmax(dt, P::rateIntervalMin); }

} // namespace

void FusionSubmodel::applyPendingCorrections()
{
    // The orientation filter's corrections after a step in which it
    // updated; the position filter's after one in which that filter updated,
    // and only while acquiring or tracking, where the position is integrated.
    const double* e = errorCorrection;
    if (correctionsPending != 0) {
        applySmallRotation(e, navAttitude);
        for (int i = 0; i < 3; ++i)
            gyroBias[i] += e[3 + i];
        timeOffset -= e[9];
    }
    const double state = machine.trackingState;
    if (positionCorrectionsPending != 0 && motionFlag == 0 && state >= acquiring && state <= tracking) {
        for (int i = 0; i < 3; ++i) {
            navPosition[i] -= e[10 + i];
            navVelocity[i] -= e[13 + i];
            accelBias[i] += e[16 + i];
        }
    }
    if (correctionsPending != 0)
        applySmallRotation(e + 6, alignmentRotation);
}

void FusionSubmodel::correctImuIncrements()
{
    const double dt = *dtInput;
    const double a = dt > P::incrementIntervalMax ? P::incrementIntervalMax : std::fmax(P::incrementIntervalMin, dt);
    for (int i = 0; i < 3; ++i) {
        correctedDeltaAngle[i] = deltaAngleCopy[i] - a * gyroBias[i];
        correctedDeltaVelocity[i] = deltaVelocityCopy[i] - a * accelBias[i];
    }
}

void FusionSubmodel::propagateNavigation()
{
    const double dt = *dtInput;
    const double fix = poseSnapshot.poseFixValid();
    double c0[9];
    std::copy_n(navAttitude, 9, c0);

    const double* w = correctedDeltaAngle;
    const double t = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (fix >= P::poseFixThreshold || t == 0.0) {
        std::copy_n(c0, 9, attitudeMatrix);
    } else {
        double r[9];
        rodrigues(w, t, r);
        multiply3(c0, r, attitudeMatrix);
    }
    std::copy_n(attitudeMatrix, 9, navAttitude);
    stepInterval = dt;

    // Velocity increment in the navigation frame, rotated by the attitude at
    // the start of the step.
    double dv[3];
    apply3(c0, correctedDeltaVelocity, dv);
    dv[2] += dt * P::gravityNav;
    const double m = rateInterval(dt);
    for (int i = 0; i < 3; ++i) {
        referenceAcceleration[i] = dv[i] / m;
        angularRate[i] = correctedDeltaAngle[i] / m;
    }

    if (motionFlag != 0)
        return;
    // Between fixes position and velocity are integrated only while
    // acquiring or tracking; the attitude always is.
    const double state = machine.trackingState;
    const double integrate = (fix == 0.0 && (state == acquiring || state == tracking)) ? 1.0 : 0.0;
    for (int i = 0; i < 3; ++i) {
        const double v = navVelocity[i] + integrate * dv[i];
        navPosition[i] += integrate * dt * (0.5 * v + 0.5 * previousVelocity[i]);
        navVelocity[i] = v;
        previousVelocity[i] = v;
        inertialVelocity[i] = v;
        inertialPosition[i] = navPosition[i];
    }
}

void FusionSubmodel::replayHistory(const PoseRecord& record, double delay)
{
    // The measured pose (attitude columns from the record's rows) carried
    // through the last `delay` history entries, those since its image.
    ReplayPose& pose = replayPose;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            pose.attitude[c + 3 * r] = record.rows[r][c];
    std::copy_n(lastMeasuredPosition, 3, pose.position);
    std::copy_n(lastMeasuredVelocity, 3, pose.velocity);

    if (!(delay > 0.0 && delay < P::historyLength))
        return;
    const int count = static_cast<int>(delay);
    const int last = static_cast<int>(historyIndex);
    int entry = count <= last ? last - count + 1 : P::historyLength - (count - last) + 1;
    for (int n = 0; n < count; ++n) {
        const ImuHistoryEntry& h = imuHistory[entry - 1];
        const double t = numeric::scaledNorm(3, h.deltaAngle, 1);
        if (t != 0.0) {
            double r[9], rotated[9];
            rodrigues(h.deltaAngle, t, r);
            multiply3(pose.attitude, r, rotated);
            std::copy_n(rotated, 9, pose.attitude);
        }
        if (motionFlag == 0) {
            double dv[3];
            apply3(pose.attitude, h.deltaVelocity, dv);
            dv[2] += P::gravityReplay * h.dt;
            for (int i = 0; i < 3; ++i) {
                const double v = pose.velocity[i] + dv[i];
                pose.position[i] += 0.5 * (v + pose.velocity[i]) * h.dt;
                pose.velocity[i] = v;
            }
        }
        entry = entry == P::historyLength ? 1 : entry + 1;
    }
}

void FusionSubmodel::adoptReplayedPose()
{
    std::copy_n(replayPose.attitude, 9, navAttitude);
    std::copy_n(replayPose.position, 3, navPosition);
    std::copy_n(replayPose.velocity, 3, navVelocity);
    // The next trapezoid starts from the adopted velocity, not from the one
    // before the fix.
    std::copy_n(replayPose.velocity, 3, previousVelocity);
    // The step reports the adopted pose, which the replay carried to this
    // sample: the held one is a step old, off by the rotation and motion of
    // this step (a degree at 200 degrees/s and 200 Hz) just as lock returns.
    std::copy_n(navAttitude, 9, attitudeMatrix);
    std::copy_n(navPosition, 3, inertialPosition);
    std::copy_n(navVelocity, 3, inertialVelocity);
    selectOutputs();
}

void FusionSubmodel::adoptFixOfThisStep()
{
    // A fix solved in this step (searching or lock lost) is adopted at once,
    // carried from its image through the history entries since, so that the
    // step whose state leaves 1 or 4 already reports the measured pose and
    // not the one dead-reckoned or held until then. The next step adopts the
    // same record again, a step further on.
    const PoseRecord& record = keptPoseRecord;
    if (!(record.poseFixValid() > 0.0))
        return;
    if (record.poseAvailable() > 0.0) {
        for (int r = 0; r < 3; ++r) {
            lastMeasuredPosition[r] = record.rows[r][3];
            lastMeasuredVelocity[r] = record.rows[r][4];
        }
    }
    replayHistory(record, record.measurementAge());
    adoptReplayedPose();
}

void FusionSubmodel::detectStillness()
{
    StillnessDetector& d = stillness;
    const double dt = *dtInput;
    const double s = dt == 0.0 ? P::stillIntervalIfZero : dt;
    double rate[3], accel[3];
    for (int i = 0; i < 3; ++i) {
        rate[i] = correctedDeltaAngle[i] / s;
        accel[i] = correctedDeltaVelocity[i] / s;
    }
    if (d.started == 0) {
        std::copy_n(rate, 3, d.meanRate);
        std::copy_n(rate, 3, d.refRate);
        std::copy_n(accel, 3, d.meanAccel);
        std::copy_n(accel, 3, d.refAccel);
        d.started = 1;
    }
    const double n = d.stillCount;
    for (int i = 0; i < 3; ++i) {
        d.meanRate[i] = (n * d.meanRate[i] + rate[i]) / (n + 1.0);
        d.meanAccel[i] = (n * d.meanAccel[i] + accel[i]) / (n + 1.0);
    }
    if (n == P::stillRefreshCount) {
        std::copy_n(d.meanRate, 3, d.refRate);
        std::copy_n(d.meanAccel, 3, d.refAccel);
    }

    // Strict comparisons: a NaN never exceeds.
    auto exceeds = [](const double* a, const double* b, double limit) {
        return std::fabs(a[0] - b[0]) > limit || std::fabs(a[1] - b[1]) > limit || std::fabs(a[2] - b[2]) > limit;
    };
    const double softRate = P::navStillRateSigma * P::softFactor;
    const double softAccel = P::navStillAccelSigma * P::softFactor;
    const bool soft = exceeds(rate, d.meanRate, softRate) || exceeds(accel, d.meanAccel, softAccel) ||
                      exceeds(d.meanRate, d.refRate, softRate) || exceeds(d.meanAccel, d.refAccel, softAccel);
    d.motionScore = soft ? d.motionScore + 1.0 : std::max(0.0, d.motionScore - P::motionScoreDecay);

    const double hardRate = P::navStillRateSigma * P::hardFactor;
    const double hardAccel = P::navStillAccelSigma * P::hardFactor;
    const bool hard = exceeds(rate, d.meanRate, hardRate) || exceeds(accel, d.meanAccel, hardAccel) ||
                      exceeds(rate, d.refRate, hardRate) || exceeds(accel, d.refAccel, hardAccel) ||
                      d.motionScore >= P::motionScoreLimit;
    if (hard) {
        d.stillCount = 0.0;
        d.stillTime = 0.0;
        std::copy_n(d.meanRate, 3, d.refRate);
        std::copy_n(d.meanAccel, 3, d.refAccel);
        d.motionScore = 0.0;
    } else {
        d.stillCount += 1.0;
        d.stillTime += s;
    }
    stillTime = d.stillTime;
}

// Six degrees of freedom report the inertial solution, three the last
// measured position.
void FusionSubmodel::selectOutputs()
{
    if (settings.positionTracking != 0 && motionFlag == 0) {
        std::copy_n(inertialPosition, 3, outputPosition);
        std::copy_n(inertialVelocity, 3, outputVelocity);
    } else {
        std::copy_n(lastMeasuredPosition, 3, outputPosition);
        std::copy_n(lastMeasuredVelocity, 3, outputVelocity);
    }
    eulerAngles(attitudeMatrix, attitudeRoll, attitudePitch, attitudeYaw);
}

void FusionSubmodel::navigationStage()
{
    applyPendingCorrections();
    // The previous step's pose record, read before anything changes.
    poseSnapshot = previousPoseRecord;
    const double fix = poseSnapshot.poseFixValid();

    correctImuIncrements();
    propagateNavigation();
    stepStartTime = elapsedTime;
    stepEndTime = elapsedTime + stepInterval;

    // A pose the gates rejected (an identifier misread in the image, say)
    // is not reported as the measured position.
    const bool rejected = orientationRejected != 0 || positionRejected != 0;
    if (poseSnapshot.poseAvailable() > 0.0 && !rejected) {
        for (int r = 0; r < 3; ++r) {
            lastMeasuredPosition[r] = poseSnapshot.rows[r][3];
            lastMeasuredVelocity[r] = poseSnapshot.rows[r][4];
        }
    }
    selectOutputs();

    // A fix restarts the biases: the accelerometer's always, the gyro's too
    // when it comes from searching (kind 1).
    if (fix > 0.0)
        std::fill_n(accelBias, 3, 0.0);
    if (fix != 0.0 && poseSnapshot.fixKind() == 1.0) {
        std::fill_n(gyroBias, 3, 0.0);
        std::fill_n(accelBias, 3, 0.0);
    }

    if (fix > 0.0) {
        replayActive = 1;
        replayDelay = poseSnapshot.measurementAge() + 1.0;
    } else if (replayActive != 0) {
        replayDelay = 0.0;
        replayActive = 0;
    }

    historyIndex += 1.0;
    if (historyIndex > P::historyLength)
        historyIndex = 1.0;
    ImuHistoryEntry& entry = imuHistory[static_cast<int>(historyIndex) - 1];
    std::copy_n(correctedDeltaAngle, 3, entry.deltaAngle);
    std::copy_n(correctedDeltaVelocity, 3, entry.deltaVelocity);
    entry.dt = *dtInput;

    replayHistory(poseSnapshot, replayDelay);
    if (fix > 0.0)
        adoptReplayedPose();
    imuTickValue = imuTickCopy;
    buildOrientationModel();
    detectStillness();

    double* b = coreBlock->values;
    std::copy_n(gyroBias, 3, b + CoreStateBlock::gyroBias);
    std::copy_n(accelBias, 3, b + CoreStateBlock::accelBias);
    b[CoreStateBlock::timeOffset] = timeOffset;
    eulerAngles(alignmentRotation, alignmentRoll, alignmentPitch, alignmentYaw);
}

void FusionSubmodel::buildOrientationModel()
{
    const double dt = *dtInput;
    const double fix = poseSnapshot.poseFixValid();
    const double kind = poseSnapshot.fixKind();
    const double* c = attitudeMatrix;
    const double* da = correctedDeltaAngle;
    const double* rateScaleNoise = processNoise[1];
    const double* rateCrossNoise = processNoise[2];
    const double* angleRandomWalk = processNoise[3];
    const double* gyroBiasWalk = processNoise[4];
    auto at = [](int row, int col) { return row + 10 * col; };

    // Rate tracker with backlash, then the dead zone around 0.
    const double m = rateInterval(dt);
    double w[3];
    for (int i = 0; i < 3; ++i) {
        const double r = da[i] / m;
        double t = trackedRate[i];
        if (t - P::rateTrackerHalfWidth > r)
            t = r + P::rateTrackerHalfWidth;
        else if (r > t + P::rateTrackerHalfWidth)
            t = r - P::rateTrackerHalfWidth;
        trackedRate[i] = t;
        w[i] = t > P::rateDeadZone ? t - P::rateDeadZone : t < -P::rateDeadZone ? t + P::rateDeadZone : 0.0;
    }
    const double s = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];

    // Attitude block of the noise: white angle noise in body axes, the
    // squared rotation per step, and the scale and cross-axis terms of the
    // tracked rate rotated into the navigation frame.
    double q[9] = {};
    const double increment = P::incrementNoiseGain * (da[0] * da[0] + da[1] * da[1] + da[2] * da[2]);
    double rotatedDiagonal[3];
    for (int i = 0; i < 3; ++i) {
        const double quartic = P::quarticNoiseScale * da[i];
        q[4 * i] = angleRandomWalk[i] * angleRandomWalk[i] * dt + increment * increment +
                   P::quarticNoiseGain * (quartic * quartic) * (quartic * quartic);
        const double scale = w[i] * rateScaleNoise[i];
        rotatedDiagonal[i] = P::rateNoiseFactor * dt * (scale * scale) +
                             P::crossNoiseFactor * dt * std::fabs(s * P::crossNoiseWeights[i] - w[i] * w[i]) *
                                 (rateCrossNoise[i] * rateCrossNoise[i]);
    }
    // C diag(d) C^T, one triangle mirrored so that Q is exactly symmetric.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row <= col; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                sum += c[row + 3 * k] * rotatedDiagonal[k] * c[col + 3 * k];
            q[row + 3 * col] += sum;
            if (row != col)
                q[col + 3 * row] += sum;
        }
    if (settings.isPlatformAHRS != 0) {
        // The platform rates are 0 in this system.
        constexpr double platformRate[3] = {0.0, 0.0, 0.0};
        std::fill_n(platformNoise, 9, 0.0);
        for (int i = 0; i < 3; ++i)
            platformNoise[4 * i] = P::platformNoiseFactor * dt * std::fabs(platformRate[i]) *
                                   P::platformNoiseWeights[i] * P::platformNoiseScale;
    }
    for (int k = 0; k < 9; ++k)
        q[k] += platformNoise[k];

    // A fix from searching zeroes both; one after lock loss keeps the bias,
    // alignment and time-offset rows of F and the bias noise.
    double* f = orientationTransition;
    double* qn = orientationProcessNoise;
    std::fill_n(f, 100, 0.0);
    std::fill_n(qn, 100, 0.0);
    const bool reset = fix >= P::resetThreshold;
    const bool reacquire = kind >= P::reacquireThreshold;
    if (!reset || reacquire) {
        for (int i = 3; i < 9; ++i)
            f[at(i, i)] = 1.0;
        f[at(9, 9)] = P::timeOffsetTransition;
        for (int i = 0; i < 3; ++i)
            qn[at(3 + i, 3 + i)] = gyroBiasWalk[i] * gyroBiasWalk[i] * dt;
        // The alignment noise is a zero block.
    }
    if (!reset) {
        for (int i = 0; i < 3; ++i) {
            f[at(i, i)] = 1.0;
            for (int j = 0; j < 3; ++j) {
                f[at(i, 3 + j)] = -dt * c[i + 3 * j];
                qn[at(i, j)] = q[i + 3 * j];
            }
        }
    }
    std::copy_n(P::maskValues, 10, orientationUpdateMask);
}
