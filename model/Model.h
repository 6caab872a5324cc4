#pragma once
// Base of the model wrappers IpModel, PraModel and KxCoreModel: the embedded
// model and the helpers the wrappers share. A wrapper is built, stepped and
// read by one thread and takes no locks.
#include "model/FusionCoreModel.h"

#include <cstdint>

class Model {
public:
    Model();
    virtual ~Model();

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Replaces an image point (pixels) by its undistorted point in place.
    bool undistortPoint(float& x, float& y);
    // Observations of the next step: 250 ids and 250 x 6 point values
    // (x1, y1, x2, y2, x3, y3); with either pointer null the previous ones stay.
    void setObservations(std::uint32_t tick, const std::uint16_t* ids, const float* points);

    FusionCoreModel model;
};
