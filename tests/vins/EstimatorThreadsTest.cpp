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

// Keeps the largest value seen.
template <typename T>
void keepLongest(std::atomic<T>& longest, T value)
{
    T seen = longest.load();
    while (value > seen && !longest.compare_exchange_weak(seen, value)) {
    }
}

// IMU at 1 kHz, images back to back and a thread resetting and setting the
// estimator up again, until each has happened many times; then the states
// resume.
TEST(EstimatorThreads, ImuImagesAndResetsSideBySide)
{
    using Clock = std::chrono::steady_clock;
    kxtest::ConsoleCapture console;
    EstimatorRig rig;
    rig.period = 0.001;
    // Warmed up on one thread first: a process's first safe updates take tens
    // of milliseconds (fresh large matrices mapped page by page, the image
    // library's worker threads starting).
    rig.run(1, 100);
    std::atomic<std::uint32_t> latest{100};
    std::atomic<bool> stop{false};
    std::atomic<int> states{0}, imageUpdates{0}, resets{0}, waits{0};
    // The longest IMU, output or image call, and the longest wait of a
    // re-initialisation in its 1 ms polls.
    std::atomic<Clock::rep> longestCall{0};
    std::atomic<int> longestWait{0};
    rig.core->imageHook = [&](double) { ++imageUpdates; };
    rig.core->resetHook = [&](int polls) {
        ++waits;
        keepLongest(longestWait, polls);
    };
    const auto timed = [&](const auto& call) {
        const auto start = Clock::now();
        call();
        keepLongest(longestCall, (Clock::now() - start).count());
    };

    std::thread imu([&] {
        for (std::uint32_t tick = latest + 1; !stop.load(); ++tick) {
            timed([&] { rig.imu(tick); });
            latest = tick;
            VinsState s;
            bool got = false;
            timed([&] { got = rig.vins->getState(s); });
            states += got ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread image([&] {
        std::vector<std::uint8_t> pixels(640 * 480, 90);
        while (!stop.load()) {
            const std::uint32_t tick = latest.load();
            timed([&] { rig.vins->addImage(pixels.data(), 640, 480, tick * rig.period + 0.002, tick, 0); });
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
    // At least 3 s, and until each thread did its part often.
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(120) &&
           (Clock::now() - start < std::chrono::seconds(3) || states < 1000 || imageUpdates < 100 || resets < 50))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    imu.join();
    image.join();
    modes.join();
    EXPECT_GE(states.load(), 1000);
    EXPECT_GE(imageUpdates.load(), 100);
    EXPECT_GE(resets.load(), 50);
    EXPECT_EQ(rig.core->processingCounter.load(), 0);
    EXPECT_FALSE(rig.core->resetting.load());
    // Later callers back out at once, so a reset waits only for the calls
    // in flight when it began: its 1 ms polls number no more than the
    // longest call's milliseconds, one more for the poll in which that call
    // ends and a few for polls that meet a caller backing out. A caller let
    // in while resetting would chain the waits (over 100 polls).
    const double longestCallMs = std::chrono::duration<double, std::milli>(Clock::duration(longestCall.load())).count();
    EXPECT_GT(waits.load(), 0);
    EXPECT_LE(longestWait.load(), longestCallMs + 10) << "longest call " << longestCallMs << " ms";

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
}

} // namespace
