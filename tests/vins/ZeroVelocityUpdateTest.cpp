// The zero-velocity step against the closed-form Kalman gain, with velocity
// correlated to position and attitude so the whole state moves, and its keys
// in the image update's sub-section.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <memory>
#include <random>

#include "support/TempWorkDir.h"
#include "vins/ImgUpdate.h"

namespace {

using ruzer::EstimatorFilterState;
using ruzer::EstimatorState;
using ruzer::ZeroVelocityUpdate;
using ruzer::ZeroVelocityUpdateMeas;

constexpr int D = EstimatorState::D;
constexpr int velRow = EstimatorState::elementStart<EstimatorState::_vel>();

// A positive definite covariance with velocity coupled to the rows around it.
Eigen::MatrixXd coupledCovariance() {
  // The fixed seed gives the same covariance on every run, so a failure can be repeated.
  std::mt19937 generator(7);
  std::normal_distribution<double> normal(0.0, 0.3);
  Eigen::MatrixXd L = Eigen::MatrixXd::Identity(D, D);
  // Only the first 15 rows are coupled; the rest of L stays identity. Its unit diagonal makes L·Lᵀ
  // positive definite whatever is drawn, with every variance at least 1.
  for (int i = 0; i < 15; ++i)
    for (int j = 0; j < i; ++j) L(i, j) = normal(generator);
  return L * L.transpose();
}

TEST(ZeroVelocityUpdateTest, StepMatchesTheClosedFormGain) {
  ZeroVelocityUpdate update;
  // Three different variances, so that noise applied to the wrong axis shows up in the comparison.
  update.updnoiP = Eigen::Vector3d(1e-4, 2e-4, 3e-4).asDiagonal();
  auto fs = std::make_unique<EstimatorFilterState>();
  fs->covariance = coupledCovariance();
  fs->state.pos() = Eigen::Vector3d(1.0, -2.0, 0.5);
  fs->state.vel() = Eigen::Vector3d(0.3, -0.1, 0.05);
  // Copies, because ekfUpdate() changes the filter state in place and the expected values need the
  // prior.
  const Eigen::MatrixXd P = fs->covariance;
  const EstimatorState before = fs->state;

  update.ekfUpdate(*fs, ZeroVelocityUpdateMeas());

  // K = P·Hᵀ·(H·P·Hᵀ + R)⁻¹ with H selecting the velocity rows.
  const Eigen::MatrixXd PHt = P.middleCols(velRow, 3);
  const Eigen::Matrix3d S = P.block<3, 3>(velRow, velRow) + update.updnoiP;
  const Eigen::MatrixXd K = PHt * S.llt().solve(Eigen::Matrix3d::Identity());
  // The measured velocity is zero, so the innovation is 0 − v, which gives the minus sign.
  const Eigen::VectorXd dx = -K * before.vel();
  Eigen::VectorXd moved(D);
  fs->state.differenceTo(before, moved);
  EXPECT_LT((moved - dx).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_GT(dx.head<3>().norm(), 1e-3);  // position moved through the correlation
  EXPECT_LT((fs->covariance - (P - K * S * K.transpose())).cwiseAbs().maxCoeff(), 1e-12);
  // Velocity variances of at least 1 against noise near 1e-4 give a gain close to one, so nearly
  // all the velocity goes.
  EXPECT_LT(fs->state.vel().norm(), 0.1 * before.vel().norm());
  EXPECT_EQ(update.skippedUpdateCount, 0u);
}

TEST(ZeroVelocityUpdateTest, StillStateGetsNoIncrementButLessCovariance) {
  ZeroVelocityUpdate update;
  auto fs = std::make_unique<EstimatorFilterState>();
  fs->covariance = coupledCovariance();
  fs->state.pos() = Eigen::Vector3d(1.0, 2.0, 3.0);
  const EstimatorState before = fs->state;
  const Eigen::MatrixXd P = fs->covariance;
  update.ekfUpdate(*fs, ZeroVelocityUpdateMeas());
  Eigen::VectorXd moved(D);
  fs->state.differenceTo(before, moved);
  // Exact equality holds because any gain times a zero innovation is zero; no rounding enters.
  EXPECT_EQ(moved.cwiseAbs().maxCoeff(), 0.0);
  const double velocityVariance = fs->covariance.block(velRow, velRow, 3, 3).trace();
  EXPECT_LT(velocityVariance, 0.01 * P.block(velRow, velRow, 3, 3).trace());
  EXPECT_LT(fs->covariance(0, 0), P(0, 0));
  // Large noise leaves the state almost as it was.
  fs->state.vel() = Eigen::Vector3d(0.5, 0.0, 0.0);
  // The first update has already shrunk the velocity variance, so against a noise of 1e6 the gain
  // is tiny and 0.5 moves by less than 1e-6.
  update.updnoiP = Eigen::Matrix3d::Identity() * 1e6;
  update.ekfUpdate(*fs, ZeroVelocityUpdateMeas());
  EXPECT_NEAR(fs->state.vel().x(), 0.5, 1e-6);
}

TEST(ZeroVelocityUpdateTest, KeysLiveInTheImageUpdatesSubSection) {
  ruzer::ImgUpdate img;
  // The defaults are checked before the file is read, so the later checks show what the keys
  // changed.
  EXPECT_FALSE(img.zeroVelocityUpdateEnabled);
  EXPECT_FALSE(img.zeroVelocityUpdate.outlierDetection.isOutlier(0));
  EXPECT_DOUBLE_EQ(img.zeroVelocityUpdate.outlierDetection.mahalanobisThreshold(0), 7.6899976);
  kxtest::TempWorkDir dir;
  const std::string path = dir.write("img.info",
                                     "ZeroVelocityUpdate\n{\n    isEnabled true\n    minImgNoMotionTime 2.5\n"
                                     "    minImuNoMotionTime 0.75\n    MahalanobisTh0 3\n"
                                     "    UpdateNoise\n    {\n        vel_1 0.5\n    }\n}\n")
                               .string();
  img.readParameterFile(path);
  EXPECT_TRUE(img.zeroVelocityUpdateEnabled);
  // Values such as 2.5 and 0.75 are exact in binary, so plain equality is enough after parsing.
  EXPECT_EQ(img.minImgNoMotionTime, 2.5);
  EXPECT_EQ(img.minImuNoMotionTime, 0.75);
  EXPECT_EQ(img.zeroVelocityUpdate.outlierDetection.mahalanobisThreshold(0), 3.0);
  EXPECT_EQ(img.zeroVelocityUpdate.updnoiP(1, 1), 0.5);
  // The file names only vel_1, so this entry has to keep its default.
  EXPECT_EQ(img.zeroVelocityUpdate.updnoiP(0, 0), 1e-4);
}

}  // namespace
