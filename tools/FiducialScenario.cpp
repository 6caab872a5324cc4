/*
 * Generates a simulated tracker's sample stream together with its ground truth, offers named
 * settings for it, and can write a whole run to a folder. Each call of next builds one sample with
 * makeStep, which calls observeFrame when a camera frame falls on it; the detections wait in a
 * queue until a later sample delivers them. Faults are applied on top: lost and repeated samples
 * in next, damaged or delayed detections in observeFrame. The counters for samples, frames and
 * detections run through the whole stream, so samples must be made in ascending order, each once.
 */
#include "tools/FiducialScenario.h"

#include "calibration/CalUtil.h"
#include "tools/RecordingGenerator.h"
#include "tools/SimulatedCalibration.h"

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace kxtools {

namespace fs = std::filesystem;

namespace {

// Set in the status of a sample that marks a camera frame.
constexpr std::uint8_t frameMarker = 0x20;

Eigen::Matrix3d rowByRow(const std::array<double, 9>& values)
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = values[static_cast<std::size_t>(3 * r + c)];
    return m;
}

// The trajectory works in the z-up world, while a given start attitude maps body to navigation, so
// it is turned back by the inverse of D. makeStep applies D again, and the truth comes out in the
// caller's frame.
TrajectorySettings withStart(const ScenarioSettings& s, const CameraModel& camera)
{
    TrajectorySettings t = s.trajectory;
    if (s.startAttitude)
        t.startAttitude = Eigen::Quaterniond(worldToNavigation().transpose() * *s.startAttitude);
    else
        t.startAttitude = downwardLooking(camera);
    return t;
}

} // namespace

SensorCalibration scenarioCalibration()
{
    SensorCalibration c = builtInCalibration();
    const CameraModel camera(c);
    Eigen::Matrix3d axes;  // columns e3, e1, e2: forward-right-down to camera x-y-z
    axes << 0, 1, 0, 0, 0, 1, 1, 0, 0;
    // The columns of axes send body-style x to camera z, y to camera x and z to camera y; the
    // camera's own rotation then takes the result to the IMU.
    const Eigen::Matrix3d rsi = camera.cameraToImu() * axes;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            c.Rsi[static_cast<std::size_t>(3 * r + col)] = rsi(r, col);
    // Output mounting: a quarter turn about z and an offset.
    c.descriptor_Rib = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    c.descriptor_trans_ib = {0.1, -0.05, 0.2};
    return c;
}

// The initialisers depend on each other in the order the members are declared: the camera model
// needs the calibration, the trajectory needs the camera model and the simulator needs the
// trajectory. Reordering the members in the class would use some of them before they are built.
// Rounding the sample count keeps a product just below a whole number from losing the last sample;
// 10 s at 1000 Hz gives 10000.
ScenarioGenerator::ScenarioGenerator(const ScenarioSettings& settings)
    : config(settings),
      sensorCal(scenarioCalibration()),
      cameraModel(std::make_unique<CameraModel>(sensorCal)),
      layout(settings.volume ? volumeLayout(settings.layout) : planarLayout(settings.layout)),
      trajectory(withStart(settings, *cameraModel)),
      imu(trajectory, 1.0 / settings.imuRateHz, scenarioGravity, settings.imuErrors, settings.seed),
      mounting(rowByRow(sensorCal.descriptor_Rib)),
      period(1.0 / settings.imuRateHz),
      samples(static_cast<std::uint64_t>(std::llround(settings.durationS * settings.imuRateHz)))
{
    // The negated comparisons also reject NaN rates.
    if (!(settings.imuRateHz > 0.0) || !(settings.frameRateHz > 0.0) || settings.detectionDelay < 0)
        throw std::runtime_error("scenario: rates must be positive and the delay not negative");
    // Must happen before the first sample is drawn, so that the whole stream uses one increment
    // model.
    imu.setIncrementModel(settings.increments);
}

bool ScenarioGenerator::next(ScenarioStep& step)
{
    // The repeat keeps the packet and truth of the first delivery, including its tick and status,
    // but hands out no targets and no frame, so neither is counted twice.
    if (repeatPending) {
        repeatPending = false;
        step = repeated;
        step.hasTargets = false;
        step.frame = false;
        return true;
    }
    const ScenarioFaults& faults = config.faults;
    while (nextSample < samples) {
        const std::uint64_t n = nextSample++;
        // Lost samples are built too, because frames are found and their detections queued in
        // here. Skipping the call would lose the detections of a frame marked by a lost sample,
        // and not just its marker.
        makeStep(n, step);
        // Fault positions count samples from 1, hence n + 1. A gap at 5000 with length 3 drops n =
        // 4999, 5000 and 5001.
        const bool lost = faults.tickGapLength > 0 && n + 1 >= faults.tickGapAtSample &&
                          n + 1 < faults.tickGapAtSample + faults.tickGapLength && faults.tickGapAtSample > 0;
        if (lost)
            continue;  // its detections wait for the next delivered sample
        step.hasTargets = false;
        // At most one delivery goes out with a sample, so several that fall due together, for
        // instance during a gap, leave on successive samples. Those still queued when the stream
        // ends are never delivered.
        if (!pending.empty() && pending.front().dueSample <= n) {
            step.targets = pending.front().targets;
            step.hasTargets = true;
            pending.pop_front();
        }
        // Only reached by delivered samples, so a duplicate placed inside a gap has no effect.
        if (faults.duplicateAtSample > 0 && n + 1 == faults.duplicateAtSample) {
            repeated = step;
            repeatPending = true;
        }
        return true;
    }
    return false;
}

void ScenarioGenerator::makeStep(std::uint64_t n, ScenarioStep& step)
{
    const double t = static_cast<double>(n) * period;
    // Unsigned arithmetic wraps from 0xFFFFFFFF to 0, as the tick is meant to.
    const std::uint32_t tick = config.firstTick + static_cast<std::uint32_t>(n);
    const Eigen::Matrix3d D = worldToNavigation();

    // Increments of the interval ending at t (the first sample's interval
    // lies in the rest before the start).
    const ImuSample s = imu.sampleEndingAt(t);
    step.deltaAngle = s.deltaAngle;
    step.deltaVelocity = s.deltaVelocity;
    ImuPacket& p = step.imu;
    // Callers reuse the step, so old status bits must be cleared before the frame marker is set
    // below.
    p = ImuPacket{};
    p.tick = tick;
    // Keeps the low eight bits: tick 1000 gives counter 232.
    p.counter = static_cast<std::uint8_t>(tick);
    p.packetType = 3;
    p.contentMask = 0x1F;
    for (int i = 0; i < 3; ++i) {
        p.deltaAngleRaw[i] = s.rawAngle[i];
        p.deltaVelocityRaw[i] = s.rawVelocity[i];
        // Quantised packets carry the raw integers times their unit, so both forms in the packet
        // agree; step.deltaAngle keeps the unrounded value either way.
        p.deltaAngle[i] = static_cast<float>(config.quantised ? s.rawAngle[i] * angleUnit : s.deltaAngle[i]);
        p.deltaVelocity[i] =
            static_cast<float>(config.quantised ? s.rawVelocity[i] * velocityUnit : s.deltaVelocity[i]);
    }

    const TrajectorySample state = trajectory.at(t);
    ScenarioTruth& truth = step.truth;
    truth.tick = tick;
    truth.timeS = t;
    // D acts on the navigation side only; the body axes stay those of the IMU.
    truth.attitude = D * state.attitude.toRotationMatrix();
    truth.position = D * state.position;
    truth.velocity = D * state.velocity;
    truth.leverArmPosition = truth.position + truth.attitude * Eigen::Vector3d(sensorCal.tic[0], sensorCal.tic[1], sensorCal.tic[2]);
    truth.mountedAttitude = truth.attitude * mounting;

    // The sample nearest the next frame time marks it.
    step.frame = false;
    step.visible = 0;
    step.largestDistanceM = 0.0;
    // Each frame time is computed from its number and not summed up, so rounding does not drift.
    // At 30 Hz and 1000 Hz, frames 0 to 3 fall on samples 0, 33, 67 and 100.
    const auto frameSample = [&](std::uint64_t j) {
        return static_cast<std::uint64_t>(std::llround(static_cast<double>(j) / config.frameRateHz / period));
    };
    // Passes over frames that fell on an earlier sample, which happens when frames are more
    // frequent than samples; a sample marks one frame at most.
    while (frameSample(nextFrame) < n)
        ++nextFrame;
    if (frameSample(nextFrame) == n) {
        ++nextFrame;
        p.status |= frameMarker;
        step.frame = true;
        observeFrame(n, tick, step);
    }
}

// Queues one delivery per frame even when nothing is detected, so a fully occluded frame still
// arrives as a target set with count 0. The truth in step must be filled in before the call, since
// the camera pose comes from it.
void ScenarioGenerator::observeFrame(std::uint64_t n, std::uint32_t tick, ScenarioStep& step)
{
    const ScenarioFaults& faults = config.faults;
    const ScenarioTruth& truth = step.truth;
    const CameraPose pose = cameraPoseOf(*cameraModel, truth.attitude, truth.position);
    const double t = truth.timeS;
    const bool occluded = t >= faults.occlusionStartS && t < faults.occlusionEndS;
    // Dividing by the focal length turns pixels into normalised units. A sigma of 0 draws no noise
    // at all.
    const double sigma = config.pointSigmaPx / sensorCal.fc[0];
    // Seeding from the sample number makes a frame's noise independent of how many draws earlier
    // frames used.
    std::mt19937_64 noise(config.seed * 7919 + n);
    std::normal_distribution<double> normal(0.0, 1.0);

    Pending delivery;
    delivery.targets = TargetData{};
    TargetData& targets = delivery.targets;
    targets.tick = tick;
    targets.undistorted = config.pixelPoints ? 0 : 1;
    ++frameCount;
    int slot = 0;
    for (const Fiducial& f : layout) {
        const FiducialView view = viewOf(*cameraModel, pose, f);
        if (!view.visible)
            continue;
        // Counted before the occlusion test, so visible and the largest distance include fiducials
        // whose detections are then withheld.
        ++step.visible;
        step.largestDistanceM = std::max(step.largestDistanceM, view.largestDistanceM);
        if (occluded && (faults.occludeAll || f.points[0].x() > 0.0))
            continue;
        if (slot >= targetRows)
            break;
        // Runs on across frames, so an every-n-th fault strikes at an even spacing over the stream
        // and not at the same slot of each frame.
        ++detectionCount;
        int id = f.id;
        if (faults.wrongIdEvery > 0 && detectionCount % faults.wrongIdEvery == 0) {
            // Alternately an id of another fiducial (a real outlier) and one absent.
            const bool another = (detectionCount / faults.wrongIdEvery) % 2 == 1;
            // With the default 40 fiducials, ids run from 4 to 160. For every 37th, detection 37
            // takes layout entry 259 % 40 = 19, id 80, and detection 74 gets the absent id 360.
            id = another ? layout[(detectionCount * 7) % layout.size()].id
                         : layout.back().id + 4 * 50;
            // The pick can land on the fiducial itself, which would be no fault, so the absent id
            // is used then.
            if (id == f.id)
                id = layout.back().id + 4 * 50;
        }
        targets.ids[slot] = static_cast<std::uint16_t>(id);
        targets.valid[slot] = 1;
        for (int j = 0; j < 3; ++j) {
            // Pixel points are 1-based and the calibration's cc is taken as
            // 1-based too, so the lens model's point with cc is the 1-based one.
            Eigen::Vector2d point = config.pixelPoints ? view.pixels[j] : view.normalised[j];
            if (sigma > 0.0) {
                const double scale = config.pixelPoints ? config.pointSigmaPx : sigma;
                point += scale * Eigen::Vector2d(normal(noise), normal(noise));
            }
            targets.points[slot][j][0] = static_cast<float>(point.x());
            targets.points[slot][j][1] = static_cast<float>(point.y());
        }
        // Applied after the noise, and to x of the first point only, so the three points no longer
        // fit one fiducial.
        if (faults.shiftedPointEvery > 0 && detectionCount % faults.shiftedPointEvery == 0)
            targets.points[slot][0][0] += static_cast<float>(faults.shiftNormalised);
        if (faults.nanPointEvery > 0 && detectionCount % faults.nanPointEvery == 0)
            targets.points[slot][1][0] = std::numeric_limits<float>::quiet_NaN();
        // Counts detections and not slots; with emptySlots the used slots are 0, 2, 4 and so on,
        // so count is not the end of the used range.
        ++targets.count;
        slot += faults.emptySlots ? 2 : 1;
    }
    delivery.dueSample = n + static_cast<std::uint64_t>(config.detectionDelay);
    // The first frame is number 1, so a value of 4 delays frames 4, 8, 12 and so on.
    if (faults.lateFrameEvery > 0 && frameCount % faults.lateFrameEvery == 0)
        delivery.dueSample += static_cast<std::uint64_t>(faults.lateExtraSamples);
    // Keep the queue ordered by due sample.
    auto at = pending.end();
    // A late frame can be overtaken. In the late-detections preset the fourth frame, at sample
    // 100, is due at 145, while the fifth, at 133, is due at 138 and goes in front of it. Equal
    // due samples keep their frame order.
    while (at != pending.begin() && std::prev(at)->dueSample > delivery.dueSample)
        --at;
    pending.insert(at, std::move(delivery));
}

std::optional<ScenarioSettings> scenarioPreset(const std::string& name)
{
    // A preset states only its differences from the defaults.
    ScenarioSettings s;
    s.layout.count = 40;
    if (name == "clean-planar")
        return s;
    if (name == "clean-3d") {
        s.volume = true;
        return s;
    }
    if (name == "physical") {
        s.increments = IncrementModel::physical;
        s.quantised = true;
        return s;
    }
    if (name == "noisy-6dof" || name == "noisy-3dof") {
        // The generator does not use the tracking mode; it is kept in the settings for whoever
        // runs the stream.
        s.trackingMode = name == "noisy-6dof" ? 2 : 1;
        s.quantised = true;
        s.increments = IncrementModel::physical;
        s.imuErrors.accelerometerNoiseDensity = 2e-3;
        s.imuErrors.gyroscopeNoiseDensity = 2e-4;
        s.imuErrors.accelerometerBias = Eigen::Vector3d(0.02, -0.015, 0.01);
        s.imuErrors.gyroscopeBias = Eigen::Vector3d(0.001, -0.0008, 0.0005);
        s.pointSigmaPx = 0.3;
        return s;
    }
    if (name == "occlusion") {
        s.durationS = 20.0;
        s.faults.occlusionStartS = 8.0;
        s.faults.occlusionEndS = 11.0;
        s.faults.occludeAll = true;
        return s;
    }
    if (name == "tick-gap-wrap") {
        // The tick reaches 0 at n = 3016, well before the gap at n = 4999 and the repeat at n =
        // 6999, so the three events stay apart within the default 10000 samples.
        s.firstTick = 0xFFFFFFF0u - 3000u;
        s.faults.tickGapAtSample = 5000;
        s.faults.tickGapLength = 3;
        s.faults.duplicateAtSample = 7000;
        return s;
    }
    if (name == "late-detections") {
        s.detectionDelay = 5;
        s.faults.lateFrameEvery = 4;
        s.faults.lateExtraSamples = 40;
        return s;
    }
    if (name == "outliers") {
        // 37 and 53 share no factor, so both faults hit the same detection only once in 1961.
        s.faults.wrongIdEvery = 37;
        s.faults.shiftedPointEvery = 53;
        return s;
    }
    if (name == "nan-point") {
        s.faults.nanPointEvery = 97;
        s.faults.emptySlots = true;
        return s;
    }
    if (name == "enhancement") {
        s.enhancement = 2.0;
        return s;
    }
    if (name == "ten-minutes") {
        s.durationS = 600.0;
        s.quantised = true;
        s.imuErrors.gyroscopeNoiseDensity = 2e-4;
        s.imuErrors.accelerometerNoiseDensity = 2e-3;
        return s;
    }
    if (name == "gyro-bias") {
        // Roughly twenty times the gyroscope bias of the noisy presets, without other errors.
        s.imuErrors.gyroscopeBias = Eigen::Vector3d(0.02, -0.015, 0.01);
        return s;
    }
    if (name == "moving-acquisition") {
        s.trajectory.restS = 0.0;
        s.trajectory.rampS = 0.2;
        return s;
    }
    return std::nullopt;
}

// Must be kept in step with the names tested in scenarioPreset; nothing links the two lists.
std::vector<std::string> scenarioPresetNames()
{
    return {"clean-planar", "clean-3d", "physical", "noisy-6dof", "noisy-3dof", "occlusion", "tick-gap-wrap",
            "late-detections", "outliers", "nan-point", "enhancement", "ten-minutes", "gyro-bias",
            "moving-acquisition"};
}

// Runs the whole scenario once, writing rows as the samples come. Lost samples have no row in the
// truth table and a repeated one has two with the same tick. Throws when a CSV file cannot be
// opened.
void writeScenarioFolder(const std::string& folder, const ScenarioSettings& settings)
{
    const fs::path dir(folder);
    fs::create_directories(dir);
    ScenarioGenerator generator(settings);
    writeEnvironmentTable((dir / "environmentPSEs.cfg").string(), generator.fiducials());
    writeDeviceTable((dir / "devicePSEs.cfg").string(), generator.calibration());
    {
        std::ofstream cal(dir / "SensorCal.xml");
        cal << sensorCalXml(generator.calibration());
    }
    std::ofstream truth(dir / "truth.csv");
    std::ofstream targets(dir / "targets.csv");
    if (!truth || !targets)
        throw std::runtime_error("cannot write into " + folder);
    truth << std::setprecision(12);
    // Nine significant digits are enough to restore a float exactly.
    targets << std::setprecision(9);
    truth << "tick,time_s,r00,r01,r02,r10,r11,r12,r20,r21,r22,px,py,pz,vx,vy,vz,lx,ly,lz,"
             "m00,m01,m02,m10,m11,m12,m20,m21,m22,frame,visible,largest_m\n";
    targets << "delivery_tick,image_tick,slot,id,x1,y1,x2,y2,x3,y3,valid,undistorted\n";
    ScenarioStep step;
    while (generator.next(step)) {
        const ScenarioTruth& t = step.truth;
        truth << t.tick << ',' << t.timeS;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                truth << ',' << t.attitude(r, c);
        for (const Eigen::Vector3d* v : {&t.position, &t.velocity, &t.leverArmPosition})
            truth << ',' << v->x() << ',' << v->y() << ',' << v->z();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                truth << ',' << t.mountedAttitude(r, c);
        truth << ',' << (step.frame ? 1 : 0) << ',' << step.visible << ',' << step.largestDistanceM << '\n';
        if (!step.hasTargets)
            continue;
        // Goes through all slots and not just the first count of them, because used slots may have
        // empty ones between them; id 0 marks an empty slot.
        for (int slot = 0; slot < targetRows; ++slot) {
            if (step.targets.ids[slot] == 0)
                continue;
            // The first tick is that of the delivering sample, the second that of the image, so
            // their difference shows the delay.
            targets << step.imu.tick << ',' << step.targets.tick << ',' << slot << ',' << step.targets.ids[slot];
            for (int j = 0; j < 3; ++j)
                targets << ',' << step.targets.points[slot][j][0] << ',' << step.targets.points[slot][j][1];
            targets << ',' << int(step.targets.valid[slot]) << ',' << int(step.targets.undistorted) << '\n';
        }
    }
}

} // namespace kxtools
