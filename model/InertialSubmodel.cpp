/*
 * Zeroes the two step counters and resets the outputs to a default record; a step changes neither
 * of them.
 */
#include "model/InertialSubmodel.h"

void InertialSubmodel::zeroStates()
{
    insCounterA = 0;
    insCounterB = 0;
}

void InertialSubmodel::initialize(InertialOutputs& outputs)
{
    outputs = InertialOutputs{};
}

void InertialSubmodel::step(const double&, const double (&)[3], const double (&)[3],
                            const double (&)[3], std::uint8_t, double, InertialOutputs&,
                            std::uint8_t)
{
}
