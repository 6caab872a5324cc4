/*
 * Puts the exposure state and the candidate outputs at their start values; a step leaves both as
 * they are.
 */
#include "model/ImageSubmodel.h"

void ImageSubmodel::zeroStates()
{
    exposureState = 0;
}

void ImageSubmodel::initialize(CandidateOutputs& outputs)
{
    outputs = CandidateOutputs{};
}

void ImageSubmodel::step(std::uint8_t, std::uint8_t, std::uint16_t, const std::uint8_t*,
                         const std::uint8_t*, const std::uint8_t*, std::uint16_t,
                         CandidateOutputs&, std::uint8_t)
{
}
