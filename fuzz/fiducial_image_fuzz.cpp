// The fiducial image model (IpModel) on camera images built from arbitrary
// bytes: raw tiles, rectangles and painted fiducials of fuzzed geometry and
// greys (FiducialImageInput.h). Whatever the image, the count is the number
// of valid slots, and every valid candidate has finite points inside its box
// and its box inside the image.
#include "FiducialImageInput.h"
#include "calibration/Calibration.h"
#include "model/IpModel.h"

#include <cmath>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The image model uses no calibration.
    static const auto ip = std::make_unique<IpModel>(true, 1, true, SensorCalibration{});
    static kxfuzz::FiducialImage image;
    kxfuzz::buildFiducialImage(data, size, image);

    ModelInputs& in = ip->model.inputs();
    in.whiteCenterEyes = image.whiteCenterEyes;
    in.autoExposure = image.autoExposure;
    in.filterFidMod = image.filterFidMod;
    ip->setImage(image.pixels.data(), image.pixels.size(), image.code);
    ip->step();

    static std::uint16_t ids[250];
    static float points[250][6];
    static std::uint8_t valid[250];
    static std::int16_t boxes[250][4];
    std::uint32_t count = 0;
    std::int32_t decision = 0;
    ip->getOutputs(count, ids, &points[0][0], valid, &boxes[0][0], decision);

    std::uint32_t validSlots = 0;
    for (int i = 0; i < 250; ++i) {
        if (!valid[i])
            continue;
        ++validSlots;
        const std::int16_t* box = boxes[i];
        if (box[0] < 0 || box[1] < 0 || box[0] + box[2] > image.width || box[1] + box[3] > image.height)
            __builtin_trap();
        for (int k = 0; k < 3; ++k) {
            const float x = points[i][2 * k], y = points[i][2 * k + 1];
            if (!std::isfinite(x) || !std::isfinite(y) || x < box[0] || x > box[0] + box[2] || y < box[1] ||
                y > box[1] + box[3])
                __builtin_trap();
        }
    }
    if (validSlots != count || decision < -128 || decision > 127)
        __builtin_trap();
    return 0;
}
