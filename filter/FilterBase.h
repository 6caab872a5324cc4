#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "filter/MeasurementTimeline.h"
#include "filter/Prediction.h"
#include "filter/ProbedMutex.h"
#include "filter/PropertyHandler.h"

namespace kf {

// Ties the outputs to IMU samples (one filter per process): the sample
// counter of the newest IMU measurement, stored with it by
// addPredictionMeasurement, and the counter of the sample that front_ reflects.
inline std::atomic<std::int32_t> latestImuCounter{0};
inline std::atomic<std::int32_t> frontImuCounter{0};

// Drives one filter: owns the filter states, the prediction and the updates
// with their measurement timelines.
//  - safe_ receives the full prediction with covariance and every update; it
//    advances only up to the newest prediction measurement and the caller's
//    limit.
//  - front_ is safe_ predicted ahead, estimate only, to the newest prediction
//    measurement, so outputs are available at IMU rate.
//  - init_ holds the values a reset copies into both.
// Threads: the IMU thread calls addPredictionMeasurement and predictFrontTo
// (or both at once, addPredictionMeasurementAndPredictFront) and reads front_
// under frontMutex; the image thread calls
// addUpdateMeasurement and runSafeUpdate. The update timelines, safe_ and the
// configured prediction belong to the image thread; front_ is stepped by a
// prediction object of its own, so that the IMU thread never waits for a
// covariance step: the safe path holds the timeline mutex only to copy out
// the measurements it needs, and both mutexes only to swap an updated state,
// carried on to the newest sample beforehand, into front_. Lock order:
// the front predictions, and the safe path when it hands an updated state to
// front_, take both mutexes together (std::scoped_lock); everywhere else at
// most one is held.
template <typename PredictionT, typename... UpdateTs>
class FilterBase : public PropertyHandler {
public:
    using Prediction = PredictionT;
    using FilterState = typename Prediction::FilterState;
    using State = typename FilterState::State;
    using PredictionMeas = typename Prediction::Meas;
    static constexpr std::size_t numUpdates = sizeof...(UpdateTs);
    template <std::size_t i>
    using UpdateType = std::tuple_element_t<i, std::tuple<UpdateTs...>>;

    FilterBase()
    {
        init_.state.setIdentity();
        init_.covariance.setIdentity();
        init_.state.registerCoefficients(*this, "Init.State.");
        detail::registerDiagonalPerElement(init_.state, init_.covariance, *this, "Init.Covariance.");
        addSubHandler("Prediction", &prediction_);
        addUpdateSubHandlers();
        resetFilter(0.0);
    }
    ~FilterBase() override = default;
    FilterBase(const FilterBase&) = delete;
    FilterBase& operator=(const FilterBase&) = delete;

    void addUpdateSubHandlers()
    {
        forEachUpdate([this]<std::size_t i>() {
            auto& update = std::get<i>(updates_);
            addSubHandler("Update" + std::to_string(i), &update);
            update.outlierDetection.registerThresholds(update, "MahalanobisTh", 0);
        });
    }

    // Both estimates restart from init_ at time t; every timeline is emptied.
    // The caller holds the other threads back while it resets.
    void resetFilter(double t)
    {
        init_.time = t;
        init_.state.normalize();
        {
            std::scoped_lock lock(frontMutex, predictionTimelineMutex);
            copyTimeStateCovariance(init_, front_);
            frontHoldsSample_ = false;
            predictionTimeline_.clear();
            ++timelineInsertions_;  // what a carrying-on copied is gone
        }
        copyTimeStateCovariance(init_, safe_);
        forEachUpdate([this]<std::size_t i>() { std::get<i>(updateTimelines_).clear(); });
        safeWarningTime = t;
        safeTime_ = t;
        frontWarningTime = t;
        frontInvalidated = false;
        endLateRun();
        std::cout << "Filter: Reset applied " << t << std::endl;
    }

    // IMU thread. counter: the sample's, stored as latestImuCounter together
    // with the measurement, so that whoever reads the newest measurement
    // under the timeline mutex reads its counter with it.
    void addPredictionMeasurement(const PredictionMeas& meas, double t,
                                  std::optional<std::int32_t> counter = std::nullopt)
    {
        noteSampleTime(t);
        // A front that nothing predicts between safe updates is behind as
        // soon as a newer sample arrives.
        if (t <= frontWarningTime || !frontFollowsSamples)
            frontInvalidated = true;
        std::lock_guard lock(predictionTimelineMutex);
        predictionTimeline_.insertMeasurement(meas, t);
        ++timelineInsertions_;
        if (counter)
            latestImuCounter = *counter;
    }

    // Image thread. No lock: the update timelines belong to that thread.
    template <std::size_t i>
    void addUpdateMeasurement(const typename UpdateType<i>::Meas& meas, double t)
    {
        if (t <= frontWarningTime)
            frontInvalidated = true;
        std::get<i>(updateTimelines_).insertMeasurement(meas, t);
    }

    // IMU thread: predicts front_ (estimate only) up to t, never past the
    // newest prediction measurement.
    void predictFrontTo(double t)
    {
        // Settings change only while no thread filters, and the image thread
        // only reads them, so they are copied without a lock.
        frontPrediction_.copyModelSettings(prediction_);
        std::scoped_lock lock(frontMutex, predictionTimelineMutex);
        predictFrontLocked(frontPrediction_, t, true);
        frontImuCounter = latestImuCounter.load();
        frontHoldsSample_ = true;
        frontWarningTime = t;
        frontInvalidated = false;
    }

    // IMU thread, when front_ follows every sample: the sample goes into the
    // timeline and front_ is predicted to it in one hold of both mutexes.
    // Done as two steps, the image thread could take a sample that front_
    // has not reached yet as the end of its safe update and pass front_
    // without any measurement having invalidated it, and its result would
    // depend on which thread ran first. A sample at or before the front's
    // time leaves front_ where it is, and invalidated.
    void addPredictionMeasurementAndPredictFront(const PredictionMeas& meas, double t, std::int32_t counter)
    {
        noteSampleTime(t);
        frontPrediction_.copyModelSettings(prediction_);
        std::scoped_lock lock(frontMutex, predictionTimelineMutex);
        predictionTimeline_.insertMeasurement(meas, t);
        ++timelineInsertions_;
        latestImuCounter = counter;
        if (t <= frontWarningTime) {
            frontInvalidated = true;
            return;
        }
        predictFrontLocked(frontPrediction_, t, true);
        frontImuCounter = counter;
        frontHoldsSample_ = true;
        frontWarningTime = t;
        frontInvalidated = false;
    }

    // Whether front_ has been predicted to, or carried on to, a sample since
    // it was last set from init_ (its counter names that sample). Caller
    // holds frontMutex.
    bool frontHoldsSample() const { return frontHoldsSample_; }
    // front_ set from init_ outside resetFilter; with a counter, init_ stands
    // at the time of that sample and front_ is its state. Caller holds
    // frontMutex.
    void frontFromInit(std::optional<std::int32_t> counter = std::nullopt)
    {
        front_.assign(init_);
        frontHoldsSample_ = counter.has_value();
        if (counter)
            frontImuCounter = *counter;
    }

    // Image thread: advances safe_ through the waiting prediction and update
    // measurements up to the newest prediction time, lowered to maxTime.
    void runSafeUpdate(std::optional<double> maxTime = std::nullopt)
    {
        double tS = 0.0;
        {
            std::lock_guard lock(predictionTimelineMutex);
            if (predictionTimeline_.empty())
                return printZeroCounters();
            tS = predictionTimeline_.newestTime();
        }
        const double tNewestPrediction = tS;
        forEachUpdate([&]<std::size_t i>() { std::get<i>(updateTimelines_).limitSafeTime(tNewestPrediction, tS); });
        if (tS <= safe_.time)
            return printZeroCounters();
        if (maxTime) {
            if (safe_.time > *maxTime)
                return printZeroCounters();
            if (tS > *maxTime)
                tS = *maxTime;
        }
        reportInconsistentFront(tS);
        updateToTime(safe_, tS);
        removeMeasurementsBefore(tS);
        safeWarningTime = tS;
        safeTime_ = safe_.time;
        if (printCounters)
            std::cout << "Performed safe Update with RegPre: " << RegPre << ", MerPre: " << MerPre
                      << ", BadPre: " << BadPre << ", RegUpd: " << RegUpd << ", ComUpd: " << ComUpd << std::endl;
    }

    // Predicts fs (always safe_) to each time at which an update waits, or to
    // tEnd, and applies the updates there.
    void updateToTime(FilterState& fs, double tEnd)
    {
        MerPre = 0;
        RegPre = 0;
        BadPre = 0;
        ComUpd = 0;
        RegUpd = 0;
        if (tEnd <= fs.time)
            return;
        while (fs.time < tEnd) {
            double tNext = tEnd;
            findNextUpdateTime(fs.time, tNext);
            safeMeasurements_.clear();
            {
                std::lock_guard lock(predictionTimelineMutex);
                copyMeasurementsBetween(fs.time, tNext, safeMeasurements_);
            }
            predictOver(prediction_, fs, tNext, safeMeasurements_, false, true);
            if (fs.time < tNext) {
                // The IMU data end before the next update time.
                prediction_.predictWithoutMeasurement(fs, tNext - fs.time, false);
                fs.time = tNext;
                std::cout << "Filter: IMU lagging updates (!)" << std::endl;
                ++BadPre;
            }
            const std::uint32_t updatesBefore = RegUpd;
            applyUpdatesAt(fs, tNext);
            if (RegUpd != updatesBefore)
                handOnToFront();
        }
    }

    // Image thread: front_ becomes safe_ carried on (estimate only) to the
    // newest sample. The update's time lies behind that sample, whose counter
    // labels front_: an output read before the IMU thread's next step would
    // otherwise give the image time's pose under the newest counter.
    // The carrying-on runs on a copy without a lock, on the samples copied
    // out; under both locks the copy is checked against what arrived since,
    // completed and swapped in, so the IMU thread waits for a swap, not for a
    // prediction over every sample the image step took. The result is what
    // carrying front_ on under the locks gives: a merged prediction is done
    // again when a sample arrived meanwhile, single steps just take the new
    // samples, and a sample inserted out of order means doing it all again.
    void handOnToFront()
    {
        carried_.covariance = safe_.covariance;
        carried_.mergedPrediction = front_.mergedPrediction;  // set up with the filter, never changed while running
        for (int attempt = 1;; ++attempt) {
            carried_.time = safe_.time;
            carried_.state = safe_.state;
            carriedMeasurements_.clear();
            double tNewest = carried_.time;
            std::uint64_t insertions = 0;
            {
                std::lock_guard lock(predictionTimelineMutex);
                insertions = timelineInsertions_;
                if (!predictionTimeline_.empty() && predictionTimeline_.newestTime() > carried_.time) {
                    tNewest = predictionTimeline_.newestTime();
                    copyMeasurementsBetween(carried_.time, tNewest, carriedMeasurements_);
                }
            }
            predictStateOnly(prediction_, carried_, tNewest, carriedMeasurements_, false);

            std::scoped_lock lock(frontMutex, predictionTimelineMutex);
            const std::uint64_t arrived = timelineInsertions_ - insertions;
            std::size_t newer = 0;  // samples after those copied
            for (auto it = predictionTimeline_.nextMeasurementAfter(tNewest); it != predictionTimeline_.end(); ++it)
                ++newer;
            const bool untouched = arrived == newer;  // each arrival a sample of its own after the copied ones
            const bool complete = arrived == 0 || (untouched && !carried_.mergedPrediction);
            if (!complete && attempt < 3)
                continue;
            if (!complete) {
                carried_.time = safe_.time;
                carried_.state = safe_.state;
            }
            if (!predictionTimeline_.empty())
                predictStateOnly(prediction_, carried_, predictionTimeline_.newestTime(),
                                 predictionTimeline_.measurements(), false);
            front_.time = carried_.time;
            front_.state = carried_.state;
            front_.covariance.swap(carried_.covariance);
            frontImuCounter = latestImuCounter.load();
            frontHoldsSample_ = true;
            // front_ now stands where a prediction to its time would have
            // put it, except for update measurements still waiting at or
            // before that time.
            frontWarningTime = front_.time;
            frontInvalidated = updatesWaitingUntil(front_.time);
            return;
        }
    }

    // Predicts front_ (estimate only) with `prediction` up to t, never past
    // the newest prediction measurement; counted when `count` (the safe
    // update's counters leave out the steps it takes for the front). Caller
    // holds frontMutex and predictionTimelineMutex.
    void predictFrontLocked(Prediction& prediction, double t, bool count)
    {
        predictStateOnly(prediction, front_, t, predictionTimeline_.measurements(), count);
    }

    // Predicts fs (estimate only) with `prediction` up to t, never past the
    // newest of `measurements`.
    void predictStateOnly(Prediction& prediction, FilterState& fs, double t,
                          const typename Prediction::MeasurementMap& measurements, bool count)
    {
        predictOver(prediction, fs, t, measurements, true, count);
    }

    // Predicts fs with `prediction` up to t, merged or one step per
    // measurement as fs is set up, never past the newest of `measurements`.
    void predictOver(Prediction& prediction, FilterState& fs, double t,
                     const typename Prediction::MeasurementMap& measurements, bool stateOnly, bool count)
    {
        if (fs.mergedPrediction) {
            const int result = prediction.predictMerged(fs, t, measurements, stateOnly);
            if (result != 0)
                std::cout << "Error during predictMerged: " << result << std::endl;
            MerPre += count ? 1 : 0;
        } else {
            while (fs.time < t) {
                const auto it = measurements.upper_bound(fs.time);
                if (it == measurements.end())
                    break;
                predictSingle(prediction, fs, it, t, stateOnly);
                RegPre += count ? 1 : 0;
            }
        }
    }

    // Whether an update measurement after safe_'s time waits at or before t.
    bool updatesWaitingUntil(double t) const
    {
        double next = std::numeric_limits<double>::infinity();
        findNextUpdateTime(safe_.time, next);
        return next <= t;
    }

    // Lowers tNext to the first update measurement strictly after t.
    void findNextUpdateTime(double t, double& tNext) const
    {
        forEachUpdate([&]<std::size_t i>() {
            const auto& timeline = std::get<i>(updateTimelines_);
            const auto it = timeline.nextMeasurementAfter(t);
            if (it != timeline.end() && it->first < tNext)
                tNext = it->first;
        });
    }

    // Every update with a measurement at exactly t, in index order.
    void applyUpdatesAt(FilterState& fs, double t)
    {
        forEachUpdate([&]<std::size_t i>() {
            const auto& timeline = std::get<i>(updateTimelines_);
            if (timeline.countMeasurementsAt(t) > 0) {
                std::get<i>(updates_).performUpdate(fs, timeline.measurementAt(t));
                ++RegUpd;
            }
        });
    }

    // Drops every measurement strictly older than t.
    void removeMeasurementsBefore(double t)
    {
        {
            std::lock_guard lock(predictionTimelineMutex);
            predictionTimeline_.removeMeasurementsBefore(t);
        }
        forEachUpdate([&]<std::size_t i>() { std::get<i>(updateTimelines_).removeMeasurementsBefore(t); });
    }

    template <std::size_t i>
    UpdateType<i>& update()
    {
        return std::get<i>(updates_);
    }
    template <std::size_t i>
    MeasurementTimeline<typename UpdateType<i>::Meas>& updateTimeline()
    {
        return std::get<i>(updateTimelines_);
    }
    // The configured prediction (sub-handler "Prediction"); it steps safe_.
    Prediction& prediction() { return prediction_; }
    // Guarded by predictionTimelineMutex.
    MeasurementTimeline<PredictionMeas>& predictionTimeline() { return predictionTimeline_; }

    FilterState safe_;
    FilterState front_;  // guarded by frontMutex (together with frontImuCounter)
    FilterState init_;

    // Read and written by both threads; they only steer warnings and the
    // consistency report, so no ordering with the rest is needed.
    std::atomic<double> safeWarningTime{0.0};   // time of the last safe update or reset, seconds
    std::atomic<double> frontWarningTime{0.0};  // time front_ was last predicted to, seconds
    std::atomic<bool> frontInvalidated{false};  // a measurement arrived at or before frontWarningTime
    // False when only safe updates move front_ (nothing predicts it to the
    // samples in between): set before filtering starts.
    bool frontFollowsSamples = true;

    // Merged, single-measurement and measurement-less predictions, a counter
    // nothing increments, and updates performed.
    std::atomic<std::uint32_t> MerPre{0}, RegPre{0}, BadPre{0}, ComUpd{0}, RegUpd{0};
    bool printCounters = false;

    ProbedMutex predictionTimelineMutex;  // guards the prediction timeline
    ProbedMutex frontMutex;               // guards front_ and frontImuCounter

private:
    template <typename F>
    static void forEachUpdate(F&& f)
    {
        [&]<std::size_t... i>(std::index_sequence<i...>) {
            (f.template operator()<i>(), ...);
        }(std::make_index_sequence<numUpdates>{});
    }

    // IMU thread. A sample at or before the safe time (ticks that went back)
    // is said at the first of a run of them, and the run's length when a
    // later sample or a reset ends it: a line per sample would flood the
    // console for as long as the ticks took to come back.
    void noteSampleTime(double t)
    {
        if (t <= safeWarningTime) {
            if (lateSamples.fetch_add(1) == 0)
                std::cout << "Warning: included prediction measurements before safeTime - t: " << t
                          << " safeWarningTime: " << safeWarningTime << " safe_: " << safeTime_ << std::endl;
        } else if (lateSamples.load() != 0) {
            endLateRun();
        }
    }

    // A run of one was said whole by its first line.
    void endLateRun()
    {
        const std::uint64_t run = lateSamples.exchange(0);
        if (run > 1)
            std::cout << "Warning: included prediction measurements before safeTime - " << run
                      << " samples before safeTime" << std::endl;
    }

    static void copyTimeStateCovariance(const FilterState& from, FilterState& to)
    {
        to.time = from.time;
        to.state = from.state;
        to.covariance = from.covariance;
    }

    // One prediction step with the measurement at `it`, up to min(tLimit, its
    // time). The time is set to that end exactly, so that rounding in
    // time + dt can never leave the state just short of an update time (which
    // would apply that update twice).
    template <typename It>
    static void predictSingle(Prediction& prediction, FilterState& fs, It it, double tLimit, bool stateOnly)
    {
        const double tEnd = std::min(tLimit, it->first);
        prediction.performPrediction(fs, it->second, tEnd - fs.time, stateOnly);
        fs.time = tEnd;
    }

    // Adds to out what a prediction from t0 to t1 (t0 < t1) reads of the
    // timeline: every measurement after t0 up to the first one at or after t1.
    // Caller holds predictionTimelineMutex.
    void copyMeasurementsBetween(double t0, double t1, typename Prediction::MeasurementMap& out) const
    {
        const auto& all = predictionTimeline_.measurements();
        auto last = all.lower_bound(t1);
        if (last != all.end())
            ++last;
        out.insert(all.upper_bound(t0), last);
    }

    void printZeroCounters() const
    {
        if (printCounters)
            std::cout << "Performed safe Update with RegPre: 0, MerPre: 0, BadPre: 0, RegUpd: 0, ComUpd: 0"
                      << std::endl;
    }

    // A safe update that would pass a front estimate that no late measurement
    // invalidated means the front ran ahead of data it never saw.
    void reportInconsistentFront(double tS)
    {
        double frontTime = 0.0;
        {
            std::lock_guard lock(frontMutex);
            frontTime = front_.time;
        }
        if (frontTime > safe_.time && tS >= frontTime && !frontInvalidated) {
            std::cerr << "\n\n\n!!!!!!!!!!!!!!!!!! SHOULD NOT HAPPEN !!!!!!!!!!!!!!!!!!\n";
            const std::ios_base::fmtflags flags = std::cerr.flags();
            const std::streamsize precision = std::cerr.precision();
            std::cerr << std::fixed << std::setprecision(3) << safe_.time << ", " << frontTime << ", " << tS
                      << "\n\n\n"
                      << std::endl;
            std::cerr.flags(flags);
            std::cerr.precision(precision);
        }
    }

    MeasurementTimeline<PredictionMeas> predictionTimeline_;
    std::tuple<MeasurementTimeline<typename UpdateTs::Meas>...> updateTimelines_;
    Prediction prediction_;
    Prediction frontPrediction_;  // IMU thread; settings copied from prediction_
    typename Prediction::MeasurementMap safeMeasurements_;     // image thread: the safe step's copy
    FilterState carried_;                                      // image thread: safe_ carried on, for front_
    typename Prediction::MeasurementMap carriedMeasurements_;  // image thread: carried_'s copy
    std::uint64_t timelineInsertions_ = 0;                     // guarded by predictionTimelineMutex
    bool frontHoldsSample_ = false;                            // guarded by frontMutex
    std::tuple<UpdateTs...> updates_;
    // safe_'s time after the last safe update or reset, for the IMU thread's warning.
    std::atomic<double> safeTime_{0.0};
    // Samples of the current run at or before the safe time; the IMU thread
    // counts them, a reset on the image thread ends the run.
    std::atomic<std::uint64_t> lateSamples{0};
};

}  // namespace kf
