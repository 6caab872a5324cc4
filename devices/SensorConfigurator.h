#pragma once
// Console configuration utility for a directly connected Kavelo tracker.
// Not built on this platform yet: construction fails with a runtime error.

class SensorConfigurator {
public:
    // Throws std::runtime_error.
    SensorConfigurator();
    ~SensorConfigurator();
    SensorConfigurator(const SensorConfigurator&) = delete;
    SensorConfigurator& operator=(const SensorConfigurator&) = delete;

    // Shows the utility's menu until the user quits.
    void run();
};
