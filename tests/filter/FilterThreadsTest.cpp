#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "filter/ToyFilter.h"

namespace {

// The IMU thread adds samples, predicts the front and reads it for output,
// while the image thread adds images and runs safe updates: the pattern of
// the estimator. Built with -DKX_SANITIZE=thread this must run without report.
TEST(FilterThreads, ImuAndImageThreadsShareTheDriver)
{
    for (bool merged : {false, true}) {
        toy::Filter filter;
        filter.safe_.mergedPrediction = filter.front_.mergedPrediction = merged;
        std::vector<int> applied;
        filter.update<0>().log = &applied;
        constexpr int samples = 3000;
        auto sampleTime = [](int i) { return i * 0.001; };
        std::atomic<int> newestSample{0};
        std::atomic<bool> imuDone{false};
        int frontReads = 0;
        bool frontFinite = true;

        std::thread imu([&] {
            for (int i = 1; i <= samples; ++i) {
                filter.addPredictionMeasurement(toy::Meas(Eigen::Vector2d(std::sin(0.01 * i), 1.0)), sampleTime(i));
                kf::latestImuCounter.store(i);
                filter.predictFrontTo(sampleTime(i));
                {
                    std::lock_guard lock(filter.frontMutex);
                    frontFinite = frontFinite && filter.front_.state.vec().allFinite();
                    ++frontReads;
                    EXPECT_LE(kf::frontImuCounter.load(), i);
                }
                newestSample.store(i);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
            imuDone = true;
        });

        std::vector<double> images;
        std::thread vision([&] {
            int lastImage = 0;
            while (true) {
                const bool done = imuDone.load();
                const int k = newestSample.load();
                if (k >= lastImage + 50) {
                    const double tImg = sampleTime(k) - 0.0005;
                    images.push_back(tImg);
                    filter.addUpdateMeasurement<0>(toy::PosMeas(Eigen::Vector2d(0.1 * tImg, 0.0)), tImg);
                    filter.runSafeUpdate(tImg);
                    lastImage = k;
                } else if (done) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
            filter.runSafeUpdate();
        });
        imu.join();
        vision.join();

        EXPECT_EQ(frontReads, samples);
        EXPECT_TRUE(frontFinite);
        ASSERT_FALSE(images.empty());
        EXPECT_EQ(applied.size(), images.size());
        EXPECT_EQ(filter.safe_.time, sampleTime(samples));
        EXPECT_TRUE(filter.safe_.state.vec().allFinite());
        EXPECT_EQ(filter.predictionTimeline().size(), 1u);
    }
}

}  // namespace
