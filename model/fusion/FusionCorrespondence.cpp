// The correspondence stage of the fusion sub-model: detections matched to the
// constellation by id, at most 20 well-spread point pairs selected for the
// camera pose solver, and the solved pose turned into the tracker's pose
// record.
#include "model/fusion/FusionMath.h"
#include "model/fusion/FusionSubmodel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using P = FusionParameters;
using namespace fusionmath;

// "Better" in the selection's comparisons: NaN never wins, and a NaN start
// value gives way to the first number.
bool larger(double value, double best) { return value > best || (best != best && value == value); }
bool smaller(double value, double best) { return value < best || (best != best && value == value); }

int sign(double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }

} // namespace

void FusionSubmodel::correspondenceStage()
{
    runWhileHeld(
        gatheringActive, gatherEnable != 0, [this] { gatherCorrespondences(); }, [this] { stopGathering(); });
}

void FusionSubmodel::gatherCorrespondences()
{
    const ObservationMatrix& obs = observationMatrix;
    const ConstellationCopy& work = constellationWork;
    constexpr int last = P::constellationRows - 1;
    int matches = 0;
    double consistency = 0.0;
    for (int row = 0; row < obs.rows; ++row) {
        const float id = obs.values[0][row];
        int r = 0;
        bool found = false;
        for (int q = 0; q < P::constellationRows; ++q) {
            if (work.pointId[q] == static_cast<double>(id)) {
                r = q;
                found = true;
                break;
            }
        }
        // The lists hold 200 fiducials; later matches leave no trace.
        if (found && matches == P::maxMatchedFiducials)
            continue;
        if (found) {
            const int k = matches++;
            const int offsets[3] = {0, P::secondPointOffset, P::thirdPointOffset};
            const float ids[3] = {id, id + P::secondIdOffset, id + P::thirdIdOffset};
            for (int point = 0; point < 3; ++point) {
                const int q = std::min(r + offsets[point], last);
                for (int j = 0; j < 3; ++j)
                    matched.position[k][point][j] = static_cast<float>(work.position[j][q]);
                matched.image[k][point][0] = obs.values[1 + 2 * point][row];
                matched.image[k][point][1] = obs.values[2 + 2 * point][row];
                matched.id[k][point] = ids[point];
            }
        }
        // Whether matched or not: do the next two constellation points carry
        // the fiducial's next ids?
        const float next[2] = {id + P::secondIdOffset, id + P::thirdIdOffset};
        for (int j = 0; j < 2; ++j)
            if (work.pointId[std::min(r + 1 + j, last)] == static_cast<double>(next[j]))
                consistency += 1.0;
    }
    matchCount = matches;
    consistencyCount = consistency;

    // Candidates: all first points, then the second, then the third. Stray
    // consistency hits of unmatched rows never reach past the pairs built.
    for (int point = 0; point < 3; ++point)
        for (int k = 0; k < matches; ++k) {
            const int c = point * matches + k;
            candidates.u[c] = matched.image[k][point][0];
            candidates.v[c] = matched.image[k][point][1];
            candidates.x[c] = matched.position[k][point][0];
            candidates.y[c] = matched.position[k][point][1];
            candidates.z[c] = matched.position[k][point][2];
            candidates.id[c] = matched.id[k][point];
        }
    const double count = std::fmin(static_cast<double>(P::maxCandidates), matchCount + consistencyCount);
    pointCount = static_cast<int>(std::min(count, 3.0 * matches));

    selectPoints();
    solverGate = matchCount >= P::minFiducials &&
                         std::clamp(matchCount, P::fiducialWeightMin, P::fiducialWeightMax) * imageSpread >=
                             P::minSpreadProduct
                     ? 1
                     : 0;
    buildPoseRecord();

    const fusionsolver::PoseSolverOutputs& o = solverOutputs;
    poseSolved = o.poseValid;
    correspondenceInfo[0] = matchCount;
    correspondenceInfo[1] = selectedCount;
    correspondenceInfo[2] = imageSpread;
    correspondenceInfo[3] = o.poseMaxResidual;
    correspondenceInfo[4] = o.poseValid != 0 ? 1.0 : 0.0;
    correspondenceInfo2[0] = o.poseGdop;
    correspondenceInfo2[1] = o.posePdop;
    correspondenceInfo2[2] = o.poseOdop;

    // Measured image points of the first 20 selection rows against those the
    // latched solution predicts (first camera axis optical).
    const FrameLatch& latch = measurementLatch;
    double centre[3], g[9];
    apply3(latch.attitude, cameraLeverArm, centre);
    for (int i = 0; i < 3; ++i)
        centre[i] += latch.position[i];
    multiply3(latch.attitude, cameraMountingRotation, g);
    const double* image = solverInputs.selectedImagePoints;
    const double* fiducial = solverInputs.selectedFiducialPoints;
    constexpr int rows = fusionsolver::kMaxPairs;
    for (int k = 0; k < P::selectionTarget; ++k) {
        const double f[3] = {fiducial[k] - centre[0], fiducial[k + rows] - centre[1], fiducial[k + 2 * rows] - centre[2]};
        double w[3];
        applyTransposed3(g, f, w);
        const double divisor = w[0] == 0.0 ? 1.0 : w[0];
        const double u = image[k], v = image[k + rows];
        correspondenceMatrix[k] = u;
        correspondenceMatrix[20 + k] = v;
        correspondenceMatrix[40 + k] = u - w[1] / divisor;
        correspondenceMatrix[60 + k] = v - w[2] / divisor;
        correspondenceMatrix[80 + k] = k < selectedCount ? candidates.id[selectedIndex[k]] : 0.0;
    }
}

namespace {

// far(j) and farDistance(j) for candidates 0..n-1: the scan of column j in
// increasing order with "larger" (ties keep the lowest number, NaN never
// wins, a NaN start gives way to the first number).
void farthestPartners(CandidatePairs& c, int n)
{
    auto distance = [&c](int i, int j) {
        const double du = c.u[i] - c.u[j], dv = c.v[i] - c.v[j];
        return du * du + dv * dv;
    };
    bool finite = true;
    for (int k = 0; k < n; ++k)
        finite = finite && std::isfinite(c.u[k]) && std::isfinite(c.v[k]);
    if (!finite) {
        for (int j = 0; j < n; ++j) {
            int best = 0;
            double bestDistance = distance(0, j);
            for (int i = 1; i < n; ++i) {
                const double d = distance(i, j);
                if (larger(d, bestDistance)) {
                    best = i;
                    bestDistance = d;
                }
            }
            c.far[j] = best;
            c.farDistance[j] = bestDistance;
        }
        return;
    }
    // No NaN distance: each pair once, both ends offered in increasing order
    // without branches. A candidate's own distance 0 never beats the start
    // value, which is not negative.
    c.far[0] = 0;
    c.farDistance[0] = 0.0;
    for (int j = 1; j < n; ++j) {
        const double d = distance(0, j);
        c.far[j] = 0;
        c.farDistance[j] = d;
        if (d > c.farDistance[0]) {
            c.far[0] = j;
            c.farDistance[0] = d;
        }
    }
    for (int j = 2; j < n; ++j) {
        int bestJ = c.far[j];
        double distanceJ = c.farDistance[j];
        for (int i = 1; i < j; ++i) {
            const double d = distance(i, j);
            const bool forJ = d > distanceJ;
            distanceJ = forJ ? d : distanceJ;
            bestJ = forJ ? i : bestJ;
            const bool forI = d > c.farDistance[i];
            c.farDistance[i] = forI ? d : c.farDistance[i];
            c.far[i] = forI ? j : c.far[i];
        }
        c.far[j] = bestJ;
        c.farDistance[j] = distanceJ;
    }
}

} // namespace

void FusionSubmodel::selectPoints()
{
    const int n = pointCount;
    CandidatePairs& c = candidates;
    double* image = solverInputs.selectedImagePoints;
    double* fiducial = solverInputs.selectedFiducialPoints;
    std::fill_n(image, 2 * fusionsolver::kMaxPairs, 0.0);
    std::fill_n(fiducial, 3 * fusionsolver::kMaxPairs, 0.0);
    if (n < P::minCandidates) {
        selectedCount = 0.0;
        imageSpread = 0.0;
        return;
    }
    const int target = std::min({P::selectionTarget, n, P::solverCapacity});
    auto distance = [&c](int i, int j) {
        const double du = c.u[i] - c.u[j], dv = c.v[i] - c.v[j];
        return du * du + dv * dv;
    };

    // The two points farthest apart: far(j) is the first candidate at the
    // largest distance from j, farDistance(j) that distance.
    farthestPartners(c, n);
    int s1 = 0;
    for (int j = 1; j < n; ++j)
        if (larger(c.farDistance[j], c.farDistance[s1]))
            s1 = j;
    const int s0 = c.far[s1];

    // The extremes on either side of the line through them.
    double nu = -(c.v[s1] - c.v[s0]), nv = c.u[s1] - c.u[s0];
    const double length = std::hypot(nu, nv);
    nu /= length;
    nv /= length;
    auto side = [&](int k) { return (c.u[k] - c.u[s0]) * nu + (c.v[k] - c.v[s0]) * nv; };
    int s2 = -1, s3 = -1;
    double d2 = 0.0, d3 = 0.0;
    for (int k = 0; k < n; ++k) {
        if (k == s0 || k == s1)
            continue;
        const double d = side(k);
        if (s2 < 0 || larger(d, d2)) {
            s2 = k;
            d2 = d;
        }
        if (s3 < 0 || smaller(d, d3)) {
            s3 = k;
            d3 = d;
        }
    }
    if (s2 < 0) {
        s2 = s3 = 0;
        d2 = d3 = side(0);
    }

    // Spread: on one side the farther extreme's distance from the line;
    // otherwise the smallest, over the four lines from s0 or s1 to s2 or s3,
    // of the farther remaining point's distance from that line.
    double spread;
    if (sign(d2) == sign(d3)) {
        spread = std::fabs(d2) > std::fabs(d3) ? std::fabs(d2) : std::fabs(d3);
    } else {
        auto fromLine = [&c](int a, int b, int p) {
            const double bu = c.u[b] - c.u[a], bv = c.v[b] - c.v[a];
            const double pu = c.u[p] - c.u[a], pv = c.v[p] - c.v[a];
            return std::fabs(bu * pv - bv * pu) / std::hypot(bu, bv);
        };
        const int lines[4][4] = {{s0, s2, s1, s3}, {s0, s3, s1, s2}, {s1, s2, s0, s3}, {s1, s3, s0, s2}};
        spread = std::numeric_limits<double>::quiet_NaN();
        for (const auto& l : lines) {
            const double a = fromLine(l[0], l[1], l[2]), b = fromLine(l[0], l[1], l[3]);
            spread = std::fmin(spread, a > b ? a : b);
        }
    }
    imageSpread = 2.0 * std::atan(P::spreadFactor * spread);

    // Greedy completion: the candidate farthest from the selection so far.
    std::fill_n(c.nearestSelected, n, P::distanceCap);
    int count = 0;
    auto choose = [&](int k) {
        selectedIndex[count++] = k;
        // The minimum of a NaN distance is the other value.
        for (int i = 0; i < n; ++i) {
            const double d = distance(i, k);
            c.nearestSelected[i] = d < c.nearestSelected[i] ? d : c.nearestSelected[i];
        }
    };
    for (int k : {s0, s1, s2, s3})
        choose(k);
    while (count < target) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (larger(c.nearestSelected[i], c.nearestSelected[best]))
                best = i;
        choose(best);
    }

    selectedCount = target;
    constexpr int rows = fusionsolver::kMaxPairs;
    for (int k = 0; k < target; ++k) {
        const int i = selectedIndex[k];
        image[k] = c.u[i];
        image[k + rows] = c.v[i];
        fiducial[k] = c.x[i];
        fiducial[k + rows] = c.y[i];
        fiducial[k + 2 * rows] = c.z[i];
    }
}

void FusionSubmodel::buildPoseRecord()
{
    fusionsolver::PoseSolverOutputs& o = solverOutputs;
    if (solverGate == 0) {
        // Cleared once when the solver stops running.
        if (solverRan != 0) {
            solverRan = 0;
            if (velocityFormed != 0) {
                velocityValid = 0;
                velocityFormed = 0;
            }
            o.poseMaxResidual = 0.0;
            o.poseGdop = o.posePdop = o.poseOdop = 0.0;
            poseRecord = PoseRecord{};
            o.poseValid = 0;
        }
        return;
    }
    solverRan = 1;
    fusionsolver::PoseSolverInputs& in = solverInputs;
    in.selectedCount = selectedCount;
    in.trackingState = machine.trackingState;
    in.maxPraError = settings.maxPraError;
    std::copy_n(settings.odopThreshold, 4, in.odopThreshold);
    fusionsolver::solvePose(in, o, solverWorkspace);

    // The tracker's pose from the camera's, and its position aligned.
    double b[9], offset[3], p[3], aligned[3];
    multiplyTransposed3(o.cameraAttitude, cameraMountingRotation, b);
    apply3(b, cameraLeverArm, offset);
    for (int i = 0; i < 3; ++i)
        p[i] = o.cameraPosition[i] - offset[i];
    apply3(alignmentRotation, p, aligned);

    const double state = machine.trackingState;
    if (o.poseValid != 0) {
        // A velocity from two valid poses close enough in time; none before
        // a first pose exists.
        const double interval = measurementLatch.startTime - lastPoseTime;
        velocityValid = havePreviousPose != 0 && interval >= P::minVelocityInterval &&
                                interval <= settings.loseLockDelayFixed
                            ? 1
                            : 0;
        for (int i = 0; i < 3; ++i)
            poseVelocity[i] = velocityValid != 0 ? (aligned[i] - lastAlignedPosition[i]) / interval : 0.0;
        lastPoseTime = measurementLatch.startTime;
        std::copy_n(aligned, 3, lastAlignedPosition);
        havePreviousPose = 1;
        velocityFormed = 1;
    } else if (velocityFormed != 0) {
        velocityValid = 0;
        velocityFormed = 0;
    }
    const bool fix = (state == P::fixStateSearch || state == P::fixStateLost) && o.poseValid != 0;
    poseMeasurementAvailable = velocityValid != 0 && o.poseValid != 0 && !fix ? 1 : 0;

    double q[9];
    multiply3(measurementLatch.alignment, b, q);
    multiply3(alignmentRotation, b, measuredAttitude);
    const double noise = P::recordNoiseScale * P::recordNoiseScale;
    for (int r = 0; r < 3; ++r) {
        double* row = poseRecord.rows[r];
        for (int k = 0; k < 3; ++k) {
            row[k] = q[k + 3 * r];
            row[5 + k] = o.attitudeMeasurementCovariance[k + 3 * r];
            row[8 + k] = o.positionMeasurementCovariance[k + 3 * r];
            row[11 + k] = k == r ? noise : 0.0;
        }
        row[3] = aligned[r];
        row[4] = poseVelocity[r];
    }
    poseRecord.poseFixValid() = fix ? 1.0 : 0.0;
    poseRecord.fixKind() = P::fixKindLost * (state == P::fixStateLost ? 1.0 : 0.0) + (state == P::fixStateSearch ? 1.0 : 0.0);
    poseRecord.poseAvailable() = o.poseValid != 0 ? 1.0 : 0.0;
}

void FusionSubmodel::stopGathering()
{
    if (solverRan != 0) {
        gatherEnable = 0;
        solverGate = 0;
        buildPoseRecord();
    }
    poseSolved = 0;
    std::fill_n(correspondenceMatrix, 100, 0.0);
    poseRecord = PoseRecord{};
    std::fill_n(correspondenceInfo, 5, 0.0);
    std::fill_n(correspondenceInfo2, 3, 0.0);
    std::fill_n(measuredAttitude, 9, 0.0);
}
