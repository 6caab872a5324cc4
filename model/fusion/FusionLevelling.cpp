// Inertial attitude and gravity levelling stage: while the core has no
// fiducial lock it keeps an attitude of its own from the IMU, levelled from
// the accelerometer on a restart and corrected, with the gyro and
// accelerometer biases, by a nine-state U-D error filter that takes gravity
// as its measurement once the tracker has been still for half a second.
// Single precision throughout except the stillness detector.
//
// Error state: attitude error (reference axes), gyro bias, accelerometer
// bias. Its covariance is kept factored as U D U^T: the time update by
// Thornton's modified weighted Gram-Schmidt, the measurement by Bierman's
// scalar updates, so it stays symmetric and non-negative in floats.
#include "model/fusion/FusionSubmodel.h"
#include "model/numeric/Numeric.h"

#include <algorithm>
#include <cmath>

namespace {

using P = FusionParameters;
constexpr int n = 9;

// c := a b for column-by-column 3 x 3 matrices.
void multiply3f(const float* a, const float* b, float* c)
{
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            c[row + 3 * col] = a[row] * b[3 * col] + a[row + 3] * b[3 * col + 1] + a[row + 6] * b[3 * col + 2];
}

void identity3f(float* m)
{
    std::fill_n(m, 9, 0.0f);
    m[0] = m[4] = m[8] = 1.0f;
}

// Stillness in double precision: running means of rate and specific force
// since the last motion, checked against them and against references taken
// at the tenth still sample.
void detectAhrsStillness(FusionSubmodel& s)
{
    const double t = s.dtFloat == 0.0f ? P::minInterval : static_cast<double>(s.dtFloat);
    double rate[3], force[3];
    for (int i = 0; i < 3; ++i) {
        rate[i] = static_cast<double>(s.deltaAngleSingle[i]) / t;
        force[i] = s.deltaVelocityCopy[i] / t;
    }
    if (s.firstStageStep != 0) {
        std::copy_n(rate, 3, s.ahrsMeanRate);
        std::copy_n(rate, 3, s.ahrsRefRate);
        std::copy_n(force, 3, s.ahrsMeanAccel);
        std::copy_n(force, 3, s.ahrsRefAccel);
    }
    const double count = s.ahrsStillCount;
    for (int i = 0; i < 3; ++i) {
        s.ahrsMeanRate[i] = (count * s.ahrsMeanRate[i] + rate[i]) / (count + 1.0);
        s.ahrsMeanAccel[i] = (count * s.ahrsMeanAccel[i] + force[i]) / (count + 1.0);
    }
    if (count == P::stillRefreshCount) {
        std::copy_n(s.ahrsMeanRate, 3, s.ahrsRefRate);
        std::copy_n(s.ahrsMeanAccel, 3, s.ahrsRefAccel);
    }

    // Strict comparisons: a NaN never exceeds.
    auto exceeds = [](const double* a, const double* b, double limit) {
        return std::fabs(a[0] - b[0]) > limit || std::fabs(a[1] - b[1]) > limit || std::fabs(a[2] - b[2]) > limit;
    };
    auto moving = [&](double factor) {
        const double rateLimit = factor * P::stillRateSigma;
        const double forceLimit = factor * P::stillAccelSigma;
        return exceeds(rate, s.ahrsMeanRate, rateLimit) || exceeds(force, s.ahrsMeanAccel, forceLimit) ||
               exceeds(s.ahrsMeanRate, s.ahrsRefRate, rateLimit) || exceeds(s.ahrsMeanAccel, s.ahrsRefAccel, forceLimit);
    };
    s.ahrsMotionScore = moving(P::softFactor) ? s.ahrsMotionScore + 1.0
                                              : std::max(0.0, s.ahrsMotionScore - P::motionScoreDecay);
    if (moving(P::hardFactor) || s.ahrsMotionScore >= P::motionScoreLimit) {
        s.ahrsStillCount = 0.0;
        s.ahrsStillTime = 0.0;
        std::copy_n(s.ahrsMeanRate, 3, s.ahrsRefRate);
        std::copy_n(s.ahrsMeanAccel, 3, s.ahrsRefAccel);
        s.ahrsMotionScore = 0.0;
    } else {
        s.ahrsStillCount += 1.0;
        s.ahrsStillTime += t;
    }
}

// U D U^T := W diag(dw) W^T for W = [phiU | I] (9 x 18), by modified
// weighted Gram-Schmidt from the last row up. u is column by column.
void thorntonUpdate(float (&w)[n][2 * n], const float (&dw)[2 * n], float* u, float* d)
{
    for (int j = n - 1; j >= 0; --j) {
        float c[2 * n];
        float dj = 0.0f;
        for (int k = 0; k < 2 * n; ++k) {
            c[k] = dw[k] * w[j][k];
            dj += w[j][k] * c[k];
        }
        d[j] = dj;
        u[j + n * j] = 1.0f;
        // A row of zero weight leaves nothing to remove from the rows above.
        const float inverse = dj != 0.0f ? 1.0f / dj : 0.0f;
        for (int i = 0; i < j; ++i) {
            float dot = 0.0f;
            for (int k = 0; k < 2 * n; ++k)
                dot += w[i][k] * c[k];
            const float uij = dot * inverse;
            u[i + n * j] = uij;
            for (int k = 0; k < 2 * n; ++k)
                w[i][k] -= uij * w[j][k];
        }
        for (int i = j + 1; i < n; ++i)
            u[i + n * j] = 0.0f;
    }
}

// Bierman's update of U and D by the scalar measurement h x with variance r;
// returns the gain column in k.
void biermanUpdate(const float* h, float r, float* u, float* d, float* k)
{
    float f[n], v[n];
    for (int j = 0; j < n; ++j) {
        float fj = h[j];
        for (int i = 0; i < j; ++i)
            fj += u[i + n * j] * h[i];
        f[j] = fj;
        v[j] = d[j] * fj;
    }
    float alpha = r + v[0] * f[0];
    d[0] *= r / alpha;
    k[0] = v[0];
    for (int j = 1; j < n; ++j) {
        const float previous = alpha;
        alpha += v[j] * f[j];
        const float lambda = -f[j] / previous;
        d[j] *= previous / alpha;
        for (int i = 0; i < j; ++i) {
            const float uij = u[i + n * j];
            u[i + n * j] = uij + k[i] * lambda;
            k[i] += v[j] * uij;
        }
        k[j] = v[j];
    }
    for (int j = 0; j < n; ++j)
        k[j] /= alpha;
}

} // namespace

void FusionSubmodel::levelFromGravity()
{
    float a[3];
    for (int i = 0; i < 3; ++i)
        a[i] = correctedForce[i] / P::levelGravity;
    const float squared = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    if (std::fabs(static_cast<double>(squared - 1.0f)) > P::levelTolerance) {
        identity3f(levelledAttitude);
        levelFailed = 1;
        return;
    }
    levelFailed = 0;
    const float s = std::isnan(a[0]) ? 1.0f : std::clamp(a[0], -1.0f, 1.0f);
    const float c = std::sqrt(1.0f - s * s);
    const float pitch[9] = {c, 0.0f, -s, 0.0f, 1.0f, 0.0f, s, 0.0f, c};
    const float h = std::sqrt(a[1] * a[1] + a[2] * a[2]);
    if (h < P::levelMinHorizontal) {
        std::copy_n(pitch, 9, levelledAttitude);
        return;
    }
    const float roll[9] = {1.0f, 0.0f, 0.0f, 0.0f, -a[2] / h, -a[1] / h, 0.0f, a[1] / h, -a[2] / h};
    multiply3f(pitch, roll, levelledAttitude);
}

void FusionSubmodel::runInertialStage()
{
    std::uint8_t* bits = changeDetectorMemory;

    // After a failed levelling the kept biases and correction came from an
    // update against the identity stand-in attitude: none of them is used
    // (the biases restart on this step anyway).
    if (levelFailed != 0 && firstStageStep == 0) {
        std::fill_n(ahrsGyroBias, 3, 0.0f);
        std::fill_n(ahrsAccelBias, 3, 0.0f);
        std::fill_n(attitudeCorrection, 3, 0.0f);
    }

    // 1. Specific force, less the accelerometer bias of the last step.
    dtFloat = static_cast<float>(*dtInput);
    runWhileHeld(
        specificForceHeld, dtFloat != 0.0f,
        [this] {
            for (int i = 0; i < 3; ++i)
                specificForce[i] = static_cast<float>(deltaVelocityCopy[i]) / dtFloat;
        },
        [this] { std::fill_n(specificForce, 3, 0.0f); });
    for (int i = 0; i < 3; ++i)
        correctedForce[i] = specificForce[i] - ahrsAccelBias[i];

    // 2.-3. Level on the first step, after a failed levelling and after a
    // lost sample or a spell without the stage.
    const auto tick = static_cast<std::uint32_t>(imuTickCopy);
    levelRequest = firstStageStep != 0 || levelFailed != 0 ||
                   (tick != lastStageTick + P::tickStepShort && tick != lastStageTick + P::tickStepLong);
    lastStageTick = tick;
    if (levelRequest != 0)
        levelFromGravity();

    // 4. Reload on the request's step and the next.
    if (ChangeDetector{bits[reloadDetector]}(levelRequest != 0))
        bits[reloadFlag] = 1;
    if (bits[reloadFlag] != 0)
        std::copy_n(levelledAttitude, 9, ahrsPreviousAttitude);

    // 5. Rotation increment, less the gyro bias, plus the last correction
    // unless this step levels: that correction belongs to the attitude the
    // reload has just replaced.
    float theta[3];
    for (int i = 0; i < 3; ++i)
        theta[i] = deltaAngleSingle[i] - dtFloat * ahrsGyroBias[i] + (levelRequest != 0 ? 0.0f : attitudeCorrection[i]);
    const float phi = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
    if (phi == 0.0f) {
        std::copy_n(ahrsPreviousAttitude, 9, ahrsAttitude);
    } else {
        const float a = std::sin(phi) / phi;
        // phi^2 underflows below 4e-23, where 1 - cos(phi) is 0 as well.
        const float phi2 = phi * phi;
        const float b = phi2 != 0.0f ? (1.0f - std::cos(phi)) / phi2 : 0.0f;
        const float x = theta[0], y = theta[1], z = theta[2];
        const float r[9] = {1.0f - b * (y * y + z * z), a * z + b * x * y,           -a * y + b * x * z,
                            -a * z + b * x * y,           1.0f - b * (x * x + z * z), a * x + b * y * z,
                            a * y + b * x * z,            -a * x + b * y * z,         1.0f - b * (x * x + y * y)};
        multiply3f(ahrsPreviousAttitude, r, ahrsAttitude);
    }

    // 6.-7.
    detectAhrsStillness(*this);
    ahrsFilterStep();

    // 8. Outputs.
    float* out = ahrsOutputs;
    const float* m = ahrsAttitude;
    out[CoreAhrsRecord::ahrsEuler] = numeric::robustAtan2f(m[5], m[8]);
    out[CoreAhrsRecord::ahrsEuler + 1] = std::asin(std::clamp(-m[2], -1.0f, 1.0f));
    out[CoreAhrsRecord::ahrsEuler + 2] = numeric::robustAtan2f(m[1], m[0]);
    std::copy_n(ahrsAttitude, 9, out + CoreAhrsRecord::ahrsAttitude);
    std::copy_n(ahrsGyroBias, 3, out + CoreAhrsRecord::ahrsGyroBias);
    std::copy_n(ahrsAccelBias, 3, out + CoreAhrsRecord::ahrsAccelBias);
    float* covariance = out + CoreAhrsRecord::ahrsCovariance;
    for (int col = 0; col < n; ++col) {
        for (int row = 0; row < n; ++row) {
            float sum = 0.0f;
            for (int k = std::max(row, col); k < n; ++k)
                sum += ahrsU[row + n * k] * ahrsD[k] * ahrsU[col + n * k];
            covariance[row + n * col] = sum;
        }
    }
    for (int i = 0; i < n; ++i) {
        const float v = covariance[i + n * i];
        out[CoreAhrsRecord::ahrsSigma + i] = v < 0.0f ? -std::sqrt(-v) : std::sqrt(v);
    }
    out[CoreAhrsRecord::ahrsDt] = dtFloat;

    // 9. What the next step takes over (biases and correction stay in place).
    std::copy_n(ahrsAttitude, 9, ahrsPreviousAttitude);
    firstStageStep = 0;
    bits[reloadFlag] = 0;
}

void FusionSubmodel::resetInertialStage()
{
    // The record keeps its last values; only the held values restart.
    runWhileHeld(specificForceHeld, false, [] {}, [this] { std::fill_n(specificForce, 3, 0.0f); });
    runWhileHeld(accelBiasHeld, false, [] {}, [this] { std::fill_n(ahrsAccelBias, 3, 0.0f); });
    runWhileHeld(attitudeCorrectionHeld, false, [] {}, [this] { std::fill_n(attitudeCorrection, 3, 0.0f); });
}

void FusionSubmodel::ahrsFilterStep()
{
    std::uint8_t* bits = changeDetectorMemory;
    const float* m = ahrsAttitude;
    const float dt = dtFloat;

    // 1.-2. Gravity as the measurement after half a second of stillness:
    // z = M f - g (0, 0, -1).
    const bool update = static_cast<float>(ahrsStillTime) >= P::stillUpdateTime;
    const float g = P::updateGravity;
    float residual[3] = {};
    float rows[3][n] = {};
    if (update) {
        for (int r = 0; r < 3; ++r)
            residual[r] = m[r] * correctedForce[0] + m[r + 3] * correctedForce[1] + m[r + 6] * correctedForce[2];
        residual[2] += g;
        rows[0][1] = g;
        rows[1][0] = -g;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                rows[r][6 + c] = m[r + 3 * c];
    }

    // 4. Process noise.
    const float da2 = deltaAngleSingle[0] * deltaAngleSingle[0] + deltaAngleSingle[1] * deltaAngleSingle[1] +
                      deltaAngleSingle[2] * deltaAngleSingle[2];
    const float attitudeNoise =
        P::angleRandomWalk * P::angleRandomWalk * dt + P::rotationNoiseFactor * P::rotationNoiseFactor * da2;
    const float noise[3] = {attitudeNoise, P::gyroBiasRandomWalk * P::gyroBiasRandomWalk * dt,
                            P::accelBiasRandomWalk * P::accelBiasRandomWalk * dt};

    // 5. Restarts on a level request's step and the next.
    if (ChangeDetector{bits[dResetDetector]}(levelRequest != 0))
        bits[dResetFlag] = 1;
    if (ChangeDetector{bits[uResetDetector]}(levelRequest != 0))
        bits[uResetFlag] = 1;
    if (bits[dResetFlag] != 0) {
        const float gyro = P::initialGyroBiasSigma * P::initialGyroBiasSigma;
        const float accel = P::initialAccelBiasSigma * P::initialAccelBiasSigma;
        for (int i = 0; i < 3; ++i) {
            ahrsD[i] = P::initialAttitudeVariance[i];
            ahrsD[3 + i] = gyro;
            ahrsD[6 + i] = accel;
        }
    }
    if (bits[uResetFlag] != 0) {
        std::fill_n(ahrsU, n * n, 0.0f);
        for (int i = 0; i < n; ++i)
            ahrsU[i + n * i] = 1.0f;
    }
    if (ChangeDetector{bits[gyroBiasDetector]}(levelRequest != 0))
        std::fill_n(ahrsGyroBias, 3, 0.0f);
    if (ChangeDetector{bits[accelBiasDetector]}(levelRequest != 0))
        std::fill_n(ahrsAccelBias, 3, 0.0f);

    // 3. and 6. Time update with Phi = I except the attitude rows' gyro-bias
    // block -dt M: W = [Phi U | I], weights (D, Q).
    float w[n][2 * n] = {};
    float dw[2 * n];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k)
            w[i][k] = ahrsU[i + n * k];
        w[i][n + i] = 1.0f;
        dw[i] = ahrsD[i];
        dw[n + i] = noise[i / 3];
    }
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < n; ++k) {
            const float coupled = m[r] * ahrsU[3 + n * k] + m[r + 3] * ahrsU[4 + n * k] + m[r + 6] * ahrsU[5 + n * k];
            w[r][k] -= dt * coupled;
        }
    }
    thorntonUpdate(w, dw, ahrsU, ahrsD);

    // 7. Three scalar updates, each with its own residual of step 2.
    float x[n] = {};
    if (update) {
        for (int r = 0; r < 3; ++r) {
            float gain[n];
            biermanUpdate(rows[r], P::gravityMeasurementVariance, ahrsU, ahrsD, gain);
            for (int i = 0; i < n; ++i)
                x[i] += gain[i] * residual[r];
        }
    }

    // 8. Biases accumulate; the attitude part goes back into body axes for
    // the next increment.
    for (int i = 0; i < 3; ++i) {
        ahrsAccelBias[i] += x[6 + i];
        ahrsGyroBias[i] += x[3 + i];
    }
    accelBiasHeld = 1;
    runWhileHeld(
        attitudeCorrectionHeld, update,
        [&] {
            for (int c = 0; c < 3; ++c)
                attitudeCorrection[c] = m[3 * c] * x[0] + m[3 * c + 1] * x[1] + m[3 * c + 2] * x[2];
        },
        [this] { std::fill_n(attitudeCorrection, 3, 0.0f); });

    // 9. U and D stay; the flags are spent.
    bits[dResetFlag] = 0;
    bits[uResetFlag] = 0;
}
