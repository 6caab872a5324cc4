#pragma once
// The visual-inertial estimator as the tracking threads see it.
//
// Every libvins forwards to the one process-wide estimator. The IMU thread
// calls addImu and getState; the visual-inertial image thread calls addPraPose,
// addGps, addImage and getTrackingImage; both may call at the same time, the
// estimator serialises itself. init and reset run while input is stopped.
//
// Test seam: the operations are virtual and owners obtain their instance from
// createLibvins(). A test installs a factory that returns its own subclass
// (see tests/support/FakeVins.h) before building the owner; an empty factory
// restores the estimator.
#include "vins/VinsState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct SensorCalibration;

class libvins {
public:
    libvins();
    virtual ~libvins();

    libvins(const libvins&) = delete;
    libvins& operator=(const libvins&) = delete;

    // Sets the estimator up from the parameter file and the calibration; the
    // image size is halved when halfResolution is set.
    virtual void init(const std::string& parameterPath, const SensorCalibration& calibration,
                      bool masterMode, bool halfResolution, bool gpsEnabled);
    // Discards the estimator state and the GPS alignment.
    virtual void reset();
    virtual void addImu(const double accelerationMps2[3], const double rateRadps[3],
                        double timeS, std::uint32_t counter);
    // False while the estimator resets (the record is then left alone).
    virtual bool getState(VinsState& state);
    // Declination in degrees (positive east) at height 0 from "WMM.COF" in the
    // working directory; 0 when that file is missing or unreadable.
    virtual double getMagneticDeclination(double latitudeDeg, double longitudeDeg,
                                          double decimalYear);
    virtual void addPraPose(const double rotation[9], const double position[3],
                            const double attitudeStd[3], const double positionStd[3],
                            double timeS, std::uint32_t counter);
    // positionM: east, north, 0 from the GPS origin; stdM: accuracy, accuracy, 1e9.
    virtual void addGps(const double positionM[3], const double stdM[3], double timeS,
                        std::uint32_t counter, double imuPeriodS, double halfExposureS,
                        double headingRad);
    // 8-bit grey image of the calibrated size (halved).
    virtual void addImage(const std::uint8_t* pixels, double timeS, std::uint32_t frameCounter,
                          int cameraIndex);
    // Copies the 640 x 480 x 3 tracking image into pixels and its frame counter
    // into frameCounters[cameraIndex]; false when there is none.
    virtual bool getTrackingImage(std::uint8_t* pixels, std::uint32_t* frameCounters,
                                  int cameraIndex);
};

using LibvinsFactory = std::function<std::unique_ptr<libvins>()>;

// The estimator wrapper for a new owner (the installed factory's, if any).
std::unique_ptr<libvins> createLibvins();
// For tests: replaces the factory of createLibvins; an empty one restores the default.
void setLibvinsFactory(LibvinsFactory factory);
