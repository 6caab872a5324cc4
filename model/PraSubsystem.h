#pragma once
// Data of the fiducial pose subsystem, the part of FusionCoreModel that turns
// the observations of one image into the tracker's pose (PraData): it looks the
// observed identifiers up in its copy of the constellation, pairs each
// fiducial's three image points with its three 3-D points, picks at most 60
// well-spread correspondences, solves the camera pose and turns it into the
// device pose with the camera placement of the DeviceTable. Its operations are
// FusionCoreModel::initializePraSubsystem and FusionCoreModel::stepPraSubsystem
// (PraSubsystem.cpp); it computes only in the model of a PraModel (enablePra).
//
// Everything lives in fixed tables of the model; a step allocates nothing.
#include "model/outputs/PraData.h"
#include "model/fiducial/PraPoseSolver.h"

#include <cstdint>

constexpr int praConstellationRecords = 600;
// Matches a step uses: the second- and third-point tables hold this many.
constexpr int praMatchLimit = 200;
constexpr int praPointListSize = 600;

// Built-in parameters, copied into the model at construction and never
// changed. Record offsets and record numbers count records; the solver's own
// constants (axis permutation, centre factor, DOP and fit-error limits) are
// the ones prasolver applies.
struct PraParameters {
    double solveThreshold;                 // matched + confirmed points needed for a solve
    std::int32_t pointRecordOffsets[2];    // records of the second and third 3-D point after the found one
    float pointIdOffsets[2];               // identifiers given to the second and third point
    std::int32_t confirmationRecordOffsets[2]; // records whose identifier is compared
    float confirmationIdOffsets[2];        // identifier expected there, over the observed one
    double counterStarts[2];               // matched and confirmed counts at the start of a step
    double placementRecord;                // DeviceTable record of the camera placement, from 1
    std::int32_t placementReadOrder[9];    // parameters 20-28 (row by row) into A column by column
    double cameraAxisPermutation[9];
    double cameraCentreFactor;
    double dopBounds[2];                   // upper, lower
    double fitErrorLimit;
    double fitErrorSubstitute;
    double attitudeStdBounds[2];           // upper, lower
    double attitudeStdOffsets[3];
    double positionStdDepthGains[3];
    double positionStdBounds[2];           // upper, lower
    double positionStdOffsets[3];
    std::uint8_t countdownValues[2];       // an armed stage, the stage shifted in after it
    double stopStatus;                     // status, DOPs and fit error once no solve follows a solve
    double stopDop;
    double stopFitError;
};

inline constexpr PraParameters defaultPraParameters{
    .solveThreshold = 3.0,
    .pointRecordOffsets = {1, 2},
    .pointIdOffsets = {1.0f, 2.0f},
    .confirmationRecordOffsets = {1, 2},
    .confirmationIdOffsets = {1.0f, 2.0f},
    .counterStarts = {0.0, 0.0},
    .placementRecord = 2.0,
    .placementReadOrder = {1, 4, 7, 2, 5, 8, 3, 6, 9},
    .cameraAxisPermutation = {prasolver::kCameraAxisPermutation[0], prasolver::kCameraAxisPermutation[1],
                              prasolver::kCameraAxisPermutation[2], prasolver::kCameraAxisPermutation[3],
                              prasolver::kCameraAxisPermutation[4], prasolver::kCameraAxisPermutation[5],
                              prasolver::kCameraAxisPermutation[6], prasolver::kCameraAxisPermutation[7],
                              prasolver::kCameraAxisPermutation[8]},
    .cameraCentreFactor = prasolver::kCentreFactor,
    .dopBounds = {prasolver::kDopUpperBound, prasolver::kDopLowerBound},
    .fitErrorLimit = prasolver::kFitErrorLimit,
    .fitErrorSubstitute = prasolver::kFitErrorSubstitute,
    .attitudeStdBounds = {0.09, 0.002},
    .attitudeStdOffsets = {0.001, 0.001, 0.001},
    .positionStdDepthGains = {0.002, 0.002, 0.002},
    .positionStdBounds = {0.05, 0.001},
    .positionStdOffsets = {0.001, 0.001, 0.001},
    .countdownValues = {1, 0},
    .stopStatus = 0.0,
    .stopDop = 0.0,
    .stopFitError = 0.0,
};

// Correspondence tables of one point group (floats), filled per match at the
// match's position and not cleared between steps.
template <int Entries>
struct PraPointTable {
    float world[Entries][3];
    float image[Entries][2];
    float ids[Entries];
};

// The points a step selects from: first points of the matches, then the
// confirmed second points, then the confirmed third points, in match order.
struct PraPointList {
    double imageX[praPointListSize];
    double imageY[praPointListSize];
    double worldX[praPointListSize];
    double worldY[praPointListSize];
    double worldZ[praPointListSize];
    double ids[praPointListSize];
};

// States kept from step to step; zeroed by FusionCoreModel::initialize, then
// set by initializePraSubsystem.
struct PraState {
    // Parameter 5 and parameters 14-16 of every constellation record.
    double constellationIds[praConstellationRecords];
    double constellationPositions[3][praConstellationRecords];
    double constellationSize;          // last record the lookup may reach
    // Camera placement: device = A s + T for s in forward-right-down axes.
    double placementTranslation[3];
    double placementRotation[9];       // A, column by column
    // Each countdown runs the copy or the read while its first stage is 1.
    std::uint8_t constellationCountdown[2];
    std::uint8_t placementCountdown[2];
    std::uint8_t enabledBefore;
    std::uint8_t solveActive;

    PraPointTable<praPointListSize> firstPoints;
    PraPointTable<praMatchLimit> secondPoints;
    PraPointTable<praMatchLimit> thirdPoints;
    std::uint8_t secondConfirmed[praMatchLimit];
    std::uint8_t thirdConfirmed[praMatchLimit];
    double rowCount;
    double matchedCount;
    double confirmedCount;
    double pointCount;                 // P, entries of the point list in use
    PraPointList points;

    prasolver::SelectedSet selected;
    double selectedIds[praSelectedSlots];
    prasolver::PoseSolution solution;  // kept while no solve runs
    double rotation[9];                // device to world, column by column
    double position[3];
    prasolver::Workspace workspace;
};

// Scratch of a step: each value read is written earlier in the same step, so
// the start state leaves these 2.9 MB alone.
struct PraScratch {
    double distances[praPointListSize * praPointListSize]; // squared image distances, N x N
    double nearest[praPointListSize];                      // capped distance to the selected points
};
