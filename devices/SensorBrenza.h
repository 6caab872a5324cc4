#pragma once
// Brenza tracker: one serial device streaming IMU records, fiducial targets,
// images and diagnostics. Not built on this platform yet: construction fails
// with a runtime error, so the run loop leaves the tracker's slot empty.
#include <atomic>

class SensorBrenza {
public:
    // index: 0-based tracker index. Throws std::runtime_error.
    explicit SensorBrenza(int index);
    ~SensorBrenza();
    SensorBrenza(const SensorBrenza&) = delete;
    SensorBrenza& operator=(const SensorBrenza&) = delete;

    // 1 connecting, 2 streaming, 3 stopped.
    std::atomic<int> state{1};
};
