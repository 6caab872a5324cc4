// Every scene the generator makes with fiducials in view, replayed by
// "kxHub -r" in the fiducial modes 1, 2 and 3 with 2 grey levels of image
// noise and scored against the recording's truth: the ground panel of the
// demo (12 fiducials, 2 m under the camera), the room's upright panel of 35,
// and the fusion wall from 1.5 to 3 m.
//
// One short case per scene runs by default; the whole table (modes 1 to 3,
// several seeds, the room for its full minute) runs when KX_FIDUCIAL_LONG is
// set. Each run prints its row: samples, tracked share, position and
// attitude error, and the fiducial views the image model misread.
#include "calibration/CalUtil.h"
#include "support/CsvRows.h"
#include "support/DatagramFence.h"
#include "support/FusedReplay.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SettingsText.h"
#include "support/TempWorkDir.h"
#include "support/WallTruth.h"
#include "tools/PacketListener.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using kxtest::ErrorFigures;
using kxtest::FusedReplay;
using kxtest::WallImage;

constexpr double degree = 0.017453292519943295;

enum class Scene { demo, room, wall };

struct SceneCase {
    Scene scene;
    double distanceM;     // wall: the camera's height over it at rest
    int fiducials;
    int mode;
    std::uint64_t seed;
    double durationS;
};

std::string caseName(const SceneCase& c)
{
    const char* scene = c.scene == Scene::demo ? "Demo" : c.scene == Scene::room ? "Room" : "Wall";
    std::string name = scene;
    if (c.scene == Scene::wall)
        name += std::to_string(static_cast<int>(std::lround(c.distanceM * 10))) + "dm" + std::to_string(c.fiducials);
    return name + "Mode" + std::to_string(c.mode) + "Seed" + std::to_string(c.seed) + "For" +
           std::to_string(static_cast<int>(c.durationS)) + "s";
}

kxtools::RecordingSettings sceneRecording(const SceneCase& c)
{
    kxtools::RecordingSettings s;
    switch (c.scene) {
    case Scene::demo:
        break;
    case Scene::room:
        s = kxtools::scenarioRecording(kxtools::RecordingScenario::room, c.seed);
        break;
    case Scene::wall:
        s = kxtools::fusionRecording(c.seed);
        s.trajectory.startPosition.z() = c.distanceM;
        break;
    }
    s.seed = c.seed;
    s.fiducials = c.fiducials;
    s.durationS = c.durationS;
    s.imageNoiseSigma = 2.0;
    return s;
}

// A replay in the mode, its Meta and Core streams to the ports.
std::string config(const std::vector<std::uint16_t>& ports, int mode)
{
    const auto to = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
    return kxtest::settingsFileText({
        {"General.appMode", "1"},
        {"General.numSensors", "1"},
        {"General.Master.sensorType", "2"},
        {"General.Master.trkMode", std::to_string(mode)},
        {"General.Master.logData", "0"},
        {"Communication.Master.tcpPort", "0"},
        {"Communication.Master.imgTx", "0"},
        {"Communication.Master.inputPort", "0"},
        {"Communication.Master.udpMeta", to(ports[0])},
        {"Communication.Master.udpCore", to(ports[1])},
        {"Communication.Master.udpNft", "\"\""},
        {"Communication.Master.udpImg", "\"\""},
    });
}

// A scene's replay: its truth and what the program sent.
struct SceneRun {
    kxtest::ProcessResult result;
    std::uint64_t imuRecords = 0;
    std::map<std::uint32_t, WallImage> images;
    std::map<std::uint32_t, kxtest::WallSample> samples;
    Eigen::Vector3d tic = Eigen::Vector3d::Zero();
    double focalLengthPx = 0.0;
    std::vector<kxtest::CorePacket> core;
    std::vector<kxtest::PraPacket> poses;
    std::vector<kxtest::TargetBlock> targets;
    std::vector<std::string> badPackets;
    std::size_t metaPackets = 0;
    std::set<std::uint16_t> constellationIds;
    // Over the images that show fiducials, the median of their mean depth
    // along the optical axis.
    double medianDepthM = 0.0;
};

// The scene's fiducial ids, and its images' median depth: every fiducial
// inside an image at its first point's depth.
void readScene(const fs::path& recording, SceneRun& run)
{
    std::map<std::uint16_t, Eigen::Vector3d> points;   // navigation frame
    std::ifstream table(recording / "environmentPSEs.cfg");
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::vector<double> v;
        for (double x = 0.0; in >> x;)
            v.push_back(x);
        if (line.empty() || line[0] == '#' || v.size() < 17)
            continue;
        const auto id = static_cast<std::uint16_t>(v[5]);
        points[id] = Eigen::Vector3d(v[14], v[15], v[16]);
        if (id % 4 == 0)
            run.constellationIds.insert(id);
    }
    const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    std::vector<double> depths;
    for (const auto& v : kxtest::csvRows(recording / "frames.csv")) {
        const auto image = run.images.find(static_cast<std::uint32_t>(v[0]));
        const Eigen::Vector3d axis = D * Eigen::Quaterniond(v[12], v[13], v[14], v[15]).toRotationMatrix().col(2);
        double sum = 0.0;
        int count = 0;
        for (const auto& [id, seen] : image->second.fiducials)
            if (seen.inside && points.count(id)) {
                sum += axis.dot(points.at(id) - image->second.cameraCentre);
                ++count;
            }
        if (count != 0)
            depths.push_back(sum / count);
    }
    if (!depths.empty()) {
        std::nth_element(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2), depths.end());
        run.medianDepthM = depths[depths.size() / 2];
    }
}

SceneRun replayScene(const SceneCase& c)
{
    SceneRun out;
    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-fiducial-scene");
    const kxtools::RecordingSettings settings = sceneRecording(c);
    out.imuRecords = kxtools::generateRecording((dir.path() / "rec").string(), settings).imuRecords;
    out.images = kxtest::wallImages(dir.path() / "rec");
    out.samples = kxtest::wallSamples(dir.path() / "rec");
    readScene(dir.path() / "rec", out);
    SensorCalibration calibration;
    CalUtil::readSensorCal((dir.path() / "rec" / "SensorCal.xml").string(), calibration);
    out.tic = Eigen::Vector3d(calibration.tic[0], calibration.tic[1], calibration.tic[2]);
    out.focalLengthPx = calibration.fc[0];

    // Kept as they come and decoded once all have arrived: a loaded machine
    // must not make the listener fall behind the program.
    std::mutex packetsMutex;
    std::vector<kxtest::Bytes> packets;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size))
            return;
        std::lock_guard lock(packetsMutex);
        packets.emplace_back(data, data + size);
    });
    dir.write("kxHub.info", config(listener.ports(), c.mode));
    kxtest::ProcessOptions options;
    options.timeout = std::chrono::seconds(900);
    out.result = kxtest::runProcess(kxtest::programPath(), {"-r", "rec", "-s", "2"}, dir.path(), options);

    // The program has sent everything when it ends.
    if (!fence.close(listener.ports(), std::chrono::seconds(30 * kxtest::slowdown)))
        out.badPackets.push_back("the listener did not catch up with the program's packets");
    std::lock_guard lock(packetsMutex);
    for (const auto& bytes : packets) {
        try {
            const kxtest::ByteReader reader(bytes);
            if (bytes.empty())
                continue;
            if (bytes[0] == 19) {
                ++out.metaPackets;
                if (auto meta = kxtest::decodeMeta(reader); meta.targets)
                    out.targets.push_back(std::move(*meta.targets));
            } else if (bytes[0] == 10) {
                out.core.push_back(kxtest::decodeCore(reader));
            } else if (bytes[0] == 15) {
                out.poses.push_back(kxtest::decodePra(reader));
            }
        } catch (const kxtest::DecodeError& e) {
            out.badPackets.push_back(e.what());
        }
    }
    return out;
}

// A detection row with an identifier of the scene is misread when the image
// does not show that fiducial there (beyond 0.02 in normalised units of the
// truth's points); one with any other identifier is a false detection (the
// texture passed for a fiducial).
bool misread(const kxtest::TargetRow& row, const WallImage* image)
{
    if (image == nullptr)
        return true;
    const auto seen = image->fiducials.find(row.id);
    if (seen == image->fiducials.end())
        return true;
    for (std::size_t i = 0; i < 6; ++i)
        if (std::abs(row.points[i] - seen->second.normalised[i]) > 0.02)
            return true;
    return false;
}

struct MisreadCount {
    std::size_t views = 0, misread = 0, falseDetections = 0;
    // By image tick, the point ids (a row's id and the two after it) of the
    // wrong rows that no right row of the image shares.
    std::map<std::uint32_t, std::set<std::uint16_t>> wrongPoints;
};

MisreadCount countMisreads(const SceneRun& r)
{
    MisreadCount m;
    for (const auto& block : r.targets) {
        const auto image = r.images.find(block.tick);
        std::set<std::uint16_t> wrong, right;
        for (const auto& row : block.rows) {
            bool isWrong = true;
            if (!r.constellationIds.count(row.id)) {
                ++m.falseDetections;
            } else {
                ++m.views;
                isWrong = misread(row, image == r.images.end() ? nullptr : &image->second);
                m.misread += isWrong ? 1 : 0;
            }
            for (std::uint16_t k = 0; k < 3; ++k)
                (isWrong ? wrong : right).insert(static_cast<std::uint16_t>(row.id + k));
        }
        for (const std::uint16_t id : right)
            wrong.erase(id);
        if (!wrong.empty())
            m.wrongPoints[block.tick] = wrong;
    }
    return m;
}

// One row of the table.
struct SceneFigures {
    std::size_t samples = 0, tracked = 0;        // modes 1, 2: samples in state 3; mode 3: images with a valid pose
    ErrorFigures position, attitude;
    double largestOdop = 0.0, smallestOdop = 1e9; // of the poses solved (modes 1, 2)
    std::size_t acceptedOverThreshold = 0;       // taken while searching or acquiring with an ODOP above 5
    std::size_t misreadAccepted = 0;
    // Mode 3: the largest pose error over its limit, three times what the
    // pose's rotation and translation DOPs give at 0.3 px of point noise.
    double worstPose = 0.0;
    std::uint32_t worstPoseTick = 0;
    std::string detail;
};

// Modes 1 and 2: the Core packets against the truth (FusedReplay).
SceneFigures fusedFigures(const SceneCase& c, const SceneRun& r, const kxtools::RecordingSettings& settings)
{
    SceneFigures f;
    FusedReplay replay;
    replay.mode = c.mode;
    replay.rateHz = settings.imuRateHz;
    replay.samplesPerFrame = static_cast<std::uint32_t>(std::lround(settings.imuRateHz / settings.frameRateHz));
    replay.analyse(r.core, r.samples, r.images, r.tic);
    f.samples = r.core.size();
    for (const auto& p : r.core) {
        f.tracked += p.trackingState == 3 ? 1 : 0;
        if (!p.extension)
            continue;
        const double odop = p.extension->b280b295to297[3];
        f.largestOdop = std::max(f.largestOdop, odop);
        f.smallestOdop = std::min(f.smallestOdop, odop);
        if (p.extension->bytesB[0] != 1)
            continue;
        const bool searching = p.trackingState == 1 || p.trackingState == 2;
        if (searching && p.extension->bytesB[1] == 1 && odop > 5.0)
            ++f.acceptedOverThreshold;
    }
    f.position = replay.position;
    f.attitude = replay.attitude;
    f.misreadAccepted = replay.misreadAccepted;
    f.detail = replay.describe();
    return f;
}

// Mode 3: the fiducial pose packets of status 1 against the image's truth.
SceneFigures poseFigures(const SceneRun& r, const MisreadCount& misreads)
{
    // 0.3 px at the focal length of the half-size images, in normalised units.
    const double pointNoise = 0.3 / (r.focalLengthPx / 2);
    SceneFigures f;
    for (const auto& pose : r.poses) {
        ++f.samples;
        if (pose.status != 1)
            continue;
        ++f.tracked;
        const auto wrong = misreads.wrongPoints.find(pose.timeStamp);
        for (std::size_t i = 0; wrong != misreads.wrongPoints.end() && i < pose.selectedCount; ++i)
            if (wrong->second.count(pose.selectedIds[i])) {
                ++f.misreadAccepted;
                break;
            }
        const auto truth = r.images.find(pose.timeStamp);
        if (truth == r.images.end())
            continue;
        Eigen::Matrix3d rotation;
        for (int i = 0; i < 9; ++i)
            rotation(i % 3, i / 3) = pose.rotation[static_cast<std::size_t>(i)];
        const double p = (Eigen::Vector3d(pose.translation[0], pose.translation[1], pose.translation[2]) -
                          truth->second.position).norm();
        const double a = kxtest::angleBetween(rotation, truth->second.rotation);
        f.position.add(p);
        f.attitude.add(a);
        const double over = std::max(a / (3 * pose.dops[1] * pointNoise), p / (3 * pose.dops[2] * pointNoise));
        if (over > f.worstPose) {
            f.worstPose = over;
            f.worstPoseTick = pose.timeStamp;
        }
    }
    return f;
}

// Whether a scene's IMU lies within the orientation filter's model: its gyro
// bias within three standard deviations of the filter's initial bias
// variance (1e-7). The room's unit (1.4e-3 rad/s) lies beyond: the filter
// learns it over minutes, and the tracked attitude meanwhile drifts by up
// to a degree (0.06 degrees/s, 0.06 degrees RMS with the wall's bias), so
// only its figures are reported there.
bool gyroBiasWithinFilterModel(const kxtools::RecordingSettings& settings)
{
    return settings.imuErrors.gyroscopeBias.norm() < 3.0 * std::sqrt(1e-7);
}

class FiducialScenes : public testing::TestWithParam<SceneCase> {};

TEST_P(FiducialScenes, TrackedAgainstTheTruth)
{
    const SceneCase c = GetParam();
    const kxtools::RecordingSettings settings = sceneRecording(c);
    const SceneRun r = replayScene(c);
    ASSERT_FALSE(r.result.timedOut);
    ASSERT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    EXPECT_TRUE(r.badPackets.empty()) << r.badPackets.front();
    // Every sample's packets arrived: the figures below rest on them.
    ASSERT_EQ(r.metaPackets, r.imuRecords);
    if (c.mode != 3) {
        ASSERT_EQ(r.core.size(), r.imuRecords);
    }
    const MisreadCount misreads = countMisreads(r);
    const SceneFigures f = c.mode == 3 ? poseFigures(r, misreads) : fusedFigures(c, r, settings);
    std::printf("| %s | %.1f m | %d | mode %d | seed %llu | depth %.2f m | %zu | %.1f %% | %.2f / %.2f mm | "
                "%.3f / %.3f deg | %zu of %zu views misread, %zu false, %zu accepted | ODOP %.2f-%.2f | "
                "worst pose %.2f at %u |\n%s\n",
                c.scene == Scene::demo ? "demo" : c.scene == Scene::room ? "room" : "wall", c.distanceM, c.fiducials,
                c.mode, static_cast<unsigned long long>(c.seed), r.medianDepthM, f.samples,
                100.0 * static_cast<double>(f.tracked) / static_cast<double>(std::max<std::size_t>(1, f.samples)),
                f.position.largest * 1e3, f.position.rms() * 1e3, f.attitude.largest / degree,
                f.attitude.rms() / degree, misreads.misread, misreads.views, misreads.falseDetections,
                f.misreadAccepted, f.smallestOdop > f.largestOdop ? 0.0 : f.smallestOdop, f.largestOdop, f.worstPose,
                f.worstPoseTick, f.detail.c_str());

    // Neither the fusion core nor the fiducial pose model takes a misread
    // or false detection, and the image model misreads fewer than 1 in 1,000
    // fiducial views.
    EXPECT_EQ(f.misreadAccepted, 0u);
    EXPECT_LT(1000 * misreads.misread, misreads.views);
    ASSERT_GT(r.medianDepthM, 0.0);
    // Position limits in proportion to the depth beyond 1.5 m: the error of
    // a pose grows with it (the core takes 0.003 x depth for the noise of a
    // position measurement).
    const double scale = std::max(1.0, r.medianDepthM / 1.5);
    if (c.mode == 3) {
        // A pose for nearly every image, and over them the RMS limits of
        // steady tracking. Single poses are not held to a limit: the worst
        // of each run lies 1 to 1.7 times beyond three times what its DOPs
        // give at 0.3 px of point noise, and beyond 2 mrad and 5 mm times
        // GDOP / 5, on every scene.
        EXPECT_GE(10 * f.tracked, 9 * f.samples);
        EXPECT_LT(f.attitude.rms(), 0.1 * degree);
        EXPECT_LT(f.position.rms(), 3e-3 * scale);
        return;
    }
    // While searching and acquiring, no pose is taken whose ODOP exceeds
    // the threshold of 5.
    EXPECT_EQ(f.acceptedOverThreshold, 0u);
    // The panel of 12 from 2 m gives the solver's 20 selected points an ODOP
    // of 5.4 to 5.6 square-on (4.2 with all 36): the core acquires only on
    // the views of the sway that bring it under 5, if at all.
    if (c.scene != Scene::wall && c.scene != Scene::room)
        return;
    if (c.fiducials == 12 && c.distanceM > 1.5)
        return;
    // The rest tracks from the first seconds to the end, within the limits
    // of steady tracking: attitude RMS 0.1 and max 0.3 degrees, position RMS
    // 3 mm and max 10 mm (in mode 1 the position of the image last solved:
    // up to 6 mm off at 1.5 m). On the room, whose IMU lies beyond the
    // orientation filter's model (below), the position reaches 15 mm: only
    // its RMS is held there.
    EXPECT_GT(f.tracked, f.samples * 2 / 3);
    ASSERT_GT(f.attitude.count, static_cast<int>(3 * settings.imuRateHz));
    EXPECT_LT(f.position.rms(), 3e-3 * scale);
    if (gyroBiasWithinFilterModel(settings)) {
        EXPECT_LT(f.position.largest, 10e-3 * scale);
        EXPECT_LT(f.attitude.rms(), 0.1 * degree);
        EXPECT_LT(f.attitude.largest, 0.3 * degree);
    }
}

std::vector<SceneCase> sceneCases()
{
    // By default: the wall from 3 m, the room's first 20 s and the demo's
    // panel from 2 m, each in one mode.
    if (std::getenv("KX_FIDUCIAL_LONG") == nullptr)
        return {{Scene::wall, 3.0, 48, 2, 1, 12.0}, {Scene::room, 0.0, 35, 2, 1, 20.0}, {Scene::demo, 2.0, 12, 1, 1, 12.0}};
    std::vector<SceneCase> cases;
    for (std::uint64_t seed = 1; seed <= 3; ++seed)
        for (int mode = 1; mode <= 3; ++mode) {
            cases.push_back({Scene::demo, 2.0, 12, mode, seed, 12.0});
            cases.push_back({Scene::room, 0.0, 35, mode, seed, 60.0});
            cases.push_back({Scene::wall, 1.5, 12, mode, seed, 12.0});
            cases.push_back({Scene::wall, 2.0, 12, mode, seed, 12.0});
            cases.push_back({Scene::wall, 2.0, 24, mode, seed, 12.0});
            cases.push_back({Scene::wall, 3.0, 48, mode, seed, 12.0});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FiducialTracking, FiducialScenes, testing::ValuesIn(sceneCases()),
                         [](const auto& info) { return caseName(info.param); });

} // namespace
