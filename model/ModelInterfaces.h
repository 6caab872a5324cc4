#pragma once
// What the tracking threads and the Brenza tracker use of the model wrappers.
// IpModel, PraModel and KxCoreModel implement these; test doubles implement
// them too (tests/support/FakeModels.h) and are handed out by ModelFactory.
#include "model/outputs/CoreOutputs.h"
#include "model/fiducial/PseFile.h"
#include "model/fusion/FusionCoreSettings.h"
#include "model/outputs/PraData.h"

#include <cstddef>
#include <cstdint>

struct ImuPacket;

constexpr int modelCandidateRows = 250;

// Fiducial image model: candidates of one camera image.
class IpModelInterface {
public:
    virtual ~IpModelInterface() = default;
    // Copies an 8-bit image of code 10, 30 or 40 into the model; other codes are
    // ignored; a byte count that does not fit the code throws std::runtime_error.
    virtual void setImage(const std::uint8_t* pixels, std::size_t byteCount,
                          std::uint8_t formatCode) = 0;
    virtual void step() = 0;
    // ids: 250; points: 250 x 6; valid: 250; boxes: 250 x 4.
    virtual void getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points,
                            std::uint8_t* valid, std::int16_t* boxes,
                            std::int32_t& exposureDecision) = 0;
    virtual bool undistortPoint(float& x, float& y) = 0;
};

// Fiducial pose model: camera pose from the candidates of one image.
class PraModelInterface {
public:
    virtual ~PraModelInterface() = default;
    virtual void setObservations(std::uint32_t tick, const std::uint16_t* ids,
                                 const float* points) = 0;
    virtual void step() = 0;
    // The pose of the last step.
    virtual void getPraData(PraData& pose) const = 0;
    // What loading its constellation file gave.
    virtual const ConstellationLoad& constellationLoad() const = 0;
};

// Fusion core: one step per IMU sample.
class KxCoreModelInterface {
public:
    virtual ~KxCoreModelInterface() = default;
    // ids (250) and points (250 x 6) of a TargetData, or both null;
    // observationTick 0 without targets; syncValue the sample's tick when it
    // marks a camera frame, else 0.
    virtual void setInputs(const ImuPacket& imu, const std::uint16_t* ids, const float* points,
                           std::uint32_t observationTick, std::uint32_t syncValue) = 0;
    virtual void step() = 0;
    virtual void getOutputs(CoreAhrsRecord& record, CoreStateBlock& block) const = 0;
    // The copy of the settings the model was built with.
    virtual const FusionCoreSettings& getSettings() const = 0;
    // What loading its constellation file gave.
    virtual const ConstellationLoad& constellationLoad() const = 0;
};
