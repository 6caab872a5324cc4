// The inertial sub-model's aiding: mode selection, the three-row measurement
// and the Kalman update of the error state.
#include "model/inertial/InertialMath.h"
#include "model/inertial/InertialSubmodel.h"

#include <cmath>

namespace {

using P = InertialParameters;
// Turns the current step into a Kalman correction through three methods that build on each other.
// selectAidingMode derives a mode from the stillness signal, buildMeasurement writes that mode's
// three-row H, noise and innovation into members, and measurementUpdate folds a measurement into
// the covariance and the error state. Matrices are stored column by column: H with stride 3,
// covariance and gain with stride N even when just the first insElementCount states are in use. A
// mode that yields no measurement is encoded as zero H with infinite noise, and insUsedMode then
// reads 0.
constexpr int N = insStateSize;

// A signal of 0 gives a floor of 0.001 / 0.01 + 0.001 = 0.101 m/s, a signal of 1 about 0.002 m/s,
// so longer stillness tightens the zero-velocity measurement.
constexpr double zeroVelocityFloor = 0.001;     // m/s, over (stillnessSignal + stillnessOffset)
constexpr double zeroVelocityMinimum = 0.001;   // m/s
// Keeps the divisions finite while stillnessSignal is 0.
constexpr double stillnessOffset = 0.01;
constexpr double looseProfileFactor = 10.0;     // profiles 4 and 5
constexpr double headingSigmaMinimum = 0.17453292519943295;   // rad
constexpr double settledRateSigma = 0.002;                    // rad/s
constexpr double settledRateTime = 5.0;                       // s of alignStillTime
// With the next constant added, a signal of 0 gives 0.01745 / 0.01 + 0.1047 = 1.85 rad/s and a
// signal of 1 about 0.122 rad/s.
constexpr double rateSigmaScale = 0.017453292519943295;       // rad/s, over (stillnessSignal + offset)
constexpr double rateSigmaFloor = 0.10471975511965978;        // rad/s
constexpr double magneticNoiseFactor = 10.0 * 0.12;
constexpr double magneticRateMinimum = 0.1;
constexpr double magneticNoiseFloor = 1e-6;

bool looseProfile(double profile)
{
    return profile == 4.0 || profile == 5.0;
}

// Position noise (horizontal a, vertical b) of a profile.
void positionSigmas(double profile, double& a, double& b)
{
    if (looseProfile(profile)) {
        a = b = 20.0;
    } else if (profile == 1.0 || profile == 2.0 || profile == 3.0) {
        a = b = 0.5;
    } else if (profile == 8.0) {
        a = b = 0.002;
    } else {
        a = 5.0;
        b = 25.0;
    }
}

// Inverse of the leading n x n block of S (3 x 3) through its Cholesky factor,
// by forward and back substitution on the identity; the rest of Si is 0.
void choleskyInverse(const double* S, int n, double* Si)
{
    double F[9];
    // F is packed with stride n while S keeps stride 3: for n = 2 the entries S[0], S[1], S[3],
    // S[4] land in F[0] to F[3].
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
            F[r + n * c] = S[r + 3 * c];
    numeric::choleskyFactor(F, n);
    for (int i = 0; i < 9; ++i)
        Si[i] = 0.0;
    // Each pass solves S x = e_c, first L y = e_c downwards, then L^T x = y upwards, reading only
    // the lower triangle of F. For S = diag(4, 16), column 0 gives y[0] = 1/2 and then Si[0] =
    // 1/4.
    for (int c = 0; c < n; ++c) {
        double y[3];
        for (int i = 0; i < n; ++i) {
            double v = i == c ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k)
                v -= F[i + n * k] * y[k];
            y[i] = v / F[i + n * i];
        }
        for (int i = n - 1; i >= 0; --i) {
            double v = y[i];
            for (int k = i + 1; k < n; ++k)
                v -= F[k + n * i] * Si[k + 3 * c];
            Si[i + 3 * c] = v / F[i + n * i];
        }
    }
}

} // namespace

// Arbitrates by waiting time: a counter grows by one per call and is zeroed when its mode wins.
// Only the first weight can be nonzero, which leaves modeTable[0] and mode 0 as the possible
// outcomes.
void InertialSubmodel::selectAidingMode()
{
    for (double& c : modeCounters)
        c += 1.0;
    const double weights[4] = {stillnessSignal > 0.0 ? 1.0 : 0.0, 0.0, 0.0, 0.0};
    double candidates[4];
    for (int i = 0; i < 4; ++i)
        candidates[i] = weights[i] * modeCounters[i];

    // Largest, ties to the lowest index, NaN candidates passed over.
    int best = 0;
    // Stops at index 3 even if that candidate is NaN too; the > 0 test below then fails and mode 0
    // results.
    while (best < 3 && std::isnan(candidates[best]))
        ++best;
    for (int i = best + 1; i < 4; ++i)
        if (candidates[i] > candidates[best])
            best = i;
    if (candidates[best] > 0.0) {
        aidingMode = P::modeTable[best];
        modeCounters[best] = 0.0;
    } else {
        aidingMode = 0.0;
    }
}

// Each branch sets valid once it has a usable measurement; otherwise the tail overwrites H, R and
// nu. Except in mode 3, the noise is sized from the variances of the states involved, so it widens
// while the filter is uncertain.
void InertialSubmodel::buildMeasurement()
{
    const double* C = insStepAttitude;
    // When this condition fails, headingInnovation keeps its last value, and mode 4 uses that
    // again.
    if (stillnessSignal > P::magHeadingStill && stepMagValid != 0) {
        double mn[3];
        insmath::apply(C, insCompMagField, mn);
        headingInnovation = (numeric::robustAtan2(mn[1], mn[0]) - declinationCopy) * P::headingSign;
    }

    // A forced mode replaces the choice of selectAidingMode but still has to pass the validity
    // tests below.
    const double mode = P::forceModeSwitch == 1 ? P::forcedMode : aidingMode;
    double* H = insMeasurementMatrix;
    double* R = insMeasurementNoise;
    double* nu = insInnovation;
    for (int i = 0; i < 3 * N; ++i)
        H[i] = 0.0;
    for (int i = 0; i < 9; ++i)
        R[i] = 0.0;
    for (int i = 0; i < 3; ++i)
        nu[i] = 0.0;

    // A group absent from the state layout counts as zero variance, which lets modes 1 and 6 drop
    // out through their > 0 tests.
    const auto varianceSum = [this](InsGroup group) {
        if (!groupLaidOut(group))
            return 0.0;
        double sum = 0.0;
        for (int k = 0; k < 3; ++k)
            sum += insVariances[groupIndex(group, k)];
        return sum;
    };
    const auto identityAt = [this, H](InsGroup group) {
        if (!groupLaidOut(group))
            return;
        for (int r = 0; r < 3; ++r)
            H[r + 3 * groupIndex(group, r)] = 1.0;
    };
    const auto diagonal = [R](double a, double b, double c) {
        R[0] = a;
        R[4] = b;
        R[8] = c;
    };

    bool valid = false;
    if (mode == 1.0) {
        const double sv = varianceSum(InsGroup::velocity);
        if (sv > 0.0) {
            valid = true;
            identityAt(InsGroup::velocity);
            // The velocity is taken to be zero at rest, so the innovation is 0 - v.
            for (int i = 0; i < 3; ++i)
                nu[i] = -insStepVelocity[i];
            // A variance sum of 0.04 gives s = 0.2 m/s, which beats the largest floor of 0.101; a
            // loose profile then raises it to 2 m/s.
            double s = std::sqrt(sv);
            const double floor = zeroVelocityFloor / (stillnessSignal + stillnessOffset) + zeroVelocityMinimum;
            s = s > floor ? s : floor;
            if (looseProfile(insProfile))
                s *= looseProfileFactor;
            diagonal(s * s, s * s, s * s);
        }
    } else if (mode == 3.0) {
        valid = true;
        identityAt(InsGroup::position);
        for (int i = 0; i < 3; ++i)
            nu[i] = P::positionReference[i] - insStepPosition[i];
        double a;
        double b;
        positionSigmas(insProfile, a, b);
        diagonal(a * a, a * a, b * b);
    } else if (mode == 4.0) {
        valid = true;
        // Row 0 alone observes a state, the third attitude element. Rows 1 and 2 keep zero H and
        // zero innovation, yet receive noise so that R has no zero on its diagonal.
        if (groupLaidOut(InsGroup::attitude))
            H[3 * groupIndex(InsGroup::attitude, 2)] = 1.0;
        nu[0] = -headingInnovation;
        double s = std::sqrt(varianceSum(InsGroup::attitude));
        s = s > headingSigmaMinimum ? s : headingSigmaMinimum;
        diagonal(s * s, s * s, s * s);
    } else if (mode == 5.0) {
        valid = true;
        identityAt(InsGroup::gyroBias);
        // The true rate is taken to be zero here, so whatever insStepRate still shows is charged
        // to the gyro bias.
        for (int i = 0; i < 3; ++i)
            nu[i] = -insStepRate[i];
        const double floor = alignStillTime > settledRateTime
                                 ? settledRateSigma
                                 : rateSigmaScale / (stillnessSignal + stillnessOffset) + rateSigmaFloor;
        double s = std::sqrt(varianceSum(InsGroup::gyroBias));
        s = s > floor ? s : floor;
        diagonal(s * s, s * s, s * s);
    } else if (mode == 6.0) {
        const double D = varianceSum(InsGroup::magReference) + varianceSum(InsGroup::attitude);
        if (D > 0.0) {
            valid = true;
            const double* m = calibration.insMagReference;
            double p[3];
            // p is the reference field turned from navigation into body axes, which makes it the
            // predicted magnetometer reading.
            insmath::applyTransposed(C, m, p);
            if (groupLaidOut(InsGroup::attitude)) {
                // -C^T [m x]
                double K[9];
                insmath::skew(m, K);
                double CtK[9];
                insmath::multiplyTransposed(C, K, CtK);
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r)
                        H[r + 3 * groupIndex(InsGroup::attitude, c)] = -CtK[r + 3 * c];
            }
            identityAt(InsGroup::magBias);
            if (groupLaidOut(InsGroup::magReference))
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r)
                        H[r + 3 * groupIndex(InsGroup::magReference, c)] = C[c + 3 * r];
            // These nine states form a 3 x 3 matrix stored column by column, and its entry (r, b)
            // scales p[b] in row r alone. For b = 1 and r = 2, element 5 of the group gets p[1] in
            // row 2.
            if (groupLaidOut(InsGroup::magMatrix))
                for (int b = 0; b < 3; ++b)
                    for (int r = 0; r < 3; ++r)
                        H[r + 3 * groupIndex(InsGroup::magMatrix, 3 * b + r)] = p[b];
            for (int i = 0; i < 3; ++i)
                nu[i] = insCompMagField[i] - p[i];
            const double rate = numeric::norm3(insStepRate);
            // The noise grows with the turn rate. Below the minimum the rate is held at 0.1, so E
            // is at least 1.2 * 0.1 = 0.12 times the norm of m.
            const double E = magneticNoiseFactor * numeric::norm3(m) *
                             (rate > magneticRateMinimum ? rate : magneticRateMinimum);
            // D in all nine entries describes an error common to the three rows and has rank one;
            // the diagonal term added next, at least 1e-6, makes R positive definite.
            for (int i = 0; i < 9; ++i)
                R[i] = D;
            for (int i = 0; i < 3; ++i)
                R[4 * i] += E * E + magneticNoiseFloor;
        }
    }

    // Mode 0 and mode numbers without a branch end here as well. The infinite diagonal is the
    // marker that the loop below looks for.
    if (!valid) {
        for (int i = 0; i < 3 * N; ++i)
            H[i] = 0.0;
        for (int i = 0; i < 3; ++i)
            nu[i] = 0.0;
        for (int i = 0; i < 9; ++i)
            R[i] = i % 4 == 0 ? numeric::kInf : numeric::kNaN;
    }

    insUsedMode = mode;
    // An infinity that came from an overflowing variance demotes the mode to 0 too.
    for (int i = 0; i < 9; ++i)
        if (R[i] == numeric::kInf)
            insUsedMode = 0.0;
}

// Without a valid measurement, a correction left by an earlier step is cleared once, as
// insUpdatePending tells. With one, the order is P H^T, S, its inverse, the gate, then gain and
// covariance; a rejected measurement leaves insCovariance untouched.
void InertialSubmodel::measurementUpdate()
{
    if (insMeasurementValid == 0) {
        if (insUpdatePending != 0)
            resetErrorState();
        return;
    }
    insUpdatePending = 1;

    const int n = insElementCount;
    const double* Pm = insCovariance;
    const double* H = insMeasurementMatrix;
    double* PHt = covarianceTimesHt;
    double* S = innovationCovariance;
    // P H^T is kept because S, the gain and the covariance update all reuse it.
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k)
                sum += Pm[i + N * k] * H[r + 3 * k];
            PHt[i + N * r] = sum;
        }
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k)
                sum += H[r + 3 * k] * PHt[k + N * c];
            S[r + 3 * c] = sum + scaledNoise[r + 3 * c];
        }

    // A row of S that is entirely zero counts as unused. The inversions take the leading block, so
    // used rows must come first: two rows means rows 0 and 1.
    int rows = 0;
    for (int r = 0; r < 3; ++r) {
        bool any = false;
        for (int c = 0; c < 3; ++c)
            any = any || S[r + 3 * c] != 0.0;
        rows += any ? 1 : 0;
    }
    double* Si = insInverseS[2];
    if (rows == P::rowsFull) {
        Si = insInverseS[0];
        choleskyInverse(S, 3, Si);
    } else if (rows == P::rowsTwo) {
        Si = insInverseS[1];
        choleskyInverse(S, 2, Si);
    } else if (rows == P::rowsOne) {
        for (double& v : insInverseS[2])
            v = 0.0;
        insInverseS[2][0] = 1.0 / S[0];
    }

    const double* nu = insInnovation;
    double Sinu[3];
    for (int r = 0; r < 3; ++r)
        Sinu[r] = Si[r] * nu[0] + Si[r + 3] * nu[1] + Si[r + 6] * nu[2];
    // This is nu^T S^-1 nu, the squared innovation relative to its variance: for a single row, nu
    // = 3 with S = 9 scores 1. A NaN score fails the comparison and is rejected unless the mode is
    // exempt from the gate.
    const double normalised = nu[0] * Sinu[0] + nu[1] * Sinu[1] + nu[2] * Sinu[2];
    const bool accept = insUsedMode == P::gateModeA || insUsedMode == P::gateModeB ||
                        (insUsedMode == P::gateStillMode && stillnessSignal > P::gateStillLevel) ||
                        normalised < P::gateLimit;

    if (!accept) {
        // insErrorStateValid tells whether insErrorWork holds a correction, so a run of rejections
        // writes the reset value just once.
        if (insErrorStateValid != 0) {
            for (double& v : insErrorWork)
                v = P::errorReset;
            insErrorStateValid = 0;
        }
    } else {
        double* K = gain;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i)
                K[i + N * c] = PHt[i] * Si[3 * c] + PHt[i + N] * Si[1 + 3 * c] + PHt[i + 2 * N] * Si[2 + 3 * c];
        for (int i = 0; i < N; ++i)
            insErrorWork[i] = i < n ? K[i] * nu[0] + K[i + N] * nu[1] + K[i + 2 * N] * nu[2] : 0.0;
        insErrorStateValid = 1;

        // P1 = P - A - A^T + K S K^T with A = K H P = K (P H^T)^T.
        double KS[N * 3];
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i)
                KS[i + N * c] = K[i] * S[3 * c] + K[i + N] * S[1 + 3 * c] + K[i + 2 * N] * S[2 + 3 * c];
        double* U = insUpdatedCovariance;
        // A scalar case with P = 4, H = 1 and noise 4 has S = 8 and K = 0.5, so U = 4 - 2 - 2 +
        // 0.25 * 8 = 2.
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r) {
                double a = 0.0;
                double at = 0.0;
                double ksk = 0.0;
                for (int k = 0; k < 3; ++k) {
                    a += K[r + N * k] * PHt[c + N * k];
                    at += K[c + N * k] * PHt[r + N * k];
                    ksk += KS[r + N * k] * K[c + N * k];
                }
                U[r + N * c] = Pm[r + N * c] - a - at + ksk;
            }
        // Rounding can make mirrored entries differ; averaging each pair keeps the covariance
        // exactly symmetric for the next update.
        for (int c = 0; c < n; ++c)
            for (int r = 0; r <= c; ++r) {
                const double v = (U[r + N * c] + U[c + N * r]) * 0.5;
                U[r + N * c] = v;
                U[c + N * r] = v;
            }
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r)
                insCovariance[r + N * c] = U[r + N * c];
    }

    // Reached after a rejection as well, so the published state then takes over the reset work
    // copy instead of an older correction.
    for (int i = 0; i < N; ++i)
        insErrorState[i] = insErrorWork[i];
}

// Lowers insUpdatePending at the end, so further steps without a measurement do not repeat the
// reset.
void InertialSubmodel::resetErrorState()
{
    if (insErrorStateValid != 0) {
        for (double& v : insErrorWork)
            v = P::errorReset;
        insErrorStateValid = 0;
    }
    for (double& v : insErrorState)
        v = P::errorReset;
    insUpdatePending = 0;
}
