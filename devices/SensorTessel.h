#pragma once
// Kavelo tracker: a USB camera plus an Ombrix IMU on a serial port.
// Not built on this platform yet: construction fails with a runtime error,
// so the run loop leaves the tracker's slot empty.
#include <atomic>

class SensorTessel {
public:
    // index: 0-based tracker index. Throws std::runtime_error.
    explicit SensorTessel(int index);
    ~SensorTessel();
    SensorTessel(const SensorTessel&) = delete;
    SensorTessel& operator=(const SensorTessel&) = delete;

    // 1 connecting, 2 streaming, 3 stopped.
    std::atomic<int> state{1};
};
