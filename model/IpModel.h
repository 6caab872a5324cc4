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

    // Codes 10 (640 x 480), 30 (1280 x 1024) and 40 (1280 x 960): checks the
    // byte count (std::runtime_error "Bad image size - expected N, got M"),
    // then stores the image and its code and sets the working fc and cc
    // (halved for code 10). Any other code changes nothing. A rejected image
    // changes nothing either.
    void setImage(const std::uint8_t* pixels, std::size_t byteCount,
                  std::uint8_t formatCode) override;
    void step() override;
    // The candidate outputs of the last step (initial ones before any step).
    void getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points,
                    std::uint8_t* valid, std::int16_t* boxes,
                    std::int32_t& exposureDecision) override;
    bool undistortPoint(float& x, float& y) override;

    double fc_calib[2] = {};  // focal lengths of the calibration, pixels
    double cc_calib[2] = {};  // principal point of the calibration, pixels
};
