#pragma once
// A simulated tracker run, in process: the calibration, the ground truth and
// the IMU samples of every tick, the camera frames rendered on demand, and
// the world point behind any pixel. generateRecording writes the same run to
// a folder; a test can take it sample by sample instead, with the rates
// unquantised.
//
// Sample k ends at t = k * period (period as the log holds it, single
// precision) and carries tick firstTick + k. A frame belongs to the marker
// sample k; the tracking threads give it the time t + exposure / 2 (its
// caller time), and it shows the scene at that time minus the calibration's
// time shift, which the estimator subtracts again.
//
// imuSample must be called with k increasing (its noise is drawn in order);
// everything else is const. The same settings give the same run.
#include "calibration/Calibration.h"
#include "tools/FiducialWall.h"
#include "tools/RecordingSettings.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kxtools {

class CameraModel;
class ImageRenderer;
class Scene;

struct TruthSample {
    double timeS = 0.0;
    std::uint32_t tick = 0;
    TrajectorySample state;               // IMU pose, velocity, acceleration, body rate
    Eigen::Vector3d specificForce;        // body frame, m/s^2, without bias or noise
    Eigen::Vector3d accelerometerBias;    // m/s^2, body frame
    Eigen::Vector3d gyroscopeBias;        // rad/s, body frame
};

struct FrameInfo {
    std::uint64_t index = 0;              // sample index of the marker
    std::uint32_t tick = 0;
    double callerTimeS = 0.0;             // index * period + exposure / 2
    double renderTimeS = 0.0;             // callerTimeS - time shift
    Eigen::Vector3d imuPosition;          // world, at renderTimeS
    Eigen::Quaterniond imuAttitude;       // body to world
    Eigen::Vector3d cameraPosition;       // world
    Eigen::Quaterniond cameraAttitude;    // camera to world
};

class Simulation {
public:
    // Throws std::runtime_error on settings it cannot honour or an unreadable
    // calibration file.
    explicit Simulation(const RecordingSettings& settings);
    ~Simulation();

    const RecordingSettings& settings() const { return config; }
    // As written to "SensorCal.xml" (full resolution for binned images).
    const SensorCalibration& calibration() const { return sensorCalibration; }
    // The camera of the 640 x 480 images.
    const CameraModel& camera() const { return *cameraModel; }
    const Trajectory& trajectory() const { return *motion; }
    // Null without frames.
    const Scene* scene() const { return world.get(); }
    // World centres of the marks of the marks scenario; empty otherwise.
    const std::vector<Eigen::Vector3d>& marks() const { return markCentres; }
    // The fiducials of the wall (RecordingSettings::fiducials); empty without.
    const std::vector<WallFiducial>& wall() const { return wallFiducials; }

    double periodS() const { return period; }
    std::uint64_t lastIndex() const { return last; }

    TruthSample truth(std::uint64_t k) const;
    ImuSample imuSample(std::uint64_t k);

    bool isFrame(std::uint64_t k) const;
    FrameInfo frame(std::uint64_t k) const;
    // Whether a frame shows the scene without the fiducial wall.
    bool fiducialsHidden(const FrameInfo& frame) const;
    // 640 x 480 grey pixels of a frame as the scene shows it; needs a frame
    // rate above 0.
    void render(const FrameInfo& frame, std::vector<std::uint8_t>& pixels) const;
    // The frame as the camera delivers it: the rendering with the settings'
    // pixel noise (seeded by the seed and the frame's index, so any frame in
    // any order gives the same), or black within the dark span.
    void image(const FrameInfo& frame, std::vector<std::uint8_t>& pixels) const;
    bool isDark(const FrameInfo& frame) const;
    // The world point seen at a pixel position of a frame; false where none.
    bool pointAt(const FrameInfo& frame, const Eigen::Vector2d& pixel, Eigen::Vector3d& world) const;

    // "filter.info" of the run.
    std::string filterInfo() const;

private:
    RecordingSettings config;
    SensorCalibration sensorCalibration;
    std::unique_ptr<CameraModel> cameraModel;
    std::unique_ptr<Trajectory> motion;
    std::unique_ptr<ImuSimulator> imu;
    std::unique_ptr<Scene> world;
    std::unique_ptr<ImageRenderer> renderer;
    std::unique_ptr<Scene> plainWorld;              // the scene without the wall
    std::unique_ptr<ImageRenderer> plainRenderer;
    std::vector<Eigen::Vector3d> markCentres;
    std::vector<WallFiducial> wallFiducials;
    double period = 0.0;
    std::uint64_t last = 0;
    std::uint64_t samplesPerFrame = 0;
};

} // namespace kxtools
