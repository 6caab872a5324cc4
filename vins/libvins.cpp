// Wrapper of the visual-inertial estimator: forwards to the estimator core and
// turns fiducial poses and GPS fixes into its measurement records.
#include "vins/libvins.h"

#include <cmath>
#include <iostream>
#include <mutex>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "calibration/Calibration.h"
#include "vins/GPSIntegration.h"
#include "vins/MagneticDeclination.h"
#include "vins/RuzerCore.h"

namespace {

// Every bit but the GPS correction's: the alignment restarts after any other
// re-initialisation.
constexpr int gpsResetKey = -9;

// The half turn about x, D = diag(1, -1, -1), as a quaternion.
const Eigen::Quaterniond halfTurnX(0.0, 1.0, 0.0, 0.0);

// Row i, column j of M is values[3i + j].
Eigen::Matrix3d rowMajor(const double values[9])
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = values[3 * r + c];
    return m;
}

} // namespace

libvins::libvins() : gpsIntegration(std::make_unique<ruzer::GPSIntegration>()) {}

libvins::libvins(std::shared_ptr<ruzer::RuzerCore> core)
    : estimator(std::move(core)), gpsIntegration(std::make_unique<ruzer::GPSIntegration>())
{
}

libvins::~libvins()
{
    if (resetRegistration != 0)
        estimator->removeResetCallback(resetRegistration);
}

ruzer::RuzerCore& libvins::core()
{
    std::call_once(estimatorOnce, [this] {
        if (!estimator)
            estimator = ruzer::processEstimator();
    });
    return *estimator;
}

void libvins::init(const std::string& parameterPath, const SensorCalibration& calibration,
                   bool masterMode, bool halfResolution, bool gpsEnabled)
{
    ruzer::RuzerCore& c = core();
    const int w = halfResolution ? calibration.width / 2 : calibration.width;
    const int h = halfResolution ? calibration.height / 2 : calibration.height;
    c.runExclusive([&] {
        c.setup(parameterPath, calibration, masterMode, halfResolution);
        c.allocateTrackingImage(0, h, w);
        width = w;
        height = h;
        trackingImageRefused = false;
    });
    if (gpsEnabled && resetRegistration == 0)
        resetRegistration = c.addResetCallback(gpsResetKey, [this] { requestGpsAlignmentReset(); });
}

void libvins::requestGpsAlignmentReset()
{
    std::lock_guard lock(gpsMutex);
    gpsResetRequested = true;
}

void libvins::reset()
{
    ruzer::RuzerCore& c = core();
    c.initialised = false;
    c.setImuTime(-1.0);
    c.reinitialize();
    gpsIntegration->reset();
    std::lock_guard lock(alignmentMutex);
    gpsAligned = false;
    alignmentYaw = 0.0;
    alignedPosition[0] = alignedPosition[1] = alignedPosition[2] = 0.0;
    lastGpsTime = -1.0;
}

void libvins::addImu(const double accelerationMps2[3], const double rateRadps[3], double timeS,
                     std::uint32_t counter)
{
    ruzer::RuzerCore& c = core();
    c.setImuInput(timeS, Eigen::Vector3d(accelerationMps2[0], accelerationMps2[1], accelerationMps2[2]),
                  Eigen::Vector3d(rateRadps[0], rateRadps[1], rateRadps[2]),
                  static_cast<std::int32_t>(counter));
    c.processImu();
    c.publishImuState();
}

bool libvins::getState(VinsState& state)
{
    if (!core().fillOutput(state))
        return false;
    std::lock_guard lock(alignmentMutex);
    state.gpsAligned = gpsAligned ? 1 : 0;
    state.alignmentYaw = alignmentYaw;
    for (int i = 0; i < 3; ++i)
        state.alignedPosition[i] = alignedPosition[i];
    state.lastGpsTime = lastGpsTime;
    return true;
}

double libvins::getMagneticDeclination(double latitudeDeg, double longitudeDeg, double decimalYear)
{
    return geomag::magneticDeclination(latitudeDeg, longitudeDeg, decimalYear, 0.0);
}

void libvins::addPraPose(const double rotation[9], const double position[3],
                         const double attitudeStd[3], const double positionStd[3], double timeS,
                         std::uint32_t /*counter*/)
{
    // M is the world-to-device rotation; the measurement is D times its transpose.
    Eigen::Quaterniond qM(rowMajor(rotation));
    qM.normalize();
    ruzer::PoseMeasurementRecord meas;
    meas.time = timeS;
    meas.attitude = (qM * halfTurnX).conjugate();
    meas.position = Eigen::Vector3d(position[0], -position[1], -position[2]);
    const double sp = (positionStd[0] + positionStd[1] + positionStd[2]) / 3.0;
    const double sa = (attitudeStd[0] + attitudeStd[1] + attitudeStd[2]) / 3.0;
    meas.covariance.setZero();
    meas.covariance.diagonal() << sp * sp, sp * sp, sp * sp, sa * sa, sa * sa, sa * sa;
    core().addPoseMeasurement(meas);
}

void libvins::addGps(const double positionM[3], const double stdM[3], double timeS,
                     std::uint32_t counter, double imuPeriodS, double halfExposureS, double headingRad)
{
    bool aligned = false;
    {
        std::lock_guard lock(alignmentMutex);
        aligned = gpsAligned;
    }
    ruzer::RuzerCore& c = core();
    if (!aligned) {
        ruzer::XyzMeasurementRecord meas;
        meas.time = timeS;
        meas.position = Eigen::Vector3d(positionM[0], positionM[1], positionM[2]);
        meas.covariance.setZero();
        meas.covariance.diagonal() << stdM[0] * stdM[0], stdM[1] * stdM[1], stdM[2] * stdM[2];
        c.addXyzMeasurement(meas);
    }
    if (timeS < 0.0 || imuPeriodS <= 0.0)
        return;
    bool resetRequested = false;
    {
        std::lock_guard lock(gpsMutex);
        std::swap(resetRequested, gpsResetRequested);
    }
    if (resetRequested) {
        std::cout << "Filter: Resetting GPS aligment data" << std::endl;
        gpsIntegration->reset();
    }

    // Truncated toward zero; a count outside the 64-bit range matches nothing.
    const double imageTicks = (timeS - halfExposureS) / imuPeriodS;
    if (!(std::abs(imageTicks) < 9.0e18))
        return;
    VinsState state;
    if (!c.findStateByCounter(static_cast<std::int64_t>(imageTicks), state))
        return;
    ruzer::GpsFixRecord fix;
    for (int i = 0; i < 3; ++i) {
        fix.position[i] = positionM[i];
        fix.std[i] = stdM[i];
    }
    fix.time = timeS;
    fix.counter = static_cast<std::int32_t>(counter);
    fix.heading = headingRad;
    gpsIntegration->addSample(state, fix);

    double angle = 0.0, circularVariance = 1.0, circularStd = 0.0;
    double position[3] = {0.0, 0.0, 0.0};
    bool first = false;
    if (!gpsIntegration->computeAlignment(angle, circularVariance, circularStd, position, first))
        return;
    const double yaw = -angle;
    // The aligned position's z is an output height (down); the estimator's
    // own frame has it up.
    const Eigen::Vector3d internalPosition(position[0], position[1], -position[2]);
    // The first alignment restarts the filter at the GPS track; so does any
    // later one while the filter has lost its absolute start since (a restart
    // from the accelerometers after a divergence keeps the last good position
    // and yaw only, and the alignment window began anew with it): yaw
    // measurements alone would leave it there for good.
    const bool restart = first || !c.absoluteInitialised.load();
    if (restart) {
        c.startGpsCorrection(internalPosition, yaw);
    } else {
        // The found state's IMU attitude in the aligned frame, as IMU to
        // world, the direction the yaw update predicts: its output attitude M
        // is D times IMU to world, times the output transform B, so turned by
        // the alignment it is Rz(-yaw) · D · M · Bᵀ.
        Eigen::Matrix3d M;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                M(r, k) = state.attitude[3 * r + k];
        const Eigen::Matrix3d B = c.outputTransform.leftCols<3>();
        const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
        const Eigen::Matrix3d imuToAligned =
            Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * D * M * B.transpose();
        Eigen::Quaterniond attitude(imuToAligned);
        attitude.normalize();
        ruzer::YawMeasurementRecord meas;
        meas.time = timeS;
        meas.position = internalPosition;
        meas.attitude = attitude;
        meas.yawVariance = circularStd * circularStd;
        c.addYawMeasurement(meas);
    }
    std::lock_guard lock(alignmentMutex);
    if (!restart)
        gpsAligned = true;
    alignmentYaw = yaw;
    for (int i = 0; i < 3; ++i)
        alignedPosition[i] = position[i];
    lastGpsTime = timeS;
}

void libvins::addImage(const std::uint8_t* pixels, int imageWidthIn, int imageHeightIn, double timeS,
                       std::uint32_t frameCounter, int cameraIndex)
{
    if (cameraIndex != 0) {
        std::cout << "Filter: image of camera " << cameraIndex << " dropped, the estimator has camera 0 only"
                  << std::endl;
        return;
    }
    const int w = width, h = height;
    if (pixels == nullptr || imageWidthIn != w || imageHeightIn != h || w <= 0 || h <= 0) {
        std::cout << "Filter: image of " << imageWidthIn << "x" << imageHeightIn
                  << " dropped, the estimator works on " << w << "x" << h << std::endl;
        return;
    }
    ruzer::RuzerCore& c = core();
    const cv::Mat view(h, w, CV_8UC1, const_cast<std::uint8_t*>(pixels));
    c.setImage(0, view, timeS, static_cast<std::int32_t>(frameCounter));
    c.processImage(0);
}

bool libvins::getTrackingImage(std::uint8_t* pixels, std::size_t capacity, std::uint32_t* frameCounters,
                               int cameraIndex)
{
    if (cameraIndex != 0) {
        if (!trackingImageRefused.exchange(true))
            std::cout << "Filter: no tracking image of camera " << cameraIndex << std::endl;
        return false;
    }
    const auto result = core().copyTrackingImage(pixels, capacity, frameCounters, 0);
    if (result == ruzer::RuzerCore::TrackingImageCopy::tooLarge && !trackingImageRefused.exchange(true))
        std::cout << "Filter: tracking image of " << width << "x" << height << " (" << std::size_t(width) * height * 3
                  << " bytes) does not fit the buffer of " << capacity << " bytes" << std::endl;
    return result == ruzer::RuzerCore::TrackingImageCopy::copied;
}

namespace {

std::mutex factoryMutex;
LibvinsFactory installedFactory;

} // namespace

std::unique_ptr<libvins> createLibvins()
{
    LibvinsFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = installedFactory;
    }
    if (factory)
        return factory();
    return std::make_unique<libvins>();
}

void setLibvinsFactory(LibvinsFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    installedFactory = std::move(factory);
}
