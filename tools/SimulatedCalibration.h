#pragma once
// Calibrations of the simulated Kavelo tracker and their XML form
// ("SensorCal.xml", read back by CalUtil::readSensorCal).
#include "calibration/Calibration.h"

#include <string>

namespace kxtools {

// 1280 x 960 (the images are the binned 640 x 480), lens model 1
// (equidistant) or 2 (radial-tangential), skew 0, the given time shift; the
// camera looks along the IMU's x axis with its x axis along the IMU's -y,
// turned a few degrees about every axis so that Ric is far from symmetric;
// tic = (0.05, 0.02, 0.01) m.
SensorCalibration generatedCalibration(int lensModel, double timeShiftS);

// The ground scenario's: equidistant lens, camera axes turned by 90 degrees
// about the IMU's z axis and slightly offset.
SensorCalibration builtInCalibration();

// A "SensorCal.xml" that CalUtil::readSensorCal reads back as `calibration`.
std::string sensorCalXml(const SensorCalibration& calibration);

// The "Fisheye_calib.xml" of a Brenza tracker with this camera, which
// CalUtil::readFisheyeCal reads in full: the intrinsics and rotations; fields
// the calibration does not have (error figures, lookup tables, gravity
// statistics) are zero.
std::string fisheyeCalXml(const SensorCalibration& calibration);

} // namespace kxtools
