#pragma once
// Camera pose computed by the fiducial pose model for one image.
#include <cstdint>

struct PraData {
    // Value indices
    static constexpr int status = 0;            // 0 = no pose
    static constexpr int rotation = 1;          // 1-9: 3 x 3 rotation matrix
    static constexpr int position = 10;         // 10-12
    static constexpr int std1 = 13;             // 13-15: first deviation triple
    static constexpr int std2 = 16;             // 16-18: second deviation triple
    static constexpr int observationCount = 19;
    static constexpr int gdop = 22;             // first of a 3-vector, 22-24
    static constexpr int fitError = 25;
    static constexpr int table = 26;            // 26-85: 6 x 10 values

    double values[86] = {};
    std::uint32_t tick = 0;      // IMU tick of the image
    std::uint32_t reserved = 0;
};

static_assert(sizeof(PraData) == 696, "PraData layout");
