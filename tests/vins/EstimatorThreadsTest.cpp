// The estimator's reset protocol between threads: a re-initialisation waits
// for the operations in flight (and says so after 50 ms), a second one
// returns at once, an operation that throws leaves no weight behind, and IMU,
// image and reset threads side by side neither hang nor race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/ConsoleCapture.h"
#include "support/EstimatorRig.h"

namespace {

using kxtest::EstimatorRig;

// A door a hook waits at until the test opens it.
class Door {
public:
    void wait()
    {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitUntilReached()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reached; });
    }
    void openUp()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
};

TEST(EstimatorThreads, ReinitialisationWaitsForTheOperationsInFlight)
{
    kxtest::ConsoleCapture console;
    EstimatorRig rig;
    rig.run(1, 20);
    for (const bool imageSide : {false, true}) {
        Door door;
        std::thread worker;
        if (imageSide) {
            // Image 30 waits for the samples after it; image 40's step updates to it.
            rig.run(22, 39);
            rig.imu(40);
            rig.core->imageHook = [&](double) { door.wait(); };
            worker = std::thread([&] { rig.frame(40); });  // holds the image step's weight 16
        } else {
            rig.core->imuHook = [&](double) { door.wait(); };
            worker = std::thread([&] { rig.imu(21); });  // holds the IMU step's weight 1
        }
        door.waitUntilReached();
        const std::string line = std::string("reset deadlock on waiting for other processing stop ") +
                                 (imageSide ? "16" : "1");
        const std::size_t before = console.count(line);
        std::atomic<bool> done{false};
        std::thread resetter([&] {
            rig.core->reinitialize();
            done = true;
        });
        ASSERT_TRUE(console.waitFor(line, std::chrono::seconds(20), before + 3));
        EXPECT_FALSE(done.load());
        rig.core->reinitialize();  // a second one returns at once
        EXPECT_FALSE(done.load());
        door.openUp();
        resetter.join();
        worker.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(rig.core->processingCounter.load(), 0);
        EXPECT_FALSE(rig.core->resetting.load());
        rig.core->imuHook = nullptr;
        rig.core->imageHook = nullptr;
    }
    // The output of the first report: a blank line, then the message.
    EXPECT_NE(console.text().find("\nreset deadlock on waiting for other processing stop 1\n"), std::string::npos);
}

TEST(EstimatorThreads, AnOperationThatThrowsLeavesNoWeight)
{
    kxtest::ConsoleCapture console;
    EstimatorRig rig;
    rig.run(1, 20);
    rig.core->imuHook = [](double) { throw std::runtime_error("imu hook"); };
    EXPECT_THROW(rig.imu(21), std::runtime_error);
    rig.core->imuHook = nullptr;
    rig.core->imageHook = [](double) { throw std::runtime_error("image hook"); };
    rig.imu(30);
    EXPECT_THROW(rig.frame(30), std::runtime_error);
    rig.core->imageHook = nullptr;
    EXPECT_EQ(rig.core->processingCounter.load(), 0);
    rig.core->reinitialize();
    console.settle();
    EXPECT_EQ(console.count("reset deadlock"), 0u);
    EXPECT_FALSE(rig.core->resetting.load());
}

// IMU at 1 kHz, images back to back and a thread resetting and setting the
// estimator up again, for a while; then the states resume.
TEST(EstimatorThreads, ImuImagesAndResetsSideBySide)
{
    kxtest::ConsoleCapture console;
    EstimatorRig rig;
    rig.period = 0.001;
    // Warmed up on one thread first: a process's first safe updates take tens
    // of milliseconds (fresh large matrices mapped page by page, the image
    // library's worker threads starting), and a reset waiting on one of them
    // would rightly report its wait.
    rig.run(1, 100);
    std::atomic<std::uint32_t> latest{100};
    std::atomic<bool> stop{false};
    std::atomic<int> states{0}, images{0}, resets{0};

    std::thread imu([&] {
        for (std::uint32_t tick = latest + 1; !stop.load(); ++tick) {
            rig.imu(tick);
            latest = tick;
            VinsState s;
            if (rig.vins->getState(s))
                ++states;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread image([&] {
        std::vector<std::uint8_t> pixels(640 * 480, 90);
        while (!stop.load()) {
            const std::uint32_t tick = latest.load();
            rig.vins->addImage(pixels.data(), 640, 480, tick * rig.period + 0.002, tick, 0);
            ++images;
        }
    });
    std::thread modes([&] {
        const std::string path = kxtest::writeFilterInfo(rig.dir, {});
        while (!stop.load()) {
            rig.vins->reset();
            rig.vins->init(path, kxtest::estimatorCalibration(), true, true, true);
            ++resets;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    imu.join();
    image.join();
    modes.join();
    EXPECT_GT(states.load(), 100);
    EXPECT_GT(images.load(), 10);
    EXPECT_GT(resets.load(), 10);
    EXPECT_EQ(rig.core->processingCounter.load(), 0);
    EXPECT_FALSE(rig.core->resetting.load());

    // On one thread again: the next image starts the filter, states follow the samples.
    const std::uint32_t next = latest.load() + 1;
    for (std::uint32_t tick = next; tick < next + 30; ++tick) {
        rig.imu(tick);
        if (tick % 10 == 0)
            rig.frame(tick);
    }
    VinsState s;
    ASSERT_TRUE(rig.vins->getState(s));
    EXPECT_EQ(s.counter, next + 29);
    // A weight left behind would hang a reset (and the test) rather than
    // report; the reports count long waits. Warm, a reset waits for one
    // image step of well under a millisecond, but a loaded machine can still
    // deschedule that step past the 50 ms after which the wait is reported:
    // tolerated, as long as the waits do not add up to a second.
    console.settle();
    EXPECT_LT(console.count("reset deadlock"), 1000u);
}

} // namespace
