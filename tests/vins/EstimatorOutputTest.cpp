// The output record of the estimator core: the frame changes of the
// outputs, the status with its divergence hold, and the ring buffer the GPS
// alignment searches by counter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>

#include <Eigen/Geometry>

#include "support/EstimatorRig.h"

namespace {

using kxtest::EstimatorRig;

using kxtest::attitudeOf;

Eigen::Vector3d vec(const float v[3]) { return {v[0], v[1], v[2]}; }

struct OutputRig : EstimatorRig {
    OutputRig()
    {
        // front_ as the state of a sample, which the tests then set up.
        std::lock_guard lock(filter->frontMutex);
        filter->frontFromInit(0);
    }
    VinsState output()
    {
        VinsState s;
        EXPECT_TRUE(core->fillOutput(s));
        return s;
    }
    auto& front() { return filter->front_; }
};

TEST(EstimatorOutput, FramesOfPositionAttitudeVelocityAndRate)
{
    OutputRig rig;
    const Eigen::Matrix3d D = Eigen::Vector3d(1, -1, -1).asDiagonal();

    // Identity alignment and transform: the half turn about x alone.
    rig.front().state.pos() = Eigen::Vector3d(1, 2, 3);
    VinsState s = rig.output();
    EXPECT_EQ(vec(s.position), Eigen::Vector3d(1, -2, -3));
    EXPECT_EQ(attitudeOf(s), D);
    EXPECT_EQ(s.hostTime, 0u);

    // Attitude a quarter turn about z; velocity, rate and a descriptor pose.
    rig.front().state.pos() = Eigen::Vector3d(1, 0, 0);
    rig.front().state.att() = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    rig.front().state.vel() = Eigen::Vector3d(1, 0, 0);
    rig.front().state.aux().estimatedRate = Eigen::Vector3d(0.1, 0.2, 0.3);
    rig.core->outputTransform.leftCols<3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    rig.core->outputTransform.col(3) = Eigen::Vector3d(0.1, 0.2, 0.3);
    s = rig.output();
    Eigen::Matrix3d A;  // D · R(q)ᵀ
    A << 0, 1, 0, 1, 0, 0, 0, 0, -1;
    Eigen::Matrix3d B;
    B << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    EXPECT_LT((attitudeOf(s) - A * B).norm(), 1e-7);
    EXPECT_LT((vec(s.position) - Eigen::Vector3d(1.1, 0.2, 0.3)).norm(), 1e-7);
    EXPECT_LT((vec(s.velocity) - Eigen::Vector3d(0, 1, 0)).norm(), 1e-7);
    EXPECT_LT((vec(s.rate) - Eigen::Vector3d(0.2, -0.1, 0.3)).norm(), 1e-7);

    // Standard deviations from the covariance diagonal: attitude 12-14, position 0-2, velocity 3-5.
    for (int i = 0; i < 15; ++i)
        rig.front().covariance(i, i) = (i + 1) * (i + 1);
    s = rig.output();
    EXPECT_EQ(vec(s.attitudeStd), Eigen::Vector3d(13, 14, 15));
    EXPECT_EQ(vec(s.positionStd), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(vec(s.velocityStd), Eigen::Vector3d(4, 5, 6));

    kf::frontImuCounter = 4321;
    EXPECT_EQ(rig.output().counter, 4321u);
}

// Valid slots only, in slot order, to entries 0, 1, 2; the distance read
// through every depth parameterisation. A point straight ahead of the camera
// at distance d is (0, 0, d) in the output frame at the identity attitude.
TEST(EstimatorOutput, FeaturePointsOfTheValidSlotsInSlotOrder)
{
    OutputRig rig;
    rig.filter->maxFeatUsed = 20;
    rig.front().state.pos() = Eigen::Vector3d(1, 2, 3);
    const int slots[] = {0, 5, 7};
    const double distances[] = {2.0, 3.0, 4.0};
    for (const int type : {0, 1, 2, 3}) {
        auto& front = rig.front();
        front.fsm.isValid.fill(false);
        for (int i = 0; i < 40; ++i) {
            front.state.fea(i).coordinates.setBearing(kf::NormalVectorElement(), true);
            front.state.fea(i).distance.setType(type);
            front.state.fea(i).distance.setDistance(99.0);
        }
        for (int k = 0; k < 3; ++k) {
            front.fsm.isValid[slots[k]] = true;
            front.state.fea(slots[k]).distance.setDistance(distances[k]);
        }
        front.fsm.isValid[25] = true;  // beyond "Common.maxFeatUsed"
        VinsState s;
        for (auto& point : s.features)
            point[0] = point[1] = point[2] = -7.0f;
        ASSERT_TRUE(rig.core->fillOutput(s));
        for (int k = 0; k < 3; ++k)
            EXPECT_LT((vec(s.features[k]) - Eigen::Vector3d(1, -2, distances[k] - 3)).norm(), 1e-5)
                << "type " << type << " entry " << k;
        EXPECT_EQ(vec(s.features[3]), Eigen::Vector3d(-7, -7, -7)) << "type " << type;
    }
}

// A fiducial pose's start alignment moves every output into its frame.
TEST(EstimatorOutput, StartAlignmentOfThePoseUpdate)
{
    OutputRig rig;
    auto& pose = rig.filter->poseUpdate();
    pose.qWI = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    pose.IrIW = Eigen::Vector3d(5, 6, 7);
    rig.core->snapshotPose(0.0);
    rig.front().state.pos() = Eigen::Vector3d(1, 2, 3);
    const VinsState s = rig.output();
    const Eigen::Matrix3d D = Eigen::Vector3d(1, -1, -1).asDiagonal();
    const Eigen::Matrix3d Rwi = pose.qWI.toRotationMatrix();
    EXPECT_LT((vec(s.position) - D * (Rwi * Eigen::Vector3d(1, 2, 3) + pose.IrIW)).norm(), 1e-5);
    EXPECT_LT((attitudeOf(s) - D * Rwi).norm(), 1e-6);
}

TEST(EstimatorOutput, StatusFollowsAbsolutePositionAndHoldsADivergence)
{
    OutputRig rig;
    double now = 100.0;
    rig.core->setSteadyClock([&] { return now; });
    struct Case {
        bool absolute;
        double positionStd;
        std::uint8_t status;
    };
    // The square roots of the standard deviations are summed: 3 · √1000 < 100 ≤ 3 · √1200.
    for (const Case c : {Case{true, 1000.0, 2}, Case{true, 1200.0, 1}, Case{false, 1.0, 1}}) {
        rig.core->absoluteInitialised = c.absolute;
        for (int i = 0; i < 3; ++i)
            rig.front().covariance(i, i) = c.positionStd * c.positionStd;
        EXPECT_EQ(rig.output().status, c.status) << c.positionStd;
    }

    rig.core->absoluteInitialised = true;
    rig.core->diverged = true;
    EXPECT_EQ(rig.output().status, 3);
    rig.core->diverged = false;
    now = 100.25;
    EXPECT_EQ(rig.output().status, 3);  // held
    now = 100.5;
    EXPECT_EQ(rig.output().status, 2);  // 0.5 s after the divergence was last seen
    EXPECT_EQ(rig.output().status, 2);
}

TEST(EstimatorOutput, NothingIsWrittenWhileResetting)
{
    OutputRig rig;
    VinsState s;
    s.counter = 77;
    rig.core->resetting = true;
    EXPECT_FALSE(rig.core->fillOutput(s));
    EXPECT_EQ(s.counter, 77u);
    EXPECT_FALSE(rig.core->findStateByCounter(0, s));
    VinsState gps;
    EXPECT_FALSE(rig.vins->getState(gps));
    rig.core->resetting = false;
}

struct BufferRig : OutputRig {
    void publish(std::uint32_t counter)
    {
        kf::frontImuCounter = static_cast<std::int32_t>(counter);
        core->publishImuState();
    }
    std::int64_t find(std::int64_t counter)
    {
        VinsState s;
        return core->findStateByCounter(counter, s) ? std::int64_t(s.counter) : -1;
    }
};

TEST(EstimatorOutput, StateBufferFindsTheNearestCounter)
{
    BufferRig rig;
    EXPECT_EQ(rig.find(5), 0);  // 100 default records after construction
    rig.core->reinitialize();   // no IMU sample yet: nothing is emptied
    EXPECT_EQ(rig.find(5), 0);

    // Emptied by a re-initialisation that starts the filter.
    rig.core->setImuInput(1.0, Eigen::Vector3d(0, 0, 9.81), Eigen::Vector3d::Zero(), 200);
    testing::internal::CaptureStdout();
    rig.core->reinitialize();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.find(5), -1);

    for (const std::uint32_t c : {10u, 11u, 12u})
        rig.publish(c);
    struct Case {
        std::int64_t query, found;
    };
    for (const Case c : {Case{11, 11}, Case{100, 12}, Case{0, 10}, Case{12, 12}})
        EXPECT_EQ(rig.find(c.query), c.found) << c.query;

    rig.publish(14);
    EXPECT_EQ(rig.find(13), 14);  // a tie takes the newer

    // Counters past 2^31 are distances of their own, not wrapped ones.
    const std::uint32_t high = 0x80000000u;
    for (const std::uint32_t c : {high - 1, high + 1, high + 3})
        rig.publish(c);
    EXPECT_EQ(rig.find(std::int64_t(high) + 2), std::int64_t(high) + 3);
    EXPECT_EQ(rig.find(std::int64_t(high)), std::int64_t(high) + 1);
    EXPECT_EQ(rig.find(std::int64_t(high) - 3), std::int64_t(high) - 1);
}

TEST(EstimatorOutput, BufferKeepsTheNewestHundredAndCatchesUp)
{
    BufferRig rig;
    for (std::uint32_t c = 1; c <= 250; ++c)
        rig.publish(c);
    for (std::int64_t c = 151; c <= 250; ++c)
        ASSERT_EQ(rig.find(c), c);
    EXPECT_EQ(rig.find(1), 151);

    // While the buffer is held elsewhere publications skip it; the next one
    // catches up in order.
    {
        std::unique_lock hold(rig.core->bufferMutex);
        std::thread([&] {
            for (std::uint32_t c = 251; c <= 260; ++c)
                rig.publish(c);
        }).join();
    }
    EXPECT_EQ(rig.find(260), 250);
    rig.publish(261);
    for (std::int64_t c = 162; c <= 261; ++c)
        ASSERT_EQ(rig.find(c), c);

    // While the history is held, nothing is published for that sample.
    {
        std::unique_lock hold(rig.core->historyMutex);
        std::thread([&] { rig.publish(262); }).join();
    }
    rig.publish(263);
    EXPECT_EQ(rig.find(262), 263);
    EXPECT_EQ(rig.find(261), 261);
}

} // namespace
