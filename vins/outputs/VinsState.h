#pragma once
// The estimator's output for one IMU sample.
#include <cstdint>

struct VinsState {
    std::uint32_t counter = 0;       // IMU tick the state belongs to
    std::uint64_t hostTime = 0;      // host time of the IMU packet, microseconds
    float attitude[9] = {};          // attitude matrix, row by row
    float position[3] = {};          // metres
    float velocity[3] = {};          // m/s
    float rate[3] = {};              // rad/s, in the output frame
    std::uint32_t featureCount = 0;  // valid features, 0 to 40
    float features[40][3] = {};      // feature i in slot i, metres; unused slots keep old values
    std::uint8_t status = 0;         // 1 tracking, 2 good absolute position, 3 diverged
    float attitudeStd[3] = {};       // radians
    float positionStd[3] = {};       // metres
    float velocityStd[3] = {};       // m/s
    double geodetic[3] = {};         // latitude (deg), longitude (deg), height (m)
    std::uint8_t gpsAligned = 0;     // 1 once the GPS track was aligned
    double alignmentYaw = 0.0;       // radians
    double alignedPosition[3] = {};  // metres
    double lastGpsTime = -1.0;       // seconds; -1.0 when no fix produced an alignment

    VinsState() = default;
};

static_assert(sizeof(VinsState) == 688, "VinsState layout");
