#include "model/Model.h"

Model::Model() = default;
Model::~Model() = default;

// Without a calibration model the point is left as it is.
bool Model::undistortPoint(float&, float&)
{
    return true;
}

void Model::setObservations(std::uint32_t, const std::uint16_t*, const float*) {}
