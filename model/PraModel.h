#pragma once
// Model wrapper that runs only the fiducial pose subsystem; rebuilt at every
// change into the modes with natural features. Used by the image-processing
// thread only.
#include "model/Model.h"
#include "model/ModelInterfaces.h"

#include <string>

struct SensorCalibration;

class PraModel : public Model, public PraModelInterface {
public:
    // The calibration builds the DeviceTable (camera placement); a missing
    // constellation file gives a zero ConstellationTable.
    PraModel(std::string constellationPath, const SensorCalibration& calibration);
    ~PraModel() override;

    void setObservations(std::uint32_t tick, const std::uint16_t* ids,
                         const float* points) override;
    void step() override;
    // The model's PraData after the last step.
    void getPraData(PraData& pose) const override;
    const ConstellationLoad& constellationLoad() const override { return constellationLoaded; }
};
