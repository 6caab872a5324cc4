#pragma once
// Camera pose computed by the fiducial pose model for one image: the device
// pose in constellation coordinates with the figures that decide whether it is
// used. A plain record copied by value between threads; all 0 at the start
// (the rotation too). The packet of the Core stream reads it as 86 doubles and
// the tick, so the fields keep these value positions.
#include <cstddef>
#include <cstdint>

constexpr int praSelectedSlots = 60;

struct PraData {
    double status = 0.0;             // 1 when a pose was solved for this image
    double rotation[9] = {};         // device to world, column by column
    double position[3] = {};         // device origin, world units
    double attitudeStd[3] = {};      // rad, three equal values
    double positionStd[3] = {};      // world units, three equal values
    double rowCount = 0.0;           // observation rows with an identifier; 1 when none
    double matchedCount = 0.0;       // rows whose identifier the constellation holds
    double selectedCount = 0.0;      // correspondences handed to the solver: 0 or 4 to 60
    double gdop = 0.0;
    double rotationDop = 0.0;
    double translationDop = 0.0;
    double fitError = 0.0;           // largest residual, normalised image units; -0.01 when unusable
    double selectedIds[praSelectedSlots] = {}; // point identifiers in selection order, 0 past the count
    std::uint32_t imageTick = 0;     // IMU tick of the image
    std::uint32_t reserved = 0;
};

static_assert(sizeof(PraData) == 696, "PraData layout");
static_assert(offsetof(PraData, rotation) == 1 * 8 && offsetof(PraData, position) == 10 * 8 &&
                  offsetof(PraData, attitudeStd) == 13 * 8 && offsetof(PraData, positionStd) == 16 * 8 &&
                  offsetof(PraData, rowCount) == 19 * 8 && offsetof(PraData, gdop) == 22 * 8 &&
                  offsetof(PraData, fitError) == 25 * 8 && offsetof(PraData, selectedIds) == 26 * 8 &&
                  offsetof(PraData, imageTick) == 86 * 8,
              "PraData value positions");
