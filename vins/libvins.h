#pragma once
// The visual-inertial estimator as the tracking threads see it.
//
// Every libvins forwards to one estimator core: the process-wide one unless
// it was built on its own (tests). The IMU thread calls addImu and getState;
// the visual-inertial image thread calls addPraPose, addGps, addImage and
// getTrackingImage; both may call at the same time, the estimator serialises
// itself. init and reset run on the thread that changes the tracking mode.
//
// Test seam: the operations are virtual and owners obtain their instance from
// createLibvins(). A test installs a factory that returns its own subclass
// (see tests/support/FakeVins.h) before building the owner; an empty factory
// restores the estimator.
#include "vins/outputs/VinsState.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct SensorCalibration;

namespace ruzer {
class GPSIntegration;
class RuzerCore;
}

class libvins {
public:
    // On the process-wide estimator core (built on first use).
    libvins();
    // On a core of its own.
    explicit libvins(std::shared_ptr<ruzer::RuzerCore> core);
    virtual ~libvins();

    libvins(const libvins&) = delete;
    libvins& operator=(const libvins&) = delete;

    // Sets the estimator up from the parameter file and the calibration; the
    // image size is halved when halfResolution is set. With gpsEnabled the
    // wrapper hears of the core's re-initialisations (once per wrapper).
    virtual void init(const std::string& parameterPath, const SensorCalibration& calibration,
                      bool masterMode, bool halfResolution, bool gpsEnabled);
    // Discards the GPS alignment; the estimator's state stays until the next
    // image re-initialises it.
    virtual void reset();
    virtual void addImu(const double accelerationMps2[3], const double rateRadps[3],
                        double timeS, std::uint32_t counter);
    // False while the estimator resets (the record is then left alone).
    virtual bool getState(VinsState& state);
    // Declination in degrees (positive east) at height 0 from "WMM.COF" in the
    // working directory; 0 when that file is missing or unreadable.
    virtual double getMagneticDeclination(double latitudeDeg, double longitudeDeg,
                                          double decimalYear);
    // rotation: device-to-world, column by column.
    virtual void addPraPose(const double rotation[9], const double position[3],
                            const double attitudeStd[3], const double positionStd[3],
                            double timeS, std::uint32_t counter);
    // positionM: east, north, 0 from the GPS origin; stdM: accuracy, accuracy, 1e9.
    // Until the GPS track is aligned each fix is also a position measurement;
    // the first alignment restarts the estimator at the aligned position and
    // yaw, and so does the first one after the estimator restarted without an
    // absolute position (after a divergence); the others are yaw measurements.
    virtual void addGps(const double positionM[3], const double stdM[3], double timeS,
                        std::uint32_t counter, double imuPeriodS, double halfExposureS,
                        double headingRad);
    // 8-bit grey image, height rows of width bytes. An image of another size
    // than the estimator's, or of a camera other than 0, is dropped with a
    // message.
    virtual void addImage(const std::uint8_t* pixels, int width, int height, double timeS,
                          std::uint32_t frameCounter, int cameraIndex);
    // Copies the RGB tracking image (rows x columns x 3 bytes) into pixels
    // when it fits in capacity bytes, and its frame counter into
    // frameCounters[cameraIndex]; false, writing nothing, when there is none,
    // it does not fit, or the camera is not 0.
    virtual bool getTrackingImage(std::uint8_t* pixels, std::size_t capacity,
                                  std::uint32_t* frameCounters, int cameraIndex);

    // Size of the images the estimator works on (0 before init).
    int imageWidth() const { return width; }
    int imageHeight() const { return height; }

private:
    ruzer::RuzerCore& core();
    void requestGpsAlignmentReset();

    std::shared_ptr<ruzer::RuzerCore> estimator;
    std::once_flag estimatorOnce;
    std::unique_ptr<ruzer::GPSIntegration> gpsIntegration;  // image thread

    std::atomic<int> width{0};
    std::atomic<int> height{0};
    int resetRegistration = 0;  // of requestGpsAlignmentReset; 0 when none
    std::atomic<bool> trackingImageRefused{false};  // its message was printed since init

    // GPS alignment: written by the image thread, read by the IMU thread.
    std::mutex alignmentMutex;
    bool gpsAligned = false;
    double alignmentYaw = 0.0;              // radians
    double alignedPosition[3] = {0, 0, 0};  // metres
    double lastGpsTime = -1.0;              // seconds

    std::mutex gpsMutex;
    bool gpsResetRequested = false;
};

using LibvinsFactory = std::function<std::unique_ptr<libvins>()>;

// The estimator wrapper for a new owner (the installed factory's, if any).
std::unique_ptr<libvins> createLibvins();
// For tests: replaces the factory of createLibvins; an empty one restores the default.
void setLibvinsFactory(LibvinsFactory factory);
