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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

namespace {

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

constexpr int candidateRows = 250;
constexpr double maxGdop = 5.0;
// A square is in view when it lies this far inside the image, and within the
// coarse search's limits when its larger side spans at most 48 of its cells
// of four pixels (the edges add a cell on either side).
constexpr double insideMarginPx = 8.0;
constexpr double coarseLimitPx = 48 * 4;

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
    std::set<int> expected;                       // squares in view and within the coarse limits
};

Truth truthOf(const kxtools::Simulation& run, const kxtools::FrameInfo& frame, double pixelsPerVga)
{
    const Matrix3d toNavigation = kxtools::worldToNavigation();
    Truth t;
    t.rotation = toNavigation * frame.imuAttitude.toRotationMatrix();
    t.position = toNavigation * frame.imuPosition;
    const kxtools::CameraPose pose{toNavigation * frame.cameraAttitude.toRotationMatrix(),
                                   toNavigation * frame.cameraPosition};
    for (const auto& f : run.wall()) {
        const auto view = kxtools::viewOf(run.camera(), pose, f.fiducial);
        if (!view.visible)
            continue;
        t.inView[f.fiducial.id] = view;
        const auto square = kxtools::squareViewOf(run.camera(), pose, f, insideMarginPx / pixelsPerVga);
        if (square.inside && square.extentPx * pixelsPerVga <= coarseLimitPx)
            t.expected.insert(f.fiducial.id);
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
    std::size_t frames = 0, detected = 0, accurate = 0, misread = 0, framesWithWallMisreads = 0;
    double widest = 1.0;
    for (std::uint64_t k = 0; k <= run->lastIndex(); ++k) {
        if (!run->isFrame(k) || (code == 40 && ++frames % 5 != 0))
            continue;
        const kxtools::FrameInfo frame = run->frame(k);
        renderer.render(frame.imuPosition, frame.imuAttitude, pixels);
        const Truth truth = truthOf(*run, frame, pixelsPerVga);
        image.setImage(pixels.data(), pixels.size(), static_cast<std::uint8_t>(code));
        image.step();
        Candidates c;
        std::int32_t exposure = 0;
        image.getOutputs(c.count, c.ids, &c.points[0][0], c.valid, &c.boxes[0][0], exposure);
        SCOPED_TRACE("tick " + std::to_string(frame.tick));

        // Found fiducials are in view, once each, with their points where the
        // lens puts them; every square in view is found. Every valid row goes
        // to the pose model as the image-processing thread hands it over,
        // misread ones (an identifier the image does not show there) too.
        std::set<int> found;
        std::size_t wallMisreads = 0;
        std::uint16_t ids[candidateRows] = {};
        for (int r = 0; r < candidateRows; ++r) {
            if (c.ids[r] == 0 || !c.valid[r])
                continue;
            ids[r] = c.ids[r];
            const auto seen = truth.inView.find(c.ids[r]);
            bool right = seen != truth.inView.end();
            for (int j = 0; j < 3 && right; ++j) {
                const Vector2d expected = (seen->second.pixels[j] + Vector2d(1.0, 1.0)) * pixelsPerVga;
                right = (Vector2d(c.points[r][2 * j], c.points[r][2 * j + 1]) - expected).norm() < 3.0 * pixelsPerVga;
            }
            if (!right) {
                ++misread;
                wallMisreads += wallIds.count(c.ids[r]);
                continue;
            }
            EXPECT_TRUE(found.insert(c.ids[r]).second) << "id " << c.ids[r] << " twice";
            for (int j = 0; j < 3; ++j) {
                const Vector2d expected = (seen->second.pixels[j] + Vector2d(1.0, 1.0)) * pixelsPerVga;
                const double tolerance = 0.3 * pixelsPerVga;
                EXPECT_NEAR(c.points[r][2 * j], expected.x(), tolerance) << "id " << c.ids[r] << " point " << j;
                EXPECT_NEAR(c.points[r][2 * j + 1], expected.y(), tolerance) << "id " << c.ids[r] << " point " << j;
            }
        }
        for (int r = 0; r < candidateRows; ++r)
            if (ids[r] != 0)
                for (int j = 0; j < 3; ++j)
                    image.undistortPoint(c.points[r][2 * j], c.points[r][2 * j + 1]);
        for (const int id : truth.expected)
            EXPECT_TRUE(found.count(id)) << "id " << id << " not found";
        detected += found.size();

        pose.setObservations(frame.tick, ids, &c.points[0][0]);
        pose.step();
        PraData p;
        pose.getPraData(p);
        EXPECT_EQ(p.matchedCount, static_cast<double>(found.size() + wallMisreads));
        if (wallMisreads != 0) {
            // A wall identifier read off another fiducial: no pose, or one
            // that the misread did not spoil (checked below).
            ++framesWithWallMisreads;
            if (p.status == 0.0)
                continue;
        }
        if (found.size() < 2) {
            EXPECT_EQ(p.status, 0.0);
            continue;
        }
        EXPECT_EQ(p.status, 1.0);
        EXPECT_EQ(p.selectedCount, std::min(60.0, 3.0 * static_cast<double>(found.size() + wallMisreads)));
        EXPECT_GT(p.fitError, 0.0);
        EXPECT_LT(p.fitError, 0.003);
        if (found.size() < 4)
            continue;
        // 2 mrad and 5 mm where the geometry is good, more as the dilution
        // of precision grows.
        const double widening = std::max(1.0, p.gdop / maxGdop);
        Matrix3d rotation;
        for (int i = 0; i < 9; ++i)
            rotation(i % 3, i / 3) = p.rotation[i];
        EXPECT_LT(angleBetween(rotation, truth.rotation), 2e-3 * widening) << "GDOP " << p.gdop;
        EXPECT_LT((Vector3d(p.position[0], p.position[1], p.position[2]) - truth.position).norm(), 5e-3 * widening)
            << "GDOP " << p.gdop;
        ++accurate;
        widest = std::max(widest, widening);
    }
    std::printf("code %d: %zu fiducials found, %zu misread (%zu frames with a wall identifier misread), %zu poses "
                "checked, bounds widened up to %.2f times\n",
                code, detected, misread, framesWithWallMisreads, accurate, widest);
    EXPECT_LT(misread * 1000, detected);
    EXPECT_GT(accurate, code == 40 ? 16u : 100u);
}

INSTANTIATE_TEST_SUITE_P(Codes, FiducialWallPose, testing::Values(10, 40),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

} // namespace
