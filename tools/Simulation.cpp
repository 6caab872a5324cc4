/*
 * Turns one settings object into a simulated tracker run that is sampled by index. The settings
 * are checked first; the constructor then builds calibration, camera model, trajectory, IMU
 * simulator and, with frames, scene and renderers, later parts drawing on earlier ones. Afterwards
 * a sample index becomes a time through the shared period, and the trajectory gives the state at
 * that time, so truth, IMU samples and frames follow one motion. A frame's times and poses are
 * worked out once as a FrameInfo, which the drawing and lookup calls take as input. The free
 * functions at the end supply settings for named scenarios.
 */
#include "tools/Simulation.h"

#include "calibration/CalUtil.h"
#include "tools/CameraModel.h"
#include "tools/ImageRenderer.h"
#include "tools/Marks.h"
#include "tools/RecordingGenerator.h"
#include "tools/Scene.h"
#include "tools/ScenarioTrajectory.h"
#include "tools/SimulatedCalibration.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace kxtools {

namespace {

// Downward tilt of the camera in the scenario rigs.
constexpr double roomTiltRad = 20.0 * std::numbers::pi / 180.0;
constexpr double outdoorTiltRad = 12.0 * std::numbers::pi / 180.0;

// Several ranges are tested as !(x > 0.0) rather than x <= 0.0: a NaN fails each comparison, so
// the negated form rejects it too.
void validate(const RecordingSettings& s)
{
    if (!(s.durationS > 0.0) || s.durationS > 24 * 3600.0)
        throw std::runtime_error("duration must be above 0 s and at most a day");
    // The zero test has to precede the modulo. A divisor of 1000 makes the sample period a whole
    // number of milliseconds, which the integer division in the constructor relies on: 200 Hz
    // gives exactly 5 ms.
    if (s.imuRateHz == 0 || s.imuRateHz > 1000 || 1000 % s.imuRateHz != 0)
        throw std::runtime_error("IMU rate must divide 1000 Hz");
    if (s.packetType != 3 && s.packetType != 22)
        throw std::runtime_error("packet type must be 3 or 22");
    if (!(s.frameRateHz >= 0.0) || s.frameRateHz > s.imuRateHz)
        throw std::runtime_error("frame rate must lie between 0 and the IMU rate");
    // At 20 frames per second the interval is 1e6 / 20 = 50000 us, so an exposure of 50000 us is
    // already refused. The rate test in front avoids dividing by zero in a run without frames.
    if (s.frameRateHz > 0.0 && s.exposureUs >= 1e6 / s.frameRateHz)
        throw std::runtime_error("exposure must be shorter than the frame interval");
    if (!(s.gps.rateHz >= 0.0))
        throw std::runtime_error("GPS rate must not be negative");
    if (s.lensModel != 1 && s.lensModel != 2)
        throw std::runtime_error("lens model must be 1 (equidistant) or 2 (radial-tangential)");
    if (!(std::abs(s.timeShiftS) <= 0.1))
        throw std::runtime_error("time shift must lie within +-0.1 s");
    if (!(s.imageNoiseSigma >= 0.0) || !(s.darkDurationS >= 0.0) || !std::isfinite(s.darkStartS))
        throw std::runtime_error("image noise and dark span must not be negative");
    if (s.still.durationS != 0.0 && s.scenario != RecordingScenario::room && s.scenario != RecordingScenario::outdoor)
        throw std::runtime_error("a still phase needs the room or outdoor scenario");
    const double rest = s.scenario == RecordingScenario::outdoor ? RigTrajectory::outdoorRestS : RigTrajectory::restS;
    if (s.still.durationS < 0.0 || (s.still.durationS > 0.0 && s.still.startS < rest + 2 * RigTrajectory::rampS))
        throw std::runtime_error("a still phase must start " + std::to_string(rest + 2 * RigTrajectory::rampS) +
                                 " s or later and not last less than 0 s");
    // An angle of exactly 0 means no turn, and the other turn fields are then not looked at. A NaN
    // angle differs from 0, so it enters the test and fails isfinite.
    if (s.turn.angleRad != 0.0 && !(std::isfinite(s.turn.angleRad) && s.turn.turnS > 0.0 && s.turn.holdS >= 0.0 &&
                                    s.turn.axis.norm() > 0.0))
        throw std::runtime_error("a turn needs a finite angle, a turn time above 0, a hold not below 0 and an axis");
    if (s.fiducials != 0 && (s.scenario == RecordingScenario::marks || !(s.frameRateHz > 0.0)))
        throw std::runtime_error("fiducials need the ground, room or outdoor scenario with frames");
    if (s.fiducials < 0 || s.fiducials > 48)
        throw std::runtime_error("fiducials must lie between 0 and 48");
    // Ticks are 24 bits wide in the synchronisation frame.
    if (s.firstTick == 0 || s.firstTick + s.durationS * s.imuRateHz >= double(1u << 24))
        throw std::runtime_error("ticks must lie between 1 and 2^24");
}

} // namespace

// The order of the steps matters: the trajectory needs the camera model for its attitude, the IMU
// simulator and the outdoor scene need the finished trajectory, and the main renderer needs the
// finished scene.
Simulation::Simulation(const RecordingSettings& settings) : config(settings)
{
    validate(config);
    if (!config.calibrationFile.empty())
        CalUtil::readSensorCal(config.calibrationFile, sensorCalibration);
    else if (config.scenario == RecordingScenario::ground)
        sensorCalibration = builtInCalibration();
    else
        sensorCalibration = generatedCalibration(config.lensModel, config.timeShiftS);
    // A full-resolution calibration describes the binned VGA images at half scale.
    const auto& c = sensorCalibration;
    // 1280 x 960 times 0.5 and 640 x 480 times 1.0 both give the image size; any other calibration
    // size fails the next test.
    const double scale = c.width == 1280 && c.height == 960 ? 0.5 : 1.0;
    if (c.width * scale != 640 || c.height * scale != 480)
        throw std::runtime_error("the calibration must be for 1280 x 960 or 640 x 480 images");
    if (config.fiducials > 0) {
        // The principal point moves by one image pixel, which is 1 / 0.5 = 2 pixels of a
        // full-resolution calibration. The change goes into a copy, so calibration() still returns
        // the values as loaded or generated.
        SensorCalibration shifted = c;
        shifted.cc[0] -= 1.0 / scale;
        shifted.cc[1] -= 1.0 / scale;
        cameraModel = std::make_unique<CameraModel>(shifted, scale);
    } else {
        cameraModel = std::make_unique<CameraModel>(c, scale);
    }

    switch (config.scenario) {
    case RecordingScenario::ground:
    case RecordingScenario::marks: {
        // The run's seed replaces the one in the trajectory settings, and a start attitude given
        // in the settings wins over the downward-looking default.
        TrajectorySettings wave = config.trajectory;
        wave.seed = config.seed;
        wave.startAttitude = config.startAttitude.value_or(downwardLooking(*cameraModel));
        motion = std::make_unique<WaveTrajectory>(wave);
        break;
    }
    // With fiducials the rigs start facing the panel.
    case RecordingScenario::room:
        // cameraToImu transposed takes IMU axes to camera axes, so the product is the IMU attitude
        // that gives the camera the wanted direction: multiplying it by cameraToImu, as frame()
        // does, leaves forwardCamera(tilt).
        motion = std::make_unique<RoomTrajectory>(
            config.seed, forwardCamera(roomTiltRad) * cameraModel->cameraToImu().transpose(), config.still,
            config.fiducials > 0 ? std::optional<double>(roomWallStartYawRad) : std::nullopt);
        break;
    case RecordingScenario::outdoor:
        motion = std::make_unique<OutdoorTrajectory>(
            config.seed, forwardCamera(outdoorTiltRad) * cameraModel->cameraToImu().transpose(), config.still,
            config.fiducials > 0 ? std::optional<double>(outdoorWallHeadingRad) : std::nullopt);
        break;
    }
    // Wraps the scenario's motion. This has to happen before *motion is handed to the IMU
    // simulator, the outdoor scene and the wall placement, or they would be given the motion
    // without the turn.
    if (config.turn.angleRad != 0.0)
        motion = std::make_unique<TurningTrajectory>(std::move(motion), config.turn);

    // The period as the device and the log hold it: single precision, so
    // that tick * period here is the time the pipeline computes.
    period = static_cast<float>(1000 / config.imuRateHz) / 1000.0f;
    imu = std::make_unique<ImuSimulator>(*motion, period, config.gravity, config.imuErrors, config.seed);
    // The small addend keeps a product that rounds just below a whole number from losing the last
    // sample: 0.29 s at 100 Hz comes out as 28.999999999999996 and must give 29.
    last = static_cast<std::uint64_t>(std::floor(config.durationS * config.imuRateHz + 1e-9));
    if (config.frameRateHz > 0.0) {
        // Frames fall on whole samples, so the real rate can differ from the requested one: 200 Hz
        // / 30 Hz = 6.67 becomes 7 samples, or about 28.6 frames per second. Without frames the
        // value stays 0, which isFrame checks.
        samplesPerFrame = std::max<std::uint64_t>(1, std::llround(config.imuRateHz / config.frameRateHz));
        switch (config.scenario) {
        case RecordingScenario::ground: world = std::make_unique<Scene>(makeGroundScene(config.seed)); break;
        case RecordingScenario::room: world = std::make_unique<Scene>(makeRoomScene(config.seed)); break;
        case RecordingScenario::outdoor:
            world = std::make_unique<Scene>(makeOutdoorScene(config.seed, outdoorHalfFor(*motion, config.durationS)));
            addOutdoorBuildings(*world, config.seed, *motion, config.durationS);
            break;
        case RecordingScenario::marks: {
            MarkedGround ground = makeMarkedGround();
            world = std::make_unique<Scene>(std::move(ground.scene));
            markCentres = std::move(ground.marks);
            break;
        }
        }
        if (config.fiducials > 0) {
            // The copy has to be taken before the wall is added to *world below. With an empty
            // hiding span no copy is made, and the null plainRenderer tells fiducialsHidden that
            // nothing is hidden.
            if (config.hideFiducialsUntilS > config.hideFiducialsFromS) {
                plainWorld = std::make_unique<Scene>(*world);
                plainRenderer = std::make_unique<ImageRenderer>(*cameraModel, *plainWorld);
            }
            std::vector<WallPlacement> panels{WallPlacement{}};
            if (config.scenario == RecordingScenario::room)
                panels = roomWallPlacements(config.fiducials);
            else if (config.scenario == RecordingScenario::outdoor)
                panels = outdoorWallPlacements(config.fiducials, *motion);
            for (std::size_t i = 0; i < panels.size(); ++i) {
                // A panel holds the fiducials from its firstIndex up to the next panel's, and the
                // last panel ends at the total. With 35 fiducials and panels starting at 0 and 20,
                // say, they get 20 and 15.
                const int next = i + 1 < panels.size() ? panels[i + 1].firstIndex : config.fiducials;
                for (WallFiducial& f : addFiducialWall(*world, next - panels[i].firstIndex, panels[i]))
                    wallFiducials.push_back(f);
            }
        }
        renderer = std::make_unique<ImageRenderer>(*cameraModel, *world);
    }
}

Simulation::~Simulation() = default;

// Uses the same tick and time formulas as frame(). The biases are reported beside the specific
// force, not added to it.
TruthSample Simulation::truth(std::uint64_t k) const
{
    TruthSample s;
    s.timeS = static_cast<double>(k) * period;
    s.tick = config.firstTick + static_cast<std::uint32_t>(k);
    s.state = motion->at(s.timeS);
    s.specificForce = specificForce(s.state, config.gravity);
    s.accelerometerBias = config.imuErrors.accelerometerBias;
    s.gyroscopeBias = config.imuErrors.gyroscopeBias;
    return s;
}

ImuSample Simulation::imuSample(std::uint64_t k)
{
    return imu->sampleEndingAt(static_cast<double>(k) * period);
}

// Sample 0 is no frame, and the whole exposure must end within the run. At 1000 Hz and 20 frames
// per second the candidates are 50, 100, 150 and so on. The test for 0 must come before the
// modulo.
bool Simulation::isFrame(std::uint64_t k) const
{
    const double t = static_cast<double>(k) * period;
    return samplesPerFrame != 0 && k != 0 && k % samplesPerFrame == 0 && t + config.exposureUs * 1e-6 <= config.durationS;
}

FrameInfo Simulation::frame(std::uint64_t k) const
{
    FrameInfo f;
    f.index = k;
    f.tick = config.firstTick + static_cast<std::uint32_t>(k);
    // Example: sample 50 at 1000 Hz with 10000 us exposure has caller time 0.050 + 0.005 = 0.055
    // s; a time shift of 0.02 s makes the picture show the scene at 0.035 s. All poses below
    // belong to the latter.
    f.callerTimeS = static_cast<double>(k) * period + config.exposureUs * 1e-6 / 2.0;
    f.renderTimeS = f.callerTimeS - sensorCalibration.timeshiftCamToIMU;
    const TrajectorySample state = motion->at(f.renderTimeS);
    f.imuPosition = state.position;
    f.imuAttitude = state.attitude;
    const Eigen::Matrix3d imuToWorld = state.attitude.toRotationMatrix();
    // The camera's offset is given in IMU axes, so it is turned into the world before it is added
    // to the IMU position.
    f.cameraPosition = state.position + imuToWorld * cameraModel->cameraInImu();
    f.cameraAttitude = Eigen::Quaterniond(imuToWorld * cameraModel->cameraToImu()).normalized();
    return f;
}

// The span is half-open and measured in render time, whereas isDark measures in caller time.
bool Simulation::fiducialsHidden(const FrameInfo& f) const
{
    return plainRenderer && f.renderTimeS >= config.hideFiducialsFromS && f.renderTimeS < config.hideFiducialsUntilS;
}

void Simulation::render(const FrameInfo& f, std::vector<std::uint8_t>& pixels) const
{
    if (!renderer)
        throw std::runtime_error("no frames in a run with frame rate 0");
    (fiducialsHidden(f) ? *plainRenderer : *renderer).render(f.imuPosition, f.imuAttitude, pixels);
}

bool Simulation::isDark(const FrameInfo& f) const
{
    return f.callerTimeS >= config.darkStartS && f.callerTimeS < config.darkStartS + config.darkDurationS;
}

void Simulation::image(const FrameInfo& f, std::vector<std::uint8_t>& pixels) const
{
    // A dark frame is plain zeros without noise, and returning here also skips the cost of
    // rendering.
    if (isDark(f)) {
        pixels.assign(static_cast<std::size_t>(cameraModel->width()) * cameraModel->height(), 0);
        return;
    }
    render(f, pixels);
    if (!(config.imageNoiseSigma > 0.0))
        return;
    // A new generator per call leaves no state between frames. The unsigned product wraps modulo
    // 2^64, and since the factor is odd, different indices still give different seeds.
    std::mt19937_64 random(config.seed ^ 0x5bd1e995ULL ^ (f.index * 0x9e3779b97f4a7c15ULL));
    std::normal_distribution<double> normal(0.0, config.imageNoiseSigma);
    // Without the clamp the narrowing cast would wrap: 250 plus noise of 9.3 rounds to 259, which
    // would be stored as 3 instead of 255.
    for (std::uint8_t& p : pixels)
        p = static_cast<std::uint8_t>(std::clamp(std::lround(p + normal(random)), 0L, 255L));
}

bool Simulation::pointAt(const FrameInfo& f, const Eigen::Vector2d& pixel, Eigen::Vector3d& worldPoint) const
{
    if (!renderer)
        throw std::runtime_error("no scene in a run with frame rate 0");
    return renderer->pointAt(f.imuPosition, f.imuAttitude, pixel, worldPoint);
}

std::string Simulation::filterInfo() const
{
    return filterInfoWithNoise(config.filterInfoBase.empty() ? baseFilterInfo() : config.filterInfoBase, config.filterNoise);
}

// Ground and marks keep the defaults of RecordingSettings apart from seed and scenario. For the
// other two, the simulated IMU noise is set equal to the noise figures that filterInfo() passes
// on, so the filter is told the noise really present.
RecordingSettings scenarioRecording(RecordingScenario scenario, std::uint64_t seed)
{
    RecordingSettings s;
    s.seed = seed;
    s.scenario = scenario;
    if (scenario == RecordingScenario::ground || scenario == RecordingScenario::marks)
        return s;
    s.durationS = scenario == RecordingScenario::room ? 60.0 : 120.0;
    s.imuRateHz = 1000;
    s.frameRateHz = 20.0;
    s.imuErrors.accelerometerNoiseDensity = s.filterNoise.accelerometer;
    s.imuErrors.gyroscopeNoiseDensity = s.filterNoise.gyroscope;
    s.imuErrors.accelerometerBias = Eigen::Vector3d(0.02, -0.015, 0.01);
    s.imuErrors.gyroscopeBias = Eigen::Vector3d(0.001, -0.0008, 0.0005);
    s.gps.rateHz = scenario == RecordingScenario::outdoor ? 5.0 : 0.0;
    return s;
}

// Mode 3 gives the room with fiducials; every other value gives the outdoor run with GPS, and 5
// adds fiducials to it. Unknown modes are not rejected.
RecordingSettings vinsModeRecording(int mode)
{
    if (mode == 3) {
        RecordingSettings settings = scenarioRecording(RecordingScenario::room, 1);
        settings.fiducials = 35;
        return settings;
    }
    RecordingSettings settings = scenarioRecording(RecordingScenario::outdoor, 1);
    settings.packetType = 22;
    settings.gps.noiseM = 0.5;
    if (mode == 5)
        settings.fiducials = 36;
    return settings;
}

std::optional<RecordingScenario> recordingScenarioByName(const std::string& name)
{
    if (name == "ground")
        return RecordingScenario::ground;
    if (name == "room")
        return RecordingScenario::room;
    if (name == "outdoor")
        return RecordingScenario::outdoor;
    if (name == "marks")
        return RecordingScenario::marks;
    return std::nullopt;
}

} // namespace kxtools
