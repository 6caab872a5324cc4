#pragma once
// The fiducial image part of the numeric model: finds fiducial candidates in
// each camera image (a coarse search on a quarter-size edge map, boxes ordered
// by size and grouped by nesting, each box analysed at full resolution) and
// decides whether the camera exposure should change. Runs in the model of an
// IpModel (enableImage), stepped by the image-processing thread; every buffer
// is allocated when the model is built.
#include "model/fiducial/CoarseCandidates.h"
#include "model/fiducial/FiducialCandidate.h"
#include "model/areas/ModelRecords.h"

#include <array>
#include <cstdint>
#include <vector>

struct ImageSubmodel {
public:
    ImageSubmodel();

    // The model frame zeroes the states, points errorStatus at its own slot,
    // hands over the outputs in initialize (the initial outputs), then sets
    // exposureState and the exposure decision output to 0.
    void zeroStates();
    void initialize(CandidateOutputs& outputs);
    // The image is the buffer of imageType: 10 image640x480, 40 image1280x960,
    // any other image1280x1024. While enableImage is set every step computes
    // all outputs from its image; switching it off restores the initial outputs.
    void step(std::uint8_t whiteCenterEyes, std::uint8_t autoExposure, std::uint16_t filterFidMod,
              const std::uint8_t* image640x480, const std::uint8_t* image1280x960,
              const std::uint8_t* image1280x1024, std::uint16_t imageType,
              CandidateOutputs& outputs, std::uint8_t enableImage);

    // Stages of a step on the working image.
    void processFrame(const fiducial::CandidateSwitches& switches, CandidateOutputs& outputs);
    void detectCandidates();
    void analyseCandidates(const fiducial::CandidateSwitches& switches, CandidateOutputs& outputs);
    void resetOutputs(CandidateOutputs& outputs);

    // The candidate list of the last detection (full-resolution boxes, largest first).
    int candidateCount() const { return candidates; }
    const fiducial::CandidateBox& candidate(int i) const { return candidateList[i]; }
    std::uint8_t candidateGroup(int i) const { return groups[i]; }

    const char** errorStatus = nullptr;   // never set: the image model reports nothing
    std::int8_t exposureState = 0;        // +1, 0, -1 from the brightness of an image without candidates

private:
    int workingWidth = 0;
    int workingHeight = 0;
    std::vector<std::uint8_t> workingImage;
    int reducedWidth = 0;
    int reducedHeight = 0;
    std::vector<std::uint8_t> reduced;
    std::vector<std::int32_t> energy;
    std::vector<std::uint8_t> edges;
    fiducial::CoarseWorkspace coarseWorkspace;
    std::array<fiducial::CoarseBlob, fiducial::maxCandidates> coarseTable{};
    std::array<fiducial::CandidateBox, fiducial::maxCandidates> candidateList{};
    std::array<std::uint8_t, fiducial::maxCandidates> groups{};
    int candidates = 0;
    std::array<std::int8_t, fiducial::maxCandidates> votes{};
    std::array<bool, fiducial::maxCandidates + 1> groupFound{};   // by group number
    fiducial::CandidateWorkspace workspace;

    bool enabled = false;
    bool candidateStageActive = false;
    bool exposureStageActive = false;
    std::int8_t voteSum = 0;
};
