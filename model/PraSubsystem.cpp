// Fiducial pose subsystem: from the observation rows of one image to PraData.
#include "model/FusionCoreModel.h"
#include "model/numeric/Numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kMinusInf = numeric::kMinusInf;
constexpr double kPlusInf = numeric::kInf;
// Distances at or beyond this (squared, normalised units) count as equally far
// in the farthest-point rule.
constexpr double kFarthestCap = 100.0;

// Takes the first stage of a start-up countdown and shifts the countdown.
bool takeCountdownStage(std::uint8_t (&countdown)[2], const PraParameters& p)
{
    const bool due = countdown[0] == p.countdownValues[0];
    countdown[0] = countdown[1];
    countdown[1] = p.countdownValues[1];
    return due;
}

void armCountdown(std::uint8_t (&countdown)[2], const PraParameters& p)
{
    countdown[0] = p.countdownValues[0];
    countdown[1] = p.countdownValues[0];
}

int findRecord(const PraState& s, double id)
{
    for (int r = 0; r < praConstellationRecords; ++r) {
        if (s.constellationIds[r] == id)
            return r;
    }
    return -1;
}

template <int Entries>
void storePoint(PraPointTable<Entries>& table, int n, const PraState& s, int record, float x, float y, float id)
{
    for (int k = 0; k < 3; ++k)
        table.world[n][k] = static_cast<float>(s.constellationPositions[k][record]);
    table.image[n][0] = x;
    table.image[n][1] = y;
    table.ids[n] = id;
}

// Looks every observed identifier up and fills the correspondence tables at
// the match positions. Only a matched row is confirmed (an unmatched row has no
// record its neighbours could belong to), and rows past the 200th match are
// ignored: the second- and third-point tables hold no more.
void matchObservations(PraState& s, const PraParameters& p, const FiducialObservation* rows)
{
    const int lastRecord = static_cast<int>(s.constellationSize) - 1;
    const auto recordAfter = [lastRecord](int record, int offset) { return std::min(record + offset, lastRecord); };

    double rowCount = 0.0;
    double matched = p.counterStarts[0];
    double confirmed = p.counterStarts[1];
    int n = 0;
    for (int i = 0; i < fiducialObservationRows; ++i) {
        const FiducialObservation& row = rows[i];
        if (row.id == 0.0f)
            continue;
        rowCount += 1.0;
        if (n == praMatchLimit)
            continue;
        const int r = findRecord(s, row.id);
        if (r < 0)
            continue;
        matched += 1.0;
        storePoint(s.firstPoints, n, s, r, row.x1, row.y1, row.id);
        storePoint(s.secondPoints, n, s, recordAfter(r, p.pointRecordOffsets[0]), row.x2, row.y2,
                   row.id + p.pointIdOffsets[0]);
        storePoint(s.thirdPoints, n, s, recordAfter(r, p.pointRecordOffsets[1]), row.x3, row.y3,
                   row.id + p.pointIdOffsets[1]);
        const float second = row.id + p.confirmationIdOffsets[0];
        const float third = row.id + p.confirmationIdOffsets[1];
        s.secondConfirmed[n] = s.constellationIds[recordAfter(r, p.confirmationRecordOffsets[0])] == second;
        s.thirdConfirmed[n] = s.constellationIds[recordAfter(r, p.confirmationRecordOffsets[1])] == third;
        confirmed += s.secondConfirmed[n] + s.thirdConfirmed[n];
        ++n;
    }
    // No row with an identifier: one empty row, which is not looked up.
    s.rowCount = rowCount == 0.0 ? 1.0 : rowCount;
    s.matchedCount = matched;
    s.confirmedCount = confirmed;
}

template <int Entries>
void appendPoint(PraPointList& list, int at, const PraPointTable<Entries>& table, int n)
{
    list.imageX[at] = table.image[n][0];
    list.imageY[at] = table.image[n][1];
    list.worldX[at] = table.world[n][0];
    list.worldY[at] = table.world[n][1];
    list.worldZ[at] = table.world[n][2];
    list.ids[at] = table.ids[n];
}

// First points, confirmed second points, confirmed third points: P = matched
// + confirmed, all from this step's matches.
void buildPointList(PraState& s)
{
    const int matches = static_cast<int>(s.matchedCount);
    int at = 0;
    for (int n = 0; n < matches; ++n)
        appendPoint(s.points, at++, s.firstPoints, n);
    for (int n = 0; n < matches; ++n) {
        if (s.secondConfirmed[n])
            appendPoint(s.points, at++, s.secondPoints, n);
    }
    for (int n = 0; n < matches; ++n) {
        if (s.thirdConfirmed[n])
            appendPoint(s.points, at++, s.thirdPoints, n);
    }
    s.pointCount = at;
}

// Index of the first largest value; the scan starts at the first value that is
// not NaN and a later value replaces the best only when strictly larger. All
// NaN gives index 0.
int firstLargest(const double* values, int n, double& best)
{
    int index = 0;
    best = values[0];
    int i = 0;
    while (i < n && std::isnan(values[i]))
        ++i;
    if (i < n) {
        index = i;
        best = values[i];
        for (++i; i < n; ++i) {
            if (values[i] > best) {
                best = values[i];
                index = i;
            }
        }
    }
    return index;
}

void takeSlot(PraState& s, int slot, int point)
{
    constexpr int m = prasolver::kMaxPoints;
    const PraPointList& list = s.points;
    s.selected.imagePoints[slot] = list.imageX[point];
    s.selected.imagePoints[m + slot] = list.imageY[point];
    s.selected.worldPoints[slot] = list.worldX[point];
    s.selected.worldPoints[m + slot] = list.worldY[point];
    s.selected.worldPoints[2 * m + slot] = list.worldZ[point];
    s.selectedIds[slot] = list.ids[point];
}

// Picks at most 60 well-spread points: the pair farthest apart, the points
// farthest on either side of the line through them, then repeatedly the point
// farthest from those taken.
void selectCorrespondences(PraState& s, PraScratch& scratch)
{
    s.selected = prasolver::SelectedSet{};
    std::fill(std::begin(s.selectedIds), std::end(s.selectedIds), 0.0);
    const int count = static_cast<int>(s.pointCount);
    if (count < 4)
        return;
    const int target = std::min(count, prasolver::kMaxPoints);
    const double* x = s.points.imageX;
    const double* y = s.points.imageY;
    double* D = scratch.distances;

    // Squared image distances: the lower triangle, mirrored.
    for (int j = 0; j < count; ++j) {
        D[j + count * j] = 0.0;
        for (int i = j + 1; i < count; ++i) {
            const double dx = x[i] - x[j];
            const double dy = y[i] - y[j];
            const double d = dx * dx + dy * dy;
            D[i + count * j] = d;
            D[j + count * i] = d;
        }
    }

    // The farthest pair: per column its largest distance, then the column
    // with the largest of those.
    double* columnMax = scratch.nearest;
    int farthestOf[praPointListSize];
    for (int j = 0; j < count; ++j)
        farthestOf[j] = firstLargest(D + count * j, count, columnMax[j]);
    double largest = 0.0;
    const int b = firstLargest(columnMax, count, largest);
    const int a = farthestOf[b];

    // Signed distances from the line a-b pick the outermost point on each side.
    const double direction[2] = {x[b] - x[a], y[b] - y[a]};
    const double length = numeric::scaledNorm(2, direction, 1);
    const double nx = -direction[1] / length;
    const double ny = direction[0] / length;
    double highest = kMinusInf;
    double lowest = kPlusInf;
    int left = 0;
    int right = 0;
    for (int i = 0; i < count; ++i) {
        if (i == a || i == b)
            continue;
        const double side = nx * (x[i] - x[a]) + ny * (y[i] - y[a]);
        if (side > highest) {
            highest = side;
            left = i;
        }
        if (side < lowest) {
            lowest = side;
            right = i;
        }
    }

    // Distance of every point to the taken ones, capped; NaN distances are
    // ignored. Updated as points are taken.
    double* nearest = scratch.nearest;
    std::fill(nearest, nearest + count, kFarthestCap);
    const auto take = [&](int slot, int point) {
        takeSlot(s, slot, point);
        const double* column = D + count * point;
        for (int c = 0; c < count; ++c) {
            if (column[c] < nearest[c])
                nearest[c] = column[c];
        }
    };
    take(0, a);
    take(1, b);
    take(2, left);
    take(3, right);
    for (int slot = 4; slot < target; ++slot) {
        double best = 0.0;
        int next = 0;
        for (int c = 0; c < count; ++c) {
            if (nearest[c] > best) {
                best = nearest[c];
                next = c;
            }
        }
        take(slot, next);
    }
    s.selected.selectedCount = target;
}

// Once no solve follows a solve, the figures of the current step say so.
void reportStop(prasolver::PoseSolution& solution, const PraParameters& p)
{
    solution.status = p.stopStatus;
    solution.gdop = p.stopDop;
    solution.rotationDop = p.stopDop;
    solution.translationDop = p.stopDop;
    solution.fitError = p.stopFitError;
}

// hi above hi, lo below lo, else v; NaN passes.
double clampValue(double v, double lo, double hi)
{
    if (v > hi)
        return hi;
    if (v < lo)
        return lo;
    return v;
}

} // namespace

void FusionCoreModel::clearPraConstellation()
{
    PraState& s = stateArea->pra;
    std::fill(std::begin(s.constellationIds), std::end(s.constellationIds), 0.0);
    for (auto& axis : s.constellationPositions)
        std::fill(std::begin(axis), std::end(axis), 0.0);
    std::fill(std::begin(s.placementTranslation), std::end(s.placementTranslation), 0.0);
    std::fill(std::begin(s.placementRotation), std::end(s.placementRotation), 0.0);
    s.solution.meanDepth = 0.0;
    std::fill(std::begin(s.solution.attitudeDeviation), std::end(s.solution.attitudeDeviation), 0.0);
    std::fill(std::begin(s.solution.positionDeviation), std::end(s.solution.positionDeviation), 0.0);
}

void FusionCoreModel::initializePraOutputs()
{
    PraState& s = stateArea->pra;
    s.solution.status = 0.0;
    s.solution.fitError = 0.0;
    s.solution.gdop = 0.0;
    s.solution.rotationDop = 0.0;
    s.solution.translationDop = 0.0;
    std::fill(std::begin(s.rotation), std::end(s.rotation), 0.0);
    std::fill(std::begin(s.position), std::end(s.position), 0.0);
}

void FusionCoreModel::initializePraSubsystem()
{
    PraState& s = stateArea->pra;
    const PraParameters& p = *parameters;
    clearPraConstellation();
    initializePraOutputs();
    armCountdown(s.constellationCountdown, p);
    armCountdown(s.placementCountdown, p);
    s.constellationSize = praConstellationRecords;
    std::memset(static_cast<void*>(&s.firstPoints), 0, sizeof s.firstPoints);
    std::memset(static_cast<void*>(&s.secondPoints), 0, sizeof s.secondPoints);
    std::memset(static_cast<void*>(&s.thirdPoints), 0, sizeof s.thirdPoints);
    s.matchedCount = p.counterStarts[0];
    s.confirmedCount = p.counterStarts[1];
    outputArea->pra = PraData{};
}

void FusionCoreModel::copyPraConstellation()
{
    PraState& s = stateArea->pra;
    const ConstellationTable& table = inputArea->constellation;
    for (int r = 0; r < praConstellationRecords; ++r) {
        s.constellationIds[r] = table.at(r, pseIdentifier);
        for (int k = 0; k < 3; ++k)
            s.constellationPositions[k][r] = table.at(r, psePosition + k);
    }
}

void FusionCoreModel::readPraDevicePlacement()
{
    PraState& s = stateArea->pra;
    const PraParameters& p = *parameters;
    const DeviceTable& table = inputArea->deviceTable;
    const int record = static_cast<int>(p.placementRecord) - 1;
    for (int k = 0; k < 3; ++k)
        s.placementTranslation[k] = table.at(record, psePosition + k);
    for (int k = 0; k < 9; ++k)
        s.placementRotation[k] = table.at(record, pseRotation - 1 + p.placementReadOrder[k]);
}

void FusionCoreModel::updatePraPose()
{
    PraState& s = stateArea->pra;
    const PraParameters& p = *parameters;
    const bool solve = s.matchedCount + s.confirmedCount >= p.solveThreshold;
    if (solve) {
        s.solveActive = 1;
        prasolver::solvePose(s.selected, s.solution, s.workspace);
        // A pose whose residuals show a wrong correspondence (a misread
        // identifier) is no pose, however the solver converged.
        if (s.solution.status != 0.0 && !(s.solution.fitError < posecore::kWrongCorrespondenceResidual))
            s.solution.status = 0.0;
    }

    // Device pose: rotation = R_c A^T, position = C - rotation T.
    const double* Rc = s.solution.cameraRotation;
    const double* A = s.placementRotation;
    const double* T = s.placementTranslation;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            s.rotation[i + 3 * j] = Rc[i] * A[j] + Rc[i + 3] * A[j + 3] + Rc[i + 6] * A[j + 6];
    }
    for (int i = 0; i < 3; ++i)
        s.position[i] =
            s.solution.cameraCentre[i] - (s.rotation[i] * T[0] + s.rotation[i + 3] * T[1] + s.rotation[i + 6] * T[2]);

    if (!solve && s.solveActive) {
        reportStop(s.solution, p);
        s.solveActive = 0;
    }
}

void FusionCoreModel::stepPraSubsystem()
{
    PraState& s = stateArea->pra;
    const PraParameters& p = *parameters;

    if (inputArea->enables.enablePra == 0) {
        if (s.enabledBefore) {
            if (s.solveActive) {
                reportStop(s.solution, p);
                s.solveActive = 0;
            }
            s.enabledBefore = 0;
        }
        return;
    }
    if (!s.enabledBefore) {
        armCountdown(s.constellationCountdown, p);
        armCountdown(s.placementCountdown, p);
        s.enabledBefore = 1;
    }

    if (takeCountdownStage(s.constellationCountdown, p))
        copyPraConstellation();
    matchObservations(s, p, stateArea->observations);
    buildPointList(s);
    selectCorrespondences(s, *praScratch);
    if (takeCountdownStage(s.placementCountdown, p))
        readPraDevicePlacement();
    updatePraPose();

    // Deviations from the solver's current (possibly kept) values.
    const prasolver::PoseSolution& solution = s.solution;
    const double* sa = solution.attitudeDeviation;
    const double* sp = solution.positionDeviation;
    const double ca = clampValue(std::fmax(std::fmax(sa[0], sa[1]), sa[2]), p.attitudeStdBounds[1],
                                 p.attitudeStdBounds[0]);
    const double cp = clampValue(std::fmax(std::fmax(sp[0], sp[1]), sp[2]), p.positionStdBounds[1],
                                 p.positionStdBounds[0]);

    PraData& out = outputArea->pra;
    out.status = solution.status;
    std::copy(std::begin(s.rotation), std::end(s.rotation), out.rotation);
    std::copy(std::begin(s.position), std::end(s.position), out.position);
    for (int k = 0; k < 3; ++k) {
        out.attitudeStd[k] = p.attitudeStdOffsets[k] + ca;
        out.positionStd[k] = p.positionStdDepthGains[k] * solution.meanDepth + cp + p.positionStdOffsets[k];
    }
    out.rowCount = s.rowCount;
    out.matchedCount = s.matchedCount;
    out.selectedCount = s.selected.selectedCount;
    out.gdop = solution.gdop;
    out.rotationDop = solution.rotationDop;
    out.translationDop = solution.translationDop;
    out.fitError = solution.fitError;
    std::copy(std::begin(s.selectedIds), std::end(s.selectedIds), out.selectedIds);
    out.imageTick = inputArea->tick;
}
