#include "model/IpModel.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

std::size_t expectedImageBytes(std::uint8_t formatCode)
{
    switch (formatCode) {
    case 10: return 640u * 480u;
    case 30: return 1280u * 1024u;
    case 40: return 1280u * 960u;
    default: return 0;
    }
}

} // namespace

IpModel::IpModel(bool, std::uint16_t, bool, const SensorCalibration&)
{
    model.initialize();
}

IpModel::~IpModel() = default;

void IpModel::setImage(const std::uint8_t*, std::size_t byteCount, std::uint8_t formatCode)
{
    const std::size_t expected = expectedImageBytes(formatCode);
    if (expected == 0)
        return;
    if (byteCount != expected)
        throw std::runtime_error("Bad image size - expected " + std::to_string(expected) +
                                 ", got " + std::to_string(byteCount));
}

void IpModel::step()
{
    model.step();
}

// No image model yet: no candidates.
void IpModel::getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points,
                         std::uint8_t* valid, std::int16_t* boxes, std::int32_t& exposureDecision)
{
    count = 0;
    std::fill_n(ids, modelCandidateRows, std::uint16_t{0});
    std::fill_n(points, modelCandidateRows * 6, 0.0f);
    std::fill_n(valid, modelCandidateRows, std::uint8_t{0});
    std::fill_n(boxes, modelCandidateRows * 4, std::int16_t{0});
    exposureDecision = 0;
}

bool IpModel::undistortPoint(float& x, float& y)
{
    return Model::undistortPoint(x, y);
}
