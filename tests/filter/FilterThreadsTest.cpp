#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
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

// The estimator's image step: the newest sample is read first, then the
// image goes in, and the safe update runs to the newest image that sample
// covers (a newer one waits). The samples are the accelerations of a toy
// walk, the images position fixes, every 37th sample 0.4 ms after it and
// every 111th exactly at it.
struct ImageStep {
    toy::Filter& filter;
    void operator()(double tImg)
    {
        double tImu = -1.0;
        {
            std::lock_guard lock(filter.predictionTimelineMutex);
            if (!filter.predictionTimeline().empty())
                tImu = filter.predictionTimeline().newestTime();
        }
        filter.addUpdateMeasurement<0>(toy::PosMeas(Eigen::Vector2d(0.1 * tImg, 0.0)), tImg);
        const auto& images = filter.updateTimeline<0>().measurements();
        const auto it = images.upper_bound(tImu);
        if (it != images.begin())
            filter.runSafeUpdate(std::prev(it)->first);
    }
};

double walkTime(int i) { return i * 0.001; }
toy::Meas walkSample(int i) { return toy::Meas(Eigen::Vector2d(std::sin(0.01 * i), std::cos(0.007 * i))); }
double imageTime(int marker) { return walkTime(marker) + (marker % 111 == 0 ? 0.0 : 0.0004); }
bool isMarker(int i) { return i % 37 == 0; }

// Whichever thread runs first, a safe update never passes a front that no
// measurement invalidated (the consistency report stays silent), and the safe
// estimate is the one of the same samples and images taken in turn. In
// master mode the IMU thread puts each sample in and predicts the front to it
// in one step; in slave mode only the safe updates move the front.
TEST(FilterThreads, SafeUpdatesNeitherPassTheFrontNorDependOnTheThreads)
{
    constexpr int samples = 4000;
    for (const bool master : {true, false}) {
        SCOPED_TRACE(master ? "master" : "slave");
        toy::Filter reference;
        reference.frontFollowsSamples = master;
        ImageStep referenceStep{reference};
        for (int i = 1; i <= samples; ++i) {
            if (master)
                reference.addPredictionMeasurementAndPredictFront(walkSample(i), walkTime(i), i);
            else
                reference.addPredictionMeasurement(walkSample(i), walkTime(i), i);
            if (isMarker(i))
                referenceStep(imageTime(i));
        }
        // An image the last step left waiting (the IMU thread had not put
        // in the samples after it yet) is taken now.
        const double lastImage = imageTime(samples / 37 * 37);
        reference.runSafeUpdate(lastImage);

        for (int round = 0; round < 5; ++round) {
            toy::Filter filter;
            filter.frontFollowsSamples = master;
            ImageStep step{filter};
            std::atomic<int> handedOver{0};  // samples the IMU thread has been given
            testing::internal::CaptureStderr();
            std::thread imu([&] {
                for (int i = 1; i <= samples; ++i) {
                    handedOver = i;
                    if (master)
                        filter.addPredictionMeasurementAndPredictFront(walkSample(i), walkTime(i), i);
                    else
                        filter.addPredictionMeasurement(walkSample(i), walkTime(i), i);
                    if (i % 16 == 0)
                        std::this_thread::yield();
                }
            });
            // Each image right after its marker sample was handed over, as
            // the replay hands them, whether or not the IMU thread took it.
            std::thread vision([&] {
                for (int marker = 37; marker <= samples; marker += 37) {
                    while (handedOver.load() < marker)
                        std::this_thread::yield();
                    step(imageTime(marker));
                }
            });
            imu.join();
            vision.join();
            filter.runSafeUpdate(lastImage);
            const std::string reports = testing::internal::GetCapturedStderr();
            EXPECT_EQ(reports.find("SHOULD NOT HAPPEN"), std::string::npos) << reports;
            EXPECT_EQ(filter.safe_.time, reference.safe_.time);
            EXPECT_EQ(filter.safe_.state.vec(), reference.safe_.state.vec());
            EXPECT_EQ(filter.safe_.covariance, reference.safe_.covariance);
        }
    }
}

}  // namespace
