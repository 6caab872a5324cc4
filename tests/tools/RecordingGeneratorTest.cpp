// The synthetic recording generator: its IMU packets integrate back to its
// own ground truth, and its renderings put known scene points where an
// independent camera model (OpenCV, as oracle) projects them.
#include "calibration/CalUtil.h"
#include "config/ConfigStore.h"
#include "config/SettingsCheck.h"
#include "datalog/RecordManager.h"
#include "records/OmbrixPacket.h"
#include "support/CsvRows.h"
#include "support/TempWorkDir.h"
#include "tools/CameraModel.h"
#include "tools/ImageRenderer.h"
#include "tools/Marks.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The part of a ground-truth row the tests use: the first 12 of its 24 columns.
struct TruthRow {
    double t;
    std::uint32_t tick;
    Eigen::Vector3d position;
    Eigen::Quaterniond attitude;
    Eigen::Vector3d velocity;
};

// The header is compared as a whole because the values below are taken by position, not by name. A
// mismatch is recorded as a failure but reading goes on.
std::vector<TruthRow> readTruth(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_s,tick,px,py,pz,qw,qx,qy,qz,vx,vy,vz,wx,wy,wz,fx,fy,fz,bax,bay,baz,bgx,bgy,bgz");
    std::vector<TruthRow> rows;
    while (std::getline(in, line)) {
        // Stream extraction splits at white space, so the commas have to go first.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream s(line);
        TruthRow r;
        double qw, qx, qy, qz;
        s >> r.t >> r.tick >> r.position.x() >> r.position.y() >> r.position.z() >> qw >> qx >> qy >> qz >>
            r.velocity.x() >> r.velocity.y() >> r.velocity.z();
        // Eigen's constructor takes w first, which is also the column order of the file.
        r.attitude = Eigen::Quaterniond(qw, qx, qy, qz);
        rows.push_back(r);
    }
    return rows;
}

// Turns a rotation vector (axis times angle, in radians) into a matrix. Below 1e-15 it returns the
// identity, since dividing by the norm to get the axis would fail for a zero increment.
Eigen::Matrix3d exp3(const Eigen::Vector3d& v)
{
    const double a = v.norm();
    return a < 1e-15 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(a, v / a).toRotationMatrix();
}

// Rate and packet type vary together, one pair for each run of the test.
struct ImuCase {
    std::uint32_t rateHz;
    std::uint8_t packetType;
};

class GeneratorImu : public ::testing::TestWithParam<ImuCase> {};

// Strapdown integration of the decoded packets from the first ground-truth
// state reproduces the whole trajectory; the sync frame carries the tick.
TEST_P(GeneratorImu, IncrementsIntegrateBackToTheTrajectory)
{
    kxtest::TempWorkDir dir("kx-gen-imu");
    kxtools::RecordingSettings settings;
    settings.seed = 7;
    settings.durationS = 3.0;
    settings.imuRateHz = GetParam().rateHz;
    settings.packetType = GetParam().packetType;
    // Images and GPS are switched off: the test reads only the IMU records and the ground truth.
    settings.frameRateHz = 0.0;
    settings.gps.rateHz = 0.0;
    settings.trajectory.restS = 0.5;
    settings.trajectory.rampS = 0.5;
    const auto folder = dir.path() / "rec";
    const auto summary = kxtools::generateRecording(folder.string(), settings);

    const auto truth = readTruth(folder / "groundtruth.csv");
    ASSERT_EQ(truth.size(), summary.imuRecords);
    // Both ends of the interval count: 3 s at 200 Hz give 601 rows, at 1000 Hz 3001.
    ASSERT_EQ(truth.size(), std::size_t(3.0 * settings.imuRateHz) + 1);

    DataLogger::RecordManager log(folder.string());
    const double period = log.headerPeriod;
    // The exact comparison holds because the expected value is formed in float from a whole number
    // of milliseconds: 1000 / 200 = 5, then 5 / 1000.0f.
    EXPECT_EQ(log.headerPeriod, static_cast<float>(1000 / settings.imuRateHz) / 1000.0f);
    // The length 9 takes in the terminating zero after the eight characters, so the header's
    // serial must carry that byte too.
    EXPECT_EQ(log.headerCameraSerial, std::string("KVSIM001", 9));
    const Eigen::Vector3d g(0.0, 0.0, -settings.gravity);

    // The integration takes only its starting state from the truth; after that it runs on packets
    // alone, so errors add up over the whole run and show in the worst values.
    Eigen::Matrix3d R = truth[0].attitude.toRotationMatrix();
    Eigen::Vector3d v = truth[0].velocity;
    Eigen::Vector3d p = truth[0].position;
    // 32 bytes hold the 256 bits of one synchronisation frame.
    std::array<std::uint8_t, 32> frame{};
    int framesChecked = 0;
    double worstAngle = 0.0, worstVelocity = 0.0, worstPosition = 0.0;
    for (std::size_t k = 0; k < truth.size(); ++k) {
        DataLogger::IMURecord record;
        ASSERT_TRUE(log.nextImuRecord(record));
        ImuPacket packet;
        ASSERT_EQ(decodeOmbrixPacket(record.payload.data(), record.payload.size(), packet), OmbrixDecodeResult::ok);
        ASSERT_EQ(record.payload.size(), ombrixPacketLength(settings.packetType));
        // Packets and truth rows pair up by index, and the packet's counter is the low byte of the
        // tick.
        ASSERT_EQ(record.tick, truth[k].tick);
        ASSERT_EQ(packet.counter, static_cast<std::uint8_t>(record.tick));
        EXPECT_EQ(record.hostTimeUs, settings.hostStartUs + static_cast<std::uint64_t>(std::llround(truth[k].t * 1e6)));

        // 256 status bits, one per counter value, form the synchronisation frame.
        const unsigned c = packet.counter;
        // Bit 4 of the status goes to the place its counter names: counter 83 sets byte 10, bit 3.
        frame[c / 8] = static_cast<std::uint8_t>(frame[c / 8] | (((packet.status >> 4) & 1) << (c % 8)));
        // The run may start in the middle of a counter cycle, so a frame is judged only once at
        // least 256 records have been read.
        if (c == 255 && k >= 255) {
            // Bytes 10 and 11 carry the tick without its low byte, low half first. The tick's low
            // byte is the counter, so the value is the same throughout one cycle: tick 4351 ends a
            // cycle with 4351 >> 8 = 16.
            EXPECT_EQ(frame[10] | (frame[11] << 8), static_cast<int>(record.tick >> 8));
            // A 12-bit field: byte 25 plus the low four bits of byte 26. 500 is 0x1F4, so byte 25
            // holds 0xF4 and the nibble 1.
            EXPECT_EQ(frame[25] | ((frame[26] & 0x0F) << 8), 500);
            ++framesChecked;
            frame = {};
        }

        // Packet k holds the increments of the interval that ends at row k. Packet 0 has no
        // earlier row to start from, so it is checked against gravity instead of being integrated.
        if (k > 0) {
            const Eigen::Vector3d dv(packet.deltaVelocity[0], packet.deltaVelocity[1], packet.deltaVelocity[2]);
            const Eigen::Vector3d da(packet.deltaAngle[0], packet.deltaAngle[1], packet.deltaAngle[2]);
            // dv / period is the mean specific force in the body frame. R turns it into the world,
            // and adding g gives the acceleration, because an accelerometer does not sense gravity
            // itself.
            const Eigen::Vector3d a = R * dv / period + g;
            // The order matters: position needs the velocity from before this step, and the
            // acceleration above needs the attitude from before it. With v updated first, the
            // position would gain 1.5 * a * period^2 instead of 0.5.
            p += v * period + 0.5 * a * period * period;
            v += a * period;
            R = R * exp3(da);
        } else {
            // At rest the accelerometer feels gravity only.
            const Eigen::Vector3d dv(packet.deltaVelocity[0], packet.deltaVelocity[1], packet.deltaVelocity[2]);
            EXPECT_NEAR((R * dv / period + g).norm(), 0.0, 0.01);
        }
        // The rotation left between truth and integration; its angle is the attitude error in
        // radians, whatever the axis.
        const Eigen::AngleAxisd error(truth[k].attitude.toRotationMatrix().transpose() * R);
        worstAngle = std::max(worstAngle, std::abs(error.angle()));
        worstVelocity = std::max(worstVelocity, (v - truth[k].velocity).norm());
        worstPosition = std::max(worstPosition, (p - truth[k].position).norm());
    }
    DataLogger::IMURecord extra;
    // The log must end where the truth ends; a surplus packet would not be noticed by the loop.
    EXPECT_FALSE(log.nextImuRecord(extra));
    // Guards against a run in which no synchronisation frame was complete and its checks never
    // ran.
    EXPECT_GE(framesChecked, 1);
    EXPECT_LT(worstAngle, 5e-5);
    EXPECT_LT(worstVelocity, 5e-4);
    EXPECT_LT(worstPosition, 5e-4);

    // The motion is real: every axis of position and attitude moves.
    Eigen::Vector3d lo = truth.back().position, hi = lo, angleRange = Eigen::Vector3d::Zero();
    const Eigen::Matrix3d start = truth.front().attitude.toRotationMatrix();
    for (const auto& row : truth) {
        lo = lo.cwiseMin(row.position);
        hi = hi.cwiseMax(row.position);
        const Eigen::AngleAxisd turn(start.transpose() * row.attitude.toRotationMatrix());
        // Angle times axis is the rotation vector from the first attitude. Its components show
        // separately how far the body turned about each axis.
        angleRange = angleRange.cwiseMax((turn.angle() * turn.axis()).cwiseAbs());
        if (row.t < settings.trajectory.restS) {
            // Exactly zero, without a tolerance: the trajectory must stand still until the rest
            // time is over.
            EXPECT_EQ(row.velocity.norm(), 0.0);
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(hi[i] - lo[i], 0.02) << "position axis " << i;
        EXPECT_GT(angleRange[i], 0.005) << "rotation axis " << i;
    }
}

// The suffix reads like "200HzType3". The packet type is an 8-bit integer that to_string promotes
// to int, so it prints as a number and not as a character.
INSTANTIATE_TEST_SUITE_P(Rates, GeneratorImu, ::testing::Values(ImuCase{200, 3}, ImuCase{1000, 22}),
                         [](const ::testing::TestParamInfo<ImuCase>& info) {
                             return std::to_string(info.param.rateHz) + "HzType" + std::to_string(info.param.packetType);
                         });

TEST(GeneratorRecording, FilesImagesAndGpsFollowTheSettings)
{
    kxtest::TempWorkDir dir("kx-gen-rec");
    kxtools::RecordingSettings settings;
    settings.durationS = 1.0;
    settings.gps.rateHz = 4.0;
    const auto folder = dir.path() / "rec";
    const auto summary = kxtools::generateRecording(folder.string(), settings);
    for (const char* name : {"imu.bin", "img.bin", "gps.bin", "SensorCal.xml", "kxHub.info", "environmentPSEs.cfg",
                             "groundtruth.csv", "frames.csv", "filter.info"})
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    // Four fixes per second with both ends counted: 0, 0.25, 0.5, 0.75 and 1 s.
    EXPECT_EQ(summary.gpsRecords, 5u);
    // 200 Hz, a marker every 10 samples while a whole exposure fits.
    EXPECT_EQ(summary.imageRecords, 19u);

    DataLogger::RecordManager log(folder.string());
    // Tick to marker bit. Byte 3 of the payload is the status, after sync, type and counter; 0x20
    // is the marker in it.
    std::map<std::uint32_t, std::uint8_t> markers;
    DataLogger::IMURecord imu;
    while (log.nextImuRecord(imu))
        markers[imu.tick] = imu.payload[3] & 0x20;
    DataLogger::ImageRecord image;
    std::uint64_t images = 0;
    while (log.nextImageRecord(image)) {
        ++images;
        EXPECT_EQ(image.formatCode, 10);
        EXPECT_EQ(image.pixels.size(), 640u * 480u);
        EXPECT_EQ(image.exposureUs, settings.exposureUs);
        // The count comes first, so that operator[] does not add an entry for a tick without an
        // IMU record.
        EXPECT_TRUE(markers.count(image.tick) && markers[image.tick]) << image.tick;
    }
    EXPECT_EQ(images, summary.imageRecords);
    std::size_t markerCount = 0;
    for (const auto& [tick, bit] : markers)
        markerCount += bit ? 1 : 0;
    // Each image has its marker by the check above; equal counts then also rule out a marker
    // without an image, as long as no tick repeats.
    EXPECT_EQ(markerCount, images);

    DataLogger::GPSRecord gps;
    double lastLatitude = 0.0;
    std::uint64_t fixes = 0;
    while (log.nextGpsRecord(gps)) {
        ++fixes;
        EXPECT_EQ(gps.fixType, 1);
        EXPECT_EQ(gps.valid, 1);
        // 1e-4 degrees of latitude are about 11 m, so the fixes must stay near the origin of the
        // settings.
        EXPECT_NEAR(gps.latitude, settings.gps.originLatitudeDeg, 1e-4);
        EXPECT_NEAR(gps.longitude, settings.gps.originLongitudeDeg, 1e-4);
        lastLatitude = gps.latitude;
    }
    EXPECT_EQ(fixes, 5u);
    EXPECT_NE(lastLatitude, 0.0);
}

// Seeded white noise of the chosen deviation on every rendered pixel.
TEST(GeneratorRecording, ImageNoiseHasItsDeviationAndSeed)
{
    kxtest::TempWorkDir dir("kx-gen-noise");
    // Records a short run with default settings and returns its first image. The seed is the same
    // in each call, so two images differ only through sigma.
    auto firstImage = [&](double sigma, const std::string& name) {
        kxtools::RecordingSettings settings;
        settings.durationS = 0.1;
        settings.imageNoiseSigma = sigma;
        kxtools::generateRecording((dir.path() / name).string(), settings);
        DataLogger::RecordManager log((dir.path() / name).string());
        DataLogger::ImageRecord image;
        EXPECT_TRUE(log.nextImageRecord(image));
        return image.pixels;
    };
    const auto clean = firstImage(0.0, "clean");
    const auto noisy = firstImage(2.0, "noisy");
    ASSERT_EQ(clean.size(), noisy.size());
    double sum = 0.0, squares = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        // Near black or white the noise is cut off at 0 or 255, which would shift the mean and
        // shrink the deviation. Ten grey levels are five deviations at sigma 2.
        if (clean[i] < 10 || clean[i] > 245)
            continue;  // clipped
        const double d = double(noisy[i]) - double(clean[i]);
        sum += d;
        squares += d * d;
        ++n;
    }
    // With more than 153600 samples the mean has a standard error of about 0.005, so the bound of
    // 0.02 below is not hit by chance.
    ASSERT_GT(n, clean.size() / 2);
    EXPECT_NEAR(sum / double(n), 0.0, 0.02);
    // Rounding to whole grey levels adds a variance of 1/12: sqrt(4 + 0.0833) is about 2.021.
    EXPECT_NEAR(std::sqrt(squares / double(n)), std::sqrt(4.0 + 1.0 / 12.0), 0.05);  // with the rounding
    // The same seed and sigma must give the same image, byte for byte.
    EXPECT_EQ(firstImage(2.0, "again"), noisy);
}

// A recording's own "kxHub.info" replays it in the mode its scene is made
// for, undistorting the fiducials where the fused modes need them, and the
// program reads it without a report.
TEST(GeneratorRecording, SettingsFileAsksForTheScenesMode)
{
    struct Case {
        const char* scene;
        int fiducials;  // added to the scene's own, as --fiducials does
        int mode;
        bool undistort;  // asked for in the file
    };
    // Outdoors the added fiducials change the mode from 4 to 5, while the ground scene stays in
    // mode 3 with or without them. Only the fusion scene writes the undistort entry.
    const Case cases[] = {
        {"ground", 0, 3, false}, {"ground", 12, 3, false}, {"room", 35, 3, false},
        {"outdoor", 0, 4, false}, {"outdoor", 36, 5, false}, {"fusion", 0, 2, true},
    };
    kxtest::TempWorkDir dir("kx-gen-settings");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scene) + " with " + std::to_string(c.fiducials) + " fiducials");
        auto settings = kxtools::namedRecording(c.scene, 1);
        ASSERT_TRUE(settings);
        settings->durationS = 0.1;
        // Zero leaves the count that the named scene brings along; setting it regardless would
        // strip a scene of its own fiducials.
        if (c.fiducials > 0)
            settings->fiducials = c.fiducials;
        const auto folder = dir.path() / (std::string(c.scene) + std::to_string(c.fiducials));
        kxtools::generateRecording(folder.string(), *settings);
        // The file is read twice: here as plain text tree, to see which entries were written, and
        // below through the store, to see what the program makes of it.
        boost::property_tree::ptree written;
        boost::property_tree::read_info((folder / "kxHub.info").string(), written);
        // -1: not in the file.
        EXPECT_EQ(written.get("General.Master.trkMode", -1), c.mode);
        EXPECT_EQ(written.get("ImgProc.Master.undistort", -1), c.undistort ? 1 : -1);
        // One store is shared by the process, so each case must load its own folder before it asks
        // for values.
        ConfigStore& store = ConfigStore::instance();
        ASSERT_TRUE(store.load(folder)) << store.lastMessage();
        EXPECT_EQ(checkSettingsFile(folder), std::vector<std::string>{});
        // The default 0 is none of the expected modes, so an entry the store cannot find fails the
        // check.
        EXPECT_EQ(store.get<std::uint32_t>("General.trkMode", 0), static_cast<std::uint32_t>(c.mode));
    }
}

TEST(GeneratorRecording, RefusesSettingsItCannotHonour)
{
    kxtest::TempWorkDir dir("kx-gen-bad");
    struct Case {
        const char* what;
        void (*change)(kxtools::RecordingSettings&);
    };
    // Each case spoils otherwise default settings. 300 Hz has no whole period in milliseconds,
    // 60000 us exceed the 50 ms between frames at 20 fps, and 49 is one fiducial above the 48 that
    // the outdoor scene is tested with.
    const Case cases[] = {
        {"rate not dividing 1000", [](kxtools::RecordingSettings& s) { s.imuRateHz = 300; }},
        {"packet type", [](kxtools::RecordingSettings& s) { s.packetType = 4; }},
        {"exposure longer than a frame", [](kxtools::RecordingSettings& s) { s.exposureUs = 60000; }},
        {"zero duration", [](kxtools::RecordingSettings& s) { s.durationS = 0.0; }},
        {"missing calibration", [](kxtools::RecordingSettings& s) { s.calibrationFile = "/nonexistent/SensorCal.xml"; }},
        {"fiducials without frames", [](kxtools::RecordingSettings& s) { s.fiducials = 4, s.frameRateHz = 0.0; }},
        {"fiducials on the marks scene", [](kxtools::RecordingSettings& s) { s.fiducials = 4, s.scenario = kxtools::RecordingScenario::marks; }},
        {"too many fiducials", [](kxtools::RecordingSettings& s) { s.fiducials = 49; }},
    };
    for (const Case& c : cases) {
        kxtools::RecordingSettings settings;
        c.change(settings);
        EXPECT_THROW(kxtools::generateRecording((dir.path() / "rec").string(), settings), std::runtime_error) << c.what;
    }
}

// ------------------------------------------------------------ rendering

SensorCalibration testCalibration()
{
    SensorCalibration c;
    CalUtil::readSensorCal(std::string(KX_SOURCE_DIR) + "/tests/data/SensorCal.xml", c);
    return c;
}

// OpenCV's projection of world points by a camera pose written out from the
// calibration: the oracle of the renderer's lens models and mounting.
std::vector<cv::Point2d> oracleProjection(const SensorCalibration& calibration, double scale,
                                          const Eigen::Matrix3d& imuToWorld, const Eigen::Vector3d& imuPosition,
                                          const std::vector<Eigen::Vector3d>& points)
{
    // The calibration lists Ric row by row: element 5 goes to row 1, column 2.
    Eigen::Matrix3d Ric;
    for (int i = 0; i < 9; ++i)
        Ric(i / 3, i % 3) = calibration.Ric[static_cast<std::size_t>(i)];
    // Ric turns IMU vectors into camera vectors.
    const Eigen::Vector3d tic(calibration.tic[0], calibration.tic[1], calibration.tic[2]);
    // The transpose of Ric leads from camera to IMU, and the IMU attitude from there to the world.
    const Eigen::Matrix3d cameraToWorld = imuToWorld * Ric.transpose();
    // tic is the camera's place in the IMU frame, so it turns with the IMU before it is added.
    const Eigen::Vector3d cameraCentre = imuPosition + imuToWorld * tic;
    const Eigen::Matrix3d worldToCamera = cameraToWorld.transpose();
    // OpenCV computes x = R * X + t, so t is the negative camera centre expressed in camera axes,
    // not the centre itself.
    const Eigen::Vector3d translation = -worldToCamera * cameraCentre;
    cv::Mat R, rvec, tvec;
    cv::eigen2cv(worldToCamera, R);
    cv::Rodrigues(R, rvec);
    cv::eigen2cv(translation, tvec);
    const double fx = calibration.fc[0] * scale, fy = calibration.fc[1] * scale;
    const cv::Matx33d K(fx, calibration.alpha_c * fx, calibration.cc[0] * scale, 0, fy, calibration.cc[1] * scale, 0,
                        0, 1);
    std::vector<cv::Point3d> objects;
    for (const auto& w : points)
        objects.emplace_back(w.x(), w.y(), w.z());
    std::vector<cv::Point2d> projected;
    // Model 1 is the equidistant lens with four coefficients and the skew as an argument of its
    // own; otherwise OpenCV's radial-tangential model takes five.
    if (calibration.model == 1) {
        const cv::Vec4d D(calibration.kc[0], calibration.kc[1], calibration.kc[2], calibration.kc[3]);
        cv::fisheye::projectPoints(objects, projected, rvec, tvec, K, D, calibration.alpha_c);
    } else {
        const std::vector<double> D{calibration.kc[0], calibration.kc[1], calibration.kc[2], calibration.kc[3],
                                    calibration.kc[4]};
        cv::projectPoints(objects, rvec, tvec, K, D, projected);
    }
    return projected;
}

// White squares on black seen from a tilted pose; every bright blob's
// centroid must lie where the oracle projects the square's centre, and every
// mark the oracle puts well inside the image must have its blob.
void checkReprojection(const SensorCalibration& calibration, double scale)
{
    const kxtools::MarkedGround ground = kxtools::makeMarkedGround();
    const kxtools::CameraModel camera(calibration, scale);
    ASSERT_EQ(camera.width(), 640);
    ASSERT_EQ(camera.height(), 480);
    const kxtools::ImageRenderer renderer(camera, ground.scene);

    // IMU pose: camera roughly looking down from 1.4 m, tilted and turned.
    Eigen::Matrix3d cameraDown;
    // The camera's z axis points along world -z. y is flipped as well, which keeps this a
    // rotation; flipping z alone would mirror the image.
    cameraDown << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    Eigen::Matrix3d Ric;
    for (int i = 0; i < 9; ++i)
        Ric(i / 3, i % 3) = calibration.Ric[static_cast<std::size_t>(i)];
    const Eigen::Matrix3d tilt = (Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitX()) *
                                  Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()))
                                     .toRotationMatrix();
    // Ric at the end cancels the mounting: the camera's attitude, imuToWorld * Ric^T, becomes tilt
    // * cameraDown for any calibration.
    const Eigen::Matrix3d imuToWorld = tilt * cameraDown * Ric;
    const Eigen::Vector3d imuPosition(0.12, -0.07, 1.4);

    std::vector<std::uint8_t> pixels;
    renderer.render(imuPosition, Eigen::Quaterniond(imuToWorld), pixels);
    const std::vector<cv::Point2d> projected = oracleProjection(calibration, scale, imuToWorld, imuPosition, ground.marks);
    const std::vector<Eigen::Vector2d> blobs = kxtools::blobCentroids(pixels, 640, 480);

    // With 8 pixels of margin a mark counts as inside for x between 8 and 631 and y between 8 and
    // 471.
    constexpr double margin = 8.0;
    std::size_t expectedInside = 0;
    for (const auto& p : projected)
        expectedInside += (p.x > margin && p.y > margin && p.x < 640 - 1 - margin && p.y < 480 - 1 - margin) ? 1 : 0;
    ASSERT_GT(expectedInside, 40u);

    // Sampling and filtering move the centroid of a small or foreshortened
    // blob by a fraction of a pixel; a wrong lens or pose convention moves all
    // of them by pixels. Hence a loose bound on the worst and a tight one on the median.
    std::vector<double> distances;
    // First direction: from each blob to its nearest projection, which finds blobs where no mark
    // should be. The loop after it goes the other way and finds marks without a blob.
    for (const auto& b : blobs) {
        double best = 1e9;
        for (const auto& p : projected)
            best = std::min(best, std::hypot(p.x - b.x(), p.y - b.y()));
        distances.push_back(best);
    }
    // A filtered blob reaches a few pixels beyond its mark, so marks near the
    // margin may have lost theirs.
    for (const auto& p : projected) {
        // Six pixels stricter than the count above: here x must lie between 14 and 625.
        if (!(p.x > margin + 6 && p.y > margin + 6 && p.x < 640 - 7 - margin && p.y < 480 - 7 - margin))
            continue;
        double best = 1e9;
        for (const auto& b : blobs)
            best = std::min(best, std::hypot(p.x - b.x(), p.y - b.y()));
        EXPECT_LT(best, 0.35) << "no blob at the mark projected to " << p;
    }
    // Needed before back() and the median index, which are undefined on an empty vector.
    ASSERT_FALSE(distances.empty());
    // Blobs of marks outside the counted area may add a few; many more would mean split or
    // spurious blobs.
    EXPECT_LE(distances.size(), expectedInside + 6);
    std::sort(distances.begin(), distances.end());
    EXPECT_LT(distances.back(), 0.35) << "largest distance between a blob and its projection, pixels";
    EXPECT_LT(distances[distances.size() / 2], 0.05) << "median distance, pixels";
}

// The fiducial wall: the constellation table's points, seen from the camera
// pose of frames.csv, lie where the oracle projects them with the working fc
// and cc (1-based pixels) in fiducials.csv; every fiducial has its three
// records, and the rows list what the frame shows.
TEST(GeneratorRecording, FiducialRowsProjectTheConstellation)
{
    kxtest::TempWorkDir dir("kx-gen-wall");
    kxtools::RecordingSettings settings;
    settings.durationS = 2.5;
    settings.fiducials = 12;
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), settings);
    const std::filesystem::path rec = dir.path() / "rec";

    // Parameter 5 the id, 14-16 the point (navigation frame).
    std::map<int, Eigen::Vector3d> table;
    {
        std::ifstream in(rec / "environmentPSEs.cfg");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::stringstream fields(line);
            std::vector<double> v;
            for (double x; fields >> x;)
                v.push_back(x);
            ASSERT_EQ(v.size(), 41u) << line;
            table[static_cast<int>(v[5])] = Eigen::Vector3d(v[14], v[15], v[16]);
        }
    }
    // Three records for each of the 12 fiducials. The ids step by four, so fiducial 4 owns records
    // 4, 5 and 6, and 7 stays free.
    ASSERT_EQ(table.size(), 36u);
    for (int k = 4; k <= 48; k += 4)
        for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(table.count(k + j)) << "record " << k + j;

    SensorCalibration calibration;
    CalUtil::readSensorCal((rec / "SensorCal.xml").string(), calibration);
    // The calibration describes the full-size sensor and the images are half that size, so focal
    // lengths and centre are halved.
    const double fx = calibration.fc[0] / 2, fy = calibration.fc[1] / 2;
    const cv::Matx33d K(fx, 0, calibration.cc[0] / 2, 0, fy, calibration.cc[1] / 2, 0, 0, 1);
    const cv::Vec4d distortion(calibration.kc[0], calibration.kc[1], calibration.kc[2], calibration.kc[3]);
    // Changes between the navigation frame and the world by negating y and z: (1, 2, -3) becomes
    // (1, -2, 3).
    const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

    std::map<std::uint32_t, std::pair<Eigen::Matrix3d, Eigen::Vector3d>> cameras;  // world to camera, centre
    for (const auto& v : kxtest::csvRows(rec / "frames.csv")) {
        // Columns 12 to 15 are the camera's quaternion, w first, and 9 to 11 its centre. The
        // transpose is stored because the projection needs world to camera.
        const Eigen::Matrix3d cameraToWorld = Eigen::Quaterniond(v[12], v[13], v[14], v[15]).toRotationMatrix();
        cameras[static_cast<std::uint32_t>(v[0])] = {cameraToWorld.transpose(), Eigen::Vector3d(v[9], v[10], v[11])};
    }
    // The map is keyed by tick, so a repeated or missing frame row shows up as a wrong size.
    ASSERT_EQ(cameras.size(), summary.imageRecords);

    std::size_t rows = 0, inside = 0;
    for (const auto& v : kxtest::csvRows(rec / "fiducials.csv")) {
        const std::string line = "tick " + std::to_string(v[0]) + " id " + std::to_string(v[1]);
        ASSERT_EQ(v.size(), 15u) << line;
        const auto camera = cameras.find(static_cast<std::uint32_t>(v[0]));
        // A fiducial row must belong to a frame that was recorded; the iterator is dereferenced
        // just below.
        ASSERT_NE(camera, cameras.end()) << line;
        const int id = static_cast<int>(v[1]);
        const auto& [worldToCamera, centre] = camera->second;
        cv::Mat R, rvec, tvec;
        cv::eigen2cv(Eigen::Matrix3d(worldToCamera), R);
        cv::Rodrigues(R, rvec);
        cv::eigen2cv(Eigen::Vector3d(-worldToCamera * centre), tvec);
        std::vector<cv::Point3d> objects;
        for (int j = 0; j < 3; ++j) {
            const Eigen::Vector3d world = D * table.at(id + j);  // D is its own inverse
            objects.emplace_back(world.x(), world.y(), world.z());
        }
        std::vector<cv::Point2d> projected;
        cv::fisheye::projectPoints(objects, projected, rvec, tvec, K, distortion);
        for (std::size_t j = 0; j < 3; ++j) {
            // The three pixel pairs fill columns 3 to 8 and the three normalised pairs 9 to 14:
            // point 2 is found at 7 and 8, and at 13 and 14.
            EXPECT_NEAR(v[3 + 2 * j], projected[j].x, 1e-4) << line;
            EXPECT_NEAR(v[4 + 2 * j], projected[j].y, 1e-4) << line;
            // The normalised values are the point in camera axes divided by its depth, without
            // lens distortion, so they are checked without OpenCV.
            const Eigen::Vector3d c = worldToCamera * (Eigen::Vector3d(objects[j].x, objects[j].y, objects[j].z) - centre);
            EXPECT_NEAR(v[9 + 2 * j], c.x() / c.z(), 1e-7) << line;
            EXPECT_NEAR(v[10 + 2 * j], c.y() / c.z(), 1e-7) << line;
            EXPECT_TRUE(projected[j].x >= 1.0 && projected[j].y >= 1.0 && projected[j].x <= 640.0 &&
                        projected[j].y <= 480.0)
                << line;
        }
        ++rows;
        // Column 2 is a flag; rows are listed whether or not it is set, hence the separate count.
        inside += v[2] != 0.0 ? 1 : 0;
    }
    // At rest the whole wall is in view, well inside.
    EXPECT_GT(rows, 10 * summary.imageRecords);
    EXPECT_GT(inside, rows / 2);
}

// A full-resolution calibration seen through binned images: intrinsics halved.
TEST(GeneratorRendering, EquidistantCameraPutsSceneMarksWhereTheOracleDoes)
{
    SensorCalibration calibration = testCalibration();
    ASSERT_EQ(calibration.model, 1);
    calibration.width *= 2;
    calibration.height *= 2;
    calibration.fc = {calibration.fc[0] * 2, calibration.fc[1] * 2};
    // Half a pixel off the exact double: a centre of 320 becomes 640.5 and is 320.25 after scaling
    // by 0.5, so the principal point falls between pixels.
    calibration.cc = {calibration.cc[0] * 2 + 0.5, calibration.cc[1] * 2 - 0.5};
    checkReprojection(calibration, 0.5);
}

TEST(GeneratorRendering, RadialTangentialCameraPutsSceneMarksWhereTheOracleDoes)
{
    SensorCalibration calibration = testCalibration();
    calibration.model = 0;
    // In OpenCV's order: two radial terms, two tangential ones, then the third radial. The
    // tangential terms are not zero, so swapping them would move the marks.
    calibration.kc = {-0.18, 0.04, 0.0008, -0.0006, 0.0, 0, 0, 0};
    calibration.fc = {380.0, 381.5};
    checkReprojection(calibration, 1.0);
}

TEST(GeneratorRendering, UnprojectInvertsProject)
{
    // Only the model number changes; both lenses run with the coefficients of the test file.
    for (const int model : {1, 0}) {
        SensorCalibration calibration = testCalibration();
        calibration.model = model;
        const kxtools::CameraModel camera(calibration);
        // The points lie in front of the camera at different depths. The last is on the optical
        // axis, where the radius is zero and a division by it would break the lens formula.
        for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.3, -0.2, 1.0), Eigen::Vector3d(-0.5, 0.35, 1.2),
                                         Eigen::Vector3d(0.0, 0.0, 2.0)}) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera.project(p, pixel));
            Eigen::Vector3d ray;
            ASSERT_TRUE(camera.unproject(pixel, ray)) << model;
            // A pixel has lost the depth, so the ray comes back with unit length and is compared
            // with the normalised point.
            EXPECT_LT((ray - p.normalized()).norm(), 1e-9) << model;
        }
    }
}

} // namespace
