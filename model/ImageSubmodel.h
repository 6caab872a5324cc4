#pragma once
// The fiducial image sub-model: finds fiducial candidates in one camera image
// and decides the exposure direction. Runs in the model of an IpModel
// (enableImage), on the image-processing thread.
//
// Stand-in until the image model is built: initialise writes the initial
// candidate outputs and a step finds nothing.
#include "model/ModelRecords.h"

#include <cstdint>

struct ImageSubmodel {
    // The model frame zeroes the states, points errorStatus at its own slot,
    // hands over the outputs in initialize, then sets exposureState and the
    // exposure decision output to 0.
    void zeroStates();
    void initialize(CandidateOutputs& outputs);
    // The image is the buffer of imageType: 10 image640x480, 40 image1280x960,
    // any other image1280x1024.
    void step(std::uint8_t whiteCenterEyes, std::uint8_t autoExposure, std::uint16_t filterFidMod,
              const std::uint8_t* image640x480, const std::uint8_t* image1280x960,
              const std::uint8_t* image1280x1024, std::uint16_t imageType,
              CandidateOutputs& outputs, std::uint8_t enableImage);

    const char** errorStatus;
    std::int8_t exposureState;
};
