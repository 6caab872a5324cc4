/*
 * Runs the embedded model for pose alone: calibration and constellation are loaded before
 * initialize, then setObservations, step and getPraData follow for each image.
 */
#include "model/PraModel.h"

#include <utility>

PraModel::PraModel(std::string constellationPath, const SensorCalibration& calibration)
{
    setCalibration(calibration);
    loadConstellation(std::move(constellationPath));
    model.inputs().enables = {.enableFusion = 0, .enableImage = 0, .enableInertial = 0, .enablePra = 1};
    model.initialize();
}

PraModel::~PraModel() = default;

void PraModel::setObservations(std::uint32_t tick, const std::uint16_t* ids, const float* points)
{
    // With a null array, the tick still advances while the previous rows stay.
    Model::setObservations(tick, ids, points);
}

void PraModel::step()
{
    model.step();
}

void PraModel::getPraData(PraData& pose) const
{
    pose = model.outputs().pra;
}
