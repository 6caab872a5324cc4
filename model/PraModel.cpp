#include "model/PraModel.h"

PraModel::PraModel(std::string, const SensorCalibration&)
{
    model.initialize();
}

PraModel::~PraModel() = default;

void PraModel::setObservations(std::uint32_t tick, const std::uint16_t* ids, const float* points)
{
    Model::setObservations(tick, ids, points);
}

void PraModel::step()
{
    model.step();
}

// No pose model yet: status 0 (no pose).
void PraModel::getPraData(PraData& pose) const
{
    pose = PraData{};
}
