// The estimator core through its wrapper on one thread: initialisation from
// the accelerometers, the safe update's timing, master mode, reset,
// divergence and the good-frame rule, initialisation from a fiducial pose and
// a GPS correction, and the wrapper's image checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "filter/Rotation.h"
#include "support/EstimatorRig.h"

namespace {

using kxtest::EstimatorRig;

using kxtest::attitudeOf;
using kxtest::positionOf;

// Builds the line the filter prints when it starts, for searching in captured output. Twelve
// digits keep times such as 0.197 exact while hiding the rounding noise of a product like 30 *
// 0.005.
std::string initializedLine(const char* how, double t)
{
    std::ostringstream out;
    out.precision(12);
    out << "Filter: Initialized with " << how << " at t = " << t << "\n";
    return out.str();
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count as well.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(EstimatorCore, StandstillInitialisesFromTheAccelerometersAndHoldsStill)
{
    EstimatorRig rig;
    testing::internal::CaptureStdout();
    // The image at tick 10 is what starts the filter. The samples before it supply the measured
    // force.
    rig.run(1, 10);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(initializedLine("accelerometers", 10 * rig.period)), std::string::npos) << printed;
    EXPECT_TRUE(rig.core->initialised.load());
    // The accelerometers give roll and pitch but no position in the world, so this start does not
    // count as absolute. A fiducial pose or a GPS correction sets the flag in the tests below.
    EXPECT_FALSE(rig.core->absoluteInitialised.load());

    VinsState first;
    ASSERT_TRUE(rig.vins->getState(first));
    rig.run(11, 200, [&](std::uint32_t tick) {
        VinsState s;
        ASSERT_TRUE(rig.vins->getState(s));
        // In master mode a new state comes out with each sample, under that sample's tick, not
        // just at images.
        EXPECT_EQ(s.counter, tick);
        EXPECT_LT((positionOf(s) - positionOf(first)).norm(), 1e-4) << tick;
        // The measured specific force points up in the output frame, whose z is down.
        EXPECT_LT((attitudeOf(s) * rig.force.normalized() - Eigen::Vector3d(0, 0, -1)).norm(), 1e-5) << tick;
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.lastGpsTime, -1.0);
    });
}

// Without a time shift an image is stamped after its marker sample and is
// processed at the next image; with 3 ms it is processed at once.
TEST(EstimatorCore, SafeUpdateRunsUpToTheNewestImageCoveredByTheImu)
{
    for (const double shift : {0.0, 0.003}) {
        EstimatorRig::Options options;
        options.timeShiftS = shift;
        EstimatorRig rig(options);
        testing::internal::CaptureStdout();
        std::vector<double> expected;
        rig.run(1, 100, [&](std::uint32_t tick) {
            // Images come every 10 ticks. Tick 10 is left out because its image starts the filter
            // and causes no update.
            if (tick % 10 != 0 || tick == 10)
                return;
            // With no shift, the image of tick 20 has to wait for the samples that follow it, so
            // tick 30 processes it. With 3 ms its corrected time lies before the sample of tick
            // 20, so tick 20 already processes it.
            const std::uint32_t processed = shift > 0.0 ? tick : tick - 10;
            if (processed > 10)
                expected.push_back(rig.frameTime(processed) - shift);
            // Comparing the whole list of update times catches an update that is early, late,
            // missing or repeated at the tick where it happens. By tick 100 it holds 8 entries
            // without the shift and 9 with it.
            ASSERT_EQ(rig.core->updates, expected) << "shift " << shift << " at tick " << tick;
        });
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(expected.empty());
    }
}

TEST(EstimatorCore, WithoutMasterModeStatesChangeOnlyAtImages)
{
    EstimatorRig::Options options;
    options.masterMode = false;
    EstimatorRig rig(options);
    testing::internal::CaptureStdout();
    rig.run(1, 20);
    VinsState previous;
    ASSERT_TRUE(rig.vins->getState(previous));
    int changes = 0;
    rig.run(21, 120, [&](std::uint32_t tick) {
        VinsState s;
        ASSERT_TRUE(rig.vins->getState(s));
        // Between images the state handed out must be exactly the previous one, hence equality
        // without a tolerance.
        if (tick % 10 != 0) {
            EXPECT_EQ(s.counter, previous.counter) << tick;
            EXPECT_EQ(positionOf(s), positionOf(previous)) << tick;
        } else if (s.counter != previous.counter) {
            EXPECT_EQ(s.counter, tick);
            ++changes;
        }
        previous = s;
    });
    testing::internal::GetCapturedStdout();
    // The loop accepts an image that changes nothing, so this count is what proves that the ten
    // images at ticks 30 to 120 each brought a new state.
    EXPECT_EQ(changes, 10);
}

TEST(EstimatorCore, ResetKeepsTheOldStatesUntilTheNextImage)
{
    EstimatorRig rig;
    int callbacks = 0;
    // Callbacks under key -1 run at each start of the filter in this test: once at tick 10 and
    // again at the restart.
    rig.core->addResetCallback(-1, [&] { ++callbacks; });
    testing::internal::CaptureStdout();
    rig.run(1, 25);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(callbacks, 1);
    VinsState before;
    ASSERT_TRUE(rig.vins->getState(before));

    testing::internal::CaptureStdout();
    // The reset takes effect at the next image. Until then getState hands out the last state from
    // before it, so a reader sees no gap.
    rig.vins->reset();
    for (std::uint32_t tick = 26; tick <= 29; ++tick) {
        rig.imu(tick);
        VinsState s;
        ASSERT_TRUE(rig.vins->getState(s));
        EXPECT_EQ(s.counter, before.counter);
        EXPECT_EQ(positionOf(s), positionOf(before));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(callbacks, 0 + 1);
    // The samples after the reset were still taken in although the states stood still. The restart
    // at tick 30 can therefore use them.
    EXPECT_EQ(rig.core->imuTime(), 29 * rig.period);

    testing::internal::CaptureStdout();
    // The image of tick 30 restarts the filter, and the run goes on to tick 31 to show that states
    // follow the samples again.
    rig.run(30, 31);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(initializedLine("accelerometers", 30 * rig.period)), std::string::npos) << printed;
    EXPECT_EQ(callbacks, 2);
    VinsState after;
    ASSERT_TRUE(rig.vins->getState(after));
    EXPECT_EQ(after.counter, 31u);
}

// Rebuilds the report character by character, since the test compares it as an exact prefix of the
// output. The numbers use the stream's default six digits.
std::string divergenceReport(double t, bool instability, bool covariance, double uncertainty, double dark)
{
    std::ostringstream out;
    out << "\n-- Filter: Divergence detected at " << t << "\n\tnumerical instability : "
        << (instability ? "true" : "false") << "\n\texcessive velocity covariance : " << (covariance ? "true" : "false")
        << "\n\texcessive accumulated uncertainty : " << uncertainty << "\n\texcessive accumulated dark time : " << dark
        << "\n";
    return out.str();
}

TEST(EstimatorCore, DivergenceIsReportedAndRestartsTheFilterOnThatImage)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        std::uint32_t nanTick;      // 0: none
        std::uint32_t divergeTick;  // the image that finds it
        std::string before;         // what precedes the report
        bool instability, covariance;
        double dark;
    };
    // With a limit of 0.3 s, the test at image 80 reads 0.3 + 0.002 - 0.05 = 0.252 s and passes,
    // while image 90 reads 0.302 s and diverges. The subtracted 10·T is the time of the first
    // start.
    const double T = 0.005;
    // Dark time: the safe state reaches image k-10's time at image k, and the
    // test at image k reads the dark time of image k-10, (k-20)·T + 2 ms.
    const Case cases[] = {
        {"dark time", {{"Reset.darkTimeTh", "0.3"}}, 0, 90, "", false, false, 70 * T + 0.002 - 10 * T},
        {"position variance", {{"Reset.posCovTh", "0.5"}}, 0, 20, "", false, true, 0.0},
        {"velocity variance", {{"Reset.velCovTh", "0.5"}}, 0, 20, "", false, true, 0.0},
        {"NaN sample", {}, 15, 40, "-- Filter: Corrupted WrWM detected \n-- Filter: Corrupted MvM detected \n", true,
         false, 20 * T + 0.002 - 10 * T},
    };
    for (const Case& c : cases) {
        EstimatorRig::Options options;
        options.values = c.values;
        // These two cases start with variances of 1, above the limit of 0.5, so the first image
        // after the start, at tick 20, already finds the divergence.
        if (c.values.count("Reset.posCovTh") || c.values.count("Reset.velCovTh")) {
            options.values["Init.Covariance.pos_0"] = "1";
            options.values["Init.Covariance.vel_1"] = "1";
        }
        EstimatorRig rig(options);
        const Eigen::Vector3d force = rig.force;
        testing::internal::CaptureStdout();
        rig.run(1, c.divergeTick - 1, [&](std::uint32_t tick) {
            // The callback sets the force for the tick that follows, so it compares tick + 1. The
            // next call restores the good force, which leaves a single bad sample. With nanTick 0
            // the condition does not occur.
            rig.force = tick + 1 == c.nanTick ? Eigen::Vector3d(nan, 0.0, 9.81) : force;
        });
        const std::string quiet = testing::internal::GetCapturedStdout();
        // Stopping one tick before the expected image and finding no report shows that the
        // divergence isn't found too early. The NaN of sample 15 is first integrated at image 30
        // and first tested at image 40.
        EXPECT_EQ(quiet.find("Divergence"), std::string::npos) << c.name << "\n" << quiet;

        testing::internal::CaptureStdout();
        // This tick is driven by hand, sample first and then image, so that the captured text
        // holds the output of this one image.
        rig.imu(c.divergeTick);
        rig.frame(c.divergeTick);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string report =
            c.before + divergenceReport(c.divergeTick * T, c.instability, c.covariance, 0.0, c.dark);
        // The report must come first, with the new start after it. Both belong to the same image,
        // so no image is lost between divergence and restart.
        EXPECT_EQ(printed.substr(0, report.size()), report) << c.name << "\n" << printed;
        EXPECT_NE(printed.find(initializedLine("accelerometers", c.divergeTick * T)), std::string::npos)
            << c.name << "\n" << printed;
        EXPECT_TRUE(rig.core->initialised.load()) << c.name;
        // The restart clears the flag on the same image, so a reader looking after the image finds
        // a running filter again.
        EXPECT_FALSE(rig.core->diverged.load()) << c.name;

        // Good samples from here on: the restarted filter is finite.
        testing::internal::CaptureStdout();
        rig.run(c.divergeTick + 1, c.divergeTick + 5);
        testing::internal::GetCapturedStdout();
        VinsState s;
        ASSERT_TRUE(rig.vins->getState(s));
        EXPECT_TRUE(positionOf(s).allFinite()) << c.name;
    }
}

TEST(EstimatorCore, AGoodFrameKeepsItsPositionForTheNextStart)
{
    struct Case {
        double sigma;
        int inFrame;
        double x;  // safe position x
        bool kept;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {4.999, 10, 1.5, true},  {5.0, 10, 1.5, false},  // uncertainty must be below
        {1.0, 9, 1.5, false},    {1.0, 10, nan, false},  // ten features in frame, a finite position
    };
    for (const Case& c : cases) {
        EstimatorRig rig;
        testing::internal::CaptureStdout();
        // Stops just before the image of tick 20, so the values planted below are what that image
        // judges.
        rig.run(1, 19);
        auto& safe = rig.filter->safe_;
        // A marker that differs from the safe position of each case, so a kept position can be
        // told from an untouched one.
        rig.filter->init_.state.pos() = Eigen::Vector3d(7, 8, 9);
        safe.predictedSigmaSum = c.sigma;
        safe.predictedInFrameCount = c.inFrame;
        safe.state.pos() = Eigen::Vector3d(c.x, 2.5, 3.5);
        rig.run(20, 20);
        testing::internal::GetCapturedStdout();
        const Eigen::Vector3d init = rig.filter->init_.state.pos();
        // All conditions have to hold together: the second to fourth cases each break one of them
        // and leave the marker in place.
        if (c.kept)
            EXPECT_EQ(init, safe.state.pos()) << c.sigma << " " << c.inFrame;
        else
            EXPECT_EQ(init, Eigen::Vector3d(7, 8, 9)) << c.sigma << " " << c.inFrame << " " << c.x;
    }
}

// The accelerometer start keeps the front yaw and turns z onto the measured
// force, also where the unique Euler angles fold or wrap.
TEST(EstimatorCore, AccelerometerStartKeepsTheFrontYaw)
{
    struct Case {
        Eigen::Vector3d force;
        double frontYaw;
        double tolerance;  // of z onto the force: the gimbal band trades yaw into roll
    };
    const double pi = M_PI;
    const Case cases[] = {
        {{1.2, -0.8, 9.6}, 0.7, 1e-12},
        {{0.3, 0.4, -9.7}, -2.5, 1e-12},                    // upside down
        {{9.81, 0.0, 0.001}, 0.4, 2e-3},                    // pitch within 0.001 of π/2
        {{-9.81, 0.002, -0.004}, -0.4, 2e-3},               // and of -π/2
        {{0.5, 1.0, 9.7}, pi, 1e-12},                       // yaw π wraps to -π
        {{0.5, 1.0, 9.7}, -pi, 1e-12},
        {{0.0, 0.0, 0.0}, 1.1, 0.0},                        // no force: roll and pitch 0
    };
    for (const Case& c : cases) {
        EstimatorRig rig;
        // Set before the first sample, so the start at tick 10 sees this force alone.
        rig.force = c.force;
        // The front state's yaw is the input under test. Roll and pitch are set to zero here and
        // have to come from the force instead.
        rig.filter->front_.state.att() = kf::quaternionFromEulerXyz(0.0, 0.0, c.frontYaw);
        testing::internal::CaptureStdout();
        rig.run(1, 10);
        testing::internal::GetCapturedStdout();
        const kf::Quaternion q = rig.filter->init_.state.att();
        const Eigen::Vector3d up = q.toRotationMatrix() * Eigen::Vector3d::UnitZ();
        // A zero force has no direction to align with, so z is expected to stay upright while the
        // yaw is still kept.
        const Eigen::Vector3d expectedUp = c.force.norm() > 0 ? c.force.normalized() : Eigen::Vector3d::UnitZ();
        EXPECT_LT((up - expectedUp).norm(), c.tolerance + 1e-12) << c.force.transpose();
        const Eigen::Vector3d e = kf::eulerAnglesXyz(q);
        // Near a pitch of ±π/2, yaw and roll turn about almost the same axis and can't be told
        // apart. The yaw is therefore compared only in the cases away from that band.
        if (c.tolerance < 1e-3) {
            // The remainder folds the difference into -π to π, so a yaw of π that comes back as -π
            // counts as equal.
            EXPECT_NEAR(std::remainder(e.z() - c.frontYaw, 2 * pi), 0.0, 1e-9) << c.force.transpose();
        }
    }
}

TEST(EstimatorCore, FirstFiducialPoseStartsTheFilterAtThatPose)
{
    EstimatorRig::Options options;
    options.timeShiftS = 0.003;
    EstimatorRig rig(options);
    std::vector<int> fired;
    rig.core->addResetCallback(-9, [&] { fired.push_back(-9); });
    testing::internal::CaptureStdout();
    rig.run(1, 40);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fired.size(), 1u);  // the accelerometer start

    // Device-to-world rotation and position, the rotation column by column.
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    double rotation[9];
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            rotation[r + 3 * c] = R(r, c);
    const double position[3] = {1.5, -2.0, 0.75};
    const double attitudeStd[3] = {1, 2, 3};
    const double positionStd[3] = {0.1, 0.2, 0.3};
    testing::internal::CaptureStdout();
    // The pose is stamped 0.2 s, the time of tick 40. With the 3 ms shift taken off, the filter
    // starts at 0.197 s.
    rig.vins->addPraPose(rotation, position, attitudeStd, positionStd, 0.2, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(initializedLine("ground truth pose", 0.2 - 0.003)), std::string::npos) << printed;
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_TRUE(rig.core->absoluteInitialised.load());
    EXPECT_EQ(rig.core->initMode.load(), ruzer::initAccelerometers);

    // Position comes first, then attitude. Each block has one variance for its three axes: 0.2² =
    // 0.04 and 2² = 4, although the deviations passed in differ by axis.
    const Eigen::Matrix<double, 6, 1> noise = rig.filter->poseUpdate().defaultUpdateNoise.diagonal();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(noise(i), 0.04, 1e-15);
        EXPECT_NEAR(noise(3 + i), 4.0, 1e-15);
    }
    // The restart stands at the pose's time, between two samples: its state
    // is handed out from the next sample on, under that sample's counter.
    VinsState s;
    // No sample has followed the restart yet, so there is no state to hand out. Sample 41, at
    // 0.205 s, is the first after it.
    EXPECT_FALSE(rig.vins->getState(s));
    rig.imu(41);
    ASSERT_TRUE(rig.vins->getState(s));
    EXPECT_EQ(s.counter, 41u);
    EXPECT_LT((attitudeOf(s) - R).norm(), 1e-6);
    // 8 ms on, under a specific force the pose's attitude does not balance.
    EXPECT_LT((positionOf(s) - Eigen::Vector3d(1.5, -2.0, 0.75)).norm(), 1e-3);
    // Status 2 goes with an absolute start; after the accelerometer start at rest it was 1.
    EXPECT_EQ(s.status, 2);

    // Once absolute, a pose is a measurement and restarts nothing.
    testing::internal::CaptureStdout();
    rig.vins->addPraPose(rotation, position, attitudeStd, positionStd, 0.21, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Initialized"), std::string::npos);
    // One entry, so the pose that started the filter was used up by the start and was not queued
    // as a measurement as well.
    EXPECT_EQ(rig.filter->updateTimeline<ruzer::RuzerFilter::poseUpdateIndex>().size(), 1u);

    // A second pose before the next image: each keeps its own covariance, but
    // the update's default noise, which both use unless "useOdometryCov", is
    // the newest one's.
    const double otherStd[3] = {0.5, 0.5, 0.5};
    rig.vins->addPraPose(rotation, position, otherStd, otherStd, 0.22, 2);
    const auto& queued = rig.filter->updateTimeline<ruzer::RuzerFilter::poseUpdateIndex>().measurements();
    ASSERT_EQ(queued.size(), 2u);
    // The queue is ordered by time, so begin() is the pose of 0.21 s with 0.2² = 0.04 and rbegin()
    // the one of 0.22 s with 0.5² = 0.25.
    EXPECT_NEAR(queued.begin()->second.covariance(0, 0), 0.04, 1e-15);
    EXPECT_NEAR(queued.rbegin()->second.covariance(0, 0), 0.25, 1e-15);
    EXPECT_EQ(rig.filter->poseUpdate().defaultUpdateNoise, queued.rbegin()->second.covariance);
}

TEST(EstimatorCore, GpsCorrectionSkipsTheGpsResetCallbacks)
{
    EstimatorRig rig;
    int gpsCallbacks = 0, allCallbacks = 0;
    rig.core->addResetCallback(-9, [&] { ++gpsCallbacks; });
    rig.core->addResetCallback(-1, [&] { ++allCallbacks; });
    testing::internal::CaptureStdout();
    rig.run(1, 30);
    ASSERT_TRUE(rig.core->startGpsCorrection(Eigen::Vector3d(10, 20, -1), 0.5));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(initializedLine("gps correction", 30 * rig.period)), std::string::npos) << printed;
    // Key -9 counts the accelerometer start and not the correction, while key -1 counts both.
    EXPECT_EQ(gpsCallbacks, 1);
    EXPECT_EQ(allCallbacks, 2);
    EXPECT_TRUE(rig.core->absoluteInitialised.load());
    EXPECT_EQ(rig.filter->init_.state.pos(), Eigen::Vector3d(10, 20, -1));
    // The yaw turns by the correction; roll and pitch stay the filter's (at rest here, the accelerometers').
    const Eigen::Vector3d up = rig.filter->init_.state.att().toRotationMatrix() * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - rig.force.normalized()).norm(), 1e-9);
    // The filter stood at yaw 0 before the correction, so turning it by 0.5 rad leaves a yaw of
    // 0.5.
    EXPECT_NEAR(kf::eulerAnglesXyz(rig.filter->init_.state.att()).z(), 0.5, 1e-9);
}

TEST(EstimatorCore, ADestroyedWrapperIsNeverCalledBack)
{
    EstimatorRig rig;
    {
        // A second wrapper on the same core, destroyed at the end of this block while the core
        // lives on. A callback left behind would then run on a dead object.
        libvins other(rig.core);
        const std::string path = kxtest::writeFilterInfo(rig.dir, {});
        // Silences what init prints. The state of std::cout has to be cleared afterwards, or later
        // captures would stay empty.
        std::cout.setstate(std::ios::failbit);
        other.init(path, kxtest::estimatorCalibration(), true, true, true);
        // Initialising twice checks that the destructor also covers what a repeated init
        // registers.
        other.init(path, kxtest::estimatorCalibration(), true, true, true);
        std::cout.clear();
    }
    testing::internal::CaptureStdout();
    rig.run(1, 10);  // the accelerometer start calls the key -9 callbacks
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Initialized with accelerometers"), std::string::npos);
}

TEST(EstimatorWrapper, ImagesOfAnotherSizeOrCameraAreDropped)
{
    EstimatorRig rig;
    ASSERT_EQ(rig.vins->imageWidth(), 640);
    ASSERT_EQ(rig.vins->imageHeight(), 480);
    // Large enough for the bigger of the two images, so the sizes passed below match real memory.
    std::vector<std::uint8_t> pixels(1280 * 960, 100);
    testing::internal::CaptureStdout();
    rig.imu(1);
    rig.vins->addImage(pixels.data(), 1280, 960, 0.007, 1, 0);
    // The right size but the wrong camera, so the camera check alone can drop this one.
    rig.vins->addImage(pixels.data(), 640, 480, 0.007, 1, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              "Filter: image of 1280x960 dropped, the estimator works on 640x480\n"
              "Filter: image of camera 1 dropped, the estimator has camera 0 only\n");
    // An accepted image would have started the filter, as in the tests above. Both were turned
    // away before that.
    EXPECT_FALSE(rig.core->initialised.load());
}

TEST(EstimatorWrapper, TrackingImageIsCopiedOnlyWhenItFits)
{
    EstimatorRig rig;
    // One byte more than the image needs. That last byte keeps its 77 if the copy stops at the
    // right place.
    std::vector<std::uint8_t> buffer(640 * 480 * 3 + 1, 77);
    std::uint32_t counters[2] = {99, 99};
    testing::internal::CaptureStdout();
    // Allocated and cleared by init.
    EXPECT_TRUE(rig.vins->getTrackingImage(buffer.data(), 640 * 480 * 3, counters, 0));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[640 * 480 * 3 - 1], 0);
    EXPECT_EQ(buffer[640 * 480 * 3], 77);
    EXPECT_EQ(counters[0], 0u);

    // Filled again so that the failed calls below can be shown to leave the buffer alone.
    std::fill(buffer.begin(), buffer.end(), 77);
    EXPECT_FALSE(rig.vins->getTrackingImage(buffer.data(), 640 * 480 * 3 - 1, counters, 0));
    EXPECT_FALSE(rig.vins->getTrackingImage(buffer.data(), 100, counters, 0));
    // The buffer is large enough here, so the refusal comes from the camera index.
    EXPECT_FALSE(rig.vins->getTrackingImage(buffer.data(), buffer.size(), counters, 1));
    EXPECT_EQ(buffer[0], 77);
    std::string printed = testing::internal::GetCapturedStdout();
    // Three calls failed but just the first one printed, so a caller that polls does not flood the
    // output.
    EXPECT_EQ(printed, "Filter: tracking image of 640x480 (921600 bytes) does not fit the buffer of 921599 bytes\n");

    // One message per set-up.
    rig.init();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rig.vins->getTrackingImage(buffer.data(), buffer.size(), counters, 1));
    EXPECT_FALSE(rig.vins->getTrackingImage(buffer.data(), buffer.size(), counters, 1));
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "\n"), 1u) << printed;
}

} // namespace
