#pragma once
// What the run loop needs of a tracker object, and how it builds one.
// The run loop only reads a tracker's state for the status line and deletes
// it; everything else a tracker does happens on its own threads.
#include <functional>
#include <memory>

class Tracker {
public:
    virtual ~Tracker() = default;
    // 1 connecting, 2 streaming, 3 stopped.
    virtual int trackerState() const = 0;
};

// Owns one tracker object of class T, built for a tracker index; T exposes
// the atomic `state` of a Sensor.
template <typename T>
class OwnedTracker final : public Tracker {
public:
    explicit OwnedTracker(int index) : object(std::make_unique<T>(index)) {}
    int trackerState() const override { return object->state.load(); }

private:
    std::unique_ptr<T> object;
};

// Builds the tracker of one index or throws; std::runtime_error leaves the
// slot empty, any other exception ends the program.
using TrackerBuilder = std::function<std::unique_ptr<Tracker>(int index)>;

struct TrackerFactory {
    TrackerBuilder brenza; // "General.sensorType" 1
    TrackerBuilder kavelo; // "General.sensorType" 2
};

// SensorBrenza and SensorTessel.
const TrackerFactory& defaultTrackerFactory();
