#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filter/ToyFilter.h"

namespace {

double imuTime(int i) { return i * 0.005; }

toy::Meas imuSample(int i) { return toy::Meas(Eigen::Vector2d(std::sin(0.1 * i), 0.5 * std::cos(0.07 * i))); }

toy::PosMeas image(double t) { return toy::PosMeas(Eigen::Vector2d(0.3 * t, -0.2 * t + 0.1)); }

void expectSameEstimate(const toy::FilterState& a, const toy::FilterState& b, double tol, const std::string& what)
{
    EXPECT_EQ(a.time, b.time) << what;
    EXPECT_LE((a.state.vec() - b.state.vec()).norm(), tol) << what;
    EXPECT_LE((a.covariance - b.covariance).norm(), tol) << what;
}

// Straightforward reference: predict with every sample over the interval
// that ends at its time, apply each image at its time.
struct Reference {
    toy::Prediction pred;
    toy::PosUpdate upd;
    toy::FilterState fs;
    int next = 1;  // next sample index
    Reference() { fs.covariance.setIdentity(); }
    void predictTo(double t, int lastSample, bool stateOnly = false)
    {
        while (fs.time < t && next <= lastSample) {
            const double end = std::min(t, imuTime(next));
            pred.performPrediction(fs, imuSample(next), end - fs.time, stateOnly);
            fs.time = end;
            if (imuTime(next) <= t)
                ++next;
        }
    }
};

struct FilterFixture : testing::Test {
    FilterFixture()
    {
        testing::internal::CaptureStdout();
        filter = std::make_unique<toy::Filter>();
        testing::internal::GetCapturedStdout();
    }
    void addSamples(int from, int to)
    {
        for (int i = from; i <= to; ++i) {
            filter->addPredictionMeasurement(imuSample(i), imuTime(i));
            kf::latestImuCounter = i;
        }
    }
    std::unique_ptr<toy::Filter> filter;
};

TEST_F(FilterFixture, SafeUpdateAppliesImageAndRefreshesFront)
{
    addSamples(1, 200);
    const double tImg = imuTime(198);
    filter->addUpdateMeasurement<0>(image(tImg), tImg);
    filter->runSafeUpdate(tImg);

    Reference ref;
    ref.predictTo(tImg, 200);
    ref.upd.performUpdate(ref.fs, image(tImg));
    expectSameEstimate(filter->safe_, ref.fs, 1e-12, "safe");
    EXPECT_EQ(filter->RegUpd, 1u);
    EXPECT_EQ(filter->RegPre, 198u);
    EXPECT_EQ(filter->predictionTimeline().measurements().begin()->first, tImg);
    EXPECT_EQ(filter->predictionTimeline().size(), 3u);
    EXPECT_EQ(filter->safeWarningTime, tImg);

    // The front, labelled with the newest sample's counter, is the updated
    // state carried on to that sample (estimate only) before any output can
    // read it, not the state at the image time.
    toy::FilterState front;
    front.assign(filter->safe_);
    ref.pred.performPrediction(front, imuSample(199), imuTime(199) - tImg, true);
    ref.pred.performPrediction(front, imuSample(200), imuTime(200) - front.time, true);
    const auto expectFrontAt200 = [&](const std::string& when) {
        EXPECT_EQ(kf::frontImuCounter, 200) << when;
        EXPECT_EQ(filter->front_.time, imuTime(200)) << when;
        EXPECT_LT((filter->front_.state.vec() - front.state.vec()).norm(), 1e-14) << when;
        EXPECT_EQ(filter->front_.covariance, filter->safe_.covariance) << when;  // estimate only
    };
    expectFrontAt200("after the update");
    filter->predictFrontTo(imuTime(200));
    expectFrontAt200("predicted to the same sample");

    // The front never runs past the newest sample.
    filter->predictFrontTo(imuTime(210));
    EXPECT_EQ(filter->front_.time, imuTime(200));
}

// The image thread carries the updated state on to the newest sample
// without holding the IMU thread's locks. Samples arriving meanwhile (in order
// or not, on one attempt or on every one) reach the front exactly as if it
// had been carried on under the locks.
TEST_F(FilterFixture, SamplesArrivingWhileTheFrontIsCarriedOnReachIt)
{
    struct Case {
        bool merged;
        int arrivals;  // one per carrying-on attempt
        bool outOfOrder;
    };
    for (const Case c : {Case{false, 1, false}, Case{false, 1, true}, Case{true, 1, false}, Case{true, 3, false},
                         Case{true, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "merged " << c.merged << ", arrivals " << c.arrivals << ", out of order "
                                        << c.outOfOrder);
        testing::internal::CaptureStdout();
        filter = std::make_unique<toy::Filter>();
        filter->safe_.mergedPrediction = filter->front_.mergedPrediction = c.merged;
        addSamples(1, 200);
        int next = 201, left = c.arrivals;
        filter->prediction().duringPreProcessing = [&](const toy::FilterState& fs) {
            if (&fs == &filter->safe_ || &fs == &filter->front_ || left == 0)
                return;
            // Not while this thread holds the timeline (it would wait for itself).
            if (!filter->predictionTimelineMutex.try_lock())
                return;
            filter->predictionTimelineMutex.unlock();
            --left;
            if (c.outOfOrder) {
                filter->addPredictionMeasurement(imuSample(1000 + left), imuTime(199) + 0.001 * (left + 1));
            } else {
                filter->addPredictionMeasurement(imuSample(next), imuTime(next));
                kf::latestImuCounter = next++;
            }
        };
        const double tImg = imuTime(198);
        filter->addUpdateMeasurement<0>(image(tImg), tImg);
        filter->runSafeUpdate(tImg);
        filter->prediction().duringPreProcessing = nullptr;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(left, 0);

        // Expected: one step per sample. The merged path steps the estimate
        // sample by sample too, so both agree to rounding.
        toy::FilterState expected;
        expected.assign(filter->safe_);
        toy::Prediction prediction;
        const auto& measurements = filter->predictionTimeline().measurements();
        for (auto it = measurements.upper_bound(expected.time); it != measurements.end(); ++it) {
            prediction.performPrediction(expected, it->second, it->first - expected.time, true);
            expected.time = it->first;
        }
        EXPECT_EQ(filter->front_.time, measurements.rbegin()->first);
        EXPECT_EQ(filter->front_.time, expected.time);
        EXPECT_LE((filter->front_.state.vec() - expected.state.vec()).norm(), 1e-12 * expected.state.vec().norm());
        EXPECT_EQ(filter->front_.covariance, filter->safe_.covariance);
        EXPECT_EQ(kf::frontImuCounter, kf::latestImuCounter);
    }
}

TEST_F(FilterFixture, ImageBeyondNewestSampleWaits)
{
    addSamples(1, 200);
    const double tImg = imuTime(202);
    filter->addUpdateMeasurement<0>(image(tImg), tImg);
    filter->runSafeUpdate(tImg);
    EXPECT_EQ(filter->safe_.time, imuTime(200));
    EXPECT_EQ(filter->RegUpd, 0u);
    EXPECT_EQ(filter->updateTimeline<0>().size(), 1u);

    addSamples(201, 204);
    filter->runSafeUpdate(tImg);
    EXPECT_EQ(filter->safe_.time, tImg);
    EXPECT_EQ(filter->RegUpd, 1u);

    // nothing to do: no newer sample, or a limit before the safe time
    filter->runSafeUpdate(imuTime(150));
    EXPECT_EQ(filter->safe_.time, tImg);
    filter->runSafeUpdate();
    EXPECT_EQ(filter->safe_.time, imuTime(204));
    filter->runSafeUpdate();
    EXPECT_EQ(filter->safe_.time, imuTime(204));
}

// Samples arrive one by one with the front predicted to each; images arrive
// a few samples late, each followed by a safe update limited to its time.
// Both estimates must match a straight offline pass over the same data.
TEST_F(FilterFixture, InterleavedMeasurementsMatchOfflinePass)
{
    for (bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged" : "per sample");
        filter->prediction().whiteNoise = true;
        filter->safe_.mergedPrediction = filter->front_.mergedPrediction = merged;
        filter->resetFilter(0.0);
        std::vector<double> images;
        for (int i = 1; i <= 400; ++i) {
            filter->addPredictionMeasurement(imuSample(i), imuTime(i));
            kf::latestImuCounter = i;
            filter->predictFrontTo(imuTime(i));
            if (i % 10 == 3)
                images.push_back(imuTime(i) - 0.0023);  // between samples
            if (i % 10 == 6) {
                const double tImg = images.back();
                filter->addUpdateMeasurement<0>(image(tImg), tImg);
                filter->runSafeUpdate(tImg);
                EXPECT_EQ(filter->safe_.time, tImg);
            }
        }
        Reference ref;
        ref.pred.whiteNoise = true;
        for (double tImg : images) {
            ref.predictTo(tImg, 400);
            ref.upd.performUpdate(ref.fs, image(tImg));
        }
        // A merged prediction steps the estimate sample by sample but adds
        // the noise of an interval T of n samples in one step, which differs
        // from n steps by q·T²/(2n) in the position-velocity entries: with
        // q = 1e-4, T = 50 ms and n = 10, 2.5e-8 in norm per interval, at
        // most 1e-6 over the 40 images. The estimate feels that only through
        // the gains (far below 1e-6 m); a sample stepped with the wrong
        // measurement moves it by 1e-4.
        const double tolerance = merged ? 1e-6 : 1e-10;
        expectSameEstimate(filter->safe_, ref.fs, tolerance, "safe after interleaving");
        Reference frontRef;
        frontRef.fs.assign(ref.fs);
        frontRef.next = ref.next;
        frontRef.predictTo(imuTime(400), 400, true);
        EXPECT_EQ(filter->front_.time, imuTime(400));
        EXPECT_LT((filter->front_.state.vec() - frontRef.fs.state.vec()).norm(), tolerance);
    }
    EXPECT_GT(filter->MerPre, 0u);
}

TEST_F(FilterFixture, UpdatesAtTheSameTimeRunInIndexOrder)
{
    std::vector<int> order;
    filter->update<0>().log = &order;
    filter->update<1>().log = &order;
    addSamples(1, 20);
    const double t = imuTime(10);
    filter->addUpdateMeasurement<1>(image(t), t);
    filter->addUpdateMeasurement<0>(image(t), t);
    // at or before the safe time: never applied
    filter->addUpdateMeasurement<0>(image(0.0), 0.0);
    filter->runSafeUpdate(t);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(filter->RegUpd, 2u);
    EXPECT_EQ(filter->updateTimeline<0>().size(), 1u);  // the 0.0 entry is gone
    EXPECT_EQ(filter->front_.time, imuTime(20));  // carried on to the newest sample
    filter->runSafeUpdate(imuTime(20));
    EXPECT_EQ(order.size(), 2u);
}

TEST_F(FilterFixture, LaggingImuIsBridgedWithoutMeasurement)
{
    addSamples(1, 100);
    const double tImg = imuTime(120);
    filter->addUpdateMeasurement<0>(image(tImg), tImg);
    filter->prediction().substituteAcc = Eigen::Vector2d(0.0, 0.0);
    testing::internal::CaptureStdout();
    filter->updateToTime(filter->safe_, tImg);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filter: IMU lagging updates (!)\n");
    EXPECT_EQ(filter->safe_.time, tImg);
    EXPECT_EQ(filter->BadPre, 1u);
    EXPECT_EQ(filter->RegUpd, 1u);
    EXPECT_EQ(filter->RegPre, 100u);
    EXPECT_EQ(filter->prediction().steps.back().dt, tImg - imuTime(100));
}

TEST_F(FilterFixture, ResetRestoresInitialValues)
{
    filter->init_.state.setVec(Eigen::Vector4d(1.0, 2.0, 3.0, 4.0));
    filter->init_.covariance *= 2.0;
    addSamples(1, 50);
    filter->addUpdateMeasurement<1>(image(0.1), 0.1);
    filter->runSafeUpdate(0.1);
    filter->predictFrontTo(imuTime(50));
    filter->frontInvalidated = true;

    testing::internal::CaptureStdout();
    filter->resetFilter(5.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filter: Reset applied 5\n");
    for (const toy::FilterState* fs : {&filter->safe_, &filter->front_}) {
        EXPECT_EQ(fs->time, 5.0);
        EXPECT_EQ(fs->state.vec(), Eigen::Vector4d(1.0, 2.0, 3.0, 4.0));
        EXPECT_EQ(fs->covariance, filter->init_.covariance);
    }
    EXPECT_TRUE(filter->predictionTimeline().empty());
    EXPECT_TRUE(filter->updateTimeline<0>().empty());
    EXPECT_TRUE(filter->updateTimeline<1>().empty());
    EXPECT_EQ(filter->safeWarningTime, 5.0);
    EXPECT_EQ(filter->frontWarningTime, 5.0);
    EXPECT_FALSE(filter->frontInvalidated);
}

TEST_F(FilterFixture, LateMeasurementsWarnAndInvalidateTheFront)
{
    addSamples(1, 40);
    filter->runSafeUpdate(imuTime(20));
    filter->predictFrontTo(imuTime(40));
    EXPECT_FALSE(filter->frontInvalidated);

    testing::internal::CaptureStdout();
    filter->addPredictionMeasurement(imuSample(10), imuTime(10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: included prediction measurements before safeTime - t: 0.05 safeWarningTime: 0.1 safe_: 0.1\n");
    EXPECT_TRUE(filter->frontInvalidated);
    EXPECT_EQ(filter->predictionTimeline().countMeasurementsAt(imuTime(10)), 1u);
    filter->predictFrontTo(imuTime(40));
    EXPECT_FALSE(filter->frontInvalidated);
    filter->addUpdateMeasurement<0>(image(imuTime(39)), imuTime(39));
    EXPECT_TRUE(filter->frontInvalidated);
    filter->runSafeUpdate();
    EXPECT_EQ(filter->predictionTimeline().countMeasurementsAt(imuTime(10)), 0u);
}

// Ticks that go back give a run of late samples: its first is said, its
// length when a sample after the safe time (either entry point) or a reset
// ends it; a lone late sample has its one line.
TEST_F(FilterFixture, RunOfLateSamplesIsSaidOnceWithItsLength)
{
    const std::string first =
        "Warning: included prediction measurements before safeTime - t: 0.05 safeWarningTime: 0.1 safe_: 0.1\n";
    struct Case {
        const char* name;
        int late;         // samples 10, 11, ... (at most 11: up to the safe time)
        bool bothEntries; // every other late sample also predicts the front
        bool endByReset;
        std::string expected;
    };
    const Case cases[] = {
        {"run ended by a sample", 11, false, false,
         first + "Warning: included prediction measurements before safeTime - 11 samples before safeTime\n"},
        {"through both entry points", 11, true, false,
         first + "Warning: included prediction measurements before safeTime - 11 samples before safeTime\n"},
        {"run ended by a reset", 3, false, true,
         first + "Warning: included prediction measurements before safeTime - 3 samples before safeTime\n"
                 "Filter: Reset applied 0\n"},
        {"a lone late sample", 1, false, false, first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        filter = std::make_unique<toy::Filter>();
        addSamples(1, 40);
        filter->runSafeUpdate(imuTime(20));
        testing::internal::GetCapturedStdout();

        testing::internal::CaptureStdout();
        for (int i = 10; i < 10 + c.late; ++i) {
            if (c.bothEntries && i % 2 == 1)
                filter->addPredictionMeasurementAndPredictFront(imuSample(i), imuTime(i), i);
            else
                filter->addPredictionMeasurement(imuSample(i), imuTime(i));
        }
        if (c.endByReset)
            filter->resetFilter(0.0);
        else
            filter->addPredictionMeasurement(imuSample(41), imuTime(41));
        filter->addPredictionMeasurement(imuSample(42), imuTime(42));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }

    // A second run after the first is said again.
    testing::internal::CaptureStdout();
    filter->addPredictionMeasurement(imuSample(10), imuTime(10));
    filter->addPredictionMeasurement(imuSample(11), imuTime(11));
    filter->addPredictionMeasurement(imuSample(43), imuTime(43));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              first + "Warning: included prediction measurements before safeTime - 2 samples before safeTime\n");
}

TEST_F(FilterFixture, ConsistencyReportRestoresTheErrorStream)
{
    addSamples(1, 40);
    filter->predictFrontTo(imuTime(40));
    const auto originalFlags = std::cerr.flags();
    const auto originalPrecision = std::cerr.precision();
    std::cerr << std::scientific << std::setprecision(9);
    const auto flags = std::cerr.flags();
    testing::internal::CaptureStderr();
    filter->runSafeUpdate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n\n\n!!!!!!!!!!!!!!!!!! SHOULD NOT HAPPEN !!!!!!!!!!!!!!!!!!\n0.000, 0.200, 0.200\n\n\n\n");
    EXPECT_EQ(std::cerr.flags(), flags);
    EXPECT_EQ(std::cerr.precision(), 9);
    std::cerr.flags(originalFlags);
    std::cerr.precision(originalPrecision);

    // an invalidated front is expected to be overtaken: no report
    addSamples(41, 60);
    filter->predictFrontTo(imuTime(60));
    filter->addPredictionMeasurement(imuSample(60), imuTime(60));
    testing::internal::CaptureStderr();
    filter->runSafeUpdate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FilterFixture, CounterPrintout)
{
    filter->printCounters = true;
    testing::internal::CaptureStdout();
    filter->runSafeUpdate();
    addSamples(1, 10);
    filter->addUpdateMeasurement<0>(image(imuTime(5)), imuTime(5));
    filter->runSafeUpdate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Performed safe Update with RegPre: 0, MerPre: 0, BadPre: 0, RegUpd: 0, ComUpd: 0\n"
              "Performed safe Update with RegPre: 10, MerPre: 0, BadPre: 0, RegUpd: 1, ComUpd: 0\n");
}

TEST_F(FilterFixture, RegistersInitialValuesAndSubHandlers)
{
    std::map<std::string, const double*> keys;
    for (const auto& [address, key] : filter->doubleRegister.entries)
        keys[key] = address;
    EXPECT_EQ(keys.at("Init.State.pos_1"), &filter->init_.state.get<0>().value(1));
    EXPECT_EQ(keys.at("Init.State.vel_0"), &filter->init_.state.get<1>().value(0));
    EXPECT_EQ(keys.at("Init.Covariance.vel_1"), &filter->init_.covariance(3, 3));
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_EQ(filter->subHandlers.at("Prediction"), &filter->prediction());
    EXPECT_EQ(filter->subHandlers.at("Update0"), &filter->update<0>());
    EXPECT_EQ(filter->subHandlers.at("Update1"), &filter->update<1>());
    bool found = false;
    for (const auto& [address, key] : filter->update<1>().doubleRegister.entries)
        found |= key == "MahalanobisTh0" && address == &filter->update<1>().outlierDetection.mahalanobisThreshold(0);
    EXPECT_TRUE(found);
}

}  // namespace
