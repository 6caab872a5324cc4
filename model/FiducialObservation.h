#pragma once
// One row of the model's observation table; id 0 marks an empty row, other
// ids index the constellation table (1..600).

struct FiducialObservation {
    float id = 0.0f;
    float x1 = 0.0f, y1 = 0.0f;
    float x2 = 0.0f, y2 = 0.0f;
    float x3 = 0.0f, y3 = 0.0f;
};

static_assert(sizeof(FiducialObservation) == 28, "FiducialObservation layout");

constexpr int fiducialObservationRows = 250;
