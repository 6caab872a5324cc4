// The inertial sub-model's core: error feedback, sensor compensation,
// strapdown integration, the process model and the covariance prediction.
#include "model/inertial/InertialMath.h"
#include "model/inertial/InertialSubmodel.h"

#include <cmath>

namespace {

using P = InertialParameters;
// Advances an inertial navigation solution by one time step and predicts its error covariance.
// coreStage applies the error estimate left by the previous step, corrects the raw increments,
// integrates attitude, velocity and position, and builds the transition and process noise from the
// results. propagateCovariance turns those two matrices into the predicted covariance, so it runs
// after coreStage. Data passes through members, which makes the call order part of the algorithm.
// Matrices are column-major: element (r, c) lies at r + 3 * c in a small one and r + N * c in a
// large one.
constexpr int N = insStateSize;

double square(double v)
{
    return v * v;
}

// max(value, floor) that takes the floor for NaN.
double atLeast(double value, double floor)
{
    return value > floor ? value : floor;
}

// The three per-axis nonlinear corrections of one sensor, each line on the
// value the previous one left.
void correctAxes(double* u, const double* asymmetry, const double* cubic, const double* quadratic, double d)
{
    // u is an increment over d, while the cubic and quadratic coefficients act on the rate u / d,
    // hence the divisions. With u = 0.02, d = 0.01 and a quadratic coefficient of 0.001, the rate
    // is 2 and the correction 2 * 2 * 0.001 * 0.01 = 0.00004, the same as u * u * 0.001 / d. d
    // must not be zero.
    for (int i = 0; i < 3; ++i) {
        u[i] -= std::fabs(u[i]) * asymmetry[i];
        u[i] -= u[i] * u[i] * u[i] * cubic[i] / (d * d);
        u[i] -= u[i] * u[i] * quadratic[i] / d;
    }
}

} // namespace

void InertialSubmodel::coreStage()
{
    // Feedback comes first, so that everything below works with the corrected attitude, velocity,
    // position and calibration.
    feedbackErrors();
    detectStillness();
    if (insAlignNow != 0)
        staticAlignment();
    // The captured mean replaces the gyro bias, including what feedback has just added to it. It
    // sits before compensateSensors so that this step's increments already use it.
    if (alignStillTime >= P::biasCaptureTime)
        insmath::copy(alignRateMean, calibration.insGyroBias, 3);
    compensateSensors();
    integrateStrapdown();
    // Done once. The initial covariance needs the noise set, and processModel copies that
    // covariance while aligning, so both must be ready before it runs.
    if (insNoiseSetFilled == 0) {
        insNoiseSet = fillNoiseSet(P::noiseSetCode);
        buildInitialCovariance();
        insNoiseSetFilled = 1;
    }
    processModel();
    declinationCopy = calibration.insMagDeclination;
    stopRecordStage();
}

void InertialSubmodel::feedbackErrors()
{
    const double* x = insErrorState;
    // Any non-zero number is an estimate (an all-negative one too); NaN is not.
    bool estimate = false;
    // A state of only zeros and NaN counts as no estimate, and the method then returns without
    // touching attitude or calibration.
    for (int i = 0; i < N; ++i)
        estimate = estimate || (x[i] != 0.0 && !std::isnan(x[i]));
    if (!estimate)
        return;

    struct Target {
        InsGroup group;
        double* values;
        double sign;
    };
    InsCalibration& k = calibration;
    // Attitude is missing here because its correction is a rotation, not a sum. The sign says
    // whether the estimated error is added to or subtracted from the stored value, and it has to
    // agree with how the filter defines that error.
    const Target targets[] = {
        {InsGroup::gyroBias, k.insGyroBias, -1.0},           {InsGroup::gyroBiasRate, k.insGyroBiasRate, -1.0},
        {InsGroup::position, insPosition, 1.0},              {InsGroup::velocity, insVelocity, 1.0},
        {InsGroup::accelBias, k.insAccelBias, -1.0},         {InsGroup::gyroMatrix, k.insGyroMatrix, -1.0},
        {InsGroup::gyroAsymmetry, k.insGyroAsymmetry, -1.0}, {InsGroup::gyroCubic, k.insGyroCubic, -1.0},
        {InsGroup::gyroQuadratic, k.insGyroQuadratic, -1.0}, {InsGroup::gSensitivity, k.insGSensitivity, -1.0},
        {InsGroup::accelMatrix, k.insAccelMatrix, -1.0},     {InsGroup::accelAsymmetry, k.insAccelAsymmetry, -1.0},
        {InsGroup::accelCubic, k.insAccelCubic, -1.0},       {InsGroup::accelQuadratic, k.insAccelQuadratic, -1.0},
        {InsGroup::magBias, k.insMagBias, 1.0},              {InsGroup::magMatrix, k.insMagMatrix, 1.0},
        {InsGroup::magReference, k.insMagReference, 1.0},    {InsGroup::declination, &k.insMagDeclination, 1.0},
    };

    // The correction multiplies insAttitude from the left, so psi is expressed in navigation axes.
    // The increments in integrateStrapdown multiply from the right, in body axes.
    if (groupLaidOut(InsGroup::attitude)) {
        double psi[3];
        for (int i = 0; i < 3; ++i)
            psi[i] = x[groupIndex(InsGroup::attitude, i)];
        double K[9];
        insmath::skew(psi, K);
        double M[9];
        for (int i = 0; i < 9; ++i)
            M[i] = P::insCorrectionBase[i] - K[i];
        double C[9];
        insmath::multiply(M, insAttitude, C);
        // The first-order correction is not an exact rotation, so the product is pulled back
        // towards orthonormal before it is stored.
        insmath::orthonormalise(C, P::insCorrectionGain, insAttitude);
    }
    for (const Target& t : targets) {
        if (!groupLaidOut(t.group))
            continue;
        for (int e = 0; e < insGroupSize(t.group); ++e)
            t.values[e] += t.sign * x[groupIndex(t.group, e)];
    }
}

void InertialSubmodel::compensateSensors()
{
    const double dt = stepDt;
    // d divides the increments in correctAxes, so it is kept within limits. A NaN dt fails the
    // first comparison and then takes the minimum from atLeast.
    const double d = dt > P::insCompDtMax ? P::insCompDtMax : atLeast(dt, P::insCompDtMin);
    const InsCalibration& k = calibration;

    double Ai[9];
    double Gi[9];
    insmath::invertWithBase(P::accelMatrixBase, k.insAccelMatrix, Ai);
    insmath::invertWithBase(P::gyroMatrixBase, k.insGyroMatrix, Gi);

    double v[3];
    // The increments are integrals over the step and the biases are rates, so a bias of 0.1 with d
    // = 0.01 removes 0.001.
    for (int i = 0; i < 3; ++i)
        v[i] = stepDeltaVelocity[i] - d * k.insAccelBias[i];
    insmath::apply(Ai, v, insCompDeltaVelocity);
    correctAxes(insCompDeltaVelocity, k.insAccelAsymmetry, k.insAccelCubic, k.insAccelQuadratic, d);

    double g[3];
    // The gyro's response to acceleration is computed from the compensated velocity increment, so
    // the accelerometer part must come first. No factor d is needed, as that increment is already
    // integrated.
    insmath::apply(k.insGSensitivity, insCompDeltaVelocity, g);
    double a[3];
    for (int i = 0; i < 3; ++i)
        a[i] = stepDeltaAngle[i] - d * k.insGyroBias[i] - g[i];
    insmath::apply(Gi, a, insCompDeltaAngle);
    correctAxes(insCompDeltaAngle, k.insGyroAsymmetry, k.insGyroCubic, k.insGyroQuadratic, d);

    // Without a valid magnetometer sample, insCompMagField keeps its earlier value.
    if (stepMagValid != 0)
        insmath::removeCalibration(P::magMatrixBase, k.insMagMatrix, stepMagField, k.insMagBias, insCompMagField);
}

void InertialSubmodel::integrateStrapdown()
{
    const double dt = stepDt;
    // compensateSensors has already used the bias for this step, so this drift takes effect from
    // the next one. It uses the unclamped dt and also runs during alignment.
    for (int i = 0; i < 3; ++i)
        calibration.insGyroBias[i] += dt * calibration.insGyroBiasRate[i];

    const double* phi = insCompDeltaAngle;
    const double a = numeric::norm3(phi);
    // A NaN angle rotates too, so a NaN increment shows in the attitude.
    if (insAlignNow == 0 && !(a <= P::insRotationThreshold)) {
        double K[9];
        insmath::skew(phi, K);
        double K2[9];
        insmath::multiply(K, K, K2);
        // Rodrigues' rotation formula, with insCorrectionBase in the identity's place. For a =
        // 0.1, s is about 0.99833 and c about 0.49958. Both divide by the angle, so the threshold
        // test above must keep zero out.
        const double s = std::sin(a) / a;
        const double c = (1.0 - std::cos(a)) / numeric::robustPow(a, 2.0);
        double R[9];
        for (int i = 0; i < 9; ++i)
            R[i] = P::insCorrectionBase[i] + s * K[i] + c * K2[i];
        double C1[9];
        insmath::multiply(insAttitude, R, C1);
        insmath::orthonormalise(C1, P::insOrthoGain, insAttitude);
    }
    insmath::copy(insAttitude, insStepAttitude, 9);

    // While aligning, k = 0 removes both increments, so velocity and position hold their values.
    const double k = insAlignNow != 0 ? 0.0 : 1.0;
    double dvn[3];
    // The velocity increment is turned into navigation axes with the attitude just updated, not
    // the one from the start of the step.
    insmath::apply(insAttitude, insCompDeltaVelocity, dvn);
    for (int i = 0; i < 3; ++i) {
        dvn[i] += dt * P::insGravity[i];
        const double v = k * dvn[i] + insVelocity[i];
        // The trapezoid needs the previous velocity, so insPrevVelocity may be overwritten only
        // after this line. With weights of 0.5, velocities 1.0 and 1.2 and dt = 0.01, the position
        // moves by 0.011.
        const double p = (P::insTrapezoidNew * v + P::insTrapezoidOld * insPrevVelocity[i]) * dt * k + insPosition[i];
        insStepVelocity[i] = v;
        insStepPosition[i] = p;
        insPrevVelocity[i] = v;
        insVelocity[i] = v;
        insPosition[i] = p;
    }

    const double e = atLeast(dt, P::insMinRateDt);
    for (int i = 0; i < 3; ++i) {
        // dvn includes gravity and is not scaled by k, so the acceleration is reported during
        // alignment too.
        insStepAcceleration[i] = dvn[i] / e;
        insStepRate[i] = phi[i] / e;
    }
}

void InertialSubmodel::buildInitialCovariance()
{
    const InsNoiseSet& s = insNoiseSet;
    struct Diagonal {
        InsGroup group;
        double variance[3];
    };
    // Only diagonal entries are written, as squared standard deviations. A laid-out group missing
    // from this table gets no initial variance here.
    const Diagonal diagonals[] = {
        {InsGroup::attitude, {square(s.attSigma0[0]), square(s.attSigma0[1]), square(s.attSigma0[2])}},
        {InsGroup::position, {square(s.posSigma0), square(s.posSigma0), square(s.posSigma0)}},
        {InsGroup::velocity, {square(s.velSigma0), square(s.velSigma0), square(s.velSigma0)}},
        {InsGroup::gyroBias, {square(s.gyroBiasSigma0), square(s.gyroBiasSigma0), square(s.gyroBiasSigma0)}},
        {InsGroup::gyroBiasRate, {square(s.biasRateSigma0), square(s.biasRateSigma0), square(s.biasRateSigma0)}},
        {InsGroup::accelBias, {square(s.accelBiasSigma), square(s.accelBiasSigma), square(s.accelBiasSigma)}},
    };
    for (const Diagonal& d : diagonals) {
        if (!groupLaidOut(d.group))
            continue;
        for (int k = 0; k < 3; ++k) {
            const int i = groupIndex(d.group, k);
            insInitialCovariance[i + N * i] = d.variance[k];
        }
    }
}

void InertialSubmodel::processModel()
{
    const int n = insElementCount;
    if (insAlignNow != 0) {
        // The prediction then returns insInitialCovariance.
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r) {
                // With a zero transition the propagated part vanishes and only the added noise
                // remains, so the covariance restarts from its initial value in each aligning
                // step.
                insTransition[r + N * c] = 0.0;
                insProcessNoise[r + N * c] = insInitialCovariance[r + N * c];
            }
        return;
    }

    const InsNoiseSet& s = insNoiseSet;
    const double e = atLeast(stepDt, P::insMinRateDt);
    const double* C = insStepAttitude;
    const double* dA = insCompDeltaAngle;
    double w[3];
    double f[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = dA[i] / e;
        f[i] = insCompDeltaVelocity[i] / e;
    }
    double fn[3];
    insmath::apply(C, f, fn);
    // Dropping the horizontal force affects both the attitude-to-velocity coupling and the jerk
    // noise below.
    if (P::insUseHorizontalForce == 0.0) {
        fn[0] = 0.0;
        fn[1] = 0.0;
    }

    double Qa[9] = {};
    double Qv[9] = {};
    const double angleTerm = square(square(P::attitudeAngleNoiseShare * numeric::norm3(dA)));
    for (int i = 0; i < 3; ++i) {
        // Index 4 * i walks the diagonal of a 3x3. The sensor noise variance grows linearly with
        // time, while the angle terms grow with the fourth power of the rotation.
        Qa[4 * i] = square(square(P::attitudeRateNoiseShare * dA[i])) + square(s.gyroNoise) * e + angleTerm;
        Qv[4 * i] = e * (P::velocityNoiseFloor + square(s.velNoise));
    }

    // Calibration groups that are not estimated add their uncertainty as noise.
    const double normW = numeric::norm3(w);
    const double normF = numeric::norm3(f);
    double Da[3] = {};
    double Dv[3] = {};
    for (int i = 0; i < 3; ++i) {
        // The square root is the rate across the other two axes, which is what misalignment leaks
        // into this one. For w = (3, 4, 12) the norm is 13, and axis 0 gets sqrt(169 - 9), about
        // 12.65.
        if (!groupLaidOut(InsGroup::gyroMatrix))
            Da[i] += square(s.gyroMisalignSigma * std::sqrt(normW * normW - w[i] * w[i])) +
                     square(s.gyroScaleSigma * w[i]);
        if (!groupLaidOut(InsGroup::gSensitivity))
            Da[i] += square(s.gSensSigma * std::sqrt(normF * normF - f[i] * f[i]));
        if (!groupLaidOut(InsGroup::gyroAsymmetry))
            Da[i] += square(s.gyroAsymSigma * w[i]);
        if (!groupLaidOut(InsGroup::gyroCubic))
            Da[i] += square(s.gyroCubicSigma * w[i] * w[i] * w[i]);
        if (!groupLaidOut(InsGroup::gyroQuadratic))
            Da[i] += square(s.gyroQuadSigma * w[i] * w[i]);
        if (!groupLaidOut(InsGroup::accelMatrix))
            Dv[i] += square(s.accelMisalignSigma * std::sqrt(normF * normF - f[i] * f[i])) +
                     square(s.accelScaleSigma * f[i]);
        if (!groupLaidOut(InsGroup::accelAsymmetry))
            Dv[i] += square(s.accelAsymSigma * f[i]);
        if (!groupLaidOut(InsGroup::accelCubic))
            Dv[i] += square(s.accelCubicSigma * f[i] * f[i] * f[i]);
        if (!groupLaidOut(InsGroup::accelQuadratic))
            Dv[i] += square(s.accelQuadSigma * f[i] * f[i]);
        if (!groupLaidOut(InsGroup::accelBias))
            Dv[i] += square(s.accelBiasSigma);
    }
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                // Da and Dv are variances along body axes. C * diag(D) * C transposed turns them
                // into navigation axes, and they add to the diagonals set above.
                Qa[r + 3 * c] += C[r + 3 * k] * Da[k] * C[c + 3 * k] * e;
                Qv[r + 3 * c] += C[r + 3 * k] * Dv[k] * C[c + 3 * k] * e;
            }

    // The first pass has no earlier force. Taking the current one makes the jerk zero; otherwise a
    // force of 9.8 with e = 0.01 would appear as a jerk of 980.
    if (insPrevNavForceSet == 0) {
        insmath::copy(fn, insPrevNavForce, 3);
        insPrevNavForceSet = 1;
    }
    const double e3 = numeric::robustPow(e, 3.0);
    double Qp[9] = {};
    for (int i = 0; i < 3; ++i) {
        const double jerk = (fn[i] - insPrevNavForce[i]) / e;
        Qp[4 * i] = square(jerk * e3 / P::jerkDivisor);
    }
    insmath::copy(fn, insPrevNavForce, 3);

    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) {
            // Both matrices are rebuilt in full, since the loop below writes only some entries.
            // States outside position, velocity and attitude keep 1 on the diagonal and no noise,
            // so the prediction holds them constant.
            insTransition[r + N * c] = r == c ? 1.0 : 0.0;
            insProcessNoise[r + N * c] = 0.0;
        }
    double K[9];
    insmath::skew(fn, K);
    const bool position = groupLaidOut(InsGroup::position);
    const bool velocity = groupLaidOut(InsGroup::velocity);
    const bool attitude = groupLaidOut(InsGroup::attitude);
    for (int r = 0; r < 3; ++r) {
        // groupIndex gives -1 for a group that is not laid out, so these indices may be used only
        // behind the matching flags.
        const int pr = groupIndex(InsGroup::position, r);
        const int vr = groupIndex(InsGroup::velocity, r);
        const int ar = groupIndex(InsGroup::attitude, r);
        if (position && velocity)
            insTransition[pr + N * vr] = e;
        for (int c = 0; c < 3; ++c) {
            const int pc = groupIndex(InsGroup::position, c);
            const int vc = groupIndex(InsGroup::velocity, c);
            const int ac = groupIndex(InsGroup::attitude, c);
            // The sign pairs with feedbackErrors: it subtracts the skew matrix of psi, and -psi x
            // f equals f x psi. Changing one side alone would drive the attitude correction the
            // wrong way.
            if (velocity && attitude)
                insTransition[vr + N * ac] = e * K[r + 3 * c];
            if (attitude)
                insProcessNoise[ar + N * ac] = Qa[r + 3 * c];
            if (position)
                insProcessNoise[pr + N * pc] = Qp[r + 3 * c];
            if (velocity)
                insProcessNoise[vr + N * vc] = Qv[r + 3 * c];
        }
    }
}

void InertialSubmodel::propagateCovariance()
{
    const int n = insElementCount;
    double* W = predictionWork;
    double* Pm = insCovariance;
    const double* F = insTransition;
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) {
            // F * P goes to a work matrix because the product reads whole columns of the old
            // covariance, which writing in place would destroy.
            double sum = 0.0;
            for (int k = 0; k < n; ++k)
                sum += F[r + N * k] * Pm[k + N * c];
            W[r + N * c] = sum;
        }
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) {
            double sum = 0.0;
            // Indexing F as (c, k) multiplies by its transpose without forming it.
            for (int k = 0; k < n; ++k)
                sum += W[r + N * k] * F[c + N * k];
            Pm[r + N * c] = sum * P::insCovarianceScale + insProcessNoise[r + N * c];
        }
    for (int c = 0; c < n; ++c)
        for (int r = 0; r <= c; ++r) {
            // Rounding makes mirrored entries drift apart, so both get one common value. The
            // factor must be 0.5 for this to be their mean and to leave the diagonal unchanged.
            const double v = (Pm[r + N * c] + Pm[c + N * r]) * P::insSymmetryFactor;
            Pm[r + N * c] = v;
            Pm[c + N * r] = v;
        }
}
