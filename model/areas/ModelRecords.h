#pragma once
// The input and output areas of the embedded model (FusionCoreModel). Plain
// records of fixed size, zero-filled when the model is built; the wrappers
// write the inputs before a step and read the outputs after it.
#include "model/outputs/CoreOutputs.h"
#include "model/areas/FiducialObservation.h"
#include "model/areas/ModelTables.h"
#include "model/outputs/PraData.h"

#include <cstdint>

constexpr int image640x480Bytes = 640 * 480;
constexpr int image1280x960Bytes = 1280 * 960;
constexpr int image1280x1024Bytes = 1280 * 1024;

// Which part of the model computes; each wrapper constructor switches on
// exactly one, nothing else writes them.
struct ModelEnables {
    std::uint8_t enableFusion;    // FusionSubmodel (KxCoreModel)
    std::uint8_t enableImage;     // ImageSubmodel (IpModel)
    std::uint8_t enableInertial;  // InertialSubmodel (no wrapper)
    std::uint8_t enablePra;       // fiducial pose subsystem (PraModel)
};

struct ModelInputs {
    // One IMU sample (KxCoreModel).
    double dt;                   // seconds since the previous sample
    double deltaAngle[3];        // rad
    double deltaVelocity[3];     // m/s
    double auxiliaryTriple[3];   // always 0; read only by the InertialSubmodel
    std::uint8_t auxiliaryFlag;  // always 0
    double profile;              // motion profile code
    // Image model switches (IpModel).
    std::uint8_t whiteCenterEyes;
    std::uint16_t filterFidMod;
    std::uint8_t autoExposure;
    std::uint32_t syncValue;        // IMU tick of a sample marking a camera frame, else 0
    std::uint32_t observationTick;  // IMU tick of the image the observations come from, 0 = none
    std::uint8_t reservedInput[8];  // always 0
    // IMU tick of the step (KxCoreModel), or of the image (setObservations).
    std::uint32_t tick;
    double platformAttitude[6];     // always 0
    std::int32_t newDataCounter;    // always 0
    std::uint8_t image1280x960[image1280x960Bytes];  // image type 40, row by row
    ConstellationTable constellation;
    DeviceTable deviceTable;
    ModelEnables enables;
    std::uint16_t observationIds[fiducialObservationRows];      // 0 = empty slot
    float observationPoints[fiducialObservationRows][6];        // x1, y1, x2, y2, x3, y3
    std::uint16_t imageType;        // code of the last image handed in (10, 30 or 40)
    std::uint8_t image640x480[image640x480Bytes];      // image type 10
    std::uint8_t image1280x1024[image1280x1024Bytes];  // image type 30
};

constexpr int candidateSlots = 250;

// Fiducial candidates of one image (ImageSubmodel). Slot i of every array
// belongs to the i-th analysed candidate.
struct CandidateOutputs {
    float points[candidateSlots][6];        // x1, y1, x2, y2, x3, y3; x column, y row, first pixel (1, 1)
    std::int16_t boxes[candidateSlots][4];  // x, y (from 0), width, height; full-resolution pixels
    std::int16_t ids[candidateSlots];
    std::uint8_t count;                     // valid slots
    std::uint8_t valid[candidateSlots];
    std::int8_t exposureDecision;           // +1 raise, -1 lower, 0 keep
};

// Outputs of the InertialSubmodel; nothing outside it reads them.
struct InertialOutputs {
    std::int16_t insOutTag;
    std::uint32_t insOutCounterA;
    std::uint32_t insOutCounterB;
    std::uint8_t insOutAligned;
    float insOutAttitude[9];       // row by row
    float insOutPosition[3];
    float insOutVelocity[3];
    float insOutAcceleration[3];
    float insOutRate[3];
    float insOutSigmas[9];         // attitude, position, velocity
    std::uint8_t insOutStopEvent;
    float insOutStopRecord[22];
    float insOutDistance;
};

struct ModelOutputs {
    InertialOutputs inertial;
    CandidateOutputs candidates;
    CoreOutputs core;               // CoreAhrsRecord and CoreStateBlock
    std::int32_t fusionOutput;      // the FusionSubmodel's further output; stays 0
    PraData pra;
};
