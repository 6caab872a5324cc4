// Cost of the fiducial pose model per processed image on the image-processing
// thread (frame interval 33 ms): one PraModel step with n fiducials in view,
// each with its three points, from the lookup to the device pose; and the
// thread's whole work on one frame of the generator's fiducial wall (12
// fiducials): image model, undistortion of the found rows and pose model.
#include <benchmark/benchmark.h>

#include "calibration/Calibration.h"
#include "model/IpModel.h"
#include "model/PraModel.h"
#include "tools/CameraModel.h"
#include "tools/FiducialLayout.h"
#include "tools/ImageRenderer.h"
#include "tools/Simulation.h"

#include <filesystem>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// n fiducials on a gently tilted plane 2 m in front of a camera that is the
// device (placement identity, no lever arm); observations with noise 1e-4.
struct PraScene {
    std::unique_ptr<PraModel> model;
    std::vector<std::uint16_t> ids = std::vector<std::uint16_t>(250, 0);
    std::vector<float> points = std::vector<float>(1500, 0.0f);
};

PraScene makeScene(int fiducials)
{
    SensorCalibration cal;
    cal.Rsi = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    PraScene scene;
    scene.model = std::make_unique<PraModel>("/nonexistent/environmentPSEs.cfg", cal);
    ConstellationTable& table = scene.model->model.inputs().constellation;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1e-4);
    for (int f = 0; f < fiducials; ++f) {
        // Camera axes: z forward (world x), x right (world y), y down (world z).
        const double x = 1.2 * u(rng);
        const double y = 0.9 * u(rng);
        const double offsets[3][2] = {{0.0, 0.0}, {0.0, 0.12}, {0.12, 0.0}};
        scene.ids[f] = static_cast<std::uint16_t>(4 * (f + 1));
        for (int k = 0; k < 3; ++k) {
            const double cx = x + offsets[k][0];
            const double cy = y + offsets[k][1];
            const double cz = 2.0 + 0.2 * cx;
            const int record = 3 * f + k;
            table.at(record, 5) = 4 * (f + 1) + k;
            table.at(record, 14) = cz;
            table.at(record, 15) = cx;
            table.at(record, 16) = cy;
            scene.points[6 * f + 2 * k] = static_cast<float>(cx / cz + noise(rng));
            scene.points[6 * f + 2 * k + 1] = static_cast<float>(cy / cz + noise(rng));
        }
    }
    return scene;
}

void praModelStep(benchmark::State& state)
{
    const int fiducials = static_cast<int>(state.range(0));
    PraScene scene = makeScene(fiducials);
    PraData pose;
    for (auto _ : state) {
        scene.model->setObservations(1, scene.ids.data(), scene.points.data());
        scene.model->step();
        scene.model->getPraData(pose);
        benchmark::DoNotOptimize(pose);
    }
    if (pose.status != 1.0 || pose.matchedCount != fiducials)
        state.SkipWithError("the scene did not solve");
    state.counters["P"] = 3.0 * fiducials;
}
BENCHMARK(praModelStep)->ArgName("fiducials")->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

// Code 10 (640 x 480) or 40 (1280 x 960), the wall seen from the rest pose.
void wallFrame(benchmark::State& state)
{
    const int code = static_cast<int>(state.range(0));
    kxtools::RecordingSettings settings;
    settings.fiducials = 12;
    const kxtools::Simulation run(settings);
    const double scale = code == 40 ? 1.0 : 0.5;
    SensorCalibration shifted = run.calibration();
    shifted.cc[0] -= 1.0 / scale;  // the fiducial path counts pixels from 1
    shifted.cc[1] -= 1.0 / scale;
    const kxtools::CameraModel camera(shifted, scale);
    const kxtools::ImageRenderer renderer(camera, *run.scene());
    const kxtools::FrameInfo frame = run.frame(10);
    std::vector<std::uint8_t> pixels;
    renderer.render(frame.imuPosition, frame.imuAttitude, pixels);

    const std::string table = (std::filesystem::temp_directory_path() / "kx-pra-bench-environmentPSEs.cfg").string();
    std::vector<kxtools::Fiducial> constellation;
    for (const auto& f : run.wall())
        constellation.push_back(f.fiducial);
    kxtools::writeEnvironmentTable(table, constellation);
    IpModel image(true, 1, false, run.calibration());
    PraModel pose(table, run.calibration());
    std::filesystem::remove(table);
    image.setImage(pixels.data(), pixels.size(), static_cast<std::uint8_t>(code));

    std::uint32_t count = 0;
    std::vector<std::uint16_t> ids(250), poseIds(250);
    std::vector<float> points(1500);
    std::vector<std::uint8_t> valid(250);
    std::vector<std::int16_t> boxes(1000);
    std::int32_t exposure = 0;
    PraData result;
    for (auto _ : state) {
        image.step();
        image.getOutputs(count, ids.data(), points.data(), valid.data(), boxes.data(), exposure);
        for (int r = 0; r < 250; ++r) {
            poseIds[r] = valid[r] ? ids[r] : 0;
            if (ids[r] != 0)
                for (int j = 0; j < 3; ++j)
                    image.undistortPoint(points[6 * r + 2 * j], points[6 * r + 2 * j + 1]);
        }
        pose.setObservations(1, poseIds.data(), points.data());
        pose.step();
        pose.getPraData(result);
        benchmark::DoNotOptimize(result);
    }
    if (result.status != 1.0)
        state.SkipWithError("the wall did not solve");
    state.counters["found"] = count;
}
BENCHMARK(wallFrame)->ArgName("code")->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
