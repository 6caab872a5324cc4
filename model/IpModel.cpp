/*
 * Drives the embedded model with enableImage as its one active switch. The constructor takes the
 * calibration, keeps an unscaled copy of the intrinsics, fills the inputs that stay fixed and then
 * initialises the model. Each image then goes through setImage, step and getOutputs, while
 * undistortPoint works with the intrinsics the last accepted image left behind.
 */
#include "model/IpModel.h"

#include <algorithm>
#include <stdexcept>
#include <string>

IpModel::IpModel(bool whiteCenterEyes, std::uint16_t filterFidMod, bool autoExposure,
                 const SensorCalibration& calibration)
{
    setCalibration(calibration);
    // setCalibration has to come first, because it fills the fc and cc saved here as the base of
    // later scaling.
    std::copy_n(fc, 2, fc_calib);
    std::copy_n(cc, 2, cc_calib);
    ModelInputs& in = model.inputs();
    in.whiteCenterEyes = whiteCenterEyes ? 1 : 0;
    in.filterFidMod = filterFidMod;
    in.autoExposure = autoExposure ? 1 : 0;
    in.enables = {.enableFusion = 0, .enableImage = 1, .enableInertial = 0, .enablePra = 0};
    model.initialize();
}

IpModel::~IpModel() = default;

void IpModel::setImage(const std::uint8_t* pixels, std::size_t byteCount, std::uint8_t formatCode)
{
    ModelInputs& in = model.inputs();
    std::size_t expected = 0;
    std::uint8_t* buffer = nullptr;
    // The calibration describes the full 1280-pixel-wide image; at 640 x 480
    // the working intrinsics are halved so that undistortPoint works in the
    // pixels of the image handed in.
    double scale = 1.0;
    switch (formatCode) {
    case 10:
        expected = image640x480Bytes;
        buffer = in.image640x480;
        scale = 0.5;
        break;
    case 30:
        expected = image1280x1024Bytes;
        buffer = in.image1280x1024;
        break;
    case 40:
        expected = image1280x960Bytes;
        buffer = in.image1280x960;
        break;
    default:
        return;
    }
    // Checked before the first write, so a throw leaves the previous image, its code and its
    // intrinsics in place.
    if (byteCount != expected)
        throw std::runtime_error("Bad image size - expected " + std::to_string(expected) +
                                 ", got " + std::to_string(byteCount));
    // Scales from the saved values, not from the current ones, so repeated code 10 images do not
    // halve twice: an fc_calib of 800 gives 400 each time, and a following code 40 image gives 800
    // again.
    for (int i = 0; i < 2; ++i) {
        fc[i] = fc_calib[i] * scale;
        cc[i] = cc_calib[i] * scale;
    }
    in.imageType = formatCode;
    std::copy_n(pixels, expected, buffer);
}

void IpModel::step()
{
    model.step();
}

void IpModel::getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points,
                         std::uint8_t* valid, std::int16_t* boxes, std::int32_t& exposureDecision)
{
    const CandidateOutputs& out = model.outputs().candidates;
    count = out.count;
    // Copies full tables whatever count says, so the caller's arrays must hold candidateSlots
    // rows.
    std::copy_n(out.ids, candidateSlots, ids);   // same bits, the record keeps them unsigned
    std::copy_n(&out.points[0][0], candidateSlots * 6, points);
    std::copy_n(out.valid, candidateSlots, valid);
    std::copy_n(&out.boxes[0][0], candidateSlots * 4, boxes);
    exposureDecision = out.exposureDecision;
}

bool IpModel::undistortPoint(float& x, float& y)
{
    // The qualified name is needed: without it this override would call itself without end.
    return Model::undistortPoint(x, y);
}
