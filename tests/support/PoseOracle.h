#pragma once
// OpenCV's calib3d as the oracle of the pose solvers' tests (tests only): pose
// from points, its least-squares refinement, projections with their
// Jacobian, and the statistics a solver derives from them. Camera matrix I,
// no distortion, so image points are normalised coordinates.
#include "support/PoseSceneFixture.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kxtest {

struct OraclePose {
    Eigen::Vector3d r;
    Eigen::Vector3d t;
    Eigen::Matrix3d R() const
    {
        const double angle = r.norm();
        return angle > 0.0 ? Eigen::AngleAxisd(angle, r / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
    }
};

inline std::vector<cv::Point3d> cvWorld(const std::vector<Eigen::Vector3d>& world)
{
    std::vector<cv::Point3d> out;
    for (const auto& p : world) {
        out.emplace_back(p[0], p[1], p[2]);
    }
    return out;
}

inline std::vector<cv::Point2d> cvImage(const std::vector<Eigen::Vector2d>& image)
{
    std::vector<cv::Point2d> out;
    for (const auto& p : image) {
        out.emplace_back(p[0], p[1]);
    }
    return out;
}

inline OraclePose fromCv(const cv::Mat& rvec, const cv::Mat& tvec)
{
    return {Eigen::Vector3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2)),
            Eigen::Vector3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2))};
}

// Pose from the points alone by one of OpenCV's methods. The world points are
// centred first: OpenCV's planar method mishandles a plane z = c other than
// z = 0.
inline OraclePose oracleSolvePnp(const PoseScene& scene, int flag)
{
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const auto& p : scene.world) {
        centre += p;
    }
    centre /= static_cast<double>(scene.count());
    std::vector<Eigen::Vector3d> centred;
    for (const auto& p : scene.world) {
        centred.push_back(p - centre);
    }
    cv::Mat rvec;
    cv::Mat tvec;
    const bool solved = cv::solvePnP(cvWorld(centred), cvImage(scene.image), cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvec,
                                     tvec, false, flag);
    if (!solved || rvec.total() != 3 || tvec.total() != 3) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {Eigen::Vector3d::Constant(nan), Eigen::Vector3d::Constant(nan)};
    }
    OraclePose pose = fromCv(rvec, tvec);
    pose.t -= pose.R() * centre;
    return pose;
}

inline OraclePose oracleRefineLm(const PoseScene& scene, const OraclePose& start);
inline double oracleMaxResidual(const PoseScene& scene, const OraclePose& pose);

// The method a solver is checked against (IPPE for planar sets, SQPNP for
// others), unless another of OpenCV's methods fits the points better: with
// four points OpenCV 4's IPPE at times returns the wrong pose, and SQPNP stops
// near 1e-8. The pick is polished by the least-squares refinement.
inline OraclePose oracleBestPnp(const PoseScene& scene, int preferredFlag)
{
    OraclePose best = oracleSolvePnp(scene, preferredFlag);
    double bestResidual = oracleMaxResidual(scene, best);
    for (int flag : {cv::SOLVEPNP_IPPE, cv::SOLVEPNP_SQPNP, cv::SOLVEPNP_ITERATIVE}) {
        const OraclePose candidate = oracleSolvePnp(scene, flag);
        const double residual = oracleMaxResidual(scene, candidate);
        if (residual < 0.5 * bestResidual || (std::isnan(bestResidual) && !std::isnan(residual))) {
            best = candidate;
            bestResidual = residual;
        }
    }
    return oracleRefineLm(scene, best);
}

// Least-squares optimum of the reprojection error from a start pose.
inline OraclePose oracleRefineLm(const PoseScene& scene, const OraclePose& start)
{
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << start.r[0], start.r[1], start.r[2]);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << start.t[0], start.t[1], start.t[2]);
    cv::solvePnPRefineLM(cvWorld(scene.world), cvImage(scene.image), cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvec, tvec,
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 200, 1e-15));
    return fromCv(rvec, tvec);
}

struct OracleProjection {
    Eigen::VectorXd projections; // 2N: x then y per point
    Eigen::MatrixXd J;           // 2N x 6: by r, then by t
};

inline OracleProjection oracleProject(const std::vector<Eigen::Vector3d>& world, const OraclePose& pose)
{
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << pose.r[0], pose.r[1], pose.r[2]);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << pose.t[0], pose.t[1], pose.t[2]);
    std::vector<cv::Point2d> projected;
    cv::Mat jacobian;
    cv::projectPoints(cvWorld(world), rvec, tvec, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), projected, jacobian);
    const auto n = static_cast<int>(world.size());
    OracleProjection out{Eigen::VectorXd(2 * n), Eigen::MatrixXd(2 * n, 6)};
    for (int i = 0; i < n; ++i) {
        out.projections[2 * i] = projected[i].x;
        out.projections[2 * i + 1] = projected[i].y;
    }
    for (int row = 0; row < 2 * n; ++row) {
        for (int c = 0; c < 6; ++c) {
            out.J(row, c) = jacobian.at<double>(row, c);
        }
    }
    return out;
}

// Statistics of a pose: largest residual, C = (J^T J)^-1 and the deviations
// 3 sigma sqrt(C_kk) with sigma = 0.1 s + 0.0003130434782608696.
struct OracleStatistics {
    double maxResidual = 0.0;
    Eigen::Matrix<double, 6, 6> C;
    double gdop = 0.0;
    double rotationDop = 0.0;
    double translationDop = 0.0;
    Eigen::Matrix<double, 6, 1> deviations; // attitude, then position
    Eigen::VectorXd residuals;
};

// Statistics from the residuals and C of one linearisation.
inline OracleStatistics oracleStatistics(const Eigen::VectorXd& residuals, const Eigen::Matrix<double, 6, 6>& C)
{
    OracleStatistics s;
    s.residuals = residuals;
    s.C = C;
    const auto n = residuals.size() / 2;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double r = std::hypot(residuals[2 * i], residuals[2 * i + 1]);
        s.maxResidual = std::isnan(r) || r > s.maxResidual ? r : s.maxResidual;
    }
    s.gdop = std::sqrt(C.trace());
    s.rotationDop = std::sqrt(C.topLeftCorner<3, 3>().trace());
    s.translationDop = std::sqrt(C.bottomRightCorner<3, 3>().trace());
    const double mean = residuals.mean();
    const double spread =
        std::sqrt((residuals.array() - mean).square().sum() / (static_cast<double>(residuals.size()) - 1.0));
    const double sigma = 0.1 * spread + 0.0003130434782608696;
    for (int k = 0; k < 6; ++k) {
        s.deviations[k] = 3.0 * sigma * std::sqrt(C(k, k));
    }
    return s;
}

// Statistics at a pose.
inline OracleStatistics oracleStatistics(const PoseScene& scene, const OraclePose& pose)
{
    const OracleProjection p = oracleProject(scene.world, pose);
    const int n = scene.count();
    Eigen::VectorXd residuals(2 * n);
    for (int i = 0; i < n; ++i) {
        residuals[2 * i] = scene.image[i][0] - p.projections[2 * i];
        residuals[2 * i + 1] = scene.image[i][1] - p.projections[2 * i + 1];
    }
    return oracleStatistics(residuals, (p.J.transpose() * p.J).inverse());
}

// Gauss-Newton on (r, t) written on cv::projectPoints: at most three updates,
// stopping when |step| / |p| <= 1e-10; residuals and C of the last
// linearisation, before its update.
struct OracleRefinement {
    OraclePose pose;
    Eigen::VectorXd residuals;
    Eigen::Matrix<double, 6, 6> C;
    int updates = 0;
};

inline OracleRefinement oracleGaussNewton(const PoseScene& scene, const OraclePose& start)
{
    OracleRefinement out;
    Eigen::Matrix<double, 6, 1> p;
    p << start.r, start.t;
    const int n = scene.count();
    for (int k = 0; k < 3; ++k) {
        const OracleProjection proj = oracleProject(scene.world, {p.head<3>(), p.tail<3>()});
        out.residuals = Eigen::VectorXd(2 * n);
        for (int i = 0; i < n; ++i) {
            out.residuals[2 * i] = scene.image[i][0] - proj.projections[2 * i];
            out.residuals[2 * i + 1] = scene.image[i][1] - proj.projections[2 * i + 1];
        }
        out.C = (proj.J.transpose() * proj.J).inverse();
        const Eigen::Matrix<double, 6, 1> step = out.C * proj.J.transpose() * out.residuals;
        p += step;
        ++out.updates;
        if (!(step.norm() / p.norm() > 1e-10)) {
            break;
        }
    }
    out.pose = {p.head<3>(), p.tail<3>()};
    return out;
}

inline double oracleMaxResidual(const PoseScene& scene, const OraclePose& pose)
{
    if (!pose.r.allFinite() || !pose.t.allFinite()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return oracleStatistics(scene, pose).maxResidual;
}

// Rotation angle between two rotation matrices, accurate for small angles:
// |A - B|_F = 2 sqrt(2) sin(angle / 2).
inline double rotationDistance(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return 2.0 * std::asin(std::min(1.0, (a - b).norm() / (2.0 * std::sqrt(2.0))));
}

inline void expectSamePose(const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const Eigen::Matrix3d& Rref,
                           const Eigen::Vector3d& tref, double tol)
{
    EXPECT_LT(rotationDistance(R, Rref), tol);
    EXPECT_LT((t - tref).norm(), tol * tref.norm()) << t.transpose() << " vs " << tref.transpose();
}

inline void expectRelative(double got, double expected, double tol, const char* what)
{
    EXPECT_NEAR(got, expected, tol * std::fabs(expected)) << what;
}

} // namespace kxtest
