// The model frame, the Model base class and the IpModel and PraModel wrappers.
#include "calibration/Calibration.h"
#include "support/UndistortReference.h"
#include "model/fusion/FusionSubmodel.h"
#include "model/IpModel.h"
#include "model/KxCoreModel.h"
#include "model/PraModel.h"
#include "support/AllocationCounter.h"
#include "support/TempWorkDir.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// A fisheye calibration of the full 1280 x 960 image, with skew.
SensorCalibration fisheyeCalibration()
{
    SensorCalibration c;
    c.width = 1280;
    c.height = 960;
    c.fc = {452.5, 451.75};
    c.cc = {641.25, 478.5};
    // The last four entries are deliberately large. The round-trip test below hands only kc[0] to
    // kc[3] to OpenCV and still expects agreement to a few millionths, so a model that used the
    // trailing 9s would fail it.
    c.kc = {-0.012, 0.0031, -0.0042, 0.0007, 9, 9, 9, 9};
    c.alpha_c = 0.0015;
    c.theta_max = 1.6;
    c.tic = {0.01, 0.02, 0.03};
    // Stored row by row, giving rows (0,0,1), (1,0,0) and (0,1,0). The matrix is not symmetric, so
    // a transposed copy can be told apart from a correct one.
    c.Rsi = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    return c;
}

template <typename T>
std::vector<unsigned char> bytesOf(const T& value)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    return std::vector<unsigned char>(p, p + sizeof(T));
}

TEST(ModelFrame, EachWrapperSwitchesOnOnePart)
{
    kxtest::TempWorkDir dir("frame");
    // The test writes nothing to this path, so the wrappers that take it are built without a
    // constellation file and must still report no error.
    const std::string path = (dir.path() / "environmentPSEs.cfg").string();
    const SensorCalibration cal = fisheyeCalibration();
    IpModel ip(true, 1, true, cal);
    PraModel pra(path, cal);
    KxCoreModel core(0, 0.001, cal, path, FusionCoreSettings{});
    KxCoreModel brenza(0, 0.001, path, path, FisheyeCalibration{}, FusionCoreSettings{});

    struct Row {
        // A reference to the base class lets one table hold the different wrappers without slicing
        // them. The wrappers must outlive the rows.
        const Model& model;
        ModelEnables expected;
    };
    const Row rows[] = {{ip, {0, 1, 0, 0}}, {pra, {0, 0, 0, 1}}, {core, {1, 0, 0, 0}}, {brenza, {1, 0, 0, 0}}};
    for (const Row& row : rows) {
        EXPECT_EQ(bytesOf(row.model.model.inputs().enables), bytesOf(row.expected));
        EXPECT_EQ(row.model.model.errorStatus(), nullptr);
    }
}

TEST(ModelFrame, ObservationRowsKeepTheirSlots)
{
    PraModel pra("/nonexistent", SensorCalibration{});
    std::vector<std::uint16_t> ids(250, 0);
    std::vector<float> points(1500, 0.0f);
    ids[3] = 12;
    // 65535 is the largest 16-bit identifier. It must arrive as 65535.0f, which a float holds
    // exactly, and not as -1 through a signed conversion.
    ids[5] = 65535;
    // Six floats per slot, so slot 3 fills points[18] to points[23] with 0.5 to 5.5 and its last
    // value, y3, is 5.5. Slot 5 starts at points[30] with -1.0, its x1.
    for (int k = 0; k < 6; ++k) {
        points[3 * 6 + k] = 0.5f + k;
        points[5 * 6 + k] = -1.0f - k;
    }
    pra.setObservations(77, ids.data(), points.data());
    pra.step();
    const FiducialObservation* rows = pra.model.state().observations;
    EXPECT_EQ(rows[3].id, 12.0f);
    EXPECT_EQ(rows[3].y3, 5.5f);
    EXPECT_EQ(rows[4].id, 0.0f);  // the empty slot between stays an empty row
    EXPECT_EQ(rows[5].id, 65535.0f);
    EXPECT_EQ(rows[5].x1, -1.0f);
    EXPECT_EQ(pra.model.inputs().tick, 77u);

    // A null pointer changes only the tick.
    const auto before = bytesOf(pra.model.inputs());
    pra.setObservations(78, nullptr, points.data());
    pra.setObservations(79, ids.data(), nullptr);
    auto after = bytesOf(pra.model.inputs());
    const std::size_t tickAt = offsetof(ModelInputs, tick);
    EXPECT_EQ(pra.model.inputs().tick, 79u);
    // The tick has moved from 77 to 79, so the old one is put back into the copy. The rest of the
    // inputs can then be compared byte for byte.
    std::memcpy(after.data() + tickAt, before.data() + tickAt, sizeof(std::uint32_t));
    EXPECT_TRUE(after == before);
}

TEST(ModelFrame, InitializeIsRepeatable)
{
    const SensorCalibration cal = fisheyeCalibration();
    KxCoreModel core(0, 0.001, cal, "/nonexistent", FusionCoreSettings{});
    // Stepping first gives initialize() something to reset. The snapshots follow the first
    // initialize(), and the second one must reproduce them exactly.
    core.model.step();
    core.model.initialize();
    const auto state = bytesOf(core.model.state());
    const auto outputs = bytesOf(core.model.outputs());
    const auto fusion = bytesOf(core.model.fusionSubmodel());
    core.model.initialize();
    EXPECT_TRUE(bytesOf(core.model.state()) == state);
    EXPECT_TRUE(bytesOf(core.model.outputs()) == outputs);
    EXPECT_TRUE(bytesOf(core.model.fusionSubmodel()) == fusion);
    const std::uint8_t memory[8] = {1, 1, 1, 3, 3, 3, 3, 3};
    EXPECT_EQ(std::memcmp(core.model.fusionSubmodel().changeDetectorMemory, memory, 8), 0);
}

// Parts that are switched off leave their outputs as initialised.
TEST(ModelFrame, StepLeavesTheOtherPartsOutputs)
{
    const SensorCalibration cal = fisheyeCalibration();
    PraModel pra("/nonexistent", cal);
    IpModel ip(true, 1, true, cal);
    // Snapshots are taken before any step, each from the wrapper whose own part does not write
    // that output: candidates and core from pra, the pose from ip.
    const auto candidates = bytesOf(pra.model.outputs().candidates);
    const auto core = bytesOf(pra.model.outputs().core);
    const auto pose = bytesOf(ip.model.outputs().pra);
    std::vector<std::uint16_t> ids(250, 3);
    std::vector<float> points(1500, 0.25f);
    pra.setObservations(1, ids.data(), points.data());
    pra.step();
    ip.step();
    EXPECT_TRUE(bytesOf(pra.model.outputs().candidates) == candidates);
    EXPECT_TRUE(bytesOf(pra.model.outputs().core) == core);
    EXPECT_TRUE(bytesOf(ip.model.outputs().pra) == pose);
}


TEST(Undistort, BitIdenticalToAllIterationsOverTheImage)
{
    // A new IpModel is built for each k1, since the calibration enters through the constructor.
    for (const double k1 : {-0.012, 0.2, -0.35}) {
        SensorCalibration cal = fisheyeCalibration();
        cal.kc[0] = k1;
        IpModel ip(true, 1, true, cal);
        // The grid reaches 40 pixels past the 1280 x 960 image on each side, so points outside the
        // image must also succeed and match. The fractional steps put most samples between whole
        // pixels.
        for (float v = -40.0f; v <= 1000.0f; v += 23.3f)
            for (float u = -40.0f; u <= 1320.0f; u += 27.1f) {
                // undistortPoint overwrites its arguments, so each routine gets its own copy of
                // the pixel.
                float u1 = u, v1 = v, u2 = u, v2 = v;
                ASSERT_TRUE(ip.undistortPoint(u1, v1));
                kxtest::referenceUndistort(ip, u2, v2);
                ASSERT_EQ(bytesOf(u1), bytesOf(u2)) << k1 << " at " << u << ", " << v;
                ASSERT_EQ(bytesOf(v1), bytesOf(v2)) << k1 << " at " << u << ", " << v;
            }
    }
}

TEST(Undistort, ClosedFormsAndDistortionRoundTrip)
{
    SensorCalibration cal = fisheyeCalibration();
    IpModel ip(true, 1, true, cal);
    // At the principal point the distorted radius is 0, where a plain tan(r) / r would be 0 / 0.
    // The result must be exactly 0. Both coordinates, 641.25 and 478.5, are exact in a float, so
    // the cast adds no offset.
    float u = static_cast<float>(cal.cc[0]), v = static_cast<float>(cal.cc[1]);
    ip.undistortPoint(u, v);
    EXPECT_EQ(u, 0.0f);
    EXPECT_EQ(v, 0.0f);

    // Without distortion the point's angle is its distorted radius.
    cal.kc = {};
    cal.alpha_c = 0.0;
    IpModel plain(true, 1, true, cal);
    u = 900.0f;
    v = 200.0f;
    // For pixel (900, 200), xd is 258.75 / 452.5 = 0.572 and yd is -278.5 / 451.75 = -0.616, so rd
    // is about 0.841. Scaling by tan(rd) / rd, about 1.329, gives roughly (0.760, -0.819).
    const double xd = (u - cal.cc[0]) / cal.fc[0], yd = (v - cal.cc[1]) / cal.fc[1];
    const double rd = std::hypot(xd, yd);
    plain.undistortPoint(u, v);
    EXPECT_NEAR(u, std::tan(rd) / rd * xd, 1e-6);
    EXPECT_NEAR(v, std::tan(rd) / rd * yd, 1e-6);

    // Distorted by an independent fisheye model, undistorted back.
    const SensorCalibration full = fisheyeCalibration();
    const cv::Matx33d K(full.fc[0], full.alpha_c * full.fc[0], full.cc[0], 0, full.fc[1], full.cc[1], 0, 0, 1);
    const cv::Vec4d D(full.kc[0], full.kc[1], full.kc[2], full.kc[3]);
    std::vector<cv::Point2d> normalised, pixels;
    // The corner (1.5, 1.2) lies at radius 1.92, about 1.09 radians off the optical axis, so the
    // grid covers strongly bent rays as well as central ones.
    for (double y = -1.2; y <= 1.2; y += 0.3)
        for (double x = -1.5; x <= 1.5; x += 0.3)
            normalised.emplace_back(x, y);
    cv::fisheye::distortPoints(normalised, pixels, K, D, full.alpha_c);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        float pu = static_cast<float>(pixels[i].x), pv = static_cast<float>(pixels[i].y);
        ip.undistortPoint(pu, pv);
        // Relative beyond radius 1, with a fixed part for points near the axis: at radius 1.92 it
        // allows about 3.9e-6. The pixels are rounded to float before they are undistorted, so
        // exact equality cannot be expected.
        const double tolerance = 1e-6 * std::max(1.0, cv::norm(normalised[i])) + 2e-6;
        EXPECT_NEAR(pu, normalised[i].x, tolerance) << i;
        EXPECT_NEAR(pv, normalised[i].y, tolerance) << i;
    }
}

TEST(IpModelImages, SizeCheckComesFirst)
{
    IpModel ip(true, 1, true, fisheyeCalibration());
    std::vector<std::uint8_t> small(640 * 480, 9);
    // A valid image first, so that the snapshot holds real contents and halved intrinsics that a
    // refused call could disturb.
    ip.setImage(small.data(), small.size(), 10);
    const auto inputs = bytesOf(ip.model.inputs());
    const double fc0 = ip.fc[0], cc1 = ip.cc[1];

    std::vector<std::uint8_t> full(1280 * 960 + 1, 5);
    try {
        // The buffer holds only 307200 bytes. The size must be refused before any copying, or the
        // copy would read one byte past the end.
        ip.setImage(small.data(), 640 * 480 + 1, 10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad image size - expected 307200, got 307201");
    }
    EXPECT_THROW(ip.setImage(full.data(), full.size(), 40), std::runtime_error);
    EXPECT_THROW(ip.setImage(full.data(), 0, 30), std::runtime_error);
    // An unknown format is different from a wrong size: the call must return without throwing and
    // change nothing, so the image type stays 10.
    ip.setImage(full.data(), 1280 * 960, 12);
    EXPECT_TRUE(bytesOf(ip.model.inputs()) == inputs);
    EXPECT_EQ(ip.fc[0], fc0);
    EXPECT_EQ(ip.cc[1], cc1);
    EXPECT_EQ(ip.model.inputs().imageType, 10);
}

TEST(IpModelImages, FormatSetsBufferAndWorkingIntrinsics)
{
    const SensorCalibration cal = fisheyeCalibration();
    IpModel ip(true, 1, true, cal);
    std::vector<std::uint8_t> small(640 * 480, 3), full(1280 * 960, 4), tall(1280 * 1024, 6);
    ip.setImage(small.data(), small.size(), 10);
    // The 640 x 480 format works at half scale: 452.5 becomes 226.25 and 478.5 becomes 239.25.
    // Halving is exact in binary, so plain equality is enough.
    EXPECT_EQ(ip.fc[0], cal.fc[0] / 2);
    EXPECT_EQ(ip.cc[1], cal.cc[1] / 2);
    ip.setImage(full.data(), full.size(), 40);
    // Going back to a full-size format must restore the calibration's values, so the scale cannot
    // be applied to the intrinsics left by the previous image.
    EXPECT_EQ(ip.fc[0], cal.fc[0]);
    EXPECT_EQ(ip.cc[1], cal.cc[1]);
    ip.setImage(tall.data(), tall.size(), 30);
    const ModelInputs& in = ip.model.inputs();
    EXPECT_EQ(in.imageType, 30);
    // Each format has its own buffer. The fills 3, 4 and 6 show that later images leave the
    // earlier ones in place.
    EXPECT_EQ(in.image640x480[640 * 480 - 1], 3);
    EXPECT_EQ(in.image1280x960[0], 4);
    EXPECT_EQ(in.image1280x1024[1280 * 1024 - 1], 6);
    EXPECT_EQ(in.whiteCenterEyes, 1);
    EXPECT_EQ(in.filterFidMod, 1);
    EXPECT_EQ(in.autoExposure, 1);
}

TEST(IpModelOutputs, CopiesEverySlot)
{
    IpModel ip(false, 4, false, fisheyeCalibration());
    // The destinations start out nonzero, so the zeros checked below can only come from
    // getOutputs.
    std::uint32_t count = 99;
    std::vector<std::uint16_t> ids(250, 1);
    std::vector<float> points(1500, 1.0f);
    std::vector<std::uint8_t> valid(250, 1);
    std::vector<std::int16_t> boxes(1000, 1);
    std::int32_t decision = 5;
    ip.getOutputs(count, ids.data(), points.data(), valid.data(), boxes.data(), decision);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, std::vector<std::uint16_t>(250, 0));
    EXPECT_EQ(points, std::vector<float>(1500, 0.0f));
    EXPECT_EQ(boxes, std::vector<std::int16_t>(1000, 0));
    EXPECT_EQ(decision, 0);

    CandidateOutputs& out = ip.model.outputs().candidates;
    out.count = 1;
    // A negative identifier keeps its bits in the unsigned array: -2 arrives as 65534 and reads as
    // -2 again after the cast.
    out.ids[249] = -2;
    out.valid[249] = 1;
    // The last value of the last slot lands at 249 * 6 + 5 = 1499 in the flat array. The last box
    // likewise starts at 249 * 4 = 996.
    out.points[249][5] = 7.5f;
    const std::int16_t box[4] = {-1, 900, 124, 48};
    std::copy_n(box, 4, out.boxes[249]);
    out.exposureDecision = -1;
    ip.getOutputs(count, ids.data(), points.data(), valid.data(), boxes.data(), decision);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(static_cast<std::int16_t>(ids[249]), -2);
    EXPECT_EQ(valid[249], 1);
    EXPECT_EQ(points[1499], 7.5f);
    EXPECT_EQ(std::vector<std::int16_t>(boxes.begin() + 996, boxes.end()),
              std::vector<std::int16_t>(box, box + 4));
    EXPECT_EQ(decision, -1);
}

TEST(PraModelPose, CopiesTheModelsPose)
{
    kxtest::TempWorkDir dir("frame");
    PraModel pra((dir.path() / "missing.cfg").string(), fisheyeCalibration());
    const auto& table = pra.model.inputs().constellation.values;
    // A missing file must leave the whole table zero and not throw.
    EXPECT_TRUE(std::all_of(std::begin(table), std::end(table), [](double v) { return v == 0.0; }));
    // Column 20 starts the rotation, row by row, so column 22 holds Rsi[2], which is 1. A
    // transposed copy would put Rsi[6], a 0, there.
    EXPECT_EQ(pra.model.inputs().deviceTable.at(1, 20 + 2), 1.0);  // Rsi from the calibration

    PraData pose;
    pose.fitError = 5.0;
    pra.getPraData(pose);
    EXPECT_EQ(pose.fitError, 0.0);
    pra.model.outputs().pra.rotation[8] = 0.5;
    // Above 2147483647, so the tick survives only if it stays unsigned all the way through.
    pra.model.outputs().pra.imageTick = 4000000000u;
    pra.getPraData(pose);
    EXPECT_EQ(pose.rotation[8], 0.5);
    EXPECT_EQ(pose.imageTick, 4000000000u);
}

TEST(ModelAllocation, WrappersRunWithoutHeapUse)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    const SensorCalibration cal = fisheyeCalibration();
    IpModel ip(true, 1, true, cal);
    PraModel pra("/nonexistent", cal);
    std::vector<std::uint8_t> image(1280 * 1024, 100);
    std::uint32_t count = 0;
    std::vector<std::uint16_t> ids(250, 4);
    std::vector<float> points(1500, 300.0f);
    std::vector<std::uint8_t> valid(250);
    std::vector<std::int16_t> boxes(1000);
    std::int32_t decision = 0;
    PraData pose;

    // Counting starts here, after the models and vectors have made their own allocations. Anything
    // that allocates must stay above this line.
    kxtest::AllocationCounter counter;
    for (int i = 0; i < 20; ++i) {
        ip.setImage(image.data(), image.size(), 30);
        ip.step();
        ip.getOutputs(count, ids.data(), points.data(), valid.data(), boxes.data(), decision);
        // The odd stride starts pairs at both even and odd indices. The last is k = 749, well
        // inside the 1500 floats. getOutputs has just refilled the array, so these calls alter
        // what setObservations then passes on.
        for (int k = 0; k < 750; k += 7)
            ip.undistortPoint(points[k], points[k + 1]);
        pra.setObservations(static_cast<std::uint32_t>(i), ids.data(), points.data());
        pra.step();
        pra.getPraData(pose);
    }
    EXPECT_EQ(counter.count(), 0);
}

} // namespace
