#pragma once
// The fusion sub-model: fuses the IMU samples with the fiducial observations
// into CoreOutputs. Runs in the model of a KxCoreModel (enableFusion), one step
// per IMU sample, on the thread that steps that wrapper.
//
// Stand-in until the fusion sub-model is built: initialise writes the zero
// start outputs and a step does nothing.
#include "model/ModelRecords.h"

#include <cstdint>

struct FusionSubmodel {
    // The model frame zeroes the states, points errorStatus at its own slot and
    // sets the change-detector memories before initialize.
    void zeroStates();
    void initialize(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t& output);
    void step(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t newDataCounter,
              const double (&deltaAngle)[3], const double (&deltaVelocity)[3], const double& dt,
              const std::uint32_t& syncValue,
              const FiducialObservation (&observations)[fiducialObservationRows],
              const std::uint32_t& observationTick, const std::uint8_t (&reservedInput)[8],
              std::uint32_t imuTick, const double (&platformAttitude)[6],
              const ConstellationTable& constellation, const DeviceTable& deviceTable,
              std::int32_t& output, std::uint8_t enableFusion);

    const char** errorStatus;
    // One-byte memories of the inertial stage's eight change detectors.
    std::uint8_t changeDetectorMemory[8];
};

// What the model frame writes into changeDetectorMemory at initialise.
constexpr std::uint8_t initialChangeDetectorMemory[8] = {1, 1, 1, 3, 3, 3, 3, 3};
