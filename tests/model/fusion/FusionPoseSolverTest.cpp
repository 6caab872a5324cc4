// Camera pose solver of the fusion sub-model on generated scenes, with
// OpenCV's calib3d as the oracle: exact recovery, the least-squares optimum
// and its statistics, refinement and derivatives, the homography, routes, the
// table of failures and bounds, and agreement with the fiducial pose model's
// solver on a shared scene.
#include "model/fusion/FusionPoseSolver.h"
#include "model/numeric/Numeric.h"
#include "model/fiducial/PraPoseSolver.h"
#include "support/AllocationCounter.h"
#include "support/FusionSolverInputs.h"
#include "support/PoseOracle.h"
#include "support/PoseSceneFixture.h"
#include "support/PraSelectedSet.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <functional>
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

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The workspace lives on the heap, and each test keeps a single one for all its scenes. A solve
// therefore starts with whatever the previous scene left there, often with a different point
// count, so a result that depended on leftovers would show up as a mismatch.
std::unique_ptr<fusionsolver::Workspace> makeWorkspace() { return std::make_unique<fusionsolver::Workspace>(); }

// World-to-camera pose back from cameraAttitude = R^T P and -R^T t.
std::pair<Matrix3d, Vector3d> poseOf(const fusionsolver::PoseSolverOutputs& out)
{
    // The attitude A is R^T P, so its transpose is P^T R. Multiplying by P on the left gives P P^T
    // R = R, because a permutation matrix times its transpose is the identity. With R known, -R
    // times the position -R^T t gives t back. Both maps read the arrays column by column, Eigen's
    // default.
    const Matrix3d P = Eigen::Map<const Matrix3d>(fusionsolver::kPoseAxisPermutation);
    const Matrix3d R = P * Eigen::Map<const Matrix3d>(out.cameraAttitude).transpose();
    return {R, -R * Eigen::Map<const Vector3d>(out.cameraPosition)};
}

// Gives twelve scenes: two planar shapes at four counts each, and the volume shape at four. Both
// the exact and the noisy test run over this table, so an entry added here has to meet the
// tolerances of both.
std::vector<SceneOptions> sceneTable(double noise)
{
    std::vector<SceneOptions> table;
    for (SceneShape shape : {SceneShape::TiltedPlane, SceneShape::GroundPlane}) {
        for (int n : {4, 12, 20, 50}) {
            table.push_back({.count = n, .shape = shape, .noise = noise});
        }
    }
    // Volume scenes start at 6 points instead of 4. Four points take the planar route whatever
    // their shape, as RoutesAndPlaneFrame checks, so a count of 4 here would not reach the general
    // route.
    for (int n : {6, 12, 20, 50}) {
        table.push_back({.count = n, .shape = SceneShape::Volume, .noise = noise});
    }
    return table;
}

TEST(FusionPoseSolver, ExactScenesGiveTheTruth)
{
    auto workspace = makeWorkspace();
    for (const SceneOptions& options : sceneTable(0.0)) {
        for (int seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(kxtest::describeScene(options, seed));
            // The generator is seeded anew for each scene, so a failing case can be reproduced
            // from the options and seed in its trace without running the ones before it.
            std::mt19937 rng(1100 + seed);
            const PoseScene scene = kxtest::makePoseScene(rng, options);
            const std::vector<double> image = scene.imageColumns();
            const std::vector<double> world = scene.worldColumns();
            Vector3d om;
            Vector3d t;
            Matrix3d R;
            fusionsolver::initialPose(image.data(), world.data(), scene.count(), *workspace, om.data(), t.data(),
                                      R.data());
            // The start is checked by itself before the full solve. Refinement could otherwise
            // pull a slightly wrong start onto the truth and hide an error in it.
            kxtest::expectSamePose(R, t, scene.R, scene.t, 1e-9);

            fusionsolver::PoseSolverOutputs out;
            fusionsolver::solvePose(kxtest::fusionInputsOf(scene), out, *workspace);
            EXPECT_EQ(out.poseValid, 1);
            const auto [Rs, ts] = poseOf(out);
            kxtest::expectSamePose(Rs, ts, scene.R, scene.t, 1e-9);
            // IPPE accepts only coplanar points, so it serves the two plane shapes, and SQPNP
            // takes the volume scenes.
            const kxtest::OraclePose cv =
                kxtest::oracleBestPnp(scene, options.shape == SceneShape::Volume ? cv::SOLVEPNP_SQPNP : cv::SOLVEPNP_IPPE);
            kxtest::expectSamePose(Rs, ts, cv.R(), cv.t, 1e-9);
            EXPECT_LT(out.poseMaxResidual, 1e-10);
        }
    }

    // Identity pose, fiducials 5 m ahead.
    PoseScene ahead;
    ahead.R = Matrix3d::Identity();
    ahead.t = Vector3d(0, 0, 5);
    for (const Vector3d& X : {Vector3d(-1, -1, 0), Vector3d(1, -1, 0), Vector3d(1, 1, 0), Vector3d(-1, 1, 0)}) {
        ahead.world.push_back(X);
        ahead.image.push_back(kxtest::project(ahead.R, ahead.t, X));
    }
    fusionsolver::PoseSolverOutputs out;
    fusionsolver::solvePose(kxtest::fusionInputsOf(ahead), out, *workspace);
    Matrix3d attitude;
    attitude << 0, 1, 0, 0, 0, 1, 1, 0, 0;
    EXPECT_LT((Eigen::Map<const Matrix3d>(out.cameraAttitude) - attitude).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((Eigen::Map<const Vector3d>(out.cameraPosition) - Vector3d(0, 0, -5)).cwiseAbs().maxCoeff(), 1e-12);
}

// Two references are used, for two questions. The returned pose is held against a refinement run
// to its optimum, while the statistics are held against a Gauss-Newton oracle that starts where
// the solver starts.
TEST(FusionPoseSolver, NoisyScenesReachTheLeastSquaresOptimum)
{
    auto workspace = makeWorkspace();
    for (double noise : {1e-4, 1e-3}) {
        for (const SceneOptions& options : sceneTable(noise)) {
            for (int seed = 0; seed < 2; ++seed) {
                SCOPED_TRACE(kxtest::describeScene(options, seed));
                std::mt19937 rng(1200 + seed);
                const PoseScene scene = kxtest::makePoseScene(rng, options);
                const int n = scene.count();
                const std::vector<double> image = scene.imageColumns();
                const std::vector<double> world = scene.worldColumns();
                Matrix3d R;
                Vector3d t;
                const posecore::Estimate e =
                    fusionsolver::estimateCameraPose(image.data(), world.data(), n, *workspace, R.data(), t.data());
                ASSERT_EQ(e.solutionFound, 1.0);
                const Eigen::AngleAxisd aa(R);
                // From four noisy points three updates stop short at the larger noise.
                if (n >= 12 || noise <= 1e-4) {
                    // The oracle starts from the solver's own pose, written as a rotation vector
                    // (angle times axis). It only has to move to the nearby minimum, so the
                    // difference is how far the solver stopped from the optimum. The condition
                    // leaves out the scenes of 4 and 6 points at noise 1e-3.
                    const kxtest::OraclePose optimum = kxtest::oracleRefineLm(scene, {aa.angle() * aa.axis(), t});
                    kxtest::expectSamePose(R, t, optimum.R(), optimum.t, 1e-6);
                }
                Vector3d om0;
                Vector3d t0;
                Matrix3d R0;
                fusionsolver::initialPose(image.data(), world.data(), n, *workspace, om0.data(), t0.data(), R0.data());
                // The oracle gets the same initial pose as the solver's refinement, so its
                // residuals and C belong to the same sequence of updates. These comparisons
                // therefore hold even where the updates stop short of the optimum, and need no
                // condition on count or noise.
                const kxtest::OracleRefinement gn = kxtest::oracleGaussNewton(scene, {om0, t0});
                const kxtest::OracleStatistics stats = kxtest::oracleStatistics(gn.residuals, gn.C);
                kxtest::expectRelative(e.maxResidual, stats.maxResidual, 1e-6, "largest residual");
                kxtest::expectRelative(e.gdop, stats.gdop, 1e-6, "gdop");
                kxtest::expectRelative(e.pdop, stats.translationDop, 1e-6, "pdop");
                kxtest::expectRelative(e.odop, stats.rotationDop, 1e-6, "odop");
                for (int k = 0; k < 3; ++k) {
                    kxtest::expectRelative(e.attitudeDeviation[k], stats.deviations[k], 1e-6, "attitude uncertainty");
                }
                // Here both conditions must hold, while the pose check above needs only one. The
                // residual is recomputed at the returned pose, so it can agree with the reported
                // one only once the updates have practically settled. Four points at noise 1e-4
                // pass the pose check but are not tested here.
                if (n >= 12 && noise <= 1e-4) {
                    kxtest::expectRelative(e.maxResidual, kxtest::oracleMaxResidual(scene, {aa.angle() * aa.axis(), t}), 1e-6,
                                   "largest residual at the pose");
                }
            }
        }
    }
}

TEST(FusionPoseSolver, ProjectionAndRigidMotionDerivatives)
{
    auto workspace = makeWorkspace();
    // Identity pose, t = 0, one fiducial at (0, 0, 5).
    const double ahead[3] = {0, 0, 5};
    const double zero[3] = {0, 0, 0};
    double xhat[2];
    double byRotation[6];
    double byTranslation[6];
    fusionsolver::projectPoints(ahead, 1, zero, zero, *workspace, xhat, byRotation, byTranslation);
    EXPECT_EQ(xhat[0], 0.0);
    EXPECT_EQ(xhat[1], 0.0);
    // Rows of J: u (0, 1, 0, 0.2, 0, 0), v (-1, 0, 0, 0, 0.2, 0).
    const double rowU[6] = {byRotation[0], byRotation[2], byRotation[4], byTranslation[0], byTranslation[2], byTranslation[4]};
    const double rowV[6] = {byRotation[1], byRotation[3], byRotation[5], byTranslation[1], byTranslation[3], byTranslation[5]};
    // At the identity a small rotation w moves X by w x X. For w along y and X = (0, 0, 5) that is
    // (5, 0, 0), so u = x / z changes by 5 / 5 = 1. For w along x it is (0, -5, 0), so v changes
    // by -1. A shift along x or y changes u or v by 1 / 5 = 0.2, and one along z changes nothing,
    // since x = y = 0.
    const double expectedU[6] = {0, 1, 0, 0.2, 0, 0};
    const double expectedV[6] = {-1, 0, 0, 0, 0.2, 0};
    for (int c = 0; c < 6; ++c) {
        EXPECT_NEAR(rowU[c], expectedU[c], 1e-16) << c;
        EXPECT_NEAR(rowV[c], expectedV[c], 1e-16) << c;
    }

    std::mt19937 rng(1300);
    const PoseScene scene = kxtest::makePoseScene(rng, {.count = 20, .shape = SceneShape::Volume});
    const int n = scene.count();
    const std::vector<double> world = scene.worldColumns();
    // Moving off the scene's own pose gives a general point with a nonzero rotation, which the
    // identity case above does not cover.
    const Vector3d om = scene.rotationVector() + Vector3d(0.02, 0.01, -0.03);
    const Vector3d t = scene.t + Vector3d(-0.01, 0.02, 0.01);
    Eigen::VectorXd projections(2 * n);
    Eigen::MatrixXd J(2 * n, 6);
    // J is 2n x 6 and stored by columns, so its three rotation columns take 2n * 3 = 6n doubles
    // and the translation block begins at J.data() + 6n, the fourth column. For n = 20 that is
    // offset 120.
    fusionsolver::projectPoints(world.data(), n, om.data(), t.data(), *workspace, projections.data(), J.data(),
                                J.data() + 6 * n);
    const kxtest::OracleProjection cv = kxtest::oracleProject(scene.world, {om, t});
    EXPECT_LT((projections - cv.projections).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((J - cv.J).cwiseAbs().maxCoeff(), 1e-9);

    Eigen::MatrixXd points(3, n);
    Eigen::MatrixXd dom(3 * n, 3);
    Eigen::MatrixXd dt(3 * n, 3);
    fusionsolver::rigidMotion(world.data(), n, om.data(), t.data(), *workspace, points.data(), dom.data(), dt.data());
    Matrix3d R;
    Eigen::Matrix<double, 9, 3> dR;
    numeric::rodriguesWithJacobian(om.data(), R.data(), dR.data());
    for (int i = 0; i < n; ++i) {
        EXPECT_LT((points.col(i) - (R * scene.world[i] + t)).cwiseAbs().maxCoeff(), 1e-14);
        for (int k = 0; k < 3; ++k) {
            // Column k of dR holds the nine entries of the derivative of R by rotation component
            // k, itself a 3 x 3 matrix stored by columns. Applied to the world point it gives that
            // point's derivative, which rigidMotion writes to rows 3i to 3i + 2 of column k.
            const Vector3d expected = Eigen::Map<const Matrix3d>(dR.col(k).data()) * scene.world[i];
            EXPECT_LT((dom.block(3 * i, k, 3, 1) - expected).cwiseAbs().maxCoeff(), 1e-14);
        }
        // R X + t depends on t with slope exactly one, so this block is compared without a
        // tolerance.
        EXPECT_EQ(Matrix3d(dt.block(3 * i, 0, 3, 3)), Matrix3d::Identity());
    }
}

TEST(FusionPoseSolver, RefinementUpdatesLikeGaussNewton)
{
    auto workspace = makeWorkspace();
    // The cases draw from one generator in order. Adding, removing or moving a case changes the
    // scenes of those after it, and with them possibly the expected number of updates.
    std::mt19937 rng(1400);
    struct Case {
        const char* name;
        double noise;
        Vector3d offR;
        Vector3d offT;
        int updates;
    };
    const std::vector<Case> cases = {
        {"exact start", 0.0, Vector3d::Zero(), Vector3d::Zero(), 1},
        {"0.05 rad and 5 cm off", 3e-4, Vector3d(0.03, -0.03, 0.0287), Vector3d(0.03, 0.03, -0.0245), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PoseScene scene = kxtest::makePoseScene(rng, {.count = 20, .shape = SceneShape::TiltedPlane, .noise = c.noise});
        const int n = scene.count();
        const kxtest::OraclePose start{scene.rotationVector() + c.offR, scene.t + c.offT};
        const kxtest::OracleRefinement oracle = kxtest::oracleGaussNewton(scene, start);
        // This checks the oracle, not the solver. It makes sure the scene really exercises the
        // number of updates its case is meant to cover: a stop after one, and a run of three.
        EXPECT_EQ(oracle.updates, c.updates);
        // refinePose takes the start through om and t and overwrites both with the refined pose,
        // so it works on copies and leaves start as the oracle saw it.
        Vector3d om = start.r;
        Vector3d t = start.t;
        Matrix3d R;
        Eigen::VectorXd E(2 * n);
        Eigen::Matrix<double, 6, 6> C;
        const std::vector<double> image = scene.imageColumns();
        const std::vector<double> world = scene.worldColumns();
        fusionsolver::refinePose(om.data(), t.data(), image.data(), world.data(), n, *workspace, R.data(), E.data(),
                                 C.data());
        EXPECT_LT((om - oracle.pose.r).norm(), 1e-10);
        EXPECT_LT((t - oracle.pose.t).norm(), 1e-10 * t.norm());
        EXPECT_LT((E - oracle.residuals).cwiseAbs().maxCoeff(), 1e-12);
        // The entries of C differ widely in size from scene to scene, so the tolerance is scaled
        // by the oracle's largest entry, whereas the residuals above are held to an absolute
        // bound.
        EXPECT_LT((C - oracle.C).cwiseAbs().maxCoeff(), 1e-9 * oracle.C.cwiseAbs().maxCoeff());
        EXPECT_LT(kxtest::rotationDistance(R, oracle.pose.R()), 1e-12);
    }
}

TEST(FusionPoseSolver, Homography)
{
    auto workspace = makeWorkspace();
    // The image is the unit square scaled by 0.2 and shifted by 0.1: (1, 0) goes to (0.3, 0.1) and
    // (1, 1) to (0.3, 0.3). H therefore has 0.2 on its first two diagonal entries, 0.1 in its last
    // column and no perspective terms.
    const double image[8] = {0.1, 0.1, 0.3, 0.1, 0.1, 0.3, 0.3, 0.3};
    const double plane[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    Matrix3d H;
    fusionsolver::computeHomography(image, plane, 4, *workspace, H.data());
    Matrix3d expected;
    expected << 0.2, 0, 0.1, 0, 0.2, 0.1, 0, 0, 1;
    EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-14);

    std::mt19937 rng(1500);
    for (int n : {4, 20, 50}) {
        SCOPED_TRACE("N=" + std::to_string(n));
        const PoseScene scene =
            kxtest::makePoseScene(rng, {.count = n, .shape = SceneShape::GroundPlane, .noise = n > 4 ? 5e-4 : 0.0});
        std::vector<double> planePoints;
        std::vector<cv::Point2d> planeCv;
        for (const Vector3d& X : scene.world) {
            planePoints.insert(planePoints.end(), {X[0], X[1]});
            planeCv.emplace_back(X[0], X[1]);
        }
        const std::vector<double> imagePoints = scene.imageColumns();
        fusionsolver::computeHomography(imagePoints.data(), planePoints.data(), n, *workspace, H.data());
        // A homography is defined only up to scale. The solver fixes it by making the last entry
        // exactly 1, and the OpenCV result below is divided by its own last entry before the two
        // are compared.
        EXPECT_EQ(H(2, 2), 1.0);
        // Four point pairs give eight equations for eight unknowns, so H must carry each point
        // onto its image and no reference is needed. With more noisy points no H fits them all,
        // and the least-squares answer is compared instead.
        if (n == 4) {
            for (int i = 0; i < n; ++i) {
                const Vector3d p = H * Vector3d(planePoints[2 * i], planePoints[2 * i + 1], 1.0);
                EXPECT_NEAR(p[0] / p[2], imagePoints[2 * i], 1e-13);
                EXPECT_NEAR(p[1] / p[2], imagePoints[2 * i + 1], 1e-13);
            }
            continue;
        }
        // Method 0 uses all points in a plain least-squares fit, with no outlier rejection, so
        // both sides solve for the same points.
        cv::Mat reference = cv::findHomography(planeCv, kxtest::cvImage(scene.image), 0);
        reference /= reference.at<double>(2, 2);
        Matrix3d ref;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Entries are copied one at a time because cv::Mat stores rows and Matrix3d stores
                // columns; copying the raw memory would transpose H.
                ref(i, j) = reference.at<double>(i, j);
            }
        }
        EXPECT_LT((H - ref).cwiseAbs().maxCoeff(), 1e-7 * ref.cwiseAbs().maxCoeff());
    }

    // The pairs are (0.2, 0.1), (0.2, 0.3), (0.2, 0.5) and (0.2, 0.7), all on the line u = 0.2, so
    // no invertible homography takes the square's corners to them. The failure shows as non-finite
    // entries in H, which code using the result has to reckon with.
    const double sameU[8] = {0.2, 0.1, 0.2, 0.3, 0.2, 0.5, 0.2, 0.7};
    fusionsolver::computeHomography(sameU, plane, 4, *workspace, H.data());
    EXPECT_FALSE(H.allFinite());

    // svdMx9 is the kernel's decomposition: a 6 x 9 system's last V column is
    // a null vector.
    Eigen::Matrix<double, 6, 9> A = Eigen::Matrix<double, 6, 9>::Random();
    // Six rows leave at least three of the nine dimensions unconstrained, so the last columns of V
    // span the null space and A times the last one vanishes up to rounding. U is 6 x 6, S has six
    // values and V is the full 9 x 9.
    double U[36];
    double S[6];
    Eigen::Matrix<double, 9, 9> V;
    fusionsolver::svdMx9(A.data(), 6, U, S, V.data());
    EXPECT_LT((A * V.col(8)).norm(), 1e-14);
}

TEST(FusionPoseSolver, RoutesAndPlaneFrame)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(1600);
    auto route = [&](const PoseScene& scene, posecore::InitialPoseProbe& probe) {
        const std::vector<double> image = scene.imageColumns();
        const std::vector<double> world = scene.worldColumns();
        Vector3d om;
        Vector3d t;
        Matrix3d R;
        fusionsolver::initialPose(image.data(), world.data(), scene.count(), *workspace, om.data(), t.data(), R.data(),
                                  &probe);
        return std::make_pair(R, t);
    };
    posecore::InitialPoseProbe probe;
    // Four points go down the planar route even when they are not coplanar. With five, the
    // arrangement decides: the tilted plane below stays planar, and the five-point scene after it
    // goes to the general route.
    route(kxtest::makePoseScene(rng, {.count = 4, .shape = SceneShape::Volume}), probe);
    EXPECT_EQ(probe.route, posecore::InitialRoute::Planar);
    route(kxtest::makePoseScene(rng, {.count = 5, .shape = SceneShape::TiltedPlane}), probe);
    EXPECT_EQ(probe.route, posecore::InitialRoute::Planar);
    route(kxtest::makeFivePointScene(0.002), probe);
    EXPECT_EQ(probe.route, posecore::InitialRoute::General);
    route(kxtest::makePoseScene(rng, {.count = 7, .shape = SceneShape::GroundPlane}), probe);
    EXPECT_EQ(probe.route, posecore::InitialRoute::Planar);
    // Points already on the ground plane need no turning, so the frame is exactly the identity and
    // is compared without a tolerance.
    EXPECT_EQ(Eigen::Map<const Matrix3d>(probe.planeFrame), Matrix3d::Identity());

    // A plane frame with flipped or turned singular vectors gives the same pose.
    const PoseScene scene = kxtest::makePoseScene(rng, {.count = 4, .shape = SceneShape::TiltedPlane});
    posecore::InitialPoseProbe plain;
    const auto [R0, t0] = route(scene, plain);
    // Both twists are rotations about the plane's normal: diag(-1, -1, 1) is a half turn, the
    // other turns by 2 rad. They change only the axes within the plane, a choice the decomposition
    // leaves open, so the final pose must not depend on it.
    for (const Matrix3d& twist : {Matrix3d(Vector3d(-1, -1, 1).asDiagonal()),
                                  Matrix3d(Eigen::AngleAxisd(2.0, Vector3d::UnitZ()).toRotationMatrix())}) {
        posecore::InitialPoseProbe twisted;
        // The probe keeps only a pointer, so the matrix must outlive the call to route.
        twisted.planeFrameTwist = twist.data();
        const auto [R, t] = route(scene, twisted);
        kxtest::expectSamePose(R, t, R0, t0, 1e-10);
    }
}

// Every output of a solver that did not run.
void expectNoRun(const fusionsolver::PoseSolverOutputs& out)
{
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out.cameraAttitude[i], fusionsolver::kPoseAxisPermutation[i]);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out.cameraPosition[k], 0.0); // -0.0 compares equal
        EXPECT_EQ(out.attitudeUncertainty[k], 0.0);
    }
    EXPECT_EQ(out.poseGdop, 0.0);
    EXPECT_EQ(out.posePdop, 0.0);
    EXPECT_EQ(out.poseOdop, 0.0);
    // A largest residual cannot be negative, so -0.01 marks that there is none to report. The
    // tests below expect the same value when a point lies behind the camera and when an outlier is
    // too large.
    EXPECT_EQ(out.poseMaxResidual, -0.01);
    EXPECT_EQ(out.poseValid, 0);
    EXPECT_EQ(out.meanDepth, 0.0);
}

TEST(FusionPoseSolver, InputsThatDoNotRun)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(1700);
    const PoseScene scene = kxtest::makePoseScene(rng, {.count = 10, .shape = SceneShape::TiltedPlane});
    const fusionsolver::PoseSolverInputs good = kxtest::fusionInputsOf(scene);
    struct Case {
        std::string name;
        std::function<void(fusionsolver::PoseSolverInputs&)> change;
    };
    // The image points hold all u values first and the v values from kMaxPairs on. The first case
    // puts a NaN in a row beyond the ten pairs in use, and it still stops the solver, so a caller
    // must keep unused rows free of NaN too.
    std::vector<Case> cases = {
        {"NaN in row 49 with N = 10", [](auto& in) { in.selectedImagePoints[49] = nan; }},
        {"NaN in v of row 0", [](auto& in) { in.selectedImagePoints[fusionsolver::kMaxPairs] = nan; }},
    };
    // The count is cut to a whole number and must lie between 4 and 50: 3.9 becomes 3 and is
    // refused, while 4.7 further down becomes 4 and runs.
    for (double count : {0.0, 3.9, 51.0, -5.0, nan, inf}) {
        // The lambda runs only after this loop has ended, so it has to hold count by value; a
        // reference would dangle.
        cases.push_back({"count " + std::to_string(count), [count](auto& in) { in.selectedCount = count; }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fusionsolver::PoseSolverInputs in = good;
        c.change(in);
        fusionsolver::PoseSolverOutputs out;
        // Setting the flag to 1 first means the check passes only if the solver itself writes the
        // 0.
        out.poseValid = 1;
        fusionsolver::solvePose(in, out, *workspace);
        expectNoRun(out);
        // Written on every call.
        for (int i = 0; i < 9; ++i) {
            // Indices 0, 4 and 8 are the diagonal of a 3 x 3 matrix, the ones divisible by 4.
            EXPECT_EQ(out.attitudeMeasurementCovariance[i], i % 4 == 0 ? 7.615435494667714e-05 : 0.0);
            EXPECT_EQ(out.positionMeasurementCovariance[i], i % 4 == 0 ? 2.5e-05 : 0.0);
        }
    }

    // 4.7 runs with the first four pairs.
    fusionsolver::PoseSolverInputs in = good;
    in.selectedCount = 4.7;
    fusionsolver::PoseSolverOutputs out;
    fusionsolver::solvePose(in, out, *workspace);
    const std::vector<double> image = scene.imageColumns();
    const std::vector<double> world = scene.worldColumns();
    Matrix3d R;
    Vector3d t;
    // These arrays hold u, v and x, y, z point by point, so a count of 4 picks the first four of
    // the ten points without copying. The estimate returns its dilution values unclamped, hence
    // the limit of 100 applied to gdop below.
    const posecore::Estimate e = fusionsolver::estimateCameraPose(image.data(), world.data(), 4, *workspace, R.data(), t.data());
    EXPECT_EQ(out.poseMaxResidual, e.maxResidual);
    EXPECT_EQ(out.poseGdop, std::min(e.gdop, 100.0));
    const auto [Rs, ts] = poseOf(out);
    kxtest::expectSamePose(Rs, ts, R, t, 1e-12);
}

TEST(FusionPoseSolver, FailuresAndBounds)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(1800);

    // A fiducial behind the camera: the initial pose, the rest at start values.
    {
        PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::Volume});
        const Vector3d camera = -scene.R.transpose() * scene.t;
        // Mirrors the point through the camera centre. Its camera coordinates change sign, so the
        // depth turns negative while the image stays put: (1, 2, 5) and (-1, -2, -5) both project
        // to (0.2, 0.4). The image point thus still fits the true pose, and only the depth gives
        // the point away.
        scene.world[4] = camera - (scene.world[4] - camera);
        scene.image[4] = kxtest::project(scene.R, scene.t, scene.world[4]);
        const std::vector<double> image = scene.imageColumns();
        const std::vector<double> world = scene.worldColumns();
        Vector3d om;
        Vector3d t;
        Matrix3d R;
        fusionsolver::initialPose(image.data(), world.data(), 12, *workspace, om.data(), t.data(), R.data());
        fusionsolver::PoseSolverOutputs out;
        fusionsolver::solvePose(kxtest::fusionInputsOf(scene), out, *workspace);
        const auto [Rs, ts] = poseOf(out);
        kxtest::expectSamePose(Rs, ts, R, t, 1e-12);
        EXPECT_EQ(out.poseMaxResidual, -0.01);
        EXPECT_EQ(out.poseValid, 0);
        EXPECT_EQ(out.poseGdop, 0.0);
        EXPECT_EQ(out.meanDepth, 0.0);
        EXPECT_EQ(out.attitudeUncertainty[0], 0.0);
    }

    // A NaN fiducial position does not stop the solver; NaN fails validity.
    {
        PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::Volume});
        scene.world[2][0] = nan;
        fusionsolver::PoseSolverOutputs out;
        fusionsolver::solvePose(kxtest::fusionInputsOf(scene), out, *workspace);
        EXPECT_EQ(out.poseValid, 0);
        // A solver that had not run would leave -0.01 and 0 in these two, so a NaN in either shows
        // that the computation went through. Which of them carries it is left open.
        EXPECT_TRUE(std::isnan(out.poseMaxResidual) || std::isnan(out.poseOdop)) << out.poseMaxResidual;
    }

    // Refinement from a start with a fiducial at depth exactly 0: C is NaN,
    // so ODOP fails the validity comparison.
    {
        const PoseScene scene = kxtest::makePoseScene(rng, {.count = 8, .shape = SceneShape::Volume});
        const std::vector<double> image = scene.imageColumns();
        const std::vector<double> world = scene.worldColumns();
        Vector3d om = scene.rotationVector();
        Vector3d t = scene.t;
        Matrix3d R;
        numeric::rotationVectorToMatrix(om.data(), R.data());
        const double* X = world.data() + 9;
        // The depth of the fourth point is the third row of R times X plus t[2], and this choice
        // makes it cancel. It reaches exactly 0 only if the three products are summed with the
        // same rounding as here; otherwise a tiny nonzero depth remains and C may stay finite.
        t[2] = -(R(2, 0) * X[0] + R(2, 1) * X[1] + R(2, 2) * X[2]);
        Eigen::VectorXd E(16);
        Eigen::Matrix<double, 6, 6> C;
        fusionsolver::refinePose(om.data(), t.data(), image.data(), world.data(), 8, *workspace, R.data(), E.data(),
                                 C.data());
        EXPECT_TRUE(C.array().isNaN().any());
        // Written as a negated <= because NaN makes both <= and > false. Even an infinite
        // threshold does not let it through. The first three diagonal entries of C are the
        // rotation part.
        EXPECT_FALSE(std::sqrt(C(0, 0) + C(1, 1) + C(2, 2)) <= inf);
    }

    // The mirror image (R diag(-1, -1, 1), -t) of a pose of fiducials on z = 0
    // lies behind the camera and reprojects exactly; the depth check of the
    // refined pose rejects it.
    {
        std::uniform_real_distribution<double> unit(-0.5, 0.5);
        std::vector<double> world;
        for (int i = 0; i < 6; ++i) {
            world.insert(world.end(), {unit(rng), unit(rng), 0.0});
        }
        const Matrix3d R = Eigen::AngleAxisd(0.4, Vector3d(1, 2, 0).normalized()).toRotationMatrix();
        const Vector3d t(0.1, -0.2, 3.0);
        // For a point on z = 0, diag(-1, -1, 1) X equals -X, so the twin gives -(R X + t): every
        // camera coordinate changes sign and the ratios x / z and y / z stay the same. The
        // diagonal has determinant +1, so the twin is still a proper rotation, and residuals alone
        // cannot tell the two poses apart.
        const Matrix3d twinR = R * Vector3d(-1, -1, 1).asDiagonal();
        const Vector3d twinT = -t;
        for (int i = 0; i < 6; ++i) {
            const Vector3d X(world[3 * i], world[3 * i + 1], 0.0);
            EXPECT_LT((kxtest::project(R, t, X) - kxtest::project(twinR, twinT, X)).norm(), 1e-15);
        }
        EXPECT_TRUE(posecore::pointsInFront(R.data(), t.data(), world.data(), 6));
        EXPECT_FALSE(posecore::pointsInFront(twinR.data(), twinT.data(), world.data(), 6));
        // A NaN depth does not count against a pose.
        world[1] = nan;
        // The NaN in y of the first point makes its depth NaN. A check that looks for a depth at
        // or below zero lets it pass, while one that demands a positive depth would not. Validity
        // then has to catch the NaN later, through its own comparisons.
        EXPECT_TRUE(posecore::pointsInFront(R.data(), t.data(), world.data(), 6));
    }
}

TEST(FusionPoseSolver, ValidityAndClampingAtTheirBounds)
{
    auto workspace = makeWorkspace();
    std::mt19937 rng(1900);
    const PoseScene scene = kxtest::makePoseScene(rng, {.count = 12, .shape = SceneShape::TiltedPlane, .noise = 3e-4});
    const std::vector<double> image = scene.imageColumns();
    const std::vector<double> world = scene.worldColumns();
    Matrix3d R;
    Vector3d t;
    // The estimate supplies the exact residual and ODOP that solvePose will compute for the same
    // points, so the bounds below can be set to the very double. This relies on both calls giving
    // bit-identical results, which the last two checks of each case confirm.
    const posecore::Estimate e = fusionsolver::estimateCameraPose(image.data(), world.data(), 12, *workspace, R.data(), t.data());
    ASSERT_EQ(e.solutionFound, 1.0);
    const double below = -inf;
    struct Case {
        const char* name;
        double maxPraError;
        double theta;
        std::uint8_t valid;
    };
    // Both limits are inclusive: a value equal to its bound is valid, and moving the bound down by
    // one representable double makes it invalid. A NaN bound fails because no comparison with it
    // is true.
    const std::vector<Case> cases = {
        {"both exactly at their bounds", e.maxResidual, e.odop, 1},
        {"residual bound one double below", std::nextafter(e.maxResidual, below), e.odop, 0},
        {"ODOP bound one double below", e.maxResidual, std::nextafter(e.odop, below), 0},
        {"NaN bound", nan, e.odop, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fusionsolver::PoseSolverInputs in = kxtest::fusionInputsOf(scene);
        in.maxPraError = c.maxPraError;
        // Entry 2 is the threshold for tracking state 3.0 in the table below, so these cases
        // depend on fusionInputsOf setting that state.
        in.odopThreshold[2] = c.theta;
        fusionsolver::PoseSolverOutputs out;
        fusionsolver::solvePose(in, out, *workspace);
        EXPECT_EQ(out.poseValid, c.valid);
        EXPECT_EQ(out.poseMaxResidual, e.maxResidual);
        EXPECT_EQ(out.poseOdop, e.odop);
    }

    // Tracking states pick their threshold by exact comparison.
    const std::vector<std::pair<double, int>> states = {{0.0, 0}, {1.0, 0}, {5.0, 0}, {2.5, 0}, {nan, 0},
                                                        {2.0, 1}, {3.0, 2}, {4.0, 3}};
    for (const auto& [state, entry] : states) {
        fusionsolver::PoseSolverInputs in = kxtest::fusionInputsOf(scene);
        in.trackingState = state;
        for (int k = 0; k < 4; ++k) {
            // An ODOP is never negative, so a threshold of -1 always fails and an infinite one
            // passes. The pose is valid only if the solver read the expected entry. 2.0, 3.0 and
            // 4.0 select entries 1, 2 and 3; the other states listed, 2.5 and NaN included, fall
            // back to entry 0.
            in.odopThreshold[k] = k == entry ? inf : -1.0;
        }
        fusionsolver::PoseSolverOutputs out;
        fusionsolver::solvePose(in, out, *workspace);
        EXPECT_EQ(out.poseValid, 1) << "tracking state " << state;
    }

    // Two fiducial points swapped, as a misread identifier pairs them: a
    // largest residual far above the points' noise shows a wrong
    // correspondence, and the pose is not valid within any setting's limit.
    {
        PoseScene swapped = scene;
        std::swap(swapped.world[0], swapped.world[7]);
        fusionsolver::PoseSolverInputs in = kxtest::fusionInputsOf(swapped);
        in.maxPraError = 0.5;
        fusionsolver::PoseSolverOutputs out;
        fusionsolver::solvePose(in, out, *workspace);
        EXPECT_GE(out.poseMaxResidual, posecore::kWrongCorrespondenceResidual);
        // The residual is within the limit of 0.5, so the limit is not what rejects the pose; the
        // wrong-correspondence bound is.
        EXPECT_LE(out.poseMaxResidual, in.maxPraError);
        EXPECT_EQ(out.poseValid, 0);
    }

    // An image point at 1e4: poseMaxResidual -0.01, and no valid pose even
    // with the limit set that high. Such an outlier mostly drags a point
    // behind the camera; take the first of ten scenes where the pose
    // survives it.
    {
        bool tried = false;
        for (int seed = 0; seed < 10 && !tried; ++seed) {
            std::mt19937 outlierRng(seed);
            PoseScene outlier = kxtest::makePoseScene(outlierRng, {.count = 20, .shape = SceneShape::Volume, .noise = 1e-4});
            outlier.image[19] = Eigen::Vector2d(1e4, 1e4);
            const std::vector<double> oi = outlier.imageColumns();
            const std::vector<double> ow = outlier.worldColumns();
            const posecore::Estimate eo =
                fusionsolver::estimateCameraPose(oi.data(), ow.data(), 20, *workspace, R.data(), t.data());
            if (eo.solutionFound != 1.0) {
                continue;
            }
            tried = true;
            ASSERT_GE(eo.maxResidual, 100.0);
            // Validity admits a residual equal to its limit, so the first bound alone would let
            // this pose pass. It is refused because the residual is too large to be reported at
            // all, and then the pose cannot be valid whatever the limit.
            for (double bound : {eo.maxResidual, 50.0}) {
                fusionsolver::PoseSolverInputs in = kxtest::fusionInputsOf(outlier);
                in.maxPraError = bound;
                fusionsolver::PoseSolverOutputs out;
                fusionsolver::solvePose(in, out, *workspace);
                EXPECT_EQ(out.poseMaxResidual, -0.01);
                EXPECT_EQ(out.poseValid, 0);
            }
        }
        // Without this check the test would pass without testing anything if none of the ten
        // scenes gave a solution.
        EXPECT_TRUE(tried);
    }

    // Fiducials over a millimetre at 5 m: ODOP above 100 is reported as 100,
    // validity compares the unclamped value.
    {
        const PoseScene tiny = kxtest::makePoseScene(
            rng, {.count = 4, .shape = SceneShape::TiltedPlane, .minDepth = 5.0, .maxDepth = 5.0, .targetSize = 1e-4});
        const std::vector<double> ti = tiny.imageColumns();
        const std::vector<double> tw = tiny.worldColumns();
        const posecore::Estimate et = fusionsolver::estimateCameraPose(ti.data(), tw.data(), 4, *workspace, R.data(), t.data());
        ASSERT_GT(et.odop, 100.0);
        // The second threshold tells the two readings apart. Compared after clamping, 100 <= 100
        // would be valid; compared as computed, an ODOP above 100 fails it and passes only the
        // first threshold.
        for (double theta : {et.odop, 100.0}) {
            fusionsolver::PoseSolverInputs in = kxtest::fusionInputsOf(tiny);
            in.odopThreshold[2] = theta;
            fusionsolver::PoseSolverOutputs out;
            fusionsolver::solvePose(in, out, *workspace);
            EXPECT_EQ(out.poseOdop, 100.0);
            EXPECT_EQ(out.poseGdop, 100.0);
            EXPECT_EQ(out.poseValid, theta == et.odop ? 1 : 0);
        }
    }
}

TEST(FusionPoseSolver, AgreesWithTheFiducialModelsSolver)
{
    auto fusionWorkspace = makeWorkspace();
    auto praWorkspace = std::make_unique<prasolver::Workspace>();
    std::mt19937 rng(2000);
    for (const SceneOptions& options : {SceneOptions{.count = 4, .shape = SceneShape::TiltedPlane, .noise = 3e-4},
                                        SceneOptions{.count = 20, .shape = SceneShape::GroundPlane, .noise = 3e-4},
                                        SceneOptions{.count = 50, .shape = SceneShape::Volume, .noise = 3e-4}}) {
        SCOPED_TRACE(kxtest::describeScene(options, 0));
        const PoseScene scene = kxtest::makePoseScene(rng, options);
        fusionsolver::PoseSolverOutputs fusion;
        fusionsolver::solvePose(kxtest::fusionInputsOf(scene), fusion, *fusionWorkspace);
        prasolver::PoseSolution pra;
        prasolver::solvePose(kxtest::selectedSetOf(scene), pra, *praWorkspace);
        ASSERT_EQ(pra.status, 1.0);
        for (int i = 0; i < 9; ++i) {
            // The matrices are compared entry by entry, so both solvers have to agree on axis
            // order and storage as well as on the pose.
            EXPECT_NEAR(fusion.cameraAttitude[i], pra.cameraRotation[i], 1e-10);
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(fusion.cameraPosition[k], pra.cameraCentre[k], 1e-10);
            EXPECT_NEAR(fusion.attitudeUncertainty[k], pra.attitudeDeviation[k], 1e-10);
        }
        // The fields pair up under different names: the fit error is the largest residual, and the
        // translation and rotation dilutions are PDOP and ODOP.
        EXPECT_NEAR(fusion.poseMaxResidual, pra.fitError, 1e-10);
        EXPECT_NEAR(fusion.poseGdop, pra.gdop, 1e-10);
        EXPECT_NEAR(fusion.posePdop, pra.translationDop, 1e-10);
        EXPECT_NEAR(fusion.poseOdop, pra.rotationDop, 1e-10);
        EXPECT_NEAR(fusion.meanDepth, pra.meanDepth, 1e-10);
    }
}

TEST(FusionPoseSolver, SolveAtFiftyPairsAllocatesNothing)
{
    if (!kxtest::AllocationCounter::available()) {
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    }
    auto workspace = makeWorkspace();
    std::mt19937 rng(2100);
    for (SceneShape shape : {SceneShape::TiltedPlane, SceneShape::Volume}) {
        const fusionsolver::PoseSolverInputs in =
            kxtest::fusionInputsOf(kxtest::makePoseScene(rng, {.count = 50, .shape = shape, .noise = 5e-4}));
        fusionsolver::PoseSolverOutputs out;
        // The counter is created after the workspace, the scene and the inputs, which do allocate,
        // so that only the solve is measured.
        kxtest::AllocationCounter counter;
        fusionsolver::solvePose(in, out, *workspace);
        EXPECT_EQ(counter.count(), 0);
        // A solve that gave up early would allocate nothing either, so the valid pose shows that
        // the whole path was covered. The two shapes take it through planar and non-planar points.
        EXPECT_EQ(out.poseValid, 1);
    }
}

} // namespace
