#include "tools/RecordingGenerator.h"

#include "calibration/CalUtil.h"
#include "datalog/LogRecordConversion.h"
#include "datalog/RecordManager.h"
#include "tools/CameraModel.h"
#include "tools/ImageRenderer.h"
#include "tools/OmbrixEncoder.h"
#include "tools/PlanarScene.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kxtools {

namespace {

namespace fs = std::filesystem;

constexpr double earthRadiusM = 6378137.0;
constexpr double magneticUnit = 2.5e-4;
// Earth field in the world frame, in the magnetometer's units (gauss).
const Eigen::Vector3d magneticFieldWorld(0.0, 0.21, -0.43);
// Value the synchronisation frame carries in bits 200-211, in units of 0.05.
constexpr unsigned syncFrameValue = 500;
constexpr std::uint32_t frameReadoutUs = 8000;  // marker to frame arrival, after the exposure
constexpr std::uint64_t gpsLatencyUs = 20000;

const char* const kxHubInfoText =
    "; Configuration in force when this recording was made (synthetic).\n"
    "Version 2.08\n\n"
    "General\n{\n    appMode 2\n    numSensors 1\n    verbosity 0\n    Master\n    {\n"
    "        sensorType 2\n        trkMode 3\n        initState 1\n        logData 0\n    }\n}\n";

const char* const environmentPlaceholder =
    "; Fiducial constellation of the synthetic scene: none yet (placeholder).\n";

void writeTextFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write " + path.string());
}

std::string readTextFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}


// Bit of the 256-bit synchronisation frame that the packet with this tick
// carries: the frame of ticks t..t+255 (t a multiple of 256) holds the high
// part of the tick in its bytes 10 and 11 and a device value in bits 200-211.
std::uint8_t syncBit(std::uint32_t tick)
{
    std::array<std::uint8_t, 32> frame{};
    const std::uint32_t high = tick >> 8;
    frame[10] = static_cast<std::uint8_t>(high);
    frame[11] = static_cast<std::uint8_t>(high >> 8);
    frame[25] = static_cast<std::uint8_t>(syncFrameValue);
    frame[26] = static_cast<std::uint8_t>((syncFrameValue >> 8) & 0x0F);
    const std::uint32_t counter = tick & 0xFF;
    return static_cast<std::uint8_t>((frame[counter / 8] >> (counter % 8)) & 1);
}

std::int16_t clampedRaw(double value)
{
    return static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0, 32767.0));
}

void validate(const RecordingSettings& s)
{
    if (!(s.durationS > 0.0) || s.durationS > 24 * 3600.0)
        throw std::runtime_error("duration must be above 0 s and at most a day");
    if (s.imuRateHz == 0 || s.imuRateHz > 1000 || 1000 % s.imuRateHz != 0)
        throw std::runtime_error("IMU rate must divide 1000 Hz");
    if (s.packetType != 3 && s.packetType != 22)
        throw std::runtime_error("packet type must be 3 or 22");
    if (!(s.frameRateHz >= 0.0) || s.frameRateHz > s.imuRateHz)
        throw std::runtime_error("frame rate must lie between 0 and the IMU rate");
    if (s.frameRateHz > 0.0 && s.exposureUs >= 1e6 / s.frameRateHz)
        throw std::runtime_error("exposure must be shorter than the frame interval");
    if (!(s.gps.rateHz >= 0.0))
        throw std::runtime_error("GPS rate must not be negative");
    // Ticks are 24 bits wide in the synchronisation frame.
    if (s.firstTick == 0 || s.firstTick + s.durationS * s.imuRateHz >= double(1u << 24))
        throw std::runtime_error("ticks must lie between 1 and 2^24");
}

} // namespace

Eigen::Quaterniond downwardLooking(const CameraModel& camera)
{
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld << 1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0;
    return Eigen::Quaterniond(cameraToWorld * camera.cameraToImu().transpose()).normalized();
}

std::string builtInSensorCal()
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<root>\n"
           "  <!-- Synthetic Kavelo tracker: equidistant camera calibrated at full resolution -->\n"
           "  <header>\n"
           "    <version>1.2</version>\n"
           "    <calibration_date>2024-01-01</calibration_date>\n"
           "    <camera_sn>KVSIM001</camera_sn>\n"
           "    <ombrix_sn>104729SM</ombrix_sn>\n"
           "  </header>\n"
           "  <calibration>\n"
           "    <model>1</model>\n"
           "    <width>1280</width>\n"
           "    <height>960</height>\n"
           "    <timeshiftCamToIMU>0</timeshiftCamToIMU>\n"
           "    <fc>911.0 912.5</fc>\n"
           "    <cc>638.5 481.5</cc>\n"
           "    <kc>-0.0125 0.0031 -0.0006 0.0001 0 0 0 0</kc>\n"
           "    <alpha_c>0</alpha_c>\n"
           "    <theta_max_data>1.0</theta_max_data>\n"
           "    <theta_max>1.2</theta_max>\n"
           "    <Ric>0 -1 0 1 0 0 0 0 1</Ric>\n"
           "    <Rsi>1 0 0 0 1 0 0 0 1</Rsi>\n"
           "    <tic>0.012 -0.021 0.004</tic>\n"
           "    <descriptor_trans_ib>0 0 0</descriptor_trans_ib>\n"
           "    <descriptor_Rib>1 0 0 0 1 0 0 0 1</descriptor_Rib>\n"
           "  </calibration>\n"
           "</root>\n";
}

RecordingSummary generateRecording(const std::string& folder, const RecordingSettings& settings)
{
    validate(settings);
    const fs::path dir(folder);
    fs::create_directories(dir);

    writeTextFile(dir / "SensorCal.xml",
                  settings.calibrationFile.empty() ? builtInSensorCal() : readTextFile(settings.calibrationFile));
    SensorCalibration calibration;
    CalUtil::readSensorCal((dir / "SensorCal.xml").string(), calibration);
    // A full-resolution calibration describes the binned VGA images at half scale.
    const double scale = calibration.width == 1280 && calibration.height == 960 ? 0.5 : 1.0;
    if (calibration.width * scale != 640 || calibration.height * scale != 480)
        throw std::runtime_error("the calibration must be for 1280 x 960 or 640 x 480 images");
    writeTextFile(dir / "kxHub.info", kxHubInfoText);
    writeTextFile(dir / "environmentPSEs.cfg", environmentPlaceholder);

    const CameraModel camera(calibration, scale);
    TrajectorySettings motion = settings.trajectory;
    motion.seed = settings.seed;
    motion.startAttitude = settings.startAttitude.value_or(downwardLooking(camera));
    const Trajectory trajectory(motion);

    // The period as the device and the log hold it: single precision, so
    // that tick * period here is the time the pipeline computes.
    const float periodF = static_cast<float>(1000 / settings.imuRateHz) / 1000.0f;
    const double period = periodF;
    ImuSimulator imu(trajectory, period, settings.gravity, settings.imuErrors, settings.seed);
    // The scene and the per-pixel rays cost a second to build: only for images.
    std::unique_ptr<PlanarScene> scene;
    std::unique_ptr<ImageRenderer> renderer;
    if (settings.frameRateHz > 0.0) {
        scene = std::make_unique<PlanarScene>(settings.seed);
        renderer = std::make_unique<ImageRenderer>(camera, *scene);
    }

    DataLogger::RecordManager log(dir.string(), calibration.camera_sn, calibration.ombrix_sn, periodF);
    std::ofstream truth(dir / "groundtruth.csv", std::ios::trunc);
    if (!truth)
        throw std::runtime_error("Cannot write " + (dir / "groundtruth.csv").string());
    truth << "time_s,tick,px,py,pz,qw,qx,qy,qz,vx,vy,vz\n";

    const std::uint64_t lastIndex = static_cast<std::uint64_t>(std::floor(settings.durationS * settings.imuRateHz + 1e-9));
    const std::uint64_t samplesPerFrame =
        settings.frameRateHz > 0.0 ? std::max<std::uint64_t>(1, std::llround(settings.imuRateHz / settings.frameRateHz)) : 0;
    const double exposureS = settings.exposureUs * 1e-6;

    RecordingSummary summary;
    summary.firstTick = settings.firstTick;
    summary.periodS = period;
    std::vector<std::uint8_t> pixels;
    char line[256];
    for (std::uint64_t k = 0; k <= lastIndex; ++k) {
        const double t = static_cast<double>(k) * period;
        const std::uint32_t tick = settings.firstTick + static_cast<std::uint32_t>(k);
        const ImuSample sample = imu.sampleEndingAt(t);
        const TrajectorySample state = trajectory.at(t);
        const bool marker = samplesPerFrame != 0 && k != 0 && k % samplesPerFrame == 0 &&
                            t + exposureS <= settings.durationS;

        OmbrixRawChannels channels;
        channels.status = static_cast<std::uint8_t>((syncBit(tick) << 4) | (marker ? 0x20 : 0));
        for (int i = 0; i < 3; ++i) {
            channels.deltaVelocity[i] = sample.rawVelocity[i];
            channels.deltaAngle[i] = sample.rawAngle[i];
        }
        if (settings.packetType == 22) {
            const Eigen::Vector3d field = state.attitude.conjugate() * magneticFieldWorld;
            for (int i = 0; i < 3; ++i)
                channels.magnetic[i] = clampedRaw(field[i] / magneticUnit);
        }
        DataLogger::IMURecord record;
        record.payload = encodeOmbrixPacket(settings.packetType, static_cast<std::uint8_t>(tick), channels);
        record.length = DataLogger::imuRecordFixedBytes + static_cast<std::uint32_t>(record.payload.size());
        record.hostTimeUs = settings.hostStartUs + static_cast<std::uint64_t>(std::llround(t * 1e6));
        record.tick = tick;
        log.appendImuRecord(record);
        ++summary.imuRecords;
        summary.lastTick = tick;

        std::snprintf(line, sizeof line, "%.9f,%u,%.9f,%.9f,%.9f,%.12f,%.12f,%.12f,%.12f,%.9f,%.9f,%.9f\n", t, tick,
                      state.position.x(), state.position.y(), state.position.z(), state.attitude.w(),
                      state.attitude.x(), state.attitude.y(), state.attitude.z(), state.velocity.x(),
                      state.velocity.y(), state.velocity.z());
        truth << line;

        if (marker) {
            const TrajectorySample mid = trajectory.at(t + exposureS / 2.0);
            renderer->render(mid.position, mid.attitude, pixels);
            DataLogger::ImageRecord image;
            image.tick = tick;
            image.exposureUs = settings.exposureUs;
            image.formatCode = 10;
            image.hostTimeUs = record.hostTimeUs + settings.exposureUs + frameReadoutUs;
            image.pixels = pixels;
            image.length = DataLogger::imageRecordFixedBytes + static_cast<std::uint32_t>(image.pixels.size());
            log.appendImageRecord(image);
            ++summary.imageRecords;
        }
    }

    if (settings.gps.rateHz > 0.0) {
        std::mt19937_64 random(settings.seed ^ 0x9e3779b97f4a7c15ULL);
        std::normal_distribution<double> normal(0.0, 1.0);
        const double latitudeRad = settings.gps.originLatitudeDeg * std::numbers::pi / 180.0;
        for (std::uint64_t j = 0;; ++j) {
            const double t = static_cast<double>(j) / settings.gps.rateHz;
            if (t > settings.durationS)
                break;
            Eigen::Vector3d p = trajectory.at(t).position;
            if (settings.gps.noiseM > 0.0)
                p += settings.gps.noiseM * Eigen::Vector3d(normal(random), normal(random), 0.0);
            GpsData fix;
            fix.latitude = settings.gps.originLatitudeDeg + p.y() / earthRadiusM * 180.0 / std::numbers::pi;
            fix.longitude = settings.gps.originLongitudeDeg +
                            p.x() / (earthRadiusM * std::cos(latitudeRad)) * 180.0 / std::numbers::pi;
            fix.fixType = 1;
            fix.valid = true;
            fix.accuracy = settings.gps.accuracyM;
            const std::uint64_t hostUs = settings.hostStartUs + static_cast<std::uint64_t>(std::llround(t * 1e6)) + gpsLatencyUs;
            log.appendGpsRecord(DataLogger::makeGpsRecord(fix, hostUs));
            ++summary.gpsRecords;
        }
    }
    truth.close();
    if (!truth)
        throw std::runtime_error("Cannot write " + (dir / "groundtruth.csv").string());
    return summary;
}

} // namespace kxtools
