#pragma once
// Base of the model wrappers IpModel, PraModel and KxCoreModel: the camera
// calibration header, the embedded model, the calibration setters, the
// constellation loader, the point undistortion used on fiducial candidates and
// the setter of the fiducial observations. A wrapper is built, stepped and
// read by one thread and takes no locks.
#include "model/FusionCoreModel.h"
#include "model/fiducial/PseFile.h"

#include <cstdint>
#include <string>

struct SensorCalibration;
struct FisheyeCalibration;

constexpr int fisheyeLutSize = 500;

class Model {
public:
    // Builds the embedded model; its inputs (the enable switches and both
    // tables included) are all zero.
    Model();
    virtual ~Model();

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Header from the calibration; the DeviceTable rebuilt from zero: record 0
    // descriptor_trans_ib and descriptor_Rib, record 1 tic and Rsi.
    void setCalibration(const SensorCalibration& calibration);
    // Header and lookup tables from a fisheye calibration; the DeviceTable is
    // left as it is.
    void setFisheyeCalibration(const FisheyeCalibration& calibration);
    // Replaces the whole ConstellationTable from "environmentPSEs.cfg"; a file
    // that cannot be read gives a zero table. The result is kept as well.
    ConstellationLoad loadConstellation(std::string path);
    // Replaces a pixel point (u column, v row) by its undistorted normalised
    // coordinates for the equidistant fisheye model with skew. Always true.
    bool undistortPoint(float& u, float& v);
    // Observations of the next step: writes tick; with both pointers set,
    // copies 250 ids and 250 x 6 point values (x1, y1, x2, y2, x3, y3);
    // with either null the previous observations stay.
    void setObservations(std::uint32_t tick, const std::uint16_t* ids, const float* points);

    double fc[2] = {};          // focal lengths, pixels (x, y)
    double cc[2] = {};          // principal point, pixels (x, y)
    double kc[4] = {};          // fisheye distortion k1..k4
    double alpha_c = 0.0;       // skew
    double theta_max = 0.0;     // largest field angle of the calibration
    std::int32_t width = 0;     // calibrated image size, pixels
    std::int32_t height = 0;
    float lut_undistort[fisheyeLutSize] = {};
    float lut_distort[fisheyeLutSize] = {};
    double lut_undistort_max = 0.0;
    double lut_distort_max = 0.0;
    FusionCoreModel model;
    ConstellationLoad constellationLoaded;  // what the last loadConstellation gave
};
