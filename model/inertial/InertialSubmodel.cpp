// The inertial sub-model's frame: initialise, the step's order, the switch-off
// actions, the standard deviations and the outputs; the error-state layout and
// the noise table.
#include "model/inertial/InertialSubmodel.h"

#include "model/inertial/InertialMath.h"

#include <cmath>
#include <cstring>
#include <type_traits>

// Runs the sub-model's life cycle: zeroStates clears it, initialize gives it its starting values
// and output places, and step then drives it once per sample. An enabled step fixes the
// error-state layout on first use, then runs integration, covariance prediction, aiding and the
// measurement update in that order. The error state the update leaves is fed back by the next
// enabled step. A disabled step skips all this, but outputs are still written from the values held
// in the object. Other methods find their place in the filter matrices through the layout lookups
// here.
static_assert(std::is_aggregate_v<InertialSubmodel>, "the sub-model begins its life as zero bytes");
// Clearing with memset is defined only for trivially copyable types. A member such as a
// std::string would stop the build here.
static_assert(std::is_trivially_copyable_v<InertialSubmodel>, "zeroStates clears the object bytewise");

namespace {

using P = InertialParameters;

// Entries follow the order of InsGroup, as do those of groupRules. The spare group has size 0 and
// so takes up no slots.
constexpr int groupSizes[insGroupCount] = {3, 3, 3, 3, 3, 3, 9, 3, 3, 0, 3, 9, 9, 3, 3, 3, 3, 9, 3, 1};

// Family (0 = size A .. 5 = size F) of each group and the sizes that lay it out.
struct GroupRule {
    int family;
    // Only the first sizeCount entries of sizes count. The rest are zero filler, which a family
    // size of 0 would otherwise match.
    int sizeCount;
    double sizes[4];
};

// A family's size is the sum of its groups' elements, and larger sizes add groups. Size 12 in
// family 2 lays out the gyro matrix and asymmetry, 9 + 3; size 15 adds the cubic terms and 18 the
// quadratic ones.
constexpr GroupRule groupRules[insGroupCount] = {
    {0, 3, {3, 6, 9}},        // attitude
    {0, 2, {6, 9}},           // gyro bias
    {0, 1, {9}},              // gyro bias rate
    {1, 2, {6, 9}},           // position
    {1, 2, {6, 9}},           // velocity
    {1, 1, {9}},              // accelerometer bias
    {2, 4, {9, 12, 15, 18}},  // gyro matrix
    {2, 3, {12, 15, 18}},     // gyro asymmetry
    {2, 2, {15, 18}},         // gyro cubic
    {2, 0, {}},               // spare: never
    {2, 1, {18}},             // gyro quadratic
    {3, 1, {9}},              // g-sensitivity
    {4, 4, {9, 12, 15, 18}},  // accelerometer matrix
    {4, 3, {12, 15, 18}},     // accelerometer asymmetry
    {4, 2, {15, 18}},         // accelerometer cubic
    {4, 1, {18}},             // accelerometer quadratic
    {5, 4, {3, 12, 15, 16}},  // magnetometer bias
    {5, 3, {12, 15, 16}},     // magnetometer matrix
    {5, 2, {15, 16}},         // magnetic reference
    {5, 1, {16}},             // declination
};

// Slot 0 holds the element count and slots 1 to 20 the flags of the twenty groups, so element
// indices start at 21.
constexpr int firstSlot = 21;

float single(double v)
{
    return static_cast<float>(v);
}

} // namespace

namespace insmath {

void skew(const double* v, double* K)
{
    for (int i = 0; i < 9; ++i)
        K[i] = P::insSkewPattern[i] * v[P::skewComponent[i]];
}

void orthonormalise(const double* C1, double gain, double* C)
{
    // One correction step towards an orthonormal matrix: E measures how far C1's product with its
    // own transpose is from identity. For C1 = 1.01 * identity and a gain of 0.5, E is 0.0201 on
    // the diagonal and the result about 0.99985.
    double E[9];
    multiplyTransposed(C1, C1, E);
    E[0] -= 1.0;
    E[4] -= 1.0;
    E[8] -= 1.0;
    double CE[9];
    multiply(C1, E, CE);
    for (int i = 0; i < 9; ++i)
        C[i] = C1[i] - gain * CE[i];
}

void invertWithBase(const double* base, const double* A, double* Y)
{
    double LU[9];
    // The stored matrix is a deviation from base, so their sum is what gets inverted. It must be
    // invertible, since the back substitution divides by the diagonal of its factors.
    for (int i = 0; i < 9; ++i)
        LU[i] = base[i] + A[i];
    double pivots[3];
    numeric::luDecompose3x3(LU, pivots);
    for (int c = 0; c < 3; ++c) {
        // Row k of the factors is input row pivots[k] - 1, so the permuted unit
        // column has its 1 where that row is c.
        double y[3];
        for (int k = 0; k < 3; ++k) {
            // With pivots {2, 1, 3}, row 0 of the factors is input row 1, so for column c = 1 the
            // 1 stands in y[0].
            double v = static_cast<int>(pivots[k]) - 1 == c ? 1.0 : 0.0;
            // Forward substitution needs no division because the lower factor has ones on its
            // diagonal.
            for (int j = 0; j < k; ++j)
                v -= LU[k + 3 * j] * y[j];
            y[k] = v;
        }
        // Back substitution runs from the last row up, as each row needs the entries of Y below
        // it.
        for (int k = 2; k >= 0; --k) {
            double v = y[k];
            for (int j = k + 1; j < 3; ++j)
                v -= LU[k + 3 * j] * Y[j + 3 * c];
            Y[k + 3 * c] = v / LU[k + 3 * k];
        }
    }
}

} // namespace insmath

int insGroupSize(InsGroup group)
{
    return groupSizes[static_cast<int>(group)];
}

int insLayoutSlot(InsGroup group)
{
    // The slot depends only on the group, not on what is laid out. Position, the fourth group,
    // starts at 21 + 3 + 3 + 3 = 30.
    int slot = firstSlot;
    for (int g = 0; g < static_cast<int>(group); ++g)
        slot += groupSizes[g];
    return slot;
}

InsErrorLayout buildErrorLayout(const double (&sizes)[6])
{
    InsErrorLayout layout{};
    int n = 0;
    int slot = firstSlot;
    for (int g = 0; g < insGroupCount; ++g) {
        const GroupRule& rule = groupRules[g];
        bool laidOut = false;
        // A size that is not in the rule leaves the group out, so an unlisted family size lays out
        // none of its groups.
        for (int k = 0; k < rule.sizeCount; ++k)
            laidOut = laidOut || sizes[rule.family] == rule.sizes[k];
        if (laidOut) {
            layout.values[1 + g] = 1.0;
            // Indices are stored from 1, so 0 means absent. With size A = 9 and size B = 6,
            // attitude and the two gyro bias groups take 1 to 9 and position gets 10 to 12.
            for (int k = 0; k < groupSizes[g]; ++k)
                layout.values[slot + k] = ++n;
        }
        // The slot moves on for skipped groups too, which keeps it in step with insLayoutSlot.
        slot += groupSizes[g];
    }
    layout.values[0] = n;
    return layout;
}

InsNoiseSet fillNoiseSet(int code)
{
    InsNoiseSet set{};
    // Any other code returns a set of zeros, which would give zero initial variances. The sigmas
    // are standard deviations; their users square them.
    if (code != P::noiseSetCode)
        return set;
    set.attSigma0[0] = 0.017453292519943295;
    set.attSigma0[1] = 0.017453292519943295;
    set.attSigma0[2] = 0.08726646259971647;
    set.posSigma0 = 0.001;
    set.velSigma0 = 0.01;
    set.biasRateTau = 3600.0;
    set.gyroNoise = 8.726646259971647e-05;
    set.gyroScaleSigma = 0.005;
    set.gyroMisalignSigma = 0.005;
    set.gSensSigma = 0.0001020408163265306;
    set.gyroAsymSigma = 0.01;
    set.gyroQuadSigma = 0.00011459155902616463;
    set.gyroCubicSigma = 1.3131225400046973e-05;
    set.gyroBiasSigma0 = 0.010471975511965976;
    set.biasRateSigma0 = 5.235987755982989e-06;
    set.biasRateNoise = 4.040114009246133e-07;
    set.velNoise = 0.001;
    set.accelScaleSigma = 0.005;
    set.accelMisalignSigma = 0.005;
    set.accelAsymSigma = 0.001;
    set.accelQuadSigma = 0.0001020408163265306;
    set.accelCubicSigma = 1.0412328196584755e-05;
    set.accelBiasSigma = 0.07840000000000001;
    set.accelBiasNoise = 2.7222222222222226e-05;
    return set;
}

int InertialSubmodel::groupIndex(InsGroup group, int k) const
{
    if (!groupLaidOut(group))
        return -1;
    // Turns the stored index, counted from 1, into a matrix index counted from 0. With the layout
    // A = 9, B = 6, the first position element gives 9.
    return static_cast<int>(insErrorLayout.values[insLayoutSlot(group) + k]) - 1;
}

bool InertialSubmodel::groupLaidOut(InsGroup group) const
{
    return insErrorLayout.values[1 + static_cast<int>(group)] > 0.0;
}

void InertialSubmodel::zeroStates()
{
    // The status pointer is carried across the clearing. The pointers set by initialize are not,
    // so initialize must run again before the next step.
    const char** status = errorStatus;
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    errorStatus = status;
}

void InertialSubmodel::initialize(float (&stopRecord)[insStopRecordSize], float& distance)
{
    // Only the addresses are kept, so both objects must outlive the steps that follow.
    stopRecordPlace = stopRecord;
    distancePlace = &distance;
    for (float& v : stopRecord)
        v = 0.0f;
    distance = 0.0f;

    // Measurement work matrices and the error state.
    resetErrorState();
    insErrorStateValid = 0;
    for (double& v : insErrorWork)
        v = 0.0;

    // Detectors and stillness states.
    thresholdDetector = ins::StillnessDetector{};
    thresholdDetector.windowTime = P::thresholdWindowStart;
    stillnessDetector = ins::StillnessDetector{};
    alignmentDetector = ins::StillnessDetector{};
    zuptTimer = P::zuptTimerStart;
    zuptLatch = P::zuptLatchStart;
    ringIndex = 0;

    // Calibration terms, covariance and transition.
    calibration = InsCalibration{};
    for (int i = 0; i < insStateSize * insStateSize; ++i) {
        insCovariance[i] = 0.0;
        insTransition[i] = 0.0;
    }
    // The transition starts as identity; the diagonal of a column-major matrix lies at i +
    // insStateSize * i.
    for (int i = 0; i < insStateSize; ++i)
        insTransition[i + insStateSize * i] = 1.0;

    insmath::copy(P::insInitialAttitude, insAttitude, 9);
    for (int i = 0; i < 3; ++i) {
        insPosition[i] = 0.0;
        insVelocity[i] = 0.0;
        insStepPosition[i] = 0.0;
        insStepVelocity[i] = 0.0;
        insStepAcceleration[i] = 0.0;
        insStepRate[i] = 0.0;
        // The first stop's distance is therefore measured from the origin.
        insStopPosition[i] = 0.0f;
    }
    for (int i = 0; i < 9; ++i) {
        // The output attitude stays all zeros, not identity, until an enabled step copies
        // insAttitude into it.
        insStepAttitude[i] = 0.0;
        insStepSigmas[i] = 0.0;
    }
    insProfile = 0.0;
    insAligned = 0;
    // Clearing these two flags makes the next enabled step copy the group sizes and build the
    // layout afresh.
    insSizesSet = 0;
    insLayoutBuilt = 0;
    insDistance = 0.0f;
}

void InertialSubmodel::step(const double& dt, const double (&deltaAngle)[3], const double (&deltaVelocity)[3],
                            const double (&magField)[3], std::uint8_t magValid, double profile,
                            InertialOutputs& outputs, std::uint8_t enableInertial)
{
    stepDt = dt;
    // These members point at the caller's arrays and are meaningful only during this call.
    stepDeltaAngle = deltaAngle;
    stepDeltaVelocity = deltaVelocity;
    stepMagField = magField;
    // Indexes eight-entry tables: another value would read past them.
    stepMagValid = magValid != 0 ? 1 : 0;
    insProfile = profile;

    outputs.insOutTag = static_cast<std::int16_t>(P::insOutputTag);
    outputs.insOutCounterA = insCounterA;
    outputs.insOutCounterB = insCounterB;
    // Written before the stages run, so the outputs carry the alignment state from before this
    // step.
    outputs.insOutAligned = insAligned;
    const auto next = [](std::uint16_t counter) {
        // The sum is an int, so 65535 + 1 gives 65536 and is compared with the limit instead of
        // wrapping to 0.
        const int sum = counter + P::insCounterStep;
        return sum > P::insCounterLimit ? P::insCounterRestart : static_cast<std::uint16_t>(sum);
    };
    const std::uint16_t nextA = next(insCounterA);
    const std::uint16_t nextB = next(insCounterB);

    if (enableInertial == 0) {
        // The switch-off actions run once, on the first disabled step after an enabled one.
        if (insWasEnabled != 0)
            switchOff();
    } else {
        insWasEnabled = 1;
        if (insSizesSet == 0) {
            insmath::copy(P::insGroupSizes, insGroupSizeSet, 6);
            insSizesSet = 1;
        }
        if (insLayoutBuilt == 0) {
            insErrorLayout = buildErrorLayout(insGroupSizeSet);
            // Matrix loops run to this count over storage of insStateSize columns, so the group
            // sizes must not add up to more than that.
            insElementCount = static_cast<int>(insErrorLayout.values[0]);
            insLayoutBuilt = 1;
        }
        // coreStage looks up groups in the layout, so the layout must exist by now. Prediction
        // needs its transition and noise, and the measurement update works on the predicted
        // covariance.
        coreStage();
        propagateCovariance();
        selectAidingMode();
        buildMeasurement();
        insMeasurementValid = insUsedMode != P::insNoMode ? 1 : 0;
        for (int i = 0; i < 9; ++i)
            scaledNoise[i] = P::insNoiseScale * insMeasurementNoise[i];
        measurementUpdate();
        updateSigmas();
    }

    writeOutputs(outputs);
    insCounterA = nextA;
    insCounterB = nextB;
}

void InertialSubmodel::updateSigmas()
{
    // insCovariance is what the step leaves: the update's result when one was
    // accepted, else the prediction.
    double s[insStateSize];
    for (int i = 0; i < insStateSize; ++i) {
        const double d = insCovariance[i + insStateSize * i];
        // A negative variance yields a negative sigma, so it stays visible in the outputs instead
        // of becoming NaN: -0.04 gives -0.2.
        s[i] = d < 0.0 ? -std::sqrt(-d) : std::sqrt(d);
        insVariances[i] = d;
    }
    struct Group {
        InsGroup group;
        std::uint8_t& set;
        double* sigmas;
    };
    const Group groups[3] = {{InsGroup::attitude, insAttSigmaSet, attSigmas},
                             {InsGroup::position, insPosSigmaSet, posSigmas},
                             {InsGroup::velocity, insVelSigmaSet, velSigmas}};
    for (const Group& g : groups) {
        if (groupLaidOut(g.group)) {
            g.set = 1;
            for (int k = 0; k < 3; ++k)
                g.sigmas[k] = s[groupIndex(g.group, k)];
        } else if (g.set != 0) {
            for (int k = 0; k < 3; ++k)
                g.sigmas[k] = P::insSigmaReset;
            g.set = 0;
        }
    }
    for (int k = 0; k < 3; ++k) {
        insStepSigmas[k] = attSigmas[k];
        insStepSigmas[3 + k] = posSigmas[k];
        insStepSigmas[6 + k] = velSigmas[k];
    }
}

void InertialSubmodel::switchOff()
{
    // Drops a pending correction, so that feedbackErrors does not apply it when the sub-model is
    // enabled again. Position, velocity, attitude and calibration are kept, and a later enabled
    // step continues from them.
    if (insUpdatePending != 0)
        resetErrorState();
    std::uint8_t* flags[3] = {&insAttSigmaSet, &insPosSigmaSet, &insVelSigmaSet};
    double* sigmas[3] = {attSigmas, posSigmas, velSigmas};
    for (int g = 0; g < 3; ++g) {
        if (*flags[g] != 0) {
            for (int k = 0; k < 3; ++k)
                sigmas[g][k] = P::insSigmaReset;
            *flags[g] = 0;
        }
    }
    // Outputs are written on disabled steps as well, so the reported sigmas must be reset along
    // with their sources.
    for (double& v : insStepSigmas)
        v = P::insSigmaReset;
    insWasEnabled = 0;
}

void InertialSubmodel::writeOutputs(InertialOutputs& outputs)
{
    float position[3];
    for (int i = 0; i < 3; ++i) {
        position[i] = single(insStepPosition[i]);
        outputs.insOutPosition[i] = position[i];
    }
    // Adds the straight line from the last stop to this one. Stops at (3, 4, 0) and then (3, 0, 0)
    // give 5 + 4 = 9. If the event stays set while the position does not change, nothing is added.
    if (insStopEvent != 0) {
        float sum = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float dx = position[i] - insStopPosition[i];
            sum += dx * dx;
        }
        insDistance += std::sqrt(sum);
        *distancePlace = insDistance;
        for (int i = 0; i < 3; ++i)
            insStopPosition[i] = position[i];
    }
    // Transposes from column-major to row-major: row 0, column 1 is read at index 3 and written at
    // index 1.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            outputs.insOutAttitude[3 * r + c] = single(insStepAttitude[r + 3 * c]);
    for (int i = 0; i < 3; ++i) {
        outputs.insOutVelocity[i] = single(insStepVelocity[i]);
        outputs.insOutAcceleration[i] = single(insStepAcceleration[i]);
        outputs.insOutRate[i] = single(insStepRate[i]);
    }
    for (int i = 0; i < 9; ++i)
        outputs.insOutSigmas[i] = single(insStepSigmas[i]);
    outputs.insOutStopEvent = insStopEvent;
}
