// The fiducial pose subsystem of a PraModel on synthetic observations: pose,
// counts, the choice of correspondences, malformed tables and the lifecycle.
#include "calibration/Calibration.h"
#include "model/PraModel.h"
#include "support/AllocationCounter.h"
#include "support/PoseOracle.h"
#include "support/PoseSceneFixture.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;

// A fiducial's three points, world coordinates; identifiers k, k + 1, k + 2.
struct Fiducial {
    int id = 0;
    Vector3d points[3];
};

// The tracker: device pose (world = rotation * device + position) and the
// camera placement A, T (device = A s + T, s in forward-right-down axes).
struct Rig {
    Matrix3d rotation;
    Vector3d position;
    Matrix3d placement;   // A = Rsi, its rows stored row by row
    Vector3d lever;       // T = tic

    // Camera-to-world in the usual camera axes (x right, y down, z forward).
    Matrix3d cameraToWorld() const
    {
        const Matrix3d Rc = rotation * placement; // columns: forward, right, down
        Matrix3d M;
        M << Rc.col(1), Rc.col(2), Rc.col(0);
        return M;
    }
    Vector3d cameraCentre() const { return rotation * lever + position; }
    Vector2d project(const Vector3d& world) const
    {
        const Vector3d c = cameraToWorld().transpose() * (world - cameraCentre());
        return {c.x() / c.z(), c.y() / c.z()};
    }
    SensorCalibration calibration() const
    {
        SensorCalibration cal;
        for (int r = 0; r < 3; ++r) {
            cal.tic[r] = lever[r];
            for (int c = 0; c < 3; ++c)
                cal.Rsi[3 * r + c] = placement(r, c);
        }
        return cal;
    }
};

Rig makeRig(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Rig rig;
    rig.rotation = kxtest::randomRotation(rng);
    rig.position = Vector3d(u(rng), u(rng), u(rng)) * 3.0;
    rig.placement = kxtest::randomRotation(rng);
    rig.lever = Vector3d(0.05, -0.02, 0.03) + 0.02 * Vector3d(u(rng), u(rng), u(rng));
    return rig;
}

enum class Layout { Planar, Volume };

// n fiducials (side 0.12 m) 1.5 to 3 m in front of the rig's camera, on one
// tilted plane or at scattered depths and tilts; ids 4, 8, 12, ...
std::vector<Fiducial> makeFiducials(std::mt19937& rng, const Rig& rig, int n, Layout layout)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const Matrix3d M = rig.cameraToWorld();
    const Vector3d C = rig.cameraCentre();
    const Matrix3d planeTurn = Eigen::AngleAxisd(0.4, Vector3d(u(rng), u(rng), 0.0).normalized()).toRotationMatrix();
    std::vector<Fiducial> out;
    for (int i = 0; i < n; ++i) {
        const Matrix3d frame = layout == Layout::Planar
                                   ? planeTurn
                                   : Matrix3d(Eigen::AngleAxisd(0.5 * u(rng), Vector3d::UnitX()) *
                                              Eigen::AngleAxisd(0.5 * u(rng), Vector3d::UnitY()));
        Vector3d p0(u(rng), 0.7 * u(rng), 0.0);
        p0.z() = layout == Layout::Planar ? 2.2 - (planeTurn.col(2).head<2>().dot(p0.head<2>())) / planeTurn(2, 2)
                                          : 2.25 + 0.75 * u(rng);
        const double turn = 3.0 * u(rng);
        const Vector3d U = frame * Vector3d(std::cos(turn), std::sin(turn), 0.0);
        const Vector3d V = frame * Vector3d(-std::sin(turn), std::cos(turn), 0.0);
        Fiducial f;
        f.id = 4 * (i + 1);
        f.points[0] = M * p0 + C;
        f.points[1] = M * (p0 + 0.12 * V) + C;
        f.points[2] = M * (p0 + 0.12 * U) + C;
        out.push_back(f);
    }
    return out;
}

// A PraModel on a missing constellation file; tests write its tables and
// observations directly.
class PraHarness {
public:
    explicit PraHarness(const Rig& rig) : model(std::make_unique<PraModel>("/nonexistent/environmentPSEs.cfg",
                                                                            rig.calibration()))
    {
    }

    // Records from `firstRecord` (0-based) on, three per fiducial.
    void setTable(const std::vector<Fiducial>& fiducials, int firstRecord = 0)
    {
        ConstellationTable& table = model->model.inputs().constellation;
        std::fill(std::begin(table.values), std::end(table.values), 0.0);
        int record = firstRecord;
        for (const Fiducial& f : fiducials) {
            for (int k = 0; k < 3; ++k, ++record)
                setRecord(record, f.id + k, f.points[k]);
        }
    }
    void setRecord(int record, double id, const Vector3d& point)
    {
        ConstellationTable& table = model->model.inputs().constellation;
        table.at(record, 5) = id;
        for (int k = 0; k < 3; ++k)
            table.at(record, 14 + k) = point[k];
    }

    // One observation slot per fiducial, starting at `firstSlot`.
    void observe(const Rig& rig, const std::vector<Fiducial>& fiducials, std::mt19937* rng = nullptr,
                 double noise = 0.0, int firstSlot = 0)
    {
        std::normal_distribution<double> g(0.0, noise);
        clearObservations();
        int slot = firstSlot;
        for (const Fiducial& f : fiducials) {
            ids[slot] = static_cast<std::uint16_t>(f.id);
            for (int k = 0; k < 3; ++k) {
                Vector2d p = rig.project(f.points[k]);
                if (rng != nullptr)
                    p += Vector2d(g(*rng), g(*rng));
                points[6 * slot + 2 * k] = static_cast<float>(p.x());
                points[6 * slot + 2 * k + 1] = static_cast<float>(p.y());
            }
            ++slot;
        }
    }
    void clearObservations()
    {
        std::fill(ids.begin(), ids.end(), 0);
        std::fill(points.begin(), points.end(), 0.0f);
    }

    PraData step(std::uint32_t tick = 1234)
    {
        model->setObservations(tick, ids.data(), points.data());
        model->step();
        PraData pose;
        model->getPraData(pose);
        return pose;
    }
    const PraState& state() const { return model->model.state().pra; }

    std::unique_ptr<PraModel> model;
    std::vector<std::uint16_t> ids = std::vector<std::uint16_t>(250, 0);
    std::vector<float> points = std::vector<float>(1500, 0.0f);
};

Matrix3d rotationOf(const PraData& pose)
{
    return Eigen::Map<const Matrix3d>(pose.rotation);
}

Vector3d positionOf(const PraData& pose)
{
    return Eigen::Map<const Vector3d>(pose.position);
}

void expectPose(const PraData& pose, const Rig& rig, double tolerance)
{
    EXPECT_LT(kxtest::rotationDistance(rotationOf(pose), rig.rotation), tolerance);
    EXPECT_LT((positionOf(pose) - rig.position).norm(), tolerance);
}

bool allFinite(const PraData& pose)
{
    const auto* values = reinterpret_cast<const double*>(&pose);
    return std::all_of(values, values + 86, [](double v) { return std::isfinite(v); });
}

// The selected correspondences as a pose scene for the oracle.
kxtest::PoseScene selectedScene(const PraState& s)
{
    constexpr int m = prasolver::kMaxPoints;
    kxtest::PoseScene scene;
    for (int i = 0; i < static_cast<int>(s.selected.selectedCount); ++i) {
        scene.world.emplace_back(s.selected.worldPoints[i], s.selected.worldPoints[m + i],
                                 s.selected.worldPoints[2 * m + i]);
        scene.image.emplace_back(s.selected.imagePoints[i], s.selected.imagePoints[m + i]);
    }
    scene.exactImage = scene.image;
    return scene;
}

TEST(PraSubsystem, SolvesTheDevicePoseFromObservedFiducials)
{
    struct Case {
        Layout layout;
        int fiducials;
        int seed;
    };
    for (const Case c : {Case{Layout::Planar, 8, 1}, Case{Layout::Planar, 12, 2}, Case{Layout::Volume, 8, 3},
                         Case{Layout::Volume, 12, 4}, Case{Layout::Planar, 10, 5}, Case{Layout::Volume, 10, 6}}) {
        SCOPED_TRACE(testing::Message() << (c.layout == Layout::Planar ? "planar " : "volume ") << c.fiducials
                                        << " seed " << c.seed);
        std::mt19937 rng(c.seed);
        const Rig rig = makeRig(rng);
        const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, c.fiducials, c.layout);
        PraHarness h(rig);
        h.setTable(fiducials, 3 * c.seed);
        // Slots keep their positions: start at slot 7 so empty rows come first.
        h.observe(rig, fiducials, nullptr, 0.0, 7);

        // Exact observations: only single precision separates the pose from the truth.
        const PraData exact = h.step(4000000001u);
        EXPECT_EQ(exact.status, 1.0);
        expectPose(exact, rig, 1e-5);
        EXPECT_EQ(exact.rowCount, c.fiducials);
        EXPECT_EQ(exact.matchedCount, c.fiducials);
        EXPECT_EQ(exact.selectedCount, std::min(60, 3 * c.fiducials));
        EXPECT_EQ(exact.imageTick, 4000000001u);
        EXPECT_GT(exact.fitError, 0.0);
        EXPECT_LT(exact.fitError, 1e-6);
        EXPECT_GT(exact.gdop, 0.0);
        EXPECT_LT(exact.gdop, 100.0);

        // Noisy observations: the least-squares pose of the selected
        // correspondences, turned into the device pose by the same algebra.
        h.observe(rig, fiducials, &rng, 1e-4, 7);
        const PraData noisy = h.step();
        ASSERT_EQ(noisy.status, 1.0);
        const kxtest::PoseScene scene = selectedScene(h.state());
        ASSERT_EQ(scene.count(), 3 * c.fiducials);
        const kxtest::OraclePose best = kxtest::oracleBestPnp(
            scene, c.layout == Layout::Planar ? cv::SOLVEPNP_IPPE : cv::SOLVEPNP_SQPNP);
        const Matrix3d Rwc = best.R();
        const Matrix3d P = (Matrix3d() << 0, 1, 0, 0, 0, 1, 1, 0, 0).finished();
        const Matrix3d Rc = Rwc.transpose() * P;
        const Vector3d C = -Rwc.transpose() * best.t;
        const Matrix3d expectedRotation = Rc * rig.placement.transpose();
        const Vector3d expectedPosition = C - expectedRotation * rig.lever;
        EXPECT_LT(kxtest::rotationDistance(rotationOf(noisy), expectedRotation), 1e-6);
        EXPECT_LT((positionOf(noisy) - expectedPosition).norm(), 1e-6);
        expectPose(noisy, rig, 2e-3);

        // Deviations shaped from the pose statistics and the mean depth.
        const kxtest::OracleStatistics stats = kxtest::oracleStatistics(scene, best);
        double depth = 0.0;
        for (const Vector3d& X : scene.world)
            depth += (Rwc * X + best.t).z() / scene.count();
        const double ca = std::clamp(stats.deviations.head<3>().maxCoeff(), 0.002, 0.09);
        const double cp = std::clamp(stats.deviations.tail<3>().maxCoeff(), 0.001, 0.05);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(noisy.attitudeStd[k], 0.001 + ca, 1e-4 * ca);
            EXPECT_NEAR(noisy.positionStd[k], 0.002 * depth + cp + 0.001, 1e-4 * cp);
        }
        EXPECT_NEAR(noisy.fitError, stats.maxResidual, 1e-3 * stats.maxResidual);
        EXPECT_NEAR(noisy.gdop, stats.gdop, 1e-3 * stats.gdop);
    }
}

// An identifier misread as that of a fiducial out of view pairs its points
// with the wrong ones: however the solver converged, its residuals show it
// and the step reports no pose.
TEST(PraSubsystem, AWrongCorrespondenceGivesNoPose)
{
    std::mt19937 rng(11);
    const Rig rig = makeRig(rng);
    const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 10, Layout::Planar);
    PraHarness h(rig);
    h.setTable(fiducials);
    const std::vector<Fiducial> seen(fiducials.begin(), fiducials.end() - 1);
    h.observe(rig, seen, &rng, 1e-4);
    const PraData right = h.step();
    EXPECT_EQ(right.status, 1.0);
    EXPECT_LT(right.fitError, 1e-3);

    h.ids[3] = static_cast<std::uint16_t>(fiducials.back().id);
    const PraData wrong = h.step();
    EXPECT_EQ(wrong.matchedCount, 9.0);
    EXPECT_EQ(wrong.selectedCount, 27.0);
    EXPECT_GE(wrong.fitError, posecore::kWrongCorrespondenceResidual);
    EXPECT_LT(wrong.fitError, 100.0);
    EXPECT_EQ(wrong.status, 0.0);
}

// The point list with well-formed tables: first points, second points, third
// points, each in row order; x, y and identifier per point.
struct ListPoint {
    double x, y, id;
};

std::vector<ListPoint> expectedList(const PraHarness& h, int rows)
{
    std::vector<ListPoint> list;
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < rows; ++r) {
            list.push_back({h.points[6 * r + 2 * k], h.points[6 * r + 2 * k + 1], double(h.ids[r] + k)});
        }
    }
    return list;
}

// The choice of correspondences read plainly: the farthest pair, the outermost
// point on each side of its line, then the point farthest from all taken so
// far (distances capped at 100), ties to the earlier point.
std::vector<double> referenceSelection(const std::vector<ListPoint>& list)
{
    const int n = static_cast<int>(list.size());
    const auto D = [&](int i, int j) {
        return std::pow(list[i].x - list[j].x, 2) + std::pow(list[i].y - list[j].y, 2);
    };
    int a = 0, b = 0;
    double best = -1.0;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            if (D(i, j) > best) {
                best = D(i, j);
                a = i;
                b = j;
            }
        }
    }
    const double len = std::hypot(list[b].x - list[a].x, list[b].y - list[a].y);
    const double nx = -(list[b].y - list[a].y) / len, ny = (list[b].x - list[a].x) / len;
    int left = 0, right = 0;
    double hi = -INFINITY, lo = INFINITY;
    for (int i = 0; i < n; ++i) {
        if (i == a || i == b)
            continue;
        const double s = nx * (list[i].x - list[a].x) + ny * (list[i].y - list[a].y);
        if (s > hi) {
            hi = s;
            left = i;
        }
        if (s < lo) {
            lo = s;
            right = i;
        }
    }
    std::vector<int> chosen = {a, b, left, right};
    while (static_cast<int>(chosen.size()) < std::min(n, 60)) {
        int next = 0;
        double far = 0.0;
        for (int c = 0; c < n; ++c) {
            double d = 100.0;
            for (int k : chosen)
                d = std::min(d, D(k, c));
            if (d > far) {
                far = d;
                next = c;
            }
        }
        chosen.push_back(next);
    }
    std::vector<double> ids(60, 0.0);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        ids[i] = list[chosen[i]].id;
    return ids;
}

TEST(PraSubsystem, SelectsWellSpreadCorrespondences)
{
    for (const int count : {2, 10, 25}) {
        SCOPED_TRACE(testing::Message() << count << " fiducials");
        std::mt19937 rng(40 + count);
        const Rig rig = makeRig(rng);
        const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, count, Layout::Volume);
        PraHarness h(rig);
        h.setTable(fiducials);
        h.observe(rig, fiducials);
        const PraData pose = h.step();
        EXPECT_EQ(pose.selectedCount, std::min(60, 3 * count));
        const std::vector<double> expected = referenceSelection(expectedList(h, count));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pose.selectedIds));
        EXPECT_EQ(pose.status, 1.0);
        expectPose(pose, rig, 1e-5);
    }
}

TEST(PraSubsystem, PointsNearTheTableEndAndRepeatedIds)
{
    std::mt19937 rng(7);
    const Rig rig = makeRig(rng);
    std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 4, Layout::Planar);

    // The last fiducial's first point in record 599 (from 1) and its second
    // in record 600; its third point would lie past the table, so record 600
    // serves for it as well and does not confirm it.
    PraHarness h(rig);
    h.setTable({fiducials[0], fiducials[1], fiducials[2]});
    h.setRecord(598, fiducials[3].id, fiducials[3].points[0]);
    h.setRecord(599, fiducials[3].id + 1, fiducials[3].points[1]);
    h.observe(rig, fiducials);
    PraData pose = h.step();
    EXPECT_EQ(pose.matchedCount, 4.0);
    EXPECT_EQ(pose.selectedCount, 4 + 3 * 2 + 1);
    EXPECT_EQ(std::count(pose.selectedIds, pose.selectedIds + 60, fiducials[3].id + 1), 1);
    EXPECT_EQ(std::count(pose.selectedIds, pose.selectedIds + 60, fiducials[3].id + 2), 0);
    EXPECT_EQ(pose.status, 1.0);
    expectPose(pose, rig, 1e-5);

    // A fiducial whose first point is record 600 finds no later records.
    h.setTable({fiducials[0], fiducials[1], fiducials[2]});
    h.setRecord(599, fiducials[3].id, fiducials[3].points[0]);
    h.model->model.initialize();
    pose = h.step();
    EXPECT_EQ(pose.matchedCount, 4.0);
    EXPECT_EQ(pose.selectedCount, 4 + 3 * 2);
    expectPose(pose, rig, 1e-5);

    // The same fiducial in two rows: both found at its record, counted twice.
    h.setTable({fiducials[0]});
    h.model->model.initialize();
    h.observe(rig, {fiducials[0], fiducials[0]});
    pose = h.step();
    EXPECT_EQ(pose.rowCount, 2.0);
    EXPECT_EQ(pose.matchedCount, 2.0);
    EXPECT_EQ(pose.selectedCount, 6.0);
    const std::vector<double> expected = referenceSelection(expectedList(h, 2));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pose.selectedIds));
}

TEST(PraSubsystem, TooFewPointsGiveNoPoseAndNoNaN)
{
    std::mt19937 rng(11);
    const Rig rig = makeRig(rng);
    const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 3, Layout::Planar);

    // One fiducial: three points meet the solve threshold but are no pose.
    PraHarness h(rig);
    h.setTable(fiducials);
    h.observe(rig, {fiducials[1]});
    const PraData one = h.step();
    EXPECT_EQ(one.status, 0.0);
    EXPECT_EQ(one.fitError, -0.01);
    EXPECT_EQ(one.matchedCount, 1.0);
    EXPECT_EQ(one.selectedCount, 0.0);
    EXPECT_TRUE(allFinite(one));
    EXPECT_EQ(one.gdop, 0.0);
    EXPECT_TRUE(std::all_of(one.selectedIds, one.selectedIds + 60, [](double v) { return v == 0.0; }));

    // No identifier at all, with a table whose first record is empty and whose
    // next two carry ids 1 and 2: nothing is matched and nothing solved.
    PraHarness empty(rig);
    empty.setRecord(1, 1, fiducials[0].points[1]);
    empty.setRecord(2, 2, fiducials[0].points[2]);
    const PraData none = empty.step();
    EXPECT_EQ(none.rowCount, 1.0);
    EXPECT_EQ(none.matchedCount, 0.0);
    EXPECT_EQ(none.selectedCount, 0.0);
    EXPECT_EQ(none.status, 0.0);
    EXPECT_EQ(none.fitError, 0.0);
    EXPECT_EQ(empty.state().confirmedCount, 0.0);
}

TEST(PraSubsystem, OnlyThisStepsConfirmedPointsAreUsed)
{
    std::mt19937 rng(21);
    const Rig rig = makeRig(rng);
    const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 5, Layout::Volume);
    const auto hasId = [](const PraData& p, int id) { return std::find(p.selectedIds, p.selectedIds + 60, id) != p.selectedIds + 60; };

    // The first observed fiducial lacks its third record (another fiducial's
    // first point follows its second): its third point stays out of the list.
    {
        PraHarness h(rig);
        h.setTable({fiducials[1], fiducials[2], fiducials[3]}, 10);
        h.setRecord(0, fiducials[0].id, fiducials[0].points[0]);
        h.setRecord(1, fiducials[0].id + 1, fiducials[0].points[1]);
        h.setRecord(2, fiducials[4].id, fiducials[4].points[0]);
        h.observe(rig, {fiducials[0], fiducials[1], fiducials[2], fiducials[3]});
        const PraData pose = h.step();
        EXPECT_EQ(pose.matchedCount, 4.0);
        EXPECT_EQ(pose.selectedCount, 4 + 3 * 2 + 1);
        EXPECT_FALSE(hasId(pose, fiducials[0].id + 2));
        EXPECT_TRUE(hasId(pose, fiducials[3].id + 2));
        EXPECT_EQ(pose.status, 1.0);
        expectPose(pose, rig, 1e-5);
    }

    // An identifier the table lacks, while records 2 and 3 carry it plus 1
    // and plus 2: unmatched, so unconfirmed; after a step with three
    // fiducials, a step with one of them and this row has three points and
    // solves nothing.
    {
        PraHarness h(rig);
        const int stray = 400;
        h.setRecord(0, 7, fiducials[4].points[0]);
        h.setRecord(1, stray + 1, fiducials[4].points[1]);
        h.setRecord(2, stray + 2, fiducials[4].points[2]);
        for (int f = 0; f < 3; ++f) {
            for (int k = 0; k < 3; ++k)
                h.setRecord(3 + 3 * f + k, fiducials[f].id + k, fiducials[f].points[k]);
        }
        h.observe(rig, {fiducials[0], fiducials[1], fiducials[2]});
        h.ids[5] = stray;
        std::fill_n(h.points.begin() + 30, 6, 0.25f);
        PraData pose = h.step();
        EXPECT_EQ(pose.rowCount, 4.0);
        EXPECT_EQ(pose.matchedCount, 3.0);
        EXPECT_EQ(pose.selectedCount, 9.0);
        EXPECT_EQ(pose.status, 1.0);
        expectPose(pose, rig, 1e-5);

        h.observe(rig, {fiducials[2]});
        h.ids[5] = stray;
        std::fill_n(h.points.begin() + 30, 6, 0.25f);
        pose = h.step();
        EXPECT_EQ(pose.matchedCount, 1.0);
        EXPECT_EQ(pose.selectedCount, 0.0);
        EXPECT_EQ(pose.status, 0.0);
        EXPECT_EQ(pose.fitError, -0.01);
        EXPECT_TRUE(allFinite(pose));
    }
}

TEST(PraSubsystem, AtMostTwoHundredMatchesPerStep)
{
    std::mt19937 rng(31);
    const Rig rig = makeRig(rng);
    const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 1, Layout::Planar);
    PraHarness h(rig);
    h.setTable(fiducials);
    h.observe(rig, fiducials);
    for (int slot = 1; slot < 250; ++slot) {
        h.ids[slot] = h.ids[0];
        std::copy_n(h.points.begin(), 6, h.points.begin() + 6 * slot);
    }
    const PraData pose = h.step();
    EXPECT_EQ(pose.rowCount, 250.0);
    EXPECT_EQ(pose.matchedCount, 200.0);
    EXPECT_EQ(h.state().confirmedCount, 400.0);
    EXPECT_EQ(h.state().pointCount, 600.0);
    EXPECT_EQ(pose.selectedCount, 60.0);
}

TEST(PraSubsystem, LifecycleKeepsThePoseAndIgnoresLateTables)
{
    std::mt19937 rng(51);
    const Rig rig = makeRig(rng);
    const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 6, Layout::Planar);
    PraHarness h(rig);

    PraData start;
    h.model->getPraData(start);
    const PraData zero{};
    EXPECT_EQ(std::memcmp(&start, &zero, sizeof start), 0);

    // The copy of the table is taken on the first two steps: an empty table
    // on the first, the real one on the second.
    h.observe(rig, fiducials);
    EXPECT_EQ(h.step().matchedCount, 0.0);
    h.setTable(fiducials);
    const PraData solved = h.step();
    ASSERT_EQ(solved.status, 1.0);
    expectPose(solved, rig, 1e-5);

    // A table loaded later does not reach the pose.
    std::vector<Fiducial> moved = fiducials;
    for (Fiducial& f : moved) {
        for (Vector3d& p : f.points)
            p += Vector3d(0.5, 0.0, 0.0);
    }
    h.setTable(moved);
    const PraData later = h.step();
    EXPECT_EQ(std::memcmp(later.rotation, solved.rotation, sizeof solved.rotation), 0);
    EXPECT_EQ(std::memcmp(later.position, solved.position, sizeof solved.position), 0);

    // A step without observations reports no solve and keeps the last pose.
    h.clearObservations();
    const PraData empty = h.step();
    EXPECT_EQ(empty.status, 0.0);
    EXPECT_EQ(empty.gdop, 0.0);
    EXPECT_EQ(empty.rotationDop, 0.0);
    EXPECT_EQ(empty.translationDop, 0.0);
    EXPECT_EQ(empty.fitError, 0.0);
    EXPECT_EQ(std::memcmp(empty.rotation, later.rotation, sizeof later.rotation), 0);
    EXPECT_EQ(std::memcmp(empty.position, later.position, sizeof later.position), 0);
    EXPECT_EQ(std::memcmp(empty.attitudeStd, later.attitudeStd, sizeof later.attitudeStd), 0);
    EXPECT_EQ(std::memcmp(empty.positionStd, later.positionStd, sizeof later.positionStd), 0);

    // Switched off, the subsystem leaves PraData alone; switched on again, it
    // takes the table anew.
    h.model->model.inputs().enables.enablePra = 0;
    h.observe(rig, moved);
    const PraData off = h.step();
    EXPECT_EQ(std::memcmp(&off, &empty, sizeof off), 0);
    h.model->model.inputs().enables.enablePra = 1;
    const PraData again = h.step();
    EXPECT_EQ(again.status, 1.0);
    expectPose(again, rig, 1e-5);
}

TEST(PraSubsystem, StepsWithoutHeapUse)
{
    if (!kxtest::AllocationCounter::available())
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    std::mt19937 rng(61);
    const Rig rig = makeRig(rng);
    const std::vector<Fiducial> fiducials = makeFiducials(rng, rig, 20, Layout::Volume);
    PraHarness h(rig);
    h.setTable(fiducials);
    h.observe(rig, fiducials);
    PraData pose;
    kxtest::AllocationCounter counter;
    for (int i = 0; i < 5; ++i) {
        h.model->setObservations(i, h.ids.data(), h.points.data());
        h.model->step();
        h.model->getPraData(pose);
    }
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(pose.status, 1.0);
}

} // namespace
