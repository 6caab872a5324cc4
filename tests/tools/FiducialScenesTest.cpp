// The upright fiducial panels of the room and outdoor scenes: the rig starts
// facing its panel, sees the fiducials as painted (not mirrored), the image
// and pose models find them and the true pose from the start's frames, and
// the outdoor track walks past its panel without touching it.
#include "model/IpModel.h"
#include "model/PraModel.h"
#include "support/TempWorkDir.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialWall.h"
#include "tools/Simulation.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

constexpr int candidateRows = 250;

struct Scene {
    const char* name;
    kxtools::RecordingScenario scenario;
    int fiducials;
};

class FiducialScenes : public testing::TestWithParam<Scene> {};

TEST_P(FiducialScenes, StartFacesThePanelAndItsFiducialsGiveThePose)
{
    kxtest::TempWorkDir dir("kx-fiducial-scenes");
    auto settings = kxtools::scenarioRecording(GetParam().scenario, 5);
    settings.fiducials = GetParam().fiducials;
    settings.durationS = 2.0;  // at rest
    const kxtools::Simulation run(settings);
    ASSERT_EQ(run.wall().size(), static_cast<std::size_t>(GetParam().fiducials));
    std::vector<kxtools::Fiducial> constellation;
    for (const auto& f : run.wall())
        constellation.push_back(f.fiducial);
    const std::string table = (dir.path() / "environmentPSEs.cfg").string();
    kxtools::writeEnvironmentTable(table, constellation);

    IpModel image(true, 1, false, run.calibration());
    PraModel pose(table, run.calibration());
    const Eigen::Matrix3d toNavigation = kxtools::worldToNavigation();
    std::vector<std::uint8_t> pixels;
    std::size_t frames = 0, inView = 0, inside = 0, missed = 0, accurate = 0;
    for (std::uint64_t k = 0; k <= run.lastIndex(); ++k) {
        if (!run.isFrame(k) || k % 200 != 0)
            continue;
        ++frames;
        const auto frame = run.frame(k);
        const kxtools::CameraPose camera{toNavigation * frame.cameraAttitude.toRotationMatrix(),
                                         toNavigation * frame.cameraPosition};
        std::set<int> insideIds;
        for (const auto& f : run.wall()) {
            const auto view = kxtools::viewOf(run.camera(), camera, f.fiducial);
            if (!view.visible)
                continue;
            ++inView;
            if (kxtools::squareViewOf(run.camera(), camera, f, 8.0).inside)
                insideIds.insert(f.fiducial.id);
            // Painted with P2 - P0 turned a quarter clockwise (image y down)
            // from P1 - P0: a mirror image turns it the other way.
            const Eigen::Vector2d u = view.pixels[2] - view.pixels[0], v = view.pixels[1] - view.pixels[0];
            EXPECT_GT(u.x() * v.y() - u.y() * v.x(), 0.0) << "fiducial " << f.fiducial.id;
        }

        run.image(frame, pixels);
        image.setImage(pixels.data(), pixels.size(), 10);
        image.step();
        std::uint32_t count = 0;
        std::uint16_t ids[candidateRows] = {};
        float points[candidateRows][6] = {};
        std::uint8_t valid[candidateRows] = {};
        std::int16_t boxes[candidateRows][4] = {};
        std::int32_t exposure = 0;
        image.getOutputs(count, ids, &points[0][0], valid, &boxes[0][0], exposure);
        std::set<int> found;
        for (int r = 0; r < candidateRows; ++r) {
            if (ids[r] == 0 || !valid[r]) {
                ids[r] = 0;
                continue;
            }
            found.insert(ids[r]);
            for (int j = 0; j < 3; ++j)
                image.undistortPoint(points[r][2 * j], points[r][2 * j + 1]);
        }
        inside += insideIds.size();
        for (const int id : insideIds)
            missed += found.count(id) == 0 ? 1 : 0;
        pose.setObservations(frame.tick, ids, &points[0][0]);
        pose.step();
        PraData p;
        pose.getPraData(p);
        // The estimator takes fiducial poses below "VINS.maxPraGDOP" (5).
        if (p.status != 1.0 || !(p.gdop < 5.0))
            continue;
        Eigen::Matrix3d rotation;
        for (int i = 0; i < 9; ++i)
            rotation(i % 3, i / 3) = p.rotation[i];
        const Eigen::Matrix3d trueRotation = toNavigation * frame.imuAttitude.toRotationMatrix();
        const Eigen::Vector3d position(p.position[0], p.position[1], p.position[2]);
        if (Eigen::AngleAxisd(rotation.transpose() * trueRotation).angle() < 3e-3 &&
            (position - toNavigation * frame.imuPosition).norm() < 0.01)
            ++accurate;
    }
    ASSERT_EQ(frames, 9u);
    // Most of the fiducials are in view from the start, the image model finds
    // nearly every one whose square lies inside the image (in the room one
    // large fiducial far left, seen 35 degrees off the axis, is missed), and
    // they give the true pose at a GDOP the estimator takes.
    EXPECT_GE(inView, frames * run.wall().size() / 2);
    EXPECT_GE(inside * 2, inView);
    EXPECT_LE(missed * 20, inside);
    EXPECT_EQ(accurate, frames);
}

INSTANTIATE_TEST_SUITE_P(Scenes, FiducialScenes,
                         testing::Values(Scene{"room", kxtools::RecordingScenario::room, 35},
                                         Scene{"outdoor", kxtools::RecordingScenario::outdoor, 36}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FiducialScenes, OutdoorTrackPassesBetweenItsPanels)
{
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        auto settings = kxtools::scenarioRecording(kxtools::RecordingScenario::outdoor, seed);
        settings.fiducials = 48;
        const kxtools::Simulation run(settings);
        double nearest = 1e9;
        for (double t = 0.0; t < 20.0; t += 0.01) {
            const Eigen::Vector3d p = run.trajectory().at(t).position;
            // The panels' boxes: 2.5 to 3 m north; east-west, the fiducials' extent.
            if (p.y() < 2.3 || p.y() > 3.2)
                continue;
            for (const auto& f : run.wall()) {
                double lowest = 1e9, highest = -1e9;
                for (const auto& corner : f.corners) {
                    lowest = std::min(lowest, corner.x());
                    highest = std::max(highest, corner.x());
                }
                nearest = std::min(nearest, std::max(lowest - p.x(), p.x() - highest));
            }
        }
        EXPECT_GT(nearest, 0.5) << "seed " << seed;
    }
}

} // namespace
