// The generator's fiducial wall, rendered at the poses of a moving recording,
// through the chain of the image-processing thread: the image model, the
// undistortion of valid rows and the pose model, against the known poses.
#include "model/IpModel.h"
#include "model/PraModel.h"
#include "support/TempWorkDir.h"
#include "tools/CameraModel.h"
#include "tools/FiducialLayout.h"
#include "tools/ImageRenderer.h"
#include "tools/Simulation.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace {

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

constexpr int candidateRows = 250;
// Beyond this the pose's errors grow past 2 mrad and 5 mm with the few
// fiducials of a frame (they scale with the dilution of precision: 2.2 mrad
// at 7.4 with six fiducials).
constexpr double maxGdop = 7.0;

struct Candidates {
    std::uint32_t count = 0;
    std::uint16_t ids[candidateRows] = {};
    float points[candidateRows][6] = {};
    std::uint8_t valid[candidateRows] = {};
    std::int16_t boxes[candidateRows][4] = {};
};

struct Truth {
    Matrix3d rotation;  // device (IMU) to navigation
    Vector3d position;
    std::map<int, kxtools::FiducialView> inView;  // by id, the points fully in the image
};

Truth truthOf(const kxtools::Simulation& run, const kxtools::FrameInfo& frame)
{
    const Matrix3d toNavigation = kxtools::worldToNavigation();
    Truth t;
    t.rotation = toNavigation * frame.imuAttitude.toRotationMatrix();
    t.position = toNavigation * frame.imuPosition;
    const kxtools::CameraPose pose{toNavigation * frame.cameraAttitude.toRotationMatrix(),
                                   toNavigation * frame.cameraPosition};
    for (const auto& f : run.wall()) {
        const auto view = kxtools::viewOf(run.camera(), pose, f.fiducial);
        if (view.visible)
            t.inView[f.fiducial.id] = view;
    }
    return t;
}

double angleBetween(const Matrix3d& a, const Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// Code 10 renders every frame at 640 x 480, code 40 every fifth at 1280 x 960.
class FiducialWallPose : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        settings.fiducials = 12;
        settings.durationS = 6.0;
        run = std::make_unique<kxtools::Simulation>(settings);
        std::vector<kxtools::Fiducial> constellation;
        for (const auto& f : run->wall()) {
            constellation.push_back(f.fiducial);
            wallIds.insert(f.fiducial.id);
        }
        constellationPath = (dir.path() / "environmentPSEs.cfg").string();
        kxtools::writeEnvironmentTable(constellationPath, constellation);
    }

    kxtest::TempWorkDir dir{"kx-wall-pose"};
    kxtools::RecordingSettings settings;
    std::unique_ptr<kxtools::Simulation> run;
    std::string constellationPath;
    std::set<int> wallIds;
};

TEST_P(FiducialWallPose, RenderedFramesGiveTheTruePose)
{
    const int code = GetParam();
    const double scale = code == 40 ? 1.0 : 0.5;  // of the full-resolution calibration
    const double pixelsPerVga = 2.0 * scale;
    // The principal point one working pixel less: the fiducial path counts
    // pixels from 1.
    SensorCalibration shifted = run->calibration();
    shifted.cc[0] -= 1.0 / scale;
    shifted.cc[1] -= 1.0 / scale;
    const kxtools::CameraModel camera(shifted, scale);
    const kxtools::ImageRenderer renderer(camera, *run->scene());

    IpModel image(true, 1, false, run->calibration());
    PraModel pose(constellationPath, run->calibration());
    std::vector<std::uint8_t> pixels;
    std::size_t frames = 0, detected = 0, inView = 0, accurate = 0, misread = 0;
    for (std::uint64_t k = 0; k <= run->lastIndex(); ++k) {
        if (!run->isFrame(k) || (code == 40 && ++frames % 5 != 0))
            continue;
        const kxtools::FrameInfo frame = run->frame(k);
        renderer.render(frame.imuPosition, frame.imuAttitude, pixels);
        const Truth truth = truthOf(*run, frame);
        image.setImage(pixels.data(), pixels.size(), static_cast<std::uint8_t>(code));
        image.step();
        Candidates c;
        std::int32_t exposure = 0;
        image.getOutputs(c.count, c.ids, &c.points[0][0], c.valid, &c.boxes[0][0], exposure);
        SCOPED_TRACE("tick " + std::to_string(frame.tick));

        // Found fiducials are in view, once each, with their points where the
        // lens puts them.
        std::set<int> found;
        std::uint16_t ids[candidateRows] = {};
        for (int r = 0; r < candidateRows; ++r) {
            if (c.ids[r] == 0)
                continue;
            const auto seen = truth.inView.find(c.ids[r]);
            if (wallIds.count(c.ids[r]) == 0) {
                // A misread identifier: the pose model does not know it.
                ++misread;
                continue;
            }
            ASSERT_NE(seen, truth.inView.end()) << "id " << c.ids[r] << " out of view";
            EXPECT_TRUE(c.valid[r]);
            EXPECT_TRUE(found.insert(c.ids[r]).second) << "id " << c.ids[r] << " twice";
            for (int j = 0; j < 3; ++j) {
                const Vector2d expected = (seen->second.pixels[j] + Vector2d(1.0, 1.0)) * pixelsPerVga;
                const double tolerance = 0.35 * pixelsPerVga;
                EXPECT_NEAR(c.points[r][2 * j], expected.x(), tolerance) << "id " << c.ids[r] << " point " << j;
                EXPECT_NEAR(c.points[r][2 * j + 1], expected.y(), tolerance) << "id " << c.ids[r] << " point " << j;
                image.undistortPoint(c.points[r][2 * j], c.points[r][2 * j + 1]);
            }
            ids[r] = c.valid[r] ? c.ids[r] : 0;
        }
        detected += found.size();
        inView += truth.inView.size();

        pose.setObservations(frame.tick, ids, &c.points[0][0]);
        pose.step();
        PraData p;
        pose.getPraData(p);
        EXPECT_EQ(p.matchedCount, static_cast<double>(found.size()));
        if (found.size() < 2) {
            EXPECT_EQ(p.status, 0.0);
            continue;
        }
        EXPECT_EQ(p.status, 1.0);
        EXPECT_EQ(p.selectedCount, std::min(60.0, 3.0 * static_cast<double>(found.size())));
        EXPECT_GT(p.fitError, 0.0);
        EXPECT_LT(p.fitError, 0.003);
        if (found.size() < 4 || !(p.gdop < maxGdop))
            continue;
        Matrix3d rotation;
        for (int i = 0; i < 9; ++i)
            rotation(i % 3, i / 3) = p.rotation[i];
        EXPECT_LT(angleBetween(rotation, truth.rotation), 2e-3);
        EXPECT_LT((Vector3d(p.position[0], p.position[1], p.position[2]) - truth.position).norm(), 5e-3);
        ++accurate;
    }
    // The centre search comes to rest only near the cone's peak: where the
    // perspective moves the corner eye off the square's centre the fiducial
    // is lost, and about half of the fiducials in view are found.
    EXPECT_GT(detected * 2, inView);
    EXPECT_LT(misread * 50, detected);
    EXPECT_GT(accurate, code == 40 ? 8u : 40u);
}

INSTANTIATE_TEST_SUITE_P(Codes, FiducialWallPose, testing::Values(10, 40),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

} // namespace
