/*
 * Sets the fusion sub-model's start state, split between its own memory and the output areas the
 * caller hands in.
 */
#include "model/FusionSubmodel.h"

void FusionSubmodel::zeroStates()
{
    // Leaves errorStatus alone, which the model sets just before this call.
    for (auto& m : changeDetectorMemory)
        m = 0;
}

void FusionSubmodel::initialize(CoreAhrsRecord& record, CoreStateBlock& block, std::int32_t& output)
{
    // Zeroing the block also makes its trackingState element 0, initialising.
    record = CoreAhrsRecord{};
    block = CoreStateBlock{};
    output = 0;
}

void FusionSubmodel::step(CoreAhrsRecord&, CoreStateBlock&, std::int32_t, const double (&)[3],
                          const double (&)[3], const double&, const std::uint32_t&,
                          const FiducialObservation (&)[fiducialObservationRows],
                          const std::uint32_t&, const std::uint8_t (&)[8], std::uint32_t,
                          const double (&)[6], const ConstellationTable&, const DeviceTable&,
                          std::int32_t&, std::uint8_t)
{
}
