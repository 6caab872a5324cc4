#pragma once
// The inertial sub-model: navigates from the IMU increments alone. Every model
// carries and steps one, but no wrapper switches it on (enableInertial stays
// 0), so a step computes nothing.
//
// Stand-in until the inertial sub-model is built: initialise writes the zero
// start outputs and a step does nothing.
#include "model/ModelRecords.h"

#include <cstdint>

struct InertialSubmodel {
    // The model frame zeroes the states, points errorStatus at its own slot,
    // initialises, and then restarts both step counters.
    void zeroStates();
    void initialize(InertialOutputs& outputs);
    void step(const double& dt, const double (&deltaAngle)[3], const double (&deltaVelocity)[3],
              const double (&auxiliaryTriple)[3], std::uint8_t auxiliaryFlag, double profile,
              InertialOutputs& outputs, std::uint8_t enableInertial);

    const char** errorStatus;
    std::uint16_t insCounterA;
    std::uint16_t insCounterB;
};

constexpr std::uint16_t insCounterRestart = 0;
