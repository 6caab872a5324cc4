#pragma once

#include <algorithm>
#include <cstddef>
#include <map>

namespace kf {

// Measurements of one kind that have arrived but are not yet consumed,
// ordered by time (seconds). Times are compared exactly: a measurement
// stamped t drives the prediction interval that ends at t.
// The timeline takes no lock; the filter driver guards the prediction
// timeline with its mutex because IMU samples arrive on another thread.
template <typename Meas>
class MeasurementTimeline {
public:
    using MeasurementMap = std::map<double, Meas>;

    MeasurementTimeline() = default;
    virtual ~MeasurementTimeline() = default;

    // A measurement at a time the map already holds replaces the earlier one.
    void insertMeasurement(const Meas& meas, double t) { measMap_[t] = meas; }

    // Erases every entry strictly older than t; an entry at exactly t stays.
    void removeMeasurementsBefore(double t) { measMap_.erase(measMap_.begin(), measMap_.lower_bound(t)); }

    void clear() { measMap_.clear(); }

    // Lowers tSafe so that the safe time trails the newest prediction time
    // by at most the maximal wait, unless this timeline's newest measurement
    // plus the minimal wait allows more. An empty timeline leaves it alone.
    void limitSafeTime(double tNow, double& tSafe) const
    {
        if (measMap_.empty())
            return;
        const double x = std::max(tNow - maxWaitTime_, newestTime() + minWaitTime_);
        tSafe = std::min(tSafe, x);
    }

    // First entry strictly after t, or end().
    typename MeasurementMap::const_iterator nextMeasurementAfter(double t) const { return measMap_.upper_bound(t); }

    std::size_t countMeasurementsAt(double t) const { return measMap_.count(t); }

    // Only valid after countMeasurementsAt(t) returned 1.
    const Meas& measurementAt(double t) const { return measMap_.at(t); }

    // Only valid on a timeline that is not empty.
    double newestTime() const { return measMap_.rbegin()->first; }

    bool empty() const { return measMap_.empty(); }
    std::size_t size() const { return measMap_.size(); }
    typename MeasurementMap::const_iterator end() const { return measMap_.end(); }
    const MeasurementMap& measurements() const { return measMap_; }

    double maxWaitTime() const { return maxWaitTime_; }
    double minWaitTime() const { return minWaitTime_; }
    void setWaitTimes(double maxWaitS, double minWaitS)
    {
        maxWaitTime_ = maxWaitS;
        minWaitTime_ = minWaitS;
    }

private:
    MeasurementMap measMap_;
    double maxWaitTime_ = 0.0;  // seconds the safe time may trail the newest prediction time
    double minWaitTime_ = 0.0;  // seconds the safe time may pass this timeline's newest entry
};

}  // namespace kf
