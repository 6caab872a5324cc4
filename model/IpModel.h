#pragma once
// Model wrapper that runs only the fiducial image sub-model; rebuilt at every
// tracking-mode change. setImage runs on the frame-delivering thread while the
// image-processing thread is idle; everything else on that thread.
#include "model/Model.h"
#include "model/ModelInterfaces.h"

struct SensorCalibration;

class IpModel : public Model, public IpModelInterface {
public:
    IpModel(bool whiteCenterEyes, std::uint16_t filterFidMod, bool autoExposure,
            const SensorCalibration& calibration);
    ~IpModel() override;

    void setImage(const std::uint8_t* pixels, std::size_t byteCount,
                  std::uint8_t formatCode) override;
    void step() override;
    void getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points,
                    std::uint8_t* valid, std::int16_t* boxes,
                    std::int32_t& exposureDecision) override;
    bool undistortPoint(float& x, float& y) override;
};
