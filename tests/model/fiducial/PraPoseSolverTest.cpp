// Camera pose solver of the fiducial pose model on generated scenes, with
// OpenCV's calib3d as the oracle: exact recovery, the least-squares optimum
// and its statistics on noisy data, the homography, the initial pose's routes
// and plane frame, the failure paths and the allocation-free solve.
#include "model/numeric/Numeric.h"
#include "model/fiducial/PraPoseSolver.h"
#include "support/AllocationCounter.h"
#include "support/PoseOracle.h"
#include "support/PoseSceneFixture.h"
#include "support/PraSelectedSet.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using kxtest::PoseScene;
using kxtest::SceneOptions;
using kxtest::SceneShape;

// Put into image points, a world point and the selected count below. A comparison with NaN other
// than != is false, so range tests in the solver have to be phrased to fail on it.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The workspace is large: keep it off the test's stack.
std::unique_ptr<prasolver::Workspace> makeWorkspace() { return std::make_unique<prasolver::Workspace>(); }

// World-to-camera pose back from R_c = R^T P and C = -R^T t.
kxtest::OraclePose poseOf(const prasolver::PoseSolution& s)
{
    // P is orthogonal, so R_c = R^T P turns round to R = P R_c^T. Both maps read the arrays column
    // by column, Eigen's default; a row-major reading would transpose the rotation.
    const Matrix3d P = Eigen::Map<const Matrix3d>(prasolver::kCameraAxisPermutation);
    const Matrix3d R = P * Eigen::Map<const Matrix3d>(s.cameraRotation).transpose();
    const Eigen::AngleAxisd aa(R);
    // C = -R^T t gives t = -R C. The rotation goes out as angle times axis, so a half-turn may
    // come back with either sign of the axis; callers therefore compare rotation matrices and not
    // vectors.
    return {aa.angle() * aa.axis(), -R * Eigen::Map<const Vector3d>(s.cameraCentre)};
}

// Eighteen scenes: twelve planar ones (two shapes by six counts), four volumes and two with the
// half-turn. The volumes start at six points, because four points in a volume take the planar
// route, as InitialPoseRoutes checks.
std::vector<SceneOptions> sceneTable(double noise)
{
    std::vector<SceneOptions> table;
    for (SceneShape shape : {SceneShape::TiltedPlane, SceneShape::GroundPlane}) {
        for (int n : {4, 5, 6, 12, 30, 60}) {
            table.push_back({.count = n, .shape = shape, .noise = noise});
        }
    }
    for (int n : {6, 12, 30, 60}) {
        table.push_back({.count = n, .shape = SceneShape::Volume, .noise = noise});
    }
    // A half-turn about (0, 1, -1)/sqrt(2): the rotation vector's near-pi case.
    const Matrix3d halfTurn = Eigen::AngleAxisd(std::numbers::pi, Vector3d(0, 1, -1).normalized()).toRotationMatrix();
    // With a = (0, 1, -1)/sqrt(2) the half-turn is 2aa^T - I, with rows (-1, 0, 0), (0, 0, -1),
    // (0, -1, 0). Its trace is -1, where the sine of the angle vanishes and the axis can't be read
    // from R - R^T.
    table.push_back({.count = 4, .shape = SceneShape::TiltedPlane, .noise = noise, .rotation = halfTurn});
    table.push_back({.count = 12, .shape = SceneShape::Volume, .noise = noise, .rotation = halfTurn});
    return table;
}

// The initial pose is checked by itself before the full solve, so a failure tells whether the
// start or the refinement went wrong. The full solve is then compared with the truth and with an
// OpenCV solver.
TEST(PraPoseSolver, ExactScenesGiveTheTruth)
{
    auto workspace = makeWorkspace();
    for (const SceneOptions& options : sceneTable(0.0)) {
        for (int seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(kxtest::describeScene(options, seed));
            // The generator is seeded afresh for each scene, so the options and seed in the trace
            // are enough to rebuild a failing scene without running those before it.
            std::mt19937 rng(100 + seed);
            const PoseScene scene = kxtest::makePoseScene(rng, options);
            const int n = scene.count();

            Vector3d r;
            Vector3d t;
            Matrix3d R;
            prasolver::initialCameraPose(scene.imageRows().data(), scene.worldRows().data(), n, *workspace, r.data(),
                                         t.data(), R.data());
            kxtest::expectSamePose(R, t, scene.R, scene.t, 1e-9);

            prasolver::PoseSolution solution;
            prasolver::solvePose(kxtest::selectedSetOf(scene), solution, *workspace);
            EXPECT_EQ(solution.status, 1.0);
            const kxtest::OraclePose pose = poseOf(solution);
            kxtest::expectSamePose(pose.R(), pose.t, scene.R, scene.t, 1e-9);
            // A solve that failed reports -0.01, so the lower bound separates a tiny real error
            // from that marker, which the upper bound alone would let through.
            EXPECT_GE(solution.fitError, 0.0);
            EXPECT_LT(solution.fitError, 1e-10);

            const bool planar = options.shape != SceneShape::Volume;
            // IPPE requires coplanar points, so volumes go to SQPNP, which has no such condition.
            const kxtest::OraclePose cv = kxtest::oracleBestPnp(scene, planar ? cv::SOLVEPNP_IPPE : cv::SOLVEPNP_SQPNP);
            kxtest::expectSamePose(pose.R(), pose.t, cv.R(), cv.t, 1e-9);

            // Residuals of exact data leave sigma at its floor. C is that of the
            // linearisation at the initial pose (r as the solver chose it: at
            // a half-turn r and -r differ in C).
            const kxtest::OracleRefinement gn = kxtest::oracleGaussNewton(scene, {r, t});
            // With exact data the first step is already negligible and the iteration stops there,
            // so C comes from the initial pose and can be compared with the solver's.
            EXPECT_EQ(gn.updates, 1);
            // The reported deviations are three sigma. The diagonal of C holds the rotation vector
            // in entries 0 to 2 and the translation in 3 to 5, hence k and k + 3.
            for (int k = 0; k < 3; ++k) {
                kxtest::expectRelative(solution.attitudeDeviation[k], 3.0 * posecore::kResidualNoiseFloor * std::sqrt(gn.C(k, k)),
                               1e-6, "sigma_a");
                kxtest::expectRelative(solution.positionDeviation[k],
                               3.0 * posecore::kResidualNoiseFloor * std::sqrt(gn.C(k + 3, k + 3)), 1e-6, "sigma_p");
            }
        }
    }
}

// Two references are used: the converged optimum, which the pose should be close to, and a
// Gauss-Newton run from the same start, which the pose and statistics should follow step by step
// even where three steps fall short of the optimum.
TEST(PraPoseSolver, NoisyScenesReachTheLeastSquaresOptimum)
{
    auto workspace = makeWorkspace();
    for (double noise : {1e-4, 1e-3}) {
        for (const SceneOptions& options : sceneTable(noise)) {
            for (int seed = 0; seed < 3; ++seed) {
                SCOPED_TRACE(kxtest::describeScene(options, seed));
                std::mt19937 rng(200 + seed);
                const PoseScene scene = kxtest::makePoseScene(rng, options);
                const int n = scene.count();
                Matrix3d R;
                Vector3d t;
                const posecore::Estimate estimate = prasolver::estimateCameraPose(
                    scene.worldRows().data(), scene.imageRows().data(), n, *workspace, R.data(), t.data());
                // An assertion that ends the test, since the pose and statistics compared below
                // mean nothing without a solution.
                ASSERT_EQ(estimate.solutionFound, 1.0);
                const Eigen::AngleAxisd aa(R);
                const kxtest::OraclePose ours{aa.angle() * aa.axis(), t};

                // Three steps reach the least-squares optimum, except from the
                // rougher initial poses of four to six points at the larger
                // noise; there the result is what the three steps give.
                if (n >= 12 || noise <= 1e-4) {
                    // The reference refinement is given our own pose, so the check asks how far
                    // further iteration would still move it. It doesn't look for a different
                    // minimum elsewhere.
                    const kxtest::OraclePose optimum = kxtest::oracleRefineLm(scene, ours);
                    kxtest::expectSamePose(R, t, optimum.R(), optimum.t, 1e-6);
                }

                // The statistics belong to the last linearisation, before its
                // step: those of Gauss-Newton on OpenCV's projections from the
                // same initial pose.
                Vector3d r0;
                Vector3d t0;
                Matrix3d R0;
                // The estimate doesn't hand out its starting pose, so it is computed again here
                // from the same points. The reference has to start there too: its residuals and C
                // depend on where the last linearisation was made.
                prasolver::initialCameraPose(scene.imageRows().data(), scene.worldRows().data(), n, *workspace,
                                             r0.data(), t0.data(), R0.data());
                const kxtest::OracleRefinement gn = kxtest::oracleGaussNewton(scene, {r0, t0});
                // The tolerance is a thousand times tighter than against the optimum, because both
                // sides should take the same steps from the same start, converged or not.
                kxtest::expectSamePose(R, t, gn.pose.R(), gn.pose.t, 1e-9);
                const kxtest::OracleStatistics stats = kxtest::oracleStatistics(gn.residuals, gn.C);
                kxtest::expectRelative(estimate.maxResidual, stats.maxResidual, 1e-6, "fit error");
                kxtest::expectRelative(estimate.gdop, stats.gdop, 1e-6, "gdop");
                kxtest::expectRelative(estimate.odop, stats.rotationDop, 1e-6, "rotation dop");
                kxtest::expectRelative(estimate.pdop, stats.translationDop, 1e-6, "translation dop");
                for (int k = 0; k < 3; ++k) {
                    kxtest::expectRelative(estimate.attitudeDeviation[k], stats.deviations[k], 1e-6, "sigma_a");
                    kxtest::expectRelative(estimate.positionDeviation[k], stats.deviations[k + 3], 1e-6, "sigma_p");
                }
                // Near the optimum the last step hardly moves the residuals, and
                // the fit error is also that at the returned pose.
                if (n >= 12 && noise <= 1e-4) {
                    kxtest::expectRelative(estimate.maxResidual, kxtest::oracleMaxResidual(scene, ours), 1e-4,
                                   "fit error at the pose");
                }
                // The depth of a point is the third coordinate of R X + t at the returned pose,
                // not at the one before the last step as with the residual statistics.
                double depth = 0.0;
                for (const Vector3d& X : scene.world) {
                    depth += (R * X + t)[2];
                }
                kxtest::expectRelative(estimate.meanDepth, depth / n, 1e-12, "mean depth");

                // solvePose reports the same solve in the camera's terms.
                prasolver::PoseSolution solution;
                // The workspace still holds data from the calls above, so this solve also shows
                // that leftovers in it don't reach the result.
                prasolver::solvePose(kxtest::selectedSetOf(scene), solution, *workspace);
                EXPECT_EQ(solution.status, 1.0);
                const kxtest::OraclePose reported = poseOf(solution);
                // The pose passes through the camera's axes and centre and back through poseOf,
                // which costs rounding, so it gets a tolerance. The fit error and mean depth are
                // plain copies and must be equal to the last bit.
                kxtest::expectSamePose(reported.R(), reported.t, R, t, 1e-12);
                EXPECT_EQ(solution.fitError, estimate.maxResidual);
                // The report cuts the dilution at 100: an estimate of 250 would be reported as
                // 100, one of 3.7 unchanged.
                EXPECT_EQ(solution.gdop, std::min(estimate.gdop, 100.0));
                EXPECT_EQ(solution.meanDepth, estimate.meanDepth);
            }
        }
    }
}

TEST(PraPoseSolver, Homography)
{
    auto workspace = makeWorkspace();
    // A plane parallel to the image plane: H ~ rows (0.2, 0, 0.1), (0, 0.2, 0.1), (0, 0, 1).
    const double plane[8] = {0, 1, 0, 1, 0, 0, 1, 1};
    // Four x values, then four y values, as in plane. Plane point (1, 0) gives H (1, 0, 1) = (0.2
    // + 0.1, 0.1, 1), which is image point (0.3, 0.1), the second of each half.
    const double image[8] = {0.1, 0.3, 0.1, 0.3, 0.1, 0.1, 0.3, 0.3};
    Matrix3d H;
    // The image points come first although H maps the plane to the image. Swapping the two
    // arguments would give the inverse map.
    prasolver::planeHomography(image, plane, 4, *workspace, H.data());
    Matrix3d expected;
    expected << 0.2, 0, 0.1, 0, 0.2, 0.1, 0, 0, 1;
    // This also fixes the storage order: a transposed H would carry the 0.1 entries in its last
    // row and miss by 0.1.
    EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-14);

    for (int n : {4, 12, 60}) {
        for (int seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE("N=" + std::to_string(n) + " seed=" + std::to_string(seed));
            std::mt19937 rng(300 + seed);
            // The ground plane has its normal along world z, so world x and y can serve as plane
            // coordinates directly. Noise starts above four points, where the fit is
            // overdetermined and the refinement has something to minimise.
            const PoseScene scene =
                kxtest::makePoseScene(rng, {.count = n, .shape = SceneShape::GroundPlane, .noise = n > 4 ? 5e-4 : 0.0});
            // OpenCV's four-point transform takes single precision: both
            // sides get the points rounded to float.
            std::vector<cv::Point2f> planeCv;
            std::vector<cv::Point2f> imageCv;
            std::vector<double> planeRows(2 * n);
            std::vector<double> imageRows(2 * n);
            for (int i = 0; i < n; ++i) {
                planeCv.emplace_back(static_cast<float>(scene.world[i][0]), static_cast<float>(scene.world[i][1]));
                imageCv.emplace_back(static_cast<float>(scene.image[i][0]), static_cast<float>(scene.image[i][1]));
                // The values are read back from the float points, so both sides get identical
                // numbers. Taking them from the scene would leave a difference of float rounding,
                // about 1e-8, between the inputs.
                planeRows[i] = planeCv.back().x;
                planeRows[n + i] = planeCv.back().y;
                imageRows[i] = imageCv.back().x;
                imageRows[n + i] = imageCv.back().y;
            }
            prasolver::planeHomography(imageRows.data(), planeRows.data(), n, *workspace, H.data());
            // A homography is defined up to a factor. The solver fixes it by making the last entry
            // exactly 1, and the reference is scaled the same way below so that entries can be
            // compared.
            EXPECT_EQ(H(2, 2), 1.0);
            if (n == 4) {
                // Four points: the exact solution, not refined.
                for (int i = 0; i < n; ++i) {
                    // Four points give eight equations for the eight free entries, so each point
                    // must map onto its image up to rounding once divided by the third coordinate.
                    const Vector3d p = H * Vector3d(planeRows[i], planeRows[n + i], 1.0);
                    EXPECT_NEAR(p[0] / p[2], imageRows[i], 1e-13);
                    EXPECT_NEAR(p[1] / p[2], imageRows[n + i], 1e-13);
                }
            }
            // Method 0 is the plain least-squares fit over all the points. A robust method could
            // leave some out and reach a different optimum.
            cv::Mat reference = n == 4 ? cv::getPerspectiveTransform(planeCv, imageCv, cv::DECOMP_SVD)
                                       : cv::findHomography(planeCv, imageCv, 0);
            reference.convertTo(reference, CV_64F);
            reference /= reference.at<double>(2, 2);
            Matrix3d ref;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Copied entry by entry because cv::Mat stores rows and Eigen stores columns;
                    // mapping the memory directly would transpose the matrix.
                    ref(i, j) = reference.at<double>(i, j);
                }
            }
            // OpenCV's four-point transform maps the points only to about 1e-8.
            EXPECT_LT((H - ref).cwiseAbs().maxCoeff(), (n == 4 ? 1e-6 : 1e-7) * ref.cwiseAbs().maxCoeff())
                << H << "\n vs \n"
                << ref;
        }
    }

    // All image points on one vertical line: the normalisation divides by 0.
    const double column[8] = {0.2, 0.2, 0.2, 0.2, 0.1, 0.3, 0.5, 0.7};
    const double spread[8] = {0, 1, 0, 1, 0, 0, 1, 1};
    prasolver::planeHomography(column, spread, 4, *workspace, H.data());
    // The call itself reports nothing here; the failure shows as entries of H that aren't finite,
    // so a caller has to look at H before using it.
    EXPECT_FALSE(H.allFinite());
}

// The probe reports which route the initial pose took. Up to four points the route is planar
// whatever their shape, five are decided by how flat they are, and six in a volume go the general
// way.
TEST(PraPoseSolver, InitialPoseRoutes)
{
    auto workspace = makeWorkspace();
    struct Case {
        const char* name;
        PoseScene scene;
        posecore::InitialRoute route;
    };
    // One generator feeds the cases and the ground planes after them. Braced lists are evaluated
    // left to right, so the draws have a fixed order, and adding or moving a generated case
    // changes the scenes that follow it.
    std::mt19937 rng(400);
    const std::vector<Case> cases = {
        {"four points in a volume", kxtest::makePoseScene(rng, {.count = 4, .shape = SceneShape::Volume}),
         posecore::InitialRoute::Planar},
        {"five coplanar", kxtest::makePoseScene(rng, {.count = 5, .shape = SceneShape::TiltedPlane}),
         posecore::InitialRoute::Planar},
        {"five with s3/s2 = 0.0009", kxtest::makeFivePointScene(0.0009), posecore::InitialRoute::Planar},
        {"five with s3/s2 = 0.002", kxtest::makeFivePointScene(0.002), posecore::InitialRoute::General},
        {"six in a volume", kxtest::makePoseScene(rng, {.count = 6, .shape = SceneShape::Volume}),
         posecore::InitialRoute::General},
    };
    // The two five-point scenes bracket the flatness limit: s3/s2 = 0.0009 still counts as a plane
    // and 0.002 no longer does. Moving the limit out of that interval breaks one of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        posecore::InitialPoseProbe probe;
        Vector3d r;
        Vector3d t;
        Matrix3d R;
        prasolver::initialCameraPose(c.scene.imageRows().data(), c.scene.worldRows().data(), c.scene.count(),
                                     *workspace, r.data(), t.data(), R.data(), &probe);
        EXPECT_EQ(probe.route, c.route);
    }

    // A normal along world z keeps the world axes as the plane frame.
    for (int seed = 0; seed < 5; ++seed) {
        const PoseScene scene = kxtest::makePoseScene(rng, {.count = 8, .shape = SceneShape::GroundPlane});
        posecore::InitialPoseProbe probe;
        Vector3d r;
        Vector3d t;
        Matrix3d R;
        prasolver::initialCameraPose(scene.imageRows().data(), scene.worldRows().data(), scene.count(), *workspace,
                                     r.data(), t.data(), R.data(), &probe);
        EXPECT_EQ(probe.route, posecore::InitialRoute::Planar);
        // Compared exactly, since even a flipped sign or two swapped axes would be a valid frame
        // of the same plane but not the world axes.
        EXPECT_EQ(Eigen::Map<const Matrix3d>(probe.planeFrame), Matrix3d::Identity());
    }
}

// The axes of a plane frame are fixed only up to signs and a turn in the plane. The probe forces
// such alternatives on the solver, and the resulting pose must not depend on them.
TEST(PraPoseSolver, PlaneFrameSignsAndTurnsDoNotChangeThePose)
{
    auto workspace = makeWorkspace();
    struct Twist {
        const char* name;
        Matrix3d frame;
        bool keepsNoisyInitialPose; // a turn changes which column the frame is built from
    };
    // Each twist is a proper rotation: the flips change two signs at once, so the determinant
    // stays 1. Flipping the last two vectors also reverses the plane's normal.
    const std::vector<Twist> twists = {
        {"first two vectors flipped", Vector3d(-1, -1, 1).asDiagonal(), true},
        {"last two vectors flipped", Vector3d(1, -1, -1).asDiagonal(), true},
        {"turned by 0.7 rad in the plane", Eigen::AngleAxisd(0.7, Vector3d::UnitZ()).toRotationMatrix(), false},
        {"turned by a quarter", Eigen::AngleAxisd(std::numbers::pi / 2, Vector3d::UnitZ()).toRotationMatrix(), false},
    };
    std::mt19937 rng(500);
    for (int n : {4, 12}) {
        for (SceneShape shape : {SceneShape::TiltedPlane, SceneShape::GroundPlane}) {
            // Noise only with twelve points: from four noisy points three
            // steps stop short of the optimum the turned frames share.
            for (double noise : {0.0, n > 4 ? 5e-4 : 0.0}) {
                // With four points the noise list is {0.0, 0.0}, which gives two different exact
                // scenes because the generator moves on. With twelve it is one exact and one noisy
                // scene.
                const PoseScene scene = kxtest::makePoseScene(rng, {.count = n, .shape = shape, .noise = noise});
                // The posecore functions are called directly to get at the probe, and they take
                // the points in the other layout than the prasolver wrappers, hence columns here
                // and rows in the other tests.
                const std::vector<double> image = scene.imageColumns();
                const std::vector<double> world = scene.worldColumns();
                const posecore::DepthRules rules{.strictFrontTest = true};
                // Runs the initial pose and the full estimate with one probe, so both see the same
                // twist. The estimate isn't given R0 and t0; it makes its own start, and they are
                // returned just for comparison.
                auto solve = [&](const Matrix3d* twist, Matrix3d& R0, Vector3d& t0, Matrix3d& R, Vector3d& t) {
                    posecore::InitialPoseProbe probe;
                    // The probe holds a bare pointer into the twist's matrix, which has to outlive
                    // both calls. A null pointer gives the untwisted reference solve.
                    probe.planeFrameTwist = twist != nullptr ? twist->data() : nullptr;
                    Vector3d r0;
                    posecore::initialPose(image.data(), world.data(), n, workspace->scratch(), r0.data(), t0.data(),
                                          R0.data(), &probe);
                    // On the general route there would be no plane frame to twist, and the
                    // comparison would pass without testing anything.
                    EXPECT_EQ(probe.route, posecore::InitialRoute::Planar);
                    const posecore::Estimate e =
                        posecore::estimate(image.data(), world.data(), n, rules, workspace->scratch(), R.data(), t.data(), &probe);
                    EXPECT_EQ(e.solutionFound, 1.0);
                };
                Matrix3d R0;
                Vector3d t0;
                Matrix3d R;
                Vector3d t;
                solve(nullptr, R0, t0, R, t);
                for (const Twist& twist : twists) {
                    SCOPED_TRACE(kxtest::describeScene({.count = n, .shape = shape, .noise = noise}, 0) + ", " + twist.name);
                    Matrix3d R0twisted;
                    Vector3d t0twisted;
                    Matrix3d Rtwisted;
                    Vector3d ttwisted;
                    solve(&twist.frame, R0twisted, t0twisted, Rtwisted, ttwisted);
                    // With noise, a turn of the frame leads to a slightly different starting pose,
                    // so the starts are compared just where the data is exact or the twist merely
                    // flips signs.
                    if (noise == 0.0 || twist.keepsNoisyInitialPose) {
                        kxtest::expectSamePose(R0twisted, t0twisted, R0, t0, 1e-10);
                    }
                    // From a different noisy start the refined pose ends near the same optimum but
                    // not on identical digits, so the turned frames get 1e-6 in place of 1e-10.
                    kxtest::expectSamePose(Rtwisted, ttwisted, R, t, noise == 0.0 || twist.keepsNoisyInitialPose ? 1e-10 : 1e-6);
                }
            }
        }
    }
}

// Outputs of a solve that did not run: status 0, R_c = P, centre 0.
void expectStartValues(const prasolver::PoseSolution& s)
{
    EXPECT_EQ(s.status, 0.0);
    // A flat comparison of the nine stored values, independent of whether they are taken as rows
    // or columns.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(s.cameraRotation[i], prasolver::kCameraAxisPermutation[i]);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.cameraCentre[k], 0.0);
        EXPECT_EQ(s.attitudeDeviation[k], 0.0);
        EXPECT_EQ(s.positionDeviation[k], 0.0);
    }
    EXPECT_EQ(s.meanDepth, 0.0);
    EXPECT_EQ(s.gdop, 0.0);
    EXPECT_EQ(s.rotationDop, 0.0);
    EXPECT_EQ(s.translationDop, 0.0);
    // A largest residual can't be negative, so -0.01 marks a fit error that doesn't exist and
    // can't be mistaken for a perfect fit of 0.
    EXPECT_EQ(s.fitError, -0.01);
}

// These sets are turned down before any solving, so the output holds the fixed start values and
// not some initial pose, unlike the failed solve in FailedSolvesAndLimits.
TEST(PraPoseSolver, UnsolvableSelectionsKeepTheStartValues)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(600);
    const PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::Volume});
    const prasolver::SelectedSet good = kxtest::selectedSetOf(scene);
    struct Case {
        const char* name;
        prasolver::SelectedSet set;
    };
    std::vector<Case> cases;
    // Each variant changes a fresh copy of the good set, so the faults don't add up and each case
    // fails for its own reason alone.
    auto variant = [&](const char* name, auto change) {
        prasolver::SelectedSet set = good;
        change(set);
        cases.push_back({name, set});
    };
    variant("NaN x in slot 0", [](auto& s) { s.imagePoints[0] = nan; });
    // The set holds twelve points, so this slot isn't in use. A NaN in it still rejects the whole
    // selection: the check covers all slots and not just the counted ones.
    variant("NaN y in the last slot, past the count", [](auto& s) { s.imagePoints[2 * prasolver::kMaxPoints - 1] = nan; });
    // 3 and 61 lie just outside the range. 4.5 would pass a range check after truncation to 4, so
    // wholeness needs a test of its own, and NaN and infinity must be caught before any conversion
    // to an integer.
    for (double count : {0.0, 3.0, 3.9, 4.5, 61.0, -4.0, nan, std::numeric_limits<double>::infinity()}) {
        variant("count outside 4 to 60 or not whole", [count](auto& s) { s.selectedCount = count; });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", count " + std::to_string(c.set.selectedCount));
        prasolver::PoseSolution solution;
        // Filled with values no solve gives in this test, so a solvePose that returned early
        // without writing its outputs would be noticed.
        solution.status = 7.0;
        solution.fitError = 7.0;
        prasolver::solvePose(c.set, solution, *workspace);
        expectStartValues(solution);
    }
}

TEST(PraPoseSolver, FailedSolvesAndLimits)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(700);

    // A point behind the camera: the projective equations fit it, so the
    // initial pose is the truth and the front test rejects it.
    {
        PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::Volume});
        const Vector3d camera = -scene.R.transpose() * scene.t;
        // Mirrors the point through the camera centre, which negates its camera coordinates. For
        // example (0.2, 0.1, 2) becomes (-0.2, -0.1, -2) and x/z stays 0.1, so the image fits
        // while the depth is negative.
        scene.world[5] = camera - (scene.world[5] - camera);
        scene.image[5] = kxtest::project(scene.R, scene.t, scene.world[5]);
        Vector3d r;
        Vector3d t;
        Matrix3d R;
        prasolver::initialCameraPose(scene.imageRows().data(), scene.worldRows().data(), 12, *workspace, r.data(),
                                     t.data(), R.data());
        prasolver::PoseSolution solution;
        prasolver::solvePose(kxtest::selectedSetOf(scene), solution, *workspace);
        EXPECT_EQ(solution.status, 0.0);
        EXPECT_EQ(solution.fitError, -0.01);
        EXPECT_EQ(solution.gdop, 0.0);
        EXPECT_EQ(solution.meanDepth, 0.0);
        EXPECT_EQ(solution.attitudeDeviation[0], 0.0);
        // A solve that ran and failed still reports its initial pose, here even a correct one,
        // with the statistics at zero. The status has to be read before the pose is used.
        const kxtest::OraclePose reported = poseOf(solution);
        kxtest::expectSamePose(reported.R(), reported.t, R, t, 1e-12);
    }

    // A NaN world point gives NaN depths, which count as behind the camera.
    {
        PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::TiltedPlane});
        // A NaN in a world point isn't turned down like one in the image points; it travels
        // through the solve. NaN is neither above nor below zero, so the front test must demand a
        // positive depth, not look for a negative one.
        scene.world[3][1] = nan;
        prasolver::PoseSolution solution;
        prasolver::solvePose(kxtest::selectedSetOf(scene), solution, *workspace);
        EXPECT_EQ(solution.status, 0.0);
        EXPECT_EQ(solution.fitError, -0.01);
    }

    // An image point at 1e4: a fit error of 100 or more is reported as -0.01.
    {
        PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::TiltedPlane});
        // One outlier among twelve points is enough, because the fit error is the largest residual
        // and not a mean. The status is left unchecked here.
        scene.image[7] = Eigen::Vector2d(1e4, 1e4);
        prasolver::PoseSolution solution;
        prasolver::solvePose(kxtest::selectedSetOf(scene), solution, *workspace);
        EXPECT_EQ(solution.fitError, -0.01);
    }

    // Points spread over a millimetre at 5 m: the dilutions are cut at 100.
    {
        // The scene carries no noise, so the solve succeeds although the geometry is very weak.
        // That weakness shows in the dilutions alone, and the exact 100 proves the cut was
        // applied.
        PoseScene scene = kxtest::makePoseScene(
            rng, {.count = 4, .shape = SceneShape::TiltedPlane, .minDepth = 5.0, .maxDepth = 5.0, .targetSize = 1e-4});
        prasolver::PoseSolution solution;
        prasolver::solvePose(kxtest::selectedSetOf(scene), solution, *workspace);
        EXPECT_EQ(solution.status, 1.0);
        EXPECT_EQ(solution.gdop, 100.0);
        EXPECT_EQ(solution.rotationDop, 100.0);
        EXPECT_EQ(solution.translationDop, 100.0);
        EXPECT_GE(solution.fitError, 0.0);
    }
}

TEST(PraPoseSolver, ProjectionDerivativesAgreeWithOpenCV)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(800);
    const PoseScene scene = kxtest::makePoseScene(rng, {.count = 9, .shape = SceneShape::Volume});
    const int n = scene.count();
    // Both sides are evaluated at the same r and t, moved a little off the scene's own pose. No
    // fit takes place, so the image points play no part.
    const Vector3d r = scene.rotationVector() + Vector3d(0.01, -0.02, 0.03);
    const Vector3d t = scene.t + Vector3d(0.01, 0.02, -0.03);
    std::vector<double> projections(2 * n);
    // One row per projected coordinate and one column per pose parameter, the rotation vector
    // first and the translation after it, in Eigen's column order.
    Eigen::MatrixXd J(2 * n, 6);
    prasolver::projectPointsWithJacobian(scene.worldRows().data(), n, r.data(), t.data(), *workspace,
                                         projections.data(), J.data());
    const kxtest::OracleProjection cv = kxtest::oracleProject(scene.world, {r, t});
    EXPECT_LT((Eigen::Map<const Eigen::VectorXd>(projections.data(), 2 * n) - cv.projections).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((J - cv.J).cwiseAbs().maxCoeff(), 1e-9);

    // Camera points and their 3 x 6 derivative blocks by p.
    std::vector<double> points(3 * n);
    // Eighteen values per point: a 3 x 6 block of camera x, y, z by the six pose parameters.
    std::vector<double> blocks(18 * n);
    prasolver::cameraPointsWithJacobian(scene.worldRows().data(), n, r.data(), t.data(), *workspace, points.data(),
                                        blocks.data());
    Matrix3d R;
    Eigen::Matrix<double, 9, 3> dR;
    // Column k of dR holds the nine entries of the derivative of R by r[k], stored column by
    // column like R itself, which is why it can be mapped as a 3 x 3 matrix below.
    numeric::rodriguesWithJacobian(r.data(), R.data(), dR.data());
    for (int i = 0; i < n; ++i) {
        const Vector3d Xc = R * scene.world[i] + t;
        Eigen::Matrix<double, 3, 6> expected;
        for (int k = 0; k < 3; ++k) {
            // Xc = R X + t, so its derivative by r[k] is (dR/dr[k]) X, and by t it is the identity
            // in the last three columns.
            expected.col(k) = Eigen::Map<const Matrix3d>(dR.col(k).data()) * scene.world[i];
        }
        expected.rightCols<3>() = Matrix3d::Identity();
        for (int k = 0; k < 3; ++k) {
            // The points are stored coordinate by coordinate: with nine points, z of point 2 is at
            // 2 + 9 * 2 = 20. The derivative blocks go point by point instead, so the block of
            // point 2 starts at 18 * 2 = 36.
            EXPECT_NEAR(points[i + n * k], Xc[k], 1e-14);
        }
        EXPECT_LT((Eigen::Map<const Eigen::Matrix<double, 3, 6>>(blocks.data() + 18 * i) - expected).cwiseAbs().maxCoeff(),
                  1e-14);
    }
}

TEST(PraPoseSolver, RefinementStepsLikeGaussNewtonOnOpenCVProjections)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(900);
    for (double noise : {0.0, 5e-4}) {
        const PoseScene scene = kxtest::makePoseScene(rng, {.count = 20, .shape = SceneShape::Volume, .noise = noise});
        const int n = scene.count();
        // Exact data from the truth stops after one update; a start 0.05 rad
        // and 5 cm off takes all three.
        const Vector3d offR = noise > 0.0 ? Vector3d(0.03, -0.03, 0.0287) : Vector3d::Zero();
        const Vector3d offT = noise > 0.0 ? Vector3d(0.03, 0.03, -0.0245) : Vector3d::Zero();
        const kxtest::OraclePose start{scene.rotationVector() + offR, scene.t + offT};
        const kxtest::OracleRefinement oracle = kxtest::oracleGaussNewton(scene, start);
        // Makes sure the two scenes cover both ways out of the iteration, the early stop on a
        // negligible step and the limit of three updates.
        EXPECT_EQ(oracle.updates, noise > 0.0 ? 3 : 1);

        // refinePose reads its start from r and t and overwrites them with the result, so it works
        // on copies and start stays available for the comparison at the end.
        Vector3d r = start.r;
        Vector3d t = start.t;
        Matrix3d R;
        Eigen::VectorXd e(2 * n);
        Eigen::Matrix<double, 6, 6> C;
        prasolver::refinePose(r.data(), t.data(), scene.imageRows().data(), scene.worldRows().data(), n, *workspace,
                              R.data(), e.data(), C.data());
        EXPECT_LT((r - oracle.pose.r).norm(), 1e-10);
        EXPECT_LT((t - oracle.pose.t).norm(), 1e-10 * t.norm());
        EXPECT_LT(kxtest::rotationDistance(R, oracle.pose.R()), 1e-12);
        EXPECT_LT((e - oracle.residuals).cwiseAbs().maxCoeff(), 1e-12);
        // Measured against the largest entry of the reference, since a relative error of each
        // entry would blow up on elements of C that are close to zero.
        EXPECT_LT(((C - oracle.C).array() / oracle.C.cwiseAbs().maxCoeff()).abs().maxCoeff(), 1e-9);
        if (noise == 0.0) {
            EXPECT_LT(e.cwiseAbs().maxCoeff(), 1e-14);
            EXPECT_LT((r - start.r).norm(), 1e-14);
        }
    }
}

// Sixty points is the largest count solvePose accepts. The two shapes are there because planar and
// general scenes start on different routes, and each has to manage with the workspace's own
// memory.
TEST(PraPoseSolver, SolveAtSixtyPointsAllocatesNothing)
{
    if (!kxtest::AllocationCounter::available()) {
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    }
    auto workspace = makeWorkspace();
    std::mt19937 rng(1000);
    for (SceneShape shape : {SceneShape::TiltedPlane, SceneShape::Volume}) {
        const PoseScene scene = kxtest::makePoseScene(rng, {.count = 60, .shape = shape, .noise = 5e-4});
        const prasolver::SelectedSet set = kxtest::selectedSetOf(scene);
        prasolver::PoseSolution solution;
        // Built after the scene, the set and the workspace, which do allocate, so that the count
        // covers solvePose alone. Anything allocating put between here and the check would fail
        // the test.
        kxtest::AllocationCounter counter;
        prasolver::solvePose(set, solution, *workspace);
        EXPECT_EQ(counter.count(), 0);
        EXPECT_EQ(solution.status, 1.0);
    }
}

} // namespace
